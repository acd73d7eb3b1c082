#!/usr/bin/env bash
# Fetches the new mail of a POP3 mailbox into a Maildir with FetchNewMessages: each message
# arrives there exactly once, however often this runs, and after a crash or a dropped
# connection the next run simply goes on. Messages stay on the server unless --delete is
# given (LeaveOnServer False: each is deleted once it is safely stored).
#
#   MIRVO_USER=alice MIRVO_PASSWORD=secret MIRVO_PORT=110 dev/fetch-new-mail.sh MAILDIR [--delete]
#
# MIRVO_SERVER defaults to 127.0.0.1 and MIRVO_PORT to 110. The password is read from the
# environment so that it never shows in a process list. automate comes from the build tree
# of dev/demo.sh (build/) unless AUTOMATE and AUTOMATION_REGISTRY name others. Writes what
# automate reports of each message to standard output and a one-line summary to standard
# error; exits 1 when the login or the fetch failed.
set -euo pipefail
# SPDX-License-Identifier: MIT
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
usage() { sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "${BASH_SOURCE[0]}"; }
case ${1:-} in
-h | --help) usage; exit 0 ;;
"") echo "fetch-new-mail.sh: no MAILDIR (usage: fetch-new-mail.sh MAILDIR [--delete])" >&2; exit 2 ;;
-*) echo "fetch-new-mail.sh: unknown option $1 (usage: fetch-new-mail.sh MAILDIR [--delete])" >&2; exit 2 ;;
esac
maildir=$1
leave=True
case ${2:-} in
"") ;;
--delete) leave=False ;;
*) echo "fetch-new-mail.sh: unknown argument $2 (usage: fetch-new-mail.sh MAILDIR [--delete])" >&2; exit 2 ;;
esac
(($# <= 2)) || { echo "fetch-new-mail.sh: too many arguments (usage: fetch-new-mail.sh MAILDIR [--delete])" >&2; exit 2; }
automate=${AUTOMATE:-$root/build/bin/automate}
export AUTOMATION_REGISTRY=${AUTOMATION_REGISTRY:-$root/build/registry}
port=${MIRVO_PORT:-110}
[[ $port =~ ^[0-9]+$ ]] || { echo "fetch-new-mail.sh: MIRVO_PORT is not a number" >&2; exit 2; }

# A String literal of automate: backslash and double quote escaped; line breaks refused.
literal() {
    [[ $1 != *[$'\r\n']* ]] || { echo "fetch-new-mail.sh: line break in a value" >&2; exit 2; }
    local s=${1//\\/\\\\}
    printf '"%s"' "${s//\"/\\\"}"
}

# --brief: long texts as their length and checksum; the messages themselves are in MAILDIR.
coproc AUTO { "$automate" --brief; }
to=${AUTO[1]} from=${AUTO[0]} auto_pid=$AUTO_PID
# Sends the commands, then collects automate's lines into `reply` up to the answer to a
# `get`, which comes after everything the commands before it printed.
ask() {
    printf '%s\n' "$@" "get PopPort" >&"$to"
    reply=()
    local line
    while IFS= read -r -t 120 line <&"$from"; do
        [[ $line == "Pop3Mail1.PopPort = "* ]] && return 0
        reply+=("$line")
    done
    echo "fetch-new-mail.sh: automate stopped answering" >&2
    exit 1
}
finish() {
    printf 'call CloseConnection\n' >&"$to" 2>/dev/null || true
    exec {to}>&-
    wait "$auto_pid" || true
    echo "fetch-new-mail.sh: $1" >&2
    exit "$2"
}

ask "create Mirvo.Pop3Mail" "set User $(literal "${MIRVO_USER:?set MIRVO_USER}")" \
    "set Password $(literal "${MIRVO_PASSWORD:?set MIRVO_PASSWORD}")" \
    "set PopServer $(literal "${MIRVO_SERVER:-127.0.0.1}")" "set PopPort $port" \
    "set MailStore $(literal "$maildir")" "set LeaveOnServer $leave" \
    "call PopConnect" "wait PopMessage|Error 30000"
# A refused login stops here, with the server's (or the control's) reason.
if [[ " ${reply[*]} " != *'Pop3Mail1_PopMessage("Connected ", -1, -1)'* ]]; then
    reason="no answer"
    for line in "${reply[@]}"; do
        [[ $line == Pop3Mail1_Error\(* || $line == timeout* ]] && { reason=$line; break; }
    done
    finish "login failed: $reason" 1
fi

ask "call FetchNewMessages" "wait CommandComplete 3600000"
printf '%s\n' "${reply[@]}" | grep -v -e '^Pop3Mail1_ReceiveMeter(' -e '^Pop3Mail1_CommandComplete(' || true
stored=$(printf '%s\n' "${reply[@]}" | grep -c '^Pop3Mail1_MessageStored(' || true)
if [[ " ${reply[*]} " == *" Pop3Mail1_CommandComplete(11, 0) "* ]]; then
    finish "$stored new stored in $maildir" 0
fi
finish "$stored new stored in $maildir, then the fetch failed (run again to go on)" 1
