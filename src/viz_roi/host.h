// The interpreter operations that the methods are made of, each with exactly
// the semantics (and the error messages) of the Python statement it stands
// for: global lookup, attribute access, calls with keywords, sequence
// unpacking.  Everything here returns an empty Ref / -1 with an exception set
// on failure, and never catches an exception of the callee.
#pragma once

#include "ref.h"

#include <cassert>
#include <initializer_list>

namespace viz {

// Interned attribute, keyword and global names (names.def), keyword-name
// tuples and small constants, created once by module set-up and kept for the
// life of the process.
struct Names {
#define NAME(field, text) PyObject *field;
#include "names.def"
#undef NAME
    // keyword-name tuples, in the order the calls pass them
    PyObject *kw_init_font, *kw_polygon, *kw_line, *kw_put_text_polygon,
        *kw_put_text_line, *kw_axis;
    // small constants
    PyObject *zero, *one, *two, *ten, *minus_one, *one_float, *layer_fill;
};

// Filled by names_init(); valid for the life of the process once set up.
extern Names names;
bool names_init() noexcept;

// The module's namespace; a borrowed reference kept alive by the cached
// module object, which is never released once set-up has succeeded.
extern PyObject *module_dict;

// `name` as a global of the module: the module's namespace first, then the
// builtins, else NameError, as the interpreter resolves a global name.
Ref global(PyObject *name) noexcept;

// `obj.name`
inline Ref getattr(PyObject *obj, PyObject *name) noexcept {
    return Ref::steal(PyObject_GetAttr(obj, name));
}

// `callable(*args)`
inline Ref call(PyObject *callable, std::initializer_list<PyObject *> args) noexcept {
    return Ref::steal(PyObject_Vectorcall(callable, const_cast<PyObject **>(args.begin()),
                                          args.size(), nullptr));
}

// `callable(k0=v0, k1=v1, ...)`; `kwnames` is a tuple of keyword names in
// the order of `values`.
inline Ref call_kw(PyObject *callable, PyObject *kwnames,
                   std::initializer_list<PyObject *> values) noexcept {
    assert(PyTuple_GET_SIZE(kwnames) == static_cast<Py_ssize_t>(values.size()));
    return Ref::steal(PyObject_Vectorcall(callable, const_cast<PyObject **>(values.begin()), 0,
                                          kwnames));
}

// `callable(arg, k0=v0)`: one positional argument and one keyword.
Ref call_arg_kw(PyObject *callable, PyObject *arg, PyObject *kwnames, PyObject *value) noexcept;

// `obj.name(*args)`, the attribute looked up first, then the call made.
Ref call_method(PyObject *obj, PyObject *name,
                std::initializer_list<PyObject *> args) noexcept;

// `a, b = obj`: fills `out[0..n)` with new references, or returns false with
// the interpreter's TypeError/ValueError set.
bool unpack(PyObject *obj, Py_ssize_t n, Ref *out) noexcept;

// `if obj:` -- 1, 0, or -1 with an exception set.
inline int truth(PyObject *obj) noexcept { return PyObject_IsTrue(obj); }

}  // namespace viz
