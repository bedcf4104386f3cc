"""Drawing: _draw_polygon_, draw_polygon_rois, draw_line_rois and the overlay pipeline they share."""

import cv2
import numpy as np
import pytest

import fakes
from fakes import MISSING, Case
from PIL import Image


def _pillow_rejects_float_rgba():
    """Whether Image.fromarray refuses float32 pixels given as "RGBA"."""
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            Image.fromarray(np.ones((1, 1, 4), np.float32), "RGBA")
        except TypeError:
            return True
    return False


_PILLOW_REJECTS_FLOAT_RGBA = _pillow_rejects_float_rgba()

FILL = (0, 200, 0, 120)  # Harness.instance defaults
OUTLINE = (10, 210, 10, 255)
THICKNESS = 2
WHITE = (255, 255, 255, 255)


def checks(*fns):
    def check(out):
        for fn in fns:
            assert fn(out) is not False, getattr(fn, "__name__", fn)

    return check


def kwargs_of(out, label):
    return [dict(kw) for _, kw in out.calls(label)]


def expect_polygons(*xys, fill=FILL, outline=OUTLINE, label="draw1.polygon"):
    def check(out):
        assert out.calls(label) == [out.args(xy=xy, fill=fill, outline=outline) for xy in xys]

    return check


def expect_positions(*positions):
    def check(out):
        assert [kw["pos"] for kw in kwargs_of(out, "utils.put_text")] == [out.key(p) for p in positions]

    return check


def expect_texts(*texts):
    def check(out):
        assert [kw["text"] for kw in kwargs_of(out, "utils.put_text")] == [out.key(t) for t in texts]

    return check


def expect_no_labels(out):
    assert out.calls("utils.put_text") == []


def expect_unchanged_frame(out):
    img = out.obj("img1")
    assert out.result is not img
    assert type(out.result) is np.ndarray and out.result.dtype == np.uint8
    assert out.result.shape == img.shape
    assert np.array_equal(out.result, np.asarray(img))


def expect_shape(shape):
    def check(out):
        assert out.result.shape == shape and out.result.dtype == np.uint8 and out.result.flags.c_contiguous

    return check


def R(polygon, name=MISSING, **kw):
    """An ROI record, built by the harness of the run."""
    return lambda h: h.roi(polygon, name, **kw)


def polys(*records, frame=(6, 8), settings=None, fill_color=MISSING, outline_color=MISSING, view=None, rois=None, img=None):
    def scenario(mod, h):
        viz = h.instance(**(settings or {}))
        frm = img(h) if img is not None else h.frame(*frame, view=view)
        items = rois(h) if rois is not None else [r(h) for r in records]
        kwargs = {}
        if fill_color is not MISSING:
            kwargs["fill_color"] = fill_color
        if outline_color is not MISSING:
            kwargs["outline_color"] = outline_color
        return viz.draw_polygon_rois(frm, items, **kwargs)

    return scenario


def lines(items, labels=None, frame=(6, 8), settings=None, view=None, img=None, **overrides):
    def scenario(mod, h):
        viz = h.instance(**(settings or {}))
        frm = img(h) if img is not None else h.frame(*frame, view=view)
        records = items(h) if callable(items) else items
        return viz.draw_line_rois(frm, records, labels(h) if callable(labels) else labels, **overrides)

    return scenario


PIPELINE_OPENING = ["img1.copy", "cv2.cvtColor", "Image.fromarray", "Image.new", "ImageDraw.Draw"]
PIPELINE_CLOSING = ["Image.alpha_composite", "np.array", "cv2.cvtColor"]


def check_pipeline_trace(out):
    h, w = 6, 8
    assert out.trace == [
        ("getattr", "img1", "shape"),
        ("getattr", "img1", "copy"),
        out.call_event("img1.copy"),
        out.call_event("cv2.cvtColor", out.obj("array1"), 2),
        out.call_event("Image.fromarray", out.obj("ndarray1"), "RGBA"),
        ("getattr", "image1", "size"),
        out.call_event("Image.new", "RGBA", (w, h), (255, 255, 255, 0)),
        out.call_event("ImageDraw.Draw", out.obj("image2"), "RGBA"),
        ("getattr", "self", "default_roi_color"),
        ("getattr", "self", "default_outline_color"),
        out.call_event("Image.alpha_composite", out.obj("image1"), out.obj("image2")),
        out.call_event("np.array", out.obj("image3")),
        out.call_event("cv2.cvtColor", out.obj("ndarray2"), 3),
    ]
    assert out.result is not out.obj("ndarray2")


def check_line_pipeline_trace(out):
    assert out.labels() == PIPELINE_OPENING + PIPELINE_CLOSING
    assert [e for e in out.trace if e[1] == "self"] == []


def _faked_pipeline(method):
    # Every library call is a pure fake, so the data flow between the steps
    # shows in the trace: the layer takes the base image's size, not the
    # frame's, and each step gets the previous step's result.
    def scenario(mod, h):
        viz = h.instance()
        h.bind("cv2", h.namespace("cv2", cvtColor=h.fn("cv2.cvtColor", func=lambda a, code: f"cvt({a},{code})"), COLOR_BGR2RGBA="BGR2RGBA", COLOR_RGBA2BGR="RGBA2BGR"))
        base = h.obj("base", size=(3, 2))
        h.bind("Image", h.namespace("Image", fromarray=h.fn("Image.fromarray", returns=base), new=h.fn("Image.new", returns="layer"), alpha_composite=h.fn("Image.alpha_composite", returns="composite")))
        ctx = h.obj("ctx", polygon=h.fn("ctx.polygon"), line=h.fn("ctx.line"))
        h.bind("ImageDraw", h.namespace("ImageDraw", Draw=h.fn("ImageDraw.Draw", returns=ctx)))
        h.bind("np", h.namespace("np", array=h.fn("np.array", func=lambda x: f"array({x})")))
        img = h.obj("img", shape=(480, 640, 3, 9), copy=h.fn("img.copy", returns="COPY"))
        if method == "polygons":
            return viz.draw_polygon_rois(img, [])
        return viz.draw_line_rois(img, [], None)

    return scenario


def check_faked_pipeline(out):
    calls = [e for e in out.trace if e[0] == "call"]
    assert calls == [
        out.call_event("img.copy"),
        out.call_event("cv2.cvtColor", "COPY", "BGR2RGBA"),
        out.call_event("Image.fromarray", "cvt(COPY,BGR2RGBA)", "RGBA"),
        out.call_event("Image.new", "RGBA", (3, 2), (255, 255, 255, 0)),
        out.call_event("ImageDraw.Draw", "layer", "RGBA"),
        out.call_event("Image.alpha_composite", out.obj("base1"), "layer"),
        out.call_event("np.array", "composite"),
        out.call_event("cv2.cvtColor", "array(composite)", "RGBA2BGR"),
    ]
    assert out.result == "cvt(array(composite),RGBA2BGR)"
    reads = [e[1:] for e in out.trace if e[0] == "getattr" and e[1] in ("img", "base", "cv2", "Image", "ImageDraw", "np")]
    assert reads[:3] == [("img", "shape"), ("cv2", "cvtColor"), ("img", "copy")]
    assert ("base", "size") in reads


