#!/usr/bin/env bash
# dev/packages.sh leaves the services of what it installs disabled and stopped, and removes
# them again. A throwaway package with a systemd unit and an init script, whose maintainer
# script enables and starts them the way packaged daemons do, is installed through
# install_missing as root, checked, and purged.
#   services-disabled.sh SOURCE WORK
set -euo pipefail
# SPDX-License-Identifier: MIT
src=$1 work=$2
((EUID == 0)) || { echo "skipped: installing a package needs root"; exit 77; }
command -v dpkg-deb >/dev/null || { echo "skipped: no dpkg-deb"; exit 77; }
name=mirvo-service-check
fail() { echo "FAIL: $*"; exit 1; }
rm -rf "$work"
mkdir -p "$work/pkg/DEBIAN" "$work/pkg/lib/systemd/system" "$work/pkg/etc/init.d"
trap 'dpkg-query -W "$name" >/dev/null 2>&1 && apt-get purge -y -qq -o DPkg::Lock::Timeout=120 "$name" >/dev/null 2>&1; rm -rf "$work"' EXIT

cat >"$work/pkg/DEBIAN/control" <<CONTROL
Package: $name
Version: 1
Architecture: all
Maintainer: Mirvo developers <mirvo@example.org>
Description: throwaway service for a test of dev/packages.sh
 It would write a file when started.
CONTROL
printf '[Unit]\nDescription=check\n[Service]\nExecStart=/bin/touch %s/started\n[Install]\nWantedBy=multi-user.target\n' \
    "$work" >"$work/pkg/lib/systemd/system/$name.service"
cat >"$work/pkg/etc/init.d/$name" <<INIT
#!/bin/sh
### BEGIN INIT INFO
# Provides:          $name
# Required-Start:    \$remote_fs
# Required-Stop:     \$remote_fs
# Default-Start:     2 3 4 5
# Default-Stop:      0 1 6
# Short-Description: throwaway service
### END INIT INFO
[ "\$1" = start ] && touch $work/started
exit 0
INIT
chmod 0755 "$work/pkg/etc/init.d/$name"
# What debhelper writes into a daemon's postinst.
cat >"$work/pkg/DEBIAN/postinst" <<POSTINST
#!/bin/sh
set -e
if [ "\$1" = configure ]; then
    deb-systemd-helper unmask $name.service >/dev/null || true
    if deb-systemd-helper --quiet was-enabled $name.service; then
        deb-systemd-helper enable $name.service >/dev/null || true
    fi
    update-rc.d $name defaults >/dev/null
    invoke-rc.d $name start || true
fi
POSTINST
cat >"$work/pkg/DEBIAN/postrm" <<POSTRM
#!/bin/sh
set -e
if [ "\$1" = purge ]; then
    update-rc.d $name remove >/dev/null
    deb-systemd-helper purge $name.service >/dev/null || true
fi
POSTRM
chmod 0755 "$work/pkg/DEBIAN/postinst" "$work/pkg/DEBIAN/postrm"
dpkg-deb --build --root-owner-group "$work/pkg" "$work/$name.deb" >/dev/null

enabled() {
    compgen -G "/etc/systemd/system/*.wants/$name.service" >/dev/null ||
        compgen -G "/etc/rc[2-5].d/S*$name" >/dev/null
}
# shellcheck source=dev/packages.sh
source "$src/dev/packages.sh"
install_missing check "$work/$name.deb"
dpkg-query -W "$name" >/dev/null || fail "the package was not installed"
[[ " ${mirvo_installed[*]} " == *" $name "* ]] || fail "not recorded as installed: ${mirvo_installed[*]}"
[[ ! -e $work/started ]] || fail "the service was started"
! enabled || fail "the service is enabled: $(ls /etc/systemd/system/*.wants/$name.service /etc/rc?.d/*$name 2>&1)"
remove_installed check
! dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q 'ok installed' || fail "not removed"
echo "installed without starting or enabling its service, and removed again"
