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

// `from <module> import <name>`: the attribute, else the submodule of that
// name already in sys.modules, else the interpreter's ImportError.
Ref import_from(PyObject *module, const char *name) noexcept {
    Ref value(PyObject_GetAttrString(module, name));
    if (value || !PyErr_ExceptionMatches(PyExc_AttributeError)) {
        return value;
    }
    PyErr_Clear();
    Ref package(PyObject_GetAttrString(module, "__name__"));
    if (package && PyUnicode_Check(package.get())) {
        Ref full(PyUnicode_FromFormat("%U.%s", package.get(), name));
        if (!full) {
            return Ref();
        }
        Ref submodule(PyImport_GetModule(full.get()));
        if (submodule || PyErr_Occurred()) {
            return submodule;
        }
    }
    PyErr_Clear();
    Ref path(PyModule_GetFilenameObject(module));
    PyErr_Clear();
    Ref shown = package && PyUnicode_Check(package.get())
                    ? Ref::borrow(package.get())
                    : Ref(PyUnicode_FromString("<unknown module name>"));
    Ref message(path && PyUnicode_Check(path.get())
                    ? PyUnicode_FromFormat("cannot import name '%s' from %R (%S)", name,
                                           shown.get(), path.get())
                    : PyUnicode_FromFormat("cannot import name '%s' from %R (unknown location)",
                                           name, shown.get()));
    if (message) {
        PyErr_SetImportError(message.get(), package.get(), path.get());
    }
    return Ref();
}

// `import <name>` / `from <name> import <fromlist...>` at level 0.
Ref import_module(PyObject *globals, const char *name, PyObject *fromlist) noexcept {
    Ref text(PyUnicode_FromString(name));
    if (!text) {
        return Ref();
    }
    return Ref(PyImport_ImportModuleLevelObject(text.get(), globals, globals, fromlist, 0));
}

bool bind(PyObject *globals, PyObject *name, const Ref &value) noexcept {
    return value && PyDict_SetItem(globals, name, value.get()) == 0;
}

// Steps 1 to 5: the libraries and the two sibling names, in binding order.
bool bind_dependencies(PyObject *globals) noexcept {
    if (!bind(globals, names.np, import_module(globals, "numpy", Py_None)) ||
        !bind(globals, names.cv2, import_module(globals, "cv2", Py_None))) {
        return false;
    }
    Ref pil_names(Py_BuildValue("(ss)", "ImageDraw", "Image"));
    Ref pil(pil_names ? import_module(globals, "PIL", pil_names.get()) : Ref());
    if (!pil || !bind(globals, names.ImageDraw, import_from(pil.get(), "ImageDraw")) ||
        !bind(globals, names.Image, import_from(pil.get(), "Image"))) {
        return false;
    }
    Ref palette_names(Py_BuildValue("(s)", "get_rgba_color"));
    Ref palette(palette_names ? import_module(globals, "qelbo_sdk.visualize.palette",
                                              palette_names.get())
                              : Ref());
    if (!palette ||
        !bind(globals, names.get_rgba_color, import_from(palette.get(), "get_rgba_color"))) {
        return false;
    }
    Ref visualize_names(Py_BuildValue("(s)", "utils"));
    Ref visualize(visualize_names
                      ? import_module(globals, "qelbo_sdk.visualize", visualize_names.get())
                      : Ref());
    return visualize && bind(globals, names.utils, import_from(visualize.get(), "utils"));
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
    return Ref(PyTuple_Pack(7, Py_True, values[0].get(), values[1].get(), values[2].get(),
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
    Ref ns(PyDict_New());
    PyObject *module_name = PyDict_GetItemString(globals, "__name__");  // borrowed
    Ref qualname(PyUnicode_FromString(class_name));
    if (!ns || module_name == nullptr || !qualname ||
        PyDict_SetItemString(ns.get(), "__module__", module_name) < 0 ||
        PyDict_SetItemString(ns.get(), "__qualname__", qualname.get()) < 0) {
        return Ref();
    }
    Ref init = init_defaults();
    if (!add_method(ns.get(), globals, init_spec, init.get())) {
        return Ref();
    }
    Ref primitive(Py_BuildValue("(OOO)", Py_None, Py_True, Py_None));
    Ref annotations(Py_BuildValue("{ss}", "draw", "ImageDraw.Draw"));
    if (!annotations ||
        !add_method(ns.get(), globals, draw_polygon_spec, primitive.get(), annotations.get())) {
        return Ref();
    }
    Ref polygon_rois(Py_BuildValue("(OO)", Py_None, Py_None));
    Ref line_rois(Py_BuildValue("(OOOO)", Py_None, Py_None, Py_None, Py_None));
    if (!add_method(ns.get(), globals, draw_polygon_rois_spec, polygon_rois.get()) ||
        !add_method(ns.get(), globals, draw_line_rois_spec, line_rois.get())) {
        return Ref();
    }
    return ns;
}

// Step 7: `type("VizPolygonDraw", (), namespace)`.
bool bind_class(PyObject *globals) noexcept {
    Ref ns = class_namespace(globals);
    Ref bases(PyTuple_New(0));
    Ref name(PyUnicode_FromString(class_name));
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
    Ref name(PyObject_GetAttrString(spec, "name"));
    return name ? PyModule_NewObject(name.get()) : nullptr;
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
    if (!bind_dependencies(globals) || !bind_class(globals)) {
        module_dict = nullptr;
        return -1;
    }
    pipeline_capture_originals();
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
