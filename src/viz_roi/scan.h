// Exact scan conversion of the polygons and lines that the module draws with
// Pillow on its RGBA layer: the same pixels as
//
//   draw = ImageDraw.Draw(layer, "RGBA")          # layer.mode == "RGBA"
//   draw.polygon(xy, fill=fill, outline=outline)  # width 1
//   draw.line([(x1, y1), (x2, y2)], fill=ink, width=width)
//
// for each Pillow release listed in kReleases below.  An RGBA drawing context
// on an RGBA image does not blend: every drawn pixel is replaced by the four
// ink bytes, the last drawn wins.
//
// Pure C++17, no Python object is touched and nothing throws, so callers run
// it with the GIL released.  Each entry point checks everything before it
// writes a pixel and returns false, leaving the layer untouched, for any
// input it cannot reproduce exactly (then the caller draws with Pillow).
#pragma once

#include "span.h"

#include <cstddef>
#include <cstdint>

namespace viz {
namespace scan {

// The distinct drawing behaviours across Pillow releases for the two calls
// above.  Releases with the same behaviour draw the same pixels.
enum class Behaviour : std::uint8_t {
    // 10.1.0 - 11.0.0: first corner-joining rule of the polygon filler.
    pillow_10_1,
    // 11.1.0: second corner-joining rule.
    pillow_11_1,
    // 11.2.1 - 12.2.0: third corner-joining rule.
    pillow_11_2,
    // 12.3.0 - 13.0.0: the filler of 11.2.1, and line() draws nothing at
    // width 0 and a one-pixel line only at width 1 (before: at width <= 1).
    pillow_12_3,
    // 13.1.0: the drawing of 12.3.0, but a 4-tuple outline or line ink of
    // alpha 0 draws nothing, a one-pixel line reaching outside the layer
    // is first clipped to it in Python floats, and an int coordinate in a
    // flat list keeps its double (no longer passes through a C float).
    pillow_13_1,
};

struct Release {
    const char *version;  // Pillow's PIL.__version__
    Behaviour behaviour;
};

// The releases whose drawing the differential tests verified, oldest first:
// the rows of releases.def.
extern const Release kReleases[];
extern const std::size_t kReleaseCount;

// The behaviour of the Pillow release named `version` (PIL.__version__,
// NUL-terminated).  False for any release not in kReleases, on any
// platform but x86-64 and aarch64 Linux, where the releases were verified
// (scan.cpp contracts float multiplies and adds as their wheels there do),
// and for 10.1.0 on aarch64, whose wheels contract differently: the caller
// keeps Pillow's own drawing.
bool behaviour_for_release(const char *version, Behaviour *out) noexcept;

// Up to 13.0.0 Pillow turns a Python int coordinate in a flat list (or in
// a list pair) into a C float before it widens it to double; from 13.1.0
// it reads the int as a double.  A float, or any number in a tuple pair,
// keeps its double.  This is that conversion under `behaviour` for an int
// that fits a C long (within 2^53 from 13.1.0); the result is what the
// functions below take.
inline double coord_from_int(Behaviour behaviour, long long v) noexcept {
    if (behaviour == Behaviour::pillow_13_1) {
        return static_cast<double>(v);
    }
    return static_cast<double>(static_cast<float>(v));
}

// draw.polygon(xy, fill=fill, outline=outline) with the default width 1.
// `xy` holds `nvertices` (x, y) pairs, as doubles after Pillow's conversion
// (see coord_from_int).  `fill` and `outline` are the four bytes Pillow
// writes (R, G, B, A), or null for None; both null draws the outline in
// opaque white, as Pillow does.  Under pillow_13_1 an outline of alpha 0
// (given as a tuple, which is the form these bytes stand for) draws
// nothing, as Pillow's _getink then gives no ink.  `layer` is `h` rows of
// `w` 4-byte pixels, `stride` bytes apart.
// Returns false without drawing when it cannot reproduce Pillow: fewer than
// two vertices (Pillow raises), a coordinate that is NaN or whose truncation
// lies outside [-2^28, 2^28], a bad layer geometry, or no memory for the
// scratch buffers.
//
// With `spans`, nothing is written to `layer` (which may then be null): the runs that would be drawn
// are appended to `spans` in drawing order (clipped to the w x h layer, whose
// `stride` must still be valid).  Pixels of one ink that touch or overlap on
// a row are one run as they are drawn, so a one-pixel outline or line gives
// a run per row where it steps along the row, not a span per pixel.  The
// list counts each row's runs (SpanList::count_rows, for the h rows of the
// first layer it is given).  False is also returned when the list could not
// grow, or when a row would hold more runs than its limit (then
// spans->crowded() is true and the shape belongs on the layer: the caller
// makes the layer whole and draws it there, without `spans`); either way
// the caller then drops what this call appended.
bool scan_polygon(Behaviour behaviour, const double *xy, std::size_t nvertices,
                  const std::uint8_t *fill, const std::uint8_t *outline, std::uint8_t *layer,
                  int w, int h, std::size_t stride, SpanList *spans = nullptr) noexcept;

// draw.line([(x1, y1), (x2, y2)], fill=ink, width=width), `ink` the four
// bytes Pillow writes (under pillow_13_1 an ink of alpha 0 draws nothing).
// The coordinates are as Pillow holds them (tuples of ints or floats: the
// plain value).  Returns false without drawing for a coordinate as
// scan_polygon rejects it, |width| > 2^20 or a bad layer geometry.
// `spans` as for scan_polygon.
bool scan_line(Behaviour behaviour, double x1, double y1, double x2, double y2,
               const std::uint8_t *ink, long long width, std::uint8_t *layer, int w, int h,
               std::size_t stride, SpanList *spans = nullptr) noexcept;

// Whether scan_polygon and scan_line, on a valid layer, would draw these
// coordinates: false exactly where they reject them.  What else can stop
// them is memory and a crowded row, which the caller handles when it draws.
bool polygon_in_range(const double *xy, std::size_t nvertices) noexcept;
bool line_in_range(double x1, double y1, double x2, double y2, long long width) noexcept;

}  // namespace scan
}  // namespace viz
