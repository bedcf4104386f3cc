"""Which route a drawing call takes.

A call on a plain uint8 (H, W, 3) ndarray, with numpy, OpenCV and Pillow as
bound at import, composites in C++ (the fused route); anything else -- a
rebound module name, a patched library function or class attribute,
another kind of frame -- takes the route that makes every library call, so
fakes and patches see all of them.  The two routes give the same pixels.

A profile hook would itself send a call down the plain pipeline, so the route
is told by what it allocates: the plain pipeline holds OpenCV's and numpy's
RGBA arrays of the frame (4 bytes a pixel each, traced by tracemalloc),
the fused route only its H x W x 3 output and its 4-byte layer.
"""

import os
import pathlib
import tracemalloc
import types

import cv2
import numpy as np
import pytest
from PIL import Image, ImageDraw, ImageFile  # noqa: F401  (imported by the first full call)

import impls
from qelbo_sdk.visualize import viz_roi

ROIS = [
    {"polygon": np.array([[0.1, 0.1], [0.8, 0.2], [0.5, 0.9]]), "roi_name": "a"},
    {"polygon": np.array([[2, 3], [30, 4], [25, 20], [5, 18]]), "roi_name": "b"},
]
LINES = [((0.1, 0.5), (0.9, 0.6)), ((3, 3), (30, 20))]


def route_of(run, img):
    """ "fused" or "plain", from the peak of traced memory while `run()` runs."""
    tracemalloc.start()
    try:
        result = run()
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    pixels = img.shape[0] * img.shape[1]
    return result, ("fused" if peak < 9 * pixels else "plain")


@pytest.fixture
def frame():
    rng = np.random.default_rng(7)
    return rng.integers(0, 256, (240, 400, 3), dtype=np.uint8)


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


def passthrough_property(prop, calls):
    def getter(self):
        calls.append("get")
        return prop.__get__(self)

    return property(getter, prop.fset)


# (target module or class, attribute, replacement maker): module functions
# and constants, and the class attributes that the plain pipeline reaches.
PATCHES = [
    (cv2, "cvtColor", passthrough),
    (cv2, "COLOR_BGR2RGBA", lambda value, calls: Code(value)),
    (cv2, "COLOR_RGBA2BGR", lambda value, calls: Code(value)),
    (Image, "fromarray", passthrough),
    (Image, "new", passthrough),
    (Image, "alpha_composite", passthrough),
    (Image, "frombuffer", passthrough),
    (Image.core, "fill", passthrough),
    (Image.core, "map_buffer", passthrough),
    (ImageDraw, "Draw", passthrough),
    (np, "array", passthrough),
    (Image.Image, "tobytes", passthrough),
    (Image.Image, "load", passthrough),
    (Image.Image, "_new", passthrough),
    (Image.Image, "__array_interface__", passthrough_property),
    (ImageDraw.ImageDraw, "__init__", passthrough),
    (ImageDraw.ImageDraw, "polygon", passthrough),
    (ImageDraw.ImageDraw, "line", passthrough),
]


@pytest.mark.parametrize("kind", sorted(DRAWS))
def test_untouched_libraries_and_a_plain_frame_take_the_fused_route(kind, viz, frame):
    _, route = route_of(lambda: DRAWS[kind](viz, frame), frame)
    assert route == "fused"


@pytest.mark.parametrize("kind", sorted(DRAWS))
@pytest.mark.parametrize(
    "target,attr,make", PATCHES, ids=[f"{t.__name__}.{a}" for t, a, _ in PATCHES]
)
def test_a_patched_library_attribute_takes_the_full_route(
    monkeypatch, kind, target, attr, make, viz, frame
):
    expected = DRAWS[kind](viz, frame)
    calls = []
    original = target.__dict__[attr] if isinstance(target, type) else getattr(target, attr)
    monkeypatch.setattr(target, attr, make(original, calls))
    result, route = route_of(lambda: DRAWS[kind](viz, frame), frame)
    assert route == "plain"
    assert np.array_equal(result, expected)
    reached = not (attr == "polygon" and kind == "lines") and not (attr == "line" and kind == "polygons")
    if make is not Code.__new__ and reached and not isinstance(original, int):
        assert calls, f"{attr} was not called"


