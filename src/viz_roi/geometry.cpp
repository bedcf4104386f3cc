// The vertex list and mean of a plain region record (geometry.h).
#include "geometry.h"

#include "host.h"
#include "watch.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace viz {

namespace {

// A dict whose lookups by string run no code: exact, every key an exact str.
bool plain_dict(PyObject *d) noexcept {
    if (!PyDict_CheckExact(d)) {
        return false;
    }
    Py_ssize_t pos = 0;
    PyObject *key, *value;  // borrowed
    while (PyDict_Next(d, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) {
            return false;
        }
    }
    return true;
}

bool int64_format(const char *f) noexcept {
    return std::strcmp(f, "l") == 0 || std::strcmp(f, "q") == 0 || std::strcmp(f, "<l") == 0 ||
           std::strcmp(f, "<q") == 0 || std::strcmp(f, "=q") == 0 || std::strcmp(f, "=l") == 0;
}

bool float64_format(const char *f) noexcept {
    return std::strcmp(f, "d") == 0 || std::strcmp(f, "<d") == 0 || std::strcmp(f, "=d") == 0;
}

// The module's copy of a record's points.
struct Points {
    bool floats = false;
    Py_ssize_t count = 0;   // (x, y) pairs
    std::int64_t *ints = nullptr;  // 2 * count values, one of the two set
    double *reals = nullptr;
    void *block = nullptr;

    Points() = default;
    Points(const Points &) = delete;
    Points &operator=(const Points &) = delete;
    ~Points() { PyMem_Free(block); }
};

// Copies the points of `array`, an exact ndarray, when they are N >= 1
// C-ordered float64 or int64 pairs: 1 copied, 0 not of that form, -1 with
// an exception set.  The buffer view lives only inside this function.
int copy_points(PyObject *array, Points &out) noexcept {
    BufferView view;
    int viewed = view.acquire_if_exported(array, PyBUF_RECORDS_RO);
    if (viewed <= 0) {
        return viewed;  // points numpy gives no view of are not of this form
    }
    const Py_buffer &b = *view;
    if (b.ndim != 2 || b.shape[0] < 1 || b.shape[1] != 2 || b.itemsize != 8 ||
        b.format == nullptr || b.strides[1] != 8 || b.strides[0] != 16) {
        return 0;
    }
    out.floats = float64_format(b.format);
    if (!out.floats && !int64_format(b.format)) {
        return 0;
    }
    out.count = b.shape[0];
    if (out.count > PY_SSIZE_T_MAX / 16 || (out.block = PyMem_Malloc(16 * out.count)) == nullptr) {
        return 0;  // numpy gets its chance (and its own MemoryError)
    }
    std::memcpy(out.block, b.buf, 16 * out.count);
    if (out.floats) {
        out.reals = static_cast<double *>(out.block);
    } else {
        out.ints = static_cast<std::int64_t *>(out.block);
    }
    return 1;
}

// Values at or beyond this magnitude, times the frame size, could leave
// int64 in the cast; below `tiny` (but for zero) a product or the mean
// could underflow.
double magnitude_bound(Py_ssize_t height, Py_ssize_t width) noexcept {
    const double size = static_cast<double>(height > width ? height : width);
    return std::ldexp(1.0, 53) / (size > 1 ? size : 1);
}
constexpr double tiny = 1e-150;

double value_at(const Points &p, Py_ssize_t i) noexcept {
    return p.floats ? p.reals[i] : static_cast<double>(p.ints[i]);
}

// Whether every value is finite and within the bounds above.
bool quiet_values(const Points &p, double bound) noexcept {
    for (Py_ssize_t i = 0; i < 2 * p.count; ++i) {
        const double v = value_at(p, i);
        const double a = std::fabs(v);
        if (!std::isfinite(v) || a >= bound || (a != 0 && a < tiny)) {
            return false;
        }
    }
    return true;
}

// The points as the list and the mean take them, in place: scaled by the
// frame size when every value is below 1.0 (float64 times int64 gives
// float64; int64 times int64 gives int64).
void scale_if_normalised(Points &p, Py_ssize_t height, Py_ssize_t width) noexcept {
    double largest = value_at(p, 0);
    for (Py_ssize_t i = 1; i < 2 * p.count; ++i) {
        const double v = value_at(p, i);
        largest = v > largest ? v : largest;
    }
    if (!(largest < 1.0)) {
        return;
    }
    for (Py_ssize_t i = 0; i < 2 * p.count; ++i) {
        const Py_ssize_t factor = i % 2 == 0 ? width : height;
        if (p.floats) {
            p.reals[i] *= static_cast<double>(factor);
        } else {
            p.ints[i] *= factor;
        }
    }
}

// `points.astype(int).reshape(-1).tolist()`
Ref int_list(const Points &p) noexcept {
    Ref list = Ref::steal(PyList_New(2 * p.count));
    for (Py_ssize_t i = 0; list && i < 2 * p.count; ++i) {
        const long long v = p.floats ? static_cast<long long>(p.reals[i]) : p.ints[i];
        PyObject *item = PyLong_FromLongLong(v);
        if (item == nullptr) {
            return Ref();
        }
        PyList_SET_ITEM(list.get(), i, item);
    }
    return list;
}

// `np.average(points, axis=0)` unpacked: two numpy float64 scalars.
// numpy's sum starts from its identity, 0.0, so a column of -0.0 sums to
// 0.0.
bool vertex_mean(const Points &p, Ref mean[2]) noexcept {
    for (int j = 0; j < 2; ++j) {
        double sum = 0.0;
        for (Py_ssize_t i = 0; i < p.count; ++i) {
            sum += value_at(p, 2 * i + j);
        }
        Ref value = Ref::steal(PyFloat_FromDouble(sum / static_cast<double>(p.count)));
        mean[j] = value ? call(originals().float64, {value.get()}) : Ref();
        if (!mean[j]) {
            return false;
        }
    }
    return true;
}

}  // namespace

int fast_geometry(PyObject *roi, Py_ssize_t height, Py_ssize_t width, Ref &xy,
                  Ref mean[2]) noexcept {
    int ready = geometry_watch_unchanged();
    if (ready <= 0) {
        return ready;
    }
    if (!plain_dict(roi)) {
        return 0;
    }
    PyObject *array = PyDict_GetItemWithError(roi, names.polygon);  // borrowed
    if (array == nullptr) {
        return PyErr_Occurred() ? -1 : 0;
    }
    if (reinterpret_cast<PyObject *>(Py_TYPE(array)) != originals().ndarray) {
        return 0;
    }
    // From here on, only the module's copy is read: the list and the
    // scalars below are allocations at which caller code may run.
    Points points;
    int copied = copy_points(array, points);
    if (copied <= 0) {
        return copied;
    }
    if (!quiet_values(points, magnitude_bound(height, width))) {
        return 0;
    }
    scale_if_normalised(points, height, width);
    Ref list = int_list(points);
    if (!list || !vertex_mean(points, mean)) {
        return -1;
    }
    xy = std::move(list);
    return 1;
}

}  // namespace viz
