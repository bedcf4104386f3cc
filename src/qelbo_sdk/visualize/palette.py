"""Colour resolution for the visualisation package.

This is one of the package's own sibling helpers of the compiled
``viz_roi`` drawing module: every colour setting that the drawing code
stores goes through :func:`get_rgba_color` once, so that the per-frame
drawing calls receive a ready-made ``(r, g, b, a)`` tuple that a Pillow
drawing context in mode ``"RGBA"`` takes as ``fill``, ``outline`` or text
colour.
"""

from __future__ import annotations

import math
import numbers
from collections.abc import Sequence

import numpy as np
from PIL import ImageColor

__all__ = ["get_rgba_color"]

_OPAQUE = 255


def _channel(value: object, color: object) -> int:
    """One channel as an int in 0..255: rounded to nearest, then clamped."""
    # bool is an int subclass, and numpy's bool_ is not a Real, but neither
    # is a channel value: a stray True would silently mean 1.
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise ValueError(f"not a colour channel: {value!r} in colour {color!r}")
    value = float(value)
    if math.isnan(value):
        raise ValueError(f"not a colour channel: {value!r} in colour {color!r}")
    # Clamp before rounding so that infinities become 0 or 255 instead of
    # failing the int conversion.
    return int(round(min(max(value, 0.0), 255.0)))


def get_rgba_color(color: object) -> tuple[int, int, int, int] | None:
    """Resolve ``color`` into an ``(r, g, b, a)`` tuple of ints in 0..255.

    Accepted forms:

    * a sequence (list, tuple, 1-D numpy array) of 3 or 4 real numbers,
      red, green, blue and optionally alpha, each on the 0..255 scale.
      Floats are rounded to the nearest integer (ties to even) and every
      channel is clamped to 0..255, so a derived channel such as
      ``250 + 10`` becomes 255 and a negative one 0. A missing alpha means
      opaque (255).
    * a string: ``"#rgb"``, ``"#rgba"``, ``"#rrggbb"``, ``"#rrggbbaa"``, a
      colour name such as ``"red"``, or any other form that
      :mod:`PIL.ImageColor` understands (``"rgb(...)"``, ``"hsl(...)"``).
    * ``None``, which is returned unchanged: a Pillow ``fill`` or
      ``outline`` of ``None`` means "do not paint", so a ``None`` colour
      setting keeps meaning "draw no fill" (or, for labels, "draw no
      label") all the way to the drawing call.

    Anything else (booleans, single numbers, mappings, sequences of the
    wrong length or holding non-numbers or NaN) raises :class:`ValueError`
    whose message contains the ``repr`` of the offending value.
    """
    if color is None:
        return None

    if isinstance(color, str):
        try:
            rgba = ImageColor.getcolor(color.strip(), "RGBA")
        except ValueError:
            raise ValueError(f"not a colour: {color!r}") from None
        return tuple(int(c) for c in rgba)  # type: ignore[return-value]

    if isinstance(color, np.ndarray):
        if color.ndim != 1:
            raise ValueError(f"not a colour: {color!r}")
        items = list(color)
    elif isinstance(color, Sequence) and not isinstance(color, (bytes, bytearray)):
        items = list(color)
    else:
        raise ValueError(f"not a colour: {color!r}")

    if len(items) not in (3, 4):
        raise ValueError(f"a colour needs 3 or 4 channels, got {color!r}")
    channels = [_channel(item, color) for item in items]
    if len(channels) == 3:
        channels.append(_OPAQUE)
    return tuple(channels)  # type: ignore[return-value]
