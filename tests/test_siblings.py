"""Tests of the pure-Python sibling helpers ``palette`` and ``utils``."""

import math
from fractions import Fraction

import numpy as np
import pytest
from PIL import Image, ImageDraw, ImageFont

from qelbo_sdk.visualize import palette, utils

WHITE = (255, 255, 255, 255)
LAYER_SIZE = (200, 120)  # width, height
CENTRE = (100, 60)


# --------------------------------------------------------------------------
# palette.get_rgba_color
# --------------------------------------------------------------------------

GOOD_COLOURS = [
    # sequences of numbers
    ((0, 200, 0, 90), (0, 200, 0, 90)),
    ([1, 2, 3], (1, 2, 3, 255)),
    ((10, 20, 30), (10, 20, 30, 255)),
    # clamping: the outline derived from a bright colour by adding 10
    ([260, 10, 138, 255], (255, 10, 138, 255)),
    ((-5, 0, 300, -1), (0, 0, 255, 0)),
    ((256, 1000, -1000, 999), (255, 255, 0, 255)),
    # floats are rounded to the nearest integer, then clamped
    ((12.4, 12.6, 0.0, 254.7), (12, 13, 0, 255)),
    ((255.9, -0.4, 0.5, 1.5), (255, 0, 0, 2)),
    ((math.inf, -math.inf, 7.0), (255, 0, 7, 255)),
    ((Fraction(1, 2), Fraction(7, 2), 3), (0, 4, 3, 255)),
    # numpy arrays and scalars
    (np.array([1, 2, 3], dtype=np.uint8), (1, 2, 3, 255)),
    (np.array([10.2, 20.7, 30.0, 40.0]), (10, 21, 30, 40)),
    (np.array([260, -3, 5, 128], dtype=np.int64), (255, 0, 5, 128)),
    ([np.int64(260), np.float32(3.0), np.uint8(7)], (255, 3, 7, 255)),
    # strings
    ("#ff8000", (255, 128, 0, 255)),
    ("#FF800080", (255, 128, 0, 128)),
    ("#f80", (255, 136, 0, 255)),
    ("red", (255, 0, 0, 255)),
    ("White", (255, 255, 255, 255)),
    ("  blue ", (0, 0, 255, 255)),
]


@pytest.mark.parametrize("colour, expected", GOOD_COLOURS, ids=repr)
def test_colour_forms_resolve_to_clamped_int_tuple(colour, expected):
    result = palette.get_rgba_color(colour)
    assert result == expected
    assert type(result) is tuple
    # Plain Python ints, never numpy scalars or floats.
    assert all(type(c) is int for c in result)


def test_input_sequence_is_not_modified():
    colour = [260, -5, 3.6, 40]
    palette.get_rgba_color(colour)
    assert colour == [260, -5, 3.6, 40]


def test_none_is_returned_unchanged():
    assert palette.get_rgba_color(None) is None


BAD_COLOURS = [
    True,
    False,
    5,
    2.5,
    np.float64(3.0),
    "",
    "nope",
    "#12",
    "#ggg",
    "#1234567",
    (1, 2),
    (1, 2, 3, 4, 5),
    [],
    (1, "a", 3),
    (1, None, 3),
    ((1, 2), 3, 4),
    (True, 0, 0),
    (0, 0, 0, False),
    (np.bool_(True), 0, 0),
    (math.nan, 0, 0),
    {"r": 1, "g": 2, "b": 3},
    {1, 2, 3},
    np.zeros((2, 3)),
    np.zeros(0),
    np.array(["1", "2", "3"]),
    b"\x01\x02\x03",
    object(),
]


@pytest.mark.parametrize("bad", BAD_COLOURS, ids=repr)
def test_bad_colours_raise_value_error_naming_the_value(bad):
    with pytest.raises(ValueError) as info:
        palette.get_rgba_color(bad)
    assert repr(bad) in str(info.value)


# --------------------------------------------------------------------------
# utils constants
# --------------------------------------------------------------------------

COLOUR_CONSTANTS = ["DEFAULT_ROI_COLOR", "DEFAULT_ROI_OUTLINE_COLOR", "DEFAULT_LABEL_COLOR"]


