"""``qelbo-viz-roi edit``: draw the zones and lines of a regions file in a browser.

The command serves a page on the loopback address (:mod:`.edit_server`),
opens it in the default browser where there is one, and waits until the
page says it is done or Ctrl-C is pressed. The page shows the frame and
keeps the regions in fractions of its size; its preview is the frame drawn
by the same code as the drawing command, with the same appearance options.
"""

from __future__ import annotations

import argparse
import json
import os
import re
import sys
import threading
from collections.abc import Callable
from dataclasses import dataclass
from importlib import resources
from typing import Any

import numpy as np

from .. import utils
from . import media
from .appearance import HelpFormatter, add_appearance_options, check_font, drawing_plan, set_up_drawing, zone_fill
from .colors import Color, int_arg
from .edit_server import EditorServer, EditorSession
from .files import STDIO, check_readable, check_writable_target, is_image_file, read_image, same_file, write_target
from .messages import EXIT_USAGE, CliError, interrupt_behind, state, warn, write_stdout
from .drawing import default_line_color, render
from .regions import Frame, Regions, load_regions, parse_regions, reads_as_pixels
from .scene import sample_frame

PROG = "qelbo-viz-roi edit"
SAMPLE_ROIS = "viz_roi_sample_rois.json"
# How often the waiting command looks whether the page is done.
_POLL_SECONDS = 0.2

_DESCRIPTION = """\
Draw zones and lines on a frame in the browser and save them as a regions
file for qelbo-viz-roi -r FILE. Serves a page on 127.0.0.1 (only this
machine; the address holds a random key) and opens it in the default
browser. On the page: click the points of a zone, close it on its first
point or with Enter; a line is two clicks; drag a point to move it, drag an
edge to add one. The preview is drawn exactly as the command draws it, with
the appearance options given here. Without INPUT, edits on the generated
road scene. Stop with Done on the page or Ctrl-C here."""

_EPILOG = """\
The regions file is written in fractions of the frame's width and height
("units": "fraction"), so it fits every resolution of the same camera. An
existing file is loaded (coordinates in pixels are turned into fractions);
a missing one is created on the first save. Saves are atomic: a failed save
leaves the file as it was.
"""


def time_arg(text: str) -> float:
    """Seconds, as ``12.5``, ``MM:SS(.f)`` or ``HH:MM:SS(.f)``."""
    match = re.fullmatch(r"(?:(?:(\d+):)?(\d+):)?(\d+(?:\.\d*)?|\.\d+)", text.strip())
    if not match:
        raise argparse.ArgumentTypeError(f"not a time: {text!r} (use seconds such as 12.5, or MM:SS or HH:MM:SS)")
    hours, minutes, seconds = match.groups()
    return int(hours or 0) * 3600 + int(minutes or 0) * 60 + float(seconds)


def build_edit_parser(parser_class: type[argparse.ArgumentParser]) -> argparse.ArgumentParser:
    """The parser of ``edit``, of the drawing command's parser class (which reports errors its way)."""
    parser = parser_class(prog=PROG, usage=f"{PROG} [INPUT] [-r FILE] [--frame N | --time T] [options]",
                          description=_DESCRIPTION, epilog=_EPILOG, formatter_class=HelpFormatter)
    parser.add_argument("input", nargs="?", metavar="INPUT",
                        help="image or video whose frame the zones are drawn on; default: the road scene")
    parser.add_argument("-r", "--rois", metavar="FILE",
                        help=f"regions file to edit, created if missing; default: <input name>_rois.json in the "
                             f"current directory ({SAMPLE_ROIS} for the road scene)")
    pick = parser.add_mutually_exclusive_group()
    pick.add_argument("--frame", type=int_arg(0), metavar="N", help="for a video: the frame to show, from 0")
    pick.add_argument("--time", type=time_arg, metavar="T",
                      help="for a video: the first frame at or after T (seconds, MM:SS or HH:MM:SS)")
    parser.add_argument("--port", type=int_arg(0, 65535), default=0, metavar="N",
                        help="port on 127.0.0.1 to serve on; default: a free one")
    parser.add_argument("--no-browser", action="store_true",
                        help="only print the page's address; do not open a browser")
    add_appearance_options(parser)
    parser.add_argument("-q", "--quiet", action="store_true",
                        help="print only the page's address (and warnings and errors)")
    return parser


def _source(args: argparse.Namespace) -> tuple[str | None, str]:
    """The input's path (None: the road scene) and its kind, "image" or "video"."""
    if args.input is None:
        if args.frame is not None or args.time is not None:
            raise CliError("argument --frame/--time: only for a video input", EXIT_USAGE)
        return None, "image"
    if not args.input:
        raise CliError("argument INPUT: empty path", EXIT_USAGE)
    if args.input == STDIO:
        raise CliError("argument INPUT: the editor needs a file (it cannot read standard input)", EXIT_USAGE)
    check_readable(args.input)
    kind = "image" if is_image_file(args.input) else "video"
    if kind == "image" and (args.frame is not None or args.time is not None):
        raise CliError(f"argument --frame/--time: {args.input} is an image, not a video", EXIT_USAGE)
    return args.input, kind


