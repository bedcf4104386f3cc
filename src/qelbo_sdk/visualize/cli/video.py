"""Videos: every frame decoded, drawn on and encoded, into a checked temporary.

Through PyAV (:mod:`.video_av`: H.264, VP9 or MJPEG by the output's
container, audio kept, decoding, drawing and encoding overlapped) where the
``av`` package is installed, else through OpenCV's ``VideoCapture`` and
``VideoWriter`` (here: the input's codec where the container holds it, no
audio, one frame after another).
"""

from __future__ import annotations

import argparse
import math
import os
from dataclasses import dataclass
from typing import Any

import cv2
import numpy as np

from ..viz_roi import VizPolygonDraw
from .colors import int_arg
from . import drawing
from .files import Frame, atomic_output, check_readable, close_quietly, free_bytes, size_text, write_failure
from .media import (FALLBACK_RATE, VideoSettings, check_length, check_space, check_written, count_shortfall,
                    load_av, read_frame)
from .messages import EXIT_USAGE, CliError, InputError, OutputError, note, warn

# The encoders' settings; they are known without PyAV, for the help.
H264_CONTAINERS = (".mp4", ".m4v", ".mov", ".mkv")
PRESETS = ("ultrafast", "superfast", "veryfast", "faster", "fast", "medium", "slow", "slower", "veryslow")

# Video containers that --out may name, with the codecs each one holds
# (compared case-insensitively; None: any codec) and the codec used when the
# input's does not go in.
_MP4_CODECS = frozenset(c.lower() for c in (
    "mp4v", "FMP4", "XVID", "DIVX", "DX50", "avc1", "avc3", "H264", "X264", "hvc1", "hev1", "HEVC",
    "av01", "vp09"))
CONTAINERS: dict[str, tuple[frozenset[str] | None, str]] = {
    ".mp4": (_MP4_CODECS, "mp4v"),
    ".m4v": (_MP4_CODECS, "mp4v"),
    ".mov": (_MP4_CODECS | {"mjpg", "jpeg"}, "mp4v"),
    ".avi": (None, "MJPG"),
    ".mkv": (None, "mp4v"),
    ".webm": (frozenset({"vp80", "vp08", "vp90", "vp09", "av01"}), "VP80"),
}
# Codecs that AVI does not hold (it takes H.264 and HEVC under other tags).
_NOT_IN_AVI = frozenset({"avc1", "avc3", "hvc1", "hev1", "av01", "vp09"})


def _fourcc_text(code: int) -> str:
    text = "".join(chr((code >> (8 * i)) & 0xFF) for i in range(4))
    return text if text.isprintable() and text.strip() else ""


@dataclass
class VideoResult:
    frames: int
    fps: float
    codec: str
    size: tuple[int, int]
    declared: int | None
    audio: str = ""  # what became of the input's audio ("" when there is none)
    short: str | None = None  # how the frames read fall short of what the input declares


def choose_codec(input_codec: str, out: str) -> tuple[str, str | None]:
    """The codec to write ``out`` with, and why the input's is not kept (None when it is)."""
    ext = os.path.splitext(out)[1].lower()
    holds, fallback = CONTAINERS[ext]
    if not input_codec:
        return fallback, "the input's codec is unknown"
    key = input_codec.lower()
    fits = key not in _NOT_IN_AVI if ext == ".avi" else holds is None or key in holds
    if not fits:
        return fallback, f"{ext} does not hold {input_codec!r}"
    return input_codec, None


def _open_writer(path: str, codec: str, reason: str | None, fps: float, size: tuple[int, int], final: str,
                 input_codec: str) -> tuple[cv2.VideoWriter, str]:
    fallback = CONTAINERS[os.path.splitext(final)[1].lower()][1]
    candidates = [codec] if codec == fallback else [codec, fallback]
    for candidate in candidates:
        writer = cv2.VideoWriter(path, cv2.VideoWriter.fourcc(*candidate), fps, size)
        if writer.isOpened():
            if candidate != codec:
                reason = f"OpenCV cannot write {codec!r} to {os.path.splitext(final)[1].lower()}"
            if candidate != input_codec:
                shown = repr(input_codec) if input_codec else "(unknown)"
                note(f"writing {final} as {candidate!r}, not the input's {shown}: {reason}")
            return writer, candidate
        writer.release()
    raise OutputError(f"cannot write {final}: OpenCV has no video writer for this file type with codec "
                   f"{' or '.join(repr(c) for c in candidates)}")


def _check_video(path: str, out: str, frames: int, size: tuple[int, int], settings: VideoSettings) -> None:
    """Reopen a written video and decode it all; any difference from what was written is an error."""
    directory = os.path.dirname(os.path.abspath(path))
    capture = cv2.VideoCapture(path)
    try:
        if not capture.isOpened():
            raise write_failure(out, directory, "the written video cannot be opened")
        check_written(out, directory, size,
                      (int(capture.get(cv2.CAP_PROP_FRAME_WIDTH)), int(capture.get(cv2.CAP_PROP_FRAME_HEIGHT))))
        bar = settings.bar(frames, "checking")
        decoded = 0
        try:
            while capture.grab():
                decoded += 1
                bar.update(1)
        finally:
            close_quietly(bar)
        if decoded != frames:
            raise write_failure(out, directory, f"the written video decodes to {decoded} of the {frames} frames "
                                                 "written")
    finally:
        capture.release()


