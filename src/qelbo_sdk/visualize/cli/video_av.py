"""Videos through PyAV (FFmpeg's libraries): decoding, drawing and encoding overlapped.

Three threads share the work, joined by bounded queues so that memory stays
flat however long the video is:

* a reader demuxes the input, decodes its video frames into BGR ``uint8``
  arrays and passes them on with the audio packets, in file order;
* the calling thread draws on each frame (the drawing module releases the
  GIL while it works) and passes frames and audio on;
* a writer encodes the frames, copies or re-encodes the audio, and muxes.

FFmpeg releases the GIL while it decodes, converts and encodes, so the
three run at once. The calling thread is the one that draws, so that a
signal (raised there as an exception) stops the run at once; it then stops
the other two and waits for them before the temporary is removed.
"""

from __future__ import annotations

import contextlib
import contextvars
import errno
import itertools
import os
import queue
import re
import sys
import threading
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from fractions import Fraction
from typing import Any

import av
import cv2
import numpy as np

from ..viz_roi import VizPolygonDraw
from . import drawing
from .files import Frame, atomic_output, close_quietly, write_failure
from .media import FALLBACK_RATE, VideoSettings, check_length, check_space, check_written
from .messages import InputError, OutputError, note, warn

# Frames (and audio packets) each queue holds at most: enough to even out
# the three stages, few enough that 4K frames stay a few hundred MB.
QUEUE_SIZE = 8
# Seconds between two looks at the other threads while waiting on a queue.
_POLL = 0.1
# Python's thread switch interval while the three stages run, in seconds.
_SWITCH_INTERVAL = 0.0005

DEFAULT_CRF = {"libx264": 18, "libvpx-vp9": 32}
DEFAULT_PRESET = "medium"

# The audio codecs each container takes as they are (None: any), and the
# encoder for audio it does not take.
_MP4_AUDIO = frozenset({"aac", "mp3", "alac", "ac3", "eac3", "opus", "flac"})
AUDIO: dict[str, tuple[frozenset[str] | None, str]] = {
    ".mp4": (_MP4_AUDIO, "aac"),
    ".m4v": (_MP4_AUDIO, "aac"),
    ".mov": (_MP4_AUDIO | {"pcm_s16le", "pcm_s16be", "pcm_s24le", "pcm_f32le"}, "aac"),
    ".mkv": (None, "aac"),
    ".webm": (frozenset({"opus", "vorbis"}), "libopus"),
    ".avi": (frozenset({"mp3", "ac3", "pcm_s16le", "pcm_u8"}), "libmp3lame"),
}
_USUAL_LAYOUTS = {1: "mono", 2: "stereo", 3: "2.1", 4: "quad", 5: "5.0", 6: "5.1", 7: "6.1", 8: "7.1"}
# Samples in each frame of the audio encoders (the last frame may be shorter).
_AUDIO_FRAME_SIZES = {"aac": 1024, "libopus": 960, "libmp3lame": 1152}
# Encoders that take only some sample rates, with the rate to use otherwise.
_AUDIO_RATES = {"libopus": ((48000, 24000, 16000, 12000, 8000), 48000)}


def video_codec(out: str) -> str:
    ext = os.path.splitext(out)[1].lower()
    return "libvpx-vp9" if ext == ".webm" else "mjpeg" if ext == ".avi" else "libx264"


def codec_options(codec: str, crf: int | None, preset: str | None) -> dict[str, str]:
    """The encoder's options: its quality (CRF) and, for H.264, its speed (preset)."""
    if codec == "libx264":
        return {"crf": str(DEFAULT_CRF[codec] if crf is None else crf), "preset": preset or DEFAULT_PRESET}
    if codec == "libvpx-vp9":
        # Constant quality (b=0), the "good" deadline with rows in parallel: several times faster than
        # libvpx's defaults at nearly the same size.
        return {"crf": str(DEFAULT_CRF[codec] if crf is None else crf), "b": "0", "deadline": "good",
                "cpu-used": "4", "row-mt": "1"}
    return {}


@dataclass
class AvResult:
    frames: int
    rate: Fraction
    codec: str
    size: tuple[int, int]
    declared: int | None
    audio: str  # what became of the audio, for the last line ("" when there is none)
    short: str | None = None  # how the frames read fall short of what the input declares