# --------------------------------------------------------------------------
# _draw_polygon_


def prim(*args, settings=None, omit=(), ctx="real", **kwargs):
    """Call _draw_polygon_ on the caller's own context; returns (result is ctx, result)."""

    def scenario(mod, h):
        viz = h.instance(omit=omit, **(settings or {}))
        if ctx == "real":
            draw = h.draw_context()
        elif ctx == "fake":
            draw = h.obj("ctx", polygon=h.fn("ctx.polygon", returns="something else"))
        else:
            draw = h.obj("ctx")
        resolved = [a(h) if callable(a) else a for a in args]
        extra = {k: (v(h) if callable(v) else v) for k, v in kwargs.items()}
        result = viz._draw_polygon_(draw, *resolved, **extra)
        assert result is draw
        if ctx == "real":
            return np.array(draw._image)
        return result

    return scenario


SQUARE = [1, 1, 5, 1, 5, 4, 1, 4]


def expect_prim(xy, fill, outline, reads, label="ctx1.polygon"):
    def check(out):
        assert out.calls(label) == [out.args(xy=xy, fill=fill, outline=outline)]
        assert [e[2] for e in out.trace if e[0] == "getattr" and e[1] == "self"] == reads

    return check


def _prim_truth(value):
    def scenario(mod, h):
        viz = h.instance()
        draw = h.obj("ctx", polygon=h.fn("ctx.polygon"))
        return viz._draw_polygon_(draw, SQUARE, fill=h.truth(value, "fill"))

    return scenario


def check_truth_first(out):
    # The truth test comes first, once, before any attribute is read.
    assert out.trace[0] == ("op", "fill", "__bool__", out.key(None))
    assert [e for e in out.trace if e[0] == "op"] == [out.trace[0]]


def _prim_same_polygon_object(mod, h):
    viz = h.instance()
    draw = h.obj("ctx", polygon=h.fn("ctx.polygon"))
    poly = h.obj("vertices")
    viz._draw_polygon_(draw, poly)
    return poly


def check_same_polygon_object(out):
    assert out.calls("ctx.polygon") == [out.args(xy=out.result, fill=FILL, outline=OUTLINE)]


PRIM_CASES = [
    Case("defaults", prim(SQUARE), check=expect_prim(SQUARE, FILL, OUTLINE, ["default_roi_color", "default_outline_color"])),
    Case("positional-all", prim(SQUARE, (1, 2, 3, 4), True, (5, 6, 7, 8)), check=expect_prim(SQUARE, (5, 6, 7, 8), (1, 2, 3, 4), [])),
    Case("keywords", prim(polygon=SQUARE, fill_color=(5, 6, 7, 8), outline_color=(1, 2, 3, 4)), check=expect_prim(SQUARE, (5, 6, 7, 8), (1, 2, 3, 4), [])),
    Case("fill-false-with-colour", prim(SQUARE, fill=False, fill_color=(9, 9, 9, 9)), check=expect_prim(SQUARE, None, OUTLINE, ["default_outline_color"])),
    Case("fill-false-no-default-attr", prim(SQUARE, fill=False, omit=("default_roi_color",)), check=expect_prim(SQUARE, None, OUTLINE, ["default_outline_color"])),
    *[
        Case(f"fill-falsy-{name}", prim(SQUARE, fill=value, ctx="fake"), check=expect_prim(SQUARE, None, OUTLINE, ["default_outline_color"], "ctx.polygon"))
        for name, value in [("zero", 0), ("empty-str", ""), ("empty-list", []), ("none", None), ("zero-float", 0.0), ("np-false", np.bool_(False))]
    ],
    *[
        Case(f"fill-truthy-{name}", prim(SQUARE, fill=value, ctx="fake"), check=expect_prim(SQUARE, FILL, OUTLINE, ["default_roi_color", "default_outline_color"], "ctx.polygon"))
        for name, value in [("str", "no"), ("one", 1), ("list", [0]), ("np-one-element", np.array([3]))]
    ],
    Case("fill-array-truth-raises", prim(SQUARE, fill=np.array([1, 0]), ctx="fake"), raises=ValueError, check=lambda out: out.trace == []),
    Case("fill-truth-recorded", _prim_truth(True), check=check_truth_first),
    Case("fill-truth-raises", _prim_truth(ZeroDivisionError("no truth")), raises=ZeroDivisionError, check=lambda out: len(out.trace) == 1),
    *[
        Case(f"falsy-fill-colour-{name}", prim(SQUARE, fill_color=value, ctx="fake"), check=expect_prim(SQUARE, value, OUTLINE, ["default_outline_color"], "ctx.polygon"))
        for name, value in [("zero", 0), ("empty-tuple", ()), ("transparent", (0, 0, 0, 0)), ("empty-str", "")]
    ],
    Case("outline-none-explicit", prim(SQUARE, outline_color=None), check=expect_prim(SQUARE, FILL, OUTLINE, ["default_roi_color", "default_outline_color"])),
    Case("outline-default-none", prim(SQUARE, settings={"default_outline_color": None}), check=expect_prim(SQUARE, FILL, None, ["default_roi_color", "default_outline_color"])),
    Case("both-given-no-reads", prim(SQUARE, outline_color=(1, 1, 1, 1), fill_color=(2, 2, 2, 2), omit=("default_roi_color", "default_outline_color")), check=expect_prim(SQUARE, (2, 2, 2, 2), (1, 1, 1, 1), [])),
    # prim() itself asserts that the very context comes back
    Case("returns-draw-not-polygon-result", prim(SQUARE, ctx="fake"), check=lambda out: out.result is out.obj("ctx1")),
    Case("same-polygon-object", _prim_same_polygon_object, check=check_same_polygon_object),
    Case("polygon-list-of-pairs", prim([(0, 0), (6, 0), (3, 5)]), check=expect_prim([(0, 0), (6, 0), (3, 5)], FILL, OUTLINE, ["default_roi_color", "default_outline_color"])),
    Case("missing-default-roi-color", prim(SQUARE, omit=("default_roi_color",), ctx="fake"), raises=AttributeError, check=lambda out: out.calls("ctx.polygon") == []),
    Case("missing-default-outline-color", prim(SQUARE, omit=("default_outline_color",), ctx="fake"), raises=AttributeError, check=lambda out: out.calls("ctx.polygon") == []),
    Case("draw-without-polygon", prim(SQUARE, ctx="none"), raises=AttributeError, check=lambda out: [e[1:] for e in out.trace if e[0] == "getattr"] == [("self", "default_roi_color"), ("self", "default_outline_color"), ("ctx", "polygon")]),
    Case("pillow-rejects-colour", prim(SQUARE, fill_color="no such colour"), raises=ValueError),
    Case("pillow-rejects-vertices", prim([1, 2, 3]), raises=ValueError),
    Case("pillow-rejects-vertex-objects", prim([object(), object()]), raises=ValueError),
    Case("too-many-positional", prim(SQUARE, None, True, None, "extra"), raises=TypeError, check=lambda out: out.trace == []),
]


