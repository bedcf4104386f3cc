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
"""

from __future__ import annotations

import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import ctypes  # noqa: E402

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


if __name__ == "__main__":
    sys.exit(main())
