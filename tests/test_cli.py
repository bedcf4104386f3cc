"""Tests of the ``qelbo-viz-roi`` command line (``qelbo_sdk.visualize.viz_roi_cli``).

End-to-end behaviour runs the command in a subprocess, as a user would,
with ``sys.executable -m qelbo_sdk.visualize.viz_roi_cli`` (the progress bars
with standard error on a pseudo-terminal); the parsers, the checks of the
output and the clean-up on failure are also exercised in-process.
"""

import contextlib
import importlib.util
import json
import math
import os
import pathlib
import signal
import subprocess
import sys
import time

import cv2
import numpy as np
import pytest

MODULE = "qelbo_sdk.visualize.viz_roi_cli"


def _package_root():
    """The directory holding the ``qelbo_sdk`` package that this process imports."""
    spec = importlib.util.find_spec("qelbo_sdk")
    assert spec is not None and spec.submodule_search_locations
    return str(pathlib.Path(list(spec.submodule_search_locations)[0]).parent)


def _cli_env():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (_package_root(), env.get("PYTHONPATH")) if p)
    return env


def run_cli(*args, cwd, tty=False):
    """Run the command; with ``tty``, its standard error is a terminal (a pseudo-terminal)."""
    if tty:
        return _run_cli_on_a_terminal(args, cwd)
    result = subprocess.run(
        [sys.executable, "-m", MODULE, *map(str, args)],
        cwd=cwd, env=_cli_env(), capture_output=True, timeout=300,
    )
    # Decoded by hand: text mode would turn the progress bar's "\r" into "\n".
    return subprocess.CompletedProcess(result.args, result.returncode,
                                       result.stdout.decode("utf-8"), result.stderr.decode("utf-8"))


def _run_cli_on_a_terminal(args, cwd):
    pty = pytest.importorskip("pty")
    import fcntl
    import struct
    import termios

    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 120, 0, 0))
    attributes = termios.tcgetattr(slave)
    attributes[1] &= ~termios.ONLCR  # keep "\n" as it was written
    termios.tcsetattr(slave, termios.TCSANOW, attributes)
    process = subprocess.Popen([sys.executable, "-m", MODULE, *map(str, args)], cwd=cwd, env=_cli_env(),
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=slave)
    os.close(slave)
    chunks = []
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:  # the other end is closed
            break
        if not chunk:
            break
        chunks.append(chunk)
    os.close(master)
    stdout = process.stdout.read()
    process.stdout.close()
    returncode = process.wait(timeout=300)
    return subprocess.CompletedProcess(process.args, returncode, stdout.decode("utf-8"),
                                       b"".join(chunks).decode("utf-8"))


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


def test_sample_rois_prints_one_region_per_line(tmp_path, cli):
    printed = run_cli("--sample-rois", cwd=tmp_path)
    lines = printed.stdout.splitlines()
    regions = len(cli.SAMPLE_REGIONS["polygons"]) + len(cli.SAMPLE_REGIONS["lines"])
    assert len(lines) == regions + 7  # braces, "units", and the two lists' openings and closings
    for line in lines:
        assert not line.strip().rstrip(",").replace(".", "", 1).isdigit(), line


def test_version(tmp_path):
    from qelbo_sdk.visualize import __version__

    result = run_cli("--version", cwd=tmp_path)
    assert result.returncode == 0 and result.stderr == ""
    assert result.stdout == f"qelbo-viz-roi {__version__}\n"


def test_help_documents_the_regions_format_and_exit_status(tmp_path):
    result = run_cli("--help", cwd=tmp_path)
    assert result.returncode == 0
    for text in ('"polygons"', '"lines"', '"points"', '"name"', '"label"', '"units"', '"color"', '"outline"',
                 "below 1.0", "exit status", "--labels, --no-labels", "--quiet", "--allow-short", "--font",
                 "--version", "#rrggbb"):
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


def opaque(color):
    return tuple(color[:3]) + (255,)


