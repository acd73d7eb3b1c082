#!/usr/bin/env bash
# automate.exe and the script host with the tests' own class (Mirvo.TestTicker), registered
# in the build's prefix for the length of the test (machine-wide: Wine 8 looks classes up in
# HKLM only, not in HKCU\Software\Classes).
#   wine_ticker.sh RUN AUTOMATE_EXE MIRVO_SCRIPT_EXE TICKER_DLL CASEDIR
set -uo pipefail
# SPDX-License-Identifier: MIT
run=$1 automate=$2 script=$3 dll=$4 cases=$5
clsid='{6D3A1E52-2B0C-4C8E-9F3A-71E0C2B5A004}'
classes='HKLM\Software\Classes'
work=$(mktemp -d)
reg() { bash "$run" reg "$@" >>"$work/reg.log" 2>&1; }
cleanup() {
    reg delete "$classes\\Mirvo.TestTicker" /f
    reg delete "$classes\\CLSID\\$clsid" /f
    rm -rf "$work"
}
trap cleanup EXIT
reg add "$classes\\Mirvo.TestTicker\\CLSID" /ve /d "$clsid" /f &&
    reg add "$classes\\CLSID\\$clsid\\InprocServer32" /ve /d "Z:${dll//\//\\}" /f &&
    reg add "$classes\\CLSID\\$clsid\\InprocServer32" /v ThreadingModel /d Apartment /f ||
    { echo "registering the test class failed"; cat "$work/reg.log"; exit 1; }
failed=0
# NAME EXIT EXPECTED-OUTPUT-FILE STDERR-MUST-CONTAIN COMMAND...
check() {
    local name=$1 want_status=$2 expected=$3 want_err=$4
    shift 4
    local status=0
    bash "$run" "$@" >"$work/out" 2>"$work/err" </dev/null || status=$?
    local problems=()
    ((status == want_status)) || problems+=("exit status $status, not $want_status")
    diff -u --label expected --label "$name" "$expected" "$work/out" >"$work/diff" ||
        problems+=("unexpected output")
    [[ -z $want_err ]] || grep -qF -- "$want_err" "$work/err" || problems+=("no \"$want_err\" in its errors")
    if ((${#problems[@]})); then
        failed=1
        echo "FAIL $name: ${problems[*]}"
        cat "$work/diff"
        sed 's/^/  stderr: /' "$work/err"
    else
        echo "ok   $name"
    fi
}
printf 'tick 1\n' >"$work/error.expected"
check "automate.exe: events, change notices, save and load" 0 "$cases/ticker-automate.expected" "" \
    "$automate" "$cases/ticker.automate"
check "script host: events call the Subs, by-reference arguments return" 0 \
    "$cases/ticker-vbs.expected" "" "$script" --timeout 20 --object T=Mirvo.TestTicker "$cases/ticker.vbs"
check "script host: an error in an event's Sub names its line" 1 "$work/error.expected" \
    "ticker-error.vbs(6, " "$script" --timeout 20 --object T=Mirvo.TestTicker "$cases/ticker-error.vbs"
exit $failed