def declared_end(vin: Any, container: Any) -> float | None:
    """Where the video stream declares that it ends, in seconds; None where it does not say."""
    start = float(vin.start_time * vin.time_base) if vin.start_time is not None and vin.time_base else 0.0
    if vin.duration and vin.time_base:
        return start + float(vin.duration * vin.time_base)
    # Matroska and WebM give the stream's length as a tag, the container's length covers every stream.
    match = re.fullmatch(r"(\d+):(\d+):(\d+(?:\.\d*)?)", str(vin.metadata.get("DURATION", "")))
    if match:
        hours, minutes, seconds = match.groups()
        return start + int(hours) * 3600 + int(minutes) * 60 + float(seconds)
    if container.duration and len(container.streams) == 1:
        return float(container.duration) / av.time_base
    return None


def shortfall(done: int, declared: int | None, reached: float | None, end: float | None,
              rate: Fraction) -> str | None:
    """How the frames read fall short of the input's own count or length; None when they do not.

    A count that is not reached is no shortfall when the frames reach the declared end: AVI counts empty
    chunks (a repeated frame) as frames.
    """
    slack = 2 / float(rate)
    reaches_end = end is not None and reached is not None and reached >= end - slack
    if declared is not None and done < declared and not reaches_end:
        return f"only {done} of the {declared} frames it declares could be read"
    if declared is None and end is not None and not reaches_end:
        return f"its frames end at {reached or 0:.2f} s of the {end:.2f} s it declares"
    return None


class _Stop(Exception):
    """Another thread failed or the run was stopped: this one ends without doing more."""


_END = object()


class _Channel:
    """A bounded queue whose ends give up once ``stop`` is set."""

    def __init__(self, stop: threading.Event) -> None:
        self.queue: queue.Queue[Any] = queue.Queue(QUEUE_SIZE)
        self.stop = stop

    def put(self, item: Any) -> None:
        while True:
            if self.stop.is_set():
                raise _Stop
            try:
                self.queue.put(item, timeout=_POLL)
                return
            except queue.Full:
                continue

    def get(self, check: Callable[[], None] | None = None) -> Any:
        while True:
            if self.stop.is_set():
                raise _Stop
            try:
                return self.queue.get(timeout=_POLL)
            except queue.Empty:
                if check is not None:
                    check()


class _Worker(threading.Thread):
    """A thread that keeps what it raised, for the calling thread to raise again.

    It runs in the calling thread's context, so that its warnings and notes
    go where the caller's go.
    """

    def __init__(self, name: str, target: Callable[[], None], stop: threading.Event) -> None:
        super().__init__(name=name, daemon=True)
        self.work = target
        self.stop = stop
        self.context = contextvars.copy_context()
        self.error: BaseException | None = None

    def run(self) -> None:
        try:
            self.context.run(self.work)
        except _Stop:
            pass
        except BaseException as exc:  # raised again in the calling thread
            self.error = exc
            self.stop.set()


def _write_error(out: str, directory: str, exc: BaseException) -> OutputError:
    if getattr(exc, "errno", None) == errno.ENOSPC:
        return OutputError(f"cannot write {out}: no space left on device (while writing)")
    return write_failure(out, directory, _av_reason(exc))


def _av_reason(exc: BaseException) -> str:
    text = getattr(exc, "strerror", None) or str(exc) or type(exc).__name__
    return " ".join(text.split())


def _open_read(path: str) -> Any:
    """``path`` opened for reading; metadata that is not UTF-8 is not an error."""
    # Called untyped: PyAV 19's type information has no such argument.
    opener: Any = av.open
    try:
        return opener(path, metadata_errors="ignore")
    except TypeError:  # PyAV 19 has no such argument (and decodes metadata leniently itself)
        return opener(path)


def open_input(source: str) -> Any:
    try:
        container = _open_read(source)
    except (av.FFmpegError, OSError, ValueError) as exc:
        raise InputError(f"{source}: cannot decode video (not a format FFmpeg reads, or damaged: "
                       f"{_av_reason(exc)})") from None
    if not container.streams.video:
        container.close()
        raise InputError(f"{source}: cannot decode video (no video stream)")
    return container


