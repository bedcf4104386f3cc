// A C entry point for bench/bench_label_rows.py: many label patches
// composited in one call, each at its own width, so that the time of a
// ctypes call is not part of the figures.
#include "kernels.h"

extern "C" {

// Patch i: `widths[i]` x `heights[i]` pixels at `src + offsets[i]` (rows
// 4 * widths[i] bytes apart), over the box of the same size at
// `dst + dst_offsets[i]` (rows `dst_stride` bytes apart), one row per call
// as the closing composites them.
void shim_composite_patches(unsigned char *dst, unsigned long dst_stride, const unsigned char *src,
                            const unsigned long *offsets, const unsigned long *dst_offsets,
                            const unsigned long *widths, const unsigned long *heights, unsigned long n) {
    for (unsigned long i = 0; i < n; ++i) {
        for (unsigned long y = 0; y < heights[i]; ++y) {
            viz::alpha_composite_box(dst + dst_offsets[i] + y * dst_stride, 0, src + offsets[i] + 4 * widths[i] * y,
                                     0, widths[i], 1);
        }
    }
}
}
