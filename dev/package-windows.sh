#!/usr/bin/env bash
# Builds the control and its tools for Windows (the CMake presets windows-x64 and windows-x86,
# cross-built with mingw-w64) and packs each into dist/mirvo-VERSION-windows-ARCH.zip:
# mirvo.dll, automate.exe, mirvo-script.exe, README-windows.txt (registration with regsvr32,
# threading) and the examples fetch.vbs and host.cpp.
#
#   bash dev/package-windows.sh [ARCH ...]      ARCH: x64, x86 (default: both)
#
# Installs what it needs when missing (mingw-w64, mingw-w64-tools, libwine-dev, zip).
# MIRVO_JOBS sets the parallel build jobs (default: all cores).
set -euo pipefail
# SPDX-License-Identifier: MIT
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
usage() { sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "${BASH_SOURCE[0]}"; }
archs=()
for a in "$@"; do
    case $a in
    -h | --help) usage; exit 0 ;;
    x64 | x86) archs+=("$a") ;;
    *) echo "package-windows: unknown architecture $a (x64 or x86)" >&2; exit 2 ;;
    esac
done
((${#archs[@]})) || archs=(x64 x86)
# shellcheck source=dev/packages.sh
source "$root/dev/packages.sh"
install_missing package-windows mingw-w64 mingw-w64-tools libwine-dev zip
version=$(sed -n 's/^project(Mirvo VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
[[ -n $version ]] || { echo "package-windows: no version in CMakeLists.txt" >&2; exit 1; }
jobs=${MIRVO_JOBS:-$(nproc)}
mkdir -p "$root/dist"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One file of the build, wherever the build puts it.
built() {
    local found
    found=$(find "$1" -name "$2" -type f -not -path '*/CMakeFiles/*' | head -n 1)
    [[ -n $found ]] || { echo "package-windows: the build in $1 made no $2" >&2; exit 1; }
    echo "$found"
}

for arch in "${archs[@]}"; do
    build=$root/build-windows-$arch
    echo "package-windows: building windows-$arch in $build" >&2
    if [[ -f $root/dev/windows-build.sh ]]; then
        MIRVO_JOBS=$jobs bash "$root/dev/windows-build.sh" "$arch"
    else
        cmake --preset "windows-$arch" >&2
        cmake --build "$build" -j "$jobs" >&2
    fi
    name=mirvo-$version-windows-$arch
    stage=$work/$name
    mkdir -p "$stage/examples"
    for f in mirvo.dll automate.exe mirvo-script.exe; do cp "$(built "$build" "$f")" "$stage/"; done
    cp "$root/examples/windows/fetch.vbs" "$root/examples/windows/host.cpp" "$stage/examples/"
    # Text files with Windows line ends.
    sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e 's/$/\r/' \
        "$root/examples/windows/README-windows.txt" >"$stage/README-windows.txt"
    sed -i 's/$/\r/' "$stage/examples/fetch.vbs" "$stage/examples/host.cpp"
    zip="$root/dist/$name.zip"
    rm -f "$zip"
    (cd "$work" && zip -q -r -X "$zip" "$name")
    echo "package-windows: $zip" >&2
    unzip -l "$zip" >&2
done
