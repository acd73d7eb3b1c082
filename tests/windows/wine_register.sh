#!/usr/bin/env bash
# Registers or unregisters the control for this user in the build's Wine prefix, as the
# package's instructions do it (regsvr32 /n /i:user).
#   wine_register.sh register|unregister RUN DLL
set -euo pipefail
# SPDX-License-Identifier: MIT
cmd=$1 run=$2 dll=$3
# The DLL by its Windows name: Wine's drive Z: is the Unix root.
win="Z:${dll//\//\\}"
case $cmd in
register) bash "$run" regsvr32 /s /n /i:user "$win" ;;
unregister) bash "$run" regsvr32 /s /u /n /i:user "$win" ;;
*) echo "usage: wine_register.sh register|unregister RUN DLL" >&2; exit 2 ;;
esac
echo "${cmd}ed $(basename "$dll") for this user"
