// Pixel kernels of the fused compositing path.
//
// Two implementations of each kernel: a portable scalar one and, on x86-64,
// an AVX2 one chosen by what the CPU has (`__builtin_cpu_supports`); on
// aarch64, where every CPU has Advanced SIMD, a NEON one.
// Defining VIZ_KERNELS_NO_SIMD at compile time leaves the vector code out,
// which is how the tests build and check the scalar code on any machine.
//
// The blend.  Per channel, with a the layer pixel's alpha,
//     out = round_half_up((layer * a + frame * (255 - a)) / 255)
// which is what Pillow's alpha_composite gives over an opaque base.  Writing
// s = layer * a + frame * (255 - a) (at most 255 * 255), both paths compute
//     out = ((s + 128) * 257) >> 16
// which equals round_half_up(s / 255) for every s in 0 .. 65025 (an
// exhaustive check is easy: 65026 values) and fits 16-bit lanes: s + 128 is
// at most 65153.  With a = 0, s = frame * 255 and the result is the frame's
// value; the kernels skip fully transparent spans without blending anyway.
#include "kernels.h"
#include "runs.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__)) && \
    !defined(VIZ_KERNELS_NO_SIMD)
#define VIZ_KERNELS_AVX2 1
#include <immintrin.h>
#else
#define VIZ_KERNELS_AVX2 0
#endif

#if defined(__aarch64__) && !defined(VIZ_KERNELS_NO_SIMD)
#define VIZ_KERNELS_NEON 1
#include <arm_neon.h>
#else
#define VIZ_KERNELS_NEON 0
#endif

namespace viz {

namespace {

inline std::uint8_t blend(unsigned layer, unsigned frame, unsigned alpha) noexcept {
    unsigned sum = layer * alpha + frame * (255u - alpha);
    return static_cast<std::uint8_t>(((sum + 128u) * 257u) >> 16);
}

inline std::uint32_t load32(const std::uint8_t *p) noexcept {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

inline std::uint64_t load64(const std::uint8_t *p) noexcept {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// The alpha bytes of two consecutive RGBA pixels read as one 64-bit word,
// in either byte order.
constexpr std::uint64_t alpha_bits_64 = 0xFF000000FF000000ull;
constexpr std::uint64_t alpha_bits_64_be = 0x000000FF000000FFull;

bool little_endian() noexcept {
    const std::uint32_t one = 1;
    unsigned char first;
    std::memcpy(&first, &one, 1);
    return first == 1;
}

// ------------------------------------------------------------------ scalar

// Blends pixels [x, end) of one row of packed frame pixels (3 bytes,
// blue-green-red) in place; fully transparent pairs of pixels are skipped.
void row_scalar(std::uint8_t *frame, const std::uint8_t *layer, std::size_t x,
                std::size_t end) noexcept {
    const std::uint64_t alpha_bits = little_endian() ? alpha_bits_64 : alpha_bits_64_be;
    while (x < end) {
        if (x + 2 <= end && (load64(layer + 4 * x) & alpha_bits) == 0) {
            x += 2;
            continue;
        }
        const std::uint8_t *l = layer + 4 * x;
        std::uint8_t *f = frame + 3 * x;
        const unsigned a = l[3];
        if (a != 0) {
            f[0] = blend(l[2], f[0], a);
            f[1] = blend(l[1], f[1], a);
            f[2] = blend(l[0], f[2], a);
        }
        ++x;
    }
}

// Pixels [x, width) of a frame row (pixel 0, channel 0 at `row`; pixels
// and channels `ps` and `cs` bytes apart) into `out`, packed, one at a time.
void copy_pixels(std::uint8_t *out, const std::uint8_t *row, std::ptrdiff_t ps, std::ptrdiff_t cs,
                 std::size_t x, std::size_t width) noexcept {
    for (; x < width; ++x) {
        const std::uint8_t *f = row + static_cast<std::ptrdiff_t>(x) * ps;
        out[3 * x] = f[0];
        out[3 * x + 1] = f[cs];
        out[3 * x + 2] = f[2 * cs];
    }
}

// ------------------------------------------------------------------ AVX2

#if VIZ_KERNELS_AVX2

// Eight pixels: the layer's RGBA pixels `L` (already loaded) over the
// frame's packed BGR pixels at `f`, into `o`.  Reads and writes exactly
// 24 bytes, f[0 .. 24) and o[0 .. 24), so `o` may be `f` (blending in
// place) and the last 8 pixels of a row are read within it.
//
// The sum per channel is formed by one multiply-add of byte pairs:
// (255 - a, a) as unsigned bytes times (frame - 128, layer - 128) as signed
// bytes gives r = s - 128 * 255, within -32640 .. 32385, so no saturation;
// then s + 128 = r + 32768, which as an unsigned 16-bit value is r ^ 0x8000.
__attribute__((target("avx2"))) inline void blend8_avx2(__m256i L, const std::uint8_t *f,
                                                         std::uint8_t *o) noexcept {
    // Per 128-bit lane: 4 frame pixels (12 bytes) -> B G R x each; the
    // upper lane holds f[8 .. 24), pixels 4-7 from its fifth byte on.
    const __m256i frame_expand = _mm256_setr_epi8(
        0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1,  //
        4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15, -1);
    // R G B A -> B G R x
    const __m256i layer_bgr = _mm256_setr_epi8(
        2, 1, 0, -1, 6, 5, 4, -1, 10, 9, 8, -1, 14, 13, 12, -1,  //
        2, 1, 0, -1, 6, 5, 4, -1, 10, 9, 8, -1, 14, 13, 12, -1);
    // A -> A A A A
    const __m256i layer_alpha = _mm256_setr_epi8(
        3, 3, 3, 3, 7, 7, 7, 7, 11, 11, 11, 11, 15, 15, 15, 15,  //
        3, 3, 3, 3, 7, 7, 7, 7, 11, 11, 11, 11, 15, 15, 15, 15);
    // B G R x per pixel -> 12 packed bytes per lane.
    const __m256i compact = _mm256_setr_epi8(
        0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,  //
        0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    const __m256i bias8 = _mm256_set1_epi8(-128);  // x ^ 0x80 = x - 128 as a signed byte
    const __m256i bias16 = _mm256_set1_epi16(-32768);
    const __m256i m257 = _mm256_set1_epi16(257);

    __m256i F = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(f))),
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(f + 8)), 1);
    F = _mm256_xor_si256(_mm256_shuffle_epi8(F, frame_expand), bias8);
    const __m256i C = _mm256_xor_si256(_mm256_shuffle_epi8(L, layer_bgr), bias8);
    const __m256i A = _mm256_shuffle_epi8(L, layer_alpha);
    const __m256i N = _mm256_xor_si256(A, _mm256_set1_epi8(-1));  // 255 - a

