"""Command line: draw region-of-interest zones and lines on an image or a video.

Run as ``qelbo-viz-roi`` or ``python -m qelbo_sdk.visualize.viz_roi_cli``.

* With no input option it draws the built-in sample regions on a generated
  1280 x 720 road scene and writes ``viz_roi_sample.png`` in the current
  directory (or ``--out``).
* ``--image PATH`` draws on one image (anything ``cv2.imread`` decodes).
* ``--video PATH`` draws on every frame of a video (anything
  ``cv2.VideoCapture`` decodes). The output keeps the frame rate and, where
  the output's container holds it and OpenCV can write it, the codec of the
  input; otherwise it uses the container's usual codec (``mp4v`` for
  ``.mp4``, ``.m4v``, ``.mov`` and ``.mkv``, ``MJPG`` for ``.avi``, ``VP80``
  for ``.webm``) and says so. A progress bar (tqdm) is shown on standard
  error when that is a terminal, unless ``--quiet`` is given.

Regions come from ``--rois FILE``, a JSON file of this form (every key is
optional)::

    {
      "units": "fraction",
      "polygons": [
        {"name": "zone A", "points": [[0.10, 0.60], [0.45, 0.60], [0.40, 0.95]],
         "color": "#ff000060", "outline": "red"}
      ],
      "lines": [
        {"label": "entry", "points": [[0.20, 0.55], [0.80, 0.55]], "color": "yellow"}
      ]
    }

A polygon needs at least 3 points and a line exactly 2; every point is a
pair of finite numbers. ``units`` says what the coordinates are:
``"fraction"`` (of the frame's width for x and height for y, so 1.0 is the
right or bottom edge) or ``"pixel"``; it may be given for the whole file and
for one region. Without it, each region is judged by itself: when all of its
values are below 1.0 they are fractions, otherwise pixels; a region that
mixes values at or above 1.0 with fractions gets a warning, since it is
probably a fraction region touching the frame's edge. ``name`` and ``label``
are optional strings; a line without a label is called ``line_<n>``
(1-based). ``color`` (a zone's fill, a line's colour) and ``outline`` (a
zone's edge) are colours as below; without them the command-line colours
apply, and a zone's outline is its fill colour made opaque. Without
``--rois`` the built-in sample regions are used (``--sample-rois`` prints
them in this format).

Colours are ``#rrggbb``, ``#rrggbbaa``, a name such as ``red``, or
``r,g,b`` / ``r,g,b,a`` with integers 0..255 (in the regions file also a
list ``[r, g, b]`` or ``[r, g, b, a]``); the alpha makes fills translucent.

The output is written to a temporary file next to the final name, checked
(a video is reopened and every frame decoded, an image is read back), and
renamed over the final name only when complete and correct, so a failed or
interrupted run never leaves a partial file behind. An output that is one
of the inputs is refused. The temporaries carry the host name and process
id, so a later run removes those of runs that were killed.

A video whose frames run out before the count that it declares (truncated
or damaged) is an error unless ``--allow-short`` is given, which keeps the
frames read and warns.

Exit status: 0 on success, 1 when an input cannot be read or decoded, the
regions file is invalid, a video is short, or the output cannot be written
or fails its check, 2 for a bad command line (unknown option, bad value,
conflicting options, an output type that does not fit, an output that is
an input), 129 on SIGHUP, 130 when interrupted, 143 on SIGTERM. Every
failure prints a single line starting with ``error:`` on standard error.
"""

from __future__ import annotations

import argparse
import contextlib
import json
import math
import os
import re
import signal
import socket
import stat
import sys
import tempfile
import types
from collections.abc import Iterator, Sequence
from dataclasses import dataclass, field
from typing import Any, NoReturn

import cv2
import numpy as np
import numpy.typing as npt
from tqdm import tqdm  # type: ignore[import-untyped, unused-ignore]

from . import palette, utils
from .viz_roi import VizPolygonDraw

__all__ = ["main", "parse_color", "parse_regions", "sample_frame", "SAMPLE_REGIONS"]

Frame = npt.NDArray[np.uint8]
Color = tuple[int, int, int, int]
Point = tuple[float, float]
LineRecord = tuple[Point, Point]

PROG = "qelbo-viz-roi"
DEFAULT_SAMPLE_OUT = "viz_roi_sample.png"
SAMPLE_SIZE = (1280, 720)  # width, height

# Status codes.
EXIT_OK = 0
EXIT_RUNTIME = 1
EXIT_USAGE = 2
EXIT_HANGUP = 129
EXIT_INTERRUPTED = 130
EXIT_TERMINATED = 143

# Largest label size accepted; far beyond any readable label, well below
# what FreeType refuses.
MAX_LABEL_SIZE = 1000
# Frame rate assumed when a video does not report a usable one.
_FALLBACK_FPS = 25.0
# Frames between two looks at the free space while a video is written.
_SPACE_CHECK_FRAMES = 25
# Below this much free space a failed write is put down to a full disk.
_NEARLY_FULL = 1 << 20

# Video containers that --out may name, with the codecs each one holds
# (compared case-insensitively; None: any codec) and the codec used when the
# input's does not go in.
_MP4_CODECS = frozenset(c.lower() for c in (
    "mp4v", "FMP4", "XVID", "DIVX", "DX50", "avc1", "avc3", "H264", "X264", "hvc1", "hev1", "HEVC",
    "av01", "vp09"))
_CONTAINERS: dict[str, tuple[frozenset[str] | None, str]] = {
    ".mp4": (_MP4_CODECS, "mp4v"),
    ".m4v": (_MP4_CODECS, "mp4v"),
    ".mov": (_MP4_CODECS | {"mjpg", "jpeg"}, "mp4v"),
    ".avi": (None, "MJPG"),
    ".mkv": (None, "mp4v"),
    ".webm": (frozenset({"vp80", "vp08", "vp90", "vp09", "av01"}), "VP80"),
}
# Codecs that AVI does not hold (it takes H.264 and HEVC under other tags).
_NOT_IN_AVI = frozenset({"avc1", "avc3", "hvc1", "hev1", "av01", "vp09"})
# Image types whose read-back must give back exactly the pixels written.
_LOSSLESS_IMAGES = frozenset({".png", ".bmp", ".dib", ".tif", ".tiff", ".ppm"})

_UNITS = ("fraction", "pixel")


