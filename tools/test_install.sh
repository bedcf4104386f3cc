#!/usr/bin/env bash
# Installs a built distribution into a fresh virtual environment, as a user
# would, and runs the test suite against the installed copy:
#
#   tools/test_install.sh PYTHON DIST [PYTEST ARGS...]
#
#   - a wheel is installed and tested with no compiler on PATH (gcc, g++,
#     cc, c++, clang and the like are left out of it) and CC/CXX pointing at
#     nothing, so nothing can be built from source;
#   - an sdist is built by pip with the compiler that is there;
#   - OPENCV=full runs the README's lines for installing next to the full
#     opencv-python (the full OpenCV and the package's other requirements,
#     then the package without its dependencies) as written, and checks that
#     cv2 is still the full OpenCV, with its windows (cv2.imshow), and that
#     the qelbo-viz-roi command runs.
#
# The tests run from the repository root with PYTHONPATH unset, so they
# import the installed package (src/ is never on sys.path).
# Environment: VENV (default: a new temporary directory, removed at the end),
# OPENCV=headless|full (default headless).
set -euo pipefail

if (( $# < 2 )); then
    echo "usage: $0 PYTHON DIST [PYTEST ARGS...]" >&2
    exit 2
fi
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
python=$1
distfile=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
shift 2
opencv=${OPENCV:-headless}
export PIP_DISABLE_PIP_VERSION_CHECK=1 PYTHONDONTWRITEBYTECODE=1
unset PYTHONPATH

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
venv=${VENV:-$scratch/venv}
rm -rf "$venv"
"$python" -m venv "$venv"
vpy=$venv/bin/python
"$vpy" -m pip install -q --upgrade pip

# hide_compilers: PATH becomes the venv's bin and a directory of links to
# every other program on PATH but the compilers; CC and CXX name nothing.
hide_compilers() {
    local shadow="$scratch/bin" dir entry name
    local -a dirs
    mkdir -p "$shadow"
    IFS=: read -r -a dirs <<<"$PATH"
    for dir in "${dirs[@]}"; do
        [[ -n "$dir" && -d "$dir" && "$dir" != "$venv/bin" ]] || continue
        for entry in "$dir"/*; do
            name=${entry##*/}
            [[ -f "$entry" && -x "$entry" && ! -e "$shadow/$name" ]] || continue
            case "$name" in
                cc | c++ | c89* | c99* | cpp | cpp-* | *-cpp | *-cpp-* | *gcc* | *g++* | *clang* | *-cc | *-c++ | \
                    nvcc | icc | icpc | icx | icpx | tcc | zig) continue ;;
            esac
            ln -s "$entry" "$shadow/$name"
        done
    done
    export PATH="$venv/bin:$shadow" CC=/nonexistent/cc CXX=/nonexistent/c++
    for name in gcc g++ cc c++ clang clang++; do
        if command -v "$name" >/dev/null; then
            echo "test_install.sh: $name is still on PATH ($(command -v "$name"))" >&2
            exit 1
        fi
    done
}

case "$distfile" in
    *.whl) hide_compilers; how="wheel, no compiler on PATH" ;;
    *.tar.gz) how="sdist, built with $(command -v "${CXX:-c++}" || echo 'no compiler')" ;;
    *) echo "test_install.sh: not a wheel or an sdist: $distfile" >&2; exit 2 ;;
esac
echo "=== install $(basename "$distfile") ($how; $("$vpy" --version); OpenCV: $opencv) ==="

if [[ "$opencv" == full ]]; then
    # The README's commands for installing next to the full OpenCV, as written
    # there, with this venv's python for "python" and the file for the
    # wheel's name.
    "$vpy" - "$repo/README.md" "$distfile" <<'EOF'
import re, shlex, subprocess, sys
readme, distfile = open(sys.argv[1], encoding="utf-8").read(), sys.argv[2]
block = re.search(r"<!-- full-opencv: begin[^>]*-->\n(.*?)<!-- full-opencv: end -->", readme, re.S)
if not block:
    sys.exit("test_install.sh: README.md has no full-opencv block")
commands = [shlex.split(line) for line in block[1].splitlines() if line.strip()]
if not commands or any(line[:4] != ["python", "-m", "pip", "install"] for line in commands):
    sys.exit(f"test_install.sh: the README's full-opencv block is not all pip install lines: {commands}")
wheel_name = re.compile(r"qelbo_sdk_viz_roi-\S+\.whl")
for line in commands:
    args = [distfile if wheel_name.fullmatch(a) else a for a in line[1:]]
    print("+ python", shlex.join(args), flush=True)
    subprocess.run([sys.executable, *args, "-q"], check=True)
EOF
else
    "$vpy" -m pip install -q "$distfile"
fi
# The installed command runs with what was installed (its progress bar is tqdm's).
if ! "$venv/bin/qelbo-viz-roi" --help >/dev/null; then
    echo "test_install.sh: qelbo-viz-roi --help fails after the install" >&2
    exit 1
fi
# The test extra, from the installed package's metadata (installing
# "DIST[test]" would bring opencv-python-headless back).
mapfile -t test_requirements < <("$vpy" -c '
import importlib.metadata as md, re
for req in md.requires("qelbo-sdk-viz-roi") or []:
    spec, _, marker = req.partition(";")
    if re.search(r"extra\s*==\s*.test.", marker):
        print(spec.strip())')
"$vpy" -m pip install -q "${test_requirements[@]}"

cd "$repo"
"$vpy" - "$venv" "$opencv" <<'EOF'
import importlib.metadata as md, pathlib, sys
import numpy, cv2, PIL
import qelbo_sdk.visualize
import qelbo_sdk.visualize.viz_roi as viz_roi

venv, opencv = pathlib.Path(sys.argv[1]).resolve(), sys.argv[2]
where = pathlib.Path(viz_roi.__file__).resolve()
if venv not in where.parents:
    sys.exit(f"test_install.sh: qelbo_sdk.visualize.viz_roi comes from {where}, not from {venv}")
print(f"qelbo_sdk.visualize {qelbo_sdk.visualize.__version__} from {where.parent}")
print(f"numpy {numpy.__version__} | opencv {cv2.__version__} | pillow {PIL.__version__}")
if opencv == "full":
    installed = {d.metadata["Name"].lower() for d in md.distributions()}
    gui = next((line.split(":", 1)[1].strip() for line in cv2.getBuildInformation().splitlines()
                if line.strip().startswith("GUI:")), "")
    if "opencv-python-headless" in installed or "opencv-python" not in installed:
        sys.exit(f"test_install.sh: expected opencv-python alone, found {sorted(n for n in installed if 'opencv' in n)}")
    if not callable(getattr(cv2, "imshow", None)) or gui in ("", "NONE"):
        sys.exit(f"test_install.sh: cv2 is not the full OpenCV (imshow: {hasattr(cv2, 'imshow')}, GUI: {gui!r})")
    print(f"cv2.imshow defined, GUI: {gui}")
EOF
"$vpy" -m pytest -p no:cacheprovider "$@"
