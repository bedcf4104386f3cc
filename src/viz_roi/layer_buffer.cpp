#include "layer_buffer.h"

namespace viz {

namespace {

struct LayerBuffer {
    PyObject_HEAD
    std::uint8_t *data;
    std::size_t size;
};

void layer_buffer_dealloc(PyObject *op) noexcept {
    PyMem_RawFree(reinterpret_cast<LayerBuffer *>(op)->data);
    Py_TYPE(op)->tp_free(op);
}

int layer_buffer_getbuffer(PyObject *op, Py_buffer *view, int flags) noexcept {
    auto *self = reinterpret_cast<LayerBuffer *>(op);
    return PyBuffer_FillInfo(view, op, self->data, static_cast<Py_ssize_t>(self->size), 0, flags);
}

PyBufferProcs layer_buffer_as_buffer = {layer_buffer_getbuffer, nullptr};

// Only the slots named below are set; the rest stay zero, as in any static
// type definition.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject layer_buffer_type = [] {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "qelbo_sdk.visualize.viz_roi.layer_buffer";
    t.tp_basicsize = sizeof(LayerBuffer);
    t.tp_dealloc = layer_buffer_dealloc;
    t.tp_as_buffer = &layer_buffer_as_buffer;
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    return t;
}();
#pragma GCC diagnostic pop

}  // namespace

bool layer_buffer_ready() noexcept { return PyType_Ready(&layer_buffer_type) == 0; }

Ref layer_buffer_new(std::size_t size) noexcept {
    Ref obj = Ref::steal(PyType_GenericAlloc(&layer_buffer_type, 0));
    if (!obj) {
        return Ref();
    }
    auto *self = reinterpret_cast<LayerBuffer *>(obj.get());
    self->size = size;
    // From the heap, which serves a frame size seen before without mapping
    // fresh pages; the caller writes only what it reads.
    self->data = size <= PY_SSIZE_T_MAX
                     ? static_cast<std::uint8_t *>(PyMem_RawMalloc(size ? size : 1))
                     : nullptr;
    if (self->data == nullptr) {
        PyErr_NoMemory();
        return Ref();
    }
    return obj;
}

std::uint8_t *layer_buffer_data(PyObject *buffer) noexcept {
    return reinterpret_cast<LayerBuffer *>(buffer)->data;
}

}  // namespace viz
