"""Default settings, label font and label drawing for the visualisation package.

This is one of the package's own sibling helpers of the compiled
``viz_roi`` drawing module. It supplies:

* the ``DEFAULT_*`` display settings that the drawing class uses as its
  constructor defaults;
* :func:`init_font`, the label font (Pillow's bundled TrueType face, so no
  font file or system font is needed);
* :func:`put_text`, which writes one label on a Pillow ``ImageDraw.Draw``
  opened in mode ``"RGBA"`` on a transparent overlay layer. It runs once
  per region per video frame, so it does as little work as it can.
"""

from __future__ import annotations

import functools
import math
import numbers

from PIL import ImageFont

from . import palette

__all__ = [
    "DEFAULT_ROI_COLOR",
    "DEFAULT_ROI_OUTLINE_COLOR",
    "DEFAULT_ROI_OUTLINE_THICKNESS",
    "DEFAULT_LABEL_SIZE",
    "DEFAULT_LABEL_COLOR",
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

# Label layout, in pixels.
_SMALL_PADDING = 2  # gap between the text and the edge of its background box
_LARGE_PADDING = 6  # the same when large_padding is asked for
_SHADOW_OFFSET = 1  # shadow drawn this far right and down of the text
_SHADOW_RGB = (0, 0, 0)  # shadow colour; its alpha follows the text's alpha
_BG_FILL = (0, 0, 0, 160)  # filled background box: translucent black

# Enough for every label size a process realistically uses, while a caller
# that sweeps through sizes cannot make the cache grow without limit.
_FONT_CACHE_SIZE = 32


@functools.lru_cache(maxsize=_FONT_CACHE_SIZE, typed=True)
def init_font(font_size: float = DEFAULT_LABEL_SIZE) -> ImageFont.FreeTypeFont:
    """Return Pillow's bundled TrueType font at ``font_size`` pixels.

    ``font_size`` is a real number of at least 1 (ints in practice; Pillow
    also renders fractional sizes). A size below 1, or NaN, raises
    :class:`ValueError`; a value that is not a number (a string, a
    boolean) raises :class:`TypeError`.

    Fonts are cached per size (at most ``_FONT_CACHE_SIZE`` sizes, least
    recently used dropped first), so constructing many drawing objects with
    the same size shares one font object. Font objects are only read when
    drawing, so sharing them is safe.
    """
    if isinstance(font_size, bool) or not isinstance(font_size, numbers.Real):
        raise TypeError(f"font size must be a number, got {font_size!r}")
    if not font_size >= 1:  # also catches NaN
        raise ValueError(f"font size must be at least 1, got {font_size!r}")
    return ImageFont.load_default(size=font_size)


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
      scalars), which may lie outside the image; whatever falls outside is
      clipped. A non-finite coordinate draws nothing.
    * ``show_shadow``: a copy of the text in black, with the text colour's
      alpha, is drawn first, ``_SHADOW_OFFSET`` (1) pixel right and down,
      so the label stays legible on light backgrounds.
    * ``show_bg``: a box is drawn first behind the text, around the text's
      bounding box with a padding of ``_SMALL_PADDING`` (2) pixels, or
      ``_LARGE_PADDING`` (6) when ``large_padding`` is true. With
      ``bg_thickness`` negative (-1 by default) the box is filled with
      translucent black; with ``bg_thickness`` > 0 only its border is
      drawn, that many pixels wide, in the text colour; 0 draws no box.
      ``large_padding`` only affects this box.

    The drawing context replaces pixels rather than blending them, so the
    pieces are drawn back to front: box, shadow, text.

    ``text`` of ``None`` or ``""`` draws nothing; any other non-string is
    drawn as ``str(text)``. ``text_color`` is any colour that
    :func:`palette.get_rgba_color` accepts; ``None`` draws nothing, so a
    label colour of ``None`` switches labels off. ``font`` is a Pillow font
    such as :func:`init_font` returns; ``None`` means the default label
    font.
    """
    if text is None:
        return None
    if not isinstance(text, str):
        text = str(text)
    if not text:
        return None
    color = palette.get_rgba_color(text_color)
    if color is None:
        return None
    x, y = float(pos[0]), float(pos[1])
    if not (math.isfinite(x) and math.isfinite(y)):
        return None
    if font is None:
        font = init_font(font_size=DEFAULT_LABEL_SIZE)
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
        shadow_xy = (x + _SHADOW_OFFSET, y + _SHADOW_OFFSET)
        draw.text(shadow_xy, text, fill=_SHADOW_RGB + (color[3],), font=font, anchor="mm")

    draw.text(xy, text, fill=color, font=font, anchor="mm")
    return None
