// A run of one ink on one row of an RGBA layer, as the scan conversion
// draws it, and a growable list of them in drawing order.  Pure C++; the
// list's memory is the C heap's and goes with the list.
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

class SpanList {
public:
    SpanList() noexcept = default;
    SpanList(const SpanList &) = delete;
    SpanList &operator=(const SpanList &) = delete;
    ~SpanList() { std::free(items_); }

    void add(int y, int x0, int x1, const std::uint8_t ink[4]) noexcept {
        if (count_ == capacity_ && !grow()) {
            failed_ = true;
            return;
        }
        Span &s = items_[count_++];
        s.y = y;
        s.x0 = x0;
        s.x1 = x1;
        std::memcpy(s.ink, ink, 4);
    }
    // Back to the first `count` spans, and no failure.
    void truncate(std::size_t count) noexcept {
        count_ = count < count_ ? count : count_;
        failed_ = false;
    }
    std::size_t size() const noexcept { return count_; }
    const Span *data() const noexcept { return items_; }
    bool failed() const noexcept { return failed_; }

private:
    bool grow() noexcept {
        const std::size_t capacity = capacity_ ? 2 * capacity_ : 1024;
        if (capacity > SIZE_MAX / sizeof(Span)) {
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
    std::size_t count_ = 0, capacity_ = 0;
    bool failed_ = false;
};

// The columns [lo, hi) of one row of a layer that are held in full; none
// while hi <= lo.
struct Claimed {
    std::int32_t lo, hi;
};

// One Claimed per row of a layer, none claimed at first; the memory is the
// C heap's, allocated on first use, and goes with the object.
class ClaimList {
public:
    ClaimList() noexcept = default;
    ClaimList(const ClaimList &) = delete;
    ClaimList &operator=(const ClaimList &) = delete;
    ~ClaimList() { std::free(rows_); }

    // The rows' claims, allocated (none claimed) on the first call; null
    // when the memory cannot be had.
    Claimed *get(std::size_t rows) noexcept {
        if (rows_ == nullptr) {
            rows_ = static_cast<Claimed *>(std::calloc(rows ? rows : 1, sizeof(Claimed)));
        }
        return rows_;
    }
    // The claims, or null while nothing was ever claimed.
    const Claimed *data() const noexcept { return rows_; }

private:
    Claimed *rows_ = nullptr;
};

}  // namespace viz
