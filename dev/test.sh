#!/usr/bin/env bash
# Builds with AddressSanitizer and UndefinedBehaviorSanitizer (the CMake preset asan) and runs
# every test: unit tests with fakes, loopback tests of the socket, end-to-end tests against a
# private Dovecot that the tests start and stop themselves, the window tests and the install
# tests; then a short run of every fuzz target.
#
#   bash dev/test.sh
#
# It names each build step and each test as it goes. MIRVO_TEST_BUILD picks the build folder
# (default: build-test), MIRVO_JOBS the parallel jobs (default: all cores), MIRVO_FUZZ_SECONDS
# how long each fuzz target runs (default 8; 0 skips fuzzing). One area alone, after a run:
#   QT_QPA_PLATFORM=offscreen ctest --test-dir build-test -L dovecot
# (labels: unit, loopback, dovecot, window, install, fuzz, windows).
# Then, unless MIRVO_WINDOWS_TESTS=0, the Windows build: installs mingw-w64, mingw-w64-tools,
# libwine-dev and wine64 when missing, cross-builds the preset windows-x64 (in
# build-windows-x64, or MIRVO_WINDOWS_BUILD) and runs its tests under Wine (label windows).
# wine64 runs 64-bit programs only: the 32-bit build (dev/package-windows.sh) is not run.
set -euo pipefail
# SPDX-License-Identifier: MIT
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
usage() { sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "${BASH_SOURCE[0]}"; }
case ${1:-} in
"") ;;
-h | --help) usage; exit 0 ;;
*) echo "test: unknown argument $1 (it takes none; bash dev/test.sh --help)" >&2; exit 2 ;;
esac
fuzz_seconds=${MIRVO_FUZZ_SECONDS:-8}
[[ $fuzz_seconds =~ ^[0-9]+$ ]] || { echo "test: MIRVO_FUZZ_SECONDS is not a number of seconds" >&2; exit 2; }
build=${MIRVO_TEST_BUILD:-$root/build-test}
jobs=${MIRVO_JOBS:-$(nproc)}
MIRVO_PROGRESS=1 MIRVO_JOBS=$jobs bash "$root/dev/setup.sh" "$build" --preset asan
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/dev/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
echo "test: running the tests in $build, $jobs at a time" >&2
# ctest names each test as it ends: "  12/410 Test  #12: unit.ControlSpine... Passed 0.05 sec".
ctest --test-dir "$build" --output-on-failure -j"$jobs" --timeout 600

# The Windows build under Wine; the Linux build's automate runs the same scripts beside it.
if [[ ${MIRVO_WINDOWS_TESTS:-1} != 0 ]]; then
    # shellcheck source=dev/packages.sh
    source "$root/dev/packages.sh"
    if install_missing test mingw-w64 mingw-w64-tools libwine-dev wine64 libgtest-dev libgmock-dev; then
        windows_build=${MIRVO_WINDOWS_BUILD:-$root/build-windows-x64}
        echo "test: cross-building windows-x64 in $windows_build" >&2
        (cd "$root" && cmake --preset windows-x64 -B "$windows_build" -DMIRVO_LINUX_BUILD="$build")
        cmake --build "$windows_build" -j"$jobs"
        echo "test: running the Windows tests under Wine, $jobs at a time" >&2
        ctest --test-dir "$windows_build" -L windows --output-on-failure -j"$jobs"
    else
        echo "test: the Windows tests are skipped (MIRVO_WINDOWS_TESTS=0 skips them quietly)" >&2
    fi
fi

if ((fuzz_seconds == 0)); then
    echo "test: fuzzing skipped (MIRVO_FUZZ_SECONDS=0)" >&2
    exit 0
fi
# Every fuzz target for a few seconds (dev/fuzz.sh runs them longer), in a clang build of its own.
echo "test: building the fuzz targets, then running each for $fuzz_seconds s" >&2
MIRVO_PROGRESS=1 MIRVO_FUZZ_BUILD=${MIRVO_FUZZ_BUILD:-$build-fuzz} \
    bash "$root/dev/fuzz.sh" "$fuzz_seconds"
