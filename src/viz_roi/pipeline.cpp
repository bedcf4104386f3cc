#include "pipeline.h"

#include "host.h"
#include "kernels.h"

#include <cstdint>
#include <cstring>

namespace viz {

// ---------------------------------------------------------------- exact route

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
    Ref stop(shape ? PyLong_FromLong(2) : nullptr);
    Ref cut(stop ? PySlice_New(nullptr, stop.get(), nullptr) : nullptr);
    Ref head(cut ? PyObject_GetItem(shape.get(), cut.get()) : nullptr);
    Ref hw[2];
    if (!head || !unpack(head.get(), 2, hw)) {
        return false;
    }
    ov.img_h = std::move(hw[0]);
    ov.img_w = std::move(hw[1]);
    return true;
}

bool open_exact(PyObject *img, Overlay &ov) noexcept {
    Ref rgba = cv2_convert([img] { return call_method(img, names.copy, {}); },
                           names.COLOR_BGR2RGBA);
    if (!rgba) {
        return false;
    }
    ov.base = call_global_attr(names.Image, names.fromarray, {rgba.get(), names.RGBA});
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

PyObject *close_exact(Overlay &ov) noexcept {
    Ref out = call_global_attr(names.Image, names.alpha_composite,
                               {ov.base.get(), ov.layer.get()});
    if (!out) {
        return nullptr;
    }
    return cv2_convert([&out] { return call_global_attr(names.np, names.array, {out.get()}); },
                       names.COLOR_RGBA2BGR)
        .release();
}

}  // namespace

// ---------------------------------------------------------------- fused route

