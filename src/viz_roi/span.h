// A span -- pixels of one ink on one row of an RGBA layer, as the scan
// conversion draws them -- and a growable list of them in drawing order;
// the kept labels' patches and a list of them.  Pure C++; a list's memory
// is the C heap's and goes with the list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace viz {

struct Span {
    std::int32_t y, x0, x1;  // pixels [x0, x1] of row y, inclusive, within the layer
    std::uint8_t ink[4];     // the four bytes drawn (R, G, B, A)
};

// The most spans that one row of a listing may hold: an eighth of the row's
// pixels, and never fewer than kMinRowSpans.  Drawing on the layer instead
// costs a pass over the whole layer (made transparent white, the spans so far
// drawn on it, then composited: a few ns a pixel) and then the pixels that
// are drawn; a span costs a few tens of ns to list, resolve (O(k log k) for
// the k spans of a row) and blend.  With one-pixel lines crossing every row
// of a 1080p frame the two meet at about 200-250 spans a row, so an eighth of
// the row's pixels; up to it, a row's spans also take no more memory than
// half its layer pixels (16 bytes a run, 4 a pixel).
constexpr std::size_t kMinRowSpans = 64;
inline std::size_t row_span_limit(std::size_t width) noexcept {
    return width / 8 > kMinRowSpans ? width / 8 : kMinRowSpans;
}

class SpanList {
public:
    SpanList() noexcept = default;
    SpanList(const SpanList &) = delete;
    SpanList &operator=(const SpanList &) = delete;
    ~SpanList() {
        std::free(items_);
        std::free(prev_);
        std::free(rows_);
    }

    // Counts the spans of each of `rows` rows from now on, against
    // row_span_limit(`width`), and links each row's spans for row_spans();
    // the first call fixes the layer's size for the list's lifetime.  False
    // when the memory for the counts cannot be had.
    bool count_rows(std::size_t rows, std::size_t width) noexcept {
        if (rows_ == nullptr) {
            rows_ = static_cast<Row *>(std::calloc(rows ? rows : 1, sizeof(Row)));
            if (rows_ == nullptr) {
                return false;
            }
            if (capacity_ > 0 && !grow_links(capacity_)) {
                std::free(rows_);
                rows_ = nullptr;
                return false;
            }
            row_total_ = rows;
            row_limit_ = row_span_limit(width);
            for (std::size_t i = 0; i < count_; ++i) {
                link(i);
            }
        }
        return rows == row_total_;
    }

    void add(int y, int x0, int x1, const std::uint8_t ink[4]) noexcept {
        if (failed_) {
            return;
        }
        if (rows_ != nullptr && rows_[y].count >= row_limit_) {
            failed_ = crowded_ = true;
            return;
        }
        if (count_ == capacity_ && !grow()) {
            failed_ = true;
            return;
        }
        Span &s = items_[count_];
        s.y = y;
        s.x0 = x0;
        s.x1 = x1;
        std::memcpy(s.ink, ink, 4);
        if (rows_ != nullptr) {
            link(count_);
        }
        ++count_;
    }

    // add(), but pixels [x0, x1] that touch or overlap the last span, of
    // the same row and ink, extend it instead, when that span is at index
    // `from` or later.  The union of the two is drawn at the last span's
    // place in the order, where nothing comes between them, so the pixels
    // drawn are the same; `from` keeps earlier spans (another drawing's,
    // which its caller may have handled already) as they are.
    void put(std::size_t from, int y, int x0, int x1, const std::uint8_t ink[4]) noexcept {
        if (count_ > from && count_ > 0) {
            Span &last = items_[count_ - 1];
            if (last.y == y && std::memcmp(last.ink, ink, 4) == 0 &&
                static_cast<long long>(x0) <= static_cast<long long>(last.x1) + 1 &&
                static_cast<long long>(x1) + 1 >= static_cast<long long>(last.x0)) {
                last.x0 = x0 < last.x0 ? x0 : last.x0;
                last.x1 = x1 > last.x1 ? x1 : last.x1;
                return;
            }
        }
        add(y, x0, x1, ink);
    }

    // Records that a drawing about to be listed is known to crowd a row:
    // nothing is listed, and failed() and crowded() are true.
    void refuse_crowded() noexcept { failed_ = crowded_ = true; }

