#!/usr/bin/env bash
# Kills automate (SIGKILL) at every step of a FetchNewMessages that matters, each in a run of
# its own, then fetches again to completion, and checks the store and the server each time.
#
#   store-crash.sh AUTOMATE STATEFILE CRASHLIB USER PASSWORD LEAVE CORPUS [REPORT]
#
# USER's mailbox on the private Dovecot is rebuilt before every run from four corpus messages;
# the store starts each run with a journal that remembers one unique id the server no longer
# lists, so the journal's rewrite is among the steps. LEAVE is LeaveOnServer (True or False).
# CRASHLIB (crash_at.c) counts the steps: each write, flush and rename in the store and each
# send to the server. After a crash: no message twice in the store, and every message not in
# the store still on the server. After the fetch that follows: every message in the store
# exactly once, byte for byte, tmp/ empty, and the server holding all of them (LEAVE True) or
# none (LEAVE False). REPORT, when given, receives the number of crash points exercised.
set -euo pipefail
# SPDX-License-Identifier: MIT
automate=$1 state=$2 crashlib=$3 user=$4 password=$5 leave=$6 corpus=$7 report=${8:-}
read -r dir port _ <"$state"
mailbox=$dir/home/$user/Maildir
messages=(01-plain 02-multipart 03-dotstuffed 08-empty-body)
work=$(mktemp -d /tmp/mirvo-crash.XXXX)
trap 'rm -rf "$work"' EXIT

for m in "${messages[@]}"; do md5sum <"$corpus/$m.eml" | cut -d' ' -f1; done | sort >"$work/originals"

fail() {
    echo "store-crash.sh ($user, LeaveOnServer $leave): $*"
    for f in "$work"/out "$work"/steps; do
        [[ -f $f ]] && { echo "--- $f"; tail -n 40 "$f"; }
    done
    exit 1
}

# A fresh mailbox under file names no earlier run used, so a server process still finishing
# an earlier session cannot touch it.
reset_server() {
    rm -rf "$mailbox"
    mkdir -p "$mailbox/cur" "$mailbox/new" "$mailbox/tmp"
    local n=0 m
    for m in "${messages[@]}"; do
        n=$((n + 1))
        cp "$corpus/$m.eml" "$mailbox/cur/$((1733000000 + n)).M${n}P$1.crash:2,"
    done
    chown -R 65534:65534 "$mailbox"
}

# A store whose journal remembers one unique id the server does not list.
reset_store() {
    rm -rf "$work/store"
    mkdir -p "$work/store/cur" "$work/store/new" "$work/store/tmp"
    store=$(cd "$work/store" && pwd -P)
    # "gone" in hex; ":" of the account escaped as in the journal's name.
    local account="$user@127.0.0.1%3A$port"
    printf 'mirvo-journal 1 %s\nS 676f6e65 1.M1P1R1.h,U=676f6e65,A=0\n' "$account" \
        >"$store/mirvo-$account.journal"
    printf 'c' >"$store/mirvo-$account.lock"
}

script() {
    cat <<EOF
create Mirvo.Pop3Mail
set User "$user"
set Password "$password"
set PopServer "127.0.0.1"
set PopPort $port
set MailStore "$store"
set LeaveOnServer $leave
call PopConnect
wait PopMessage|Error 30000
call FetchNewMessages
wait CommandComplete 60000
EOF
}

# Runs a fetch, killed at step $1 (0: never); the exit status is automate's.
fetch() {
    script >"$work/script"
    rm -f "$work/steps"
    local rc=0
    # In a subshell of its own, whose note of the kill goes nowhere. Leaks are the unit tests'
    # business: here every run would pay for the check at its exit.
    (
        env LD_PRELOAD="$crashlib" MIRVO_CRASH_AT="$1" MIRVO_CRASH_DIR="$store" \
            MIRVO_CRASH_LOG="$work/steps" \
            ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0:detect_leaks=0" \
            "$automate" "$work/script" >"$work/out" 2>&1
    ) 2>/dev/null || rc=$?
    return $rc
}

stored_sums() {
    find "$store/new" "$store/cur" -type f -exec md5sum {} + | cut -d' ' -f1 | sort
}
server_sums() {
    find "$mailbox/new" "$mailbox/cur" -type f -exec md5sum {} + | cut -d' ' -f1 | sort
}

# After a crash: nothing twice, nothing foreign, and what is not stored is still on the server.
check_after_crash() {
    stored_sums >"$work/stored"
    [[ -z $(uniq -d "$work/stored") ]] || fail "crash at step $1: a message stored twice"
    [[ -z $(comm -23 "$work/stored" "$work/originals") ]] || fail "crash at step $1: a stored file is no server message"
    server_sums >"$work/server"
    local missing
    missing=$(comm -23 "$work/originals" "$work/stored" | comm -23 - "$work/server")
    [[ -z $missing ]] || fail "crash at step $1: a message neither stored nor on the server"
}

check_complete() {
    grep -q '^Pop3Mail1_CommandComplete(11, 0)$' "$work/out" || fail "$1: the fetch did not end with CommandComplete(11, 0)"
    stored_sums >"$work/stored"
    diff -u "$work/originals" "$work/stored" >/dev/null || fail "$1: the store does not hold every message exactly once"
    [[ -z $(ls -A "$store/tmp") ]] || fail "$1: tmp/ is not empty"
    # The journal holds what the server listed at the fetch's start: all of it when messages
    # stay there; with deletions, what an interrupted fetch left on the server.
    local records
    records=$(grep -c '^S ' "$store"/mirvo-*.journal || true)
    if [[ $leave == True ]]; then
        ((records == ${#messages[@]})) || fail "$1: the journal holds $records records"
    else
        ((records <= ${#messages[@]})) || fail "$1: the journal holds $records records"
    fi
    [[ -z $(grep '^S ' "$store"/mirvo-*.journal | cut -d' ' -f2 | sort | uniq -d) ]] ||
        fail "$1: the journal holds an id twice"
    local on_server
    on_server=$(server_sums | wc -l)
    if [[ $leave == True ]]; then
        ((on_server == ${#messages[@]})) || fail "$1: $on_server messages left on the server"
    else
        ((on_server == 0)) || fail "$1: $on_server messages left on the server"
    fi
}

# Counting run: how many steps a whole fetch takes.
reset_server 0
reset_store
fetch 0 || fail "the counting run failed"
check_complete "counting run"
total=$(wc -l <"$work/steps")
((total > 0)) || fail "no steps counted: is $crashlib loaded?"

crashes=0
for ((n = 1; n <= total; n++)); do
    reset_server "$n"
    reset_store
    rc=0
    fetch "$n" || rc=$?
    if ((rc == 137)); then
        crashes=$((crashes + 1))
        check_after_crash "$n"
    elif ((rc == 0)); then
        # The steps of a run may come out a few fewer (two sends joined, say).
        check_complete "step $n never reached"
        continue
    else
        fail "crash at step $n: automate exited $rc"
    fi
    fetch 0 || fail "the fetch after a crash at step $n failed"
    check_complete "after a crash at step $n"
done
((crashes >= total - 2)) || fail "only $crashes of $total steps crashed"
echo "store-crash.sh: $user, LeaveOnServer $leave: $crashes crash points, each followed by a complete fetch"
[[ -z $report ]] || echo "$crashes" >"$report"