namespace {

// What the fused route relies on, as bound at import.
struct Originals {
    PyObject *np, *cv2, *Image, *ImageDraw;  // the modules
    PyObject *cvtColor, *bgr2rgba, *rgba2bgr, *fromarray, *new_, *alpha_composite,
        *Draw, *array;                        // the attributes the exact route uses
    PyObject *ndarray, *empty, *uint8, *frombuffer;  // what the fused route uses
};

Originals originals;
bool have_originals = false;

enum class Check { pending, passed, failed };
Check self_check = Check::pending;

struct Watched {
    PyObject *Originals::*module;
    PyObject *name;
    PyObject *Originals::*attr;
};

bool globals_untouched() noexcept {
    PyObject *Originals::*modules[] = {&Originals::np, &Originals::cv2, &Originals::Image,
                                       &Originals::ImageDraw};
    PyObject *module_names[] = {names.np, names.cv2, names.Image, names.ImageDraw};
    for (int i = 0; i < 4; ++i) {
        PyObject *bound = PyDict_GetItemWithError(module_dict, module_names[i]);  // borrowed
        if (bound != originals.*modules[i]) {
            PyErr_Clear();
            return false;
        }
    }
    const Watched watched[] = {
        {&Originals::cv2, names.cvtColor, &Originals::cvtColor},
        {&Originals::cv2, names.COLOR_BGR2RGBA, &Originals::bgr2rgba},
        {&Originals::cv2, names.COLOR_RGBA2BGR, &Originals::rgba2bgr},
        {&Originals::Image, names.fromarray, &Originals::fromarray},
        {&Originals::Image, names.new_, &Originals::new_},
        {&Originals::Image, names.alpha_composite, &Originals::alpha_composite},
        {&Originals::ImageDraw, names.Draw, &Originals::Draw},
        {&Originals::np, names.array, &Originals::array},
    };
    for (const Watched &w : watched) {
        Ref current = getattr(originals.*w.module, w.name);
        if (current.get() != originals.*w.attr) {
            PyErr_Clear();
            return false;
        }
    }
    return true;
}

// A plain uint8 ndarray of shape (H, W, 3), H and W at least 1; on success
// the view stays held in `view`.
bool plain_frame(PyObject *img, BufferView &view) noexcept {
    if (reinterpret_cast<PyObject *>(Py_TYPE(img)) != originals.ndarray) {
        return false;
    }
    if (!view.acquire(img, PyBUF_RECORDS_RO)) {
        PyErr_Clear();
        return false;
    }
    const Py_buffer &b = *view;
    bool ok = b.ndim == 3 && b.itemsize == 1 && b.format != nullptr &&
              std::strcmp(b.format, "B") == 0 && b.shape[0] >= 1 && b.shape[1] >= 1 &&
              b.shape[2] == 3 && b.shape[0] <= PY_SSIZE_T_MAX / 4 / b.shape[1];
    if (!ok) {
        view.release();
    }
    return ok;
}

// Copies the frame held in `ov.frame` into `ov.frame_pixels`, the new
// output array, and lets the frame go.  The copy is the exact route's `img.copy()`: the drawing loop
// runs the caller's code (records, labels, put_text), which may write to the
// frame or resize it and so free the memory that the view points at.
bool copy_frame(Overlay &ov) noexcept {
    const Py_buffer &b = *ov.frame;
    const Py_ssize_t h = b.shape[0], w = b.shape[1];
    Ref shape(Py_BuildValue("(nni)", h, w, 3));
    ov.frame_pixels = Ref(shape ? PyObject_CallFunctionObjArgs(originals.empty, shape.get(),
                                                               originals.uint8, nullptr)
                                : nullptr);
    BufferView out_view;
    if (!ov.frame_pixels ||
        !out_view.acquire(ov.frame_pixels.get(), PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE)) {
        return false;
    }
    auto *dst = static_cast<std::uint8_t *>(out_view->buf);
    const auto *src = static_cast<const std::uint8_t *>(b.buf);
    const Py_ssize_t rs = b.strides[0], ps = b.strides[1], cs = b.strides[2];
    {
        GilRelease nogil;
        for (Py_ssize_t y = 0; y < h; ++y, dst += 3 * w) {
            const std::uint8_t *row = src + y * rs;
            if (ps == 3 && cs == 1) {
                std::memcpy(dst, row, static_cast<std::size_t>(3 * w));
                continue;
            }
            for (Py_ssize_t x = 0; x < w; ++x) {
                const std::uint8_t *f = row + x * ps;
                dst[3 * x] = f[0];
                dst[3 * x + 1] = f[cs];
                dst[3 * x + 2] = f[2 * cs];
            }
        }
    }
    ov.height = h;
    ov.width = w;
    ov.frame.release();
    return true;
}

// Each thread keeps the layer of its last fused call, set back to
// transparent white by the composite, for its next call of the same size:
// a new layer would be filled again and, at 4K, mapped fresh from the
// system page by page.  It is kept in the thread's state dictionary, which
// the interpreter clears when the thread ends, and only while nothing else
// refers to it.
Ref take_spare_layer(Py_ssize_t bytes) noexcept {
    PyObject *dict = PyThreadState_GetDict();  // borrowed
    if (dict == nullptr) {
        return Ref();
    }
    PyObject *spare = PyDict_GetItemWithError(dict, names.spare_layer_key);  // borrowed
    if (spare == nullptr || !PyByteArray_CheckExact(spare) || PyByteArray_GET_SIZE(spare) != bytes) {
        PyErr_Clear();
        return Ref();
    }
    Ref layer = Ref::borrow(spare);
    if (PyDict_DelItem(dict, names.spare_layer_key) < 0) {
        PyErr_Clear();
        return Ref();
    }
    return layer;
}

void keep_spare_layer(Ref layer) noexcept {
    if (Py_REFCNT(layer.get()) != 1) {
        return;  // someone holds the layer (or a drawing context on it) still
    }
    PyObject *dict = PyThreadState_GetDict();  // borrowed
    if (dict == nullptr || PyDict_SetItem(dict, names.spare_layer_key, layer.get()) < 0) {
        PyErr_Clear();
    }
}

bool open_fused(Overlay &ov) noexcept {
    if (!copy_frame(ov)) {
        return false;
    }
    const Py_ssize_t h = ov.height, w = ov.width;
    ov.img_h = Ref(PyLong_FromSsize_t(h));
    ov.img_w = Ref(PyLong_FromSsize_t(w));
    ov.layer_pixels = take_spare_layer(h * w * 4);
    const bool filled = static_cast<bool>(ov.layer_pixels);
    if (!filled) {
        ov.layer_pixels = Ref(PyByteArray_FromStringAndSize(nullptr, h * w * 4));
    }
    if (!ov.img_h || !ov.img_w || !ov.layer_pixels) {
        return false;
    }
    auto *pixels = reinterpret_cast<std::uint8_t *>(PyByteArray_AS_STRING(ov.layer_pixels.get()));
    if (!filled) {
        GilRelease nogil;
        fill_transparent_white(pixels, static_cast<std::size_t>(h) * static_cast<std::size_t>(w));
    }
    // A mapped image is read-only; cleared, so that the drawing context
    // draws into our buffer instead of a private copy.
    Ref size(Py_BuildValue("(nn)", w, h));
    Ref zero(PyLong_FromLong(0)), one(PyLong_FromLong(1));
    Ref raw(PyUnicode_FromString("raw"));
    if (!size || !zero || !one || !raw) {
        return false;
    }
    ov.layer = call(originals.frombuffer, {names.RGBA, size.get(), ov.layer_pixels.get(),
                                           raw.get(), names.RGBA, zero.get(), one.get()});
    if (!ov.layer || PyObject_SetAttrString(ov.layer.get(), "readonly", zero.get()) < 0) {
        return false;
    }
    ov.draw = call(originals.Draw, {ov.layer.get(), names.RGBA});
    if (!ov.draw) {
        return false;
    }
    ov.layer_core = Ref(PyObject_GetAttrString(ov.layer.get(), "im"));
    return static_cast<bool>(ov.layer_core);
}

// The layer's pixels: our buffer while the layer still draws into it,
// otherwise (something replaced its core image) a copy from Pillow.
Ref layer_bytes(Overlay &ov, Py_ssize_t expected) noexcept {
    Ref core(PyObject_GetAttrString(ov.layer.get(), "im"));
    if (!core) {
        return Ref();
    }
    if (core.get() == ov.layer_core.get() &&
        PyByteArray_GET_SIZE(ov.layer_pixels.get()) == expected) {
        return Ref::borrow(ov.layer_pixels.get());
    }
    Ref copy(PyObject_CallMethod(ov.layer.get(), "tobytes", nullptr));
    if (copy && (!PyBytes_Check(copy.get()) || PyBytes_GET_SIZE(copy.get()) != expected)) {
        PyErr_SetString(PyExc_ValueError, "images do not match");
        return Ref();
    }
    return copy;
}

PyObject *close_fused(Overlay &ov) noexcept {
    const Py_ssize_t h = ov.height, w = ov.width;
    Ref pixels = layer_bytes(ov, h * w * 4);
    // The output array already holds the frame: the layer is composited
    // over it in place.
    Ref out(pixels ? std::move(ov.frame_pixels) : Ref());
    BufferView out_view;
    if (!out || !out_view.acquire(out.get(), PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE)) {
        return nullptr;
    }
    // Our own layer is set back to transparent white as it is composited;
    // a copy from Pillow is only read.
    const bool own = pixels.get() == ov.layer_pixels.get();
    auto *layer = reinterpret_cast<std::uint8_t *>(own ? PyByteArray_AS_STRING(pixels.get())
                                                       : PyBytes_AS_STRING(pixels.get()));
    {
        GilRelease nogil;
        composite_in_place(layer, static_cast<std::uint8_t *>(out_view->buf),
                           static_cast<std::size_t>(h), static_cast<std::size_t>(w), own);
    }
    if (own) {
        pixels.reset();
        ov.draw.reset();
        ov.layer.reset();
        ov.layer_core.reset();
        keep_spare_layer(std::move(ov.layer_pixels));
    }
    return out.release();
}

// Both routes on one small frame with translucent, opaque and untouched
// pixels must agree byte for byte before the fused route is trusted.
bool routes_agree() noexcept {
    Ref shape(Py_BuildValue("(iii)", 5, 7, 3));
    Ref frame(shape ? PyObject_CallFunctionObjArgs(originals.empty, shape.get(),
                                                   originals.uint8, nullptr)
                    : nullptr);
    BufferView fill;
    if (!frame || !fill.acquire(frame.get(), PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE)) {
        return false;
    }
    auto *bytes = static_cast<std::uint8_t *>(fill->buf);
    for (Py_ssize_t i = 0; i < fill->len; ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
    }
    fill.release();
    Ref xy(Py_BuildValue("[iiiiii]", 1, 0, 6, 2, 2, 4));
    Ref colour(Py_BuildValue("(iiii)", 250, 40, 90, 117));
    Ref edge(Py_BuildValue("(iiii)", 3, 200, 77, 255));
    Ref kw(Py_BuildValue("(sss)", "xy", "fill", "outline"));
    if (!xy || !colour || !edge || !kw) {
        return false;
    }
    Ref results[2];
    for (int fused = 0; fused < 2; ++fused) {
        Overlay ov;
        bool opened = fused ? plain_frame(frame.get(), ov.frame) && open_fused(ov)
                            : frame_size(frame.get(), ov) && open_exact(frame.get(), ov);
        ov.fused = fused;
        Ref polygon(opened ? PyObject_GetAttrString(ov.draw.get(), "polygon") : nullptr);
        Ref drawn(polygon ? call_kw(polygon.get(), kw.get(), {xy.get(), colour.get(), edge.get()})
                          : Ref());
        results[fused] = Ref(drawn ? (fused ? close_fused(ov) : close_exact(ov)) : nullptr);
        if (!results[fused]) {
            return false;
        }
    }
    BufferView a, b;
    return a.acquire(results[0].get(), PyBUF_RECORDS_RO) &&
           b.acquire(results[1].get(), PyBUF_C_CONTIGUOUS) && a->len == b->len &&
           PyBuffer_IsContiguous(&*a, 'C') && std::memcmp(a->buf, b->buf, a->len) == 0;
}

bool fused_route_ready() noexcept {
    if (self_check == Check::pending) {
        // The check draws with Pillow, which may let another thread in; the
        // worst case is that both threads run the check.
        bool agree = routes_agree();
        PyErr_Clear();
        self_check = agree ? Check::passed : Check::failed;
    }
    return self_check == Check::passed;
}

PyObject *capture(PyObject *module, const char *name) noexcept {
    PyObject *value = PyObject_GetAttrString(module, name);  // kept for the process
    if (value == nullptr) {
        PyErr_Clear();
    }
    return value;
}

}  // namespace

