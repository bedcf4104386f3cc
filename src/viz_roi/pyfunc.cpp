/*
 * Builds each method by compiling a small forwarding source, digging the inner code object out of
 * the compiled module, and pairing it with a closure cell that holds the C function. The outer `_`
 * is never run: it is there so that `_body` compiles as a free variable and not as a global
 * lookup. make_method drives the steps in order, and a failed step ends it with an empty Ref and
 * the Python exception left set.
 */
#include "pyfunc.h"

namespace viz {

namespace {

// Compiles
//
//     def _(_body):
//         def <name>(<params>):
//             return _body(<params>)
//         return <name>
//
// and returns the code object of the inner function, whose one free
// variable is `_body`.
Ref forwarding_code(const MethodSpec &spec) noexcept {
    Ref source = Ref::steal(PyUnicode_FromFormat(
        "def _(_body):\n    def %s(%s):\n        return _body(%s)\n    return %s\n", spec.name,
        spec.params, spec.params, spec.name));
    // The UTF-8 text belongs to `source`, which therefore has to stay alive until the compile is
    // done.
    const char *text = source ? PyUnicode_AsUTF8(source.get()) : nullptr;
    Ref module_code(text ? Ref::steal(Py_CompileString(text, "<qelbo_sdk.visualize.viz_roi>",
                                                       Py_file_input))
                         : Ref());
    if (!module_code) {
        return Ref();
    }
    Ref consts = Ref::steal(PyObject_GetAttrString(module_code.get(), "co_consts"));
    if (!consts) {
        return Ref();
    }
    // Level 0 finds the code of `_` among the module's constants, level 1 the method's code among
    // the constants of `_`. Each holds just one code object, so the first match is the right one.
    for (int level = 0; level < 2; ++level) {
        Ref found;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts.get()); ++i) {
            PyObject *item = PyTuple_GET_ITEM(consts.get(), i);  // borrowed
            if (PyCode_Check(item)) {
                found = Ref::borrow(item);
                break;
            }
        }
        if (!found) {
            PyErr_SetString(PyExc_SystemError, "method code object not found");
            return Ref();
        }
        if (level == 1) {
            return found;
        }
        consts = Ref::steal(PyObject_GetAttrString(found.get(), "co_consts"));
        if (!consts) {
            return Ref();
        }
    }
    return Ref();
}

// On interpreters whose code objects carry a qualified name, give the code
// the method's, so tracebacks name it as the function does.
Ref with_qualname(Ref code, PyObject *qualname) noexcept {
#if PY_VERSION_HEX >= 0x030B0000
    Ref replace = Ref::steal(PyObject_GetAttrString(code.get(), "replace"));
    Ref kwargs = Ref::steal(PyDict_New());
    Ref noargs = Ref::steal(PyTuple_New(0));
    if (!replace || !kwargs || !noargs ||
        PyDict_SetItemString(kwargs.get(), "co_qualname", qualname) < 0) {
        return Ref();
    }
    // Code objects are immutable, so replace() gives a changed copy.
    return Ref::steal(PyObject_Call(replace.get(), noargs.get(), kwargs.get()));
#else
    (void)qualname;
    return code;
#endif
}

}  // namespace

Ref make_method(MethodSpec &spec, const char *class_name, PyObject *globals,
                PyObject *defaults, PyObject *annotations) noexcept {
    Ref qualname = Ref::steal(PyUnicode_FromFormat("%s.%s", class_name, spec.name));
    Ref code = forwarding_code(spec);
    if (!qualname || !code) {
        return Ref();
    }
    code = with_qualname(std::move(code), qualname.get());
    // The C function object keeps this pointer to the entry, not a copy, which is why `spec` has
    // to outlive it.
    Ref body = Ref::steal(PyCFunction_NewEx(&spec.entry, nullptr, nullptr));
    if (!code || !body) {
        return Ref();
    }
    Ref cell = Ref::steal(PyCell_New(body.get()));
    // One cell, to match the code's one free variable.
    Ref closure = Ref::steal(cell ? PyTuple_Pack(1, cell.get()) : nullptr);
    Ref func = Ref::steal(PyFunction_NewWithQualName(code.get(), globals, qualname.get()));
    if (!closure || !func || PyFunction_SetClosure(func.get(), closure.get()) < 0) {
        return Ref();
    }
    if (defaults != nullptr && PyFunction_SetDefaults(func.get(), defaults) < 0) {
        return Ref();
    }
    if (annotations != nullptr && PyFunction_SetAnnotations(func.get(), annotations) < 0) {
        return Ref();
    }
    return func;
}

}  // namespace viz
