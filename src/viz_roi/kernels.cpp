#include "kernels.h"

#include <cstring>

namespace viz {

namespace {

constexpr std::size_t chunk = 16;  // pixels tested for transparency at once

inline std::uint8_t blend(unsigned layer, unsigned frame, unsigned alpha) noexcept {
    unsigned sum = layer * alpha + frame * (255u - alpha);
    return static_cast<std::uint8_t>((sum * 2u + 255u) / 510u);
}

// True when every pixel of the chunk is fully transparent.
inline bool transparent(const std::uint8_t *rgba, std::size_t n) noexcept {
    unsigned any = 0;
    for (std::size_t i = 0; i < n; ++i) {
        any |= rgba[4 * i + 3];
    }
    return any == 0;
}

// One chunk whose frame pixels are packed (pixel stride 3, channel stride 1).
inline void blend_packed(const std::uint8_t *frame, const std::uint8_t *layer,
                         std::uint8_t *out, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t *l = layer + 4 * i;
        const std::uint8_t *f = frame + 3 * i;
        std::uint8_t *o = out + 3 * i;
        unsigned a = l[3];
        o[0] = blend(l[2], f[0], a);
        o[1] = blend(l[1], f[1], a);
        o[2] = blend(l[0], f[2], a);
    }
}

void composite_packed_row(const std::uint8_t *frame, const std::uint8_t *layer,
                          std::uint8_t *out, std::size_t width) noexcept {
    for (std::size_t x = 0; x < width; x += chunk) {
        std::size_t n = width - x < chunk ? width - x : chunk;
        if (transparent(layer + 4 * x, n)) {
            std::memcpy(out + 3 * x, frame + 3 * x, 3 * n);
        } else {
            blend_packed(frame + 3 * x, layer + 4 * x, out + 3 * x, n);
        }
    }
}

void composite_strided_row(const FrameView &frame, const std::uint8_t *row,
                           const std::uint8_t *layer, std::uint8_t *out) noexcept {
    const std::ptrdiff_t ps = frame.pixel_stride, cs = frame.channel_stride;
    for (std::size_t x = 0; x < frame.width; ++x) {
        const std::uint8_t *f = row + static_cast<std::ptrdiff_t>(x) * ps;
        const std::uint8_t *l = layer + 4 * x;
        std::uint8_t *o = out + 3 * x;
        unsigned a = l[3];
        o[0] = blend(l[2], f[0], a);
        o[1] = blend(l[1], f[cs], a);
        o[2] = blend(l[0], f[2 * cs], a);
    }
}

}  // namespace

void fill_transparent_white(std::uint8_t *rgba, std::size_t pixels) noexcept {
    const std::uint32_t pattern = 0x00FFFFFFu;  // bytes ff ff ff 00 in memory
    unsigned char bytes[4];
    std::memcpy(bytes, &pattern, 4);
    if (bytes[0] != 0xFF || bytes[3] != 0x00) {  // big-endian host
        for (std::size_t i = 0; i < pixels; ++i) {
            rgba[4 * i] = rgba[4 * i + 1] = rgba[4 * i + 2] = 0xFF;
            rgba[4 * i + 3] = 0;
        }
        return;
    }
    for (std::size_t i = 0; i < pixels; ++i) {
        std::memcpy(rgba + 4 * i, &pattern, 4);
    }
}

void composite_over_frame(const FrameView &frame, const std::uint8_t *layer,
                          std::uint8_t *out) noexcept {
    const bool packed = frame.pixel_stride == 3 && frame.channel_stride == 1;
    for (std::size_t y = 0; y < frame.height; ++y) {
        const std::uint8_t *row = frame.data + static_cast<std::ptrdiff_t>(y) * frame.row_stride;
        const std::uint8_t *layer_row = layer + 4 * frame.width * y;
        std::uint8_t *out_row = out + 3 * frame.width * y;
        if (packed) {
            composite_packed_row(row, layer_row, out_row, frame.width);
        } else {
            composite_strided_row(frame, row, layer_row, out_row);
        }
    }
}

}  // namespace viz
