#!/usr/bin/env bash
# Retrieves the messages of a POP3 mailbox that no earlier run has retrieved, and leaves all
# of them on the server. The unique-ids (UIDL) of the messages retrieved are kept in SEEN_FILE,
# one a line; a message counts as seen once the server has sent all of it.
#
#   MIRVO_USER=alice MIRVO_PASSWORD=secret MIRVO_PORT=110 dev/fetch-new-mail.sh SEEN_FILE
#
# MIRVO_SERVER defaults to 127.0.0.1 and MIRVO_PORT to 110. The password is read from the
# environment so that it never shows in a process list. automate comes from the build tree
# of dev/demo.sh (build/) unless AUTOMATE and AUTOMATION_REGISTRY name others. Writes what
# automate reports of each retrieval to standard output and a summary to standard error;
# exits 1 when a step failed. A refused login ends the run at once with one line saying why.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
usage() { sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "${BASH_SOURCE[0]}"; }
case ${1:-} in
-h | --help) usage; exit 0 ;;
"") echo "fetch-new-mail.sh: no SEEN_FILE (usage: fetch-new-mail.sh SEEN_FILE)" >&2; exit 2 ;;
-*) echo "fetch-new-mail.sh: unknown option $1 (usage: fetch-new-mail.sh SEEN_FILE)" >&2; exit 2 ;;
esac
(($# == 1)) || { echo "fetch-new-mail.sh: one SEEN_FILE only, not: $*" >&2; exit 2; }
seen=$1
automate=${AUTOMATE:-$root/build/bin/automate}
export AUTOMATION_REGISTRY=${AUTOMATION_REGISTRY:-$root/build/registry}
user=${MIRVO_USER:?set MIRVO_USER}
password=${MIRVO_PASSWORD:?set MIRVO_PASSWORD}
server=${MIRVO_SERVER:-127.0.0.1}
port=${MIRVO_PORT:-110}
[[ $port =~ ^[0-9]+$ ]] || { echo "fetch-new-mail.sh: MIRVO_PORT is not a number" >&2; exit 2; }
touch "$seen"

# A String literal of automate: backslash and double quote escaped. Line breaks could start
# a command of their own, so they are refused.
literal() {
    [[ $1 != *[$'\r\n']* ]] || { echo "fetch-new-mail.sh: line break in a value" >&2; exit 2; }
    local s=${1//\\/\\\\}
    printf '"%s"' "${s//\"/\\\"}"
}

# One automate session for the whole run, so message numbers and unique-ids stay matched.
coproc AUTO { "$automate"; }
to=${AUTO[1]}
from=${AUTO[0]}
auto_pid=$AUTO_PID  # bash forgets AUTO_PID once the coprocess has ended
say() { printf '%s\n' "$@" >&"$to"; }

# Sends the commands, then reads automate's lines up to the answer to a `get`, which comes
# after everything the commands before it printed. The lines are left in `reply`.
ask() {
    say "$@" "get PopPort"
    reply=()
    local line
    while IFS= read -r -t 120 line <&"$from"; do
        [[ $line == "Pop3Mail1.PopPort = "* ]] && return 0
        reply+=("$line")
        [[ $line == error:* || $line == timeout* ]] && failed=1
    done
    echo "fetch-new-mail.sh: automate stopped answering" >&2
    exit 1
}
failed=0

ask "create Mirvo.Pop3Mail" "set User $(literal "$user")" "set Password $(literal "$password")" \
    "set PopServer $(literal "$server")" "set PopPort $port" "call PopConnect" \
    "wait PopMessage|Error 30000"
if [[ " ${reply[*]} " != *'Pop3Mail1_PopMessage("Connected ", -1, -1)'* ]]; then
    # A refused login (or a server that cannot be reached) ends the run at once, in one line.
    why="no answer within 30 s"
    for line in "${reply[@]}"; do
        [[ $line =~ ^Pop3Mail1_Error\(\"(.*)\"\)$ ]] && { why=${BASH_REMATCH[1]%\\r\\n}; break; }
    done
    exec {to}>&-
    wait "$auto_pid" || true
    echo "fetch-new-mail.sh: login failed: $why" >&2
    exit 1
fi

# CommandComplete comes after everything a command raises, so each wait ends with its command.
ask "call Command 5" "wait CommandComplete 30000"
[[ " ${reply[*]} " == *" Pop3Mail1_CommandComplete(5, 0) "* ]] ||
    { printf '%s\n' "${reply[@]}" >&2; exit 1; }
count=0
new=()
for line in "${reply[@]}"; do
    if [[ $line =~ ^Pop3Mail1_MessageUid\(([0-9]+),\ \"(.*)\"\)$ ]]; then
        count=$((count + 1))
        grep -qxF -- "${BASH_REMATCH[2]}" "$seen" || new+=("${BASH_REMATCH[1]} ${BASH_REMATCH[2]}")
    fi
done

got=0
for entry in "${new[@]}"; do
    number=${entry%% *}
    uid=${entry#* }
    ask "call Command 1 $number" "wait CommandComplete 60000"
    printf '%s\n' "${reply[@]}" |
        grep -v '^Pop3Mail1_ReceiveMeter(\|^Pop3Mail1_TransferProgress(\|^Pop3Mail1.Command = \|^Pop3Mail1_CommandComplete(' || true
    # A message gone since the listing ends with an Error and another outcome.
    if [[ " ${reply[*]} " == *" Pop3Mail1_CommandComplete(1, 0) "* ]]; then
        printf '%s\n' "$uid" >>"$seen"
        got=$((got + 1))
    else
        failed=1
    fi
done

say "call CloseConnection"
exec {to}>&-
wait "$auto_pid" || true
echo "fetch-new-mail.sh: $got new of $count" >&2
((got == ${#new[@]})) || echo "fetch-new-mail.sh: $((${#new[@]} - got)) could not be retrieved" >&2
exit "$failed"
