#include "layer_buffer.h"

#include <sys/mman.h>

namespace viz {

namespace {

struct LayerBuffer {
    PyObject_HEAD
    std::uint8_t *data;   // the usable bytes
    void *mapping;        // the whole mapping, or nullptr when from the heap
    std::size_t mapped;   // its length
    std::size_t size;     // the usable length
};

// Large layers are mapped straight from the system, aligned to 2 MiB and
// marked for transparent huge pages, so that the first write to them takes
// a few hundred page faults instead of one per 4 KiB.
constexpr std::size_t huge_page = std::size_t(2) << 20;
constexpr std::size_t map_threshold = std::size_t(4) << 20;

bool allocate(LayerBuffer *self, std::size_t size) noexcept {
    if (size < map_threshold) {
        self->data = static_cast<std::uint8_t *>(PyMem_RawMalloc(size ? size : 1));
        return self->data != nullptr;
    }
    if (size > PY_SSIZE_T_MAX - huge_page) {
        return false;
    }
    const std::size_t length = size + huge_page;
    void *mapping = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                         -1, 0);
    if (mapping == MAP_FAILED) {
        return false;
    }
    const auto start = reinterpret_cast<std::uintptr_t>(mapping);
    const std::uintptr_t aligned = (start + huge_page - 1) & ~(huge_page - 1);
#ifdef MADV_HUGEPAGE
    madvise(reinterpret_cast<void *>(aligned), size, MADV_HUGEPAGE);  // a hint; may be refused
#endif
    self->data = reinterpret_cast<std::uint8_t *>(aligned);
    self->mapping = mapping;
    self->mapped = length;
    return true;
}

void layer_buffer_dealloc(PyObject *op) noexcept {
    auto *self = reinterpret_cast<LayerBuffer *>(op);
    if (self->mapping != nullptr) {
        munmap(self->mapping, self->mapped);
    } else {
        PyMem_RawFree(self->data);
    }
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
    if (!allocate(self, size)) {
        PyErr_NoMemory();
        return Ref();
    }
    return obj;
}

std::uint8_t *layer_buffer_data(PyObject *buffer) noexcept {
    return reinterpret_cast<LayerBuffer *>(buffer)->data;
}

}  // namespace viz
