"""Which route a drawing call takes.

A call on a plain uint8 (H, W, 3) ndarray, with numpy, OpenCV and Pillow as
bound at import, composites in C++ (the fused route); anything else -- a
rebound module name, a patched library attribute, another kind of frame --
takes the route that makes every library call, so fakes and patches see all
of them.  The two routes give the same pixels.

The route is observed through the Python functions of PIL.Image that run:
only the full route calls Image.alpha_composite, only the fused one makes a
layer over a bytearray of the module's own.
"""

import sys
import types

import cv2
import numpy as np
import pytest
from PIL import Image, ImageDraw

from impls import run_python
from qelbo_sdk.visualize import viz_roi

ROIS = [
    {"polygon": np.array([[0.1, 0.1], [0.8, 0.2], [0.5, 0.9]]), "roi_name": "a"},
    {"polygon": np.array([[2, 3], [30, 4], [25, 20], [5, 18]]), "roi_name": "b"},
]
LINES = [((0.1, 0.5), (0.9, 0.6)), ((3, 3), (30, 20))]


OWN_LAYER = "frombuffer(bytearray)"


def python_calls_into(module, run):
    """Names of the Python functions of `module` that run during `run()`."""
    seen = []
    file = module.__file__

    def profile(frame, event, arg):
        if event == "call" and frame.f_code.co_filename == file:
            name = frame.f_code.co_name
            if name == "frombuffer" and isinstance(frame.f_locals.get("data"), bytearray):
                name = OWN_LAYER  # a layer over the module's own pixel buffer
            seen.append(name)

    sys.setprofile(profile)
    try:
        result = run()
    finally:
        sys.setprofile(None)
    return result, seen


@pytest.fixture(scope="module", autouse=True)
def first_call_done():
    """The first fused call of a process runs a self-check through the full
    route; make it before any route is observed."""
    img = np.zeros((2, 2, 3), np.uint8)
    viz_roi.VizPolygonDraw().draw_polygon_rois(img, [])


@pytest.fixture
def frame():
    rng = np.random.default_rng(7)
    return rng.integers(0, 256, (24, 40, 3), dtype=np.uint8)


@pytest.fixture
def viz():
    return viz_roi.VizPolygonDraw(roi_color=(250, 20, 60, 140), show_label=True)


DRAWS = {
    "polygons": lambda viz, img: viz.draw_polygon_rois(img, ROIS),
    "lines": lambda viz, img: viz.draw_line_rois(img, LINES, ["x"]),
}


def passthrough(func, calls):
    def wrapper(*args, **kwargs):
        calls.append(func.__name__)
        return func(*args, **kwargs)

    return wrapper


class Code(int):
    """An OpenCV colour code equal to the original but not the same object."""


# (target module, attribute, replacement maker)
PATCHES = [
    (cv2, "cvtColor", passthrough),
    (cv2, "COLOR_BGR2RGBA", lambda value, calls: Code(value)),
    (cv2, "COLOR_RGBA2BGR", lambda value, calls: Code(value)),
    (Image, "fromarray", passthrough),
    (Image, "new", passthrough),
    (Image, "alpha_composite", passthrough),
    (ImageDraw, "Draw", passthrough),
    (np, "array", passthrough),
]


@pytest.mark.parametrize("kind", sorted(DRAWS))
def test_untouched_libraries_and_a_plain_frame_take_the_fused_route(kind, viz, frame):
    _, seen = python_calls_into(Image, lambda: DRAWS[kind](viz, frame))
    assert OWN_LAYER in seen
    assert "alpha_composite" not in seen
    assert "fromarray" not in seen


@pytest.mark.parametrize("kind", sorted(DRAWS))
@pytest.mark.parametrize(
    "target,attr,make", PATCHES, ids=[f"{t.__name__}.{a}" for t, a, _ in PATCHES]
)
def test_a_patched_library_attribute_takes_the_full_route(
    monkeypatch, kind, target, attr, make, viz, frame
):
    expected = DRAWS[kind](viz, frame)
    calls = []
    monkeypatch.setattr(target, attr, make(getattr(target, attr), calls))
    result, seen = python_calls_into(Image, lambda: DRAWS[kind](viz, frame))
    assert "alpha_composite" in seen and OWN_LAYER not in seen
    assert np.array_equal(result, expected)
    if make is passthrough:
        assert calls, f"{attr} was not called"