@pytest.mark.skipif(not hasattr(ImageDraw.ImageDraw, "_restrict_lines"), reason="Pillow clips no line before 13.1.0")
@pytest.mark.parametrize("attr", ["_normalize_coords", "_restrict_lines"])
def test_a_patched_helper_of_line_takes_the_full_route(monkeypatch, attr, frame):
    # A one-pixel line reaching outside the layer: line() normalises and clips it in Python first.
    viz = viz_roi.VizPolygonDraw(roi_color=(250, 20, 60, 140), outline_thickness=1)
    draw = lambda: viz.draw_line_rois(frame, [((-20, 5.5), (500, 300))], ["x"])  # noqa: E731
    expected = draw()
    calls = []
    monkeypatch.setattr(ImageDraw.ImageDraw, attr, passthrough(ImageDraw.ImageDraw.__dict__[attr], calls))
    result, route = route_of(draw, frame)
    assert route == "plain" and calls
    assert np.array_equal(result, expected)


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
    assert calls  # the plain pipeline read its attributes through the proxy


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


def outcome(run):
    try:
        return "result", run()
    except Exception as exc:  # the outcome compared is the exception itself
        return "raised", (type(exc), str(exc))


@pytest.mark.parametrize("case", sorted(ODD_FRAMES))
def test_other_frames_end_as_in_the_model(case, frame):
    """Frames that the fused route does not take give the model's result or
    the model's exception: a frame it took by mistake would not fail."""
    img = ODD_FRAMES[case](frame)
    ends = []
    for module in (viz_roi, impls.load("py")):
        drawer = module.VizPolygonDraw(roi_color=(250, 20, 60, 140), show_label=True)
        ends.append(outcome(lambda: drawer.draw_polygon_rois(img, ROIS)))
    (kind_c, value_c), (kind_py, value_py) = ends
    assert kind_c == kind_py
    if kind_c == "result":
        assert np.array_equal(np.asarray(value_c), np.asarray(value_py))
    else:
        assert value_c == value_py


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


LABEL_MEMORY = """
import ctypes
import numpy as np
from PIL import ImageFile  # so that the compiled module takes its fast route
import impls
mod = impls.load("c")
frame = np.full((2160, 3840, 3), 90, np.uint8)
rois = [{"polygon": np.array([[0.1, 0.1], [0.6, 0.15], [0.4, 0.5]]), "roi_name": "zone A"},
        {"polygon": np.array([[0.5, 0.5], [0.9, 0.55], [0.7, 0.9]]), "roi_name": "zone B"}]
lines = [((0.1, 0.2), (0.9, 0.25)), ((0.2, 0.9), (0.8, 0.7))]

def status(key):
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) * 1024 for l in f if l.startswith(key + ":"))

def peak(run):
    run()  # labels rendered and kept
    ctypes.CDLL(None).malloc_trim(0)
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = status("VmRSS")
    out = run()
    return status("VmHWM") - before

off, on = mod.VizPolygonDraw(), mod.VizPolygonDraw(show_label=True)
print(peak(lambda: off.draw_polygon_rois(frame, rois)), peak(lambda: on.draw_polygon_rois(frame, rois)),
      peak(lambda: on.draw_line_rois(frame, lines, ["in", "out"])))
"""


@pytest.mark.skipif(not os.access("/proc/self/clear_refs", os.W_OK), reason="needs /proc/self/clear_refs")
def test_labels_write_only_the_rows_they_touch(own_shapes):
    """A labelled 4K call holds its output and the layer rows of its labels, not a whole layer.

    The layer (4 bytes a pixel) is memory that is only written where
    something must be drawn on it; the package's own labels write a band
    of rows each, a few dozen rows of a 2160-row frame.
    """
    if b"__asan_init" in pathlib.Path(viz_roi.__file__).read_bytes():
        pytest.skip("a sanitizer build keeps freed memory in quarantine")
    if os.environ.get("VIZ_ROI_EMULATOR"):
        # qemu-user keeps freed guest memory resident and adds its translated code: a 4K frame.copy()
        # measures 24.4 MB, then 0.1 MB, there (24.9 MB each time natively).
        pytest.skip("under emulation the process's resident memory is the emulator's, not the module's")
    unlabelled, labelled, lines = (int(v) for v in impls.run_python(LABEL_MEMORY).split())
    pixels = 3840 * 2160
    assert unlabelled < 3.5 * pixels
    assert labelled - unlabelled < 0.5 * pixels, (unlabelled, labelled)
    assert lines - unlabelled < 0.5 * pixels, (unlabelled, lines)