@pytest.mark.parametrize("name", COLOUR_CONSTANTS)
def test_colour_constants_are_ready_rgba_int_tuples(name):
    value = getattr(utils, name)
    assert len(value) == 4
    assert all(type(c) is int and 0 <= c <= 255 for c in value)
    assert palette.get_rgba_color(value) == tuple(value)


def test_default_roi_colour_is_translucent_green():
    r, g, b, a = utils.DEFAULT_ROI_COLOR
    assert 0 < a < 255
    assert g > r and g > b


def test_outline_derived_from_default_roi_colour_resolves():
    base = utils.DEFAULT_ROI_COLOR
    derived = [base[0] + 10, base[1] + 10, base[2] + 10, base[3]]
    resolved = palette.get_rgba_color(derived)
    assert resolved == tuple(min(c, 255) for c in derived)


@pytest.mark.parametrize("name", ["DEFAULT_ROI_OUTLINE_THICKNESS", "DEFAULT_LABEL_SIZE"])
def test_size_constants_are_positive_ints(name):
    value = getattr(utils, name)
    assert type(value) is int and value >= 1


def test_default_label_size_makes_a_font():
    font = utils.init_font(font_size=utils.DEFAULT_LABEL_SIZE)
    assert font.size == utils.DEFAULT_LABEL_SIZE


# --------------------------------------------------------------------------
# utils.init_font
# --------------------------------------------------------------------------


@pytest.mark.parametrize("size", [1, 8, 20, 64, np.int64(30), 12.5])
def test_init_font_returns_truetype_font_of_that_size(size):
    font = utils.init_font(font_size=size)
    assert isinstance(font, ImageFont.FreeTypeFont)
    assert font.size == size


def test_larger_size_gives_taller_glyphs():
    heights = []
    for size in (10, 20, 40):
        left, top, right, bottom = utils.init_font(font_size=size).getbbox("Hg")
        heights.append(bottom - top)
    assert heights[0] < heights[1] < heights[2]


def test_init_font_reuses_font_per_size():
    assert utils.init_font(font_size=21) is utils.init_font(font_size=21)
    assert utils.init_font(font_size=21) is not utils.init_font(font_size=22)


@pytest.mark.parametrize("size", [0, -1, 0.5, -math.inf, math.nan])
def test_init_font_rejects_sizes_below_one(size):
    with pytest.raises(ValueError):
        utils.init_font(font_size=size)


@pytest.mark.parametrize("size", ["20", None, True])
def test_init_font_rejects_non_numbers(size):
    with pytest.raises(TypeError):
        utils.init_font(font_size=size)


def test_font_cache_is_bounded():
    maxsize = utils._font.cache_info().maxsize
    assert maxsize is not None
    for size in range(100, 100 + maxsize + 5):
        utils.init_font(font_size=size)
    assert utils._font.cache_info().currsize <= maxsize


# --------------------------------------------------------------------------
# utils.put_text
# --------------------------------------------------------------------------


@pytest.fixture
def font():
    return utils.init_font(font_size=20)


def new_layer():
    layer = Image.new("RGBA", LAYER_SIZE, (255, 255, 255, 0))
    return layer, ImageDraw.Draw(layer, "RGBA")


def label(base_font, /, **changes):
    """Draw one label on a fresh layer and return the layer as an array.

    The base arguments are the eight keywords that a line label uses;
    ``changes`` overrides or adds keywords (``bg_thickness``).
    """
    layer, draw = new_layer()
    kwargs = dict(
        draw=draw,
        font=base_font,
        pos=CENTRE,
        large_padding=True,
        text="Zone 7",
        text_color=WHITE,
        show_shadow=False,
        show_bg=False,
    )
    kwargs.update(changes)
    assert utils.put_text(**kwargs) is None
    return np.array(layer)


def drawn_box(pixels):
    """(left, top, right, bottom) of the pixels with alpha > 0, or None."""
    ys, xs = np.nonzero(pixels[..., 3])
    if xs.size == 0:
        return None
    return int(xs.min()), int(ys.min()), int(xs.max()) + 1, int(ys.max()) + 1


