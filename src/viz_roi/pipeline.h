// The overlay pipeline shared by both drawing methods: the opening (frame
// size, RGBA base, transparent overlay layer, drawing context) before the
// drawing loop and the closing (one composite, conversion back to BGR)
// after it.
//
// Two routes give the same pixels.  The exact route makes every numpy,
// OpenCV and Pillow call of the pipeline, each name looked up in the
// module's namespace at its use.  The fused route is taken when those names
// and their attributes are still the objects bound at import and the frame
// is a plain uint8 H x W x 3 ndarray: Pillow still draws every shape on a
// genuine RGBA layer, but the layer's pixels live in a buffer of ours and
// one C++ pass, run without the GIL, composites them over a copy of the
// frame taken at the opening into the new output array; the base image,
// Pillow's composite and the array conversions are skipped.
#pragma once

#include "ref.h"

namespace viz {

struct Overlay {
    Ref img_h, img_w;  // the frame's height and width, host integers
    Ref base;          // exact route: the RGBA base image
    Ref layer;         // the overlay layer
    Ref draw;          // the drawing context on the layer

    // fused route only
    bool fused = false;
    BufferView frame;   // the caller's frame, held only while it is copied
    Ref frame_pixels;   // the new output array (H x W x 3 uint8): the frame's
                        // pixels as they were at the opening, composited
                        // over in place at the closing
    Py_ssize_t height = 0, width = 0;
    Ref layer_pixels;   // bytearray holding the layer's pixels
    Ref layer_core;     // the layer's core image when the context opened
};

// The opening; false with an exception set on failure.
bool overlay_open(PyObject *img, Overlay &overlay) noexcept;

// The closing; the new frame, or nullptr with an exception set.
PyObject *overlay_close(Overlay &overlay) noexcept;

// Records the library objects that the fused route depends on.  Called at
// the end of module set-up; if anything is missing the fused route is off.
void pipeline_capture_originals() noexcept;

}  // namespace viz