def test_calls_give_the_models_warnings(frame):
    """Every warning that the plain pipeline gives on a call (a deprecated
    argument in some Pillow release), the module gives too, after its
    first call as on it."""
    import warnings

    seen = {}
    for impl in ("c", "py"):
        drawer = impls.load(impl).VizPolygonDraw(show_label=True)
        drawer.draw_polygon_rois(frame, ROIS)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            drawer.draw_polygon_rois(frame, ROIS)
            drawer.draw_line_rois(frame, LINES, None)
        seen[impl] = [(w.category, str(w.message)) for w in caught]
    assert seen["c"] == seen["py"]


class KeyLikeGetink:
    """A key that hashes as "_getink" and raises when compared with it."""

    def __hash__(self):
        return hash("_getink")

    def __eq__(self, other):
        raise LookupError("compared with a key of the drawing context")


def mark_context(draw, **_):
    draw.__dict__[KeyLikeGetink()] = True


def swap_layer_core(draw, **_):
    layer = draw._image
    layer.im = layer.im.convert("RGBa")


# put_text replaced by caller code that changes the drawing context or its
# layer; the next polygon, or the composite, meets the change.
CONTEXT_CHANGES = {"a key of the context that raises": mark_context, "the layer's core swapped": swap_layer_core}


@pytest.mark.parametrize("change", sorted(CONTEXT_CHANGES))
def test_a_changed_drawing_context_ends_as_in_the_model(monkeypatch, frame, change):
    if change == "the layer's core swapped" and "_image" not in vars(ImageDraw.Draw(Image.new("RGBA", (1, 1)))):
        pytest.skip("this Pillow's drawing context does not hold its image")
    from qelbo_sdk.visualize import utils

    monkeypatch.setattr(utils, "put_text", CONTEXT_CHANGES[change])
    ends = []
    for module in (viz_roi, impls.load("py")):
        drawer = module.VizPolygonDraw(roi_color=(250, 20, 60, 140), show_label=True)
        ends.append(outcome(lambda: drawer.draw_polygon_rois(frame, ROIS)))
    (kind_c, value_c), (kind_py, value_py) = ends
    assert kind_c == kind_py
    if kind_c == "result":
        assert np.array_equal(value_c, value_py)
    else:
        assert value_c == value_py


BLEND_BOUNDS = """
import sys, warnings
import numpy as np
from PIL import ImageFile  # so that the compiled module takes its fast route
import impls
from qelbo_sdk.visualize import _labels
mod = impls.load("c")
calls = [((0, 0, 1, 1), b"", 0, 0, 2**62), ((0, 0, 1, 1), b"\\0" * 16, 0, 0, 2**61),
         ((0, 0, 1, 1), b"\\0" * 4, -2**63, 0, 1), ((0, 0, 1, 1), b"\\0" * 4, 0, -2**63, 1),
         ((0, 0, 2**63 - 1, 1), b"\\0" * 4, 0, 0, 1), ((2**62, 0, 2**63 - 1, 1), b"\\0" * 4, 0, 0, 1)]
results = []

def blend_from_the_label(message, *args, **kwargs):
    frame = sys._getframe(1)
    while "draw" not in frame.f_locals:
        frame = frame.f_back
    draw = frame.f_locals["draw"]
    results.extend(_labels.blend(draw, *c) for c in calls)

warnings.showwarning = blend_from_the_label
viz = mod.VizPolygonDraw(show_label=True)
frame = np.zeros((40, 60, 3), np.uint8)
viz.draw_polygon_rois(frame, [{"polygon": np.array([[2, 2], [50, 4], [30, 30]]), "roi_name": "x\\U0010fff0"}])
print(results)
"""


def test_label_blend_with_bounds_past_any_layer_refuses():
    """The module's label blend called by caller code while a label is drawn (a
    warning's handler) with sizes and offsets whose products or differences
    pass the integer range: nothing blended, no crash."""
    assert impls.run_python(BLEND_BOUNDS) == str([False] * 6)


