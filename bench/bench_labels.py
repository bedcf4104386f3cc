"""Benchmark of the labels: kept (cached) against rendered afresh.

Run from the repository root, with the package installed (or
``PYTHONPATH=src`` and the compiled module built):

    python bench/bench_labels.py            # full run
    python bench/bench_labels.py --quick    # short run

It measures, in one process and on 1920 x 1080 frames, what one label
costs after the first frame, with the labels kept by ``utils.put_text``
and with every label rendered afresh (``utils._put_text_uncached``, the
same drawing without the cache):

* put_text: one label on a 1080p Pillow layer, per call (there Pillow
  blends the label);
* zones, lines: each ``put_text`` call that ``draw_polygon_rois`` (four
  labelled zones) and ``draw_line_rois`` (four labelled lines) make, timed
  around the call (a timed wrapper in place of ``put_text`` makes the
  module treat the labels as the caller's: they draw on a whole layer,
  blended by Pillow);
* frame difference: what a label adds to a module call, with everything
  the module does for it -- four labelled zones against the same zones
  with labels off, four labelled lines against the same lines with empty
  labels, per label -- the figure that the goal is about.

Each measurement runs in blocks of consecutive calls after a warm-up
frame; the blocks of the cases take turns, and medians are reported in
microseconds. The last line says whether each label costs at most 20 us
after the first frame in the module's calls (the frame differences).
"""

from __future__ import annotations

import argparse
import os
import platform
import statistics
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import PIL  # noqa: E402
from PIL import Image, ImageDraw  # noqa: E402

from qelbo_sdk.visualize import utils  # noqa: E402
from qelbo_sdk.visualize.viz_roi import VizPolygonDraw  # noqa: E402

WIDTH, HEIGHT = 1920, 1080
GOAL_US = 20.0
NAMES = ["Zone 7", "Café Süd", "Зона въезда", "north gate"]
ZONES = [
    [[0.05, 0.10], [0.30, 0.08], [0.28, 0.40], [0.07, 0.38]],
    [[0.55, 0.12], [0.90, 0.15], [0.85, 0.45], [0.60, 0.40]],
    [[0.10, 0.55], [0.40, 0.60], [0.35, 0.92], [0.08, 0.90]],
    [[0.55, 0.60], [0.92, 0.58], [0.95, 0.95], [0.50, 0.90]],
]
LINES = [((100 + 400 * i, 200), (400 + 400 * i, 260)) for i in range(4)]


def block_time(fn, calls):
    """Seconds per call over ``calls`` consecutive calls."""
    start = time.perf_counter()
    for _ in range(calls):
        fn()
    return (time.perf_counter() - start) / calls


def medians(cases, blocks, calls, before=None):
    """Median seconds per call of each case, blocks taking turns.

    ``before`` runs after the first call of every case.
    """
    for fn in cases.values():  # the first frame: fonts and labels are made here
        fn()
    if before is not None:
        before()
    samples = {name: [] for name in cases}
    for _ in range(blocks):
        for name, fn in cases.items():
            samples[name].append(block_time(fn, calls))
    return {name: statistics.median(s) for name, s in samples.items()}