def assert_drawn_only_near(pixels, pos, text, font, margin, stroke_width=0):
    """Something is drawn, and all of it lies in the text's box around pos."""
    box = drawn_box(pixels)
    assert box is not None, "nothing was drawn"
    _, draw = new_layer()
    left, top, right, bottom = draw.textbbox(pos, text, font=font, anchor="mm", stroke_width=stroke_width)
    assert box[0] >= math.floor(left) - margin
    assert box[1] >= math.floor(top) - margin
    assert box[2] <= math.ceil(right) + margin
    assert box[3] <= math.ceil(bottom) + margin
    # The label is centred on pos.
    x, y = float(pos[0]), float(pos[1])
    assert abs((box[0] + box[2]) / 2 - x) <= 2
    assert box[1] < y < box[3]


CALL_FORMS = [
    pytest.param({}, id="eight-keywords"),
    pytest.param({"bg_thickness": -1}, id="nine-keywords"),
]


@pytest.mark.parametrize("extra", CALL_FORMS)
@pytest.mark.parametrize("show_shadow", [True, False])
def test_both_call_forms_draw_the_label_at_pos(font, extra, show_shadow):
    pixels = label(font, show_shadow=show_shadow, **extra)
    outline = utils._outline_width(font) if show_shadow else 0
    assert_drawn_only_near(pixels, CENTRE, "Zone 7", font, margin=1, stroke_width=outline)
    # The glyphs themselves are opaque white.
    assert ((pixels[..., 3] == 255) & (pixels[..., :3].min(axis=2) == 255)).any()


POSITIONS = [
    pytest.param((100, 60), id="ints"),
    pytest.param((37, 20), id="off-centre"),
    pytest.param((100.4, 59.6), id="floats"),
    pytest.param((np.float64(100.4), np.float32(59.6)), id="numpy-floats"),
    pytest.param((np.int64(150), np.int64(90)), id="numpy-ints"),
    pytest.param(np.array([120.0, 40.0]), id="numpy-array"),
]


@pytest.mark.parametrize("pos", POSITIONS)
def test_label_is_centred_on_any_numeric_pos(font, pos):
    pixels = label(font, pos=pos)
    assert_drawn_only_near(pixels, pos, "Zone 7", font, margin=1)


def test_numpy_pos_draws_same_pixels_as_python_floats(font):
    as_numpy = label(font, pos=(np.float64(100.4), np.float32(59.75)))
    as_python = label(font, pos=(100.4, 59.75))
    assert np.array_equal(as_numpy, as_python)


@pytest.mark.parametrize(
    "pos",
    [(-6400, -4800), (-12800.0, 5), (1e9, 1e9), (5, 2**40), (math.nan, 60), (100, math.inf)],
    ids=repr,
)
def test_pos_far_outside_or_not_finite_draws_nothing(font, pos):
    pixels = label(font, pos=pos, show_shadow=True, show_bg=True)
    assert drawn_box(pixels) is None


EDGE_POSITIONS = [
    pytest.param((0, 0), id="top-left-corner"),
    pytest.param((LAYER_SIZE[0], LAYER_SIZE[1]), id="bottom-right-corner"),
    pytest.param((3, 60), id="left-edge"),
    pytest.param((LAYER_SIZE[0] - 2, 60), id="right-edge"),
    pytest.param((100, -4), id="just-above"),
    pytest.param((100, LAYER_SIZE[1] + 3), id="just-below"),
    pytest.param((-20, 60.4), id="centre-outside-left"),
]


