"""Command line: draw region-of-interest zones and lines on an image or a video.

Run as ``qelbo-viz-roi`` or ``python -m qelbo_sdk.visualize.viz_roi_cli``.

* With no input option it draws the built-in sample regions on a generated
  1280 x 720 road scene and writes ``viz_roi_sample.png`` in the current
  directory (or ``--out``).
* ``--image PATH`` draws on one image (anything ``cv2.imread`` decodes).
* ``--video PATH`` draws on every frame of a video (anything
  ``cv2.VideoCapture`` decodes). The output keeps the frame rate and, where
  OpenCV can write it, the codec of the input; otherwise it falls back to
  ``mp4v`` (``MJPG`` for ``.avi``) and says so. A progress bar is shown on
  standard error unless ``--quiet`` is given.

Regions come from ``--rois FILE``, a JSON file of this form (both lists
are optional)::

    {
      "polygons": [
        {"name": "zone A", "points": [[0.10, 0.60], [0.45, 0.60], [0.40, 0.95]]}
      ],
      "lines": [
        {"label": "entry", "points": [[0.20, 0.55], [0.80, 0.55]]}
      ]
    }

A polygon needs at least 3 points and a line exactly 2; every point is a
pair of finite numbers. Each region is judged by itself: when all of its
values are below 1.0 they are fractions of the frame's width (x) and height
(y), otherwise they are pixels. ``name`` and ``label`` are optional
strings; a line without a label is called ``line_<n>`` (1-based). Without
``--rois`` the built-in sample regions are used (``--sample-rois`` prints
them in this format).

Colours are ``#rrggbb``, ``#rrggbbaa``, a name such as ``red``, or
``r,g,b`` / ``r,g,b,a`` with integers 0..255; the alpha makes fills
translucent.

The output is written to a temporary file next to the final name and
renamed over it only when complete, so an interrupted or failed run never
leaves a partial file behind.

Exit status: 0 on success, 1 when an input cannot be read or decoded, the
regions file is invalid, or the output cannot be written, 2 for a bad
command line (unknown option, bad value, conflicting options, an output
type that cannot be written), 130 when interrupted (143 on SIGTERM).
Every failure prints a single line starting with ``error:`` on standard
error.
"""

from __future__ import annotations

import argparse
import contextlib
import json
import math
import os
import signal
import sys
import tempfile
import time
import types
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass, field
from typing import IO, Any, NoReturn

import cv2
import numpy as np
import numpy.typing as npt

from . import palette, utils
from .viz_roi import VizPolygonDraw

__all__ = ["main", "parse_color", "parse_regions", "sample_frame", "SAMPLE_REGIONS"]

Frame = npt.NDArray[np.uint8]
Color = tuple[int, int, int, int]
LineRecord = tuple[tuple[float, float], tuple[float, float]]

PROG = "qelbo-viz-roi"
DEFAULT_SAMPLE_OUT = "viz_roi_sample.png"
SAMPLE_SIZE = (1280, 720)  # width, height

# Status codes.
EXIT_OK = 0
EXIT_RUNTIME = 1
EXIT_USAGE = 2
EXIT_INTERRUPTED = 130
EXIT_TERMINATED = 143

# Progress bar: redraws per second at most, and bar width in characters.
_PROGRESS_INTERVAL = 0.1
_BAR_WIDTH = 24
# Frame rate assumed when a video does not report a usable one.
_FALLBACK_FPS = 25.0


class CliError(Exception):
    """A failure to report as one ``error:`` line with an exit status."""

    def __init__(self, message: str, status: int = EXIT_RUNTIME) -> None:
        super().__init__(message)
        self.message = message
        self.status = status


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


def _color_arg(text: str) -> Color:
    try:
        return parse_color(text)
    except ValueError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


def _positive_int_arg(text: str) -> int:
    try:
        value = int(text, 10)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {value}")
    return value


# --------------------------------------------------------------------------
# Regions


@dataclass
class Regions:
    """Regions ready for the drawing class."""

    polygons: list[dict[str, Any]] = field(default_factory=list)  # {"polygon": N x 2 float array, "roi_name": str}
    lines: list[LineRecord] = field(default_factory=list)
    line_labels: list[str] = field(default_factory=list)


_POLYGON_KEYS = {"name", "points"}
_LINE_KEYS = {"label", "points"}