class CliError(Exception):
    """A failure to report as one ``error:`` line with an exit status."""

    def __init__(self, message: str, status: int = EXIT_RUNTIME) -> None:
        super().__init__(message)
        self.message = message
        self.status = status


def _warn(message: str, prefix: str = "warning") -> None:
    text = " ".join(message.split())
    with contextlib.suppress(OSError, ValueError):
        sys.stderr.write(f"{prefix}: {text}\n")
        sys.stderr.flush()


def _note(message: str) -> None:
    _warn(message, "note")


# --------------------------------------------------------------------------
# Colours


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


def _color_value(value: object, where: str) -> Color:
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
    raise ValueError(f"{where}: not a colour: {json.dumps(value)} "
                     "(use a string such as \"#ff000080\" or \"red\", or [r, g, b] / [r, g, b, a] with 0..255)")


def _opaque(color: Color) -> Color:
    """``color`` with full alpha: a 1-pixel edge or a line in a translucent colour is hard to see."""
    return (color[0], color[1], color[2], 255)


def _color_arg(text: str) -> Color:
    try:
        return parse_color(text)
    except ValueError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


def _int_arg(low: int, high: int | None = None) -> Any:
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


_positive_int_arg = _int_arg(1)


# --------------------------------------------------------------------------
# Regions


@dataclass
class Regions:
    """Regions as read from the file, before they are fitted to a frame size.

    ``polygons`` holds records in the drawing class's form with the
    coordinates as the file gives them; the other lists run parallel to
    ``polygons`` and ``lines``: a colour or None for "the command line's",
    and the units or None for "judge by the values".
    """

    polygons: list[dict[str, Any]] = field(default_factory=list)  # {"polygon": N x 2 float array, "roi_name": str}
    lines: list[LineRecord] = field(default_factory=list)
    line_labels: list[str] = field(default_factory=list)
    polygon_colors: list[Color | None] = field(default_factory=list)
    polygon_outlines: list[Color | None] = field(default_factory=list)
    polygon_units: list[str | None] = field(default_factory=list)
    line_colors: list[Color | None] = field(default_factory=list)
    line_units: list[str | None] = field(default_factory=list)
    warnings: list[str] = field(default_factory=list)


_POLYGON_KEYS = {"name", "points", "color", "outline", "units"}
_LINE_KEYS = {"label", "points", "color", "units"}
_TOP_KEYS = {"polygons", "lines", "units"}


def _is_number(value: object) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def _points(record: dict[str, Any], where: str) -> list[Point]:
    if "points" not in record:
        raise ValueError(f'{where}: missing "points"')
    points = record["points"]
    if not isinstance(points, list):
        raise ValueError(f'{where}: "points" must be a list of [x, y] pairs')
    result: list[Point] = []
    for index, point in enumerate(points):
        here = f"{where}.points[{index}]"
        if not isinstance(point, list) or len(point) != 2 or not all(_is_number(v) for v in point):
            raise ValueError(f"{here}: must be a pair of numbers [x, y], got {json.dumps(point)}")
        x, y = float(point[0]), float(point[1])
        if not (math.isfinite(x) and math.isfinite(y)):
            raise ValueError(f"{here}: coordinates must be finite numbers, got {json.dumps(point)}")
        result.append((x, y))
    return result


def _check_keys(record: object, allowed: set[str], where: str) -> dict[str, Any]:
    if not isinstance(record, dict):
        raise ValueError(f"{where}: must be an object with {' and '.join(sorted(allowed))}")
    unknown = sorted(set(record) - allowed)
    if unknown:
        raise ValueError(f"{where}: unknown key {unknown[0]!r} (allowed: {', '.join(sorted(allowed))})")
    return record


def _units(record: dict[str, Any], where: str, default: str | None) -> str | None:
    if "units" not in record:
        return default
    units = record["units"]
    if units not in _UNITS:
        raise ValueError(f'{where}"units" must be "fraction" or "pixel", got {json.dumps(units)}')
    return str(units)


def _optional_color(record: dict[str, Any], key: str, where: str) -> Color | None:
    return _color_value(record[key], f'{where}: "{key}"') if key in record else None


def _mixed_units_warning(points: list[Point], units: str | None, where: str, name: str) -> str | None:
    """The warning for a region judged by its values that mixes values >= 1.0 with fractions."""
    if units is not None:
        return None
    values = [v for point in points for v in point]
    if not any(v >= 1.0 for v in values) or not any(0.0 < abs(v) < 1.0 for v in values):
        return None
    named = f" ({json.dumps(name)})" if name else ""
    return (f"{where}{named} mixes values at or above 1.0 with fractions, so all of it is taken as pixels "
            "(a region is in fractions only when all its values are below 1.0); if it is in fractions, "
            'say so with "units": "fraction"')


def parse_regions(data: object) -> Regions:
    """Validate regions in the JSON form (already decoded) and convert them.

    Raises :class:`ValueError` naming the first bad region and what is wrong
    with it, e.g. ``polygons[2]: needs at least 3 points``. Warnings (a
    region that mixes pixel values with fractions) are collected in
    ``warnings``.
    """
    if not isinstance(data, dict):
        raise ValueError('the top level must be an object with "polygons" and/or "lines"')
    unknown = sorted(set(data) - _TOP_KEYS)
    if unknown:
        raise ValueError(f'unknown key {unknown[0]!r} at the top level (allowed: "lines", "polygons", "units")')
    file_units = _units(data, "", None)
    regions = Regions()

    polygons = data.get("polygons", [])
    if not isinstance(polygons, list):
        raise ValueError('"polygons" must be a list')
    for index, item in enumerate(polygons):
        where = f"polygons[{index}]"
        record = _check_keys(item, _POLYGON_KEYS, where)
        name = record.get("name", "")
        if not isinstance(name, str):
            raise ValueError(f'{where}: "name" must be a string')
        points = _points(record, where)
        if len(points) < 3:
            raise ValueError(f"{where}: needs at least 3 points, got {len(points)}")
        units = _units(record, f"{where}: ", file_units)
        regions.polygons.append({"polygon": np.array(points, dtype=np.float64), "roi_name": name})
        regions.polygon_colors.append(_optional_color(record, "color", where))
        regions.polygon_outlines.append(_optional_color(record, "outline", where))
        regions.polygon_units.append(units)
        warning = _mixed_units_warning(points, units, where, name)
        if warning:
            regions.warnings.append(warning)

    lines = data.get("lines", [])
    if not isinstance(lines, list):
        raise ValueError('"lines" must be a list')
    for index, item in enumerate(lines):
        where = f"lines[{index}]"
        record = _check_keys(item, _LINE_KEYS, where)
        label = record.get("label", f"line_{index + 1}")
        if not isinstance(label, str):
            raise ValueError(f'{where}: "label" must be a string')
        points = _points(record, where)
        if len(points) != 2:
            raise ValueError(f"{where}: needs exactly 2 points, got {len(points)}")
        units = _units(record, f"{where}: ", file_units)
        regions.lines.append((points[0], points[1]))
        regions.line_labels.append(label)
        regions.line_colors.append(_optional_color(record, "color", where))
        regions.line_units.append(units)
        warning = _mixed_units_warning(points, units, where, label if "label" in record else "")
        if warning:
            regions.warnings.append(warning)
    return regions