# --------------------------------------------------------------------------
# draw_polygon_rois

TRIANGLE_N = [[0.1, 0.2], [0.9, 0.2], [0.5, 0.8]]


def check_normalised_480(out):
    assert out.calls("draw1.polygon") == [out.args(xy=[320, 120, 639, 240, 64, 0], fill=FILL, outline=OUTLINE)]


def check_unit_square(out):
    expect_polygons([0, 0, 1, 0, 1, 1, 0, 1], [0, 0, 633, 0, 633, 475, 0, 475])(out)
    # The unit square is a 2 x 2 block at the top-left corner.
    img = np.asarray(out.obj("img1"))
    changed = np.any(out.result != img, axis=2)
    assert changed[:2, :2].all() and changed[5:470, 5:630].all()


def check_label_positions_types(out):
    pos = [kw["pos"] for kw in kwargs_of(out, "utils.put_text")]
    assert pos == [out.key((np.float64(10.0), np.float64(10.0))), out.key((np.float64(10 / 3), np.float64(10 / 3)))]


def check_label_keywords(out):
    font = out.obj("font1")
    draw = out.obj("draw1")
    assert out.calls("utils.put_text") == [
        out.args(draw=draw, font=font, pos=(np.float64(3.0), np.float64(2.0)), large_padding=True, text="zone", text_color=WHITE, show_shadow=True, show_bg=False, bg_thickness=-1),
    ]
    # Per record: three subscriptions of "polygon", then get, then polygon, then the label.
    roi_events = [e[:2] for e in out.trace if e[1] in ("roi1", "roi1.get", "draw1", "draw1.polygon", "utils.put_text", "self")]
    assert roi_events == [
        ("getattr", "self"), ("getattr", "self"),
        ("getitem", "roi1"), ("getitem", "roi1"), ("getitem", "roi1"), ("call", "roi1.get"),
        ("getattr", "draw1"), ("call", "draw1.polygon"),
        ("getattr", "self"), ("getattr", "self"), ("getattr", "self"), ("call", "utils.put_text"),
    ]  # fmt: skip
    assert out.reads("self") == ["default_roi_color", "default_outline_color", "show_label", "default_font", "label_color"]


def check_normalised_calls(out):
    labels = [e[1] for e in out.trace if e[0] == "call"][5:-3]
    assert labels == ["np.max", "np.array", "array2.astype", "array3.reshape", "array4.tolist", "np.array", "np.average", "roi1.get", "draw1.polygon"]
    assert out.calls("np.array")[:2] == [out.args([8, 6])] * 2
    assert out.calls("np.average") == [out.args(out.obj("array5"), axis=0)]


def check_pixel_calls(out):
    labels = [e[1] for e in out.trace if e[0] == "call"][5:-3]
    assert labels == ["np.max", "polygon1.astype", "array2.reshape", "array3.tolist", "np.array", "np.average", "roi1.get", "draw1.polygon"]
    assert out.calls("np.max") == [out.args(out.obj("polygon1"))]
    assert out.calls("polygon1.astype") == [out.args(int)]
    assert out.calls("array2.reshape") == [out.args(-1)]
    assert out.calls("np.array")[0] == out.args(out.obj("polygon1"))


def _show_label_changes(mod, h):
    # show_label is read for every record; the caller may change it between calls.
    viz = h.instance(show_label=True)
    img = h.frame()
    first = viz.draw_polygon_rois(img, [h.roi([[1, 1], [4, 1], [2, 4]], "a")])
    viz.show_label = 0
    second = viz.draw_polygon_rois(img, [h.roi([[1, 1], [4, 1], [2, 4]], "b")])
    viz.show_label = "yes"
    viz.default_outline_color = (1, 2, 3, 255)
    third = viz.draw_polygon_rois(img, [h.roi([[1, 1], [4, 1], [2, 4]], "c")])
    return [first, second, third]


def check_show_label_changes(out):
    assert [kw["text"] for kw in kwargs_of(out, "utils.put_text")] == [out.key("a"), out.key("c")]
    assert [kw["outline"] for kw in kwargs_of(out, "draw3.polygon")] == [out.key((1, 2, 3, 255))]


def _show_label_truth(mod, h):
    viz = h.instance(show_label=h.truth(False, "show"))
    return viz.draw_polygon_rois(h.frame(), [h.roi([[1, 1], [4, 1], [2, 4]]), h.roi([[0.1, 0.1], [0.5, 0.1], [0.2, 0.5]])])


def check_show_label_truth(out):
    assert [e for e in out.trace if e[0] == "op"] == [("op", "show", "__bool__", out.key(None))] * 2
    expect_no_labels(out)
    assert len(out.calls("roi1.get")) == 1 and len(out.calls("roi2.get")) == 1


def _put_text_raises(method):
    def scenario(mod, h):
        viz = h.instance(show_label=True)
        real_utils = h.real["utils"]
        h.bind("utils", h.namespace("utils", put_text=h.fn("utils.put_text", raises=RuntimeError("label failed")), init_font=real_utils.init_font))
        if method == "polygons":
            return viz.draw_polygon_rois(h.frame(), [h.roi([[1, 1], [4, 1], [2, 4]], "a"), h.roi([[1, 1], [4, 1], [2, 4]], "b")])
        return viz.draw_line_rois(h.frame(), [((1, 1), (4, 4)), ((2, 2), (3, 3))], ["a", "b"])

    return scenario


def _utils_rebound_mid_call(method):
    # utils and its put_text are looked up for every record: a utils rebound
    # by the first label is the one that draws the second.
    def scenario(mod, h):
        viz = h.instance(show_label=True)
        other = h.namespace("utils2", put_text=h.fn("utils2.put_text"))
        h.bind("utils", h.namespace("utils", put_text=h.fn("utils.put_text", func=lambda **kw: h.bind("utils", other))))
        if method == "polygons":
            return viz.draw_polygon_rois(h.frame(), [h.roi([[1, 1], [4, 1], [2, 4]], "a"), h.roi([[1, 1], [4, 1], [2, 4]], "b")])
        return viz.draw_line_rois(h.frame(), [((1, 1), (4, 4)), ((2, 2), (3, 3))], ["a", "b"])

    return scenario


def check_utils_rebound(out):
    assert [label for label in out.labels() if "put_text" in label] == ["utils.put_text", "utils2.put_text"]


def _rois_generator(h):
    return (h.roi(p, str(i)) for i, p in enumerate([[[1, 1], [4, 1], [2, 4]], [[0.5, 0.5], [0.9, 0.5], [0.7, 0.9]]]))


def _noget(h):
    return [h.roi([[1, 1], [4, 1], [2, 4]], "x", record=fakes.NoGetRecord)]


def _dict_subclass(h):
    class Record(dict):
        pass

    return [Record(polygon=h.array([[1, 1], [4, 1], [2, 4]], name="polygon"), roi_name="sub")]


