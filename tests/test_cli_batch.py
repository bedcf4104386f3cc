"""Tests of several inputs at once: ``qelbo-viz-roi IN... -o FOLDER --jobs N [--skip-existing]``."""

import signal
import subprocess
import sys
import time

import pytest

from cli_helpers import MODULE, REGIONS, _cli_env, assert_one_error_line, listing, make_image, run_cli, write_json

pytest.importorskip("av")
from test_cli_av import make_av_video  # noqa: E402


@pytest.fixture
def footage(tmp_path):
    (tmp_path / "cams").mkdir()
    for number in range(3):
        make_av_video(tmp_path / "cams" / f"cam{number}.mp4", frames=10, audio=None)
    make_image(tmp_path / "cams" / "still.png")
    write_json(tmp_path / "zones.json", REGIONS)
    return tmp_path


def test_each_input_is_written_as_its_own_run_writes_it(footage):
    ran = run_cli("cams", "-r", "zones.json", "-o", "out", "--jobs", "3", "--preset", "ultrafast", "--no-labels",
                  cwd=footage)
    assert ran.returncode == 0, ran.stderr
    assert ran.stdout == f"wrote 4 of 4 files to {footage / 'out'}\n"
    assert listing(footage / "out") == ["cam0_roi.mp4", "cam1_roi.mp4", "cam2_roi.mp4", "still_roi.png"]
    for name, out in (("cam1.mp4", "cam1_roi.mp4"), ("still.png", "still_roi.png")):
        alone = run_cli(f"cams/{name}", "-r", "zones.json", "-o", f"alone_{out}", "--preset", "ultrafast",
                        "--no-labels", "-q", cwd=footage)
        assert alone.returncode == 0, alone.stderr
        assert (footage / "out" / out).read_bytes() == (footage / f"alone_{out}").read_bytes()


def test_a_failed_input_is_named_with_its_reason_and_stops_no_other(footage):
    (footage / "cams" / "broken.mp4").write_bytes(b"\0" * 2000)
    ran = run_cli("cams/cam0.mp4", "cams/broken.mp4", "cams/cam2.mp4", "-o", "out", "-j", "2", "--preset",
                  "ultrafast", cwd=footage)
    assert ran.returncode == 1
    lines = ran.stderr.splitlines()
    assert lines[0].startswith("error: cams/broken.mp4: cannot decode video"), lines
    assert lines[-1].startswith("error: 1 of 3 files failed: cams/broken.mp4 (cannot decode video"), lines
    assert lines[-1].endswith(f"; wrote 2 to {footage / 'out'}")
    assert listing(footage / "out") == ["cam0_roi.mp4", "cam2_roi.mp4"]  # and no temporary


def test_a_warning_of_the_regions_file_comes_once(footage):
    mixed = write_json(footage / "mixed.json", {"polygons": [{"name": "m", "points": [[0.5, 0.5], [100, 0.2], [0.9, 90]]}]})
    ran = run_cli("cams/cam0.mp4", "cams/cam1.mp4", "-r", mixed.name, "-o", "out", "-j", "2", "--preset", "ultrafast",
                  cwd=footage)
    assert ran.returncode == 0, ran.stderr
    warnings = [line for line in ran.stderr.splitlines() if line.startswith("warning: ")]
    assert len(warnings) == 1 and "mixes values at or above 1.0 with fractions" in warnings[0], ran.stderr


def test_skip_existing_leaves_what_is_there(footage):
    (footage / "out").mkdir()
    (footage / "out" / "cam1_roi.mp4").write_bytes(b"done before")
    ran = run_cli("cams/cam0.mp4", "cams/cam1.mp4", "-o", "out", "--skip-existing", "--preset", "ultrafast",
                  cwd=footage)
    assert ran.returncode == 0, ran.stderr
    assert ran.stdout == f"wrote 1 of 2 files to {footage / 'out'}, 1 skipped (already there)\n"
    assert (footage / "out" / "cam1_roi.mp4").read_bytes() == b"done before"
    ran = run_cli("cams/cam0.mp4", "cams/cam1.mp4", "-o", "out", "--preset", "ultrafast", cwd=footage)
    assert ran.returncode == 0 and (footage / "out" / "cam1_roi.mp4").read_bytes() != b"done before"


def test_a_folder_that_is_also_the_output_folder_leaves_out_earlier_outputs(footage):
    for _ in range(2):
        ran = run_cli("cams", "-o", "cams", "-j", "4", "--preset", "ultrafast", "-q", cwd=footage)
        assert ran.returncode == 0, ran.stderr
    assert listing(footage / "cams") == ["cam0.mp4", "cam0_roi.mp4", "cam1.mp4", "cam1_roi.mp4", "cam2.mp4",
                                         "cam2_roi.mp4", "still.png", "still_roi.png"]


@pytest.mark.parametrize("args, fragment", [
    (["cams/cam0.mp4", "cams/cam1.mp4"], "argument --out: several inputs need an output folder"),
    (["cams/cam0.mp4", "cams/cam1.mp4", "-o", "zones.json"], "argument --out: zones.json is a file"),
    (["cams/cam0.mp4", "other/cam0.mp4", "-o", "out"], "would both be written as out/cam0_roi.mp4"),
    (["cams", "-", "-o", "out"], "several inputs are read from files, not from standard input"),
    (["--video", "cams/cam0.mp4", "--jobs", "2", "-o", "out"], "argument --video: give several inputs as INPUT"),
])
def test_refusals_of_several_inputs(footage, args, fragment):
    (footage / "other").mkdir()
    make_av_video(footage / "other" / "cam0.mp4", frames=2, audio=None)
    assert_one_error_line(run_cli(*args, cwd=footage), 2, fragment)
    assert not (footage / "out").exists() or listing(footage / "out") == []


def test_a_stop_ends_every_running_file_and_leaves_nothing_half_written(footage):
    for number in range(3):
        make_av_video(footage / "cams" / f"cam{number}.mp4", frames=400, audio=None)
    process = subprocess.Popen([sys.executable, "-m", MODULE, "cams/cam0.mp4", "cams/cam1.mp4", "cams/cam2.mp4",
                                "-o", "out", "-j", "2", "--preset", "veryslow", "-q"],
                               cwd=footage, env=_cli_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and len(list((footage / "out").glob(".*.tmp-*"))) < 2:
            assert process.poll() is None, process.stderr.read()
            time.sleep(0.02)
        process.send_signal(signal.SIGTERM)
        _, err = process.communicate(timeout=60)
    finally:
        process.kill()
    assert process.returncode == 143, err
    assert err.decode().splitlines()[-1] == ("error: terminated; the files finished are kept; none is left "
                                             "half-written")
    assert listing(footage / "out") == []
