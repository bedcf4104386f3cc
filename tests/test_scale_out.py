"""The Ray recipe of docs/scale-out.md, run on a local Ray: a task per video around ``draw_video``.

Its outputs must be the command line's byte for byte, and a video that
fails must come back with its path and reason without stopping the others.
"""

import importlib.util
import json
import pathlib

import pytest

from cli_helpers import REGIONS, _package_root, run_cli, write_json

pytest.importorskip("av")
ray = pytest.importorskip("ray")
from test_cli_av import make_av_video  # noqa: E402

DOCS = pathlib.Path(__file__).resolve().parent.parent / "docs"


def _recipe():
    spec = importlib.util.spec_from_file_location("scale_out_ray", DOCS / "scale_out_ray.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_the_doc_shows_the_recipe_that_is_tested():
    text = (DOCS / "scale-out.md").read_text(encoding="utf-8")
    code = (DOCS / "scale_out_ray.py").read_text(encoding="utf-8")
    start = code.index("@ray.remote")
    assert code[start:code.index("\n\n\ndef main")] in text


def test_ray_tasks_draw_what_the_command_draws_and_report_each_failure(tmp_path, monkeypatch):
    for name in ("a", "b", "c"):
        make_av_video(tmp_path / f"{name}.mp4", frames=8)
    (tmp_path / "broken.mp4").write_bytes(b"\0" * 3000)
    write_json(tmp_path / "zones.json", REGIONS)
    (tmp_path / "out").mkdir()
    paths = [str(tmp_path / name) for name in ("a.mp4", "broken.mp4", "b.mp4", "c.mp4")]
    # The workers import the package as this process does.
    monkeypatch.setenv("PYTHONPATH", _package_root())
    recipe = _recipe()
    ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False, configure_logging=False)
    try:
        written, failed = recipe.draw_all(paths, str(tmp_path / "out"), json.loads((tmp_path / "zones.json").read_text()))
    finally:
        ray.shutdown()
    assert sorted(written) == [paths[0], paths[2], paths[3]]
    assert list(failed) == [paths[1]]
    assert failed[paths[1]].startswith(f"InputError: {paths[1]}: cannot decode video"), failed
    for name in ("a", "b", "c"):
        ran = run_cli(f"{name}.mp4", "-r", "zones.json", "-o", f"{name}_cli.mp4", "-q", cwd=tmp_path)
        assert ran.returncode == 0, ran.stderr
        assert (tmp_path / "out" / f"{name}_roi.mp4").read_bytes() == (tmp_path / f"{name}_cli.mp4").read_bytes()
        assert written[str(tmp_path / f"{name}.mp4")].frames == 8
