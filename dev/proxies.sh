#!/usr/bin/env bash
# Private proxies on loopback for the tests: Dante (SOCKS5) and tinyproxy (HTTP CONNECT), each
# with its own configuration, log and PID file in DIR, started by this script and stopped by
# the PIDs it recorded. The packages' own system services are never started or used.
#
#   dev/proxies.sh start DIR SOCKSPORT SOCKSAUTHPORT HTTPPORT
#   dev/proxies.sh stop DIR [--clean]
#
# On 127.0.0.1: SOCKSPORT speaks SOCKS5 without credentials; SOCKSAUTHPORT asks for the user
# name "proxyuser" and the password "proxy-pw" (RFC 1929); HTTPPORT is an HTTP proxy allowing
# CONNECT to any port, with Basic credentials proxyuser / proxy-pw. They pass connections only
# to loopback addresses. Dante checks credentials against the system's user database, so the
# one asking for them runs in a mount namespace of its own in which /etc/passwd and
# /etc/shadow are small private files naming root, nobody and proxyuser; the real files are
# never changed or copied.
# Needs root (Dante and tinyproxy drop to nobody for their work).
set -euo pipefail
# SPDX-License-Identifier: MIT
export LC_ALL=C
PATH=$PATH:/usr/sbin:/sbin

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
marker=.mirvo-proxies
user=proxyuser
password=proxy-pw

die() { printf 'proxies.sh: %s\n' "$*" >&2; exit 1; }

usage() {
    sed -n '6,7s/^#   //p' "${BASH_SOURCE[0]}" >&2
    exit 2
}

port_open() {
    # shellcheck disable=SC2016 # $0 is expanded by the inner shell
    timeout 2 bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$0"' "$1" 2>/dev/null
}

ensure_packages() {
    command -v danted >/dev/null 2>&1 && command -v tinyproxy >/dev/null 2>&1 && return 0
    # shellcheck source=dev/packages.sh
    source "$here/packages.sh"
    install_missing proxies dante-server tinyproxy
}

# The PID recorded in $1 if that process still runs the program $2 with a file of this
# instance ($3) on its command line, else fails.
recorded_pid() {
    local file=$1 program=$2 instance=$3 pid
    [[ -f $file ]] || return 1
    pid=$(<"$file")
    [[ $pid =~ ^[0-9]+$ ]] || return 1
    kill -0 "$pid" 2>/dev/null || return 1
    [[ -r /proc/$pid/cmdline ]] || return 1
    tr '\0' ' ' <"/proc/$pid/cmdline" | grep -qF -- "$program" || return 1
    tr '\0' ' ' <"/proc/$pid/cmdline" | grep -qF -- "$instance" || return 1
    echo "$pid"
}

write_dante() {
    local conf=$1 port=$2 method=$3 log=$4
    cat >"$conf" <<EOF
logoutput: $log
internal: 127.0.0.1 port = $port
external: 127.0.0.1
clientmethod: none
socksmethod: $method
user.privileged: root
user.unprivileged: nobody
client pass {
    from: 127.0.0.0/8 to: 127.0.0.0/8
    log: error
}
socks pass {
    from: 127.0.0.0/8 to: 127.0.0.0/8
    command: connect
    log: connect error
}
EOF
}

