#!/usr/bin/env bash
# The script host on its own, under Wine: the Host object, exit statuses, script errors with
# their line, the time-out, objects that cannot be created and usage errors.
#   wine_scripthost.sh RUN MIRVO_SCRIPT_EXE CASEDIR
set -uo pipefail
# SPDX-License-Identifier: MIT
run=$1 exe=$2 cases=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
# NAME | EXIT | STDOUT ('\n' between lines) | STDERR must contain | ARGS...
check() {
    local name=$1 want_status=$2 want_out=$3 want_err=$4
    shift 4
    local status=0
    MIRVO_SCRIPTHOST_TEST="set here" bash "$run" "$exe" "$@" >"$work/out" 2>"$work/err" </dev/null || status=$?
    local problems=()
    ((status == want_status)) || problems+=("exit status $status, not $want_status")
    [[ "$(cat "$work/out")" == "$(printf '%b' "$want_out")" ]] || problems+=("unexpected output")
    [[ -z $want_err ]] || grep -qF -- "$want_err" "$work/err" || problems+=("no \"$want_err\" in its errors")
    if ((${#problems[@]})); then
        failed=1
        echo "FAIL $name: ${problems[*]}"
        sed 's/^/  stdout: /' "$work/out"
        sed 's/^/  stderr: /' "$work/err"
    else
        echo "ok   $name"
    fi
}
check "Host object, CreateObject, Quit with a code" 7 \
    'items 1 v\narguments 2 first second word\nenvironment set here []\ntext grüße ✓' "" \
    "$cases/host-object.vbs" first "second word"
check "Quit inside a Sub ends the whole script" 4 'leaving' "" "$cases/quit-in-sub.vbs"
check "a runtime error names its line and ends the script" 1 'before' \
    "runtime-error.vbs(3, " "$cases/runtime-error.vbs"
check "a syntax error names its line; nothing runs" 1 '' \
    "syntax-error.vbs(2, " "$cases/syntax-error.vbs"
check "no Quit: the time-out ends it" 3 'waiting for a Quit that never comes' \
    "no Host.Quit within 1 s" --timeout 1 "$cases/no-quit.vbs"
check "an object that cannot be created" 1 '' \
    "cannot create Thing as No.Such.Class" --object Thing=No.Such.Class "$cases/no-quit.vbs"
check "--object without a ProgID" 2 '' "--object takes NAME=PROGID" --object Thing "$cases/no-quit.vbs"
check "no script" 2 '' "no SCRIPT"
check "a script that does not exist" 2 '' "cannot open" "$cases/absent.vbs"
exit $failed
