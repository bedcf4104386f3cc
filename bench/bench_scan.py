"""Time the C++ scan conversion against Pillow's drawing of the same shapes.

Run from the repository root (needs a C++ compiler; the kernel is built by
tests/native_lib.py, the shipped module is not involved):

    python bench/bench_scan.py

For 640 x 480, 1920 x 1080 and 3840 x 2160 RGBA layers it times drawing
4 filled polygons with outlines (regions of about a tenth of the frame each)
and 4 lines of width 3, with ImageDraw on a layer and with the kernel on a
buffer of the same size, and prints the medians in microseconds.  The shapes
are checked to give the same pixels first.  Both sides draw from Python, so
the kernel's times include a ctypes call per shape.

With the compiled module on the path (``PYTHONPATH=src``), it then times
whole drawing calls of ``VizPolygonDraw`` against the plain pipeline (the
pure-Python model in ``tests/py_viz_roi.py``: Pillow's own drawing of the
same call) in the same process, pixels checked identical first:

* one random self-crossing polygon of 1k, 10k and 100k vertices (pixel
  coordinates over a 1920 x 1080 frame, translucent fill, opaque outline);
* the share of a call that 4 outlines take: 4 zones with an outline of
  their own colour against the same zones whose outline is the fill, at
  640 x 480, 1920 x 1080 and 3840 x 2160.
"""

from __future__ import annotations

import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import ctypes  # noqa: E402
import importlib  # noqa: E402
import types  # noqa: E402

import numpy as np  # noqa: E402
from PIL import Image, ImageDraw  # noqa: E402

import scan_cases as sc  # noqa: E402

FILL, OUTLINE, INK = (0, 128, 255, 96), (0, 128, 255, 255), (255, 64, 0, 255)


def shapes(w, h):
    polys = []
    for i in range(4):
        x0, y0 = int(w * (0.05 + 0.23 * i)), int(h * (0.2 + 0.1 * i))
        polys.append([x0, y0, x0 + int(w * 0.2), y0 + int(h * 0.05), x0 + int(w * 0.17), y0 + int(h * 0.45),
                      x0 + int(w * 0.02), y0 + int(h * 0.4)])
    lines = [[(w * 0.1, h * (0.1 + 0.2 * i)), (w * 0.9, h * (0.15 + 0.2 * i))] for i in range(4)]
    return polys, lines


def median_us(fn, repeat=30):
    fn()
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times) * 1e6


