"""Default settings, label font and label drawing for the visualisation package.

This is one of the package's own sibling helpers of the compiled
``viz_roi`` drawing module. It supplies:

* the ``DEFAULT_*`` display settings that the drawing class uses as its
  constructor defaults;
* :data:`FONT_PATH`, the user's choice of label face, and
  :func:`init_font`, the label font: that face, else a well-known face with
  wide coverage installed on the system, else Pillow's bundled face;
* :func:`put_text`, which writes one label on a Pillow ``ImageDraw.Draw``
  opened in mode ``"RGBA"`` on a transparent overlay layer. It runs once
  per region per video frame, so a label that comes back frame after frame
  is rendered once and afterwards only blended.
"""

from __future__ import annotations

import collections
import functools
import math
import numbers
import os
import subprocess
import threading
import unicodedata
import warnings
import weakref

from PIL import Image, ImageDraw, ImageFont

from . import _labels, palette

__all__ = [
    "DEFAULT_ROI_COLOR",
    "DEFAULT_ROI_OUTLINE_COLOR",
    "DEFAULT_ROI_OUTLINE_THICKNESS",
    "DEFAULT_LABEL_SIZE",
    "DEFAULT_LABEL_COLOR",
    "FONT_PATH",
    "MissingGlyphWarning",
    "init_font",
    "put_text",
]

# Region fill: a translucent green. Kept as a 4-tuple of ints because an
# outline colour may be derived from it by adding 10 to its first three
# items (the result, up to 265, is clamped by palette.get_rgba_color).
DEFAULT_ROI_COLOR = (0, 200, 0, 90)
# Region outline when there is no region colour to derive one from.
DEFAULT_ROI_OUTLINE_COLOR = (0, 255, 0, 255)
# Line width in pixels for outlines and line regions.
DEFAULT_ROI_OUTLINE_THICKNESS = 2
# Label font size in pixels; readable on a 1080p frame.
DEFAULT_LABEL_SIZE = 20
# Label text colour: opaque white.
DEFAULT_LABEL_COLOR = (255, 255, 255, 255)

#: The label face that :func:`init_font` loads before any other: the path
#: of a TrueType or OpenType font file (or a file name that Pillow finds
#: in the system's font directories). ``None`` (the default) means the
#: first well-known face installed on the system, see :data:`_SYSTEM_FACES`.
#: The command line's ``--font`` sets it. Fonts made before a change keep
#: their face; the next :func:`init_font` call reads the new value.
FONT_PATH: str | None = None


class MissingGlyphWarning(UserWarning):
    """A label holds characters that its font cannot draw (they show as boxes)."""


# Label layout, in pixels.
_SMALL_PADDING = 2  # gap between the text and the edge of its background box
_LARGE_PADDING = 6  # the same when large_padding is asked for
_OUTLINE_RGB = (0, 0, 0)  # outline around the glyphs; its alpha follows the text's alpha
_OUTLINE_PER_PIXEL_OF_SIZE = 0.08  # outline width per pixel of font size (at least 1)
_BG_FILL = (0, 0, 0, 160)  # filled background box: translucent black

# Enough for every label size a process realistically uses, while a caller
# that sweeps through sizes cannot make the cache grow without limit.
_FONT_CACHE_SIZE = 32

# --------------------------------------------------------------------------
# The label font
# --------------------------------------------------------------------------