def _overlap(mod, h):
    # Two translucent regions of one call overlap in [8..12] x [8..12].
    viz = h.instance(default_outline_color=None)
    img = h.frame(16, 16)
    rois = [h.roi([[2, 2], [12, 2], [12, 12], [2, 12]], "first"), h.roi([[8, 8], [15, 8], [15, 15], [8, 15]], "second")]
    return viz.draw_polygon_rois(img, rois, fill_color=(255, 0, 0, 128))


def _opaque_pixel(mod, h):
    viz = h.instance()
    img = h.frame(4, 4)
    return viz.draw_polygon_rois(img, [h.roi([[0, 0], [3, 0], [3, 3], [0, 3]])], fill_color=(255, 0, 0, 255), outline_color=(255, 0, 0, 255))


def check_opaque_pixel(out):
    assert (out.result == np.array([0, 0, 255], np.uint8)).all()


def check_translucent_overlap(out):
    img = np.asarray(out.obj("img1")).astype(int)
    a = 128 / 255
    want = np.array([0, 0, 255]) * a + img[10, 10] * (1 - a)
    # Overlap of two translucent regions: composited once, not twice.
    assert np.all(np.abs(out.result[10, 10].astype(int) - want) <= 1.5)
    assert np.array_equal(out.result[0, 0], img[0, 0].astype(np.uint8))


def _big_frame(mod, h):
    viz = h.instance(show_label=True)
    img = h.frame(2160, 3840)
    return viz.draw_polygon_rois(img, [h.roi([[0.1, 0.1], [0.9, 0.1], [0.5, 0.9]], "zone"), h.roi([[100, 100], [400, 100], [250, 300]], "px")])


def _read_only(a):
    a.setflags(write=False)
    return a


