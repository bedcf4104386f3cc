"""Time the label composite kernel alone: Pillow's alpha_composite of kept label patches.

Run from the repository root (needs a C++ compiler; the kernels are built by
tests/native_lib.py, the shipped module is not involved):

    python bench/bench_label_rows.py            # full run
    python bench/bench_label_rows.py --quick    # short run

The kernels are built twice, as the module builds them (AVX2 where the CPU
has it, NEON on aarch64) and with VIZ_KERNELS_NO_SIMD (the portable code),
and each composites the label patches that the package's label drawing keeps
("zone 1" .. "zone 256" in the default face, size and colour, with their
outline, as in bench_viz_roi.py's labelled zones) over destinations of
three kinds:

* fill: the zones' translucent fill (0, 200, 0, 90) under the whole label,
  what the closing's row buffer holds inside a zone;
* clear: transparent white, the row buffer outside every zone (each source
  pixel is the result);
* random: random pixels (every alpha pair reached).

The patches are composited one row per kernel call, as the closing
composites them, all 256 in one call from Python, over boxes stacked one
under the other in a destination as wide as the widest patch; medians of
microseconds per label.  The two builds are checked to give Pillow's bytes
first, and Pillow's own alpha_composite of the whole stack is timed for
scale.
"""

from __future__ import annotations

import argparse
import ctypes
import os
import platform
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "src"))

import numpy as np  # noqa: E402
from PIL import Image, ImageDraw  # noqa: E402

import native_lib  # noqa: E402
from qelbo_sdk.visualize import utils  # noqa: E402

FILL = (0, 200, 0, 90)


SHIM = Path(__file__).resolve().parent / "native" / "label_rows_shim.cpp"


def build(defines):
    lib = native_lib.load(["kernels.cpp", "runs.cpp"], str(SHIM), defines=defines)
    lib.shim_composite_patches.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p] + \
        [ctypes.c_void_p] * 4 + [ctypes.c_ulong]
    return lib


def label_patches(n):
    """The kept patches of "zone 1" .. "zone n", each as an (h, w, 4) array."""
    font = utils.init_font()
    layer = Image.new("RGBA", (8, 8), (255, 255, 255, 0))
    draw = ImageDraw.Draw(layer, "RGBA")
    patches = []
    for i in range(n):
        _, _, _, w, h, _, data = utils._render(draw, font, f"zone {i + 1}", draw.fontmode, True,
                                               utils.DEFAULT_LABEL_COLOR)
        patches.append(np.frombuffer(data, np.uint8).reshape(h, w, 4))
    return patches


def stacked(patches):
    """The patches one under the other, in a box as wide as the widest (transparent padding)."""
    width = max(p.shape[1] for p in patches)
    box = np.zeros((sum(p.shape[0] for p in patches), width, 4), np.uint8)
    y = 0
    for p in patches:
        box[y : y + p.shape[0], : p.shape[1]] = p
        y += p.shape[0]
    return box


def destinations(shape, rng):
    fill = np.empty(shape, np.uint8)
    fill[...] = FILL
    clear = np.empty(shape, np.uint8)
    clear[...] = (255, 255, 255, 0)
    return {"fill": fill, "clear": clear, "random": rng.integers(0, 256, shape, dtype=np.uint8)}


class Patches:
    """The patches' pixels one after the other, and where each goes in the stack."""

    def __init__(self, patches, stack_width):
        self.data = np.concatenate([p.reshape(-1) for p in patches])
        sizes = [p.size for p in patches]
        rows = np.cumsum([0] + [p.shape[0] for p in patches])[:-1]
        self.arrays = [np.array(a, np.uint64) for a in (
            np.cumsum([0] + sizes)[:-1], rows * 4 * stack_width, [p.shape[1] for p in patches],
            [p.shape[0] for p in patches])]
        self.stride = 4 * stack_width
        self.count = len(patches)

    def composite(self, lib, out):
        lib.shim_composite_patches(out.ctypes.data, self.stride, self.data.ctypes.data,
                                   *(a.ctypes.data for a in self.arrays), self.count)


def composite(lib, patches, dst):
    out = dst.copy()
    patches.composite(lib, out)
    return out


def median_us(fn, dst, blocks, calls, labels):
    """Median over ``blocks`` of microseconds per label of ``fn(out)``, each call on a fresh copy of ``dst``."""
    samples = []
    for _ in range(blocks):
        copies = [dst.copy() for _ in range(calls)]
        start = time.perf_counter()
        for out in copies:
            fn(out)
        samples.append((time.perf_counter() - start) / calls / labels * 1e6)
    return statistics.median(samples)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a short run")
    args = parser.parse_args()
    blocks, calls = (5, 5) if args.quick else (15, 20)

    builds = {"shipped": build(()), "portable": build(("VIZ_KERNELS_NO_SIMD",))}
    patches = label_patches(256)
    src = stacked(patches)
    h, w = src.shape[:2]
    widths = sorted(p.shape[1] for p in patches)
    alpha = np.concatenate([p[..., 3].reshape(-1) for p in patches])
    opaque, clear = np.mean(alpha == 255), np.mean(alpha == 0)
    print(f"Python {platform.python_version()}, {platform.machine()}, load average "
          f"{' / '.join(f'{v:.2f}' for v in os.getloadavg())}; 256 label patches, "
          f"{sum(p.shape[1] * p.shape[0] for p in patches) / 256:.0f} pixels each on average "
          f"({widths[0]}-{widths[-1]} wide, {clear:.0%} transparent, {opaque:.0%} opaque); "
          f"medians of {blocks} blocks of {calls} calls")

    listed = Patches(patches, w)
    dsts = destinations(src.shape, np.random.default_rng(0))
    for name, dst in dsts.items():
        outs = [composite(lib, listed, dst) for lib in builds.values()]
        expected = np.asarray(Image.alpha_composite(Image.fromarray(dst, "RGBA"), Image.fromarray(src, "RGBA")))
        if not all(np.array_equal(o, expected) for o in outs):
            raise SystemExit(f"{name}: the builds differ from Pillow's alpha_composite")

    src_image = Image.fromarray(src, "RGBA")
    print(f"{'destination':12} {'shipped us':>11} {'portable us':>12} {'Pillow us':>10} {'shipped / portable':>19}")
    for name, dst in dsts.items():
        times = {}
        for build_name, lib in builds.items():
            times[build_name] = median_us(lambda out, lib=lib: listed.composite(lib, out), dst, blocks, calls, 256)
        dst_image = Image.fromarray(dst, "RGBA")
        times["pillow"] = median_us(lambda out: Image.alpha_composite(dst_image, src_image), dst, blocks, calls, 256)
        print(f"{name:12} {times['shipped']:11.3f} {times['portable']:12.3f} {times['pillow']:10.3f} "
              f"{times['shipped'] / times['portable']:18.2f}x")


if __name__ == "__main__":
    main()
