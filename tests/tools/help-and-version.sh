#!/usr/bin/env bash
# Every script the README shows and every tool answers --help with its usage and status 0,
# names an unknown argument with status 2, and the tools answer --version with the project's.
#   help-and-version.sh SOURCE VERSION AUTOMATE REGCTL SKARVEL
set -uo pipefail
# SPDX-License-Identifier: MIT
src=$1 version=$2
declare -A tool=([automate]=$3 [regctl]=$4 [skarvel]=$5)
export QT_QPA_PLATFORM=offscreen
cd "$src" || exit 1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# name | command | words its help must hold | arguments that are wrong for it
cases=(
    "demo.sh|bash dev/demo.sh|dev/demo.sh --automate|--bogus"
    "dovecot.sh|bash dev/dovecot.sh|dev/dovecot.sh start|--bogus"
    "fetch-new-mail.sh|bash dev/fetch-new-mail.sh|MAILDIR|--bogus"
    "fresh-root-check.sh|bash dev/fresh-root-check.sh|PACKAGES_DIR|--bogus"
    "fuzz.sh|bash dev/fuzz.sh|SECONDS_PER_TARGET|--bogus"
    "memory-limits.sh|bash dev/memory-limits.sh|dev/memory-limits.sh|--bogus"
    "package.sh|bash dev/package.sh|BUILD_DIR|--bogus"
    "packages.sh|bash dev/packages.sh|install_missing|--bogus"
    "setup.sh|bash dev/setup.sh|BUILD_DIR|--bogus"
    "test.sh|bash dev/test.sh|MIRVO_FUZZ_SECONDS|--bogus"
    "xoauth2-example.sh|bash dev/xoauth2-example.sh|dev/xoauth2-example.sh|--bogus"
    "pop3-peer.py|python3 dev/pop3-peer.py|port_file|--bogus port script"
    "generate.sh|bash tests/data/mail/generate.sh|OUTDIR|--bogus"
    "compare.sh|bash bench/compare.sh|--runs|--bogus"
    "mailboxes.py|python3 bench/mailboxes.py|--scale|--bogus out"
    "poplib_client.py|python3 bench/poplib_client.py|--dump|--bogus h 1 u p"
    "automate|${tool[automate]}|usage: automate|--bogus"
    "regctl|${tool[regctl]}|usage: regctl|--bogus"
    "skarvel|${tool[skarvel]}|usage: skarvel|--bogus"
)
for entry in "${cases[@]}"; do
    IFS='|' read -r name command words wrong <<<"$entry"
    read -r -a cmd <<<"$command"
    read -r -a bad <<<"$wrong"
    out=$(timeout 60 "${cmd[@]}" --help 2>/dev/null)
    status=$?
    ((status == 0)) || fail "$name --help: status $status"
    [[ $out == *"$words"* ]] || fail "$name --help does not show \"$words\": ${out:0:200}"
    err=$(timeout 60 "${cmd[@]}" "${bad[@]}" 2>&1 >/dev/null)
    status=$?
    ((status == 2)) || fail "$name ${bad[*]}: status $status, not 2"
    [[ $err == *"${bad[0]}"* ]] || fail "$name ${bad[*]}: the error does not name ${bad[0]}: ${err:0:200}"
done

for name in automate regctl skarvel; do
    out=$("${tool[$name]}" --version 2>/dev/null)
    status=$?
    ((status == 0)) || fail "$name --version: status $status"
    [[ $out == "$name (Mirvo) $version" ]] || fail "$name --version printed \"$out\""
done
((failures == 0)) && echo "every script and tool answered --help, a wrong argument and --version"
((failures == 0))
