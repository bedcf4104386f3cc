"""The fused compositing route against the exact Pillow route, pixel for pixel.

A plain uint8 ndarray frame takes the module's fused route (its own layer
buffer and compositing kernel); the same pixels in an ndarray subclass take
the plain pipeline, which makes every numpy, OpenCV and Pillow call of the
pipeline.  Both must give identical frames for every layer alpha, frame
value and frame layout (odd widths, strided, reversed, read-only views).
"""

import tracemalloc

import numpy as np
import pytest
from PIL import ImageFile  # noqa: F401  (the plain pipeline imports it at its first call;
                           # until then every call takes the plain pipeline)

import impls

pytestmark = pytest.mark.compiled


class Sub(np.ndarray):
    """Any ndarray subclass sends a frame down the plain pipeline."""


@pytest.fixture(scope="module")
def viz():
    try:
        return impls.load("c")
    except RuntimeError as exc:
        pytest.fail(str(exc), pytrace=False)


def both_routes(draw_call, frame):
    fused = draw_call(frame)
    exact = draw_call(frame.view(Sub))
    assert type(fused) is np.ndarray
    exact = np.asarray(exact)
    assert fused.shape == exact.shape == frame.shape
    assert fused.dtype == np.uint8
    return fused, exact


def frame_values(h, w, seed):
    """Every byte value in every channel (for frames of >= 256 pixels)."""
    rng = np.random.default_rng(seed)
    n = h * w
    channels = [rng.permutation(np.resize(np.arange(256, dtype=np.uint8), n)) for _ in range(3)]
    return np.stack(channels, axis=-1).reshape(h, w, 3)


def full_cover(w, h):
    return [{"polygon": np.array([[0, 0], [w, 0], [w, h], [0, h]]) + 0.0, "roi_name": "all"}]


def partial_regions(w, h):
    """Two overlapping regions and one sliver: spans of every length, edges."""
    return [
        {"polygon": np.array([[1, 1], [w * 0.6, 0], [w * 0.5, h - 1], [0, h * 0.7]]), "roi_name": "a"},
        {"polygon": np.array([[w * 0.3, h * 0.2], [w - 1, h * 0.4], [w * 0.8, h - 1]]), "roi_name": "b"},
        {"polygon": np.array([[w * 0.9, 0], [w - 1, 0], [w - 1, h * 0.3]]), "roi_name": "c"},
    ]


# (name, frame from the base frame) : layouts that the fused route accepts.
LAYOUTS = [
    ("contiguous", lambda f: f),
    ("reversed columns", lambda f: f[:, ::-1]),
    ("reversed rows", lambda f: f[::-1]),
    ("reversed channels", lambda f: f[..., ::-1]),
    ("reversed columns and channels", lambda f: f[:, ::-1, ::-1]),
    ("every other column", lambda f: np.repeat(f, 2, axis=1)[:, ::2]),
    ("channel stride", lambda f: np.ascontiguousarray(f.transpose(2, 0, 1)).transpose(1, 2, 0)),
    ("crop", lambda f: np.pad(f, ((2, 3), (5, 4), (0, 0)))[2:-3, 5:-4]),
    ("Fortran order", lambda f: np.asfortranarray(f)),
    ("read-only", lambda f: _read_only(f)),
]


def _read_only(f):
    g = f.copy()
    g.flags.writeable = False
    return g


@pytest.mark.parametrize("layout", [name for name, _ in LAYOUTS])
def test_the_comparison_compares_two_routes(viz, monkeypatch, layout):
    """A plain ndarray takes the fused route and a subclass the plain pipeline.

    While the labels are drawn, the plain pipeline holds OpenCV's RGBA
    conversion of the frame, a numpy array of H x W x 4 bytes that
    tracemalloc traces in numpy's domain; the fused route holds no numpy
    array that large (its layer is memory of its own, its output H x W x 3).
    If this fails after a change of the fused route's buffers, update the
    probe, not the comparison.
    """
    from qelbo_sdk.visualize import utils

    h, w = 23, 37
    frame = dict(LAYOUTS)[layout](frame_values(h, w, seed=3))
    seen = []
    put_text = utils.put_text

    def probe(**kwargs):
        traces = tracemalloc.take_snapshot().traces
        seen.append(any(t.domain == np.lib.tracemalloc_domain and t.size >= h * w * 4 for t in traces))
        return put_text(**kwargs)

    monkeypatch.setattr(utils, "put_text", probe)
    drawer = viz.VizPolygonDraw(show_label=True)
    rois = partial_regions(w, h)[:1]
    tracemalloc.start()
    try:
        drawer.draw_polygon_rois(frame, rois)
        drawer.draw_polygon_rois(frame.view(Sub), rois)
    finally:
        tracemalloc.stop()
    assert seen == [False, True]