start() {
    [[ $# -eq 4 ]] || usage
    local dir=$1 socks=$2 socksauth=$3 http=$4 p
    for p in "$socks" "$socksauth" "$http"; do
        [[ $p =~ ^[0-9]+$ ]] && ((p >= 1 && p <= 65535)) || die "bad port: $p"
        port_open "$p" && die "port $p on 127.0.0.1 is already in use"
    done
    [[ $dir == /* ]] || dir=$PWD/$dir
    dir=${dir%/}
    if [[ -d $dir && ! -e $dir/$marker && -n $(ls -A "$dir") ]]; then
        die "$dir is not empty and was not made by this script"
    fi
    ((EUID == 0)) || die "needs root"
    ensure_packages
    mkdir -p "$dir"
    touch "$dir/$marker"
    chmod 0755 "$dir"

    # Dante without credentials.
    write_dante "$dir/socks.conf" "$socks" none "$dir/socks.log"
    danted -D -f "$dir/socks.conf" -p "$dir/socks.pid" </dev/null >"$dir/socks.out" 2>&1 ||
        { cat "$dir/socks.out" >&2; die "danted failed to start"; }

    # Dante asking for proxyuser's password, seen only inside its own mount namespace.
    write_dante "$dir/socksauth.conf" "$socksauth" username "$dir/socksauth.log"
    local hash
    hash=$(openssl passwd -6 "$password")
    # Only the users Dante runs as, and proxyuser: no other account's entry is copied.
    { grep -E '^(root|nobody):' /etc/passwd; echo "$user:x:65534:65534::/nonexistent:/usr/sbin/nologin"; } \
        >"$dir/passwd"
    echo "$user:$hash:19000:0:99999:7:::" >"$dir/shadow"
    chmod 0644 "$dir/passwd"
    chmod 0600 "$dir/shadow"
    unshare --mount --propagation private sh -c \
        'mount --bind "$1/passwd" /etc/passwd && mount --bind "$1/shadow" /etc/shadow &&
         exec danted -D -f "$1/socksauth.conf" -p "$1/socksauth.pid"' sh "$dir" \
        </dev/null >"$dir/socksauth.out" 2>&1 ||
        { cat "$dir/socksauth.out" >&2; stop "$dir"; die "danted (with credentials) failed to start"; }

    # tinyproxy, as nobody once it has its port; its log and PID file are made for it.
    : >"$dir/http.log"
    chown nobody "$dir/http.log"
    cat >"$dir/http.conf" <<EOF
Port $http
Listen 127.0.0.1
Timeout 60
PidFile "$dir/http.pid"
LogFile "$dir/http.log"
LogLevel Connect
MaxClients 32
Allow 127.0.0.0/8
BasicAuth $user $password
User nobody
Group nogroup
EOF
    tinyproxy -c "$dir/http.conf" </dev/null >"$dir/http.out" 2>&1 ||
        { cat "$dir/http.out" >&2; stop "$dir"; die "tinyproxy failed to start"; }

    local i
    for ((i = 0; i < 100; i++)); do
        if port_open "$socks" && port_open "$socksauth" && port_open "$http" &&
            recorded_pid "$dir/socks.pid" danted "$dir/socks.conf" >/dev/null &&
            recorded_pid "$dir/socksauth.pid" danted "$dir/socksauth.conf" >/dev/null &&
            recorded_pid "$dir/http.pid" tinyproxy "$dir/http.conf" >/dev/null; then
            echo "SOCKS5 on 127.0.0.1:$socks, SOCKS5 with credentials on 127.0.0.1:$socksauth," \
                "HTTP CONNECT on 127.0.0.1:$http, from $dir"
            return 0
        fi
        sleep 0.1
    done
    cat "$dir"/*.out "$dir"/*.log >&2 2>/dev/null || true
    stop "$dir"
    die "the proxies did not come up"
}

stop() {
    [[ $# -ge 1 && $# -le 2 ]] || usage
    local dir=${1%/} clean=0 name program pid i
    [[ $dir == /* ]] || dir=$PWD/$dir
    if [[ $# -eq 2 ]]; then
        [[ $2 == --clean ]] || usage
        clean=1
    fi
    for name in socks socksauth http; do
        program=danted
        [[ $name == http ]] && program=tinyproxy
        pid=$(recorded_pid "$dir/$name.pid" "$program" "$dir/$name.conf") || continue
        kill "$pid" 2>/dev/null || true
        for ((i = 0; i < 50; i++)); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null || true
    done
    if ((clean)) && [[ -e $dir/$marker ]]; then
        rm -rf "$dir"
    fi
    return 0
}

case ${1:-} in
start) shift; start "$@" ;;
stop) shift; stop "$@" ;;
*) usage ;;
esac
