"""The regions file: reading and checking it, and the built-in sample regions.

The drawing calls that regions make are in :mod:`.drawing`, the road scene
the sample is drawn on in :mod:`.scene`.
"""

from __future__ import annotations

import difflib
import json
import math
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import numpy.typing as npt

from .colors import Color, color_value
from .files import check_readable
from .messages import RegionsError

Frame = npt.NDArray[np.uint8]
Point = tuple[float, float]
LineRecord = tuple[Point, Point]

_UNITS = ("fraction", "pixel")

# Largest magnitude of a coordinate in the file, in pixels or in fractions:
# far beyond any frame, and small enough that a fraction times any frame
# size is still a whole number the drawing module takes exactly.
COORDINATE_LIMIT = 1_000_000
# Integers in the file longer than this many digits are kept as their text,
# so that the region they are in can be named (Python refuses to convert
# integers of more than 4300 digits, and none of them is in range anyway).
_LONG_INTEGER_DIGITS = 30
# Longest zone name or line label: far beyond a readable label, short enough that a label at the
# largest --label-size is still an image that can be made.
MAX_NAME_LENGTH = 200
# Most points a region may have: far beyond a hand-drawn zone, and a bound on what drawing one costs.
MAX_POINTS = 10_000
# How much of a value of the file an error message shows: nesting levels and list items.
_SHOWN_DEPTH = 3
_SHOWN_ITEMS = 4


class _LongInteger:
    """An integer of the file too long to be a coordinate, kept as its digits."""

    def __init__(self, text: str) -> None:
        self.text = text

    def __str__(self) -> str:
        return _shown(self)


def _parse_int(text: str) -> int | _LongInteger:
    return _LongInteger(text) if len(text.lstrip("-")) > _LONG_INTEGER_DIGITS else int(text)


def _parse_float(text: str) -> float:
    # "1e999" becomes inf, which is told from the literal Infinity (refused as not finite) by this type.
    value = float(text)
    return value if math.isfinite(value) else _OutOfRange(text)


class _OutOfRange(float):
    """A number of the file too large for a float, as inf; ``text`` is how the file writes it."""

    text: str

    def __new__(cls, text: str) -> _OutOfRange:
        value = super().__new__(cls, float(text))
        value.text = text
        return value


def _shown(value: object) -> str:
    """A number as the file wrote it, shortened when long."""
    text = value.text if isinstance(value, (_LongInteger, _OutOfRange)) else repr(value)
    return text if len(text) <= 24 else f"{text[:12]}...{text[-6:]} ({len(text)} characters)"

@dataclass
class Zone:
    """A zone of the file: its points as the file gives them, and its own colours and units (None: not given)."""

    where: str  # "polygons[2]"
    name: str
    points: npt.NDArray[np.float64]  # N x 2
    color: Color | None = None
    outline: Color | None = None
    units: str | None = None

    @property
    def shown(self) -> str:
        """The zone in messages: where it is in the file, and its name."""
        return _named(self.where, self.name)


@dataclass
class Line:
    """A line of the file: its two points as the file gives them, its label, and its own colour and units."""

    where: str  # "lines[0]"
    label: str  # the file's, or line_<n>
    points: LineRecord
    color: Color | None = None
    units: str | None = None
    labelled: bool = True  # whether the file gives the label

    @property
    def shown(self) -> str:
        return _named(self.where, self.label if self.labelled else "")


@dataclass
class Regions:
    """Regions as read from the file, in file order, before they are fitted to a frame size."""

    zones: list[Zone] = field(default_factory=list)
    lines: list[Line] = field(default_factory=list)
    warnings: list[str] = field(default_factory=list)


_POLYGON_KEYS = {"name", "points", "color", "outline", "units"}
_LINE_KEYS = {"label", "points", "color", "units"}
_TOP_KEYS = {"polygons", "lines", "units"}


def _is_number(value: object) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def _named(where: str, name: object) -> str:
    return f"{where} ({json.dumps(name, ensure_ascii=False)})" if isinstance(name, str) and name else where


