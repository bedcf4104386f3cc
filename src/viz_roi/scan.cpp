// Exact scan conversion of Pillow's polygon fill, one-pixel lines and wide
// lines on a non-blending 32-bit drawing context; see scan.h.
//
// The code follows Pillow's libImaging/Draw.c statement by statement,
// including its float arithmetic (each expression is evaluated in the same
// type, in the same order, with the same rounding helpers), because the
// pixels depend on every float rounding.  Only the one-pixel line differs in
// form: it starts at the first step inside the layer instead of walking every
// step from the start point, which gives the same points, and when it is
// listed as spans, the steps it takes along one row are put as one run.

#include "scan.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The wide line's length comes from the C library's hypot.  glibc 2.35 gave
// it a new default version, hypot@GLIBC_2.35, with the same results
// (tests/native/hypot_versions.cpp compares the two on the deltas this file
// passes); a build on such a glibc would otherwise need 2.35 at run time.
// Binding the first version of the architecture (x86-64: GLIBC_2.2.5,
// aarch64: GLIBC_2.17), which Pillow's wheels call too, keeps the module
// loadable on glibc 2.17 and newer.
#if defined(__x86_64__) && defined(__linux__) && defined(__GLIBC__)
__asm__(".symver hypot,hypot@GLIBC_2.2.5");
#elif defined(__aarch64__) && defined(__linux__) && defined(__GLIBC__)
__asm__(".symver hypot,hypot@GLIBC_2.17");
#endif

// A fused multiply-add rounds once where two operations round twice, so the
// multiplies and adds are contracted where Pillow's wheels contract them.
// On x86-64 they are not (no FMA in the baseline the wheels are built for):
// contraction off.  On aarch64, where every CPU has FMA, GCC contracts a
// multiply that feeds an add by default, and Pillow's aarch64 wheels from
// 10.2.0 on are built so; with the same statements in the same types, the
// scan tests and tools/scan_fuzz.py find the same pixels under each of them.
#if defined(__aarch64__) && defined(__GNUC__) && !defined(__clang__)
#define VIZ_SCAN_VERIFIED 1
#pragma GCC optimize("fp-contract=fast")
#elif defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif
#if defined(__x86_64__)
#define VIZ_SCAN_VERIFIED 1
#endif

namespace viz {
namespace scan {

const Release kReleases[] = {
#define PILLOW_RELEASE(version, behaviour, fused) {version, Behaviour::behaviour},
#include "releases.def"
#undef PILLOW_RELEASE
};
const std::size_t kReleaseCount = sizeof(kReleases) / sizeof(kReleases[0]);

bool behaviour_for_release(const char *version, Behaviour *out) noexcept {
#if !(defined(VIZ_SCAN_VERIFIED) && defined(__linux__))
    // Verified against Pillow's x86-64 and aarch64 Linux wheels only (on
    // aarch64 with GCC, which contracts as their compiler does): elsewhere
    // Pillow's compiler may fuse a multiply and an add differently.
    (void)version;
    (void)out;
    return false;
#else
    if (version == nullptr) {
        return false;
    }
#if defined(__aarch64__)
    // Pillow 10.1.0's aarch64 wheels were built without contraction, unlike
    // every later release's: Pillow draws the shapes under it there.
    if (std::strcmp(version, "10.1.0") == 0) {
        return false;
    }
#endif
    for (std::size_t i = 0; i < kReleaseCount; ++i) {
        if (std::strcmp(version, kReleases[i].version) == 0) {
            *out = kReleases[i].behaviour;
            return true;
        }
    }
    return false;
#endif
}

namespace {

// Coordinates and widths within these bounds keep every int expression of
// Pillow's drawing code far from overflow, so that its C semantics are plain.
constexpr double kCoordLimit = 268435456.0;  // 2^28
constexpr long long kWidthLimit = 1 << 20;
constexpr std::size_t kVertexLimit = std::size_t(1) << 24;

// Pillow's ROUND_UP and ROUND_DOWN macros.  For a float argument the
// positive branch adds 0.5F in float, the negative branch in double (fabs
// returns double); for a double argument both are double.
inline int round_up(float f) {
    return static_cast<int>(f >= 0.0 ? std::floor(static_cast<double>(f + 0.5F))
                                     : -std::floor(std::fabs(static_cast<double>(f)) + 0.5));
}
inline int round_down(float f) {
    return static_cast<int>(f >= 0.0 ? std::ceil(static_cast<double>(f - 0.5F))
                                     : -std::ceil(std::fabs(static_cast<double>(f)) - 0.5));
}
inline int round_up(double f) {
    return static_cast<int>(f >= 0.0 ? std::floor(f + 0.5) : -std::floor(std::fabs(f) + 0.5));
}
inline int round_down(double f) {
    return static_cast<int>(f >= 0.0 ? std::ceil(f - 0.5) : -std::ceil(std::fabs(f) - 0.5));
}

// C's fmax/fmin on floats: both widen to double.
inline double c_fmax(float a, float b) { return std::fmax(static_cast<double>(a), static_cast<double>(b)); }
inline double c_fmin(float a, float b) { return std::fmin(static_cast<double>(a), static_cast<double>(b)); }

struct Canvas {
    std::uint8_t *pixels;
    int w, h;
    std::size_t stride;
    std::uint8_t ink[4];
    std::uint8_t ink8[32];  // the ink eight times, for runs
    SpanList *spans;        // when set, what is drawn is listed here instead
    std::size_t first;      // the index in `spans` of this drawing's first span

