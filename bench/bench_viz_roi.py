"""Benchmark of qelbo_sdk.visualize.viz_roi: what users draw, against the alternatives.

Run from the repository root, with the compiled module on the path:

    PYTHONPATH=src python bench/bench_viz_roi.py            # full run (about a minute)
    PYTHONPATH=src python bench/bench_viz_roi.py --quick    # short run (half a minute)
    PYTHONPATH=src python bench/bench_viz_roi.py --plot docs/bench.png

Each case is one drawing call, timed in one process for:

* module: the compiled ``VizPolygonDraw``;
* model: the pure-Python model in ``tests/py_viz_roi.py``, which is
  Pillow's own drawing of the same call (an RGBA layer, ``ImageDraw``,
  ``alpha_composite``); its output is compared with the module's, pixel
  for pixel, once per case and outside the timing;
* opencv: the same geometry as users draw it with OpenCV: ``fillPoly`` on
  a copy and ``addWeighted`` for a translucent fill, ``polylines`` for an
  outline (only where the outline differs from the fill, as Pillow draws
  it), ``line`` for lines and one ``putText`` per label (no shadow, so a
  little less work than the module's labels);
* copy: ``frame.copy()``, the floor of any call that returns a new frame.

The cases, zones with an outline first:

* 4 zones in the command line's default style (fill (0, 200, 0, 90), a
  1-pixel opaque outline of the fill's colour), labels off, at 640x480,
  1920x1080 and 3840x2160;
* 1, 16, 64 and 256 labelled zones in that style at 1920x1080 (the zones
  tile the frame, so the area drawn stays about the same);
* one outlined zone over the whole 3840x2160 frame;
* the same 4 zones, 256 labelled zones and the full-frame zone without an
  outline (the outline colour equals the fill, the default of
  ``VizPolygonDraw()``);
* 4 labelled lines (opaque, 2 pixels wide, the command line's default) at
  the three frame sizes;
* 50 and 400 thin lines (1 pixel wide, empty labels) at 1920x1080, all
  nearly horizontal and crossing the same 61 rows;
* an empty call (no zones) at 64x64 and 1920x1080, and one tiny outlined
  zone at 64x64: the fixed cost of a call.

Timings use time.perf_counter around single calls. Each implementation
gets a time budget per case (``--budget``, fewer calls for the slow ones,
at least 3), run in 3 blocks that take turns with the other
implementations after a warm-up, so slow drift of the machine affects
all of them alike; medians are reported. Before the first case one
4K-frame-sized buffer is allocated and freed, so that glibc's malloc has
raised its mmap threshold as it does in any long-running video loop;
otherwise the cases before the first large frame would pay page faults
on every frame that the later ones do not (up to 3x for the model at
640x480).

After the table come the goals (PASS/FAIL with the measured numbers),
an empty call at 1080p and 4K with the frame placed at a few distances
before the output within a page (the copy of the frame must not depend on
where malloc put the two), 4 outlined zones on views of a frame (cropped,
upside down, channels reversed, mirrored) against a contiguous frame, the
module's throughput in 1, 2, 4 and 8 threads, each thread drawing a
frame of its own (4 outlined zones, 256 labelled zones and 4 labelled
lines at 1920x1080, one tiny zone at 64x64; and a reference row, C work
of about the tiny zone's time that holds the GIL throughout, as the tiny
zone does: what the interpreter's own switching of the GIL leaves any such
call), against frame copies of the same frames in as many threads (``--threads-only`` runs that part alone),
with its goals, and the peak extra memory of one 4K call. The machine's
load average is printed at the start and at the end. matplotlib is
needed only for ``--plot``.
"""

from __future__ import annotations

import argparse
import importlib
import json
import math
import os
import pathlib
import platform
import statistics
import subprocess
import sys
import threading
import time
import types
from dataclasses import dataclass
from typing import Callable

# The module runs on the caller's thread; an idle BLAS thread pool that
# spins after numpy's first calls only adds noise to the timings.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import cv2  # noqa: E402
import numpy as np  # noqa: E402
from qelbo_sdk.visualize import utils  # noqa: E402
from qelbo_sdk.visualize.palette import get_rgba_color  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parent.parent
MODEL_PATH = ROOT / "tests" / "py_viz_roi.py"
MODULE_NAME = "qelbo_sdk.visualize.viz_roi"

VGA, HD, UHD = (640, 480), (1920, 1080), (3840, 2160)  # (width, height)

# The command line's default look: the package's zone colour, and a zone's
# outline (and a line's colour) that colour made opaque.
FILL = (0, 200, 0, 90)
EDGE = (0, 200, 0, 255)

