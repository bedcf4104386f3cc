// The closing's bookkeeping (runs.h).
#include "runs.h"

#include <algorithm>
#include <cstring>

namespace viz {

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
// that has ended leaves the heap when it comes to the top.  With `shown`,
// each run's span as well (runs.h).
std::size_t resolve_runs(const Span *spans, const std::size_t *order, std::size_t first,
                         std::size_t end, Span *runs, Ranked *work, std::size_t *shown) noexcept {
    const std::size_t k = end - first;
    // The row's spans by rank, the same sorted by first column, and the
    // heap of the ranks begun (an int heap: the latest rank on top).
    Ranked *by_rank = work, *by_start = work + k;
    auto *heap = reinterpret_cast<std::uint32_t *>(work + 2 * k);
    const std::int32_t row_y = k > 0 ? spans[order[first]].y : 0;
    for (std::size_t r = 0; r < k; ++r) {
        const Span &s = spans[order[first + r]];
        Ranked &p = by_rank[r];
        p.x0 = s.x0;
        p.x1 = s.x1;
        p.rank = static_cast<std::uint32_t>(r);
        std::memcpy(p.ink, s.ink, 4);
    }
    std::memcpy(by_start, by_rank, k * sizeof(Ranked));
    std::sort(by_start, by_start + k, [](const Ranked &a, const Ranked &b) { return a.x0 < b.x0; });
    std::size_t n = 0, next = 0, held = 0;
    std::int64_t x = INT64_MIN;
    while (next < k || held > 0) {
        if (held == 0 && by_start[next].x0 > x) {
            x = by_start[next].x0;
        }
        while (next < k && by_start[next].x0 <= x) {
            heap[held++] = by_start[next++].rank;
            std::push_heap(heap, heap + held);
        }
        while (held > 0 && by_rank[heap[0]].x1 < x) {
            std::pop_heap(heap, heap + held--);
        }
        if (held == 0) {
            continue;
        }
        const Ranked &top = by_rank[heap[0]];
        std::int64_t last = top.x1;
        if (next < k && by_start[next].x0 - 1 < last) {
            last = by_start[next].x0 - 1;
        }
        const std::size_t span = order[first + top.rank];
        const bool same = shown != nullptr ? n > 0 && shown[n - 1] == span
                                           : n > 0 && std::memcmp(runs[n - 1].ink, top.ink, 4) == 0;
        if (same && runs[n - 1].x1 + 1 == x) {
            runs[n - 1].x1 = static_cast<std::int32_t>(last);
        } else {
            if (shown != nullptr) {
                shown[n] = span;
            }
            Span &r = runs[n++];
            r.y = row_y;
            r.x0 = static_cast<std::int32_t>(x);
            r.x1 = static_cast<std::int32_t>(last);
            std::memcpy(r.ink, top.ink, 4);
        }
        x = last + 1;
    }
    return n;
}


// The labels `ids[0 .. k)` of row `y`, merged into disjoint stretches
// sorted by column, into `out`; `sorted` holds k items.  Returns the count.
std::size_t label_stretches(const LabelPatch *labels, const std::size_t *ids, std::size_t k,
                            Stretch *sorted, Stretch *out) noexcept {
    for (std::size_t i = 0; i < k; ++i) {
        sorted[i] = Stretch{labels[ids[i]].x0, labels[ids[i]].x1};
    }
    std::sort(sorted, sorted + k, [](const Stretch &p, const Stretch &q) { return p.a < q.a; });
    std::size_t n = 0;
    for (std::size_t i = 0; i < k; ++i) {
        if (n > 0 && sorted[i].a <= out[n - 1].b) {
            out[n - 1].b = sorted[i].b > out[n - 1].b ? sorted[i].b : out[n - 1].b;
        } else {
            out[n++] = sorted[i];
        }
    }
    return n;
}

// The first of the stretches `st[0 .. n)` (sorted, disjoint) that ends
// after column `x`.
std::size_t first_stretch_after(const Stretch *st, std::size_t n, std::int32_t x) noexcept {
    return static_cast<std::size_t>(
        std::upper_bound(st, st + n, x, [](std::int32_t v, const Stretch &t) { return v < t.b; }) - st);
}


// The label patches grouped by the rows they cross, each row's in drawing
// order.  False when the memory cannot be had.
bool group_labels(const LabelPatch *labels, std::size_t count, std::size_t height,
                  Grouped &g) noexcept {
    g.starts = static_cast<std::size_t *>(std::calloc(height + 1, sizeof(std::size_t)));
    std::size_t total = 0;
    for (std::size_t i = 0; g.starts != nullptr && i < count; ++i) {
        for (std::int32_t y = labels[i].y0; y < labels[i].y1; ++y) {
            ++g.starts[y + 1];
        }
        total += static_cast<std::size_t>(labels[i].y1 - labels[i].y0);
    }
    g.items = static_cast<std::size_t *>(std::malloc((total ? total : 1) * sizeof(std::size_t)));
    if (g.starts == nullptr || g.items == nullptr) {
        return false;
    }
    for (std::size_t y = 0; y < height; ++y) {
        g.most = g.starts[y + 1] > g.most ? g.starts[y + 1] : g.most;
        g.starts[y + 1] += g.starts[y];
    }
    std::size_t *at = static_cast<std::size_t *>(std::malloc((height + 1) * sizeof(std::size_t)));
    if (at == nullptr) {
        return false;
    }
    std::memcpy(at, g.starts, (height + 1) * sizeof(std::size_t));
    for (std::size_t i = 0; i < count; ++i) {
        for (std::int32_t y = labels[i].y0; y < labels[i].y1; ++y) {
            g.items[at[y]++] = i;
        }
    }
    std::free(at);
    return true;
}

}  // namespace viz