    const __m256i v_lo = _mm256_unpacklo_epi8(F, C), v_hi = _mm256_unpackhi_epi8(F, C);
    const __m256i w_lo = _mm256_unpacklo_epi8(N, A), w_hi = _mm256_unpackhi_epi8(N, A);
    const __m256i s_lo =
        _mm256_mulhi_epu16(_mm256_xor_si256(_mm256_maddubs_epi16(w_lo, v_lo), bias16), m257);
    const __m256i s_hi =
        _mm256_mulhi_epu16(_mm256_xor_si256(_mm256_maddubs_epi16(w_hi, v_hi), bias16), m257);

    // 12 bytes per lane -> 24 contiguous bytes.
    const __m256i packed = _mm256_permutevar8x32_epi32(
        _mm256_shuffle_epi8(_mm256_packus_epi16(s_lo, s_hi), compact),
        _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(o), _mm256_castsi256_si128(packed));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(o + 16), _mm256_extracti128_si256(packed, 1));
}

// A run of pixels whose layer pixels are all one colour (the inside of a
// filled shape): per channel c, out = ((frame * (255 - a) + K_c) * 257) >> 16
// with K_c = layer_c * a + 128, computed straight on the packed frame bytes.
// 32 pixels are 96 bytes, three registers, in which the channel of a byte
// repeats with period 3; the six constant vectors hold K for the byte
// positions that the 16-bit unpacking of each register yields.
struct UniformAvx2 {
    std::uint32_t colour = 0;  // the layer pixel, as loaded (alpha in the top byte)
    bool ready = false;
    __m256i n;      // 255 - a in every 16-bit lane
    __m256i k[6];   // K for (register 0 lo, 0 hi, 1 lo, 1 hi, 2 lo, 2 hi)
};

__attribute__((target("avx2"))) void uniform_setup(UniformAvx2 &u, std::uint32_t colour) noexcept {
    std::uint8_t px[4];
    std::memcpy(px, &colour, 4);  // R G B A in memory order
    const unsigned a = px[3];
    const std::uint16_t k_bgr[3] = {static_cast<std::uint16_t>(px[2] * a + 128u),
                                    static_cast<std::uint16_t>(px[1] * a + 128u),
                                    static_cast<std::uint16_t>(px[0] * a + 128u)};
    alignas(32) std::uint16_t lanes[6][16];
    for (int reg = 0; reg < 3; ++reg) {
        for (int half = 0; half < 2; ++half) {
            for (int i = 0; i < 16; ++i) {
                // unpacklo takes bytes 0-7 and 16-23 of the register,
                // unpackhi bytes 8-15 and 24-31.
                const int byte = (i < 8 ? i : i + 8) + 8 * half;
                lanes[2 * reg + half][i] = k_bgr[(32 * reg + byte) % 3];
            }
        }
    }
    for (int j = 0; j < 6; ++j) {
        u.k[j] = _mm256_load_si256(reinterpret_cast<const __m256i *>(lanes[j]));
    }
    u.n = _mm256_set1_epi16(static_cast<short>(255 - a));
    u.colour = colour;
    u.ready = true;
}

// 32 pixels (96 bytes) of one colour; f may be o.
__attribute__((target("avx2"))) inline void uniform32_avx2(const UniformAvx2 &u,
                                                            const std::uint8_t *f,
                                                            std::uint8_t *o) noexcept {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i m257 = _mm256_set1_epi16(257);
    __m256i r[3];
    for (int j = 0; j < 3; ++j) {
        const __m256i F = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(f + 32 * j));
        __m256i lo = _mm256_add_epi16(_mm256_mullo_epi16(_mm256_unpacklo_epi8(F, zero), u.n),
                                      u.k[2 * j]);
        __m256i hi = _mm256_add_epi16(_mm256_mullo_epi16(_mm256_unpackhi_epi8(F, zero), u.n),
                                      u.k[2 * j + 1]);
        r[j] = _mm256_packus_epi16(_mm256_mulhi_epu16(lo, m257), _mm256_mulhi_epu16(hi, m257));
    }
    for (int j = 0; j < 3; ++j) {
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(o + 32 * j), r[j]);
    }
}

// Whether the 32 layer pixels at `l` all equal `c` (broadcast).
__attribute__((target("avx2"))) inline bool same32(const std::uint8_t *l, __m256i c) noexcept {
    const __m256i *p = reinterpret_cast<const __m256i *>(l);
    const __m256i d = _mm256_or_si256(
        _mm256_or_si256(_mm256_xor_si256(_mm256_loadu_si256(p), c),
                        _mm256_xor_si256(_mm256_loadu_si256(p + 1), c)),
        _mm256_or_si256(_mm256_xor_si256(_mm256_loadu_si256(p + 2), c),
                        _mm256_xor_si256(_mm256_loadu_si256(p + 3), c)));
    return _mm256_testz_si256(d, d);
}

// Whether the 32 layer pixels at `l` are all fully transparent.
__attribute__((target("avx2"))) inline bool transparent32(const std::uint8_t *l,
                                                          __m256i alpha_mask) noexcept {
    const __m256i *p = reinterpret_cast<const __m256i *>(l);
    const __m256i any = _mm256_or_si256(
        _mm256_or_si256(_mm256_loadu_si256(p), _mm256_loadu_si256(p + 1)),
        _mm256_or_si256(_mm256_loadu_si256(p + 2), _mm256_loadu_si256(p + 3)));
    return _mm256_testz_si256(any, alpha_mask);
}

// One row, in place; fully transparent spans are skipped.  The last 8
// pixels of a row of 8 or more are blended from the frame as it is before
// the loop and stored after it: where they overlap pixels that the loop
// blended, the same values (a pixel's result depends on its own frame and
// layer pixels alone; `frame` and `layer` do not overlap).
__attribute__((target("avx2"))) void row_avx2(std::uint8_t *frame, const std::uint8_t *layer,
                                               std::size_t width, UniformAvx2 &u) noexcept {
    const __m256i alpha_mask = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
    if (width < 8) {
        row_scalar(frame, layer, 0, width);
        return;
    }
    const std::size_t last = width - 8;
    const __m256i L_last = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(layer + 4 * last));
    const bool last_ink = !_mm256_testz_si256(L_last, alpha_mask);
    std::uint8_t last_out[24];
    if (last_ink) {
        blend8_avx2(L_last, frame + 3 * last, last_out);
    }
    std::size_t x = 0;
    while (x < last) {
        const __m256i L = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(layer + 4 * x));
        if (_mm256_testz_si256(L, alpha_mask)) {
            // A transparent span: skipped 32 pixels at a time while all of
            // them are transparent, then 8 at a time.
            x += 8;
            while (x + 32 <= width && transparent32(layer + 4 * x, alpha_mask)) {
                x += 32;
            }
            continue;
        }
        std::uint32_t first;
        std::memcpy(&first, layer + 4 * x, 4);
        const __m256i c = _mm256_set1_epi32(static_cast<int>(first));
        if (x + 32 <= width && same32(layer + 4 * x, c)) {
            if (!u.ready || u.colour != first) {
                uniform_setup(u, first);
            }
            do {
                uniform32_avx2(u, frame + 3 * x, frame + 3 * x);
                x += 32;
            } while (x + 32 <= width && same32(layer + 4 * x, c));
            continue;
        }
        blend8_avx2(L, frame + 3 * x, frame + 3 * x);
        x += 8;
    }
    if (last_ink) {
        std::memcpy(frame + 3 * last, last_out, 24);
    }
}