def with_put_text(put_text, fn, durations=None):
    """``fn`` run with ``utils.put_text`` replaced by ``put_text``.

    With ``durations``, each label's time is appended to it.
    """
    clock = time.perf_counter

    def timed(**kwargs):
        start = clock()
        put_text(**kwargs)
        durations.append(clock() - start)

    def run():
        saved = utils.put_text
        utils.put_text = put_text if durations is None else timed
        try:
            fn()
        finally:
            utils.put_text = saved

    return run


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a short run")
    args = parser.parse_args()
    blocks, calls = (5, 10) if args.quick else (15, 30)

    rng = np.random.default_rng(1)
    frame = rng.integers(0, 256, (HEIGHT, WIDTH, 3), dtype=np.uint8)
    viz = VizPolygonDraw(show_label=True)
    quiet = VizPolygonDraw(show_label=False)
    rois = [{"polygon": np.array(z), "roi_name": n} for z, n in zip(ZONES, NAMES)]
    font = viz.default_font
    print(f"Python {platform.python_version()}, Pillow {PIL.__version__}, label face {font.getname()[0]!r} "
          f"size {font.size}, {WIDTH} x {HEIGHT}, medians of {blocks} blocks of {calls} calls")

    # put_text alone, on a layer as the module makes it.
    layer = Image.new("RGBA", (WIDTH, HEIGHT), (255, 255, 255, 0))
    draw = ImageDraw.Draw(layer, "RGBA")

    def one_label(put_text, text):
        return lambda: put_text(draw=draw, font=font, pos=(960.25, 540.5), large_padding=True, text=text,
                                text_color=viz.label_color, show_shadow=True, show_bg=False)

    cases = {}
    for text in NAMES:
        cases[("put_text", text, "cached")] = one_label(utils.put_text, text)
        cases[("put_text", text, "uncached")] = one_label(utils._put_text_uncached, text)
    polygons = lambda: viz.draw_polygon_rois(frame, rois)  # noqa: E731
    lines = lambda: viz.draw_line_rois(frame, LINES, NAMES)  # noqa: E731
    labels = {}
    for route, put_text in (("cached", utils.put_text), ("uncached", utils._put_text_uncached)):
        for what, fn in (("zones", polygons), ("lines", lines)):
            labels[(what, route)] = []
            cases[(what, route)] = with_put_text(put_text, fn, labels[(what, route)])
    cases[("frame", "labels off")] = lambda: quiet.draw_polygon_rois(frame, rois)
    cases[("frame", "cached")] = polygons
    cases[("frame", "uncached")] = with_put_text(utils._put_text_uncached, polygons)
    # Lines always label; empty label texts draw nothing.
    cases[("line frame", "empty labels")] = lambda: viz.draw_line_rois(frame, LINES, [""] * len(LINES))
    cases[("line frame", "cached")] = lines
    cases[("line frame", "uncached")] = with_put_text(utils._put_text_uncached, lines)
    result = medians(cases, blocks, calls, before=lambda: [d.clear() for d in labels.values()])

    us = 1e6
    rows = []
    for text in NAMES:
        cached, fresh = result[("put_text", text, "cached")] * us, result[("put_text", text, "uncached")] * us
        rows.append((f"put_text {text!r}", cached, fresh))
    for what in ("zones", "lines"):
        cached = statistics.median(labels[(what, "cached")]) * us
        fresh = statistics.median(labels[(what, "uncached")]) * us
        rows.append((f"{what}: each label in the module", cached, fresh))
    # What a label adds to a module call, all of the module's own work for
    # it included: the labelled frame against the same frame without labels.
    goal_rows = []
    for what, frame_case, quiet_case, count in (("zones", "frame", "labels off", len(rois)),
                                               ("lines", "line frame", "empty labels", len(LINES))):
        quiet_us = result[(frame_case, quiet_case)] * us
        goal_rows.append((f"{what}: each label, frame difference",
                          (result[(frame_case, "cached")] * us - quiet_us) / count,
                          (result[(frame_case, "uncached")] * us - quiet_us) / count))
    rows += goal_rows
    rows.append(("frame: 4 labelled zones", result[("frame", "cached")] * us, result[("frame", "uncached")] * us))

    print(f"{'case':38} {'cached us':>10} {'uncached us':>12} {'speed-up':>9}")
    for name, cached, fresh in rows:
        print(f"{name:38} {cached:10.1f} {fresh:12.1f} {fresh / cached:8.1f}x")
    print(f"{'frame: 4 zones, labels off':38} {result[('frame', 'labels off')] * us:10.1f}")
    worst = max(cached for _, cached, _ in goal_rows)
    met = "met" if worst <= GOAL_US else "NOT met"
    print(f"goal: at most {GOAL_US:.0f} us per label after the first frame, in the module's calls: {met} "
          f"(worst {worst:.1f} us)")


if __name__ == "__main__":
    main()