def drawn_by_module(image, steps, **settings):
    """``image`` drawn by the drawing class, one call per step, as the command line should call it.

    A step is ("polygons", records, fill, outline) or ("lines", records, labels, colour).
    """
    from qelbo_sdk.visualize.viz_roi import VizPolygonDraw

    viz = VizPolygonDraw(**{**_DEFAULTS, **settings})
    out = image
    for kind, records, a, b in steps:
        if kind == "polygons":
            rois = [{"polygon": np.array(points, float), "roi_name": name} for name, points in records]
            out = viz.draw_polygon_rois(out, rois, fill_color=a, outline_color=b)
        else:
            out = viz.draw_line_rois(out, [tuple(map(tuple, points)) for points in records], a, line_color=b)
    return out


@pytest.mark.parametrize("options, settings, line_color", OPTION_CASES,
                         ids=[" ".join(c[0]) or "defaults" for c in OPTION_CASES])
def test_options_reach_the_drawing_class(tmp_path, options, settings, line_color):
    from qelbo_sdk.visualize.viz_roi import VizPolygonDraw

    image = make_image(tmp_path / "in.png")
    write_json(tmp_path / "zones.json", REGIONS)
    result = run_cli("--image", "in.png", "--rois", "zones.json", "--out", "out.png", *options, cwd=tmp_path)
    assert result.returncode == 0, result.stderr

    viz = VizPolygonDraw(**{**_DEFAULTS, **settings})
    fill = viz.default_roi_color
    # The outline is opaque unless one is given: a translucent 1-pixel edge cannot be seen.
    outline = settings.get("outline_color") or opaque(fill)
    line_color = line_color or opaque(fill)
    zones = [(p["name"], p["points"]) for p in REGIONS["polygons"]]
    labels = [line["label"] if viz.show_label else "" for line in REGIONS["lines"]]
    expected = drawn_by_module(image, [("polygons", zones, fill, outline),
                                       ("lines", [line["points"] for line in REGIONS["lines"]], labels, line_color)],
                               **settings)
    assert np.array_equal(cv2.imread(str(tmp_path / "out.png")), expected)


RED, BLUE, YELLOW = (255, 0, 0, 128), (0, 0, 255, 255), (255, 255, 0, 255)
GREEN = (0, 200, 0, 90)


def _box(x0, y0, x1, y1):
    return [[x0, y0], [x1, y0], [x1, y1], [x0, y1]]


def test_zones_and_lines_with_their_own_colours_are_drawn_in_file_order(tmp_path):
    image = make_image(tmp_path / "in.png")
    a, b, c, d = _box(20, 20, 140, 100), _box(100, 60, 200, 140), _box(180, 100, 260, 180), _box(200, 10, 300, 60)
    lines = [[[10, 200], [300, 200]], [[10, 210], [300, 210]], [[10, 220], [300, 220]], [[10, 230], [300, 230]]]
    write_json(tmp_path / "zones.json", {
        "polygons": [
            {"name": "a", "points": a, "color": "#ff000080"},
            {"name": "b", "points": b, "outline": "blue"},
            {"name": "c", "points": c, "color": [255, 0, 0, 128]},
            {"name": "d", "points": d, "color": "255,0,0,128"},
        ],
        "lines": [{"label": "1", "points": lines[0]}, {"label": "2", "points": lines[1]},
                  {"label": "3", "points": lines[2], "color": "yellow"}, {"label": "4", "points": lines[3]}],
    })
    result = run_cli("--image", "in.png", "--rois", "zones.json", "--out", "out.png", cwd=tmp_path)
    assert result.returncode == 0 and result.stderr == "", result.stderr
    # Zones of one look in a row share a call; b, drawn between a and c, stays between them.
    expected = drawn_by_module(image, [
        ("polygons", [("a", a)], RED, opaque(RED)),
        ("polygons", [("b", b)], GREEN, BLUE),
        ("polygons", [("c", c), ("d", d)], RED, opaque(RED)),
        ("lines", lines[:2], ["1", "2"], opaque(GREEN)),
        ("lines", lines[2:3], ["3"], YELLOW),
        ("lines", lines[3:], ["4"], opaque(GREEN)),
    ])
    assert np.array_equal(cv2.imread(str(tmp_path / "out.png")), expected)


EDGE = [[0.5, 0.5], [1.0, 0.5], [1.0, 1.0], [0.5, 1.0]]  # the bottom-right quarter, touching the edges
HALF_BOX = [[160, 120], [320, 120], [320, 240], [160, 240]]  # the same quarter of 320 x 240, in pixels
MIXED = "mixes values at or above 1.0 with fractions"