HOOK_FROM_GC = """
import gc, json, sys
import numpy as np
from PIL import ImageFile  # so that the compiled module takes its fast route
import impls
mod = impls.load(IMPL)
viz = mod.VizPolygonDraw(roi_color=(250, 20, 60, 140))
frame = np.zeros((30, 40, 3), np.uint8)
# Three records in an ink that the module's scan conversion does not take
# (an int), so that the call makes its layer (Pillow draws on it) at the
# first record; from Python 3.12 on, the collector then runs where the
# interpreter next checks for pending work, between the records.
rois = [{"polygon": np.array([[2, 3], [30, 4], [25, 20]]) + i, "roi_name": "a"} for i in range(3)]
INK = 0x8C3C14FA


def draw(img):
    return viz.draw_polygon_rois(img, rois, fill_color=INK)


draw(frame)  # the process's first call


class Sub(np.ndarray):
    pass


draw(frame.view(Sub))  # one through every library call: Pillow's caches warm


def hook(seen):
    def profile(frame_, event, arg):
        outer = frame_.f_back
        if event != "call" or outer is None or outer.f_globals.get("__name__", "").split(".")[0] in ("numpy", "PIL"):
            return  # calls that the libraries make themselves
        code = frame_.f_code
        own = frame_.f_globals.get("__name__") in ("qelbo_sdk.visualize.viz_roi", "__main__")
        if not own and code.co_name != "<lambda>":
            seen.append(f"{code.co_name} {code.co_filename}:{code.co_firstlineno}")
    return profile


sequences = []
for k in range(0, 40):
    count, seen = [0], []

    def at_collection(phase, info, k=k):
        count[0] += phase == "start"
        if count[0] == k:
            sys.setprofile(hook(seen))

    gc.callbacks.append(at_collection)
    gc.set_threshold(1)
    if k == 0:
        sys.setprofile(hook(seen))
    try:
        draw(frame)
    finally:
        sys.setprofile(None)
        gc.set_threshold(700)
        gc.callbacks.remove(at_collection)
    sequences.append(seen)
print(json.dumps(sequences))
"""


def test_a_hook_set_while_the_layer_is_made_sees_no_call_the_pipeline_never_makes():
    """A profile hook that a gc callback sets at any collection of a call
    (after the process's first call) sees the calls that the drawing call
    makes from then on: the end of what the model's call makes under a hook
    set before it starts, never Pillow making the layer as the module did
    (frombuffer, the readonly setter)."""
    import json

    seen = {impl: json.loads(impls.run_python(f"IMPL = {impl!r}" + HOOK_FROM_GC)) for impl in ("c", "py")}
    whole = seen["py"][0]
    assert whole and any(seen["c"][1:]), "the hooks saw nothing: the test no longer reaches the call"
    for k, calls in enumerate(seen["c"]):
        assert calls == whole[len(whole) - len(calls):], (k, calls, whole)


def test_the_layer_that_caller_code_sees_is_the_models(monkeypatch, frame):
    """A put_text of the caller's, called after the process's first calls:
    the drawing context and layer it gets have the attributes (names and
    types) and pixels that the model's have at that point."""
    from qelbo_sdk.visualize import utils

    seen = {}

    def record(draw, **_):
        layer = draw._image
        seen[impl] = (
            sorted((k, type(v).__name__) for k, v in vars(draw).items()),
            sorted((k, type(v).__name__) for k, v in vars(layer).items()),
            layer.size,
            layer.mode,
            np.asarray(layer).tobytes(),
        )

    for impl in ("c", "py"):
        drawer = impls.load(impl).VizPolygonDraw(roi_color=(250, 20, 60, 140), show_label=True)
        drawer.draw_polygon_rois(frame, ROIS)
        drawer.draw_polygon_rois(frame, ROIS)
        with monkeypatch.context() as m:
            m.setattr(utils, "put_text", record)
            drawer.draw_polygon_rois(frame, ROIS)
    assert seen["c"] == seen["py"]


