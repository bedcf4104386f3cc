// Shapes kept for the closing (shapes.h).
#include "shapes.h"

#include <cstdlib>
#include <cstring>

namespace viz {

ShapeList::~ShapeList() {
    std::free(items_);
    std::free(coords_);
}

namespace {

// `*items` (of `capacity` items) grown to hold at least `needed`, doubling
// from `first`; false, with nothing changed, when the memory cannot be had.
template <typename T>
bool grow_to(T **items, std::size_t *capacity, std::size_t needed, std::size_t first) noexcept {
    if (needed <= *capacity) {
        return true;
    }
    std::size_t next = *capacity ? *capacity : first;
    // The bound stops the doubling before it can wrap; from 64, a need of 150 gives 128, then 256.
    while (next < needed && next <= SIZE_MAX / 2) {
        next *= 2;
    }
    // A `next` still short of `needed`, or whose byte size would overflow, counts as a failed
    // allocation. The old block stays valid when realloc fails, so the caller's pointer is
    // replaced only on success.
    void *grown = next >= needed && next <= SIZE_MAX / sizeof(T) ? std::realloc(*items, next * sizeof(T)) : nullptr;
    if (grown == nullptr) {
        return false;
    }
    *items = static_cast<T *>(grown);
    *capacity = next;
    return true;
}

}  // namespace

// Makes room for one more shape and its coordinates without changing the counts. If the second
// growth fails, the first leaves only spare capacity.
bool ShapeList::reserve(std::size_t coordinates) noexcept {
    return coordinates <= SIZE_MAX - coords_used_ && grow_to(&items_, &capacity_, count_ + 1, 64) &&
           grow_to(&coords_, &coords_capacity_, coords_used_ + coordinates, 512);
}

bool ShapeList::add_polygon(scan::Behaviour behaviour, const double *xy, std::size_t nvertices,
                            const std::uint8_t *fill, const std::uint8_t *outline) noexcept {
    // The division keeps 2 * nvertices from wrapping before reserve() sees it.
    if (nvertices > SIZE_MAX / 4 || !reserve(2 * nvertices)) {
        return false;
    }
    Shape &s = items_[count_++];
    // The coordinates are kept as an offset, not a pointer, because a later growth may move
    // coords_. A triangle takes 6 doubles.
    s = Shape{behaviour, true, fill != nullptr, outline != nullptr, {}, {}, 0, coords_used_, 2 * nvertices};
    if (fill != nullptr) {
        std::memcpy(s.fill, fill, 4);
    }
    if (outline != nullptr) {
        std::memcpy(s.outline, outline, 4);
    }
    std::memcpy(coords_ + coords_used_, xy, 2 * nvertices * sizeof(double));
    coords_used_ += 2 * nvertices;
    return true;
}

bool ShapeList::add_line(scan::Behaviour behaviour, const double xy[4], const std::uint8_t ink[4],
                         long long width) noexcept {
    if (!reserve(4)) {
        return false;
    }
    Shape &s = items_[count_++];
    // A line keeps its ink in `fill`, and its count is two (x, y) ends.
    s = Shape{behaviour, false, true, false, {}, {}, width, coords_used_, 4};
    std::memcpy(s.fill, ink, 4);
    std::memcpy(coords_ + coords_used_, xy, 4 * sizeof(double));
    coords_used_ += 4;
    return true;
}

bool ShapeList::draw(std::size_t i, std::uint8_t *layer, int w, int h, SpanList *spans) const noexcept {
    const Shape &s = items_[i];
    const double *c = coords_ + s.first;
    // Widened before the product, so a wide layer cannot overflow int.
    const std::size_t stride = 4 * static_cast<std::size_t>(w);
    if (s.polygon) {
        return scan::scan_polygon(s.behaviour, c, s.count / 2, s.has_fill ? s.fill : nullptr,
                                  s.has_outline ? s.outline : nullptr, layer, w, h, stride, spans);
    }
    return scan::scan_line(s.behaviour, c[0], c[1], c[2], c[3], s.fill, s.width, layer, w, h, stride,
                           spans);
}

bool draw_shapes_in_order(const ShapeList &shapes, const LabelPatch *labels, std::size_t label_count,
                          std::uint8_t *layer, int w, int h) noexcept {
    const auto width = static_cast<std::size_t>(w);
    std::size_t next = 0;
    // `next` carries over between calls, so each patch is composited once; this needs the patches
    // sorted by `order`. One of order 2 lands after shapes 0 and 1, under shape 2.
    auto composite_labels_before = [&](std::size_t order) {
        for (; next < label_count && labels[next].order <= order; ++next) {
            composite_label(labels[next], layer, width);
        }
    };
    bool all = true;
    for (std::size_t i = 0; i < shapes.size(); ++i) {
        composite_labels_before(i);
        // draw() stands left of && so that shapes after a failed one are still drawn.
        all = shapes.draw(i, layer, w, h, nullptr) && all;
    }
    // Patches that come after the last shape.
    composite_labels_before(SIZE_MAX);
    return all;
}

bool list_shapes(const ShapeList &shapes, LabelPatch *labels, std::size_t label_count, int w, int h,
                 SpanList &spans) noexcept {
    // ends[k]: the spans listed for the first k shapes.
    auto *ends = static_cast<std::size_t *>(std::malloc((shapes.size() + 1) * sizeof(std::size_t)));
    bool ok = ends != nullptr;
    if (ok) {
        ends[0] = 0;
    }
    for (std::size_t i = 0; ok && i < shapes.size(); ++i) {
        ok = shapes.draw(i, nullptr, w, h, &spans);
        ends[i + 1] = spans.size();
    }
    // Orders are rewritten only once every shape is listed, so a failure leaves them counting
    // shapes.
    if (ok) {
        for (std::size_t i = 0; i < label_count; ++i) {
            // With ends {0, 3, 5}, order 1 becomes 3, and order 9 is capped at 2 shapes and
            // becomes 5.
            const std::size_t before = labels[i].order < shapes.size() ? labels[i].order : shapes.size();
            labels[i].order = ends[before];
        }
    } else {
        // Also clears the list's failure flags, so it can be used again.
        spans.truncate(0);
    }
    std::free(ends);
    return ok;
}

}  // namespace viz
