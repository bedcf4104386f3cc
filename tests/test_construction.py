"""Construction: the seven instance settings and the calls into the sibling modules."""

import numpy as np
import pytest

import fakes
from fakes import MISSING, Case
from qelbo_sdk.visualize import palette, utils

# The utils constants as the implementations read them at import.
ROI = utils.DEFAULT_ROI_COLOR
THICK = utils.DEFAULT_ROI_OUTLINE_THICKNESS
SIZE = utils.DEFAULT_LABEL_SIZE
LABEL = utils.DEFAULT_LABEL_COLOR
OUTLINE_CONST = utils.DEFAULT_ROI_OUTLINE_COLOR


def construct(*args, **kwargs):
    def scenario(mod, h):
        return h.recording_class()(*args, **kwargs)

    return scenario


def sibling_events(out):
    return [e for e in out.trace if e[1] == "get_rgba_color" or e[1].startswith("utils")]


def colour_calls(out):
    return [e[2] for e in out.trace if e[0] == "call" and e[1] == "get_rgba_color"]


def expect_colours(*colours):
    def check(out):
        assert colour_calls(out) == [(out.key(c),) for c in colours]

    return check


def expect_font_size(size):
    def check(out):
        assert out.calls("utils.init_font") == [out.args(font_size=size)]

    return check


def expect_attrs(**attrs):
    """The instance's attributes: the seven settings, in order, with these values (keys compared)."""

    def check(out):
        assert list(vars(out.result)) == list(fakes.SETTINGS)
        for name, value in attrs.items():
            assert out.key(getattr(out.result, name)) == out.key(value), name

    return check


def expect_utils_reads(*names):
    def check(out):
        assert out.reads("utils") == list(names)

    return check


def checks(*fns):
    def check(out):
        for fn in fns:
            fn(out)

    return check


def check_defaults(out):
    font = utils.init_font(font_size=int(SIZE))
    assert sibling_events(out) == [
        ("getattr", "utils", "init_font"),
        out.call_event("utils.init_font", font_size=int(SIZE)),
        out.call_event("get_rgba_color", ROI),
        out.call_event("get_rgba_color", ROI),
        out.call_event("get_rgba_color", LABEL),
    ]
    # The instance is written only with the seven settings, in order.
    assert out.trace == [
        out.set_event("show_roi", True),
        out.set_event("show_label", False),
        ("getattr", "utils", "init_font"),
        out.call_event("utils.init_font", font_size=int(SIZE)),
        out.set_event("default_font", font),
        out.call_event("get_rgba_color", ROI),
        out.set_event("default_roi_color", palette.get_rgba_color(ROI)),
        out.call_event("get_rgba_color", ROI),
        out.set_event("default_outline_color", palette.get_rgba_color(ROI)),
        out.set_event("default_outline_thickness", int(THICK)),
        out.call_event("get_rgba_color", LABEL),
        out.set_event("label_color", palette.get_rgba_color(LABEL)),
    ]
    assert out.result.default_font is font
    assert out.result.show_roi is True and out.result.show_label is False


def check_big_thickness(out):
    assert out.result.default_outline_thickness is BIG


BIG = 10**30


class MyInt(int):
    pass


def _seq_colour(mod, h):
    # The outline rule reads items 0..3 of the region colour and adds 10 to
    # the first three, item first and 10 second.
    h.bind("get_rgba_color", h.fn("get_rgba_color", returns="resolved"))
    colour = h.seq([h.num(1, "r"), h.num(2, "g"), h.num(3, "b"), h.num(4, "a")], "colour")
    return h.recording_class()(roi_color=colour, outline_color=None)


def check_seq_colour(out):
    steps = [e for e in out.trace if e[0] in ("getitem", "op")]
    assert steps == [
        ("getitem", "colour1", out.key(0)),
        ("op", "r", "__add__", out.key(10)),
        ("getitem", "colour1", out.key(1)),
        ("op", "g", "__add__", out.key(10)),
        ("getitem", "colour1", out.key(2)),
        ("op", "b", "__add__", out.key(10)),
        ("getitem", "colour1", out.key(3)),
    ]
    outline = [e for e in out.trace if e[0] == "call" and e[1] == "get_rgba_color"][1][2][0]
    assert outline[0] == "list" and [item[1] for item in outline[1]] == ["(r+10)", "(g+10)", "(b+10)", "a"]