def proxy_module(module, calls):
    """A module that forwards every attribute to `module`, recording reads."""
    proxy = types.ModuleType(module.__name__)

    def getattr_(name):
        calls.append(name)
        return getattr(module, name)

    proxy.__getattr__ = getattr_
    return proxy


@pytest.mark.parametrize("kind", sorted(DRAWS))
@pytest.mark.parametrize("name", ["np", "cv2", "Image", "ImageDraw"])
def test_a_rebound_module_name_takes_the_full_route(monkeypatch, kind, name, viz, frame):
    expected = DRAWS[kind](viz, frame)
    calls = []
    monkeypatch.setattr(viz_roi, name, proxy_module(getattr(viz_roi, name), calls))
    result = DRAWS[kind](viz, frame)
    assert np.array_equal(result, expected)
    assert calls  # the full route read its attributes through the proxy


class Frame(np.ndarray):
    pass


ODD_FRAMES = {
    "ndarray subclass": lambda f: f.view(Frame),
    "float frame": lambda f: f.astype(np.float32),
    "four channels": lambda f: np.dstack([f, f[:, :, :1]]),
    "grey frame": lambda f: np.ascontiguousarray(f[:, :, 0]),
    "no rows": lambda f: f[:0],
    "no columns": lambda f: f[:, :0],
}


@pytest.mark.parametrize("case", sorted(ODD_FRAMES))
def test_other_frames_take_the_full_route(case, viz, frame):
    img = ODD_FRAMES[case](frame)

    def draw():
        try:
            viz.draw_polygon_rois(img, ROIS)
        except Exception:
            pass  # most of these frames are rejected by OpenCV or Pillow

    _, seen = python_calls_into(Image, draw)
    assert OWN_LAYER not in seen


@pytest.mark.parametrize("kind", sorted(DRAWS))
@pytest.mark.parametrize(
    "view",
    [
        lambda f: f,
        lambda f: f[::-1, ::2],
        lambda f: f[:, :, ::-1],
        lambda f: np.asfortranarray(f),
        lambda f: f[:1, :1],
    ],
    ids=["contiguous", "strided", "reversed channels", "fortran order", "one pixel"],
)
@pytest.mark.parametrize("read_only", [False, True])
def test_both_routes_give_the_same_pixels(kind, view, read_only, viz, frame):
    img = view(frame)
    img.setflags(write=not read_only and img.flags.writeable)
    before = img.copy()
    fused = DRAWS[kind](viz, img)
    full = DRAWS[kind](viz, img.view(Frame))
    assert type(fused) is np.ndarray and fused.dtype == np.uint8
    assert fused.shape == img.shape and fused.flags.c_contiguous and fused.flags.owndata
    assert np.array_equal(fused, full)
    assert np.array_equal(img, before)


SELF_CHECK = """
import numpy as np
from PIL import Image

calls = []
original = Image.frombuffer

def frombuffer(*args):
    if isinstance(args[2], bytearray):  # the module's own layer buffer
        calls.append(1)
    layer = original(*args)
    return layer.copy() if BREAK else layer

Image.frombuffer = frombuffer
from impls import run_python
from qelbo_sdk.visualize import viz_roi

class Frame(np.ndarray):
    pass

viz = viz_roi.VizPolygonDraw(roi_color=(200, 10, 10, 100))
rois = [{"polygon": np.array([[1, 1], [30, 2], [12, 20]])}]
frame = np.random.default_rng(3).integers(0, 256, (24, 40, 3), dtype=np.uint8)
same = all(
    np.array_equal(viz.draw_polygon_rois(frame, rois), viz.draw_polygon_rois(frame.view(Frame), rois))
    for _ in range(3)
)
print(len(calls), same)
"""


@pytest.mark.parametrize("broken,expected", [(False, "4 True"), (True, "1 True")])
def test_a_failing_self_check_turns_the_fused_route_off(broken, expected):
    """The self-check before the first fused call makes one layer through
    Image.frombuffer; when that layer does not draw into the module's own
    buffer the check fails and every later call takes the full route."""
    code = SELF_CHECK.replace("BREAK", str(broken))
    assert run_python(code) == expected
