"""Tests of the label font and the kept labels of ``utils``.

Cached labels are compared with labels rendered afresh
(``utils._put_text_uncached``) pixel for pixel; the font search is run
against a stand-in ``fc-match`` and stand-in font directories.
"""

import gc
import io
import math
import os
import stat
import sys
import threading
import warnings
import weakref

import numpy as np
import pytest
from PIL import Image, ImageDraw, ImageFont

from qelbo_sdk.visualize import utils

WHITE = (255, 255, 255, 255)
LAYER_SIZE = (200, 120)

SYSTEM_FACE = utils._system_face()
needs_system_face = pytest.mark.skipif(SYSTEM_FACE is None, reason="no DejaVu, Noto or Liberation Sans installed")
DEJAVU = utils._fontconfig_file("DejaVu Sans") or next(
    (p for p in dict(utils._SYSTEM_FACES)["DejaVu Sans"] if os.path.isfile(p)), None
)
needs_dejavu = pytest.mark.skipif(DEJAVU is None, reason="DejaVu Sans (Debian: fonts-dejavu-core) is not installed")
quiet_glyphs = pytest.mark.filterwarnings("ignore::qelbo_sdk.visualize.utils.MissingGlyphWarning")


def layer_with_region():
    """A layer holding a translucent region and an opaque bar, as labels find it."""
    layer = Image.new("RGBA", LAYER_SIZE, (255, 255, 255, 0))
    draw = ImageDraw.Draw(layer, "RGBA")
    draw.polygon([(10, 10), (190, 20), (150, 110), (20, 100)], fill=(0, 200, 0, 90))
    draw.rectangle((0, 55, 199, 62), fill=(200, 40, 40, 255))
    return layer, draw


def draw_label(put_text, **kwargs):
    layer, draw = layer_with_region()
    put_text(draw=draw, **kwargs)
    return np.array(layer)


# --------------------------------------------------------------------------
# Kept labels give the pixels of labels rendered afresh
# --------------------------------------------------------------------------


def bundled(size):
    return ImageFont.load_default(size=size)


def dejavu(size):
    if DEJAVU is None:
        pytest.skip("DejaVu Sans (Debian: fonts-dejavu-core) is not installed")
    return ImageFont.truetype(DEJAVU, size=size)


FONTS = [pytest.param(bundled, id="bundled"), pytest.param(dejavu, id="dejavu")]
SIZES = [9, 20, 37.5]
TEXTS = [
    pytest.param("Zone 7", id="ascii"),
    pytest.param("Café Zone Süd ß €", id="accented"),
    pytest.param("Зона въезда", id="cyrillic"),
    pytest.param("区域 A", id="cjk"),
    pytest.param("", id="empty"),
    pytest.param("   ", id="spaces"),
    pytest.param("north gate\nlane 2\nÖ", id="multi-line"),
]
POSITIONS = [
    pytest.param((100, 60), id="ints"),
    pytest.param((100.49, 59.5), id="fractions"),
    pytest.param((37.51, 80.25), id="fractions-2"),
    pytest.param((-3.7, 118.2), id="at-an-edge"),
]
STYLES = [
    pytest.param({"show_shadow": True}, id="outline"),
    pytest.param({"show_shadow": False}, id="plain"),
    pytest.param({"show_shadow": True, "show_bg": True, "bg_thickness": -1}, id="outline-box"),
    pytest.param({"show_shadow": False, "show_bg": True, "bg_thickness": 2, "text_color": (30, 60, 250, 140)},
                 id="translucent-ring"),
]


@quiet_glyphs
@pytest.mark.parametrize("style", STYLES)
@pytest.mark.parametrize("pos", POSITIONS)
@pytest.mark.parametrize("text", TEXTS)
@pytest.mark.parametrize("size", SIZES)
@pytest.mark.parametrize("make_font", FONTS)
def test_kept_label_has_the_pixels_of_a_fresh_one(monkeypatch, make_font, size, text, pos, style):
    font = make_font(size)
    kwargs = dict(font=font, pos=pos, large_padding=True, text=text, text_color=WHITE)
    kwargs.update(style)
    fresh = draw_label(utils._put_text_uncached, **kwargs)
    first = draw_label(utils.put_text, **kwargs)
    # The second time the label must come from the cache, not be rendered.
    monkeypatch.setattr(utils, "_render", None)
    again = draw_label(utils.put_text, **kwargs)
    assert np.array_equal(first, fresh)
    assert np.array_equal(again, fresh)


