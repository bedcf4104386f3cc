"""Tests of the command line's videos through PyAV: codecs, audio, time stamps, rotation, pixels, threads."""

import gc
import threading
import time
import weakref
from fractions import Fraction

import numpy as np
import pytest

from cli_helpers import GREEN, REGIONS, assert_one_error_line, drawn_by_module, listing, opaque, run_cli, write_json
from qelbo_sdk.visualize.cli import main as cli_main
from qelbo_sdk.visualize.cli import drawing

av = pytest.importorskip("av")


def make_av_video(path, frames=20, size=(320, 240), rate=25, audio="aac", rotation=0, time_base=None,
                  codec="libx264"):
    """A video with moving content (and a tone in ``audio``'s codec, None for none), made with PyAV."""
    width, height = size
    out = av.open(str(path), "w")
    video = out.add_stream(codec, rate=rate, options={"crf": "20", "preset": "veryfast"} if codec == "libx264" else {})
    video.codec_context.width, video.codec_context.height, video.codec_context.pix_fmt = width, height, "yuv420p"
    if time_base is not None:
        video.time_base = video.codec_context.time_base = time_base
    if rotation:
        video.set_display_rotation(rotation)
    sound = None
    if audio is not None:
        sound = out.add_stream(audio, rate=48000, layout="stereo")
    x = np.arange(width)[None, :, None]
    for i in range(frames):
        image = np.broadcast_to(((x + 7 * i) % 256).astype(np.uint8), (height, width, 3)).copy()
        image[:, :, 1] = 90
        frame = av.VideoFrame.from_ndarray(image, format="bgr24")
        frame.pts = i if time_base is None else int(i / rate / time_base)
        frame.time_base = time_base or Fraction(1, rate)
        for packet in video.encode(frame):
            out.mux(packet)
    if sound is not None:
        samples = frames * 48000 // rate
        t = np.arange(samples) / 48000
        wave = np.stack([np.sin(2 * np.pi * 440 * t)] * 2).astype(np.float32)
        step = sound.codec_context.frame_size or 1024
        resampler = av.AudioResampler(format=sound.codec_context.format, layout="stereo", rate=48000)
        for start in range(0, samples, step):
            chunk = av.AudioFrame.from_ndarray(np.ascontiguousarray(wave[:, start:start + step]), format="fltp",
                                               layout="stereo")
            chunk.sample_rate = 48000
            for converted in resampler.resample(chunk):
                for packet in sound.encode(converted):
                    out.mux(packet)
        for packet in sound.encode(None):
            out.mux(packet)
    for packet in video.encode(None):
        out.mux(packet)
    out.close()


def probe(path):
    """The streams of a video: codec names, counts, rates, time bases, and its frames as BGR."""
    with av.open(str(path)) as container:
        info = {"streams": [(s.type, s.codec_context.name) for s in container.streams]}
        video = container.streams.video[0]
        info.update(rate=video.average_rate, time_base=video.time_base, pix_fmt=video.codec_context.pix_fmt)
        audio = container.streams.audio[0] if container.streams.audio else None
        audio_packets = []
        frames, rotations, stamps = [], [], []
        for packet in container.demux():
            if packet.stream.type == "audio" and packet.size:
                audio_packets.append(bytes(packet))
            elif packet.stream.type == "video":
                for frame in packet.decode():
                    frames.append(frame.to_ndarray(format="bgr24"))
                    rotations.append(frame.rotation)
                    stamps.append(frame.pts * frame.time_base)
        info.update(frames=frames, rotation=set(rotations), stamps=sorted(stamps), audio=audio_packets,
                    audio_rate=audio.codec_context.sample_rate if audio is not None else None)
    return info


def through_yuv420p(image):
    """``image`` as the encoder gets it: converted to yuv420p (and back, to compare)."""
    frame = av.VideoFrame.from_ndarray(image, format="bgr24").reformat(format="yuv420p")
    return frame.to_ndarray(format="bgr24")


