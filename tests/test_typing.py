"""Type information of the package: ``mypy --strict`` against the stubs.

Small programs written to a temporary directory are checked in one mypy
run: the typical use must pass, and each misuse must be reported with the
expected error code. ``mypy.stubtest`` compares the stubs with the modules
as they are at run time (names, parameters, defaults).
"""

import importlib.util
import os
import pathlib
import re
import site
import subprocess
import sys
import textwrap

import pytest

try:
    import mypy  # noqa: F401
except ImportError:  # pragma: no cover - depends on the environment
    pytest.skip("mypy is not installed (pip install 'mypy>=1.8')", allow_module_level=True)


def _pillow_is_typed():
    import PIL

    return (pathlib.Path(PIL.__file__).parent / "py.typed").is_file()


# The stubs name Pillow's classes; an old Pillow without type information
# makes mypy --strict report every use of them as untyped.
needs_typed_pillow = pytest.mark.skipif(not _pillow_is_typed(), reason="this Pillow ships no type information (py.typed)")


def _package_root():
    spec = importlib.util.find_spec("qelbo_sdk")
    assert spec is not None and spec.submodule_search_locations
    return pathlib.Path(list(spec.submodule_search_locations)[0]).parent


def _mypy_env():
    """Environment under which mypy finds the same qelbo_sdk as this process."""
    env = dict(os.environ)
    root = _package_root()
    env["PYTHONPATH"] = os.pathsep.join(p for p in (str(root), env.get("PYTHONPATH")) if p)
    installed = {pathlib.Path(p).resolve() for p in site.getsitepackages() + [site.getusersitepackages()]}
    if root.resolve() not in installed:  # mypy refuses site-packages in MYPYPATH, and finds it by itself
        env["MYPYPATH"] = str(root)
    return env


def _run(args, cwd):
    return subprocess.run([sys.executable, "-m", *args], cwd=cwd, env=_mypy_env(),
                          capture_output=True, text=True, timeout=600)