# Well-known faces with wide coverage (Latin, Greek, Cyrillic), best first:
# the family name that fontconfig knows, and where the usual packages put
# the regular face (Debian/Ubuntu, Fedora, Arch, openSUSE, macOS with
# Homebrew or by hand).
_SYSTEM_FACES = (
    (
        "DejaVu Sans",
        (
            "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
            "/usr/share/fonts/dejavu-sans-fonts/DejaVuSans.ttf",
            "/usr/share/fonts/dejavu/DejaVuSans.ttf",
            "/usr/share/fonts/TTF/DejaVuSans.ttf",
            "/usr/share/fonts/truetype/DejaVuSans.ttf",
            "/usr/local/share/fonts/DejaVuSans.ttf",
            "/Library/Fonts/DejaVuSans.ttf",
        ),
    ),
    (
        "Noto Sans",
        (
            "/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf",
            "/usr/share/fonts/google-noto/NotoSans-Regular.ttf",
            "/usr/share/fonts/noto/NotoSans-Regular.ttf",
            "/usr/share/fonts/TTF/NotoSans-Regular.ttf",
            "/usr/share/fonts/truetype/NotoSans-Regular.ttf",
            "/usr/local/share/fonts/NotoSans-Regular.ttf",
            "/Library/Fonts/NotoSans-Regular.ttf",
        ),
    ),
    (
        "Liberation Sans",
        (
            "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf",
            "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf",
            "/usr/share/fonts/liberation-sans/LiberationSans-Regular.ttf",
            "/usr/share/fonts/liberation/LiberationSans-Regular.ttf",
            "/usr/share/fonts/TTF/LiberationSans-Regular.ttf",
            "/usr/local/share/fonts/LiberationSans-Regular.ttf",
            "/Library/Fonts/LiberationSans-Regular.ttf",
        ),
    ),
)
# fontconfig's matcher; asked by family name, with an argument list.
_FC_MATCH = "fc-match"
_FC_TIMEOUT = 10  # seconds


def _fontconfig_file(family: str) -> str | None:
    """The file of ``family``'s regular face as fontconfig knows it, or None.

    ``fc-match`` always answers with its best match, which is some other
    family when ``family`` is not installed; only an answer of that family
    counts. No fontconfig on the machine, or one that fails, is None.
    """
    try:
        result = subprocess.run(
            [_FC_MATCH, "--format=%{family}\n%{file}", family],
            stdin=subprocess.DEVNULL,
            capture_output=True,
            timeout=_FC_TIMEOUT,
            check=False,
        )
    except (OSError, subprocess.SubprocessError):
        return None
    if result.returncode != 0:
        return None
    families, _, path = os.fsdecode(result.stdout).partition("\n")
    if family.casefold() not in (name.strip().casefold() for name in families.split(",")):
        return None
    path = path.strip()
    return path if path and os.path.isfile(path) else None


@functools.lru_cache(maxsize=1)
def _system_face() -> str | None:
    """The path of the first well-known face installed here, or None.

    Searched once per process: each family through fontconfig, then at
    its usual paths.
    """
    for family, paths in _SYSTEM_FACES:
        found = _fontconfig_file(family)
        if found is None:
            found = next((p for p in paths if os.path.isfile(p)), None)
        if found is not None:
            return found
    return None


@functools.lru_cache(maxsize=_FONT_CACHE_SIZE, typed=True)
def _font(font_size, font_path):
    if font_path is not None:
        try:
            return ImageFont.truetype(font_path, size=font_size)
        except OSError as exc:
            raise OSError(f"cannot load the label face utils.FONT_PATH = {font_path!r}: {exc}") from exc
    path = _system_face()
    if path is not None:
        try:
            return ImageFont.truetype(path, size=font_size)
        except OSError:
            pass  # an unreadable system face: the bundled one still works
    return ImageFont.load_default(size=font_size)


def init_font(font_size: float = DEFAULT_LABEL_SIZE) -> ImageFont.FreeTypeFont:
    """Return the label font at ``font_size`` pixels.

    The face is the first of:

    1. :data:`FONT_PATH`, when set (a face that cannot be loaded raises
       :class:`OSError` naming it);
    2. the first installed of DejaVu Sans, Noto Sans and Liberation Sans,
       found by family name through fontconfig (``fc-match``) where it is
       installed, else at the usual paths;
    3. Pillow's bundled face (Latin letters without accents only).

    ``font_size`` is a real number of at least 1 (ints in practice; Pillow
    also renders fractional sizes). A size below 1, or NaN, raises
    :class:`ValueError`; a value that is not a number (a string, a
    boolean) raises :class:`TypeError`.

    Fonts are cached per size and face (at most ``_FONT_CACHE_SIZE``,
    least recently used dropped first), so constructing many drawing
    objects with the same size shares one font object. Font objects are
    only read when drawing, so sharing them is safe.
    """
    if isinstance(font_size, bool) or not isinstance(font_size, numbers.Real):
        raise TypeError(f"font size must be a number, got {font_size!r}")
    if not font_size >= 1:  # also catches NaN
        raise ValueError(f"font size must be at least 1, got {font_size!r}")
    return _font(font_size, FONT_PATH)


