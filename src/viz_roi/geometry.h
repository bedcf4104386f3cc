// A region record's vertex list and vertex mean, made by the module where
// numpy would make the same values and report nothing.
//
// The drawing loop computes, for each record,
//     points = roi["polygon"]
//     points = points * np.array([img_w, img_h]) if np.max(points) < 1.0 else points
//     xy = points.astype(int).reshape(-1).tolist()
//     x0, y0 = np.average(<points>, axis=0)
// For a record that is an exact dict of string keys whose "polygon" is an
// exact, C-ordered ndarray of N >= 1 float64 or int64 (x, y) pairs, and
// while numpy's geometry is as bound at set-up with no hook set, these are
// plain float64 and int64 arithmetic: the products, the casts and the mean
// (numpy sums the rows of such an array in order, from 0.0).  The
// module does them itself, but only for values where no step can overflow,
// underflow, be invalid or divide by zero -- so numpy's error state
// (np.seterr, np.errstate, seterrcall) could not have reported anything
// either.  Anything else is left to numpy.
#pragma once

#include "ref.h"

namespace viz {

// Reads `roi` where the drawing loop reads it and, when the record is of
// the form above, makes `xy` (a new list of ints) and `mean` (two numpy
// float64 scalars) from a copy of its points taken before anything else
// runs.  1 made, 0 left to numpy (nothing done), -1 with an exception set.
int fast_geometry(PyObject *roi, Py_ssize_t height, Py_ssize_t width, Ref &xy,
                  Ref mean[2]) noexcept;

}  // namespace viz