    // point32
    void point(int x, int y) const {
        if (x >= 0 && x < w && y >= 0 && y < h) {
            if (spans != nullptr) {
                spans->put(first, y, x, x, ink);
                return;
            }
            std::memcpy(pixels + static_cast<std::size_t>(y) * stride + 4 * static_cast<std::size_t>(x),
                        ink, 4);
        }
    }

    // Listed only: pixels [x0, x1] of row y, all within the layer.
    void run(int x0, int y, int x1) const { spans->put(first, y, x0, x1, ink); }

    // hline32 without a mask
    void hline(int x0, int y0, int x1) const {
        if (y0 >= 0 && y0 < h) {
            if (x0 < 0) {
                x0 = 0;
            } else if (x0 >= w) {
                return;
            }
            if (x1 < 0) {
                return;
            } else if (x1 >= w) {
                x1 = w - 1;
            }
            if (x0 > x1) {
                return;
            }
            if (spans != nullptr) {
                spans->put(first, y0, x0, x1, ink);
                return;
            }
            std::uint8_t *p = pixels + static_cast<std::size_t>(y0) * stride + 4 * static_cast<std::size_t>(x0);
            std::size_t n = static_cast<std::size_t>(x1 - x0) + 1, i = 0;
            for (; i + 8 <= n; i += 8) {
                std::memcpy(p + 4 * i, ink8, 32);
            }
            for (; i < n; ++i) {
                std::memcpy(p + 4 * i, ink, 4);
            }
        }
    }
};

struct Edge {
    int d;
    int x0, y0;
    int xmin, ymin, xmax, ymax;
    float dx;
};

void add_edge(Edge *e, int x0, int y0, int x1, int y1) {
    if (x0 <= x1) {
        e->xmin = x0, e->xmax = x1;
    } else {
        e->xmin = x1, e->xmax = x0;
    }
    if (y0 <= y1) {
        e->ymin = y0, e->ymax = y1;
    } else {
        e->ymin = y1, e->ymax = y0;
    }
    if (y0 == y1) {
        e->d = 0;
        e->dx = 0.0F;
    } else {
        e->dx = static_cast<float>(x1 - x0) / static_cast<float>(y1 - y0);
        e->d = y0 == e->ymin ? 1 : -1;
    }
    e->x0 = x0;
    e->y0 = y0;
}

// The x of edge `e` on row y, in float as Pillow computes it.
inline float edge_x(const Edge *e, int y) {
    return static_cast<float>(y - e->y0) * e->dx + static_cast<float>(e->x0);
}

// The values are finite, and equal values (0.0 and -0.0 among them) draw
// the same spans, so any sort gives what Pillow's qsort gives.  A row of a
// simple shape crosses a few edges, sorted in place by insertion; a row of
// a self-crossing polygon may cross thousands, where insertion would cost
// the square of that.
void sort_floats(float *v, int n) {
    if (n > 16) {
        std::sort(v, v + n);
        return;
    }
    for (int i = 1; i < n; ++i) {
        float x = v[i];
        int k = i - 1;
        while (k >= 0 && v[k] > x) {
            v[k + 1] = v[k];
            --k;
        }
        v[k + 1] = x;
    }
}

// Scratch of polygon_generic for `n` edges: the edge table and the 2n
// intersection slots (kept across rows, as Pillow keeps them).
struct Scratch {
    const Edge **table;
    float *xx;
};

// For each row of [lo, hi], the edges of the table that end on it (ymin or
// ymax on the row), in table order.  The corner rules of 10.1 and 11.2
// compare an edge that ends on the row with the earlier edges of the table
// that also end there, and pass over every other: walking only these is
// the same walk, without the cost of the whole table per corner, which
// grows with the square of the vertex count.  (11.1 compares with every
// earlier edge, wherever it ends.)
class RowEnds {
public:
    RowEnds() noexcept = default;
    RowEnds(const RowEnds &) = delete;
    RowEnds &operator=(const RowEnds &) = delete;
    ~RowEnds() {
        delete[] start_;
        delete[] index_;
    }