def put_in_turn(put_text, calls):
    layer, draw = layer_with_region()
    for kwargs in calls:
        put_text(draw=draw, **kwargs)
    return np.array(layer)


@pytest.fixture
def size_20():
    return utils.init_font(font_size=20)


def other_face(font):
    """The same size in another face than ``font``'s."""
    if font.getname()[0] == "Aileron":
        return dejavu(font.size)
    return bundled(font.size)


# Each case draws a first label and then one that differs in one thing
# that changes its pixels; a cache keyed on too little would hand back the
# first label's pixels for the second.
CHANGES = [
    pytest.param(lambda f: {"text_color": (255, 0, 0, 255)}, id="colour"),
    pytest.param(lambda f: {"text_color": (255, 255, 255, 120)}, id="alpha"),
    pytest.param(lambda f: {"text": "Zone 8"}, id="text"),
    pytest.param(lambda f: {"show_shadow": False}, id="outline-off"),
    pytest.param(lambda f: {"font": utils.init_font(font_size=21)}, id="size"),
    pytest.param(lambda f: {"font": other_face(f)}, id="face"),
    pytest.param(lambda f: {"font": utils._font.__wrapped__(20, None)}, id="same-face-new-object"),
    pytest.param(lambda f: {"pos": (60.5, 30.5)}, id="position"),
]


@pytest.mark.parametrize("change", CHANGES)
def test_a_label_differing_in_one_thing_is_not_mixed_up(size_20, change):
    base = dict(font=size_20, pos=(100, 60), text="Zone 7", text_color=WHITE, show_shadow=True)
    calls = [base, dict(base, **change(size_20)), base]
    assert np.array_equal(put_in_turn(utils.put_text, calls), put_in_turn(utils._put_text_uncached, calls))


def test_font_mode_of_the_context_is_kept_apart(size_20):
    """A context without antialiasing (fontmode "1") gets its own labels."""
    kwargs = dict(font=size_20, pos=(100, 60), text="Zone 7", text_color=WHITE, show_shadow=True)

    def both(put_text):
        out = []
        for mode in ("L", "1", "L"):
            layer, draw = layer_with_region()
            draw.fontmode = mode
            put_text(draw=draw, **kwargs)
            out.append(np.array(layer))
        return out

    cached, fresh = both(utils.put_text), both(utils._put_text_uncached)
    assert all(np.array_equal(c, f) for c, f in zip(cached, fresh))
    assert not np.array_equal(fresh[0], fresh[1])


def test_labels_in_other_fonts_are_drawn_afresh_and_still_legible():
    """A subclass of the FreeType font may render differently: never kept."""

    class Font(ImageFont.FreeTypeFont):
        pass

    font = Font(io.BytesIO(ImageFont.load_default(size=10).path.getvalue()), 20)
    before = len(utils._LABELS)
    pixels = draw_label(utils.put_text, font=font, pos=(100, 60), text="subclassed font", text_color=WHITE,
                        show_shadow=True)
    assert len(utils._LABELS) == before
    assert np.array_equal(pixels, draw_label(utils._put_text_uncached, font=font, pos=(100, 60),
                                             text="subclassed font", text_color=WHITE, show_shadow=True))


def test_labels_from_threads_have_the_pixels_of_fresh_ones(size_20):
    texts = [f"zone {i}" for i in range(12)] + ["Zone Süd", "Зона"]
    expected = {t: draw_label(utils._put_text_uncached, font=size_20, pos=(100, 60), text=t, text_color=WHITE,
                              show_shadow=True) for t in texts}
    utils._LABELS.clear()
    errors = []

    def work(offset):
        try:
            for i in range(60):
                t = texts[(i + offset) % len(texts)]
                got = draw_label(utils.put_text, font=size_20, pos=(100, 60), text=t, text_color=WHITE,
                                 show_shadow=True)
                if not np.array_equal(got, expected[t]):
                    errors.append(t)
        except Exception as exc:  # reported below
            errors.append(exc)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


# --------------------------------------------------------------------------
# The cache itself
# --------------------------------------------------------------------------


