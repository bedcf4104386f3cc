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

// Row `y` of `frame` (`width` pixels) into `out` (3 bytes a pixel, packed).
void copy_frame_row(const FrameRows &frame, std::size_t y, std::size_t width,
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

// paint_spans for the part of each span that lies in the claimed columns
// of its row (`inside`), or for the part that lies outside them.
void paint_spans_claimed(const Span *spans, std::size_t count, std::uint8_t *layer,
                         std::size_t width, const Claimed *rows, bool inside) noexcept;

// Fills the columns of rows [top, bottom) outside their claims with
// transparent white (layer rows of `width` pixels).
void fill_unclaimed(std::uint8_t *layer, std::size_t width, const Claimed *rows,
                    std::size_t top, std::size_t bottom) noexcept;

// Claims the columns [left, right) of rows [top, bottom) (within the layer)
// in `rows`: the columns not claimed before, and any between those and the
// row's earlier claim, are made transparent white with the spans drawn on
// them, so that each row's claim stays one run of columns held in full.
// False, with nothing changed, when memory for it cannot be had.
bool claim_columns(const Span *spans, std::size_t count, std::uint8_t *layer, std::size_t width,
                   Claimed *rows, std::int32_t left, std::int32_t top, std::int32_t right,
                   std::int32_t bottom) noexcept;

// claim_columns for the spans of `spans`; when it counts its rows
// (SpanList::count_rows, as the scan conversion's listings do), only the
// spans of rows [top, bottom) are visited, not every span listed.
bool claim_columns(const SpanList &spans, std::uint8_t *layer, std::size_t width, Claimed *rows,
                   std::int32_t left, std::int32_t top, std::int32_t right,
                   std::int32_t bottom) noexcept;

// What composite_in_place gives for a layer that is blank but for `count`
// spans drawn on it in order, without the layer: row by row, the spans of a
// row are resolved into disjoint runs of one ink (later spans replace
// earlier ones; O(k log k) for a row of k spans) and each run is blended
// onto `frame_out` (rows of `width`
// pixels, `height` rows).  Where `rows` is given, a row with claimed
// columns is drawn in a row buffer instead, its claimed columns taken from
// that row of `layer`, which holds them in full.  False, with the frame untouched, when the
// memory for it cannot be had.
bool composite_spans(const Span *spans, std::size_t count, std::uint8_t *frame_out,
                     std::size_t width, std::size_t height, const Claimed *rows = nullptr,
                     const std::uint8_t *layer = nullptr) noexcept;

}  // namespace viz
