#!/usr/bin/env bash
# Registers or unregisters the control in the build's Wine prefix with regsvr32, machine-wide:
# Wine 8 looks classes up in HKLM only (HKEY_CLASSES_ROOT does not show
# HKCU\Software\Classes), so a registration for one user would not make the class creatable.
#   wine_register.sh register|unregister RUN DLL
set -euo pipefail
# SPDX-License-Identifier: MIT
cmd=$1 run=$2 dll=$3
# The DLL by its Windows name: Wine's drive Z: is the Unix root.
win="Z:${dll//\//\\}"
case $cmd in
register) bash "$run" regsvr32 /s "$win" ;;
unregister) bash "$run" regsvr32 /s /u "$win" ;;
*) echo "usage: wine_register.sh register|unregister RUN DLL" >&2; exit 2 ;;
esac
echo "${cmd}ed $(basename "$dll")"
