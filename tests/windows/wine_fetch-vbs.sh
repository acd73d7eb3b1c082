#!/usr/bin/env bash
# The VBScript example against the private Dovecot: alice's message 2 through the script host,
# with the control's events calling the script's Subs.
#   wine_fetch-vbs.sh RUN MIRVO_SCRIPT_EXE STATEFILE FETCH_VBS EXPECTED
set -euo pipefail
# SPDX-License-Identifier: MIT
run=$1 exe=$2 state=$3 script=$4 expected=$5
read -r _ port _ <"$state"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
MIRVO_PASSWORD=secret bash "$run" "$exe" --timeout 30 --object Mail=Mirvo.Pop3Mail \
    "$script" 127.0.0.1 "$port" alice 2 >"$work/out" 2>"$work/err" || status=$?
if ! diff -u "$expected" "$work/out"; then
    sed 's/^/stderr: /' "$work/err"
    exit 1
fi
[[ $status -eq 0 ]] || { echo "mirvo-script exited $status"; cat "$work/err"; exit 1; }
echo "fetch.vbs printed what was expected"