# Self-crossing polygons of many vertices: sparse ones list few runs a row, dense ones (thousands of crossings
# a row) either merge into few runs or crowd a row and go onto the layer; every one gives the model's pixels.
@pytest.mark.parametrize("count,spread", [(300, 1.0), (3000, 1.0), (3000, 0.2), (20000, 1.0)])
def test_self_crossing_polygons_of_many_vertices_give_the_models_pixels(count, spread):
    rng = np.random.default_rng(count)
    h, w = 90, 160
    frame = rng.integers(0, 256, (h, w, 3), dtype=np.uint8)
    points = np.stack([rng.integers(0, int(w * spread), count), rng.integers(0, h, count)], axis=1)
    rois = [{"polygon": points.astype(np.float64)}, {"polygon": points[::7] + 3}]
    outputs = [impl.VizPolygonDraw(roi_color=(0, 128, 255, 96), outline_color=(255, 64, 0, 255))
               .draw_polygon_rois(frame, rois) for impl in (viz_roi, impls.load("py"))]
    assert np.array_equal(outputs[0], outputs[1])


# Where a kept label's centre lies against a 400 x 240 frame: inside, on
# half pixels, at each edge and corner (the label moves in), partly and
# wholly outside, far away; and on a frame narrower than the label.
KEPT_LABEL_PLACES = {
    "centre": (200, 120),
    "half pixels": (200.5, 119.5),
    "left edge": (2, 120),
    "right edge": (399, 120),
    "top edge": (200, 1),
    "bottom corner": (398.5, 239),
    "partly outside": (-8, -5),
    "wholly outside": (-300, 120),
    "far away": (1e16, 5),
    "narrow frame": (12, 8),
}


def kept_label_call(kind, place):
    x, y = KEPT_LABEL_PLACES[place]
    if kind == "polygons":
        rois = [{"polygon": np.array([[x - 1, y - 1], [x + 2, y - 1], [x - 1, y + 2]]), "roi_name": "Zone Ω 7"}]
        return lambda viz, img: viz.draw_polygon_rois(img, rois)
    lines = [((x - 3, y), (x + 3, y))]
    return lambda viz, img: viz.draw_line_rois(img, lines, ["Zone Ω 7"])


@pytest.mark.parametrize("place", sorted(KEPT_LABEL_PLACES))
@pytest.mark.parametrize("kind", ["polygons", "lines"])
def test_a_kept_label_drawn_again_has_the_models_pixels(kind, place, frame):
    """The module places a label that the label drawing keeps by itself:
    every later call (the label kept) gives the plain pipeline's and the
    model's pixels, wherever the label lies against the frame."""
    img = frame[:16, :24] if place == "narrow frame" else frame
    draw = kept_label_call(kind, place)
    model = impls.load("py").VizPolygonDraw(show_label=True)
    viz = viz_roi.VizPolygonDraw(show_label=True)
    expected = draw(model, img)
    for _ in range(3):
        assert np.array_equal(draw(viz, img), expected)
        assert np.array_equal(draw(viz, img.view(Frame)), expected)


def cache_order():
    from qelbo_sdk.visualize import utils

    return [key[3] for key in utils._LABELS._entries]


def test_kept_labels_drawn_by_the_module_refresh_the_cache_as_the_model_does(frame):
    """Kept labels used again move to the end of the label cache, as the
    cache's own lookup moves them, so that the same labels are dropped first."""
    from qelbo_sdk.visualize import utils

    rois = [{"polygon": np.array([[x, 20], [x + 30, 20], [x, 60]]), "roi_name": name}
            for x, name in ((20, "first"), (120, "second"), (220, "third"))]
    orders = []
    for module in (viz_roi, impls.load("py")):
        viz = module.VizPolygonDraw(show_label=True)
        utils._LABELS.clear()
        viz.draw_polygon_rois(frame, rois)
        viz.draw_polygon_rois(frame, rois[:1])
        viz.draw_polygon_rois(frame, rois[1::-1])
        orders.append(cache_order())
    assert orders[0] == orders[1] == [b"third", b"second", b"first"]


def label_drawing():
    from qelbo_sdk.visualize import utils

    return utils


def recolour_in_colour_cache():
    colours = label_drawing()._COLOURS
    for key in list(colours):
        colours[key] = (10, 200, 30, 255)


# Caller code run between two kept labels of one call (the drawing object's
# label colour read for the second label): what it changes in the label
# drawing's caches shows in the later labels and in the caches.
BETWEEN_TWO_LABELS = {
    "a colour's resolution replaced": recolour_in_colour_cache,
    "the colour cache cleared": lambda: label_drawing()._COLOURS.clear(),
    "the label cache cleared": lambda: label_drawing()._LABELS.clear(),
}


