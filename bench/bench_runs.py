"""Time the drawings whose cost is set by the runs per row, next to a frame copy.

Run from the repository root, with the compiled module on the path:

    PYTHONPATH=src python bench/bench_runs.py

Cases (medians of ms per call; each case also checks its frame against the
pure-Python model in tests/py_viz_roi.py once, outside the timing):

* 4 zones at 1080p and 4K in the command line's default style (a
  translucent fill and an opaque one-pixel outline), and the same zones
  without an outline;
* one outlined zone covering the whole frame at 4K, and without outline;
* 200, 400 and 600 lines of width 1 at 1080p that all cross the same rows, drawn
  by the module and by the model (the plain pipeline: Pillow's drawing on
  its layer, then the composite), and the 400 by Pillow's own ImageDraw.line
  on an RGBA layer (the drawing alone, no compositing);
* frame.copy() at each size.
"""

from __future__ import annotations

import importlib.util
import os
import pathlib
import statistics
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402
from PIL import Image, ImageDraw  # noqa: E402

from qelbo_sdk.visualize.viz_roi import VizPolygonDraw  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parent.parent

ZONES = [
    np.array([[0.04, 0.06], [0.42, 0.05], [0.38, 0.44], [0.06, 0.40]]),
    np.array([[0.55, 0.08], [0.93, 0.12], [0.96, 0.38], [0.74, 0.47], [0.58, 0.36]]),
    np.array([[0.08, 0.58], [0.36, 0.54], [0.44, 0.93], [0.05, 0.90]]),
    np.array([[0.60, 0.62], [0.88, 0.58], [0.83, 0.95], [0.57, 0.86]]),
]
FULL = [np.array([[0.0, 0.0], [0.9999, 0.0], [0.9999, 0.9999], [0.0, 0.9999]])]
FILL, OUTLINE = (0, 200, 0, 90), (0, 255, 0, 255)


def load_model():
    found = importlib.util.spec_from_file_location("py_viz_roi", ROOT / "tests" / "py_viz_roi.py")
    mod = importlib.util.module_from_spec(found)
    found.loader.exec_module(mod)
    return mod


def frame(w, h):
    rng = np.random.default_rng(0)
    return rng.integers(0, 256, (h, w, 3), dtype=np.uint8)


def median_ms(fn, blocks=5, seconds=0.3, least=5):
    """The lowest of `blocks` medians of consecutive calls: other work on a
    busy machine slows some blocks down, rarely all of them."""
    fn()
    medians = []
    for _ in range(blocks):
        times = []
        start = time.perf_counter()
        while len(times) < least or time.perf_counter() - start < seconds:
            t = time.perf_counter()
            fn()
            times.append(time.perf_counter() - t)
        medians.append(statistics.median(times))
    return 1000 * min(medians)


def thin_lines(w, h, n=400):
    # n lines from the left edge to the right edge, all through the middle
    # rows, fanned a few pixels apart: each row there is crossed by all.
    return [((0, h // 2 - 40 + (i % 80)), (w - 1, h // 2 + 40 - (i % 80))) for i in range(n)]


def main():
    model = load_model()
    rows = []

    def case(name, w, h, make, model_make, call):
        img = frame(w, h)
        mod, ref = make(), model_make()
        got, want = call(mod, img), call(ref, img)
        same = np.array_equal(got, want)
        rows.append((name, median_ms(lambda: call(mod, img)), same))

    for w, h in [(1920, 1080), (3840, 2160)]:
        img = frame(w, h)
        rows.append((f"frame.copy() {w}x{h}", median_ms(img.copy), True))
        for label, zones in [("4 zones", ZONES), ("full-frame zone", FULL)]:
            if label == "full-frame zone" and w != 3840:
                continue
            recs = [{"polygon": z} for z in zones]
            for outlined in (True, False):
                style = dict(roi_color=FILL, outline_color=OUTLINE if outlined else FILL)
                case(f"{label} {'outlined' if outlined else 'no outline'} {w}x{h}", w, h,
                     lambda s=style: VizPolygonDraw(**s), lambda s=style: model.VizPolygonDraw(**s),
                     lambda d, im, r=recs: d.draw_polygon_rois(im, r))

    w, h = 1920, 1080
    style = dict(roi_color=(255, 64, 0, 255), outline_thickness=1)
    # 400 and 600 lines crowd their rows beyond the bound of runs per row
    # (240 at this width): the module draws the lines after it on the layer
    for n in (200, 400, 600):
        many, none = thin_lines(w, h, n), [""] * n
        case(f"{n} thin lines {w}x{h}", w, h, lambda: VizPolygonDraw(**style),
             lambda: model.VizPolygonDraw(**style), lambda d, im, m=many, e=none: d.draw_line_rois(im, m, e))
        ref, img = model.VizPolygonDraw(**style), frame(w, h)
        rows.append((f"model, {n} thin lines {w}x{h}",
                     median_ms(lambda m=many, e=none: ref.draw_line_rois(img, m, e)), True))
    lines = thin_lines(w, h)

    layer = Image.new("RGBA", (w, h), (255, 255, 255, 0))
    draw = ImageDraw.Draw(layer, "RGBA")

    def pillow_lines():
        for p, q in lines:
            draw.line([p, q], fill=(255, 64, 0, 255), width=1)

    rows.append((f"Pillow's own 400 thin lines {w}x{h} (drawing)", median_ms(pillow_lines), True))

    for name, ms, same in rows:
        print(f"{name:44s} {ms:9.3f} ms{'' if same else '   PIXELS DIFFER FROM THE MODEL'}")


if __name__ == "__main__":
    main()
