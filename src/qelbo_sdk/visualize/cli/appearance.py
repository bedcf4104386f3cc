"""How regions look: the appearance options, the drawing object they set up, and the drawing plan.

Shared by the drawing command and the editor, so that the editor's preview
is drawn exactly as the command draws the same file with the same options.
"""

from __future__ import annotations

import argparse
import os
from collections.abc import Callable

from .. import utils
from ..viz_roi import VizPolygonDraw
from .colors import Color, color_arg, color_text, int_arg, positive_int_arg
from .messages import EXIT_USAGE, CliError
from .drawing import DrawStep, plan_drawing
from .regions import Regions

# Largest label size accepted; far beyond any readable label, well below
# what FreeType refuses.
MAX_LABEL_SIZE = 1000


def _face_here() -> str:
    """The label face this machine would use without --font."""
    system_face: Callable[[], str | None] | None = getattr(utils, "_system_face", None)
    path = system_face() if system_face is not None else None
    return path if path is not None else "Pillow's bundled face"


class HelpFormatter(argparse.RawDescriptionHelpFormatter):
    def _expand_help(self, action: argparse.Action) -> str:
        text = super()._expand_help(action)
        # Looked up (fontconfig is asked) only when the help is shown.
        return text.replace("<face here>", _face_here()) if "<face here>" in text else text


def add_appearance_options(parser: argparse.ArgumentParser) -> None:
    look = parser.add_argument_group("appearance")
    look.add_argument("--roi-color", type=color_arg, metavar="COLOR",
                      help="fill of zones without their own \"color\", and line colour unless --line-color; "
                           f"default: translucent green {color_text(utils.DEFAULT_ROI_COLOR)}")
    look.add_argument("--outline-color", type=color_arg, metavar="COLOR",
                      help="outline of zones without their own \"outline\"; default: the zone's fill, opaque")
    look.add_argument("--outline-thickness", type=positive_int_arg, metavar="PIXELS",
                      help=f"width of the lines; default: {utils.DEFAULT_ROI_OUTLINE_THICKNESS} "
                           "(zone outlines are always 1 pixel wide)")
    look.add_argument("--line-color", type=color_arg, metavar="COLOR",
                      help="colour of lines without their own \"color\"; default: the zone fill colour, opaque")
    look.add_argument("--label-size", type=int_arg(1, MAX_LABEL_SIZE), metavar="PIXELS",
                      help=f"label font size, 1..{MAX_LABEL_SIZE}; default: {utils.DEFAULT_LABEL_SIZE}")
    look.add_argument("--label-color", type=color_arg, metavar="COLOR",
                      help=f"label colour; default: {color_text(utils.DEFAULT_LABEL_COLOR)}")
    look.add_argument("--font", metavar="PATH",
                      help="TrueType or OpenType font file for the labels; default: the first installed of "
                           "DejaVu Sans, Noto Sans and Liberation Sans, else Pillow's bundled face "
                           "(here: <face here>)")
    # default None (meaning on) keeps argparse from appending "(default: True)"
    look.add_argument("--labels", action=argparse.BooleanOptionalAction, default=None,
                      help="write zone names and line labels (default: on)")


def check_font(path: str) -> None:
    if not path:
        raise CliError("argument --font: empty path", EXIT_USAGE)
    if not os.path.exists(path):
        raise CliError(f"argument --font: {path}: no such file", EXIT_USAGE)
    if os.path.isdir(path):
        raise CliError(f"argument --font: {path}: is a directory", EXIT_USAGE)
    if not os.access(path, os.R_OK):
        raise CliError(f"argument --font: {path}: permission denied", EXIT_USAGE)


def make_drawer(args: argparse.Namespace) -> VizPolygonDraw:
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


def set_up_drawing(args: argparse.Namespace) -> VizPolygonDraw:
    """The drawing object for the appearance options, with --font in place where given."""
    if args.font is not None:
        setattr(utils, "FONT_PATH", args.font)  # read by utils.init_font when the drawing object loads its font
    return make_drawer(args)


def zone_fill(args: argparse.Namespace, drawer: VizPolygonDraw) -> Color:
    """The fill of zones without their own colour."""
    fill: Color = args.roi_color or drawer.default_roi_color or utils.DEFAULT_ROI_COLOR
    return fill


def drawing_plan(args: argparse.Namespace, drawer: VizPolygonDraw, regions: Regions,
                 size: tuple[int, int]) -> list[DrawStep]:
    """The drawing calls for ``regions`` on frames of ``size`` (width, height) with these options."""
    return plan_drawing(regions, size, fill=zone_fill(args, drawer), outline=args.outline_color,
                        line_color=args.line_color, show_labels=args.labels is not False)