    // Back to the first `count` spans, and no failure.
    void truncate(std::size_t count) noexcept {
        count = count < count_ ? count : count_;
        if (rows_ != nullptr) {
            for (std::size_t i = count_; i-- > count;) {
                Row &row = rows_[items_[i].y];
                row.last = prev_[i];
                --row.count;
            }
        }
        count_ = count;
        failed_ = crowded_ = false;
    }
    std::size_t size() const noexcept { return count_; }
    const Span *data() const noexcept { return items_; }
    // Whether a span was dropped since the last truncate(): no memory, or a
    // crowded row.
    bool failed() const noexcept { return failed_; }
    // Whether that was a row that would have held more than its limit of
    // spans (see row_span_limit): the drawing belongs on the layer.
    bool crowded() const noexcept { return crowded_; }

    // Whether rows are counted (count_rows), for the calls below.
    bool rows_counted() const noexcept { return rows_ != nullptr; }
    // The number of spans listed on row `y`, at most the row's limit.
    std::size_t row_size(std::size_t y) const noexcept { return rows_[y].count; }
    // The spans of row `y` in drawing order, into `out` (row_size(y) items).
    void row_spans(std::size_t y, const Span **out) const noexcept {
        std::size_t n = rows_[y].count;
        for (std::uint32_t at = rows_[y].last; at != 0; at = prev_[at - 1]) {
            out[--n] = items_ + (at - 1);
        }
    }

private:
    struct Row {
        std::uint32_t count;  // spans listed on the row
        std::uint32_t last;   // 1 + the index of its last span, 0 for none
    };

    void link(std::size_t i) noexcept {
        Row &row = rows_[items_[i].y];
        prev_[i] = row.last;
        row.last = static_cast<std::uint32_t>(i + 1);
        ++row.count;
    }

    bool grow_links(std::size_t capacity) noexcept {
        void *prev = std::realloc(prev_, capacity * sizeof(std::uint32_t));
        if (prev == nullptr) {
            return false;
        }
        prev_ = static_cast<std::uint32_t *>(prev);
        return true;
    }

    bool grow() noexcept {
        const std::size_t capacity = capacity_ ? 2 * capacity_ : 1024;
        if (capacity > SIZE_MAX / sizeof(Span) || capacity > UINT32_MAX) {
            return false;
        }
        if (rows_ != nullptr && !grow_links(capacity)) {
            return false;
        }
        void *items = std::realloc(items_, capacity * sizeof(Span));
        if (items == nullptr) {
            return false;
        }
        items_ = static_cast<Span *>(items);
        capacity_ = capacity;
        return true;
    }

    Span *items_ = nullptr;
    std::uint32_t *prev_ = nullptr;  // per span, once rows are counted: Row::last before it
    std::size_t count_ = 0, capacity_ = 0;
    Row *rows_ = nullptr;  // per row, once counted
    std::size_t row_total_ = 0, row_limit_ = 0;
    bool failed_ = false, crowded_ = false;
};

// A kept label's patch as the package's label drawing composites it over
// the layer: the box [x0, x1) x [y0, y1) of the layer, its pixels in RGBA
// rows `stride` bytes apart starting at `pixels` (the patch's pixel over
// (x0, y0)), composited over what the layer holds once the first `order`
// spans of the listing are drawn, and under the spans after them.
struct LabelPatch {
    std::int32_t x0, y0, x1, y1;
    const std::uint8_t *pixels;
    std::size_t stride;
    std::size_t order;
};

// A growable list of patches in drawing order; the memory is the C heap's
// and goes with the list (the pixels are the caller's to keep alive).
class LabelList {
public:
    LabelList() noexcept = default;
    LabelList(const LabelList &) = delete;
    LabelList &operator=(const LabelList &) = delete;
    ~LabelList() { std::free(items_); }

    // False, with nothing added, when the memory cannot be had.
    bool add(const LabelPatch &patch) noexcept {
        if (count_ == capacity_) {
            const std::size_t capacity = capacity_ ? 2 * capacity_ : 64;
            void *items = capacity <= SIZE_MAX / sizeof(LabelPatch)
                              ? std::realloc(items_, capacity * sizeof(LabelPatch))
                              : nullptr;
            if (items == nullptr) {
                return false;
            }
            items_ = static_cast<LabelPatch *>(items);
            capacity_ = capacity;
        }
        items_[count_++] = patch;
        return true;
    }
    void clear() noexcept { count_ = 0; }
    std::size_t size() const noexcept { return count_; }
    const LabelPatch *data() const noexcept { return items_; }
    LabelPatch *data() noexcept { return items_; }

private:
    LabelPatch *items_ = nullptr;
    std::size_t count_ = 0, capacity_ = 0;
};

}  // namespace viz