class _Audio:
    """What becomes of the input's first audio stream in the output: copied, re-encoded or left out."""

    def __init__(self, stream: Any, output: Any, out: str) -> None:
        self.input = stream
        self.stream: Any = None
        self.resampler: Any = None
        self.copy = False
        self.summary = ""
        if stream is None:
            return
        ext = os.path.splitext(out)[1].lower()
        holds, encoder = AUDIO[ext]
        name = stream.codec_context.codec.canonical_name  # "mp3", not its decoder's name "mp3float"
        if holds is None or name in holds:
            try:
                self.stream = output.add_stream_from_template(stream)
                self.copy = True
                self.summary = f"audio {name!r} copied"
                return
            except (av.FFmpegError, ValueError) as exc:
                reason = f"{ext} does not take it as it is ({_av_reason(exc)})"
        else:
            reason = f"{ext} does not hold {name!r}"
        rate = stream.codec_context.sample_rate or 48000
        rates, usual = _AUDIO_RATES.get(encoder, ((), rate))
        if rates and rate not in rates:
            rate = usual
        try:
            # The usual layout of as many channels: an unordered "2 channels" is stereo to the encoder.
            layout = stream.codec_context.layout.name if stream.codec_context.layout else "stereo"
            if layout.endswith(" channels"):
                layout = _USUAL_LAYOUTS.get(len(stream.codec_context.layout.channels), layout)
            # Frames in the encoder's first sample format and of its own size (AAC takes 1024 samples a
            # frame, no more, no fewer); made before the stream, so that a failure leaves no empty stream.
            formats = av.Codec(encoder, "w").audio_formats
            sample_format: Any = formats[0] if formats else "fltp"
            self.resampler = av.AudioResampler(format=sample_format, layout=layout, rate=rate,
                                               frame_size=_AUDIO_FRAME_SIZES.get(encoder))
            self.stream = output.add_stream(encoder, rate=rate, layout=layout)  # in that same first format
        except (av.FFmpegError, ValueError, TypeError) as exc:
            self.stream = None
            warn(f"{out}: the input's audio ({name!r}) is left out: {reason}, and it cannot be re-encoded as "
                 f"{encoder!r} ({_av_reason(exc)})")
            self.summary = "no audio"
            return
        note(f"re-encoding the audio of {out} as {self.stream.codec_context.name!r}: {reason}")
        self.summary = f"audio {name!r} re-encoded as {self.stream.codec_context.name!r}"

    def packets(self, packet: Any) -> Iterator[Any]:
        """The output packets for one input packet (None: the end, flush the encoder)."""
        if self.stream is None:
            return
        if self.copy:
            if packet is not None and packet.dts is not None:
                packet.stream = self.stream
                yield packet
            return
        for frame in self.input.codec_context.decode(packet):  # None: what the decoder still holds
            frame.pts = None  # the encoder counts samples itself
            for resampled in self.resampler.resample(frame):
                yield from self.stream.encode(resampled)
        if packet is None:
            for resampled in self.resampler.resample(None):
                yield from self.stream.encode(resampled)
            yield from self.stream.encode(None)


def _bgr(frame: Any) -> Frame:
    """A decoded frame as the BGR ``uint8`` array the drawing module takes."""
    return np.ascontiguousarray(frame.to_ndarray(format="bgr24"), dtype=np.uint8)


def _frame(image: Frame, coded: tuple[int, int]) -> Any:
    """A drawn BGR array as a frame for the encoder (which converts it to its own pixel format), padded to
    ``coded`` (width, height) by repeating its last column and row."""
    pad_y, pad_x = coded[1] - image.shape[0], coded[0] - image.shape[1]
    if pad_x or pad_y:
        image = np.pad(image, ((0, pad_y), (0, pad_x), (0, 0)), mode="edge")
    return av.VideoFrame.from_ndarray(image, format="bgr24")


def coded_size(codec: str, size: tuple[int, int]) -> tuple[int, int]:
    """The frame size ``codec`` is fed: H.264 in yuv420p takes only even widths and heights."""
    if codec != "libx264":
        return size
    return size[0] + size[0] % 2, size[1] + size[1] % 2


