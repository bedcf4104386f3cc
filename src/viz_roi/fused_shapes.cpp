// The fused route's shapes (see pipeline.h): the drawing context's
// polygon and line drawn by the module's own scan conversion, listed as
// spans while the layer is not whole, where that gives Pillow's pixels and
// no caller can tell.
#include "host.h"
#include "pipeline.h"
#include "watch.h"

#include <cstring>

namespace viz {

namespace {

// Whether the context would draw with the Pillow method that the scan
// conversion reproduces, onto the module's own layer buffer: `method` is
// `original` bound to the context, everything watched is unchanged, and
// the context still holds its own drawing object, no palette and no
// `_getink` of its own.  1, 0, or -1 with an exception set.
int drawing_is_ours(const Overlay &ov, PyObject *method, PyObject *original) noexcept {
    if (!ov.draw) {
        return method == nullptr ? unmade_context_plain() : 0;
    }
    if (!ov.draw_core || !PyMethod_Check(method) || PyMethod_GET_FUNCTION(method) != original ||
        PyMethod_GET_SELF(method) != ov.draw.get() ||
        reinterpret_cast<PyObject *>(Py_TYPE(ov.draw.get())) != originals().draw_class) {
        return 0;
    }
    int unchanged = watch_unchanged();
    if (unchanged <= 0) {
        return unchanged;
    }
    Ref state = getattr(ov.draw.get(), names.dict_);
    if (!state || !PyDict_CheckExact(state.get())) {
        return state ? 0 : -1;
    }
    PyObject *core = PyDict_GetItemWithError(state.get(), names.draw);  // borrowed
    PyObject *palette = core ? PyDict_GetItemWithError(state.get(), names.palette) : nullptr;
    if (PyErr_Occurred()) {
        return -1;
    }
    if (core != ov.draw_core.get() || palette != Py_None) {
        return 0;
    }
    // A key of the caller's that compares with "_getink" may raise.
    const int own_getink = PyDict_Contains(state.get(), names.getink);
    return own_getink < 0 ? -1 : !own_getink;
}

// The four bytes that an RGBA context writes for `colour`, for the one form
// read here: an exact tuple of four exact ints in 0..255.
bool ink_bytes(PyObject *colour, std::uint8_t ink[4]) noexcept {
    if (!PyTuple_CheckExact(colour) || PyTuple_GET_SIZE(colour) != 4) {
        return false;
    }
    for (Py_ssize_t i = 0; i < 4; ++i) {
        PyObject *item = PyTuple_GET_ITEM(colour, i);
        if (!PyLong_CheckExact(item)) {
            return false;
        }
        int overflow = 0;
        const long value = PyLong_AsLongAndOverflow(item, &overflow);
        if (overflow != 0 || value < 0 || value > 255) {
            return false;
        }
        ink[i] = static_cast<std::uint8_t>(value);
    }
    return true;
}

// `colour` as an ink, or null for None; false for any other form.
bool optional_ink(PyObject *colour, std::uint8_t ink[4], const std::uint8_t **out) noexcept {
    *out = nullptr;
    if (colour == Py_None) {
        return true;
    }
    if (!ink_bytes(colour, ink)) {
        return false;
    }
    *out = ink;
    return true;
}

// An exact int or float as the double that Pillow's coordinate reader
// makes of it; false for anything else, or an int too large to be exact.
bool coordinate(PyObject *value, bool in_flat_list, scan::Behaviour behaviour, double *out) noexcept {
    if (PyFloat_CheckExact(value)) {
        *out = PyFloat_AS_DOUBLE(value);
        return true;
    }
    if (!PyLong_CheckExact(value)) {
        return false;
    }
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
    constexpr long long exact = 1ll << 53;
    if (overflow != 0 || v > exact || v < -exact) {
        return false;
    }
    *out = in_flat_list ? scan::coord_from_int(behaviour, v) : static_cast<double>(v);
    return true;
}

// Vertices of at most this many coordinates are read onto the stack.
constexpr Py_ssize_t stack_coordinates = 64;

bool polygon_coordinates(PyObject *xy, scan::Behaviour behaviour, double *out) noexcept {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(xy); ++i) {
        if (!coordinate(PyList_GET_ITEM(xy, i), true, behaviour, &out[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

int unmade_context_plain() noexcept {
    // The context that the recipe would make: its `polygon` and `line` are
    // the class's own as long as the class looks attributes up the generic way.
    const auto *type = reinterpret_cast<PyTypeObject *>(originals().draw_class);
    if (!recipe_context_plain() || type->tp_getattro != PyObject_GenericGetAttr) {
        return 0;
    }
    return watch_unchanged();
}

// Until the layer is whole, a shape is kept for the closing (shapes.h):
// checked here as the scan conversion would check it, converted there
// without the GIL.  On the whole layer it is drawn at once.
int fused_polygon(Overlay &ov, PyObject *method, PyObject *xy, PyObject *fill,
                  PyObject *outline) noexcept {
    scan::Behaviour behaviour;
    std::uint8_t fill_ink[4], outline_ink[4];
    const std::uint8_t *fill_bytes = nullptr, *outline_bytes = nullptr;
    if (!scan_behaviour(&behaviour) || !PyList_CheckExact(xy) || PyList_GET_SIZE(xy) % 2 != 0 ||
        (fill == Py_None && outline == Py_None) || !optional_ink(fill, fill_ink, &fill_bytes) ||
        !optional_ink(outline, outline_ink, &outline_bytes)) {
        return 0;
    }
    int ours = drawing_is_ours(ov, method, originals().polygon);
    if (ours <= 0) {
        return ours;
    }
    const Py_ssize_t count = PyList_GET_SIZE(xy);
    double on_stack[stack_coordinates];
    double *coords = on_stack;
    if (count > stack_coordinates &&
        (coords = static_cast<double *>(PyMem_Malloc(count * sizeof(double)))) == nullptr) {
        return 0;
    }
    const std::size_t vertices = static_cast<std::size_t>(count / 2);
    bool drawn = polygon_coordinates(xy, behaviour, coords) && scan::polygon_in_range(coords, vertices);
    if (drawn && !ov.whole) {
        drawn = ov.shapes.add_polygon(behaviour, coords, vertices, fill_bytes, outline_bytes);
    } else if (drawn) {
        const int w = static_cast<int>(ov.width), h = static_cast<int>(ov.height);
        drawn = scan::scan_polygon(behaviour, coords, vertices, fill_bytes, outline_bytes, ov.layer_pixels,
                                   w, h, 4 * static_cast<std::size_t>(w));
    }
    if (coords != on_stack) {
        PyMem_Free(coords);
    }
    return drawn;
}

int fused_line(Overlay &ov, PyObject *method, PyObject *xy, PyObject *fill,
               PyObject *width) noexcept {
    scan::Behaviour behaviour;
    std::uint8_t ink[4];
    if (!scan_behaviour(&behaviour) || !PyList_CheckExact(xy) || PyList_GET_SIZE(xy) != 2 ||
        !ink_bytes(fill, ink) || !PyLong_CheckExact(width)) {
        return 0;
    }
    double c[4];
    for (Py_ssize_t i = 0; i < 2; ++i) {
        PyObject *point = PyList_GET_ITEM(xy, i);
        if (!PyTuple_CheckExact(point) || PyTuple_GET_SIZE(point) != 2 ||
            !coordinate(PyTuple_GET_ITEM(point, 0), false, behaviour, &c[2 * i]) ||
            !coordinate(PyTuple_GET_ITEM(point, 1), false, behaviour, &c[2 * i + 1])) {
            return 0;
        }
    }
    int overflow = 0;
    const long long thickness = PyLong_AsLongLongAndOverflow(width, &overflow);
    if (overflow != 0 || !scan::line_in_range(c[0], c[1], c[2], c[3], thickness)) {
        return 0;
    }
    int ours = drawing_is_ours(ov, method, originals().line);
    if (ours <= 0) {
        return ours;
    }
    if (!ov.whole) {
        return ov.shapes.add_line(behaviour, c, ink, thickness);
    }
    const int w = static_cast<int>(ov.width), h = static_cast<int>(ov.height);
    return scan::scan_line(behaviour, c[0], c[1], c[2], c[3], ink, thickness, ov.layer_pixels, w, h,
                           4 * static_cast<std::size_t>(w));
}

}  // namespace viz