bool have_avx2() noexcept { return __builtin_cpu_supports("avx2") != 0; }

// `n` bytes from `s` to `d` (apart), 128 at a time, each group loaded
// before any of it is stored.  glibc's memcpy moves a frame row (a few KB)
// with `rep movsb`, which on some x86-64 cores runs five to ten times
// slower when the destination lies a few bytes past the source modulo
// 4096 -- as a new output array often does next to the frame, malloc
// giving both the same offset within a page (measured on AMD Zen 3:
// 8.6 ms against 1.7 ms for the rows of a 4K frame).  Vector loads and
// stores run at the same speed at every offset.
__attribute__((target("avx2"))) void copy_bytes_avx2(std::uint8_t *d, const std::uint8_t *s,
                                                      std::size_t n) noexcept {
    std::size_t i = 0;
    for (; i + 128 <= n; i += 128) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s + i + 32));
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s + i + 64));
        const __m256i e = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s + i + 96));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(d + i), a);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(d + i + 32), b);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(d + i + 64), c);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(d + i + 96), e);
    }
    std::memcpy(d + i, s + i, n - i);
}

// A frame row whose pixels are 3 bytes apart but lie in memory in another
// order than the output's: channels reversed (`frame[..., ::-1]`, pixel
// stride 3, channel stride -1), pixels reversed (`frame[:, ::-1]`, -3 and
// 1), or both (-3 and -1), as views of a frame in video pipelines are.
// `row` is the frame row's pixel 0, channel 0, as the strides address it.
// 16 bytes of the row are loaded and shuffled into 15 or 16 output bytes
// at a time (the loads and stores stay within the row), the rest copied
// byte by byte.
__attribute__((target("avx2"))) void copy_shuffled_row_avx2(std::uint8_t *out, const std::uint8_t *row,
                                                             std::ptrdiff_t ps, std::ptrdiff_t cs,
                                                             std::size_t width) noexcept {
    const std::size_t bytes = 3 * width;
    std::size_t o = 0;  // output bytes done
    if (ps == 3) {
        // out[3i + c] = row[3i - c]: the row's memory starts at row - 2.
        const std::uint8_t *block = row - 2;
        const __m128i order = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 15);
        for (; o + 16 <= bytes; o += 15) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(block + o));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + o), _mm_shuffle_epi8(v, order));
        }
    } else if (cs == 1) {
        // out[3i + c] = row[-3i + c]: output pixels i .. i + 4 are the
        // row's pixels i + 4 .. i, read from one byte before pixel i + 4.
        const __m128i order = _mm_setr_epi8(13, 14, 15, 10, 11, 12, 7, 8, 9, 4, 5, 6, 1, 2, 3, 0);
        for (; o + 16 <= bytes; o += 15) {
            const __m128i v = _mm_loadu_si128(
                reinterpret_cast<const __m128i *>(row - static_cast<std::ptrdiff_t>(o) - 13));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + o), _mm_shuffle_epi8(v, order));
        }
    } else {
        // out[k] = row[-k]: the row's bytes in reverse.
        const __m128i order = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
        for (; o + 16 <= bytes; o += 16) {
            const __m128i v = _mm_loadu_si128(
                reinterpret_cast<const __m128i *>(row - static_cast<std::ptrdiff_t>(o) - 15));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + o), _mm_shuffle_epi8(v, order));
        }
    }
    copy_pixels(out, row, ps, cs, o / 3, width);  // from the pixel of output byte o on
}

#endif  // VIZ_KERNELS_AVX2

// `n` packed frame pixels at `frame` under layer pixels that all equal
// `ink` (R, G, B, A), in place.
void run_scalar(std::uint8_t *frame, const std::uint8_t ink[4], std::size_t n) noexcept {
    const unsigned a = ink[3];
    for (std::size_t i = 0; i < n; ++i, frame += 3) {
        frame[0] = blend(ink[2], frame[0], a);
        frame[1] = blend(ink[1], frame[1], a);
        frame[2] = blend(ink[0], frame[2], a);
    }
}

// ------------------------------------------------------------------ NEON

#if VIZ_KERNELS_NEON

// The blend of 16 pixels of one channel: the layer's value `l` and alpha
// `a` over the frame's `f`.  s = l * a + f * (255 - a) as 16-bit lanes,
// t = s + 128 (at most 65153), and ((t * 257) >> 16) == (t + (t >> 8)) >> 8,
// whose sum t + (t >> 8) is at most 65407: no lane overflows.
inline uint8x16_t blend16_neon(uint8x16_t l, uint8x16_t f, uint8x16_t a) noexcept {
    const uint8x16_t n = vmvnq_u8(a);  // 255 - a
    const uint16x8_t half = vdupq_n_u16(128);
    uint16x8_t lo = vaddq_u16(vmlal_u8(vmull_u8(vget_low_u8(l), vget_low_u8(a)), vget_low_u8(f),
                                       vget_low_u8(n)),
                              half);
    uint16x8_t hi = vaddq_u16(vmlal_high_u8(vmull_high_u8(l, a), f, n), half);
    lo = vsraq_n_u16(lo, lo, 8);
    hi = vsraq_n_u16(hi, hi, 8);
    return vshrn_high_n_u16(vshrn_n_u16(lo, 8), hi, 8);
}

// 16 packed frame pixels (48 bytes, blue-green-red) at `f` under the
// layer's 16 RGBA pixels `L` (deinterleaved: red, green, blue, alpha), in
// place.  A pixel of alpha 0 keeps its bytes: s = f * 255 gives f back.
inline void blend16_pixels_neon(std::uint8_t *f, const uint8x16x4_t &L) noexcept {
    uint8x16x3_t F = vld3q_u8(f);
    F.val[0] = blend16_neon(L.val[2], F.val[0], L.val[3]);
    F.val[1] = blend16_neon(L.val[1], F.val[1], L.val[3]);
    F.val[2] = blend16_neon(L.val[0], F.val[2], L.val[3]);
    vst3q_u8(f, F);
}

// One row, in place; groups of 16 fully transparent pixels are skipped.
void row_neon(std::uint8_t *frame, const std::uint8_t *layer, std::size_t width) noexcept {
    std::size_t x = 0;
    for (; x + 16 <= width; x += 16) {
        const uint8x16x4_t L = vld4q_u8(layer + 4 * x);
        if (vmaxvq_u8(L.val[3]) != 0) {
            blend16_pixels_neon(frame + 3 * x, L);
        }
    }
    row_scalar(frame, layer, x, width);
}

