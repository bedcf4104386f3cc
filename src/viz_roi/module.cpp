// Module set-up: binds the libraries and siblings that the drawing code uses
// and creates the class VizPolygonDraw with its four methods.
//
// Set-up runs once per process.  The module keeps its state in statics
// (m_size is 0), so the create step hands back the module of the first
// successful set-up on every later import or reload, and the exec step then
// finds nothing to do.  A failed set-up caches nothing, and the next import
// runs every step again.  Only the main interpreter may load the module: its
// statics hold objects of that interpreter.
#include "host.h"
#include "methods.h"
#include "pipeline.h"
#include "pyfunc.h"
#include "statements.h"
#include "watch.h"

namespace viz {

namespace {

// The module of the successful set-up; one strong reference, never released.
PyObject *set_up_module = nullptr;

MethodSpec init_spec = method_spec<init_body, 8>(
    "__init__",
    "self, show_roi, roi_color, outline_color, outline_thickness, show_label, "
    "label_size, label_color");
MethodSpec draw_polygon_spec = method_spec<draw_polygon_body, 6>(
    "_draw_polygon_", "self, draw, polygon, outline_color, fill, fill_color");
MethodSpec draw_polygon_rois_spec = method_spec<draw_polygon_rois_body, 5>(
    "draw_polygon_rois", "self, img, rois, fill_color, outline_color");
MethodSpec draw_line_rois_spec = method_spec<draw_line_rois_body, 8>(
    "draw_line_rois",
    "self, img, lines, labels, label_font, label_color, line_color, line_thickness");

constexpr const char class_name[] = "VizPolygonDraw";

// Steps 1 to 5, the libraries and the two sibling names in binding order,
// as the import statements that they are: run by the interpreter in the
// module's namespace, so import hooks, errors and their messages are its own.
constexpr const char import_source[] =
    "import numpy as np\n"
    "import cv2\n"
    "from PIL import ImageDraw, Image\n"
    "from qelbo_sdk.visualize.palette import get_rgba_color\n"
    "from qelbo_sdk.visualize import utils\n";

bool bind_dependencies(PyObject *globals) noexcept {
    Ref code = Ref::steal(Py_CompileString(import_source, "<qelbo_sdk.visualize.viz_roi>",
                                           Py_file_input));
    Ref done(code ? Ref::steal(PyEval_EvalCode(code.get(), globals, globals)) : Ref());
    return static_cast<bool>(done);
}

// The functions that the package's label drawing calls while a label draws
// on a layer of the fused route (pipeline.h).  It finds them, through
// qelbo_sdk.visualize._labels, as read-only attributes of the module's own
// type, so that set-up writes nothing into a sibling and the module
// namespace holds only its own names.
PyMethodDef label_whole_def = {
    "_label_whole", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fused_whole)),
    METH_O,
    "_label_whole(draw)\n--\n\n"
    "The layer under draw is made whole before caller code or Pillow can see it."};
PyMethodDef label_blend_def = {
    "_label_blend", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fused_blend)),
    METH_FASTCALL,
    "_label_blend(draw, box, data, left, top, width)\n--\n\n"
    "Composites a label patch over box of the layer under draw where the module\n"
    "can; returns whether it did."};

// The two functions, made once; strong references, never released.
PyObject *label_whole_func = nullptr;
PyObject *label_blend_func = nullptr;

PyObject *get_label_helper(PyObject *, void *func) noexcept {
    return Py_NewRef(*static_cast<PyObject **>(func));
}

