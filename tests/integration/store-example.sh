#!/usr/bin/env bash
# Runs dev/fetch-new-mail.automate, the mail store's example, against the private Dovecot
# into a fresh Maildir and compares its transcript with the expected one; the unique ids
# (they carry the mailbox's creation time) and the paths (unique names) are shown as <uid>
# and <path>, and the four messages must be in the Maildir's new/.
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
diff -u "$expected" "$work/events" || exit 1
[[ $status -eq 0 ]] || { echo "automate exited $status"; exit 1; }
stored=$(find "$work/Mail/gwen/new" -type f | wc -l)
[[ $stored -eq 4 ]] || { echo "$stored messages in new/"; exit 1; }
grep -o '"[^"]*/new/[^"]*"' "$work/out" | tr -d '"' | while read -r path; do
    [[ -f $path ]] || { echo "MessageStored named $path, which is no file"; exit 1; }
done
echo "transcript matches $(basename "$expected"), four messages in new/"
