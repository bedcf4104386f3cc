// C entry points to the compositing kernels, for tests that load the
// kernels alone (built twice: as shipped, and with VIZ_KERNELS_NO_SIMD).
#include "kernels.h"

extern "C" {

void shim_composite(const unsigned char *layer, unsigned char *frame, unsigned long height,
                    unsigned long width) {
    viz::composite_in_place(layer, frame, height, width);
}

int shim_composite_spans(const viz::Span *spans, unsigned long count, unsigned char *frame,
                         unsigned long width, unsigned long height) {
    return viz::composite_spans(spans, count, frame, width, height);
}

void shim_paint_spans(const viz::Span *spans, unsigned long count, unsigned char *layer,
                      unsigned long width) {
    viz::paint_spans(spans, count, layer, width);
}

void shim_fill(unsigned char *rgba, unsigned long pixels) { viz::fill_transparent_white(rgba, pixels); }

void shim_alpha_composite(unsigned char *dst, unsigned long dst_stride, const unsigned char *src,
                          unsigned long src_stride, unsigned long width, unsigned long height) {
    viz::alpha_composite_box(dst, dst_stride, src, src_stride, width, height);
}
}