def test_cache_drops_least_recently_used_entries_beyond_its_bound():
    cache = utils._BoundedCache(max_entries=3, max_bytes=10**6)
    for key in "abc":
        cache.put(key, key.upper(), 1)
    assert cache.get("a") == "A"  # now the most recently used
    cache.put("d", "D", 1)
    assert [cache.get(k) for k in "abcd"] == ["A", None, "C", "D"]
    assert len(cache) == 3


@pytest.mark.parametrize(
    "sizes, kept",
    [
        pytest.param([100] * 8, "abcdefgh", id="fits"),
        pytest.param([100] * 9, "bcdefghi", id="bytes-bound-drops-oldest"),
        pytest.param([40, 40] + [100] * 8, "cdefghij", id="drops-as-many-as-needed"),
        pytest.param([10, 101, 10], "ac", id="entry-too-large-is-not-kept"),
    ],
)
def test_cache_is_bounded_in_bytes(sizes, kept):
    cache = utils._BoundedCache(max_entries=100, max_bytes=800)  # an entry up to 100 bytes
    keys = "abcdefghij"[: len(sizes)]
    for key, nbytes in zip(keys, sizes):
        cache.put(key, key, nbytes)
    assert "".join(k for k in keys if cache.get(k) is not None) == kept
    assert cache.nbytes == sum(n for k, n in zip(keys, sizes) if k in kept)