def _fake_utils(h, drop=(), **override):
    attrs = dict(
        init_font=h.fn("utils.init_font", returns="FONT"),
        put_text=h.fn("utils.put_text"),
        DEFAULT_ROI_COLOR=(7, 8, 9, 10),
        DEFAULT_ROI_OUTLINE_COLOR=(1, 1, 1, 1),
        DEFAULT_ROI_OUTLINE_THICKNESS="4",
        DEFAULT_LABEL_SIZE=11,
        DEFAULT_LABEL_COLOR=(2, 2, 2, 2),
    )
    attrs.update(override)
    for name in drop:
        del attrs[name]
    h.bind("utils", h.namespace("utils", **attrs))


def _no_init_font(mod, h):
    _fake_utils(h, drop=["init_font"])
    return h.recording_class()(label_size=h.num(5, "size"))


def _int_label_size_traced(mod, h):
    return h.recording_class()(label_size=h.num(9.5, "size"), outline_thickness=h.num(3.7, "thick"))


def check_int_conversions(out):
    ops = [e for e in out.trace if e[0] == "op"]
    assert ops == [("op", "size", "__int__", out.key(None)), ("op", "thick", "__int__", out.key(None))]
    # init_font is looked up before label_size is converted
    kinds = [(e[0], e[1], e[2] if e[0] != "call" else "") for e in out.trace][:5]
    assert kinds[2:5] == [("getattr", "utils", "init_font"), ("op", "size", "__int__"), ("call", "utils.init_font", "")]
    assert out.result.default_outline_thickness == 3 and type(out.result.default_outline_thickness) is int


def _fallbacks_from_rebound_utils(mod, h):
    _fake_utils(h)
    return h.recording_class()(roi_color=None, outline_color=None, outline_thickness=None)


def check_rebound_utils(out):
    assert out.reads("utils") == ["init_font", "DEFAULT_ROI_COLOR", "DEFAULT_ROI_OUTLINE_THICKNESS"]
    assert colour_calls(out) == [(out.key((7, 8, 9, 10)),), (out.key([17, 18, 19, 10]),), (out.key(LABEL),)]
    assert out.calls("utils.init_font") == [out.args(font_size=int(SIZE))]
    assert out.result.default_font == "FONT"
    assert out.result.default_outline_thickness == 4


def _roi_none_default_none(mod, h):
    _fake_utils(h, DEFAULT_ROI_COLOR=None)
    return h.recording_class()(roi_color=None, outline_color=None)


def check_roi_none_default_none(out):
    assert out.reads("utils") == ["init_font", "DEFAULT_ROI_COLOR", "DEFAULT_ROI_OUTLINE_COLOR"]
    assert colour_calls(out) == [(out.key(None),), (out.key((1, 1, 1, 1)),), (out.key(LABEL),)]


def _missing_const(name, **kwargs):
    def scenario(mod, h):
        _fake_utils(h, drop=[name])
        return h.recording_class()(**kwargs)

    return scenario


def _raising_colour(fail_at):
    def scenario(mod, h):
        calls = []

        def colour(c):
            calls.append(c)
            if len(calls) == fail_at:
                raise ValueError(f"no colour {c!r}")
            return ("ok", c)

        h.bind("get_rgba_color", h.fn("get_rgba_color", func=colour))
        return h.recording_class()(roi_color=(1, 2, 3, 4), outline_color=None, label_color="white")

    return scenario


def _raising_font(mod, h):
    _fake_utils(h, init_font=h.fn("utils.init_font", raises=OSError("no font")))
    return h.recording_class()()


def _non_indexable_roi(mod, h):
    h.bind("get_rgba_color", h.fn("get_rgba_color", returns="resolved"))
    return h.recording_class()(roi_color=5, outline_color=None)


def _rebind_between(mod, h):
    # Names are looked up in the module namespace at each construction.
    first = h.recording_class()(roi_color=(1, 2, 3, 4))
    h.bind("get_rgba_color", h.fn("other_get_rgba_color", func=lambda c: ("other", c)))
    second = h.recording_class()(roi_color=(1, 2, 3, 4))
    _fake_utils(h)
    third = h.recording_class()(roi_color=None, outline_thickness=None)
    return [list(vars(o).items()) for o in (first, second, third)]