def _is_number(value: object) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def _points(record: dict[str, Any], where: str) -> list[tuple[float, float]]:
    if "points" not in record:
        raise ValueError(f'{where}: missing "points"')
    points = record["points"]
    if not isinstance(points, list):
        raise ValueError(f'{where}: "points" must be a list of [x, y] pairs')
    result: list[tuple[float, float]] = []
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


def parse_regions(data: object) -> Regions:
    """Validate regions in the JSON form (already decoded) and convert them.

    Raises :class:`ValueError` naming the first bad region and what is wrong
    with it, e.g. ``polygons[2]: needs at least 3 points``.
    """
    if not isinstance(data, dict):
        raise ValueError('the top level must be an object with "polygons" and/or "lines"')
    unknown = sorted(set(data) - {"polygons", "lines"})
    if unknown:
        raise ValueError(f'unknown key {unknown[0]!r} at the top level (allowed: "polygons", "lines")')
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
        regions.polygons.append({"polygon": np.array(points, dtype=np.float64), "roi_name": name})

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
        regions.lines.append((points[0], points[1]))
        regions.line_labels.append(label)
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
        return parse_regions(data)
    except ValueError as exc:
        raise CliError(f"{path}: {exc}") from None


# The built-in regions, in the file format, normalised so that they fit any
# frame size.
SAMPLE_REGIONS: dict[str, Any] = {
    "polygons": [
        {"name": "lane 1", "points": [[0.345, 0.62], [0.49, 0.62], [0.48, 0.97], [0.115, 0.97]]},
        {"name": "lane 2", "points": [[0.51, 0.62], [0.655, 0.62], [0.885, 0.97], [0.52, 0.97]]},
        {"name": "parking", "points": [[0.80, 0.50], [0.97, 0.50], [0.985, 0.74], [0.86, 0.74]]},
        {"name": "no-go area", "points": [[0.015, 0.52], [0.18, 0.50], [0.12, 0.70], [0.03, 0.76]]},
    ],
    "lines": [
        {"label": "entry", "points": [[0.39, 0.56], [0.61, 0.56]]},
        {"label": "stop line", "points": [[0.16, 0.90], [0.84, 0.90]]},
        {"points": [[0.76, 0.63], [0.82, 0.55]]},
    ],
}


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


@contextlib.contextmanager
def atomic_output(path: str) -> Iterator[str]:
    """Yield a temporary path beside ``path`` with the same extension.

    When the block completes, the temporary file is renamed to ``path``;
    when it raises (also ``KeyboardInterrupt`` or ``SystemExit``), the
    temporary file is removed and ``path`` is left as it was.
    """
    _check_writable_target(path)
    directory = os.path.dirname(os.path.abspath(path))
    stem, ext = os.path.splitext(os.path.basename(path))
    try:
        fd, temporary = tempfile.mkstemp(prefix=f".{stem}.tmp-", suffix=ext, dir=directory)
    except PermissionError:
        raise CliError(f"cannot write {path}: permission denied") from None
    except OSError as exc:
        raise CliError(f"cannot write {path}: {exc.strerror or exc}") from None
    os.close(fd)
    try:
        yield temporary
        # mkstemp creates the file readable by its owner only; give the
        # result the permissions a normally created file would have.
        os.chmod(temporary, 0o666 & ~_current_umask())
        os.replace(temporary, path)
    except OSError as exc:
        _remove_quietly(temporary)
        raise CliError(f"cannot write {path}: {exc.strerror or exc}") from None
    except BaseException:
        _remove_quietly(temporary)
        raise


def _remove_quietly(path: str) -> None:
    with contextlib.suppress(OSError):
        os.remove(path)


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


def _render(frame: Frame, drawer: VizPolygonDraw, regions: Regions, line_labels: list[str],
            line_color: Color | None) -> Frame:
    out = frame
    if regions.polygons:
        out = drawer.draw_polygon_rois(out, regions.polygons)
    if regions.lines:
        out = drawer.draw_line_rois(out, regions.lines, line_labels, line_color=line_color)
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


def _write_image(path: str, image: Frame) -> None:
    with atomic_output(path) as temporary:
        try:
            ok = cv2.imwrite(temporary, image)
        except cv2.error:
            ok = False
        if not ok:
            raise CliError(f"cannot write {path}: OpenCV could not encode or write the image")


