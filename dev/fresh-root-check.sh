#!/usr/bin/env bash
# Installs the runtime Debian package into a fresh minimal Debian 12 root made by debootstrap
# (from the Debian mirror this machine's apt uses), so apt resolves its dependencies from
# Debian itself; then, inside that root, runs automate against a private Dovecot on loopback:
# it must find the control through the system registry. Removing the package must unregister
# it. Downloads a base system, so it takes minutes and is not part of the test command.
#
#   dev/fresh-root-check.sh [PACKAGES_DIR]    (default: build-deb/packages, see dev/package.sh)
#
# As root. The root lives in a temporary folder and is removed afterwards; mounts are made in
# a private mount namespace. debootstrap is installed when missing and removed again at the end.
set -euo pipefail
# SPDX-License-Identifier: MIT
export LC_ALL=C
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
case ${1:-} in
-h | --help) sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "${BASH_SOURCE[0]}"; exit 0 ;;
-*) echo "fresh-root-check: unknown option $1 (usage: dev/fresh-root-check.sh [PACKAGES_DIR])" >&2; exit 2 ;;
esac
(($# <= 1)) || { echo "fresh-root-check: one PACKAGES_DIR at most, not: $*" >&2; exit 2; }
debs=$(realpath -m "${1:-$here/../build-deb/packages}")
ls "$debs"/mirvo_*.deb >/dev/null 2>&1 ||
    { echo "fresh-root-check: no mirvo_*.deb in $debs (run dev/package.sh)" >&2; exit 2; }
((EUID == 0)) || { echo "fresh-root-check: run it as root (it makes a root with debootstrap and mounts)" >&2; exit 2; }

# shellcheck source=dev/packages.sh
source "$here/packages.sh"
install_missing fresh-root-check debootstrap
mirror=$(sed -n 's/^URIs: *\([^ ]*\).*/\1/p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -n 1)
mirror=${mirror:-http://deb.debian.org/debian}

work=$(mktemp -d /var/tmp/mirvo-fresh.XXXX)
state=$work/dovecot.state
cleanup() {
    bash "$here/../tests/integration/dovecot-fixture.sh" stop "$state" || true
    rm -rf "$work"
    remove_installed fresh-root-check || true
}
trap cleanup EXIT

echo "fresh-root-check: debootstrap bookworm from $mirror" >&2
debootstrap --variant=minbase bookworm "$work/root" "$mirror" >"$work/debootstrap.log" 2>&1 ||
    { tail -n 30 "$work/debootstrap.log" >&2; exit 1; }
bash "$here/../tests/integration/dovecot-fixture.sh" start "$state"
read -r _ port _ <"$state"

export here work debs port
unshare --mount --propagation private bash -euo pipefail -c '
root=$work/root
fail() { echo "FAIL: $*"; exit 1; }
mount --rbind /dev "$root/dev"
mount -t proc proc "$root/proc"
cp /etc/resolv.conf "$root/etc/resolv.conf"
mkdir -p "$root/debs" "$root/tmp/home"
cp "$debs"/mirvo_*.deb "$root/debs/"
in_root() {
    chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/tmp/home \
        DEBIAN_FRONTEND=noninteractive "$@"
}
in_root apt-get update -qq
in_root sh -c "apt-get install -y -qq /debs/mirvo_*.deb" >"$work/apt.log" 2>&1 ||
    { tail -n 30 "$work/apt.log"; fail "apt-get install"; }
grep -c "^Unpacking" "$work/apt.log" | sed "s/^/packages unpacked: /"
in_root dpkg-query -W -f="\${Package} \${Version}\n" mirvo
in_root regctl list --system

bash "$here/../tests/install/root-session.sh" "$root" "$port"

in_root apt-get remove -y -qq mirvo >/dev/null
! grep -qi "Pop3Mail" "$root/usr/share/automation/registry" ||
    fail "removing the package left the control registered"
echo "fresh root: installed with its dependencies from Debian, found through the system registry, unregistered on removal"
'