def drawn_as_the_command_draws(image):
    """``image`` with REGIONS drawn as the command line draws them with its defaults."""
    zones = [(p["name"], p["points"]) for p in REGIONS["polygons"]]
    return drawn_by_module(image, [("polygons", zones, GREEN, opaque(GREEN)),
                                   ("lines", [line["points"] for line in REGIONS["lines"]], ["gate"], opaque(GREEN))])


def test_h264_with_aac_keeps_audio_count_rate_rotation_and_pixels(tmp_path):
    make_av_video(tmp_path / "in.mp4", frames=24, rate=25, rotation=90)
    write_json(tmp_path / "zones.json", REGIONS)
    # Lossless (--crf 0), so the frames must be the module's drawing of the decoded input, exactly, but for
    # the conversion to yuv420p that any H.264 file of this pixel format makes.
    result = run_cli("in.mp4", "--rois", "zones.json", "-o", "out.mp4", "-q", "--crf", "0", cwd=tmp_path)
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")
    assert listing(tmp_path) == ["in.mp4", "out.mp4", "zones.json"]
    source, written = probe(tmp_path / "in.mp4"), probe(tmp_path / "out.mp4")
    assert written["streams"] == [("video", "h264"), ("audio", "aac")]
    assert written["pix_fmt"] == "yuv420p"
    assert len(written["frames"]) == len(source["frames"]) == 24
    assert written["rate"] == source["rate"] == 25
    assert written["time_base"] == source["time_base"]
    assert written["stamps"] == source["stamps"]
    assert written["rotation"] == source["rotation"] == {90}
    assert written["audio"] == source["audio"]  # copied, packet for packet
    for before, after in zip(source["frames"], written["frames"]):
        assert np.array_equal(after, through_yuv420p(drawn_as_the_command_draws(before)))