def changing_at_second_label(cls, change, armed):
    def __getattribute__(self, name):
        if name == "label_color" and armed:
            armed[0] -= 1
            if armed[0] == 0:
                change()
        return cls.__getattribute__(self, name)

    return type(cls.__name__, (cls,), {"__getattribute__": __getattribute__})


@pytest.mark.parametrize("change", sorted(BETWEEN_TWO_LABELS))
def test_caller_code_between_two_kept_labels_ends_as_in_the_model(change, frame):
    """What the module keeps within a call of the label drawing's caches
    (a colour's resolution) is looked up again once caller code has changed
    them: the later labels, the caches and the pixels are the model's."""
    utils = label_drawing()
    rois = [{"polygon": np.array([[x, 20], [x + 30, 20], [x, 60]]), "roi_name": name}
            for x, name in ((20, "first"), (120, "second"), (220, "third"))]
    seen = {}
    try:
        for impl in ("c", "py"):
            armed = []
            cls = changing_at_second_label(impls.load(impl).VizPolygonDraw, BETWEEN_TWO_LABELS[change], armed)
            viz = cls(show_label=True)
            utils._COLOURS.clear()
            utils._LABELS.clear()
            viz.draw_polygon_rois(frame, rois)  # the labels kept from here on
            armed.append(2)
            out, route = route_of(lambda: viz.draw_polygon_rois(frame, rois), frame)
            seen[impl] = (out, route, cache_order(), dict(utils._COLOURS))
    finally:  # no changed resolution left for later tests
        utils._COLOURS.clear()
        utils._LABELS.clear()
    assert seen["c"][1] == "fused"
    assert np.array_equal(seen["c"][0], seen["py"][0])
    assert seen["c"][2:] == seen["py"][2:]


def record_calls(func, calls):
    def recorded(*args, **kwargs):
        calls.append(func.__name__)
        return func(*args, **kwargs)

    return recorded


# What the label drawing reaches for a kept label, each replaced by a
# recording stand-in: the module must then leave the label to it.
KEPT_LABEL_REACHES = {
    "the colour resolution": lambda: ("qelbo_sdk.visualize.palette", "get_rgba_color"),
    "math.floor": lambda: ("math", "floor"),
    "the cache's get on its instance": lambda: (None, "get"),
}


@pytest.mark.parametrize("reach", sorted(KEPT_LABEL_REACHES))
def test_a_patched_function_that_a_kept_label_reaches_sees_the_models_calls(monkeypatch, reach, frame):
    import importlib

    from qelbo_sdk.visualize import utils

    module_name, attr = KEPT_LABEL_REACHES[reach]()
    owner = utils._LABELS if module_name is None else importlib.import_module(module_name)
    rois = [{"polygon": np.array([[20, 20], [50, 20], [20, 60]]), "roi_name": "kept"}]
    seen = {}
    for impl in ("c", "py"):
        viz = impls.load(impl).VizPolygonDraw(show_label=True)
        viz.draw_polygon_rois(frame, rois)  # kept from here on
        calls = []
        with monkeypatch.context() as patch:
            patch.setattr(owner, attr, record_calls(getattr(owner, attr), calls))
            out = viz.draw_polygon_rois(frame, rois)
        seen[impl] = (calls, out)
    assert seen["c"][0] == seen["py"][0] != []
    assert np.array_equal(seen["c"][1], seen["py"][1])

CLIPPED_LINES = [((-20, 5.5), (500, 300)), ((399.5, -3), (399.5, 250)), ((-5, 5), (5, -5)), ((0, 239.0), (400, 239.0)),
                 ((-0.5, 10), (-0.5, 200)), ((120.25, 300), (140, -1e3))]
# Drawn as the model draws them, on the fused route: transparent outline and line inks (from Pillow 13.1.0 no
# outline or line is drawn in a 4-tuple of alpha 0; before, their pixels took it) and one-pixel lines that reach
# beyond the frame (from 13.1.0 clipped to it first).
TRANSPARENT_AND_CLIPPED = {
    "clear outline": lambda viz, img: viz.draw_polygon_rois(img, ROIS, outline_color=(30, 40, 50, 0)),
    "clear fill": lambda viz, img: viz.draw_polygon_rois(img, ROIS, fill_color=(30, 40, 50, 0)),
    "clear line": lambda viz, img: viz.draw_line_rois(img, LINES + CLIPPED_LINES, ["a", "b"], line_color=(1, 2, 3, 0)),
    "clipped one-pixel lines": lambda viz, img: viz.draw_line_rois(img, CLIPPED_LINES, [], line_thickness=1),
}


