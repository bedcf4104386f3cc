"""Tests of the command line's inputs and outputs: bad input gives one error line, no partial output."""

import json
import os
import pathlib
import subprocess
import sys

import cv2
import pytest

from cli_helpers import (assert_one_error_line, listing, make_image, make_video, run_cli)
from qelbo_sdk.visualize.cli import files, video
from qelbo_sdk.visualize.cli import main as cli_main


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
    ("unknown top-level key", _regions(polygon=[]), None, 1, "zones.json: at the top level: unknown key 'polygon'; did you mean 'polygons'?"),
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
    ("video output is a directory", {"outdir/keep": b""}, ["--video", "in.avi", "--out", "outdir"], 1,
     "cannot write outdir: is a directory (give a file name in it, e.g. outdir/out.mp4)"),
    ("video output directory missing", {}, ["--video", "in.avi", "--out", "gone/out.avi"], 1,
     "cannot write gone/out.avi: directory gone does not exist"),
    ("image type that cannot be written", {}, ["--image", "in.png", "--out", "out.txt"], 2,
     "argument --out: cannot write images of type '.txt'"),
    ("video output without extension", {}, ["--video", "in.avi", "--out", "out"], 2,
     "argument --out: a video output needs an extension"),
    ("image and video together", {}, ["--image", "in.png", "--video", "in.avi"], 2,
     "argument --video: not allowed with argument --image"),
    ("unknown option", {}, ["--colour", "red"], 2, "unrecognized arguments: --colour"),
    ("colour name unknown", {}, ["--roi-color", "blurple"], 2, "argument --roi-color: not a colour: 'blurple'"),
    ("colour channel out of range", {}, ["--label-color", "0,0,300"], 2,
     "argument --label-color: colour '0,0,300': 300 is outside 0..255"),
    ("colour with two channels", {}, ["--outline-color", "1,2"], 2, "argument --outline-color: colour '1,2'"),
    ("thickness zero", {}, ["--outline-thickness", "0"], 2, "argument --outline-thickness: must be at least 1"),
    ("label size not a number", {}, ["--label-size", "big"], 2, "argument --label-size: not a whole number"),
    ("option without its value", {}, ["--rois"], 2, "argument -r/--rois: expected one argument"),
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
    # Values that are deep, long or many: named, shortened, bounded.
    ("point nested deeply", _bad_json('{"polygons": [{"name": "deep", "points": [[1, 2], ' + "[" * 330 + "]" * 330
                                      + ", [6, 7]]}]}"), None, 1,
     'zones.json: polygons[0] ("deep").points[1]: must be a pair of numbers [x, y], got [[[[...]]]]'),
    ("colour nested deeply", _bad_json('{"lines": [{"points": [[0, 0], [9, 9]], "color": ' + "[" * 400 + "]" * 400
                                       + "}]}"), None, 1, 'zones.json: lines[0]: "color": not a colour: [[[[...]]]]'),
    ("name too long", _regions(polygons=[{"name": "x" * 1_000_001, "points": SQUARE}]), None, 1,
     'zones.json: polygons[0]: "name" has 1,000,001 characters; at most 200 are drawn as a label'),
    ("too many points", _regions(polygons=[{"name": "big", "points": [[i, i % 7] for i in range(10_001)]}]), None, 1,
     'zones.json: polygons[0] ("big"): has 10,001 points; a region has at most 10,000'),
    # Messages name the region and the key that was meant.
    ("named zone with two points", _regions(polygons=[{"name": "lane 2", "points": SQUARE[:2]}]), None, 1,
     'zones.json: polygons[0] ("lane 2"): needs at least 3 points, got 2'),
    ("misspelt points", _regions(polygons=[{"name": "lane 2", "pionts": SQUARE}]), None, 1,
     "zones.json: polygons[0] (\"lane 2\"): unknown key 'pionts'; did you mean 'points'? (allowed: "),
    ("misspelt polygons", _regions(polgons=[]), None, 1, "did you mean 'polygons'?"),
    # Smaller options.
    ("label size too large", {}, ["--label-size", "100000"], 2, "argument --label-size: must be at most 1000, got 100000"),
    ("colour with a negative channel", {}, ["--roi-color", "-1,0,0"], 2,
     "argument --roi-color: colour '-1,0,0': -1 is outside 0..255"),
    ("negative thickness", {}, ["--outline-thickness", "-3"], 2, "argument --outline-thickness: must be at least 1"),
    ("font missing", {}, ["--font", "nope.ttf"], 2, "argument --font: nope.ttf: no such file"),
    ("font is a directory", {"fonts/keep": b""}, ["--font", "fonts"], 2, "argument --font: fonts: is a directory"),
    ("font without its value", {}, ["--font"], 2, "argument --font: expected one argument"),
]


