"""Benchmark of the command line on a video: what drawing adds to decoding and encoding.

Run from the repository root, with the package installed (or
``PYTHONPATH=src`` and the compiled module built) and PyAV (``av``):

    python bench/bench_cli_video.py            # 1080p, 300 frames (10 s at 30 fps)
    python bench/bench_cli_video.py --quick    # 1080p, 90 frames, fewer runs

It makes a 1920 x 1080 H.264 ``.mp4`` with an AAC track (moving, textured
content, so that the encoder has real work), then times, in fresh
processes that take turns,

    qelbo-viz-roi in.mp4 -r zones.json -o out.mp4 -q    # four labelled zones and a line
    qelbo-viz-roi in.mp4 -r empty.json -o out.mp4 -q    # the same command, nothing to draw

and reports the medians and their ratio, against the goal that drawing
costs at most 1.15x the command with an empty regions file; decoding,
drawing and encoding overlap, so the drawing hides behind the encoder.
For scale it also runs the same work in one thread, stage after stage,
with and without the drawing, and gives the time of the drawing module's
calls in it (what the command would add without the overlap); what is left
of the difference is the encoder's, which has more to encode in the drawn
frames. The machine's load average is printed before and after, since
other work on the machine moves the figures.
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import time
from fractions import Fraction

import numpy as np

import av

GOAL = 1.15
WIDTH, HEIGHT, RATE = 1920, 1080, 30
REGIONS = {
    "units": "fraction",
    "polygons": [
        {"name": "lane 1", "points": [[0.05, 0.55], [0.30, 0.50], [0.35, 0.95], [0.02, 0.95]]},
        {"name": "lane 2", "points": [[0.35, 0.50], [0.60, 0.50], [0.70, 0.95], [0.38, 0.95]]},
        {"name": "parking", "points": [[0.70, 0.40], [0.97, 0.40], [0.98, 0.70], [0.75, 0.70]],
         "color": "#1e78ff70"},
        {"name": "no-go area", "points": [[0.40, 0.10], [0.60, 0.10], [0.58, 0.35], [0.42, 0.35]],
         "color": "#ff282880", "outline": "#ff2828"},
    ],
    "lines": [{"label": "entry", "points": [[0.10, 0.45], [0.90, 0.45]], "color": "yellow"}],
}


def make_input(path: str, frames: int) -> None:
    """A 1080p H.264 video with an AAC tone, like a fixed camera's: the command's generated road scene
    with a little sensor noise, and cars that drive along the lanes."""
    from qelbo_sdk.visualize.cli.scene import sample_frame

    scene = sample_frame(WIDTH, HEIGHT).astype(np.int16)
    rng = np.random.default_rng(7)
    noise = rng.integers(-3, 4, (8, HEIGHT, WIDTH, 3), dtype=np.int16)  # a few noise fields, taken in turn
    with av.open(path, "w") as out:
        video = out.add_stream("libx264", rate=RATE, options={"crf": "23", "preset": "veryfast"})
        video.codec_context.width, video.codec_context.height, video.codec_context.pix_fmt = WIDTH, HEIGHT, "yuv420p"
        audio = out.add_stream("aac", rate=48000, layout="stereo")
        for i in range(frames):
            image = scene + noise[i % len(noise)]
            for lane, (colour, speed) in enumerate((((40, 40, 200), 9), ((200, 120, 40), 14), ((60, 160, 60), 6))):
                x = (200 + speed * i + 500 * lane) % (WIDTH - 220)
                y = 640 + 110 * lane
                image[y:y + 90, x:x + 200] = colour
            frame = av.VideoFrame.from_ndarray(np.clip(image, 0, 255).astype(np.uint8), format="bgr24")
            frame.pts, frame.time_base = i, Fraction(1, RATE)
            for packet in video.encode(frame):
                out.mux(packet)
        samples = frames * 48000 // RATE
        t = np.arange(samples) / 48000
        wave = (0.2 * np.sin(2 * np.pi * 440 * t)).astype(np.float32)
        resampler = av.AudioResampler(format="fltp", layout="stereo", rate=48000, frame_size=1024)
        for start in range(0, samples, 4096):
            chunk = np.ascontiguousarray(np.stack([wave[start:start + 4096]] * 2))
            frame = av.AudioFrame.from_ndarray(chunk, format="fltp", layout="stereo")
            frame.sample_rate = 48000
            for converted in resampler.resample(frame):
                for packet in audio.encode(converted):
                    out.mux(packet)
        for converted in resampler.resample(None):
            for packet in audio.encode(converted):
                out.mux(packet)
        for stream in (video, audio):
            for packet in stream.encode(None):
                out.mux(packet)


def run_command(directory: str, regions: str) -> float:
    command = [sys.executable, "-m", "qelbo_sdk.visualize.viz_roi_cli", "in.mp4", "-r", regions, "-o", "out.mp4", "-q"]
    import qelbo_sdk

    # The package this process imports, also from the temporary directory (PYTHONPATH=src is relative).
    root = os.path.dirname(os.path.dirname(os.path.abspath(qelbo_sdk.__file__)))
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in (root, os.environ.get("PYTHONPATH")) if p)}
    start = time.perf_counter()
    result = subprocess.run(command, cwd=directory, env=env, capture_output=True, text=True)
    elapsed = time.perf_counter() - start
    if result.returncode != 0 or result.stdout or result.stderr:
        sys.exit(f"bench_cli_video: {' '.join(command)} failed ({result.returncode}): {result.stderr.strip()}")
    return elapsed


def serial(path: str, directory: str, draw: bool) -> tuple[float, float]:
    """The command's work in one thread, one stage after another (no audio, no checks):
    seconds in all, and seconds of those in the drawing module's calls."""
    from qelbo_sdk.visualize.cli import drawing as cli_drawing
    from qelbo_sdk.visualize.cli import regions as cli_regions
    from qelbo_sdk.visualize.cli.video_av import codec_options
    from qelbo_sdk.visualize.viz_roi import VizPolygonDraw

    drawer = VizPolygonDraw()
    steps = cli_drawing.plan_drawing(cli_regions.parse_regions(REGIONS if draw else {}), (WIDTH, HEIGHT),
                                     fill=drawer.default_roi_color, outline=None, line_color=None, show_labels=True)
    drawing = 0.0
    start = time.perf_counter()
    with av.open(path) as source, av.open(os.path.join(directory, "serial.mp4"), "w") as out:
        vin = source.streams.video[0]
        vin.codec_context.thread_type = "AUTO"
        video = out.add_stream("libx264", rate=vin.average_rate, options=codec_options("libx264", None, None))
        video.codec_context.width, video.codec_context.height, video.codec_context.pix_fmt = WIDTH, HEIGHT, "yuv420p"
        video.time_base = video.codec_context.time_base = vin.time_base
        for decoded in source.decode(vin):
            image = decoded.to_ndarray(format="bgr24")
            began = time.perf_counter()
            image = cli_regions.render(image, drawer, steps)
            drawing += time.perf_counter() - began
            frame = av.VideoFrame.from_ndarray(image, format="bgr24")
            frame.pts, frame.time_base = decoded.pts, decoded.time_base
            for packet in video.encode(frame):
                out.mux(packet)
        for packet in video.encode(None):
            out.mux(packet)
    return time.perf_counter() - start, drawing


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="90 frames and 3 runs of each command")
    parser.add_argument("--frames", type=int, help="frames of the input (default 300, --quick 90)")
    parser.add_argument("--runs", type=int, help="runs of each command (default 5, --quick 3)")
    args = parser.parse_args()
    frames = args.frames or (90 if args.quick else 300)
    runs = args.runs or (3 if args.quick else 5)

    print(f"python {platform.python_version()}, av {av.__version__} (FFmpeg {av.ffmpeg_version_info}), "
          f"{os.cpu_count()} CPUs, load average {' '.join(f'{v:.2f}' for v in os.getloadavg())}")
    with tempfile.TemporaryDirectory(prefix="bench-cli-video-") as directory:
        source = os.path.join(directory, "in.mp4")
        made = time.perf_counter()
        make_input(source, frames)
        print(f"input: {WIDTH}x{HEIGHT} H.264 + AAC, {frames} frames at {RATE} fps, "
              f"{os.path.getsize(source) / 1e6:.1f} MB (made in {time.perf_counter() - made:.1f} s)")
        with open(os.path.join(directory, "zones.json"), "w", encoding="utf-8") as stream:
            json.dump(REGIONS, stream)
        with open(os.path.join(directory, "empty.json"), "w", encoding="utf-8") as stream:
            json.dump({}, stream)

        run_command(directory, "empty.json")  # warm-up: page cache, imports
        times: dict[str, list[float]] = {"zones.json": [], "empty.json": []}
        for _ in range(runs):
            for regions in ("zones.json", "empty.json"):
                times[regions].append(run_command(directory, regions))
        serial_times: dict[bool, list[float]] = {True: [], False: []}
        alone = []
        for _ in range(max(1, runs // 2)):
            for draw in (True, False):
                total, drawing = serial(source, directory, draw)
                serial_times[draw].append(total)
                if draw:
                    alone.append(drawing)

    drawn, empty = statistics.median(times["zones.json"]), statistics.median(times["empty.json"])
    ratio = drawn / empty
    low = min(times["zones.json"]) / min(times["empty.json"])

    def runs_text(values: list[float]) -> str:
        return ", ".join(f"{t:.2f}" for t in values)

    print(f"command, four labelled zones and a line: median {drawn:.2f} s (runs: {runs_text(times['zones.json'])})")
    print(f"command, empty regions file:             median {empty:.2f} s (runs: {runs_text(times['empty.json'])})")
    serial_drawn, serial_empty = statistics.median(serial_times[True]), statistics.median(serial_times[False])
    print(f"one thread, stage after stage: {serial_drawn:.2f} s against {serial_empty:.2f} s, "
          f"{serial_drawn / serial_empty:.3f}x; of that the drawing module's calls {statistics.median(alone):.2f} s "
          f"({1000 * statistics.median(alone) / frames:.2f} ms per frame), the rest is the encoder's extra work on "
          "the drawn frames")
    print(f"ratio of medians {ratio:.3f}x (of the fastest runs {low:.3f}x), goal at most {GOAL}x: "
          f"{'met' if ratio <= GOAL else 'NOT met'}")
    print(f"load average after: {' '.join(f'{v:.2f}' for v in os.getloadavg())}")
    return 0 if ratio <= GOAL else 1


if __name__ == "__main__":
    sys.exit(main())
