#!/usr/bin/env bash
# Installs the Debian packages the project needs (only those missing) and builds it.
#
#   dev/setup.sh BUILD_DIR [CMAKE_OPTION ...]
#
# Building also registers libmirvo.so in BUILD_DIR/registry.
set -euo pipefail
export LC_ALL=C
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:?usage: dev/setup.sh BUILD_DIR [CMAKE_OPTION ...]}
shift

packages=(cmake ninja-build g++ pkg-config qt6-base-dev libgtest-dev libgmock-dev
          libbenchmark-dev dovecot-pop3d zlib1g-dev dpkg-dev file)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
    echo "setup: installing ${missing[*]}" >&2
    # Keep packages from starting system services (Dovecot on the public POP3 ports).
    policy=/usr/sbin/policy-rc.d
    made_policy=0
    if [[ ! -e $policy ]]; then
        printf '#!/bin/sh\nexit 101\n' >"$policy" && chmod 0755 "$policy" && made_policy=1
    fi
    rc=0
    { DEBIAN_FRONTEND=noninteractive apt-get update -qq &&
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"; } >&2 || rc=$?
    ((made_policy)) && rm -f "$policy"
    ((rc == 0)) || { echo "setup: apt-get failed ($rc)" >&2; exit "$rc"; }
fi

mkdir -p "$build"
log=$build/build.log
if ! { cmake -S "$root" -B "$build" -G Ninja "$@" && cmake --build "$build" -- -j"${MIRVO_JOBS:-$(nproc)}"; } >"$log" 2>&1; then
    tail -n 60 "$log" >&2
    echo "setup: the build failed; the whole log is in $log" >&2
    exit 1
fi
echo "setup: built in $build" >&2
