"""What a kept label adds to a module call, for one or more builds side by side.

Run from the repository root with the compiled module built:

    python bench/bench_label_cost.py                       # this checkout's src
    python bench/bench_label_cost.py --src src --src /tmp/old/src   # two builds
    python bench/bench_label_cost.py --quick

Two workloads at 1920 x 1080, each timed with labels and with
``show_label=False`` (the same zones, outlines and fills):

* 256 labelled zones: bench_viz_roi.py's ``tiled_zones(256)``, outlined,
  in its fill and outline colours;
* 4 labelled zones: bench_labels.py's ZONES and NAMES, default colours.

The per-label cost is (labelled - unlabelled) / labels, in microseconds.
Each build runs in a process of its own (a build is picked by the
directory put first on ``sys.path``); the processes take turns in rounds,
and within a process the four cases take turns in blocks of consecutive
calls after a warm-up, so that drift of the machine affects every build
and case alike.  Medians over all blocks of all rounds are reported,
with the load average at the start and at the end.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

WORKER = r"""
import json, os, sys, time
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")
sys.path.insert(0, sys.argv[1])
sys.path.insert(1, sys.argv[2])
import numpy as np
import bench_viz_roi as bv
import bench_labels as bl
from qelbo_sdk.visualize import viz_roi
assert viz_roi.__file__.startswith(sys.argv[1]), viz_roi.__file__
blocks, calls = int(sys.argv[3]), int(sys.argv[4])
frame0 = bv.make_frame(1920, 1080)
tiled = bv.tiled_zones(256)
four = [{"polygon": np.array(z), "roi_name": n} for z, n in zip(bl.ZONES, bl.NAMES)]
on, off = viz_roi.VizPolygonDraw(show_label=True), viz_roi.VizPolygonDraw(show_label=False)
frame = frame0.copy()
cases = {
    "256 labelled": lambda: on.draw_polygon_rois(frame, tiled, fill_color=bv.FILL, outline_color=bv.EDGE),
    "256 unlabelled": lambda: off.draw_polygon_rois(frame, tiled, fill_color=bv.FILL, outline_color=bv.EDGE),
    "4 labelled": lambda: on.draw_polygon_rois(frame, four),
    "4 unlabelled": lambda: off.draw_polygon_rois(frame, four),
}
for fn in cases.values():
    fn()
    fn()
samples = {name: [] for name in cases}
for _ in range(blocks):
    for name, fn in cases.items():
        start = time.perf_counter()
        for _ in range(calls):
            fn()
        samples[name].append((time.perf_counter() - start) / calls)
print(json.dumps(samples))
"""


def run_worker(src, blocks, calls):
    out = subprocess.run([sys.executable, "-c", WORKER, str(Path(src).resolve()), str(ROOT / "bench"),
                          str(blocks), str(calls)], check=True, capture_output=True, text=True)
    return json.loads(out.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--src", action="append", help="a directory holding qelbo_sdk (default: src)")
    parser.add_argument("--rounds", type=int, default=4)
    parser.add_argument("--quick", action="store_true", help="a short run")
    args = parser.parse_args()
    srcs = args.src or [str(ROOT / "src")]
    blocks, calls = (3, 5) if args.quick else (7, 20)
    print(f"load average at start: {os.getloadavg()}, {time.strftime('%H:%M:%S UTC', time.gmtime())}")
    samples = {src: {} for src in srcs}
    for _ in range(args.rounds):
        for src in srcs:
            for name, values in run_worker(src, blocks, calls).items():
                samples[src].setdefault(name, []).extend(values)
    for src in srcs:
        med = {name: statistics.median(v) * 1e6 for name, v in samples[src].items()}
        per_256 = (med["256 labelled"] - med["256 unlabelled"]) / 256
        per_4 = (med["4 labelled"] - med["4 unlabelled"]) / 4
        print(f"{src}:")
        for name, us in med.items():
            print(f"  {name:>15}: {us:9.0f} us a call")
        print(f"  per label: 256 zones {per_256:.2f} us, 4 zones {per_4:.2f} us")
    print(f"load average at end: {os.getloadavg()}, {time.strftime('%H:%M:%S UTC', time.gmtime())}")


if __name__ == "__main__":
    main()