// `n` packed frame pixels under layer pixels that all equal `ink` (R, G,
// B, A), in place, 16 at a time; the rest through the scalar blend.
void run_neon(std::uint8_t *frame, const std::uint8_t ink[4], std::size_t n) noexcept {
    uint8x16x4_t L;
    for (int c = 0; c < 4; ++c) {
        L.val[c] = vdupq_n_u8(ink[c]);
    }
    for (; n >= 16; n -= 16, frame += 48) {
        blend16_pixels_neon(frame, L);
    }
    run_scalar(frame, ink, n);
}

#endif  // VIZ_KERNELS_NEON

// Composites rows, one call per row, with whichever implementation the
// machine runs; keeps what the AVX2 rows reuse from one row to the next.
class RowKernel {
public:
    RowKernel() noexcept {
#if VIZ_KERNELS_AVX2
        avx2_ = have_avx2();
#endif
    }
    void operator()(std::uint8_t *frame, const std::uint8_t *layer, std::size_t width) noexcept {
#if VIZ_KERNELS_AVX2
        if (avx2_) {
            row_avx2(frame, layer, width, uniform_);
            return;
        }
#endif
#if VIZ_KERNELS_NEON
        row_neon(frame, layer, width);
        return;
#endif
        row_scalar(frame, layer, 0, width);
    }
    // `n` pixels under one layer colour `ink`, with a non-zero alpha.
    void run(std::uint8_t *frame, const std::uint8_t ink[4], std::size_t n) noexcept {
#if VIZ_KERNELS_NEON
        run_neon(frame, ink, n);
        return;
#endif
#if VIZ_KERNELS_AVX2
        if (avx2_ && n >= kVectorRun) {
            std::uint32_t colour;
            std::memcpy(&colour, ink, 4);
            const UniformAvx2 &u = uniform_for(colour);
            if (n >= 32) {
                // The last 32 pixels blended from the frame as it is and
                // stored after the loop: where they overlap pixels that the
                // loop blended, the same values (a pixel's result depends
                // on its own value alone, and the set-up on the position of
                // the pixel's first byte, the same for any first pixel).
                const std::size_t before = n - 32;
                alignas(32) std::uint8_t last[96];
                uniform32_avx2(u, frame + 3 * before, last);
                for (std::size_t i = 0; i < before; i += 32) {
                    uniform32_avx2(u, frame + 3 * i, frame + 3 * i);
                }
                std::memcpy(frame + 3 * before, last, 96);
                return;
            }
            if (n >= kVectorRun) {
                // A shorter run through a copy of 32 pixels: the same
                // arithmetic for the same byte positions, as the copy
                // starts at the same pixel.
                std::uint8_t rest[96] = {};
                std::memcpy(rest, frame, 3 * n);
                uniform32_avx2(u, rest, rest);
                std::memcpy(frame, rest, 3 * n);
                return;
            }
        }
#endif
        run_scalar(frame, ink, n);
    }

private:
#if VIZ_KERNELS_AVX2
    // Runs this long or longer are blended with vectors.
    static constexpr std::size_t kVectorRun = 8;

    // The set-up for `colour`, kept for the last two colours of runs (a
    // zone's fill and its outline alternate along a row).
    const UniformAvx2 &uniform_for(std::uint32_t colour) noexcept {
        for (UniformAvx2 &u : runs_) {
            if (u.ready && u.colour == colour) {
                return u;
            }
        }
        UniformAvx2 &u = runs_[next_run_];
        next_run_ ^= 1;
        uniform_setup(u, colour);
        return u;
    }

    bool avx2_ = false;
    UniformAvx2 uniform_;
    UniformAvx2 runs_[2];
    unsigned next_run_ = 0;
#endif
};

}  // namespace