def load_regions(path: str) -> Regions:
    """Read and validate a regions file; failures become :class:`CliError`."""
    _check_readable(path)
    try:
        with open(path, encoding="utf-8") as stream:
            text = stream.read()
    except UnicodeDecodeError:
        raise CliError(f"{path}: not a UTF-8 text file") from None
    except OSError as exc:
        raise CliError(f"{path}: cannot read: {exc.strerror or exc}") from None
    try:
        data = json.loads(text)
    except json.JSONDecodeError as exc:
        raise CliError(f"{path}: invalid JSON at line {exc.lineno}, column {exc.colno}: {exc.msg}") from None
    except RecursionError:
        raise CliError(f"{path}: invalid JSON: nested too deeply") from None
    try:
        regions = parse_regions(data)
    except ValueError as exc:
        raise CliError(f"{path}: {exc}") from None
    regions.warnings = [f"{path}: {warning}" for warning in regions.warnings]
    return regions


def _fit(points: npt.NDArray[np.float64], units: str | None, size: tuple[int, int]) -> npt.NDArray[np.float64]:
    """Coordinates in ``units`` rewritten so that the drawing class's own rule reads them as meant.

    The class takes a region as fractions when all its values are below 1.0
    and as pixels otherwise: fractions with a value at or above 1.0 are
    turned into pixels here, pixels that are all below 1.0 into fractions.
    """
    if units is None:
        return points
    scale = np.array(size, dtype=np.float64)
    in_pixels = bool(np.max(points) >= 1.0)
    if units == "fraction" and in_pixels:
        return points * scale
    if units == "pixel" and not in_pixels:
        return points / scale
    return points


@dataclass
class _Step:
    """One call of the drawing class: zones of one look, or lines of one colour."""

    kind: str  # "polygons" or "lines"
    records: list[Any]
    fill: Color | None = None
    outline: Color | None = None
    labels: list[str] = field(default_factory=list)


def plan_drawing(regions: Regions, size: tuple[int, int], *, fill: Color, outline: Color | None,
                 line_color: Color | None, show_labels: bool) -> list[_Step]:
    """The drawing calls for frames of ``size`` (width, height), in file order.

    Consecutive zones of the same fill and outline share one call (and
    likewise lines of one colour), so that the file order still decides
    what lies on top where zones overlap. ``fill`` is the zone colour for
    zones without their own, ``outline`` the outline colour for zones
    without their own (None: the zone's fill, opaque); ``line_color`` the
    colour of lines without their own (None: ``fill``, opaque).
    """
    steps: list[_Step] = []
    for record, color, edge, units in zip(regions.polygons, regions.polygon_colors,
                                          regions.polygon_outlines, regions.polygon_units):
        zone_fill = color if color is not None else fill
        zone_outline = edge if edge is not None else outline if outline is not None else _opaque(zone_fill)
        fitted = {"polygon": _fit(record["polygon"], units, size), "roi_name": record["roi_name"]}
        if steps and steps[-1].fill == zone_fill and steps[-1].outline == zone_outline:
            steps[-1].records.append(fitted)
        else:
            steps.append(_Step("polygons", [fitted], fill=zone_fill, outline=zone_outline))
    default_line = line_color if line_color is not None else _opaque(fill)
    polygon_steps = len(steps)
    for line, label, color, units in zip(regions.lines, regions.line_labels, regions.line_colors,
                                         regions.line_units):
        color = color if color is not None else default_line
        fitted_line = tuple(tuple(float(v) for v in p) for p in _fit(np.array(line, dtype=np.float64), units, size))
        text = label if show_labels else ""
        if len(steps) > polygon_steps and steps[-1].fill == color:
            steps[-1].records.append(fitted_line)
            steps[-1].labels.append(text)
        else:
            steps.append(_Step("lines", [fitted_line], fill=color, labels=[text]))
    return steps


# The built-in regions, in the file format, in fractions so that they fit
# any frame size.
SAMPLE_REGIONS: dict[str, Any] = {
    "units": "fraction",
    "polygons": [
        {"name": "lane 1", "points": [[0.345, 0.62], [0.49, 0.62], [0.48, 0.97], [0.115, 0.97]]},
        {"name": "lane 2", "points": [[0.51, 0.62], [0.655, 0.62], [0.885, 0.97], [0.52, 0.97]]},
        {"name": "parking", "points": [[0.80, 0.50], [0.97, 0.50], [0.985, 0.74], [0.86, 0.74]],
         "color": "#1e78ff70"},
        {"name": "no-go area", "points": [[0.015, 0.52], [0.18, 0.50], [0.12, 0.70], [0.03, 0.76]],
         "color": "#ff282880", "outline": "#ff2828"},
    ],
    "lines": [
        {"label": "entry", "points": [[0.39, 0.56], [0.61, 0.56]]},
        {"label": "stop line", "points": [[0.16, 0.90], [0.84, 0.90]], "color": "#ffd200"},
        {"points": [[0.76, 0.63], [0.82, 0.55]]},
    ],
}


def format_regions(data: dict[str, Any]) -> str:
    """A regions file as JSON text with one region per line."""
    out = ["{"]
    items = list(data.items())
    for number, (key, value) in enumerate(items):
        comma = "," if number < len(items) - 1 else ""
        if isinstance(value, list):
            out.append(f"  {json.dumps(key)}: [")
            out.extend(f"    {json.dumps(item)}{',' if i < len(value) - 1 else ''}" for i, item in enumerate(value))
            out.append(f"  ]{comma}")
        else:
            out.append(f"  {json.dumps(key)}: {json.dumps(value)}{comma}")
    out.append("}")
    return "\n".join(out)


