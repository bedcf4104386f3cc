/*
 * Carries out Python-level lookups, calls and unpacking through the C API, and builds the strings,
 * keyword tuples and constants that such calls share. names_init() has to succeed before anything
 * in `names` is used, and `module_dict` has to be set before the first global(). Results come back
 * as owned references, and a failure leaves the Python exception set for the caller to pass on.
 */
#include "host.h"

#include <cstddef>

namespace viz {

Names names;
PyObject *module_dict = nullptr;

namespace {

// PyTuple_SET_ITEM steals a reference, so each item gets one of its own first and `names` keeps
// its own. Items must be non-null, which is why the strings are interned before any tuple is
// built.
PyObject *keywords(std::initializer_list<PyObject *> items) noexcept {
    PyObject *tuple = PyTuple_New(static_cast<Py_ssize_t>(items.size()));
    if (tuple == nullptr) {
        return nullptr;
    }
    Py_ssize_t i = 0;
    for (PyObject *item : items) {
        PyTuple_SET_ITEM(tuple, i++, Py_NewRef(item));
    }
    return tuple;
}

// Sets NameError the way the interpreter reports an unbound global, with
// its `name` attribute (3.10 and newer).
void raise_name_error(PyObject *name) noexcept {
    // If building the message, the exception or its attribute fails, the error from that step
    // stays set in place of the NameError.
    Ref message = Ref::steal(PyUnicode_FromFormat("name '%U' is not defined", name));
    Ref error(message ? call(PyExc_NameError, {message.get()}) : Ref());
    if (error && PyObject_SetAttrString(error.get(), "name", name) == 0) {
        PyErr_SetObject(PyExc_NameError, error.get());
    }
}

bool intern_all() noexcept {
    struct Row {
        PyObject **field;
        const char *text;
    };
    // names.def also declares the fields of Names, so one new entry there yields both the field
    // and its string.
    const Row rows[] = {
#define NAME(field, text) {&names.field, text},
#include "names.def"
#undef NAME
    };
    for (const Row &row : rows) {
        if ((*row.field = PyUnicode_InternFromString(row.text)) == nullptr) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool names_init() noexcept {
    // Turns true only once every object exists; later calls then return at once and the pointers
    // stay the same.
    static bool done = false;
    if (done) {
        return true;
    }
    if (!intern_all()) {
        return false;
    }
    Names &n = names;
    n.kw_init_font = keywords({n.font_size});
    n.kw_polygon = keywords({n.xy, n.fill, n.outline});
    n.kw_line = keywords({n.xy, n.fill, n.width});
    n.kw_put_text_line = keywords({n.draw, n.font, n.pos, n.large_padding, n.text,
                                   n.text_color, n.show_shadow, n.show_bg});
    n.kw_put_text_polygon = keywords({n.draw, n.font, n.pos, n.large_padding, n.text,
                                      n.text_color, n.show_shadow, n.show_bg, n.bg_thickness});
    n.kw_axis = keywords({n.axis});
    n.zero = PyLong_FromLong(0);
    n.one = PyLong_FromLong(1);
    n.two = PyLong_FromLong(2);
    n.ten = PyLong_FromLong(10);
    n.minus_one = PyLong_FromLong(-1);
    n.one_float = PyFloat_FromDouble(1.0);
    // White with zero alpha, the same four values that fill_transparent_white writes as bytes.
    n.layer_fill = Py_BuildValue("(iiii)", 255, 255, 255, 0);
    done = n.kw_init_font && n.kw_polygon && n.kw_line && n.kw_put_text_line &&
           n.kw_put_text_polygon && n.kw_axis && n.zero && n.one && n.two && n.ten &&
           n.minus_one && n.one_float && n.layer_fill;
    return done;
}

Ref global(PyObject *name) noexcept {
    PyObject *found = PyDict_GetItemWithError(module_dict, name);  // borrowed
    // Null means either a missing key or a failed lookup; only a missing key goes on to the
    // builtins.
    if (found == nullptr && !PyErr_Occurred()) {
        PyObject *builtins = PyEval_GetBuiltins();  // borrowed
        found = PyDict_GetItemWithError(builtins, name);
        if (found == nullptr && !PyErr_Occurred()) {
            raise_name_error(name);
        }
    }
    return Ref::borrow(found);
}

Ref call_arg_kw(PyObject *callable, PyObject *arg, PyObject *kwnames, PyObject *value) noexcept {
    assert(PyTuple_GET_SIZE(kwnames) == 1);
    // Vectorcall wants positional arguments first, then keyword values in `kwnames` order; the
    // count of 1 covers the positional one alone.
    PyObject *stack[] = {arg, value};
    return Ref::steal(PyObject_Vectorcall(callable, stack, 1, kwnames));
}

Ref call_method(PyObject *obj, PyObject *name,
                std::initializer_list<PyObject *> args) noexcept {
    Ref method = getattr(obj, name);
    if (!method) {
        return Ref();
    }
    return call(method.get(), args);
}

namespace {

bool unpack_iterable(PyObject *obj, Py_ssize_t n, Ref *out) noexcept {
    Ref it = Ref::steal(PyObject_GetIter(obj));
    if (!it) {
        // Reworded only when the type has no iteration support at all; a TypeError raised inside
        // an object's own `__iter__` passes through unchanged.
        if (PyErr_ExceptionMatches(PyExc_TypeError) &&
            Py_TYPE(obj)->tp_iter == nullptr && !PySequence_Check(obj)) {
            // The interpreter's own wording for an unpacking statement.
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(obj)->tp_name);
        }
        return false;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        out[i] = Ref::steal(PyIter_Next(it.get()));
        if (!out[i]) {
            // PyIter_Next gives null both at the end and on error. With n = 2 and a single item, i
            // is 1 here: "expected 2, got 1".
            if (!PyErr_Occurred()) {
                PyErr_Format(PyExc_ValueError,
                             "not enough values to unpack (expected %d, got %d)",
                             static_cast<int>(n), static_cast<int>(i));
            }
            return false;
        }
    }
    // One item beyond n is requested to detect a surplus, so an iterator that is too long loses
    // that item as well.
    Ref extra = Ref::steal(PyIter_Next(it.get()));
    if (!extra) {
        return !PyErr_Occurred();
    }
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %d)",
                 static_cast<int>(n));
    return false;
}

}  // namespace

bool unpack(PyObject *obj, Py_ssize_t n, Ref *out) noexcept {
    // Exact tuples and lists of the right size are taken item by item, as the
    // interpreter does, without calling their iterator.
    PyObject *const *items = nullptr;
    // Subclasses may override iteration, so they take the general path. So does a wrong size: a
    // 3-tuple with n = 2 gets its "too many values" error there.
    if (PyTuple_CheckExact(obj) && PyTuple_GET_SIZE(obj) == n) {
        items = &PyTuple_GET_ITEM(obj, 0);
    } else if (PyList_CheckExact(obj) && PyList_GET_SIZE(obj) == n) {
        items = &PyList_GET_ITEM(obj, 0);
    }
    if (items == nullptr) {
        return unpack_iterable(obj, n, out);
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        out[i] = Ref::borrow(items[i]);
    }
    return true;
}

}  // namespace viz
