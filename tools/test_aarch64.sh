#!/usr/bin/env bash
# Installs an aarch64 wheel (tools/build_aarch64.sh) with its aarch64
# dependencies and runs the test suite against it under qemu user-mode
# emulation, on an x86-64 Linux machine, without binfmt_misc and without
# installing anything arm64 over this machine:
#
#   tools/test_aarch64.sh WHEEL [PYTEST ARGS...]
#   tools/test_aarch64.sh WHEEL --python ARGS...    # the emulated interpreter with ARGS instead,
#                                                   # e.g. tools/scan_fuzz.py --shapes 100000
#
#   - the interpreter is Debian's arm64 build of the wheel's Python (cp311:
#     bookworm's python3.11, cp313: trixie's python3.13), unpacked with its
#     libraries into an arm64 root by tools/aarch64_sysroot.sh and run by
#     qemu-aarch64-static (Debian's qemu-user-static, installed when missing
#     and run as root) with that root as its library prefix;
#   - the wheel, its requirements and its test extra come from the package
#     index as aarch64 wheels only (pip install --target, manylinux_2_28
#     and older), so nothing is built from source;
#   - `sys.executable` is a small script that starts the same interpreter
#     under qemu (qemu's -0 names it argv[0]), so the tests' child
#     interpreters run emulated too; this machine's own programs (fc-match,
#     the C++ compiler) run natively, as the kernel starts them;
#   - VIZ_ROI_EMULATOR=qemu-aarch64 tells the tests that they run under
#     emulation: the few that measure what the emulator distorts (a
#     process's resident memory) skip, saying so.
#
# CXX=aarch64-linux-gnu-g++ (when installed) lets the tests that build the
# module's C++ sources alone (the scan conversion, the kernels, hypot's
# versions) build them for aarch64 and load them in the emulated process.
# The tests run from the repository root with src/ off sys.path.
# Environment: AARCH64_ROOTS (default build/aarch64/roots), SITE (the
# emulated virtual environment's directory, default a temporary one,
# removed at the end; one that holds the same installation is used again),
# PIP_EXTRA (more requirements, e.g. "pillow==10.2.0").
set -euo pipefail

if (($# < 1)); then
    echo "usage: $0 WHEEL [PYTEST ARGS...]" >&2
    exit 2
fi
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
wheel=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
shift
roots=${AARCH64_ROOTS:-$repo/build/aarch64/roots}
export PIP_DISABLE_PIP_VERSION_CHECK=1 PYTHONDONTWRITEBYTECODE=1
unset PYTHONPATH

abi=$(basename "$wheel" .whl | cut -d- -f3)
case "$abi" in
    cp311) suite=bookworm version=3.11 ;;
    cp313) suite=trixie version=3.13 ;;
    *) echo "test_aarch64.sh: no Debian release ships an arm64 interpreter for $abi" >&2; exit 2 ;;
esac
[[ "$(basename "$wheel")" == *aarch64*.whl ]] || { echo "test_aarch64.sh: not an aarch64 wheel: $wheel" >&2; exit 2; }

if ! command -v qemu-aarch64-static >/dev/null; then
    if [[ "$(id -u)" -ne 0 ]] || ! command -v apt-get >/dev/null; then
        echo "test_aarch64.sh: needs qemu-aarch64-static (Debian: apt-get install qemu-user-static)" >&2
        exit 1
    fi
    apt-get update -q >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y -q \
        --no-install-recommends qemu-user-static >/dev/null
fi
# The same root as the build's (the same packages), made once.
root="$roots/$suite"
"$repo/tools/aarch64_sysroot.sh" "$suite" "$root" "python$version" "libpython$version-dev" libstdc++6

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
venv=${SITE:-$scratch/venv}
site="$venv/lib/python$version/site-packages"
# A SITE that already holds this wheel with the same extra requirements is used as it is.
installed="$(sha256sum "$wheel" | cut -c1-16) $root ${PIP_EXTRA:-}"
if [[ -f "$venv/.installed" && "$(cat "$venv/.installed")" == "$installed" ]]; then
    reuse=1
else
    reuse=0
    rm -rf "$venv"
    mkdir -p "$site" "$venv/bin"
fi

# A virtual environment of the emulated interpreter, laid out by hand (its
# interpreter is the script below): pyvenv.cfg names the interpreter's home
# as the emulated process sees it (qemu finds /usr/bin in the root), so the
# packages sit in the environment's site-packages, as a user's do.
python="$venv/bin/python$version"
if ((!reuse)); then
    printf 'home = /usr/bin\ninclude-system-site-packages = false\n' >"$venv/pyvenv.cfg"
    printf '#!/bin/sh\nexec qemu-aarch64-static -L "%s" -0 "$0" "%s" "$@"\n' "$root" "$root/usr/bin/python$version" >"$python"
    chmod +x "$python"
    ln -s "python$version" "$venv/bin/python"
    ln -s "python$version" "$venv/bin/python3"

    # The wheel with its requirements and test extra, for the target.
    # shellcheck disable=SC2086  # PIP_EXTRA is words
    python3 -m pip install -q --target "$site" --only-binary=:all: --implementation cp \
        --python-version "$version" --abi "$abi" --abi abi3 --abi none \
        --platform manylinux_2_28_aarch64 --platform manylinux2014_aarch64 --platform linux_aarch64 \
        "$wheel[test]" pytest-xdist ${PIP_EXTRA:-} >"$scratch/pip.log" 2>&1 || { cat "$scratch/pip.log"; exit 1; }
    echo "$installed" >"$venv/.installed"
fi

export VIZ_ROI_EMULATOR=qemu-aarch64 PYTHONHASHSEED=0
if [[ -z "${CXX:-}" ]] && command -v aarch64-linux-gnu-g++ >/dev/null; then
    export CXX=aarch64-linux-gnu-g++
fi

cd "$repo"
echo "=== $(basename "$wheel") under qemu: $("$python" -c 'import platform, sys; print(sys.version.split()[0], platform.machine())') ==="
"$python" - "$venv" <<'EOF'
import pathlib, platform, sys
import numpy, cv2, PIL, av
import qelbo_sdk.visualize.viz_roi as viz_roi
from qelbo_sdk.visualize import drawing_route
where = pathlib.Path(viz_roi.__file__).resolve()
if pathlib.Path(sys.argv[1]).resolve() not in where.parents or platform.machine() != "aarch64":
    sys.exit(f"test_aarch64.sh: the module comes from {where} on {platform.machine()}")
print(f"{where.name} | numpy {numpy.__version__} | opencv {cv2.__version__} | pillow {PIL.__version__} | av {av.__version__}")
print(drawing_route(numpy.zeros((4, 4, 3), numpy.uint8)))
EOF
if [[ "${1:-}" == --python ]]; then
    shift
    "$python" "$@"
else
    "$python" -m pytest -p no:cacheprovider "$@"
fi
