// Statements of the drawing loops that call numpy on their own line.
//
// numpy reports floating-point trouble (an invalid cast, an overflowing
// product) as a warning of the innermost Python frame, and Python's
// default filter shows a warning once per text, category and line.  The
// methods' own frame sits on one line for the whole call, so two records
// that warn alike in different statements would be shown once.  A step run
// through run_at() runs inside a frame of the method's code object file
// whose line is that statement's own, so each statement warns from a line
// of its own, as the plain pipeline's statements do.
#pragma once

#include "ref.h"

namespace viz {

enum class Statement : int {
    polygon_form,     // if np.max(roi["polygon"]) < 1.0:
    normalised_xy,    // polygon = (roi["polygon"] * np.array([img_w, img_h])).astype(int)...
    normalised_mean,  // x0, y0 = np.average(roi["polygon"] * np.array([img_w, img_h]), axis=0)
    pixel_xy,         // polygon = roi["polygon"].astype(int).reshape(-1).tolist()
    pixel_mean,       // x0, y0 = np.average(np.array(roi["polygon"]), axis=0)
    line_x1,          // x1 = x1 * img_w
    line_y1,          // y1 = y1 * img_h
    line_x2,          // x2 = x2 * img_w
    line_y2,          // y2 = y2 * img_h
    line_x0,          // x0 = int((x1 + x2) // 2)
    line_y0,          // y0 = int((y1 + y2) // 2)
    count,
};

// Compiles the statements' frames with `globals` as their globals, at
// module set-up; false with an exception set.
bool statements_init(PyObject *globals) noexcept;

// Runs `invoke(context)` inside the frame of `statement`: its result, or
// false with an exception set (the step's own, or a SystemError when the
// frame did not run the step).
bool run_statement(Statement statement, bool (*invoke)(void *), void *context) noexcept;

// run_statement with a callable `step`, `bool step() noexcept`.
template <typename Step>
bool run_at(Statement statement, Step step) noexcept {
    return run_statement(
        statement, [](void *context) noexcept { return (*static_cast<Step *>(context))(); }, &step);
}

}  // namespace viz
