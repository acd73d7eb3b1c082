#!/usr/bin/env bash
# Builds the Debian packages (Release, installed under /usr) and prints their paths:
#
#   dev/package.sh [BUILD_DIR]     (default: build-deb)
#
# BUILD_DIR/packages/ then holds mirvo_VERSION_ARCH.deb (the control, the framework, the tools)
# and mirvo-dev_VERSION_ARCH.deb (headers, CMake package, pkg-config file, example).
set -euo pipefail
# SPDX-License-Identifier: MIT
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
usage() { sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "${BASH_SOURCE[0]}"; }
case ${1:-} in
-h | --help) usage; exit 0 ;;
-*) echo "package: unknown option $1 (usage: dev/package.sh [BUILD_DIR])" >&2; exit 2 ;;
esac
(($# <= 1)) || { echo "package: one BUILD_DIR at most, not: $*" >&2; exit 2; }
build=$(realpath -m "${1:-$root/build-deb}")
# cpack reads the binaries' dependencies with dpkg-shlibdeps, which needs file.
MIRVO_EXTRA_PACKAGES="dpkg-dev file" bash "$root/dev/setup.sh" "$build" -DCMAKE_BUILD_TYPE=Release -DMIRVO_TESTS=OFF \
    -DCMAKE_INSTALL_PREFIX=/usr
rm -rf "$build/packages"
if ! (cd "$build" && cpack -B "$build/packages") >"$build/package.log" 2>&1; then
    tail -n 40 "$build/package.log" >&2
    echo "package: cpack failed; the whole log is in $build/package.log" >&2
    exit 1
fi
ls "$build"/packages/*.deb
