// C entry points to the compositing kernels, for tests that load the
// kernels alone (built twice: as shipped, and with VIZ_KERNELS_NO_SIMD).
#include "kernels.h"

extern "C" {

void shim_composite(const unsigned char *layer, unsigned char *frame, unsigned long width,
                    unsigned long x0, unsigned long x1, unsigned long y0, unsigned long y1) {
    viz::composite_in_place(layer, frame, width, x0, x1, y0, y1);
}

int shim_composite_spans(const viz::Span *spans, unsigned long count, unsigned char *frame,
                         unsigned long width, unsigned long height) {
    return viz::composite_spans(spans, count, frame, width, height);
}

void shim_paint_spans(const viz::Span *spans, unsigned long count, unsigned char *layer,
                      unsigned long width) {
    viz::paint_spans(spans, count, layer, width);
}

void shim_whiten(unsigned char *rgba, unsigned long pixels) { viz::whiten_blank(rgba, pixels); }
}
