#!/usr/bin/env bash
# Runs dev/fetch-new-mail.automate, the mail store's example, against the private Dovecot
# into a fresh Maildir and compares its transcript with the expected one; the unique ids
# (they carry the mailbox's creation time) and the paths (unique names) are shown as <uid>
# and <path>, and the four messages must be in the Maildir's new/. The messages that arrive
# together are stored together, so where their MessageStored lines fall depends on how the
# server's replies arrive: the transcript is compared without them, and they are checked to
# come once each, in order, each after its own message's events and before CommandComplete.
#   store-example.sh AUTOMATE STATEFILE SCRIPT EXPECTED
set -euo pipefail
# SPDX-License-Identifier: MIT
automate=$1 state=$2 script=$3 expected=$4
read -r _ port _ <"$state"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sed -e "s/@PORT@/$port/" -e "s|@STORE@|$work/Mail/gwen|" "$script" >"$work/script"
status=0
"$automate" "$work/script" >"$work/out" || status=$?
grep -v '^Pop3Mail1_ReceiveMeter(\|^Pop3Mail1_TransferProgress(' "$work/out" |
    sed -E 's/^(Pop3Mail1_MessageStored\([0-9]+), "[^"]*", "([^"]*)"\)$/\1, <uid>, <path>)/' >"$work/events"
grep -v '^Pop3Mail1_MessageStored(' "$expected" >"$work/expected-without"
grep -v '^Pop3Mail1_MessageStored(' "$work/events" >"$work/events-without"
diff -u "$work/expected-without" "$work/events-without" || exit 1
python3 - "$expected" "$work/events" <<'PY' || exit 1
import sys


def stored_after(path):
    """For each MessageStored line: its number and how many messages' events came before it."""
    headers, out, ended = 0, [], False
    for line in open(path):
        if line.startswith("Pop3Mail1_MailMessageHeader("):
            headers += 1
        elif line.startswith("Pop3Mail1_MessageStored("):
            if ended:
                sys.exit("MessageStored after CommandComplete: " + line.strip())
            out.append((int(line.split("(")[1].split(",")[0]), headers))
        elif line.startswith("Pop3Mail1_CommandComplete("):
            ended = True
    return out


want, got = stored_after(sys.argv[1]), stored_after(sys.argv[2])
if [n for n, _ in got] != [n for n, _ in want]:
    sys.exit("MessageStored numbers %s, expected %s" % ([n for n, _ in got], [n for n, _ in want]))
for n, seen in got:
    if seen < n:
        sys.exit("MessageStored(%d) before the events of message %d" % (n, n))
PY
[[ $status -eq 0 ]] || { echo "automate exited $status"; exit 1; }
stored=$(find "$work/Mail/gwen/new" -type f | wc -l)
[[ $stored -eq 4 ]] || { echo "$stored messages in new/"; exit 1; }
grep -o '"[^"]*/new/[^"]*"' "$work/out" | tr -d '"' | while read -r path; do
    [[ -f $path ]] || { echo "MessageStored named $path, which is no file"; exit 1; }
done
echo "transcript matches $(basename "$expected"), four messages in new/"