def process(source: str, out: str, target: str, drawer: VizPolygonDraw,
            plan: Callable[[int, int], list[drawing.DrawStep]], settings: VideoSettings) -> AvResult:
    """Draw on every frame of ``source`` and write ``out`` (through ``target``)."""
    container = open_input(source)
    try:
        vin = container.streams.video[0]
        vin.codec_context.thread_type = "AUTO"  # frame and slice threads in the decoder
        ain = container.streams.audio[0] if container.streams.audio else None
        declared = int(vin.frames) if vin.frames and vin.frames > 0 else None
        rate = vin.average_rate or vin.guessed_rate or vin.base_rate
        if not rate or rate <= 0:
            note(f"{source} reports no frame rate; writing {FALLBACK_RATE} fps")
            rate = FALLBACK_RATE
        rate = Fraction(rate)
        # The first frame gives the size, and the rotation that players apply.
        frames = _decoded(container, vin, ain)
        head: list[tuple[str, Any]] = []  # the audio before the first frame, and that frame
        for item in frames:
            head.append(item)
            if item[0] == "video":
                break
        if not head or head[-1][0] != "video":
            raise InputError(f"{source}: cannot decode video (no readable frames)")
        first_frame = head[-1][1]
        width, height = first_frame.width, first_frame.height
        rotation = int(getattr(first_frame, "rotation", 0) or 0)
        steps = plan(width, height)
        reached: list[float | None] = [_frame_end(first_frame, rate)]  # where the frames read end, in seconds
        codec = video_codec(out)
        coded = coded_size(codec, (width, height))
        if coded != (width, height):
            warn(f"{out}: H.264 in yuv420p needs an even width and height, so the {width}x{height} frames are "
                 f"written as {coded[0]}x{coded[1]}, with the last column or row repeated (.webm or .avi keep "
                 "the size as it is)")
        directory = os.path.dirname(os.path.abspath(target))
        with atomic_output(target) as temporary:
            output = _open_output(temporary, out, codec, settings, vin, rate, coded, rotation)
            try:
                audio = _Audio(ain, output, out)
                done = _run_threads(head, _ends_noted(frames, rate, reached), output, vin, rate, audio, drawer,
                                    steps, (width, height), settings, out, directory, coded)
            finally:
                _close_quietly(output)
            short = shortfall(done, declared, reached[0], declared_end(vin, container), rate)
            check_length(source, short, done, declared, settings.allow_short)
            if declared is None and declared_end(vin, container) is None:
                warn(f"{source} declares neither its number of frames nor its length, so whether all of it "
                     "could be read cannot be checked")
            _check(temporary, out, done, coded, settings)
        return AvResult(frames=done, rate=rate, codec=_codec_shown(codec), size=coded,
                        declared=declared, audio=audio.summary, short=short)
    finally:
        _close_quietly(container)


def _codec_shown(codec: str) -> str:
    return {"libx264": "H.264", "libvpx-vp9": "VP9", "mjpeg": "MJPEG"}.get(codec, codec)


def _close_quietly(container: Any) -> None:
    try:
        container.close()
    except (av.FFmpegError, OSError, ValueError):
        pass


def _open_output(temporary: str, out: str, codec: str, settings: VideoSettings, vin: Any, rate: Fraction,
                 size: tuple[int, int], rotation: int) -> Any:
    directory = os.path.dirname(os.path.abspath(temporary))
    try:
        output = av.open(temporary, mode="w")
    except (av.FFmpegError, OSError, ValueError) as exc:
        raise write_failure(out, directory, f"FFmpeg cannot write this file type ({_av_reason(exc)})") from None
    try:
        stream: Any = output.add_stream(codec, rate=rate, options=codec_options(codec, settings.crf, settings.preset))
        stream.codec_context.width, stream.codec_context.height = size
        stream.codec_context.pix_fmt = "yuvj420p" if codec == "mjpeg" else "yuv420p"
        # AVI has one tick per frame; the other containers keep the input's time base (Matroska and WebM
        # have their own millisecond one), and each frame its time stamp.
        time_base = Fraction(1) / rate if codec == "mjpeg" else vin.time_base
        stream.time_base = time_base
        stream.codec_context.time_base = time_base
        aspect = vin.codec_context.sample_aspect_ratio
        if aspect:
            stream.codec_context.sample_aspect_ratio = aspect
        if codec == "mjpeg":
            stream.codec_context.qmin, stream.codec_context.qmax = 1, 3  # near the quality of OpenCV's MJPG
        if rotation:
            stream.set_display_rotation(rotation)
    except (av.FFmpegError, ValueError, TypeError) as exc:
        _close_quietly(output)
        raise OutputError(f"cannot write {out}: FFmpeg cannot set up {_codec_shown(codec)} ({_av_reason(exc)})") \
            from None
    return output