def test_cache_stays_within_bounds_under_threads():
    cache = utils._BoundedCache(max_entries=50, max_bytes=50 * 64)
    barrier = threading.Barrier(8)

    def work(seed):
        rng = np.random.default_rng(seed)
        barrier.wait()
        for _ in range(3000):
            key = int(rng.integers(0, 200))
            if cache.get(key) is None:
                cache.put(key, ("value", key), int(rng.integers(1, 64)))

    threads = [threading.Thread(target=work, args=(s,)) for s in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(cache) <= 50 and cache.nbytes <= 50 * 64
    assert cache.nbytes == sum(entry[1] for entry in cache._entries.values())
    assert all(cache.get(k) == ("value", k) for k in list(cache._entries))


def test_kept_labels_keep_no_callers_font_text_or_colour_alive():
    font = utils._font.__wrapped__(23, None)  # a font object of the caller's own
    text = "".join(["kept ", "label ", "ü"])  # a string object of its own
    colour = tuple([250, 251, 252, 255])
    counts = sys.getrefcount(text), sys.getrefcount(colour)
    for _ in range(2):
        draw_label(utils.put_text, font=font, pos=(100, 60), text=text, text_color=colour, show_shadow=True)
    assert (sys.getrefcount(text), sys.getrefcount(colour)) == counts
    ref = weakref.ref(font)
    del font
    gc.collect()
    assert ref() is None


def test_label_cache_is_bounded_when_every_label_is_new(size_20):
    layer, draw = layer_with_region()
    for i in range(utils._LABELS.max_entries + 50):
        utils.put_text(draw=draw, font=size_20, pos=(100, 60), text=f"label {i}", text_color=WHITE)
    assert len(utils._LABELS) <= utils._LABELS.max_entries
    assert utils._LABELS.nbytes <= utils._LABELS.max_bytes


# --------------------------------------------------------------------------
# Positions outside the frame
# --------------------------------------------------------------------------

FAR_AWAY = [
    (1e30, 60), (100, 1e30), (-1e30, -1e30), (1e300, 1e300), (2**63, 5), (-(2**70), 5),
    (LAYER_SIZE[0] + 200, 60), (100, -150), (math.nan, math.nan), (math.inf, 60), (100, -math.inf),
]


@pytest.mark.parametrize("font_kind", ["freetype", "bitmap"])
@pytest.mark.parametrize("pos", FAR_AWAY, ids=repr)
def test_far_outside_or_not_finite_draws_nothing_and_raises_nothing(size_20, pos, font_kind):
    if font_kind == "freetype":
        font = size_20
    elif hasattr(ImageFont, "load_default_imagefont"):
        font = ImageFont.load_default_imagefont()
    else:
        pytest.skip("this Pillow has no load_default_imagefont (Pillow 10.2 or newer)")
    layer, draw = layer_with_region()
    before = np.array(layer)
    for put_text in (utils.put_text, utils._put_text_uncached):
        put_text(draw=draw, font=font, pos=pos, large_padding=True, text="far", text_color=WHITE,
                 show_shadow=True, show_bg=True, bg_thickness=-1)
    assert np.array_equal(np.array(layer), before)


@pytest.mark.filterwarnings("ignore:invalid value encountered in cast:RuntimeWarning")
def test_drawing_module_with_a_region_at_1e30_draws_no_label(impl):
    frame = np.full((60, 80, 3), 200, np.uint8)
    rois = [{"polygon": np.array([[1e30, 1e30], [1e30, 2e30], [2e30, 1e30]]), "roi_name": "far"}]
    out = impl.VizPolygonDraw(show_label=True).draw_polygon_rois(frame, rois)
    assert np.array_equal(out, impl.VizPolygonDraw(show_label=False).draw_polygon_rois(frame, rois))
    # numpy casts 1e30 to int64 as the CPU converts it: INT64_MIN on x86-64, where the zone lies
    # far off the frame; INT64_MAX on aarch64, where Pillow's drawing of it reaches a corner.
    with np.errstate(invalid="ignore"):
        far_below = int(np.array([1e30]).astype(np.int64)[0]) < 0
    if far_below:
        assert np.array_equal(out, frame)


# --------------------------------------------------------------------------
# Which face init_font takes
# --------------------------------------------------------------------------


@pytest.fixture
def fresh_search(monkeypatch):
    """The font search as if for the first time; the real one afterwards."""
    monkeypatch.setattr(utils, "FONT_PATH", None)
    utils._system_face.cache_clear()
    utils._font.cache_clear()
    yield monkeypatch
    monkeypatch.undo()
    utils._system_face.cache_clear()
    utils._font.cache_clear()


def fake_fc_match(tmp_path, answer):
    """An ``fc-match`` stand-in that prints ``answer`` and logs its arguments."""
    script = tmp_path / "fc-match"
    log = tmp_path / "fc-match.log"
    script.write_text(
        f"#!{sys.executable}\n"
        "import sys\n"
        f"open({str(log)!r}, 'a').write(repr(sys.argv[1:]) + '\\n')\n"
        f"sys.stdout.write({answer!r})\n"
    )
    script.chmod(script.stat().st_mode | stat.S_IEXEC)
    return str(script), log


def face_dirs(tmp_path, present):
    """Stand-in font paths: a copy of the bundled face where ``present``."""
    source = ImageFont.load_default(size=10).path.getvalue()  # the bundled face's bytes
    faces = []
    for family, _ in utils._SYSTEM_FACES:
        path = tmp_path / (family.replace(" ", "") + ".ttf")
        if family in present:
            path.write_bytes(source)
        faces.append((family, (str(tmp_path / "elsewhere" / path.name), str(path))))
    return tuple(faces)


@needs_dejavu
def test_font_path_is_taken_first(fresh_search):
    fresh_search.setattr(utils, "FONT_PATH", DEJAVU)
    font = utils.init_font(font_size=18)
    assert font.path == DEJAVU and font.size == 18
    assert font.getname()[0] == "DejaVu Sans"


def test_font_path_that_cannot_be_loaded_raises_naming_it(fresh_search, tmp_path):
    missing = str(tmp_path / "no such face.ttf")
    fresh_search.setattr(utils, "FONT_PATH", missing)
    with pytest.raises(OSError, match="FONT_PATH") as info:
        utils.init_font(font_size=18)
    assert missing in str(info.value)


def test_font_path_change_takes_effect_at_the_next_call(fresh_search, tmp_path):
    path = tmp_path / "face.ttf"
    path.write_bytes(ImageFont.load_default(size=10).path.getvalue())
    before = utils.init_font(font_size=17)
    fresh_search.setattr(utils, "FONT_PATH", str(path))
    after = utils.init_font(font_size=17)
    assert after is not before and after.path == str(path)
    assert utils.init_font(font_size=17) is after


@pytest.mark.parametrize(
    "answer, present, expected",
    [
        pytest.param("Noto Sans\n{noto}", [], "NotoSans", id="fontconfig-finds-noto"),
        pytest.param("DejaVu Sans,DejaVu Sans Condensed\n{dejavu}", [], "DejaVuSans", id="family-list"),
        pytest.param("Some Other Sans\n{noto}", ["Liberation Sans"], "LiberationSans", id="other-family-refused"),
        pytest.param("Noto Sans\n/no/such/file.ttf", ["Liberation Sans"], "LiberationSans", id="missing-file-refused"),
        pytest.param("", ["Noto Sans", "Liberation Sans"], "NotoSans", id="paths-in-order"),
        pytest.param("", [], None, id="nothing-bundled-face"),
    ],
)
def test_system_faces_are_searched_by_name_then_path(fresh_search, tmp_path, answer, present, expected):
    faces = face_dirs(tmp_path, present)
    # The stand-in answers for every family it is asked about.
    noto, dejavu_file = tmp_path / "fc" / "NotoSans.ttf", tmp_path / "fc" / "DejaVuSans.ttf"
    noto.parent.mkdir()
    for f in (noto, dejavu_file):
        f.write_bytes(ImageFont.load_default(size=10).path.getvalue())
    script, log = fake_fc_match(tmp_path, answer.format(noto=noto, dejavu=dejavu_file))
    fresh_search.setattr(utils, "_FC_MATCH", script)
    fresh_search.setattr(utils, "_SYSTEM_FACES", faces)
    font = utils.init_font(font_size=15)
    if expected is None:
        assert font.getname()[0] == "Aileron" and not isinstance(font.path, str)
    else:
        assert os.path.basename(font.path) == expected + ".ttf"
    # Asked by family name, one argument each, never through a shell.
    asked = [eval(line) for line in log.read_text().splitlines()]  # noqa: S307 - written by the stand-in
    assert asked and all(len(a) == 2 and a[0].startswith("--format=") for a in asked)
    assert asked[0][1] == "DejaVu Sans"


def test_without_fontconfig_the_usual_paths_are_used(fresh_search, tmp_path):
    faces = face_dirs(tmp_path, ["Liberation Sans"])
    fresh_search.setattr(utils, "_FC_MATCH", str(tmp_path / "no-fc-match-here"))
    fresh_search.setattr(utils, "_SYSTEM_FACES", faces)
    assert utils.init_font(font_size=15).path == dict(faces)["Liberation Sans"][1]


@needs_system_face
def test_default_font_is_the_system_face():
    font = utils.init_font(font_size=utils.DEFAULT_LABEL_SIZE)
    assert font.path == SYSTEM_FACE


# --------------------------------------------------------------------------
# Characters the face cannot draw
# --------------------------------------------------------------------------


@pytest.fixture
def no_warnings_yet(monkeypatch):
    monkeypatch.setattr(utils, "_warned", set())


def put(font, text):
    layer = Image.new("RGBA", LAYER_SIZE, (255, 255, 255, 0))
    utils.put_text(draw=ImageDraw.Draw(layer, "RGBA"), font=font, pos=(100, 60), text=text, text_color=WHITE,
                   show_shadow=True)


def test_missing_characters_are_named_once_per_process(no_warnings_yet):
    font = bundled(20)
    with pytest.warns(utils.MissingGlyphWarning) as caught:
        put(font, "Café Zone Süd")
    assert len(caught) == 1
    message = str(caught[0].message)
    for expected in ("'é'", "'ü'", "U+00E9", "Aileron", "utils.FONT_PATH", "--font"):
        assert expected in message
    assert "'C'" not in message and "'Z'" not in message
    # Not again for the same characters, in this label or another one ...
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        put(font, "Café Zone Süd")
        put(bundled(30), "Süd")
    # ... but for a character not named before.
    with pytest.warns(utils.MissingGlyphWarning, match="'ß'"):
        put(font, "Straße")


@pytest.mark.parametrize("text", ["Zone 7", "gate\n2", "  \t", "a\u200db"], ids=repr)
def test_labels_the_face_covers_give_no_warning(no_warnings_yet, text):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        put(bundled(20), text)


@needs_dejavu
@pytest.mark.parametrize(
    "text, missing",
    [
        pytest.param("Café Zone Süd", "", id="accented"),
        pytest.param("Зона въезда", "", id="cyrillic"),
        pytest.param("Ζώνη", "", id="greek"),
        pytest.param("区域 A", "区域", id="cjk"),
    ],
)
def test_dejavu_draws_latin_greek_and_cyrillic(no_warnings_yet, text, missing):
    font = dejavu(20)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        put(font, text)
    named = "".join(ch for w in caught for ch in missing if repr(ch) in str(w.message))
    assert named == missing
    assert len(caught) == (1 if missing else 0)
