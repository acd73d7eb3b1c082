#!/usr/bin/env bash
# Installs the Debian packages a build needs (only those missing) and builds it.
#
#   dev/setup.sh BUILD_DIR [CMAKE_OPTION ...]
#
# The packages follow the options: the compiler, CMake, Ninja and Qt always; with the tests
# (on unless -DMIRVO_TESTS=OFF, or the presets release and bench) also GoogleTest, Google
# Benchmark, Dovecot, lintian and the tools the tests run; with -DMIRVO_BENCH=ON Google
# Benchmark and GoogleTest. MIRVO_EXTRA_PACKAGES names more packages a caller needs. Building
# also registers libmirvo.so in BUILD_DIR/registry. MIRVO_PROGRESS=1 shows the build's
# progress instead of keeping quiet until it ends; MIRVO_JOBS sets the parallel jobs.
set -euo pipefail
# SPDX-License-Identifier: MIT
export LC_ALL=C
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
usage() { sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "${BASH_SOURCE[0]}"; }
case ${1:-} in
-h | --help) usage; exit 0 ;;
"") echo "setup: no BUILD_DIR" >&2; sed -n 4p "${BASH_SOURCE[0]}" | sed 's/^# *//' >&2; exit 2 ;;
-*) echo "setup: unknown option $1 (the first argument is BUILD_DIR)" >&2; exit 2 ;;
esac
build=$1
shift

# What the options ask for; later options win, as they do for cmake.
tests=1 bench=0 preset=
for arg in "$@"; do
    case $arg in
    -DMIRVO_TESTS=OFF | -DMIRVO_TESTS:BOOL=OFF) tests=0 ;;
    -DMIRVO_TESTS=ON | -DMIRVO_TESTS:BOOL=ON) tests=1 ;;
    -DMIRVO_BENCH=ON | -DMIRVO_BENCH:BOOL=ON) bench=1 ;;
    -DMIRVO_BENCH=OFF | -DMIRVO_BENCH:BOOL=OFF) bench=0 ;;
    --preset=*) preset=${arg#--preset=} ;;
    --preset) preset=next ;;
    *) [[ $preset == next ]] && preset=$arg ;;
    esac
done
case $preset in
release) tests=0 ;;
bench) tests=0 bench=1 ;;
esac

packages=(cmake ninja-build g++ pkg-config qt6-base-dev libssl-dev libgmime-3.0-dev)
((tests)) && packages+=(libgtest-dev libgmock-dev libbenchmark-dev dovecot-pop3d openssl python3
                        dpkg-dev file lintian dante-server tinyproxy)
((bench)) && packages+=(libbenchmark-dev libgtest-dev)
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
    echo "setup: configuring and building in $build (the whole log goes to $log)" >&2
    # One line per build step: "[12/150] client/.../FrmLumaret.cpp.o".
    configure_and_build "$@" 2>&1 | tee "$log" |
        awk '/^\[[0-9]+\/[0-9]+\]/ { print "setup: " $1 " " $NF; fflush() }
             /^-- (Configuring|Generating) done/ { print "setup: " substr($0, 4); fflush() }' >&2 &&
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
