#!/usr/bin/env bash
# Starts or stops the private proxies the proxy tests share (dev/proxies.sh).
#   proxy-fixture.sh start STATEFILE   writes "DIR SOCKSPORT SOCKSAUTHPORT HTTPPORT" into STATEFILE
#   proxy-fixture.sh stop STATEFILE
set -euo pipefail
# SPDX-License-Identifier: MIT
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
state=${2:?usage: proxy-fixture.sh start|stop STATEFILE}
case ${1:-} in
start)
    if [[ -f $state ]]; then
        read -r old _ <"$state" || true
        [[ -n ${old:-} ]] && bash "$root/dev/proxies.sh" stop "$old" --clean || true
    fi
    dir=$(mktemp -d /tmp/mirvo-px.XXXX)
    ports=()
    while ((${#ports[@]} < 3)); do
        p=$(bash "$root/dev/dovecot.sh" port)
        [[ " ${ports[*]} " == *" $p "* ]] || ports+=("$p")
    done
    bash "$root/dev/proxies.sh" start "$dir" "${ports[@]}"
    echo "$dir ${ports[*]}" >"$state"
    ;;
stop)
    [[ -f $state ]] || exit 0
    read -r dir _ <"$state"
    bash "$root/dev/proxies.sh" stop "$dir" --clean
    rm -f "$state"
    ;;
*)
    echo "usage: proxy-fixture.sh start|stop STATEFILE" >&2
    exit 2
    ;;
esac
