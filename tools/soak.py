#!/usr/bin/env python3
"""Soak run of qelbo_sdk.visualize.viz_roi: many calls, memory must stay flat.

Makes `--calls` calls (construction, draw_polygon_rois, draw_line_rois,
_draw_polygon_; valid ones and ones that raise) on small frames and checks:

* the process's resident memory (RSS, /proc/self/statm) does not grow after
  the warm-up: the least-squares slope of RSS over the calls after warm-up,
  in bytes per 10,000 calls, must not exceed `--limit-kib` KiB;
* the interpreter's allocated memory blocks (sys.getallocatedblocks, which
  counts every live object of the small-object allocator) grow after the
  warm-up by at most `--block-limit` blocks per 10,000 calls (least-squares
  slope).  Caches of Pillow and the interpreter settle slowly and add a few
  blocks; one object leaked by one call kind of the table adds hundreds;
* sys.getrefcount of every object passed in (frames, records, vertex arrays,
  colours, fonts, labels, contexts, the instances) is the same after the run
  as before it.  Objects that the interpreter shares process-wide (None,
  booleans, small integers, one-character strings) are left out: their
  counts move with everything else that runs.

Prints one line per `--every` calls and a summary; exits with status 1 on
failure.

    tools/soak.py                          # 200,000 mixed calls
    tools/soak.py --mode construct --calls 100000
    PYTHONPATH=src tools/soak.py --calls 20000

Modes: mixed (everything), construct (half of the constructions raise),
polygons, lines, primitive (one drawing method, a third of the calls raise).
"""

import argparse
import gc
import os
import sys
import warnings

import numpy as np
from PIL import Image, ImageDraw

from qelbo_sdk.visualize import utils
from qelbo_sdk.visualize.viz_roi import VizPolygonDraw

PAGE = os.sysconf("SC_PAGE_SIZE")


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


class Inputs:
    """Every object handed to the module, kept so that its refcount can be read."""

    def __init__(self):
        rng = np.random.default_rng(11)
        self.frame = rng.integers(0, 256, (16, 24, 3), dtype=np.uint8)
        self.frame_view = rng.integers(0, 256, (20, 30, 4), dtype=np.uint8)[2:18, ::-1, :3][:, :24]
        self.frame_ro = self.frame.copy()
        self.frame_ro.flags.writeable = False
        self.frame_float = self.frame.astype(np.float32)  # the plain pipeline
        self.frame_gray = self.frame[:, :, :2].copy()  # two channels: rejected by OpenCV
        self.frame_flat = self.frame.reshape(-1)  # rejected by the shape unpacking

        self.norm_polygon = np.array([[0.1, 0.1], [0.8, 0.2], [0.6, 0.9], [0.2, 0.7]])
        self.pixel_polygon = np.array([[2, 3], [20, 1], [22, 14], [4, 12]])
        self.empty_polygon = np.zeros((0, 2))
        self.name = "zone"
        self.rois = [
            {"polygon": self.norm_polygon, "roi_name": self.name},
            {"polygon": self.pixel_polygon},
        ]
        self.rois_missing = [{"polygon": self.pixel_polygon}, {"roi_name": self.name}]
        self.rois_empty = [{"polygon": self.empty_polygon, "roi_name": self.name}]

        self.lines = [((0.1, 0.2), (0.9, 0.7)), ((3, 4), (20, 13)), ((0, 0), (1, 1))]
        self.lines_bad = [((1, 2), (3, 4, 5))]
        self.lines_nan = [((float("nan"), 2.0), (3.0, 4.0))]
        self.labels = ["a", None, 7]
        self.label_text = "lbl"

        self.fill = (200, 30, 40, 120)
        self.outline = (10, 250, 10, 255)
        self.label_colour = (255, 255, 0, 255)
        self.bad_colour = "not a colour"
        self.short_colour = (1, 2, 3)
        self.font = utils.init_font(font_size=11)

        self.layer = Image.new("RGBA", (24, 16), (255, 255, 255, 0))
        self.context = ImageDraw.Draw(self.layer, "RGBA")
        self.xy = [1, 1, 20, 2, 12, 14]
        self.ambiguous = np.array([1, 2])

        self.viz = VizPolygonDraw(roi_color=self.fill, show_label=True, label_size=12)
        self.viz_plain = VizPolygonDraw()

    def objects(self):
        found = dict(vars(self))
        for name, value in vars(self).items():
            if isinstance(value, list):
                found.update({f"{name}[{i}]": item for i, item in enumerate(value)})
        return {name: value for name, value in found.items() if not shared(value)}