def _fourcc_text(code: int) -> str:
    text = "".join(chr((code >> (8 * i)) & 0xFF) for i in range(4))
    return text if text.isprintable() and text.strip() else ""


class Progress:
    """A one-line progress bar redrawn in place on a text stream.

    It redraws at most once per ``interval`` seconds of ``clock`` (and
    always on :meth:`finish`), so it costs nothing noticeable per frame.
    """

    def __init__(self, stream: IO[str], total: int | None, *, enabled: bool = True,
                 clock: Callable[[], float] = time.monotonic, interval: float = _PROGRESS_INTERVAL) -> None:
        self.stream = stream
        self.total = total if total and total > 0 else None
        self.enabled = enabled
        self.clock = clock
        self.interval = interval
        self.started = clock()
        self.last_draw: float | None = None
        self.width = 0
        self.active = False

    def render(self, done: int, now: float) -> str:
        elapsed = max(now - self.started, 1e-9)
        rate = done / elapsed
        total = self.total
        if total is not None and done <= total:
            share = done / total
            filled = int(round(share * _BAR_WIDTH))
            bar = "#" * filled + "." * (_BAR_WIDTH - filled)
            left = f"{_clock_text((total - done) / rate)} left" if rate > 0 else "--:-- left"
            return f"{done}/{total} frames {share:4.0%} [{bar}] {rate:5.1f} fps {left}"
        return f"{done} frames {rate:5.1f} fps"

    def update(self, done: int, *, force: bool = False) -> None:
        if not self.enabled:
            return
        now = self.clock()
        if not force and self.last_draw is not None and now - self.last_draw < self.interval:
            return
        self.last_draw = now
        text = self.render(done, now)
        pad = " " * max(0, self.width - len(text))
        self.width = len(text)
        self.stream.write("\r" + text + pad)
        self.stream.flush()
        self.active = True

    def finish(self, done: int) -> None:
        if not self.enabled:
            return
        if self.total is not None and done != self.total:
            self.total = done  # the container's frame count was an estimate
        self.update(done, force=True)
        self.end_line()

    def end_line(self) -> None:
        if self.active:
            self.stream.write("\n")
            self.stream.flush()
            self.active = False


def _clock_text(seconds: float) -> str:
    seconds = int(math.ceil(seconds))
    hours, rest = divmod(seconds, 3600)
    minutes, secs = divmod(rest, 60)
    return f"{hours}:{minutes:02d}:{secs:02d}" if hours else f"{minutes}:{secs:02d}"


@dataclass
class VideoResult:
    frames: int
    fps: float
    codec: str
    size: tuple[int, int]


def _open_writer(path: str, codec: str, fps: float, size: tuple[int, int], final: str,
                 notes: IO[str]) -> tuple[cv2.VideoWriter, str]:
    ext = os.path.splitext(final)[1].lower()
    fallback = "MJPG" if ext == ".avi" else "mp4v"
    candidates = [codec, fallback] if codec and codec != fallback else [fallback]
    for candidate in candidates:
        writer = cv2.VideoWriter(path, cv2.VideoWriter.fourcc(*candidate), fps, size)
        if writer.isOpened():
            if candidate != codec:
                what = f"the input codec {codec!r}" if codec else "the input codec (unknown)"
                notes.write(f"note: cannot write {what} to {final}; using {candidate!r} instead\n")
                notes.flush()
            return writer, candidate
        writer.release()
    raise CliError(f"cannot write {final}: OpenCV has no video writer for this file type with codec "
                   f"{' or '.join(repr(c) for c in candidates)}")


def _read_frame(capture: cv2.VideoCapture) -> Frame | None:
    ok, frame = capture.read()
    if not ok or frame is None or frame.size == 0:
        return None
    return np.asarray(frame, dtype=np.uint8)