POLY_CASES = [
    Case("pipeline-trace-empty", polys(), check=checks(check_pipeline_trace, expect_unchanged_frame)),
    Case("pipeline-faked", _faked_pipeline("polygons"), check=check_faked_pipeline, real=False),
    Case("empty-rois", polys(settings={"show_label": True}), check=checks(expect_no_labels, expect_unchanged_frame)),
    Case("empty-tuple-rois", polys(rois=lambda h: ()), check=expect_unchanged_frame),
    Case("normalised-480x640", polys(R([[0.5, 0.25], [0.999, 0.5], [0.1, 0.0]]), frame=(480, 640)), check=checks(check_normalised_480, expect_shape((480, 640, 3)))),
    Case("normalised-calls", polys(R(TRIANGLE_N)), check=check_normalised_calls),
    Case("pixel-calls", polys(R([[1, 1], [6, 1], [3, 5]])), check=check_pixel_calls),
    Case("unit-square-is-pixels", polys(R([[0, 0], [1, 0], [1, 1], [0, 1]]), R([[0, 0], [0.99, 0], [0.99, 0.99], [0, 0.99]]), frame=(480, 640)), check=check_unit_square),
    Case("exactly-one-float", polys(R([[0.0, 0.0], [1.0, 0.0], [1.0, 1.0]])), check=expect_polygons([0, 0, 1, 0, 1, 1])),
    Case("just-below-one", polys(R([[0.0, 0.0], [0.9999999, 0.0], [0.5, 0.9999999]]), frame=(10, 10)), check=expect_polygons([0, 0, 9, 0, 5, 9])),
    Case("negative-normalised", polys(R([[-5, -5], [-1, -5], [-1, -1]]), frame=(10, 20)), check=expect_polygons([-100, -50, -20, -50, -20, -10])),
    Case("pixel-truncation", polys(R([[10.9, -0.5], [3.99, 5.5], [-2.7, 4.0]])), check=expect_polygons([10, 0, 3, 5, -2, 4])),
    Case("normalised-truncation-negative", polys(R([[-0.01, 0.5], [0.5, -0.99], [0.3, 0.3]]), frame=(10, 10)), check=expect_polygons([0, 5, 5, -9, 3, 3])),
    Case(
        "label-positions",
        polys(R([[0, 0], [30, 0], [0, 30]], "t"), R([[0, 0], [10, 0], [0, 10]], "u"), settings={"show_label": True}, frame=(40, 40)),
        check=checks(check_label_positions_types, expect_texts("t", "u")),
    ),
    Case("label-normalised-unrounded", polys(R([[0.1, 0.1], [0.2, 0.1], [0.2, 0.35]], "n"), settings={"show_label": True}, frame=(480, 640)), check=expect_positions((np.float64(640 * 0.5 / 3), np.float64(480 * 0.55 / 3)))),
    Case("label-ring-repeats-vertex", polys(R([[0, 0], [6, 0], [6, 6], [0, 0]], "r"), settings={"show_label": True}), check=expect_positions((np.float64(3.0), np.float64(1.5)))),
    Case("label-keywords", polys(R([[1, 1], [5, 1], [3, 4]], "zone"), settings={"show_label": True}), check=check_label_keywords),
    Case("roi-name-missing", polys(R([[1, 1], [5, 1], [3, 4]]), settings={"show_label": True}), check=expect_texts("")),
    Case("roi-name-none", polys(R([[1, 1], [5, 1], [3, 4]], None), settings={"show_label": True}), check=expect_texts(None)),
    Case("roi-name-number", polys(R([[1, 1], [5, 1], [3, 4]], 7), settings={"show_label": True}), check=expect_texts(7)),
    Case("roi-name-empty", polys(R([[1, 1], [5, 1], [3, 4]], ""), settings={"show_label": True}), check=expect_texts("")),
    Case("extra-keys-ignored", polys(R([[1, 1], [5, 1], [3, 4]], "a", colour="red")), check=expect_polygons([1, 1, 5, 1, 3, 4])),
    Case("labels-off-get-still-called", polys(R([[1, 1], [5, 1], [3, 4]], "a"), R(TRIANGLE_N)), check=checks(expect_no_labels, lambda out: len(out.calls("roi1.get")) == 1 and len(out.calls("roi2.get")) == 1)),
    Case("show-label-truth-per-record", _show_label_truth, check=check_show_label_truth, real=False),
    Case("show-label-changes-between-calls", _show_label_changes, check=check_show_label_changes),
    *[
        Case(f"show-label-{name}", polys(R([[1, 1], [5, 1], [3, 4]], "a"), settings={"show_label": value}), check=(lambda n: lambda out: len(out.calls("utils.put_text")) == n)(count))
        for name, value, count in [("np-true", np.bool_(True), 1), ("str", "yes", 1), ("zero", 0, 0), ("none", None, 0), ("empty-list", [], 0)]
    ],
    Case("fill-given-outline-default", polys(R([[1, 1], [5, 1], [3, 4]]), R([[2, 2], [6, 2], [4, 5]]), fill_color=(1, 2, 3, 200)), check=expect_polygons([1, 1, 5, 1, 3, 4], [2, 2, 6, 2, 4, 5], fill=(1, 2, 3, 200))),
    Case("outline-given-positional", lambda mod, h: h.instance().draw_polygon_rois(h.frame(), [h.roi([[1, 1], [5, 1], [3, 4]])], None, (9, 8, 7, 255)), check=expect_polygons([1, 1, 5, 1, 3, 4], outline=(9, 8, 7, 255))),
    Case("fill-none-default", polys(R([[1, 1], [5, 1], [3, 4]]), settings={"default_roi_color": None}), check=expect_polygons([1, 1, 5, 1, 3, 4], fill=None)),
    Case("outline-none-default", polys(R([[1, 1], [5, 1], [3, 4]]), settings={"default_outline_color": None}), check=expect_polygons([1, 1, 5, 1, 3, 4], outline=None)),
    Case("falsy-colours-unchanged", polys(R([[1, 1], [5, 1], [3, 4]]), fill_color=0, outline_color=0), check=expect_polygons([1, 1, 5, 1, 3, 4], fill=0, outline=0)),
    Case("colour-strings", polys(R([[1, 1], [5, 1], [3, 4]]), fill_color="red", outline_color="#00ff0080"), check=expect_polygons([1, 1, 5, 1, 3, 4], fill="red", outline="#00ff0080")),
    Case("opaque-red-pixel", _opaque_pixel, check=check_opaque_pixel),
    Case("overlap-later-wins", _overlap, check=check_translucent_overlap),
    Case("generator-rois", polys(rois=_rois_generator, settings={"show_label": True}), check=expect_texts("0", "1")),
    Case("dict-subclass-record", polys(rois=_dict_subclass, settings={"show_label": True}), check=expect_texts("sub")),
    Case("list-polygon-normalised", polys(R([[0.1, 0.1], [0.5, 0.1], [0.3, 0.5]], raw=True)), check=expect_polygons([0, 0, 4, 0, 2, 3])),
    Case("float32-polygon", polys(R(np.array([[1.5, 1], [5, 1], [3, 4.5]], np.float32)), settings={"show_label": True})),
    Case("float32-normalised", polys(R(np.array([[0.1, 0.2], [0.5, 0.25], [0.3, 0.6]], np.float32)), settings={"show_label": True})),
    Case("uint8-polygon", polys(R(np.array([[1, 1], [5, 1], [3, 4]], np.uint8)), settings={"show_label": True})),
    Case("int-zeros-normalised", polys(R(np.zeros((3, 2), int))), check=expect_polygons([0, 0, 0, 0, 0, 0])),
    Case("big-polygon-outside-frame", polys(R([[-50, -50], [500, -40], [300, 900]], "far"), settings={"show_label": True})),
    Case("rois-none", polys(rois=lambda h: None), raises=TypeError, match="not iterable", check=lambda out: out.labels() == PIPELINE_OPENING),
    Case("rois-number", polys(rois=lambda h: 5), raises=TypeError, match="not iterable"),
    Case("record-without-polygon", polys(rois=lambda h: [{"roi_name": "x"}]), raises=KeyError, match="polygon"),
    Case("second-record-bad", polys(R([[1, 1], [5, 1], [3, 4]]), lambda h: {"roi_name": "x"}), raises=KeyError, check=lambda out: len(out.calls("draw1.polygon")) == 1),
    Case("empty-vertex-array", polys(R(np.zeros((0, 2)))), raises=ValueError),
    Case("flat-normalised", polys(R([0.1, 0.2, 0.3, 0.4, 0.5, 0.6])), raises=ValueError),
    Case("flat-pixel", polys(R([10, 20, 30, 40])), raises=TypeError, match="unpack"),
    Case("rows-of-three-pixel", polys(R([[1, 2, 3], [4, 5, 6]])), raises=ValueError, match="too many values"),
    Case("rows-of-three-normalised", polys(R([[0.1, 0.2, 0.3], [0.4, 0.5, 0.6]])), raises=ValueError),
    Case("record-without-get", polys(rois=_noget), raises=AttributeError, match="get"),
    Case("record-not-subscriptable", polys(rois=lambda h: [5]), raises=TypeError),
    Case("missing-default-roi-color", lambda mod, h: h.instance(omit=("default_roi_color",)).draw_polygon_rois(h.frame(), [h.roi([[1, 1], [5, 1], [3, 4]])]), raises=AttributeError, check=lambda out: out.labels() == PIPELINE_OPENING),
    Case("missing-default-roi-color-fill-given", lambda mod, h: h.instance(omit=("default_roi_color",)).draw_polygon_rois(h.frame(), [h.roi([[1, 1], [5, 1], [3, 4]])], fill_color=(1, 1, 1, 1))),
    Case("missing-show-label", lambda mod, h: h.instance(omit=("show_label",)).draw_polygon_rois(h.frame(), [h.roi([[1, 1], [5, 1], [3, 4]])]), raises=AttributeError, check=lambda out: len(out.calls("draw1.polygon")) == 1),
    Case("missing-default-font", lambda mod, h: h.instance(show_label=True, omit=("default_font",)).draw_polygon_rois(h.frame(), [h.roi([[1, 1], [5, 1], [3, 4]])]), raises=AttributeError, match="default_font"),
    Case("missing-label-color-labels-off", lambda mod, h: h.instance(omit=("label_color", "default_font", "default_outline_thickness", "show_roi")).draw_polygon_rois(h.frame(), [h.roi([[1, 1], [5, 1], [3, 4]])])),
    Case("pillow-rejects-colour", polys(R([[1, 1], [5, 1], [3, 4]]), fill_color="no such colour"), raises=ValueError),
    Case("pillow-rejects-colour-second-record", polys(R([[1, 1], [5, 1], [3, 4]]), R([[2, 2], [5, 2], [3, 4]]), outline_color=(1, 2)), raises=TypeError, check=lambda out: len(out.calls("draw1.polygon")) == 1),
    Case("utils-rebound-mid-call", _utils_rebound_mid_call("polygons"), check=check_utils_rebound),
    Case("put-text-raises", _put_text_raises("polygons"), raises=RuntimeError, match="label failed", check=lambda out: len(out.calls("draw1.polygon")) == 1),
    Case("img-without-shape", polys(img=lambda h: h.obj("img")), raises=AttributeError, check=lambda out: out.trace == [("getattr", "img", "shape")]),
    Case("img-shape-too-short", polys(img=lambda h: h.obj("img", shape=(5,))), raises=ValueError, match="not enough values"),
    Case("img-two-dimensional", polys(R(TRIANGLE_N), img=lambda h: h.array(np.arange(20, dtype=np.uint8).reshape(4, 5), name="img"))),
    Case("img-one-channel", polys(R(TRIANGLE_N), img=lambda h: h.array(np.arange(20, dtype=np.uint8).reshape(4, 5, 1), name="img"))),
    Case("img-four-channels", polys(R(TRIANGLE_N), img=lambda h: h.array(np.arange(80, dtype=np.uint8).reshape(4, 5, 4), name="img"))),
    Case("img-two-channels", polys(R(TRIANGLE_N), img=lambda h: h.array(np.zeros((4, 5, 2), np.uint8), name="img")), raises=cv2.error),
    Case("img-float-frame", polys(R(TRIANGLE_N), img=lambda h: h.array(np.zeros((4, 5, 3), np.float64), name="img")), raises=cv2.error, check=lambda out: out.calls("Image.fromarray") == []),
    Case("img-list", polys(img=lambda h: [[1, 2, 3]]), raises=AttributeError),
    Case("read-only-frame", polys(R(TRIANGLE_N), R([[1, 1], [5, 1], [3, 4]], "a"), view=_read_only, settings={"show_label": True})),
    Case("non-contiguous-frame", polys(R(TRIANGLE_N, "n"), R([[1, 1], [5, 1], [3, 4]], "a"), frame=(20, 30), view=lambda a: a[::2, ::3], settings={"show_label": True}), check=expect_shape((10, 10, 3))),
    Case("reversed-channels-view", polys(R(TRIANGLE_N), frame=(6, 8), view=lambda a: a[:, ::-1, ::-1])),
    Case("one-pixel-frame", polys(R(TRIANGLE_N), R([[0, 0], [1, 0], [1, 1]], "p"), frame=(1, 1), settings={"show_label": True}), check=expect_shape((1, 1, 3))),
    Case("frame-4k", _big_frame, check=expect_shape((2160, 3840, 3))),
]


