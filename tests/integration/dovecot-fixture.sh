#!/usr/bin/env bash
# Starts or stops the private Dovecot the end-to-end tests share.
#   dovecot-fixture.sh start STATEFILE   writes "DIR PORT TLSPORT" into STATEFILE
# The instance has TLS on: STLS on PORT, TLS from the first byte on TLSPORT, CA in DIR/tls.
#   dovecot-fixture.sh stop STATEFILE
set -euo pipefail
# SPDX-License-Identifier: MIT
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
state=${2:?usage: dovecot-fixture.sh start|stop STATEFILE}
case ${1:-} in
start)
    if [[ -f $state ]]; then
        read -r old _ <"$state" || true
        [[ -n ${old:-} ]] && bash "$root/dev/dovecot.sh" stop "$old" --clean || true
    fi
    dir=$(mktemp -d /tmp/mirvo-dc.XXXX)
    port=$(bash "$root/dev/dovecot.sh" port)
    for _ in 1 2 3 4 5; do
        tlsport=$(bash "$root/dev/dovecot.sh" port)
        [[ $tlsport != "$port" ]] && break
    done
    # The demo mailbox too, for the decoding example (decode-dovecot.sh knows the password).
    DOVECOT_DEMO_PASSWORD=demo4tests bash "$root/dev/dovecot.sh" start "$dir" "$port" --tls "$tlsport"
    echo "$dir $port $tlsport" >"$state"
    ;;
stop)
    [[ -f $state ]] || exit 0
    read -r dir _ <"$state"
    bash "$root/dev/dovecot.sh" stop "$dir" --clean
    rm -f "$state"
    ;;
*)
    echo "usage: dovecot-fixture.sh start|stop STATEFILE" >&2
    exit 2
    ;;
esac
