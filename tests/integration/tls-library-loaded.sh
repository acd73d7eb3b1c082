#!/usr/bin/env bash
# A plain session never loads the TLS library (loading and starting it costs every session
# milliseconds); a session with STLS does, and upgrades the same connection.
#   tls-library-loaded.sh AUTOMATE STATEFILE
set -euo pipefail
# SPDX-License-Identifier: MIT
automate=$1 state=$2
read -r dir port _ <"$state"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Runs a session with Security $1; its transcript goes to $work/out, the loader's log to
# $work/libs.
session() {
    {
        printf '%s\n' 'create Mirvo.Pop3Mail' 'set User "alice"' 'set Password "secret"' \
            'set PopServer "localhost"' "set PopPort $port" "set Security $1"
        (($1)) && echo "set TrustedCertificates \"$dir/tls/ca.pem\""
        printf '%s\n' 'call PopConnect' 'wait PopMessage 30000' 'call Command 0' \
            'wait PopMessage 30000' 'call CloseConnection'
    } >"$work/script"
    LD_DEBUG=libs "$automate" "$work/script" >"$work/out" 2>"$work/libs"
    grep -q '^Pop3Mail1_PopMessage("STAT", ' "$work/out" ||
        { echo "Security $1: no STAT answer"; cat "$work/out"; exit 1; }
}

session 0
if grep -q 'calling init: .*libssl\.so' "$work/libs"; then
    echo "a plain session loaded the TLS library:"
    grep 'calling init: .*lib\(ssl\|crypto\)' "$work/libs"
    exit 1
fi
session 1
grep -q 'calling init: .*libssl\.so' "$work/libs" ||
    { echo "the STLS session did not load the TLS library (is the check blind?)"; exit 1; }
echo "plain: no TLS library; STLS: loaded, and the session went on"