namespace {

// Pillow's alpha_composite of a source pixel with alpha sa over a
// destination pixel with alpha da computes, with 7 extra bits of precision,
//     outa255 = sa * 255 + da * (255 - sa)
//     coef1 = sa * 255 * 255 * 128 / outa255       (integer division)
//     coef2 = 255 * 128 - coef1
//     c = div255(src_c * coef1 + dst_c * coef2 + (128 << 7)) >> 7
//     a = div255(outa255 + 128),   div255(x) = ((x >> 8) + x) >> 8
// coef1 depends on the two alphas alone: this table holds it for every
// pair, so that no pixel divides, indexed [da][sa]: the pixels of a label
// over one colour (a zone's fill) read one row of it, 512 bytes.  With
// da = 0 or sa = 255, coef1 is 255 * 128 and the result is the source
// pixel itself (checked for every value); with sa = 0 Pillow keeps the
// destination pixel, and the table's 0 for coef1 gives it back as well
// (coef2 = 255 * 128, the same identity).
struct CoefficientTable {
    std::uint16_t coef1[256][256];  // [da][sa]
    // The AVX2 composite reads each entry as the low half of a 32-bit
    // word: the last entry's word ends here.
    std::uint16_t past_the_end;
    constexpr CoefficientTable() : coef1(), past_the_end() {
        for (std::uint32_t sa = 1; sa < 256; ++sa) {
            for (std::uint32_t da = 0; da < 256; ++da) {
                const std::uint32_t outa255 = sa * 255 + da * (255 - sa);
                coef1[da][sa] = static_cast<std::uint16_t>(sa * 255 * 255 * 128 / outa255);
            }
        }
    }
};

constexpr CoefficientTable coefficients{};

inline std::uint32_t div255(std::uint32_t x) noexcept { return ((x >> 8) + x) >> 8; }

// Pixels [x, width) of the row; the pixels before x are done.
void alpha_composite_scalar(std::uint8_t *d, const std::uint8_t *s, std::size_t x,
                            std::size_t width) noexcept {
    constexpr std::uint32_t precision = 7;
    const std::uint64_t alpha_bits = little_endian() ? alpha_bits_64 : alpha_bits_64_be;
    for (d += 4 * x, s += 4 * x; x < width; ++x, d += 4, s += 4) {
        // Most of a label's patch is transparent margin: four pixels at a
        // time leave the destination as it is.
        while (x + 4 <= width && ((load64(s) | load64(s + 8)) & alpha_bits) == 0) {
            x += 4;
            d += 16;
            s += 16;
        }
        if (x == width) {
            break;
        }
        const std::uint32_t sa = s[3], da = d[3];
        if (sa == 0) {
            continue;  // the destination pixel as it is
        }
        if (sa == 255 || da == 0) {
            std::memcpy(d, s, 4);
            continue;
        }
        const std::uint32_t outa255 = sa * 255 + da * (255 - sa);
        const std::uint32_t coef1 = coefficients.coef1[da][sa];
        const std::uint32_t coef2 = 255 * (1u << precision) - coef1;
        for (int c = 0; c < 3; ++c) {
            const std::uint32_t t = s[c] * coef1 + d[c] * coef2;
            d[c] = static_cast<std::uint8_t>(div255(t + (0x80u << precision)) >> precision);
        }
        d[3] = static_cast<std::uint8_t>(div255(outa255 + 0x80));
    }
}

#if VIZ_KERNELS_AVX2

// The weights of pixel k of each 128-bit lane (k = 0 .. 3) for the
// multiply-add of its four (source, destination) channel pairs: `cw`
// (coef1, coef2) for red, green and blue, `aw` for alpha.
template <int k>
__attribute__((target("avx2"))) inline __m256i pixel_weights(__m256i cw, __m256i aw) noexcept {
    return _mm256_blend_epi32(_mm256_shuffle_epi32(cw, k * 0x55), _mm256_shuffle_epi32(aw, k * 0x55), 0x88);
}

// Four channel pairs times their weights, rounded as Pillow rounds:
// div255(t + (128 << 7)) >> 7 == (u + (u >> 8)) >> 15 with u = t + (128 << 7).
__attribute__((target("avx2"))) inline __m256i composite_channels(__m256i pairs, __m256i weights) noexcept {
    const __m256i u = _mm256_add_epi32(_mm256_madd_epi16(pairs, weights), _mm256_set1_epi32(0x80 << 7));
    return _mm256_srli_epi32(_mm256_add_epi32(u, _mm256_srli_epi32(u, 8)), 15);
}

// Eight source pixels `S` over eight destination pixels `D` (RGBA, as
// loaded), Pillow's arithmetic for every pixel, no case apart: the table
// gives coef1 = 255 * 128 where the source is the result (sa = 255 or
// da = 0) and 0 where the destination is (sa = 0); gathered as 32-bit
// words at the entries, whose low halves they are.  Each channel is one
// 16-bit multiply-add of (source, destination) by (coef1, coef2), all
// below 32768 as signed values, the sum at most 255 * 255 * 128; alpha is
// the same sum with the weights (255 * 128, (255 - sa) * 128), which
// gives outa255 << 7, and
// div255((outa255 + 128) << 7) >> 7 == div255(outa255 + 128) for every
// outa255 (checked: 65026 values).
__attribute__((target("avx2"))) inline __m256i composite8_avx2(__m256i S, __m256i D) noexcept {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i full = _mm256_set1_epi32(255 << 7);
    const __m256i sa = _mm256_srli_epi32(S, 24);
    const __m256i index = _mm256_or_si256(_mm256_slli_epi32(_mm256_srli_epi32(D, 24), 8), sa);
    const __m256i coef1 = _mm256_and_si256(
        _mm256_i32gather_epi32(reinterpret_cast<const int *>(&coefficients.coef1[0][0]), index, 2),
        _mm256_set1_epi32(0xFFFF));
    const __m256i cw = _mm256_or_si256(coef1, _mm256_slli_epi32(_mm256_sub_epi32(full, coef1), 16));
    const __m256i aw = _mm256_or_si256(full, _mm256_slli_epi32(_mm256_sub_epi32(_mm256_set1_epi32(255), sa), 23));

    // 16-bit channels: pixels 0, 1 (and 4, 5 in the upper lane) in the low
    // halves, 2, 3 (6, 7) in the high halves; then (source, destination)
    // pairs, one pixel per lane and register.
    const __m256i s_lo = _mm256_unpacklo_epi8(S, zero), s_hi = _mm256_unpackhi_epi8(S, zero);
    const __m256i d_lo = _mm256_unpacklo_epi8(D, zero), d_hi = _mm256_unpackhi_epi8(D, zero);
    const __m256i r0 = composite_channels(_mm256_unpacklo_epi16(s_lo, d_lo), pixel_weights<0>(cw, aw));
    const __m256i r1 = composite_channels(_mm256_unpackhi_epi16(s_lo, d_lo), pixel_weights<1>(cw, aw));
    const __m256i r2 = composite_channels(_mm256_unpacklo_epi16(s_hi, d_hi), pixel_weights<2>(cw, aw));
    const __m256i r3 = composite_channels(_mm256_unpackhi_epi16(s_hi, d_hi), pixel_weights<3>(cw, aw));
    return _mm256_packus_epi16(_mm256_packus_epi32(r0, r1), _mm256_packus_epi32(r2, r3));
}

// Eight pixels at `d` under the source pixels `S`, in place; groups that
// need no arithmetic (each pixel transparent, opaque or over a transparent
// one) are the source or destination pixels as they are.
__attribute__((target("avx2"))) inline void composite8_at(std::uint8_t *d, __m256i S) noexcept {
    const __m256i alpha_mask = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
    const __m256i zero = _mm256_setzero_si256();
    const __m256i D = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(d));
    const __m256i s_alpha = _mm256_and_si256(S, alpha_mask);
    const __m256i keep = _mm256_cmpeq_epi32(s_alpha, zero);
    const __m256i plain = _mm256_or_si256(
        _mm256_or_si256(keep, _mm256_cmpeq_epi32(s_alpha, alpha_mask)),
        _mm256_cmpeq_epi32(_mm256_and_si256(D, alpha_mask), zero));
    const __m256i out = _mm256_movemask_epi8(plain) == -1 ? _mm256_blendv_epi8(S, D, keep)
                                                         : composite8_avx2(S, D);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(d), out);
}

// One row, eight pixels at a time.  The rest of a row of eight pixels or
// more is the last eight pixels, composited from the pixels as they were
// before the loop and stored after it: where they overlap pixels that the
// loop wrote, the same values, as each pixel's result depends on its own
// source and destination pixels alone (`d` and `s` do not overlap).  A
// shorter row goes through copies of eight pixels, whose padding is
// transparent.
__attribute__((target("avx2"))) void alpha_composite_avx2(std::uint8_t *d, const std::uint8_t *s,
                                                           std::size_t width) noexcept {
    const __m256i alpha_mask = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
    if (width < 8) {
        const std::size_t bytes = 4 * width;
        alignas(32) std::uint8_t src[32] = {}, dst[32] = {};
        std::memcpy(src, s, bytes);
        const __m256i S = _mm256_load_si256(reinterpret_cast<const __m256i *>(src));
        if (!_mm256_testz_si256(S, alpha_mask)) {
            std::memcpy(dst, d, bytes);
            composite8_at(dst, S);
            std::memcpy(d, dst, bytes);
        }
        return;
    }
    const std::size_t last = width - 8;
    const __m256i S_last = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s + 4 * last));
    const bool last_ink = !_mm256_testz_si256(S_last, alpha_mask);
    alignas(32) std::uint8_t last_out[32];
    if (last_ink) {
        std::memcpy(last_out, d + 4 * last, 32);
        composite8_at(last_out, S_last);
    }
    for (std::size_t x = 0; x < last; x += 8) {
        const __m256i S = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s + 4 * x));
        if (!_mm256_testz_si256(S, alpha_mask)) {  // else transparent margin: nothing to do
            composite8_at(d + 4 * x, S);
        }
    }
    if (last_ink) {
        std::memcpy(d + 4 * last, last_out, 32);
    }
}