def default_rois_path(source: str | None) -> str:
    if source is None:
        return SAMPLE_ROIS
    stem = os.path.splitext(os.path.basename(os.path.normpath(source)))[0]
    return f"{stem}_rois.json"


def _load_frame(source: str | None, kind: str, args: argparse.Namespace) -> tuple[Frame, str]:
    if source is None:
        return sample_frame(), "the road scene"
    if kind == "image":
        return read_image(source), source
    frame, which = media.frame_at(source, args.frame, args.time)
    return frame, f"{which} of {source}"


def _load_regions(path: str) -> tuple[Regions, bool]:
    """The regions in ``path`` and whether the file is still to be created."""
    if not os.path.lexists(path):
        return parse_regions({}), True
    check_readable(path)
    if os.path.getsize(path) == 0:  # made with touch: nothing in it yet
        return parse_regions({}), False
    try:
        return load_regions(path), False
    except CliError as exc:
        raise CliError(f"{exc.message} (fix it, or give another file with -r, so that the editor does not "
                       "overwrite it)") from None


def hex_color(color: Color) -> str:
    return "#" + "".join(f"{channel:02x}" for channel in color)


def _in_fractions(points: Any, units: str | None, size: tuple[int, int]) -> tuple[list[list[float]], bool]:
    """Points as fractions of ``size``, and whether they were in pixels.

    Units not given are judged as the command judges them: fractions when
    every value is below 1.0.
    """
    array = np.asarray(points, dtype=np.float64)
    in_pixels = units == "pixel" or (units is None and reads_as_pixels(array))
    if in_pixels:
        array = array / np.array(size, dtype=np.float64)
    return [[float(x), float(y)] for x, y in array], in_pixels


def editor_regions(regions: Regions, size: tuple[int, int]) -> tuple[dict[str, Any], int]:
    """Regions in the editor's form (fractions, colours as #rrggbbaa) and how many were in pixels."""
    converted = 0
    polygons: list[dict[str, Any]] = []
    for zone in regions.zones:
        points, was_pixels = _in_fractions(zone.points, zone.units, size)
        converted += was_pixels
        item: dict[str, Any] = {"name": zone.name} if zone.name else {}
        item["points"] = points
        if zone.color is not None:
            item["color"] = hex_color(zone.color)
        if zone.outline is not None:
            item["outline"] = hex_color(zone.outline)
        polygons.append(item)
    lines: list[dict[str, Any]] = []
    for number, line in enumerate(regions.lines, 1):
        points, was_pixels = _in_fractions(line.points, line.units, size)
        converted += was_pixels
        # The default label is left out, so that it follows the line when lines are reordered.
        entry: dict[str, Any] = {"label": line.label} if line.label != f"line_{number}" else {}
        entry["points"] = points
        if line.color is not None:
            entry["color"] = hex_color(line.color)
        lines.append(entry)
    return {"units": "fraction", "polygons": polygons, "lines": lines}, converted


def schema_checker() -> Callable[[Any], list[str]]:
    """A check of decoded regions against the published regions schema: the problems found."""
    try:
        import jsonschema  # type: ignore[import-untyped,unused-ignore]
    except ImportError:
        raise CliError("the editor needs the jsonschema package (pip install jsonschema)") from None
    text = resources.files(__package__).joinpath("regions.schema.json").read_text(encoding="utf-8")
    validator = jsonschema.Draft202012Validator(json.loads(text))

    def check(data: Any) -> list[str]:
        return [f"{error.json_path}: {error.message}" for error in validator.iter_errors(data)]

    return check


