"""Differential fuzzing of the compiled module against the pure-Python model.

Every case runs once on the model and once on the compiled module with the
same inputs.  Both must either raise the same exception type with the same
message (object addresses aside), or both succeed with equal results (the
same pixels, the same attributes); and the caller's frame must be unchanged
afterwards.

Inputs are deliberately odd: frames of other dtypes, channel counts, shapes
and strides, read-only and broadcast frames; NaN, infinite and huge
coordinates; records, colours, fonts and labels of the wrong types;
instances with a setting deleted or replaced.  Coordinates that reach Pillow
as something to draw are kept within +-1e5 (Pillow's rasteriser walks huge
segments pixel by pixel); NaN, infinities and 1e300 appear where the call
fails before drawing, or where Pillow skips them at once.

Profiles: "ci" (the default) runs a few hundred examples per test;
HYPOTHESIS_PROFILE=long runs many more.
"""

import decimal
import fractions
import os
import re
import warnings

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from PIL import Image, ImageDraw

import impls
from fakes import SETTINGS
from qelbo_sdk.visualize import utils

pytestmark = pytest.mark.compiled


def _load(name):
    try:
        return impls.load(name)
    except RuntimeError as exc:
        pytest.fail(str(exc), pytrace=False)


# Module-scoped: hypothesis runs many inputs through one test call.
@pytest.fixture(scope="module")
def model():
    return _load("py")


@pytest.fixture(scope="module")
def compiled():
    return _load("c")

settings.register_profile(
    "ci",
    max_examples=300,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large, HealthCheck.filter_too_much],
    print_blob=True,
)
settings.register_profile("long", parent=settings.get_profile("ci"), max_examples=6000)
FUZZ = settings(settings.get_profile(os.environ.get("HYPOTHESIS_PROFILE", "ci")))


# ---------------------------------------------------------------- comparing

_ADDRESS = re.compile(r"0x[0-9a-fA-F]+")


class Once(list):
    """Stands for a one-shot iterator over its items; each run gets a fresh one."""

    def __repr__(self):
        return f"iter({list.__repr__(self)})"


def fresh(value):
    return iter(list(value)) if isinstance(value, Once) else value


