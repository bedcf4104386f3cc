// The fused route's layer and drawing context made without running any of
// Pillow's Python code (pipeline.h: layer_from_recipe).
//
// The first fused opening of a process makes them with Pillow's own
// frombuffer and Draw; their attributes then give the recipe: each
// attribute is the layer's core image, the layer itself, the context's
// drawing object, the layer's size, its info dict, or a constant (None, a
// bool, an int, a str) that every layer made the same way holds.  Later
// openings allocate the two objects and set those attributes, with a new
// core mapped onto new memory and a new drawing object on it: no profile
// hook or patch set by caller code (a gc callback, say) while they are
// made sees a call of Pillow's that the plain pipeline never makes.  A
// release whose objects hold anything else keeps making them with Pillow.
#include "host.h"
#include "layer_memory.h"
#include "pipeline.h"
#include "watch.h"

namespace viz {

namespace {

enum class Kind { core, layer, drawing, size, info, constant };

struct Entry {
    PyObject *key;    // strong reference, kept for the process
    Kind kind;
    PyObject *value;  // the constant (strong reference), else null
};

// Pillow's objects have 7 or 8 attributes; room for a few more.
constexpr std::size_t most_entries = 16;

struct Recipe {
    Entry layer[most_entries], draw[most_entries];
    std::size_t layer_count = 0, draw_count = 0;
    PyObject *drawing_function = nullptr;  // PIL._imaging.draw, as watched
    PyObject *fontmode = nullptr;          // the context's font mode (borrowed from draw[])
    bool plain_context = false;            // draws with its own drawing object, no palette
    bool ready = false, refused = false;
};

Recipe recipe;

bool constant(PyObject *value) noexcept {
    return value == Py_None || PyBool_Check(value) || PyLong_CheckExact(value) ||
           PyUnicode_CheckExact(value);
}

// Whether `value` is the exact tuple (width, height) of the layer.
bool same_size(PyObject *value, const Overlay &ov) noexcept {
    if (!PyTuple_CheckExact(value) || PyTuple_GET_SIZE(value) != 2) {
        return false;
    }
    PyObject *w = PyTuple_GET_ITEM(value, 0), *h = PyTuple_GET_ITEM(value, 1);
    return PyLong_CheckExact(w) && PyLong_CheckExact(h) && PyLong_AsSsize_t(w) == ov.width &&
           PyLong_AsSsize_t(h) == ov.height;
}

// The entries of `attrs` into `out`; false when one is of no known kind.
bool record_entries(PyObject *attrs, const Overlay &ov, Entry *out, std::size_t *count) noexcept {
    if (!PyDict_CheckExact(attrs) || PyDict_GET_SIZE(attrs) > static_cast<Py_ssize_t>(most_entries)) {
        return false;
    }
    Py_ssize_t pos = 0;
    PyObject *key, *value;  // borrowed; nothing below runs caller code
    std::size_t n = 0;
    while (PyDict_Next(attrs, &pos, &key, &value)) {
        Entry e{key, Kind::constant, nullptr};
        if (!PyUnicode_CheckExact(key)) {
            return false;
        }
        if (value == ov.layer_core.get()) {
            e.kind = Kind::core;
        } else if (value == ov.layer.get()) {
            e.kind = Kind::layer;
        } else if (value == ov.draw_core.get()) {
            e.kind = Kind::drawing;
        } else if (same_size(value, ov)) {
            e.kind = Kind::size;
        } else if (PyDict_CheckExact(value) && PyDict_GET_SIZE(value) == 0) {
            e.kind = Kind::info;
        } else if (constant(value)) {
            e.value = value;
        } else {
            return false;
        }
        out[n++] = e;
    }
    for (std::size_t i = 0; i < n; ++i) {
        Py_INCREF(out[i].key);
        Py_XINCREF(out[i].value);
    }
    *count = n;
    return true;
}

// Sets the attributes of `entries` on `object`; false with an exception set.
bool set_entries(PyObject *object, const Entry *entries, std::size_t count, const Overlay &ov,
                 PyObject *size) noexcept {
    Ref attrs = Ref::steal(PyObject_GenericGetDict(object, nullptr));
    if (!attrs) {
        return false;
    }
    for (std::size_t i = 0; i < count; ++i) {
        const Entry &e = entries[i];
        Ref value;
        switch (e.kind) {
        case Kind::core: value = Ref::borrow(ov.layer_core.get()); break;
        case Kind::layer: value = Ref::borrow(ov.layer.get()); break;
        case Kind::drawing: value = Ref::borrow(ov.draw_core.get()); break;
        case Kind::size: value = Ref::borrow(size); break;
        case Kind::info: value = Ref::steal(PyDict_New()); break;
        case Kind::constant: value = Ref::borrow(e.value); break;
        }
        if (!value || PyDict_SetItem(attrs.get(), e.key, value.get()) < 0) {
            return false;
        }
    }
    return true;
}

// The constant that the context's entry `name` holds, or null.
PyObject *draw_constant(const char *name) noexcept {
    for (std::size_t i = 0; i < recipe.draw_count; ++i) {
        const Entry &e = recipe.draw[i];
        if (PyUnicode_CompareWithASCIIString(e.key, name) == 0) {
            return e.kind == Kind::constant ? e.value : nullptr;
        }
    }
    return nullptr;
}

// Whether a context made from the recipe holds its own drawing object, no
// palette and no `_getink` of its own: what the scan conversion needs of a
// context that it stands for (fused_shapes.cpp).
bool draws_plainly() noexcept {
    bool drawing = false;
    for (std::size_t i = 0; i < recipe.draw_count; ++i) {
        const Entry &e = recipe.draw[i];
        if (PyUnicode_CompareWithASCIIString(e.key, "_getink") == 0) {
            return false;
        }
        drawing = drawing || (e.kind == Kind::drawing && PyUnicode_CompareWithASCIIString(e.key, "draw") == 0);
    }
    return drawing && draw_constant("palette") == Py_None;
}

Ref instance_of(PyObject *cls) noexcept {
    auto *type = reinterpret_cast<PyTypeObject *>(cls);
    return Ref::steal(type->tp_alloc(type, 0));
}

}  // namespace

bool layer_recipe_ready() noexcept { return recipe.ready; }

void layer_recipe_record(const Overlay &ov) noexcept {
    if (recipe.ready || recipe.refused) {
        return;
    }
    recipe.refused = true;  // one try per process
    Ref layer_attrs = getattr(ov.layer.get(), names.dict_);
    Ref draw_attrs(layer_attrs ? getattr(ov.draw.get(), names.dict_) : Ref());
    Ref imaging(draw_attrs ? Ref::steal(PyImport_ImportModule("PIL._imaging")) : Ref());
    Ref drawing(imaging ? getattr(imaging.get(), names.draw) : Ref());
    if (!drawing) {
        PyErr_Clear();  // the layers are made by Pillow then
        return;
    }
    if (record_entries(layer_attrs.get(), ov, recipe.layer, &recipe.layer_count) &&
        record_entries(draw_attrs.get(), ov, recipe.draw, &recipe.draw_count)) {
        recipe.drawing_function = drawing.release();
        PyObject *mode = draw_constant("fontmode");
        recipe.fontmode = mode != nullptr && PyUnicode_CheckExact(mode) ? mode : nullptr;
        recipe.plain_context = draws_plainly();
        recipe.ready = true;
    }
}

bool recipe_context_plain() noexcept { return recipe.ready && recipe.plain_context; }

PyObject *recipe_fontmode() noexcept { return recipe.ready ? recipe.fontmode : nullptr; }

bool layer_from_recipe(Overlay &ov) noexcept {
    ov.layer_memory = layer_memory(4 * ov.height * ov.width, &ov.layer_pixels);
    Ref size(ov.layer_memory ? Ref::steal(Py_BuildValue("(nn)", ov.width, ov.height)) : Ref());
    Ref args(size ? Ref::steal(Py_BuildValue("(Oii)", names.RGBA, 0, 1)) : Ref());
    ov.layer_core = args ? call(originals().map_buffer, {ov.layer_memory.get(), size.get(), names.raw,
                                                          names.zero, args.get()})
                         : Ref();
    ov.draw_core = ov.layer_core ? call(recipe.drawing_function, {ov.layer_core.get(), names.zero})
                                 : Ref();
    ov.layer = ov.draw_core ? instance_of(originals().image_class) : Ref();
    ov.draw = ov.layer ? instance_of(originals().draw_class) : Ref();
    if (!ov.draw || !set_entries(ov.layer.get(), recipe.layer, recipe.layer_count, ov, size.get()) ||
        !set_entries(ov.draw.get(), recipe.draw, recipe.draw_count, ov, size.get())) {
        return false;
    }
    Ref attrs = Ref::steal(PyObject_GenericGetDict(ov.layer.get(), nullptr));
    ov.layer_attrs = attrs ? Ref::steal(PyDict_Copy(attrs.get())) : Ref();
    return static_cast<bool>(ov.layer_attrs);
}

}  // namespace viz