PyGetSetDef module_getset[] = {
    {"_label_whole", get_label_helper, nullptr, nullptr, &label_whole_func},
    {"_label_blend", get_label_helper, nullptr, nullptr, &label_blend_func},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot module_type_slots[] = {
    {Py_tp_getset, module_getset},
    {0, nullptr},
};

PyType_Spec module_type_spec = {
    "qelbo_sdk.visualize.viz_roi.module", 0, 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    module_type_slots};

// The module's type, made once; a strong reference, never released.
PyObject *module_type = nullptr;

// A plain module whose type also offers the label helpers: data
// descriptors of an immutable type, which no entry of the namespace and no
// assignment can shadow.
bool module_type_ready() noexcept {
    if (module_type != nullptr) {
        return true;
    }
    label_whole_func = PyCFunction_NewEx(&label_whole_def, nullptr, nullptr);
    label_blend_func = label_whole_func ? PyCFunction_NewEx(&label_blend_def, nullptr, nullptr) : nullptr;
    module_type = label_blend_func ? PyType_FromSpecWithBases(
                                         &module_type_spec, reinterpret_cast<PyObject *>(&PyModule_Type))
                                   : nullptr;
    if (module_type == nullptr) {
        Py_CLEAR(label_whole_func);
        Py_CLEAR(label_blend_func);
        return false;
    }
    return true;
}

// The constructor's defaults, the five `utils` constants read one after the
// other, `utils` looked up as a global for each read.
Ref init_defaults() noexcept {
    PyObject *constants[] = {names.DEFAULT_ROI_COLOR, names.DEFAULT_ROI_COLOR,
                             names.DEFAULT_ROI_OUTLINE_THICKNESS, names.DEFAULT_LABEL_SIZE,
                             names.DEFAULT_LABEL_COLOR};
    Ref values[5];
    for (int i = 0; i < 5; ++i) {
        Ref utils = global(names.utils);
        values[i] = utils ? getattr(utils.get(), constants[i]) : Ref();
        if (!values[i]) {
            return Ref();
        }
    }
    return Ref::steal(PyTuple_Pack(7, Py_True, values[0].get(), values[1].get(), values[2].get(),
                            Py_False, values[3].get(), values[4].get()));
}

bool add_method(PyObject *ns, PyObject *globals, MethodSpec &spec, PyObject *defaults,
                PyObject *annotations = nullptr) noexcept {
    if (defaults == nullptr) {
        return false;
    }
    Ref func = make_method(spec, class_name, globals, defaults, annotations);
    return func && PyDict_SetItemString(ns, spec.name, func.get()) == 0;
}

// Step 6: the class namespace, in definition order.
Ref class_namespace(PyObject *globals) noexcept {
    Ref ns = Ref::steal(PyDict_New());
    Ref module_name_key = Ref::steal(PyUnicode_FromString("__name__"));
    PyObject *module_name =  // borrowed
        module_name_key ? PyDict_GetItemWithError(globals, module_name_key.get()) : nullptr;
    Ref qualname = Ref::steal(PyUnicode_FromString(class_name));
    if (module_name == nullptr && !PyErr_Occurred()) {
        PyErr_SetString(PyExc_SystemError, "module namespace without __name__");
    }
    if (!ns || module_name == nullptr || !qualname ||
        PyDict_SetItemString(ns.get(), "__module__", module_name) < 0 ||
        PyDict_SetItemString(ns.get(), "__qualname__", qualname.get()) < 0) {
        return Ref();
    }
    Ref init = init_defaults();
    if (!add_method(ns.get(), globals, init_spec, init.get())) {
        return Ref();
    }
    Ref primitive = Ref::steal(Py_BuildValue("(OOO)", Py_None, Py_True, Py_None));
    Ref annotations = Ref::steal(Py_BuildValue("{ss}", "draw", "ImageDraw.Draw"));
    if (!annotations ||
        !add_method(ns.get(), globals, draw_polygon_spec, primitive.get(), annotations.get())) {
        return Ref();
    }
    Ref polygon_rois = Ref::steal(Py_BuildValue("(OO)", Py_None, Py_None));
    Ref line_rois = Ref::steal(Py_BuildValue("(OOOO)", Py_None, Py_None, Py_None, Py_None));
    if (!add_method(ns.get(), globals, draw_polygon_rois_spec, polygon_rois.get()) ||
        !add_method(ns.get(), globals, draw_line_rois_spec, line_rois.get())) {
        return Ref();
    }
    return ns;
}

// Step 7: `type("VizPolygonDraw", (), namespace)`.
bool bind_class(PyObject *globals) noexcept {
    Ref ns = class_namespace(globals);
    Ref bases = Ref::steal(PyTuple_New(0));
    Ref name = Ref::steal(PyUnicode_FromString(class_name));
    if (!ns || !bases || !name) {
        return false;
    }
    Ref cls = call(reinterpret_cast<PyObject *>(&PyType_Type),
                   {name.get(), bases.get(), ns.get()});
    return cls && PyDict_SetItem(globals, name.get(), cls.get()) == 0;
}

bool in_main_interpreter() noexcept {
    return PyInterpreterState_Get() == PyInterpreterState_Main();
}

PyObject *module_create(PyObject *spec, PyModuleDef *) noexcept {
    if (!in_main_interpreter()) {
        PyErr_SetString(PyExc_ImportError,
                        "qelbo_sdk.visualize.viz_roi can be loaded only by the main "
                        "interpreter of a process");
        return nullptr;
    }
    if (set_up_module != nullptr) {
        return Py_NewRef(set_up_module);
    }
    Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    return name && module_type_ready()
               ? PyObject_CallOneArg(module_type, name.get())
               : nullptr;
}

int module_exec(PyObject *module) noexcept {
    if (module == set_up_module) {
        return 0;  // a re-import or reload of the module already set up
    }
    if (set_up_module != nullptr) {
        PyErr_SetString(PyExc_ImportError,
                        "qelbo_sdk.visualize.viz_roi is already set up in this process");
        return -1;
    }
    PyObject *globals = PyModule_GetDict(module);  // borrowed
    if (!names_init()) {
        return -1;
    }
    // The methods run with this namespace as their globals, and C code that
    // they call (numpy, OpenCV) imports through the `__builtins__` of the
    // current globals, which an extension module's namespace lacks; a Python
    // module gets the builtins here when it is executed.
    if (PyDict_SetDefault(globals, names.builtins_key, PyEval_GetBuiltins()) == nullptr) {
        return -1;
    }
    module_dict = globals;
    if (!bind_dependencies(globals) || !bind_class(globals) || !statements_init(globals) ||
        !watch_capture(module)) {
        module_dict = nullptr;
        return -1;
    }
    set_up_module = Py_NewRef(module);
    return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void *>(module_create)},
    {Py_mod_exec, reinterpret_cast<void *>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    .m_name = "qelbo_sdk.visualize.viz_roi",
    .m_doc = "Draws regions of interest -- translucent polygon zones and labelled\n"
             "lines -- onto BGR video frames (class VizPolygonDraw).",
    .m_size = 0,
    .m_methods = nullptr,
    .m_slots = module_slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace

}  // namespace viz

PyMODINIT_FUNC PyInit_viz_roi(void) { return PyModuleDef_Init(&viz::module_def); }
