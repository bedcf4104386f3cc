// A kept label served by the module itself: the package's label drawing
// (utils.put_text) renders a label once and keeps it in its cache; every
// later call with the same text, font, font mode and colour only places and
// composites it.  Where nothing the label drawing reaches has changed,
// that placing is done here, from the same cache, without its Python code:
// the same cache entries looked up and refreshed, the same patch listed for
// the closing.  Anything else (a label not kept yet, a box behind it, an
// argument of another type) goes to utils.put_text.
#include "host.h"
#include "namespaces.h"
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
// Ref (no exception) for the label drawing to resolve it.  Within one call
// the same colour object is looked up once while the colour cache, a
// tracked namespace (watch.cpp), is unchanged: an exact tuple of exact ints
// cannot change, so the cache gives it the same resolution.
Ref kept_colour(Overlay &ov, PyObject *colour) noexcept {
    const Originals &o = originals();
    const std::uint64_t now = namespaces_generation();
    if (colour == ov.kept_colour_of.get() && now == ov.kept_colour_at) {
        return Ref::borrow(ov.kept_colour.get());
    }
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
    // `now` was read before the allocations above: a change of the colour
    // cache at one of them moves the generation past it.
    ov.kept_colour_of = Ref::borrow(colour);
    ov.kept_colour = Ref::borrow(resolved);
    ov.kept_colour_at = now;
    return Ref::borrow(resolved);
}

using FastWithKeywords = PyObject *(*)(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);

// `method(self, *args)` for a method of an immutable built-in type that
// set-up found in one of the calling conventions below (watch.h), called
// as the interpreter calls its C function but without the bound method or
// the argument tuple that a call through Python allocates (`packed` holds
// `args` as a tuple, made once): nothing is allocated here, so the
// collector cannot run caller code.
PyObject *call_c_method(const PyMethodDef *method, PyObject *self, PyObject *const *args,
                        Py_ssize_t nargs, PyObject *packed) noexcept {
    const auto function = reinterpret_cast<void (*)()>(method->ml_meth);
    switch (method->ml_flags) {
    case METH_NOARGS:
        return method->ml_meth(self, nullptr);
    case METH_FASTCALL | METH_KEYWORDS:
        return reinterpret_cast<FastWithKeywords>(function)(self, args, nargs, nullptr);
    case METH_VARARGS | METH_KEYWORDS:
        return reinterpret_cast<PyCFunctionWithKeywords>(function)(self, packed, nullptr);
    default:
        PyErr_SetString(PyExc_SystemError, "viz_roi: a cache method of an unknown form");
        return nullptr;
    }
}

// The label cache's entry for `key`, refreshed as the cache's own `get`
// refreshes it (under its lock, moved to the end), through the lock's and
// the mapping's own C functions: on the way to a kept entry nothing is
// allocated, so no caller code runs, and none runs while the lock is
// held.  An empty Ref (no exception) when it is not kept, the lock is held
// elsewhere, or a call failed (its exception, made and cleared, may have
// run caller code: the caller asks again before drawing).
Ref kept_rendering(PyObject *key) noexcept {
    const Originals &o = originals();
    Ref state = Ref::steal(PyObject_GenericGetDict(o.label_cache, nullptr));
    PyObject *entries = state ? PyDict_GetItemWithError(state.get(), names.entries_) : nullptr;
    PyObject *lock = entries ? PyDict_GetItemWithError(state.get(), names.lock_) : nullptr;
    // An instance attribute `get` would stand for the cache's own.
    if (lock == nullptr || !PyDict_Check(entries) || PyDict_GetItemWithError(state.get(), names.get) ||
        Py_TYPE(entries) != o.ordered_dict || Py_TYPE(lock) != o.lock_type) {
        PyErr_Clear();
        return Ref();
    }
    // Held: a failed call below may run caller code (the collector's
    // callbacks) that takes them out of the cache's attributes.
    Ref held_entries = Ref::borrow(entries), held_lock = Ref::borrow(lock);
    PyObject *no_wait = Py_False;
    Ref held = Ref::steal(call_c_method(o.lock_acquire, lock, &no_wait, 1, o.acquire_args));
    if (held.get() != Py_True) {
        PyErr_Clear();
        return Ref();
    }
    Ref rendering;
    PyObject *entry = PyDict_GetItemWithError(entries, key);  // borrowed
    if (entry != nullptr && PyTuple_CheckExact(entry) && PyTuple_GET_SIZE(entry) == 2) {
        rendering = Ref::borrow(PyTuple_GET_ITEM(entry, 0));
        if (!Ref::steal(call_c_method(o.move_to_end, entries, &key, 1, nullptr))) {
            rendering = Ref();
        }
    }
    PyErr_Clear();
    Ref released = Ref::steal(call_c_method(o.lock_release, lock, nullptr, 0, nullptr));
    if (!released) {
        PyErr_Clear();
        return Ref();
    }
    return rendering;
}

