#!/usr/bin/env bash
# A provider-style XOAUTH2 login over TLS from the first byte, against a scripted server on
# loopback with a made-up token: makes a certificate authority and a server certificate in a
# temporary folder, starts dev/pop3-peer.py with dev/xoauth2-provider.peer, and runs
# dev/xoauth2-login.automate through automate, whose output it prints. Exits 1 when the
# server saw anything but the scripted conversation.
#
#   bash dev/xoauth2-example.sh
#
# Installs python3 and openssl when missing. automate comes from the build tree of
# dev/demo.sh (build/) unless AUTOMATE and AUTOMATION_REGISTRY name others.
set -euo pipefail
# SPDX-License-Identifier: MIT
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
usage() { sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "${BASH_SOURCE[0]}"; }
case ${1:-} in
"") ;;
-h | --help) usage; exit 0 ;;
*) echo "xoauth2-example.sh: unknown argument $1 (it takes none)" >&2; exit 2 ;;
esac
automate=${AUTOMATE:-$root/build/bin/automate}
export AUTOMATION_REGISTRY=${AUTOMATION_REGISTRY:-$root/build/registry}
# The scripted server and its certificates.
source "$root/dev/packages.sh"
install_missing xoauth2-example.sh python3 openssl
[[ -x $automate ]] || { echo "xoauth2-example.sh: no automate at $automate (run dev/demo.sh)" >&2; exit 2; }

work=$(mktemp -d /tmp/mirvo-xoauth2.XXXX)
peer=""
cleanup() {
    [[ -n $peer ]] && kill "$peer" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
bash "$root/dev/dovecot.sh" certs "$work/certs"
python3 "$root/dev/pop3-peer.py" --tls "$work/certs" "$work/port" \
    "$root/dev/xoauth2-provider.peer" 2>"$work/peer.err" &
peer=$!
for _ in {1..100}; do
    [[ -s $work/port ]] && break
    kill -0 "$peer" 2>/dev/null || break
    sleep 0.1
done
[[ -s $work/port ]] || { cat "$work/peer.err" >&2; echo "xoauth2-example.sh: the scripted server did not start" >&2; exit 1; }
port=$(<"$work/port")
sed -e "s|@PORT@|$port|" -e "s|@CA@|$work/certs/ca.pem|" "$root/dev/xoauth2-login.automate" |
    "$automate"
status=0
wait "$peer" || status=$?
peer=""
if ((status != 0)); then
    cat "$work/peer.err" >&2
    echo "xoauth2-example.sh: the scripted server saw something else" >&2
    exit 1
fi
