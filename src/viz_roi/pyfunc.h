// The function type of the class's methods.
//
// Each method is a genuine Python function object: argument binding, its
// TypeError messages, defaults, annotations, introspection, bound-method
// behaviour and pickling by reference are the interpreter's own.  Its body
// only forwards every parameter, by position, to a C++ implementation held
// in its closure; all behaviour lives in that implementation.
#pragma once

#include "ref.h"

namespace viz {

// A C++ method body: receives the method's parameters in signature order,
// `self` first.  Returns a new reference, or nullptr with an exception set.
using MethodBody = PyObject *(*)(PyObject *const *args) noexcept;

// The closure's callable checks the argument count, since the closure cell
// is reachable (and callable) from Python.
template <MethodBody body, Py_ssize_t nparams>
PyObject *method_entry(PyObject *, PyObject *const *args, Py_ssize_t nargs) noexcept {
    if (nargs != nparams) {
        PyErr_Format(PyExc_TypeError, "expected %zd arguments, got %zd", nparams, nargs);
        return nullptr;
    }
    return body(args);
}

struct MethodSpec {
    const char *name;    // e.g. "draw_line_rois"
    const char *params;  // parameter list, e.g. "self, img, lines"
    PyMethodDef entry;   // METH_FASTCALL wrapper of the body
};

template <MethodBody body, Py_ssize_t nparams>
constexpr MethodSpec method_spec(const char *name, const char *params) {
    return MethodSpec{
        name, params,
        PyMethodDef{name,
                    reinterpret_cast<PyCFunction>(
                        reinterpret_cast<void (*)(void)>(method_entry<body, nparams>)),
                    METH_FASTCALL, nullptr}};
}

// Makes the function `class_name.name` with `globals` as its globals (so its
// __module__ is the module's __name__), `defaults` (a tuple or nullptr) and
// `annotations` (a dict or nullptr).  `spec` must outlive the function.
Ref make_method(MethodSpec &spec, const char *class_name, PyObject *globals,
                PyObject *defaults, PyObject *annotations) noexcept;

}  // namespace viz
