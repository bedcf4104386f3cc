// The fused route of the overlay pipeline (see pipeline.h): plain shapes
// drawn as runs by the scan conversion, labels and Pillow's drawing on a
// genuine RGBA layer whose pixels live in zeroed memory of the module's
// own, and one pass without the GIL that composites both over the copy of
// the frame in the new output array.  Every object it calls is one that
// watch.h captured at set-up, checked again before each step that stands
// for a library call, so no patch can see a call that the plain pipeline
// would not make.
#include "host.h"
#include "kernels.h"
#include "layer_memory.h"
#include "pipeline.h"
#include "watch.h"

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
    pixel_work(3 * w * h, [&] {
        for (std::size_t y = 0; y < h; ++y) {
            copy_frame_row(src, y, w, dst + 3 * w * y);
        }
    });
    ov.output = std::move(output);
    return 1;
}

// The layer: an "RGBA" image mapped onto zeroed memory of ours (see
// Overlay::white), made writable so that the drawing context draws into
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
    if (!ov.layer || PyObject_SetAttr(ov.layer.get(), names.readonly, names.zero) < 0) {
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
// and read-only.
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
            own = Ref::borrow(names.one);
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
    fused_expose(ov);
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

// ---------------------------------------------------------- scan conversion

std::uint8_t *layer_pixels(const Overlay &ov) noexcept { return ov.layer_pixels; }

// Whether the context would draw with the Pillow method that the scan
// conversion reproduces, onto the module's own layer buffer: `method` is
// `original` bound to the context, everything watched is unchanged, and
// the context still holds its own drawing object, no palette and no
// `_getink` of its own.  1, 0, or -1 with an exception set.
int drawing_is_ours(const Overlay &ov, PyObject *method, PyObject *original) noexcept {
    if (!ov.draw_core || !PyMethod_Check(method) || PyMethod_GET_FUNCTION(method) != original ||
        PyMethod_GET_SELF(method) != ov.draw.get() ||
        reinterpret_cast<PyObject *>(Py_TYPE(ov.draw.get())) != originals().draw_class) {
        return 0;
    }
    int unchanged = watch_unchanged();
    if (unchanged <= 0) {
        return unchanged;
    }
    Ref state = getattr(ov.draw.get(), names.dict_);
    if (!state || !PyDict_CheckExact(state.get())) {
        return state ? 0 : -1;
    }
    PyObject *core = PyDict_GetItemWithError(state.get(), names.draw);  // borrowed
    PyObject *palette = core ? PyDict_GetItemWithError(state.get(), names.palette) : nullptr;
    if (PyErr_Occurred()) {
        return -1;
    }
    if (core != ov.draw_core.get() || palette != Py_None) {
        return 0;
    }
    // A key of the caller's that compares with "_getink" may raise.
    const int own_getink = PyDict_Contains(state.get(), names.getink);
    return own_getink < 0 ? -1 : !own_getink;
}

// The four bytes that an RGBA context writes for `colour`, for the one form
// read here: an exact tuple of four exact ints in 0..255.
bool ink_bytes(PyObject *colour, std::uint8_t ink[4]) noexcept {
    if (!PyTuple_CheckExact(colour) || PyTuple_GET_SIZE(colour) != 4) {
        return false;
    }
    for (Py_ssize_t i = 0; i < 4; ++i) {
        PyObject *item = PyTuple_GET_ITEM(colour, i);
        if (!PyLong_CheckExact(item)) {
            return false;
        }
        int overflow = 0;
        const long value = PyLong_AsLongAndOverflow(item, &overflow);
        if (overflow != 0 || value < 0 || value > 255) {
            return false;
        }
        ink[i] = static_cast<std::uint8_t>(value);
    }
    return true;
}

// `colour` as an ink, or null for None; false for any other form.
bool optional_ink(PyObject *colour, std::uint8_t ink[4], const std::uint8_t **out) noexcept {
    *out = nullptr;
    if (colour == Py_None) {
        return true;
    }
    if (!ink_bytes(colour, ink)) {
        return false;
    }
    *out = ink;
    return true;
}

// An exact int or float as the double that Pillow's coordinate reader
// makes of it; false for anything else, or an int too large to be exact.
bool coordinate(PyObject *value, bool in_flat_list, double *out) noexcept {
    if (PyFloat_CheckExact(value)) {
        *out = PyFloat_AS_DOUBLE(value);
        return true;
    }
    if (!PyLong_CheckExact(value)) {
        return false;
    }
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
    constexpr long long exact = 1ll << 53;
    if (overflow != 0 || v > exact || v < -exact) {
        return false;
    }
    *out = in_flat_list ? scan::coord_from_int(v) : static_cast<double>(v);
    return true;
}

// Vertices of at most this many coordinates are read onto the stack.
constexpr Py_ssize_t stack_coordinates = 64;

bool polygon_coordinates(PyObject *xy, double *out) noexcept {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(xy); ++i) {
        if (!coordinate(PyList_GET_ITEM(xy, i), true, &out[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

int fused_polygon(Overlay &ov, PyObject *method, PyObject *xy, PyObject *fill,
                  PyObject *outline) noexcept {
    scan::Behaviour behaviour;
    std::uint8_t fill_ink[4], outline_ink[4];
    const std::uint8_t *fill_bytes = nullptr, *outline_bytes = nullptr;
    if (!scan_behaviour(&behaviour) || !PyList_CheckExact(xy) || PyList_GET_SIZE(xy) % 2 != 0 ||
        (fill == Py_None && outline == Py_None) || !optional_ink(fill, fill_ink, &fill_bytes) ||
        !optional_ink(outline, outline_ink, &outline_bytes)) {
        return 0;
    }
    int ours = drawing_is_ours(ov, method, originals().polygon);
    if (ours <= 0) {
        return ours;
    }
    const Py_ssize_t count = PyList_GET_SIZE(xy);
    double on_stack[stack_coordinates];
    double *coords = on_stack;
    if (count > stack_coordinates &&
        (coords = static_cast<double *>(PyMem_Malloc(count * sizeof(double)))) == nullptr) {
        return 0;
    }
    bool drawn = false;
    if (polygon_coordinates(xy, coords)) {
        std::uint8_t *layer = layer_pixels(ov);
        const int w = static_cast<int>(ov.width), h = static_cast<int>(ov.height);
        const std::size_t vertices = static_cast<std::size_t>(count / 2);
        SpanList *spans = ov.white ? nullptr : &ov.spans;
        const std::size_t before = ov.spans.size();
        drawn = scan::scan_polygon(behaviour, coords, vertices, fill_bytes, outline_bytes, layer,
                                   w, h, 4 * static_cast<std::size_t>(w), spans);
        const bool crowded = !drawn && spans != nullptr && ov.spans.crowded();
        if (!drawn) {
            ov.spans.truncate(before);
        }
        if (crowded) {
            // Too many runs on a row: the shape is drawn on the layer, whole.
            fused_expose(ov);
            drawn = scan::scan_polygon(behaviour, coords, vertices, fill_bytes, outline_bytes,
                                       layer, w, h, 4 * static_cast<std::size_t>(w));
        }
    }
    if (coords != on_stack) {
        PyMem_Free(coords);
    }
    return drawn;
}

int fused_line(Overlay &ov, PyObject *method, PyObject *xy, PyObject *fill,
               PyObject *width) noexcept {
    scan::Behaviour behaviour;
    std::uint8_t ink[4];
    if (!scan_behaviour(&behaviour) || !PyList_CheckExact(xy) || PyList_GET_SIZE(xy) != 2 ||
        !ink_bytes(fill, ink) || !PyLong_CheckExact(width)) {
        return 0;
    }
    double c[4];
    for (Py_ssize_t i = 0; i < 2; ++i) {
        PyObject *point = PyList_GET_ITEM(xy, i);
        if (!PyTuple_CheckExact(point) || PyTuple_GET_SIZE(point) != 2 ||
            !coordinate(PyTuple_GET_ITEM(point, 0), false, &c[2 * i]) ||
            !coordinate(PyTuple_GET_ITEM(point, 1), false, &c[2 * i + 1])) {
            return 0;
        }
    }
    int overflow = 0;
    const long long thickness = PyLong_AsLongLongAndOverflow(width, &overflow);
    if (overflow != 0) {
        return 0;
    }
    int ours = drawing_is_ours(ov, method, originals().line);
    if (ours <= 0) {
        return ours;
    }
    std::uint8_t *layer = layer_pixels(ov);
    const int w = static_cast<int>(ov.width), h = static_cast<int>(ov.height);
    SpanList *spans = ov.white ? nullptr : &ov.spans;
    const std::size_t before = ov.spans.size();
    bool drawn = false;
    drawn = scan::scan_line(behaviour, c[0], c[1], c[2], c[3], ink, thickness, layer, w, h,
                            4 * static_cast<std::size_t>(w), spans);
    const bool crowded = !drawn && spans != nullptr && ov.spans.crowded();
    if (!drawn) {
        ov.spans.truncate(before);
    }
    if (crowded) {
        // Too many runs on a row: the line is drawn on the layer, whole.
        fused_expose(ov);
        drawn = scan::scan_line(behaviour, c[0], c[1], c[2], c[3], ink, thickness, layer, w, h,
                                4 * static_cast<std::size_t>(w));
    }
    return drawn;
}

namespace {

// fused_expose's pixel work.  No Python.
void expose_pixels(Overlay &ov) noexcept {
    ov.claim_pending = false;
    if (ov.white) {
        return;
    }
    std::uint8_t *layer = layer_pixels(ov);
    const auto w = static_cast<std::size_t>(ov.width), h = static_cast<std::size_t>(ov.height);
    fill_transparent_white(layer, w * h);
    paint_in_order(ov.spans.data(), ov.spans.size(), ov.labels.data(), ov.labels.size(), layer, w);
    ov.spans.truncate(0);
    ov.labels.clear();
    ov.white = true;
}

}  // namespace

// With the GIL held: Pillow's own drawing, which runs next, holds it too.
void fused_expose(Overlay &ov) noexcept { expose_pixels(ov); }

namespace {

thread_local Overlay *label_overlay = nullptr;

// `v` (with the overflow flag of PyLong_AsLongLongAndOverflow) clamped to
// the Py_ssize_t range.
Py_ssize_t clamped_index(long long v, int overflow) noexcept {
    if (overflow < 0 || v < PY_SSIZE_T_MIN) {
        return PY_SSIZE_T_MIN;
    }
    if (overflow > 0 || v > PY_SSIZE_T_MAX) {
        return PY_SSIZE_T_MAX;
    }
    return static_cast<Py_ssize_t>(v);
}

// A claimed box's four bounds, from an exact tuple of four exact ints,
// each clamped to the Py_ssize_t range; false for any other value.
bool claimed_box(PyObject *box, Py_ssize_t out[4]) noexcept {
    if (!PyTuple_CheckExact(box) || PyTuple_GET_SIZE(box) != 4) {
        return false;
    }
    for (Py_ssize_t i = 0; i < 4; ++i) {
        PyObject *value = PyTuple_GET_ITEM(box, i);
        if (!PyLong_CheckExact(value)) {
            return false;
        }
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
        out[i] = clamped_index(v, overflow);
    }
    return true;
}

// 1 when the context draws on the layer's core as the fused route made it,
// 0 when not, -1 with an exception set.
int context_draws_on_layer(const Overlay &ov) noexcept {
    if (reinterpret_cast<PyObject *>(Py_TYPE(ov.draw.get())) != originals().draw_class) {
        return 0;
    }
    Ref state = getattr(ov.draw.get(), names.dict_);
    if (!state || !PyDict_CheckExact(state.get())) {
        return state ? 0 : -1;
    }
    PyObject *core = PyDict_GetItemWithError(state.get(), names.im);  // borrowed
    if (core == nullptr) {
        return PyErr_Occurred() ? -1 : 0;
    }
    return core == ov.layer_core.get();
}

// Whether `value` is a number whose conversion to float runs no caller code.
bool plain_number(PyObject *value) noexcept {
    PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(value));
    return PyFloat_CheckExact(value) || PyLong_CheckExact(value) || type == originals().float64;
}

}  // namespace

LabelScope::LabelScope(Overlay *overlay) noexcept : overlay_(overlay), previous_(label_overlay) {
    label_overlay = overlay;
}

LabelScope::~LabelScope() {
    label_overlay = previous_;
    if (overlay_ != nullptr && overlay_->claim_pending) {
        // A claimed box that no blend of ours followed: whatever drew there
        // drew on the layer.
        fused_expose(*overlay_);
    }
}

PyObject *fused_claim(PyObject *, PyObject *const *args, Py_ssize_t nargs) noexcept {
    if (nargs != 2) {
        PyErr_Format(PyExc_TypeError, "_label_claim() takes 2 arguments (%zd given)", nargs);
        return nullptr;
    }
    Overlay *ov = label_overlay;
    if (ov != nullptr && args[0] == ov->draw.get()) {
        Py_ssize_t box[4];
        if (ov->claim_pending || !claimed_box(args[1], box)) {
            // Any pixel (caller code may run next: a warning's handlers), or
            // a second claim before the first one's blend.
            fused_expose(*ov);
        } else if (!ov->white) {
            // Nothing to do until the blend that follows, which lists the
            // label for the closing instead of touching the layer.
            ov->claim_pending = true;
            std::memcpy(ov->claimed, box, sizeof(box));
        }
    }
    Py_RETURN_NONE;
}

namespace {

// An exact int as a Py_ssize_t; false for anything else or out of range.
bool exact_index(PyObject *value, Py_ssize_t *out) noexcept {
    if (!PyLong_CheckExact(value)) {
        return false;
    }
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow != 0 || v < PY_SSIZE_T_MIN || v > PY_SSIZE_T_MAX) {
        return false;
    }
    *out = static_cast<Py_ssize_t>(v);
    return true;
}

// Lists the label patch of `data` (rows of `width` pixels from `pixels`)
// over `box` for the closing, after the spans listed so far.  False, with
// nothing listed and no exception, when the memory cannot be had.
bool list_label(Overlay &ov, const Py_ssize_t box[4], PyObject *data, const std::uint8_t *pixels,
                Py_ssize_t width) noexcept {
    if (!ov.label_data) {
        ov.label_data = Ref::steal(PyList_New(0));
    }
    if (!ov.label_data || PyList_Append(ov.label_data.get(), data) < 0) {
        PyErr_Clear();  // the layer takes the label instead
        return false;
    }
    const LabelPatch patch{static_cast<std::int32_t>(box[0]), static_cast<std::int32_t>(box[1]),
                           static_cast<std::int32_t>(box[2]), static_cast<std::int32_t>(box[3]),
                           pixels, 4 * static_cast<std::size_t>(width), ov.spans.size()};
    return ov.labels.add(patch);
}

}  // namespace

PyObject *fused_blend(PyObject *, PyObject *const *args, Py_ssize_t nargs) noexcept {
    if (nargs != 6) {
        PyErr_Format(PyExc_TypeError, "_label_blend() takes 6 arguments (%zd given)", nargs);
        return nullptr;
    }
    Overlay *ov = label_overlay;
    Py_ssize_t box[4], left, top, width;
    PyObject *data = args[2];
    if (ov == nullptr || args[0] != ov->draw.get()) {
        Py_RETURN_FALSE;
    }
    if (!claimed_box(args[1], box) || !PyBytes_CheckExact(data) || !exact_index(args[3], &left) ||
        !exact_index(args[4], &top) || !exact_index(args[5], &width)) {
        fused_expose(*ov);  // Pillow composites it, on the layer as its layer holds it
        Py_RETURN_FALSE;
    }
    // Bounds first, then arithmetic that they keep within range: the box
    // within the layer, the patch at least one row of `width` pixels, and
    // the box within the patch (left <= box[0] and box[2] <= left + width).
    const Py_ssize_t size = PyBytes_GET_SIZE(data);
    const bool in_layer = 0 <= box[0] && box[0] < box[2] && box[2] <= ov->width && 0 <= box[1] &&
                          box[1] < box[3] && box[3] <= ov->height;
    const Py_ssize_t height =
        in_layer && width > 0 && width <= size / 4 && size % (4 * width) == 0 ? size / (4 * width) : 0;
    const bool in_patch = height > 0 && left <= box[0] && left >= box[2] - width && top <= box[1] &&
                          top >= box[3] - height;
    const bool claimed = ov->claim_pending && std::memcmp(ov->claimed, box, sizeof(box)) == 0;
    if (!in_patch || !claimed) {
        // Pillow composites it, or composited what was claimed: on the
        // layer as Pillow's layer holds it.
        fused_expose(*ov);
        if (!in_patch) {
            Py_RETURN_FALSE;
        }
    }
    ov->claim_pending = false;
    const auto *src = reinterpret_cast<const std::uint8_t *>(PyBytes_AS_STRING(data)) +
                      4 * static_cast<std::size_t>((box[1] - top) * width + (box[0] - left));
    if (!ov->white && list_label(*ov, box, data, src, width)) {
        Py_RETURN_TRUE;
    }
    fused_expose(*ov);
    const auto w = static_cast<std::size_t>(ov->width);
    std::uint8_t *dst = layer_pixels(*ov) + 4 * (w * static_cast<std::size_t>(box[1]) +
                                                 static_cast<std::size_t>(box[0]));
    const auto cols = static_cast<std::size_t>(box[2] - box[0]);
    const auto rows = static_cast<std::size_t>(box[3] - box[1]);
    alpha_composite_box(dst, 4 * w, src, 4 * static_cast<std::size_t>(width), cols, rows);
    Py_RETURN_TRUE;
}

namespace {

// An exact tuple of exact ints, whose items are read without code.
bool int_tuple(PyObject *value) noexcept {
    if (!PyTuple_CheckExact(value)) {
        return false;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(value); ++i) {
        if (!PyLong_CheckExact(PyTuple_GET_ITEM(value, i))) {
            return false;
        }
    }
    return true;
}

// Whether `value`, kept under `key` in a FreeType font's instance dict, is
// one of the data Pillow keeps there, of a type that runs no caller code.
// Any other key could shadow a method of the class (`font.getbbox = ...`).
bool plain_font_entry(PyObject *key, PyObject *value) noexcept {
    auto is = [key](const char *name) { return PyUnicode_CompareWithASCIIString(key, name) == 0; };
    PyTypeObject *type = Py_TYPE(value);
    if (is("path")) {
        return PyUnicode_CheckExact(value) || PyBytes_CheckExact(value) || value == Py_None;
    }
    if (is("size")) {
        return PyLong_CheckExact(value) || PyFloat_CheckExact(value);
    }
    if (is("index")) {
        return PyLong_CheckExact(value);
    }
    if (is("encoding")) {
        return PyUnicode_CheckExact(value);
    }
    if (is("font_bytes")) {
        return PyBytes_CheckExact(value);
    }
    if (is("layout_engine")) {
        return reinterpret_cast<PyObject *>(type) == originals().layout_class;
    }
    if (is("font")) {
        // FreeType's core font: a static type of Pillow's C extension, which
        // no Python code can make.
        return !(type->tp_flags & Py_TPFLAGS_HEAPTYPE) && std::strcmp(type->tp_name, "Font") == 0;
    }
    return false;
}

// 1 when `font` is a FreeType font of Pillow's own class holding only
// plain data of its own: 0 otherwise, -1 with an exception set.
int plain_font(PyObject *font) noexcept {
    if (reinterpret_cast<PyObject *>(Py_TYPE(font)) != originals().font_class) {
        return 0;
    }
    Ref state = Ref::steal(PyObject_GenericGetDict(font, nullptr));
    if (!state) {
        return -1;
    }
    if (!PyDict_CheckExact(state.get())) {
        return 0;
    }
    Py_ssize_t pos = 0;
    PyObject *key, *value;  // borrowed
    while (PyDict_Next(state.get(), &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key) || !plain_font_entry(key, value)) {
            return 0;
        }
    }
    return 1;
}

}  // namespace

int fused_label_bounded(const Overlay &ov, PyObject *utils, PyObject *put_text, PyObject *font,
                        PyObject *pos, PyObject *text, PyObject *text_color) noexcept {
    if (!ov.fused || ov.white || !PyUnicode_CheckExact(text) || !int_tuple(text_color) ||
        !PyTuple_CheckExact(pos) || PyTuple_GET_SIZE(pos) != 2 ||
        !plain_number(PyTuple_GET_ITEM(pos, 0)) || !plain_number(PyTuple_GET_ITEM(pos, 1))) {
        return 0;
    }
    int ours = plain_font(font);
    if (ours > 0) {
        ours = context_draws_on_layer(ov);
    }
    if (ours > 0) {
        ours = label_watch_unchanged(utils, put_text);
    }
    return ours > 0 ? watch_unchanged() : ours;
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
    std::uint8_t *frame = ov.output_pixels;
    const auto w = static_cast<std::size_t>(ov.width), h = static_cast<std::size_t>(ov.height);
    const std::uint8_t *layer = layer_pixels(ov);
    pixel_work(3 * w * h, [&] {
        // The runs row by row, and the layer only where labels claimed it;
        // the whole layer once it is white, or when memory for the runs
        // cannot be had.
        if (!ov.white && composite_spans(ov.spans.data(), ov.spans.size(), frame, w, h,
                                         ov.labels.data(), ov.labels.size())) {
            return;
        }
        expose_pixels(ov);
        composite_in_place(layer, frame, h, w);
    });
    return ov.output.release();
}

}  // namespace viz