def outcome(run):
    """("ok", result) or ("raise", type, message) of `run()`."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            return ("ok", run())
        except Exception as exc:  # every exception is part of the behaviour compared
            return ("raise", type(exc), _ADDRESS.sub("0x?", str(exc)))


def same_value(a, b):
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        return (
            type(a) is type(b)
            and a.dtype == b.dtype
            and a.shape == b.shape
            and np.array_equal(a, b, equal_nan=a.dtype.kind in "fc")
        )
    return type(a) is type(b) and (a is b or a == b)


def assert_same(py, c):
    if py[0] == "raise" or c[0] == "raise":
        assert py == c, f"model: {py!r}\ncompiled: {c!r}"
    else:
        assert same_value(py[1], c[1]), f"model returned {py[1]!r}\ncompiled returned {c[1]!r}"


def frame_state(img):
    if isinstance(img, np.ndarray):
        return img.copy(), img.shape, img.strides, img.flags.writeable
    return None


def assert_frame_unchanged(img, before):
    if before is None:
        return
    copy, shape, strides, writeable = before
    assert (img.shape, img.strides, img.flags.writeable) == (shape, strides, writeable)
    assert np.array_equal(img, copy, equal_nan=img.dtype.kind in "fc"), "the input frame was changed"


def make_instance(mod, ctor, edits):
    viz = mod.VizPolygonDraw(**ctor)
    for name, value in edits:
        if value is DELETE:
            delattr(viz, name)
        else:
            setattr(viz, name, value)
    return viz


def differential(model, compiled, img, call):
    """Runs `call(mod)` on both; compares outcomes; checks that `img` is unchanged."""
    before = frame_state(img)
    results = []
    for mod in (model, compiled):
        results.append(outcome(lambda: call(mod)))
        assert_frame_unchanged(img, before)
    assert_same(*results)
    return results


# ---------------------------------------------------------------- strategies

DELETE = type("Delete", (), {"__repr__": lambda self: "DELETE"})()

specials = st.sampled_from([float("nan"), float("inf"), float("-inf"), 1e300, -1e300])
fractions_below_one = st.floats(0.0, 1.0, exclude_max=True)
drawable_floats = st.floats(-1e5, 1e5, allow_nan=False)
drawable_ints = st.integers(-1000, 1000) | st.integers(-100_000, 100_000)


class Strange:
    """An object with no numeric, sequence or colour meaning."""

    def __repr__(self):
        return "Strange()"


class BadStr:
    def __str__(self):
        raise RuntimeError("no text for this label")

    __repr__ = object.__repr__


class BadBool:
    def __bool__(self):
        raise ZeroDivisionError("no truth value")


class NegativeLen:
    def __len__(self):
        return -1


odd_objects = st.sampled_from([None, 0, -1, 1.5, "", "abc", b"xy", (), [], {}, {"a": 1}, Strange(), True])

labels_any = st.one_of(
    st.none(),
    st.text(max_size=6),
    st.integers(),
    st.floats(),
    st.binary(max_size=4),
    st.lists(st.integers(0, 9), max_size=3),
    st.tuples(st.text(max_size=2)),
    st.dictionaries(st.text(max_size=2), st.integers(), max_size=2),
    st.builds(Strange),
    st.builds(BadStr),
    st.sampled_from([np.float64(2.5), np.int32(7), np.array([1, 2]), np.str_("np")]),
)

colour_ints = st.integers(0, 255)
valid_colours = st.one_of(
    st.tuples(colour_ints, colour_ints, colour_ints, colour_ints),
    st.tuples(colour_ints, colour_ints, colour_ints),
    st.lists(colour_ints, min_size=3, max_size=4),
)
colours = st.one_of(
    valid_colours,
    valid_colours,
    st.none(),
    st.sampled_from(["red", "#ff000080", "#0f0", "hsl(120, 50%, 50%)", "not a colour", "", 0, 7, 1.5, (), [], True]),
    st.tuples(st.integers(-300, 300), st.integers(-300, 300), st.integers(-300, 300), st.integers(-300, 300)),
    st.tuples(st.floats(-1e3, 1e3) | specials, colour_ints, colour_ints, colour_ints),
    st.lists(colour_ints, min_size=0, max_size=6).map(tuple),
    st.lists(colour_ints, min_size=3, max_size=4).map(lambda v: np.array(v, dtype=np.uint8)),
    st.sampled_from([(10**30, 0, 0, 0), ("a", "b", "c", "d"), ((1, 2), 3, 4, 5), {"r": 1}, Strange()]),
)

fonts = st.one_of(
    st.none(),
    st.integers(1, 30).map(lambda size: utils.init_font(font_size=size)),
    st.sampled_from([0, "font", Strange(), 12.5]),
)

thicknesses = st.one_of(
    st.none(),
    st.integers(-3, 10),
    st.floats(0, 8, allow_nan=False),
    st.sampled_from(["2", "x", True, False, 10**20, -(10**20), float("nan"), Strange(), (1,)]),
)

switches = st.one_of(st.booleans(), st.none(), st.sampled_from([0, 1, "", "yes", [], [0], BadBool()]))


@st.composite
def instance_edits(draw):
    """A few settings deleted or replaced after construction."""
    values = {
        "show_label": switches,
        "show_roi": switches,
        "default_font": fonts,
        "default_roi_color": colours,
        "default_outline_color": colours,
        "default_outline_thickness": thicknesses,
        "label_color": colours,
    }
    edits = []
    for name in draw(st.lists(st.sampled_from(SETTINGS), max_size=2, unique=True)):
        value = draw(st.just(DELETE) | values[name])
        edits.append((name, value))
    return edits


drawing_constructions = st.fixed_dictionaries(
    {},
    optional={
        "roi_color": st.tuples(colour_ints, colour_ints, colour_ints, colour_ints),
        "outline_color": valid_colours | st.none(),
        "outline_thickness": st.integers(0, 6),
        "show_label": st.booleans(),
        "label_size": st.integers(1, 30),
        "label_color": valid_colours | st.none(),
    },
)

# -- frames

FRAME_DTYPES = [np.int8, np.int16, np.uint16, np.int32, np.int64, np.float16, np.float32, np.float64, np.bool_,
                np.complex64, np.object_]


class FrameSub(np.ndarray):
    pass


def _pixels(draw, shape, dtype=np.uint8):
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    values = rng.integers(0, 256, shape)
    if dtype == np.object_:
        return values.astype(object)
    if np.dtype(dtype).kind == "f" and draw(st.booleans()):
        out = values.astype(dtype) / 255
        out.flat[: min(out.size, 2)] = np.nan
        return out
    return values.astype(dtype)


@st.composite
def frames(draw):
    kind = draw(st.sampled_from(["plain"] * 6 + ["view"] * 4 + ["dtype", "channels", "shape", "not an array"]))
    h, w = draw(st.integers(1, 16)), draw(st.integers(1, 24))
    if kind == "plain":
        return _pixels(draw, (h, w, 3))
    if kind == "view":
        base = _pixels(draw, (h + 2, w + 2, 4))
        view = draw(
            st.sampled_from(
                [
                    lambda b: b[::-1, :, :3],
                    lambda b: b[:, ::-1, 1:],
                    lambda b: b[..., 2::-1],
                    lambda b: b[::2, 1::3, :3],
                    lambda b: b[:, :, :3].transpose(1, 0, 2),
                    lambda b: np.asfortranarray(b[:, :, :3]),
                    lambda b: np.broadcast_to(b[:1, :, :3], (h, w + 2, 3)),
                    lambda b: b[:, :, :3].view(FrameSub),
                    lambda b: b[1:-1, 1:-1, :3].copy(),
                    lambda b: np.lib.stride_tricks.as_strided(b, (h, w, 3), (0, 4, 1)),
                ]
            )
        )(base)
        if draw(st.booleans()):
            view = view.view()
            view.flags.writeable = False
        return view
    if kind == "dtype":
        return _pixels(draw, (h, w, 3), draw(st.sampled_from(FRAME_DTYPES)))
    if kind == "channels":
        return _pixels(draw, (h, w, draw(st.sampled_from([0, 1, 2, 4, 5]))))
    if kind == "shape":
        shape = draw(
            st.sampled_from(
                [(0, w, 3), (h, 0, 3), (0, 0, 3), (h, w), (h,), (), (1, h, w, 3), (h, w, 3, 1), (h, w, 1, 3)]
            )
        )
        return _pixels(draw, shape)
    return draw(
        st.sampled_from(
            [None, 5, "frame", [[[1, 2, 3]]], Strange(), Image.new("RGB", (4, 4)), type("Shaped", (), {"shape": (2, 3)})()]
        )
    )


# -- polygon records

POLY_DTYPES = [np.int64, np.int32, np.int16, np.uint8, np.float64, np.float32, np.float16, np.bool_]


@st.composite
def polygon_values(draw):
    kind = draw(st.sampled_from(["norm", "norm", "pix", "pix", "pix", "edge", "shape", "container", "junk"]))
    n = draw(st.integers(1, 6))
    if kind == "norm":
        pts = draw(st.lists(st.tuples(fractions_below_one, fractions_below_one), min_size=n, max_size=n))
        return np.array(pts, dtype=draw(st.sampled_from([np.float64, np.float32])))
    if kind == "pix":
        value = drawable_ints | drawable_floats
        pts = draw(st.lists(st.tuples(value, value), min_size=n, max_size=n))
        dtype = draw(st.sampled_from(POLY_DTYPES))
        values = np.array(pts, dtype=np.float64)
        if dtype == np.float16:
            # Beyond float16's range a value becomes inf, and inf turns into
            # the most negative int64, which Pillow would walk pixel by pixel.
            values = values.clip(-60000, 60000)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return values.astype(dtype)
    if kind == "edge":
        return np.array(
            draw(
                st.sampled_from(
                    [
                        [[0, 0], [1, 0], [1, 1], [0, 1]],
                        [[0.0, 0.0], [0.99, 0.0], [0.99, 0.99], [0.0, 0.99]],
                        [[-5, -5], [-1, -3], [-4, 0]],
                        [[10.9, -0.5], [30.2, 4.7], [3, 12.9999]],
                        [[0, 0], [30, 0], [0, 30], [0, 0]],
                        [[0.5, 0.5]],
                        [[1.0, 1.0], [1.0, 1.0]],
                    ]
                )
            )
        )
    if kind == "shape":
        # Shapes that fail before anything is drawn: the values may be anything.
        value = drawable_floats | specials | fractions_below_one
        shape = draw(st.sampled_from([(n, 3), (n,), (0, 2), (0,), (n, 1)]))
        flat = draw(st.lists(value, min_size=int(np.prod(shape)), max_size=int(np.prod(shape))))
        return np.array(flat, dtype=np.float64).reshape(shape)
    if kind == "container":
        value = fractions_below_one | drawable_ints
        pts = draw(st.lists(st.lists(value, min_size=2, max_size=2), min_size=n, max_size=n))
        return draw(st.sampled_from([list, tuple]))(pts)
    return draw(
        st.sampled_from(
            [
                None,
                5,
                "abc",
                {"a": 1},
                np.array([["a", "b"], ["c", "d"]]),
                np.array([[1, None], [2, 3]], dtype=object),
                np.array([[1 + 2j, 0], [0, 1]]),
                np.zeros((2, 2, 2)),
                np.array([[0.5, 0.5], [0.2, np.nan]]),
                Strange(),
            ]
        )
    )


class GetlessRecord:
    """Subscriptable like a record, but without `get`."""

    def __init__(self, polygon):
        self.polygon = polygon

    def __getitem__(self, key):
        if key != "polygon":
            raise KeyError(key)
        return self.polygon

    def __repr__(self):
        return f"GetlessRecord({self.polygon!r})"


@st.composite
def roi_records(draw):
    kind = draw(st.sampled_from(["dict"] * 8 + ["no polygon", "getless", "not a mapping"]))
    if kind == "dict":
        record = {"polygon": draw(polygon_values())}
        if draw(st.booleans()):
            record["roi_name"] = draw(labels_any)
        return record
    if kind == "no polygon":
        return {"roi_name": draw(labels_any), "poly": np.zeros((3, 2))}
    if kind == "getless":
        return GetlessRecord(draw(polygon_values()))
    return draw(odd_objects)


@st.composite
def roi_collections(draw):
    kind = draw(st.sampled_from(["list"] * 6 + ["tuple", "once", "odd", "array"]))
    if kind == "odd":
        return draw(st.sampled_from([None, 3, 2.5, {"polygon": np.zeros((3, 2))}, "ab"]))
    records = draw(st.lists(roi_records(), max_size=4))
    if kind == "tuple":
        return tuple(records)
    if kind == "once":
        return Once(records)
    if kind == "array":
        array = np.empty(len(records), dtype=object)
        array[:] = [r if isinstance(r, dict) else {"polygon": r} for r in records]
        return array
    return records


# -- line records

line_numbers = st.one_of(
    fractions_below_one,
    fractions_below_one,
    drawable_ints,
    drawable_floats,
    st.sampled_from([1.0, 1, 0, -0.0, True, False]),
    specials,
    st.builds(np.float32, fractions_below_one),
    st.builds(np.int64, st.integers(-1000, 1000)),
    st.builds(np.uint8, st.integers(0, 255)),
    st.builds(fractions.Fraction, st.integers(-50, 50), st.integers(1, 7)),
    st.builds(decimal.Decimal, st.integers(-500, 500)),
    st.sampled_from([None, "7", 1 + 2j, (1,), Strange()]),
)


@st.composite
def line_points(draw):
    kind = draw(st.sampled_from(["tuple"] * 8 + ["list", "array", "short", "long", "odd"]))
    if kind == "tuple":
        return (draw(line_numbers), draw(line_numbers))
    if kind == "list":
        return [draw(line_numbers), draw(line_numbers)]
    if kind == "array":
        return np.array([draw(fractions_below_one | drawable_floats), draw(fractions_below_one | drawable_floats)])
    if kind == "short":
        return (draw(line_numbers),)
    if kind == "long":
        return (draw(line_numbers), draw(line_numbers), draw(line_numbers))
    return draw(st.sampled_from([None, 4, "ab", "abc", {1: 2, 3: 4}, Strange()]))


@st.composite
def line_records(draw):
    kind = draw(st.sampled_from(["pair"] * 8 + ["list", "short", "long", "odd"]))
    if kind == "pair":
        return (draw(line_points()), draw(line_points()))
    if kind == "list":
        return [draw(line_points()), draw(line_points())]
    if kind == "short":
        return (draw(line_points()),)
    if kind == "long":
        return (draw(line_points()), draw(line_points()), draw(line_points()))
    return draw(odd_objects)


@st.composite
def line_collections(draw):
    kind = draw(st.sampled_from(["list"] * 6 + ["tuple", "once", "array", "odd"]))
    if kind == "odd":
        return draw(st.sampled_from([None, 3, 2.5, "ab", {(0, 0): (1, 1)}]))
    if kind == "array":
        n = draw(st.integers(0, 3))
        values = draw(st.lists(fractions_below_one | drawable_floats, min_size=4 * n, max_size=4 * n))
        shape = draw(st.sampled_from([(n, 2, 2), (n, 4), (n, 2, 3)])) if n else (0, 2, 2)
        flat = np.array(values + [0.5] * (int(np.prod(shape)) - len(values)))
        return flat[: int(np.prod(shape))].reshape(shape)
    records = draw(st.lists(line_records(), max_size=4))
    if kind == "tuple":
        return tuple(records)
    if kind == "once":
        return Once(records)
    return records


def _labels_gen():
    yield "a"


label_collections = st.one_of(
    st.none(),
    st.none(),
    st.lists(labels_any, max_size=5),
    st.lists(labels_any, max_size=5).map(tuple),
    st.text(max_size=4),
    st.dictionaries(st.integers(-1, 4), labels_any, max_size=3),
    st.sampled_from([0, 5, 2.5, Strange(), NegativeLen(), np.array(["x", "y"]), range(3)]),
    st.builds(_labels_gen),
)


# -- call forms


def split_call(draw, names, values):
    """`values` (by parameter name, in order) as positional and keyword arguments."""
    n_positional = draw(st.integers(0, len(names)))
    args = [values[name] for name in names[:n_positional]]
    kwargs = {name: values[name] for name in names[n_positional:] if name in values}
    if draw(st.integers(0, 30)) == 0:
        kwargs["no_such_parameter"] = 1
    return args, kwargs


@st.composite
def optional_arguments(draw, names, strategies):
    """Values of the trailing optional parameters, some left out; a left-out
    parameter before a given one is passed as None so that positions stay."""
    given_names = [name for name in names if draw(st.booleans())]
    values = {}
    if given_names:
        last = names.index(given_names[-1])
        for name in names[: last + 1]:
            values[name] = draw(strategies[name]) if name in given_names else None
    args, kwargs = split_call(draw, names[: len(values)], values)
    return args, kwargs


# ---------------------------------------------------------------- fuzz tests


@FUZZ
@given(
    ctor=drawing_constructions,
    edits=instance_edits(),
    img=frames(),
    rois=roi_collections(),
    optional=optional_arguments(["fill_color", "outline_color"], {"fill_color": colours, "outline_color": colours}),
)
def test_draw_polygon_rois_matches_the_model(model, compiled, ctor, edits, img, rois, optional):
    args, kwargs = optional

    def call(mod):
        viz = make_instance(mod, ctor, edits)
        return viz.draw_polygon_rois(img, fresh(rois), *args, **kwargs)

    differential(model, compiled, img, call)


@FUZZ
@given(
    ctor=drawing_constructions,
    edits=instance_edits(),
    img=frames(),
    lines=line_collections(),
    labels=label_collections,
    optional=optional_arguments(
        ["label_font", "label_color", "line_color", "line_thickness"],
        {"label_font": fonts, "label_color": colours, "line_color": colours, "line_thickness": thicknesses},
    ),
)
def test_draw_line_rois_matches_the_model(model, compiled, ctor, edits, img, lines, labels, optional):
    args, kwargs = optional

    def call(mod):
        viz = make_instance(mod, ctor, edits)
        return viz.draw_line_rois(img, fresh(lines), labels, *args, **kwargs)

    differential(model, compiled, img, call)


class RecordingContext:
    """A drawing context that records what it is asked to draw."""

    def __init__(self, result):
        self.calls = []
        self.result = result

    def polygon(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.result


class RaisingContext:
    def polygon(self, **kwargs):
        raise OSError("context closed")


def _context(kind):
    if kind == "pillow":
        image = Image.new("RGBA", (24, 16), (255, 255, 255, 0))
        return image, ImageDraw.Draw(image, "RGBA")
    if kind == "recording":
        context = RecordingContext(result=Strange())
        return context, context
    if kind == "raising":
        return None, RaisingContext()
    return None, {"none": None, "no polygon": Strange(), "string": "draw"}[kind]


polygon_xy = st.one_of(
    st.lists(drawable_ints, min_size=0, max_size=10),
    st.lists(st.tuples(drawable_floats, drawable_floats), min_size=0, max_size=5),
    st.lists(st.tuples(drawable_ints, drawable_ints), min_size=1, max_size=5).map(lambda v: np.array(v)),
    # No NaN vertices: the primitive hands them to Pillow as they are, and
    # Pillow's outline walks a NaN edge from the most negative integer.
    st.sampled_from([None, 5, "abc", [(1, 2, 3)], [[1, 2], [3]]]),
)
fill_switches = st.one_of(
    st.booleans(),
    st.none(),
    st.sampled_from([0, "", [], "no", [0], np.array([1, 2]), np.array([0]), BadBool(), NegativeLen()]),
)


@FUZZ
@given(
    ctor=drawing_constructions,
    edits=instance_edits(),
    context=st.sampled_from(["pillow"] * 4 + ["recording", "raising", "none", "no polygon", "string"]),
    polygon=polygon_xy,
    optional=optional_arguments(
        ["outline_color", "fill", "fill_color"],
        {"outline_color": colours, "fill": fill_switches, "fill_color": colours},
    ),
)
def test_draw_polygon_primitive_matches_the_model(model, compiled, ctor, edits, context, polygon, optional):
    args, kwargs = optional
    results, drawn = [], []
    for mod in (model, compiled):
        target, draw = _context(context)
        viz = make_instance(mod, ctor, edits)
        result = outcome(lambda: viz._draw_polygon_(draw, polygon, *args, **kwargs))
        if result[0] == "ok":
            assert result[1] is draw, "_draw_polygon_ must hand back the context it was given"
            result = ("ok", None)
        results.append(result)
        if isinstance(target, Image.Image):
            drawn.append(np.array(target))
        elif isinstance(target, RecordingContext):
            drawn.append(repr(target.calls))
    assert_same(*results)
    if len(drawn) == 2:
        assert same_value(drawn[0], drawn[1])


label_sizes = st.one_of(
    st.integers(1, 40),
    st.floats(1, 40),
    st.sampled_from(["12", "x", None, 0, -3, True, float("nan"), float("inf"), 1e300, 10**30, (12,), Strange()]),
)


@FUZZ
@given(
    values=st.fixed_dictionaries(
        {},
        optional={
            "show_roi": switches,
            "roi_color": colours,
            "outline_color": colours,
            "outline_thickness": thicknesses | st.sampled_from([float("inf"), 1e300, "3.5"]),
            "show_label": switches,
            "label_size": label_sizes,
            "label_color": colours,
        },
    ),
    data=st.data(),
)
def test_construction_matches_the_model(model, compiled, values, data):
    names = ["show_roi", "roi_color", "outline_color", "outline_thickness", "show_label", "label_size", "label_color"]
    given_names = [name for name in names if name in values]
    if given_names:
        last = names.index(given_names[-1])
        filled = {name: values.get(name, getattr(model.VizPolygonDraw.__init__, "__defaults__")[i])
                  for i, name in enumerate(names[: last + 1])}
    else:
        filled = {}
    args, kwargs = split_call(data.draw, names[: len(filled)], filled)
    results = []
    for mod in (model, compiled):
        result = outcome(lambda: mod.VizPolygonDraw(*args, **kwargs))
        if result[0] == "ok":
            result = ("ok", list(vars(result[1]).items()))
        results.append(result)
    assert_same(*results)


# ---------------------------------------------------------------- caller code that touches the frame
#
# The drawing loop runs the caller's code: record and label methods,
# coordinate comparisons, put_text.  What it does to the frame after the
# opening must not reach the result (the result is drawn over the frame as it
# was when the call began), and must never make the module read memory that
# the frame no longer owns.


class WritingRecord(dict):
    def __init__(self, frame, action, **items):
        super().__init__(**items)
        self.frame, self.action = frame, action

    def get(self, key, default=None):
        self.action(self.frame)
        return super().get(key, default)


class WritingLabels(list):
    def __init__(self, frame, action):
        super().__init__()
        self.frame, self.action = frame, action

    def __len__(self):
        self.action(self.frame)
        return 0


class WritingNumber(float):
    action = frame = None

    def __gt__(self, other):
        type(self).action(type(self).frame)
        return float(self) > other


def _overwrite(frame):
    frame[...] = 200


def _shrink(frame):
    frame.resize((1, 1, 3), refcheck=False)


def _grow(frame):
    frame.resize((400, 400, 3), refcheck=False)


FRAME_ACTIONS = {"overwrite": _overwrite, "shrink": _shrink, "grow": _grow}


def _polygons_via_get(mod, frame, action):
    record = WritingRecord(frame, action, polygon=np.array([[0.1, 0.1], [0.9, 0.2], [0.5, 0.9]]), roi_name="a")
    return mod.VizPolygonDraw(show_label=True).draw_polygon_rois(frame, [record, record])


def _lines_via_labels(mod, frame, action):
    return mod.VizPolygonDraw().draw_line_rois(frame, [((0.1, 0.2), (0.8, 0.9))], WritingLabels(frame, action))


def _lines_via_comparison(mod, frame, action):
    WritingNumber.frame, WritingNumber.action = frame, staticmethod(action)
    return mod.VizPolygonDraw().draw_line_rois(frame, [((2, 3), (WritingNumber(20.0), 9))], None)


def _polygons_via_put_text(mod, frame, action, monkeypatch):
    real = utils.put_text

    def put_text(**kwargs):
        action(frame)
        return real(**kwargs)

    monkeypatch.setattr(utils, "put_text", put_text)
    polygon = np.array([[2, 2], [30, 3], [12, 20]])
    return mod.VizPolygonDraw(show_label=True).draw_polygon_rois(frame, [{"polygon": polygon, "roi_name": "b"}])


CALLBACKS = {
    "record get": _polygons_via_get,
    "labels len": _lines_via_labels,
    "coordinate comparison": _lines_via_comparison,
}


@pytest.mark.parametrize("action", sorted(FRAME_ACTIONS))
@pytest.mark.parametrize("callback", sorted(CALLBACKS) + ["put_text"])
def test_caller_code_that_changes_the_frame_mid_call(model, compiled, monkeypatch, callback, action):
    results = []
    for mod in (model, compiled):
        rng = np.random.default_rng(3)
        frame = rng.integers(0, 256, (32, 48, 3), dtype=np.uint8)
        if callback == "put_text":
            run = lambda: _polygons_via_put_text(mod, frame, FRAME_ACTIONS[action], monkeypatch)  # noqa: E731
        else:
            run = lambda: CALLBACKS[callback](mod, frame, FRAME_ACTIONS[action])  # noqa: E731
        results.append(outcome(run))
    assert results[0][0] == "ok", results[0]
    assert_same(*results)


# ---------------------------------------------------------------- library errors
#
# The libraries format some of their errors with Python code that they import
# from C, through the `__builtins__` of the calling frame's globals -- the
# module's namespace while a method runs.  OpenCV names an unsupported frame
# dtype this way.


@pytest.mark.parametrize("dtype", FRAME_DTYPES, ids=lambda d: np.dtype(d).name)
@pytest.mark.parametrize(
    "draw",
    [
        lambda viz, img: viz.draw_polygon_rois(img, []),
        lambda viz, img: viz.draw_line_rois(img, [], None),
    ],
    ids=["polygons", "lines"],
)
def test_frame_dtype_errors_read_as_the_models(model, compiled, dtype, draw):
    img = np.zeros((4, 5, 3), dtype)
    differential(model, compiled, img, lambda mod: draw(mod.VizPolygonDraw(), img))


def test_the_namespace_has_the_builtins_of_a_python_module(model, compiled):
    assert vars(compiled)["__builtins__"] is vars(model)["__builtins__"]