def shared(value):
    """Whether the interpreter hands out this one object to all its users."""
    return (
        value is None
        or type(value) is bool
        or (type(value) is int and -5 <= value <= 256)
        or (type(value) is str and len(value) <= 1)
    )


def call_table(o):
    """(name, callable, expected exception or None); the callables close over `o`."""
    construct = [
        ("ctor", lambda: VizPolygonDraw(roi_color=o.fill, show_label=True, label_size=12), None),
        ("ctor outline rule", lambda: VizPolygonDraw(roi_color=o.fill, outline_color=None), None),
        ("ctor label colour", lambda: VizPolygonDraw(True, o.fill, o.outline, 3, False, 14, o.label_colour), None),
        ("ctor short colour", lambda: VizPolygonDraw(roi_color=o.short_colour, outline_color=None), IndexError),
        ("ctor bad size", lambda: VizPolygonDraw(label_size=None), TypeError),
        ("ctor bad colour", lambda: VizPolygonDraw(roi_color=o.bad_colour), ValueError),
    ]
    polygons = [
        ("polygons", lambda: o.viz.draw_polygon_rois(o.frame, o.rois), None),
        ("polygons view", lambda: o.viz.draw_polygon_rois(o.frame_view, o.rois, o.fill, o.outline), None),
        ("polygons float frame", lambda: o.viz_plain.draw_polygon_rois(o.frame_float, o.rois), Exception),
        ("polygons missing key", lambda: o.viz.draw_polygon_rois(o.frame_ro, o.rois_missing), KeyError),
        ("polygons empty", lambda: o.viz.draw_polygon_rois(o.frame, o.rois_empty), ValueError),
        ("polygons gray frame", lambda: o.viz.draw_polygon_rois(o.frame_gray, o.rois), Exception),
    ]
    lines = [
        ("lines", lambda: o.viz.draw_line_rois(o.frame, o.lines, o.labels), None),
        ("lines overrides", lambda: o.viz.draw_line_rois(o.frame_ro, o.lines, None, o.font, o.label_colour, o.fill, 3), None),
        ("lines view", lambda: o.viz_plain.draw_line_rois(o.frame_view, o.lines, o.labels), None),
        ("lines bad record", lambda: o.viz.draw_line_rois(o.frame, o.lines_bad, o.labels), ValueError),
        ("lines nan", lambda: o.viz.draw_line_rois(o.frame, o.lines_nan, None), ValueError),
        ("lines flat frame", lambda: o.viz.draw_line_rois(o.frame_flat, o.lines, None), ValueError),
    ]
    primitive = [
        ("primitive", lambda: o.viz._draw_polygon_(o.context, o.xy), None),
        ("primitive colours", lambda: o.viz._draw_polygon_(o.context, o.xy, o.outline, True, o.fill), None),
        ("primitive no fill", lambda: o.viz._draw_polygon_(o.context, o.xy, None, False, o.fill), None),
        ("primitive no fill 2", lambda: o.viz_plain._draw_polygon_(draw=o.context, polygon=o.xy, fill=0), None),
        ("primitive ambiguous fill", lambda: o.viz._draw_polygon_(o.context, o.xy, fill=o.ambiguous), ValueError),
        ("primitive no context", lambda: o.viz._draw_polygon_(o.label_text, o.xy), AttributeError),
    ]
    return {
        "construct": construct,
        "polygons": polygons,
        "lines": lines,
        "primitive": primitive,
        "mixed": construct + polygons + lines + primitive,
    }


def run_call(name, fn, expected):
    if expected is None:
        fn()
        return
    try:
        fn()
    except expected:
        return
    raise AssertionError(f"{name}: expected {expected.__name__}, nothing was raised")


