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

// claim_columns over a viz::SpanList that counts `height` rows: `count`
// spans listed (each put with add()), the last `dropped` of them dropped
// again, and `boxes` claims of (left, top, right, bottom) made in turn on
// `layer`.  With `linked` 0 the claims go through the span array instead.
// Returns 0 when memory or the row bound stopped it.
int shim_claim_listed(const viz::Span *spans, unsigned long count, unsigned long dropped, int linked,
                      const int *boxes, unsigned long nboxes, unsigned char *layer, unsigned long width,
                      unsigned long height, viz::Claimed *rows) {
    viz::SpanList list;
    if (!list.count_rows(height, width)) {
        return 0;
    }
    for (unsigned long i = 0; i < count; ++i) {
        list.add(spans[i].y, spans[i].x0, spans[i].x1, spans[i].ink);
    }
    if (list.failed()) {
        return 0;
    }
    list.truncate(count - dropped);
    for (unsigned long b = 0; b < nboxes; ++b) {
        const int *box = boxes + 4 * b;
        const bool ok = linked ? viz::claim_columns(list, layer, width, rows, box[0], box[1], box[2], box[3])
                               : viz::claim_columns(list.data(), list.size(), layer, width, rows, box[0],
                                                    box[1], box[2], box[3]);
        if (!ok) {
            return 0;
        }
    }
    return 1;
}
}