# (id, regions file, what the drawing class must be given, warning expected on standard error)
UNITS_CASES = [
    ("fractions touching the edge", {"units": "fraction", "polygons": [{"points": EDGE}]},
     [("polygons", [("", HALF_BOX)])], None),
    ("region units override the file's", {"units": "pixel", "polygons": [{"points": EDGE, "units": "fraction"}]},
     [("polygons", [("", HALF_BOX)])], None),
    ("fractions below 1.0 stay fractions", {"units": "fraction", "polygons": [{"points": _box(0.5, 0.5, 0.75, 0.75)}]},
     [("polygons", [("", _box(0.5, 0.5, 0.75, 0.75))])], None),
    ("no units: the drawing class's rule, with a warning", {"polygons": [{"name": "corner", "points": EDGE}]},
     [("polygons", [("corner", EDGE)])], 'zones.json: polygons[0] ("corner") ' + MIXED),
    ("no units, pixels and a half pixel", {"polygons": [{"points": [[10, 10], [100, 10], [100, 0.5]]}]},
     [("polygons", [("", [[10, 10], [100, 10], [100, 0.5]])])], "zones.json: polygons[0] " + MIXED),
    ("no units, whole pixels with zeros", {"polygons": [{"points": [[0, 0], [100, 0], [100, 50]]}]},
     [("polygons", [("", [[0, 0], [100, 0], [100, 50]])])], None),
    ("a line along the bottom edge", {"units": "fraction", "lines": [{"label": "edge", "points": [[0, 1.0], [1.0, 1.0]]}]},
     [("lines", [[[0, 240], [320, 240]]])], None),
    ("a line without units", {"lines": [{"points": [[0.5, 0.2], [1, 1]]}]},
     [("lines", [[[0.5, 0.2], [1, 1]]])], "zones.json: lines[0] " + MIXED),
]


