// A kept label served by the module itself: the package's label drawing
// (utils.put_text) renders a label once and keeps it in its cache; every
// later call with the same text, font, font mode and colour only places and
// composites it.  Where nothing the label drawing reaches has changed,
// that placing is done here, from the same cache, without its Python code:
// the same cache entries looked up and refreshed, the same patch listed for
// the closing.  Anything else (a label not kept yet, a box behind it, an
// argument of another type) goes to utils.put_text.
#include "host.h"
#include "pipeline.h"
#include "watch.h"

#include <cmath>
#include <cstring>

namespace viz {

namespace {

// Coordinates beyond this are left to the label drawing, whose integers do
// not overflow; no frame is that large.
constexpr double kFarAway = 1e15;

// `float(value)` for the plain numbers fused_label_bounded admits; false
// (no exception) where Python's conversion would raise.
bool as_double(PyObject *value, double *out) noexcept {
    if (PyLong_CheckExact(value)) {
        *out = PyLong_AsDouble(value);
        if (*out == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();  // an int too large for a float: put_text raises it
            return false;
        }
        return true;
    }
    *out = PyFloat_AS_DOUBLE(value);  // a float or numpy.float64 (a float subclass)
    return true;
}

// An exact int of small magnitude; false for anything else.
bool small_int(PyObject *value, long *out) noexcept {
    if (!PyLong_CheckExact(value)) {
        return false;
    }
    int overflow = 0;
    const long v = PyLong_AsLongAndOverflow(value, &overflow);
    if (overflow != 0 || v < -(1L << 30) || v > (1L << 30)) {
        return false;
    }
    *out = v;
    return true;
}

// `value` as the label drawing's colour cache holds a resolved colour:
// an exact tuple of four exact ints.
bool plain_rgba(PyObject *value) noexcept {
    if (!PyTuple_CheckExact(value) || PyTuple_GET_SIZE(value) != 4) {
        return false;
    }
    for (Py_ssize_t i = 0; i < 4; ++i) {
        if (!PyLong_CheckExact(PyTuple_GET_ITEM(value, i))) {
            return false;
        }
    }
    return true;
}

// `_rgba(colour)` for an exact tuple of exact ints whose resolution the
// colour cache holds: that resolved colour (new reference), else an empty
// Ref (no exception) for the label drawing to resolve it.
Ref kept_colour(PyObject *colour) noexcept {
    const Originals &o = originals();
    if (!PyDict_CheckExact(o.label_colours)) {
        return Ref();
    }
    const Py_ssize_t n = PyTuple_GET_SIZE(colour);
    Ref types = Ref::steal(PyTuple_New(n));
    if (!types) {
        PyErr_Clear();
        return Ref();
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyTuple_SET_ITEM(types.get(), i, Py_NewRef(reinterpret_cast<PyObject *>(&PyLong_Type)));
    }
    Ref key = Ref::steal(PyTuple_Pack(3, o.resolve_colour, colour, types.get()));
    PyObject *resolved = key ? PyDict_GetItemWithError(o.label_colours, key.get()) : nullptr;  // borrowed
    if (resolved == nullptr || !plain_rgba(resolved)) {
        PyErr_Clear();
        return Ref();
    }
    return Ref::borrow(resolved);
}

// The label cache's entry for `key`, refreshed as the cache's own `get`
// refreshes it (under its lock, moved to the end); an empty Ref (no
// exception) when it is not kept or the lock is held elsewhere.
Ref kept_rendering(PyObject *key) noexcept {
    Ref state = Ref::steal(PyObject_GenericGetDict(originals().label_cache, nullptr));
    PyObject *entries = state ? PyDict_GetItemWithError(state.get(), names.entries_) : nullptr;
    PyObject *lock = entries ? PyDict_GetItemWithError(state.get(), names.lock_) : nullptr;
    // An instance attribute `get` would stand for the cache's own.
    if (lock == nullptr || !PyDict_Check(entries) || PyDict_GetItemWithError(state.get(), names.get) ||
        Py_TYPE(entries) != originals().ordered_dict || Py_TYPE(lock) != originals().lock_type) {
        PyErr_Clear();
        return Ref();
    }
    // Held: the calls below may run caller code (the collector's callbacks)
    // that takes them out of the cache's attributes.
    Ref held_entries = Ref::borrow(entries), held_lock = Ref::borrow(lock);
    Ref held = call_method(lock, names.acquire, {Py_False});
    if (held.get() != Py_True) {
        PyErr_Clear();
        return Ref();
    }
    Ref rendering;
    PyObject *entry = PyDict_GetItemWithError(entries, key);  // borrowed
    if (entry != nullptr && PyTuple_CheckExact(entry) && PyTuple_GET_SIZE(entry) == 2) {
        rendering = Ref::borrow(PyTuple_GET_ITEM(entry, 0));
        if (!call_method(entries, names.move_to_end, {key})) {
            rendering = Ref();
        }
    }
    PyErr_Clear();
    Ref released = call_method(lock, names.release, {});
    if (!released) {
        PyErr_Clear();
        return Ref();
    }
    return rendering;
}

// The context's font mode (borrowed; null, no exception, if it has none
// that is a str): as the recipe makes it before the context is made.
PyObject *context_fontmode(const Overlay &ov, Ref &state) noexcept {
    if (!ov.draw) {
        return recipe_fontmode();
    }
    state = getattr(ov.draw.get(), names.dict_);
    PyObject *mode = state ? PyDict_GetItemWithError(state.get(), names.fontmode) : nullptr;
    if (mode == nullptr || !PyUnicode_CheckExact(mode)) {
        PyErr_Clear();
        return nullptr;
    }
    return mode;
}

// The label cache's key of `text` in `font`, as the label drawing makes it:
// (weakref to the font, its core face, its size, the text as UTF-8 bytes
// with surrogates passed, the context's font mode, outlined, colour).
Ref kept_key(const Overlay &ov, PyObject *font, PyObject *text, PyObject *colour) noexcept {
    Ref draw_state;
    PyObject *mode = context_fontmode(ov, draw_state);  // borrowed
    Ref font_state = Ref::steal(mode ? PyObject_GenericGetDict(font, nullptr) : nullptr);
    if (!font_state) {
        PyErr_Clear();
        return Ref();
    }
    PyObject *core = PyDict_GetItemWithError(font_state.get(), names.font);     // borrowed
    PyObject *size = PyDict_GetItemWithError(font_state.get(), names.size);     // borrowed
    if (core == nullptr || size == nullptr) {
        PyErr_Clear();
        return Ref();
    }
    // Hold them: the allocations below may run the collector's callbacks.
    Ref held_mode = Ref::borrow(mode), held_core = Ref::borrow(core), held_size = Ref::borrow(size);
    Ref ref = Ref::steal(PyWeakref_NewRef(font, nullptr));
    Ref bytes = Ref::steal(ref ? PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass") : nullptr);
    Ref key = Ref::steal(bytes ? PyTuple_Pack(7, ref.get(), core, size, bytes.get(), mode, Py_True, colour)
                               : nullptr);
    if (!key) {
        PyErr_Clear();
    }
    return key;
}

// The rendering's parts: (patch, left, top, width, height, (x0, y0, x1,
// y1), data), each of the type the label drawing makes.
struct Rendering {
    bool ink = false;
    long left = 0, top = 0, width = 0, height = 0, box[4] = {0, 0, 0, 0};
    PyObject *data = nullptr;  // borrowed from the rendering
};

bool read_rendering(PyObject *rendering, Rendering &out) noexcept {
    if (!PyTuple_CheckExact(rendering) || PyTuple_GET_SIZE(rendering) != 7) {
        return false;
    }
    PyObject *box = PyTuple_GET_ITEM(rendering, 5);
    out.data = PyTuple_GET_ITEM(rendering, 6);
    out.ink = PyTuple_GET_ITEM(rendering, 0) != Py_None;
    if (!PyTuple_CheckExact(box) || PyTuple_GET_SIZE(box) != 4 || !PyBytes_CheckExact(out.data)) {
        return false;
    }
    long *ints[] = {&out.left, &out.top, &out.width, &out.height};
    for (Py_ssize_t i = 0; i < 4; ++i) {
        if (!small_int(PyTuple_GET_ITEM(rendering, i + 1), ints[i]) ||
            !small_int(PyTuple_GET_ITEM(box, i), &out.box[i])) {
            return false;
        }
    }
    return true;
}

// The shift that moves [start, end) inside [0, size), start first.
long fit(long start, long end, long size) noexcept {
    if (end > size) {
        const long shift = size - end;
        return start + shift >= 0 ? shift : -start;
    }
    return start < 0 ? -start : 0;
}

// Places `r` centred on (x, y) as the label drawing places an unboxed
// label and lists its patch: 1 done (or nothing to draw), 0 left to
// put_text.
int place(Overlay &ov, const Rendering &r, double x, double y) noexcept {
    const long frame_w = static_cast<long>(ov.width), frame_h = static_cast<long>(ov.height);
    long ix = static_cast<long>(std::floor(x + 0.5)), iy = static_cast<long>(std::floor(y + 0.5));
    const long x0 = ix + r.box[0], y0 = iy + r.box[1], x1 = ix + r.box[2], y1 = iy + r.box[3];
    if (x0 < 0 || y0 < 0 || x1 > frame_w || y1 > frame_h) {
        if (x1 <= 0 || y1 <= 0 || x0 >= frame_w || y0 >= frame_h) {
            return 1;  // entirely outside
        }
        ix += fit(x0, x1, frame_w);
        iy += fit(y0, y1, frame_h);
    }
    if (!r.ink) {
        return 1;
    }
    const long px0 = ix + r.left, py0 = iy + r.top;
    Py_ssize_t region[4] = {px0, py0, px0 + r.width, py0 + r.height};
    if (px0 < 0 || py0 < 0 || px0 + r.width > frame_w || py0 + r.height > frame_h) {
        region[0] = px0 > 0 ? px0 : 0;
        region[1] = py0 > 0 ? py0 : 0;
        region[2] = px0 + r.width < frame_w ? px0 + r.width : frame_w;
        region[3] = py0 + r.height < frame_h ? py0 + r.height : frame_h;
        if (region[0] >= region[2] || region[1] >= region[3]) {
            return 1;
        }
    }
    return fused_label_patch(ov, region, r.data, px0, py0, r.width) ? 1 : 0;
}

}  // namespace

int fused_kept_label(Overlay &ov, PyObject *utils, PyObject *put_text, PyObject *font,
                     PyObject *pos, PyObject *text, PyObject *text_color) noexcept {
    if (!originals().label_cache) {
        return 0;
    }
    if (PyUnicode_GET_LENGTH(text) == 0) {
        return 1;  // put_text draws nothing
    }
    Ref colour = kept_colour(text_color);
    double x, y;
    if (!colour || !as_double(PyTuple_GET_ITEM(pos, 0), &x) || !as_double(PyTuple_GET_ITEM(pos, 1), &y)) {
        return 0;
    }
    if (!std::isfinite(x) || !std::isfinite(y)) {
        return 1;  // put_text draws nothing
    }
    if (std::fabs(x) > kFarAway || std::fabs(y) > kFarAway ||
        Py_TYPE(font)->tp_hash != PyBaseObject_Type.tp_hash) {
        return 0;
    }
    Ref key = kept_key(ov, font, text, colour.get());
    Ref rendering(key ? kept_rendering(key.get()) : Ref());
    Rendering r;
    if (!rendering || !read_rendering(rendering.get(), r)) {
        return 0;
    }
    // The allocations above can run caller code (the collector's
    // callbacks): what allowed this is asked again before the layer is.
    const int still = fused_label_bounded(ov, utils, put_text, font, pos, text, text_color);
    if (still <= 0) {
        return still;
    }
    return place(ov, r, x, y);
}

}  // namespace viz
