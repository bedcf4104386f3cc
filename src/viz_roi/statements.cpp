// The statements' frames (statements.h).
#include "statements.h"

#include "host.h"

namespace viz {

namespace {

// Each statement's frame: a function of the method's name whose one line,
// `return _step()`, is the statement's line of `<qelbo_sdk.visualize.viz_roi>`
// (the methods' own frames are on line 3).
struct Frame {
    const char *method;
    int line;
};

constexpr Frame frames[] = {
    {"draw_polygon_rois", 10},  // polygon_form
    {"draw_polygon_rois", 11},  // normalised_xy
    {"draw_polygon_rois", 12},  // normalised_mean
    {"draw_polygon_rois", 14},  // pixel_xy
    {"draw_polygon_rois", 15},  // pixel_mean
    {"draw_line_rois", 21},     // line_x1
    {"draw_line_rois", 22},     // line_y1
    {"draw_line_rois", 23},     // line_x2
    {"draw_line_rois", 24},     // line_y2
    {"draw_line_rois", 26},     // line_x0
    {"draw_line_rois", 27},     // line_y0
};
static_assert(sizeof(frames) / sizeof(frames[0]) == static_cast<int>(Statement::count));

PyObject *functions[static_cast<int>(Statement::count)];  // kept for the life of the process

constexpr const char capsule_name[] = "qelbo_sdk.visualize.viz_roi.step";

// One step handed to a frame.  The frame may hand the callable on to caller
// code, which may keep it: it runs the step once, while the step is armed.
struct Pending {
    bool (*invoke)(void *);  // null once run or disarmed
    void *context;
    bool ran, ok;
};

void free_pending(PyObject *capsule) noexcept {
    PyMem_Free(PyCapsule_GetPointer(capsule, capsule_name));
}

PyObject *run_pending(PyObject *capsule, PyObject *) noexcept {
    auto *pending = static_cast<Pending *>(PyCapsule_GetPointer(capsule, capsule_name));
    if (pending == nullptr) {
        return nullptr;
    }
    if (pending->invoke == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "this step of a drawing call has run");
        return nullptr;
    }
    bool (*invoke)(void *) = pending->invoke;
    pending->invoke = nullptr;
    pending->ran = true;
    pending->ok = invoke(pending->context);
    return pending->ok ? Py_NewRef(Py_None) : nullptr;
}

PyMethodDef step_def = {"_step", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(run_pending)),
                        METH_NOARGS, nullptr};

// The function whose code is `def <method>(_step): return _step()` with the
// `return` on the frame's line, and `globals` as its globals.
Ref frame_function(const Frame &frame, PyObject *globals) noexcept {
    char text[256];
    const int blank = frame.line - 2;  // lines before the `def`
    const char body[] = "(_step):\n    return _step()\n";
    int at = 0;
    for (; at < blank; ++at) {
        text[at] = '\n';
    }
    const int written = PyOS_snprintf(text + at, sizeof(text) - at, "def %s%s", frame.method, body);
    if (blank < 0 || written < 0 || written >= static_cast<int>(sizeof(text)) - at) {
        PyErr_SetString(PyExc_SystemError, "statement frame source too long");
        return Ref();
    }
    Ref module_code = Ref::steal(Py_CompileString(text, "<qelbo_sdk.visualize.viz_roi>", Py_file_input));
    Ref consts(module_code ? Ref::steal(PyObject_GetAttrString(module_code.get(), "co_consts")) : Ref());
    PyObject *code = nullptr;  // borrowed from consts
    for (Py_ssize_t i = 0; consts && PyTuple_Check(consts.get()) && i < PyTuple_GET_SIZE(consts.get()); ++i) {
        if (PyCode_Check(PyTuple_GET_ITEM(consts.get(), i))) {
            code = PyTuple_GET_ITEM(consts.get(), i);
            break;
        }
    }
    if (code == nullptr) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_SystemError, "statement frame code not found");
        }
        return Ref();
    }
    Ref qualname = Ref::steal(PyUnicode_FromFormat("VizPolygonDraw.%s", frame.method));
    return qualname ? Ref::steal(PyFunction_NewWithQualName(code, globals, qualname.get())) : Ref();
}

}  // namespace

bool statements_init(PyObject *globals) noexcept {
    for (int i = 0; i < static_cast<int>(Statement::count); ++i) {
        Ref function = frame_function(frames[i], globals);
        if (!function) {
            return false;
        }
        Py_XSETREF(functions[i], function.release());
    }
    return true;
}

bool run_statement(Statement statement, bool (*invoke)(void *), void *context) noexcept {
    auto *pending = static_cast<Pending *>(PyMem_Malloc(sizeof(Pending)));
    if (pending == nullptr) {
        PyErr_NoMemory();
        return false;
    }
    *pending = Pending{invoke, context, false, false};
    Ref capsule = Ref::steal(PyCapsule_New(pending, capsule_name, free_pending));
    if (!capsule) {
        PyMem_Free(pending);
        return false;
    }
    Ref step = Ref::steal(PyCFunction_NewEx(&step_def, capsule.get(), nullptr));
    Ref done(step ? call(functions[static_cast<int>(statement)], {step.get()}) : Ref());
    pending->invoke = nullptr;  // a kept callable runs nothing from now on
    if (done && !pending->ran) {
        PyErr_SetString(PyExc_SystemError, "a drawing call's step did not run");
        return false;
    }
    return static_cast<bool>(done) && pending->ok;
}

}  // namespace viz
