#!/usr/bin/env bash
# Run by a user who is not root, the set-up names the packages it misses and the command that
# installs them, in one line, and does nothing else; with every package present it goes on.
#   non-root-setup.sh SOURCE WORK
set -euo pipefail
# SPDX-License-Identifier: MIT
src=$1 work=$2
((EUID == 0)) || { echo "skipped: switching to another user needs root"; exit 77; }
fail() { echo "FAIL: $*"; exit 1; }
rm -rf "$work"
mkdir -p "$work"
chmod 0777 "$work"
as_nobody() {
    setpriv --reuid=65534 --regid=65534 --clear-groups \
        env -i PATH=/usr/bin:/bin HOME="$work" LC_ALL=C "$@"
}
as_nobody test -r "$src/dev/setup.sh" || { echo "skipped: the user nobody cannot read $src"; exit 77; }

status=0
as_nobody MIRVO_EXTRA_PACKAGES="cmake mirvo-no-such-package" \
    bash "$src/dev/setup.sh" "$work/build" -DMIRVO_TESTS=OFF >"$work/out" 2>"$work/err" || status=$?
cat "$work/err"
((status == 1)) || fail "status $status, not 1"
[[ $(<"$work/err") == "setup: missing packages: mirvo-no-such-package; install them with: sudo apt-get install mirvo-no-such-package" ]] ||
    fail "not the one line naming the package and the command"
[[ ! -s $work/out && ! -e $work/build ]] || fail "it went on"

# Every package present: nothing to say, nothing to install.
as_nobody bash -c 'source "$0/dev/packages.sh" && install_missing check cmake bash' "$src" \
    >"$work/out" 2>&1 || fail "with the packages present: $(cat "$work/out")"
[[ ! -s $work/out ]] || fail "with the packages present it said: $(cat "$work/out")"
echo "as nobody: one line names the missing package and the command; present packages pass"