def check_rebind_between(out):
    labels = [e[1] for e in out.trace if e[0] == "call"]
    assert labels == [
        "utils.init_font", "get_rgba_color", "get_rgba_color", "get_rgba_color",
        "utils.init_font", "other_get_rgba_color", "other_get_rgba_color", "other_get_rgba_color",
        "utils.init_font", "other_get_rgba_color", "other_get_rgba_color", "other_get_rgba_color",
    ]  # fmt: skip
    third = dict(out.result[2])
    assert third["default_font"] == "FONT"
    assert third["default_roi_color"] == ("other", (7, 8, 9, 10))
    assert third["default_outline_thickness"] == 4


def _changed_constants(mod, h):
    # The signature defaults stay those of import; the None fallbacks follow the current constants.
    h.setconst("DEFAULT_ROI_COLOR", (100, 110, 120, 130))
    h.setconst("DEFAULT_ROI_OUTLINE_THICKNESS", 7.9)
    h.setconst("DEFAULT_LABEL_SIZE", 40)
    h.setconst("DEFAULT_LABEL_COLOR", (1, 2, 3, 4))
    cls = h.recording_class()
    a = cls()
    b = cls(roi_color=None, outline_color=None, outline_thickness=None)
    return [list(vars(o).items()) for o in (a, b)]


def check_changed_constants(out):
    assert colour_calls(out) == [
        (out.key(ROI),), (out.key(ROI),), (out.key(LABEL),),
        (out.key((100, 110, 120, 130)),), (out.key([110, 120, 130, 130]),), (out.key(LABEL),),
    ]  # fmt: skip
    assert out.calls("utils.init_font") == [out.args(font_size=int(SIZE))] * 2
    a, b = dict(out.result[0]), dict(out.result[1])
    assert a["default_outline_thickness"] == int(THICK)
    assert b["default_outline_thickness"] == 7


def _missing_unneeded_const(mod, h):
    h.setconst("DEFAULT_ROI_OUTLINE_COLOR", MISSING)
    h.setconst("DEFAULT_LABEL_COLOR", MISSING)
    h.setconst("DEFAULT_LABEL_SIZE", MISSING)
    return h.recording_class()(roi_color=None, outline_color=None)


def _echo_colours(**kwargs):
    def scenario(mod, h):
        h.bind("get_rgba_color", h.fn("get_rgba_color", func=lambda c: c))
        return h.recording_class()(**kwargs)

    return scenario


def _plain_class(*args, **kwargs):
    def scenario(mod, h):
        return mod.VizPolygonDraw(*args, **kwargs)

    return scenario


