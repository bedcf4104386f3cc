"""How regions look: the appearance options, the drawing object they set up, and the drawing plan.

Shared by the drawing command and the editor, so that the editor's preview
is drawn exactly as the command draws the same file with the same options.
"""

from __future__ import annotations

import argparse
import os
import subprocess
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from typing import Any

from PIL import ImageFont  # type: ignore[import-untyped, unused-ignore]  # Pillow before 10.3 is untyped

from .. import utils
from ..viz_roi import VizPolygonDraw
from .colors import Color, color_arg, color_text, color_value, int_arg, positive_int_arg
from .draw_steps import DrawStep, plan_drawing
from .messages import EXIT_USAGE, CliError, FaceNotFoundError, SettingsError
from .regions import Regions

# Largest label size accepted; far beyond any readable label, well below
# what FreeType refuses.
MAX_LABEL_SIZE = 1000


def _system_face() -> str | None:
    """The file of the first well-known face installed here (see ``utils.init_font``), or None."""
    system_face: Callable[[], str | None] | None = getattr(utils, "_system_face", None)
    return system_face() if system_face is not None else None


def _face_here() -> str:
    """The label face this machine would use without --font."""
    path = _system_face()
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


def font_problem(path: str) -> str | None:
    """Why ``path`` cannot be the label face's file, or None when it may be."""
    if not path:
        return "empty path"
    if not os.path.exists(path):
        return f"{path}: no such file"
    if os.path.isdir(path):
        return f"{path}: is a directory"
    if not os.access(path, os.R_OK):
        return f"{path}: permission denied"
    return None


def check_font(path: str) -> None:
    problem = font_problem(path)
    if problem is not None:
        raise CliError(f"argument --font: {problem}", EXIT_USAGE)


@dataclass(frozen=True)
class Face:
    """A label face by its identity: family and style, and the file it was found in (None: Pillow's own)."""

    family: str
    style: str
    path: str | None

    def __str__(self) -> str:
        return f"{self.family} {self.style}" if self.path is not None else self.family

    def same(self, other: Face) -> bool:
        return (self.family, self.style) == (other.family, other.style)


BUNDLED_FACE = Face("Pillow's bundled face", "", None)

# Where the usual systems package the well-known faces, for the error that names what to install.
_PACKAGES = {
    "DejaVu Sans": "Debian and Ubuntu: fonts-dejavu-core; Fedora: dejavu-sans-fonts; Alpine: font-dejavu",
    "Noto Sans": "Debian and Ubuntu: fonts-noto-core; Fedora: google-noto-sans-fonts; Alpine: font-noto",
    "Liberation Sans": "Debian and Ubuntu: fonts-liberation; Fedora: liberation-sans-fonts; Alpine: "
                       "font-liberation",
}


def face_of(path: str) -> Face:
    """The identity of the face in the font file ``path``; :class:`OSError` when Pillow cannot load it."""
    family, style = ImageFont.truetype(path, size=10).getname()
    return Face(family or os.path.basename(path), style or "", path)


def _fontconfig_face(face: Face) -> str | None:
    """The file fontconfig has for ``face``'s family and style, or None."""
    try:
        result = subprocess.run(
            [getattr(utils, "_FC_MATCH", "fc-match"), "--format=%{file}", f"{face.family}:style={face.style}"],
            stdin=subprocess.DEVNULL, capture_output=True, timeout=getattr(utils, "_FC_TIMEOUT", 10), check=False)
    except (OSError, subprocess.SubprocessError):
        return None
    path = os.fsdecode(result.stdout).strip()
    return path if result.returncode == 0 and path else None


def find_face(face: Face) -> str | None:
    """A file here that holds ``face`` (its own path first, then fontconfig's, then the usual paths), or None."""
    def candidates() -> Iterator[str | None]:
        yield face.path
        yield _fontconfig_face(face)  # asked only when the face is not at its own path
        for family, paths in getattr(utils, "_SYSTEM_FACES", ()):
            if family == face.family:
                yield from paths

    for path in candidates():
        if path is None or not os.path.isfile(path):
            continue
        try:
            if face_of(path).same(face):
                return path
        except OSError:
            continue
    return None


# A colour as the appearance takes it: (r, g, b[, a]) with 0..255, "#rrggbb[aa]", a name, or "r,g,b[,a]".
ColorLike = tuple[int, int, int] | tuple[int, int, int, int] | str


