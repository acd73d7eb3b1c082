#!/usr/bin/env bash
# Installs the Debian packages the project needs (only those missing) and builds it.
#
#   dev/setup.sh BUILD_DIR [CMAKE_OPTION ...]
#
# Building also registers libmirvo.so in BUILD_DIR/registry. MIRVO_EXTRA_PACKAGES names more
# packages a caller needs; MIRVO_PROGRESS=1 shows the build's progress instead of keeping
# quiet until it ends.
set -euo pipefail
export LC_ALL=C
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:?usage: dev/setup.sh BUILD_DIR [CMAKE_OPTION ...]}
shift

packages=(cmake ninja-build g++ pkg-config qt6-base-dev libgtest-dev libgmock-dev libgmime-3.0-dev
          libbenchmark-dev dovecot-pop3d zlib1g-dev dpkg-dev file openssl python3)
read -r -a extra <<<"${MIRVO_EXTRA_PACKAGES:-}"
packages+=("${extra[@]}")
source "$root/dev/packages.sh"
install_missing setup "${packages[@]}"

mkdir -p "$build"
log=$build/build.log
configure_and_build() {
    cmake -S "$root" -B "$build" -G Ninja "$@" && cmake --build "$build" -- -j"${MIRVO_JOBS:-$(nproc)}"
}
if [[ ${MIRVO_PROGRESS:-0} == 1 ]]; then
    echo "setup: building in $build (the whole log goes to $log)" >&2
    # One line per build step: "[12/150] client/.../FrmLumaret.cpp.o".
    configure_and_build "$@" 2>&1 | tee "$log" |
        awk '/^\[[0-9]+\/[0-9]+\]/ { print "setup: " $1 " " $NF; fflush() }' >&2 &&
        status=0 || status=$?
else
    configure_and_build "$@" >"$log" 2>&1 && status=0 || status=$?
fi
if ((status != 0)); then
    tail -n 60 "$log" >&2
    echo "setup: the build failed; the whole log is in $log" >&2
    exit 1
fi
echo "setup: built in $build" >&2