def test_every_alpha_over_every_frame_value(viz):
    """Whole-frame fills with each alpha 0..255 in several colours."""
    h, w = 16, 19  # 304 pixels: every value in every channel, odd width
    frame = frame_values(h, w, seed=1)
    drawer = viz.VizPolygonDraw()
    rois = full_cover(w, h)
    for alpha in range(256):
        for colour in [(alpha * 7 % 256, 255 - alpha, alpha * 13 % 256), (0, 0, 0), (255, 255, 255)]:
            rgba = colour + (alpha,)
            fused, exact = both_routes(lambda img: drawer.draw_polygon_rois(img, rois, rgba, rgba), frame)
            assert np.array_equal(fused, exact), f"colour {rgba}"
            if alpha == 0:
                assert np.array_equal(fused, frame)


@pytest.mark.parametrize("h, w", [(1, 1), (1, 2), (2, 9), (3, 10), (7, 31), (5, 33), (9, 63), (11, 97), (6, 130), (4, 257)])
@pytest.mark.parametrize("layout", [name for name, _ in LAYOUTS])
def test_layouts_and_widths(viz, h, w, layout):
    """Partial regions (transparent, translucent, opaque spans) and labels."""
    make = dict(LAYOUTS)[layout]
    frame = make(frame_values(h, w, seed=h * 1000 + w))
    assert frame.shape == (h, w, 3)
    drawer = viz.VizPolygonDraw(show_label=True, label_size=max(1, min(h, 12)))
    rois = partial_regions(w, h)
    for fill, outline in [((250, 40, 90, 117), (3, 200, 77, 255)), ((10, 20, 30, 1), (200, 100, 0, 254)), (None, None)]:
        before = frame.copy()
        fused, exact = both_routes(lambda img: drawer.draw_polygon_rois(img, rois, fill, outline), frame)
        assert np.array_equal(fused, exact), (fill, outline)
        assert np.array_equal(frame, before)


@pytest.mark.parametrize("h, w", [(48, 64), (67, 101), (120, 333)])
def test_lines_and_labels_with_antialiased_text(viz, h, w):
    """Labels give every alpha at glyph edges, next to transparent pixels."""
    frame = frame_values(h, w, seed=w)
    drawer = viz.VizPolygonDraw(label_size=14)
    lines = [((0.05, 0.2), (0.9, 0.3)), ((0.5, 0.05), (0.45, 0.95)), ((0, h - 1), (w - 1, 0))]
    for colour, thickness in [((255, 0, 0, 255), 1), ((20, 200, 240, 128), 3), ((0, 0, 0, 3), 5)]:
        fused, exact = both_routes(
            lambda img: drawer.draw_line_rois(img, lines, ["in", "out", "Wg"], None, (255, 255, 0, 200), colour, thickness),
            frame,
        )
        assert np.array_equal(fused, exact), (colour, thickness)


def test_long_uniform_spans_over_wide_frames(viz):
    """Wide rows: long runs of one colour, broken by outlines and labels."""
    h, w = 40, 1283
    frame = frame_values(h, w, seed=7)
    drawer = viz.VizPolygonDraw(show_label=True)
    rois = partial_regions(w, h) + [{"polygon": np.array([[0.02, 0.1], [0.98, 0.15], [0.97, 0.9], [0.03, 0.85]]), "roi_name": "wide"}]
    for alpha in (1, 90, 128, 254, 255):
        colour = (17, 230, 99, alpha)
        for layout in ("contiguous", "reversed columns"):
            img = dict(LAYOUTS)[layout](frame)
            fused, exact = both_routes(lambda im: drawer.draw_polygon_rois(im, rois, colour), img)
            assert np.array_equal(fused, exact), (alpha, layout)


# Each case: what the first call's label hook does to the layer, during the
# call or after it.  The second call, on a frame of the same size, must come
# out as the plain pipeline draws it, whatever the first call left behind.
# (The context replaces pixels, so an alpha of 0 is written as it is.)
LAYER_LEFTOVERS = {
    "pixels of alpha 0": lambda draw, kept: draw.rectangle((0, 0, 30, 20), fill=(1, 2, 3, 0)),
    "opaque pixels": lambda draw, kept: draw.rectangle((3, 3, 9, 9), fill=(9, 8, 7, 255)),
    "context kept and drawn on later": lambda draw, kept: kept.append(draw),
}


