"""The command line itself: options, what a run does, and its exit status."""

from __future__ import annotations

import argparse
import contextlib
import os
import re
import signal
import sys
import types
from collections.abc import Sequence
from typing import Any, NoReturn

import cv2

from ..drawing import directory_output, draw_file, output_problem, plan_for
from . import batch, video
from .appearance import HelpFormatter, add_appearance_options, check_font, set_up_drawing
from .colors import positive_int_arg
from .edit import build_edit_parser, run_edit
from .files import (STDIO, STDOUT_IMAGE_TYPE, check_readable, check_writable_target, decode_image,
                    is_image_file, native_stderr_silenced, progress, read_image, read_stdin, same_file,
                    stdout_is_terminal, write_image, write_image_stdout, write_target)
from .messages import (EXIT_HANGUP, EXIT_INTERRUPTED, EXIT_OK, EXIT_RUNTIME, EXIT_TERMINATED, EXIT_USAGE,
                       CliError, error, interrupt_behind, state, stdout_failure, warn, warnings_as_lines,
                       write_stdout)
from .draw_steps import render
from .media import VideoSettings
from .regions import COORDINATE_LIMIT, SAMPLE_REGIONS, Frame, format_regions, load_regions, parse_regions
from .scene import sample_frame

PROG = "qelbo-viz-roi"
DEFAULT_SAMPLE_OUT = "viz_roi_sample.png"

_EPILOG = """\
input: an image or a video, told apart by its content (its first bytes), not its
name; "-" reads an image from standard input. --image/--video say which it is.

regions file (-r/--rois), JSON; every key is optional:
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
  Coordinates are at most <limit> in magnitude.

labels: drawn in the --font file if given, else in the first installed of
DejaVu Sans, Noto Sans and Liberation Sans (looked up through fontconfig,
else at the usual paths), else in Pillow's bundled face (unaccented Latin
letters only).

colours: #rrggbb, #rrggbbaa, a name (red), or r,g,b[,a] with integers 0..255.

exit status: 0 done, 1 unreadable input / bad regions file / short video /
output not written or failing its check, 2 bad command line, 129 hung up,
130 interrupted, 143 terminated. A failed write to standard output or
standard error is an error too.
"""
_EPILOG = _EPILOG.replace("<limit>", f"{COORDINATE_LIMIT:,}")


class _ParserExit(Exception):
    """--help or --version done: the status to exit with."""

    def __init__(self, status: int) -> None:
        super().__init__(status)
        self.status = status


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        raise CliError(f"{message} (see {self.prog} --help)", EXIT_USAGE)

    def exit(self, status: int = 0, message: str | None = None) -> NoReturn:
        if message:
            self._print_message(message, sys.stderr)
        raise _ParserExit(status)

    def _print_message(self, message: str, file: Any = None) -> None:
        # argparse drops a failed write; --help into a full disk must fail.
        if not message:
            return
        stream = file if file is not None else sys.stderr
        try:
            stream.write(message)
            stream.flush()
        except (OSError, ValueError) as exc:
            if stream is sys.stdout:
                raise stdout_failure(exc) from None
            state.stderr_failed = True


