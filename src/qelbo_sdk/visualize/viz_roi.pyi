"""Type information for the compiled module ``qelbo_sdk.visualize.viz_roi``.

Frames are OpenCV-style BGR arrays of shape height x width x 3 and dtype
uint8, as ``cv2.imread`` and ``cv2.VideoCapture.read`` give them (typed
``cv2.typing.MatLike`` by OpenCV's own stubs). Region coordinates are normalised (fractions of the frame's width
and height) when a region's largest value is below 1.0, pixels otherwise.
"""

from collections.abc import Iterable, Sequence
from typing import Any, SupportsIndex, SupportsInt, TypeVar

import cv2 as cv2
from cv2.typing import MatLike as _MatLike
import numpy
import numpy.typing as npt
from PIL import Image as Image
from PIL import ImageDraw as ImageDraw
from PIL import ImageFont

from qelbo_sdk.visualize import RoiRecord as _RoiRecord
from qelbo_sdk.visualize import utils as utils
from qelbo_sdk.visualize.palette import get_rgba_color as get_rgba_color

np = numpy

# A frame as the drawing calls return it: height x width x 3, uint8, blue-green-red.
_Frame = npt.NDArray[numpy.uint8]

# A frame as the drawing calls take it: any numpy array of numbers, as OpenCV's
# stubs type what imread and VideoCapture.read return (cv2.Mat included); at
# run time it must be height x width x 3 uint8. A UMat, a list or an array of
# booleans, objects or strings is rejected.
_FrameIn = _MatLike

# A colour as the constructor takes it (resolved with get_rgba_color): a
# "#rrggbb[aa]" string or colour name, or 3 or 4 channel values 0..255.
_ColorSpec = str | Sequence[float] | npt.NDArray[Any]

# A colour as the drawing calls pass it to Pillow unchanged; the instance's
# resolved colours are (r, g, b, a) tuples.
_Ink = str | float | tuple[int, ...]

# What get_rgba_color returns.
_RGBA = tuple[int, int, int, int]

# A coordinate: any real number (host or numpy).
_Coord = float | numpy.integer[Any] | numpy.floating[Any]

# A point (x, y) and a line record ((x1, y1), (x2, y2)).
_Point = Sequence[_Coord]
_LineRecord = Sequence[_Point]

# A font that utils.put_text takes.
_Font = ImageFont.ImageFont | ImageFont.FreeTypeFont | ImageFont.TransposedFont

# The vertices that ImageDraw.polygon takes as xy.
_Vertices = Sequence[float] | Sequence[Sequence[float]] | npt.NDArray[Any]

_Draw = TypeVar("_Draw", bound=ImageDraw.ImageDraw)

class VizPolygonDraw:
    """Draws translucent, outlined polygon zones and labelled lines on BGR frames.

    The settings are read by every call and may be changed between calls.
    Each call returns a new frame and leaves the one it is given unchanged.
    """

    show_roi: object
    show_label: object
    default_font: ImageFont.FreeTypeFont
    default_roi_color: _RGBA | None
    default_outline_color: _RGBA | None
    default_outline_thickness: int
    label_color: _RGBA | None
    def __init__(
        self,
        show_roi: object = True,
        roi_color: _ColorSpec | None = (0, 200, 0, 90),
        outline_color: _ColorSpec | None = (0, 200, 0, 90),
        outline_thickness: SupportsInt | SupportsIndex | str | None = 2,
        show_label: object = False,
        label_size: SupportsInt | SupportsIndex | str = 20,
        label_color: _ColorSpec | None = (255, 255, 255, 255),
    ) -> None:
        """Colours are RGBA tuples (or RGB), "#rrggbb[aa]" strings or colour names.

        ``roi_color=None`` takes the package's default zone colour;
        ``outline_color=None`` is the zone colour 10 brighter in red, green
        and blue. ``label_size`` is the label font's size in pixels; zone
        labels are drawn only with ``show_label``.
        """
    def _draw_polygon_(
        self,
        draw: _Draw,
        polygon: _Vertices,
        outline_color: _Ink | None = None,
        fill: object = True,
        fill_color: _Ink | None = None,
    ) -> _Draw:
        """Draw one polygon on ``draw`` (a Pillow RGBA context) and return ``draw``."""
    def draw_polygon_rois(
        self,
        img: _FrameIn,
        rois: Iterable[_RoiRecord],
        fill_color: _Ink | None = None,
        outline_color: _Ink | None = None,
    ) -> _Frame:
        """Return a copy of ``img`` with each region of ``rois`` filled, outlined and (with ``show_label``) labelled.

        A region is a dict ``{"polygon": array of (x, y), "roi_name": label}``
        (``qelbo_sdk.visualize.RoiRecord``; ``roi_name`` is optional).
        ``fill_color`` and ``outline_color`` override the instance's colours.
        """
    def draw_line_rois(
        self,
        img: _FrameIn,
        lines: Iterable[_LineRecord] | npt.NDArray[Any],
        labels: Sequence[object] | None,
        label_font: _Font | None = None,
        label_color: _ColorSpec | None = None,
        line_color: _Ink | None = None,
        line_thickness: int | None = None,
    ) -> _Frame:
        """Return a copy of ``img`` with each line ``((x1, y1), (x2, y2))`` drawn and labelled at its midpoint.

        ``labels`` gives the lines' labels in order; a line without one
        (``labels`` None or too short) is labelled ``"line_<n>"``, from 1.
        The other arguments override the instance's font, colours and
        thickness.
        """
