"""Long differential run of the C++ scan conversion against the installed Pillow.

Draws random and adversarial polygons (fill and one-pixel outline) and lines
(widths 0..50, some wider and negative) from tests/scan_cases.py with Pillow
and with src/viz_roi/scan.cpp (built by tests/native_lib.py), compares every
pixel, and prints one JSON line with the Pillow release, the kernel's
behaviour and the counts.  Exit status 1 on any mismatch (the first few are
printed as JSON lines before the summary).

    python tools/scan_fuzz.py --shapes 1000000 --jobs 14 --seed 0

Run it once per Pillow release, each in its own virtual environment (any
Python the release supports, with Pillow and numpy installed); the counts are
tabulated in docs/scan-conversion.md.  ``--frames`` draws on whole frames
(640x480 to 1920x1080) instead, shapes in normalised coordinates times the
frame size, as the module draws them:

    python tools/scan_fuzz.py --frames --shapes 100000 --jobs 14 --seed 1
"""

from __future__ import annotations

import argparse
import json
import multiprocessing
import shutil
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import scan_cases as sc  # noqa: E402


def _chunk(args):
    seed, count, directory, frames = args
    import random

    import PIL

    scan = sc.Scan(directory)
    behaviour = sc.installed_behaviour(scan)
    if behaviour < 0:
        raise SystemExit(f"Pillow {PIL.__version__} is not in the kernel's list of releases")
    width_one_only = {scan.behaviour("12.3.0"), scan.behaviour("13.1.0")}
    rng = random.Random(seed)
    counts = {"polygon": 0, "line_thin": 0, "line_wide": 0, "mismatches": 0}
    failures = []
    for _ in range(count):
        case = sc.frame_case(rng) if frames else sc.random_case(rng)
        if case["op"] == "polygon":
            kind = "polygon"
        else:
            # widths 0 and below are one-pixel lines only before 12.3.0
            thin = case["width"] == 1 or (case["width"] <= 1 and behaviour not in width_one_only)
            kind = "line_thin" if thin else "line_wide"
        counts[kind] += 1
        problem = sc.diff(case, sc.draw_pillow(case), sc.draw_scan(scan, behaviour, case))
        if problem is not None:
            counts["mismatches"] += 1
        if problem is not None and len(failures) < 5:
            failures.append({"seed": seed, "case": case, "problem": problem})
    return counts, failures


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--shapes", type=int, default=1_000_000)
    ap.add_argument("--jobs", type=int, default=max(1, (multiprocessing.cpu_count() or 2) - 1))
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--chunk", type=int, default=5000)
    ap.add_argument("--frames", action="store_true",
                    help="whole frames (640x480 to 1920x1080) with shapes in normalised coordinates")
    args = ap.parse_args(argv)

    directory = tempfile.mkdtemp(prefix="scan_fuzz_")
    try:
        return _run(args, directory)
    finally:
        shutil.rmtree(directory, ignore_errors=True)


def _run(args, directory) -> int:
    import PIL

    scan = sc.Scan(directory)  # built once here; the workers load it
    behaviour = sc.installed_behaviour(scan)
    if behaviour < 0:
        print(f"Pillow {PIL.__version__} is not in the kernel's list of releases", file=sys.stderr)
        return 2
    work = []
    left = args.shapes
    i = 0
    while left > 0:
        n = min(args.chunk, left)
        work.append((args.seed * 1_000_003 + i, n, directory, args.frames))
        left -= n
        i += 1
    start = time.time()
    totals = {"polygon": 0, "line_thin": 0, "line_wide": 0, "mismatches": 0}
    failures = []
    with multiprocessing.get_context("spawn").Pool(args.jobs) as pool:
        for counts, fails in pool.imap_unordered(_chunk, work):
            for k, v in counts.items():
                totals[k] += v
            failures.extend(fails)
    for f in failures[:10]:
        print(json.dumps(f))
    print(json.dumps({"pillow": PIL.__version__, "behaviour": behaviour, "shapes": args.shapes,
                      **totals, "frames": args.frames, "seed": args.seed,
                      "seconds": round(time.time() - start, 1)}))
    return 1 if totals["mismatches"] else 0


if __name__ == "__main__":
    sys.exit(main())