CASES = [
    Case("defaults", construct(), check=check_defaults),
    Case("defaults-plain-class", _plain_class(), check=expect_colours(ROI, ROI, LABEL)),
    Case(
        "explicit-positional",
        construct(0, (1, 2, 3, 4), (5, 6, 7, 8), 3, "yes", 15, "red"),
        check=checks(
            expect_colours((1, 2, 3, 4), (5, 6, 7, 8), "red"),
            expect_font_size(15),
            expect_attrs(show_roi=0, show_label="yes", default_roi_color=(1, 2, 3, 4), default_outline_thickness=3),
            expect_utils_reads("init_font"),
        ),
    ),
    Case(
        "explicit-keywords",
        construct(label_color="blue", label_size=30, show_label=True, outline_thickness=1, outline_color="#ff0000", roi_color=[1, 2, 3], show_roi=False),
        check=checks(expect_colours([1, 2, 3], "#ff0000", "blue"), expect_font_size(30)),
    ),
    Case("only-roi-color", construct(roi_color=(10, 20, 30, 40)), check=expect_colours((10, 20, 30, 40), ROI, LABEL)),
    Case("outline-rule", construct(roi_color=(10, 20, 30, 40), outline_color=None), check=expect_colours((10, 20, 30, 40), [20, 30, 40, 40], LABEL)),
    Case("outline-rule-no-clamp", construct(roi_color=(250, 0, 128, 255), outline_color=None), check=expect_colours((250, 0, 128, 255), [260, 10, 138, 255], LABEL)),
    Case("outline-rule-list-5", _echo_colours(roi_color=[1, 2, 3, 4, 5], outline_color=None), check=expect_colours([1, 2, 3, 4, 5], [11, 12, 13, 4], LABEL)),
    Case("outline-rule-floats", construct(roi_color=(0.5, 1, 2, 0.25), outline_color=None), check=expect_colours((0.5, 1, 2, 0.25), [10.5, 11, 12, 0.25], LABEL)),
    Case(
        "outline-rule-numpy",
        construct(roi_color=np.array([1, 2, 3, 4], dtype=np.int64), outline_color=None),
        check=lambda out: colour_calls(out)[1] == (out.key([np.int64(11), np.int64(12), np.int64(13), np.int64(4)]),),
    ),
    Case("outline-rule-sequence", _seq_colour, check=check_seq_colour),
    Case(
        "both-none",
        construct(roi_color=None, outline_color=None),
        check=checks(expect_colours(ROI, [ROI[0] + 10, ROI[1] + 10, ROI[2] + 10, ROI[3]], LABEL), expect_utils_reads("init_font", "DEFAULT_ROI_COLOR")),
    ),
    Case("roi-none-outline-given", construct(roi_color=None, outline_color=(9, 9, 9, 9)), check=checks(expect_colours(ROI, (9, 9, 9, 9), LABEL), expect_utils_reads("init_font", "DEFAULT_ROI_COLOR"))),
    Case("both-none-from-rebound-utils", _fallbacks_from_rebound_utils, check=check_rebound_utils),
    Case("roi-none-and-default-none", _roi_none_default_none, check=check_roi_none_default_none),
    Case("three-items-outline-rule", construct(roi_color=(1, 2, 3), outline_color=None), raises=IndexError, check=lambda out: len(colour_calls(out)) == 1),
    Case("name-outline-rule", construct(roi_color="red", outline_color=None), raises=TypeError, check=lambda out: len(colour_calls(out)) == 1),
    Case("non-indexable-outline-rule", _non_indexable_roi, raises=TypeError, match="not subscriptable"),
    Case("thickness-float", construct(outline_thickness=2.9), check=expect_attrs(default_outline_thickness=2)),
    Case("thickness-negative-float", construct(outline_thickness=-2.9), check=expect_attrs(default_outline_thickness=-2)),
    Case("thickness-digits", construct(outline_thickness="7"), check=expect_attrs(default_outline_thickness=7)),
    Case("thickness-digits-spaces", construct(outline_thickness=" 12 "), check=expect_attrs(default_outline_thickness=12)),
    Case("thickness-true", construct(outline_thickness=True), check=expect_attrs(default_outline_thickness=1)),
    Case("thickness-int-subclass", construct(outline_thickness=MyInt(5)), check=expect_attrs(default_outline_thickness=5)),
    Case("thickness-numpy", construct(outline_thickness=np.float32(3.5)), check=expect_attrs(default_outline_thickness=3)),
    Case("thickness-big-int-same-object", construct(outline_thickness=BIG), check=check_big_thickness),
    Case("thickness-zero", construct(outline_thickness=0), check=expect_attrs(default_outline_thickness=0)),
    Case("thickness-none", construct(outline_thickness=None), check=checks(expect_attrs(default_outline_thickness=int(THICK)), expect_utils_reads("init_font", "DEFAULT_ROI_OUTLINE_THICKNESS"))),
    Case("thickness-bad-string", construct(outline_thickness="wide"), raises=ValueError, check=lambda out: len(colour_calls(out)) == 2),
    Case("thickness-list", construct(outline_thickness=[2]), raises=TypeError),
    Case("label-size-float", construct(label_size=12.7), check=expect_font_size(12)),
    Case("label-size-digits", construct(label_size="18"), check=expect_font_size(18)),
    Case("label-size-true", construct(label_size=True), check=expect_font_size(1)),
    Case("label-size-none", construct(label_size=None), raises=TypeError, check=lambda out: out.calls("utils.init_font") == [] and out.reads("utils") == ["init_font"]),
    Case("label-size-bad-string", construct(label_size="big"), raises=ValueError),
    Case("label-size-zero", construct(label_size=0.5), raises=ValueError, match="font size"),
    Case("int-conversions-order", _int_label_size_traced, check=check_int_conversions, real=False),
    Case("label-color-none", construct(label_color=None), check=checks(expect_colours(ROI, ROI, None), expect_attrs(label_color=None))),
    Case("switches-unchanged", construct(show_roi=0, show_label="on"), check=expect_attrs(show_roi=0, show_label="on")),
    Case("switches-none", construct(show_roi=None, show_label=None), check=expect_attrs(show_roi=None, show_label=None)),
    Case("switches-objects", construct(show_roi=[], show_label=np.bool_(True)), check=expect_attrs(show_roi=[], show_label=np.bool_(True))),
    Case("eight-positional", construct(True, ROI, ROI, 2, False, 12, LABEL, "extra"), raises=TypeError, check=lambda out: out.trace == []),
    Case("unknown-keyword", construct(colour=(1, 2, 3, 4)), raises=TypeError, check=lambda out: out.trace == []),
    Case("no-init-font", _no_init_font, raises=AttributeError, check=lambda out: [e for e in out.trace if e[0] == "op"] == []),
    Case("init-font-raises", _raising_font, raises=OSError, match="no font"),
    Case("colour-raises-first", _raising_colour(1), raises=ValueError, check=lambda out: len(colour_calls(out)) == 1),
    Case("colour-raises-outline", _raising_colour(2), raises=ValueError, check=lambda out: colour_calls(out)[1] == (out.key([11, 12, 13, 4]),)),
    Case("colour-raises-label", _raising_colour(3), raises=ValueError, match="'white'"),
    Case("palette-rejects", construct(roi_color="no such colour"), raises=ValueError, match="no such colour"),
    Case("missing-roi-const", _missing_const("DEFAULT_ROI_COLOR", roi_color=None), raises=AttributeError, match="DEFAULT_ROI_COLOR"),
    Case("missing-outline-const", _missing_const("DEFAULT_ROI_OUTLINE_COLOR", outline_color=None, roi_color=None), check=expect_utils_reads("init_font", "DEFAULT_ROI_COLOR")),
    Case("missing-outline-const-needed", lambda mod, h: (_fake_utils(h, DEFAULT_ROI_COLOR=None, drop=["DEFAULT_ROI_OUTLINE_COLOR"]), h.recording_class()(roi_color=None, outline_color=None)), raises=AttributeError),
    Case("missing-thickness-const", _missing_const("DEFAULT_ROI_OUTLINE_THICKNESS", outline_thickness=None), raises=AttributeError, check=lambda out: len(colour_calls(out)) == 2),
    Case("missing-unneeded-consts", _missing_unneeded_const, check=expect_utils_reads("init_font", "DEFAULT_ROI_COLOR")),
    Case("constants-changed-after-import", _changed_constants, check=check_changed_constants),
    Case("rebinding-between-constructions", _rebind_between, check=check_rebind_between),
]


