"""What the two video routes share: their settings, rate fallback, space and length checks, and one frame.

The command, the drawing function and the editor reach a video through
here; :mod:`.video_av` (PyAV) and :mod:`.video` (OpenCV) do the work.
"""

from __future__ import annotations

import types
from collections.abc import Callable
from dataclasses import dataclass, field
from fractions import Fraction
from typing import Any, Protocol

import cv2
import numpy as np

from .files import Frame, check_readable, free_bytes
from .messages import InputError, OutputError, ShortVideoError

# Frame rate assumed when a video does not report a usable one.
FALLBACK_RATE = Fraction(25)
# Frames between two looks at the free space while a video is written.
SPACE_CHECK_FRAMES = 25


class Bar(Protocol):
    """A progress bar: what tqdm's bars do and the routes call."""

    def update(self, n: int = 1) -> Any: ...

    def close(self) -> Any: ...


class _NoBar:
    def update(self, n: int = 1) -> None:
        pass

    def close(self) -> None:
        pass


def no_bar(total: int | None, stage: str) -> Bar:
    return _NoBar()


@dataclass(frozen=True)
class VideoSettings:
    """How a video is written: the encoder's quality and speed, short inputs, progress bars.

    ``bar(total, stage)`` makes the bar of one stage ("drawing", then
    "checking"); ``total`` is None when the input declares no frame count.
    """

    crf: int | None = None
    preset: str | None = None
    allow_short: bool = False
    bar: Callable[[int | None, str], Bar] = field(default=no_bar)


def load_av() -> types.ModuleType | None:
    """:mod:`.video_av`, or None where PyAV is not installed (imported only for videos: it takes 0.1 s)."""
    try:
        from . import video_av
    except ImportError:
        return None
    return video_av


def check_space(done: int, directory: str, out: str) -> None:
    """Every few frames: a full disk ends the run before the encoder finds out the hard way."""
    if done % SPACE_CHECK_FRAMES == 0 and free_bytes(directory) == 0:
        raise OutputError(f"cannot write {out}: no space left on device (after {done} frames)")


def count_shortfall(done: int, declared: int | None) -> str | None:
    """How ``done`` frames fall short of the count the input declares; None when they do not."""
    if declared is not None and done < declared:
        return f"only {done} of the {declared} frames it declares could be read"
    return None


def check_length(source: str, short: str | None, done: int, declared: int | None, allow_short: bool) -> None:
    """A video that ends before what it declares (``short`` says how) is an error, unless short ones are allowed."""
    if short is not None and not allow_short:
        raise ShortVideoError(f"{source}: {short} (truncated or damaged); no output written (--allow-short writes "
                              "the frames read)", done, declared)


def check_written(out: str, directory: str, size: tuple[int, int], found_size: tuple[int, int]) -> None:
    """The first check of a written video: it has the size that was written."""
    from .files import write_failure

    if found_size != size:
        raise write_failure(out, directory, f"the written video is {found_size[0]}x{found_size[1]}, "
                                            f"not {size[0]}x{size[1]}")


def read_frame(capture: cv2.VideoCapture) -> Frame | None:
    ok, frame = capture.read()
    if not ok or frame is None or frame.size == 0:
        return None
    return np.asarray(frame, dtype=np.uint8)


def frame_at(source: str, index: int | None, seconds: float | None) -> tuple[Frame, str]:
    """One frame of ``source`` (see :func:`.video_av.frame_at`), through PyAV, else OpenCV."""
    check_readable(source)
    video_av = load_av()
    if video_av is not None:
        result: tuple[Frame, str] = video_av.frame_at(source, index, seconds)
        return result
    capture = cv2.VideoCapture(source)
    try:
        if not capture.isOpened():
            raise InputError(f"{source}: cannot decode video (not a format OpenCV reads, or damaged)")
        if index:
            capture.set(cv2.CAP_PROP_POS_FRAMES, index)
        elif seconds:
            capture.set(cv2.CAP_PROP_POS_MSEC, seconds * 1000.0)
        frame = read_frame(capture)
    finally:
        capture.release()
    if frame is None:
        where = f"frame {index}" if index else f"a frame at {seconds:g} s" if seconds else "a frame"
        raise InputError(f"{source}: has no {where} that OpenCV can decode")
    shown = f"frame {index or 0}" if seconds is None else f"{seconds:g} s"
    return frame, shown