    // False, with nothing listed, when the memory cannot be had.
    bool build(const Edge *const *table, int count, int lo, int hi) noexcept {
        if (hi < lo) {
            return false;
        }
        const std::size_t rows = static_cast<std::size_t>(hi - lo) + 1;
        start_ = new (std::nothrow) int[rows + 1]();
        index_ = new (std::nothrow) int[2 * static_cast<std::size_t>(count) + 1];
        if (start_ == nullptr || index_ == nullptr) {
            return false;
        }
        lo_ = lo;
        hi_ = hi;
        for (int t = 0; t < count; ++t) {
            for (int y : {table[t]->ymin, table[t]->ymax}) {
                if (y >= lo && y <= hi) {
                    ++start_[y - lo + 1];
                }
            }
        }
        for (std::size_t r = 0; r < rows; ++r) {
            start_[r + 1] += start_[r];
        }
        int *fill = new (std::nothrow) int[rows];
        if (fill == nullptr) {
            return false;
        }
        std::memcpy(fill, start_, rows * sizeof(int));
        for (int t = 0; t < count; ++t) {
            for (int y : {table[t]->ymin, table[t]->ymax}) {
                if (y >= lo && y <= hi) {
                    index_[fill[y - lo]++] = t;
                }
            }
        }
        delete[] fill;
        built_ = true;
        return true;
    }

    bool built() const noexcept { return built_; }

    // Calls visit(k) for each edge k < i of the table that ends on row y,
    // in table order, until it returns true.
    template <typename Visit>
    void each_before(int y, int i, Visit visit) const noexcept {
        if (y < lo_ || y > hi_) {
            return;
        }
        for (int p = start_[y - lo_]; p < start_[y - lo_ + 1] && index_[p] < i; ++p) {
            if (visit(index_[p])) {
                return;
            }
        }
    }

private:
    int *start_ = nullptr;  // per row, where its edges start in index_
    int *index_ = nullptr;
    int lo_ = 0, hi_ = -1;
    bool built_ = false;
};

// The slope and start of each edge of the table, side by side in table
// order: 11.1's corner rule compares a corner with every earlier edge of
// the table, and reading these instead of the edges themselves keeps that
// walk in the cache, four edges at a time where the processor has SSE2 (the
// same float multiply and add per lane as edge_x, rounded alike).
class EdgeLines {
public:
    EdgeLines() noexcept = default;
    EdgeLines(const EdgeLines &) = delete;
    EdgeLines &operator=(const EdgeLines &) = delete;
    ~EdgeLines() {
        delete[] dx_;
        delete[] x0_;
        delete[] y0_;
    }

    void build(const Edge *const *table, int count) noexcept {
        const std::size_t n = static_cast<std::size_t>(count) + 4;
        dx_ = new (std::nothrow) float[n];
        x0_ = new (std::nothrow) float[n];
        y0_ = new (std::nothrow) int[n];
        if (dx_ == nullptr || x0_ == nullptr || y0_ == nullptr) {
            return;
        }
        for (int t = 0; t < count; ++t) {
            dx_[t] = table[t]->dx;
            x0_[t] = static_cast<float>(table[t]->x0);
            y0_[t] = table[t]->y0;
        }
        built_ = true;
    }
    bool built() const noexcept { return built_; }

