#!/usr/bin/env bash
# Builds with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test: unit tests
# with fakes, loopback tests of the socket, and end-to-end tests against a private Dovecot
# that the tests start and stop themselves; then a short run of every fuzz target.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${MIRVO_TEST_BUILD:-$root/build-test}
bash "$root/dev/setup.sh" "$build" -DCMAKE_BUILD_TYPE=Debug -DMIRVO_SANITIZE=ON -DMIRVO_TESTS=ON
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/dev/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build" --output-on-failure -j"${MIRVO_JOBS:-$(nproc)}" --timeout 600

# Every fuzz target for a few seconds (dev/fuzz.sh runs them longer), in a clang build of its own.
MIRVO_FUZZ_BUILD=${MIRVO_FUZZ_BUILD:-$build-fuzz} bash "$root/dev/fuzz.sh" "${MIRVO_FUZZ_SECONDS:-8}"