# --------------------------------------------------------------------------
# Caches
# --------------------------------------------------------------------------


class _BoundedCache:
    """A least-recently-used mapping bounded in entries and in bytes; thread-safe.

    Values are never None. A value larger than an eighth of the byte
    bound is not kept, so one huge label cannot empty the cache.
    """

    def __init__(self, max_entries: int, max_bytes: int):
        self.max_entries = max_entries
        self.max_bytes = max_bytes
        self._entries: collections.OrderedDict = collections.OrderedDict()
        self._bytes = 0
        self._lock = threading.Lock()

    def get(self, key):
        with self._lock:
            entry = self._entries.get(key)
            if entry is None:
                return None
            self._entries.move_to_end(key)
            return entry[0]

    def put(self, key, value, nbytes: int) -> None:
        if nbytes > self.max_bytes // 8:
            return
        with self._lock:
            old = self._entries.pop(key, None)
            if old is not None:
                self._bytes -= old[1]
            self._entries[key] = (value, nbytes)
            self._bytes += nbytes
            while len(self._entries) > self.max_entries or self._bytes > self.max_bytes:
                _, (_, dropped) = self._entries.popitem(last=False)
                self._bytes -= dropped

    def clear(self) -> None:
        with self._lock:
            self._entries.clear()
            self._bytes = 0

    def __len__(self) -> int:
        return len(self._entries)

    @property
    def nbytes(self) -> int:
        return self._bytes


# Rendered labels: (font, its core face, size, text, font mode of the
# context, outline or not, colour) -> (RGBA patch, where it goes, the text
# box, the patch's bytes). Labels sit on whole pixels, so the position is
# not part of it. A label of size 20 takes about 12 KB; the bounds hold the
# labels of any realistic scene (a few hundred) many times over.
_LABELS = _BoundedCache(max_entries=2048, max_bytes=16 << 20)
# (font, core face, character, mode) -> whether the face draws it.
_COVERAGE = _BoundedCache(max_entries=8192, max_bytes=8192)
# Whether a font is a variable face, whose rendering can change in place.
_VARIABLE: weakref.WeakKeyDictionary = weakref.WeakKeyDictionary()
_VARIABLE_LOCK = threading.Lock()


def _is_variable(font) -> bool:
    try:
        return _VARIABLE[font]
    except KeyError:
        pass
    try:
        font.font.getvaraxes()
    except OSError:  # FreeType's answer for a face without variations
        variable = False
    except Exception:
        variable = True
    else:
        variable = True
    with _VARIABLE_LOCK:
        _VARIABLE[font] = variable
    return variable


# --------------------------------------------------------------------------
# Characters the face cannot draw
# --------------------------------------------------------------------------

# A code point that no face covers (the last private-use one): what the
# face draws for it is its "missing glyph" box.
_NO_GLYPH = "\U0010fffd"
_SKIPPED_CATEGORIES = ("Cc", "Cf", "Cs", "Zl", "Zp")
_warned: set = set()
_WARNED_MAX = 4096
_warned_lock = threading.Lock()


def _ink(font, text: str, mode: str):
    left, top, right, bottom = font.getbbox(text, mode)
    canvas = Image.new("L", (max(1, right - left), max(1, bottom - top)), 0)
    pen = ImageDraw.Draw(canvas)
    pen.fontmode = mode
    pen.text((-left, -top), text, fill=255, font=font)
    return (left, top, right, bottom), canvas.tobytes()


def _draws(font, ch: str, mode: str) -> bool:
    """Whether ``font`` has a glyph for ``ch``: it draws something else than its box."""
    ref, core = weakref.ref(font), font.font
    key = (ref, core, ch, mode)
    known = _COVERAGE.get(key)
    if known is not None:
        return known
    box = _COVERAGE.get((ref, core, _NO_GLYPH, mode))
    if box is None:
        box = _ink(font, _NO_GLYPH, mode)
        if not any(box[1]):
            box = ()  # an empty box: missing glyphs do not show
        _COVERAGE.put((ref, core, _NO_GLYPH, mode), box, 1)
    drawn = not box or _ink(font, ch, mode) != box
    _COVERAGE.put(key, drawn, 1)
    return drawn