// The label cache's key of `text` in `font`, as the label drawing makes it:
// (weakref to the font, its core face, its size, the text as UTF-8 bytes
// with surrogates passed, the context's font mode, outlined, colour).
// key_shell makes it with the parts that no caller code can change, before
// the last check; kept_key fills in the others after it, reading them as
// they are then.  The collector never sees the tuple (it cannot be part
// of a cycle), so no caller code reads it while it is incomplete.
Ref key_shell(PyObject *font, PyObject *text, PyObject *colour) noexcept {
    Ref ref = Ref::steal(PyWeakref_NewRef(font, nullptr));
    Ref bytes = Ref::steal(ref ? PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass") : nullptr);
    Ref key = Ref::steal(bytes ? PyTuple_New(7) : nullptr);
    if (!key) {
        PyErr_Clear();
        return Ref();
    }
    PyObject_GC_UnTrack(key.get());
    PyTuple_SET_ITEM(key.get(), 0, ref.release());
    PyTuple_SET_ITEM(key.get(), 3, bytes.release());
    PyTuple_SET_ITEM(key.get(), 5, Py_NewRef(Py_True));
    PyTuple_SET_ITEM(key.get(), 6, Py_NewRef(colour));
    return key;
}

// The context's font mode, as the label drawing reads it (`draw.fontmode`,
// set on the context by Pillow; before the context is made, the mode it is
// made with); an empty Ref (no exception) when it is
// not an exact str of the context's own.
Ref kept_font_mode(const Overlay &ov) noexcept {
    if (!ov.draw) {
        return Ref::borrow(recipe_fontmode());  // the mode the context will be made with
    }
    Ref draw_state = getattr(ov.draw.get(), names.dict_);
    PyObject *mode = draw_state ? PyDict_GetItemWithError(draw_state.get(), names.fontmode) : nullptr;
    if (mode == nullptr || !PyUnicode_CheckExact(mode)) {
        PyErr_Clear();
        return Ref();
    }
    return Ref::borrow(mode);
}

// Fills in the parts of `key` (from key_shell) that caller code could
// change until the last check: the font's core face and size, the
// context's font mode.  Only reads, of dicts that fused_label_bounded has
// just found plain; false (no exception) when one is missing.
bool kept_key(const Overlay &ov, PyObject *key, PyObject *font) noexcept {
    Ref mode = kept_font_mode(ov);
    Ref font_state = Ref::steal(mode ? PyObject_GenericGetDict(font, nullptr) : nullptr);
    PyObject *core = font_state ? PyDict_GetItemWithError(font_state.get(), names.font) : nullptr;  // borrowed
    PyObject *size = core ? PyDict_GetItemWithError(font_state.get(), names.size) : nullptr;        // borrowed
    if (size == nullptr) {
        PyErr_Clear();
        return false;
    }
    PyTuple_SET_ITEM(key, 1, Py_NewRef(core));
    PyTuple_SET_ITEM(key, 2, Py_NewRef(size));
    PyTuple_SET_ITEM(key, 4, mode.release());
    return true;
}

// Whether the cache's lookups of a key holding a weakref to `font` hash
// and compare the font by identity, as object's own slots do, running no
// caller code.
bool compared_by_identity(PyObject *font) noexcept {
    return Py_TYPE(font)->tp_hash == PyBaseObject_Type.tp_hash &&
           Py_TYPE(font)->tp_richcompare == PyBaseObject_Type.tp_richcompare;
}

// Makes the list that holds the patches' data for the closing, so that
// listing a patch allocates nothing the collector sees.
bool ready_to_list(Overlay &ov) noexcept {
    if (!ov.label_data) {
        ov.label_data = Ref::steal(PyList_New(0));
    }
    if (!ov.label_data) {
        PyErr_Clear();
        return false;
    }
    return true;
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
    const Originals &o = originals();
    if (!o.label_cache || !fused_label_arguments(ov, pos, text, text_color)) {
        return 0;
    }
    // First what allocates: the collector's callbacks (caller code) may run
    // at any of these allocations, so what allows this is asked after them.
    const bool empty = PyUnicode_GET_LENGTH(text) == 0;  // put_text draws nothing
    Ref colour, key;
    double x = 0, y = 0;
    if (!empty) {
        colour = kept_colour(ov, text_color);
        if (!colour || !as_double(PyTuple_GET_ITEM(pos, 0), &x) ||
            !as_double(PyTuple_GET_ITEM(pos, 1), &y)) {
            return 0;
        }
    }
    const bool drawn = !empty && std::isfinite(x) && std::isfinite(y);  // else put_text draws nothing
    if (drawn) {
        if (std::fabs(x) > kFarAway || std::fabs(y) > kFarAway ||
            reinterpret_cast<PyObject *>(Py_TYPE(font)) != o.font_class || !compared_by_identity(font)) {
            return 0;
        }
        key = key_shell(font, text, colour.get());
        if (!key || !ready_to_list(ov)) {
            return 0;
        }
    }
    const int bounded = fused_label_bounded(ov, utils, put_text, font, pos, text, text_color);
    if (bounded <= 0 || !drawn) {
        return bounded;
    }
    // From here to the listed patch nothing is allocated and no caller code
    // runs, so what was just asked still holds.
    Ref rendering(kept_key(ov, key.get(), font) ? kept_rendering(key.get()) : Ref());
    Rendering r;
    if (!rendering || !read_rendering(rendering.get(), r)) {
        return 0;
    }
    return place(ov, r, x, y);
}

}  // namespace viz
