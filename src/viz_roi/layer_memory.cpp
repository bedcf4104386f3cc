// Zeroed memory for the overlay layer (layer_memory.h).
#include "layer_memory.h"

#include <cstdlib>

#if defined(__unix__) || defined(__APPLE__)
#include <sys/mman.h>
#define VIZ_ROI_HAVE_MMAP 1
#endif

namespace viz {

namespace {

struct LayerMemory {
    PyObject_HEAD
    void *data;
    Py_ssize_t size;
    bool mapped;  // from mmap, else from calloc
};

// Blocks from this size on are mapped: the allocator would otherwise hand
// back recycled memory and clear every byte of it on each call.
constexpr Py_ssize_t map_from = 256 * 1024;

int get_buffer(PyObject *self, Py_buffer *view, int flags) noexcept {
    auto *m = reinterpret_cast<LayerMemory *>(self);
    return PyBuffer_FillInfo(view, self, m->data, m->size, 0, flags);
}

void dealloc(PyObject *self) noexcept {
    auto *m = reinterpret_cast<LayerMemory *>(self);
#ifdef VIZ_ROI_HAVE_MMAP
    if (m->mapped) {
        munmap(m->data, static_cast<std::size_t>(m->size));
    } else
#endif
    {
        std::free(m->data);
    }
    PyTypeObject *type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyType_Slot slots[] = {
    {Py_bf_getbuffer, reinterpret_cast<void *>(get_buffer)},
    {Py_tp_dealloc, reinterpret_cast<void *>(dealloc)},
    {0, nullptr},
};

PyType_Spec spec = {
    "qelbo_sdk.visualize.viz_roi.LayerMemory",
    sizeof(LayerMemory),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    slots,
};

PyObject *memory_type = nullptr;  // made on first use, kept for the process

void *zeroed_block(Py_ssize_t size, bool *mapped) noexcept {
    const auto bytes = static_cast<std::size_t>(size > 0 ? size : 1);
#ifdef VIZ_ROI_HAVE_MMAP
    if (size >= map_from) {
        void *block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block != MAP_FAILED) {
            *mapped = true;
            return block;
        }
    }
#endif
    *mapped = false;
    return std::calloc(bytes, 1);
}

}  // namespace

Ref layer_memory(Py_ssize_t size, std::uint8_t **pixels) noexcept {
    if (memory_type == nullptr && (memory_type = PyType_FromSpec(&spec)) == nullptr) {
        return Ref();
    }
    auto *type = reinterpret_cast<PyTypeObject *>(memory_type);
    Ref object = Ref::steal(type->tp_alloc(type, 0));
    if (!object) {
        return Ref();
    }
    auto *m = reinterpret_cast<LayerMemory *>(object.get());
    m->data = nullptr;
    m->size = size;
    m->mapped = false;
    if ((m->data = zeroed_block(size, &m->mapped)) == nullptr) {
        // dealloc frees a null block harmlessly
        PyErr_NoMemory();
        return Ref();
    }
    *pixels = static_cast<std::uint8_t *>(m->data);
    return object;
}

}  // namespace viz