def main() -> int:
    scan = sc.Scan()
    behaviour = sc.installed_behaviour(scan)
    if behaviour < 0:
        print("the installed Pillow is not a verified release of the kernel")
        return 2
    lib = scan.lib
    u8 = ctypes.c_uint8 * 4
    fill, outline, ink = u8(*FILL), u8(*OUTLINE), u8(*INK)
    print(f"{'size':>10} {'case':>9} {'pillow us':>10} {'kernel us':>10}")
    for w, h in [(640, 480), (1920, 1080), (3840, 2160)]:
        polys, lines = shapes(w, h)
        im = Image.new("RGBA", (w, h), sc.BACKGROUND)
        draw = ImageDraw.Draw(im, "RGBA")
        buf = (ctypes.c_uint8 * (4 * w * h)).from_buffer_copy(im.tobytes())
        cpolys = [((ctypes.c_double * len(p))(*map(float, p)), len(p) // 2) for p in polys]

        def pil_polys():
            for p in polys:
                draw.polygon(p, fill=FILL, outline=OUTLINE)

        def scan_polys():
            for xy, n in cpolys:
                lib.scan_polygon(behaviour, xy, n, fill, outline, buf, w, h, 4 * w)

        def pil_lines():
            for xy in lines:
                draw.line(xy, fill=INK, width=3)

        def scan_lines():
            for (x1, y1), (x2, y2) in lines:
                lib.scan_line(behaviour, x1, y1, x2, y2, ink, 3, buf, w, h, 4 * w)

        for pil, kern, name in [(pil_polys, scan_polys, "polygons"), (pil_lines, scan_lines, "lines")]:
            pil()
            kern()
            if im.tobytes() != bytes(buf):
                print(f"{w}x{h} {name}: the kernel's pixels differ from Pillow's")
                return 1
            print(f"{w}x{h:<5} {name:>9} {median_us(pil):10.1f} {median_us(kern):10.1f}")
    return 0


MODULE_NAME = "qelbo_sdk.visualize.viz_roi"
MODEL_PATH = Path(__file__).resolve().parent.parent / "tests" / "py_viz_roi.py"


def load_model():
    """The pure-Python model under the module's name, not entered in sys.modules."""
    model = types.ModuleType(MODULE_NAME)
    model.__file__ = str(MODEL_PATH)
    exec(compile(MODEL_PATH.read_text(), str(MODEL_PATH), "exec"), model.__dict__)
    return model


def median_s(fn, budget=1.0, least=3):
    fn()
    times = []
    start = time.perf_counter()
    while len(times) < least or time.perf_counter() - start < budget:
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def self_crossing(n, w, h, seed=7):
    rng = np.random.default_rng(seed)
    return np.stack([rng.integers(0, w, n), rng.integers(0, h, n)], axis=1).astype(np.float64)


def zones(w, h):
    return [np.array(p, np.float64).reshape(-1, 2) for p in shapes(w, h)[0]]


def module_rows() -> int:
    try:
        module = importlib.import_module(MODULE_NAME)
    except ImportError as exc:
        print(f"(the compiled module is not importable: {exc}; run with PYTHONPATH=src)")
        return 0
    model = load_model()
    fill, outline = (0, 128, 255, 96), (255, 64, 0, 255)
    print()
    print("Whole calls: the module against the plain pipeline (the model), seconds per call, medians.")
    print()
    print(f"{'case':>38} {'frame':>10} {'plain s':>10} {'module s':>10} {'plain / module':>15}")

    def row(name, size, call):
        w, h = size
        frame = np.random.default_rng(1).integers(0, 256, (h, w, 3), dtype=np.uint8)
        a, b = call(module, frame), call(model, frame)
        if not np.array_equal(a, b):
            print(f"{name} {w}x{h}: the module's pixels differ from the plain pipeline's")
            return None
        plain = median_s(lambda: call(model, frame))
        ours = median_s(lambda: call(module, frame))
        print(f"{name:>38} {w:>5}x{h:<4} {plain:10.4f} {ours:10.4f} {plain / ours:14.2f}x")
        return ours

    failed = 0
    hd = (1920, 1080)
    for n in (1_000, 10_000, 100_000):
        rois = [{"polygon": self_crossing(n, *hd)}]

        def crossing(impl, frame, rois=rois):
            return impl.VizPolygonDraw(roi_color=fill, outline_color=outline).draw_polygon_rois(frame, rois)

        failed += row(f"self-crossing polygon, {n} vertices", hd, crossing) is None
    for size in [(640, 480), (1920, 1080), (3840, 2160)]:
        rois = [{"polygon": p} for p in zones(*size)]

        def outlined(impl, frame, rois=rois):
            return impl.VizPolygonDraw(roi_color=fill, outline_color=outline).draw_polygon_rois(frame, rois)

        def plain_fill(impl, frame, rois=rois):
            return impl.VizPolygonDraw(roi_color=fill, outline_color=fill).draw_polygon_rois(frame, rois)

        with_outline = row("4 zones, outlined", size, outlined)
        without = row("4 zones, outline = fill", size, plain_fill)
        if with_outline is None or without is None:
            failed += 1
            continue
        print(f"{'outlines: share of the call':>38} {size[0]:>5}x{size[1]:<4} "
              f"{max(with_outline - without, 0.0) / with_outline:>37.0%}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main() or module_rows())
