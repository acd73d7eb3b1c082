#!/usr/bin/env bash
# Installs the Debian packages into a throwaway root (a copy-on-write overlay of this machine,
# in a private mount namespace, so nothing on the machine changes), then, inside that root:
# the control is registered in /usr/share/automation/registry; automate, with an empty home
# and no overrides, finds it there and logs in to a private Dovecot; the example mirvo-dev
# ships builds against /usr and fetches a message; removing the packages unregisters it, and
# purging them removes the registry left empty.
# Exit 77 (skipped) where no overlay can be mounted.
#   debian-root.sh SOURCE PACKAGES_DIR WORK
set -euo pipefail
# SPDX-License-Identifier: MIT
src=$1 debs=$2 work=$3
rm -rf "$work"
mkdir -p "$work"/{upper,scratch,root}
state=$work/dovecot.state
trap 'bash "$src/tests/integration/dovecot-fixture.sh" stop "$state"' EXIT

if ! unshare --mount true 2>/dev/null; then
    echo "skipped: no private mount namespace here"
    exit 77
fi
bash "$src/tests/integration/dovecot-fixture.sh" start "$state"
read -r _ port _ <"$state"

export src work debs port
unshare --mount --propagation private bash -euo pipefail -c '
root=$work/root
fail() { echo "FAIL: $*"; exit 1; }
if ! mount -t overlay overlay -o "lowerdir=/,upperdir=$work/upper,workdir=$work/scratch" "$root"
then
    echo "skipped: cannot mount an overlay root here"
    exit 77
fi
mount --bind /dev "$root/dev"
mount -t proc proc "$root/proc"
mkdir -p "$root/debs" "$root/tmp/home"
cp "$debs"/*.deb "$root/debs/"
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/tmp/home "$@"; }

# Should this machine have them installed already, the root starts without them.
in_root dpkg --purge mirvo-dev mirvo >/dev/null 2>&1 || true
[[ ! -e $root/usr/bin/automate ]] || fail "automate is there before the packages"
in_root sh -c "dpkg -i /debs/*.deb"
in_root regctl list --system | grep -q "^Mirvo.Pop3Mail {.*} /usr/lib/.*/mirvo/libmirvo.so$" ||
    fail "the control is not in the system registry"
grep -q "Mirvo.Pop3Mail" "$root/usr/share/automation/registry" ||
    fail "no entry in /usr/share/automation/registry"

bash "$src/tests/install/root-session.sh" "$root" "$port"

# mirvo-dev: the example it ships builds against /usr and fetches a message.
in_root cmake -S /usr/share/doc/mirvo/examples -B /tmp/example -G Ninja >"$work/example.log" 2>&1 &&
    in_root cmake --build /tmp/example >>"$work/example.log" 2>&1 ||
    { cat "$work/example.log"; fail "the installed example did not build"; }
in_root env MIRVO_PASSWORD=secret /tmp/example/mirvo-fetch 127.0.0.1 "$port" alice 1 >"$work/fetch" ||
    { cat "$work/fetch"; fail "the installed example failed"; }
grep -q "^MailMessageHeader: \[Alice Example <alice@example.org>\]" "$work/fetch" ||
    fail "the installed example fetched no message"

in_root dpkg -r mirvo-dev mirvo
[[ -f $root/usr/share/automation/registry ]] &&
    ! grep -qi "Pop3Mail" "$root/usr/share/automation/registry" ||
    fail "removing the package left the control registered"
[[ ! -e $root/usr/bin/automate ]] || fail "automate is still there"
in_root dpkg --purge mirvo-dev mirvo
[[ ! -e $root/usr/share/automation ]] || fail "purging left the empty system registry"
echo "installed, found through the system registry, unregistered on removal, purged"
'
# The Dovecot's state is in $work: stopped first, or the trap would find nothing to stop.
bash "$src/tests/integration/dovecot-fixture.sh" stop "$state"
rm -rf "$work"
