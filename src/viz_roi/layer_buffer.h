// The memory behind the fused route's overlay layer: a bare object that
// exports `size` writable bytes through the buffer protocol, so that Pillow
// can map an image onto it.  The memory is released with the object, when
// the last image or view over it goes.
#pragma once

#include "ref.h"

#include <cstddef>
#include <cstdint>

namespace viz {

// Readies the type; at module set-up.
bool layer_buffer_ready() noexcept;

// A new buffer of `size` bytes, not yet written (its contents are
// undefined); an empty Ref with MemoryError set when the memory cannot be
// had.
Ref layer_buffer_new(std::size_t size) noexcept;

// The bytes of a buffer made by layer_buffer_new.
std::uint8_t *layer_buffer_data(PyObject *buffer) noexcept;

}  // namespace viz