@pytest.mark.parametrize("boxed", [False, True], ids=["text", "boxed"])
@pytest.mark.parametrize("pos", EDGE_POSITIONS)
def test_label_running_off_an_edge_moves_inside_whole(font, pos, boxed):
    """Near an edge the label is drawn whole, the same pixels as in the middle."""
    extra = dict(show_shadow=True, show_bg=boxed)
    inside = label(font, **extra)
    pixels = label(font, pos=pos, **extra)
    box, middle = drawn_box(pixels), drawn_box(inside)
    assert box is not None
    assert 0 <= box[0] and 0 <= box[1] and box[2] <= LAYER_SIZE[0] and box[3] <= LAYER_SIZE[1]
    crop = lambda p, b: p[b[1] : b[3], b[0] : b[2]]  # noqa: E731
    assert np.array_equal(crop(pixels, box), crop(inside, middle))
    # It moved no further than needed: it touches the edge it ran off.
    x, y = pos
    if x < LAYER_SIZE[0] / 4:
        assert box[0] <= 2
    if x > LAYER_SIZE[0] * 3 / 4:
        assert box[2] >= LAYER_SIZE[0] - 2
    if y < LAYER_SIZE[1] / 4:
        assert box[1] <= 2
    if y > LAYER_SIZE[1] * 3 / 4:
        assert box[3] >= LAYER_SIZE[1] - 2


def test_label_wider_than_the_layer_keeps_its_start(font):
    text = "a label far wider than the whole layer"
    layer = Image.new("RGBA", (60, 40), (255, 255, 255, 0))
    draw = ImageDraw.Draw(layer, "RGBA")
    utils.put_text(draw=draw, font=font, pos=(55, 20), text=text, text_color=WHITE, show_shadow=True)
    wide = Image.new("RGBA", (600, 40), (255, 255, 255, 0))
    utils.put_text(draw=ImageDraw.Draw(wide, "RGBA"), font=font, pos=(300, 20), text=text,
                   text_color=WHITE, show_shadow=True)
    # The start of the text is at the left edge, the rest is cut off at the right.
    first = drawn_box(np.array(layer))[0]
    assert first <= 1
    start = drawn_box(np.array(wide))[0] - first
    assert np.array_equal(np.array(layer), np.array(wide)[:, start : start + 60])


@pytest.mark.parametrize("text", [None, ""], ids=repr)
def test_no_text_draws_nothing(font, text):
    pixels = label(font, text=text, show_shadow=True, show_bg=True)
    assert drawn_box(pixels) is None


@pytest.mark.parametrize("text", ["Zone 7", "a\nb", 42, 3.5, -1, np.int64(12)], ids=repr)
def test_any_text_is_drawn_around_pos(font, text):
    pixels = label(font, text=text)
    assert_drawn_only_near(pixels, CENTRE, str(text), font, margin=1)


class Named:
    def __str__(self):
        return "gate"


EQUIVALENT_CALLS = [
    pytest.param({"text": 42}, {"text": "42"}, id="int-text-is-str"),
    pytest.param({"text": 3.5}, {"text": "3.5"}, id="float-text-is-str"),
    pytest.param({"text": Named()}, {"text": "gate"}, id="object-text-is-str"),
    pytest.param({"text_color": "#ff0000"}, {"text_color": (255, 0, 0, 255)}, id="hex-colour"),
    pytest.param({"text_color": "red"}, {"text_color": (255, 0, 0, 255)}, id="named-colour"),
    pytest.param(
        {"text_color": [260, -4, 0]}, {"text_color": (255, 0, 0, 255)}, id="clamped-colour"
    ),
    pytest.param(
        {"text_color": np.array([255, 0, 0])}, {"text_color": (255, 0, 0, 255)}, id="numpy-colour"
    ),
    pytest.param(
        {"show_bg": True, "bg_thickness": 0}, {"show_bg": False}, id="zero-bg-thickness-no-box"
    ),
    pytest.param({"bg_thickness": 5}, {}, id="bg-thickness-ignored-without-bg"),
    pytest.param({"large_padding": False}, {"large_padding": True}, id="padding-only-affects-box"),
    pytest.param(
        {"font": None},
        {"font": utils.init_font(font_size=utils.DEFAULT_LABEL_SIZE)},
        id="font-none-is-default",
    ),
]


@pytest.mark.parametrize("one, other", EQUIVALENT_CALLS)
def test_equivalent_calls_draw_identical_layers(font, one, other):
    a = label(font, **one)
    b = label(font, **other)
    assert drawn_box(a) is not None
    assert np.array_equal(a, b)