def _points(record: dict[str, Any], where: str, name: object = "") -> list[Point]:
    if "points" not in record:
        raise ValueError(f'{where}: missing "points"')
    points = record["points"]
    if not isinstance(points, list):
        raise ValueError(f'{_named(where, name)}: "points" must be a list of [x, y] pairs')
    if len(points) > MAX_POINTS:
        raise ValueError(f"{_named(where, name)}: has {len(points):,} points; a region has at most {MAX_POINTS:,}")
    result: list[Point] = []
    for index, point in enumerate(points):
        here = f"{_named(where, name)}.points[{index}]"
        if isinstance(point, list) and len(point) == 2:
            for axis, value in zip("xy", point):
                if isinstance(value, (_LongInteger, _OutOfRange)) or (
                        _is_number(value) and math.isfinite(value) and abs(value) > COORDINATE_LIMIT):
                    raise ValueError(f"{_named(where, name)}.points[{index}]: {axis} = {_shown(value)} is out of "
                                     f"range (coordinates are at most {COORDINATE_LIMIT:,} in magnitude)")
        if not isinstance(point, list) or len(point) != 2 or not all(_is_number(v) for v in point):
            raise ValueError(f"{here}: must be a pair of numbers [x, y], got {_dumps(point)}")
        x, y = float(point[0]), float(point[1])
        if not (math.isfinite(x) and math.isfinite(y)):
            raise ValueError(f"{here}: coordinates must be finite numbers, got {_dumps(point)}")
        result.append((x, y))
    return result


def _dumps(value: object, depth: int = 0) -> str:
    """JSON text of a value of the file, shortened: long numbers and strings, deep nesting, long lists."""
    if isinstance(value, list):
        if depth >= _SHOWN_DEPTH:
            return "[...]"
        shown = [_dumps(v, depth + 1) for v in value[:_SHOWN_ITEMS]]
        more = [f"... ({len(value)} items)"] if len(value) > _SHOWN_ITEMS else []
        return "[" + ", ".join(shown + more) + "]"
    if isinstance(value, dict):
        return "{...}"
    if isinstance(value, (_LongInteger, _OutOfRange)):
        return _shown(value)
    text = json.dumps(value, ensure_ascii=False)
    return text if len(text) <= 40 else f"{text[:30]}...\" ({len(value) if isinstance(value, str) else len(text):,} characters)"


def _text(record: dict[str, Any], key: str, where: str, default: str) -> str:
    """A region's name or label: a string of at most :data:`MAX_NAME_LENGTH` characters."""
    value = record.get(key, default)
    if not isinstance(value, str):
        raise ValueError(f'{where}: "{key}" must be a string, got {_dumps(value)}')
    if len(value) > MAX_NAME_LENGTH:
        raise ValueError(f'{where}: "{key}" has {len(value):,} characters; at most {MAX_NAME_LENGTH} are drawn '
                         f"as a label ({_dumps(value)})")
    return value


def _check_keys(record: object, allowed: set[str], where: str, name_key: str = "") -> dict[str, Any]:
    if not isinstance(record, dict):
        raise ValueError(f"{where}: must be an object with {' and '.join(sorted(allowed))}")
    unknown = sorted(set(record) - allowed)
    if unknown:
        named = _named(where, record.get(name_key)) if name_key else where
        raise ValueError(f"{named}: {_unknown_key(unknown[0], allowed)}")
    return record


def _unknown_key(key: str, allowed: set[str]) -> str:
    """The message for an unknown key, with the allowed key it is closest to, if one is close."""
    close = difflib.get_close_matches(key, sorted(allowed), n=1, cutoff=0.6)
    hint = f"; did you mean {close[0]!r}?" if close else ""
    return f"unknown key {key!r}{hint} (allowed: {', '.join(sorted(allowed))})"


def _units(record: dict[str, Any], where: str, default: str | None) -> str | None:
    if "units" not in record:
        return default
    units = record["units"]
    if units not in _UNITS:
        raise ValueError(f'{where}"units" must be "fraction" or "pixel", got {_dumps(units)}')
    return str(units)


