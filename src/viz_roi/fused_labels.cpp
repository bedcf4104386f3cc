// The fused route's labels (see pipeline.h): whether the package's own
// label drawing may draw a label on a layer that is not whole, and the
// functions that it calls there: one makes the layer whole before caller
// code or Pillow can see it, the other lists kept labels for the closing
// instead of compositing them on the layer.
#include "host.h"
#include "kernels.h"
#include "pipeline.h"
#include "watch.h"

#include <cstring>

namespace viz {

namespace {

thread_local Overlay *label_overlay = nullptr;

// `v` (with the overflow flag of PyLong_AsLongLongAndOverflow) clamped to
// the Py_ssize_t range.
Py_ssize_t clamped_index(long long v, int overflow) noexcept {
    if (overflow < 0 || v < PY_SSIZE_T_MIN) {
        return PY_SSIZE_T_MIN;
    }
    if (overflow > 0 || v > PY_SSIZE_T_MAX) {
        return PY_SSIZE_T_MAX;
    }
    return static_cast<Py_ssize_t>(v);
}

// A label box's four bounds, from an exact tuple of four exact ints, each
// clamped to the Py_ssize_t range; false for any other value.
bool label_box(PyObject *box, Py_ssize_t out[4]) noexcept {
    if (!PyTuple_CheckExact(box) || PyTuple_GET_SIZE(box) != 4) {
        return false;
    }
    for (Py_ssize_t i = 0; i < 4; ++i) {
        PyObject *value = PyTuple_GET_ITEM(box, i);
        if (!PyLong_CheckExact(value)) {
            return false;
        }
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
        out[i] = clamped_index(v, overflow);
    }
    return true;
}

// 1 when the context draws on the layer's core as the fused route made it,
// 0 when not, -1 with an exception set.
int context_draws_on_layer(const Overlay &ov) noexcept {
    if (!ov.draw) {
        return 1;  // not made yet: it will be made on the layer's core
    }
    if (reinterpret_cast<PyObject *>(Py_TYPE(ov.draw.get())) != originals().draw_class) {
        return 0;
    }
    Ref state = getattr(ov.draw.get(), names.dict_);
    if (!state || !PyDict_CheckExact(state.get())) {
        return state ? 0 : -1;
    }
    PyObject *core = PyDict_GetItemWithError(state.get(), names.im);  // borrowed
    if (core == nullptr) {
        return PyErr_Occurred() ? -1 : 0;
    }
    return core == ov.layer_core.get();
}

// Whether `value` is a number whose conversion to float runs no caller code.
bool plain_number(PyObject *value) noexcept {
    PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(value));
    return PyFloat_CheckExact(value) || PyLong_CheckExact(value) || type == originals().float64;
}

}  // namespace

LabelScope::LabelScope(Overlay *overlay) noexcept : overlay_(overlay), previous_(label_overlay) {
    label_overlay = overlay;
}

LabelScope::~LabelScope() { label_overlay = previous_; }

PyObject *fused_whole(PyObject *, PyObject *draw) noexcept {
    Overlay *ov = label_overlay;
    if (ov != nullptr && draw == ov->draw.get()) {
        fused_make_whole(*ov);
    }
    Py_RETURN_NONE;
}

namespace {

// An exact int as a Py_ssize_t; false for anything else or out of range.
bool exact_index(PyObject *value, Py_ssize_t *out) noexcept {
    if (!PyLong_CheckExact(value)) {
        return false;
    }
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow != 0 || v < PY_SSIZE_T_MIN || v > PY_SSIZE_T_MAX) {
        return false;
    }
    *out = static_cast<Py_ssize_t>(v);
    return true;
}