def _warn_missing(draw, font, text: str, mode: str) -> None:
    """Warn, once per face and character, of characters ``font`` cannot draw."""
    missing = []
    for ch in dict.fromkeys(text):
        if ch.isspace() or unicodedata.category(ch) in _SKIPPED_CATEGORIES:
            continue
        if not _draws(font, ch, mode):
            missing.append(ch)
    if not missing:
        return
    name = " ".join(n for n in font.getname() if n) or "the label font"
    with _warned_lock:
        new = [ch for ch in missing if (name, ch) not in _warned]
        if len(_warned) < _WARNED_MAX:
            _warned.update((name, ch) for ch in new)
    if not new:
        return
    chars = ", ".join(f"{ch!r} (U+{ord(ch):04X})" for ch in new)
    # A warning runs the process's warning handlers: the whole layer first.
    _labels.whole(draw)
    warnings.warn(
        f"the label font {name!r} cannot draw {chars} in the label {text!r}; they show as "
        "boxes. Choose a face that covers them: set qelbo_sdk.visualize.utils.FONT_PATH to "
        "its font file before the drawing object is made, or pass --font on the command line.",
        MissingGlyphWarning,
        stacklevel=5,
    )


# --------------------------------------------------------------------------
# Labels
# --------------------------------------------------------------------------


# Resolved label colours, for tuples of ints (which cannot change): the
# same colour comes back on every call. Keys and values are copies, so
# that no caller's object is kept alive.
_COLOURS: dict = {}
_COLOURS_MAX = 64


def _rgba(colour):
    if type(colour) is not tuple:
        return palette.get_rgba_color(colour)
    resolve = palette.get_rgba_color
    key = (resolve, colour, tuple(map(type, colour)))
    resolved = _COLOURS.get(key)
    if resolved is None:
        resolved = resolve(colour)
        if resolved is not None and all(type(c) is int for c in colour):
            if len(_COLOURS) >= _COLOURS_MAX:
                _COLOURS.clear()
            resolved = (*resolved,)
            _COLOURS[(resolve, (*colour,), key[2])] = resolved
    return resolved


def _outline_width(font) -> int:
    return max(1, round(float(font.size) * _OUTLINE_PER_PIXEL_OF_SIZE))


def _render(draw, font, text, mode, outlined, color):
    """The label centred on (0, 0), as a small RGBA patch ready to composite.

    Returns ``(patch, left, top, width, height, box, data)``: the patch's
    core image (None when it has no ink), where its top left corner goes,
    its size, the box of the text with its outline, in whole pixels (left,
    top, right, bottom), all relative to the label's position, and the
    patch's pixels as bytes (for ``_labels.blend``).
    """
    _warn_missing(draw, font, text, mode)
    width = _outline_width(font) if outlined else 0
    t_left, t_top, t_right, t_bottom = draw.textbbox((0, 0), text, font=font, anchor="mm", stroke_width=width)
    box = (math.floor(t_left), math.floor(t_top), math.ceil(t_right), math.ceil(t_bottom))
    # One spare pixel on each side for antialiasing that strays.
    left, top, right, bottom = box[0] - 1, box[1] - 1, box[2] + 1, box[3] + 1
    outline = _OUTLINE_RGB + (color[3],) if width else None
    # Transparent in the colour that its edges blend towards.
    patch = Image.new("RGBA", (right - left, bottom - top), (outline or color)[:3] + (0,))
    pen = ImageDraw.Draw(patch, "RGBA")
    pen.fontmode = mode
    pen.text((-left, -top), text, fill=color, font=font, anchor="mm", stroke_width=width, stroke_fill=outline)
    # Only the part with ink is blended.
    ink = patch.getchannel("A").getbbox()
    if ink is None:
        return None, left, top, 0, 0, box, b""
    patch = patch.crop(ink)
    return patch.im, left + ink[0], top + ink[1], ink[2] - ink[0], ink[3] - ink[1], box, patch.tobytes()


