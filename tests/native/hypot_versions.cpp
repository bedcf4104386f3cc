// The two versions of glibc's hypot side by side, for the tests (loaded
// with ctypes).  scan.cpp binds the architecture's first version
// (hypot@GLIBC_2.2.5 on x86-64, hypot@GLIBC_2.17 on aarch64) so that the
// module loads on glibc 2.17; builds on glibc 2.35 or newer would otherwise
// take hypot@GLIBC_2.35.  The wide line passes hypot two int deltas
// converted to double, so both versions must give the same bits, errno and
// floating-point flags on those; these entry points compare them where both
// exist.
#include <cerrno>
#include <cfenv>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__GLIBC__) && defined(__x86_64__)
#include <dlfcn.h>
#define FIRST_HYPOT "GLIBC_2.2.5"
#elif defined(__GLIBC__) && defined(__aarch64__)
#include <dlfcn.h>
#define FIRST_HYPOT "GLIBC_2.17"
#endif

namespace {

using Hypot = double (*)(double, double);

Hypot old_hypot = nullptr;  // the first version, FIRST_HYPOT
Hypot new_hypot = nullptr;  // hypot@GLIBC_2.35

bool find_versions() {
#if defined(FIRST_HYPOT)
    if (old_hypot && new_hypot) return true;
    void *libm = dlopen("libm.so.6", RTLD_NOW);
    if (!libm) return false;
    old_hypot = reinterpret_cast<Hypot>(dlvsym(libm, "hypot", FIRST_HYPOT));
    new_hypot = reinterpret_cast<Hypot>(dlvsym(libm, "hypot", "GLIBC_2.35"));
    return old_hypot && new_hypot;
#else
    return false;
#endif
}

struct Outcome {
    std::uint64_t bits;
    int error;
    int flags;
};

Outcome call(Hypot f, double x, double y) {
    std::feclearexcept(FE_ALL_EXCEPT);
    errno = 0;
    double r = f(x, y);
    Outcome o;
    o.flags = std::fetestexcept(FE_ALL_EXCEPT);
    o.error = errno;
    std::memcpy(&o.bits, &r, sizeof r);
    return o;
}

bool agree(double x, double y) {
    Outcome a = call(old_hypot, x, y);
    Outcome b = call(new_hypot, x, y);
    return a.bits == b.bits && a.error == b.error && a.flags == b.flags;
}

}  // namespace

extern "C" {

// 1 when this C library has both versions, else 0.
int hypot_versions_available() { return find_versions() ? 1 : 0; }

// Every pair (dx, dy) with lo <= dx, dy <= hi: the number of pairs compared,
// -1 when the versions are missing, or -2 with the first pair that differs
// in *bad_dx, *bad_dy.
long long hypot_versions_grid(int lo, int hi, int *bad_dx, int *bad_dy) {
    if (!find_versions()) return -1;
    long long n = 0;
    for (int dx = lo; dx <= hi; dx++) {
        for (int dy = lo; dy <= hi; dy++, n++) {
            if (!agree(static_cast<double>(dx), static_cast<double>(dy))) {
                *bad_dx = dx;
                *bad_dy = dy;
                return -2;
            }
        }
    }
    return n;
}

// The pairs (dx[i], dy[i]), i < n: the index of the first that differs, n
// when all agree, or -1 when the versions are missing.
long long hypot_versions_pairs(const std::int32_t *dx, const std::int32_t *dy, std::size_t n) {
    if (!find_versions()) return -1;
    for (std::size_t i = 0; i < n; i++) {
        if (!agree(static_cast<double>(dx[i]), static_cast<double>(dy[i]))) return static_cast<long long>(i);
    }
    return static_cast<long long>(n);
}

}  // extern "C"