def sample_frame(width: int = SAMPLE_SIZE[0], height: int = SAMPLE_SIZE[1]) -> Frame:
    """A generated BGR road scene: sky, hills, grass, a road with markings."""
    frame = np.empty((height, width, 3), np.uint8)
    horizon = int(height * 0.42)
    # Sky: light at the horizon, deeper blue at the top (BGR).
    t = np.linspace(0.0, 1.0, horizon)[:, None]
    sky = (1 - t) * np.array([200, 140, 90]) + t * np.array([250, 225, 205])
    frame[:horizon] = sky[:, None, :].astype(np.uint8)
    # Ground: grass, darker towards the viewer.
    t = np.linspace(0.0, 1.0, height - horizon)[:, None]
    grass = (1 - t) * np.array([130, 180, 195]) + t * np.array([70, 125, 150])
    frame[horizon:] = grass[:, None, :].astype(np.uint8)
    # Sun and distant hills.
    cv2.circle(frame, (int(width * 0.82), int(height * 0.14)), int(height * 0.06), (170, 235, 255), -1, cv2.LINE_AA)
    xs = np.arange(width)
    ridge = horizon - (height * 0.05 * (1.2 + np.sin(xs / width * 7.0) + 0.5 * np.sin(xs / width * 17.0))).astype(int)
    hills = np.stack([xs, ridge], axis=1)
    hills = np.vstack([hills, [[width - 1, horizon], [0, horizon]]]).astype(np.int32)
    cv2.fillPoly(frame, [hills], (120, 150, 150), cv2.LINE_AA)
    # Road: a trapezoid towards a vanishing point, asphalt lighter far away.
    vx = width // 2
    road = np.array([[vx - 40, horizon], [vx + 40, horizon], [int(width * 0.93), height], [int(width * 0.07), height]])
    mask = np.zeros((height, width), np.uint8)
    cv2.fillPoly(mask, [road.astype(np.int32)], 255, cv2.LINE_AA)
    rows = np.linspace(105, 70, height)[:, None, None]
    asphalt = np.broadcast_to(rows, (height, width, 1)).repeat(3, axis=2)
    alpha = (mask.astype(np.float32) / 255.0)[:, :, None]
    frame[:] = (frame * (1 - alpha) + asphalt * alpha).astype(np.uint8)
    # Edge lines and a dashed centre line, in perspective.
    for end_x in (width * 0.10, width * 0.90):
        start = (vx + (-34 if end_x < vx else 34), horizon)
        cv2.line(frame, start, (int(end_x), height), (225, 225, 225), 3, cv2.LINE_AA)
    depth = np.linspace(0.0, 1.0, 16) ** 2
    for a, b in zip(depth[0::2], depth[1::2]):
        y_a = int(horizon + a * (height - horizon))
        y_b = int(horizon + b * (height - horizon))
        thickness = max(1, int(1 + 7 * b))
        cv2.line(frame, (vx, y_a), (vx, y_b), (60, 215, 240), thickness, cv2.LINE_AA)
    # Two boxes standing in for cars.
    for (x, y, w, h), color in (((0.38, 0.70, 0.07, 0.09), (60, 60, 170)), ((0.56, 0.58, 0.04, 0.05), (150, 90, 40))):
        p1 = (int(width * x), int(height * y))
        p2 = (int(width * (x + w)), int(height * (y + h)))
        cv2.rectangle(frame, p1, p2, color, -1, cv2.LINE_AA)
        cv2.rectangle(frame, p1, p2, (30, 30, 30), 2, cv2.LINE_AA)
    return frame


# --------------------------------------------------------------------------
# Files


def _check_readable(path: str) -> None:
    if not os.path.exists(path):
        raise CliError(f"{path}: no such file")
    if os.path.isdir(path):
        raise CliError(f"{path}: is a directory")
    if not os.access(path, os.R_OK):
        raise CliError(f"{path}: permission denied")


def _check_writable_target(path: str) -> None:
    directory = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(directory):
        shown = os.path.dirname(path) or "."
        if os.path.exists(directory):
            raise CliError(f"cannot write {path}: {shown} is not a directory")
        raise CliError(f"cannot write {path}: directory {shown} does not exist")
    if os.path.isdir(path):
        raise CliError(f"cannot write {path}: is a directory")


def _current_umask() -> int:
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


def _free_bytes(directory: str) -> int | None:
    """Space that this process may still write in ``directory``, or None when unknown."""
    try:
        info = os.statvfs(directory)
    except (OSError, AttributeError):
        return None
    blocks = info.f_bfree if hasattr(os, "geteuid") and os.geteuid() == 0 else info.f_bavail
    return blocks * info.f_frsize


def _write_failure(path: str, directory: str, what: str) -> CliError:
    """The error for a write that failed; a nearly full disk is named as the likely cause."""
    free = _free_bytes(directory)
    if free is not None and free < _NEARLY_FULL:
        return CliError(f"cannot write {path}: no space left on device ({what})")
    return CliError(f"cannot write {path}: {what}")


def _host_tag() -> str:
    return re.sub(r"[^A-Za-z0-9]", "", socket.gethostname())[:40] or "host"


def _temporary_prefix(stem: str) -> str:
    # ".NAME.tmp-vizroi-HOST-PID-", then mkstemp's 8 random characters and the extension.
    return f".{stem}.tmp-vizroi-{_host_tag()}-{os.getpid()}-"


def _process_alive(pid: int) -> bool:
    if os.name != "posix":  # os.kill would end the process there
        return True
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except (PermissionError, OverflowError, OSError):
        return True  # someone else's process, or cannot tell: keep its file
    return True


def remove_stale_temporaries(directory: str, stem: str, ext: str) -> list[str]:
    """Remove the temporaries of ``stem + ext`` that killed runs on this host left in ``directory``.

    Only regular files of this user, named by this program for this host,
    whose process no longer exists, are removed. Returns their names.
    """
    pattern = re.compile(rf"\.{re.escape(stem)}\.tmp-vizroi-{re.escape(_host_tag())}-(\d+)-[a-z0-9_]{{8}}"
                         rf"{re.escape(ext)}")
    removed: list[str] = []
    try:
        names = os.listdir(directory)
    except OSError:
        return removed
    for name in sorted(names):
        match = pattern.fullmatch(name)
        if not match:
            continue
        pid = int(match.group(1))
        if pid == os.getpid() or _process_alive(pid):
            continue
        path = os.path.join(directory, name)
        try:
            info = os.lstat(path)
            if not stat.S_ISREG(info.st_mode) or (hasattr(os, "geteuid") and info.st_uid != os.geteuid()):
                continue
            os.remove(path)
        except OSError:
            continue
        removed.append(name)
    return removed