# --------------------------------------------------------------------------
# draw_line_rois


def expect_lines(*xys, fill=FILL, width=THICKNESS):
    def check(out):
        assert out.calls("draw1.line") == [out.args(xy=xy, fill=fill, width=width) for xy in xys]

    return check


def expect_line_put_text(*items, font=None, color=WHITE):
    """``items``: (pos, text) per record; keywords checked in full."""

    def check(out):
        f = out.obj("font1") if font is None else font
        draw = out.obj("draw1")
        assert out.calls("utils.put_text") == [
            out.args(draw=draw, font=f, pos=pos, large_padding=True, text=text, text_color=color, show_shadow=True, show_bg=False) for pos, text in items
        ]

    return check


def _rec_num_line(mod, h):
    # Fake drawing and labels, so that the coordinates can be recording numbers.
    viz = h.instance()
    ctx = h.obj("ctx", line=h.fn("ctx.line"))
    h.bind("ImageDraw", h.namespace("ImageDraw", Draw=h.fn("ImageDraw.Draw", returns=ctx)))
    h.bind("utils", h.namespace("utils", put_text=h.fn("utils.put_text")))
    n = h.num
    records = [((n(0.25, "x1"), n(0.5, "y1")), (n(0.75, "x2"), n(0.5, "y2"))), ((n(3, "a1"), n(9, "b1")), (n(9, "a2"), n(2, "b2")))]
    return viz.draw_line_rois(h.frame(480, 640), records, None)


def check_rec_num_line(out):
    ops = [e[1:] for e in out.trace if e[0] == "op"]
    k = out.key
    names = [(label, name) for label, name, _ in ops]
    assert names == [
        # max(x1, y1, x2, y2): each newcomer compared with the value held
        ("y1", "__gt__"), ("x2", "__gt__"), ("y2", "__gt__"),
        ("x2", "__lt__"),
        # scaling, coordinate first
        ("x1", "__mul__"), ("y1", "__mul__"), ("x2", "__mul__"), ("y2", "__mul__"),
        # midpoint: sum, floor division by 2, int()
        ("(x1*640)", "__add__"), ("((x1*640)+(x2*640))", "__floordiv__"), ("(((x1*640)+(x2*640))//2)", "__int__"),
        ("(y1*480)", "__add__"), ("((y1*480)+(y2*480))", "__floordiv__"), ("(((y1*480)+(y2*480))//2)", "__int__"),
        # second record: b1 > a1 holds 9; a2 = 9 is not greater, so b1 stays and is compared with 1.0
        ("b1", "__gt__"), ("a2", "__gt__"), ("b2", "__gt__"),
        ("b1", "__lt__"),
        ("a1", "__add__"), ("(a1+a2)", "__floordiv__"), ("((a1+a2)//2)", "__int__"),
        ("b1", "__add__"), ("(b1+b2)", "__floordiv__"), ("((b1+b2)//2)", "__int__"),
    ]  # fmt: skip
    assert ops[3] == ("x2", "__lt__", k(1.0))
    assert ops[4] == ("x1", "__mul__", k(640)) and ops[5] == ("y1", "__mul__", k(480))
    assert ops[9][2] == k(2) and ops[10][2] == k(None)
    pos = [dict(kw)["pos"] for _, kw in out.calls("utils.put_text")]
    assert pos == [k((320, 240)), k((6, 5))]


def _empty_labels():
    class Empty:
        def __len__(self):
            return 0

        def __bool__(self):
            raise AssertionError("labels must not be tested for truth")

    return Empty()


def _lines_rebind(mod, h):
    viz = h.instance()
    img = h.frame()
    first = viz.draw_line_rois(img, [((1, 1), (5, 5))], None)
    viz.default_roi_color = (1, 2, 3, 255)
    viz.default_outline_thickness = 4
    second = viz.draw_line_rois(img, [((1, 1), (5, 5))], None)
    return [first, second]


def check_lines_rebind(out):
    assert [kw["fill"] for kw in kwargs_of(out, "draw2.line")] == [out.key((1, 2, 3, 255))]
    assert [kw["width"] for kw in kwargs_of(out, "draw2.line")] == [out.key(4)]


def check_line_reads(out):
    # Per record: the line lookup, then the settings it needs, then labels, then put_text.
    events = [e[1:3] for e in out.trace if e[0] == "getattr" and e[1] in ("self", "draw1", "utils")]
    assert events == [
        ("draw1", "line"), ("self", "default_roi_color"), ("self", "default_outline_thickness"),
        ("utils", "put_text"), ("self", "default_font"), ("self", "label_color"),
    ] * 2  # fmt: skip


def _labels_len_per_record(mod, h):
    # len(labels) is taken anew for every record.
    class Labels:
        def __init__(self):
            self.items = ["a", "b"]

        def __len__(self):
            h.rec.op("labels", "__len__", None)
            return len(self.items)

        def __getitem__(self, i):
            h.rec.getitem("labels", i)
            return self.items[i]

    viz = h.instance()
    return viz.draw_line_rois(h.frame(), [((1, 1), (2, 2)), ((3, 3), (4, 4)), ((5, 5), (6, 6))], Labels())


def check_labels_len(out):
    events = [e[1:3] for e in out.trace if e[1] == "labels"]
    k = out.key
    assert events == [("labels", "__len__"), ("labels", k(0)), ("labels", "__len__"), ("labels", k(1)), ("labels", "__len__")]
    expect_texts("a", "b", "line_3")(out)


def _numpy_lines(h):
    return h.array([[[0.25, 0.5], [0.75, 0.5]], [[1, 2], [5, 4]]], name="lines")


def _generator_lines(h):
    return (((i, i), (i + 3, i + 2)) for i in range(3))


def _overrides_all_records(mod, h):
    viz = h.instance()
    font = h.font(9)
    return viz.draw_line_rois(h.frame(), [((1, 1), (5, 5)), ((0.1, 0.1), (0.5, 0.5))], ["a"], label_font=font, label_color=(1, 1, 1, 255), line_color=(2, 2, 2, 200), line_thickness=3)


