// Shapes kept for the closing: each polygon and line that the scan
// conversion stands for is checked when it is drawn and kept here, with its
// inks and coordinates, until the closing converts them all without the GIL
// (or the layer is made whole, which draws them on it).  Pure C++; the
// memory is the C heap's and goes with the list.
#pragma once

#include "kernels.h"
#include "scan.h"
#include "span.h"

#include <cstddef>
#include <cstdint>

namespace viz {

class ShapeList {
public:
    ShapeList() noexcept = default;
    ShapeList(const ShapeList &) = delete;
    ShapeList &operator=(const ShapeList &) = delete;
    ~ShapeList();

    // Keeps a polygon (`nvertices` (x, y) pairs; inks as scan_polygon takes
    // them, null for none) or a line (as scan_line takes it), whose
    // coordinates scan::polygon_in_range / line_in_range accepted.  False,
    // with nothing kept, when the memory cannot be had.
    bool add_polygon(scan::Behaviour behaviour, const double *xy, std::size_t nvertices,
                     const std::uint8_t *fill, const std::uint8_t *outline) noexcept;
    bool add_line(scan::Behaviour behaviour, const double xy[4], const std::uint8_t ink[4],
                  long long width) noexcept;

    std::size_t size() const noexcept { return count_; }
    void clear() noexcept { count_ = coords_used_ = 0; }

    // Shape `i` drawn on the `w` x `h` RGBA layer (C-contiguous), or listed
    // in `spans` (the layer may then be null), as scan_polygon and scan_line
    // draw them: false when they could not (memory, or a crowded row).
    bool draw(std::size_t i, std::uint8_t *layer, int w, int h, SpanList *spans) const noexcept;

private:
    struct Shape {
        scan::Behaviour behaviour;
        bool polygon;              // else a line
        bool has_fill, has_outline;
        std::uint8_t fill[4];      // a line's ink
        std::uint8_t outline[4];
        long long width;           // a line's
        std::size_t first, count;  // its coordinates in coords_
    };

    bool reserve(std::size_t coordinates) noexcept;

    Shape *items_ = nullptr;
    std::size_t count_ = 0, capacity_ = 0;
    double *coords_ = nullptr;
    std::size_t coords_used_ = 0, coords_capacity_ = 0;
};

// The kept shapes and label patches drawn on the `w` x `h` RGBA layer in
// their order (a patch's `order` counting the shapes before it), over what
// the layer holds.  False when a shape could not be drawn for want of
// memory; the rest are drawn.
bool draw_shapes_in_order(const ShapeList &shapes, const LabelPatch *labels, std::size_t label_count,
                          std::uint8_t *layer, int w, int h) noexcept;

// The kept shapes listed in `spans` (empty) and each patch's `order` made
// the number of spans before it, for composite_spans.  False when the
// spans could not be listed (memory, or a crowded row): `spans` is then
// emptied and the patches are as they were.
bool list_shapes(const ShapeList &shapes, LabelPatch *labels, std::size_t label_count, int w, int h,
                 SpanList &spans) noexcept;

}  // namespace viz
