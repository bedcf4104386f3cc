"""Benchmark of qelbo_sdk.visualize.viz_roi against the alternatives.

Run from the repository root, with the compiled module on the path:

    PYTHONPATH=src python bench/bench_viz_roi.py            # full run
    PYTHONPATH=src python bench/bench_viz_roi.py --quick    # short run (CI)
    PYTHONPATH=src python bench/bench_viz_roi.py --plot docs/bench.png

For 640 x 480, 1920 x 1080 and 3840 x 2160 frames it times, side by side
in one process:

* module: the compiled ``VizPolygonDraw``;
* model: the pure-Python model in ``tests/py_viz_roi.py`` (same calls; its
  output is checked pixel for pixel against the module's once per case,
  outside the timing);
* opencv: what users usually write instead (``cv2.fillPoly`` on a copy,
  ``cv2.addWeighted`` over the frame, ``cv2.polylines``; ``cv2.line`` and
  ``cv2.putText`` for lines);
* copy: ``img.copy()``, the floor of any call that returns a new frame.

Cases: 4 polygon regions with labels off and on, and 4 labelled lines.
It also measures the module's throughput with 1, 2 and 4 threads (each
thread its own frames, one shared instance) and the peak extra memory of
one 4K call, and prints PASS/FAIL lines for the performance targets.

Timings use time.perf_counter: each implementation runs in blocks of
consecutive calls after a warm-up, the blocks of a case take turns, and
medians are reported.
matplotlib is needed only for --plot.
"""

from __future__ import annotations

import argparse
import importlib.util
import json
import os
import pathlib
import platform
import statistics
import subprocess
import sys
import threading
import time

# The module runs on the caller's thread; an idle BLAS thread pool that
# spins after numpy's first calls only adds noise to the timings.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import cv2  # noqa: E402
import numpy as np  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parent.parent
MODEL_PATH = ROOT / "tests" / "py_viz_roi.py"
MODULE_NAME = "qelbo_sdk.visualize.viz_roi"

RESOLUTIONS = [(640, 480), (1920, 1080), (3840, 2160)]  # (width, height)

