#!/usr/bin/env bash
# Runs automate inside the root ROOT as a user with an empty home and no overrides, so the
# control can only come from the system registry: logs in to the private Dovecot on PORT as
# alice, asks STAT and closes. Fails unless the login and a STAT with messages show.
#   root-session.sh ROOT PORT
set -euo pipefail
# SPDX-License-Identifier: MIT
root=$1 port=$2
fail() { echo "FAIL: $*"; exit 1; }
mkdir -p "$root/tmp/home"
printf '%s\n' 'create Mirvo.Pop3Mail' 'set User "alice"' 'set Password "secret"' \
    'set PopServer "127.0.0.1"' "set PopPort $port" 'call PopConnect' \
    'wait PopMessage 10000' 'call Command 0' 'wait PopMessage 10000' 'call CloseConnection' \
    >"$root/tmp/session.automate"
status=0
out=$(chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/tmp/home \
    automate /tmp/session.automate) || status=$?
echo "$out"
((status == 0)) || fail "automate exited $status"
grep -qx 'Pop3Mail1_PopMessage("Connected ", -1, -1)' <<<"$out" || fail "no login"
grep -q '^Pop3Mail1_PopMessage("STAT", [1-9][0-9]*, [0-9]*)$' <<<"$out" || fail "no STAT"
[[ ! -e $root/tmp/home/.local ]] || fail "the user registry was written"