@pytest.mark.parametrize("leftover", sorted(LAYER_LEFTOVERS))
def test_a_layer_is_clean_for_the_next_call(viz, monkeypatch, leftover):
    from qelbo_sdk.visualize import utils

    h, w = 24, 40
    frame = frame_values(h, w, seed=5)
    kept = []

    def hook(**kwargs):
        LAYER_LEFTOVERS[leftover](kwargs["draw"], kept)

    drawer = viz.VizPolygonDraw(show_label=True)
    first = [{"polygon": np.array([[0.1, 0.1], [0.5, 0.1], [0.3, 0.8]]), "roi_name": "first"}]
    cover = [{"polygon": np.array([[0, 0], [w - 1, 0], [w - 1, h - 1], [0, h - 1]]), "roi_name": "all"}]
    monkeypatch.setattr(utils, "put_text", hook)
    drawer.draw_polygon_rois(frame, first)
    for draw in kept:
        draw.rectangle((0, 0, w, h), fill=(200, 0, 0, 255))
    del kept[:]
    monkeypatch.undo()
    # Shapes replace the layer's pixels; what they leave alone, and what
    # the labels blend into, shows what the layer held before.
    for rois, colour in [(first, None), (cover, (30, 60, 250, 77)), (first, (255, 255, 255, 1))]:
        fused, exact = both_routes(lambda img: drawer.draw_polygon_rois(img, rois, colour), frame)
        assert np.array_equal(fused, exact)


def test_calls_of_one_size_in_a_row(viz):
    """Different regions one after another, and other sizes in between."""
    drawer = viz.VizPolygonDraw(show_label=True, label_size=10)
    frames = {size: frame_values(*size, seed=size[1]) for size in [(30, 50), (31, 50)]}
    for i in range(12):
        h, w = (30, 50) if i % 4 else (31, 50)
        rois = partial_regions(w, h)[i % 3:] or full_cover(w, h)
        colour = (i * 20 % 256, 255 - i * 9, 40, (i * 53) % 256)
        fused, exact = both_routes(lambda img: drawer.draw_polygon_rois(img, rois, colour), frames[h, w])
        assert np.array_equal(fused, exact), i


# Calls where the module's own scan conversion draws some shapes and
# Pillow the others: colours it does not take (names, lists, a fully
# transparent ink), labels and a label hook that draws on the context
# between records, shapes reaching past every edge.  The layer that Pillow
# draws on must hold exactly what the scan conversion drew before it, and
# the composite must cover everything drawn.
SHAPES = [
    (1, 1, 30, 2, 12, 20),
    (-50, -40, 90, -3, 60, 70, -20, 50),
    (5, 5, 35, 8, 20, 22),
    (30, 10, 400, 12, 35, 300),
    (-900, -900, -800, -900, -850, -700),
]
COLOURS = {
    "tuples": ((200, 10, 10, 120), (3, 200, 77, 255)),
    "a named outline": ((200, 10, 10, 120), "blue"),
    "a three-item fill": ((200, 10, 10), (3, 200, 77, 255)),
    "a fully transparent fill": ((0, 0, 0, 0), (3, 200, 77, 255)),
    "a fully transparent outline": ((250, 250, 0, 200), (0, 0, 0, 0)),
    "outline only": (None, (9, 8, 7, 255)),
}
HOOKS = {
    "no labels": None,
    "labels": "label",
    "a label hook that draws": "draw",
}


@pytest.mark.parametrize("colours", sorted(COLOURS))
@pytest.mark.parametrize("hook", sorted(HOOKS))
def test_shapes_drawn_partly_by_pillow(viz, monkeypatch, colours, hook):
    from qelbo_sdk.visualize import utils

    h, w = 24, 40
    frame = frame_values(h, w, seed=11)
    drawer = viz.VizPolygonDraw(show_label=HOOKS[hook] is not None, label_size=9)
    if HOOKS[hook] == "draw":
        def put_text(draw, **kwargs):
            draw.rectangle((6, 2, 16, 9), fill="#ff00ff80")

        monkeypatch.setattr(utils, "put_text", put_text)
    fill, outline = COLOURS[colours]
    for shapes in (SHAPES, SHAPES[::-1], SHAPES[4:]):
        rois = [{"polygon": np.array(xy, dtype=float).reshape(-1, 2), "roi_name": "r"} for xy in shapes]
        fused, exact = both_routes(lambda img: drawer.draw_polygon_rois(img, rois, fill, outline), frame)
        assert np.array_equal(fused, exact)