#endif  // VIZ_KERNELS_AVX2

#if VIZ_KERNELS_NEON

// One colour channel of 16 pixels: source `sc` and destination `dc` with
// the weights coef1 (`c1_lo`, `c1_hi`: pixels 0-7, 8-15) and coef2,
// rounded as Pillow rounds: (u + (u >> 8)) >> 15 with
// u = sc * coef1 + dc * coef2 + (128 << 7), at most 255 * 255 * 128 + 16384.
inline uint8x16_t composite_channel_neon(uint8x16_t sc, uint8x16_t dc, uint16x8_t c1_lo, uint16x8_t c1_hi,
                                         uint16x8_t c2_lo, uint16x8_t c2_hi) noexcept {
    const uint32x4_t half = vdupq_n_u32(0x80 << 7);
    const uint16x8_t s_lo = vmovl_u8(vget_low_u8(sc)), s_hi = vmovl_high_u8(sc);
    const uint16x8_t d_lo = vmovl_u8(vget_low_u8(dc)), d_hi = vmovl_high_u8(dc);
    uint32x4_t u[4] = {
        vmlal_u16(vmlal_u16(half, vget_low_u16(s_lo), vget_low_u16(c1_lo)), vget_low_u16(d_lo), vget_low_u16(c2_lo)),
        vmlal_high_u16(vmlal_high_u16(half, s_lo, c1_lo), d_lo, c2_lo),
        vmlal_u16(vmlal_u16(half, vget_low_u16(s_hi), vget_low_u16(c1_hi)), vget_low_u16(d_hi), vget_low_u16(c2_hi)),
        vmlal_high_u16(vmlal_high_u16(half, s_hi, c1_hi), d_hi, c2_hi),
    };
    for (uint32x4_t &v : u) {
        v = vsraq_n_u32(v, v, 8);
    }
    const uint16x8_t lo = vshrn_high_n_u32(vshrn_n_u32(u[0], 15), u[1], 15);
    const uint16x8_t hi = vshrn_high_n_u32(vshrn_n_u32(u[2], 15), u[3], 15);
    return vmovn_high_u16(vmovn_u16(lo), hi);
}

// 16 source pixels `S` over 16 destination pixels `D` (deinterleaved:
// red, green, blue, alpha), Pillow's arithmetic for every pixel (see
// composite8_avx2: the table's coef1 covers the pixels that are the source
// or the destination as they are).  Alpha, div255(outa255 + 128), is the
// blend of 255 over da with alpha sa (blend16_neon's sum and rounding).
inline uint8x16x4_t composite16_neon(const uint8x16x4_t &S, const uint8x16x4_t &D) noexcept {
    alignas(16) std::uint8_t sa[16], da[16];
    alignas(16) std::uint16_t c1[16];
    vst1q_u8(sa, S.val[3]);
    vst1q_u8(da, D.val[3]);
    for (int i = 0; i < 16; ++i) {
        c1[i] = coefficients.coef1[da[i]][sa[i]];
    }
    const uint16x8_t full = vdupq_n_u16(255 << 7);
    const uint16x8_t c1_lo = vld1q_u16(c1), c1_hi = vld1q_u16(c1 + 8);
    const uint16x8_t c2_lo = vsubq_u16(full, c1_lo), c2_hi = vsubq_u16(full, c1_hi);
    uint8x16x4_t out;
    for (int c = 0; c < 3; ++c) {
        out.val[c] = composite_channel_neon(S.val[c], D.val[c], c1_lo, c1_hi, c2_lo, c2_hi);
    }
    out.val[3] = blend16_neon(vdupq_n_u8(255), D.val[3], S.val[3]);
    return out;
}

// 16 pixels at `d` under the source pixels `S`, in place; groups that
// need no arithmetic (each pixel transparent, opaque or over a transparent
// one) are the source or destination pixels as they are.
inline void composite16_at(std::uint8_t *d, const uint8x16x4_t &S) noexcept {
    const uint8x16x4_t D = vld4q_u8(d);
    const uint8x16_t keep = vceqzq_u8(S.val[3]);
    const uint8x16_t plain = vorrq_u8(vorrq_u8(keep, vceqq_u8(S.val[3], vdupq_n_u8(255))), vceqzq_u8(D.val[3]));
    if (vminvq_u8(plain) == 0xFF) {
        uint8x16x4_t out;
        for (int c = 0; c < 4; ++c) {
            out.val[c] = vbslq_u8(keep, D.val[c], S.val[c]);
        }
        vst4q_u8(d, out);
        return;
    }
    vst4q_u8(d, composite16_neon(S, D));
}

// One row, 16 pixels at a time; the rest as alpha_composite_avx2 does it:
// the last 16 pixels of a row of 16 or more, composited before the loop and
// stored after it, a shorter row through copies of 16 pixels.
void alpha_composite_neon(std::uint8_t *d, const std::uint8_t *s, std::size_t width) noexcept {
    if (width < 16) {
        const std::size_t bytes = 4 * width;
        std::uint8_t src[64] = {}, dst[64] = {};
        std::memcpy(src, s, bytes);
        const uint8x16x4_t S = vld4q_u8(src);
        if (vmaxvq_u8(S.val[3]) != 0) {
            std::memcpy(dst, d, bytes);
            composite16_at(dst, S);
            std::memcpy(d, dst, bytes);
        }
        return;
    }
    const std::size_t last = width - 16;
    const uint8x16x4_t S_last = vld4q_u8(s + 4 * last);
    const bool last_ink = vmaxvq_u8(S_last.val[3]) != 0;
    std::uint8_t last_out[64];
    if (last_ink) {
        std::memcpy(last_out, d + 4 * last, 64);
        composite16_at(last_out, S_last);
    }
    for (std::size_t x = 0; x < last; x += 16) {
        const uint8x16x4_t S = vld4q_u8(s + 4 * x);
        if (vmaxvq_u8(S.val[3]) != 0) {  // else transparent margin: nothing to do
            composite16_at(d + 4 * x, S);
        }
    }
    if (last_ink) {
        std::memcpy(d + 4 * last, last_out, 64);
    }
}

#endif  // VIZ_KERNELS_NEON

// Composites rows of label patches with whichever implementation the
// machine runs.
class CompositeKernel {
public:
    CompositeKernel() noexcept {
#if VIZ_KERNELS_AVX2
        avx2_ = have_avx2();
#endif
    }
    void operator()(std::uint8_t *d, const std::uint8_t *s, std::size_t width) const noexcept {
#if VIZ_KERNELS_AVX2
        if (avx2_) {
            alpha_composite_avx2(d, s, width);
            return;
        }
#endif
#if VIZ_KERNELS_NEON
        alpha_composite_neon(d, s, width);
        return;
#endif
        alpha_composite_scalar(d, s, 0, width);
    }

private:
#if VIZ_KERNELS_AVX2
    bool avx2_ = false;
#endif
};

}  // namespace