@pytest.mark.parametrize("data, calls, warning", [c[1:] for c in UNITS_CASES], ids=[c[0] for c in UNITS_CASES])
def test_units_of_the_regions_file(tmp_path, data, calls, warning):
    image = make_image(tmp_path / "in.png")
    write_json(tmp_path / "zones.json", data)
    result = run_cli("--image", "in.png", "--rois", "zones.json", "--out", "out.png", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    if warning is None:
        assert result.stderr == ""
    else:
        lines = result.stderr.splitlines()
        assert len(lines) == 1 and lines[0].startswith("warning: ") and warning in lines[0], result.stderr
        assert '"units": "fraction"' in lines[0]  # how to say what was meant
    steps = []
    for kind, records in calls:
        if kind == "polygons":
            steps.append((kind, records, GREEN, opaque(GREEN)))
        else:
            labels = [line.get("label", f"line_{i + 1}") for i, line in enumerate(data["lines"])]
            steps.append((kind, records, labels, opaque(GREEN)))
    assert np.array_equal(cv2.imread(str(tmp_path / "out.png")), drawn_by_module(image, steps))


def test_pixel_units_keep_a_zone_below_one_pixel_in_the_corner(tmp_path):
    image = make_image(tmp_path / "in.png")
    corner = {"points": [[0, 0], [0.9, 0], [0.9, 0.9]]}
    write_json(tmp_path / "pixels.json", {"units": "pixel", "polygons": [corner]})
    write_json(tmp_path / "judged.json", {"polygons": [corner]})
    for name in ("pixels", "judged"):
        result = run_cli("--image", "in.png", "--rois", f"{name}.json", "--out", f"{name}.png", cwd=tmp_path)
        assert result.returncode == 0 and result.stderr == "", result.stderr
    assert np.array_equal(cv2.imread(str(tmp_path / "pixels.png"))[2:, 2:], image[2:, 2:])
    # Judged by its values, the same zone is in fractions and covers most of the frame.
    assert not np.array_equal(cv2.imread(str(tmp_path / "judged.png"))[100:110, 250:260], image[100:110, 250:260])


# --------------------------------------------------------------------------
# Videos


def test_video_keeps_frame_count_rate_and_codec(tmp_path):
    make_video(tmp_path / "in.avi", frames=36, fps=15.0)
    write_json(tmp_path / "zones.json", REGIONS)
    result = run_cli("--video", "in.avi", "--rois", "zones.json", "--out", "out.avi", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""  # standard error is not a terminal: no progress bar
    assert "36 frames" in result.stdout and "MJPG" in result.stdout and str(tmp_path / "out.avi") in result.stdout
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


def _redraws(text):
    return [part for part in text.replace("\n", "\r").split("\r") if part.strip()]


@pytest.mark.parametrize("options, frames, cut, bars", [
    ([], 36, None, ("drawing", "checking")),
    (["--quiet"], 36, None, ()),
    (["--allow-short"], 40, 0.5, ("drawing", "checking")),
], ids=["terminal", "quiet", "short input"])
def test_progress_bars_on_a_terminal(tmp_path, options, frames, cut, bars):
    make_video(tmp_path / "in.avi", frames=frames)
    if cut is not None:
        data = (tmp_path / "in.avi").read_bytes()
        (tmp_path / "in.avi").write_bytes(data[: int(len(data) * cut)])
    read = len(read_video(tmp_path / "in.avi")[0])
    result = run_cli("--video", "in.avi", "--out", "out.avi", *options, cwd=tmp_path, tty=True)
    assert result.returncode == 0, result.stderr
    assert "Traceback" not in result.stderr
    parts = _redraws(result.stderr)
    for bar in bars:
        # Redrawn in place ("\r"); the drawing ends at the frames really read, against the count that the
        # file declares, and the check of the output at the frames written.
        total = frames if bar == "drawing" else read
        drawn = [part for part in parts if part.startswith(bar)]
        assert len(drawn) >= 2, result.stderr
        assert f"| {read}/{total} " in drawn[-1], drawn[-1]
        assert ("100%" in drawn[-1]) == (read == total), drawn[-1]
    assert "\r" in result.stderr if bars else "\r" not in result.stderr
    messages = [part for part in parts if not part.startswith(("drawing", "checking"))]
    if cut is None:
        assert messages == []
    else:
        assert messages == [f"warning: in.avi: only {read} of the {frames} frames it declares could be read "
                            "(truncated or damaged); wrote those"]
    assert len(read_video(tmp_path / "out.avi")[0]) == read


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

class Symlink(str):
    """In a case's files: a symbolic link to this target."""


class Hardlink(str):
    """In a case's files: a second name of this file."""


class ShortVideo:
    """In a case's files: a video of ``frames`` frames cut to ``share`` of its bytes."""

    def __init__(self, frames, share):
        self.frames, self.share = frames, share

    def make(self, path):
        make_video(path, frames=self.frames)
        data = path.read_bytes()
        path.write_bytes(data[: int(len(data) * self.share)])


def make_files(directory, files):
    for name, content in files.items():
        path = directory / name
        path.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(content, Symlink):
            path.symlink_to(content)
        elif isinstance(content, Hardlink):
            os.link(directory / content, path)
        elif isinstance(content, ShortVideo):
            content.make(path)
        else:
            path.write_bytes(content)


def snapshot(directory):
    """Every entry below ``directory``: links as their targets, files with their bytes."""
    result = {}
    for path in sorted(pathlib.Path(directory).rglob("*")):
        key = str(path.relative_to(directory))
        if path.is_symlink():
            result[key] = ("link", os.readlink(path))
        elif path.is_file():
            result[key] = ("file", path.stat().st_ino, path.read_bytes())
        else:
            result[key] = ("directory",)
    return result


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
    # Regions: colours and units.
    ("file units unknown", _regions(units="px"), None, 1, 'zones.json: "units" must be "fraction" or "pixel", got "px"'),
    ("region units unknown", _regions(polygons=[{"points": SQUARE, "units": 1}]), None, 1,
     'zones.json: polygons[0]: "units" must be "fraction" or "pixel", got 1'),
    ("zone colour unknown", _regions(polygons=[{"points": SQUARE, "color": "blurple"}]), None, 1,
     "zones.json: polygons[0]: \"color\": not a colour: 'blurple'"),
    ("zone outline of two channels", _regions(polygons=[{"points": SQUARE, "outline": [1, 2]}]), None, 1,
     'zones.json: polygons[0]: "outline": not a colour: [1, 2]'),
    ("zone colour of a boolean channel", _regions(polygons=[{"points": SQUARE, "color": [1, 2, True]}]), None, 1,
     'zones.json: polygons[0]: "color": not a colour: [1, 2, true]'),
    ("line colour out of range", _regions(lines=[{"points": [[0, 0], [9, 9]], "color": [0, 0, 256]}]), None, 1,
     'zones.json: lines[0]: "color": not a colour: [0, 0, 256]'),
    ("line with an outline", _regions(lines=[{"points": [[0, 0], [9, 9]], "outline": "red"}]), None, 1,
     "zones.json: lines[0]: unknown key 'outline'"),
    # An output that is an input.
    ("output is the input image", {}, ["--image", "in.png", "--out", "in.png"], 2,
     "argument --out: in.png is the input file in.png"),
    ("output is the input by another path", {"sub/keep": b""}, ["--image", "in.png", "--out", "sub/../in.png"], 2,
     "argument --out: sub/../in.png is the input file in.png"),
    ("output is a link to the input", {"link.png": Symlink("in.png")}, ["--image", "in.png", "--out", "link.png"], 2,
     "argument --out: link.png is the input file in.png"),
    ("output is the input video", {}, ["--video", "in.avi", "--out", "./in.avi"], 2,
     "argument --out: ./in.avi is the input file in.avi"),
    ("output is a hard link to the input video", {"same.avi": Hardlink("in.avi")},
     ["--video", "in.avi", "--out", "same.avi"], 2, "argument --out: same.avi is the input file in.avi"),
    ("output is a link to the input video", {"dir/v.avi": Symlink("../in.avi")},
     ["--video", "in.avi", "--out", "dir/v.avi"], 2, "argument --out: dir/v.avi is the input file in.avi"),
    # Output types that do not fit the input.
    ("video to an image type", {}, ["--video", "in.avi", "--out", "out.png"], 2,
     "argument --out: '.png' is an image type; a video is written as .mp4,"),
    ("video to an unknown type", {}, ["--video", "in.avi", "--out", "out.txt"], 2,
     "argument --out: '.txt' is not a video type"),
    ("image to a video type", {}, ["--image", "in.png", "--out", "out.mp4"], 2,
     "argument --out: cannot write images of type '.mp4' (a video type"),
    ("video input is a directory", {"dir/keep": b""}, ["--video", "dir"], 1, "dir: is a directory"),
    ("video input is the current directory", {}, ["--video", "."], 1, ".: is a directory"),
    # A video that ends before the count it declares.
    ("short video", {"short.avi": ShortVideo(40, 0.5)}, ["--video", "short.avi", "--out", "out.avi"], 1,
     "short.avi: only "),
    # Smaller options.
    ("label size too large", {}, ["--label-size", "100000"], 2, "argument --label-size: must be at most 1000, got 100000"),
    ("colour with a negative channel", {}, ["--roi-color", "-1,0,0"], 2,
     "argument --roi-color: colour '-1,0,0': -1 is outside 0..255"),
    ("negative thickness", {}, ["--outline-thickness", "-3"], 2, "argument --outline-thickness: must be at least 1"),
    ("font missing", {}, ["--font", "nope.ttf"], 2, "argument --font: nope.ttf: no such file"),
    ("font is a directory", {"fonts/keep": b""}, ["--font", "fonts"], 2, "argument --font: fonts: is a directory"),
    ("font without its value", {}, ["--font"], 2, "argument --font: expected one argument"),
]


@pytest.mark.parametrize("files, args, status, fragment", [c[1:] for c in BAD_CASES], ids=[c[0] for c in BAD_CASES])
def test_bad_input_gives_one_error_line_and_no_output(tmp_path, files, args, status, fragment):
    make_image(tmp_path / "in.png")
    make_video(tmp_path / "in.avi", frames=3)
    make_files(tmp_path, files)
    if args is None:  # a bad regions file
        args = ["--image", "in.png", "--rois", "zones.json"]
    if "--out" not in args:
        args = [*args, "--out", "out.png"]
    before = snapshot(tmp_path)
    result = run_cli(*args, cwd=tmp_path)
    assert_one_error_line(result, status, fragment)
    assert snapshot(tmp_path) == before  # no output, no temporary, inputs and links as they were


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


def _started_with(signum, disposition):
    """A preexec_fn that gives the child the disposition of signum that the case is about.

    A child inherits ignored signals: started from a background job, under nohup or by a CI runner, the
    test command itself may ignore SIGINT or SIGHUP, and so would the program under test unless it is
    set here, before the exec.
    """
    def preexec():
        signal.signal(signum, disposition)
    return preexec


@pytest.mark.parametrize("signame, ignored, status, message", [
    ("SIGINT", False, 130, "error: interrupted; no output written"),
    ("SIGTERM", False, 143, "error: terminated; no output written"),
    ("SIGHUP", False, 129, "error: hung up; no output written"),
    ("SIGHUP", True, 0, None),  # started under nohup: a closed terminal does not stop the run
], ids=["SIGINT", "SIGTERM", "SIGHUP", "SIGHUP under nohup"])
def test_signal_during_a_video(tmp_path, signame, ignored, status, message):
    signum = getattr(signal, signame, None)
    if signum is None:
        pytest.skip(f"no {signame} here")
    disposition = signal.SIG_IGN if ignored else signal.SIG_DFL
    make_video(tmp_path / "in.avi", frames=1500, size=(320, 240))
    (tmp_path / "out.avi").write_bytes(b"previous result")
    process = subprocess.Popen([sys.executable, "-m", MODULE, "--video", "in.avi", "--out", "out.avi"],
                               cwd=tmp_path, env=_cli_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               preexec_fn=_started_with(signum, disposition))
    try:
        # Wait until the temporary holds some frames, then send the signal.
        while process.poll() is None:
            temporaries = [p for p in tmp_path.iterdir() if p.name.startswith(".out.tmp-")]
            with contextlib.suppress(FileNotFoundError):
                if temporaries and temporaries[0].stat().st_size > 50_000:
                    break
            time.sleep(0.01)
        else:
            pytest.fail(f"the run ended before the signal: {process.stderr.read()!r}")
        process.send_signal(signum)
        stdout, stderr = process.communicate(timeout=120)
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate()
    assert process.returncode == status, stderr
    assert listing(tmp_path) == ["in.avi", "out.avi"]  # no temporary either way
    if message is None:
        assert stderr == b"" and stdout.startswith(b"wrote ")
        assert len(read_video(tmp_path / "out.avi")[0]) == 1500
        return
    assert stderr.decode().splitlines() == [message]
    assert stdout == b""
    assert (tmp_path / "out.avi").read_bytes() == b"previous result"


def _dead_pid():
    process = subprocess.Popen([sys.executable, "-c", ""])
    process.wait()
    return process.pid


def test_temporaries_of_killed_runs_are_removed_and_no_others(tmp_path, cli):
    make_image(tmp_path / "in.png")
    host = cli._host_tag()
    dead, alive = _dead_pid(), os.getpid()
    stale = f".out.tmp-vizroi-{host}-{dead}-abcd_123.png"
    kept = [
        f".out.tmp-vizroi-{host}-{alive}-abcd_123.png",  # a run still going
        f".out.tmp-vizroi-otherhost{host}-{dead}-abcd_123.png",  # another machine's, sharing the directory
        f".other.tmp-vizroi-{host}-{dead}-abcd_123.png",  # another output's
        f".out.tmp-vizroi-{host}-{dead}-abcd_123.jpg",  # another output's
        f".out.tmp-vizroi-{host}-{dead}-abcd_123.png.bak",  # not a name this program makes
        ".out.tmp-abcd_123.png",  # older form, without the owner
    ]
    for name in [stale, *kept]:
        (tmp_path / name).write_bytes(b"partial")
    (tmp_path / f".out.tmp-vizroi-{host}-{dead}-link_123.png").symlink_to("in.png")  # not a regular file
    result = run_cli("--image", "in.png", "--out", "out.png", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stderr == f"note: removed {stale}, left by an earlier run that was killed\n"
    assert listing(tmp_path) == sorted(["in.png", "out.png", f".out.tmp-vizroi-{host}-{dead}-link_123.png", *kept])
    assert (tmp_path / "in.png").is_file() and not (tmp_path / "in.png").is_symlink()


@pytest.fixture
def small_disk(tmp_path):
    """A directory on a 200 KB file system (tmpfs), made for the test; needs the superuser."""
    if not hasattr(os, "geteuid") or os.geteuid() != 0 or not sys.platform.startswith("linux"):
        pytest.skip("mounting a small file system needs the superuser on Linux")
    mount_point = tmp_path / "small"
    mount_point.mkdir()
    made = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=200k", "tmpfs", str(mount_point)],
                          capture_output=True)
    if made.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {made.stderr.decode(errors='replace').strip()}")
    try:
        yield mount_point
    finally:
        subprocess.run(["umount", str(mount_point)], check=True)


def _flat_video(path, frames, codec):
    """A video that compresses well (a moving disc on grey), so that it is small."""
    writer = cv2.VideoWriter(str(path), cv2.VideoWriter_fourcc(*codec), 30.0, (320, 240))
    if not writer.isOpened():
        pytest.skip(f"this OpenCV build cannot write {codec} to {path.suffix}")
    for i in range(frames):
        frame = np.full((240, 320, 3), 60, np.uint8)
        cv2.circle(frame, (20 + 2 * i, 120), 30, (0, 0, 255), -1)
        writer.write(frame)
    writer.release()


def _noisy_video(path, frames):
    writer = cv2.VideoWriter(str(path), cv2.VideoWriter_fourcc(*"MJPG"), 30.0, (320, 240))
    rng = np.random.default_rng(1)
    for _ in range(frames):
        writer.write(rng.integers(0, 256, (240, 320, 3), dtype=np.uint8))
    writer.release()


# (id, how the input is made, output name, text of the error)
FULL_DISK_CASES = [
    # Inputs small enough to pass the estimate, whose drawn-on output does not fit: found while
    # writing or when the written video is checked. MP4 writes its index last, so a cut MP4
    # cannot be opened at all; a cut AVI opens with fewer frames.
    ("avi", lambda p: _flat_video(p / "in.avi", 200, "MJPG"), "in.avi", "x.avi",
     "cannot write small/x.avi: no space left on device ("),
    ("mp4", lambda p: _flat_video(p / "in.mp4", 400, "mp4v"), "in.mp4", "x.mp4",
     "cannot write small/x.mp4: no space left on device ("),
    # An input far larger than the free space: refused before anything is written.
    ("large input", lambda p: _noisy_video(p / "in.avi", 60), "in.avi", "x.mp4",
     "cannot write small/x.mp4: not enough free space ("),
]


@pytest.mark.parametrize("make, source, out, fragment", [c[1:] for c in FULL_DISK_CASES],
                         ids=[c[0] for c in FULL_DISK_CASES])
def test_full_disk_is_an_error_and_leaves_nothing(tmp_path, small_disk, make, source, out, fragment):
    make(tmp_path)
    result = run_cli("--video", source, "--out", f"small/{out}", "--quiet", cwd=tmp_path)
    assert_one_error_line(result, 1, fragment)
    assert listing(small_disk) == []


def test_video_that_fits_on_the_small_disk_is_written(tmp_path, small_disk):
    _flat_video(tmp_path / "in.mp4", 20, "mp4v")
    result = run_cli("--video", "in.mp4", "--out", "small/x.mp4", "--quiet", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert listing(small_disk) == ["x.mp4"]
    assert len(read_video(small_disk / "x.mp4")[0]) == 20


_RealVideoWriter, _real_imwrite = cv2.VideoWriter, cv2.imwrite


class _DroppingWriter:
    """A cv2.VideoWriter that silently loses every other frame, as a full disk would."""

    fourcc = staticmethod(_RealVideoWriter.fourcc)

    def __init__(self, *args):
        self.writer = _RealVideoWriter(*args)
        self.count = 0

    def isOpened(self):
        return self.writer.isOpened()

    def write(self, frame):
        self.count += 1
        if self.count % 2:
            self.writer.write(frame)

    def release(self):
        self.writer.release()


def _imwrite_truncated(path, image):
    ok, data = cv2.imencode(".png", image)
    pathlib.Path(path).write_bytes(data.tobytes()[:200])
    return ok


def _imwrite_other_pixels(path, image):
    return _real_imwrite(path, 255 - image)


# (id, input option, output, what to replace in cv2, replacement, text of the error)
CHECK_CASES = [
    ("video losing frames", "--video", "out.avi", "VideoWriter", _DroppingWriter,
     "error: cannot write out.avi: the written video decodes to 10 of the 20 frames written\n"),
    ("image cut short", "--image", "out.png", "imwrite", _imwrite_truncated,
     "error: cannot write out.png: the written image cannot be read back\n"),
    ("image with other pixels", "--image", "out.png", "imwrite", _imwrite_other_pixels,
     "error: cannot write out.png: the written image reads back with other pixels\n"),
]


@pytest.mark.parametrize("option, out, name, replacement, message", [c[1:] for c in CHECK_CASES],
                         ids=[c[0] for c in CHECK_CASES])
def test_output_that_fails_its_check_is_not_kept(tmp_path, monkeypatch, capsys, cli, option, out, name,
                                                 replacement, message):
    make_video(tmp_path / "in.avi", frames=20)
    make_image(tmp_path / "in.png")
    (tmp_path / out).write_bytes(b"previous result")
    monkeypatch.setattr(cli.cv2, name, replacement)
    monkeypatch.chdir(tmp_path)
    source = "in.avi" if option == "--video" else "in.png"
    assert cli.main([option, source, "--out", out, "--quiet"]) == 1
    assert capsys.readouterr().err == message
    assert listing(tmp_path) == ["in.avi", "in.png", out]
    assert (tmp_path / out).read_bytes() == b"previous result"


def test_output_through_a_symbolic_link_keeps_the_link(tmp_path):
    make_image(tmp_path / "in.png")
    (tmp_path / "results").mkdir()
    (tmp_path / "results" / "latest.png").write_bytes(b"old")
    (tmp_path / "out.png").symlink_to("results/latest.png")
    result = run_cli("--image", "in.png", "--out", "out.png", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert (tmp_path / "out.png").is_symlink() and os.readlink(tmp_path / "out.png") == "results/latest.png"
    assert cv2.imread(str(tmp_path / "results" / "latest.png")) is not None
    assert listing(tmp_path / "results") == ["latest.png"]


def test_font_option_sets_the_font_before_the_drawing_object_is_made(tmp_path, monkeypatch, capsys, cli):
    make_image(tmp_path / "in.png")
    (tmp_path / "face.ttf").write_bytes(b"a font file")
    seen = []

    class Recorder:
        default_roi_color = (0, 200, 0, 90)

        def __init__(self, **kwargs):
            seen.append(getattr(cli.utils, "FONT_PATH", "unset"))

        def draw_polygon_rois(self, img, rois, fill_color=None, outline_color=None):
            return img

        def draw_line_rois(self, img, lines, labels, line_color=None):
            return img

    monkeypatch.setattr(cli.utils, "FONT_PATH", None, raising=False)
    monkeypatch.setattr(cli, "VizPolygonDraw", Recorder)
    monkeypatch.chdir(tmp_path)
    assert cli.main(["--image", "in.png", "--font", "face.ttf", "--out", "out.png"]) == 0, capsys.readouterr().err
    assert seen == ["face.ttf"]


# --------------------------------------------------------------------------
# Codecs


@pytest.mark.parametrize("codec, out, chosen, kept", [
    ("MJPG", "o.avi", "MJPG", True),
    ("FMP4", "o.mp4", "FMP4", True),
    ("mp4v", "o.MOV", "mp4v", True),
    ("ffv1", "o.mp4", "mp4v", False),
    ("ffv1", "o.mkv", "ffv1", True),
    ("HFYU", "o.m4v", "mp4v", False),
    ("avc1", "o.avi", "MJPG", False),
    ("VP80", "o.webm", "VP80", True),
    ("MJPG", "o.webm", "VP80", False),
    ("", "o.avi", "MJPG", False),
])
def test_codec_is_kept_only_where_the_container_holds_it(cli, codec, out, chosen, kept):
    used, reason = cli.choose_codec(codec, out)
    assert used == chosen
    assert (reason is None) == kept


def test_ffv1_input_is_written_as_mp4v_into_mp4_and_says_so(tmp_path):
    make_video(tmp_path / "in.avi", frames=8, codec="FFV1")
    result = run_cli("--video", "in.avi", "--out", "out.mp4", "--quiet", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stderr == "note: writing out.mp4 as 'mp4v', not the input's 'ffv1': .mp4 does not hold 'ffv1'\n"
    assert "8 frames" in result.stdout and "mp4v" in result.stdout
    frames, _, fourcc = read_video(tmp_path / "out.mp4")
    assert len(frames) == 8 and fourcc.lower() != "ffv1"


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
