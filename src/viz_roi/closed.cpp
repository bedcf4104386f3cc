// Whether a drawing call runs no caller code once opened (closed.h).  Only
// type checks and reads of exact dicts, tuples, lists and buffers here:
// nothing that could itself run code.
#include "closed.h"

#include "host.h"
#include "watch.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace viz {

namespace {

// A dict whose lookups by string run no code: exact, every key an exact str.
bool plain_dict(PyObject *d) noexcept {
    if (!PyDict_CheckExact(d)) {
        return false;
    }
    Py_ssize_t pos = 0;
    PyObject *key, *value;  // borrowed
    while (PyDict_Next(d, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) {
            return false;
        }
    }
    return true;
}

// The drawing object's own namespace, when its settings are read from it
// without running code: 1 with `ns` set, 0, or -1 with an exception set.
int settings_of(PyObject *self, Ref &ns) noexcept {
    int ours = is_drawing_object(self);
    if (ours <= 0) {
        return ours;
    }
    ns = Ref::steal(PyObject_GenericGetDict(self, nullptr));
    return ns ? plain_dict(ns.get()) : -1;
}

// `value if value is not None else ns[name]`, borrowed; nullptr when the
// setting is missing (no exception) or on an error (exception set).
PyObject *setting(PyObject *value, PyObject *ns, PyObject *name) noexcept {
    return value != Py_None ? value : PyDict_GetItemWithError(ns, name);
}

// None, or an exact tuple of exact ints: a colour read without code.
bool plain_colour(PyObject *colour) noexcept { return colour == Py_None || int_tuple(colour); }

// The libraries unchanged and the drawing object's namespace in `ns`: 1,
// 0, or -1 with an exception set.
int closed_settings(PyObject *self, Ref &ns) noexcept {
    int closed = closed_watch_unchanged();
    return closed > 0 ? settings_of(self, ns) : closed;
}

// Coordinates whose products with the frame size, and the casts and means
// of those, stay exact and raise no numpy warning.
double coordinate_bound(Py_ssize_t height, Py_ssize_t width) noexcept {
    const double size = static_cast<double>(height > width ? height : width);
    return std::ldexp(1.0, 62) / (size > 1 ? size : 1);
}

bool finite_within(double v, double bound) noexcept { return std::isfinite(v) && std::fabs(v) < bound; }

bool int64_format(const char *f) noexcept {
    return std::strcmp(f, "l") == 0 || std::strcmp(f, "q") == 0 || std::strcmp(f, "<l") == 0 ||
           std::strcmp(f, "<q") == 0 || std::strcmp(f, "=q") == 0;
}

bool float64_format(const char *f) noexcept {
    return std::strcmp(f, "d") == 0 || std::strcmp(f, "<d") == 0 || std::strcmp(f, "=d") == 0;
}

// An exact ndarray of N >= 1 float64 or int64 (x, y) pairs within `bound`:
// 1, 0, or -1 with an exception set.
int plain_points(PyObject *points, double bound) noexcept {
    if (reinterpret_cast<PyObject *>(Py_TYPE(points)) != originals().ndarray) {
        return 0;
    }
    BufferView view;
    if (!view.acquire(points, PyBUF_RECORDS_RO)) {
        return -1;
    }
    const Py_buffer &b = *view;
    if (b.ndim != 2 || b.shape[0] < 1 || b.shape[1] != 2 || b.itemsize != 8 || b.format == nullptr) {
        return 0;
    }
    const bool floats = float64_format(b.format);
    if (!floats && !int64_format(b.format)) {
        return 0;
    }
    const auto *base = static_cast<const char *>(b.buf);
    for (Py_ssize_t i = 0; i < b.shape[0]; ++i) {
        for (Py_ssize_t j = 0; j < 2; ++j) {
            const char *at = base + i * b.strides[0] + j * b.strides[1];
            double v;
            if (floats) {
                std::memcpy(&v, at, 8);
            } else {
                std::int64_t n;
                std::memcpy(&n, at, 8);
                v = static_cast<double>(n);
            }
            if (!finite_within(v, bound)) {
                return 0;
            }
        }
    }
    return 1;
}

// A region record read without code: 1, 0, or -1 with an exception set.
int plain_region(PyObject *roi, bool labelled, double bound) noexcept {
    if (!plain_dict(roi)) {
        return 0;
    }
    PyObject *points = PyDict_GetItemWithError(roi, names.polygon);  // borrowed
    if (points == nullptr) {
        return PyErr_Occurred() ? -1 : 0;
    }
    int plain = plain_points(points, bound);
    if (plain <= 0 || !labelled) {
        return plain;
    }
    PyObject *name = PyDict_GetItemWithError(roi, names.roi_name);  // borrowed
    return name != nullptr ? PyUnicode_CheckExact(name) : PyErr_Occurred() ? -1 : 1;
}

// An exact int, or a finite float within `bound`.
bool plain_coordinate(PyObject *v, double bound) noexcept {
    if (PyFloat_CheckExact(v)) {
        return finite_within(PyFloat_AS_DOUBLE(v), bound);
    }
    if (!PyLong_CheckExact(v)) {
        return false;
    }
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(v, &overflow);
    return overflow == 0 && finite_within(static_cast<double>(n), bound);
}

// An exact tuple or list of `n` items.
bool plain_pair(PyObject *seq) noexcept {
    return (PyTuple_CheckExact(seq) && PyTuple_GET_SIZE(seq) == 2) ||
           (PyList_CheckExact(seq) && PyList_GET_SIZE(seq) == 2);
}

PyObject *item(PyObject *seq, Py_ssize_t i) noexcept {  // borrowed
    return PyTuple_CheckExact(seq) ? PyTuple_GET_ITEM(seq, i) : PyList_GET_ITEM(seq, i);
}

// `((x1, y1), (x2, y2))` of plain coordinates.
bool plain_segment(PyObject *record, double bound) noexcept {
    if (!plain_pair(record)) {
        return false;
    }
    for (Py_ssize_t i = 0; i < 2; ++i) {
        PyObject *point = item(record, i);
        if (!plain_pair(point) || !plain_coordinate(item(point, 0), bound) ||
            !plain_coordinate(item(point, 1), bound)) {
            return false;
        }
    }
    return true;
}

bool sequence(PyObject *seq) noexcept { return PyList_CheckExact(seq) || PyTuple_CheckExact(seq); }

Py_ssize_t sequence_size(PyObject *seq) noexcept {
    return PyList_CheckExact(seq) ? PyList_GET_SIZE(seq) : PyTuple_GET_SIZE(seq);
}

// The package's own label drawing, with a font and colour read without
// code: 1, 0, or -1 with an exception set.
int plain_labels(PyObject *font, PyObject *colour) noexcept {
    if (font == nullptr || colour == nullptr) {
        return PyErr_Occurred() ? -1 : 0;
    }
    if (reinterpret_cast<PyObject *>(Py_TYPE(font)) != originals().font_class ||
        !plain_colour(colour)) {
        return 0;
    }
    PyObject *utils = PyDict_GetItemWithError(module_dict, names.utils);  // borrowed
    if (utils == nullptr || !PyModule_CheckExact(utils)) {
        return PyErr_Occurred() ? -1 : 0;
    }
    PyObject *put_text = PyDict_GetItemWithError(PyModule_GetDict(utils), names.put_text);
    if (put_text == nullptr) {
        return PyErr_Occurred() ? -1 : 0;
    }
    return label_watch_unchanged(utils, put_text);
}

}  // namespace

