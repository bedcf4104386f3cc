// Construction: turns the caller's display settings into the seven instance
// settings that the drawing methods read.
#include "host.h"
#include "methods.h"

namespace viz {

namespace {

// `utils.<name>`, with `utils` looked up as a global at this moment.
Ref utils_attr(PyObject *name) noexcept {
    Ref utils = global(names.utils);
    return utils ? getattr(utils.get(), name) : Ref();
}

// `get_rgba_color(color)`, looked up as a global at this moment.
Ref resolve_color(PyObject *color) noexcept {
    Ref get_rgba_color = global(names.get_rgba_color);
    return get_rgba_color ? call(get_rgba_color.get(), {color}) : Ref();
}

// `utils.init_font(font_size=int(label_size))`
Ref make_font(PyObject *label_size) noexcept {
    Ref init_font = utils_attr(names.init_font);
    if (!init_font) {
        return Ref();
    }
    Ref font_size = Ref::steal(PyNumber_Long(label_size));
    if (!font_size) {
        return Ref();
    }
    return call_kw(init_font.get(), names.kw_init_font, {font_size.get()});
}

// The outline derived from the region colour: its first three items each
// plus 10 (unclamped), the fourth unchanged, as a new list.  The list is
// made only once its items are: indexing and adding run caller code, which
// must never meet a half-filled list.
Ref derived_outline(PyObject *roi_color) noexcept {
    Ref items[4];
    for (long i = 0; i < 4; ++i) {
        Ref index = Ref::steal(PyLong_FromLong(i));
        items[i] = index ? Ref::steal(PyObject_GetItem(roi_color, index.get())) : Ref();
        if (items[i] && i < 3) {
            items[i] = Ref::steal(PyNumber_Add(items[i].get(), names.ten));
        }
        if (!items[i]) {
            return Ref();
        }
    }
    Ref outline = Ref::steal(PyList_New(4));
    if (!outline) {
        return Ref();
    }
    for (Py_ssize_t i = 0; i < 4; ++i) {
        PyList_SET_ITEM(outline.get(), i, items[i].release());
    }
    return outline;
}

// The outline colour before resolution: the caller's, or one derived from
// the region colour when the caller passes None.
Ref outline_source(PyObject *outline_color, PyObject *roi_color) noexcept {
    if (outline_color != Py_None) {
        return Ref::borrow(outline_color);
    }
    if (roi_color != Py_None) {
        return derived_outline(roi_color);
    }
    return utils_attr(names.DEFAULT_ROI_OUTLINE_COLOR);
}

bool set_resolved(PyObject *self, PyObject *attr, PyObject *color) noexcept {
    Ref resolved = resolve_color(color);
    return resolved && PyObject_SetAttr(self, attr, resolved.get()) == 0;
}

bool construct(PyObject *self, PyObject *show_roi, PyObject *roi_color_arg,
               PyObject *outline_color_arg, PyObject *outline_thickness_arg,
               PyObject *show_label, PyObject *label_size,
               PyObject *label_color) noexcept {
    if (PyObject_SetAttr(self, names.show_roi, show_roi) < 0 ||
        PyObject_SetAttr(self, names.show_label, show_label) < 0) {
        return false;
    }
    Ref font = make_font(label_size);
    if (!font || PyObject_SetAttr(self, names.default_font, font.get()) < 0) {
        return false;
    }
    Ref roi_color = roi_color_arg == Py_None ? utils_attr(names.DEFAULT_ROI_COLOR)
                                             : Ref::borrow(roi_color_arg);
    if (!roi_color || !set_resolved(self, names.default_roi_color, roi_color.get())) {
        return false;
    }
    Ref outline_color = outline_source(outline_color_arg, roi_color.get());
    if (!outline_color ||
        !set_resolved(self, names.default_outline_color, outline_color.get())) {
        return false;
    }
    Ref thickness = outline_thickness_arg == Py_None
                        ? utils_attr(names.DEFAULT_ROI_OUTLINE_THICKNESS)
                        : Ref::borrow(outline_thickness_arg);
    Ref width = Ref::steal(thickness ? PyNumber_Long(thickness.get()) : nullptr);
    if (!width || PyObject_SetAttr(self, names.default_outline_thickness, width.get()) < 0) {
        return false;
    }
    return set_resolved(self, names.label_color, label_color);
}

}  // namespace

PyObject *init_body(PyObject *const *args) noexcept {
    if (!construct(args[0], args[1], args[2], args[3], args[4], args[5], args[6],
                   args[7])) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

}  // namespace viz
