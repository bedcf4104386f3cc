#include "host.h"

#include <cstddef>
#include <vector>

namespace viz {

Names names;
PyObject *module_dict = nullptr;

namespace {

PyObject *intern(const char *text) noexcept {
    return PyUnicode_InternFromString(text);
}

PyObject *keywords(std::initializer_list<PyObject *> items) noexcept {
    PyObject *tuple = PyTuple_New(static_cast<Py_ssize_t>(items.size()));
    if (tuple == nullptr) {
        return nullptr;
    }
    Py_ssize_t i = 0;
    for (PyObject *item : items) {
        Py_INCREF(item);
        PyTuple_SET_ITEM(tuple, i++, item);
    }
    return tuple;
}

// Sets NameError the way the interpreter reports an unbound global.
void raise_name_error(PyObject *name) noexcept {
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (value != nullptr && PyObject_SetAttrString(value, "name", name) < 0) {
        PyErr_Clear();
    }
    PyErr_Restore(type, value, tb);
}

}  // namespace

bool names_init() noexcept {
    static bool done = false;
    if (done) {
        return true;
    }
    Names &n = names;
    PyObject **interned[] = {
        &n.np, &n.cv2, &n.Image, &n.ImageDraw, &n.get_rgba_color, &n.utils,
        &n.show_roi, &n.show_label, &n.default_font, &n.default_roi_color,
        &n.default_outline_color, &n.default_outline_thickness,
        &n.label_color, &n.shape, &n.copy, &n.cvtColor, &n.COLOR_BGR2RGBA,
        &n.COLOR_RGBA2BGR, &n.fromarray, &n.new_, &n.size, &n.Draw,
        &n.alpha_composite, &n.array, &n.max, &n.average, &n.astype,
        &n.reshape, &n.tolist, &n.get, &n.polygon, &n.line, &n.init_font,
        &n.put_text, &n.DEFAULT_ROI_COLOR, &n.DEFAULT_ROI_OUTLINE_COLOR,
        &n.DEFAULT_ROI_OUTLINE_THICKNESS, &n.DEFAULT_LABEL_SIZE,
        &n.DEFAULT_LABEL_COLOR, &n.RGBA, &n.roi_name, &n.empty,
        &n.line_prefix, &n.builtins_key, &n.spare_layer_key,
    };
    const char *texts[] = {
        "np", "cv2", "Image", "ImageDraw", "get_rgba_color", "utils",
        "show_roi", "show_label", "default_font", "default_roi_color",
        "default_outline_color", "default_outline_thickness", "label_color",
        "shape", "copy", "cvtColor", "COLOR_BGR2RGBA", "COLOR_RGBA2BGR",
        "fromarray", "new", "size", "Draw", "alpha_composite", "array", "max",
        "average", "astype", "reshape", "tolist", "get", "polygon", "line",
        "init_font", "put_text", "DEFAULT_ROI_COLOR",
        "DEFAULT_ROI_OUTLINE_COLOR", "DEFAULT_ROI_OUTLINE_THICKNESS",
        "DEFAULT_LABEL_SIZE", "DEFAULT_LABEL_COLOR", "RGBA", "roi_name", "",
        "line_", "__builtins__", "qelbo_sdk.visualize.viz_roi.spare_layer",
    };
    static_assert(sizeof(interned) / sizeof(interned[0]) ==
                  sizeof(texts) / sizeof(texts[0]));
    for (std::size_t i = 0; i < sizeof(texts) / sizeof(texts[0]); ++i) {
        if ((*interned[i] = intern(texts[i])) == nullptr) {
            return false;
        }
    }
    PyObject *font_size = intern("font_size"), *xy = intern("xy"),
             *fill = intern("fill"), *outline = intern("outline"),
             *width = intern("width"), *draw = intern("draw"),
             *font = intern("font"), *pos = intern("pos"),
             *large_padding = intern("large_padding"), *text = intern("text"),
             *text_color = intern("text_color"),
             *show_shadow = intern("show_shadow"), *show_bg = intern("show_bg"),
             *bg_thickness = intern("bg_thickness"), *axis = intern("axis");
    if (!font_size || !xy || !fill || !outline || !width || !draw || !font ||
        !pos || !large_padding || !text || !text_color || !show_shadow ||
        !show_bg || !bg_thickness || !axis) {
        return false;
    }
    n.kw_init_font = keywords({font_size});
    n.kw_polygon = keywords({xy, fill, outline});
    n.kw_line = keywords({xy, fill, width});
    n.kw_put_text_polygon =
        keywords({draw, font, pos, large_padding, text, text_color,
                  show_shadow, show_bg, bg_thickness});
    n.kw_axis = keywords({axis});
    n.one_float = PyFloat_FromDouble(1.0);
    n.ten = PyLong_FromLong(10);
    n.two = PyLong_FromLong(2);
    n.minus_one = PyLong_FromLong(-1);
    n.layer_fill = Py_BuildValue("(iiii)", 255, 255, 255, 0);
    n.kw_put_text_line = keywords({draw, font, pos, large_padding, text,
                                   text_color, show_shadow, show_bg});
    done = n.kw_init_font && n.kw_polygon && n.kw_line &&
           n.kw_put_text_polygon && n.kw_axis && n.one_float && n.ten &&
           n.two && n.minus_one && n.layer_fill && n.kw_put_text_line;
    return done;
}

Ref global(PyObject *name) noexcept {
    PyObject *found = PyDict_GetItemWithError(module_dict, name);  // borrowed
    if (found == nullptr && !PyErr_Occurred()) {
        PyObject *builtins = PyEval_GetBuiltins();  // borrowed
        found = PyDict_GetItemWithError(builtins, name);
        if (found == nullptr && !PyErr_Occurred()) {
            raise_name_error(name);
        }
    }
    return Ref::borrow(found);
}

Ref call(PyObject *callable, std::initializer_list<PyObject *> args) noexcept {
    return Ref(PyObject_Vectorcall(callable, const_cast<PyObject **>(args.begin()),
                                   args.size(), nullptr));
}

Ref call_kw(PyObject *callable, PyObject *kwnames,
            std::initializer_list<PyObject *> values) noexcept {
    return Ref(PyObject_Vectorcall(
        callable, const_cast<PyObject **>(values.begin()), 0, kwnames));
}

Ref call_args_kw(PyObject *callable, std::initializer_list<PyObject *> args,
                 PyObject *kwnames,
                 std::initializer_list<PyObject *> values) noexcept {
    std::vector<PyObject *> stack(args);
    stack.insert(stack.end(), values.begin(), values.end());
    return Ref(PyObject_Vectorcall(callable, stack.data(), args.size(), kwnames));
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
    Ref it(PyObject_GetIter(obj));
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) &&
            Py_TYPE(obj)->tp_iter == nullptr && !PySequence_Check(obj)) {
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(obj)->tp_name);
        }
        return false;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        out[i] = Ref(PyIter_Next(it.get()));
        if (!out[i]) {
            if (!PyErr_Occurred()) {
                PyErr_Format(PyExc_ValueError,
                             "not enough values to unpack (expected %d, got %d)",
                             static_cast<int>(n), static_cast<int>(i));
            }
            return false;
        }
    }
    Ref extra(PyIter_Next(it.get()));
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