def check_overrides_all_records(out):
    expect_lines([(1, 1), (5, 5)], [(0.8, 0.6000000000000001), (4.0, 3.0)], fill=(2, 2, 2, 200), width=3)(out)
    font = out.obj("font2")  # the instance's own font is font1
    expect_line_put_text(((3, 3), "a"), ((2, 1), "line_2"), font=font, color=(1, 1, 1, 255))(out)
    assert out.reads("self") == []


def _falsy_label_overrides(mod, h):
    # Falsy overrides that are not None reach put_text unchanged.
    viz = h.instance()
    h.bind("utils", h.namespace("utils", put_text=h.fn("utils.put_text")))
    return viz.draw_line_rois(h.frame(), [((1, 1), (5, 5))], None, label_font=0, label_color=())


def check_falsy_label_overrides(out):
    expect_line_put_text(((3, 3), "line_1"), font=0, color=())(out)
    assert out.reads("self") == ["default_roi_color", "default_outline_thickness"]


LINE_CASES = [
    Case("pipeline-trace-empty", lines([], settings={"show_label": True}), check=checks(check_line_pipeline_trace, expect_unchanged_frame)),
    Case("pipeline-faked", _faked_pipeline("lines"), check=check_faked_pipeline, real=False),
    Case("empty-lines-labels-ignored", lines([], labels=lambda h: h.obj("labels")), check=lambda out: out.reads("labels") == []),
    Case("normalised-480x640", lines([((0.25, 0.5), (0.75, 0.5))], frame=(480, 640)), check=checks(expect_lines([(160.0, 240.0), (480.0, 240.0)]), expect_line_put_text(((320, 240), "line_1")))),
    Case("normalised-second", lines([((0.1, 0.2), (0.5, 0.25))], frame=(480, 640)), check=checks(expect_lines([(64.0, 96.0), (320.0, 120.0)]), expect_positions((192, 108)))),
    Case("pixel-floored", lines([((10, 20), (15, 33))]), check=checks(expect_lines([(10, 20), (15, 33)]), expect_positions((12, 26)))),
    Case("negative-floor", lines([((-3, 10), (0, 10))]), check=expect_positions((-2, 10))),
    Case("float-floor-exact-int", lines([((3.0, 2.5), (4.0, 7.9))]), check=checks(expect_lines([(3.0, 2.5), (4.0, 7.9)]), expect_positions((3, 5)))),
    Case("exactly-one-int", lines([((0, 0), (1, 1))]), check=checks(expect_lines([(0, 0), (1, 1)]), expect_positions((0, 0)))),
    Case("exactly-one-float", lines([((0.0, 0.0), (1.0, 1.0))]), check=checks(expect_lines([(0.0, 0.0), (1.0, 1.0)]), expect_positions((0, 0)))),
    Case("all-below-one-scaled", lines([((-20, -20), (0, 0))], frame=(480, 640)), check=checks(expect_lines([(-12800, -9600), (0, 0)]), expect_positions((-6400, -4800)))),
    Case("mixed-is-pixels", lines([((0.5, 0.5), (100, 100))], frame=(480, 640)), check=checks(expect_lines([(0.5, 0.5), (100, 100)]), expect_positions((50, 50)))),
    Case("recording-numbers", _rec_num_line, check=check_rec_num_line),
    Case("labels-none", lines([((1, 1), (2, 2)), ((3, 3), (4, 4)), ((5, 5), (6, 6))]), check=expect_texts("line_1", "line_2", "line_3")),
    Case("labels-shorter", lines([((1, 1), (2, 2)), ((3, 3), (4, 4)), ((5, 5), (6, 6))], labels=["first"]), check=expect_texts("first", "line_2", "line_3")),
    Case("labels-longer", lines([((1, 1), (2, 2))], labels=("a", "b", "c")), check=expect_texts("a")),
    Case("labels-empty", lines([((1, 1), (2, 2))], labels=[]), check=expect_texts("line_1")),
    Case("labels-odd-items", lines([((1, 1), (2, 2)), ((3, 3), (4, 4)), ((5, 5), (6, 6)), ((1, 5), (5, 1))], labels=[None, "", 42, 1.5]), check=expect_texts(None, "", 42, 1.5)),
    Case("labels-string", lines([((1, 1), (2, 2)), ((3, 3), (4, 4))], labels="xy"), check=expect_texts("x", "y")),
    Case("labels-mapping", lines([((1, 1), (2, 2)), ((3, 3), (4, 4))], labels={0: "zero", 1: "one"}), check=expect_texts("zero", "one")),
    Case("labels-mapping-missing-key", lines([((1, 1), (2, 2))], labels={"a": 1}), raises=KeyError, check=lambda out: len(out.calls("draw1.line")) == 1),
    Case("labels-int", lines([((1, 1), (2, 2))], labels=3), raises=TypeError, match="len", check=lambda out: len(out.calls("draw1.line")) == 1),
    Case("labels-generator", lines([((1, 1), (2, 2))], labels=lambda h: (x for x in "ab")), raises=TypeError),
    Case("labels-len-per-record", _labels_len_per_record, check=check_labels_len),
    Case("labels-false-not-none", lines([((1, 1), (2, 2))], labels=lambda h: _empty_labels()), check=expect_texts("line_1")),
    Case("line-reads-per-record", lines([((1, 1), (2, 2)), ((3, 3), (4, 4))]), check=check_line_reads),
    Case("overrides-all-records", _overrides_all_records, check=check_overrides_all_records),
    Case(
        "overrides-no-instance-reads",
        lambda mod, h: h.instance(omit=("default_roi_color", "default_outline_thickness", "default_font", "label_color")).draw_line_rois(
            h.frame(), [((1, 1), (5, 5)), ((0.1, 0.1), (0.5, 0.5))], None, h.font(9), (1, 1, 1, 255), (2, 2, 2, 255), 3
        ),
        check=checks(lambda out: out.reads("self") == [], expect_lines([(1, 1), (5, 5)], [(0.8, 0.6000000000000001), (4.0, 3.0)], fill=(2, 2, 2, 255), width=3)),
    ),
    Case("zero-colour-and-thickness", lines([((1, 1), (5, 5))], line_color=0, line_thickness=0), check=expect_lines([(1, 1), (5, 5)], fill=0, width=0)),
    Case("falsy-label-overrides", _falsy_label_overrides, check=check_falsy_label_overrides),
    Case("label-color-none-explicit", lines([((1, 1), (5, 5))], label_color=None, label_font=None), check=expect_line_put_text(((3, 3), "line_1"))),
    Case("settings-change-between-calls", _lines_rebind, check=check_lines_rebind),
    Case("numpy-lines", lines(_numpy_lines, frame=(480, 640)), check=checks(expect_lines([(np.float64(160.0), np.float64(240.0)), (np.float64(480.0), np.float64(240.0))], [(np.float64(1.0), np.float64(2.0)), (np.float64(5.0), np.float64(4.0))]), expect_positions((320, 240), (3, 3)))),
    Case("numpy-int-lines", lines(lambda h: h.array([[[1, 2], [5, 4]]], name="lines")), check=expect_positions((3, 3))),
    Case("numpy-three-points", lines(lambda h: h.array([[[1, 2], [5, 4], [6, 6]]], name="lines")), raises=ValueError, match="too many values"),
    Case("numpy-three-values", lines(lambda h: h.array([[[1, 2, 3], [5, 4, 3]]], name="lines")), raises=ValueError, match="too many values"),
    Case("generator-lines", lines(_generator_lines), check=expect_positions((1, 1), (2, 2), (3, 3))),
    Case("tuple-and-list-records", lines(([[1, 1], [4, 4]], ((2, 2), [5, 3]))), check=expect_lines([(1, 1), (4, 4)], [(2, 2), (5, 3)])),
    Case("lines-none", lines(None), raises=TypeError, match="not iterable", check=lambda out: out.labels() == PIPELINE_OPENING),
    Case("lines-number", lines(5), raises=TypeError, match="not iterable"),
    Case("record-one-point", lines([((1, 1),)]), raises=ValueError, match="not enough values"),
    Case("record-three-points", lines([((1, 1), (2, 2), (3, 3))]), raises=ValueError, match="too many values"),
    Case("point-three-values", lines([((1, 1, 1), (2, 2))]), raises=ValueError, match="too many values"),
    Case("record-not-iterable", lines([5]), raises=TypeError, match="unpack"),
    Case("point-not-iterable", lines([(5, (1, 1))]), raises=TypeError, match="unpack"),
    Case("second-record-bad", lines([((1, 1), (2, 2)), ((1, 1),)]), raises=ValueError, check=lambda out: len(out.calls("utils.put_text")) == 1),
    Case("coords-incomparable", lines([((None, 1), (2, 2))]), raises=TypeError, check=lambda out: out.calls("draw1.line") == []),
    Case("coords-strings", lines([(("a", "b"), ("c", "d"))]), raises=TypeError, match="<", check=lambda out: out.calls("draw1.line") == []),
    Case("coords-complex", lines([((1j, 1), (2, 2))]), raises=TypeError),
    Case("missing-default-roi-color", lambda mod, h: h.instance(omit=("default_roi_color",)).draw_line_rois(h.frame(), [((1, 1), (2, 2))], None), raises=AttributeError, check=lambda out: out.reads("draw1") == ["line"] and out.calls("draw1.line") == []),
    Case("missing-thickness", lambda mod, h: h.instance(omit=("default_outline_thickness",)).draw_line_rois(h.frame(), [((1, 1), (2, 2))], None), raises=AttributeError, match="default_outline_thickness"),
    Case("missing-font", lambda mod, h: h.instance(omit=("default_font",)).draw_line_rois(h.frame(), [((1, 1), (2, 2))], None), raises=AttributeError, check=lambda out: len(out.calls("draw1.line")) == 1),
    Case("missing-label-color", lambda mod, h: h.instance(omit=("label_color",)).draw_line_rois(h.frame(), [((1, 1), (2, 2))], None), raises=AttributeError, match="label_color"),
    Case("missing-attrs-empty-lines", lambda mod, h: h.instance(omit=fakes.SETTINGS).draw_line_rois(h.frame(), [], None)),
    Case("pillow-rejects-colour", lines([((1, 1), (5, 5))], line_color="no such colour"), raises=ValueError),
    Case("pillow-rejects-width", lines([((1, 1), (5, 5))], line_thickness="wide"), raises=TypeError),
    Case("utils-rebound-mid-call", _utils_rebound_mid_call("lines"), check=check_utils_rebound),
    Case("put-text-raises", _put_text_raises("lines"), raises=RuntimeError, check=lambda out: len(out.calls("draw1.line")) == 1),
    Case("img-without-shape", lines([((1, 1), (2, 2))], img=lambda h: h.obj("img")), raises=AttributeError),
    Case("img-shape-too-short", lines([((1, 1), (2, 2))], img=lambda h: h.obj("img", shape=())), raises=ValueError),
    Case("img-two-channels", lines([((1, 1), (2, 2))], img=lambda h: h.array(np.zeros((4, 5, 2), np.uint8), name="img")), raises=cv2.error),
    # OpenCV converts a float32 frame; Pillow then rejects it, or (before
    # 11) takes its bytes as they are
    Case("img-float32-frame", lines([((1, 1), (2, 2))], img=lambda h: h.array(np.ones((4, 5, 3), np.float32), name="img")),
         **({"raises": TypeError, "check": lambda out: out.calls("Image.new") == []} if _PILLOW_REJECTS_FLOAT_RGBA else {})),
    Case("read-only-frame", lines([((0.1, 0.1), (0.9, 0.9)), ((1, 5), (7, 1))], view=_read_only)),
    Case("non-contiguous-frame", lines([((0.1, 0.1), (0.9, 0.9)), ((1, 5), (7, 1))], frame=(20, 30), view=lambda a: a[::2, ::3]), check=expect_shape((10, 10, 3))),
    Case("one-pixel-frame", lines([((0.1, 0.1), (0.9, 0.9)), ((0, 0), (1, 1))], frame=(1, 1)), check=checks(expect_shape((1, 1, 3)), expect_lines([(0.1, 0.1), (0.9, 0.9)], [(0, 0), (1, 1)]))),
    Case("frame-4k", lines([((0.1, 0.1), (0.9, 0.9)), ((100, 2000), (3800, 50))], frame=(2160, 3840), labels=["diag", "cross"]), check=expect_shape((2160, 3840, 3))),
]


