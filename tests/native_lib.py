"""Build C++ sources of the module into a small shared library for ctypes.

``load(sources, shim)`` compiles the given files under ``src/viz_roi/`` plus a
shim under ``tests/native/`` (which declares the ``extern "C"`` entry points)
with the C++ compiler on PATH, once per process, into a temporary directory
that is removed at exit, and returns the loaded ``ctypes.CDLL``.  The shipped
extension is not involved, so pure C++ parts can be tested without changing
it.  ``NoCompiler`` is raised when no C++ compiler is found; tests turn it into
a skip.

The flags are those the module is held to: C++17, no exceptions.
"""

from __future__ import annotations

import atexit
import ctypes
import os
import shutil
import subprocess
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SRC = ROOT / "src" / "viz_roi"
NATIVE = Path(__file__).resolve().parent / "native"

FLAGS = ["-std=c++17", "-O2", "-Wall", "-Wextra", "-fno-exceptions", "-shared", "-fPIC"]


class NoCompiler(RuntimeError):
    pass


def compiler() -> str | None:
    """The C++ compiler: $CXX if set, else the first of c++, g++, clang++ on PATH."""
    candidates = [os.environ["CXX"]] if os.environ.get("CXX") else ["c++", "g++", "clang++"]
    for name in candidates:
        path = shutil.which(name)
        if path:
            return path
    return None


_cache: dict[tuple[tuple[str, ...], str, tuple[str, ...]], ctypes.CDLL] = {}
_tmpdir: str | None = None


def _workdir() -> str:
    global _tmpdir
    if _tmpdir is None:
        _tmpdir = tempfile.mkdtemp(prefix="viz_roi_native_")
        atexit.register(shutil.rmtree, _tmpdir, True)
    return _tmpdir


def load(
    sources: list[str], shim: str, directory: str | None = None, defines: tuple[str, ...] = ()
) -> ctypes.CDLL:
    """The library built from ``src/viz_roi/<sources>`` and ``tests/native/<shim>``,
    with the preprocessor macros ``defines`` set.

    With ``directory``, the library is built there, or loaded from there when
    an earlier call (say, in a parent process) built it; the caller removes
    the directory.  Otherwise a temporary directory of this process is used.
    """
    key = (tuple(sources), shim, tuple(defines))
    lib = _cache.get(key)
    if lib is not None:
        return lib
    name = "_".join([Path(shim).stem, *(Path(s).stem for s in sources), *defines]) + ".so"
    out = Path(directory or _workdir()) / name
    if directory is not None and out.exists():
        lib = _cache[key] = ctypes.CDLL(str(out))
        return lib
    cxx = compiler()
    if cxx is None:
        raise NoCompiler("no C++ compiler on PATH")
    tmp = out.with_suffix(f".{os.getpid()}.tmp")
    cmd = [cxx, *FLAGS, *(f"-D{d}" for d in defines), f"-I{SRC}", *(str(SRC / s) for s in sources), str(NATIVE / shim), "-o", str(tmp)]
    proc = subprocess.run(cmd, capture_output=True, text=True)
    if proc.returncode != 0:
        raise RuntimeError(f"compiling {shim} failed:\n{' '.join(cmd)}\n{proc.stderr}")
    tmp.replace(out)
    lib = ctypes.CDLL(str(out))
    _cache[key] = lib
    return lib