def process_video_opencv(source: str, out: str, target: str, drawer: VizPolygonDraw, plan: Any,
                         settings: VideoSettings) -> VideoResult:
    """Draw on every frame of ``source`` and write ``out`` (through ``target``).

    ``plan(width, height)`` gives the drawing calls for frames of that size.
    """
    check_readable(source)
    capture = cv2.VideoCapture(source)
    try:
        if not capture.isOpened():
            raise InputError(f"{source}: cannot decode video (not a format OpenCV reads, or damaged)")
        frame = read_frame(capture)
        if frame is None:
            raise InputError(f"{source}: cannot decode video (no readable frames)")
        fps = float(capture.get(cv2.CAP_PROP_FPS))
        if not (math.isfinite(fps) and fps > 0):
            note(f"{source} reports no frame rate; writing {FALLBACK_RATE} fps")
            fps = float(FALLBACK_RATE)
        count = capture.get(cv2.CAP_PROP_FRAME_COUNT)
        declared = int(count) if math.isfinite(count) and count > 0 else None
        input_codec = _fourcc_text(int(capture.get(cv2.CAP_PROP_FOURCC)))
        height, width = frame.shape[:2]
        steps = plan(width, height)
        codec, reason = choose_codec(input_codec, out)
        directory = os.path.dirname(os.path.abspath(target))
        with atomic_output(target) as temporary:
            writer, used = _open_writer(temporary, codec, reason, fps, (width, height), out, input_codec)
            done = 0
            try:
                bar = settings.bar(declared, "drawing")
                try:
                    while frame is not None:
                        if frame.shape[:2] != (height, width):
                            frame = np.asarray(cv2.resize(frame, (width, height)), dtype=np.uint8)
                        writer.write(drawing.render(frame, drawer, steps))
                        done += 1
                        bar.update(1)
                        check_space(done, directory, out)
                        frame = read_frame(capture)
                finally:
                    close_quietly(bar)
            finally:
                writer.release()
            short = count_shortfall(done, declared)
            check_length(source, short, done, declared, settings.allow_short)
            _check_video(temporary, out, done, (width, height), settings)
        return VideoResult(frames=done, fps=fps, codec=used, size=(width, height), declared=declared, short=short)
    finally:
        capture.release()


def add_options(parser: argparse.ArgumentParser) -> None:
    """The options of video outputs."""
    group = parser.add_argument_group("video output")
    group.add_argument("--crf", type=int_arg(0, 63), metavar="N",
                       help="quality, lower is better: H.264 0..51 (0 lossless; default 18), "
                            "VP9 0..63 (default 32)")
    group.add_argument("--preset", choices=PRESETS, metavar="NAME",
                       help="H.264 encoding speed against size: " + ", ".join(PRESETS) +
                            "; default: medium")


def option_problem(out: str, crf: int | None, preset: str | None) -> tuple[str, str] | None:
    """The video option that does not fit the output ``out`` ("crf" or "preset") and why; None when both fit."""
    ext = os.path.splitext(out)[1].lower()
    if preset is not None and ext not in H264_CONTAINERS:
        return "preset", f"{ext} is not written as H.264 (only {', '.join(H264_CONTAINERS)} are)"
    if crf is not None:
        if ext == ".avi":
            return "crf", ".avi is written as MJPEG, which has no CRF"
        low, high = (0, 63) if ext == ".webm" else (0, 51)
        if not low <= crf <= high:
            return "crf", f"must be {low}..{high} for {ext}, got {crf}"
    return None


def check_options(args: argparse.Namespace, out: str) -> None:
    """Refuse video options that do not fit the output ``out``."""
    problem = option_problem(out, args.crf, args.preset)
    if problem is not None:
        raise CliError(f"argument --{problem[0]}: {problem[1]}", EXIT_USAGE)


def process_video(source: str, out: str, target: str, drawer: VizPolygonDraw, plan: Any,
                  settings: VideoSettings) -> VideoResult:
    """Draw on every frame of ``source`` and write ``out`` (through ``target``)."""
    check_readable(source)
    free = free_bytes(os.path.dirname(os.path.abspath(target)))
    # A rough lower bound: recoded, a drawn-on video rarely takes less
    # than half the bytes of its source.
    needed = os.path.getsize(source) // 2
    if free is not None and free < needed:
        raise OutputError(f"cannot write {out}: not enough free space ({size_text(free)} free, "
                       f"about {size_text(needed)} or more needed)")
    video_av = load_av()
    if video_av is None:
        warn("PyAV (the av package) is not installed, so OpenCV reads and writes this video: no H.264, "
             "no audio, no --crf/--preset (pip install av)")
        return process_video_opencv(source, out, target, drawer, plan, settings)
    result = video_av.process(source, out, target, drawer, plan, settings)
    return VideoResult(frames=result.frames, fps=float(result.rate), codec=result.codec, size=result.size,
                       declared=result.declared, audio=result.audio, short=result.short)
