// Owning and borrowed references to Python objects.
//
// `Ref` owns exactly one strong reference and releases it when it goes out of
// scope, so every early return on an error path drops what it holds.  Raw
// `PyObject *` in this module are borrowed unless a comment says otherwise.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace viz {

class Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    Ref(Ref &&other) noexcept : obj_(other.release()) {}
    Ref &operator=(Ref &&other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(obj_); }

    // Takes over a new reference (as returned by most C-API calls); null
    // stays null, so a failed call gives an empty Ref.
    static Ref steal(PyObject *owned) noexcept { return Ref(owned); }

    // Makes a new strong reference to a borrowed object.
    static Ref borrow(PyObject *borrowed) noexcept {
        Py_XINCREF(borrowed);
        return Ref(borrowed);
    }

    PyObject *get() const noexcept { return obj_; }
    explicit operator bool() const noexcept { return obj_ != nullptr; }

    // Hands the reference to the caller (e.g. as a function's result).
    PyObject *release() noexcept { return std::exchange(obj_, nullptr); }

    void reset(PyObject *owned = nullptr) noexcept {
        PyObject *old = std::exchange(obj_, owned);
        Py_XDECREF(old);
    }

private:
    explicit Ref(PyObject *owned) noexcept : obj_(owned) {}

    PyObject *obj_ = nullptr;
};

// Releases a Py_buffer view on scope exit.
class BufferView {
public:
    BufferView() noexcept { view_.obj = nullptr; }
    BufferView(const BufferView &) = delete;
    BufferView &operator=(const BufferView &) = delete;
    ~BufferView() { release(); }

    bool acquire(PyObject *obj, int flags) noexcept {
        release();
        if (PyObject_GetBuffer(obj, &view_, flags) < 0) {
            view_.obj = nullptr;
            return false;
        }
        return true;
    }
    // acquire() for a view that numpy may refuse for the array's dtype
    // (datetime64, say): 1 acquired, 0 refused (no exception), -1 with
    // any other exception set.
    int acquire_if_exported(PyObject *obj, int flags) noexcept {
        if (acquire(obj, flags)) {
            return 1;
        }
        if (PyErr_ExceptionMatches(PyExc_BufferError) || PyErr_ExceptionMatches(PyExc_ValueError)) {
            PyErr_Clear();
            return 0;
        }
        return -1;
    }
    void release() noexcept {
        if (view_.obj != nullptr) {
            PyBuffer_Release(&view_);
            view_.obj = nullptr;
        }
    }
    const Py_buffer &operator*() const noexcept { return view_; }
    const Py_buffer *operator->() const noexcept { return &view_; }

private:
    Py_buffer view_;
};

// Runs `work()` with the GIL released; `work` must touch no Python object.
// Taking the GIL back may end the thread at interpreter shutdown (a daemon
// thread is stopped there by a forced unwind); the module is built without
// exceptions, so no C++ cleanup runs on that path and nothing terminates.
template <typename Work>
void without_gil(Work work) noexcept {
    PyThreadState *state = PyEval_SaveThread();
    work();
    PyEval_RestoreThread(state);
}

}  // namespace viz