def _fsync(path: str) -> None:
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


@contextlib.contextmanager
def atomic_output(path: str) -> Iterator[str]:
    """Yield a temporary path beside ``path`` with the same extension.

    When the block completes, the temporary file is flushed to disk and
    renamed to ``path``; when it raises (also ``KeyboardInterrupt`` or
    ``SystemExit``), the temporary file is removed and ``path`` is left as
    it was. Temporaries that killed runs left for the same ``path`` are
    removed first.
    """
    _check_writable_target(path)
    directory = os.path.dirname(os.path.abspath(path))
    stem, ext = os.path.splitext(os.path.basename(path))
    for name in remove_stale_temporaries(directory, stem, ext):
        _note(f"removed {os.path.join(os.path.dirname(path), name)}, left by an earlier run that was killed")
    try:
        fd, temporary = tempfile.mkstemp(prefix=_temporary_prefix(stem), suffix=ext, dir=directory)
    except PermissionError:
        raise CliError(f"cannot write {path}: permission denied") from None
    except OSError as exc:
        raise CliError(f"cannot write {path}: {exc.strerror or exc}") from None
    os.close(fd)
    try:
        yield temporary
        _fsync(temporary)
        # mkstemp creates the file readable by its owner only; give the
        # result the permissions a normally created file would have.
        os.chmod(temporary, 0o666 & ~_current_umask())
        os.replace(temporary, path)
    except OSError as exc:
        error = _write_failure(path, directory, exc.strerror or str(exc))
        _remove_quietly(temporary)
        raise error from None
    except BaseException:
        _remove_quietly(temporary)
        raise


def _remove_quietly(path: str) -> None:
    with contextlib.suppress(OSError):
        os.remove(path)


def _same_file(a: str, b: str) -> bool:
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


def _write_target(out: str) -> str:
    """The path to replace for ``--out``: a symbolic link is written through, not replaced."""
    return os.path.realpath(out) if os.path.islink(out) else out


@contextlib.contextmanager
def _native_stderr_silenced() -> Iterator[None]:
    """Send what OpenCV and FFmpeg print on file descriptor 2 to /dev/null.

    When Python's ``sys.stderr`` writes to that descriptor, it is pointed at
    a duplicate of the original meanwhile, so this program's own messages
    still get through.
    """
    original = sys.stderr
    try:
        original.flush()
        uses_fd2 = original.fileno() == 2
    except (AttributeError, OSError, ValueError):
        uses_fd2 = False
    try:
        saved = os.dup(2)
    except OSError:
        yield
        return
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        try:
            os.dup2(devnull, 2)
        finally:
            os.close(devnull)
        if uses_fd2:
            sys.stderr = os.fdopen(os.dup(saved), "w", encoding=getattr(original, "encoding", None) or "utf-8",
                                   errors="backslashreplace", buffering=1)
        try:
            yield
        finally:
            if uses_fd2:
                with contextlib.suppress(Exception):
                    sys.stderr.flush()
                    sys.stderr.close()
                sys.stderr = original
    finally:
        os.dup2(saved, 2)
        os.close(saved)


# --------------------------------------------------------------------------
# Drawing


def _render(frame: Frame, drawer: VizPolygonDraw, steps: list[_Step]) -> Frame:
    out = frame
    for step in steps:
        if step.kind == "polygons":
            out = drawer.draw_polygon_rois(out, step.records, fill_color=step.fill, outline_color=step.outline)
        else:
            out = drawer.draw_line_rois(out, step.records, step.labels, line_color=step.fill)
    return out


def _read_image(path: str) -> Frame:
    _check_readable(path)
    try:
        image = cv2.imread(path, cv2.IMREAD_COLOR)
    except cv2.error:
        image = None
    if image is None or image.size == 0:
        raise CliError(f"{path}: cannot decode image (not an image format OpenCV reads, or damaged)")
    return np.ascontiguousarray(image, dtype=np.uint8)


def _write_image(path: str, image: Frame, target: str | None = None) -> None:
    """Write ``image`` to ``path`` (through ``target``), read it back, and only then put it in place."""
    target = target or path
    directory = os.path.dirname(os.path.abspath(target))
    with atomic_output(target) as temporary:
        try:
            ok = cv2.imwrite(temporary, image)
        except cv2.error:
            ok = False
        if not ok:
            raise _write_failure(path, directory, "OpenCV could not encode or write the image")
        try:
            back = cv2.imread(temporary, cv2.IMREAD_COLOR)
        except cv2.error:
            back = None
        if back is None or back.shape != image.shape:
            raise _write_failure(path, directory, "the written image cannot be read back")
        lossless = os.path.splitext(target)[1].lower() in _LOSSLESS_IMAGES
        if lossless and not np.array_equal(back, image):
            raise _write_failure(path, directory, "the written image reads back with other pixels")


def _fourcc_text(code: int) -> str:
    text = "".join(chr((code >> (8 * i)) & 0xFF) for i in range(4))
    return text if text.isprintable() and text.strip() else ""


class _SafeStream:
    """A text stream for the progress bar that stops writing, instead of failing, once writing fails.

    A terminal that went away (a closed ssh session) must not turn into an
    error of the run, nor be taken for a failure to write the output.
    """

    def __init__(self, stream: Any) -> None:
        self.stream = stream
        self.broken = False

    def write(self, text: str) -> int:
        if not self.broken:
            try:
                self.stream.write(text)
            except (OSError, ValueError):
                self.broken = True
        return len(text)

    def flush(self) -> None:
        if not self.broken:
            try:
                self.stream.flush()
            except (OSError, ValueError):
                self.broken = True

    def isatty(self) -> bool:
        try:
            return bool(self.stream.isatty())
        except (AttributeError, OSError, ValueError):
            return False

    def fileno(self) -> int:
        return int(self.stream.fileno())


def _progress(total: int | None, quiet: bool, desc: str) -> Any:
    """A tqdm bar on standard error; none when ``quiet`` or when standard error is not a terminal."""
    return tqdm(total=total, desc=desc, unit="frame", file=_SafeStream(sys.stderr),
                disable=True if quiet else None, dynamic_ncols=True, leave=True)