bool int_tuple(PyObject *value) noexcept {
    if (!PyTuple_CheckExact(value)) {
        return false;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(value); ++i) {
        if (!PyLong_CheckExact(PyTuple_GET_ITEM(value, i))) {
            return false;
        }
    }
    return true;
}

int polygon_call_closed(PyObject *const *args, Py_ssize_t height, Py_ssize_t width,
                        bool *labelled_call) noexcept {
    PyObject *self = args[0], *rois = args[2];
    Ref ns;
    int closed = closed_settings(self, ns);
    if (closed <= 0) {
        return closed;
    }
    PyObject *fill = setting(args[3], ns.get(), names.default_roi_color);
    PyObject *outline = fill ? setting(args[4], ns.get(), names.default_outline_color) : nullptr;
    PyObject *show = outline ? PyDict_GetItemWithError(ns.get(), names.show_label) : nullptr;
    if (show == nullptr || !plain_colour(fill) || !plain_colour(outline) ||
        (show != Py_True && show != Py_False)) {
        return PyErr_Occurred() ? -1 : 0;
    }
    const bool labelled = show == Py_True;
    *labelled_call = labelled;
    if (labelled) {
        closed = plain_labels(PyDict_GetItemWithError(ns.get(), names.default_font),
                              PyDict_GetItemWithError(ns.get(), names.label_color));
        if (closed <= 0) {
            return closed;
        }
    }
    if (!sequence(rois)) {
        return 0;
    }
    const double bound = coordinate_bound(height, width);
    for (Py_ssize_t i = 0; i < sequence_size(rois); ++i) {
        closed = plain_region(item(rois, i), labelled, bound);
        if (closed <= 0) {
            return closed;
        }
    }
    return 1;
}

