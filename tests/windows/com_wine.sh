#!/bin/sh
# SPDX-License-Identifier: MIT
# Starts (start) or ends (stop) the private Wine prefix the COM server tests run in: the
# prefix is made once, and its wineserver stays up between tests until "stop".
set -eu
action=$1
export WINEPREFIX=$2
export WINEDEBUG=-all
case $action in
  start)
    mkdir -p "$WINEPREFIX"
    # Its own output goes nowhere: a daemon holding the test runner's pipe would keep it waiting.
    wineserver -p >/dev/null 2>&1 </dev/null
    # The first start makes the prefix (registry, system folders); later starts are quick.
    timeout 240 wine wineboot -i >/dev/null 2>&1 </dev/null
    ;;
  stop)
    wineserver -k || true
    ;;
  *)
    echo "usage: com_wine.sh start|stop PREFIX" >&2
    exit 2
    ;;
esac
