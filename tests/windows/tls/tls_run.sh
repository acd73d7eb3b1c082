#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the Schannel tests (tls_tests.exe) under Wine: makes the certificates, starts the TLS
# servers on loopback, runs the program in a private Wine prefix, and ends what it started.
# Usage: tls_run.sh TLS_TESTS_EXE WORKDIR [gtest arguments...]
set -euo pipefail
exe=$1 work=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
command -v wine >/dev/null 2>&1 || { echo "wine not installed: skipped"; exit 77; }
command -v openssl >/dev/null 2>&1 || { echo "openssl not installed" >&2; exit 1; }

mkdir -p "$work"
certs=$work/certs
bash "$here/tls_certs.sh" "$certs"

# A prefix of its own, with its own wine server, unless the build shares one (MIRVO_WINEPREFIX,
# whose wine server is then left running for the tests after this one).
own_prefix=1
if [[ -n ${MIRVO_WINEPREFIX:-} ]]; then
    export WINEPREFIX=$MIRVO_WINEPREFIX
    own_prefix=0
else
    export WINEPREFIX=$work/wineprefix
fi
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export DISPLAY=  # headless: nothing here opens a window

peer=
cleanup() {
    local status=$?
    if [[ -n $peer ]]; then
        kill "$peer" 2>/dev/null || true
        wait "$peer" 2>/dev/null || true
    fi
    ((own_prefix)) && { wineserver -k 2>/dev/null || true; }
    exit "$status"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

rm -f "$certs/ports"
python3 "$here/tls_peer.py" "$certs" "$certs/ports" &
peer=$!
for _ in $(seq 100); do
    [[ -s $certs/ports ]] && break
    kill -0 "$peer" 2>/dev/null || { echo "tls_peer.py ended early" >&2; exit 1; }
    sleep 0.1
done
[[ -s $certs/ports ]] || { echo "tls_peer.py did not start" >&2; exit 1; }

# One wine server for the run; a fresh prefix is made on its first start (about a minute).
mkdir -p "$WINEPREFIX"
if ((own_prefix)); then
    wineserver -p </dev/null >/dev/null 2>&1 || true  # one may be running already
fi
export MIRVO_TLS_DIR="Z:${certs}"
# Bounded here too, so that a hung program still lets the servers be ended.
timeout 200 wine "$exe" "$@"