def _close_quietly(bar: Any) -> None:
    # A closed terminal (SIGHUP) makes writing fail; the clean-up must go on.
    with contextlib.suppress(Exception):
        bar.close()


@dataclass
class VideoResult:
    frames: int
    fps: float
    codec: str
    size: tuple[int, int]
    declared: int | None


def choose_codec(input_codec: str, out: str) -> tuple[str, str | None]:
    """The codec to write ``out`` with, and why the input's is not kept (None when it is)."""
    ext = os.path.splitext(out)[1].lower()
    holds, fallback = _CONTAINERS[ext]
    if not input_codec:
        return fallback, "the input's codec is unknown"
    key = input_codec.lower()
    fits = key not in _NOT_IN_AVI if ext == ".avi" else holds is None or key in holds
    if not fits:
        return fallback, f"{ext} does not hold {input_codec!r}"
    return input_codec, None


def _open_writer(path: str, codec: str, reason: str | None, fps: float, size: tuple[int, int], final: str,
                 input_codec: str) -> tuple[cv2.VideoWriter, str]:
    fallback = _CONTAINERS[os.path.splitext(final)[1].lower()][1]
    candidates = [codec] if codec == fallback else [codec, fallback]
    for candidate in candidates:
        writer = cv2.VideoWriter(path, cv2.VideoWriter.fourcc(*candidate), fps, size)
        if writer.isOpened():
            if candidate != codec:
                reason = f"OpenCV cannot write {codec!r} to {os.path.splitext(final)[1].lower()}"
            if candidate != input_codec:
                shown = repr(input_codec) if input_codec else "(unknown)"
                _note(f"writing {final} as {candidate!r}, not the input's {shown}: {reason}")
            return writer, candidate
        writer.release()
    raise CliError(f"cannot write {final}: OpenCV has no video writer for this file type with codec "
                   f"{' or '.join(repr(c) for c in candidates)}")


def _read_frame(capture: cv2.VideoCapture) -> Frame | None:
    ok, frame = capture.read()
    if not ok or frame is None or frame.size == 0:
        return None
    return np.asarray(frame, dtype=np.uint8)


def _check_video(path: str, out: str, frames: int, size: tuple[int, int], quiet: bool) -> None:
    """Reopen a written video and decode it all; any difference from what was written is an error."""
    directory = os.path.dirname(os.path.abspath(path))
    capture = cv2.VideoCapture(path)
    try:
        if not capture.isOpened():
            raise _write_failure(out, directory, "the written video cannot be opened")
        width = int(capture.get(cv2.CAP_PROP_FRAME_WIDTH))
        height = int(capture.get(cv2.CAP_PROP_FRAME_HEIGHT))
        if (width, height) != size:
            raise _write_failure(out, directory, f"the written video is {width}x{height}, not {size[0]}x{size[1]}")
        bar = _progress(frames, quiet, "checking")
        decoded = 0
        try:
            while capture.grab():
                decoded += 1
                bar.update(1)
        finally:
            _close_quietly(bar)
        if decoded != frames:
            raise _write_failure(out, directory, f"the written video decodes to {decoded} of the {frames} frames "
                                                 "written")
    finally:
        capture.release()


def _process_video(source: str, out: str, target: str, drawer: VizPolygonDraw, plan: Any, allow_short: bool,
                   quiet: bool) -> VideoResult:
    """Draw on every frame of ``source`` and write ``out`` (through ``target``).

    ``plan(width, height)`` gives the drawing calls for frames of that size.
    """
    _check_readable(source)
    capture = cv2.VideoCapture(source)
    try:
        if not capture.isOpened():
            raise CliError(f"{source}: cannot decode video (not a format OpenCV reads, or damaged)")
        frame = _read_frame(capture)
        if frame is None:
            raise CliError(f"{source}: cannot decode video (no readable frames)")
        fps = float(capture.get(cv2.CAP_PROP_FPS))
        if not (math.isfinite(fps) and fps > 0):
            _note(f"{source} reports no frame rate; writing {_FALLBACK_FPS:g} fps")
            fps = _FALLBACK_FPS
        count = capture.get(cv2.CAP_PROP_FRAME_COUNT)
        declared = int(count) if math.isfinite(count) and count > 0 else None
        input_codec = _fourcc_text(int(capture.get(cv2.CAP_PROP_FOURCC)))
        height, width = frame.shape[:2]
        steps = plan(width, height)
        codec, reason = choose_codec(input_codec, out)
        directory = os.path.dirname(os.path.abspath(target))
        free = _free_bytes(directory)
        # A rough lower bound: recoded, a drawn-on video rarely takes less
        # than half the bytes of its source.
        needed = os.path.getsize(source) // 2
        if free is not None and free < needed:
            raise CliError(f"cannot write {out}: not enough free space ({_size_text(free)} free, "
                           f"about {_size_text(needed)} or more needed)")
        with atomic_output(target) as temporary:
            writer, used = _open_writer(temporary, codec, reason, fps, (width, height), out, input_codec)
            done = 0
            try:
                bar = _progress(declared, quiet, "drawing")
                try:
                    while frame is not None:
                        if frame.shape[:2] != (height, width):
                            frame = np.asarray(cv2.resize(frame, (width, height)), dtype=np.uint8)
                        writer.write(_render(frame, drawer, steps))
                        done += 1
                        bar.update(1)
                        if done % _SPACE_CHECK_FRAMES == 0 and _free_bytes(directory) == 0:
                            raise CliError(f"cannot write {out}: no space left on device "
                                           f"(after {done} frames)")
                        frame = _read_frame(capture)
                finally:
                    _close_quietly(bar)
            finally:
                writer.release()
            if declared is not None and done < declared and not allow_short:
                raise CliError(f"{source}: only {done} of the {declared} frames it declares could be read "
                               "(truncated or damaged); no output written (--allow-short writes the frames read)")
            _check_video(temporary, out, done, (width, height), quiet)
        return VideoResult(frames=done, fps=fps, codec=used, size=(width, height), declared=declared)
    finally:
        capture.release()


def _size_text(size: int) -> str:
    if size < 1000:
        return f"{size} bytes"
    value = float(size)
    for unit in ("KB", "MB", "GB", "TB"):
        value /= 1000
        if value < 1000 or unit == "TB":
            break
    return f"{value:.1f} {unit}"


