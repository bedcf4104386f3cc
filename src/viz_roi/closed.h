// Calls that run no caller code between their opening and their closing.
//
// The fused route's output starts as a copy of the frame, as the full
// pipeline's `img.copy()` does at the opening.  Where nothing but numpy,
// Pillow, the scan conversion and the package's own label drawing can run
// until the closing -- the drawing object, its settings, the records and
// the labels all of types that run no code of the caller's, and every
// library object they reach as bound at set-up -- no caller can see the
// frame between the two, so the copy is made at the closing instead, each
// row just before it is composited, while it is in cache.
#pragma once

#include "ref.h"

namespace viz {

// For `draw_polygon_rois(self, img, rois, fill_color, outline_color)` and
// `draw_line_rois(self, img, lines, labels, label_font, label_color,
// line_color, line_thickness)`, `args` in that order, opened on a frame of
// `height` x `width`: 1 when the rest of the call runs no caller code, 0
// when it may, -1 with an exception set.
// An exact tuple of exact ints, whose items are read without code.
bool int_tuple(PyObject *value) noexcept;

// `*labelled` tells, for a closed polygon call, whether it draws labels.
int polygon_call_closed(PyObject *const *args, Py_ssize_t height, Py_ssize_t width,
                        bool *labelled) noexcept;
int line_call_closed(PyObject *const *args, Py_ssize_t height, Py_ssize_t width) noexcept;

// In a closed polygon call, a record's flat vertex list, `(points *
// np.array([width, height]) if np.max(points) < 1.0 else
// points).astype(int).reshape(-1).tolist()`, and with `mean` its vertex
// mean, `np.average(<those points>, axis=0)` as two floats, made without
// numpy: nothing else in such a call sees the arrays that numpy would
// make, and for the points that a closed call has (float64 or int64,
// finite and far from the int64 limits) the products, casts and sums here
// are numpy's own (its mean sums the rows of a C-ordered array in order).
// 1 made, 0 left to numpy (a mean of points in another layout), -1 with an
// exception set.
int closed_geometry(PyObject *points, Py_ssize_t height, Py_ssize_t width, Ref &xy,
                    Ref *mean) noexcept;

}  // namespace viz