def _optional_color(record: dict[str, Any], key: str, where: str) -> Color | None:
    return color_value(record[key], f'{where}: "{key}"', _dumps) if key in record else None


def _mixed_units_warning(points: list[Point], units: str | None, where: str, name: str) -> str | None:
    """The warning for a region judged by its values that mixes values >= 1.0 with fractions."""
    if units is not None:
        return None
    values = [v for point in points for v in point]
    if not any(v >= 1.0 for v in values) or not any(0.0 < abs(v) < 1.0 for v in values):
        return None
    named = f" ({json.dumps(name, ensure_ascii=False)})" if name else ""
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
        raise ValueError(f"at the top level: {_unknown_key(unknown[0], _TOP_KEYS)}")
    file_units = _units(data, "", None)
    regions = Regions()

    polygons = data.get("polygons", [])
    if not isinstance(polygons, list):
        raise ValueError('"polygons" must be a list')
    for index, item in enumerate(polygons):
        where = f"polygons[{index}]"
        record = _check_keys(item, _POLYGON_KEYS, where, "name")
        name = _text(record, "name", where, "")
        named = _named(where, name)
        points = _points(record, where, name)
        if len(points) < 3:
            raise ValueError(f"{named}: needs at least 3 points, got {len(points)}")
        units = _units(record, f"{named}: ", file_units)
        regions.zones.append(Zone(where, name, np.array(points, dtype=np.float64),
                                  color=_optional_color(record, "color", named),
                                  outline=_optional_color(record, "outline", named), units=units))
        warning = _mixed_units_warning(points, units, where, name)
        if warning:
            regions.warnings.append(warning)

    lines = data.get("lines", [])
    if not isinstance(lines, list):
        raise ValueError('"lines" must be a list')
    for index, item in enumerate(lines):
        where = f"lines[{index}]"
        record = _check_keys(item, _LINE_KEYS, where, "label")
        label = _text(record, "label", where, f"line_{index + 1}")
        named = _named(where, record.get("label"))
        points = _points(record, where, record.get("label"))
        if len(points) != 2:
            raise ValueError(f"{named}: needs exactly 2 points, got {len(points)}")
        units = _units(record, f"{named}: ", file_units)
        regions.lines.append(Line(where, label, (points[0], points[1]), color=_optional_color(record, "color", named),
                                  units=units, labelled="label" in record))
        warning = _mixed_units_warning(points, units, where, label if "label" in record else "")
        if warning:
            regions.warnings.append(warning)
    return regions


def decode_regions(text: str) -> Any:
    """The JSON text of a regions file, decoded; :class:`ValueError` with the user's message when it is not JSON."""
    try:
        return json.loads(text, parse_int=_parse_int, parse_float=_parse_float)
    except json.JSONDecodeError as exc:
        raise ValueError(f"invalid JSON at line {exc.lineno}, column {exc.colno}: {exc.msg}") from None
    except RecursionError:
        raise ValueError("invalid JSON: nested too deeply") from None


def load_regions(path: str) -> Regions:
    """Read and validate a regions file; failures become :class:`.RegionsError`."""
    check_readable(path, RegionsError)
    try:
        with open(path, encoding="utf-8") as stream:
            text = stream.read()
    except UnicodeDecodeError:
        raise RegionsError(f"{path}: not a UTF-8 text file") from None
    except OSError as exc:
        raise RegionsError(f"{path}: cannot read: {exc.strerror or exc}") from None
    try:
        regions = parse_regions(decode_regions(text))
    except ValueError as exc:
        raise RegionsError(f"{path}: {exc}") from None
    regions.warnings = [f"{path}: {warning}" for warning in regions.warnings]
    return regions


def reads_as_pixels(points: npt.NDArray[np.float64]) -> bool:
    """Whether the drawing class takes these coordinates as pixels: when any value is at or above 1.0."""
    return bool(np.max(points) >= 1.0)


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