int line_call_closed(PyObject *const *args, Py_ssize_t height, Py_ssize_t width) noexcept {
    PyObject *self = args[0], *lines = args[2], *labels = args[3];
    Ref ns;
    int closed = closed_settings(self, ns);
    if (closed <= 0) {
        return closed;
    }
    PyObject *fill = setting(args[6], ns.get(), names.default_roi_color);
    PyObject *thickness =
        fill ? setting(args[7], ns.get(), names.default_outline_thickness) : nullptr;
    if (thickness == nullptr || !plain_colour(fill) || !PyLong_CheckExact(thickness)) {
        return PyErr_Occurred() ? -1 : 0;
    }
    PyObject *font = setting(args[4], ns.get(), names.default_font);
    PyObject *colour = font ? setting(args[5], ns.get(), names.label_color) : nullptr;
    closed = plain_labels(font, colour);
    if (closed <= 0 || !sequence(lines) || (labels != Py_None && !sequence(labels))) {
        return closed < 0 ? -1 : 0;
    }
    const double bound = coordinate_bound(height, width);
    for (Py_ssize_t i = 0; i < sequence_size(lines); ++i) {
        if (!plain_segment(item(lines, i), bound)) {
            return 0;
        }
        if (labels != Py_None && i < sequence_size(labels) &&
            !PyUnicode_CheckExact(item(labels, i))) {
            return 0;
        }
    }
    return 1;
}

int closed_geometry(PyObject *points, Py_ssize_t height, Py_ssize_t width, Ref &xy,
                    Ref *mean) noexcept {
    BufferView view;
    if (!view.acquire(points, PyBUF_RECORDS_RO)) {
        return -1;
    }
    const Py_buffer &b = *view;
    const bool floats = float64_format(b.format);
    const Py_ssize_t n = b.shape[0];
    // numpy sums the mean's rows in order, from the first, for C-ordered
    // arrays; other layouts are left to it.
    if (mean != nullptr && !(b.strides[1] == 8 && b.strides[0] == 16)) {
        return 0;
    }
    auto at = [&](Py_ssize_t i, Py_ssize_t j) {
        return static_cast<const char *>(b.buf) + i * b.strides[0] + j * b.strides[1];
    };
    auto value = [&](Py_ssize_t i, Py_ssize_t j) {
        double d;
        std::int64_t k;
        std::memcpy(floats ? static_cast<void *>(&d) : static_cast<void *>(&k), at(i, j), 8);
        return floats ? d : static_cast<double>(k);
    };
    double largest = value(0, 0);
    for (Py_ssize_t i = 0; i < n; ++i) {
        for (Py_ssize_t j = 0; j < 2; ++j) {
            largest = value(i, j) > largest ? value(i, j) : largest;
        }
    }
    const bool normalised = largest < 1.0;
    // The points as numpy has them for the list and the mean: scaled by
    // the frame size where normalised (float64 times int64 is float64,
    // int64 times int64 is int64).
    auto scaled = [&](Py_ssize_t i, Py_ssize_t j, long long *as_int) {
        const Py_ssize_t factor = j == 0 ? width : height;
        if (floats) {
            const double d = normalised ? value(i, j) * static_cast<double>(factor) : value(i, j);
            *as_int = static_cast<long long>(d);
            return d;
        }
        std::int64_t k;
        std::memcpy(&k, at(i, j), 8);
        *as_int = normalised ? k * factor : k;
        return static_cast<double>(*as_int);
    };
    Ref list = Ref::steal(PyList_New(2 * n));
    double sum[2] = {0, 0};
    for (Py_ssize_t i = 0; list && i < n; ++i) {
        for (Py_ssize_t j = 0; j < 2; ++j) {
            long long v;
            const double d = scaled(i, j, &v);
            sum[j] = i == 0 ? d : sum[j] + d;
            PyObject *item = PyLong_FromLongLong(v);
            if (item == nullptr) {
                return -1;
            }
            PyList_SET_ITEM(list.get(), 2 * i + j, item);
        }
    }
    if (!list) {
        return -1;
    }
    for (int j = 0; mean != nullptr && j < 2; ++j) {
        mean[j] = Ref::steal(PyFloat_FromDouble(sum[j] / static_cast<double>(n)));
        if (!mean[j]) {
            return -1;
        }
    }
    xy = std::move(list);
    return 1;
}

}  // namespace viz