void alpha_composite_box(std::uint8_t *dst, std::size_t dst_stride, const std::uint8_t *src,
                         std::size_t src_stride, std::size_t width, std::size_t height) noexcept {
    const CompositeKernel kernel;
    for (std::size_t y = 0; y < height; ++y, dst += dst_stride, src += src_stride) {
        kernel(dst, src, width);
    }
}

void fill_transparent_white(std::uint8_t *rgba, std::size_t pixels) noexcept {
    // Bytes ff ff ff 00 in memory, whatever the byte order.
    const std::uint8_t bytes[4] = {0xFF, 0xFF, 0xFF, 0x00};
    std::uint32_t white;
    std::memcpy(&white, bytes, 4);
    for (std::size_t i = 0; i < pixels; ++i) {
        std::memcpy(rgba + 4 * i, &white, 4);
    }
}

void copy_frame_pixels(const FrameRows &frame, std::size_t height, std::size_t width,
                       std::uint8_t *out) noexcept {
    const std::ptrdiff_t ps = frame.pixel, cs = frame.channel;
    const bool packed = ps == 3 && cs == 1;
#if VIZ_KERNELS_AVX2
    const bool avx2 = have_avx2();
    const bool shuffled = (ps == 3 || ps == -3) && (cs == 1 || cs == -1) && !packed;
#endif
    for (std::size_t y = 0; y < height; ++y, out += 3 * width) {
        const std::uint8_t *row = frame.base + static_cast<std::ptrdiff_t>(y) * frame.row;
#if VIZ_KERNELS_AVX2
        if (avx2 && packed) {
            copy_bytes_avx2(out, row, 3 * width);
            continue;
        }
        if (avx2 && shuffled) {
            copy_shuffled_row_avx2(out, row, ps, cs, width);
            continue;
        }
#endif
        if (packed) {
            std::memcpy(out, row, 3 * width);
            continue;
        }
        copy_pixels(out, row, ps, cs, 0, width);
    }
}

void composite_in_place(const std::uint8_t *layer, std::uint8_t *frame_out, std::size_t height,
                        std::size_t width) noexcept {
    RowKernel kernel;
    for (std::size_t y = 0; y < height; ++y) {
        kernel(frame_out + 3 * width * y, layer + 4 * width * y, width);
    }
}

namespace {

// `n` pixels of `ink` from `pixels` on.  The ink is read once, so that the
// stores need not wait for it (the row may hold it, as far as the compiler
// knows) and become vector stores.
void fill_ink(std::uint8_t *pixels, std::size_t n, const std::uint8_t ink[4]) noexcept {
    std::uint32_t value;
    std::memcpy(&value, ink, 4);
    for (std::size_t i = 0; i < n; ++i) {
        std::memcpy(pixels + 4 * i, &value, 4);
    }
}

void paint_span(const Span &s, std::uint8_t *row) noexcept {
    fill_ink(row + 4 * static_cast<std::size_t>(s.x0), static_cast<std::size_t>(s.x1 - s.x0 + 1), s.ink);
}

}  // namespace

void paint_spans(const Span *spans, std::size_t count, std::uint8_t *layer,
                 std::size_t width) noexcept {
    for (std::size_t i = 0; i < count; ++i) {
        paint_span(spans[i], layer + 4 * width * static_cast<std::size_t>(spans[i].y));
    }
}

namespace {

// The first of the runs `runs[0 .. n)` (sorted, disjoint) that ends at
// or after column `x`.
std::size_t first_run_from(const Span *runs, std::size_t n, std::int32_t x) noexcept {
    return static_cast<std::size_t>(
        std::partition_point(runs, runs + n, [x](const Span &r) { return r.x1 < x; }) - runs);
}

// Row `y` of `label` composited over the columns of `row` (the whole
// row's pixels) that no span drawn after the label covers: the row's runs
// `runs[0 .. n)` (sorted, disjoint) and the span that shows in each,
// `shown`, tell which; a later span replaces the label's pixels.  The
// patch's next row is fetched into the cache meanwhile: the closing comes
// back for it a frame row later, after the other labels and spans of this
// row, too far apart for the hardware to see one stream in it (the
// patches are read nowhere else, and a call's patches together are larger
// than the core's caches).
void composite_label_row(const LabelPatch &label, std::size_t y, std::uint8_t *row, const Span *runs,
                         const std::size_t *shown, std::size_t n) noexcept {
    const std::uint8_t *src = label.pixels + label.stride * (y - static_cast<std::size_t>(label.y0));
    const auto bytes = 4 * static_cast<std::size_t>(label.x1 - label.x0);
    if (y + 1 < static_cast<std::size_t>(label.y1)) {
        for (std::size_t i = 0; i < bytes; i += 64) {
            __builtin_prefetch(src + label.stride + i);
        }
        __builtin_prefetch(src + label.stride + bytes - 1);
    }
    auto composite = [&](std::int32_t a, std::int32_t b) {
        if (a < b) {
            alpha_composite_box(row + 4 * static_cast<std::size_t>(a), 0,
                                src + 4 * static_cast<std::size_t>(a - label.x0), 0,
                                static_cast<std::size_t>(b - a), 1);
        }
    };
    std::int32_t from = label.x0;
    for (std::size_t i = first_run_from(runs, n, label.x0); i < n && runs[i].x0 < label.x1; ++i) {
        if (shown[i] >= label.order) {
            composite(from, runs[i].x0);
            from = runs[i].x1 + 1;
        }
    }
    composite(from, label.x1);
}

}  // namespace

void composite_label(const LabelPatch &l, std::uint8_t *layer, std::size_t width) noexcept {
    alpha_composite_box(layer + 4 * (width * static_cast<std::size_t>(l.y0) + static_cast<std::size_t>(l.x0)),
                        4 * width, l.pixels, l.stride, static_cast<std::size_t>(l.x1 - l.x0),
                        static_cast<std::size_t>(l.y1 - l.y0));
}

void paint_in_order(const Span *spans, std::size_t count, const LabelPatch *labels,
                    std::size_t label_count, std::uint8_t *layer, std::size_t width) noexcept {
    std::size_t next = 0;
    auto composite_labels_before = [&](std::size_t order) {
        for (; next < label_count && labels[next].order <= order; ++next) {
            composite_label(labels[next], layer, width);
        }
    };
    for (std::size_t i = 0; i < count; ++i) {
        composite_labels_before(i);
        paint_span(spans[i], layer + 4 * width * static_cast<std::size_t>(spans[i].y));
    }
    composite_labels_before(SIZE_MAX);
}


