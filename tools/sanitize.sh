#!/usr/bin/env bash
# Builds viz_roi with AddressSanitizer + UndefinedBehaviorSanitizer into a
# private copy of the package and runs the test suite (or the pytest
# arguments given) against it, with the sanitizer runtimes preloaded into the
# interpreter.  Fails when pytest fails or when any sanitizer report was
# written, also by a subprocess of a test.
#
#   tools/sanitize.sh                          # whole suite, Python 3.10
#   tools/sanitize.sh tests/test_fuzz.py -x    # a subset
#   PYTHON=/work/venvs/py3.11.7/bin/python tools/sanitize.sh
#
# Environment:
#   PYTHON         interpreter (default /work/venvs/py3.10.13/bin/python, else python3)
#   SANITIZE_DIR   build + package copy directory (default build/sanitize-pyXY)
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [[ -z "${PYTHON:-}" ]]; then
    if [[ -x /work/venvs/py3.10.13/bin/python ]]; then
        PYTHON=/work/venvs/py3.10.13/bin/python
    else
        PYTHON=$(command -v python3)
    fi
fi
pyver=$("$PYTHON" -c 'import sys; print("%d%d" % sys.version_info[:2])')
work=${SANITIZE_DIR:-$repo/build/sanitize-py$pyver}
build=$work/cmake
pkg=$work/pkg
reports=$work/reports

# The package's files as a wheel holds them (sources, stubs, typing marker and its data: the regions
# schema, the editor's page), without any extension built in place or bytecode.
rm -rf "$pkg" "$reports"
mkdir -p "$pkg" "$reports"
(cd "$repo/src" &&
    find qelbo_sdk -type f ! -name '*.so' ! -name '*.pyc' ! -path '*/__pycache__/*' -print0 |
    xargs -0 cp --parents -t "$pkg")

generator=()
ninja=$(dirname "$PYTHON")/ninja
if [[ -x "$ninja" ]]; then
    generator=(-G Ninja -DCMAKE_MAKE_PROGRAM="$ninja")
elif command -v ninja >/dev/null; then
    generator=(-G Ninja)
fi
cmake=$(dirname "$PYTHON")/cmake
[[ -x "$cmake" ]] || cmake=cmake

"$cmake" -S "$repo" -B "$build" "${generator[@]}" \
    -DPython_EXECUTABLE="$PYTHON" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVIZ_ROI_SANITIZE=ON \
    -DVIZ_ROI_OUTPUT_DIR="$pkg/qelbo_sdk/visualize" >"$work/configure.log" ||
    { cat "$work/configure.log"; exit 1; }
"$cmake" --build "$build" >"$work/build.log" || { cat "$work/build.log"; exit 1; }

so=$(find "$pkg/qelbo_sdk/visualize" -name 'viz_roi*.so' | head -n 1)
[[ -n "$so" ]] || { echo "sanitize.sh: no extension was built" >&2; exit 1; }

cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
cxx=${cxx:-g++}
preload="$("$cxx" -print-file-name=libasan.so):$("$cxx" -print-file-name=libubsan.so)"

if [[ $# -eq 0 ]]; then
    set -- "$repo/tests"
fi

# PYTHONMALLOC=malloc routes Python objects through malloc, so that ASan
# sees use-after-free and overflows of interpreter objects as well.
# Leak detection is off: the interpreter keeps a great deal alive at exit.
# The preload reaches every subprocess of a test; the editor's browser test
# starts chromedriver and Chromium without it (they are no code of ours, and
# ASan aborts in them).
status=0
(
    cd "$repo"
    export LD_PRELOAD="$preload"
    export PYTHONMALLOC=malloc
    export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:halt_on_error=1:strict_init_order=1:detect_stack_use_after_return=1:log_path=$reports/asan"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan"
    export PYTHONPATH="$pkg"
    export PYTHONDONTWRITEBYTECODE=1
    "$PYTHON" -c 'import qelbo_sdk.visualize.viz_roi as m, sys; sys.stdout.write("sanitized module: %s\n" % m.__file__)'
    exec "$PYTHON" -m pytest -p no:cacheprovider "$@"
) || status=$?

shopt -s nullglob
logs=("$reports"/*)
if (( ${#logs[@]} )); then
    echo "sanitize.sh: sanitizer reports:" >&2
    for log in "${logs[@]}"; do
        echo "==== $log" >&2
        cat "$log" >&2
    done
    exit 1
fi
if (( status != 0 )); then
    echo "sanitize.sh: pytest exited with status $status" >&2
fi
exit "$status"