# Four zones in normalised coordinates, each covering 5-20 % of the frame.
ZONES = [
    {"polygon": np.array([[0.04, 0.06], [0.42, 0.05], [0.38, 0.44], [0.06, 0.40]]), "roi_name": "entrance"},
    {"polygon": np.array([[0.55, 0.08], [0.93, 0.12], [0.96, 0.38], [0.74, 0.47], [0.58, 0.36]]), "roi_name": "counter"},
    {"polygon": np.array([[0.08, 0.58], [0.36, 0.54], [0.44, 0.93], [0.05, 0.90]]), "roi_name": "queue"},
    {"polygon": np.array([[0.60, 0.62], [0.88, 0.58], [0.83, 0.95], [0.57, 0.86]]), "roi_name": "exit"},
]
LINES = [
    ((0.10, 0.50), (0.45, 0.48)),
    ((0.55, 0.52), (0.92, 0.55)),
    ((0.50, 0.05), (0.48, 0.45)),
    ((0.20, 0.95), (0.80, 0.70)),
]
LINE_LABELS = ["in", "out", "door", "lane"]


def tiled_zones(n, seed=1):
    """`n` labelled quadrilaterals, one per cell of a square grid over the
    frame, each a slightly irregular inset of its cell (normalised)."""
    rng = np.random.default_rng(seed)
    side = math.ceil(math.sqrt(n))
    cell = 0.96 / side
    zones = []
    for i in range(n):
        x0, y0 = 0.02 + (i % side) * cell, 0.02 + (i // side) * cell
        corners = np.array([[0.12, 0.12], [0.88, 0.12], [0.88, 0.88], [0.12, 0.88]])
        corners += rng.uniform(-0.08, 0.08, corners.shape)
        zones.append({"polygon": np.array([x0, y0]) + corners * cell, "roi_name": f"zone {i + 1}"})
    return zones


def full_frame_zone(width, height):
    """One zone over the whole frame, in pixels."""
    return [{"polygon": np.array([[0.0, 0.0], [width - 1.0, 0.0], [width - 1.0, height - 1.0], [0.0, height - 1.0]]),
             "roi_name": "all"}]


def thin_lines(n, width, height):
    """`n` nearly horizontal lines across 90 % of the frame's width, in
    pixels, fanned out so that every one of them crosses the same 61 rows
    around the middle of the frame."""
    yc = height // 2
    lines = []
    for i in range(n):
        d = -30.0 + 60.0 * i / max(n - 1, 1)
        lines.append(((0.05 * width, yc - d), (0.95 * width, yc + d)))
    return lines


# ---------------------------------------------------------------- implementations


def load_module():
    return importlib.import_module(MODULE_NAME)


def load_model():
    """The pure-Python model, run under the module's name but not entered
    in sys.modules."""
    if not MODEL_PATH.exists():
        raise SystemExit(f"{MODEL_PATH} not found: run from a checkout of the repository")
    model = types.ModuleType(MODULE_NAME)
    model.__file__ = str(MODEL_PATH)
    exec(compile(MODEL_PATH.read_text(), str(MODEL_PATH), "exec"), model.__dict__)
    return model


def bgr(rgba):
    r, g, b = rgba[:3]
    return (b, g, r)


def scaled(points, width, height):
    """A zone's vertices in pixels, as the drawing call computes them."""
    if np.max(points) < 1.0:
        return points * np.array([width, height])
    return np.asarray(points, dtype=np.float64)


class OpenCVPeer:
    """What users write with OpenCV for the same picture."""

    def __init__(self, label_rgba):
        self.label_bgr = bgr(label_rgba)

    def _label(self, out, text, x, y):
        # Centred on (x, y), as the module centres its labels.
        (tw, th), _ = cv2.getTextSize(text, cv2.FONT_HERSHEY_SIMPLEX, 0.6, 1)
        cv2.putText(out, text, (int(x) - tw // 2, int(y) + th // 2), cv2.FONT_HERSHEY_SIMPLEX, 0.6,
                    self.label_bgr, 1, cv2.LINE_AA)

    def zones(self, img, rois, fill, outline, labels):
        h, w = img.shape[:2]
        points = [scaled(roi["polygon"], w, h) for roi in rois]
        polys = [p.astype(np.int32) for p in points]
        overlay = img.copy()
        cv2.fillPoly(overlay, polys, bgr(fill))
        alpha = fill[3] / 255.0
        out = cv2.addWeighted(overlay, alpha, img, 1.0 - alpha, 0)
        if tuple(outline) != tuple(fill):  # Pillow draws no outline in the fill's own colour
            cv2.polylines(out, polys, True, bgr(outline), 1)
        if labels:
            for roi, p in zip(rois, points):
                x0, y0 = p.mean(axis=0)
                self._label(out, roi["roi_name"], x0, y0)
        return out

    def lines(self, img, lines, labels, color, thickness):
        # The lines are opaque (the command line's default), so they are
        # drawn straight onto the copy.
        h, w = img.shape[:2]
        out = img.copy()
        for ((x1, y1), (x2, y2)), text in zip(lines, labels):
            if max(x1, y1, x2, y2) < 1.0:
                x1, y1, x2, y2 = x1 * w, y1 * h, x2 * w, y2 * h
            cv2.line(out, (int(x1), int(y1)), (int(x2), int(y2)), bgr(color), thickness)
            if text:
                self._label(out, text, (x1 + x2) // 2, (y1 + y2) // 2)
        return out


@dataclass
class Case:
    name: str
    size: tuple  # (width, height)
    draw: Callable  # draw(impl, frame): the call, impl being the module or the model
    peer: Callable  # peer(frame): the OpenCV version


def make_cases():
    """The benchmark's cases, outlined zones first."""
    peer = OpenCVPeer(label_rgba=get_rgba_color(utils.DEFAULT_LABEL_COLOR))
    drawers = {}

    def drawer(impl, **settings):
        # One drawing object per implementation and settings, made once.
        key = (id(impl), tuple(sorted(settings.items())))
        if key not in drawers:
            drawers[key] = impl.VizPolygonDraw(**settings)
        return drawers[key]

    def zones(rois, outline, labels):
        if outline:
            def draw(impl, img):
                return drawer(impl, show_label=labels).draw_polygon_rois(img, rois, fill_color=FILL,
                                                                         outline_color=EDGE)
        else:
            def draw(impl, img):
                return drawer(impl, show_label=labels).draw_polygon_rois(img, rois)
        return draw, lambda img: peer.zones(img, rois, FILL, EDGE if outline else FILL, labels)

    def lines(records, labels, thickness):
        def draw(impl, img):
            return drawer(impl, outline_thickness=thickness).draw_line_rois(img, records, labels, line_color=EDGE)
        return draw, lambda img: peer.lines(img, records, labels, EDGE, thickness)

    cases = []
    for size in (VGA, HD, UHD):
        cases.append(Case("4 zones, outline", size, *zones(ZONES, True, False)))
    for n in (1, 16, 64, 256):
        name = f"{n} labelled zone{'s' * (n > 1)}, outline"
        cases.append(Case(name, HD, *zones(tiled_zones(n), True, True)))
    cases.append(Case("full-frame zone, outline", UHD, *zones(full_frame_zone(*UHD), True, False)))
    for size in (VGA, HD, UHD):
        cases.append(Case("4 zones, no outline", size, *zones(ZONES, False, False)))
    cases.append(Case("256 labelled zones, no outline", HD, *zones(tiled_zones(256), False, True)))
    cases.append(Case("full-frame zone, no outline", UHD, *zones(full_frame_zone(*UHD), False, False)))
    for size in (VGA, HD, UHD):
        cases.append(Case("4 labelled lines", size, *lines(LINES, LINE_LABELS, 2)))
    for n in (50, 400):
        cases.append(Case(f"{n} thin lines", HD, *lines(thin_lines(n, *HD), [""] * n, 1)))
    for size in ((64, 64), HD):
        cases.append(Case("empty call", size, *zones([], True, False)))
    cases.append(Case("one tiny zone", (64, 64), *zones(TINY_ZONE, True, False)))
    return cases


# ---------------------------------------------------------------- frames and timing


def make_frame(width, height, seed=0):
    """A video-like frame: smooth shapes and gradients plus sensor noise."""
    rng = np.random.default_rng(seed)
    coarse = rng.integers(0, 256, (max(height // 40, 2), max(width // 40, 2), 3), dtype=np.uint8)
    frame = cv2.resize(coarse, (width, height), interpolation=cv2.INTER_CUBIC)
    noise = rng.integers(-12, 13, (height, width, 3), dtype=np.int16)
    frame = np.clip(frame.astype(np.int16) + noise, 0, 255).astype(np.uint8)
    for _ in range(6):
        centre = (int(rng.integers(0, width)), int(rng.integers(0, height)))
        axes = (int(rng.integers(width // 20, width // 6)), int(rng.integers(height // 20, height // 6)))
        colour = tuple(int(c) for c in rng.integers(0, 256, 3))
        cv2.ellipse(frame, centre, axes, float(rng.integers(0, 180)), 0, 360, colour, -1, cv2.LINE_AA)
    return frame


def settle_allocator():
    """Allocate and free one 4K frame's worth of memory.

    glibc's malloc serves large blocks by mmap until one such block has
    been freed, then raises its threshold to that size and serves them
    from the heap, without fresh page faults. A video loop reaches that
    state after its first frame; a benchmark that runs small frames first
    would otherwise time them in the other state.
    """
    block = np.empty(UHD[0] * UHD[1] * 3, np.uint8)
    del block


def time_case(funcs, budget, blocks=3, min_calls=3, max_calls=600):
    """Median seconds per call of each function.

    A first, untimed call of each function sets how many calls fit in
    `budget` seconds (at least `min_calls`, at most `max_calls`); those
    run in `blocks` blocks of consecutive calls, each block after one
    warm-up call unless the function is too slow for that, and the blocks
    of the functions take turns.
    """
    counts, slow = {}, set()
    for name, f in funcs.items():
        t0 = time.perf_counter()
        f()
        first = time.perf_counter() - t0
        counts[name] = min(max(min_calls, int(budget / max(first, 1e-7))), max_calls)
        if first * min_calls > budget:
            slow.add(name)
    samples = {name: [] for name in funcs}
    for b in range(blocks):
        for name, f in funcs.items():
            n = counts[name] // blocks + (b < counts[name] % blocks)
            if n and name not in slow:
                f()  # warm-up: caches and branch predictors after the other functions ran
            for _ in range(n):
                t0 = time.perf_counter()
                f()
                samples[name].append(time.perf_counter() - t0)
    return {name: statistics.median(s) for name, s in samples.items()}, counts


def compare(a, b):
    """'same', or what differs between two frames."""
    if a.shape != b.shape or a.dtype != b.dtype:
        return f"shape {a.shape} {a.dtype} vs {b.shape} {b.dtype}"
    diff = np.any(a != b, axis=-1)
    if not diff.any():
        return "same"
    ys, xs = np.nonzero(diff)
    worst = int(np.abs(a.astype(np.int16) - b.astype(np.int16)).max())
    return f"{int(diff.sum())} px differ (first at x={xs[0]}, y={ys[0]}; max diff {worst})"


# ---------------------------------------------------------------- threads


# The workloads drawn in 1, 2, 4 and 8 threads, each thread on a frame of
# its own: (name, frame size, draw(drawer, frame)), with the drawing object's
# settings.  "copy" rows time frame.copy() of the same frames in as many
# threads (numpy releases the GIL for it): the scaling that memory bandwidth
# allows.
THREAD_WORKLOADS = [
    ("4 zones, outline", HD, {},
     lambda d, f: d.draw_polygon_rois(f, ZONES, fill_color=FILL, outline_color=EDGE)),
    ("256 labelled zones, outline", HD, {"show_label": True},
     lambda d, f: d.draw_polygon_rois(f, TILED_256, fill_color=FILL, outline_color=EDGE)),
    ("4 labelled lines", HD, {},
     lambda d, f: d.draw_line_rois(f, LINES, LINE_LABELS, line_color=EDGE)),
    ("one tiny zone", (64, 64), {},
     lambda d, f: d.draw_polygon_rois(f, TINY_ZONE, fill_color=FILL, outline_color=EDGE)),
]
TILED_256 = tiled_zones(256)
TINY_ZONE = [{"polygon": np.array([[10, 12], [40, 8], [50, 44], [14, 50]]), "roi_name": "tiny"}]

# The reference row: C work of about the tiny zone's time that holds the GIL
# throughout, as the tiny zone does (sorting a list); it is not the module.
# Its scaling is what the interpreter's own switching of the GIL between
# threads leaves to any such call on this machine.
_SORTED = list(range(600))[::-1]
REFERENCE = "reference: C work holding the GIL"


def held_reference(drawer, frame):
    sorted(_SORTED)
    sorted(_SORTED)
    sorted(_SORTED)


THREAD_WORKLOADS.append((REFERENCE, (64, 64), {}, held_reference))


def thread_throughput(draw, n_threads, calls, width, height, repeats):
    """Calls per second of `n_threads` threads, each calling `draw(frame)`
    on a frame of its own, `calls` calls per round; the median of `repeats`
    rounds that start together."""
    frames = [make_frame(width, height, seed=100 + i) for i in range(n_threads)]
    barrier = threading.Barrier(n_threads + 1)
    done = threading.Barrier(n_threads + 1)
    errors = []

    def work(frame):
        try:
            draw(frame)  # warm-up
            for _ in range(repeats):
                barrier.wait()
                for _ in range(calls):
                    draw(frame)
                done.wait()
        except BaseException as exc:  # reported by the main thread
            errors.append(exc)
            barrier.abort()
            done.abort()

    threads = [threading.Thread(target=work, args=(f,)) for f in frames]
    for t in threads:
        t.start()
    rates = []
    try:
        for _ in range(repeats):
            barrier.wait()
            t0 = time.perf_counter()
            done.wait()
            rates.append(n_threads * calls / (time.perf_counter() - t0))
    except threading.BrokenBarrierError:
        pass
    for t in threads:
        t.join()
    if errors:
        raise errors[0]
    return statistics.median(rates)


def thread_scaling(module, counts, seconds, repeats):
    """Per workload: {n: (calls/s, copies/s)} for each thread count in
    `counts`; each round lasts about `seconds` in one thread.  The thread
    counts take turns within each workload, so drift of the machine's load
    touches them alike."""
    table = {}
    for name, (width, height), settings, call in THREAD_WORKLOADS:
        drawer = module.VizPolygonDraw(**settings)
        frame = make_frame(width, height)
        start = time.perf_counter()
        call(drawer, frame)
        call(drawer, frame)
        one = max((time.perf_counter() - start) / 2, 1e-6)
        calls = max(3, int(seconds / one))
        start = time.perf_counter()
        frame.copy()
        copy_calls = max(3, int(seconds / max(time.perf_counter() - start, 1e-6)))
        rows = {n: ([], []) for n in counts}
        for _ in range(repeats):
            for n in counts:
                rows[n][0].append(thread_throughput(lambda f: call(drawer, f), n, calls, width, height, 1))
                rows[n][1].append(thread_throughput(lambda f: f.copy(), n, copy_calls, width, height, 1))
        table[name, (width, height)] = {n: (statistics.median(a), statistics.median(b)) for n, (a, b) in rows.items()}
    return table


def print_thread_scaling(table, counts):
    print("Throughput with N threads, each drawing a frame of its own, against one thread (calls per second "
          "over calls per second); copy: frame.copy() of the same frames in as many threads; last column: the "
          "module's scaling over the copies' scaling.")
    print()
    at = 4 if 4 in counts else counts[-1]
    heads = " | ".join(f"N={n}" for n in counts[1:])
    copy_heads = " | ".join(f"copy N={n}" for n in counts[1:])
    print(f"| workload | frame | 1 thread calls/s | {heads} | {copy_heads} | N={at}: module / copy |")
    print("|---|---|---:|" + "---:|" * (2 * len(counts[1:])) + "---:|")
    for (name, (w, h)), rows in table.items():
        base, copy_base = rows[counts[0]]
        own = " | ".join(f"{rows[n][0] / base:.2f}x" for n in counts[1:])
        copies = " | ".join(f"{rows[n][1] / copy_base:.2f}x" for n in counts[1:])
        vs = (rows[at][0] / base) / (rows[at][1] / copy_base)
        print(f"| {name} | {w}x{h} | {base:.0f} | {own} | {copies} | {vs:.2f} |")
    print()
    print("Goals:")
    print()
    reference = next((rows for (name, _), rows in table.items() if name == REFERENCE), None)
    for (name, _), rows in table.items():
        if name == REFERENCE:
            continue
        base, copy_base = rows[counts[0]]
        floor = 0.9 if name == "one tiny zone" else 1.0
        worst = min(rows[n][0] / base for n in counts)
        also = ""
        if name == "one tiny zone" and reference is not None:
            also = f"; the reference row's worst: {min(reference[n][0] / reference[counts[0]][0] for n in counts):.2f}x"
        print(f"- {'PASS' if worst >= floor else 'FAIL'}: {name}: throughput with N threads at least {floor}x one "
              f"thread's (worst {worst:.2f}x{also})")
        if name in ("4 zones, outline", "4 labelled lines") and 4 in counts:
            vs = (rows[4][0] / base) / (rows[4][1] / copy_base)
            print(f"- {'PASS' if vs >= 0.8 else 'FAIL'}: {name}: scaling at N=4 at least 0.8x that of frame.copy() "
                  f"({vs:.2f}x)")
    print()


# ---------------------------------------------------------------- memory

_MEMORY_CHILD = r"""
import ctypes, json, sys, tracemalloc
sys.path[:0] = json.loads(sys.argv[1])
which, width, height = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
import bench_viz_roi as bench

impl = bench.load_module() if which == "module" else bench.load_model()
drawer = impl.VizPolygonDraw()

def call(frame):
    return drawer.draw_polygon_rois(frame, bench.ZONES, fill_color=bench.FILL, outline_color=bench.EDGE)

call(bench.make_frame(64, 48))  # one-time set-up
frame = bench.make_frame(width, height)

def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024

try:
    ctypes.CDLL(None).malloc_trim(0)  # give freed heap memory back first
except (OSError, AttributeError):
    pass
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # resets VmHWM to the current RSS
before = status("VmRSS")
out = call(frame)
rss_peak = status("VmHWM") - before
del out

# What tracemalloc sees of the same call (Pillow's own image memory is
# allocated outside Python's allocators and is not traced).
tracemalloc.start()
out = call(frame)
del out
traced = tracemalloc.get_traced_memory()[1]
tracemalloc.stop()
print(json.dumps({"rss_peak": rss_peak, "traced_peak": traced}))
"""


def peak_memory(which, width, height):
    """Peak extra RSS and traced bytes of one call, in a fresh process."""
    paths = [str(ROOT / "bench")] + [p for p in sys.path if p]
    result = subprocess.run(
        [sys.executable, "-c", _MEMORY_CHILD, json.dumps(paths), which, str(width), str(height)],
        capture_output=True, text=True, check=True, env=dict(os.environ),
    )
    return json.loads(result.stdout.strip().splitlines()[-1])


# ---------------------------------------------------------------- report


def fmt_ms(seconds):
    if seconds < 1e-4:
        return f"{seconds * 1e3:.4f}"
    return f"{seconds * 1e3:.2f}" if seconds < 10 else f"{seconds * 1e3:.0f}"


def load_line():
    one, five, fifteen = os.getloadavg()
    return f"load average {one:.2f} / {five:.2f} / {fifteen:.2f} (1 / 5 / 15 min)"


def goals(results):
    """(verdict, description, measured) of each goal, from the rows of `results`."""
    def row(case, size):
        return next(r for r in results if r["case"] == case and r["size"] == size)

    checks = []
    for size, copy_factor in ((HD, 2.5), (UHD, 1.5)):
        r = row("4 zones, outline", size)
        w, h = size
        speedup = r["opencv"] / r["module"]
        checks.append((speedup >= 1.5, f"4 outlined zones, {w}x{h}: module at least 1.5x faster than opencv",
                       f"opencv {fmt_ms(r['opencv'])} ms / module {fmt_ms(r['module'])} ms = {speedup:.2f}x"))
        over_copy = r["module"] / r["copy"]
        checks.append((over_copy <= copy_factor,
                       f"4 outlined zones, {w}x{h}: module at most {copy_factor}x a frame copy",
                       f"module {fmt_ms(r['module'])} ms / copy {fmt_ms(r['copy'])} ms = {over_copy:.2f}x"))
    pairs = [("4 zones", size) for size in (VGA, HD, UHD)] + [("256 labelled zones", HD), ("full-frame zone", UHD)]
    for zone, size in pairs:
        with_edge, without = row(f"{zone}, outline", size), row(f"{zone}, no outline", size)
        ratio = with_edge["module"] / without["module"]
        w, h = size
        checks.append((ratio <= 1.5, f"{zone}, {w}x{h}: an outline costs at most 1.5x the zone without one",
                       f"outlined {fmt_ms(with_edge['module'])} ms / without {fmt_ms(without['module'])} ms "
                       f"= {ratio:.2f}x"))
    r = row("256 labelled zones, outline", HD)
    checks.append((r["opencv"] >= 2 * r["module"], "256 labelled zones, 1920x1080: module at least 2x faster than "
                   "opencv", f"opencv {fmt_ms(r['opencv'])} ms / module {fmt_ms(r['module'])} ms "
                   f"= {r['opencv'] / r['module']:.2f}x"))
    for case, size in (("empty call", (64, 64)), ("empty call", HD), ("one tiny zone", (64, 64))):
        r = row(case, size)
        w, h = size
        checks.append((r["module"] <= r["opencv"], f"{case}, {w}x{h}: module no slower than opencv",
                       f"opencv {fmt_ms(r['opencv'])} ms / module {fmt_ms(r['module'])} ms "
                       f"= {r['opencv'] / r['module']:.2f}x"))
    for n in (50, 400):
        r = row(f"{n} thin lines", HD)
        checks.append((r["module"] <= r["model"], f"{n} thin lines, 1920x1080: module never slower than Pillow "
                       "(the model)",
                       f"model {fmt_ms(r['model'])} ms / module {fmt_ms(r['module'])} ms "
                       f"= {r['model'] / r['module']:.2f}x"))
    differ = [f"{r['case']} {r['size'][0]}x{r['size'][1]}" for r in results if r["pixels"] != "same"]
    checks.append((not differ, "pixels: the module's output identical to the model's in every case",
                   f"{len(results) - len(differ)} of {len(results)} cases identical"
                   + (f"; differ: {', '.join(differ)}" if differ else "")))
    return checks


def make_plot(results, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    impls = ["module", "model", "opencv", "copy"]
    labels = [f"{r['case']}, {r['size'][0]}x{r['size'][1]}" for r in results]
    fig, ax = plt.subplots(figsize=(9, 0.42 * len(results) + 1.2))
    height = 0.8 / len(impls)
    for k, impl in enumerate(impls):
        ys = [i + (k - (len(impls) - 1) / 2) * height for i in range(len(results))]
        ax.barh(ys, [r[impl] * 1e3 for r in results], height=height, label=impl)
    ax.set_yticks(range(len(results)))
    ax.set_yticklabels(labels)
    ax.invert_yaxis()
    ax.set_xscale("log")
    ax.set_xlabel("time per call (ms, median, log scale)")
    ax.grid(True, axis="x", which="major", alpha=0.4)
    ax.legend(loc="upper left", bbox_to_anchor=(1.01, 1.0))
    fig.tight_layout()
    fig.savefig(path, dpi=110)


# How far the frame's first byte lies before the output's, modulo a 4096-byte
# page: 0, a few bytes (where a copy by `rep movsb` slows down on some x86-64
# cores), and farther.
PLACEMENT_LAGS = (0, 8, 16, 24, 64, 2048)


def placement_rows(module, budget):
    """An empty call (the frame's copy alone) at 1920x1080 and 3840x2160,
    the frame placed at each of PLACEMENT_LAGS against the output, next to
    frame.copy() of the same frame.  The output's place is what malloc
    gives the call, the same block from one call to the next once settled;
    the frame is a view into a buffer of ours, moved so that it starts that
    many bytes before the output's offset within a page."""
    rows = []
    for size in (HD, UHD):
        w, h = size
        frame = make_frame(w, h)
        draw = module.VizPolygonDraw()
        store = np.empty(frame.nbytes + 8192, np.uint8)
        for lag in PLACEMENT_LAGS:
            placed = frame
            for _ in range(4):  # the output's place may move once the frame does
                out = draw.draw_polygon_rois(placed, [])
                start = (out.ctypes.data % 4096 - lag - store.ctypes.data) % 4096
                del out
                placed = store[start : start + frame.nbytes].reshape(frame.shape)
                placed[...] = frame
                out = draw.draw_polygon_rois(placed, [])
                moved = (out.ctypes.data - placed.ctypes.data) % 4096 != lag
                del out
                if not moved:
                    break
            med, _ = time_case({"module": lambda: draw.draw_polygon_rois(placed, []),
                                "copy": lambda: placed.copy()}, budget)
            out = draw.draw_polygon_rois(placed, [])
            measured_lag = (out.ctypes.data - placed.ctypes.data) % 4096
            del out
            rows.append({"size": size, "lag": measured_lag, **med})
    return rows


def print_placement(rows):
    print("An empty call (the copy of the frame alone) with the frame placed that many bytes before the "
          "output, modulo 4096 (as read after the timing), against frame.copy() of the same frame:")
    print()
    print("| frame | frame before output (mod 4096) | module | copy | module / copy |")
    print("|---|---:|---:|---:|---:|")
    for r in rows:
        w, h = r["size"]
        print(f"| {w}x{h} | {r['lag']} | {fmt_ms(r['module'])} | {fmt_ms(r['copy'])} "
              f"| {r['module'] / r['copy']:.2f}x |")
    worst = max(r["module"] / r["copy"] for r in rows)
    print()
    print(f"- {'PASS' if worst <= 1.3 else 'FAIL'}: an empty call at every placement at most 1.3x a frame copy "
          f"(worst {worst:.2f}x)")
    print()


# Views of a frame that pipelines pass as they are: (name, view of a
# frame with a margin of 8 pixels all round).
FRAME_VIEWS = (
    ("contiguous", lambda big: np.ascontiguousarray(big[8:-8, 8:-8])),
    ("cropped", lambda big: big[8:-8, 8:-8]),
    ("upside down", lambda big: big[-9:7:-1, 8:-8]),
    ("channels reversed", lambda big: big[8:-8, 8:-8, ::-1]),
    ("mirrored", lambda big: big[8:-8, -9:7:-1]),
    ("mirrored, channels reversed", lambda big: big[8:-8, -9:7:-1, ::-1]),
)


def view_rows(module, budget):
    """4 outlined zones at 1920x1080 on views of one frame (FRAME_VIEWS),
    each against the same call on the contiguous frame."""
    w, h = HD
    big = make_frame(w + 16, h + 16)
    draw = module.VizPolygonDraw()
    rows = []
    for name, make in FRAME_VIEWS:
        frame = make(big)
        med, _ = time_case({"module": lambda: draw.draw_polygon_rois(frame, ZONES, fill_color=FILL,
                                                                      outline_color=EDGE)}, budget)
        rows.append({"view": name, "strides": frame.strides, **med})
    return rows


def print_views(rows):
    print("4 outlined zones at 1920x1080 on views of a frame, against the same call on a contiguous frame:")
    print()
    print("| frame | strides | module | against contiguous |")
    print("|---|---|---:|---:|")
    base = rows[0]["module"]
    for r in rows:
        print(f"| {r['view']} | {r['strides']} | {fmt_ms(r['module'])} | {r['module'] / base:.2f}x |")
    print()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true",
                        help="short run: a smaller time budget per case, fewer thread calls")
    parser.add_argument("--budget", type=float, metavar="SECONDS",
                        help="time per implementation and case (default 1.0, 0.15 with --quick)")
    parser.add_argument("--threads-only", action="store_true",
                        help="only the throughput in 1, 2, 4 and 8 threads")
    parser.add_argument("--plot", metavar="PATH", help="write a bar chart of the table (needs matplotlib)")
    args = parser.parse_args(argv)
    budget = args.budget if args.budget is not None else 0.15 if args.quick else 1.0

    module = load_module()
    model = load_model()
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    print(f"# viz_roi benchmark{' (quick)' if args.quick else ''}")
    print()
    built = time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(os.path.getmtime(module.__file__)))
    print(f"- module: {module.__file__} (built {built})")
    print(f"- model: {MODEL_PATH.relative_to(ROOT)}")
    print(f"- Python {platform.python_version()}, numpy {np.__version__}, OpenCV {cv2.__version__}, "
          f"Pillow {__import__('PIL').__version__}")
    print(f"- machine: {platform.machine()}, {cores} cores available, {load_line()}")
    print(f"- budget: {budget:g} s per implementation and case, 3 blocks, medians; "
          "malloc settled by one 4K-sized block")
    print()

    settle_allocator()
    thread_counts = [n for n in (1, 2, 4, 8) if n <= max(cores, 1)]
    seconds, repeats = (0.05, 3) if args.quick else (0.25, 5)
    if args.threads_only:
        print_thread_scaling(thread_scaling(module, thread_counts, seconds, repeats), thread_counts)
        return 0
    frames = {}
    results = []
    for case in make_cases():
        if case.size not in frames:
            frames[case.size] = make_frame(*case.size)
        frame = frames[case.size]
        # The pixel check; it is also the module's and the model's first call.
        pixels = compare(case.draw(module, frame), case.draw(model, frame))
        med, counts = time_case(
            {
                "module": lambda: case.draw(module, frame),
                "model": lambda: case.draw(model, frame),
                "opencv": lambda: case.peer(frame),
                "copy": lambda: frame.copy(),
            },
            budget,
        )
        results.append({"case": case.name, "size": case.size, "pixels": pixels, "calls": counts, **med})

    print("Milliseconds per call (medians). model: Pillow's own drawing of the same call; opencv: fillPoly on "
          "a copy + addWeighted, polylines, line, putText; copy: frame.copy().")
    print()
    print("| case | frame | module | model | opencv | copy | model / module | opencv / module | module / copy "
          "| pixels vs model |")
    print("|---|---|---:|---:|---:|---:|---:|---:|---:|---|")
    for r in results:
        w, h = r["size"]
        print(f"| {r['case']} | {w}x{h} | {fmt_ms(r['module'])} | {fmt_ms(r['model'])} | {fmt_ms(r['opencv'])} "
              f"| {fmt_ms(r['copy'])} | {r['model'] / r['module']:.1f}x | {r['opencv'] / r['module']:.2f}x "
              f"| {r['module'] / r['copy']:.2f}x | {r['pixels']} |")
    print()
    fewest = min((r["calls"]["module"], r["case"], r["size"]) for r in results)
    print(f"(fewest timed module calls in a case: {fewest[0]}, {fewest[1]} at {fewest[2][0]}x{fewest[2][1]})")
    print()

    print("Goals:")
    print()
    for ok, name, measured in goals(results):
        print(f"- {'PASS' if ok else 'FAIL'}: {name} ({measured})")
    print()

    print_placement(placement_rows(module, budget))
    print_views(view_rows(module, budget))

    print_thread_scaling(thread_scaling(module, thread_counts, seconds, repeats), thread_counts)

    # Memory: one 4K call, the 4 outlined zones.
    mw, mh = UHD
    mem = {which: peak_memory(which, mw, mh) for which in ("module", "model")}
    print(f"Peak extra memory of one {mw}x{mh} call, 4 outlined zones (fresh process; peak RSS after resetting "
          "VmHWM; tracemalloc does not see Pillow's image memory):")
    print()
    print("| implementation | peak extra RSS | bytes / pixel | tracemalloc peak | bytes / pixel |")
    print("|---|---:|---:|---:|---:|")
    for which, m in mem.items():
        print(f"| {which} | {m['rss_peak'] / 2**20:.1f} MiB | {m['rss_peak'] / (mw * mh):.2f} "
              f"| {m['traced_peak'] / 2**20:.1f} MiB | {m['traced_peak'] / (mw * mh):.2f} |")
    print()
    print(f"- at the end: {load_line()}")

    if args.plot:
        make_plot(results, args.plot)
        print()
        print(f"plot written to {args.plot}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