// Lists the label patch of `data` (rows of `width` pixels from `pixels`)
// over `box` for the closing, after the shapes kept so far.  False, with
// nothing listed and no exception, when the memory cannot be had.
bool list_label(Overlay &ov, const Py_ssize_t box[4], PyObject *data, const std::uint8_t *pixels,
                Py_ssize_t width) noexcept {
    if (!ov.label_data) {
        ov.label_data = Ref::steal(PyList_New(0));
    }
    if (!ov.label_data || PyList_Append(ov.label_data.get(), data) < 0) {
        PyErr_Clear();  // the layer takes the label instead
        return false;
    }
    const LabelPatch patch{static_cast<std::int32_t>(box[0]), static_cast<std::int32_t>(box[1]),
                           static_cast<std::int32_t>(box[2]), static_cast<std::int32_t>(box[3]),
                           pixels, 4 * static_cast<std::size_t>(width), ov.shapes.size()};
    return ov.labels.add(patch);
}

}  // namespace

bool fused_label_patch(Overlay &ov, const Py_ssize_t box[4], PyObject *data, Py_ssize_t left,
                       Py_ssize_t top, Py_ssize_t width) noexcept {
    // Bounds first, then arithmetic that they keep within range: the box
    // within the layer, the patch at least one row of `width` pixels, and
    // the box within the patch (left <= box[0] and box[2] <= left + width).
    const Py_ssize_t size = PyBytes_GET_SIZE(data);
    const bool in_layer = 0 <= box[0] && box[0] < box[2] && box[2] <= ov.width && 0 <= box[1] &&
                          box[1] < box[3] && box[3] <= ov.height;
    const Py_ssize_t height =
        in_layer && width > 0 && width <= size / 4 && size % (4 * width) == 0 ? size / (4 * width) : 0;
    const bool in_patch = height > 0 && left <= box[0] && left >= box[2] - width && top <= box[1] &&
                          top >= box[3] - height;
    if (!in_patch) {
        fused_make_whole(ov);  // Pillow composites it, on the layer as its layer holds it
        return false;
    }
    const auto *src = reinterpret_cast<const std::uint8_t *>(PyBytes_AS_STRING(data)) +
                      4 * static_cast<std::size_t>((box[1] - top) * width + (box[0] - left));
    if (!ov.whole && list_label(ov, box, data, src, width)) {
        return true;
    }
    fused_make_whole(ov);
    const auto w = static_cast<std::size_t>(ov.width);
    std::uint8_t *dst = ov.layer_pixels + 4 * (w * static_cast<std::size_t>(box[1]) +
                                                static_cast<std::size_t>(box[0]));
    const auto cols = static_cast<std::size_t>(box[2] - box[0]);
    const auto rows = static_cast<std::size_t>(box[3] - box[1]);
    alpha_composite_box(dst, 4 * w, src, 4 * static_cast<std::size_t>(width), cols, rows);
    return true;
}

PyObject *fused_blend(PyObject *, PyObject *const *args, Py_ssize_t nargs) noexcept {
    if (nargs != 6) {
        PyErr_Format(PyExc_TypeError, "_label_blend() takes 6 arguments (%zd given)", nargs);
        return nullptr;
    }
    Overlay *ov = label_overlay;
    Py_ssize_t box[4], left, top, width;
    PyObject *data = args[2];
    if (ov == nullptr || args[0] != ov->draw.get()) {
        Py_RETURN_FALSE;
    }
    if (!label_box(args[1], box) || !PyBytes_CheckExact(data) || !exact_index(args[3], &left) ||
        !exact_index(args[4], &top) || !exact_index(args[5], &width)) {
        fused_make_whole(*ov);  // Pillow composites it, on the layer as its layer holds it
        Py_RETURN_FALSE;
    }
    return PyBool_FromLong(fused_label_patch(*ov, box, data, left, top, width));
}