void pipeline_capture_originals() noexcept {
    Originals &o = originals;
    o.np = PyDict_GetItemWithError(module_dict, names.np);
    o.cv2 = PyDict_GetItemWithError(module_dict, names.cv2);
    o.Image = PyDict_GetItemWithError(module_dict, names.Image);
    o.ImageDraw = PyDict_GetItemWithError(module_dict, names.ImageDraw);
    if (!o.np || !o.cv2 || !o.Image || !o.ImageDraw) {
        PyErr_Clear();
        return;
    }
    // Strong references for the life of the process.
    Py_INCREF(o.np), Py_INCREF(o.cv2), Py_INCREF(o.Image), Py_INCREF(o.ImageDraw);
    o.cvtColor = capture(o.cv2, "cvtColor");
    o.bgr2rgba = capture(o.cv2, "COLOR_BGR2RGBA");
    o.rgba2bgr = capture(o.cv2, "COLOR_RGBA2BGR");
    o.fromarray = capture(o.Image, "fromarray");
    o.new_ = capture(o.Image, "new");
    o.alpha_composite = capture(o.Image, "alpha_composite");
    o.Draw = capture(o.ImageDraw, "Draw");
    o.array = capture(o.np, "array");
    o.ndarray = capture(o.np, "ndarray");
    o.empty = capture(o.np, "empty");
    o.uint8 = capture(o.np, "uint8");
    o.frombuffer = capture(o.Image, "frombuffer");
    have_originals = o.cvtColor && o.bgr2rgba && o.rgba2bgr && o.fromarray && o.new_ &&
                     o.alpha_composite && o.Draw && o.array && o.ndarray && o.empty &&
                     o.uint8 && o.frombuffer;
}

// ---------------------------------------------------------------- entry points

bool overlay_open(PyObject *img, Overlay &ov) noexcept {
    if (have_originals && globals_untouched() && plain_frame(img, ov.frame)) {
        if (fused_route_ready()) {
            ov.fused = true;
            return open_fused(ov);
        }
        ov.frame.release();
    }
    return frame_size(img, ov) && open_exact(img, ov);
}

PyObject *overlay_close(Overlay &ov) noexcept {
    return ov.fused ? close_fused(ov) : close_exact(ov);
}

}  // namespace viz