# Four zones in normalised coordinates, each covering 5-20 % of the frame.
REGIONS = [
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


# ---------------------------------------------------------------- implementations


def load_module():
    import importlib

    return importlib.import_module(MODULE_NAME)


def load_model():
    """The pure-Python model, loaded by file path under the module's name
    but not entered in sys.modules; a minimal stand-in if it is absent."""
    if MODEL_PATH.exists():
        spec = importlib.util.spec_from_file_location(MODULE_NAME, MODEL_PATH)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        return module, str(MODEL_PATH.relative_to(ROOT))
    return _StandIn, "stand-in (tests/py_viz_roi.py not found)"


class _StandIn:
    """The plain pipeline, for when the model file is not there."""

    class VizPolygonDraw:
        def __init__(self, show_label=False):
            from qelbo_sdk.visualize import utils
            from qelbo_sdk.visualize.palette import get_rgba_color

            self.utils = utils
            self.show_label = show_label
            self.default_font = utils.init_font(font_size=int(utils.DEFAULT_LABEL_SIZE))
            roi = utils.DEFAULT_ROI_COLOR
            self.default_roi_color = get_rgba_color(roi)
            self.default_outline_color = get_rgba_color([roi[0] + 10, roi[1] + 10, roi[2] + 10, roi[3]])
            self.default_outline_thickness = int(utils.DEFAULT_ROI_OUTLINE_THICKNESS)
            self.label_color = get_rgba_color(utils.DEFAULT_LABEL_COLOR)

        def _open(self, img):
            from PIL import Image, ImageDraw

            base = Image.fromarray(cv2.cvtColor(img.copy(), cv2.COLOR_BGR2RGBA), "RGBA")
            layer = Image.new("RGBA", base.size, (255, 255, 255, 0))
            return base, layer, ImageDraw.Draw(layer, "RGBA")

        @staticmethod
        def _close(base, layer):
            from PIL import Image

            return cv2.cvtColor(np.array(Image.alpha_composite(base, layer)), cv2.COLOR_RGBA2BGR)

        def draw_polygon_rois(self, img, rois):
            img_h, img_w = img.shape[:2]
            base, layer, draw = self._open(img)
            for roi in rois:
                pts = roi["polygon"]
                if np.max(pts) < 1.0:
                    pts = pts * np.array([img_w, img_h])
                x0, y0 = np.average(pts, axis=0)
                draw.polygon(xy=pts.astype(int).reshape(-1).tolist(), fill=self.default_roi_color,
                             outline=self.default_outline_color)
                if self.show_label:
                    self.utils.put_text(draw=draw, font=self.default_font, pos=(x0, y0), large_padding=True,
                                        text=roi.get("roi_name", ""), text_color=self.label_color,
                                        show_shadow=True, show_bg=False, bg_thickness=-1)
            return self._close(base, layer)

        def draw_line_rois(self, img, lines, labels):
            img_h, img_w = img.shape[:2]
            base, layer, draw = self._open(img)
            for i, ((x1, y1), (x2, y2)) in enumerate(lines):
                if max(x1, y1, x2, y2) < 1.0:
                    x1, y1, x2, y2 = x1 * img_w, y1 * img_h, x2 * img_w, y2 * img_h
                draw.line(xy=[(x1, y1), (x2, y2)], fill=self.default_roi_color,
                          width=self.default_outline_thickness)
                label = labels[i] if labels is not None and len(labels) > i else "line_" + str(i + 1)
                self.utils.put_text(draw=draw, font=self.default_font, pos=(int((x1 + x2) // 2), int((y1 + y2) // 2)),
                                    large_padding=True, text=label, text_color=self.label_color,
                                    show_shadow=True, show_bg=False)
            return self._close(base, layer)


class OpenCVDraw:
    """The usual hand-written OpenCV version of the same picture."""

    def __init__(self, fill_rgba, outline_rgba, label_rgba, show_label=False, thickness=2):
        r, g, b, a = fill_rgba
        self.fill_bgr = (b, g, r)
        self.alpha = a / 255.0
        r, g, b, _ = outline_rgba
        self.outline_bgr = (b, g, r)
        r, g, b, _ = label_rgba
        self.label_bgr = (b, g, r)
        self.show_label = show_label
        self.thickness = thickness

    def draw_polygon_rois(self, img, rois):
        h, w = img.shape[:2]
        polys = []
        for roi in rois:
            pts = roi["polygon"]
            if np.max(pts) < 1.0:
                pts = pts * np.array([w, h])
            polys.append(pts.astype(np.int32))
        overlay = img.copy()
        cv2.fillPoly(overlay, polys, self.fill_bgr)
        out = cv2.addWeighted(overlay, self.alpha, img, 1.0 - self.alpha, 0)
        cv2.polylines(out, polys, True, self.outline_bgr, 1)
        if self.show_label:
            for roi, pts in zip(rois, polys):
                x0, y0 = pts.mean(axis=0)
                cv2.putText(out, roi.get("roi_name", ""), (int(x0), int(y0)), cv2.FONT_HERSHEY_SIMPLEX,
                            0.6, self.label_bgr, 1, cv2.LINE_AA)
        return out

    def draw_line_rois(self, img, lines, labels):
        h, w = img.shape[:2]
        out = img.copy()
        for i, ((x1, y1), (x2, y2)) in enumerate(lines):
            if max(x1, y1, x2, y2) < 1.0:
                x1, y1, x2, y2 = x1 * w, y1 * h, x2 * w, y2 * h
            p1, p2 = (int(x1), int(y1)), (int(x2), int(y2))
            cv2.line(out, p1, p2, self.fill_bgr, self.thickness)
            cv2.putText(out, labels[i], ((p1[0] + p2[0]) // 2, (p1[1] + p2[1]) // 2), cv2.FONT_HERSHEY_SIMPLEX,
                        0.6, self.label_bgr, 1, cv2.LINE_AA)
        return out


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


def time_case(funcs, calls, warmup, blocks=3):
    """Median seconds per call of each function.

    Each function runs in blocks of consecutive calls (a warm-up, then
    `calls` timed calls), the steady state of a video loop that uses one
    implementation; the blocks of the functions take turns, so slow drift
    of the machine affects all of them alike.
    """
    samples = {name: [] for name in funcs}
    per_block = max(1, -(-calls // blocks))
    for _ in range(blocks):
        for name, f in funcs.items():
            for _ in range(warmup):
                f()
            for _ in range(per_block):
                t0 = time.perf_counter()
                f()
                samples[name].append(time.perf_counter() - t0)
    return {name: statistics.median(s) for name, s in samples.items()}


def calls_for(width, height, quick):
    pixels = width * height
    if quick:
        return (15, 2) if pixels < 1_000_000 else (9, 2) if pixels < 4_000_000 else (6, 1)
    return (300, 5) if pixels < 1_000_000 else (120, 3) if pixels < 4_000_000 else (45, 2)


# ---------------------------------------------------------------- threads


def thread_throughput(module, n_threads, calls, width, height, repeats, copy_only=False):
    """Frames per second of `n_threads` threads sharing one instance; with
    `copy_only`, of the same threads copying their frames (numpy releases
    the GIL for that), the floor that memory bandwidth sets."""
    drawer = module.VizPolygonDraw()
    if copy_only:
        drawer = type("Copier", (), {"draw_polygon_rois": staticmethod(lambda frame, rois: frame.copy())})
    frames = [make_frame(width, height, seed=100 + i) for i in range(n_threads)]
    barrier = threading.Barrier(n_threads + 1)
    done = threading.Barrier(n_threads + 1)
    errors = []

    def work(frame):
        try:
            drawer.draw_polygon_rois(frame, REGIONS)  # warm-up
            for _ in range(repeats):
                barrier.wait()
                for _ in range(calls):
                    drawer.draw_polygon_rois(frame, REGIONS)
                done.wait()
        except BaseException as exc:  # reported by the main thread
            errors.append(exc)
            barrier.abort()
            done.abort()

    threads = [threading.Thread(target=work, args=(f,)) for f in frames]
    for t in threads:
        t.start()
    rates = []
    for _ in range(repeats):
        barrier.wait()
        t0 = time.perf_counter()
        done.wait()
        rates.append(n_threads * calls / (time.perf_counter() - t0))
    for t in threads:
        t.join()
    if errors:
        raise errors[0]
    return statistics.median(rates)


# ---------------------------------------------------------------- memory

_MEMORY_CHILD = r"""
import ctypes, json, sys, tracemalloc
sys.path[:0] = json.loads(sys.argv[1])
which, width, height = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
import numpy as np
import bench_viz_roi as bench

if which == "module":
    impl = bench.load_module()
else:
    impl = bench.load_model()[0]
drawer = impl.VizPolygonDraw()
drawer.draw_polygon_rois(bench.make_frame(64, 48), bench.REGIONS)  # one-time set-up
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
out = drawer.draw_polygon_rois(frame, bench.REGIONS)
rss_peak = status("VmHWM") - before
del out

# What tracemalloc sees of the same call (Pillow's own image memory is
# allocated outside Python's allocators and is not traced).
tracemalloc.start()
out = drawer.draw_polygon_rois(frame, bench.REGIONS)
del out
traced = tracemalloc.get_traced_memory()[1]
tracemalloc.stop()
print(json.dumps({"rss_peak": rss_peak, "traced_peak": traced}))
"""


def tracemalloc_sees_buffers(n=8 << 20):
    """Whether tracemalloc reports both a bytearray and a numpy array of n bytes."""
    import tracemalloc

    tracemalloc.start()
    try:
        base = tracemalloc.get_traced_memory()[0]
        b = bytearray(n)
        seen_bytearray = tracemalloc.get_traced_memory()[0] - base >= n
        del b
        base = tracemalloc.get_traced_memory()[0]
        a = np.empty(n, np.uint8)
        seen_ndarray = tracemalloc.get_traced_memory()[0] - base >= n
        del a
    finally:
        tracemalloc.stop()
    return seen_bytearray, seen_ndarray


def peak_memory(which, width, height):
    """Peak extra RSS and traced bytes of one call, in a fresh process."""
    paths = [str(ROOT / "bench")] + [p for p in sys.path if p]
    result = subprocess.run(
        [sys.executable, "-c", _MEMORY_CHILD, json.dumps(paths), which, str(width), str(height)],
        capture_output=True, text=True, check=True, env=dict(os.environ),
    )
    return json.loads(result.stdout.strip().splitlines()[-1])


# ---------------------------------------------------------------- main


def fmt_ms(seconds):
    return f"{seconds * 1e3:.2f}"


def make_plot(results, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    cases = list(dict.fromkeys(r["case"] for r in results))
    fig, axes = plt.subplots(1, len(cases), figsize=(5 * len(cases), 4.2), sharey=True)
    for ax, case in zip(np.atleast_1d(axes), cases):
        rows = [r for r in results if r["case"] == case]
        pixels = [r["width"] * r["height"] for r in rows]
        for impl, style in [("module", "o-"), ("model", "s--"), ("opencv", "^-."), ("copy", "x:")]:
            ax.loglog(pixels, [r[impl] * 1e3 for r in rows], style, label=impl)
        ax.set_xticks(pixels)
        ax.set_xticklabels([f"{r['width']}x{r['height']}" for r in rows])
        ax.minorticks_off()
        ax.set_title(case)
        ax.set_xlabel("frame size")
        ax.grid(True, which="major", alpha=0.4)
    np.atleast_1d(axes)[0].set_ylabel("time per frame (ms)")
    np.atleast_1d(axes)[0].legend()
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="short run (under a minute)")
    parser.add_argument("--plot", metavar="PATH", help="write a log-log plot of time per frame (needs matplotlib)")
    args = parser.parse_args(argv)

    module = load_module()
    model, model_origin = load_model()
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    print(f"# viz_roi benchmark{' (quick)' if args.quick else ''}")
    print()
    print(f"- module: {module.__file__}")
    print(f"- model: {model_origin}")
    print(f"- Python {platform.python_version()}, numpy {np.__version__}, OpenCV {cv2.__version__}, "
          f"Pillow {__import__('PIL').__version__}")
    print(f"- machine: {platform.machine()}, {cores} cores available")
    print()

    mod_plain, mod_label = module.VizPolygonDraw(), module.VizPolygonDraw(show_label=True)
    ref_plain, ref_label = model.VizPolygonDraw(), model.VizPolygonDraw(show_label=True)
    cv_args = (mod_plain.default_roi_color, mod_plain.default_outline_color, mod_plain.label_color)
    cv_plain, cv_label = OpenCVDraw(*cv_args), OpenCVDraw(*cv_args, show_label=True)

    cases = [
        ("4 regions, labels off", lambda d, img: d.draw_polygon_rois(img, REGIONS), mod_plain, ref_plain, cv_plain),
        ("4 regions, labels on", lambda d, img: d.draw_polygon_rois(img, REGIONS), mod_label, ref_label, cv_label),
        ("4 lines", lambda d, img: d.draw_line_rois(img, LINES, LINE_LABELS), mod_plain, ref_plain, cv_plain),
    ]

    results = []
    for width, height in RESOLUTIONS:
        frame = make_frame(width, height)
        calls, warmup = calls_for(width, height, args.quick)
        for case, call, mod, ref, ocv in cases:
            out_mod, out_ref = call(mod, frame), call(ref, frame)
            if not (out_mod.shape == out_ref.shape and np.array_equal(out_mod, out_ref)):
                raise SystemExit(f"module and model differ: {case}, {width}x{height}")
            del out_mod, out_ref
            med = time_case(
                {
                    "module": lambda: call(mod, frame),
                    "model": lambda: call(ref, frame),
                    "opencv": lambda: call(ocv, frame),
                    "copy": lambda: frame.copy(),
                },
                calls, warmup,
            )
            results.append({"case": case, "width": width, "height": height, **med})

    print("| case | frame | module (ms) | model (ms) | opencv (ms) | copy (ms) "
          "| model / module | opencv / module | module / copy |")
    print("|---|---|---:|---:|---:|---:|---:|---:|---:|")
    for r in results:
        print(f"| {r['case']} | {r['width']}x{r['height']} | {fmt_ms(r['module'])} | {fmt_ms(r['model'])} "
              f"| {fmt_ms(r['opencv'])} | {fmt_ms(r['copy'])} | {r['model'] / r['module']:.1f}x "
              f"| {r['opencv'] / r['module']:.2f}x | {r['module'] / r['copy']:.2f}x |")
    print()

    # Threads: 1080p, 4 regions, labels off.
    tw, th = 1920, 1080
    calls, repeats = (10, 2) if args.quick else (40, 5)
    counts = [n for n in (1, 2, 4, 8) if n <= max(cores, 1)]
    rates = {n: thread_throughput(module, n, calls, tw, th, repeats) for n in counts}
    copies = {n: thread_throughput(module, n, calls, tw, th, repeats, copy_only=True) for n in counts}
    print(f"Throughput of the module at {tw}x{th}, 4 regions, labels off "
          f"({calls} calls per thread, median of {repeats}), and of frame copies in as many threads:")
    print()
    print("| threads | frames/s | vs 1 thread | copies/s | copies vs 1 thread |")
    print("|---:|---:|---:|---:|---:|")
    for n, rate in rates.items():
        print(f"| {n} | {rate:.0f} | {rate / rates[1]:.2f}x | {copies[n]:.0f} | {copies[n] / copies[1]:.2f}x |")
    print()

    # Memory: one 4K call, 4 regions, labels off.
    mw, mh = 3840, 2160
    seen_b, seen_a = tracemalloc_sees_buffers()
    mem = {which: peak_memory(which, mw, mh) for which in ("module", "model")}
    print(f"Peak extra memory of one {mw}x{mh} call (fresh process; peak RSS after resetting VmHWM):")
    print()
    print("| implementation | peak extra RSS | bytes / pixel | tracemalloc peak | bytes / pixel |")
    print("|---|---:|---:|---:|---:|")
    for which, m in mem.items():
        print(f"| {which} | {m['rss_peak'] / 2**20:.1f} MiB | {m['rss_peak'] / (mw * mh):.2f} "
              f"| {m['traced_peak'] / 2**20:.1f} MiB | {m['traced_peak'] / (mw * mh):.2f} |")
    print()
    print(f"tracemalloc sees a bytearray: {'yes' if seen_b else 'no'}; a numpy array: {'yes' if seen_a else 'no'}; "
          "it does not see Pillow's own image memory, so the RSS figure is the one checked.")
    print()

    def get(case, w, h):
        return next(r for r in results if r["case"] == case and r["width"] == w)

    checks = []
    off = "4 regions, labels off"
    for (w, h), factor in (((1920, 1080), 15), ((3840, 2160), 12), ((640, 480), 3)):
        r = get(off, w, h)
        checks.append((f"{off}, {w}x{h}: model / module >= {factor}", r["model"] / r["module"] >= factor,
                       f"{r['model'] / r['module']:.1f}x"))
    for w, h in ((1920, 1080), (3840, 2160)):
        r = get(off, w, h)
        checks.append((f"{off}, {w}x{h}: faster than opencv", r["opencv"] > r["module"],
                       f"opencv / module {r['opencv'] / r['module']:.2f}x"))
        checks.append((f"{off}, {w}x{h}: module / copy <= 4", r["module"] / r["copy"] <= 4,
                       f"{r['module'] / r['copy']:.2f}x"))
    for n, factor in ((2, 1.5), (4, 2.2)):
        ok = None if n not in rates else rates[n] / rates[1] >= factor
        checks.append((f"1080p throughput, {n} threads >= {factor}x one thread", ok,
                       f"{rates[n] / rates[1]:.2f}x" if n in rates else f"{cores} cores"))
    bpp = mem["module"]["rss_peak"] / (mw * mh)
    checks.append((f"peak extra memory of a {mw}x{mh} call <= 8 bytes/pixel", bpp <= 8, f"{bpp:.2f} bytes/pixel"))
    # The goals of drawing without a full-frame layer.
    for w, h in ((1920, 1080), (3840, 2160)):
        r = get(off, w, h)
        checks.append((f"{off}, {w}x{h}: opencv / module >= 1.5", r["opencv"] / r["module"] >= 1.5,
                       f"{r['opencv'] / r['module']:.2f}x"))
        checks.append((f"{off}, {w}x{h}: module / copy <= 2.5", r["module"] / r["copy"] <= 2.5,
                       f"{r['module'] / r['copy']:.2f}x"))
    r = get(off, 640, 480)
    checks.append((f"{off}, 640x480: opencv / module >= 1.2", r["opencv"] / r["module"] >= 1.2,
                   f"{r['opencv'] / r['module']:.2f}x"))
    for case in ("4 regions, labels on", "4 lines"):
        for w, h in ((1920, 1080), (3840, 2160)):
            r = get(case, w, h)
            checks.append((f"{case}, {w}x{h}: faster than opencv", r["opencv"] > r["module"],
                           f"opencv / module {r['opencv'] / r['module']:.2f}x"))
    for n in counts[1:]:
        checks.append((f"1080p throughput, {n} threads >= {0.8 * n:.1f}x one thread", rates[n] / rates[1] >= 0.8 * n,
                       f"{rates[n] / rates[1]:.2f}x"))
    checks.append((f"peak extra memory of a {mw}x{mh} call <= 4 bytes/pixel", bpp <= 4, f"{bpp:.2f} bytes/pixel"))
    print("Targets:")
    print()
    for name, ok, value in checks:
        verdict = "n/a" if ok is None else "PASS" if ok else "FAIL"
        print(f"- {verdict}: {name} ({value})")

    if args.plot:
        make_plot(results, args.plot)
        print()
        print(f"plot written to {args.plot}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