namespace {

// An exact tuple of exact ints, whose items are read without code.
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

// The attributes that Pillow keeps in a FreeType font's instance dict, in
// the order of font_entry_kind.
constexpr const char *kFontEntries[] = {"path", "size", "index", "encoding", "font_bytes",
                                        "layout_engine", "font"};
constexpr int kFontEntryCount = sizeof(kFontEntries) / sizeof(kFontEntries[0]);

// Which of kFontEntries `key` (an exact str) names: its index, or -1.
// Pillow sets them as attributes, whose names are interned, so they match
// the interned names by address; a key made otherwise is compared by value.
int font_entry_kind(PyObject *key) noexcept {
    static PyObject *interned[kFontEntryCount];  // kept for the life of the process
    for (int i = 0; i < kFontEntryCount; ++i) {
        if (interned[i] == nullptr && (interned[i] = PyUnicode_InternFromString(kFontEntries[i])) == nullptr) {
            PyErr_Clear();  // compared by value below
        }
        if (key == interned[i]) {
            return i;
        }
    }
    for (int i = 0; i < kFontEntryCount; ++i) {
        if (PyUnicode_CompareWithASCIIString(key, kFontEntries[i]) == 0) {
            return i;
        }
    }
    return -1;
}

// Whether `value`, kept under `key` in a FreeType font's instance dict, is
// one of the data Pillow keeps there, of a type that runs no caller code.
// Any other key could shadow a method of the class (`font.getbbox = ...`).
bool plain_font_entry(PyObject *key, PyObject *value) noexcept {
    PyTypeObject *type = Py_TYPE(value);
    switch (font_entry_kind(key)) {
    case 0:  // path
        return PyUnicode_CheckExact(value) || PyBytes_CheckExact(value) || value == Py_None;
    case 1:  // size
        return PyLong_CheckExact(value) || PyFloat_CheckExact(value);
    case 2:  // index
        return PyLong_CheckExact(value);
    case 3:  // encoding
        return PyUnicode_CheckExact(value);
    case 4:  // font_bytes
        return PyBytes_CheckExact(value);
    case 5:  // layout_engine
        return reinterpret_cast<PyObject *>(type) == originals().layout_class;
    case 6:  // font
        // FreeType's core font: a static type of Pillow's C extension, which
        // no Python code can make.
        return !(type->tp_flags & Py_TPFLAGS_HEAPTYPE) && std::strcmp(type->tp_name, "Font") == 0;
    default:
        return false;
    }
}

// 1 when `font` is a FreeType font of Pillow's own class holding only
// plain data of its own: 0 otherwise, -1 with an exception set.
int plain_font(PyObject *font) noexcept {
    if (reinterpret_cast<PyObject *>(Py_TYPE(font)) != originals().font_class) {
        return 0;
    }
    Ref state = Ref::steal(PyObject_GenericGetDict(font, nullptr));
    if (!state) {
        return -1;
    }
    if (!PyDict_CheckExact(state.get())) {
        return 0;
    }
    Py_ssize_t pos = 0;
    PyObject *key, *value;  // borrowed
    while (PyDict_Next(state.get(), &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key) || !plain_font_entry(key, value)) {
            return 0;
        }
    }
    return 1;
}

}  // namespace

bool fused_label_arguments(const Overlay &ov, PyObject *pos, PyObject *text,
                           PyObject *text_color) noexcept {
    return ov.fused && !ov.whole && PyUnicode_CheckExact(text) && int_tuple(text_color) &&
           PyTuple_CheckExact(pos) && PyTuple_GET_SIZE(pos) == 2 &&
           plain_number(PyTuple_GET_ITEM(pos, 0)) && plain_number(PyTuple_GET_ITEM(pos, 1));
}

int fused_label_bounded(const Overlay &ov, PyObject *utils, PyObject *put_text, PyObject *font,
                        PyObject *pos, PyObject *text, PyObject *text_color) noexcept {
    if (!fused_label_arguments(ov, pos, text, text_color)) {
        return 0;
    }
    int ours = plain_font(font);
    if (ours > 0) {
        ours = context_draws_on_layer(ov);
    }
    if (ours > 0) {
        ours = label_watch_unchanged(utils, put_text);
    }
    return ours > 0 ? watch_unchanged() : ours;
}

}  // namespace viz