def test_default_quality_is_close_to_the_drawing(tmp_path):
    make_av_video(tmp_path / "in.mp4", frames=10, audio=None)
    write_json(tmp_path / "zones.json", REGIONS)
    result = run_cli("in.mp4", "-r", "zones.json", "-o", "out.mkv", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.endswith("(10 frames, 320x240, 25 fps, H.264; 2 zones, 1 line)\n"), result.stdout
    source, written = probe(tmp_path / "in.mp4"), probe(tmp_path / "out.mkv")
    assert written["streams"] == [("video", "h264")]
    for before, after in zip(source["frames"], written["frames"]):
        expected = through_yuv420p(drawn_as_the_command_draws(before)).astype(float)
        mse = np.mean((after.astype(float) - expected) ** 2)
        assert 10 * np.log10(255 ** 2 / max(mse, 1e-9)) > 40  # PSNR in dB, at the default CRF 18


def test_variable_frame_times_are_kept(tmp_path):
    # Frames at uneven times: each keeps its own time stamp, not a count at the average rate.
    path = tmp_path / "in.mp4"
    out = av.open(str(path), "w")
    video = out.add_stream("libx264", rate=30)
    video.codec_context.width, video.codec_context.height, video.codec_context.pix_fmt = 160, 120, "yuv420p"
    video.time_base = video.codec_context.time_base = Fraction(1, 1000)
    times = [0, 33, 66, 200, 233, 500, 533, 566]
    for i, ms in enumerate(times):
        frame = av.VideoFrame.from_ndarray(np.full((120, 160, 3), 20 * i, np.uint8), format="bgr24")
        frame.pts, frame.time_base = ms, Fraction(1, 1000)
        for packet in video.encode(frame):
            out.mux(packet)
    for packet in video.encode(None):
        out.mux(packet)
    out.close()
    result = run_cli("in.mp4", "-o", "out.mp4", "-q", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert probe(tmp_path / "out.mp4")["stamps"] == [Fraction(ms, 1000) for ms in times]


# (id, output, audio codec of the input, streams of the output, what stderr says)
CONTAINER_CASES = [
    ("webm: VP9, the AAC re-encoded as Opus", "out.webm", "aac", [("video", "vp9"), ("audio", "opus")],
     ["note: re-encoding the audio of out.webm as 'libopus': .webm does not hold 'aac'"]),
    ("mov: H.264, AAC copied", "out.mov", "aac", [("video", "h264"), ("audio", "aac")], []),
    ("mkv: MP3 copied", "out.mkv", "libmp3lame", [("video", "h264"), ("audio", "mp3")], []),
    ("mp4: PCM re-encoded as AAC", "out.mp4", "pcm_s16le", [("video", "h264"), ("audio", "aac")],
     ["note: re-encoding the audio of out.mp4 as 'aac': .mp4 does not hold 'pcm_s16le'"]),
    ("avi: MJPEG, MP3 copied", "out.avi", "libmp3lame", [("video", "mjpeg"), ("audio", "mp3")], []),
]


@pytest.mark.parametrize("out, audio, streams, messages", [c[1:] for c in CONTAINER_CASES],
                         ids=[c[0] for c in CONTAINER_CASES])
def test_codecs_by_container(tmp_path, out, audio, streams, messages):
    make_av_video(tmp_path / "in.mkv", frames=12, audio=audio)
    result = run_cli("in.mkv", "-o", out, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stderr.splitlines() == messages
    written = probe(tmp_path / out)
    assert [(kind, name.replace("mp3float", "mp3")) for kind, name in written["streams"]] == streams
    assert len(written["frames"]) == 12 and written["rate"] == 25
    assert written["audio"] and written["audio_rate"] == 48000


# (id, options, output, text of the error)
OPTION_ERRORS = [
    ("crf above H.264's range", ["--crf", "52"], "out.mp4", "argument --crf: must be 0..51 for .mp4, got 52"),
    ("crf above everyone's range", ["--crf", "64"], "out.webm", "argument --crf: must be at most 63, got 64"),
    ("crf for MJPEG", ["--crf", "10"], "out.avi", "argument --crf: .avi is written as MJPEG, which has no CRF"),
    ("preset for VP9", ["--preset", "fast"], "out.webm", "argument --preset: .webm is not written as H.264"),
    ("unknown preset", ["--preset", "quick"], "out.mp4", "argument --preset: invalid choice: 'quick'"),
]


@pytest.mark.parametrize("options, out, fragment", [c[1:] for c in OPTION_ERRORS], ids=[c[0] for c in OPTION_ERRORS])
def test_video_options_that_do_not_fit(tmp_path, options, out, fragment):
    make_av_video(tmp_path / "in.mp4", frames=3, audio=None)
    result = run_cli("in.mp4", "-o", out, *options, cwd=tmp_path)
    assert_one_error_line(result, 2, fragment)
    assert listing(tmp_path) == ["in.mp4"]


def test_preset_and_crf_reach_the_encoder(tmp_path):
    make_av_video(tmp_path / "in.mp4", frames=8, audio=None)
    sizes = {}
    for crf in (10, 40):
        result = run_cli("in.mp4", "-o", f"crf{crf}.mp4", "--crf", crf, "--preset", "ultrafast", "-q", cwd=tmp_path)
        assert result.returncode == 0, result.stderr
        sizes[crf] = (tmp_path / f"crf{crf}.mp4").stat().st_size
    assert sizes[10] > 2 * sizes[40]


def _fail_on_frame(number, where, error):
    """A replacement of ``where`` (a module attribute) that raises ``error`` on its ``number``-th call."""
    module, name = where
    real = getattr(module, name)
    calls = []

    def replacement(*args, **kwargs):
        calls.append(1)
        if len(calls) == number:
            raise error
        return real(*args, **kwargs)

    return replacement


@pytest.mark.parametrize("stage", ["decoding", "drawing", "encoding"])
def test_failure_in_any_stage_is_one_error_and_no_output(tmp_path, monkeypatch, capsys, stage):
    make_av_video(tmp_path / "in.mp4", frames=40)
    (tmp_path / "out.mp4").write_bytes(b"previous result")
    from qelbo_sdk.visualize.cli import video_av

    if stage == "decoding":  # in the reader thread
        monkeypatch.setattr(video_av, "_bgr", _fail_on_frame(10, (video_av, "_bgr"), RuntimeError("cannot convert")))
        expected = "error: unexpected RuntimeError: cannot convert\n"
    elif stage == "drawing":  # in the calling thread
        monkeypatch.setattr(drawing, "render", _fail_on_frame(10, (drawing, "render"), MemoryError()))
        expected = "error: out of memory\n"
    else:  # in the writer thread
        monkeypatch.setattr(video_av, "_frame", _fail_on_frame(10, (video_av, "_frame"), OSError(5, "Input/output error")))
        expected = "error: cannot write out.mp4: Input/output error\n"
    monkeypatch.chdir(tmp_path)
    assert cli_main.main(["in.mp4", "-o", "out.mp4", "-q"]) == 1
    assert capsys.readouterr() == ("", expected)
    assert listing(tmp_path) == ["in.mp4", "out.mp4"]
    assert (tmp_path / "out.mp4").read_bytes() == b"previous result"
    assert [t.name for t in threading.enumerate() if t.name.startswith("qelbo-viz-roi")] == []


def test_queues_stay_bounded(tmp_path, monkeypatch, capsys):
    # However slow the writer, the frames in flight stay within the two queues and the stages.
    from qelbo_sdk.visualize.cli import video_av

    make_av_video(tmp_path / "in.mp4", frames=40, audio=None)
    alive = []
    real_bgr = video_av._bgr
    def tracked(frame):
        image = real_bgr(frame)
        alive.append(weakref.ref(image))
        gc.collect()
        assert sum(ref() is not None for ref in alive) <= 2 * video_av.QUEUE_SIZE + 6
        return image

    real_frame = video_av._frame

    def slow_frame(image, *rest):
        time.sleep(0.005)  # a slow encoder: the reader must wait for it, not pile up frames
        return real_frame(image, *rest)

    monkeypatch.setattr(video_av, "_bgr", tracked)
    monkeypatch.setattr(video_av, "_frame", slow_frame)
    monkeypatch.chdir(tmp_path)
    assert cli_main.main(["in.mp4", "-o", "out.mp4", "-q", "--preset", "ultrafast"]) == 0, capsys.readouterr().err
    assert len(alive) == 40


def test_audio_that_cannot_be_kept_is_left_out_with_a_warning(tmp_path, monkeypatch, capsys):
    # PCM does not go into MP4 as it is; where it cannot be re-encoded either, the video is written without it.
    from qelbo_sdk.visualize.cli import video_av

    make_av_video(tmp_path / "in.mkv", frames=6, audio="pcm_s16le")

    def no_resampler(*args, **kwargs):
        raise ValueError("no resampler here")

    monkeypatch.setattr(video_av.av, "AudioResampler", no_resampler)
    monkeypatch.chdir(tmp_path)
    assert cli_main.main(["in.mkv", "-o", "out.mp4"]) == 0
    out, err = capsys.readouterr()
    assert err == ("warning: out.mp4: the input's audio ('pcm_s16le') is left out: .mp4 does not hold 'pcm_s16le', "
                   "and it cannot be re-encoded as 'aac' (no resampler here)\n")
    assert out.endswith(", H.264, no audio; 4 zones, 3 lines)\n"), out
    written = probe(tmp_path / "out.mp4")
    assert written["streams"] == [("video", "h264")] and len(written["frames"]) == 6


def test_a_truncated_webm_is_refused_by_the_length_it_declares(tmp_path):
    # Matroska declares no frame count, only a length: the frames read must reach it.
    make_av_video(tmp_path / "in.webm", frames=50, audio=None, codec="libvpx-vp9")
    data = (tmp_path / "in.webm").read_bytes()
    (tmp_path / "cut.webm").write_bytes(data[:int(len(data) * 0.6)])
    result = run_cli("cut.webm", "-o", "out.webm", cwd=tmp_path)
    assert_one_error_line(result, 1, "cut.webm: its frames end at ")
    assert "of the 2.00 s it declares (truncated or damaged); no output written" in result.stderr
    assert listing(tmp_path) == ["cut.webm", "in.webm"]
    result = run_cli("cut.webm", "-o", "out.webm", "--allow-short", "-q", cwd=tmp_path)
    assert result.returncode == 0 and "warning: cut.webm: its frames end at " in result.stderr
    # The whole file reaches its end.
    assert run_cli("in.webm", "-o", "whole.webm", "-q", cwd=tmp_path).returncode == 0


def test_an_avi_with_an_empty_video_chunk_is_whole(tmp_path):
    # FFmpeg's AVI muxer writes an empty chunk for a frame that repeats the one before; the header counts it.
    out = av.open(str(tmp_path / "in.avi"), "w")
    stream = out.add_stream("mjpeg", rate=25)
    stream.codec_context.width, stream.codec_context.height, stream.codec_context.pix_fmt = 160, 120, "yuvj420p"
    stream.time_base = stream.codec_context.time_base = Fraction(1, 25)
    for i in range(41):
        if i == 20:
            packet = av.Packet(0)
            packet.pts = packet.dts = i
            packet.time_base, packet.stream = Fraction(1, 25), stream
            out.mux(packet)
            continue
        frame = av.VideoFrame.from_ndarray(np.full((120, 160, 3), 5 * i, np.uint8), format="bgr24")
        frame.pts, frame.time_base = i, Fraction(1, 25)
        for packet in stream.encode(frame):
            out.mux(packet)
    for packet in stream.encode(None):
        out.mux(packet)
    out.close()
    result = run_cli("in.avi", "-o", "out.avi", cwd=tmp_path)
    assert result.returncode == 0 and result.stderr == "", result.stderr
    assert "(40 frames, 160x120" in result.stdout


def _mjpeg_avi(path, size, frames=5):
    out = av.open(str(path), "w")
    stream = out.add_stream("mjpeg", rate=25)
    stream.codec_context.width, stream.codec_context.height = size
    stream.codec_context.pix_fmt = "yuvj420p"
    for i in range(frames):
        image = np.zeros((size[1], size[0], 3), np.uint8)
        image[:, :, 2] = np.linspace(0, 250, size[0]).astype(np.uint8)[None, :]
        frame = av.VideoFrame.from_ndarray(image, format="bgr24")
        frame.pts, frame.time_base = i, Fraction(1, 25)
        for packet in stream.encode(frame):
            out.mux(packet)
    for packet in stream.encode(None):
        out.mux(packet)
    out.close()


@pytest.mark.parametrize("size, out, coded", [
    ((17, 9), "out.mp4", (18, 10)),
    ((1, 1), "out.mkv", (2, 2)),
    ((16, 9), "out.mov", (16, 10)),
    ((17, 9), "out.webm", (17, 9)),  # VP9 takes odd sizes
])
def test_odd_frame_sizes_are_padded_to_what_h264_takes_with_a_warning(tmp_path, size, out, coded):
    _mjpeg_avi(tmp_path / "in.avi", size)
    result = run_cli("in.avi", "-o", out, "-r", write_json(tmp_path / "zones.json", {}), cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    warnings = [line for line in result.stderr.splitlines() if line.startswith("warning:")]
    if coded == size:
        assert warnings == []
    else:
        assert warnings == [f"warning: {out}: H.264 in yuv420p needs an even width and height, so the "
                            f"{size[0]}x{size[1]} frames are written as {coded[0]}x{coded[1]}, with the last "
                            "column or row repeated (.webm or .avi keep the size as it is)"]
    frames = probe(tmp_path / out)["frames"]
    assert len(frames) == 5 and frames[0].shape == (coded[1], coded[0], 3)
    assert f"{coded[0]}x{coded[1]}" in result.stdout
