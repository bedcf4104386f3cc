"""Tests of the ``qelbo-viz-roi`` command line: the sample, images, options, conventions and parsers."""

import json
import math
import os
import pathlib
import subprocess
import sys

import cv2
import numpy as np
import pytest

from cli_helpers import (BLUE, GREEN, MODULE, OPTION_CASES, RED, REGIONS, YELLOW, _DEFAULTS, _box, _cli_env,
                         assert_one_error_line, drawn_by_module, listing, make_image, make_video, opaque, read_video,
                         run_cli, write_json)
from qelbo_sdk.visualize.cli import appearance, colors, files, regions
from qelbo_sdk.visualize.cli import scene as scene_module
from qelbo_sdk.visualize.cli import main as cli_main


# --------------------------------------------------------------------------
# The sample


def test_no_arguments_writes_the_sample_in_the_current_directory(tmp_path):
    result = run_cli(cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    target = tmp_path / "viz_roi_sample.png"
    assert listing(tmp_path) == ["viz_roi_sample.png"]
    assert str(target) in result.stdout
    assert result.stdout.startswith("wrote ")

    drawn = cv2.imread(str(target), cv2.IMREAD_UNCHANGED)
    assert drawn.shape == (720, 1280, 3) and drawn.dtype == np.uint8
    scene = scene_module.sample_frame()
    assert scene.shape == drawn.shape
    # The scene itself has structure (sky, ground, road), not a flat fill.
    assert len(np.unique(scene.reshape(-1, 3), axis=0)) > 100
    # Inside the first zone the fill changed the frame; the sky kept its pixels.
    lane = np.array(regions.SAMPLE_REGIONS["polygons"][0]["points"])
    x, y = (lane.mean(axis=0) * (1280, 720)).astype(int)
    assert np.abs(drawn[y + 40, x].astype(int) - scene[y + 40, x]).sum() > 30
    assert np.array_equal(drawn[:150, :700], scene[:150, :700])


def test_sample_rois_prints_the_built_in_regions_in_the_file_format(tmp_path):
    printed = run_cli("--sample-rois", cwd=tmp_path)
    assert printed.returncode == 0 and printed.stderr == ""
    assert json.loads(printed.stdout) == regions.SAMPLE_REGIONS
    assert listing(tmp_path) == []

    # Fed back through --rois, it draws exactly the built-in sample.
    (tmp_path / "sample.json").write_text(printed.stdout, encoding="utf-8")
    a = run_cli("--out", "a.png", cwd=tmp_path)
    b = run_cli("--rois", "sample.json", "--out", "b.png", cwd=tmp_path)
    assert a.returncode == b.returncode == 0
    assert np.array_equal(cv2.imread(str(tmp_path / "a.png")), cv2.imread(str(tmp_path / "b.png")))


def test_sample_rois_prints_one_region_per_line(tmp_path):
    printed = run_cli("--sample-rois", cwd=tmp_path)
    lines = printed.stdout.splitlines()
    count = len(regions.SAMPLE_REGIONS["polygons"]) + len(regions.SAMPLE_REGIONS["lines"])
    assert len(lines) == count + 7  # braces, "units", and the two lists' openings and closings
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



def test_font_option_reaches_the_drawing_object_and_stays_with_that_run(tmp_path, monkeypatch, capsys):
    # --font goes to the run's own drawing object; utils.FONT_PATH is left alone, so a later run without
    # --font in the same process draws in the default face again.
    face = appearance.utils._system_face()
    if face is None:
        pytest.skip("no system face to copy")
    make_image(tmp_path / "in.png")
    (tmp_path / "face.ttf").write_bytes(pathlib.Path(face).read_bytes())
    made = []
    real = appearance.make_drawer

    def recording(*args, **kwargs):
        made.append(real(*args, **kwargs))
        return made[-1]

    monkeypatch.setattr(appearance, "make_drawer", recording)
    monkeypatch.chdir(tmp_path)
    assert cli_main.main(["--image", "in.png", "--font", "face.ttf", "--out", "a.png"]) == 0, capsys.readouterr().err
    assert cli_main.main(["--image", "in.png", "--out", "b.png"]) == 0, capsys.readouterr().err
    assert [drawer.default_font.path for drawer in made] == ["face.ttf", face]
    assert appearance.utils.FONT_PATH is None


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
def test_parse_color(text, rgba):
    assert colors.parse_color(text) == rgba


@pytest.mark.parametrize("text", ["", "nope", "#12345", "1,2", "1,2,3,4,5", "1.5,2,3", "-1,0,0", "0,0,256", "a,b,c"])
def test_parse_color_rejects(text):
    with pytest.raises(ValueError, match=repr(text) if text.strip() else "not a colour"):
        colors.parse_color(text)


def test_parse_regions_builds_what_the_drawing_class_takes():
    parsed = regions.parse_regions({
        "polygons": [{"name": "a", "points": [[1, 2], [30, 4], [5, 60]]}, {"points": [[0.1, 0.1], [0.5, 0.1], [0.3, 0.5]]}],
        "lines": [{"label": "in", "points": [[0, 0], [10, 10]]}, {"points": [[0.1, 0.9], [0.9, 0.9]]}],
    })
    first, second = parsed.zones
    assert (first.name, first.where, second.name, second.where) == ("a", "polygons[0]", "", "polygons[1]")
    for zone in parsed.zones:
        assert isinstance(zone.points, np.ndarray)
        assert zone.points.dtype == np.float64 and zone.points.shape == (3, 2)
    np.testing.assert_array_equal(first.points, [[1, 2], [30, 4], [5, 60]])
    assert [line.points for line in parsed.lines] == [((0.0, 0.0), (10.0, 10.0)), ((0.1, 0.9), (0.9, 0.9))]
    # The drawing class's own name for the second line.
    assert [line.label for line in parsed.lines] == ["in", "line_2"]
    assert all(math.isfinite(v) for line in parsed.lines for point in line.points for v in point)


def test_empty_regions_file_copies_the_image(tmp_path):
    image = make_image(tmp_path / "in.png")
    write_json(tmp_path / "none.json", {})
    result = run_cli("--image", "in.png", "--rois", "none.json", "--out", "out.png", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert "0 zones, 0 lines" in result.stdout
    assert np.array_equal(cv2.imread(str(tmp_path / "out.png")), image)


def test_console_script_is_declared():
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
    from qelbo_sdk.visualize import viz_roi_cli

    assert viz_roi_cli.main is cli_main.main



# --------------------------------------------------------------------------
# Conventions: a positional input of either kind, -q, standard input and output, failed writes


def run_cli_to(stdout, stderr, *args, cwd, stdin=None):
    """Run the command with its standard output and error going to the given files (e.g. /dev/full)."""
    with open(stdout, "wb") as out, open(stderr, "wb") as err:
        return subprocess.run([sys.executable, "-m", MODULE, *map(str, args)], cwd=cwd, env=_cli_env(),
                              stdin=stdin if stdin is not None else subprocess.DEVNULL, stdout=out, stderr=err,
                              timeout=300).returncode


# (id, input file made as, name it is given, output) -- the name says nothing about the kind
KIND_CASES = [
    ("png named .dat", "png", "frame.dat", "out.png"),
    ("jpeg named .mp4", "jpg", "frame.mp4", "out.png"),
    ("avi named .png", "avi", "clip.png", "out.avi"),
    ("avi without extension", "avi", "clip", "out.avi"),
]


@pytest.mark.parametrize("made, name, out", [c[1:] for c in KIND_CASES], ids=[c[0] for c in KIND_CASES])
def test_positional_input_kind_comes_from_its_content(tmp_path, made, name, out):
    if made == "avi":
        make_video(tmp_path / "made.avi", frames=6)
    else:
        make_image(tmp_path / f"made.{made}")
    (tmp_path / f"made.{made}").rename(tmp_path / name)
    result = run_cli(name, "-r", write_json(tmp_path / "zones.json", REGIONS), "-o", out, "-q", cwd=tmp_path)
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")
    if made == "avi":
        assert len(read_video(tmp_path / out)[0]) == 6
    else:
        source = cv2.imread(str(tmp_path / name))
        zones = [(p["name"], p["points"]) for p in REGIONS["polygons"]]
        expected = drawn_by_module(source, [("polygons", zones, GREEN, opaque(GREEN)),
                                            ("lines", [line["points"] for line in REGIONS["lines"]], ["gate"],
                                             opaque(GREEN))])
        assert np.array_equal(cv2.imread(str(tmp_path / out)), expected)


def test_positional_input_with_its_default_output_name(tmp_path):
    make_image(tmp_path / "street.jpg")
    result = run_cli("street.jpg", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"wrote {tmp_path / 'street_roi.jpg'} (320x240; 4 zones, 3 lines)\n"
    assert listing(tmp_path) == ["street.jpg", "street_roi.jpg"]


def test_quiet_prints_nothing_not_even_notes(tmp_path):
    make_image(tmp_path / "in.png")
    # A temporary left by a killed run is removed with a note, which -q leaves out.
    stale = f".out.tmp-vizroi-{files.host_tag()}-{_dead_pid()}-abcd_123.png"
    (tmp_path / stale).write_bytes(b"partial")
    result = run_cli("in.png", "-o", "out.png", "-q", cwd=tmp_path)
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")
    assert listing(tmp_path) == ["in.png", "out.png"]


def _dead_pid():
    process = subprocess.Popen([sys.executable, "-c", ""])
    process.wait()
    return process.pid


def test_image_from_standard_input_to_standard_output(tmp_path):
    image = make_image(tmp_path / "in.png")
    write_json(tmp_path / "zones.json", REGIONS)
    with open(tmp_path / "in.png", "rb") as stdin:
        status = run_cli_to(tmp_path / "out.bin", tmp_path / "err.txt", "-", "-r", "zones.json", cwd=tmp_path,
                            stdin=stdin)
    assert status == 0 and (tmp_path / "err.txt").read_bytes() == b""
    data = (tmp_path / "out.bin").read_bytes()
    assert data.startswith(b"\x89PNG\r\n\x1a\n")  # standard output gets a PNG and nothing else
    zones = [(p["name"], p["points"]) for p in REGIONS["polygons"]]
    expected = drawn_by_module(image, [("polygons", zones, GREEN, opaque(GREEN)),
                                       ("lines", [line["points"] for line in REGIONS["lines"]], ["gate"],
                                        opaque(GREEN))])
    assert np.array_equal(cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_COLOR), expected)
    # A file input goes to standard output with -o -, as the same PNG.
    status = run_cli_to(tmp_path / "out2.bin", tmp_path / "err.txt", "in.png", "-r", "zones.json", "-o", "-",
                        cwd=tmp_path)
    assert status == 0 and (tmp_path / "out2.bin").read_bytes() == data
    assert listing(tmp_path) == ["err.txt", "in.png", "out.bin", "out2.bin", "zones.json"]


# (id, arguments, what standard input holds, exit status, text of the error)
STDIO_REFUSALS = [
    ("video on standard input", ["-", "-o", "out.png"], "video", 1, "standard input: not an image"),
    ("video output from standard input", ["-", "-o", "out.avi"], "video", 2,
     "argument --out: out.avi is a video type, but a video cannot be read from standard input"),
    ("empty standard input", ["-"], "", 1, "standard input: not an image"),
    ("--video from standard input", ["--video", "-"], "", 2, "argument --video: a video cannot be read from standard"),
    ("video to standard output", ["in.avi", "-o", "-"], "", 2,
     "argument --out: a video cannot be written to standard output"),
    ("--video to standard output", ["--video", "in.avi", "-o", "-"], "", 2,
     "argument --out: a video cannot be written to standard output"),
    ("input given twice", ["in.png", "--image", "in.png"], "", 2, "argument INPUT: not allowed with argument --image"),
]


@pytest.mark.parametrize("args, stdin, status, fragment", [c[1:] for c in STDIO_REFUSALS],
                         ids=[c[0] for c in STDIO_REFUSALS])
def test_standard_input_and_output_are_for_images_only(tmp_path, args, stdin, status, fragment):
    make_image(tmp_path / "in.png")
    make_video(tmp_path / "in.avi", frames=3)
    (tmp_path / "stdin").write_bytes((tmp_path / "in.avi").read_bytes() if stdin == "video" else b"")
    with open(tmp_path / "stdin", "rb") as source:
        result = subprocess.run([sys.executable, "-m", MODULE, *args], cwd=tmp_path, env=_cli_env(), stdin=source,
                                capture_output=True, timeout=300)
    result = subprocess.CompletedProcess(result.args, result.returncode, result.stdout.decode(),
                                         result.stderr.decode())
    assert_one_error_line(result, status, fragment)
    assert listing(tmp_path) == ["in.avi", "in.png", "stdin"]


def test_image_is_not_written_to_a_terminal(tmp_path, monkeypatch, capsys):
    make_image(tmp_path / "in.png")
    monkeypatch.setattr(cli_main, "stdout_is_terminal", lambda: True)
    monkeypatch.chdir(tmp_path)
    assert cli_main.main(["in.png", "-o", "-"]) == 2
    captured = capsys.readouterr()
    assert captured.out == ""
    assert captured.err.startswith("error: argument --out: standard output is a terminal")


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
@pytest.mark.parametrize("args", [["--sample-rois"], ["--version"], ["--help"], ["in.png", "-o", "out.png"],
                                  ["in.png", "-o", "-"]],
                         ids=["--sample-rois", "--version", "--help", "the wrote line", "an image"])
def test_failed_write_to_standard_output_is_an_error(tmp_path, args):
    make_image(tmp_path / "in.png")
    status = run_cli_to("/dev/full", tmp_path / "err.txt", *args, cwd=tmp_path)
    assert status == 1
    assert (tmp_path / "err.txt").read_text().splitlines() == [
        "error: cannot write to standard output: No space left on device"]


def test_an_unbuffered_image_to_a_reader_that_leaves_early_is_an_error(tmp_path):
    # Unbuffered (python -u), one write(2) takes what the pipe holds; a reader gone after 10 bytes must not
    # leave the rest dropped with status 0.
    noise = np.random.default_rng(1).integers(0, 256, (480, 640, 3), dtype=np.uint8)
    assert cv2.imwrite(str(tmp_path / "in.png"), noise)
    process = subprocess.Popen([sys.executable, "-u", "-m", MODULE, "in.png", "-o", "-"], cwd=tmp_path,
                               env=_cli_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert len(process.stdout.read(10)) == 10
    process.stdout.close()
    stderr = process.stderr.read().decode()
    assert process.wait(timeout=60) == 1
    assert stderr.startswith("error: cannot write to standard output: "), stderr


class _TakesSome:
    """A raw binary stream that takes at most ``size`` bytes a call, as an unbuffered one does."""

    def __init__(self, size):
        self.size, self.data = size, bytearray()

    def write(self, data):
        self.data += bytes(data[:self.size])
        return min(len(data), self.size)

    def flush(self):
        pass


def test_an_image_to_standard_output_is_written_whole_in_short_writes(tmp_path, monkeypatch):
    image = make_image(tmp_path / "in.png")
    raw = _TakesSome(1000)
    monkeypatch.setattr(sys, "stdout", type("Out", (), {"buffer": raw, "flush": lambda self: None})())
    files.write_image_stdout(image)
    assert np.array_equal(cv2.imdecode(np.frombuffer(bytes(raw.data), np.uint8), cv2.IMREAD_COLOR), image)


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
def test_failed_write_to_standard_error_is_an_error(tmp_path):
    make_image(tmp_path / "in.png")
    write_json(tmp_path / "mixed.json", {"polygons": [{"points": [[10, 10], [100, 10], [0.5, 50]]}]})
    # Nothing to say on standard error: a full one does not matter.
    assert run_cli_to(tmp_path / "out.txt", "/dev/full", "in.png", "-o", "a.png", cwd=tmp_path) == 0
    # A warning that cannot be written fails the run (the output is still written).
    assert run_cli_to(tmp_path / "out.txt", "/dev/full", "in.png", "-r", "mixed.json", "-o", "b.png",
                      cwd=tmp_path) == 1
    assert (tmp_path / "b.png").is_file()


def test_python_warnings_are_one_warning_line_each(tmp_path):
    make_image(tmp_path / "in.png")
    # A label that the default face cannot draw gives the drawing module's MissingGlyphWarning.
    write_json(tmp_path / "zones.json", {"units": "pixel", "polygons": [
        {"name": "区域 A", "points": [[10, 10], [100, 10], [60, 80]]},
        {"name": "区域 B", "points": [[110, 10], [200, 10], [160, 80]]}]})
    result = run_cli("in.png", "-r", "zones.json", "-o", "out.png", "-q", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    lines = result.stderr.splitlines()
    from qelbo_sdk.visualize import utils

    if not (utils._system_face() or "").endswith("DejaVuSans.ttf"):
        pytest.skip("the default label face here is not DejaVu Sans, which has no Chinese characters")
    assert len(lines) == 1, result.stderr  # once per process, as the module warns
    assert lines[0].startswith("warning: the label font ") and "'区' (U+533A)" in lines[0], lines[0]
    assert "MissingGlyphWarning" not in lines[0] and "warnings.warn" not in result.stderr


def test_help_and_docs_name_the_label_face(tmp_path):
    from qelbo_sdk.visualize import utils

    result = run_cli("--help", cwd=tmp_path)
    assert result.returncode == 0
    text = " ".join(result.stdout.split())
    here = utils._system_face() or "Pillow's bundled face"
    assert f"(here: {here})" in text, text
    for name in ("DejaVu Sans", "Noto Sans", "Liberation Sans", "Pillow's bundled face"):
        assert name in text, name
    docs = (pathlib.Path(__file__).resolve().parents[1] / "docs" / "cli.md").read_text(encoding="utf-8")
    assert "Pillow's own face" not in docs
    assert "DejaVu Sans" in docs and "fontconfig" in docs


# A second signal during the clean-up of the first never cuts it short. A termination or hang-up
# still wins over a Ctrl-C that came with it: pending together, SIGINT's handler runs first
# (handlers run in signal-number order).
SECOND_SIGNALS = [
    ("SIGTERM", "SIGINT", 143, "terminated"),
    ("SIGINT", "SIGTERM", 143, "terminated"),
    ("SIGINT", "SIGHUP", 129, "hung up"),
]


@pytest.mark.parametrize("first, second, status, word", SECOND_SIGNALS)
def test_a_second_signal_does_not_cut_the_clean_up_short(monkeypatch, capsys, first, second, status, word):
    import signal
    import time

    cleaned = []

    def run(args):
        try:
            os.kill(os.getpid(), getattr(signal, first))
            time.sleep(5)
        finally:
            os.kill(os.getpid(), getattr(signal, second))  # during the clean-up of the first
            time.sleep(0.05)
            cleaned.append(True)

    monkeypatch.setattr(cli_main, "run", run)
    assert cli_main.main([]) == status
    assert cleaned == [True] and capsys.readouterr().err == f"error: {word}; no output written\n"


def test_a_signal_that_breaks_a_lock_on_its_way_is_still_the_signal(monkeypatch, capsys):
    def run(args):
        try:
            raise cli_main._Terminated
        finally:
            raise RuntimeError("release unlocked lock")  # as threading's clean-up fails when cut short

    monkeypatch.setattr(cli_main, "run", run)
    assert cli_main.main([]) == 143
    assert capsys.readouterr().err == "error: terminated; no output written\n"
