#!/usr/bin/env bash
# Installs what the Windows cross build needs (only what is missing) and builds it.
#
#   dev/windows-build.sh ARCH [CMAKE_OPTION ...]
#
# ARCH is x64 or x86: the preset windows-x64 or windows-x86, built in build-windows-x64 or
# build-windows-x86 of the source tree (mingw-w64's -posix compilers, the runtime linked in
# statically). The packages: mingw-w64, mingw-w64-tools (widl), libwine-dev (the .idl files),
# wine64 (the tests run under it), CMake, Ninja and GoogleTest's sources. Run the tests after
# with `ctest --test-dir build-windows-x64 -L windows`. Quiet unless the build fails;
# MIRVO_PROGRESS=1 shows each step, MIRVO_JOBS sets the parallel jobs.
set -euo pipefail
# SPDX-License-Identifier: MIT
export LC_ALL=C
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
usage() { sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "${BASH_SOURCE[0]}"; }
case ${1:-} in
-h | --help) usage; exit 0 ;;
x64 | x86) arch=$1 ;;
"") echo "windows-build: no ARCH (x64 or x86)" >&2; exit 2 ;;
*) echo "windows-build: unknown ARCH $1 (x64 or x86)" >&2; exit 2 ;;
esac
shift

source "$root/dev/packages.sh"
install_missing windows-build cmake ninja-build mingw-w64 mingw-w64-tools libwine-dev wine64 \
    libgtest-dev libgmock-dev

preset=windows-$arch
build=$root/build-$preset
mkdir -p "$build"
log=$build/build.log
configure_and_build() {
    (cd "$root" && cmake --preset "$preset" "$@") &&
        cmake --build "$build" -- -j"${MIRVO_JOBS:-$(nproc)}"
}
if [[ ${MIRVO_PROGRESS:-0} == 1 ]]; then
    echo "windows-build: configuring and building $preset (the whole log goes to $log)" >&2
    configure_and_build "$@" 2>&1 | tee "$log" |
        awk '/^\[[0-9]+\/[0-9]+\]/ { print "windows-build: " $1 " " $NF; fflush() }' >&2 &&
        status=0 || status=$?
else
    configure_and_build "$@" >"$log" 2>&1 && status=0 || status=$?
fi
if ((status != 0)); then
    tail -n 60 "$log" >&2
    echo "windows-build: the build failed; the whole log is in $log" >&2
    exit 1
fi
echo "windows-build: built $preset in $build" >&2
