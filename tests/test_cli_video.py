"""Tests of the command line's videos: frames, rates, codecs, progress bars, signals and full disks."""

import contextlib
import os
import signal
import subprocess
import sys
import time

import cv2
import numpy as np
import pytest

from cli_helpers import (MODULE, NO_AV_WARNING, REGIONS, _cli_env, assert_one_error_line, listing, make_video,
                         read_video, run_cli, write_json)
from qelbo_sdk.visualize.cli import drawing, regions, video
from qelbo_sdk.visualize.cli import main as cli_main


# --------------------------------------------------------------------------
# Videos


def test_video_keeps_frame_count_rate_and_codec(tmp_path):
    make_video(tmp_path / "in.avi", frames=36, fps=15.0)
    write_json(tmp_path / "zones.json", REGIONS)
    result = run_cli("--video", "in.avi", "--rois", "zones.json", "--out", "out.avi", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""  # standard error is not a terminal: no progress bar
    assert "36 frames" in result.stdout and "MJPEG" in result.stdout and str(tmp_path / "out.avi") in result.stdout
    assert listing(tmp_path) == ["in.avi", "out.avi", "zones.json"]

    source, _, _ = read_video(tmp_path / "in.avi")
    frames, fps, fourcc = read_video(tmp_path / "out.avi")
    assert len(frames) == 36
    assert fps == pytest.approx(15.0)
    assert fourcc == "MJPG"
    assert frames[0].shape == source[0].shape
    # Each frame got the zones (green up inside the pixel zone, away from the labels), untouched far away.
    for before, after in zip(source, frames):
        assert int(after[35, 30, 1]) - int(after[35, 30, 2]) > 30 and abs(int(before[35, 30, 1]) - int(before[35, 30, 2])) < 8
        assert np.abs(after[5:15, 100:110].astype(int) - before[5:15, 100:110]).max() <= 8  # MJPG noise


def _redraws(text):
    return [part for part in text.replace("\n", "\r").split("\r") if part.strip()]


@pytest.mark.parametrize("options, frames, cut, bars", [
    ([], 36, None, ("drawing", "checking")),
    (["--quiet"], 36, None, ()),
    (["--allow-short"], 40, 0.5, ("drawing", "checking")),
], ids=["terminal", "quiet", "short input"])
def test_progress_bars_on_a_terminal(tmp_path, options, frames, cut, bars):
    make_video(tmp_path / "in.avi", frames=frames)
    if cut is not None:
        data = (tmp_path / "in.avi").read_bytes()
        (tmp_path / "in.avi").write_bytes(data[: int(len(data) * cut)])
    read = len(read_video(tmp_path / "in.avi")[0])
    result = run_cli("--video", "in.avi", "--out", "out.avi", *options, cwd=tmp_path, tty=True)
    assert result.returncode == 0, result.stderr
    assert "Traceback" not in result.stderr
    parts = _redraws(result.stderr)
    for bar in bars:
        # Redrawn in place ("\r"); the drawing ends at the frames really read, against the count that the
        # file declares, and the check of the output at the frames written.
        total = frames if bar == "drawing" else read
        drawn = [part for part in parts if part.startswith(bar)]
        assert len(drawn) >= 2, result.stderr
        assert f"| {read}/{total} " in drawn[-1], drawn[-1]
        assert ("100%" in drawn[-1]) == (read == total), drawn[-1]
    assert "\r" in result.stderr if bars else "\r" not in result.stderr
    messages = [part for part in parts if not part.startswith(("drawing", "checking"))]
    if cut is None:
        assert messages == []
    else:
        assert messages == [f"warning: in.avi: only {read} of the {frames} frames it declares could be read "
                            "(truncated or damaged); wrote those"]
    assert len(read_video(tmp_path / "out.avi")[0]) == read


def test_without_pyav_opencv_falls_back_to_mp4v_when_the_input_codec_cannot_be_written(tmp_path):
    # HuffYUV goes into AVI but not into MP4.
    probe = cv2.VideoWriter(str(tmp_path / "probe.mp4"), cv2.VideoWriter_fourcc(*"HFYU"), 10, (64, 48))
    writable = probe.isOpened()
    probe.release()
    for leftover in tmp_path.iterdir():
        leftover.unlink()
    if writable:
        pytest.skip("this OpenCV build writes HFYU into MP4; no fallback to show")
    make_video(tmp_path / "in.avi", frames=10, codec="HFYU")
    result = run_cli("--video", "in.avi", "--out", "out.mp4", cwd=tmp_path, without_av=True)
    assert result.returncode == 0, result.stderr
    warning, note = result.stderr.splitlines()
    assert warning == NO_AV_WARNING
    assert "'HFYU'" in note and "'mp4v'" in note, result.stderr
    frames, fps, _ = read_video(tmp_path / "out.mp4")
    assert len(frames) == 10
    assert listing(tmp_path) == ["in.avi", "out.mp4"]




# --------------------------------------------------------------------------
# Clean-up when writing fails or is interrupted half-way (in-process)


@pytest.mark.parametrize("interruption, status, message", [
    ("KeyboardInterrupt", 130, "error: interrupted; no output written\n"),  # Ctrl-C
    ("_Terminated", 143, "error: terminated; no output written\n"),  # what SIGTERM raises
])
def test_interrupted_video_removes_the_temporary_and_keeps_the_old_output(tmp_path, monkeypatch, capsys,
                                                                          interruption, status, message):
    exception = KeyboardInterrupt if interruption == "KeyboardInterrupt" else getattr(cli_main, interruption)
    make_video(tmp_path / "in.avi", frames=20)
    (tmp_path / "out.avi").write_bytes(b"previous result")
    real_render = drawing.render
    calls = []

    def render_then_interrupt(*args, **kwargs):
        calls.append(1)
        if len(calls) == 5:
            # By now the temporary video exists and holds four frames.
            temporaries = [p for p in tmp_path.iterdir() if p.name.startswith(".out.tmp-")]
            assert len(temporaries) == 1 and temporaries[0].suffix == ".avi"
            raise exception
        return real_render(*args, **kwargs)

    monkeypatch.setattr(drawing, "render", render_then_interrupt)
    monkeypatch.chdir(tmp_path)
    assert cli_main.main(["--video", "in.avi", "--out", "out.avi", "--quiet"]) == status
    captured = capsys.readouterr()
    assert captured.err == message
    assert captured.out == ""
    assert len(calls) == 5
    assert listing(tmp_path) == ["in.avi", "out.avi"]
    assert (tmp_path / "out.avi").read_bytes() == b"previous result"




def _started_with(signum, disposition):
    """A preexec_fn that gives the child the disposition of signum that the case is about.

    A child inherits ignored signals: started from a background job, under nohup or by a CI runner, the
    test command itself may ignore SIGINT or SIGHUP, and so would the program under test unless it is
    set here, before the exec.
    """
    def preexec():
        signal.signal(signum, disposition)
    return preexec


@pytest.mark.parametrize("signame, ignored, status, message", [
    ("SIGINT", False, 130, "error: interrupted; no output written"),
    ("SIGTERM", False, 143, "error: terminated; no output written"),
    ("SIGHUP", False, 129, "error: hung up; no output written"),
    ("SIGHUP", True, 0, None),  # started under nohup: a closed terminal does not stop the run
], ids=["SIGINT", "SIGTERM", "SIGHUP", "SIGHUP under nohup"])
def test_signal_during_a_video(tmp_path, signame, ignored, status, message):
    signum = getattr(signal, signame, None)
    if signum is None:
        pytest.skip(f"no {signame} here")
    disposition = signal.SIG_IGN if ignored else signal.SIG_DFL
    make_video(tmp_path / "in.avi", frames=1500, size=(320, 240))
    (tmp_path / "out.avi").write_bytes(b"previous result")
    process = subprocess.Popen([sys.executable, "-m", MODULE, "--video", "in.avi", "--out", "out.avi"],
                               cwd=tmp_path, env=_cli_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               preexec_fn=_started_with(signum, disposition))
    try:
        # Wait until the temporary holds some frames, then send the signal.
        while process.poll() is None:
            temporaries = [p for p in tmp_path.iterdir() if p.name.startswith(".out.tmp-")]
            with contextlib.suppress(FileNotFoundError):
                if temporaries and temporaries[0].stat().st_size > 50_000:
                    break
            time.sleep(0.01)
        else:
            pytest.fail(f"the run ended before the signal: {process.stderr.read()!r}")
        process.send_signal(signum)
        stdout, stderr = process.communicate(timeout=120)
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate()
    assert process.returncode == status, stderr
    assert listing(tmp_path) == ["in.avi", "out.avi"]  # no temporary either way
    if message is None:
        assert stderr == b"" and stdout.startswith(b"wrote ")
        assert len(read_video(tmp_path / "out.avi")[0]) == 1500
        return
    assert stderr.decode().splitlines() == [message]
    assert stdout == b""
    assert (tmp_path / "out.avi").read_bytes() == b"previous result"




@pytest.fixture
def small_disk(tmp_path):
    """A directory on a 200 KB file system (tmpfs), made for the test; needs the superuser."""
    if not hasattr(os, "geteuid") or os.geteuid() != 0 or not sys.platform.startswith("linux"):
        pytest.skip("mounting a small file system needs the superuser on Linux")
    mount_point = tmp_path / "small"
    mount_point.mkdir()
    made = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=200k", "tmpfs", str(mount_point)],
                          capture_output=True)
    if made.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {made.stderr.decode(errors='replace').strip()}")
    try:
        yield mount_point
    finally:
        subprocess.run(["umount", str(mount_point)], check=True)


