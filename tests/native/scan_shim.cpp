// C entry points over viz::scan for the tests (loaded with ctypes), plus a
// step-by-step copy of Pillow's one-pixel line to check the clipped walk in
// scan.cpp against.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "scan.h"

using viz::scan::Behaviour;

extern "C" {

int scan_release_count() { return static_cast<int>(viz::scan::kReleaseCount); }

const char *scan_release_version(int i) { return viz::scan::kReleases[i].version; }

// The behaviour of a release as an int, or -1 when it is not verified.
int scan_behaviour(const char *version) {
    Behaviour b;
    return viz::scan::behaviour_for_release(version, &b) ? static_cast<int>(b) : -1;
}

double scan_coord_from_int(int behaviour, long long v) {
    return viz::scan::coord_from_int(static_cast<Behaviour>(behaviour), v);
}

int scan_polygon(int behaviour, const double *xy, std::size_t nvertices, const std::uint8_t *fill,
                 const std::uint8_t *outline, std::uint8_t *layer, int w, int h, std::size_t stride) {
    return viz::scan::scan_polygon(static_cast<Behaviour>(behaviour), xy, nvertices, fill, outline, layer, w,
                                   h, stride);
}

int scan_line(int behaviour, double x1, double y1, double x2, double y2, const std::uint8_t *ink,
              long long width, std::uint8_t *layer, int w, int h, std::size_t stride) {
    return viz::scan::scan_line(static_cast<Behaviour>(behaviour), x1, y1, x2, y2, ink, width, layer, w, h,
                                stride);
}

// A list of spans that lives across calls, as the module keeps one per
// drawing call: the listing entry points draw into it, and on failure drop
// what they appended, as the module does.  They return 1 when listed, 0 when
// declined, 2 when a row would be crowded (the caller draws on the layer).
void *list_new() { return new (std::nothrow) viz::SpanList; }
void list_free(void *list) { delete static_cast<viz::SpanList *>(list); }
std::size_t list_size(void *list) { return static_cast<viz::SpanList *>(list)->size(); }
const viz::Span *list_data(void *list) { return static_cast<viz::SpanList *>(list)->data(); }

static int listed(viz::SpanList *spans, std::size_t before, bool ok) {
    if (ok) {
        return 1;
    }
    const bool crowded = spans->crowded();
    spans->truncate(before);
    return crowded ? 2 : 0;
}

int list_polygon(void *list, int behaviour, const double *xy, std::size_t nvertices, const std::uint8_t *fill,
                 const std::uint8_t *outline, std::uint8_t *layer, int w, int h, std::size_t stride) {
    auto *spans = static_cast<viz::SpanList *>(list);
    const std::size_t before = spans->size();
    return listed(spans, before,
                  viz::scan::scan_polygon(static_cast<Behaviour>(behaviour), xy, nvertices, fill, outline, layer,
                                          w, h, stride, spans));
}

int list_line(void *list, int behaviour, double x1, double y1, double x2, double y2, const std::uint8_t *ink,
              long long width, std::uint8_t *layer, int w, int h, std::size_t stride) {
    auto *spans = static_cast<viz::SpanList *>(list);
    const std::size_t before = spans->size();
    return listed(spans, before,
                  viz::scan::scan_line(static_cast<Behaviour>(behaviour), x1, y1, x2, y2, ink, width, layer, w, h,
                                       stride, spans));
}

// Pillow's line32 walked from the first step, then the end point, as
// draw_lines draws a one-pixel segment.
void scan_reference_thin_line(int x0, int y0, int x1, int y1, const std::uint8_t *ink, std::uint8_t *layer,
                              int w, int h, std::size_t stride) {
    auto point = [&](int x, int y) {
        if (x >= 0 && x < w && y >= 0 && y < h) {
            std::memcpy(layer + static_cast<std::size_t>(y) * stride + 4 * static_cast<std::size_t>(x), ink, 4);
        }
    };
    const int ex = x1, ey = y1;
    int i, n, e, dx, dy, xs, ys;
    dx = x1 - x0;
    if (dx < 0) {
        dx = -dx, xs = -1;
    } else {
        xs = 1;
    }
    dy = y1 - y0;
    if (dy < 0) {
        dy = -dy, ys = -1;
    } else {
        ys = 1;
    }
    if (dx == 0) {
        for (i = 0; i < dy; i++) {
            point(x0, y0);
            y0 += ys;
        }
    } else if (dy == 0) {
        for (i = 0; i < dx; i++) {
            point(x0, y0);
            x0 += xs;
        }
    } else if (dx > dy) {
        n = dx;
        dy += dy;
        e = dy - dx;
        dx += dx;
        for (i = 0; i < n; i++) {
            point(x0, y0);
            if (e >= 0) {
                y0 += ys;
                e -= dx;
            }
            e += dy;
            x0 += xs;
        }
    } else {
        n = dy;
        dx += dx;
        e = dx - dy;
        dy += dy;
        for (i = 0; i < n; i++) {
            point(x0, y0);
            if (e >= 0) {
                x0 += xs;
                e -= dy;
            }
            e += dx;
            y0 += ys;
        }
    }
    point(ex, ey);
}

}  // extern "C"
