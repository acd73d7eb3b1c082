#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and UndefinedBehaviorSanitizer),
# seeds them from tests/data and runs each one for a while, as many at a time as MIRVO_JOBS
# says (default: all cores).
#
#   dev/fuzz.sh [SECONDS_PER_TARGET [TARGET ...]]    default: 300 seconds, every target
#
# Targets: fuzz_reception fuzz_message fuzz_decode fuzz_variant fuzz_registry fuzz_property_bag
# fuzz_typelib fuzz_window_description. The build goes to $MIRVO_FUZZ_BUILD (default build-fuzz); inputs that found
# new code are kept in BUILD/corpus/TARGET for the next run, and an input that crashes or
# hangs a target is written to BUILD/findings/TARGET/ and ends the script with failure.
# Each target prints one line: its name, the seconds it ran, the inputs it ran, its findings.
# MIRVO_PROGRESS=1 names each build step as it goes.
set -euo pipefail
# SPDX-License-Identifier: MIT
export LC_ALL=C
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${MIRVO_FUZZ_BUILD:-$root/build-fuzz}
usage() { sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "${BASH_SOURCE[0]}"; }
case ${1:-} in
-h | --help) usage; exit 0 ;;
-*) echo "fuzz: unknown option $1 (usage: dev/fuzz.sh [SECONDS [TARGET ...]])" >&2; exit 2 ;;
esac
seconds=${1:-300}
shift || true
[[ $seconds =~ ^[0-9]+$ && $seconds -gt 0 ]] ||
    { echo "fuzz: SECONDS must be a whole number above 0, not '$seconds' (usage: dev/fuzz.sh [SECONDS [TARGET ...]])" >&2; exit 2; }
targets=("$@")
((${#targets[@]})) || targets=(fuzz_reception fuzz_message fuzz_decode fuzz_variant fuzz_registry
                              fuzz_property_bag fuzz_typelib fuzz_window_description)

# clang and its libFuzzer runtime, besides what dev/setup.sh installs.
packages=(clang libclang-rt-14-dev cmake ninja-build qt6-base-dev libgtest-dev zlib1g-dev
          pkg-config libgmime-3.0-dev)
source "$root/dev/packages.sh"
install_missing fuzz "${packages[@]}"

mkdir -p "$build"
log=$build/build.log
build_fuzzers() {
    CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DMIRVO_FUZZ=ON -DMIRVO_TESTS=OFF \
        -DCMAKE_BUILD_TYPE= -DCMAKE_CXX_FLAGS=-O1 &&
        cmake --build "$build" --target fuzzers -- -j"${MIRVO_JOBS:-$(nproc)}"
}
if [[ ${MIRVO_PROGRESS:-0} == 1 ]]; then
    echo "fuzz: building in $build (the whole log goes to $log)" >&2
    build_fuzzers 2>&1 | tee "$log" |
        awk '/^\[[0-9]+\/[0-9]+\]/ { print "fuzz: " $1 " " $NF; fflush() }' >&2 &&
        status=0 || status=$?
else
    build_fuzzers >"$log" 2>&1 && status=0 || status=$?
fi
if ((status != 0)); then
    tail -n 60 "$log" >&2
    echo "fuzz: the build failed; the whole log is in $log" >&2
    exit 1
fi

# Seeds, made afresh from tests/data on every run.
seeds=$build/seeds
bash "$root/dev/fuzz-seeds.sh" "$seeds" "$build/fuzz/fuzz_seeds"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/dev/lsan.supp:print_suppressions=0}
export QT_QPA_PLATFORM=offscreen
# One target: its log, its summary line and its exit status go into its findings folder.
run_target() {
    local t=$1 out=$build/findings/$1.log rc=0 runs took findings
    "$build/fuzz/$t" -max_total_time="$seconds" -max_len=65536 -timeout=20 -rss_limit_mb=2560 \
        -print_final_stats=1 -artifact_prefix="$build/findings/$t/" \
        "$build/corpus/$t" "$seeds/$t" >"$out" 2>&1 || rc=$?
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out" | tail -n 1)
    took=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$out" | tail -n 1)
    findings=$(find "$build/findings/$t" -type f | wc -l)
    echo "$t: ${took:-?} s, ${runs:-?} inputs, $findings findings" >"$build/findings/$t.summary"
    if ((rc == 0 && findings != 0)); then rc=1; fi
    echo "$rc" >"$build/findings/$t.status"
}
jobs=${MIRVO_JOBS:-$(nproc)}
[[ $jobs =~ ^[1-9][0-9]*$ ]] || jobs=1
for t in "${targets[@]}"; do
    [[ -x $build/fuzz/$t ]] || { echo "fuzz: no target $t" >&2; exit 2; }
    rm -rf "$build/findings/$t" "$build/findings/$t.summary" "$build/findings/$t.status"
    mkdir -p "$build/corpus/$t" "$build/findings/$t"
done
running=0
for t in "${targets[@]}"; do
    if ((running >= jobs)); then
        wait -n || true
        running=$((running - 1))
    fi
    run_target "$t" &
    running=$((running + 1))
done
wait || true
status=0
for t in "${targets[@]}"; do
    cat "$build/findings/$t.summary" 2>/dev/null || echo "$t: did not run"
    rc=$(cat "$build/findings/$t.status" 2>/dev/null || echo 1)
    if ((rc != 0)); then
        tail -n 40 "$build/findings/$t.log" >&2
        echo "fuzz: $t failed (exit $rc); the log is $build/findings/$t.log, the inputs are in $build/findings/$t" >&2
        status=1
    fi
done
exit "$status"