@pytest.mark.parametrize("kind", sorted(TRANSPARENT_AND_CLIPPED))
def test_transparent_inks_and_clipped_lines_give_the_models_pixels(kind, frame):
    draw = TRANSPARENT_AND_CLIPPED[kind]
    settings = dict(roi_color=(250, 20, 60, 140), show_label=True)
    expected = draw(impls.load("py").VizPolygonDraw(**settings), frame)
    viz = viz_roi.VizPolygonDraw(**settings)
    draw(viz, frame)  # the first call of a process may take the plain pipeline
    result, route = route_of(lambda: draw(viz, frame), frame)
    assert route == "fused"
    assert np.array_equal(result, expected)


def box(x0, y0, x1, y1, name):
    return {"polygon": np.array([[x0, y0], [x1, y0], [x1, y1], [x0, y1]], dtype=np.float64), "roi_name": name}


# Kept labels among spans in the closing: what a row's pixels under a label are depends on which span shows
# there and whether it was drawn before or after the label.
LABELS_AMONG_SPANS = {
    # Zone b, drawn after a's label, abuts a and covers the label's right half: one fill colour, so the two
    # zones' spans are runs of one ink that only their place in the order tells apart.
    "later zone abutting a label": [box(20, 40, 120, 120, "a long label, Zone Ω"), box(121, 30, 220, 130, "b")],
    # b overlaps a and a's label: a's fill, then a's label, then b's fill and outline across the same rows.
    "label between overlapping zones": [box(20, 40, 140, 120, "a long label, Zone Ω"), box(90, 60, 200, 110, "b")],
    # Centres 30 pixels apart: the labels overlap in one stretch, the second drawn over the first and over
    # zone b's spans that were drawn before it.
    "labels side by side": [box(95, 90, 105, 100, "first label"), box(125, 85, 135, 105, "second label"),
                            box(60, 70, 200, 130, "c")],
    # A label inside a zone that a later zone covers wholly, its label over both.
    "label under a later zone": [box(100, 80, 140, 110, "hidden"), box(40, 40, 260, 200, "on top")],
    # Labels at the frame's edges, over zones that reach the edges.
    "labels at the edges": [box(0, 0, 30, 239, "left edge"), box(370, 0, 399, 239, "right edge"),
                            box(0, 0, 399, 12, "top"), box(150, 230, 250, 239, "bottom")],
}


@pytest.mark.parametrize("fill", [None, (30, 40, 50, 0)], ids=["fill", "clear fill"])
@pytest.mark.parametrize("case", sorted(LABELS_AMONG_SPANS))
def test_kept_labels_among_spans_give_the_models_pixels(case, fill, frame):
    rois = LABELS_AMONG_SPANS[case]
    settings = dict(roi_color=(250, 20, 60, 140), outline_color=(20, 20, 240, 255), show_label=True)
    expected = impls.load("py").VizPolygonDraw(**settings).draw_polygon_rois(frame, rois, fill_color=fill)
    viz = viz_roi.VizPolygonDraw(**settings)
    viz.draw_polygon_rois(frame, rois, fill_color=fill)  # the labels kept from here on
    result, route = route_of(lambda: viz.draw_polygon_rois(frame, rois, fill_color=fill), frame)
    assert route == "fused"
    assert np.array_equal(result, expected)


def test_kept_line_labels_under_later_lines_give_the_models_pixels(frame):
    """Each line's label is drawn after it and before the next lines, which cross it."""
    lines = [((40, 100), (360, 100)), ((200, 20), (200, 220)), ((60, 60), (340, 140)), ((120, 101), (280, 99))]
    labels = ["first line", "second", "third line, long", "fourth"]
    expected = impls.load("py").VizPolygonDraw(show_label=True).draw_line_rois(frame, lines, labels, line_thickness=5)
    viz = viz_roi.VizPolygonDraw(show_label=True)
    viz.draw_line_rois(frame, lines, labels, line_thickness=5)
    result, route = route_of(lambda: viz.draw_line_rois(frame, lines, labels, line_thickness=5), frame)
    assert route == "fused"
    assert np.array_equal(result, expected)