GOOD = """\
from collections.abc import Sequence
from typing import TYPE_CHECKING

import cv2
import cv2.typing
import numpy as np
import numpy.typing as npt
from PIL import Image, ImageDraw, ImageFont

from qelbo_sdk.visualize import RoiRecord, utils, viz_roi
from qelbo_sdk.visualize.palette import get_rgba_color
from qelbo_sdk.visualize.viz_roi import VizPolygonDraw

Frame = npt.NDArray[np.uint8]


def annotate(frame: Frame) -> Frame:
    viz = VizPolygonDraw(roi_color="#00c80060", outline_color=None, outline_thickness=3,
                         show_label=True, label_size=24, label_color=(255, 255, 255))
    rois: list[RoiRecord] = [
        {"polygon": np.array([[0.1, 0.5], [0.4, 0.5], [0.3, 0.9]]), "roi_name": "zone A"},
        {"polygon": np.array([[10, 10], [200, 10], [200, 90]])},
    ]
    out = viz.draw_polygon_rois(frame, rois)
    out = viz.draw_polygon_rois(out, rois, fill_color=(255, 0, 0, 80), outline_color="red")
    lines = [((0.1, 0.2), (0.5, 0.6)), ((10, 20), (300, 40))]
    out = viz.draw_line_rois(out, lines, ["entry"], line_color=(255, 255, 0, 255), line_thickness=4)
    out = viz.draw_line_rois(out, np.zeros((2, 2, 2)), None, label_font=utils.init_font(30),
                             label_color="white")
    return out


def primitive(viz: VizPolygonDraw) -> ImageDraw.ImageDraw:
    layer = Image.new("RGBA", (64, 48), (255, 255, 255, 0))
    draw = ImageDraw.Draw(layer, "RGBA")
    same = viz._draw_polygon_(draw, [(1, 2), (30, 4), (10, 40)], fill=False)
    return viz._draw_polygon_(same, np.array([[1, 2], [30, 4], [10, 40]]), outline_color=(0, 0, 0, 255))


def settings(viz: VizPolygonDraw) -> tuple[int, tuple[int, int, int, int] | None, ImageFont.FreeTypeFont]:
    viz.default_outline_thickness = 5
    viz.label_color = get_rgba_color("yellow")
    return viz.default_outline_thickness, viz.default_roi_color, viz.default_font


def records(rows: Sequence[RoiRecord], frame: Frame) -> Frame:
    return VizPolygonDraw().draw_polygon_rois(frame, rows)


# Frames as OpenCV gives them: its stubs type them cv2.typing.MatLike.
def from_image(path: str, viz: VizPolygonDraw) -> Frame | None:
    image = cv2.imread(path)
    if image is None:
        return None
    out = viz.draw_polygon_rois(image, [{"polygon": np.array([[0.1, 0.2], [0.5, 0.2], [0.3, 0.8]])}])
    cv2.imwrite(path + ".out.png", out)
    return out


def from_video(path: str, viz: VizPolygonDraw) -> int:
    zones: list[RoiRecord] = [{"polygon": np.array([[10, 10], [200, 10], [200, 90]]), "roi_name": "door"}]
    capture = cv2.VideoCapture(path)
    frames = 0
    ok, frame = capture.read()
    while ok:
        out = viz.draw_polygon_rois(frame, zones, fill_color=(255, 0, 0, 80))
        out = viz.draw_line_rois(out, [((0.1, 0.9), (0.9, 0.9))], ["entry"])
        cv2.imshow("zones", out)
        frames += 1
        ok, frame = capture.read()
    capture.release()
    return frames


def draw_all(paths: Sequence[str]) -> dict[str, str]:
    from qelbo_sdk.visualize import Appearance, DrawError, DrawResult, draw_video

    look = Appearance(roi_color="#ff800060", line_color=(255, 255, 0), label_size=24)
    failed: dict[str, str] = {}
    for path in paths:
        try:
            result: DrawResult = draw_video(path, path + ".out.mp4", {"polygons": []}, appearance=look, crf=20,
                                            progress=lambda stage, done, total: None)
        except DrawError as exc:
            failed[path] = str(exc)
            continue
        assert_type(result.frames, int)
        assert_type(result.size, tuple[int, int])
        assert_type(result.rate, float | None)
    return failed


# The module's names carry their libraries' types (assert_type fails the
# check when a name is Any or has another type).
if TYPE_CHECKING:
    from typing_extensions import assert_type

    frame = np.zeros((4, 4, 3), np.uint8)
    assert_type(viz_roi.np.uint8(3), np.uint8)
    as_module_names: npt.NDArray[viz_roi.np.uint8] = frame
    assert_type(viz_roi.cv2.cvtColor(frame, viz_roi.cv2.COLOR_BGR2RGBA), cv2.typing.MatLike)
    assert_type(viz_roi.Image.new("RGBA", (4, 4)), Image.Image)
    assert_type(viz_roi.ImageDraw.Draw(Image.new("RGBA", (4, 4)), "RGBA"), ImageDraw.ImageDraw)
    assert_type(viz_roi.get_rgba_color("red"), tuple[int, int, int, int] | None)
    assert_type(viz_roi.utils.DEFAULT_ROI_COLOR, tuple[int, int, int, int])
    assert_type(viz_roi.utils.init_font(12), ImageFont.FreeTypeFont)
    assert_type(VizPolygonDraw().show_label, object)
    assert_type(annotate(frame), npt.NDArray[np.uint8])
    assert_type(primitive(VizPolygonDraw()), ImageDraw.ImageDraw)
    assert_type(VizPolygonDraw().draw_polygon_rois(cv2.imread("a.png") or frame, []), npt.NDArray[np.uint8])
"""

