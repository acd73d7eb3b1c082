#!/usr/bin/env bash
# The private Wine prefix of a Windows build's tests.
#   wine_prefix.sh start PREFIX WINE WINESERVER
# initialises PREFIX once (wineboot -i; the null display driver, so windows and message-only
# windows work without a display), then starts its wineserver persistent and lets the
# prefix's services come up, so that no test pays for them.
#   wine_prefix.sh stop PREFIX WINE WINESERVER
# ends that wineserver and every Wine process of the prefix (wineserver -k).
# Wine's own output goes to PREFIX.log, shown when a step fails.
set -euo pipefail
# SPDX-License-Identifier: MIT
cmd=${1:?usage: wine_prefix.sh start|stop PREFIX WINE WINESERVER}
prefix=${2:?} wine=${3:?} wineserver=${4:?}
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
log=$prefix.log
fail() {
    echo "wine_prefix: $1 (log follows)" >&2
    tail -n 40 "$log" >&2 || true
    exit 1
}
case $cmd in
start)
    mkdir -p "$(dirname "$prefix")"
    : >"$log"
    if [[ ! -f $prefix/system.reg ]]; then
        rm -rf "$prefix"
        timeout 180 "$wine" wineboot -i </dev/null >>"$log" 2>&1 || fail "wineboot -i failed"
        timeout 60 "$wine" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f \
            </dev/null >>"$log" 2>&1 || fail "setting the null display driver failed"
        # The prefix's services started with no display driver at all; they start again below.
        "$wineserver" -k </dev/null >>"$log" 2>&1 || true
        timeout 20 "$wineserver" -w </dev/null >>"$log" 2>&1 || true
    fi
    # Persistent: it stays between the tests instead of ending with each program. setsid and
    # no inherited descriptors: ctest waits for every holder of its pipe.
    # A server the prefix already has (a run that was cut short) is kept.
    setsid "$wineserver" -p </dev/null >>"$log" 2>&1 || true
    # The prefix's services (and COM's, which a first CoCreateInstance would wait for) now.
    timeout 60 "$wine" wineboot </dev/null >>"$log" 2>&1 || fail "the prefix does not start"
    timeout 60 "$wine" cmd /c exit </dev/null >>"$log" 2>&1 || fail "the prefix does not run programs"
    echo "wine prefix $prefix ready"
    ;;
stop)
    [[ -d $prefix ]] || exit 0
    "$wineserver" -k </dev/null >>"$log" 2>&1 || true
    # Until it has gone, at most 20 s.
    timeout 20 "$wineserver" -w </dev/null >>"$log" 2>&1 || true
    echo "wine prefix $prefix stopped"
    ;;
*)
    echo "usage: wine_prefix.sh start|stop PREFIX WINE WINESERVER" >&2
    exit 2
    ;;
esac
