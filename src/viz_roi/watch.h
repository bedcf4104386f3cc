// The originals that the fused route relies on (watched.def), captured at
// the end of module set-up, and the test of whether a call may take it.
#pragma once

#include "ref.h"
#include "scan.h"

namespace viz {

// Captures every watched object.  Returns false with an exception set on a
// real failure; a library or release that the fused route does not serve is
// no failure, it only leaves the fused route off.
// `module` is the module being set up, whose type offers the label helpers
// (fused_whole, fused_blend) that the package's label drawing finds through
// `qelbo_sdk.visualize._labels` as `sys.modules[<module>]._label_*`.
bool watch_capture(PyObject *module) noexcept;

// 1 when everything watched is still the object captured at set-up, every
// module that the plain pipeline imports on first use under the installed
// Pillow release is imported, the module's own library globals are the
// captured modules, and no profile,
// trace or monitoring hook can observe which route runs; 0 otherwise; -1
// with an exception set when a lookup fails.
int watch_unchanged() noexcept;

// watch_unchanged() but for the hooks: whether the libraries are as
// captured, whatever hook is set.
int libraries_unchanged() noexcept;

// 1 when `utils` (the module's `utils` global) and `put_text` (looked up in
// it) are the package's own label helpers captured at set-up, everything
// the label drawing reaches (the LABEL rows of watched.def) is unchanged,
// and `sys.modules` still holds this module, of its own type, where
// `_labels` finds the module's helpers; 0
// otherwise; -1 with an exception set.
int label_watch_unchanged(PyObject *utils, PyObject *put_text) noexcept;

// 1 when the module may make a record's vertex list and mean itself
// (geometry.h): everything the fused route and the drawing loop's numpy
// geometry reach (the GEOMETRY rows of watched.def) is unchanged, and no
// hook is set; 0 otherwise; -1 with an exception set.
int geometry_watch_unchanged() noexcept;

// Objects the fused route calls, as captured (borrowed; valid for the life
// of the process once watch_capture() has succeeded and enabled the route).
struct Originals {
    PyObject *ndarray, *empty, *uint8;  // numpy
    PyObject *image_class, *frombuffer, *Draw, *map_buffer;  // Pillow
    PyObject *draw_class, *polygon, *line;  // ImageDraw.ImageDraw and its methods
    PyObject *float64;                      // numpy.float64
    PyObject *font_class, *layout_class;    // ImageFont.FreeTypeFont, ImageFont.Layout
    // The package's label drawing (null when the labels are not watched):
    // its caches of resolved colours and of kept labels, the colour
    // resolution it keys the first by, and the types of the second's
    // mapping and lock.
    PyObject *label_colours, *label_cache, *resolve_colour;
    PyTypeObject *ordered_dict, *lock_type;
    // The C functions of the lock's `acquire` and `release` and of the
    // mapping's `move_to_end` (both types immutable), which the module
    // calls as their types' own methods without allocating, and
    // `acquire`'s arguments (False,) when it takes a tuple.
    PyMethodDef *lock_acquire, *lock_release, *move_to_end;
    PyObject *acquire_args;
};
const Originals &originals() noexcept;

// The installed Pillow's drawing behaviour, when the module's own scan
// conversion has been verified against that release; false otherwise.
bool scan_behaviour(scan::Behaviour *out) noexcept;

}  // namespace viz