namespace {

// The stretches `st[0 .. n_st)` of layer row `y` as drawn in order, into
// `row` (the whole row's pixels; only the stretches' columns are written),
// from the row's runs `runs[0 .. n)` (sorted, disjoint), the span that
// shows in each, `shown`, and the row's labels `ids[0 .. k)` in drawing
// order.  The last span over a pixel replaces all that was drawn before
// it, labels included, and no span after it covers the pixel: so the
// pixel is that span's ink (transparent white where no span covers it)
// with the labels drawn after that span composited over it in their
// order.  Each pixel is written once before the labels, and no span is
// painted that a later one hides.
void draw_stretches(const Span *runs, const std::size_t *shown, std::size_t n, const LabelPatch *labels,
                    const std::size_t *ids, std::size_t k, std::size_t y, const Stretch *st,
                    std::size_t n_st, std::uint8_t *row) noexcept {
    static constexpr std::uint8_t white[4] = {0xFF, 0xFF, 0xFF, 0x00};
    auto fill = [row](std::int32_t a, std::int32_t b, const std::uint8_t ink[4]) {
        fill_ink(row + 4 * static_cast<std::size_t>(a), static_cast<std::size_t>(b - a), ink);
    };
    std::size_t i = 0;  // the stretches are sorted: the first run of each only moves on
    for (std::size_t j = 0; j < n_st; ++j) {
        const std::int32_t b = st[j].b;
        std::int32_t x = st[j].a;
        while (i < n && runs[i].x1 < x) {
            ++i;
        }
        while (x < b) {
            const std::int32_t gap_end = i < n && runs[i].x0 < b ? runs[i].x0 : b;
            if (x < gap_end) {
                fill(x, gap_end, white);
                x = gap_end;
            }
            if (x < b) {  // run i covers column x; it goes on into the next stretch if it ends past this one
                const std::int32_t stop = runs[i].x1 + 1 < b ? runs[i].x1 + 1 : b;
                fill(x, stop, runs[i].ink);
                x = stop;
                i += runs[i].x1 < x ? 1 : 0;
            }
        }
    }
    for (std::size_t i = 0; i < k; ++i) {
        composite_label_row(labels[ids[i]], y, row, runs, shown, n);
    }
}

// Blends the part of run `r` outside the stretches `st[0 .. n)` (sorted,
// disjoint, the first ending after the run's first column) onto row `out`.
void blend_run_outside(RowKernel &kernel, std::uint8_t *out, const Span &r, const Stretch *st,
                       std::size_t n) noexcept {
    std::int32_t x = r.x0;
    for (std::size_t i = 0; i < n && x <= r.x1; ++i) {
        const std::int32_t stop = st[i].a - 1 < r.x1 ? st[i].a - 1 : r.x1;
        if (stop >= x) {
            kernel.run(out + 3 * static_cast<std::size_t>(x), r.ink, static_cast<std::size_t>(stop - x + 1));
        }
        x = st[i].b > x ? st[i].b : x;
    }
    if (x <= r.x1) {
        kernel.run(out + 3 * static_cast<std::size_t>(x), r.ink, static_cast<std::size_t>(r.x1 - x + 1));
    }
}

}  // namespace

bool composite_spans(const Span *spans, std::size_t count, std::uint8_t *frame_out,
                     std::size_t width, std::size_t height, const LabelPatch *labels,
                     std::size_t label_count) noexcept {
    // The spans grouped by row, in drawing order within a row (a counting
    // sort), and room to resolve the spans of a row into runs.
    // The room for one row is what its most crowded row needs.
    auto *starts = static_cast<std::size_t *>(std::calloc(height + 1, sizeof(std::size_t)));
    auto *order = static_cast<std::size_t *>(std::malloc((count ? count : 1) * sizeof(std::size_t)));
    Span *runs = nullptr;
    std::size_t *shown = nullptr;
    Ranked *work = nullptr;
    Grouped rows_labels;
    Stretch *stretches = nullptr;
    std::uint8_t *buffer = nullptr;
    bool ok = starts != nullptr && order != nullptr &&
              (label_count == 0 || group_labels(labels, label_count, height, rows_labels));
    if (ok) {
        for (std::size_t i = 0; i < count; ++i) {
            ++starts[spans[i].y + 1];
        }
        std::size_t most = 0;
        for (std::size_t y = 0; y < height; ++y) {
            most = starts[y + 1] > most ? starts[y + 1] : most;
            starts[y + 1] += starts[y];
        }
        runs = static_cast<Span *>(std::malloc((2 * most + 1) * sizeof(Span)));
        shown = static_cast<std::size_t *>(std::malloc((2 * most + 1) * sizeof(std::size_t)));
        work = static_cast<Ranked *>(std::malloc((3 * most + 1) * sizeof(Ranked)));
        stretches = static_cast<Stretch *>(std::malloc((2 * rows_labels.most + 1) * sizeof(Stretch)));
        buffer = static_cast<std::uint8_t *>(std::malloc(label_count ? 4 * width : 1));
        ok = runs && shown && work && stretches && buffer;
    }
    if (ok) {
        for (std::size_t i = 0; i < count; ++i) {
            order[starts[spans[i].y]++] = i;  // starts[y] ends as the start of row y + 1
        }
        RowKernel kernel;
        std::size_t first = 0;
        for (std::size_t y = 0; y < height; ++y) {
            const std::size_t end = starts[y];
            std::uint8_t *out = frame_out + 3 * width * y;
            const std::size_t *ids = label_count ? rows_labels.items + rows_labels.starts[y] : nullptr;
            const std::size_t k = label_count ? rows_labels.starts[y + 1] - rows_labels.starts[y] : 0;
            if (first == end && k == 0) {
                continue;
            }
            // Each run of one ink blended straight onto the frame row, but
            // where labels cross the row: those columns are drawn in the
            // row buffer, spans and labels in order, and blended from it.
            Stretch *st = stretches + rows_labels.most;
            const std::size_t n_st = k ? label_stretches(labels, ids, k, stretches, st) : 0;
            const std::size_t n = resolve_runs(spans, order, first, end, runs, work, n_st ? shown : nullptr);
            // The runs and the stretches are both sorted: the first
            // stretch that ends after a run's first column only moves on.
            for (std::size_t i = 0, j = 0; i < n; ++i) {
                while (j < n_st && st[j].b <= runs[i].x0) {
                    ++j;
                }
                if (runs[i].ink[3] != 0) {
                    blend_run_outside(kernel, out, runs[i], st + j, n_st - j);
                }
            }
            if (n_st > 0) {
                draw_stretches(runs, shown, n, labels, ids, k, y, st, n_st, buffer);
            }
            for (std::size_t i = 0; i < n_st; ++i) {
                const auto at = static_cast<std::size_t>(st[i].a);
                kernel(out + 3 * at, buffer + 4 * at, static_cast<std::size_t>(st[i].b - st[i].a));
            }
            first = end;
        }
    }
    std::free(starts);
    std::free(order);
    std::free(runs);
    std::free(shown);
    std::free(work);
    std::free(stretches);
    std::free(buffer);
    return ok;
}

}  // namespace viz
