"""The drawing calls that regions make on frames of one size, and drawing them.

Shared by the drawing command, its videos and the editor's preview, so that
they draw the same regions alike.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any

import numpy as np
import numpy.typing as npt

from ..viz_roi import VizPolygonDraw
from .colors import Color, opaque
from .regions import Frame, Line, Regions, Zone, reads_as_pixels


def default_line_color(fill: Color, line_color: Color | None) -> Color:
    """The colour of lines without their own: ``line_color``, else the zone fill, opaque."""
    return line_color if line_color is not None else opaque(fill)


def fit(points: npt.NDArray[np.float64], units: str | None, size: tuple[int, int]) -> npt.NDArray[np.float64]:
    """Coordinates in ``units`` rewritten so that the drawing class's own rule reads them as meant.

    The class takes a region as fractions when all its values are below 1.0
    and as pixels otherwise: fractions with a value at or above 1.0 are
    turned into pixels here, pixels that are all below 1.0 into fractions.
    """
    if units is None:
        return points
    scale = np.array(size, dtype=np.float64)
    in_pixels = reads_as_pixels(points)
    if units == "fraction" and in_pixels:
        return points * scale
    if units == "pixel" and not in_pixels:
        return points / scale
    return points


@dataclass
class DrawStep:
    """One call of the drawing class: zones of one look, or lines of one colour."""

    kind: str  # "polygons" or "lines"
    records: list[Any]
    fill: Color | None = None
    outline: Color | None = None
    labels: list[str] = field(default_factory=list)


def plan_drawing(regions: Regions, size: tuple[int, int], *, fill: Color, outline: Color | None,
                 line_color: Color | None, show_labels: bool) -> list[DrawStep]:
    """The drawing calls for frames of ``size`` (width, height), in file order.

    Consecutive zones of the same fill and outline share one call (and
    likewise lines of one colour), so that the file order still decides
    what lies on top where zones overlap. ``fill`` is the zone colour for
    zones without their own, ``outline`` the outline colour for zones
    without their own (None: the zone's fill, opaque); ``line_color`` the
    colour of lines without their own (None: ``fill``, opaque).
    """
    steps: list[DrawStep] = []
    for zone in regions.zones:
        zone_fill = zone.color if zone.color is not None else fill
        zone_outline = zone.outline if zone.outline is not None else outline if outline is not None else opaque(zone_fill)
        fitted = {"polygon": fit(zone.points, zone.units, size), "roi_name": zone.name}
        if steps and steps[-1].fill == zone_fill and steps[-1].outline == zone_outline:
            steps[-1].records.append(fitted)
        else:
            steps.append(DrawStep("polygons", [fitted], fill=zone_fill, outline=zone_outline))
    default_line = default_line_color(fill, line_color)
    polygon_steps = len(steps)
    for line in regions.lines:
        color = line.color if line.color is not None else default_line
        fitted_line = tuple(tuple(float(v) for v in p) for p in fit(np.array(line.points, dtype=np.float64),
                                                                     line.units, size))
        text = line.label if show_labels else ""
        if len(steps) > polygon_steps and steps[-1].fill == color:
            steps[-1].records.append(fitted_line)
            steps[-1].labels.append(text)
        else:
            steps.append(DrawStep("lines", [fitted_line], fill=color, labels=[text]))
    return steps


def render(frame: Frame, drawer: VizPolygonDraw, steps: list[DrawStep]) -> Frame:
    out = frame
    for step in steps:
        if step.kind == "polygons":
            out = drawer.draw_polygon_rois(out, step.records, fill_color=step.fill, outline_color=step.outline)
        else:
            out = drawer.draw_line_rois(out, step.records, step.labels, line_color=step.fill)
    return out


def outside_the_frame(regions: Regions, size: tuple[int, int]) -> list[str]:
    """Warnings for the regions that lie wholly outside frames of ``size`` (width, height): nothing of them is drawn.

    The usual cause is a file in pixels of a larger frame, or pixel values
    under ``"units": "fraction"``.
    """
    width, height = size
    found: list[str] = []
    every: list[Zone | Line] = [*regions.zones, *regions.lines]
    for region in every:
        points = fit(np.array(region.points, dtype=np.float64), region.units, size)
        pixels = points if reads_as_pixels(points) else points * np.array(size, dtype=np.float64)
        (left, top), (right, bottom) = pixels.min(axis=0), pixels.max(axis=0)
        if right < 0 or bottom < 0 or left > width or top > height:  # on an edge counts as in
            found.append(f"{region.shown} lies wholly outside the {width}x{height} frame (x {left:g} to {right:g}, "
                         f"y {top:g} to {bottom:g} in pixels), so nothing of it is drawn")
    return found
