"""Tests of the ``qelbo-viz-roi`` command line (``qelbo_sdk.visualize.viz_roi_cli``).

End-to-end behaviour runs the command in a subprocess, as a user would,
with ``sys.executable -m qelbo_sdk.visualize.viz_roi_cli``; the progress bar,
the parsers and the clean-up on failure are also exercised in-process.
"""

import importlib.util
import io
import json
import math
import os
import pathlib
import subprocess
import sys

import cv2
import numpy as np
import pytest

MODULE = "qelbo_sdk.visualize.viz_roi_cli"


def _package_root():
    """The directory holding the ``qelbo_sdk`` package that this process imports."""
    spec = importlib.util.find_spec("qelbo_sdk")
    assert spec is not None and spec.submodule_search_locations
    return str(pathlib.Path(list(spec.submodule_search_locations)[0]).parent)


def run_cli(*args, cwd):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (_package_root(), env.get("PYTHONPATH")) if p)
    result = subprocess.run(
        [sys.executable, "-m", MODULE, *map(str, args)],
        cwd=cwd, env=env, capture_output=True, timeout=300,
    )
    # Decoded by hand: text mode would turn the progress bar's "\r" into "\n".
    return subprocess.CompletedProcess(result.args, result.returncode,
                                       result.stdout.decode("utf-8"), result.stderr.decode("utf-8"))


@pytest.fixture(scope="module")
def cli():
    from qelbo_sdk.visualize import viz_roi_cli

    return viz_roi_cli


def write_json(path, data):
    path.write_text(json.dumps(data), encoding="utf-8")
    return path


def make_image(path, width=320, height=240):
    """A grey horizontal gradient (so every pixel is known and none is saturated)."""
    row = np.linspace(60, 180, width).astype(np.uint8)
    image = np.repeat(np.repeat(row[None, :, None], height, axis=0), 3, axis=2)
    assert cv2.imwrite(str(path), image)
    return image


