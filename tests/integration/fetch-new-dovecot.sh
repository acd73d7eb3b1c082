#!/usr/bin/env bash
# dev/fetch-new-mail.sh against the private Dovecot: the first run retrieves every message of
# alice's mailbox, the second none, and after one unique-id is forgotten exactly that message.
#   fetch-new-dovecot.sh AUTOMATE STATEFILE CORPUS_DIR
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
automate=$1 state=$2 corpus=$3
read -r dir port _ <"$state"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
seen=$work/seen
fetch() {
    AUTOMATE=$automate MIRVO_USER=alice MIRVO_PASSWORD=${password:-secret} MIRVO_PORT=$port \
        bash "$root/dev/fetch-new-mail.sh" "$seen" >"$work/out" 2>"$work/summary"
}
fail() { echo "$*"; cat "$work/summary"; head -c 4000 "$work/out"; exit 1; }
# The header lines the corpus expects, in mailbox order (the generated messages last).
expected_headers() {
    local name
    while IFS= read -r name; do
        if [[ $name == *" (generated)" ]]; then
            head -n 1 "$dir/${name% (generated)}.expected"
        elif [[ -n $name ]]; then
            head -n 1 "$corpus/${name%.eml}.expected"
        fi
    done <"$corpus/ORDER" | sed 's/^/Pop3Mail1_/'
}
messages=$(grep -c . "$corpus/ORDER")

fetch || fail "first run failed"
grep '^Pop3Mail1_MailMessageHeader(' "$work/out" >"$work/headers" || true
diff -u <(expected_headers) "$work/headers" || fail "first run: not every message, in order"
[[ $(wc -l <"$seen") -eq $messages && $(sort -u "$seen" | wc -l) -eq $messages ]] ||
    fail "first run: $messages distinct unique-ids expected in the seen file"
grep -qx "fetch-new-mail.sh: $messages new of $messages" "$work/summary" || fail "first run: summary"

fetch || fail "second run failed"
[[ ! -s $work/out ]] || fail "second run retrieved mail"
grep -qx "fetch-new-mail.sh: 0 new of $messages" "$work/summary" || fail "second run: summary"

# Forget message 3's unique-id: the next run retrieves that message only.
sed -i 3d "$seen"
fetch || fail "third run failed"
grep '^Pop3Mail1_MailMessageHeader(' "$work/out" >"$work/headers" || true
diff -u <(expected_headers | sed -n 3p) "$work/headers" || fail "third run: not message 3 alone"
[[ $(sort -u "$seen" | wc -l) -eq $messages ]] || fail "third run: seen file incomplete"
# A wrong password: the run stops at the refusal with one line saying why, and nothing else.
cp "$seen" "$work/seen.before"
! password=wrong fetch || fail "wrong password: the run succeeded"
[[ $(grep -c '^fetch-new-mail.sh:' "$work/summary") -eq 1 ]] &&
    grep -q '^fetch-new-mail.sh: login failed: -ERR ' "$work/summary" ||
    fail "wrong password: not one line with the server's refusal"
[[ ! -s $work/out ]] || fail "wrong password: something was retrieved"
cmp -s "$seen" "$work/seen.before" || fail "wrong password: the seen file changed"
echo "fetch-new-mail.sh: all, then none, then the one forgotten, and a refused login"
