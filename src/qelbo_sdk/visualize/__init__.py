"""Visualisation helpers: region-of-interest drawing and its sibling modules.

:class:`RoiRecord` is the type of one region record that
``viz_roi.VizPolygonDraw.draw_polygon_rois`` takes, for annotations::

    from qelbo_sdk.visualize import RoiRecord
    zones: list[RoiRecord] = [{"polygon": np.array([[0.1, 0.2], [0.5, 0.2], [0.3, 0.8]]), "roi_name": "door"}]

:func:`drawing_route` tells which route a drawing call takes (the fast
fused route or the plain numpy/OpenCV/Pillow pipeline) and why. Importing
the package under a Pillow release that this build does not know warns
once (:class:`PillowReleaseWarning`), since the calls are slower there;
:data:`PILLOW_RELEASES` lists the releases it knows.

:func:`draw_video` draws regions on a whole video or image file, as the
command line does (its :class:`Appearance`, :class:`DrawResult` and
:class:`DrawError` family are in :mod:`qelbo_sdk.visualize.drawing`,
imported on first use).
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, TypedDict

from ._pillow import PillowReleaseWarning, Route, drawing_route
from ._pillow import RELEASES as _RELEASES
from ._pillow import warn_for_installed_release as _warn_for_installed_release

if TYPE_CHECKING:
    import numpy.typing

    # Re-exported for type checkers as the module's own names (imported on first use at run time).
    from .drawing import Appearance as Appearance
    from .drawing import DrawError as DrawError
    from .drawing import DrawResult as DrawResult
    from .drawing import FaceNotFoundError as FaceNotFoundError
    from .drawing import InputError as InputError
    from .drawing import OutputError as OutputError
    from .drawing import RegionsError as RegionsError
    from .drawing import SettingsError as SettingsError
    from .drawing import ShortVideoError as ShortVideoError
    from .drawing import draw_video as draw_video

__version__ = "0.1.0"

# Names of .drawing, imported on first use: it brings in OpenCV and the command line's modules.
_DRAWING = ("Appearance", "DrawError", "DrawResult", "FaceNotFoundError", "InputError", "OutputError",
            "RegionsError", "SettingsError", "ShortVideoError", "draw_video")

__all__ = ["PILLOW_RELEASES", "PillowReleaseWarning", "RoiRecord", "Route", "drawing_route", "__version__",
           *_DRAWING]

# The Pillow releases under which the drawing calls take the fused route with the module's own scan conversion.
PILLOW_RELEASES: tuple[str, ...] = tuple(version for version, fused in _RELEASES if fused)


class _RoiPolygon(TypedDict):
    polygon: numpy.typing.NDArray[numpy.integer[Any] | numpy.floating[Any]]


class RoiRecord(_RoiPolygon, total=False):
    """One region for ``draw_polygon_rois``: a dict with a ``polygon`` and, optionally, a ``roi_name``.

    ``polygon`` (required): a numpy array of N (x, y) vertices, shape (N, 2);
    fractions of the frame's width and height when every value is below 1.0,
    pixels otherwise. ``roi_name`` (optional): the label drawn at the
    vertices' mean when labels are shown; ``None`` or ``""`` draws none, any
    other value is drawn as ``str(value)``. The drawing reads no other key,
    so type checkers report any other key in a record (a misspelt one, say).
    """

    roi_name: object


def __getattr__(name: str) -> Any:
    if name in _DRAWING:
        from . import drawing

        return getattr(drawing, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


_warn_for_installed_release()