def _flat_video(path, frames, codec):
    """A video that compresses well (a moving disc on grey), so that it is small."""
    writer = cv2.VideoWriter(str(path), cv2.VideoWriter_fourcc(*codec), 30.0, (320, 240))
    if not writer.isOpened():
        pytest.skip(f"this OpenCV build cannot write {codec} to {path.suffix}")
    for i in range(frames):
        frame = np.full((240, 320, 3), 60, np.uint8)
        cv2.circle(frame, (20 + 2 * i, 120), 30, (0, 0, 255), -1)
        writer.write(frame)
    writer.release()


def _noisy_video(path, frames):
    writer = cv2.VideoWriter(str(path), cv2.VideoWriter_fourcc(*"MJPG"), 30.0, (320, 240))
    rng = np.random.default_rng(1)
    for _ in range(frames):
        writer.write(rng.integers(0, 256, (240, 320, 3), dtype=np.uint8))
    writer.release()


# (id, how the input is made, output name, options, text of the error)
FULL_DISK_CASES = [
    # Inputs small enough to pass the estimate, whose drawn-on output does not fit: found while
    # writing or when the written video is checked. MP4 writes its index last, so a cut MP4
    # cannot be opened at all; a cut AVI opens with fewer frames. H.264 packs the flat video
    # tightly: losslessly (--crf 0), it still does not fit.
    ("avi", lambda p: _flat_video(p / "in.avi", 200, "MJPG"), "in.avi", "x.avi", [],
     "cannot write small/x.avi: no space left on device ("),
    ("mp4", lambda p: _flat_video(p / "in.mp4", 400, "mp4v"), "in.mp4", "x.mp4", ["--crf", "0"],
     "cannot write small/x.mp4: no space left on device ("),
    # An input far larger than the free space: refused before anything is written.
    ("large input", lambda p: _noisy_video(p / "in.avi", 60), "in.avi", "x.mp4", [],
     "cannot write small/x.mp4: not enough free space ("),
]


