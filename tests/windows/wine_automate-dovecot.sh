#!/usr/bin/env bash
# Runs one automate script against the private Dovecot with automate.exe under Wine and, when a
# Linux build is named, with its automate too: both transcripts must equal the expected one
# (the Linux tests' own) and each other. ReceiveMeter and TransferProgress lines are left out
# as the Linux test leaves them out (their counts depend on how the bytes arrive), and so is
# the APOP timestamp of a traced greeting.
#   wine_automate-dovecot.sh RUN AUTOMATE_EXE STATEFILE SCRIPT EXPECTED [LINUX_BUILD]
# RUN is the build's Wine runner (BUILD/wine/run.sh); LINUX_BUILD a Linux build folder with
# bin/automate and its registry.
set -euo pipefail
# SPDX-License-Identifier: MIT
run=$1 exe=$2 state=$3 script=$4 expected=$5 linux=${6:-}
read -r dir port tlsport <"$state"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The CA's file by its Unix path: Wine maps it to drive Z:, so one script serves both builds.
sed -e "s/@PORT@/$port/" -e "s/@TLSPORT@/${tlsport:-0}/" -e "s|@CA@|$dir/tls/ca.pem|" \
    "$script" >"$work/script"
filter() {
    grep -v '^Pop3Mail1_ReceiveMeter(\|^Pop3Mail1_TransferProgress(' "$1" |
        sed -E 's/^(Pop3Mail1_ProtocolTrace\(0, "\+OK .*) <[^<>@ ]+@[^<> ]+>"\)$/\1")/'
}
check() {  # NAME TRANSCRIPT STATUS
    local name=$1 out=$2 status=$3
    if grep -q '_MailMessageHeader(' "$expected" && ! grep -q '^Pop3Mail1_ReceiveMeter(' "$out"; then
        echo "$name: no ReceiveMeter event"
        cat "$out"
        return 1
    fi
    filter "$out" >"$out.events"
    diff -u --label expected --label "$name" "$expected" "$out.events" || return 1
    [[ $status -eq 0 ]] || { echo "$name exited $status"; return 1; }
}
failed=0
status=0
bash "$run" "$exe" "$work/script" >"$work/windows" 2>"$work/windows.err" || status=$?
if ! check automate.exe "$work/windows" "$status"; then
    failed=1
    sed 's/^/automate.exe stderr: /' "$work/windows.err"
fi
if [[ -n $linux ]]; then
    status=0
    AUTOMATION_REGISTRY=$linux/registry QT_QPA_PLATFORM=offscreen \
        "$linux/bin/automate" "$work/script" >"$work/linux" 2>/dev/null || status=$?
    check automate "$work/linux" "$status" || failed=1
    # Both in full, ReceiveMeter lines aside.
    diff -u --label automate --label automate.exe "$work/linux.events" "$work/windows.events" || failed=1
fi
((failed == 0)) || exit 1
echo "transcript matches $(basename "$expected")${linux:+, as does the Linux automate}"