# Each misuse: a body that mypy --strict must reject, and the error code.
_PRELUDE = """\
import numpy as np
import numpy.typing as npt
from qelbo_sdk.visualize.viz_roi import VizPolygonDraw

viz = VizPolygonDraw()
frame: npt.NDArray[np.uint8] = np.zeros((4, 4, 3), np.uint8)
"""
BAD = {
    "frame_as_list": ("viz.draw_polygon_rois([[0, 0, 0]], [])", "arg-type"),
    "float_frame_result_as_uint8": (
        "out: npt.NDArray[np.float64] = viz.draw_polygon_rois(frame, [])", "assignment"),
    "labels_missing": ("viz.draw_line_rois(frame, [((0, 0), (1, 1))])", "call-arg"),
    "unknown_keyword": ("viz.draw_polygon_rois(frame, [], fill=True)", "call-arg"),
    "rois_not_records": ('viz.draw_polygon_rois(frame, ["zone"])', "list-item"),
    # A record is a TypedDict: a misspelt key, a missing polygon or a polygon that is not an array is caught.
    "misspelt_polygon_key": ('viz.draw_polygon_rois(frame, [{"polgon": np.zeros((3, 2))}])', "typeddict-unknown-key"),
    "misspelt_name_key": (
        'viz.draw_polygon_rois(frame, [{"polygon": np.zeros((3, 2)), "roi_nme": "A"}])', "typeddict-unknown-key"),
    "record_without_polygon": ('viz.draw_polygon_rois(frame, [{"roi_name": "A"}])', "typeddict-item"),
    "polygon_as_list": ('viz.draw_polygon_rois(frame, [{"polygon": [[0, 0], [9, 0], [9, 9]]}])', "typeddict-item"),
    "untyped_dict_records": (
        'rois = [{"polygon": np.zeros((3, 2)), "name": "A"}]\nviz.draw_polygon_rois(frame, rois)', "arg-type"),
    # Frames OpenCV's stubs type otherwise than as an array of numbers cannot be drawn on.
    # (The UMat and the maybe-None frame are annotated, not made by cv2.UMat(frame) and cv2.imread: OpenCV 4.11's
    # stubs, which pip takes next to numpy 1.x, refuse UMat(frame) themselves and type imread as never None.)
    "frame_as_umat": ("import cv2\ndef draw(umat: cv2.UMat) -> None:\n    viz.draw_polygon_rois(umat, [])", "arg-type"),
    "frame_of_booleans": ("mask: npt.NDArray[np.bool_] = frame > 0\nviz.draw_polygon_rois(mask, [])", "arg-type"),
    "frame_maybe_none": ("import cv2\nimage: cv2.typing.MatLike | None = cv2.imread('a.png')\n"
                         "viz.draw_line_rois(image, [], None)", "arg-type"),
    "line_with_text_points": ('viz.draw_line_rois(frame, [(("a", "b"), ("c", "d"))], None)', "list-item"),
    "label_size_none": ("VizPolygonDraw(label_size=None)", "arg-type"),
    "thickness_as_text_for_a_line": ('viz.draw_line_rois(frame, [], None, line_thickness="3")', "arg-type"),
    "too_many_positional": ("VizPolygonDraw(True, None, None, 2, False, 20, None, 1)", "call-arg"),
    "thickness_attribute_is_int": ('viz.default_outline_thickness = "wide"', "assignment"),
    "colour_attribute_is_rgba": ("viz.default_roi_color = [1, 2, 3]", "assignment"),
    "primitive_returns_its_context": ("n: int = viz._draw_polygon_(1, [])", "type-var"),
    "no_such_name": ("from qelbo_sdk.visualize.viz_roi import draw_polygon_rois", "attr-defined"),
    # The bound modules are typed, not Any: a misspelt name is caught.
    "np_is_numpy": ("from qelbo_sdk.visualize import viz_roi\nviz_roi.np.arrray([1])", "attr-defined"),
    "cv2_is_opencv": ("from qelbo_sdk.visualize import viz_roi\nviz_roi.cv2.cvtColour(frame, 0)", "attr-defined"),
    "utils_is_the_sibling": ("from qelbo_sdk.visualize import viz_roi\nviz_roi.utils.DEFAULT_COLOR", "attr-defined"),
    "draw_video_crf_as_text": (
        'from qelbo_sdk.visualize import draw_video\ndraw_video("a.mp4", "b.mp4", "z.json", crf="18")', "arg-type"),
    "draw_video_appearance_as_dict": (
        'from qelbo_sdk.visualize import draw_video\ndraw_video("a.mp4", "b.mp4", "z.json", appearance={})',
        "arg-type"),
    "put_text_keywords": ("from qelbo_sdk.visualize import utils\nutils.put_text(draw=None, font=None, pos=(1, 2))",
                          "arg-type"),
}

