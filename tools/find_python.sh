# Sourced by the build scripts and CI.
# find_python X.Y: the newest pyenv interpreter of that version, or pythonX.Y
# on PATH (pyenv's shims answer for every version, so each one is asked).
find_python() {
    local version="$1" candidate
    for candidate in $(ls -d "${PYENV_ROOT:-$HOME/.pyenv}"/versions/"$version".*/bin/python 2>/dev/null | sort -V -r) \
        "$(command -v "python$version" || true)"; do
        if [[ -n "$candidate" && -x "$candidate" ]] &&
            "$candidate" -c "import sys; sys.exit(sys.version_info[:2] != tuple(map(int, '$version'.split('.'))))" 2>/dev/null; then
            echo "$candidate"
            return 0
        fi
    done
    return 1
}
