"""The module needs nothing newer than glibc 2.17, and the hypot it binds to get there is the newer one's equal.

The wide line's length is the C library's ``hypot`` of two int deltas.
glibc 2.35 added a new default version of it; ``scan.cpp`` binds the first
one of the architecture, ``hypot@GLIBC_2.2.5`` on x86-64 and
``hypot@GLIBC_2.17`` on aarch64 (what Pillow's wheels call), so that a
build on a new glibc still loads on glibc 2.17. ``tests/native/hypot_versions.cpp``
calls both versions (``dlvsym``) on the deltas the scan conversion can pass
and compares result bits, errno and floating-point flags; skipped without a
C++ compiler or where the C library does not have both.
"""

import ctypes
import re
import shutil
import subprocess

import numpy as np
import pytest

import native_lib


@pytest.fixture(scope="module")
def versions():
    try:
        lib = native_lib.load([], "hypot_versions.cpp")
    except native_lib.NoCompiler as exc:
        pytest.skip(str(exc))
    lib.hypot_versions_grid.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.POINTER(ctypes.c_int),
                                        ctypes.POINTER(ctypes.c_int)]
    lib.hypot_versions_grid.restype = ctypes.c_longlong
    lib.hypot_versions_pairs.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t]
    lib.hypot_versions_pairs.restype = ctypes.c_longlong
    if not lib.hypot_versions_available():
        pytest.skip("this C library does not have both the first hypot and hypot@GLIBC_2.35")
    return lib


def test_every_small_delta(versions):
    # Every pair of deltas up to 4096 (lines within a 4K frame), and signed ones around zero.
    for lo, hi in [(0, 4096), (-300, 300)]:
        bad_dx, bad_dy = ctypes.c_int(), ctypes.c_int()
        n = versions.hypot_versions_grid(lo, hi, ctypes.byref(bad_dx), ctypes.byref(bad_dy))
        assert n != -2, f"hypot versions differ at ({bad_dx.value}, {bad_dy.value})"
        assert n == (hi - lo + 1) ** 2


def _wide_deltas(rng):
    """Deltas over the whole int range: random, at powers of two and their neighbours, and the extremes."""
    lim = 2**31
    edges = np.array([0, 1, -1, lim - 1, -lim, lim // 2, -(lim // 2)], np.int64)
    powers = np.concatenate([[2**k - 1, 2**k, 2**k + 1] for k in range(1, 31)]).astype(np.int64)
    special = np.concatenate([edges, powers, -powers])
    grid_x, grid_y = np.meshgrid(special, special)
    random_x = rng.integers(-lim, lim, 2_000_000, dtype=np.int64)
    random_y = rng.integers(-lim, lim, 2_000_000, dtype=np.int64)
    # Magnitudes spread over every scale, not only near 2**31.
    scaled_x = (random_x >> rng.integers(0, 31, random_x.size)).astype(np.int64)
    scaled_y = (random_y >> rng.integers(0, 31, random_y.size)).astype(np.int64)
    dx = np.concatenate([grid_x.ravel(), random_x, scaled_x])
    dy = np.concatenate([grid_y.ravel(), random_y, scaled_y])
    return np.clip(dx, -lim, lim - 1).astype(np.int32), np.clip(dy, -lim, lim - 1).astype(np.int32)


def test_deltas_over_the_int_range(versions):
    dx, dy = _wide_deltas(np.random.default_rng(2035))
    first_bad = versions.hypot_versions_pairs(dx.ctypes.data, dy.ctypes.data, dx.size)
    assert first_bad == dx.size, f"hypot versions differ at ({dx[first_bad]}, {dy[first_bad]})"


def _glibc_versions_needed(path):
    objdump = shutil.which("objdump")
    if objdump is None:
        pytest.skip("objdump (binutils) is not installed")
    out = subprocess.run([objdump, "-p", str(path)], capture_output=True, text=True, check=True).stdout
    references = out.partition("Version References:")[2]
    return sorted({tuple(map(int, v.split("."))) for v in re.findall(r"\bGLIBC_(\d+(?:\.\d+)+)\b", references)})


@pytest.mark.compiled
def test_compiled_module_needs_glibc_2_17_at_most(compiled):
    needed = _glibc_versions_needed(compiled.__file__)
    if not needed:
        pytest.skip("the module names no glibc versions (not a glibc build)")
    assert max(needed) <= (2, 17), f"{compiled.__file__} needs glibc {'.'.join(map(str, max(needed)))}"