    // Calls visit(k) for each k < i whose edge slopes the way `dx` (not 0)
    // does and crosses row y at `x` (edge_x), in table order, until it
    // returns true.
    template <typename Visit>
    void each_crossing_before(int y, int i, float dx, float x, Visit visit) const noexcept {
        int k = 0;
#if defined(__SSE2__)
        const __m128 zero = _mm_setzero_ps(), xs = _mm_set1_ps(x);
        const __m128i ys = _mm_set1_epi32(y);
        for (; k + 4 <= i; k += 4) {
            const __m128 slope = _mm_loadu_ps(dx_ + k);
            const __m128 same_way = dx > 0 ? _mm_cmpgt_ps(slope, zero) : _mm_cmplt_ps(slope, zero);
            const __m128i rows = _mm_sub_epi32(ys, _mm_loadu_si128(reinterpret_cast<const __m128i *>(y0_ + k)));
            const __m128 at = _mm_add_ps(_mm_mul_ps(_mm_cvtepi32_ps(rows), slope), _mm_loadu_ps(x0_ + k));
            int hits = _mm_movemask_ps(_mm_and_ps(same_way, _mm_cmpeq_ps(at, xs)));
            for (; hits != 0; hits &= hits - 1) {
                if (visit(k + __builtin_ctz(static_cast<unsigned>(hits)))) {
                    return;
                }
            }
        }
#endif
        for (; k < i; k++) {
            if ((dx > 0 && dx_[k] <= 0) || (dx < 0 && dx_[k] >= 0)) {
                continue;
            }
            if (x == static_cast<float>(y - y0_[k]) * dx_[k] + x0_[k] && visit(k)) {
                return;
            }
        }
    }

private:
    float *dx_ = nullptr, *x0_ = nullptr;
    int *y0_ = nullptr;
    bool built_ = false;
};

// Below this many edges the whole table is walked per corner, as Pillow does.
constexpr int kRowEndsFrom = 64;

// Calls visit(k) for each k < i that a corner rule may join, in table
// order, until it returns true: every k, or those of `ends` once built.
template <typename Visit>
inline void each_earlier(const RowEnds &ends, int y, int i, Visit visit) {
    if (ends.built()) {
        ends.each_before(y, i, visit);
        return;
    }
    for (int k = 0; k < i; k++) {
        if (visit(k)) {
            return;
        }
    }
}

// Pillow's polygon_generic with hline32 (hasAlpha 0).
void polygon_generic(Behaviour behaviour, const Canvas &c, int n, Edge *e, const Scratch &s) {
    const Edge **edge_table = s.table;
    float *xx = s.xx;
    int edge_count = 0;
    int ymin = c.h - 1;
    int ymax = 0;

    if (n <= 0) {
        return;
    }
    for (int i = 0; i < n; i++) {
        if (ymin > e[i].ymin) {
            ymin = e[i].ymin;
        }
        if (ymax < e[i].ymax) {
            ymax = e[i].ymax;
        }
        if (e[i].ymin == e[i].ymax) {
            c.hline(e[i].xmin, e[i].ymin, e[i].xmax);
            continue;
        }
        edge_table[edge_count++] = e + i;
    }
    if (ymin < 0) {
        ymin = 0;
    }
    if (ymax > c.h) {
        ymax = c.h;
    }
    for (int i = 0; i < edge_count * 2; i++) {
        xx[i] = 0.0F;
    }
    RowEnds ends;
    EdgeLines lines;
    if (edge_count >= kRowEndsFrom && behaviour != Behaviour::pillow_11_1 && ymin <= ymax) {
        ends.build(edge_table, edge_count, ymin, ymax);
    } else if (edge_count >= kRowEndsFrom && behaviour == Behaviour::pillow_11_1) {
        lines.build(edge_table, edge_count);
    }

    for (; ymin <= ymax; ymin++) {
        if (c.spans != nullptr && c.spans->failed()) {
            return;  // the listing is abandoned
        }
        int j = 0;
        for (int i = 0; i < edge_count; i++) {
            const Edge *current = edge_table[i];
            if (!(ymin >= current->ymin && ymin <= current->ymax)) {
                continue;
            }
            xx[j++] = edge_x(current, ymin);

            if (ymin == current->ymax && ymin < ymax) {
                xx[j] = xx[j - 1];
                j++;
                continue;
            }
            if (behaviour == Behaviour::pillow_10_1 || behaviour == Behaviour::pillow_11_1) {
                bool enter = current->dx != 0 && std::roundf(xx[j - 1]) == xx[j - 1];
                if (behaviour == Behaviour::pillow_11_1) {
                    enter = current->dx != 0 && j % 2 == 1 && std::roundf(xx[j - 1]) == xx[j - 1];
                }
                if (!enter) {
                    continue;
                }
                // 10.1 joins only edges that end on this row; 11.1 any.
                auto join = [&](int k) {
                    const Edge *other_edge = edge_table[k];
                    if ((current->dx > 0 && other_edge->dx <= 0) ||
                        (current->dx < 0 && other_edge->dx >= 0)) {
                        return false;
                    }
                    bool joins;
                    if (behaviour == Behaviour::pillow_10_1) {
                        joins = ((ymin == current->ymin && ymin == other_edge->ymin) ||
                                 (ymin == current->ymax && ymin == other_edge->ymax)) &&
                                xx[j - 1] == edge_x(other_edge, ymin);
                    } else {
                        joins = xx[j - 1] == edge_x(other_edge, ymin);
                    }
                    if (!joins) {
                        return false;
                    }
                    int offset = ymin == ymax ? -1 : 1;
                    float adjacent_line_x = edge_x(current, ymin + offset);
                    float adjacent_line_x_other_edge = edge_x(other_edge, ymin + offset);
                    if (ymin == current->ymax) {
                        if (current->dx > 0) {
                            xx[k] = static_cast<float>(c_fmax(adjacent_line_x, adjacent_line_x_other_edge) + 1);
                        } else {
                            xx[k] = static_cast<float>(c_fmin(adjacent_line_x, adjacent_line_x_other_edge) - 1);
                        }
                    } else {
                        if (current->dx > 0) {
                            xx[k] = static_cast<float>(c_fmin(adjacent_line_x, adjacent_line_x_other_edge));
                        } else {
                            xx[k] = static_cast<float>(c_fmax(adjacent_line_x, adjacent_line_x_other_edge) + 1);
                        }
                    }
                    return true;
                };
                if (lines.built()) {
                    lines.each_crossing_before(ymin, i, current->dx, xx[j - 1], join);
                } else {
                    each_earlier(ends, ymin, i, join);
                }
            } else {
                if (!((ymin == current->ymin || ymin == current->ymax) && current->dx != 0)) {
                    continue;
                }
                each_earlier(ends, ymin, i, [&](int k) {
                    const Edge *other_edge = edge_table[k];
                    if ((ymin != other_edge->ymin && ymin != other_edge->ymax) || other_edge->dx == 0) {
                        return false;
                    }
                    if (std::roundf(xx[j - 1]) != std::roundf(edge_x(other_edge, ymin))) {
                        return false;
                    }
                    int offset = ymin == current->ymax ? -1 : 1;
                    float adjacent_line_x = edge_x(current, ymin + offset);
                    if (ymin + offset >= other_edge->ymin && ymin + offset <= other_edge->ymax) {
                        float adjacent_line_x_other_edge = edge_x(other_edge, ymin + offset);
                        if (xx[j - 1] > adjacent_line_x + 1 && xx[j - 1] > adjacent_line_x_other_edge + 1) {
                            xx[j - 1] = std::roundf(static_cast<float>(
                                            c_fmax(adjacent_line_x, adjacent_line_x_other_edge))) +
                                        1;
                        } else if (xx[j - 1] < adjacent_line_x - 1 &&
                                   xx[j - 1] < adjacent_line_x_other_edge - 1) {
                            xx[j - 1] = std::roundf(static_cast<float>(
                                            c_fmin(adjacent_line_x, adjacent_line_x_other_edge))) -
                                        1;
                        }
                        return true;
                    }
                    return false;
                });
            }
        }
        sort_floats(xx, j);
        for (int i = 1; i < j; i += 2) {
            c.hline(round_up(xx[i - 1]), ymin, round_down(xx[i]));
        }
    }
}

// The steps [lo, hi) of 0 <= i < n at which c0 + s * i (s = +-1) lies in
// [0, limit).
inline void step_range(long long c0, int s, long long limit, long long n, long long *lo, long long *hi) {
    long long a, b;
    if (s > 0) {
        a = -c0;
        b = limit - c0;
    } else {
        a = c0 - limit + 1;
        b = c0 + 1;
    }
    *lo = a > 0 ? a : 0;
    *hi = b < n ? b : n;
}

// Bresenham along the major axis: step i is at major0 + ms * i and
// minor0 + ns * k(i), where k(i) = floor((2 dm i + dM) / (2 dM)) counts the
// minor steps Pillow's error term has taken before step i (the error term
// stays in [2 dm - 2 dM, 2 dm)).  `x_major` says which axis is the major one.
void bresenham(const Canvas &c, bool x_major, long long major0, long long minor0, int ms, int ns,
               long long dM, long long dm) {
    long long lo, hi;
    step_range(major0, ms, x_major ? c.w : c.h, dM, &lo, &hi);
    if (lo >= hi) {
        return;
    }
    long long k = (2 * dm * lo + dM) / (2 * dM);
    long long e = 2 * dm - dM + 2 * dm * lo - 2 * dM * k;
    long long major = major0 + ms * lo;
    long long minor = minor0 + ns * k;
    if (x_major && c.spans != nullptr) {
        // Listed: the steps along one row are one run, put when the walk
        // leaves the row (or ends).  The steps lie within the layer's
        // columns; the row may lie outside it.
        long long start = major;
        for (long long i = lo; i < hi; i++) {
            const bool leaves = e >= 0 || i + 1 == hi;
            if (leaves && minor >= 0 && minor < c.h) {
                c.run(static_cast<int>(start < major ? start : major),
                      static_cast<int>(minor), static_cast<int>(start < major ? major : start));
            }
            if (leaves) {
                start = major + ms;
            }
            if (e >= 0) {
                minor += ns;
                e -= 2 * dM;
            }
            e += 2 * dm;
            major += ms;
        }
        return;
    }
    for (long long i = lo; i < hi; i++) {
        if (x_major) {
            c.point(static_cast<int>(major), static_cast<int>(minor));
        } else {
            c.point(static_cast<int>(minor), static_cast<int>(major));
        }
        if (e >= 0) {
            minor += ns;
            e -= 2 * dM;
        }
        e += 2 * dm;
        major += ms;
    }
}

// line32 (and the line() of 13.0.0 and 13.1.0, the same points): from
// (x0, y0) up to but excluding (x1, y1).
void line(const Canvas &c, int x0, int y0, int x1, int y1) {
    long long dx = static_cast<long long>(x1) - x0;
    long long dy = static_cast<long long>(y1) - y0;
    int xs = 1, ys = 1;
    if (dx < 0) {
        dx = -dx, xs = -1;
    }
    if (dy < 0) {
        dy = -dy, ys = -1;
    }
    if (dx == 0) {
        if (x0 < 0 || x0 >= c.w) {
            return;
        }
        long long lo, hi;
        step_range(y0, ys, c.h, dy, &lo, &hi);
        for (long long i = lo; i < hi; i++) {
            c.point(x0, static_cast<int>(y0 + ys * i));
        }
    } else if (dy == 0) {
        if (y0 < 0 || y0 >= c.h) {
            return;
        }
        long long lo, hi;
        step_range(x0, xs, c.w, dx, &lo, &hi);
        if (c.spans != nullptr && lo < hi) {
            const long long a = x0 + xs * lo, b = x0 + xs * (hi - 1);
            c.run(static_cast<int>(a < b ? a : b), y0, static_cast<int>(a < b ? b : a));
            return;
        }
        for (long long i = lo; i < hi; i++) {
            c.point(static_cast<int>(x0 + xs * i), y0);
        }
    } else if (dx > dy) {
        bresenham(c, true, x0, y0, xs, ys, dx, dy);
    } else {
        bresenham(c, false, y0, x0, ys, xs, dy, dx);
    }
}

// A product rounded on its own before it is added to, as Python's float
// multiply is: where this file contracts multiplies and adds (aarch64), the
// volatile keeps the two from being fused.
inline double python_product(double a, double b) {
    volatile double product = a * b;
    return product;
}

// ImageDraw.line of 13.1.0 at width 1 (a two-point line): when an end lies
// outside [0, w] x [0, h], ImageDraw._restrict_lines first clips the line
// to that box (Liang-Barsky) in Python floats, and draws nothing of a line
// that misses the box or meets it in one point; draw_lines then truncates
// the ends it is given and draws the segment and its end point.
void clipped_thin_line(const Canvas &c, double x0, double y0, double x1, double y1) {
    const double w = c.w, h = c.h;
    const auto inside = [&](double x, double y) { return 0 <= x && x <= w && 0 <= y && y <= h; };
    if (!(inside(x0, y0) && inside(x1, y1))) {
        const double dx = x1 - x0, dy = y1 - y0;
        double u1 = 0.0, u2 = 1.0;
        const double sides[4][2] = {{-dx, x0}, {dx, w - x0}, {-dy, y0}, {dy, h - y0}};
        for (const auto &side : sides) {
            const double p = side[0], q = side[1];
            if (p == 0) {
                if (q < 0) {
                    return;  // parallel to this side, and outside it
                }
                continue;
            }
            const double u = q / p;
            // Python's max(u1, u) and min(u2, u): the first unless the second is beyond it.
            if (p < 0) {
                u1 = u > u1 ? u : u1;
            } else {
                u2 = u < u2 ? u : u2;
            }
            if (u1 > u2) {
                return;
            }
        }
        const double sx = x0 + python_product(dx, u1), sy = y0 + python_product(dy, u1);
        const double ex = x0 + python_product(dx, u2), ey = y0 + python_product(dy, u2);
        if (ex == sx && ey == sy) {
            return;  // one point: draw_lines of a single point draws nothing
        }
        x0 = sx, y0 = sy, x1 = ex, y1 = ey;
    }
    // Within the box or clipped to it, so well within an int.
    const int ix0 = static_cast<int>(x0), iy0 = static_cast<int>(y0);
    const int ix1 = static_cast<int>(x1), iy1 = static_cast<int>(y1);
    line(c, ix0, iy0, ix1, iy1);
    c.point(ix1, iy1);
}

// ImagingDrawWideLine without a mask.
void wide_line(Behaviour behaviour, const Canvas &c, int x0, int y0, int x1, int y1, int width) {
    int dx = x1 - x0;
    int dy = y1 - y0;
    if (dx == 0 && dy == 0) {
        c.point(x0, y0);
        return;
    }
    double big_hypotenuse = std::hypot(static_cast<double>(dx), static_cast<double>(dy));
    double small_hypotenuse = (width - 1) / 2.0;
    double ratio_max = round_up(small_hypotenuse) / big_hypotenuse;
    double ratio_min = round_down(small_hypotenuse) / big_hypotenuse;

    int dxmin = round_down(ratio_min * dy);
    int dxmax = round_down(ratio_max * dy);
    int dymin = round_down(ratio_min * dx);
    int dymax = round_down(ratio_max * dx);
    int vertices[4][2] = {{x0 - dxmin, y0 + dymax},
                          {x1 - dxmin, y1 + dymax},
                          {x1 + dxmax, y1 - dymin},
                          {x0 + dxmax, y0 - dymin}};
    Edge e[4];
    for (int i = 0; i < 4; i++) {
        add_edge(e + i, vertices[i][0], vertices[i][1], vertices[(i + 1) % 4][0], vertices[(i + 1) % 4][1]);
    }
    const Edge *table[4];
    float xx[8];
    polygon_generic(behaviour, c, 4, e, Scratch{table, xx});
}

// The int that Pillow's (int) cast gives, for coordinates within the limit.
inline bool to_int(double v, int *out) {
    if (!(v > -kCoordLimit - 1.0 && v < kCoordLimit + 1.0)) {  // also rejects NaN
        return false;
    }
    *out = static_cast<int>(v);  // truncates toward zero, as C does
    return *out >= -static_cast<int>(kCoordLimit) && *out <= static_cast<int>(kCoordLimit);
}

// A layer to draw on, unless what is drawn is listed as spans instead.
inline bool layer_ok(const std::uint8_t *layer, int w, int h, std::size_t stride,
                     const SpanList *spans) {
    if (w < 0 || h < 0 || stride < 4 * static_cast<std::size_t>(w)) {
        return false;
    }
    return layer != nullptr || spans != nullptr || w == 0 || h == 0;
}

inline Canvas canvas(std::uint8_t *layer, int w, int h, std::size_t stride, const std::uint8_t *ink,
                     SpanList *spans, std::size_t first) {
    Canvas c{layer, w, h, stride, {ink[0], ink[1], ink[2], ink[3]}, {}, spans, first};
    for (int i = 0; i < 32; i++) {
        c.ink8[i] = ink[i % 4];
    }
    return c;
}

// Heap or stack scratch for a polygon of `count` vertices.
class PolygonBuffers {
  public:
    explicit PolygonBuffers(std::size_t count) noexcept {
        if (count <= kSmall) {
            ixy = small_ixy_;
            edges = small_edges_;
            table = small_table_;
            xx = small_xx_;
        } else {
            heap_ixy_ = new (std::nothrow) int[2 * count];
            heap_edges_ = new (std::nothrow) Edge[count];
            heap_table_ = new (std::nothrow) const Edge *[count];
            heap_xx_ = new (std::nothrow) float[2 * count];
            ixy = heap_ixy_;
            edges = heap_edges_;
            table = heap_table_;
            xx = heap_xx_;
        }
    }
    ~PolygonBuffers() {
        delete[] heap_ixy_;
        delete[] heap_edges_;
        delete[] heap_table_;
        delete[] heap_xx_;
    }
    PolygonBuffers(const PolygonBuffers &) = delete;
    PolygonBuffers &operator=(const PolygonBuffers &) = delete;
    bool ok() const { return ixy && edges && table && xx; }