def _process_video(source: str, out: str, drawer: VizPolygonDraw, regions: Regions, line_labels: list[str],
                   line_color: Color | None, quiet: bool) -> VideoResult:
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
            sys.stderr.write(f"note: {source} reports no frame rate; writing {_FALLBACK_FPS:g} fps\n")
            fps = _FALLBACK_FPS
        count = capture.get(cv2.CAP_PROP_FRAME_COUNT)
        total = int(count) if math.isfinite(count) and count > 0 else None
        codec = _fourcc_text(int(capture.get(cv2.CAP_PROP_FOURCC)))
        height, width = frame.shape[:2]
        with atomic_output(out) as temporary:
            writer, used = _open_writer(temporary, codec, fps, (width, height), out, sys.stderr)
            progress = Progress(sys.stderr, total, enabled=not quiet)
            done = 0
            try:
                progress.update(0, force=True)
                while frame is not None:
                    if frame.shape[:2] != (height, width):
                        frame = np.asarray(cv2.resize(frame, (width, height)), dtype=np.uint8)
                    writer.write(_render(frame, drawer, regions, line_labels, line_color))
                    done += 1
                    progress.update(done)
                    frame = _read_frame(capture)
                progress.finish(done)
            finally:
                progress.end_line()
                writer.release()
        return VideoResult(frames=done, fps=fps, codec=used, size=(width, height))
    finally:
        capture.release()


# --------------------------------------------------------------------------
# Command line


_EPILOG = """\
regions file (--rois), JSON; both lists are optional:
  {
    "polygons": [{"name": "zone A", "points": [[0.1, 0.6], [0.45, 0.6], [0.4, 0.95]]}],
    "lines":    [{"label": "entry", "points": [[0.2, 0.55], [0.8, 0.55]]}]
  }
  A polygon needs at least 3 points, a line exactly 2; each point is [x, y].
  A region whose values are all below 1.0 is in fractions of the frame's
  width and height, otherwise in pixels. "name" and "label" are optional
  strings; an unlabelled line is called line_<n>.

colours: #rrggbb, #rrggbbaa, a name (red), or r,g,b[,a] with integers 0..255.

exit status: 0 done, 1 unreadable input / bad regions file / output not
written, 2 bad command line, 130 interrupted (143 terminated).
"""


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        raise CliError(f"{message} (see {self.prog} --help)", EXIT_USAGE)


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
                             "<input name>_roi<ext> in the current directory")
    look = parser.add_argument_group("appearance")
    look.add_argument("--roi-color", type=_color_arg, metavar="COLOR",
                      help="zone fill colour, and line colour unless --line-color; default: translucent green "
                           f"{_color_text(utils.DEFAULT_ROI_COLOR)}")
    look.add_argument("--outline-color", type=_color_arg, metavar="COLOR",
                      help="zone outline colour; default: the fill colour, 10 brighter")
    look.add_argument("--outline-thickness", type=_positive_int_arg, metavar="PIXELS",
                      help=f"width of the lines; default: {utils.DEFAULT_ROI_OUTLINE_THICKNESS} "
                           "(zone outlines are always 1 pixel wide)")
    look.add_argument("--line-color", type=_color_arg, metavar="COLOR",
                      help="line colour; default: the zone fill colour, opaque")
    look.add_argument("--label-size", type=_positive_int_arg, metavar="PIXELS",
                      help=f"label font size; default: {utils.DEFAULT_LABEL_SIZE}")
    look.add_argument("--label-color", type=_color_arg, metavar="COLOR",
                      help=f"label colour; default: {_color_text(utils.DEFAULT_LABEL_COLOR)}")
    # default None (meaning on) keeps argparse from appending "(default: True)"
    look.add_argument("--labels", action=argparse.BooleanOptionalAction, default=None,
                      help="write zone names and line labels (default: on)")
    parser.add_argument("--quiet", action="store_true", help="no progress bar for videos")
    parser.add_argument("--sample-rois", action="store_true",
                        help="print the built-in sample regions as a JSON regions file and exit")
    return parser


def _color_text(color: object) -> str:
    rgba = palette.get_rgba_color(color)
    return ",".join(str(c) for c in rgba) if rgba is not None else "none"


def _opaque(color: Color | None) -> Color | None:
    """``color`` with full alpha: a 2-pixel line in a translucent fill colour is hard to see."""
    return None if color is None else (color[0], color[1], color[2], 255)


def _default_out(source: str, image: bool) -> str:
    stem, ext = os.path.splitext(os.path.basename(source))
    name = f"{stem}_roi{ext}"
    if image and not cv2.haveImageWriter(name):
        name = f"{stem}_roi.png"
    return name


