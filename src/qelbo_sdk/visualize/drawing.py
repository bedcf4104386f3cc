"""Regions drawn on a whole image or video file: :func:`draw_video`.

This is what ``qelbo-viz-roi IN -r zones.json -o OUT`` does, as a function
for programs, batch jobs and workers::

    from qelbo_sdk.visualize import Appearance, DrawError, draw_video

    result = draw_video("cam1.mp4", "cam1_zones.mp4", "zones.json",
                        appearance=Appearance(roi_color="#ff800060", font="Bold.ttf"), crf=20)
    print(result.frames, result.size, result.rate, result.codec, result.audio)

The output is written to a temporary beside ``dst``, checked (a video is
decoded again to the end) and only then renamed over ``dst``: a failure or
an interruption leaves ``dst`` as it was. Failures are :class:`DrawError`
subclasses, one per kind of failure; nothing is printed (the warnings and
notes the command line would print are in the result) and nothing of one
call is kept for the next: the label face travels in the
:class:`Appearance`, not through ``utils.FONT_PATH``.
"""

from __future__ import annotations

import os
from collections.abc import Callable, Mapping
from dataclasses import dataclass
from typing import Any

import cv2

from .cli import drawing as _drawing
from .cli import video as _video
from .cli.appearance import Appearance, drawing_plan, font_problem, make_drawer
from .cli.files import (check_readable, check_writable_target, is_image_file, read_image, same_file, write_image,
                        write_target)
from .cli.media import Bar, VideoSettings
from .cli.messages import (DrawError, FaceNotFoundError, InputError, OutputError, RegionsError, SettingsError,
                           ShortVideoError, collected, warn)
from .cli.regions import Regions, load_regions, parse_regions
from .viz_roi import VizPolygonDraw

__all__ = ["Appearance", "DrawError", "DrawResult", "FaceNotFoundError", "InputError", "OutputError",
           "RegionsError", "SettingsError", "ShortVideoError", "draw_video"]

# Called with the stage ("drawing", then "checking" for a video), the frames done and the frames expected
# (None when the input does not say).
Progress = Callable[[str, int, "int | None"], None]


@dataclass(frozen=True)
class DrawResult:
    """What was written.

    ``path`` is the output's absolute path; ``kind`` "image" or "video";
    ``frames`` 1 for an image; ``size`` (width, height); ``rate`` frames
    per second, ``codec`` ("H.264", "VP9", "MJPEG", or OpenCV's four
    characters) and ``audio`` (what became of the input's audio, "" with
    none) for a video, None for an image; ``declared`` the frame count the
    input declares (None when it declares none); ``short`` how the frames
    read fall short of what the input declares (None: they do not; only
    with ``allow_short``); ``warnings`` and ``notes`` the lines the command
    line prints, in order.
    """

    path: str
    kind: str
    frames: int
    size: tuple[int, int]
    rate: float | None = None
    codec: str | None = None
    audio: str | None = None
    declared: int | None = None
    short: str | None = None
    warnings: tuple[str, ...] = ()
    notes: tuple[str, ...] = ()


def directory_output(out: str, is_video: bool) -> str:
    """The error for an output that names a folder."""
    return (f"cannot write {out}: is a directory (give a file name in it, e.g. "
            f"{os.path.join(out, 'out.mp4' if is_video else 'out.png')})")


def output_problem(out: str, is_video: bool) -> str | None:
    """Why ``out`` cannot be the output for an image (``is_video`` False) or a video; None when it can."""
    if not out or not os.path.basename(out):
        return f"not a file name: {out!r}"
    ext = os.path.splitext(out)[1]
    if not is_video:
        if not cv2.haveImageWriter(out):
            kind = " (a video type; an image is written as an image)" if ext.lower() in _video.CONTAINERS else ""
            return f"cannot write images of type {ext or '(none)'!r}{kind} (use .png, .jpg, .bmp, .tif, ...)"
        return None
    if not ext:
        return "a video output needs an extension such as .mp4 or .avi"
    if ext.lower() not in _video.CONTAINERS:
        kind = "an image type" if cv2.haveImageWriter(out) else "not a video type"
        return f"{ext!r} is {kind}; a video is written as {', '.join(_video.CONTAINERS)}"
    return None


def plan_for(look: Any, drawer: VizPolygonDraw, regions: Regions, regions_name: str,
             size: tuple[int, int]) -> list[_drawing.DrawStep]:
    """The drawing calls for frames of ``size``, with a warning for each region that lies wholly outside them."""
    for warning in _drawing.outside_the_frame(regions, size):
        warn(f"{regions_name}: {warning}")
    return drawing_plan(look, drawer, regions, size)