    int *ixy = nullptr;
    Edge *edges = nullptr;
    const Edge **table = nullptr;
    float *xx = nullptr;

  private:
    static constexpr std::size_t kSmall = 32;
    int small_ixy_[2 * kSmall];
    Edge small_edges_[kSmall];
    const Edge *small_table_[kSmall];
    float small_xx_[2 * kSmall];
    int *heap_ixy_ = nullptr;
    Edge *heap_edges_ = nullptr;
    const Edge **heap_table_ = nullptr;
    float *heap_xx_ = nullptr;
};

// ImagingDrawPolygon with fill.
void fill_polygon(Behaviour behaviour, const Canvas &c, int count, const int *xy, PolygonBuffers &buf) {
    Edge *e = buf.edges;
    int i, n;
    for (i = n = 0; i < count - 1; i++) {
        int x0 = xy[i * 2];
        int y0 = xy[i * 2 + 1];
        int x1 = xy[i * 2 + 2];
        int y1 = xy[i * 2 + 3];
        if (y0 == y1 && i != 0 && y0 == xy[i * 2 - 1]) {
            // A horizontal edge right after another one: Pillow extends the
            // last edge when both run the same way.
            Edge *last_e = &e[n - 1];
            if (x1 > x0 && x0 > xy[i * 2 - 2]) {
                last_e->xmax = x1;
                continue;
            } else if (x1 < x0 && x0 < xy[i * 2 - 2]) {
                last_e->xmin = x1;
                continue;
            }
        }
        add_edge(&e[n++], x0, y0, x1, y1);
    }
    if (xy[i * 2] != xy[0] || xy[i * 2 + 1] != xy[1]) {
        add_edge(&e[n++], xy[i * 2], xy[i * 2 + 1], xy[0], xy[1]);
    }
    polygon_generic(behaviour, c, n, e, Scratch{buf.table, buf.xx});
}

// Whether some row of the h rows crosses more edges of the polygon than
// twice `limit`: its fill may then be more spans than a row may list.
// Listing such a fill could run to a late row before it finds that out,
// and the caller would then draw the whole shape again on the layer.  False
// also when the memory for the count cannot be had (the listing finds out).
bool may_crowd(int count, const int *xy, int h, std::size_t limit) {
    if (static_cast<std::size_t>(count) <= 2 * limit || h <= 0) {
        return false;
    }
    int *starts = new (std::nothrow) int[static_cast<std::size_t>(h) + 1]();
    if (starts == nullptr) {
        return false;
    }
    for (int i = 0; i < count; i++) {
        const int k = i + 1 < count ? i + 1 : 0;
        int y0 = xy[2 * i + 1], y1 = xy[2 * k + 1];
        if (y0 > y1) {
            std::swap(y0, y1);
        }
        if (y0 == y1 || y1 < 0 || y0 >= h) {
            continue;
        }
        ++starts[y0 < 0 ? 0 : y0];
        --starts[y1 >= h ? h : y1 + 1];
    }
    bool crowded = false;
    long long active = 0;
    for (int y = 0; y < h && !crowded; y++) {
        active += starts[y];
        crowded = static_cast<std::size_t>(active) > 2 * limit;
    }
    delete[] starts;
    return crowded;
}

// ImagingDrawPolygon's outline at width 1.
void outline_polygon(const Canvas &c, int count, const int *xy) {
    int i;
    for (i = 0; i < count - 1; i++) {
        line(c, xy[i * 2], xy[i * 2 + 1], xy[i * 2 + 2], xy[i * 2 + 3]);
    }
    line(c, xy[i * 2], xy[i * 2 + 1], xy[0], xy[1]);
}

}  // namespace

bool scan_polygon(Behaviour behaviour, const double *xy, std::size_t nvertices, const std::uint8_t *fill,
                  const std::uint8_t *outline, std::uint8_t *layer, int w, int h,
                  std::size_t stride, SpanList *spans) noexcept {
    static const std::uint8_t kWhite[4] = {255, 255, 255, 255};
    if (nvertices < 2 || nvertices > kVertexLimit || xy == nullptr || !layer_ok(layer, w, h, stride, spans)) {
        return false;
    }
    PolygonBuffers buf(nvertices);
    if (!buf.ok() || (spans != nullptr && !spans->count_rows(static_cast<std::size_t>(h),
                                                             static_cast<std::size_t>(w)))) {
        return false;
    }
    const std::size_t first = spans != nullptr ? spans->size() : 0;
    for (std::size_t i = 0; i < 2 * nvertices; i++) {
        if (!to_int(xy[i], &buf.ixy[i])) {
            return false;
        }
    }
    if (fill == nullptr && outline == nullptr) {
        outline = kWhite;  // ImageDraw's default ink, draw_ink(-1)
    }
    if (behaviour == Behaviour::pillow_13_1 && outline != nullptr && outline[3] == 0) {
        outline = nullptr;  // _getink gives no ink for a 4-tuple of alpha 0
    }
    const int count = static_cast<int>(nvertices);
    if (spans != nullptr && fill != nullptr &&
        may_crowd(count, buf.ixy, h, row_span_limit(static_cast<std::size_t>(w)))) {
        spans->refuse_crowded();
        return false;
    }
    if (fill != nullptr) {
        fill_polygon(behaviour, canvas(layer, w, h, stride, fill, spans, first), count, buf.ixy, buf);
    }
    if (outline != nullptr && !(fill != nullptr && std::memcmp(outline, fill, 4) == 0)) {
        outline_polygon(canvas(layer, w, h, stride, outline, spans, first), count, buf.ixy);
    }
    return spans == nullptr || !spans->failed();
}

bool scan_line(Behaviour behaviour, double x1, double y1, double x2, double y2, const std::uint8_t *ink,
               long long width, std::uint8_t *layer, int w, int h, std::size_t stride,
               SpanList *spans) noexcept {
    int ix1, iy1, ix2, iy2;
    if (ink == nullptr || width < -kWidthLimit || width > kWidthLimit || !layer_ok(layer, w, h, stride, spans) ||
        !to_int(x1, &ix1) || !to_int(y1, &iy1) || !to_int(x2, &ix2) || !to_int(y2, &iy2)) {
        return false;
    }
    if (spans != nullptr &&
        !spans->count_rows(static_cast<std::size_t>(h), static_cast<std::size_t>(w))) {
        return false;
    }
    const Canvas c = canvas(layer, w, h, stride, ink, spans, spans != nullptr ? spans->size() : 0);
    bool thin;
    if (behaviour == Behaviour::pillow_12_3 || behaviour == Behaviour::pillow_13_1) {
        if (width == 0 || (behaviour == Behaviour::pillow_13_1 && ink[3] == 0)) {
            return true;  // ImageDraw.line draws nothing (13.1.0: no ink for a 4-tuple of alpha 0)
        }
        thin = width == 1;
    } else {
        thin = width <= 1;
    }
    if (thin && behaviour == Behaviour::pillow_13_1) {
        clipped_thin_line(c, x1, y1, x2, y2);
    } else if (thin) {
        line(c, ix1, iy1, ix2, iy2);
        c.point(ix2, iy2);
    } else {
        wide_line(behaviour, c, ix1, iy1, ix2, iy2, static_cast<int>(width));
    }
    return spans == nullptr || !spans->failed();
}

bool polygon_in_range(const double *xy, std::size_t nvertices) noexcept {
    if (nvertices < 2 || nvertices > kVertexLimit || xy == nullptr) {
        return false;
    }
    int ignored;
    for (std::size_t i = 0; i < 2 * nvertices; i++) {
        if (!to_int(xy[i], &ignored)) {
            return false;
        }
    }
    return true;
}

bool line_in_range(double x1, double y1, double x2, double y2, long long width) noexcept {
    int ignored;
    return width >= -kWidthLimit && width <= kWidthLimit && to_int(x1, &ignored) &&
           to_int(y1, &ignored) && to_int(x2, &ignored) && to_int(y2, &ignored);
}

}  // namespace scan
}  // namespace viz
