"""Benchmark of several videos at once: ``--jobs 8`` against 8 plain processes and against one after another.

Run from the repository root, with the package installed (or
``PYTHONPATH=src`` and the compiled module built) and PyAV (``av``):

    python bench/bench_batch.py            # 8 videos of 1280x720 H.264, 300 frames (10 s) each, 3 rounds
    python bench/bench_batch.py --quick    # 60 frames each, 2 rounds

It makes 8 short videos of a fixed camera's kind (the command's road scene,
cars moving, a little sensor noise) and a regions file, then times, in
rounds that take turns,

    qelbo-viz-roi in/*.mp4 -r zones.json -o out -q --jobs 8          # the command's own batch
    ls in/*.mp4 | xargs -P8 -I{} qelbo-viz-roi {} -r zones.json ...   # 8 plain processes at once
    for f in in/*.mp4; do qelbo-viz-roi "$f" -r zones.json ...; done  # one after another

and reports the medians and their ratios (each round starts with another of
the three) against the goals: ``--jobs 8``
at most 1.1x the wall time of the 8 plain processes, and at least 2.5x
faster than one after another. Encoding is most of the work, so the three
differ only in how many encoders run at once. The outputs of the three are
compared byte for byte. The machine's load average is printed before and
after, since other work on the machine moves the figures.
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from fractions import Fraction

import numpy as np

import av

VIDEOS = 8
WIDTH, HEIGHT, RATE = 1280, 720, 30
GOAL_AGAINST_PROCESSES = 1.1
GOAL_AGAINST_SERIAL = 2.5
REGIONS = {
    "units": "fraction",
    "polygons": [
        {"name": "lane 1", "points": [[0.05, 0.55], [0.30, 0.50], [0.35, 0.95], [0.02, 0.95]]},
        {"name": "lane 2", "points": [[0.35, 0.50], [0.60, 0.50], [0.70, 0.95], [0.38, 0.95]]},
        {"name": "parking", "points": [[0.70, 0.40], [0.97, 0.40], [0.98, 0.70], [0.75, 0.70]],
         "color": "#1e78ff70"},
    ],
    "lines": [{"label": "entry", "points": [[0.10, 0.45], [0.90, 0.45]], "color": "yellow"}],
}


def make_input(path: str, frames: int, seed: int) -> None:
    from qelbo_sdk.visualize.cli.regions import sample_frame

    scene = sample_frame(WIDTH, HEIGHT).astype(np.int16)
    rng = np.random.default_rng(seed)
    noise = rng.integers(-3, 4, (4, HEIGHT, WIDTH, 3), dtype=np.int16)
    with av.open(path, "w") as out:
        video = out.add_stream("libx264", rate=RATE, options={"crf": "23", "preset": "veryfast"})
        video.codec_context.width, video.codec_context.height, video.codec_context.pix_fmt = WIDTH, HEIGHT, "yuv420p"
        for i in range(frames):
            image = scene + noise[i % len(noise)]
            for lane, speed in enumerate((6 + seed, 9, 4)):
                x = (150 + speed * i + 330 * lane) % (WIDTH - 150)
                image[420 + 90 * lane:490 + 90 * lane, x:x + 140] = (40 + 60 * lane, 60, 200 - 50 * lane)
            frame = av.VideoFrame.from_ndarray(np.clip(image, 0, 255).astype(np.uint8), format="bgr24")
            frame.pts, frame.time_base = i, Fraction(1, RATE)
            for packet in video.encode(frame):
                out.mux(packet)
        for packet in video.encode(None):
            out.mux(packet)


def _environment() -> dict[str, str]:
    import qelbo_sdk

    # The package this process imports, also from the temporary directory (PYTHONPATH=src is relative).
    root = os.path.dirname(os.path.dirname(os.path.abspath(qelbo_sdk.__file__)))
    return {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in (root, os.environ.get("PYTHONPATH")) if p)}


def commands(stems: list[str]) -> dict[str, str]:
    """The three ways, as shell commands run in the work directory, each into a folder of its own."""
    cli = f"{shlex.quote(sys.executable)} -m qelbo_sdk.visualize.viz_roi_cli"
    files = " ".join(f"in/{stem}.mp4" for stem in stems)
    return {
        "--jobs 8": f"{cli} {files} -r zones.json -o out-jobs -q --jobs {VIDEOS}",
        "xargs -P8": f"printf '%s\\n' {' '.join(stems)} | xargs -P{VIDEOS} -I{{}} "
                     f"sh -c '{cli} in/$1.mp4 -r zones.json -o out-xargs/$1_roi.mp4 -q' _ {{}}",
        "one after another": f"for f in {' '.join(stems)}; do {cli} in/$f.mp4 -r zones.json "
                             "-o out-serial/${f}_roi.mp4 -q || exit 1; done",
    }


_FOLDERS = {"--jobs 8": "out-jobs", "xargs -P8": "out-xargs", "one after another": "out-serial"}


def run(command: str, directory: str) -> float:
    start = time.perf_counter()
    result = subprocess.run(["bash", "-c", command], cwd=directory, env=_environment(), capture_output=True,
                            text=True)
    elapsed = time.perf_counter() - start
    if result.returncode != 0 or result.stderr:
        sys.exit(f"bench_batch: {command} failed ({result.returncode}): {result.stderr.strip()}")
    return elapsed


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="60 frames a video and 2 rounds")
    parser.add_argument("--frames", type=int, help="frames of each video (default 300, --quick 60)")
    parser.add_argument("--rounds", type=int, help="rounds of the three (default 3, --quick 2)")
    args = parser.parse_args()
    frames = args.frames or (60 if args.quick else 300)
    rounds = args.rounds or (2 if args.quick else 3)

    print(f"python {platform.python_version()}, av {av.__version__}, {os.cpu_count()} CPUs, "
          f"load average {' '.join(f'{v:.2f}' for v in os.getloadavg())}")
    with tempfile.TemporaryDirectory(prefix="bench-batch-") as directory:
        os.mkdir(os.path.join(directory, "in"))
        stems = [f"cam{number}" for number in range(VIDEOS)]
        for number, stem in enumerate(stems):
            make_input(os.path.join(directory, "in", f"{stem}.mp4"), frames, number)
        with open(os.path.join(directory, "zones.json"), "w", encoding="utf-8") as stream:
            json.dump(REGIONS, stream)
        print(f"input: {VIDEOS} videos of {WIDTH}x{HEIGHT} H.264, {frames} frames at {RATE} fps each")
        ways = commands(stems)
        times: dict[str, list[float]] = {way: [] for way in ways}
        run(f"{shlex.quote(sys.executable)} -m qelbo_sdk.visualize.viz_roi_cli --version", directory)  # warm-up
        order = list(ways)
        for number in range(rounds):
            # Each round starts with another way, so that none always runs first (or after the same one).
            for way in order[number % len(order):] + order[:number % len(order)]:
                command = ways[way]
                out = os.path.join(directory, _FOLDERS[way])
                shutil.rmtree(out, ignore_errors=True)
                os.mkdir(out)
                times[way].append(run(command, directory))
        outputs = {}
        for way, folder in _FOLDERS.items():
            outputs[way] = []
            for stem in stems:
                with open(os.path.join(directory, folder, f"{stem}_roi.mp4"), "rb") as stream:
                    outputs[way].append(stream.read())
    same = all(outputs[way] == outputs["--jobs 8"] for way in ways)

    medians = {way: statistics.median(values) for way, values in times.items()}
    print("| how | median wall time | runs |")
    print("|---|---|---|")
    for way, values in times.items():
        print(f"| {way} | {medians[way]:.2f} s | {', '.join(f'{t:.2f}' for t in values)} |")
    against_processes = medians["--jobs 8"] / medians["xargs -P8"]
    against_serial = medians["one after another"] / medians["--jobs 8"]
    print(f"--jobs 8 / xargs -P8: {against_processes:.3f}x, goal at most {GOAL_AGAINST_PROCESSES}x: "
          f"{'met' if against_processes <= GOAL_AGAINST_PROCESSES else 'NOT met'}")
    print(f"one after another / --jobs 8: {against_serial:.2f}x faster, goal at least {GOAL_AGAINST_SERIAL}x: "
          f"{'met' if against_serial >= GOAL_AGAINST_SERIAL else 'NOT met'}")
    print(f"outputs byte-identical across the three: {'yes' if same else 'NO'}")
    print(f"load average after: {' '.join(f'{v:.2f}' for v in os.getloadavg())}")
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
