#!/usr/bin/env bash
# dev/fetch-new-mail.sh against the private Dovecot: the first run stores every message of
# alice's mailbox in a Maildir, the second none, a message deleted from the Maildir by its
# reader is not fetched again, and a wrong password stops the script at once.
#   fetch-new-dovecot.sh AUTOMATE STATEFILE CORPUS_DIR
set -euo pipefail
# SPDX-License-Identifier: MIT
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
automate=$1 state=$2 corpus=$3
read -r _ port _ <"$state"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
maildir=$work/Mail/inbox
fetch() {
    AUTOMATE=$automate MIRVO_USER=alice MIRVO_PASSWORD=${password:-secret} MIRVO_PORT=$port \
        bash "$root/dev/fetch-new-mail.sh" "$maildir" >"$work/out" 2>"$work/summary"
}
fail() { echo "$*"; cat "$work/summary"; head -c 4000 "$work/out"; exit 1; }
messages=$(grep -c . "$corpus/ORDER")
stored() { find "$maildir/new" "$maildir/cur" -type f | wc -l; }

fetch || fail "first run failed"
grep -qx "fetch-new-mail.sh: $messages new stored in $maildir" "$work/summary" || fail "first run: summary"
[[ $(grep -c '^Pop3Mail1_MessageStored(' "$work/out") -eq $messages ]] || fail "first run: MessageStored"
[[ $(stored) -eq $messages ]] || fail "first run: $(stored) files in the Maildir"
# Stored as the server keeps it: the corpus file, byte for byte.
plain=$(md5sum <"$corpus/01-plain.eml" | cut -d' ' -f1)
find "$maildir/new" -type f -exec md5sum {} + >"$work/sums"
grep -q "^$plain " "$work/sums" || fail "first run: 01-plain not stored as it is"

fetch || fail "second run failed"
grep -qx "fetch-new-mail.sh: 0 new stored in $maildir" "$work/summary" || fail "second run: summary"
grep -q '^Pop3Mail1_MailMessageHeader(' "$work/out" && fail "second run retrieved mail"

# A reader moves one message to cur/ and deletes another: neither comes back.
find "$maildir/new" -type f | sort >"$work/files"
first=$(sed -n 1p "$work/files")
mv "$first" "$maildir/cur/$(basename "$first"):2,S"
rm "$(sed -n 2p "$work/files")"
fetch || fail "third run failed"
grep -qx "fetch-new-mail.sh: 0 new stored in $maildir" "$work/summary" || fail "third run: summary"

password=wrong
fetch && fail "a wrong password: the script succeeded"
grep -q '^fetch-new-mail.sh: login failed: Pop3Mail1_Error("-ERR' "$work/summary" || fail "a wrong password: summary"
[[ $(grep -c "^fetch-new-mail.sh:" "$work/summary") -eq 1 ]] || fail "a wrong password: more than one summary"
echo "fetch-new-mail.sh: all, then none, then none after the reader's changes; a bad login stops it"