@dataclass(frozen=True)
class Appearance:
    """How regions look: colours, line width, labels and their face.

    Colours are RGBA tuples (or RGB), ``"#rrggbb[aa]"``, names or
    ``"r,g,b[,a]"``; ``None`` keeps the default: the zone fill is
    translucent green, a zone's outline its fill, opaque, a line's colour
    the fill, opaque. ``font`` is a TrueType or OpenType file; ``None``
    takes the first installed of DejaVu Sans, Noto Sans and Liberation
    Sans, else Pillow's bundled face.

    Pickled, it carries the face by its family and style (and the path it
    was found at), not the file; where it is unpickled the same face is
    looked up, and drawing labels where it is missing raises
    :class:`.FaceNotFoundError` before any frame is read.
    """

    roi_color: ColorLike | None = None
    outline_color: ColorLike | None = None
    outline_thickness: int | None = None
    line_color: ColorLike | None = None
    label_size: int = utils.DEFAULT_LABEL_SIZE
    label_color: ColorLike = utils.DEFAULT_LABEL_COLOR
    font: str | os.PathLike[str] | None = None
    labels: bool = True

    def __post_init__(self) -> None:
        for name in ("roi_color", "outline_color", "line_color", "label_color"):
            value = getattr(self, name)
            if value is not None:
                object.__setattr__(self, name, _color(name, value))
        for name, low, high in (("outline_thickness", 1, None), ("label_size", 1, MAX_LABEL_SIZE)):
            value = getattr(self, name)
            if value is None and name == "outline_thickness":
                continue
            if isinstance(value, bool) or not isinstance(value, int) or value < low or (
                    high is not None and value > high):
                limit = f"{low}..{high}" if high is not None else f"at least {low}"
                raise SettingsError(f"{name}: must be a whole number {limit}, got {value!r}")
        if self.font is not None:
            object.__setattr__(self, "font", os.fspath(self.font))
        object.__setattr__(self, "labels", bool(self.labels))

    @classmethod
    def from_options(cls, args: argparse.Namespace) -> Appearance:
        """The appearance that the command line's options give."""
        return cls(roi_color=args.roi_color, outline_color=args.outline_color,
                   outline_thickness=args.outline_thickness, line_color=args.line_color,
                   label_size=args.label_size if args.label_size is not None else utils.DEFAULT_LABEL_SIZE,
                   label_color=args.label_color if args.label_color is not None else utils.DEFAULT_LABEL_COLOR,
                   font=args.font, labels=args.labels is not False)

    def face_known(self) -> bool:
        """Whether the face is known already (looked up, or named by the pickle this appearance comes from)."""
        return "_face" in self.__dict__

    def face(self) -> Face:
        """The labels' face: :attr:`font`'s, the one named when this appearance was pickled, or this machine's."""
        known: Face | None = self.__dict__.get("_face")
        if known is not None:
            return known
        if self.font is not None:
            face = face_of(os.fspath(self.font))
        else:
            face = _face_or_bundled(_system_face())
        object.__setattr__(self, "_face", face)
        return face

    def __reduce__(self) -> tuple[Any, ...]:
        face: Face | None
        try:
            face = self.face()
        except OSError:
            face = None  # a font file that cannot be loaded: the drawing reports it where it happens
        fields = {name: getattr(self, name) for name in self.__dataclass_fields__}
        return _restore, (fields, face)


def _face_or_bundled(path: str | None) -> Face:
    """The system face at ``path``; Pillow's bundled one where there is none or it cannot be loaded."""
    if path is not None:
        try:
            return face_of(path)
        except OSError:
            pass  # as utils.init_font does: an unreadable system face leaves the bundled one
    return BUNDLED_FACE


def _restore(fields: dict[str, Any], face: Face | None) -> Appearance:
    appearance = Appearance(**fields)
    if face is not None:
        object.__setattr__(appearance, "_face", face)
    return appearance


def _color(name: str, value: object) -> Color:
    try:
        return color_value(list(value) if isinstance(value, tuple) else value, name, repr)
    except ValueError as exc:
        raise SettingsError(str(exc)) from None


def _load_face(face: Face, size: int) -> Any:
    if face.path is None:
        return ImageFont.load_default(size=size)
    path = find_face(face)
    if path is None:
        hint = _PACKAGES.get(face.family, "from its maker, or with your system's package manager")
        raise FaceNotFoundError(f"the label face {face} ({os.path.basename(face.path)} where the appearance was "
                                f"made) is not installed here: install it ({hint}), give a font file that is "
                                "here as the appearance's font, or turn labels off")
    return ImageFont.truetype(path, size=size)


def make_drawer(look: Appearance, font_option: str = "font", size_option: str = "label_size") -> VizPolygonDraw:
    """The drawing object for ``look``, its labels in ``look``'s face.

    The face is handed to the object, never through ``utils.FONT_PATH``,
    so that nothing of one drawing stays for the next. A failure is a
    :class:`.SettingsError` naming ``font_option`` or ``size_option``.
    """
    try:
        face = look.face() if look.labels else BUNDLED_FACE
        drawer = VizPolygonDraw(
            show_roi=True,
            roi_color=look.roi_color,  # None: the package default
            outline_color=look.outline_color,  # None: derived from the fill colour
            outline_thickness=look.outline_thickness,  # None: the package default
            show_label=look.labels,
            label_size=look.label_size,
            label_color=look.label_color,
        )
        if look.labels:
            drawer.default_font = _load_face(face, look.label_size)
        return drawer
    except FaceNotFoundError:
        raise
    except (OSError, ValueError) as exc:  # the font cannot be loaded at this size
        what = f"{font_option} {look.font}" if look.font else size_option
        raise SettingsError(f"{what}: cannot set up the label font: {exc}") from None


def set_up_drawing(args: argparse.Namespace) -> VizPolygonDraw:
    """The drawing object for the command line's appearance options."""
    try:
        return make_drawer(Appearance.from_options(args), "argument --font", "argument --label-size")
    except SettingsError as exc:
        raise CliError(exc.message if exc.message.startswith("argument") else f"argument {exc.message}",
                       EXIT_USAGE) from None


def zone_fill(look: Any, drawer: VizPolygonDraw) -> Color:
    """The fill of zones without their own colour (``look``: an :class:`Appearance` or the parsed options)."""
    fill: Color = look.roi_color or drawer.default_roi_color or utils.DEFAULT_ROI_COLOR
    return fill


def drawing_plan(look: Any, drawer: VizPolygonDraw, regions: Regions, size: tuple[int, int]) -> list[DrawStep]:
    """The drawing calls for ``regions`` on frames of ``size`` (width, height) with these options."""
    return plan_drawing(regions, size, fill=zone_fill(look, drawer), outline=look.outline_color,
                        line_color=look.line_color, show_labels=look.labels is not False)
