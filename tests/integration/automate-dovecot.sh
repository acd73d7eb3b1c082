#!/usr/bin/env bash
# Runs an automate script against the private Dovecot and compares its whole transcript with
# the expected one; ReceiveMeter and TransferProgress lines are left out of the comparison
# (their counts depend on how the bytes arrive), but a transcript that retrieves a message
# must have at least one ReceiveMeter.
#   automate-dovecot.sh AUTOMATE STATEFILE SCRIPT EXPECTED [PROXYSTATEFILE]
# With the proxies' state file, @SOCKSPORT@, @SOCKSAUTHPORT@ and @HTTPPORT@ are filled in too.
set -euo pipefail
# SPDX-License-Identifier: MIT
automate=$1 state=$2 script=$3 expected=$4 proxystate=${5:-}
read -r dir port tlsport <"$state"
socks=0 socksauth=0 http=0
[[ -z $proxystate ]] || read -r _ socks socksauth http <"$proxystate"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sed -e "s/@PORT@/$port/" -e "s/@TLSPORT@/${tlsport:-0}/" -e "s|@CA@|$dir/tls/ca.pem|" \
    -e "s/@SOCKSPORT@/$socks/" -e "s/@SOCKSAUTHPORT@/$socksauth/" -e "s/@HTTPPORT@/$http/" \
    "$script" >"$work/script"
status=0
"$automate" "$work/script" >"$work/out" || status=$?
if grep -q '_MailMessageHeader(' "$expected" && ! grep -q '^Pop3Mail1_ReceiveMeter(' "$work/out"; then
    echo "no ReceiveMeter event"
    cat "$work/out"
    exit 1
fi
# The APOP timestamp in Dovecot's greeting is new in every session: a traced greeting is
# compared without it.
grep -v '^Pop3Mail1_ReceiveMeter(\|^Pop3Mail1_TransferProgress(' "$work/out" |
    sed -E 's/^(Pop3Mail1_ProtocolTrace\(0, "\+OK .*) <[^<>@ ]+@[^<> ]+>"\)$/\1")/' >"$work/events"
if ! diff -u "$expected" "$work/events"; then
    exit 1
fi
[[ $status -eq 0 ]] || { echo "automate exited $status"; exit 1; }
echo "transcript matches $(basename "$expected")"