@pytest.mark.parametrize("case", CASES, ids=fakes.ids(CASES))
def test_construct(impl, case):
    case.verify(fakes.run(impl, case.run))


@pytest.mark.compiled
@pytest.mark.parametrize("case", CASES, ids=fakes.ids(CASES))
def test_same_construct(case):
    fakes.compare(case.run)


@pytest.mark.compiled
@pytest.mark.parametrize("case", fakes.real_cases(CASES), ids=fakes.ids(fakes.real_cases(CASES)))
def test_same_construct_real(case):
    fakes.compare(case.run, traced=False)


def test_no_instance_after_failure(impl):
    with pytest.raises(IndexError):
        impl.VizPolygonDraw(roi_color=(1, 2, 3), outline_color=None)


def test_settings_stay_writable(impl):
    obj = impl.VizPolygonDraw()
    obj.default_roi_color = (1, 1, 1, 1)
    obj.extra = 5
    assert list(vars(obj))[-1] == "extra"
    assert obj.default_roi_color == (1, 1, 1, 1)


def test_init_returns_none(impl):
    obj = impl.VizPolygonDraw.__new__(impl.VizPolygonDraw)
    assert impl.VizPolygonDraw.__init__(obj, roi_color=(1, 2, 3, 4)) is None
    assert list(vars(obj)) == list(fakes.SETTINGS)
    # A second __init__ call writes the settings again, in the same order.
    assert impl.VizPolygonDraw.__init__(obj, show_roi=5) is None
    assert obj.show_roi == 5 and list(vars(obj)) == list(fakes.SETTINGS)