def slope_per(xs, ys, per):
    n = len(xs)
    if n < 2:
        return 0.0
    mx, my = sum(xs) / n, sum(ys) / n
    sxx = sum((x - mx) ** 2 for x in xs)
    sxy = sum((x - mx) * (y - my) for x, y in zip(xs, ys))
    return sxy / sxx * per if sxx else 0.0


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=200_000)
    parser.add_argument("--mode", choices=["mixed", "construct", "polygons", "lines", "primitive"], default="mixed")
    parser.add_argument("--every", type=int, default=10_000, help="calls per sample and report line")
    # Pillow's text rendering (FreeType) keeps adding small blocks for the
    # first hundred thousand or so labels drawn, then stays flat; half of
    # the calls is the warm-up so that the slope measures what comes after.
    parser.add_argument("--warmup", type=float, default=0.5, help="share of the calls before the first counted sample")
    parser.add_argument("--limit-kib", type=float, default=1.0, help="allowed RSS growth, KiB per 10,000 calls")
    parser.add_argument("--block-limit", type=float, default=50.0,
                        help="allowed growth of allocated blocks per 10,000 calls")
    parser.add_argument("--no-rss-limit", action="store_true", help="report RSS growth without failing on it")
    args = parser.parse_args(argv)

    sys.stdout.reconfigure(line_buffering=True)
    every = max(1, min(args.every, args.calls // 4 or 1))
    inputs = Inputs()
    table = call_table(inputs)[args.mode]
    objects = inputs.objects()
    gc.collect()
    before = {name: sys.getrefcount(value) for name, value in objects.items()}

    warmup_calls = int(args.calls * args.warmup)
    samples, blocks = [], []
    failures = []
    warnings.simplefilter("ignore")
    print(f"soak: mode {args.mode}, {args.calls} calls, {len(table)} call kinds, sample every {every}")
    done = 0
    while done < args.calls:
        batch = min(every, args.calls - done)
        for i in range(done, done + batch):
            name, fn, expected = table[i % len(table)]
            run_call(name, fn, expected)
        done += batch
        gc.collect()
        rss, nblocks = rss_bytes(), sys.getallocatedblocks()
        counted = done > warmup_calls
        if counted:
            samples.append((done, rss))
            blocks.append(nblocks)
        print(f"  {done:>8} calls  rss {rss / 1024:10.1f} KiB  blocks {nblocks:>8}" + ("" if counted else "  (warm-up)"))

    xs = [x for x, _ in samples]
    growth = slope_per(xs, [y for _, y in samples], 10_000)
    total = samples[-1][1] - samples[0][1] if samples else 0
    print(f"soak: RSS growth after warm-up {growth / 1024:+.3f} KiB per 10,000 calls "
          f"({total / 1024:+.1f} KiB from {samples[0][0] if samples else 0} to {done} calls)")
    if growth > args.limit_kib * 1024:
        message = f"RSS grows by {growth / 1024:.3f} KiB per 10,000 calls (limit {args.limit_kib} KiB)"
        if args.no_rss_limit:
            print(f"soak: note: {message}; not enforced")
        else:
            failures.append(message)
    if blocks:
        block_slope = slope_per(xs, blocks, 10_000)
        print(f"soak: allocated blocks after warm-up {block_slope:+.1f} per 10,000 calls "
              f"({blocks[-1] - blocks[0]:+d} in all)")
        if block_slope > args.block_limit:
            failures.append(f"allocated blocks grow by {block_slope:.1f} per 10,000 calls (limit {args.block_limit})")

    table = None
    gc.collect()
    after = {name: sys.getrefcount(value) for name, value in objects.items()}
    changed = {name: (before[name], after[name]) for name in objects if before[name] != after[name]}
    if changed:
        failures.append(f"reference counts changed (before, after): {changed}")
    else:
        print(f"soak: reference counts of {len(objects)} inputs unchanged")

    for failure in failures:
        print(f"soak: FAIL: {failure}")
    print("soak: " + ("FAILED" if failures else "ok"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
