// Pixel kernels of the fused compositing path.  Pure C++: no Python object
// is touched, so callers run them with the GIL released.
#pragma once

#include "span.h"

#include <cstddef>
#include <cstdint>

namespace viz {

// A frame's pixels as its buffer lays them out: rows, pixels and channels
// `row`, `pixel` and `channel` bytes apart (any sign), blue-green-red.
struct FrameRows {
    const std::uint8_t *base;
    std::ptrdiff_t row, pixel, channel;
};

// The `height` rows of `width` pixels of `frame` into `out` (3 bytes a
// pixel, packed, row after row).
void copy_frame_pixels(const FrameRows &frame, std::size_t height, std::size_t width,
                       std::uint8_t *out) noexcept;

// Pillow's alpha_composite of the RGBA box `src` (rows `src_stride` bytes
// apart) over the RGBA box `dst` (rows `dst_stride` bytes apart), `width`
// x `height` pixels, written back into `dst`: its integer arithmetic, so
// the same bytes for every pair of pixels.
void alpha_composite_box(std::uint8_t *dst, std::size_t dst_stride, const std::uint8_t *src,
                         std::size_t src_stride, std::size_t width, std::size_t height) noexcept;

// Fills `pixels` RGBA pixels with (255, 255, 255, 0): white, transparent.
void fill_transparent_white(std::uint8_t *rgba, std::size_t pixels) noexcept;

// The RGBA layer (H x W x 4, C-contiguous, red-green-blue-alpha)
// composited in place over the opaque frame `frame_out` (H x W x 3,
// C-contiguous, blue-green-red), with the same integer rounding as Pillow's
// alpha_composite over an opaque base: per channel
// round_half_up((layer * a + frame * (255 - a)) / 255).  Only pixels under a
// layer pixel with a non-zero alpha are written.
void composite_in_place(const std::uint8_t *layer, std::uint8_t *frame_out, std::size_t height,
                        std::size_t width) noexcept;

// Draws `count` spans, in order, onto the RGBA layer (rows of `width`
// pixels, C-contiguous): each replaces the pixels it covers.
void paint_spans(const Span *spans, std::size_t count, std::uint8_t *layer,
                 std::size_t width) noexcept;

// A label patch composited over the RGBA layer (rows of `width` pixels,
// C-contiguous) as Pillow's alpha_composite does (alpha_composite_box).
void composite_label(const LabelPatch &label, std::uint8_t *layer, std::size_t width) noexcept;

// Draws `count` spans and `labels` patches onto the RGBA layer (rows of
// `width` pixels, C-contiguous) in their drawing order: each span replaces
// the pixels it covers, each patch is composited over them as Pillow's
// alpha_composite does (alpha_composite_box).
void paint_in_order(const Span *spans, std::size_t count, const LabelPatch *labels,
                    std::size_t label_count, std::uint8_t *layer, std::size_t width) noexcept;

// What composite_in_place gives for a layer that is transparent white but
// for `count` spans and `label_count` label patches drawn on it in order
// (paint_in_order), without the layer: row by row, the spans of a row are
// resolved into disjoint runs of one ink (later spans replace earlier ones;
// O(k log k) for a row of k spans) and each run is blended onto `frame_out`
// (rows of `width` pixels, `height` rows).  Where labels cross a row, the
// columns of each group of overlapping labels are drawn in a row buffer
// instead, spans and labels in their order, and that buffer blended.  False,
// with the frame untouched, when the memory for it cannot be had.
bool composite_spans(const Span *spans, std::size_t count, std::uint8_t *frame_out,
                     std::size_t width, std::size_t height, const LabelPatch *labels = nullptr,
                     std::size_t label_count = 0) noexcept;

}  // namespace viz