@pytest.mark.parametrize("width", [0, 1, 2, 3, 7, 20, 51])
def test_wide_lines_near_the_edges(viz, width):
    h, w = 30, 50
    frame = frame_values(h, w, seed=width)
    drawer = viz.VizPolygonDraw(label_size=8)
    lines = [((-5, 3), (60, 20)), ((0.5, 0.0), (0.5, 0.99)), ((49, 29), (49, 0)), ((10.5, 12.25), (30.75, 12.25))]
    fused, exact = both_routes(
        lambda img: drawer.draw_line_rois(img, lines, None, None, None, (10, 240, 30, 200), width), frame
    )
    assert np.array_equal(fused, exact)


# More runs on a row than its bound (an eighth of its pixels, at least 64):
# the shape that would cross it is drawn on the layer, made whole first, and
# the shapes after it too.  Lines in two inks that all cross the same rows,
# then labels or shapes after them.
def crowding_lines(w, h, n):
    return [((i % w, 0), ((i * 7) % w, h - 1)) for i in range(n)]


@pytest.mark.parametrize("labelled", [False, True])
@pytest.mark.parametrize("n", [40, 65, 600])
def test_a_crowded_row_is_drawn_on_the_layer(viz, n, labelled):
    h, w = 24, 64
    frame = frame_values(h, w, seed=n)
    drawer = viz.VizPolygonDraw(show_label=labelled, label_size=9)
    lines = crowding_lines(w, h, n)
    half = n // 2
    labels = [f"l{i}" if labelled and i % 50 == 0 else "" for i in range(n)]
    for colour in [(200, 30, 10, 255), (20, 220, 90, 120)]:
        def call(img):
            out = drawer.draw_line_rois(img, lines[:half], labels[:half], None, None, colour, 1)
            return drawer.draw_line_rois(out, lines[half:], labels[half:], None, None, (9, 9, 250, 200), 1)

        fused, exact = both_routes(call, frame)
        assert np.array_equal(fused, exact), colour
    # many zones in a row: a crowded row's polygon goes to the layer too
    rois = [{"polygon": np.array([[x, 2], [x + 1, 2], [x + 1, 20], [x, 20]], dtype=float), "roi_name": "z"}
            for x in range(0, w, 2)] * (n // 32 + 1)
    fused, exact = both_routes(
        lambda img: drawer.draw_polygon_rois(img, rois, (250, 40, 90, 117), (3, 200, 77, 255)), frame)
    assert np.array_equal(fused, exact)


# Kept labels are listed with their place among the shapes and composited
# at the closing; shapes drawn before and after them, across and beside
# their pixels, must composite as if the whole layer had been drawn.
LABELLED_SEQUENCES = {
    "labels side by side on the same rows": [
        ([[2, 10], [30, 10], [30, 22], [2, 22]], "left"),
        ([[70, 10], [110, 9], [110, 24], [70, 24]], "right"),
        ([[0, 0], [119, 0], [119, 39], [0, 39]], None),
    ],
    "a shape across two earlier labels": [
        ([[5, 5], [40, 5], [40, 30]], "one"),
        ([[60, 5], [100, 8], [80, 30]], "two"),
        ([[0, 12], [119, 14], [119, 20], [0, 18]], "bar"),
    ],
    "overlapping labels, then a named colour": [
        ([[10, 10], [50, 10], [30, 30]], "first"),
        ([[14, 12], [54, 12], [34, 32]], "second"),
        ([[0, 0], [60, 0], [60, 5]], "blue"),
    ],
    "labels at every edge": [
        ([[0, 0], [3, 0], [0, 3]], "top left"),
        ([[117, 37], [119, 39], [116, 39]], "bottom right"),
        ([[118, 0], [119, 0], [119, 2]], "top right"),
        ([[0, 37], [2, 39], [0, 39]], "bottom left"),
        ([[-10, -10], [130, -10], [130, 50], [-10, 50]], None),
    ],
}


@pytest.mark.parametrize("case", sorted(LABELLED_SEQUENCES))
def test_labels_between_shapes(viz, case):
    h, w = 40, 120
    frame = frame_values(h, w, seed=13)
    drawer = viz.VizPolygonDraw(show_label=True, label_size=11)
    rois = [{"polygon": np.array(xy, dtype=float), "roi_name": name or ""} for xy, name in LABELLED_SEQUENCES[case]]
    for fill, outline in [((250, 40, 90, 117), (3, 200, 77, 255)), ((10, 20, 30, 255), (0, 0, 0, 0))]:
        if case.endswith("named colour"):
            outline = "blue"
        fused, exact = both_routes(lambda img: drawer.draw_polygon_rois(img, rois, fill, outline), frame)
        assert np.array_equal(fused, exact), (fill, outline)


# Caller code that writes to the frame while a call draws it: the output
# must start from the frame as it was when the call began, as the full
# pipeline's copy at the opening gives, however the call reaches that code.
class ZeroingDict(dict):
    def __getitem__(self, key):
        ZEROING["frame"][:] = 0
        return dict.__getitem__(self, key)


class Points(np.ndarray):
    def max(self, *args, **kwargs):
        ZEROING["frame"][:] = 0
        return np.ndarray.max(self, *args, **kwargs)


ZEROING = {}


def zero_frame(*args, **kwargs):
    ZEROING["frame"][:] = 0


MID_CALL_WRITES = {
    # name: (setup(monkeypatch, utils) -> None, roi from (points, name))
    "a record's item lookup": (None, lambda xy, name: ZeroingDict(polygon=xy, roi_name=name)),
    "a subclass of ndarray as points": (None, lambda xy, name: {"polygon": xy.view(Points), "roi_name": name}),
    "a patched np.max": ("max", lambda xy, name: {"polygon": xy, "roi_name": name}),
    "a label hook": ("put_text", lambda xy, name: {"polygon": xy, "roi_name": name}),
    # Each warns once per process and character: two characters that the
    # face draws alike, as its box.
    "a warning handler": ("showwarning", lambda xy, name: {"polygon": xy, "roi_name": name + ZEROING["char"]}),
    "a warning of numpy's": ("showwarning", lambda xy, name: {"polygon": xy * np.nan, "roi_name": name}),
}


@pytest.mark.parametrize("case", sorted(MID_CALL_WRITES))
def test_a_frame_written_mid_call(monkeypatch, case):
    import warnings

    from qelbo_sdk.visualize import utils

    if case == "a warning of numpy's" and np.lib.NumpyVersion(np.__version__) < "1.24.0":
        pytest.skip("numpy casts NaN to int without a warning before 1.24")
    h, w = 30, 50
    frame = frame_values(h, w, seed=17)
    patch, make_roi = MID_CALL_WRITES[case]
    outputs = []
    for impl, char in (("c", "\U0010fff1"), ("py", "\U0010fff2")):
        ZEROING["char"] = char
        mod = impls.load(impl)
        drawer = mod.VizPolygonDraw(show_label=True, label_size=9)
        rois = [make_roi(np.array([[0.1, 0.1], [0.6, 0.2], [0.4, 0.9]]), "z"),
                make_roi(np.array([[3.0, 20.0], [45.0, 18.0], [30.0, 29.0]]), "y")]
        ZEROING["frame"] = frame.copy()  # what the warm-up's own item lookups write
        drawer.draw_polygon_rois(frame, [{"polygon": rois[1]["polygon"]}])
        with monkeypatch.context() as m:
            if patch == "max":
                real = np.max
                m.setattr(np, "max", lambda *a, **k: (zero_frame(), real(*a, **k))[1])
            elif patch == "put_text":
                m.setattr(utils, "put_text", zero_frame)
            elif patch == "showwarning":
                m.setattr(warnings, "showwarning", zero_frame)
                warnings.simplefilter("always")
            img = frame.copy()
            ZEROING["frame"] = img
            with warnings.catch_warnings():
                if patch == "showwarning":
                    warnings.simplefilter("always")
                    warnings.showwarning = zero_frame
                outputs.append(drawer.draw_polygon_rois(img, rois))
        assert not img.any(), "the case's caller code did not run"
    assert np.array_equal(outputs[0], outputs[1])
    assert outputs[0].any()


class ZeroingList(list):
    def __getitem__(self, index):
        ZEROING["frame"][:] = 0
        return list.__getitem__(self, index)


class ZeroingFloat(float):
    def __add__(self, other):
        ZEROING["frame"][:] = 0
        return float(self) + other


LINE_WRITES = {
    "the labels' item lookup": lambda lines: (lines, ZeroingList(["in", "out"])),
    "a coordinate's addition": lambda lines: ([((ZeroingFloat(2.5), 3), (40, 20))] + lines[1:], ["in", "out"]),
}


@pytest.mark.parametrize("case", sorted(LINE_WRITES))
def test_a_frame_written_mid_call_of_lines(case):
    h, w = 30, 50
    frame = frame_values(h, w, seed=19)
    outputs = []
    for impl in ("c", "py"):
        drawer = impls.load(impl).VizPolygonDraw(label_size=9)
        lines, labels = LINE_WRITES[case]([((2, 3), (40, 20)), ((0.1, 0.9), (0.9, 0.8))])
        drawer.draw_line_rois(frame, [((1, 1), (5, 5))], None)
        img = frame.copy()
        ZEROING["frame"] = img
        outputs.append(drawer.draw_line_rois(img, lines, labels))
        assert not img.any(), "the case's caller code did not run"
    assert np.array_equal(outputs[0], outputs[1])


# Vertex arrays of the kinds whose geometry the fused route computes
# itself when no label needs their mean (float64 and int64), at the
# boundaries of numpy's arithmetic: normalised and pixel, truncation of
# negatives, -0.0, values just under 1.0, non-positive ints (normalised),
# values large enough to leave the frame, and strided arrays.
VERTICES = {
    "normalised floats": np.array([[0.1, 0.2], [0.95, 0.05], [0.5, 0.999999]]),
    "pixel floats": np.array([[3.5, 2.25], [47.999, 1.0], [20.5, 29.75]]),
    "negative floats": np.array([[-3.7, -0.5], [45.2, 3.9], [-0.0, 28.1]]),
    "just under one": np.array([[0.9999999999999999, 0.0], [0.5, 0.9999999999999999], [0.0, 0.5]]),
    "ints": np.array([[3, 2], [48, 1], [20, 29]]),
    "non-positive ints": np.array([[0, 0], [-1, 0], [0, -2]]),
    "large": np.array([[-1e12, 5.0], [1e12, 6.0], [3.0, 1e15]]),
    "large ints": np.array([[-(2**40), 5], [2**40, 6], [3, 2**45]]),
    "strided": np.array([[1.0, 9.0, 2.0], [40.0, 9.0, 3.0], [20.0, 9.0, 28.0]])[:, ::2],
    "one vertex": np.array([[10.0, 12.0]]),
}


def mean_order_cases(count, seed=29):
    """Vertex arrays whose mean lands on a different whole pixel when its
    rows are summed in another order than one after the other from the
    first (here: exactly), within a 50 x 30 frame."""
    import math

    rng = np.random.default_rng(seed)
    found = []
    while len(found) < count:
        n = int(rng.integers(3, 12))
        big = 10.0 ** int(rng.integers(12, 16))
        points = np.round(rng.uniform(0, 40, (n, 2)), 2)
        points[0] += big
        points[int(rng.integers(1, n))] -= big
        numpy_mean = np.average(points, axis=0)
        exact = [math.fsum(points[:, j]) / n for j in range(2)]
        if any(math.floor(numpy_mean[j] + 0.5) != math.floor(exact[j] + 0.5) for j in range(2)) and \
                all(2 < numpy_mean[j] < (48, 28)[j] for j in range(2)):
            found.append(points)
    return found


@pytest.mark.parametrize("labelled", [False, True])
def test_vertex_kinds(viz, labelled):
    h, w = 30, 50
    frame = frame_values(h, w, seed=23)
    model = impls.load("py").VizPolygonDraw(show_label=labelled, label_size=8)
    drawer = viz.VizPolygonDraw(show_label=labelled, label_size=8)
    kinds = dict(VERTICES, **{f"mean order {i}": p for i, p in enumerate(mean_order_cases(4))})
    def outcome(run):
        try:
            return np.asarray(run()).tobytes()
        except Exception as exc:  # the same exception on every route
            return f"{type(exc).__name__}: {exc}"

    for name, points in kinds.items():
        rois = [{"polygon": points, "roi_name": "ab"}, {"polygon": points[::-1].copy(), "roi_name": "c"}]
        fused = outcome(lambda: drawer.draw_polygon_rois(frame, rois))
        assert fused == outcome(lambda: drawer.draw_polygon_rois(frame.view(Sub), rois)), name
        assert fused == outcome(lambda: model.draw_polygon_rois(frame, rois)), name