def _version() -> str:
    from .. import __version__

    return __version__


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog=PROG,
        usage=f"{PROG} [INPUT] [-r FILE] [-o PATH] [options]\n       {PROG} INPUT... [-r FILE] -o FOLDER "
              f"[--jobs N] [--skip-existing] [options]\n       {PROG} edit [INPUT] [-r FILE] [options]",
        description="Draw translucent, labelled polygon zones and labelled lines on an image or\n"
                    "a video. Without an input, draws sample regions on a generated road scene\n"
                    f"and writes {DEFAULT_SAMPLE_OUT}.\n\n"
                    "Several inputs (or a folder of them) are drawn into the folder -o names,\n"
                    "--jobs at a time, each in a process of its own.\n\n"
                    f"{PROG} edit: draw the zones and lines of a regions file in the browser, on\n"
                    f"the input's frame, with the drawing as preview (see {PROG} edit --help).\n"
                    "An input file named edit is given as ./edit.",
        epilog=_EPILOG,
        formatter_class=HelpFormatter,
    )
    parser.add_argument("input", nargs="*", metavar="INPUT",
                        help="image or video to draw on (told apart by content); - : an image on standard input. "
                             "Several, or a folder (its images and videos): each drawn into the folder -o names")
    source = parser.add_mutually_exclusive_group()
    source.add_argument("--image", metavar="PATH", help="input image (any format cv2.imread reads; - : standard input)")
    source.add_argument("--video", metavar="PATH", help="input video")
    parser.add_argument("-r", "--rois", metavar="FILE",
                        help="JSON file of regions (format below); default: the built-in sample regions")
    parser.add_argument("-o", "--out", metavar="PATH",
                        help=f"output file; default: {DEFAULT_SAMPLE_OUT} for the sample, standard output for "
                             "standard input, else <input name>_roi<ext> in the current directory; - : standard "
                             f"output (images only, as {STDOUT_IMAGE_TYPE[1:].upper()}). Videos: "
                             f"{', '.join(video.CONTAINERS)}")
    add_appearance_options(parser)
    video.add_options(parser)
    batch = parser.add_argument_group("several inputs")
    batch.add_argument("-j", "--jobs", type=positive_int_arg, metavar="N",
                       help="files drawn at once, each by a process of its own (default: 1)")
    batch.add_argument("--skip-existing", action="store_true",
                       help="leave out inputs whose output is already in the folder (default: draw them again)")
    parser.add_argument("--allow-short", action="store_true",
                        help="keep the output of a video that ends before the frame count it declares "
                             "(a warning instead of an error)")
    parser.add_argument("-q", "--quiet", action="store_true",
                        help="print nothing on success: no progress bar, no notes, no \"wrote\" line "
                             "(warnings and errors are still printed)")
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


def _default_out(source: str, image: bool) -> str:
    stem, ext = os.path.splitext(os.path.basename(os.path.normpath(source)))
    name = f"{stem}_roi{ext}"
    if image and not cv2.haveImageWriter(name):
        name = f"{stem}_roi.png"
    if not image and ext.lower() not in video.CONTAINERS:
        name = f"{stem}_roi.mp4"
    return name


def _check_output(out: str, is_video: bool) -> None:
    if out and os.path.isdir(out):
        raise CliError(directory_output(out, is_video))
    problem = output_problem(out, is_video)
    if problem is not None:
        raise CliError(f"argument --out: {problem}", EXIT_USAGE)


def _source(args: argparse.Namespace) -> tuple[str | None, str]:
    """The input's path (None: the sample) and its kind, "image" or "video"."""
    if args.input is not None and (args.image is not None or args.video is not None):
        given = "--image" if args.image is not None else "--video"
        raise CliError(f"argument INPUT: not allowed with argument {given} (give the input once)", EXIT_USAGE)
    for option, value in (("INPUT", args.input), ("--image", args.image), ("--video", args.video)):
        if value is not None and not value:
            raise CliError(f"argument {option}: empty path", EXIT_USAGE)
    if args.video == STDIO:
        raise CliError("argument --video: a video cannot be read from standard input; give its file name",
                       EXIT_USAGE)
    if args.image is not None:
        return args.image, "image"
    if args.video is not None:
        return args.video, "video"
    if args.input is None:
        return None, "image"
    if args.input == STDIO:
        return STDIO, "image"
    check_readable(args.input)
    return args.input, "image" if is_image_file(args.input) else "video"


def _read_input_image(source: str | None) -> Frame:
    if source is None:
        return sample_frame()
    if source != STDIO:
        return read_image(source)
    image = decode_image(read_stdin())
    if image is None:
        raise CliError("standard input: not an image OpenCV decodes (a video cannot be read from standard "
                       "input; give its file name)")
    return image


def _is_batch(args: argparse.Namespace) -> bool:
    """Several inputs, a folder, or the options of several: each input drawn into the folder -o names."""
    return (len(args.input) > 1 or args.jobs is not None or args.skip_existing
            or any(path != STDIO and os.path.isdir(path) for path in args.input))


