// The memory that the fused route's overlay layer lives in.
//
// The layer is a Pillow image mapped onto a buffer of the module's own.
// Caller code can reach that image before the module has written all of
// it (a gc callback walking gc.get_objects(), say), so the memory must
// never hold leftovers of earlier allocations: it is zeroed when it is
// made.  Large blocks come straight from the kernel as zero pages, which
// cost nothing until they are touched; most calls never touch them, as
// only a layer made whole is written.
#pragma once

#include "ref.h"

#include <cstdint>

namespace viz {

// A new object that exports `size` zeroed, writable bytes through the
// buffer protocol and frees them when it dies; `*pixels` receives their
// address, which stays fixed for the object's life.  Empty Ref with an
// exception set on failure.
Ref layer_memory(Py_ssize_t size, std::uint8_t **pixels) noexcept;

}  // namespace viz
