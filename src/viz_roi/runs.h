// Bookkeeping of the closing's row-by-row compositing (kernels.h:
// composite_spans): which spans and label patches each row holds, the
// runs that a row's spans resolve into, and the stretches of columns where
// labels cross a row.  Pure C++; no pixel is read or written here.
#pragma once

#include "span.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace viz {

// A span of a row as resolve_runs sorts it: its place in the row's drawing
// order, `rank`, kept with it.
struct Ranked {
    std::int32_t x0, x1;
    std::uint32_t rank;
    std::uint8_t ink[4];
};

// Columns [a, b) of one row where labels cross it.
struct Stretch {
    std::int32_t a, b;
};

// Rows grouped by a counting sort: `starts[y] .. starts[y + 1]` of `items`.
struct Grouped {
    std::size_t *starts = nullptr, *items = nullptr;
    std::size_t most = 0;  // the most items of one row
    Grouped() noexcept = default;
    Grouped(const Grouped &) = delete;
    Grouped &operator=(const Grouped &) = delete;
    ~Grouped() {
        std::free(starts);
        std::free(items);
    }
};

// The spans `order[first .. end)` of one row, drawn in that order (each
// replaces what it covers), as disjoint runs sorted by x in `runs`, which
// holds 2 * (end - first) items; neighbouring runs of the same ink are one
// run.  `work` holds 3 * (end - first) items.  Returns the count.
//
// A sweep from left to right: the spans sorted by their first column, and
// a heap of those begun so far with the one drawn last on top.  The top is
// what shows at the sweep's column; a run ends where the top span ends or
// the next span begins, whichever comes first, so there are at most
// 2 (end - first) runs, and the cost is O(k log k) for k spans.  A span
// that has ended leaves the heap when it comes to the top.
//
// With `shown` (2 * (end - first) items), each run's span there: its index
// in `spans`, the one drawn last over the run's pixels; neighbouring runs
// are then one run only when one span shows in both, so that what was
// drawn before and after each pixel's span stays known (label patches
// among the spans).
std::size_t resolve_runs(const Span *spans, const std::size_t *order, std::size_t first,
                         std::size_t end, Span *runs, Ranked *work,
                         std::size_t *shown = nullptr) noexcept;

// The labels `ids[0 .. k)` of row `y`, merged into disjoint stretches
// sorted by column, into `out`; `sorted` holds k items.  Returns the count.
std::size_t label_stretches(const LabelPatch *labels, const std::size_t *ids, std::size_t k,
                            Stretch *sorted, Stretch *out) noexcept;

// The first of the stretches `st[0 .. n)` (sorted, disjoint) that ends
// after column `x`.
std::size_t first_stretch_after(const Stretch *st, std::size_t n, std::int32_t x) noexcept;

// The label patches grouped by the rows they cross, each row's in drawing
// order.  False when the memory cannot be had.
bool group_labels(const LabelPatch *labels, std::size_t count, std::size_t height,
                  Grouped &g) noexcept;

}  // namespace viz