def _frame_end(frame: Any, rate: Fraction) -> float | None:
    return None if frame.time is None else float(frame.time) + 1 / float(rate)


def _ends_noted(items: Iterator[tuple[str, Any]], rate: Fraction,
                reached: list[float | None]) -> Iterator[tuple[str, Any]]:
    """``items`` as they come, with the latest end of a frame kept in ``reached[0]``."""
    for kind, payload in items:
        if kind == "video":
            end = _frame_end(payload, rate)
            if end is not None and (reached[0] is None or end > reached[0]):
                reached[0] = end
        yield kind, payload


def _decoded(container: Any, vin: Any, ain: Any) -> Iterator[tuple[str, Any]]:
    """("video", frame) and ("audio", packet) in file order; stops at the first frame that cannot be decoded."""
    streams = [vin] if ain is None else [vin, ain]
    try:
        for packet in container.demux(streams):
            if packet.stream is vin or packet.stream.index == vin.index:
                for frame in packet.decode():
                    yield "video", frame
            elif packet.dts is not None:
                yield "audio", packet
    except (av.FFmpegError, OSError, ValueError):
        return  # damaged or cut short: the frames read so far are what the video has


def _run_threads(head: list[tuple[str, Any]], frames: Iterator[tuple[str, Any]], output: Any, vin: Any, rate: Fraction,
                 audio: _Audio, drawer: VizPolygonDraw, steps: list[drawing.DrawStep], size: tuple[int, int],
                 settings: VideoSettings, out: str, directory: str, coded: tuple[int, int]) -> int:
    """Decode, draw and encode at once; return the number of frames written."""
    stop = threading.Event()
    drawn_in, drawn_out = _Channel(stop), _Channel(stop)
    vout = output.streams.video[0]
    width, height = size
    per_frame = Fraction(1) / rate
    numbered = vout.codec_context.name == "mjpeg"  # AVI: frames numbered, at the frame rate

    def read() -> None:
        for item in itertools.chain(head, frames):
            kind, payload = item
            if kind == "video":
                drawn_in.put(("video", _bgr(payload), payload.pts, payload.time_base))
            else:
                drawn_in.put(item)
        drawn_in.put(_END)

    def write() -> None:
        count = 0
        while True:
            item = drawn_out.get()
            if item is _END:
                break
            kind = item[0]
            try:
                if kind == "video":
                    _, image, pts, time_base = item
                    frame = _frame(image, coded)
                    if pts is None or numbered:
                        pts, time_base = count, per_frame
                    frame.pts, frame.time_base = pts, time_base
                    for packet in vout.encode(frame):
                        output.mux(packet)
                    count += 1
                else:
                    for packet in audio.packets(item[1]):
                        output.mux(packet)
            except (av.FFmpegError, OSError) as exc:
                raise _write_error(out, directory, exc) from None
        try:
            for packet in vout.encode(None):
                output.mux(packet)
            for packet in audio.packets(None):
                output.mux(packet)
        except (av.FFmpegError, OSError) as exc:
            raise _write_error(out, directory, exc) from None

    reader = _Worker("qelbo-viz-roi read", read, stop)
    writer = _Worker("qelbo-viz-roi write", write, stop)

    def check() -> None:
        for worker in (reader, writer):
            if worker.error is not None:
                raise worker.error

    done = 0
    bar = settings.bar(_declared(vin), "drawing")
    _switch_quickly(True)
    try:
        reader.start()
        writer.start()
        while True:
            item = drawn_in.get(check)
            if item is _END:
                break
            if item[0] == "video":
                _, image, pts, time_base = item
                if image.shape[:2] != (height, width):
                    image = np.asarray(cv2.resize(image, (width, height)), dtype=np.uint8)
                drawn_out.put(("video", drawing.render(image, drawer, steps), pts, time_base))
                done += 1
                bar.update(1)
                check_space(done, directory, out)
            else:
                drawn_out.put(item)
        drawn_out.put(_END)
        while writer.is_alive():
            writer.join(_POLL)
        check()
    except _Stop:
        check()
        raise
    finally:
        stop.set()  # ends the other two threads where they are, when this one stops early
        for worker in (reader, writer):
            if worker.ident is not None:  # started
                worker.join()
        _switch_quickly(False)
        close_quietly(bar)
    check()
    return done