def draw_file(source: str, kind: str, out: str, regions: Regions, regions_name: str, drawer: VizPolygonDraw,
              look: Any, settings: VideoSettings) -> DrawResult:
    """Draw ``regions`` on the image or video ``source`` and write ``out``, checked, in place of what was there.

    ``regions_name`` names the regions in warnings (their file, say).
    """
    target = write_target(out)
    check_writable_target(target)

    def plan(width: int, height: int) -> list[_drawing.DrawStep]:
        return plan_for(look, drawer, regions, regions_name, (width, height))

    path = os.path.abspath(out)
    if kind == "video":
        done = _video.process_video(source, out, target, drawer, plan, settings)
        return DrawResult(path=path, kind=kind, frames=done.frames, size=done.size, rate=done.fps, codec=done.codec,
                          audio=done.audio, declared=done.declared, short=done.short)
    frame = read_image(source)
    drawn = _drawing.render(frame, drawer, plan(frame.shape[1], frame.shape[0]))
    write_image(out, drawn, target)
    return DrawResult(path=path, kind=kind, frames=1, size=(int(drawn.shape[1]), int(drawn.shape[0])))


class _ProgressBar:
    """A bar that tells ``callback`` of each frame."""

    def __init__(self, callback: Progress, stage: str, total: int | None) -> None:
        self.callback, self.stage, self.total, self.done = callback, stage, total, 0

    def update(self, n: int = 1) -> None:
        self.done += n
        self.callback(self.stage, self.done, self.total)

    def close(self) -> None:
        pass


def _bars(progress: Progress | None) -> Callable[[int | None, str], Bar]:
    if progress is None:
        return VideoSettings().bar
    return lambda total, stage: _ProgressBar(progress, stage, total)


def _regions_of(regions: str | os.PathLike[str] | Mapping[str, Any] | Regions) -> tuple[Regions, str | None]:
    """The regions to draw and the file they come from (None: given as data)."""
    if isinstance(regions, Regions):
        return regions, None
    if isinstance(regions, Mapping):
        try:
            return parse_regions(dict(regions)), None
        except ValueError as exc:
            raise RegionsError(f"regions: {exc}") from None
    path = os.fspath(regions)
    return load_regions(path), path


def _check_video_settings(dst: str, crf: int | None, preset: str | None) -> None:
    if crf is not None and (isinstance(crf, bool) or not isinstance(crf, int)):
        raise SettingsError(f"crf: must be a whole number, got {crf!r}")
    if preset is not None and preset not in _video.PRESETS:
        raise SettingsError(f"preset: must be one of {', '.join(_video.PRESETS)}, got {preset!r}")
    problem = _video.option_problem(dst, crf, preset)
    if problem is not None:
        raise SettingsError(f"{problem[0]}: {problem[1]}")


def draw_video(src: str | os.PathLike[str], dst: str | os.PathLike[str],
               regions: str | os.PathLike[str] | Mapping[str, Any] | Regions, *,
               appearance: Appearance | None = None, crf: int | None = None, preset: str | None = None,
               allow_short: bool = False, progress: Progress | None = None) -> DrawResult:
    """Draw ``regions`` on every frame of the video (or on the image) ``src`` and write ``dst``.

    ``regions``: a regions file's path, or its content decoded from JSON
    (a dict with "polygons" and "lines"). ``appearance``: colours, line
    width, labels and their face (default: :class:`Appearance()`).
    ``crf`` and ``preset``: the encoder's quality and speed (H.264: crf
    0..51, default 18, preset default "medium"; VP9: crf 0..63, default
    32); ``allow_short``: keep a video that ends before the frames it
    declares instead of raising :class:`ShortVideoError`. ``progress``, when
    given, is called after each frame with the stage, the frames done and
    the frames expected.

    The input is told an image or a video by its content; the output's
    extension says its type (a video: .mp4, .m4v, .mov, .mkv, .webm, .avi).
    Raises :class:`InputError`, :class:`RegionsError`,
    :class:`ShortVideoError`, :class:`OutputError` or
    :class:`SettingsError` (:class:`FaceNotFoundError` among them), all
    :class:`DrawError`; the output is then left as it was.
    """
    source, out = os.fspath(src), os.fspath(dst)
    look = appearance if appearance is not None else Appearance()
    if not isinstance(look, Appearance):
        raise SettingsError(f"appearance: must be an Appearance, got {type(look).__name__}")
    if look.font is not None and not look.face_known():  # a known face is looked up by its name
        problem = font_problem(str(look.font))
        if problem is not None:
            raise SettingsError(f"font: {problem}")
    check_readable(source)
    kind = "image" if is_image_file(source) else "video"
    if out and os.path.isdir(out):
        raise OutputError(directory_output(out, kind == "video"))
    problem = output_problem(out, kind == "video")
    if problem is not None:
        raise SettingsError(f"dst: {problem}")
    with collected() as lines:
        parsed, regions_path = _regions_of(regions)
        for what, path in (("input file", source), ("regions file", regions_path), ("font", look.font)):
            if path and same_file(out, str(path)):
                raise SettingsError(f"dst: {out} is the {what} {path}; choose another output")
        if kind == "video":
            _check_video_settings(out, crf, preset)
        lines.extend(("warning", warning) for warning in parsed.warnings)
        check_writable_target(write_target(out))
        drawer = make_drawer(look)
        settings = VideoSettings(crf=crf, preset=preset, allow_short=allow_short, bar=_bars(progress))
        result = draw_file(source, kind, out, parsed, regions_path or "the regions", drawer, look, settings)
    return DrawResult(**{**result.__dict__,
                         "warnings": tuple(text for what, text in lines if what == "warning"),
                         "notes": tuple(text for what, text in lines if what == "note")})
