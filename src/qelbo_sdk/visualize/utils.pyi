from collections.abc import Sequence
from typing import Any

import numpy
from PIL import ImageDraw, ImageFont

from qelbo_sdk.visualize import palette as palette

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

DEFAULT_ROI_COLOR: tuple[int, int, int, int]
DEFAULT_ROI_OUTLINE_COLOR: tuple[int, int, int, int]
DEFAULT_ROI_OUTLINE_THICKNESS: int
DEFAULT_LABEL_SIZE: int
DEFAULT_LABEL_COLOR: tuple[int, int, int, int]
FONT_PATH: str | None

class MissingGlyphWarning(UserWarning):
    """Warned once per character that the label face cannot draw (it would show as a box)."""

def init_font(font_size: float = 20) -> ImageFont.FreeTypeFont:
    """The label font at ``font_size`` pixels: FONT_PATH, else DejaVu/Noto/Liberation Sans, else Pillow's face."""

def put_text(
    draw: ImageDraw.ImageDraw,
    font: ImageFont.ImageFont | ImageFont.FreeTypeFont | ImageFont.TransposedFont | None,
    pos: Sequence[float | numpy.integer[Any] | numpy.floating[Any]],
    large_padding: object = False,
    text: object = "",
    text_color: object = (255, 255, 255, 255),
    show_shadow: object = False,
    show_bg: object = False,
    bg_thickness: int = -1,
) -> None:
    """Draw the label ``text`` centred on ``pos`` on an RGBA layer's ``draw``; ``None`` or ``""`` draws nothing."""