# --------------------------------------------------------------------------
# Command line


_EPILOG = """\
regions file (--rois), JSON; every key is optional:
  {
    "units": "fraction",
    "polygons": [{"name": "zone A", "points": [[0.1, 0.6], [0.45, 0.6], [0.4, 0.95]],
                  "color": "#ff000060", "outline": "red"}],
    "lines":    [{"label": "entry", "points": [[0.2, 0.55], [0.8, 0.55]], "color": "yellow"}]
  }
  A polygon needs at least 3 points, a line exactly 2; each point is [x, y].
  "units" ("fraction" of the frame's width and height, or "pixel"), for the
  file or for one region, says what the coordinates are. Without it, a
  region whose values are all below 1.0 is in fractions, otherwise in pixels
  (with a warning when it mixes both). "name" and "label" are optional
  strings; an unlabelled line is called line_<n>. "color" and "outline" set
  one region's colours; a zone's outline is otherwise its fill, opaque.

colours: #rrggbb, #rrggbbaa, a name (red), or r,g,b[,a] with integers 0..255.

exit status: 0 done, 1 unreadable input / bad regions file / short video /
output not written or failing its check, 2 bad command line, 129 hung up,
130 interrupted, 143 terminated.
"""


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        raise CliError(f"{message} (see {self.prog} --help)", EXIT_USAGE)


def _version() -> str:
    from . import __version__

    return __version__


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog=PROG,
        description="Draw translucent, labelled polygon zones and labelled lines on an image or\n"
                    "a video. Without --image or --video, draws sample regions on a generated\n"
                    f"road scene and writes {DEFAULT_SAMPLE_OUT}.",
        epilog=_EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    source = parser.add_mutually_exclusive_group()
    source.add_argument("--image", metavar="PATH", help="input image (any format cv2.imread reads)")
    source.add_argument("--video", metavar="PATH", help="input video (any format cv2.VideoCapture reads)")
    parser.add_argument("--rois", metavar="FILE",
                        help="JSON file of regions (format below); default: the built-in sample regions")
    parser.add_argument("--out", metavar="PATH",
                        help=f"output file; default: {DEFAULT_SAMPLE_OUT} for the sample, else "
                             "<input name>_roi<ext> in the current directory. Videos: "
                             f"{', '.join(_CONTAINERS)}")
    look = parser.add_argument_group("appearance")
    look.add_argument("--roi-color", type=_color_arg, metavar="COLOR",
                      help="fill of zones without their own \"color\", and line colour unless --line-color; "
                           f"default: translucent green {_color_text(utils.DEFAULT_ROI_COLOR)}")
    look.add_argument("--outline-color", type=_color_arg, metavar="COLOR",
                      help="outline of zones without their own \"outline\"; default: the zone's fill, opaque")
    look.add_argument("--outline-thickness", type=_positive_int_arg, metavar="PIXELS",
                      help=f"width of the lines; default: {utils.DEFAULT_ROI_OUTLINE_THICKNESS} "
                           "(zone outlines are always 1 pixel wide)")
    look.add_argument("--line-color", type=_color_arg, metavar="COLOR",
                      help="colour of lines without their own \"color\"; default: the zone fill colour, opaque")
    look.add_argument("--label-size", type=_int_arg(1, MAX_LABEL_SIZE), metavar="PIXELS",
                      help=f"label font size, 1..{MAX_LABEL_SIZE}; default: {utils.DEFAULT_LABEL_SIZE}")
    look.add_argument("--label-color", type=_color_arg, metavar="COLOR",
                      help=f"label colour; default: {_color_text(utils.DEFAULT_LABEL_COLOR)}")
    look.add_argument("--font", metavar="PATH",
                      help="TrueType or OpenType font file for the labels; default: Pillow's own")
    # default None (meaning on) keeps argparse from appending "(default: True)"
    look.add_argument("--labels", action=argparse.BooleanOptionalAction, default=None,
                      help="write zone names and line labels (default: on)")
    parser.add_argument("--allow-short", action="store_true",
                        help="keep the output of a video that ends before the frame count it declares "
                             "(a warning instead of an error)")
    parser.add_argument("--quiet", action="store_true", help="no progress bar for videos")
    parser.add_argument("--sample-rois", action="store_true",
                        help="print the built-in sample regions as a JSON regions file and exit")
    parser.add_argument("--version", action="version", version=f"{PROG} {_version()}")
    return parser


# Option values that start with "-" followed by a digit ("-1,0,0") would be
# taken by argparse for an option; such a value is joined to its option.
_DASH_VALUE = re.compile(r"-[0-9.]")


def _join_dash_values(parser: argparse.ArgumentParser, argv: Sequence[str]) -> list[str]:
    takes_value = {option for action in parser._actions if action.nargs is None and action.option_strings
                   for option in action.option_strings}
    args = list(argv)
    result: list[str] = []
    index = 0
    while index < len(args):
        arg = args[index]
        if arg == "--":
            result.extend(args[index:])
            break
        if arg in takes_value and index + 1 < len(args) and _DASH_VALUE.match(args[index + 1]):
            result.append(f"{arg}={args[index + 1]}")
            index += 2
            continue
        result.append(arg)
        index += 1
    return result


def _color_text(color: object) -> str:
    rgba = palette.get_rgba_color(color)
    return ",".join(str(c) for c in rgba) if rgba is not None else "none"


def _default_out(source: str, image: bool) -> str:
    stem, ext = os.path.splitext(os.path.basename(os.path.normpath(source)))
    name = f"{stem}_roi{ext}"
    if image and not cv2.haveImageWriter(name):
        name = f"{stem}_roi.png"
    return name


def _check_font(path: str) -> None:
    if not path:
        raise CliError("argument --font: empty path", EXIT_USAGE)
    if not os.path.exists(path):
        raise CliError(f"argument --font: {path}: no such file", EXIT_USAGE)
    if os.path.isdir(path):
        raise CliError(f"argument --font: {path}: is a directory", EXIT_USAGE)
    if not os.access(path, os.R_OK):
        raise CliError(f"argument --font: {path}: permission denied", EXIT_USAGE)


