// The overlay pipeline shared by both drawing methods: the opening (frame
// size, RGBA base, transparent overlay layer, drawing context) before the
// drawing loop and the closing (one composite, conversion back to BGR)
// after it.
//
// Two routes give the same pixels and, seen from Python, the same calls.
// The exact route (exact.cpp) makes every numpy, OpenCV and Pillow call of
// the pipeline, each name looked up in the module's namespace at its use.
// The fused route (fused.cpp) is taken only where no caller can tell it
// from the exact one: every library object that either route reaches is
// the one captured at set-up (watch.h), no profile, trace or monitoring
// hook is set, and the frame is a plain uint8 H x W x 3 ndarray.  It makes
// a genuine RGBA layer and drawing context whose pixels live in a buffer
// of the module's own, but draws plain shapes itself, as runs of pixels
// kept off the layer; only what Pillow or a label must draw on the layer
// is written to it (see Overlay).  One C++ pass without the GIL composites
// the runs and the written layer pixels over a copy of the frame in the
// new output array.
#pragma once

#include "ref.h"
#include "span.h"

namespace viz {

struct Overlay {
    Ref img_h, img_w;  // the frame's height and width, host integers
    Ref base;          // the RGBA base image (exact closing only)
    Ref layer;         // the overlay layer
    Ref draw;          // the drawing context on the layer

    // fused route only
    bool fused = false;
    Ref output;        // the new H x W x 3 uint8 array: the frame's pixels as
                       // they were at the opening, composited over in place
    Ref layer_buffer;  // the bytearray that the layer's pixels live in
    Ref layer_core;    // the layer's core image when the context opened
    Ref draw_core;     // the context's own drawing object on that core
    Py_ssize_t height = 0, width = 0;
    // Until the frame is copied into `output`, the view of the frame; the
    // copy is put off while no caller code can run (closed.h).
    BufferView frame;
    bool deferred = false;
    bool closed = false;     // a call that runs no caller code (closed.h)
    bool labelled = true;    // whether it draws labels
    std::uint8_t *output_pixels = nullptr;  // the output's memory, C-contiguous
    // The layer's memory starts unwritten.  While only the module's own
    // scan conversion draws, what it draws is listed in `spans` instead;
    // before Pillow or caller code can touch the layer, the layer is made
    // what it would be by then: transparent white, with the spans drawn.
    // The package's own label drawing says which pixels it is about to
    // touch (fused_claim), and only those are made so, one run of columns
    // per row, kept in `claims`; spans drawn later are drawn on the claimed
    // columns of the layer as well.
    bool white = false;
    SpanList spans;
    ClaimList claims;
};

// While one lives, the package's own label drawing may leave the layer of
// `overlay` partly unwritten: its claims of rows on the overlay's drawing
// context reach fused_claim.  One per thread at a time, innermost wins.
class LabelScope {
public:
    explicit LabelScope(Overlay *overlay) noexcept;
    ~LabelScope();
    LabelScope(const LabelScope &) = delete;
    LabelScope &operator=(const LabelScope &) = delete;

private:
    Overlay *previous_;
};

// `utils._label_claim(draw, box)`: the pixels of `box`, (left, top, right,
// bottom) with right and bottom excluded, of the layer under `draw` (any
// pixel for None) are about to be touched by a label.  For the context of
// the current LabelScope, makes those pixels of its layer what Pillow's
// layer holds by then; for any other context, nothing.
PyObject *fused_claim(PyObject *module, PyObject *const *args, Py_ssize_t nargs) noexcept;

// `utils._label_blend(draw, box, data, left, top, width)`: composites the
// RGBA label patch `data` (bytes, rows of `width` pixels, its top left
// corner at (left, top) of the layer) over the pixels of `box` of the
// layer under `draw`, as Pillow's alpha_composite would, and returns True;
// False, with nothing done, unless `draw` is the context of the current
// LabelScope and the layer holds those pixels in full.
PyObject *fused_blend(PyObject *module, PyObject *const *args, Py_ssize_t nargs) noexcept;

// The opening; false with an exception set on failure.
bool overlay_open(PyObject *img, Overlay &overlay) noexcept;

// The closing; the new frame, or nullptr with an exception set.
PyObject *overlay_close(Overlay &overlay) noexcept;

// The exact route's steps (exact.cpp).
bool exact_open(PyObject *img, Overlay &overlay) noexcept;
PyObject *exact_close(Overlay &overlay) noexcept;

// The fused route (fused.cpp).  fused_open: 1 opened, 0 not applicable to
// this call (nothing done, no exception), -1 failed with an exception set.
int fused_open(PyObject *img, Overlay &overlay) noexcept;
PyObject *fused_close(Overlay &overlay) noexcept;

// Within the fused route, copies the frame into the output now, where the
// opening put it off; to be called before any caller code may run.
void fused_copy_now(Overlay &overlay) noexcept;

// Within the fused route, makes the layer what Pillow would hold before
// anything but the module's own scan conversion may touch it: before a
// Pillow drawing call and before the context reaches caller code.
void fused_expose(Overlay &overlay) noexcept;

// Within the fused route, `method(xy=xy, fill=fill, outline=outline)` and
// `method(xy=xy, fill=fill, width=width)`, `method` being the drawing
// context's `polygon` or `line` as just looked up, drawn by the module's
// own scan conversion without the GIL where that gives Pillow's pixels and
// no caller can tell: 1 drawn, 0 not (nothing done; draw with `method`),
// -1 failed with an exception set.
int fused_polygon(Overlay &overlay, PyObject *method, PyObject *xy, PyObject *fill,
                  PyObject *outline) noexcept;
int fused_line(Overlay &overlay, PyObject *method, PyObject *xy, PyObject *fill,
               PyObject *width) noexcept;

// Within the fused route, whether `put_text(draw=..., font=font, pos=pos,
// text=text, text_color=text_color, ...)` may run in a LabelScope on the
// partly written layer: `utils` and `put_text` are the package's own as
// captured at set-up, everything the label drawing reaches is unchanged,
// and every argument is of a type that runs no caller code.  1, 0, or -1
// with an exception set.
int fused_label_bounded(const Overlay &overlay, PyObject *utils, PyObject *put_text,
                        PyObject *font, PyObject *pos, PyObject *text,
                        PyObject *text_color) noexcept;

}  // namespace viz
