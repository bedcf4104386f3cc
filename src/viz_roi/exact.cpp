// The plain pipeline of the overlay: every numpy, OpenCV and Pillow
// call, each module name looked up in the module's namespace at its use,
// in the interpreter's order of evaluation.
#include "host.h"
#include "pipeline.h"

namespace viz {

namespace {

// `cv2.cvtColor(<image>, cv2.<code>)` with `image` produced between the two
// lookups of `cv2`, in the interpreter's order of evaluation.
template <typename MakeImage>
Ref cv2_convert(MakeImage make_image, PyObject *code_name) noexcept {
    Ref cv2 = global(names.cv2);
    Ref convert(cv2 ? getattr(cv2.get(), names.cvtColor) : Ref());
    Ref image(convert ? make_image() : Ref());
    Ref cv2_again(image ? global(names.cv2) : Ref());
    Ref code(cv2_again ? getattr(cv2_again.get(), code_name) : Ref());
    return code ? call(convert.get(), {image.get(), code.get()}) : Ref();
}

// `<module global>.<attr>(*args)`
Ref call_global_attr(PyObject *module_name, PyObject *attr,
                     std::initializer_list<PyObject *> args) noexcept {
    Ref module = global(module_name);
    Ref func(module ? getattr(module.get(), attr) : Ref());
    return func ? call(func.get(), args) : Ref();
}

// `img_h, img_w = img.shape[:2]`
bool frame_size(PyObject *img, Overlay &ov) noexcept {
    Ref shape = getattr(img, names.shape);
    Ref cut(shape ? Ref::steal(PySlice_New(nullptr, names.two, nullptr)) : Ref());
    Ref head(cut ? Ref::steal(PyObject_GetItem(shape.get(), cut.get())) : Ref());
    Ref hw[2];
    if (!head || !unpack(head.get(), 2, hw)) {
        return false;
    }
    ov.img_h = std::move(hw[0]);
    ov.img_w = std::move(hw[1]);
    return true;
}

// The opening from `cv_im_rgba` on: the base image, the layer and its
// drawing context.
bool open_layer(PyObject *rgba, Overlay &ov) noexcept {
    ov.base = call_global_attr(names.Image, names.fromarray, {rgba, names.RGBA});
    if (!ov.base) {
        return false;
    }
    Ref image = global(names.Image);
    Ref make_new(image ? getattr(image.get(), names.new_) : Ref());
    Ref size(make_new ? getattr(ov.base.get(), names.size) : Ref());
    ov.layer = size ? call(make_new.get(), {names.RGBA, size.get(), names.layer_fill}) : Ref();
    if (!ov.layer) {
        return false;
    }
    ov.draw = call_global_attr(names.ImageDraw, names.Draw, {ov.layer.get(), names.RGBA});
    return static_cast<bool>(ov.draw);
}

}  // namespace

bool exact_open(PyObject *img, Overlay &ov) noexcept {
    if (!frame_size(img, ov)) {
        return false;
    }
    Ref rgba = cv2_convert([img] { return call_method(img, names.copy, {}); },
                           names.COLOR_BGR2RGBA);
    return rgba && open_layer(rgba.get(), ov);
}

bool exact_open_copied(PyObject *copy, Overlay &ov) noexcept {
    Ref rgba = cv2_convert([copy] { return Ref::borrow(copy); }, names.COLOR_BGR2RGBA);
    return rgba && open_layer(rgba.get(), ov);
}

PyObject *exact_close(Overlay &ov) noexcept {
    Ref out = call_global_attr(names.Image, names.alpha_composite,
                               {ov.base.get(), ov.layer.get()});
    if (!out) {
        return nullptr;
    }
    return cv2_convert([&out] { return call_global_attr(names.np, names.array, {out.get()}); },
                       names.COLOR_RGBA2BGR)
        .release();
}

}  // namespace viz
