// The C++ bodies of the four methods of VizPolygonDraw.  Each receives the
// method's parameters in signature order, `self` first (see pyfunc.h).
#pragma once

#include "ref.h"

namespace viz {

// self, show_roi, roi_color, outline_color, outline_thickness, show_label,
// label_size, label_color
PyObject *init_body(PyObject *const *args) noexcept;

// self, draw, polygon, outline_color, fill, fill_color
PyObject *draw_polygon_body(PyObject *const *args) noexcept;

// self, img, rois, fill_color, outline_color
PyObject *draw_polygon_rois_body(PyObject *const *args) noexcept;

// self, img, lines, labels, label_font, label_color, line_color,
// line_thickness
PyObject *draw_line_rois_body(PyObject *const *args) noexcept;

}  // namespace viz