_alpha_composite = Image.core.alpha_composite


def _fit(start, end, size):
    """The shift that moves [start, end) inside [0, size), start first."""
    if end > size:
        shift = size - end
        return shift if start + shift >= 0 else -start
    return -start if start < 0 else 0


def _draw_label(draw, font, pos, large_padding, text, text_color, show_shadow, show_bg, bg_thickness, cache):
    if text is None:
        return
    if type(text) is not str:
        text = str(text)
    if not text:
        return
    color = _rgba(text_color)
    if color is None:
        return
    x, y = float(pos[0]), float(pos[1])
    if not (math.isfinite(x) and math.isfinite(y)):
        return
    if font is None:
        font = init_font(font_size=DEFAULT_LABEL_SIZE)
    im = draw.im
    if im.mode != "RGBA" or not isinstance(font, ImageFont.FreeTypeFont):
        _draw_plain(draw, font, x, y, large_padding, text, color, show_shadow, show_bg, bg_thickness)
        return

    mode = draw.fontmode
    outlined = True if show_shadow else False
    if cache is not None and type(font) is ImageFont.FreeTypeFont:
        # Held weakly, and the text as bytes: the cache keeps no caller's object alive.
        key = (weakref.ref(font), font.font, font.size, text.encode("utf-8", "surrogatepass"), mode, outlined, color)
        rendered = cache.get(key)
        if rendered is None:
            rendered = _render(draw, font, text, mode, outlined, color)
            # A variable face can change its outlines in place: not kept.
            if not _is_variable(font):
                cache.put(key, rendered, rendered[3] * rendered[4] * 8 + 256)
    else:
        rendered = _render(draw, font, text, mode, outlined, color)
    patch, left, top, pw, ph, (x0, y0, x1, y1), data = rendered

    # Labels sit on whole pixels, so that one label serves every position.
    # Its extent: the text with its outline, and the box around it.
    frame_w, frame_h = im.size
    ix, iy = math.floor(x + 0.5), math.floor(y + 0.5)
    boxed = show_bg and bg_thickness != 0
    pad = (_LARGE_PADDING if large_padding else _SMALL_PADDING) if boxed else 0
    x0, y0, x1, y1 = ix + x0 - pad, iy + y0 - pad, ix + x1 + pad, iy + y1 + pad
    if x0 < 0 or y0 < 0 or x1 > frame_w or y1 > frame_h:
        if x1 <= 0 or y1 <= 0 or x0 >= frame_w or y0 >= frame_h:
            return  # entirely outside: invisible anyway
        # Near an edge the label moves in, whole.
        dx, dy = _fit(x0, x1, frame_w), _fit(y0, y1, frame_h)
        ix, iy, x0, y0, x1, y1 = ix + dx, iy + dy, x0 + dx, y0 + dy, x1 + dx, y1 + dy

    if boxed:
        _labels.whole(draw)  # Pillow draws the box on the layer
        box = (x0, y0, x1 - 1, y1 - 1)  # a rectangle includes its last row and column
        if bg_thickness < 0:
            draw.rectangle(box, fill=_BG_FILL)
        else:
            draw.rectangle(box, outline=color, width=int(bg_thickness))
    if patch is None:
        return

    # Composite the patch over the layer, clipped to the frame.
    px0, py0 = ix + left, iy + top
    region = (px0, py0, px0 + pw, py0 + ph)
    if px0 < 0 or py0 < 0 or px0 + pw > frame_w or py0 + ph > frame_h:
        region = (max(px0, 0), max(py0, 0), min(px0 + pw, frame_w), min(py0 + ph, frame_h))
        if region[0] >= region[2] or region[1] >= region[3]:
            return
    if _labels.blend(draw, region, data, px0, py0, pw):
        return
    if region[2] - region[0] != pw or region[3] - region[1] != ph:
        patch = patch.crop((region[0] - px0, region[1] - py0, region[2] - px0, region[3] - py0))
    im.paste(_alpha_composite(im.crop(region), patch), region)