def _make_drawer(args: argparse.Namespace) -> VizPolygonDraw:
    try:
        return VizPolygonDraw(
            show_roi=True,
            roi_color=args.roi_color,  # None: the package default
            outline_color=args.outline_color,  # None: derived from the fill colour
            outline_thickness=args.outline_thickness,  # None: the package default
            show_label=args.labels is not False,
            label_size=args.label_size if args.label_size is not None else utils.DEFAULT_LABEL_SIZE,
            label_color=args.label_color if args.label_color is not None else utils.DEFAULT_LABEL_COLOR,
        )
    except (OSError, ValueError) as exc:  # the font cannot be loaded at this size
        what = f"--font {args.font}" if args.font else "--label-size"
        raise CliError(f"argument {what}: cannot set up the label font: {exc}", EXIT_USAGE) from None


def _check_output(out: str, video: bool) -> None:
    if not out or not os.path.basename(out):
        raise CliError(f"argument --out: not a file name: {out!r}", EXIT_USAGE)
    ext = os.path.splitext(out)[1]
    if not video:
        if not cv2.haveImageWriter(out):
            kind = " (a video type; an image is written as an image)" if ext.lower() in _CONTAINERS else ""
            raise CliError(f"argument --out: cannot write images of type {ext or '(none)'!r}{kind}"
                           " (use .png, .jpg, .bmp, .tif, ...)", EXIT_USAGE)
        return
    if not ext:
        raise CliError("argument --out: a video output needs an extension such as .mp4 or .avi", EXIT_USAGE)
    if ext.lower() not in _CONTAINERS:
        kind = "an image type" if cv2.haveImageWriter(out) else "not a video type"
        raise CliError(f"argument --out: {ext!r} is {kind}; a video is written as "
                       f"{', '.join(_CONTAINERS)}", EXIT_USAGE)


def run(args: argparse.Namespace) -> str:
    """Carry out a parsed command line; return the message for standard output."""
    if args.sample_rois:
        return format_regions(SAMPLE_REGIONS)

    if args.image is not None and not args.image:
        raise CliError("argument --image: empty path", EXIT_USAGE)
    if args.video is not None and not args.video:
        raise CliError("argument --video: empty path", EXIT_USAGE)
    if args.font is not None:
        _check_font(args.font)
    source: str | None = args.image or args.video
    if source is not None:
        _check_readable(source)
    out: str = args.out if args.out is not None else (
        _default_out(source, bool(args.image)) if source else DEFAULT_SAMPLE_OUT)
    _check_output(out, args.video is not None)
    inputs = [(kind, path) for kind, path in (("input file", source), ("regions file", args.rois),
                                              ("font", args.font)) if path]
    for kind, path in inputs:
        if _same_file(out, path):
            raise CliError(f"argument --out: {out} is the {kind} {path}; choose another output", EXIT_USAGE)

    regions = load_regions(args.rois) if args.rois is not None else parse_regions(SAMPLE_REGIONS)
    for warning in regions.warnings:
        _warn(warning)
    target = _write_target(out)
    _check_writable_target(target)
    if args.font is not None:
        setattr(utils, "FONT_PATH", args.font)  # read by utils.init_font when the drawing object loads its font
    drawer = _make_drawer(args)
    fill: Color = args.roi_color or drawer.default_roi_color or utils.DEFAULT_ROI_COLOR
    show_labels = args.labels is not False

    def plan(width: int, height: int) -> list[_Step]:
        return plan_drawing(regions, (width, height), fill=fill, outline=args.outline_color,
                            line_color=args.line_color, show_labels=show_labels)

    summary = f"{len(regions.polygons)} zone{'s' * (len(regions.polygons) != 1)}, " \
              f"{len(regions.lines)} line{'s' * (len(regions.lines) != 1)}"

    if args.video is not None:
        result = _process_video(args.video, out, target, drawer, plan, args.allow_short, args.quiet)
        if result.declared is not None and result.frames < result.declared:
            _warn(f"{args.video}: only {result.frames} of the {result.declared} frames it declares could be "
                  "read (truncated or damaged); wrote those")
        return (f"wrote {os.path.abspath(out)} ({result.frames} frames, {result.size[0]}x{result.size[1]}, "
                f"{result.fps:g} fps, {result.codec}; {summary})")

    frame = _read_image(args.image) if args.image is not None else sample_frame()
    drawn = _render(frame, drawer, plan(frame.shape[1], frame.shape[0]))
    _write_image(out, drawn, target)
    return f"wrote {os.path.abspath(out)} ({drawn.shape[1]}x{drawn.shape[0]}; {summary})"


class _Terminated(KeyboardInterrupt):
    """SIGTERM, raised like Ctrl-C so that the same clean-up runs."""


class _HungUp(KeyboardInterrupt):
    """SIGHUP (the terminal or session went away), raised like Ctrl-C for the same clean-up."""


def _raise_on_signal(signum: int, frame: types.FrameType | None) -> None:
    raise _HungUp if signum == getattr(signal, "SIGHUP", None) else _Terminated


def main(argv: Sequence[str] | None = None) -> int:
    """Entry point of ``qelbo-viz-roi``; returns the exit status."""
    previous: dict[int, Any] = {}
    for name in ("SIGTERM", "SIGHUP"):
        signum = getattr(signal, name, None)
        # An ignored signal stays ignored: under nohup, a closed terminal must not stop the run.
        if signum is not None and signal.getsignal(signum) is not signal.SIG_IGN:
            with contextlib.suppress(ValueError):  # not in the main thread: leave signals alone
                previous[signum] = signal.signal(signum, _raise_on_signal)
    try:
        with _native_stderr_silenced():
            try:
                parser = build_parser()
                args = parser.parse_args(_join_dash_values(parser, sys.argv[1:] if argv is None else argv))
                message = run(args)
            except CliError as exc:
                _error(exc.message)
                return exc.status
            except _Terminated:
                _error("terminated; no output written")
                return EXIT_TERMINATED
            except _HungUp:
                _error("hung up; no output written")
                return EXIT_HANGUP
            except KeyboardInterrupt:
                _error("interrupted; no output written")
                return EXIT_INTERRUPTED
            except MemoryError:
                _error("out of memory")
                return EXIT_RUNTIME
            except Exception as exc:  # an unexpected failure still gets one line, not a traceback
                _error(f"unexpected {type(exc).__name__}: {exc}")
                return EXIT_RUNTIME
        with contextlib.suppress(OSError):
            print(message)
        return EXIT_OK
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)


def _error(message: str) -> None:
    _warn(message, "error")


if __name__ == "__main__":
    sys.exit(main())
