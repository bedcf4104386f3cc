// Whether any of the namespaces that the watch checks read has changed.
//
// Each watch check (watch.h) is a series of dict lookups; its answer can
// change only when one of those dicts changes.  A generation number that
// moves whenever a tracked dict is modified lets a check that passed skip
// its lookups until then.  The label drawing's colour cache is tracked too,
// for a kept label's colour looked up once per call (kept_label.cpp).
#pragma once

#include "ref.h"

#include <cstdint>

namespace viz {

// Adds `dict` (kept alive by its owner for the life of the process) to the
// tracked namespaces; false with an exception set on failure.
bool track_namespace(PyObject *dict) noexcept;

// A number that differs from every earlier one once a tracked namespace
// has been modified since it was read.
std::uint64_t namespaces_generation() noexcept;

}  // namespace viz
