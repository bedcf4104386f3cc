#!/usr/bin/env bash
# An arm64 Debian root holding the given packages and everything they depend
# on, unpacked into DIR, for building aarch64 wheels against its headers and
# running their tests under qemu-aarch64 with DIR as the library prefix:
#
#   tools/aarch64_sysroot.sh SUITE DIR PACKAGE...
#   tools/aarch64_sysroot.sh bookworm build/aarch64/bookworm python3.11 libpython3.11-dev libstdc++6
#
# Nothing is installed over this machine: apt runs with a state of its own
# (package lists, cache and an empty status under DIR.apt), so the host's
# sources, architectures and installed packages stay as they are, and every
# package is fetched with `apt-get download` and unpacked with `dpkg -x`.
# SUITE is a Debian suite (bookworm, trixie); the archive is the one this
# machine's apt sources name for Debian itself (DEBIAN_ARCHIVE overrides it),
# signed by debian-archive-keyring. DIR is left as it is when it already
# holds the packages asked for (DIR/.packages).
set -euo pipefail

if (($# < 3)); then
    echo "usage: $0 SUITE DIR PACKAGE..." >&2
    exit 2
fi
suite=$1
root=$2
shift 2
wanted="$suite $* $(sha1sum <"${BASH_SOURCE[0]}" | cut -c1-12)"
if [[ -f "$root/.packages" && "$(cat "$root/.packages")" == "$wanted" ]]; then
    exit 0
fi

state="$root.apt"
rm -rf "$root" "$state"
mkdir -p "$root" "$state/lists/partial" "$state/cache/archives/partial" "$state/debs"
: >"$state/status"
archive=${DEBIAN_ARCHIVE:-$(apt-get indextargets --format '$(REPO_URI) $(LABEL)' 2>/dev/null |
    sed -n 's/^\([^ ]*\) Debian$/\1/p' | head -n1)}
if [[ -z "$archive" ]]; then
    echo "aarch64_sysroot.sh: this machine's apt sources name no Debian archive; set DEBIAN_ARCHIVE" >&2
    exit 1
fi
echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $archive $suite main" >"$state/sources.list"
apt_options=(-o "Dir::Etc::SourceList=$state/sources.list" -o "Dir::Etc::SourceParts=$state/none"
             -o "Dir::State::Lists=$state/lists" -o "Dir::Cache=$state/cache"
             -o "Dir::State::Status=$state/status" -o "Debug::NoLocking=1"
             -o "APT::Architecture=arm64" -o "APT::Architectures::=arm64")
apt-get "${apt_options[@]}" -q update >"$state/update.log" 2>&1 || { cat "$state/update.log"; exit 1; }

# The packages and their dependencies, recursively (one of each set of
# alternatives is enough; apt-cache lists them all, which does no harm).
# Left out: what a Python interpreter never runs (the package tools, the C
# library's development programs, and mailcap's Perl, which mime-support
# brings in).
mapfile -t packages < <(apt-cache "${apt_options[@]}" depends --recurse --no-recommends --no-suggests \
    --no-conflicts --no-breaks --no-replaces --no-enhances "$@" |
    sed -n 's/^\([a-z0-9][a-z0-9+.-]*\)$/\1/p' |
    grep -vxE 'dpkg|tar|install-info|libc-dev-bin|rpcsvc-proto|debconf|perl.*|libperl.*|mailcap|mime-support|base-files' | sort -u)
# Python's mimetypes reads /etc/mime.types.
packages+=(media-types)
(cd "$state/debs" && apt-get "${apt_options[@]}" -q download "${packages[@]}" >"$state/download.log" 2>&1) ||
    { cat "$state/download.log"; exit 1; }
for deb in "$state"/debs/*.deb; do
    dpkg -x "$deb" "$root"
done
# Suites merged into /usr (trixie) ship no /lib: base-files makes the links,
# and the dynamic loader is looked up as /lib/ld-linux-aarch64.so.1.
for dir in bin sbin lib; do
    [[ -e "$root/$dir" || ! -d "$root/usr/$dir" ]] || ln -s "usr/$dir" "$root/$dir"
done
echo "$wanted" >"$root/.packages"
echo "aarch64_sysroot.sh: $suite arm64, ${#packages[@]} packages, $(du -sh "$root" | cut -f1) in $root" >&2
