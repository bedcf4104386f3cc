"""Colours and numbers as the command line and the regions file give them."""

from __future__ import annotations

import argparse
import json
from collections.abc import Callable
from typing import Any

from .. import palette

Color = tuple[int, int, int, int]


def parse_color(text: str) -> Color:
    """Parse ``#rrggbb[aa]``, a colour name, or ``r,g,b[,a]`` into RGBA ints.

    Raises :class:`ValueError` with a message meant for the user.
    """
    value = text.strip()
    if "," in value:
        parts = [part.strip() for part in value.split(",")]
        if len(parts) not in (3, 4):
            raise ValueError(f"colour {text!r}: expected 3 or 4 comma-separated numbers, got {len(parts)}")
        channels: list[int] = []
        for part in parts:
            try:
                channel = int(part, 10)
            except ValueError:
                raise ValueError(f"colour {text!r}: {part!r} is not an integer 0..255") from None
            if not 0 <= channel <= 255:
                raise ValueError(f"colour {text!r}: {channel} is outside 0..255")
            channels.append(channel)
        if len(channels) == 3:
            channels.append(255)
        return (channels[0], channels[1], channels[2], channels[3])
    try:
        rgba = palette.get_rgba_color(value) if value else None
    except ValueError:
        rgba = None
    if rgba is None:
        raise ValueError(f"not a colour: {text!r} (use #rrggbb[aa], a name such as red, or r,g,b[,a])")
    return rgba


def color_value(value: object, where: str, dumps: Callable[[object], str] = json.dumps) -> Color:
    """A colour from the regions file: a string as on the command line, or a list of 3 or 4 ints."""
    if isinstance(value, str):
        try:
            return parse_color(value)
        except ValueError as exc:
            raise ValueError(f"{where}: {exc}") from None
    if isinstance(value, list) and len(value) in (3, 4) and all(
            isinstance(v, int) and not isinstance(v, bool) and 0 <= v <= 255 for v in value):
        channels = [*value, 255][:4]
        return (channels[0], channels[1], channels[2], channels[3])
    raise ValueError(f"{where}: not a colour: {dumps(value)} "
                     "(use a string such as \"#ff000080\" or \"red\", or [r, g, b] / [r, g, b, a] with 0..255)")


def opaque(color: Color) -> Color:
    """``color`` with full alpha: a 1-pixel edge or a line in a translucent colour is hard to see."""
    return (color[0], color[1], color[2], 255)


def color_arg(text: str) -> Color:
    try:
        return parse_color(text)
    except ValueError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


def int_arg(low: int, high: int | None = None) -> Any:
    def convert(text: str) -> int:
        try:
            value = int(text, 10)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
        if value < low:
            raise argparse.ArgumentTypeError(f"must be at least {low}, got {value}")
        if high is not None and value > high:
            raise argparse.ArgumentTypeError(f"must be at most {high}, got {value}")
        return value
    return convert


positive_int_arg = int_arg(1)


def color_text(color: object) -> str:
    rgba = palette.get_rgba_color(color)
    return ",".join(str(c) for c in rgba) if rgba is not None else "none"