def _draw_plain(draw, font, x, y, large_padding, text, color, show_shadow, show_bg, bg_thickness):
    """Labels in fonts other than FreeType ones, or on layers not in RGBA.

    Drawn straight onto the layer, a 1-pixel shadow standing in for the
    outline; what falls outside the frame is clipped.
    """
    if abs(x) > 2**30 or abs(y) > 2**30:
        return  # far beyond any frame; Pillow fails on such coordinates
    _labels.whole(draw)
    xy = (x, y)
    if show_bg and bg_thickness != 0:
        pad = _LARGE_PADDING if large_padding else _SMALL_PADDING
        left, top, right, bottom = draw.textbbox(xy, text, font=font, anchor="mm")
        box = (left - pad, top - pad, right + pad, bottom + pad)
        if bg_thickness < 0:
            draw.rectangle(box, fill=_BG_FILL)
        else:
            draw.rectangle(box, outline=color, width=int(bg_thickness))
    if show_shadow:
        draw.text((x + 1, y + 1), text, fill=_OUTLINE_RGB + (color[3],), font=font, anchor="mm")
    draw.text(xy, text, fill=color, font=font, anchor="mm")


def put_text(
    draw,
    font,
    pos,
    large_padding=False,
    text="",
    text_color=DEFAULT_LABEL_COLOR,
    show_shadow=False,
    show_bg=False,
    bg_thickness=-1,
):
    """Draw the label ``text`` centred on ``pos`` with ``draw``; return None.

    Layout:

    * The text is centred on ``pos`` (Pillow anchor ``"mm"``): ``pos`` is
      the middle of the text both horizontally and vertically. ``pos`` is
      an ``(x, y)`` pair of real numbers in pixels (ints, floats, numpy
      scalars), rounded to the nearest whole pixel. A label that would run off an edge of the layer is moved
      in, by whole pixels, until it fits; one wider or taller than the
      layer keeps its start (left, top) and loses its end. A label entirely
      outside the layer, and a non-finite coordinate, draw nothing.
    * ``show_shadow``: a dark outline (black, with the text colour's
      alpha), about a twelfth of the font size wide and at least 1 pixel,
      surrounds the glyphs, so the label stays legible on any background.
    * ``show_bg``: a box is drawn first behind the text, around the text's
      bounding box with a padding of ``_SMALL_PADDING`` (2) pixels, or
      ``_LARGE_PADDING`` (6) when ``large_padding`` is true. With
      ``bg_thickness`` negative (-1 by default) the box is filled with
      translucent black; with ``bg_thickness`` > 0 only its border is
      drawn, that many pixels wide, in the text colour; 0 draws no box.
      ``large_padding`` only affects this box.

    The box replaces the layer's pixels; the text, with its outline, is
    composited over them. A label is rendered once and kept (see
    ``_LABELS``); the same text drawn again in the same font, colour and
    font mode, at any position, is only blended. Characters that the font cannot
    draw are named in a :class:`MissingGlyphWarning`, once per process.

    ``text`` of ``None`` or ``""`` draws nothing; any other non-string is
    drawn as ``str(text)``. ``text_color`` is any colour that
    :func:`palette.get_rgba_color` accepts; ``None`` draws nothing, so a
    label colour of ``None`` switches labels off. ``font`` is a Pillow font
    such as :func:`init_font` returns; ``None`` means the default label
    font. Labels in fonts other than FreeType ones (Pillow's bitmap
    fonts), or on a layer not in mode RGBA, are drawn directly, with a
    1-pixel shadow for the outline, and clipped at the edges.
    """
    _draw_label(draw, font, pos, large_padding, text, text_color, show_shadow, show_bg, bg_thickness, _LABELS)


def _put_text_uncached(
    draw,
    font,
    pos,
    large_padding=False,
    text="",
    text_color=DEFAULT_LABEL_COLOR,
    show_shadow=False,
    show_bg=False,
    bg_thickness=-1,
):
    """:func:`put_text` rendering every label afresh (for comparisons and timing)."""
    _draw_label(draw, font, pos, large_padding, text, text_color, show_shadow, show_bg, bg_thickness, None)