@pytest.mark.parametrize("make, source, out, options, fragment", [c[1:] for c in FULL_DISK_CASES],
                         ids=[c[0] for c in FULL_DISK_CASES])
def test_full_disk_is_an_error_and_leaves_nothing(tmp_path, small_disk, make, source, out, options, fragment):
    make(tmp_path)
    result = run_cli("--video", source, "--out", f"small/{out}", "--quiet", *options, cwd=tmp_path)
    assert_one_error_line(result, 1, fragment)
    assert listing(small_disk) == []


def test_video_that_fits_on_the_small_disk_is_written(tmp_path, small_disk):
    _flat_video(tmp_path / "in.mp4", 20, "mp4v")
    result = run_cli("--video", "in.mp4", "--out", "small/x.mp4", "--quiet", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert listing(small_disk) == ["x.mp4"]
    assert len(read_video(small_disk / "x.mp4")[0]) == 20


_RealVideoWriter, _real_imwrite = cv2.VideoWriter, cv2.imwrite




# --------------------------------------------------------------------------
# Codecs


@pytest.mark.parametrize("codec, out, chosen, kept", [
    ("MJPG", "o.avi", "MJPG", True),
    ("FMP4", "o.mp4", "FMP4", True),
    ("mp4v", "o.MOV", "mp4v", True),
    ("ffv1", "o.mp4", "mp4v", False),
    ("ffv1", "o.mkv", "ffv1", True),
    ("HFYU", "o.m4v", "mp4v", False),
    ("avc1", "o.avi", "MJPG", False),
    ("VP80", "o.webm", "VP80", True),
    ("MJPG", "o.webm", "VP80", False),
    ("", "o.avi", "MJPG", False),
])
def test_codec_is_kept_only_where_the_container_holds_it(codec, out, chosen, kept):
    used, reason = video.choose_codec(codec, out)
    assert used == chosen
    assert (reason is None) == kept


def test_without_pyav_ffv1_input_is_written_as_mp4v_into_mp4_and_says_so(tmp_path):
    make_video(tmp_path / "in.avi", frames=8, codec="FFV1")
    result = run_cli("--video", "in.avi", "--out", "out.mp4", cwd=tmp_path, without_av=True)
    assert result.returncode == 0, result.stderr
    assert result.stderr == NO_AV_WARNING + "\nnote: writing out.mp4 as 'mp4v', not the input's 'ffv1': .mp4 does not hold 'ffv1'\n"
    assert "8 frames" in result.stdout and "mp4v" in result.stdout
    frames, _, fourcc = read_video(tmp_path / "out.mp4")
    assert len(frames) == 8 and fourcc.lower() != "ffv1"