def _run_batch(args: argparse.Namespace) -> str | None:
    if args.image is not None or args.video is not None:
        given = "--image" if args.image is not None else "--video"
        raise CliError(f"argument {given}: give several inputs as INPUT..., without {given}", EXIT_USAGE)
    if not args.input:
        raise CliError("argument INPUT: --jobs and --skip-existing are for inputs given as INPUT...", EXIT_USAGE)
    if args.font is not None:
        check_font(args.font)
    if args.rois is not None:
        load_regions(args.rois)  # a bad regions file is one error, not one for each input
    folder = batch.output_folder(args.out)
    sources = batch.inputs_of(args.input, [args.rois, args.font], folder)
    pairs = batch.plan_outputs(sources, folder, _default_out)
    return batch.run_batch(args, pairs, args.jobs or 1)


def run(args: argparse.Namespace) -> str | None:
    """Carry out a parsed command line; return the message for standard output (None: nothing to say)."""
    if args.sample_rois:
        return format_regions(SAMPLE_REGIONS)
    if _is_batch(args):
        return _run_batch(args)
    args.input = args.input[0] if args.input else None

    source, kind = _source(args)
    if args.font is not None:
        check_font(args.font)
    if source is not None and source != STDIO:
        check_readable(source)
    out: str = args.out if args.out is not None else (
        DEFAULT_SAMPLE_OUT if source is None else STDIO if source == STDIO else _default_out(source, kind == "image"))
    if out == STDIO:
        if kind == "video":
            raise CliError("argument --out: a video cannot be written to standard output; give a file name "
                           "such as out.mp4", EXIT_USAGE)
        if stdout_is_terminal():
            raise CliError("argument --out: standard output is a terminal; redirect it or give a file name",
                           EXIT_USAGE)
    else:
        if source == STDIO and os.path.splitext(out)[1].lower() in video.CONTAINERS:
            raise CliError(f"argument --out: {out} is a video type, but a video cannot be read from standard "
                           "input (only an image); give the video's file name", EXIT_USAGE)
        _check_output(out, kind == "video")
        inputs = [(what, path) for what, path in (("input file", source), ("regions file", args.rois),
                                                  ("font", args.font)) if path and path != STDIO]
        for what, path in inputs:
            if same_file(out, path):
                raise CliError(f"argument --out: {out} is the {what} {path}; choose another output", EXIT_USAGE)
    if kind == "video":
        video.check_options(args, out)

    regions = load_regions(args.rois) if args.rois is not None else parse_regions(SAMPLE_REGIONS)
    for warning in regions.warnings:
        warn(warning)
    target = out if out == STDIO else write_target(out)
    if out != STDIO:
        check_writable_target(target)
    drawer = set_up_drawing(args)
    regions_name = args.rois or "the sample regions"
    summary = f"{len(regions.zones)} zone{'s' * (len(regions.zones) != 1)}, " \
              f"{len(regions.lines)} line{'s' * (len(regions.lines) != 1)}"
    settings = VideoSettings(crf=args.crf, preset=args.preset, allow_short=args.allow_short,
                             bar=lambda total, stage: progress(total, args.quiet, stage))

    if source is not None and source != STDIO and out != STDIO:
        result = draw_file(source, kind, out, regions, regions_name, drawer, args, settings)
        if result.kind == "image":
            return f"wrote {result.path} ({result.size[0]}x{result.size[1]}; {summary})"
        if result.short is not None:
            warn(f"{source}: {result.short} (truncated or damaged); wrote those")
        audio = f", {result.audio}" if result.audio else ""
        return (f"wrote {result.path} ({result.frames} frames, {result.size[0]}x{result.size[1]}, "
                f"{result.rate:g} fps, {result.codec}{audio}; {summary})")

    frame = _read_input_image(source)
    drawn = render(frame, drawer, plan_for(args, drawer, regions, regions_name, (frame.shape[1], frame.shape[0])))
    if out == STDIO:
        write_image_stdout(drawn)
        return None
    write_image(out, drawn, target)
    return f"wrote {os.path.abspath(out)} ({drawn.shape[1]}x{drawn.shape[0]}; {summary})"


