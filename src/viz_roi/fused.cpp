// The fused route of the overlay pipeline (see pipeline.h): Pillow draws on
// a genuine RGBA layer whose pixels live in a buffer of the module's own,
// and one pass without the GIL composites them over a copy of the frame in
// the new output array.  Every object it calls is one that watch.h captured
// at set-up and checks at each opening and closing, so no patch can see a
// call that the exact route would not make.
#include "host.h"
#include "kernels.h"
#include "pipeline.h"
#include "watch.h"

#include <cstring>

namespace viz {

namespace {

// 1 when `img` is a plain uint8 ndarray of shape (H, W, 3), H and W at
// least 1, with the view left held in `view`; 0 for any other frame.
int plain_frame(PyObject *img, BufferView &view) noexcept {
    if (reinterpret_cast<PyObject *>(Py_TYPE(img)) != originals().ndarray) {
        return 0;
    }
    if (!view.acquire(img, PyBUF_RECORDS_RO)) {
        // numpy refuses a view of some dtypes; such a frame is not plain.
        if (PyErr_ExceptionMatches(PyExc_BufferError) || PyErr_ExceptionMatches(PyExc_ValueError)) {
            PyErr_Clear();
            return 0;
        }
        return -1;
    }
    const Py_buffer &b = *view;
    const bool plain = b.ndim == 3 && b.itemsize == 1 && b.format != nullptr &&
                       std::strcmp(b.format, "B") == 0 && b.shape[0] >= 1 && b.shape[1] >= 1 &&
                       b.shape[2] == 3 && b.shape[0] <= PY_SSIZE_T_MAX / 4 / b.shape[1];
    if (!plain) {
        view.release();
    }
    return plain;
}

void copy_pixels(const Py_buffer &b, std::uint8_t *dst) noexcept {
    const Py_ssize_t h = b.shape[0], w = b.shape[1];
    const Py_ssize_t rs = b.strides[0], ps = b.strides[1], cs = b.strides[2];
    const auto *src = static_cast<const std::uint8_t *>(b.buf);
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

// The new output array, holding a copy of the frame in `view`: the exact
// route's `img.copy()`, taken now because the drawing loop runs the
// caller's code, which may write to the frame or free its memory.
bool copy_frame(BufferView &view, Overlay &ov) noexcept {
    const Py_buffer &b = *view;
    ov.height = b.shape[0];
    ov.width = b.shape[1];
    Ref shape = Ref::steal(Py_BuildValue("(nni)", ov.height, ov.width, 3));
    ov.output = shape ? call(originals().empty, {shape.get(), originals().uint8}) : Ref();
    BufferView out;
    if (!ov.output || !out.acquire(ov.output.get(), PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE)) {
        return false;
    }
    auto *dst = static_cast<std::uint8_t *>(out->buf);
    without_gil([&] { copy_pixels(b, dst); });
    view.release();
    return true;
}

// The layer: an "RGBA" image mapped onto a buffer of ours, made writable so
// that the drawing context draws into the buffer itself, and filled with
// transparent white once Pillow has accepted its size (a frame too large
// for Pillow fails there, before any pass over the pixels).
bool make_layer(Overlay &ov) noexcept {
    const std::size_t pixels = static_cast<std::size_t>(ov.height) * ov.width;
    ov.layer_buffer = Ref::steal(PyByteArray_FromStringAndSize(nullptr, ov.height * ov.width * 4));
    Ref size(ov.layer_buffer ? Ref::steal(Py_BuildValue("(nn)", ov.width, ov.height)) : Ref());
    if (!size) {
        return false;
    }
    ov.layer = call(originals().frombuffer, {names.RGBA, size.get(), ov.layer_buffer.get(),
                                             names.raw, names.RGBA, names.zero, names.one});
    if (!ov.layer || PyObject_SetAttr(ov.layer.get(), names.readonly, names.zero) < 0) {
        return false;
    }
    auto *rgba = reinterpret_cast<std::uint8_t *>(PyByteArray_AS_STRING(ov.layer_buffer.get()));
    without_gil([&] { fill_transparent_white(rgba, pixels); });
    ov.draw = call(originals().Draw, {ov.layer.get(), names.RGBA});
    ov.layer_core = ov.draw ? getattr(ov.layer.get(), names.im) : Ref();
    return static_cast<bool>(ov.layer_core);
}

// 1 when the layer is still the image that the fused route made, drawing
// into our buffer; 0 when caller code replaced its class or core image.
int layer_is_ours(const Overlay &ov) noexcept {
    if (reinterpret_cast<PyObject *>(Py_TYPE(ov.layer.get())) != originals().image_class) {
        return 0;
    }
    Ref core = getattr(ov.layer.get(), names.im);
    return core ? core.get() == ov.layer_core.get() : -1;
}

// The exact closing, from a fused opening: the base image that the exact
// opening would have made, then every call of the exact closing.
PyObject *close_exactly(Overlay &ov) noexcept {
    Ref rgba = call(originals().cvtColor, {ov.output.get(), originals().bgr2rgba});
    ov.base = rgba ? call(originals().fromarray, {rgba.get(), names.RGBA}) : Ref();
    return ov.base ? exact_close(ov) : nullptr;
}

}  // namespace

int fused_open(PyObject *img, Overlay &ov) noexcept {
    int ready = watch_unchanged();
    BufferView view;
    if (ready > 0) {
        ready = plain_frame(img, view);
    }
    if (ready <= 0) {
        return ready;
    }
    ov.fused = true;
    if (!copy_frame(view, ov)) {
        return -1;
    }
    ov.img_h = Ref::steal(PyLong_FromSsize_t(ov.height));
    ov.img_w = ov.img_h ? Ref::steal(PyLong_FromSsize_t(ov.width)) : Ref();
    return ov.img_w && make_layer(ov) ? 1 : -1;
}

PyObject *fused_close(Overlay &ov) noexcept {
    // The drawing loop ran caller code, which may have rebound or patched
    // what the closing relies on, set a hook, or swapped the layer's core.
    int unchanged = watch_unchanged();
    if (unchanged > 0) {
        unchanged = layer_is_ours(ov);
    }
    if (unchanged < 0) {
        return nullptr;
    }
    if (unchanged == 0) {
        return close_exactly(ov);
    }
    BufferView out;
    if (!out.acquire(ov.output.get(), PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE)) {
        return nullptr;
    }
    const auto *layer =
        reinterpret_cast<const std::uint8_t *>(PyByteArray_AS_STRING(ov.layer_buffer.get()));
    auto *frame = static_cast<std::uint8_t *>(out->buf);
    const auto h = static_cast<std::size_t>(ov.height), w = static_cast<std::size_t>(ov.width);
    without_gil([&] { composite_in_place(layer, frame, h, w); });
    out.release();
    return ov.output.release();
}

}  // namespace viz
