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

// The frame at `base` (rows, pixels and channels that many bytes apart)
// copied into `out`, packed.
void shim_copy_frame(const unsigned char *base, long row, long pixel, long channel, unsigned long height,
                     unsigned long width, unsigned char *out) {
    viz::copy_frame_pixels(viz::FrameRows{base, row, pixel, channel}, height, width, out);
}

void shim_alpha_composite(unsigned char *dst, unsigned long dst_stride, const unsigned char *src,
                          unsigned long src_stride, unsigned long width, unsigned long height) {
    viz::alpha_composite_box(dst, dst_stride, src, src_stride, width, height);
}

// `count` spans and `nlabels` label patches, given as (x0, y0, x1, y1,
// order) each, whose pixels are those of `patches` (an RGBA image of the
// layer's size) at the same place: with `whole` 1 painted in order on
// `layer` (transparent white first) and composited from it, else
// composited straight onto `frame`.  0 when memory stopped it.
int shim_composite_labelled(const viz::Span *spans, unsigned long count, const int *boxes,
                            unsigned long nlabels, const unsigned char *patches, unsigned char *layer,
                            unsigned char *frame, unsigned long width, unsigned long height, int whole) {
    viz::LabelList labels;
    for (unsigned long i = 0; i < nlabels; ++i) {
        const int *b = boxes + 5 * i;
        const viz::LabelPatch patch{b[0], b[1], b[2], b[3], patches + 4 * (width * b[1] + b[0]), 4 * width,
                                    static_cast<std::size_t>(b[4])};
        if (!labels.add(patch)) {
            return 0;
        }
    }
    if (whole) {
        viz::fill_transparent_white(layer, width * height);
        viz::paint_in_order(spans, count, labels.data(), labels.size(), layer, width);
        viz::composite_in_place(layer, frame, height, width);
        return 1;
    }
    return viz::composite_spans(spans, count, frame, width, height, labels.data(), labels.size());
}
}