# --------------------------------------------------------------------------
# The tests


TABLES = {"prim": PRIM_CASES, "polygons": POLY_CASES, "lines": LINE_CASES}
ALL = [pytest.param(case, id=f"{table}-{case.id}") for table, cases in TABLES.items() for case in cases]
ALL_REAL = [pytest.param(case, id=f"{table}-{case.id}") for table, cases in TABLES.items() for case in cases if case.real]


@pytest.mark.parametrize("case", ALL)
def test_render(impl, case):
    case.verify(fakes.run(impl, case.run))


@pytest.mark.compiled
@pytest.mark.parametrize("case", ALL)
def test_same_render(case):
    fakes.compare(case.run)


@pytest.mark.compiled
@pytest.mark.parametrize("case", ALL_REAL)
def test_same_render_real(case):
    # No fakes: the real libraries and plain inputs, compared pixel for pixel.
    fakes.compare(case.run, traced=False)


@pytest.mark.parametrize("case", ALL_REAL)
def test_fakes_do_not_change_pixels(model, case):
    # A run under the pass-through recorders draws what a plain run draws.
    traced = fakes.run(model, case.run, traced=True)
    plain = fakes.run(model, case.run, traced=False)
    assert fakes.exception_key(traced.exc) == fakes.exception_key(plain.exc)
    if isinstance(plain.result, np.ndarray):
        assert np.array_equal(np.asarray(traced.result), plain.result)
