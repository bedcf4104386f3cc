/*
 * Tries the fused route first, falling back to the plain pipeline, and closes by the route that
 * opened.
 */
#include "pipeline.h"

namespace viz {

bool overlay_open(PyObject *img, Overlay &ov) noexcept {
    int fused = fused_open(img, ov);
    if (fused != 0) {
        return fused > 0;
    }
    return exact_open(img, ov);
}

PyObject *overlay_close(Overlay &ov) noexcept {
    return ov.fused ? fused_close(ov) : exact_close(ov);
}

}  // namespace viz
