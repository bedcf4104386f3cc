// Tracking changes of the watched namespaces (namespaces.h).  Python 3.12
// and newer report modifications through a dict watcher; before that,
// every dict carries a version tag that changes with each modification.
#include "namespaces.h"

namespace viz {

namespace {

std::uint64_t generation = 1;

#if PY_VERSION_HEX >= 0x030C0000

int watcher = -1;

int on_modified(PyDict_WatchEvent, PyObject *, PyObject *, PyObject *) noexcept {
    ++generation;
    return 0;
}

#else

constexpr std::size_t most = 64;
PyObject *dicts[most];            // borrowed: each kept alive by its module or class
std::uint64_t tags[most];         // their version tags when last seen
std::size_t tracked = 0;
bool overflowed = false;          // more dicts than room: every read is a change

std::uint64_t tag_of(PyObject *dict) noexcept {
    return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag;
}

#endif

}  // namespace

bool track_namespace(PyObject *dict) noexcept {
    if (!PyDict_Check(dict)) {
        PyErr_SetString(PyExc_SystemError, "viz_roi: a watched namespace is not a dict");
        return false;
    }
    ++generation;
#if PY_VERSION_HEX >= 0x030C0000
    if (watcher < 0 && (watcher = PyDict_AddWatcher(on_modified)) < 0) {
        return false;
    }
    return PyDict_Watch(watcher, dict) == 0;
#else
    for (std::size_t i = 0; i < tracked; ++i) {
        if (dicts[i] == dict) {
            return true;
        }
    }
    if (tracked == most) {
        overflowed = true;
        return true;
    }
    dicts[tracked] = dict;
    tags[tracked] = tag_of(dict);
    ++tracked;
    return true;
#endif
}

std::uint64_t namespaces_generation() noexcept {
#if PY_VERSION_HEX < 0x030C0000
    bool changed = overflowed;
    for (std::size_t i = 0; i < tracked; ++i) {
        const std::uint64_t now = tag_of(dicts[i]);
        changed = changed || now != tags[i];
        tags[i] = now;
    }
    if (changed) {
        ++generation;
    }
#endif
    return generation;
}

}  // namespace viz
