#!/usr/bin/env bash
# Shows that a server sending without end cannot take the host down: automate, limited to
# 1.5 GiB of address space, talks to a loopback peer that sends (1) a greeting of 3 GB with no
# line end, and (2) after a login, a RETR reply of 3 GB. The control must answer the first
# with Error("Reply too long") after 64 KiB, the second with Error("Reply too long") or
# Error("Out of memory"), and automate must end normally both times.
#
#   bash dev/memory-limits.sh
#
# MIRVO_BUILD picks the build folder (default: build; a sanitizer build cannot run under an
# address-space limit).
set -euo pipefail
# SPDX-License-Identifier: MIT
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${MIRVO_BUILD:-$root/build}
limit_kib=$((1536 * 1024))
usage() { sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "${BASH_SOURCE[0]}"; }
case ${1:-} in
"") ;;
-h | --help) usage; exit 0 ;;
*) echo "memory-limits: unknown argument $1 (it takes none)" >&2; exit 2 ;;
esac
MIRVO_EXTRA_PACKAGES=python3 bash "$root/dev/setup.sh" "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIRVO_TESTS=OFF
export AUTOMATION_REGISTRY=$build/registry QT_QPA_PLATFORM=offscreen

dir=$(mktemp -d /tmp/mirvo-limits.XXXX)
peer_pid=
cleanup() {
    [[ -n $peer_pid ]] && { kill "$peer_pid" 2>/dev/null || true; wait "$peer_pid" 2>/dev/null || true; }
    rm -rf "$dir"
}
trap cleanup EXIT

# The peer: one connection, then it exits. It stops sending once the control has closed.
cat >"$dir/peer.py" <<'PY'
import socket, sys
mode, portfile = sys.argv[1], sys.argv[2]
server = socket.socket()
server.bind(("127.0.0.1", 0))
server.listen(1)
open(portfile, "w").write(str(server.getsockname()[1]))
conn, _ = server.accept()
conn.settimeout(120)
def line():
    data = b""
    while not data.endswith(b"\r\n"):
        chunk = conn.recv(1)
        if not chunk:
            sys.exit(0)
        data += chunk
    return data
def flood(prefix, piece):
    conn.sendall(prefix)
    try:
        for _ in range((3 << 30) // len(piece)):
            conn.sendall(piece)
    except OSError:
        pass
if mode == "greeting":
    flood(b"+OK ", b"x" * (1 << 20))
else:
    conn.sendall(b"+OK ready\r\n")
    line(); conn.sendall(b"+OK\r\n")
    line(); conn.sendall(b"+OK logged in\r\n")
    line(); flood(b"+OK\r\nSubject: endless\r\n\r\n", (b"y" * 1022 + b"\r\n") * 1024)
PY

run() {
    local mode=$1 script=$2
    rm -f "$dir/port"
    python3 "$dir/peer.py" "$mode" "$dir/port" &
    peer_pid=$!
    for ((i = 0; i < 100; i++)); do [[ -s $dir/port ]] && break; sleep 0.05; done
    sed "s/@PORT@/$(cat "$dir/port")/" >"$dir/script" <<<"$script"
    local status=0
    (ulimit -v "$limit_kib"; exec "$build/bin/automate" --brief "$dir/script") >"$dir/out" 2>&1 ||
        status=$?
    wait "$peer_pid" 2>/dev/null || true
    peer_pid=
    echo "== $mode: automate exited $status, $(grep -c ReceiveMeter "$dir/out" || true) ReceiveMeter lines"
    grep -v ReceiveMeter "$dir/out"
    grep -q '^destroyed Pop3Mail1$' "$dir/out"
}

account='create Mirvo.Pop3Mail
set User "u"
set Password "p"
set PopServer "127.0.0.1"
set PopPort @PORT@
call PopConnect'

run greeting "$account
wait Error 60000"
grep -q 'Error("Reply too long")' "$dir/out"

run retr "$account
wait PopMessage 10000
call Command 1 1
wait Error 120000"
grep -Eq 'Error\("(Reply too long|Out of memory)"\)' "$dir/out"
echo "memory-limits: the host survived both under a ${limit_kib} KiB address-space limit"