def open_browser(url: str) -> bool:
    """Open ``url`` in the default graphical browser; False where there is none to open."""
    if sys.platform.startswith(("linux", "freebsd", "openbsd", "netbsd")) and not (
            os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY")):
        return False  # no screen: a text browser would take over this terminal
    import webbrowser

    try:
        return webbrowser.open(url, new=2)
    except webbrowser.Error:
        return False


def _say(message: str, args: argparse.Namespace) -> None:
    if not args.quiet:
        write_stdout(message)


@dataclass
class Editor:
    """An editor ready to serve: its server (bound, not yet serving) and what it tells the user."""

    server: EditorServer
    source: str | None
    rois: str
    new: bool
    shown: str  # which frame of which input
    size: tuple[int, int]

    @property
    def session(self) -> EditorSession:
        return self.server.session


def open_editor(args: argparse.Namespace) -> Editor:
    """Check the options, load the regions file and the frame, and bind the server."""
    source, kind = _source(args)
    if args.font is not None:
        check_font(args.font)
    rois = args.rois if args.rois is not None else default_rois_path(source)
    if not rois or rois == STDIO:
        raise CliError("argument --rois: give a file name", EXIT_USAGE)
    for what, path in (("input file", source), ("font", args.font)):
        if path and same_file(rois, path):
            raise CliError(f"argument --rois: {rois} is the {what}; choose another file", EXIT_USAGE)
    target = write_target(rois)
    check_writable_target(target)
    directory = os.path.dirname(os.path.abspath(target))
    if not os.access(directory, os.W_OK):
        raise CliError(f"cannot write {rois}: {'read-only file system' if _read_only(directory) else 'permission denied'}")
    regions, new = _load_regions(rois)
    for warning in regions.warnings:
        warn(warning)

    drawer = set_up_drawing(args)
    frame, shown = _load_frame(source, kind, args)
    size = (int(frame.shape[1]), int(frame.shape[0]))
    session = EditorSession(
        frame=frame, rois_path=os.path.abspath(rois), target=target,
        draw=lambda regions: render(frame, drawer, drawing_plan(args, drawer, regions, size)),
        state=page_state(args, drawer, regions, size, source, rois, new),
        schema_check=schema_checker(), page_regions=lambda regions: editor_regions(regions, size)[0])
    try:
        server = EditorServer(session, args.port)
    except OSError as exc:
        raise CliError(f"cannot serve on 127.0.0.1:{args.port}: {exc.strerror or exc}") from None
    return Editor(server=server, source=source, rois=rois, new=new, shown=shown, size=size)


def _read_only(directory: str) -> bool:
    try:
        return bool(os.statvfs(directory).f_flag & os.ST_RDONLY)
    except (OSError, AttributeError):
        return False


def run_edit(args: argparse.Namespace) -> str | None:
    """Carry out ``edit``: serve until the page is done or Ctrl-C; return the message for standard output."""
    editor = open_editor(args)
    server, session = editor.server, editor.session
    state.interrupted_note = "editor stopped"
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": _POLL_SECONDS},
                              name="editor server", daemon=True)
    thread.start()
    try:
        _say(f"editing {editor.rois}{' (a new file)' if editor.new else ''} on {editor.shown} "
             f"({editor.size[0]}x{editor.size[1]})", args)
        write_stdout(f"editor: {server.url}")
        opened = not args.no_browser and open_browser(server.url)
        _say(f"{'opened in the browser' if opened else 'open that address in a browser'}; stop with Done on "
             "the page, or Ctrl-C here", args)
        _wait(session)
    except (KeyboardInterrupt, RuntimeError) as exc:
        # Ctrl-C ends the editor as Done does; terminated or hung up is reported as such. An interrupt
        # can surface as the error of a lock's clean-up that it cut short.
        interrupt = exc if isinstance(exc, KeyboardInterrupt) else interrupt_behind(exc)
        if type(interrupt) is not KeyboardInterrupt:
            raise
    finally:
        server.shutdown()
        server.server_close()
        thread.join()
    if session.saves == 0:
        if not session.unsaved_changes:
            return f"editor stopped; no changes, {editor.rois} left as it was"
        return f"editor stopped; the changes were not saved to {editor.rois}"
    again = " ".join(_quoted(word) for word in ["qelbo-viz-roi", *([editor.source] if editor.source else []),
                                                "-r", editor.rois])
    return f"editor stopped; saved {editor.rois}; draw with: {again}"


def _wait(session: EditorSession) -> None:
    while not session.should_stop():
        session.stopped.wait(_POLL_SECONDS)


def _quoted(word: str) -> str:
    return word if re.fullmatch(r"[A-Za-z0-9_./:=+-]+", word) else "'" + word.replace("'", "'\\''") + "'"


def page_state(args: argparse.Namespace, drawer: Any, regions: Regions, size: tuple[int, int],
               source: str | None, rois: str, new: bool) -> dict[str, Any]:
    """What the page starts from: the frame's size, the regions in fractions, the default colours."""
    data, converted = editor_regions(regions, size)
    fill = zone_fill(args, drawer)
    notes = [f"{rois}: {warning}" for warning in regions.warnings]
    if converted:
        notes.append(f"{converted} region{'s were' if converted != 1 else ' was'} in pixels; the editor keeps "
                     f"{'them' if converted != 1 else 'it'} in fractions of {size[0]}x{size[1]} and saves "
                     f"{'them' if converted != 1 else 'it'} so")
    return {
        "input": source if source is not None else "the road scene",
        "rois": os.path.abspath(rois),
        "created": new,
        "frame": {"width": size[0], "height": size[1]},
        "regions": data,
        "defaults": {
            "fill": hex_color(fill),
            "outline": hex_color(args.outline_color) if args.outline_color is not None else None,
            "line": hex_color(default_line_color(fill, args.line_color)),
            "label": hex_color(args.label_color if args.label_color is not None else utils.DEFAULT_LABEL_COLOR),
        },
        "show_labels": args.labels is not False,
        "line_thickness": args.outline_thickness or utils.DEFAULT_ROI_OUTLINE_THICKNESS,
        "label_size": args.label_size or utils.DEFAULT_LABEL_SIZE,
        "notes": notes,
    }