_switching_lock = threading.Lock()
_switching_runs = 0
_switching_saved = 0.0


def _switch_quickly(start: bool) -> None:
    """Python's thread switch interval at :data:`_SWITCH_INTERVAL` from the start of a run to its end.

    Each stage holds the GIL only between its calls into FFmpeg or the
    drawing module; a thread that comes back from one waits for the GIL at
    most this long, not Python's usual 5 ms. Runs in several threads at
    once share the setting; the last one to end puts the caller's back.
    """
    global _switching_runs, _switching_saved
    with _switching_lock:
        if start:
            if _switching_runs == 0:
                _switching_saved = sys.getswitchinterval()
                sys.setswitchinterval(_SWITCH_INTERVAL)
            _switching_runs += 1
        else:
            _switching_runs -= 1
            if _switching_runs == 0:
                sys.setswitchinterval(_switching_saved)


def _declared(vin: Any) -> int | None:
    return int(vin.frames) if vin.frames and vin.frames > 0 else None


def _check(path: str, out: str, frames: int, size: tuple[int, int], settings: VideoSettings) -> None:
    """Reopen a written video and read it to the end: its size and number of frames must be those written."""
    directory = os.path.dirname(os.path.abspath(path))
    try:
        container = _open_read(path)
    except (av.FFmpegError, OSError, ValueError):
        raise write_failure(out, directory, "the written video cannot be opened") from None
    try:
        if not container.streams.video:
            raise write_failure(out, directory, "the written video has no video stream")
        stream = container.streams.video[0]
        check_written(out, directory, size, (stream.codec_context.width, stream.codec_context.height))
        bar = settings.bar(frames, "checking")
        read = 0
        try:
            for packet in container.demux(stream):
                if packet.size:
                    read += 1
                    bar.update(1)
        except (av.FFmpegError, OSError, ValueError):
            pass  # counted below
        finally:
            close_quietly(bar)
        if read != frames:
            raise write_failure(out, directory, f"the written video holds {read} of the {frames} frames written")
    finally:
        _close_quietly(container)


def frame_at(source: str, index: int | None, seconds: float | None) -> tuple[Frame, str]:
    """One frame of ``source``: the ``index``-th (from 0), the first at or after ``seconds``, else the first.

    Returns the frame and how to name it ("frame 12, 0.48 s").
    """
    container = open_input(source)
    try:
        vin = container.streams.video[0]
        if seconds is not None and seconds > 0 and vin.time_base:
            # Seeks to the key frame before the time, then decodes up to it.
            with _av_errors(source):
                container.seek(int(seconds / vin.time_base), stream=vin, backward=True, any_frame=False)
        with _av_errors(source):
            for number, frame in enumerate(container.decode(vin)):
                at = frame.time
                if index is not None and number < index:
                    continue
                if seconds is not None and at is not None and at < seconds:
                    continue
                shown = f"frame {number}" if seconds is None else f"{at:g} s" if at is not None else "a frame"
                return _bgr(frame), shown
    finally:
        _close_quietly(container)
    if index is not None:
        raise InputError(f"{source}: has no frame {index} (it ends earlier)")
    if seconds is not None:
        raise InputError(f"{source}: has no frame at {seconds:g} s (it ends earlier)")
    raise InputError(f"{source}: cannot decode video (no frame could be decoded)")


@contextlib.contextmanager
def _av_errors(source: str) -> Iterator[None]:
    """FFmpeg's failures while reading ``source``, as the command's one error line."""
    try:
        yield
    except (av.FFmpegError, OSError, ValueError) as exc:
        raise InputError(f"{source}: cannot decode video ({_av_reason(exc)})") from None
