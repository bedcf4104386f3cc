// Owning and borrowed references to Python objects.
//
// `Ref` owns exactly one strong reference and releases it when it goes out of
// scope, so every early return on an error path drops what it holds.  Raw
// `PyObject *` in this module are borrowed unless a comment says otherwise.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <utility>

// The size of pixel work from which the GIL is let go (see pixel_work); a
// build may set another to measure it.
#ifndef VIZ_ROI_GIL_HANDOFF_BYTES
#define VIZ_ROI_GIL_HANDOFF_BYTES (512 * 1024)
#endif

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

// Pixel work that moves or blends about `bytes` bytes: without the GIL when
// it is large enough to pay for handing the interpreter to a waiting thread
// and waiting to take it back, else with the GIL held.  A drawing call does
// this at most twice (the copy of the frame as the call opens, the
// composite as it closes); everything between them runs with the GIL held,
// since every hand-off costs the releasing thread a wait for the GIL that
// grows with the number of threads, whatever the work it let go for.
//
// The threshold, measured on a 15-core x86-64 machine under load (Python
// 3.11; 1, 2, 4 and 8 threads each drawing one outlined zone on a frame of
// its own, the module built to release at every size against one built to
// never release; throughput of releasing over holding, two runs):
//     frame      bytes   N=1        N=2        N=4        N=8
//     64x64      12 KB   0.84 0.87  0.61 0.73  0.45 0.62  0.42 0.60
//     256x192   144 KB   0.96 1.02  0.84 0.69  0.67 0.61  0.64 0.54
//     320x240   225 KB   1.00 1.02  0.85 1.13  0.85 0.72  0.67 0.65
//     480x360   506 KB   1.42 1.75  1.19 1.27  1.10 0.95  0.91 0.84
//     640x480   900 KB   0.90 0.68  1.11 1.44  1.40 1.00  1.12 1.02
// Releasing starts to pay between 500 KB and 900 KB of frame; at 1080p
// (6 MB) it gives most of the scaling of frame.copy().
constexpr std::size_t kGilHandoffBytes = VIZ_ROI_GIL_HANDOFF_BYTES;

template <typename Work>
void pixel_work(std::size_t bytes, Work work) noexcept {
    if (bytes >= kGilHandoffBytes) {
        without_gil(work);
    } else {
        work();
    }
}

}  // namespace viz