def _make_drawer(args: argparse.Namespace) -> VizPolygonDraw:
    return VizPolygonDraw(
        show_roi=True,
        roi_color=args.roi_color,  # None: the package default
        outline_color=args.outline_color,  # None: derived from the fill colour
        outline_thickness=args.outline_thickness,  # None: the package default
        show_label=args.labels is not False,
        label_size=args.label_size if args.label_size is not None else utils.DEFAULT_LABEL_SIZE,
        label_color=args.label_color if args.label_color is not None else utils.DEFAULT_LABEL_COLOR,
    )


def run(args: argparse.Namespace) -> str:
    """Carry out a parsed command line; return the message for standard output."""
    if args.sample_rois:
        return json.dumps(SAMPLE_REGIONS, indent=2)

    source: str | None = args.image or args.video
    if args.image is not None and not args.image:
        raise CliError("argument --image: empty path", EXIT_USAGE)
    if args.video is not None and not args.video:
        raise CliError("argument --video: empty path", EXIT_USAGE)
    out: str = args.out if args.out is not None else (
        _default_out(source, bool(args.image)) if source else DEFAULT_SAMPLE_OUT)
    if not out or not os.path.basename(out):
        raise CliError(f"argument --out: not a file name: {out!r}", EXIT_USAGE)
    if args.video is None and not cv2.haveImageWriter(out):
        raise CliError(f"argument --out: cannot write images of type {os.path.splitext(out)[1] or '(none)'!r}"
                       " (use .png, .jpg, .bmp, .tif, ...)", EXIT_USAGE)
    if args.video is not None and not os.path.splitext(out)[1]:
        raise CliError("argument --out: a video output needs an extension such as .mp4 or .avi", EXIT_USAGE)

    if source is not None:
        _check_readable(source)
    regions = load_regions(args.rois) if args.rois is not None else parse_regions(SAMPLE_REGIONS)
    show_labels = args.labels is not False
    line_labels = regions.line_labels if show_labels else ["" for _ in regions.lines]
    _check_writable_target(out)
    drawer = _make_drawer(args)
    line_color = args.line_color if args.line_color is not None else _opaque(drawer.default_roi_color)
    summary = f"{len(regions.polygons)} zone{'s' * (len(regions.polygons) != 1)}, " \
              f"{len(regions.lines)} line{'s' * (len(regions.lines) != 1)}"

    if args.video is not None:
        result = _process_video(args.video, out, drawer, regions, line_labels, line_color, args.quiet)
        return (f"wrote {os.path.abspath(out)} ({result.frames} frames, {result.size[0]}x{result.size[1]}, "
                f"{result.fps:g} fps, {result.codec}; {summary})")

    frame = _read_image(args.image) if args.image is not None else sample_frame()
    drawn = _render(frame, drawer, regions, line_labels, line_color)
    _write_image(out, drawn)
    return f"wrote {os.path.abspath(out)} ({drawn.shape[1]}x{drawn.shape[0]}; {summary})"


class _Terminated(KeyboardInterrupt):
    """SIGTERM, raised like Ctrl-C so that the same clean-up runs."""


def _raise_on_sigterm(signum: int, frame: types.FrameType | None) -> None:
    raise _Terminated


def main(argv: Sequence[str] | None = None) -> int:
    """Entry point of ``qelbo-viz-roi``; returns the exit status."""
    previous_term = None
    with contextlib.suppress(ValueError):  # not in the main thread: leave signals alone
        previous_term = signal.signal(signal.SIGTERM, _raise_on_sigterm)
    try:
        with _native_stderr_silenced():
            try:
                args = build_parser().parse_args(argv)
                message = run(args)
            except CliError as exc:
                _error(exc.message)
                return exc.status
            except _Terminated:
                _error("terminated; no output written")
                return EXIT_TERMINATED
            except KeyboardInterrupt:
                _error("interrupted; no output written")
                return EXIT_INTERRUPTED
            except MemoryError:
                _error("out of memory")
                return EXIT_RUNTIME
            except Exception as exc:  # an unexpected failure still gets one line, not a traceback
                _error(f"unexpected {type(exc).__name__}: {exc}")
                return EXIT_RUNTIME
        print(message)
        return EXIT_OK
    finally:
        if previous_term is not None:
            signal.signal(signal.SIGTERM, previous_term)


def _error(message: str) -> None:
    text = " ".join(message.split())  # always one line
    sys.stderr.write(f"error: {text}\n")
    sys.stderr.flush()


if __name__ == "__main__":
    sys.exit(main())