# Rows that also run as the command's own process, for its exit status as a shell sees it; the others
# run through main() in this process, which returns the same status.
AS_PROCESS = {"invalid JSON", "unknown option", "output is the input image", "short video", "font missing"}


def run_in_process(args, cwd, monkeypatch, capsys):
    """The command run through ``main(args)`` in this process, as a finished process."""
    monkeypatch.chdir(cwd)
    capsys.readouterr()
    status = cli_main.main([str(arg) for arg in args])
    captured = capsys.readouterr()
    return subprocess.CompletedProcess(args, status, captured.out, captured.err)


@pytest.mark.parametrize("name, files, args, status, fragment", BAD_CASES, ids=[c[0] for c in BAD_CASES])
def test_bad_input_gives_one_error_line_and_no_output(tmp_path, monkeypatch, capsys, name, files, args, status,
                                                      fragment):
    make_image(tmp_path / "in.png")
    make_video(tmp_path / "in.avi", frames=3)
    make_files(tmp_path, files)
    if args is None:  # a bad regions file
        args = ["--image", "in.png", "--rois", "zones.json"]
    if "--out" not in args:
        args = [*args, "--out", "out.png"]
    before = snapshot(tmp_path)
    result = run_in_process(args, tmp_path, monkeypatch, capsys)
    assert_one_error_line(result, status, fragment)
    if name in AS_PROCESS:
        assert_one_error_line(run_cli(*args, cwd=tmp_path), status, fragment)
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
def test_temporary_that_cannot_be_created(tmp_path, monkeypatch, capsys, error, message):
    # The same path as a directory without write permission, also for the superuser.
    make_image(tmp_path / "in.png")

    def refuse(*args, **kwargs):
        raise error

    monkeypatch.setattr(files.tempfile, "mkstemp", refuse)
    monkeypatch.chdir(tmp_path)
    assert cli_main.main(["--image", "in.png", "--out", "out.png"]) == 1
    assert capsys.readouterr().err == message
    assert listing(tmp_path) == ["in.png"]


def test_failed_run_leaves_an_existing_output_alone(tmp_path):
    (tmp_path / "junk.png").write_bytes(b"not an image")
    (tmp_path / "out.png").write_bytes(b"previous result")
    result = run_cli("--image", "junk.png", "--out", "out.png", cwd=tmp_path)
    assert_one_error_line(result, 1, "junk.png: cannot decode image")
    assert (tmp_path / "out.png").read_bytes() == b"previous result"




def test_image_encoder_failure_removes_the_temporary(tmp_path, monkeypatch, capsys):
    make_image(tmp_path / "in.png")

    def half_written(path, image):
        pathlib.Path(path).write_bytes(b"\x89PNG half")
        return False

    monkeypatch.setattr(cv2, "imwrite", half_written)
    monkeypatch.chdir(tmp_path)
    status = cli_main.main(["--image", "in.png", "--out", "out.png"])
    captured = capsys.readouterr()
    assert status == 1
    assert captured.err == "error: cannot write out.png: OpenCV could not encode or write the image\n"
    assert listing(tmp_path) == ["in.png"]




def _dead_pid():
    process = subprocess.Popen([sys.executable, "-c", ""])
    process.wait()
    return process.pid


def test_temporaries_of_killed_runs_are_removed_and_no_others(tmp_path):
    make_image(tmp_path / "in.png")
    host = files.host_tag()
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
def test_output_that_fails_its_check_is_not_kept(tmp_path, monkeypatch, capsys, option, out, name,
                                                 replacement, message):
    make_video(tmp_path / "in.avi", frames=20)
    make_image(tmp_path / "in.png")
    (tmp_path / out).write_bytes(b"previous result")
    monkeypatch.setattr(cv2, name, replacement)
    monkeypatch.setattr(video, "load_av", lambda: None)  # OpenCV writes the video, through the replacement
    monkeypatch.chdir(tmp_path)
    source = "in.avi" if option == "--video" else "in.png"
    assert cli_main.main([option, source, "--out", out, "--quiet"]) == 1
    err = capsys.readouterr().err
    if option == "--video":
        assert err.startswith("warning: PyAV (the av package) is not installed")
        err = err.split("\n", 1)[1]
    assert err == message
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


