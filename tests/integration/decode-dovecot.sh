#!/usr/bin/env bash
# The decoding example (dev/decode-attachments.automate) against the private Dovecot: the demo
# mailbox's second message retrieved with DecodeMessages and an AttachmentFolder. The whole
# transcript is compared (the folder written $FOLDER, ReceiveMeter and TransferProgress left out), and each saved
# file with the attachment as Python's email package decodes it from the message.
#   decode-dovecot.sh AUTOMATE STATEFILE EXPECTED
set -euo pipefail
# SPDX-License-Identifier: MIT
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
automate=$1 state=$2 expected=$3
read -r _ port _ <"$state"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
folder=$work/attachments
mkdir "$folder"
sed -e "s/@PORT@/$port/" -e "s/@PASSWORD@/demo4tests/" -e "s|@FOLDER@|$folder|" \
    "$root/dev/decode-attachments.automate" >"$work/script"
status=0
"$automate" "$work/script" >"$work/out" || status=$?
grep -v '^Pop3Mail1_ReceiveMeter(\|^Pop3Mail1_TransferProgress(' "$work/out" | sed "s|$folder|\$FOLDER|g" >"$work/events"
diff -u "$expected" "$work/events"
[[ $status -eq 0 ]] || { echo "automate exited $status"; exit 1; }
python3 - "$root/dev/demo-mail/02-trip-notes.eml" "$folder" <<'PY'
import email, email.policy, os, stat, sys
message, folder = sys.argv[1], sys.argv[2]
# The message as the server sends it: CR LF line ends.
raw = open(message, "rb").read().replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
parsed = email.message_from_bytes(raw, policy=email.policy.default)
want = {p.get_filename(): p.get_payload(decode=True) for p in parsed.iter_attachments()}
got = sorted(os.listdir(folder))
if got != sorted(want):
    sys.exit(f"saved {got}, expected {sorted(want)}")
for name, data in want.items():
    path = os.path.join(folder, name)
    if open(path, "rb").read() != data:
        sys.exit(f"{name}: the saved bytes differ from the attachment")
    if stat.S_IMODE(os.lstat(path).st_mode) != 0o600:
        sys.exit(f"{name}: mode {oct(os.lstat(path).st_mode)}")
print(f"saved {', '.join(got)} byte for byte")
PY