@pytest.fixture(scope="module")
def mypy_run(tmp_path_factory):
    """One ``mypy --strict`` run over the good program and every misuse."""
    work = tmp_path_factory.mktemp("typing")
    (work / "good_use.py").write_text(GOOD, encoding="utf-8")
    for name, (body, _) in BAD.items():
        (work / f"bad_{name}.py").write_text(_PRELUDE + textwrap.dedent(body) + "\n", encoding="utf-8")
    files = sorted(p.name for p in work.glob("*.py"))
    result = _run(["mypy", "--strict", "--show-error-codes", "--no-error-summary", "--hide-error-context",
                   "--no-pretty", "--show-absolute-path", "--cache-dir", str(work / ".mypy_cache"), *files], work)
    assert "Traceback" not in result.stderr, result.stderr
    by_file = {}
    for line in result.stdout.splitlines():
        match = re.match(r"(?P<path>[^:]+):\d+: (?P<kind>error|note): (?P<text>.*)", line)
        assert match, line
        by_file.setdefault(pathlib.Path(match["path"]).name, []).append((match["kind"], match["text"]))
    return by_file


@needs_typed_pillow
def test_typical_use_passes_strict_mode(mypy_run):
    messages = mypy_run.get("good_use.py", [])
    errors = [text for kind, text in messages if kind == "error"]
    assert errors == []
    # Nothing reported in the package's own modules either (stubs and py.typed).
    assert [name for name in mypy_run if not name.startswith(("good_", "bad_"))] == []


@needs_typed_pillow
@pytest.mark.parametrize("name", sorted(BAD))
def test_misuse_is_reported(mypy_run, name):
    _, code = BAD[name]
    errors = [text for kind, text in mypy_run.get(f"bad_{name}.py", []) if kind == "error"]
    assert errors, f"mypy accepted {BAD[name][0]!r}"
    assert any(text.endswith(f"[{code}]") for text in errors), errors


@needs_typed_pillow
def test_stubs_match_the_runtime_modules(tmp_path):
    result = _run(["mypy.stubtest", "--concise", "--mypy-config-file", os.devnull,
                   "qelbo_sdk.visualize.viz_roi", "qelbo_sdk.visualize.palette", "qelbo_sdk.visualize.utils"],
                  tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


def test_command_line_module_passes_strict_mode(tmp_path):
    # By module name: given as a file inside site-packages, mypy would take
    # site-packages itself for the project's source root.
    result = _run(["mypy", "--strict", "--show-error-codes", "--cache-dir", str(tmp_path / ".mypy_cache"),
                   "-m", "qelbo_sdk.visualize.viz_roi_cli", "-m", "qelbo_sdk.visualize.drawing",
                   "-p", "qelbo_sdk.visualize.cli"], tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


def test_marker_and_stubs_sit_in_the_package():
    package = _package_root() / "qelbo_sdk"
    assert (package / "py.typed").is_file()
    for name in ("viz_roi", "palette", "utils"):
        assert (package / "visualize" / f"{name}.pyi").is_file(), name
