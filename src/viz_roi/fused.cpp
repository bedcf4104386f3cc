// The fused route's opening and closing (see pipeline.h): the frame copied
// into the new output array, the layer mapped onto zeroed memory of the
// module's own with its drawing context, and at the closing one pass that
// composites the listed spans and labels, or the whole layer, over that
// copy.  Every object it calls is one that watch.h captured at set-up,
// checked again before each step that stands for a library call, so no
// patch can see a call that the plain pipeline would not make.  Shapes are
// in fused_shapes.cpp, labels in fused_labels.cpp.
#include "host.h"
#include "kernels.h"
#include "layer_memory.h"
#include "pipeline.h"
#include "watch.h"

#include <cstdlib>
#include <cstring>

namespace viz {

namespace {

// 1 when `img` is a plain uint8 ndarray of shape (H, W, 3), H and W at
// least 1, with the view left held in `view`; 0 for any other frame.
// Acquiring the view runs no caller code (the frame is an exact ndarray).
int plain_frame(PyObject *img, BufferView &view) noexcept {
    if (reinterpret_cast<PyObject *>(Py_TYPE(img)) != originals().ndarray) {
        return 0;
    }
    int viewed = view.acquire_if_exported(img, PyBUF_RECORDS_RO);
    if (viewed <= 0) {
        return viewed;  // a dtype numpy gives no view of is no plain frame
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

FrameRows frame_rows(const Py_buffer &b) noexcept {
    return FrameRows{static_cast<const std::uint8_t *>(b.buf), b.strides[0], b.strides[1],
                     b.strides[2]};
}

// The frame's size, from a view released at once: no view of a caller's
// object is held across an allocation, where caller code may run.
int frame_size(PyObject *img, Overlay &ov) noexcept {
    BufferView view;
    int plain = plain_frame(img, view);
    if (plain > 0) {
        ov.height = view->shape[0];
        ov.width = view->shape[1];
    }
    return plain;
}

// The new output array, a copy of the frame: the plain pipeline's
// `img.copy()`, made as the call opens.  The array is made first (caller
// code may run there), then the frame is read again and copied straight
// away, without the GIL, as numpy's own copy does.  0, nothing kept, when
// the frame is no longer a plain frame of the size read before.
int copy_frame(PyObject *img, Overlay &ov) noexcept {
    Ref shape = Ref::steal(Py_BuildValue("(nni)", ov.height, ov.width, 3));
    Ref output = shape ? call(originals().empty, {shape.get(), originals().uint8}) : Ref();
    BufferView out, view;
    if (!output || !out.acquire(output.get(), PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE)) {
        return -1;
    }
    int plain = plain_frame(img, view);
    if (plain <= 0 || view->shape[0] != ov.height || view->shape[1] != ov.width) {
        return plain < 0 ? -1 : 0;
    }
    // The output is ours alone until the closing hands it out, so its
    // memory stays where it is.
    ov.output_pixels = static_cast<std::uint8_t *>(out->buf);
    const FrameRows src = frame_rows(*view);
    std::uint8_t *dst = ov.output_pixels;
    const auto w = static_cast<std::size_t>(ov.width), h = static_cast<std::size_t>(ov.height);
    pixel_work(3 * w * h, [&] { copy_frame_pixels(src, h, w, dst); });
    ov.output = std::move(output);
    return 1;
}

// The read-only flag that frombuffer gives an image mapped onto writable
// memory, as the layer was first made (the layer itself is then made
// writable): the plain pipeline's base image, which fromarray maps onto its
// array, holds the same (1 up to Pillow 13.0, the memory's own 0 from 13.1).
// Kept for the process; null until the first layer is made.
PyObject *mapped_readonly = nullptr;

// `mapped_readonly` from the attributes of a layer just made by frombuffer,
// read from its dict: reading the attribute would run a property's getter.
bool record_mapped_readonly(PyObject *layer) noexcept {
    if (mapped_readonly != nullptr) {
        return true;
    }
    Ref attrs = getattr(layer, names.dict_);
    if (!attrs || !PyDict_CheckExact(attrs.get())) {
        return static_cast<bool>(attrs);  // the attributes are checked once more below
    }
    for (const char *key : {"readonly", "_readonly"}) {
        PyObject *value = PyDict_GetItemString(attrs.get(), key);  // borrowed
        if (value != nullptr) {
            mapped_readonly = Py_NewRef(value);
            return true;
        }
    }
    return true;
}

// The layer: an "RGBA" image mapped onto zeroed memory of ours (see
// Overlay::whole), made writable so that the drawing context draws into
// that memory itself.  A frame too large for Pillow fails at the mapping,
// as the plain pipeline's fromarray does, before any pass over the pixels.
bool make_layer(Overlay &ov) noexcept {
    if (layer_recipe_ready()) {
        return layer_from_recipe(ov);
    }
    ov.layer_memory = layer_memory(4 * ov.height * ov.width, &ov.layer_pixels);
    Ref size(ov.layer_memory ? Ref::steal(Py_BuildValue("(nn)", ov.width, ov.height)) : Ref());
    if (!size) {
        return false;
    }
    ov.layer = call(originals().frombuffer, {names.RGBA, size.get(), ov.layer_memory.get(),
                                             names.raw, names.RGBA, names.zero, names.one});
    if (!ov.layer || !record_mapped_readonly(ov.layer.get()) ||
        PyObject_SetAttr(ov.layer.get(), names.readonly, names.zero) < 0) {
        return false;
    }
    // What the layer holds as made, before caller code can change it: the
    // base image of a plain closing is made from it.
    Ref attrs = getattr(ov.layer.get(), names.dict_);
    ov.layer_attrs = attrs && PyDict_CheckExact(attrs.get()) ? Ref::steal(PyDict_Copy(attrs.get())) : Ref();
    if (!ov.layer_attrs) {
        if (attrs) {
            PyErr_SetString(PyExc_SystemError, "viz_roi: the layer's attributes are not a dict");
        }
        return false;
    }
    ov.draw = call(originals().Draw, {ov.layer.get(), names.RGBA});
    ov.layer_core = ov.draw ? getattr(ov.layer.get(), names.im) : Ref();
    Ref state(ov.layer_core ? getattr(ov.draw.get(), names.dict_) : Ref());
    if (!state) {
        return false;
    }
    ov.draw_core = Ref::borrow(PyDict_GetItemWithError(state.get(), names.draw));
    if (!ov.draw_core) {
        return !PyErr_Occurred();
    }
    layer_recipe_record(ov);
    return true;
}

// 1 when the layer is still the image that the fused route made, drawing
// into our buffer; 0 when caller code replaced its class or core image.
int layer_is_ours(const Overlay &ov) noexcept {
    if (!ov.layer) {
        return 1;  // never made: nothing was drawn
    }
    if (reinterpret_cast<PyObject *>(Py_TYPE(ov.layer.get())) != originals().image_class) {
        return 0;
    }
    Ref core = getattr(ov.layer.get(), names.im);
    return core ? core.get() == ov.layer_core.get() : -1;
}

// `cv2.cvtColor(bgr, cv2.COLOR_BGR2RGBA)` of `count` pixels.  No Python.
void bgr_to_rgba(const std::uint8_t *bgr, std::uint8_t *rgba, std::size_t count) noexcept {
    for (std::size_t i = 0; i < count; ++i) {
        rgba[4 * i] = bgr[3 * i + 2];
        rgba[4 * i + 1] = bgr[3 * i + 1];
        rgba[4 * i + 2] = bgr[3 * i];
        rgba[4 * i + 3] = 255;
    }
}

// The plain pipeline's base image, `Image.fromarray(cv2.cvtColor(<copy>,
// cv2.COLOR_BGR2RGBA), "RGBA")`, from the output's copy of the frame.  It
// is made without calling any of Pillow's Python functions, since the
// pipeline made it at its opening, and a profile hook or patch set since
// must not see it made now: Pillow's core image mapped onto memory of
// ours, in an image object holding what the layer holds (an image made by
// the same mapping, as it was made), but its own core, a copy of its info
// and the read-only flag of such a mapping (mapped_readonly).
Ref base_image(const Overlay &ov) noexcept {
    std::uint8_t *pixels = nullptr;
    Ref memory = layer_memory(4 * ov.height * ov.width, &pixels);
    if (!memory) {
        return Ref();
    }
    const std::uint8_t *frame = ov.output_pixels;
    const auto count = static_cast<std::size_t>(ov.height * ov.width);
    pixel_work(4 * count, [&] { bgr_to_rgba(frame, pixels, count); });
    Ref size = Ref::steal(Py_BuildValue("(nn)", ov.width, ov.height));
    Ref args(size ? Ref::steal(Py_BuildValue("(Oii)", names.RGBA, 0, 1)) : Ref());
    Ref core(args ? call(originals().map_buffer,
                         {memory.get(), size.get(), names.raw, names.zero, args.get()})
                  : Ref());
    if (!core) {
        return Ref();
    }
    PyObject *layer_state = ov.layer_attrs.get();
    auto *cls = reinterpret_cast<PyTypeObject *>(originals().image_class);
    Ref base = Ref::steal(cls->tp_alloc(cls, 0));
    Ref state(base ? Ref::steal(PyObject_GenericGetDict(base.get(), nullptr)) : Ref());
    if (!state) {
        return Ref();
    }
    Py_ssize_t pos = 0;
    PyObject *key, *value;  // borrowed
    while (PyDict_Next(layer_state, &pos, &key, &value)) {
        // Held before anything below allocates, where caller code may run
        // and change the layer's attributes.
        Ref name = Ref::borrow(key), held = Ref::borrow(value);
        Ref own;
        if (value == ov.layer_core.get()) {
            own = Ref::borrow(core.get());
        } else if (PyUnicode_Check(key) && (PyUnicode_CompareWithASCIIString(key, "readonly") == 0 ||
                                            PyUnicode_CompareWithASCIIString(key, "_readonly") == 0)) {
            own = Ref::borrow(mapped_readonly != nullptr ? mapped_readonly : names.one);
        } else if (PyDict_CheckExact(value)) {
            own = Ref::steal(PyDict_Copy(value));
        } else {
            own = Ref::borrow(value);
        }
        if (!own || PyDict_SetItem(state.get(), name.get(), own.get()) < 0) {
            return Ref();
        }
    }
    return base;
}

// The plain pipeline's closing, from a fused opening: the base image that
// its opening made, then every call of its closing.
PyObject *close_exactly(Overlay &ov) noexcept {
    fused_make_whole(ov);
    ov.base = base_image(ov);
    return ov.base ? exact_close(ov) : nullptr;
}

// The rest of the plain pipeline's opening, from the copy of the frame in
// the output: the fused layer is dropped unseen by the drawing loop.
bool open_exactly(Overlay &ov) noexcept {
    ov.draw.reset();
    ov.layer.reset();
    ov.draw_core.reset();
    ov.layer_core.reset();
    ov.layer_memory.reset();
    ov.layer_pixels = nullptr;
    Ref copy = std::move(ov.output);
    ov.output_pixels = nullptr;
    return exact_open_copied(copy.get(), ov);
}

}  // namespace

namespace {

// fused_make_whole's pixel work, on `layer`: the layer's memory, or memory
// standing for a layer not made.  No Python.
void make_whole_pixels(Overlay &ov, std::uint8_t *layer) noexcept {
    if (ov.whole) {
        return;
    }
    const auto w = static_cast<std::size_t>(ov.width), h = static_cast<std::size_t>(ov.height);
    fill_transparent_white(layer, w * h);
    if (!draw_shapes_in_order(ov.shapes, ov.labels.data(), ov.labels.size(), layer,
                              static_cast<int>(w), static_cast<int>(h))) {
        ov.short_of_memory = true;
    }
    ov.shapes.clear();
    ov.spans.truncate(0);
    ov.labels.clear();
    ov.whole = true;
}

}  // namespace

// With the GIL held: Pillow's own drawing, which runs next, holds it too.
void fused_make_whole(Overlay &ov) noexcept {
    if (ov.layer_pixels != nullptr) {  // else nothing but the closing sees the spans
        make_whole_pixels(ov, ov.layer_pixels);
    }
}

int fused_open(PyObject *img, Overlay &ov) noexcept {
    int ready = watch_unchanged();
    if (ready > 0) {
        ready = frame_size(img, ov);
    }
    if (ready > 0) {
        ready = copy_frame(img, ov);
    }
    if (ready <= 0) {
        return ready;
    }
    ov.img_h = Ref::steal(PyLong_FromSsize_t(ov.height));
    ov.img_w = ov.img_h ? Ref::steal(PyLong_FromSsize_t(ov.width)) : Ref();
    if (!ov.img_w) {
        return -1;
    }
    // Making the output allocated, where caller code may run: a hook or a
    // patch set there sees the rest of the opening as the pipeline makes it.
    ready = watch_unchanged();
    if (ready <= 0) {
        return ready < 0 || !open_exactly(ov) ? -1 : 1;
    }
    if (layer_recipe_ready()) {
        // Made when a step needs them (fused_layer): nothing can see the
        // layer before that, and a call whose shapes the scan conversion
        // draws and whose labels are kept needs none.
        ov.fused = true;
        return 1;
    }
    if (!make_layer(ov)) {
        return -1;
    }
    // Making the layer ran Pillow's Python code, where caller code may run
    // and patch what the rest of the opening stands for; the pipeline would
    // call the patched functions from there.  A hook set there is honoured
    // by the steps that follow, which check for it again.
    ready = libraries_unchanged();
    if (ready <= 0) {
        return ready < 0 || !open_exactly(ov) ? -1 : 1;
    }
    ov.fused = true;
    return 1;
}

bool fused_layer(Overlay &ov) noexcept { return !ov.fused || ov.draw || layer_from_recipe(ov); }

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
        Ref closed(fused_layer(ov) ? Ref::steal(close_exactly(ov)) : Ref());
        if (closed && ov.short_of_memory) {
            PyErr_NoMemory();  // a kept shape was not drawn
            return nullptr;
        }
        return closed.release();
    }
    if (!ov.layer && ov.shapes.size() == 0 && ov.labels.size() == 0) {
        return ov.output.release();  // nothing drawn: the copy of the frame as it is
    }
    std::uint8_t *frame = ov.output_pixels;
    const auto w = static_cast<std::size_t>(ov.width), h = static_cast<std::size_t>(ov.height);
    pixel_work(3 * w * h, [&] {
        // The shapes listed as spans and resolved into runs row by row,
        // with the label patches where they cross a row; the layer itself
        // once it is whole, or when a row is crowded or memory for the runs
        // cannot be had (memory of its own standing for a layer never made).
        if (!ov.whole &&
            list_shapes(ov.shapes, ov.labels.data(), ov.labels.size(), static_cast<int>(w),
                        static_cast<int>(h), ov.spans) &&
            composite_spans(ov.spans.data(), ov.spans.size(), frame, w, h, ov.labels.data(),
                            ov.labels.size())) {
            return;
        }
        std::uint8_t *own = nullptr, *layer = ov.layer_pixels;
        if (layer == nullptr && (layer = own = static_cast<std::uint8_t *>(std::malloc(4 * w * h))) == nullptr) {
            ov.short_of_memory = true;
            return;
        }
        if (ov.spans.size() != 0) {
            // Listed, but no memory to composite them: drawn from the spans.
            fill_transparent_white(layer, w * h);
            paint_in_order(ov.spans.data(), ov.spans.size(), ov.labels.data(), ov.labels.size(), layer, w);
            ov.whole = true;
        }
        make_whole_pixels(ov, layer);
        composite_in_place(layer, frame, h, w);
        std::free(own);
    });
    if (ov.short_of_memory) {
        PyErr_NoMemory();
        return nullptr;
    }
    return ov.output.release();
}

}  // namespace viz