def test_text_colour_is_used_for_glyphs(font):
    pixels = label(font, text_color=(255, 0, 0, 255))
    opaque = pixels[pixels[..., 3] == 255]
    assert len(opaque) > 0
    assert (opaque[:, :3] == (255, 0, 0)).all()


def test_translucent_text_colour_keeps_its_alpha(font):
    pixels = label(font, text_color=(255, 255, 255, 100))
    assert pixels[..., 3].max() == 100


def test_none_text_colour_draws_nothing(font):
    pixels = label(font, text_color=None, show_shadow=True, show_bg=True)
    assert drawn_box(pixels) is None


def test_bad_text_colour_raises(font):
    layer, draw = new_layer()
    with pytest.raises(ValueError):
        utils.put_text(draw=draw, font=font, pos=CENTRE, text="x", text_color="nope")


@pytest.mark.parametrize("size", [10, 20, 48])
def test_shadow_is_a_dark_outline_around_the_glyphs_sized_with_the_font(size):
    font = utils.init_font(font_size=size)
    plain = label(font, show_shadow=False)
    outlined = label(font, show_shadow=True)
    left, top, right, bottom = drawn_box(plain)
    o_left, o_top, o_right, o_bottom = drawn_box(outlined)
    # The outline reaches past the glyphs on every side by about the same width ...
    grown = [left - o_left, top - o_top, o_right - right, o_bottom - bottom]
    assert min(grown) >= 1 and max(grown) - min(grown) <= 2
    assert max(grown) >= size // 14
    dark = (outlined[..., 3] == 255) & (outlined[..., :3].max(axis=2) == 0)
    assert dark.any()
    assert not ((plain[..., 3] > 0) & (plain[..., :3].max(axis=2) == 0)).any()
    # ... and the text itself stays on top of it, in its own colour.
    assert ((outlined[..., 3] == 255) & (outlined[..., :3].min(axis=2) == 255)).any()
    # Every glyph pixel of the plain label is covered by the outlined one.
    assert (outlined[..., 3][plain[..., 3] > 0] > 0).all()


@pytest.mark.parametrize("extra", CALL_FORMS)
def test_filled_background_box_surrounds_text(font, extra):
    pixels = label(font, show_bg=True, large_padding=False, **extra)
    box = drawn_box(pixels)
    _, draw = new_layer()
    t_left, t_top, t_right, t_bottom = draw.textbbox(CENTRE, "Zone 7", font=font, anchor="mm")
    # The box reaches past the text on every side ...
    assert box[0] < t_left and box[1] < t_top and box[2] > t_right and box[3] > t_bottom
    # ... is solid ...
    inside = pixels[box[1] : box[3], box[0] : box[2]]
    assert (inside[..., 3] > 0).all()
    # ... and does not hide the text, drawn in front of it.
    assert ((inside[..., 3] == 255) & (inside[..., :3].min(axis=2) == 255)).any()


def test_large_padding_gives_larger_background(font):
    small = drawn_box(label(font, show_bg=True, large_padding=False))
    large = drawn_box(label(font, show_bg=True, large_padding=True))
    assert large[0] < small[0] and large[1] < small[1]
    assert large[2] > small[2] and large[3] > small[3]


def test_outline_background_leaves_gap_inside(font):
    width = 3
    pixels = label(font, show_bg=True, large_padding=True, bg_thickness=width)
    left, top, right, bottom = drawn_box(pixels)
    alpha = pixels[..., 3]
    # The border is solid for its whole width on all four sides ...
    assert (alpha[top : top + width, left:right] > 0).all()
    assert (alpha[bottom - width : bottom, left:right] > 0).all()
    assert (alpha[top:bottom, left : left + width] > 0).all()
    assert (alpha[top:bottom, right - width : right] > 0).all()
    # ... and the ring just inside it is transparent, unlike a filled box.
    assert (alpha[top + width, left + width : right - width] == 0).all()
    filled = label(font, show_bg=True, large_padding=True, bg_thickness=-1)
    assert drawn_box(filled) == (left, top, right, bottom)
    assert (filled[top + width, left + width : right - width, 3] > 0).all()