class _Terminated(KeyboardInterrupt):
    """SIGTERM, raised like Ctrl-C so that the same clean-up runs."""


class _HungUp(KeyboardInterrupt):
    """SIGHUP (the terminal or session went away), raised like Ctrl-C for the same clean-up."""


class _Stopping:
    """Whether a signal already stops the run: its clean-up then runs to the end, whatever else arrives.
    ``late``: SIGTERM or SIGHUP arriving during the clean-up of a Ctrl-C, which the run then reports
    (signals pending together are handled in number order, SIGINT first)."""

    signalled = False
    late: int | None = None


def _raise_on_signal(signum: int, frame: types.FrameType | None) -> None:
    if _Stopping.signalled:
        # A second signal (SIGINT right after SIGTERM) must not cut the clean-up short.
        if signum != signal.SIGINT and _Stopping.late is None:
            _Stopping.late = signum
        return
    _Stopping.signalled = True
    if signum == getattr(signal, "SIGHUP", None):
        raise _HungUp
    raise _Terminated if signum == signal.SIGTERM else KeyboardInterrupt


def main(argv: Sequence[str] | None = None) -> int:
    """Entry point of ``qelbo-viz-roi``; returns the exit status."""
    previous: dict[int, Any] = {}
    _Stopping.signalled = False
    _Stopping.late = None
    for name in ("SIGTERM", "SIGHUP", "SIGINT"):
        signum = getattr(signal, name, None)
        # An ignored signal stays ignored: under nohup, a closed terminal must not stop the run; a SIGINT
        # handler of the caller's own is left alone.
        current = signal.getsignal(signum) if signum is not None else None
        if signum is not None and current is not signal.SIG_IGN and (
                name != "SIGINT" or current is signal.default_int_handler):
            with contextlib.suppress(ValueError):  # not in the main thread: leave signals alone
                previous[signum] = signal.signal(signum, _raise_on_signal)
    state.quiet = False
    state.stderr_failed = False
    state.interrupted_note = "no output written"
    try:
        with native_stderr_silenced(), warnings_as_lines():
            status = _main(argv)
        if status == EXIT_OK and state.stderr_failed:
            return EXIT_RUNTIME  # a warning or note could not be written
        return status
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)


def _main(argv: Sequence[str] | None) -> int:
    try:
        words = list(sys.argv[1:] if argv is None else argv)
        editing = words[:1] == ["edit"]
        parser = build_edit_parser(_Parser) if editing else build_parser()
        args = parser.parse_args(_join_dash_values(parser, words[editing:]))
        state.quiet = bool(args.quiet)
        message = run_edit(args) if editing else run(args)
        if _Stopping.late is not None:
            return _stopped(KeyboardInterrupt())  # the editor's Ctrl-C, then a termination
        if message is not None and ((not editing and args.sample_rois) or not args.quiet):
            write_stdout(message)
        return EXIT_OK
    except _ParserExit as exc:
        return exc.status
    except CliError as exc:
        error(exc.message)
        return exc.status
    except KeyboardInterrupt as exc:
        return _stopped(exc)
    except MemoryError:
        error("out of memory")
        return EXIT_RUNTIME
    except Exception as exc:  # an unexpected failure still gets one line, not a traceback
        interrupt = interrupt_behind(exc)
        if interrupt is not None:
            return _stopped(interrupt)
        error(f"unexpected {type(exc).__name__}: {exc}")
        return EXIT_RUNTIME


def _stopped(exc: KeyboardInterrupt) -> int:
    """Report a run stopped by a signal; its exit status.  A termination or hang-up that came during
    the clean-up of a Ctrl-C is what is reported."""
    if type(exc) is KeyboardInterrupt and _Stopping.late is not None:
        exc = _Terminated() if _Stopping.late == signal.SIGTERM else _HungUp()
    if isinstance(exc, _Terminated):
        error(f"terminated; {state.interrupted_note}")
        return EXIT_TERMINATED
    if isinstance(exc, _HungUp):
        error(f"hung up; {state.interrupted_note}")
        return EXIT_HANGUP
    error(f"interrupted; {state.interrupted_note}")
    return EXIT_INTERRUPTED