def make_video(path, frames=36, fps=15.0, size=(160, 120), codec="MJPG"):
    width, height = size
    writer = cv2.VideoWriter(str(path), cv2.VideoWriter_fourcc(*codec), fps, size)
    if not writer.isOpened():
        pytest.skip(f"this OpenCV build cannot write {codec} to {path.suffix}")
    for i in range(frames):
        frame = np.full((height, width, 3), 40 + (i * 3) % 120, np.uint8)
        frame[:, : width // 8] = (200, 200, 200)
        writer.write(frame)
    writer.release()


def read_video(path):
    capture = cv2.VideoCapture(str(path))
    assert capture.isOpened(), f"{path} cannot be opened"
    fps = capture.get(cv2.CAP_PROP_FPS)
    code = int(capture.get(cv2.CAP_PROP_FOURCC))
    fourcc = "".join(chr((code >> (8 * i)) & 0xFF) for i in range(4))
    frames = []
    while True:
        ok, frame = capture.read()
        if not ok:
            break
        frames.append(frame)
    capture.release()
    return frames, fps, fourcc


def listing(directory):
    return sorted(p.name for p in pathlib.Path(directory).iterdir())


def assert_one_error_line(result, status, fragment):
    assert result.returncode == status, (result.returncode, result.stderr)
    assert "Traceback" not in result.stderr
    lines = result.stderr.splitlines()
    assert len(lines) == 1, result.stderr
    assert lines[0].startswith("error: "), lines[0]
    assert fragment in lines[0], lines[0]
    assert result.stdout == ""


# --------------------------------------------------------------------------
# The sample


def test_no_arguments_writes_the_sample_in_the_current_directory(tmp_path, cli):
    result = run_cli(cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    target = tmp_path / "viz_roi_sample.png"
    assert listing(tmp_path) == ["viz_roi_sample.png"]
    assert str(target) in result.stdout
    assert result.stdout.startswith("wrote ")

    drawn = cv2.imread(str(target), cv2.IMREAD_UNCHANGED)
    assert drawn.shape == (720, 1280, 3) and drawn.dtype == np.uint8
    scene = cli.sample_frame()
    assert scene.shape == drawn.shape
    # The scene itself has structure (sky, ground, road), not a flat fill.
    assert len(np.unique(scene.reshape(-1, 3), axis=0)) > 100
    # Inside the first zone the fill changed the frame; the sky kept its pixels.
    lane = np.array(cli.SAMPLE_REGIONS["polygons"][0]["points"])
    x, y = (lane.mean(axis=0) * (1280, 720)).astype(int)
    assert np.abs(drawn[y + 40, x].astype(int) - scene[y + 40, x]).sum() > 30
    assert np.array_equal(drawn[:150, :700], scene[:150, :700])


def test_sample_rois_prints_the_built_in_regions_in_the_file_format(tmp_path, cli):
    printed = run_cli("--sample-rois", cwd=tmp_path)
    assert printed.returncode == 0 and printed.stderr == ""
    assert json.loads(printed.stdout) == cli.SAMPLE_REGIONS
    assert listing(tmp_path) == []

    # Fed back through --rois, it draws exactly the built-in sample.
    (tmp_path / "sample.json").write_text(printed.stdout, encoding="utf-8")
    a = run_cli("--out", "a.png", cwd=tmp_path)
    b = run_cli("--rois", "sample.json", "--out", "b.png", cwd=tmp_path)
    assert a.returncode == b.returncode == 0
    assert np.array_equal(cv2.imread(str(tmp_path / "a.png")), cv2.imread(str(tmp_path / "b.png")))


def test_help_documents_the_regions_format_and_exit_status(tmp_path):
    result = run_cli("--help", cwd=tmp_path)
    assert result.returncode == 0
    for text in ('"polygons"', '"lines"', '"points"', '"name"', '"label"', "below 1.0", "exit status",
                 "--labels, --no-labels", "--quiet", "#rrggbb"):
        assert text in result.stdout, text
    assert listing(tmp_path) == []


# --------------------------------------------------------------------------
# Images


REGIONS = {
    "polygons": [
        {"name": "pixels", "points": [[20, 20], [140, 20], [140, 100], [20, 100]]},
        {"name": "normalised", "points": [[0.55, 0.55], [0.9, 0.55], [0.9, 0.9], [0.55, 0.9]]},
    ],
    "lines": [{"label": "gate", "points": [[0.1, 0.7], [0.4, 0.7]]}],
}


def test_image_with_regions_changes_the_zones_and_nothing_far_away(tmp_path):
    image = make_image(tmp_path / "in.png")
    write_json(tmp_path / "zones.json", REGIONS)
    result = run_cli("--image", "in.png", "--rois", "zones.json", "--out", "out.png", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert str(tmp_path / "out.png") in result.stdout
    assert listing(tmp_path) == ["in.png", "out.png", "zones.json"]

    drawn = cv2.imread(str(tmp_path / "out.png"))
    assert drawn.shape == image.shape
    for x, y in ((60, 80), (int(0.7 * 320), int(0.8 * 240))):  # inside each zone, away from its label
        before, after = image[y, x].astype(int), drawn[y, x].astype(int)
        # The default fill is translucent green: green up, blue and red down.
        assert after[1] > before[1] + 10 and after[0] < 0.8 * before[0] and after[2] < 0.8 * before[2], (x, y, after)
    # On the line (x from 32 to 128 at y = 168), away from its label.
    assert np.abs(drawn[168, 40].astype(int) - image[168, 40]).sum() > 30
    # Far from every region the frame is untouched.
    assert np.array_equal(drawn[0:10, 200:320], image[0:10, 200:320])
    assert np.array_equal(drawn[110:125, 150:175], image[110:125, 150:175])


def test_default_output_name_for_an_image(tmp_path):
    make_image(tmp_path / "street.jpg")
    result = run_cli("--image", "street.jpg", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert listing(tmp_path) == ["street.jpg", "street_roi.jpg"]
    assert str(tmp_path / "street_roi.jpg") in result.stdout


def test_output_replaces_an_existing_file_with_normal_permissions(tmp_path):
    make_image(tmp_path / "in.png")
    (tmp_path / "out.png").write_bytes(b"old")
    result = run_cli("--image", "in.png", "--out", "out.png", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert cv2.imread(str(tmp_path / "out.png")) is not None
    assert listing(tmp_path) == ["in.png", "out.png"]
    umask = os.umask(0o022)
    os.umask(umask)
    assert (tmp_path / "out.png").stat().st_mode & 0o777 == 0o666 & ~umask


# Each row: extra options, and the settings the drawing class should get for
# them (constructor keywords, and the per-call line colour).
_DEFAULTS = dict(outline_color=None, roi_color=None, outline_thickness=None, show_label=True,
                 label_size=20, label_color=(255, 255, 255, 255))
OPTION_CASES = [
    ([], {}, None),
    (["--roi-color", "#ff000080"], {"roi_color": (255, 0, 0, 128)}, None),
    (["--roi-color", "0,0,255"], {"roi_color": (0, 0, 255, 255)}, None),
    (["--outline-color", "blue"], {"outline_color": (0, 0, 255, 255)}, None),
    (["--outline-thickness", "6"], {"outline_thickness": 6}, None),
    (["--label-size", "36"], {"label_size": 36}, None),
    (["--label-color", "0,0,0,255"], {"label_color": (0, 0, 0, 255)}, None),
    (["--no-labels"], {"show_label": False}, None),
    (["--labels"], {"show_label": True}, None),
    (["--line-color", "yellow"], {}, (255, 255, 0, 255)),
]


@pytest.mark.parametrize("options, settings, line_color", OPTION_CASES,
                         ids=[" ".join(c[0]) or "defaults" for c in OPTION_CASES])
def test_options_reach_the_drawing_class(tmp_path, options, settings, line_color):
    from qelbo_sdk.visualize.viz_roi import VizPolygonDraw

    image = make_image(tmp_path / "in.png")
    write_json(tmp_path / "zones.json", REGIONS)
    result = run_cli("--image", "in.png", "--rois", "zones.json", "--out", "out.png", *options, cwd=tmp_path)
    assert result.returncode == 0, result.stderr

    viz = VizPolygonDraw(**{**_DEFAULTS, **settings})
    if line_color is None:
        line_color = viz.default_roi_color[:3] + (255,)
    rois = [{"polygon": np.array(p["points"], float), "roi_name": p["name"]} for p in REGIONS["polygons"]]
    labels = [line["label"] if viz.show_label else "" for line in REGIONS["lines"]]
    lines = [tuple(map(tuple, line["points"])) for line in REGIONS["lines"]]
    expected = viz.draw_line_rois(viz.draw_polygon_rois(image, rois), lines, labels, line_color=line_color)
    assert np.array_equal(cv2.imread(str(tmp_path / "out.png")), expected)


# --------------------------------------------------------------------------
# Videos


def test_video_keeps_frame_count_rate_and_codec_and_shows_progress(tmp_path):
    make_video(tmp_path / "in.avi", frames=36, fps=15.0)
    write_json(tmp_path / "zones.json", REGIONS)
    result = run_cli("--video", "in.avi", "--rois", "zones.json", "--out", "out.avi", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert "Traceback" not in result.stderr
    # Progress is redrawn in place on one line and ends at the real total.
    assert "\r" in result.stderr
    assert result.stderr.endswith("\n") and result.stderr.count("\n") == 1
    final = result.stderr.rstrip("\n").split("\r")[-1]
    assert final.startswith("36/36 frames") and "100%" in final and "fps" in final and "left" in final
    assert "36 frames" in result.stdout and str(tmp_path / "out.avi") in result.stdout
    assert listing(tmp_path) == ["in.avi", "out.avi", "zones.json"]

    source, _, _ = read_video(tmp_path / "in.avi")
    frames, fps, fourcc = read_video(tmp_path / "out.avi")
    assert len(frames) == 36
    assert fps == pytest.approx(15.0)
    assert fourcc == "MJPG"
    assert frames[0].shape == source[0].shape
    # Each frame got the zones (green up inside the pixel zone, away from the labels), untouched far away.
    for before, after in zip(source, frames):
        assert int(after[35, 30, 1]) - int(after[35, 30, 2]) > 30 and abs(int(before[35, 30, 1]) - int(before[35, 30, 2])) < 8
        assert np.abs(after[5:15, 100:110].astype(int) - before[5:15, 100:110]).max() <= 8  # MJPG noise


def test_video_quiet_shows_no_progress(tmp_path):
    make_video(tmp_path / "in.avi", frames=12)
    result = run_cli("--video", "in.avi", "--quiet", "--out", "out.avi", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    assert len(read_video(tmp_path / "out.avi")[0]) == 12


def test_video_falls_back_to_mp4v_when_the_input_codec_cannot_be_written(tmp_path):
    # HuffYUV goes into AVI but not into MP4.
    probe = cv2.VideoWriter(str(tmp_path / "probe.mp4"), cv2.VideoWriter_fourcc(*"HFYU"), 10, (64, 48))
    writable = probe.isOpened()
    probe.release()
    for leftover in tmp_path.iterdir():
        leftover.unlink()
    if writable:
        pytest.skip("this OpenCV build writes HFYU into MP4; no fallback to show")
    make_video(tmp_path / "in.avi", frames=10, codec="HFYU")
    result = run_cli("--video", "in.avi", "--quiet", "--out", "out.mp4", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    note = result.stderr.splitlines()
    assert len(note) == 1 and "'HFYU'" in note[0] and "'mp4v'" in note[0], result.stderr
    frames, fps, _ = read_video(tmp_path / "out.mp4")
    assert len(frames) == 10
    assert listing(tmp_path) == ["in.avi", "out.mp4"]


# --------------------------------------------------------------------------
# Bad input: one "error:" line, the right status, no output, no temporary


def _bad_json(text):
    return {"zones.json": text.encode("utf-8")}


def _regions(**kwargs):
    return _bad_json(json.dumps(kwargs))


SQUARE = [[10, 10], [50, 10], [50, 50]]

# (id, files to create besides in.png, arguments, exit status, text in the message)
BAD_CASES = [
    ("missing image", {}, ["--image", "nope.png"], 1, "nope.png: no such file"),
    ("missing video", {}, ["--video", "nope.avi", "--out", "out.avi"], 1, "nope.avi: no such file"),
    ("missing regions file", {}, ["--rois", "nope.json"], 1, "nope.json: no such file"),
    ("image is a directory", {"dir/keep": b""}, ["--image", "dir"], 1, "dir: is a directory"),
    ("undecodable image", {"junk.png": b"this is not a picture"}, ["--image", "junk.png"], 1,
     "junk.png: cannot decode image"),
    ("empty image file", {"empty.jpg": b""}, ["--image", "empty.jpg"], 1, "empty.jpg: cannot decode image"),
    ("undecodable video", {"junk.avi": b"RIFF....AVI LIST" * 64}, ["--video", "junk.avi", "--out", "out.avi"], 1,
     "junk.avi: cannot decode video"),
    ("invalid JSON", _bad_json('{\n  "polygons": [\n    {"points": [[1, 2] [3, 4]]}\n  ]\n}'), None, 1,
     "zones.json: invalid JSON at line 3, column 24: Expecting ',' delimiter"),
    ("empty JSON", _bad_json(""), None, 1, "zones.json: invalid JSON at line 1, column 1"),
    ("JSON not UTF-8", {"zones.json": b'{"polygons": [], "x": "\xff"}'}, None, 1, "zones.json: not a UTF-8 text file"),
    ("top level not an object", _bad_json("[]"), None, 1, "zones.json: the top level must be an object"),
    ("unknown top-level key", _regions(polygon=[]), None, 1, "zones.json: unknown key 'polygon' at the top level"),
    ("polygons not a list", _regions(polygons={}), None, 1, 'zones.json: "polygons" must be a list'),
    ("lines not a list", _regions(lines="a"), None, 1, 'zones.json: "lines" must be a list'),
    ("polygon not an object", _regions(polygons=[SQUARE]), None, 1, "zones.json: polygons[0]: must be an object"),
    ("polygon without points", _regions(polygons=[{"name": "a"}]), None, 1,
     'zones.json: polygons[0]: missing "points"'),
    ("polygon points not a list", _regions(polygons=[{"points": "1,2"}]), None, 1,
     'zones.json: polygons[0]: "points" must be a list'),
    ("polygon with two points", _regions(polygons=[{"points": SQUARE}, {"points": SQUARE[:2]}]), None, 1,
     "zones.json: polygons[1]: needs at least 3 points, got 2"),
    ("polygon with no points", _regions(polygons=[{"points": []}]), None, 1,
     "zones.json: polygons[0]: needs at least 3 points, got 0"),
    ("point with three values", _regions(polygons=[{"points": [[1, 2], [3, 4, 5], [6, 7]]}]), None, 1,
     "zones.json: polygons[0].points[1]: must be a pair of numbers [x, y], got [3, 4, 5]"),
    ("point with a string", _regions(polygons=[{"points": [[1, 2], [3, "4"], [6, 7]]}]), None, 1,
     "zones.json: polygons[0].points[1]: must be a pair of numbers"),
    ("point with a boolean", _regions(lines=[{"points": [[True, 2], [3, 4]]}]), None, 1,
     "zones.json: lines[0].points[0]: must be a pair of numbers"),
    ("point not a list", _regions(polygons=[{"points": [[1, 2], 3, [6, 7]]}]), None, 1,
     "zones.json: polygons[0].points[1]: must be a pair of numbers"),
    ("NaN coordinate", _bad_json('{"polygons": [{"points": [[1, 2], [NaN, 4], [6, 7]]}]}'), None, 1,
     "zones.json: polygons[0].points[1]: coordinates must be finite"),
    ("infinite coordinate", _bad_json('{"lines": [{"points": [[1, 2], [3, -Infinity]]}]}'), None, 1,
     "zones.json: lines[0].points[1]: coordinates must be finite"),
    ("polygon name not a string", _regions(polygons=[{"name": 7, "points": SQUARE}]), None, 1,
     'zones.json: polygons[0]: "name" must be a string'),
    ("polygon unknown key", _regions(polygons=[{"points": SQUARE, "colour": "red"}]), None, 1,
     "zones.json: polygons[0]: unknown key 'colour'"),
    ("line with three points", _regions(lines=[{"points": [[0, 0], [1, 1], [2, 2]]}]), None, 1,
     "zones.json: lines[0]: needs exactly 2 points, got 3"),
    ("line with one point", _regions(lines=[{"points": [[0.1, 0.2]]}, {"points": [[0, 0]]}]), None, 1,
     "zones.json: lines[0]: needs exactly 2 points, got 1"),
    ("line label not a string", _regions(lines=[{"label": ["a"], "points": [[0, 0], [9, 9]]}]), None, 1,
     'zones.json: lines[0]: "label" must be a string'),
    ("line not an object", _regions(lines=[[[0, 0], [9, 9]]]), None, 1, "zones.json: lines[0]: must be an object"),
    ("output directory missing", {}, ["--image", "in.png", "--out", "no/such/dir/out.png"], 1,
     "cannot write no/such/dir/out.png: directory no/such/dir does not exist"),
    ("output parent is a file", {"file.txt": b"x"}, ["--image", "in.png", "--out", "file.txt/out.png"], 1,
     "cannot write file.txt/out.png: file.txt is not a directory"),
    ("output is a directory", {"taken.png/keep": b""}, ["--image", "in.png", "--out", "taken.png"], 1,
     "cannot write taken.png: is a directory"),
    ("video output directory missing", {}, ["--video", "in.avi", "--out", "gone/out.avi"], 1,
     "cannot write gone/out.avi: directory gone does not exist"),
    ("image type that cannot be written", {}, ["--image", "in.png", "--out", "out.txt"], 2,
     "argument --out: cannot write images of type '.txt'"),
    ("video output without extension", {}, ["--video", "in.avi", "--out", "out"], 2,
     "argument --out: a video output needs an extension"),
    ("image and video together", {}, ["--image", "in.png", "--video", "in.avi"], 2,
     "argument --video: not allowed with argument --image"),
    ("unknown option", {}, ["--colour", "red"], 2, "unrecognized arguments: --colour red"),
    ("colour name unknown", {}, ["--roi-color", "blurple"], 2, "argument --roi-color: not a colour: 'blurple'"),
    ("colour channel out of range", {}, ["--label-color", "0,0,300"], 2,
     "argument --label-color: colour '0,0,300': 300 is outside 0..255"),
    ("colour with two channels", {}, ["--outline-color", "1,2"], 2, "argument --outline-color: colour '1,2'"),
    ("thickness zero", {}, ["--outline-thickness", "0"], 2, "argument --outline-thickness: must be at least 1"),
    ("label size not a number", {}, ["--label-size", "big"], 2, "argument --label-size: not a whole number"),
    ("option without its value", {}, ["--rois"], 2, "argument --rois: expected one argument"),
]


@pytest.mark.parametrize("files, args, status, fragment", [c[1:] for c in BAD_CASES], ids=[c[0] for c in BAD_CASES])
def test_bad_input_gives_one_error_line_and_no_output(tmp_path, files, args, status, fragment):
    make_image(tmp_path / "in.png")
    make_video(tmp_path / "in.avi", frames=3)
    for name, content in files.items():
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_bytes(content)
    if args is None:  # a bad regions file
        args = ["--image", "in.png", "--rois", "zones.json"]
    if "--out" not in args:
        args = [*args, "--out", "out.png"]
    before = listing(tmp_path)
    result = run_cli(*args, cwd=tmp_path)
    assert_one_error_line(result, status, fragment)
    assert listing(tmp_path) == before  # no output, no temporary


@pytest.mark.skipif(not hasattr(os, "geteuid") or os.geteuid() == 0,
                    reason="permissions do not stop the superuser from writing")
def test_output_directory_without_write_permission(tmp_path):
    make_image(tmp_path / "in.png")
    locked = tmp_path / "locked"
    locked.mkdir()
    locked.chmod(0o555)
    try:
        result = run_cli("--image", "in.png", "--out", "locked/out.png", cwd=tmp_path)
        assert_one_error_line(result, 1, "cannot write locked/out.png: permission denied")
        assert listing(locked) == []
    finally:
        locked.chmod(0o755)


@pytest.mark.parametrize("error, message", [
    (PermissionError(13, "Permission denied"), "error: cannot write out.png: permission denied\n"),
    (OSError(28, "No space left on device"), "error: cannot write out.png: No space left on device\n"),
])
def test_temporary_that_cannot_be_created(tmp_path, monkeypatch, capsys, cli, error, message):
    # The same path as a directory without write permission, also for the superuser.
    make_image(tmp_path / "in.png")

    def refuse(*args, **kwargs):
        raise error

    monkeypatch.setattr(cli.tempfile, "mkstemp", refuse)
    monkeypatch.chdir(tmp_path)
    assert cli.main(["--image", "in.png", "--out", "out.png"]) == 1
    assert capsys.readouterr().err == message
    assert listing(tmp_path) == ["in.png"]


def test_failed_run_leaves_an_existing_output_alone(tmp_path):
    (tmp_path / "junk.png").write_bytes(b"not an image")
    (tmp_path / "out.png").write_bytes(b"previous result")
    result = run_cli("--image", "junk.png", "--out", "out.png", cwd=tmp_path)
    assert_one_error_line(result, 1, "junk.png: cannot decode image")
    assert (tmp_path / "out.png").read_bytes() == b"previous result"


# --------------------------------------------------------------------------
# Clean-up when writing fails or is interrupted half-way (in-process)


@pytest.mark.parametrize("interruption, status, message", [
    ("KeyboardInterrupt", 130, "error: interrupted; no output written\n"),  # Ctrl-C
    ("_Terminated", 143, "error: terminated; no output written\n"),  # what SIGTERM raises
])
def test_interrupted_video_removes_the_temporary_and_keeps_the_old_output(tmp_path, monkeypatch, capsys, cli,
                                                                          interruption, status, message):
    exception = KeyboardInterrupt if interruption == "KeyboardInterrupt" else getattr(cli, interruption)
    make_video(tmp_path / "in.avi", frames=20)
    (tmp_path / "out.avi").write_bytes(b"previous result")
    real_render = cli._render
    calls = []

    def render_then_interrupt(*args, **kwargs):
        calls.append(1)
        if len(calls) == 5:
            # By now the temporary video exists and holds four frames.
            temporaries = [p for p in tmp_path.iterdir() if p.name.startswith(".out.tmp-")]
            assert len(temporaries) == 1 and temporaries[0].suffix == ".avi"
            raise exception
        return real_render(*args, **kwargs)

    monkeypatch.setattr(cli, "_render", render_then_interrupt)
    monkeypatch.chdir(tmp_path)
    assert cli.main(["--video", "in.avi", "--out", "out.avi", "--quiet"]) == status
    captured = capsys.readouterr()
    assert captured.err == message
    assert captured.out == ""
    assert len(calls) == 5
    assert listing(tmp_path) == ["in.avi", "out.avi"]
    assert (tmp_path / "out.avi").read_bytes() == b"previous result"


def test_image_encoder_failure_removes_the_temporary(tmp_path, monkeypatch, capsys, cli):
    make_image(tmp_path / "in.png")

    def half_written(path, image):
        pathlib.Path(path).write_bytes(b"\x89PNG half")
        return False

    monkeypatch.setattr(cli.cv2, "imwrite", half_written)
    monkeypatch.chdir(tmp_path)
    status = cli.main(["--image", "in.png", "--out", "out.png"])
    captured = capsys.readouterr()
    assert status == 1
    assert captured.err == "error: cannot write out.png: OpenCV could not encode or write the image\n"
    assert listing(tmp_path) == ["in.png"]


# --------------------------------------------------------------------------
# Progress bar (driven by a fake clock)


class FakeClock:
    def __init__(self):
        self.now = 1000.0

    def __call__(self):
        return self.now


def redraws(text):
    return [part for part in text.split("\r") if part]


def test_progress_redraws_at_most_ten_times_a_second(cli):
    clock, stream = FakeClock(), io.StringIO()
    progress = cli.Progress(stream, 2000, clock=clock)
    progress.update(0, force=True)
    for done in range(1, 2001):  # 2000 frames at 1 ms each: two seconds
        clock.now += 0.001
        progress.update(done)
    progress.finish(2000)
    parts = redraws(stream.getvalue())
    assert 20 <= len(parts) <= 23  # the first draw, ~10 per second, the last
    assert parts[-1].rstrip().startswith("2000/2000 frames 100% [" + "#" * 24 + "]")
    assert "1000.0 fps" in parts[-1] and "0:00 left" in parts[-1]
    assert stream.getvalue().endswith("\n") and stream.getvalue().count("\n") == 1


@pytest.mark.parametrize("total, done, elapsed, expected", [
    (100, 25, 5.0, "25/100 frames  25% [######..................]   5.0 fps 0:15 left"),
    (3600 * 30 + 30, 30, 1.0, "30/108030 frames   0% [........................]  30.0 fps 1:00:00 left"),
    (1000, 10, 1.0, "10/1000 frames   1% [........................]  10.0 fps 1:39 left"),
    (None, 42, 2.0, "42 frames  21.0 fps"),
    (0, 7, 1.0, "7 frames   7.0 fps"),
    (100, 0, 0.0, "0/100 frames   0% [........................]   0.0 fps --:-- left"),
])
def test_progress_line(cli, total, done, elapsed, expected):
    clock = FakeClock()
    progress = cli.Progress(io.StringIO(), total, clock=clock)
    assert progress.render(done, clock.now + elapsed) == expected


def test_progress_shorter_line_erases_the_longer_one_and_total_follows_the_real_count(cli):
    clock, stream = FakeClock(), io.StringIO()
    progress = cli.Progress(stream, 1000, clock=clock)
    clock.now += 1
    progress.update(999)
    progress.finish(40)  # the container over-estimated its frame count
    first, last = redraws(stream.getvalue())
    assert last.startswith("40/40 frames 100%")
    assert len(last.rstrip("\n")) >= len(first)


def test_progress_disabled_writes_nothing(cli):
    stream = io.StringIO()
    progress = cli.Progress(stream, 10, enabled=False, clock=FakeClock())
    progress.update(1, force=True)
    progress.finish(10)
    assert stream.getvalue() == ""


# --------------------------------------------------------------------------
# Parsers (in-process)


@pytest.mark.parametrize("text, rgba", [
    ("#ff000080", (255, 0, 0, 128)),
    ("#00ff00", (0, 255, 0, 255)),
    ("red", (255, 0, 0, 255)),
    (" Navy ", (0, 0, 128, 255)),
    ("10, 20, 30", (10, 20, 30, 255)),
    ("0,0,0,0", (0, 0, 0, 0)),
    ("255,255,255,255", (255, 255, 255, 255)),
])
def test_parse_color(cli, text, rgba):
    assert cli.parse_color(text) == rgba


@pytest.mark.parametrize("text", ["", "nope", "#12345", "1,2", "1,2,3,4,5", "1.5,2,3", "-1,0,0", "0,0,256", "a,b,c"])
def test_parse_color_rejects(cli, text):
    with pytest.raises(ValueError, match=repr(text) if text.strip() else "not a colour"):
        cli.parse_color(text)


def test_parse_regions_builds_what_the_drawing_class_takes(cli):
    regions = cli.parse_regions({
        "polygons": [{"name": "a", "points": [[1, 2], [30, 4], [5, 60]]}, {"points": [[0.1, 0.1], [0.5, 0.1], [0.3, 0.5]]}],
        "lines": [{"label": "in", "points": [[0, 0], [10, 10]]}, {"points": [[0.1, 0.9], [0.9, 0.9]]}],
    })
    first, second = regions.polygons
    assert first["roi_name"] == "a" and second["roi_name"] == ""
    for record in regions.polygons:
        assert isinstance(record["polygon"], np.ndarray)
        assert record["polygon"].dtype == np.float64 and record["polygon"].shape == (3, 2)
    np.testing.assert_array_equal(first["polygon"], [[1, 2], [30, 4], [5, 60]])
    assert regions.lines == [((0.0, 0.0), (10.0, 10.0)), ((0.1, 0.9), (0.9, 0.9))]
    assert regions.line_labels == ["in", "line_2"]  # the drawing class's own name for the second line
    assert all(math.isfinite(v) for line in regions.lines for point in line for v in point)


def test_empty_regions_file_copies_the_image(tmp_path):
    image = make_image(tmp_path / "in.png")
    write_json(tmp_path / "none.json", {})
    result = run_cli("--image", "in.png", "--rois", "none.json", "--out", "out.png", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert "0 zones, 0 lines" in result.stdout
    assert np.array_equal(cv2.imread(str(tmp_path / "out.png")), image)


def test_console_script_is_declared(cli):
    pyproject = pathlib.Path(__file__).resolve().parents[1] / "pyproject.toml"
    text = pyproject.read_text(encoding="utf-8")
    try:
        import tomllib
    except ImportError:  # Python 3.10: read the one table by hand
        section = text.split("[project.scripts]", 1)[1].split("\n[", 1)[0]
        scripts = dict(
            (key.strip(), value.strip().strip('"'))
            for key, value in (line.split("=", 1) for line in section.splitlines() if "=" in line)
        )
    else:
        scripts = tomllib.loads(text)["project"]["scripts"]
    assert scripts["qelbo-viz-roi"] == "qelbo_sdk.visualize.viz_roi_cli:main"
    assert callable(cli.main)
