#!/usr/bin/env bash
# A private Dovecot POP3 server on loopback for the tests and the demo.
#
#   dev/dovecot.sh start DIR PORT [--tls TLSPORT]
#                                    build the mailboxes in DIR and serve POP3 on 127.0.0.1:PORT
#                                    (and [::1]:PORT where the machine has IPv6 loopback)
#   dev/dovecot.sh stop DIR [--clean]  stop the instance in DIR; --clean also removes DIR
#   dev/dovecot.sh port              print a loopback TCP port that is free right now
#   dev/dovecot.sh certs DIR         only make the certificates below, in DIR (for scripted peers)
#
# With --tls, start makes a private certificate authority and two server certificates in
# DIR/tls (fresh each time, never kept anywhere else): PORT then offers STLS, and TLSPORT
# speaks TLS from the first byte (as port 995 does), on 127.0.0.1 with a certificate for
# localhost, 127.0.0.1 and ::1, and on 127.0.0.2 with one for the host name other.example. Clients
# trust DIR/tls/ca.pem. Keys and certificates: ca, server (localhost), other (other.example),
# each as NAME.pem and NAME.key; tls.conf beside them holds the Dovecot settings that use them.
#
# Users (passwords in plain text, loopback only):
#   alice / secret   every message of tests/data/mail in file-name order, then the messages
#                    tests/data/mail/generate.sh writes into DIR, then a generated
#                    multi-megabyte message (DIR/big.eml, expected results in DIR/big.expected
#                    and DIR/big.summary); tests/data/mail/ORDER lists them
#   bob   / hunter2  empty mailbox
#   ivan  / 1van     empty mailbox, for the login tests alone (they read his logins in the log)
#   carol / s3cret   a copy of alice's mailbox, for tests that delete
#   dave  / d4ve     the messages of tests/data/mail only, for tests that delete and undo
#   erin  / 3rin     four small messages of tests/data/mail (01, 02, 03 and 08), for the mail
#   finn  / f1nn     store tests, which rebuild these two mailboxes as they need
#   gwen  / gw3n     the same four messages, never changed: for the mail store's example
#   demo  / $DOVECOT_DEMO_PASSWORD   only when that variable is set (letters and digits): the
#                    sample messages of dev/demo-mail, for the demo
# DIR should be short (e.g. from mktemp -d /tmp/mirvo-dc.XXXX): it holds unix sockets. Any
# user may run it: as root Dovecot's processes take its own users, otherwise the caller's.
# Start rebuilds the mailboxes from scratch; stop only ever signals the PID in DIR/run/master.pid.
set -euo pipefail
# SPDX-License-Identifier: MIT
export LC_ALL=C
PATH=$PATH:/usr/sbin:/sbin

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=dev/cert-signature.sh
source "$here/cert-signature.sh"
corpus=$here/../tests/data/mail
marker=.mirvo-dovecot
# As root the mailboxes belong to nobody and Dovecot's processes run as its own users; as
# any other user everything runs as that user (Dovecot's rootless mode), without chroot.
if ((EUID == 0)); then
    mail_uid=65534 mail_gid=65534
    login_user=dovenull internal_user=dovecot internal_group=dovecot
    login_chroot=login anvil_chroot=empty
else
    mail_uid=$(id -u) mail_gid=$(id -g)
    login_user=$(id -un) internal_user=$(id -un) internal_group=$(id -gn)
    login_chroot="" anvil_chroot=""
fi

die() { printf 'dovecot.sh: %s\n' "$*" >&2; exit 1; }

usage() {
    sed -n '4,9s/^#   //p' "${BASH_SOURCE[0]}" >&2
    exit 2
}
help() { sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "${BASH_SOURCE[0]}"; }

# True when something accepts TCP connections on 127.0.0.1:$1.
port_open() {
    # shellcheck disable=SC2016 # $0 is expanded by the inner shell
    timeout 2 bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$0"' "$1" 2>/dev/null
}

free_port() {
    if command -v python3 >/dev/null 2>&1 &&
        python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])' 2>/dev/null; then
        return 0
    fi
    local base=21110 span=890 first i p
    first=$((RANDOM % span))
    for ((i = 0; i < span; i++)); do
        p=$((base + (first + i) % span))
        if ! port_open "$p"; then
            echo "$p"
            return 0
        fi
    done
    die "no free port in $base-$((base + span - 1))"
}

# Prints the master PID of the instance in $1 if it is running, else fails.
master_pid() {
    local pidfile=$1/run/master.pid pid
    [[ -f $pidfile ]] || return 1
    pid=$(<"$pidfile")
    [[ $pid =~ ^[0-9]+$ ]] || return 1
    kill -0 "$pid" 2>/dev/null || return 1
    # Guard against a reused PID: it must be a dovecot started with this instance's config.
    if [[ -r /proc/$pid/cmdline ]]; then
        tr '\0' ' ' <"/proc/$pid/cmdline" | grep -qF -- "$1/dovecot.conf" || return 1
    fi
    echo "$pid"
}

ensure_dovecot() {
    command -v dovecot >/dev/null 2>&1 && command -v python3 >/dev/null 2>&1 && return 0
    # shellcheck source=dev/packages.sh
    source "$here/packages.sh"
    install_missing dovecot.sh dovecot-pop3d python3 || exit 1
    command -v dovecot >/dev/null 2>&1 || die "dovecot still not on PATH after install"
}

# Size of $1 as sent on the wire (every LF not already preceded by CR becomes CR LF).
crlf_size() {
    local bytes lfs crlfs
    bytes=$(wc -c <"$1")
    lfs=$(tr -cd '\n' <"$1" | wc -c)
    # Lines ending in CR; a last line without LF that ends in CR has no LF to pair with.
    crlfs=$(grep -ac $'\r$' "$1" || true)
    if [[ -s $1 && $(tail -c 1 "$1" | od -An -tx1) == *0d* ]]; then
        crlfs=$((crlfs - 1))
    fi
    echo $((bytes + lfs - crlfs))
}

# Escapes stdin the way the .expected files show strings: CR LF as \r\n, \ and " backslashed,
# other bytes outside 0x20..0x7e as \xHH. Output has no trailing newline.
escape() {
    od -An -v -tu1 | awk '
        BEGIN { for (i = 32; i < 127; i++) ch[i] = sprintf("%c", i) }
        { for (f = 1; f <= NF; f++) b[n++] = $f }
        END {
            for (i = 0; i < n; i++) {
                c = b[i]
                if (c == 13) printf "\\r"
                else if (c == 10) printf "\\n"
                else if (c == 9) printf "\\t"
                else if (c == 92) printf "\\\\"
                else if (c == 34) printf "\\\""
                else if (c < 32 || c > 126) printf "\\x%02X", c
                else printf "%s", ch[c]
            }
        }'
}

md5_of() { md5sum | cut -d' ' -f1; }

# Writes DIR/big.eml (about 6 MB: a short text part and a base64 attachment of deterministic
# content) with DIR/big.expected (the events a client reports for it) and DIR/big.summary
# (the same, with the attachment text replaced by its length and md5).
make_big() {
    local dir=$1 lines=80000
    local att=$dir/big.att
    # Park-Miller generator: identical output under any awk, no floating point rounding.
    awk -v n="$lines" 'BEGIN {
        a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"; a = a a
        x = 20241211
        for (i = 0; i < n; i++) {
            x = (x * 16807) % 2147483647; p = x % 64
            x = (x * 16807) % 2147483647; q = x % 64
            print substr(a, p + 1, 64) substr(a, q + 1, 12)
        }
    }' >"$att"

    local from='Archive Robot <archive@example.org>'
    local to='Alice Example <alice@example.org>'
    local date='Wed, 11 Dec 2024 03:00:00 +0000'
    local subject='Nightly archive (large attachment)'
    local ct1='Content-Type: text/plain; charset=us-ascii'
    local text1="Tonight's archive is attached."
    local ct2='Content-Type: application/octet-stream; name="archive.bin"'
    local cd2='Content-Disposition: attachment; filename="archive.bin"'
    {
        printf 'Return-Path: <archive@example.org>\n'
        printf 'From: %s\nTo: %s\nDate: %s\nSubject: %s\n' "$from" "$to" "$date" "$subject"
        printf 'Message-ID: <archive.20241211@example.org>\nMIME-Version: 1.0\n'
        printf 'Content-Type: multipart/mixed; boundary="big-0001"\n\n'
        printf -- '--big-0001\n%s\n\n%s\n\n' "$ct1" "$text1"
        printf -- '--big-0001\n%s\nContent-Transfer-Encoding: base64\n%s\n\n' "$ct2" "$cd2"
        cat "$att"
        printf -- '--big-0001--\n'
    } >"$dir/big.eml"

    local header msg1 e_ct1 e_ct2 e_cd2
    header=$(printf 'MailMessageHeader("%s", "", "%s", "%s", "%s")' \
        "$(printf '%s' "$from" | escape)" "$(printf '%s' "$to" | escape)" \
        "$(printf '%s' "$date" | escape)" "$(printf '%s' "$subject" | escape)")
    msg1=$(printf '%s\r\n\r\n' "$text1" | escape)
    e_ct1=$(printf '%s\r\n' "$ct1" | escape)
    e_ct2=$(printf '%s\r\n' "$ct2" | escape)
    e_cd2=$(printf '%s\r\n' "$cd2" | escape)
    {
        printf '%s\n' "$header"
        printf 'MailMessageBody("%s", "%s", "", 1)\n' "$e_ct1" "$msg1"
        printf 'MailMessageBody("%s", "' "$e_ct2"
        # Base64 lines need no escaping; each ends with CR LF on the wire.
        awk '{ printf "%s\\r\\n", $0 }' "$att"
        printf '", "%s", 2)\n' "$e_cd2"
    } >"$dir/big.expected"

    {
        printf 'size %s\n' "$(crlf_size "$dir/big.eml")"
        printf '%s\n' "$header"
        printf 'parts 2\n'
        printf 'part 1 content "%s" filename "" length %s md5 %s\n' "$e_ct1" \
            "$(printf '%s\r\n\r\n' "$text1" | wc -c)" "$(printf '%s\r\n\r\n' "$text1" | md5_of)"
        printf 'part 2 content "%s" filename "%s" length %s md5 %s\n' "$e_ct2" "$e_cd2" \
            "$(crlf_size "$att")" "$(sed 's/$/\r/' "$att" | md5_of)"
    } >"$dir/big.summary"
    rm -f "$att"
}

# Copies message files into the maildir $1 in the given order. Increasing timestamps in the
# file names fix Dovecot's message order; S= and W= give it the sizes without reading the files
# (W=, the size on the wire, as crlf_size counts it). One process for all the files: a mailbox
# holds hundreds.
fill_maildir() {
    local md=$1
    shift
    mkdir -p "$md/cur" "$md/new" "$md/tmp"
    (($# > 0)) || return 0
    python3 - "$md/cur" "$@" <<'PY'
import os, shutil, sys
cur, files = sys.argv[1], sys.argv[2:]
for n, name in enumerate(files, 1):
    with open(name, 'rb') as f:
        data = f.read()
    wire = len(data) + data.count(b'\n') - data.count(b'\r\n')
    shutil.copyfile(name, os.path.join(cur, f"{1733000000 + n}.M{n}P1.mirvo,S={len(data)},W={wire}:2,"))
PY
}

# Writes a certificate authority and, signed by it, a certificate for localhost/127.0.0.1/::1 and
# one for other.example into $1, with the Dovecot settings that use them in $1/tls.conf.
make_tls() {
    local tls=$1
    command -v openssl >/dev/null 2>&1 || die "openssl not found (dev/setup.sh installs it)"
    rm -rf "$tls"
    mkdir -p "$tls"
    local ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
    signed "$tls/ca.pem" openssl req -x509 "${ec[@]}" -keyout "$tls/ca.key" -out "$tls/ca.pem" -days 2 \
        -subj "/CN=Mirvo test CA $(basename "$(dirname "$tls")")" \
        -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
        2>"$tls/openssl.log" || { cat "$tls/openssl.log" >&2; die "making the test CA failed"; }
    local name cn san
    for name in server other; do
        if [[ $name == server ]]; then
            cn=localhost san='subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1'
        else
            cn=other.example san='subjectAltName=DNS:other.example'
        fi
        printf '%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$san" >"$tls/$name.ext"
        { openssl req -new "${ec[@]}" -keyout "$tls/$name.key" -out "$tls/$name.csr" \
            -subj "/CN=$cn" &&
            signed "$tls/$name.pem" openssl x509 -req -in "$tls/$name.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" \
                -CAcreateserial -days 2 -extfile "$tls/$name.ext" -out "$tls/$name.pem"; } \
            2>>"$tls/openssl.log" || { cat "$tls/openssl.log" >&2; die "making the $name certificate failed"; }
    done
    # Dovecot's config process (root) reads the files; nobody else needs the keys.
    chmod 0600 "$tls"/*.key
    rm -f "$tls"/*.csr "$tls"/*.ext "$tls"/*.srl
    {
        printf 'ssl_cert = <%s\nssl_key = <%s\n' "$tls/server.pem" "$tls/server.key"
        printf 'local 127.0.0.2 {\n  ssl_cert = <%s\n  ssl_key = <%s\n}\n' \
            "$tls/other.pem" "$tls/other.key"
    } >"$tls/tls.conf"
}

start() {
    local tlsport=0
    if [[ $# -eq 4 && $3 == --tls ]]; then
        tlsport=$4
        set -- "$1" "$2"
    fi
    [[ $# -eq 2 ]] || usage
    local dir=$1 port=$2
    local p
    for p in "$port" "$tlsport"; do
        if ! [[ $p =~ ^[0-9]+$ ]] || ((p > 65535)); then
            die "bad port: $p"
        fi
    done
    ((port >= 1)) || die "bad port: $port"
    ((tlsport != port)) || die "the TLS port must differ from the plain one"
    [[ $dir == /* ]] || dir=$PWD/$dir
    dir=${dir%/}
    ((${#dir} <= 70)) || die "DIR too long for Dovecot's sockets (keep it under 70 bytes): $dir"
    if [[ -d $dir && ! -e $dir/$marker && -n $(ls -A "$dir") ]]; then
        die "$dir is not empty and was not made by this script"
    fi
    if master_pid "$dir" >/dev/null; then
        die "an instance is already running in $dir"
    fi
    for p in "$port" "$tlsport"; do
        if ((p != 0)) && port_open "$p"; then
            die "port $p on 127.0.0.1 is already in use"
        fi
    done
    [[ -d $corpus ]] || die "mail corpus not found: $corpus"

    local msgs=("$corpus"/*.eml)
    [[ -f ${msgs[0]} ]] || die "no messages in $corpus"
    # ORDER documents the mailbox for the tests; it must match what we build.
    local listed actual generated=()
    listed=$(grep -v ' (generated)$' "$corpus/ORDER" 2>/dev/null || true)
    actual=$(for f in "${msgs[@]}"; do basename "$f"; done)
    [[ $listed == "$actual" ]] || die "$corpus/ORDER does not list the .eml files in name order"
    mapfile -t generated < <(sed -n 's/ (generated)$//p' "$corpus/ORDER")
    [[ ${generated[-1]:-} == big ]] || die "$corpus/ORDER must end with the generated big message"

    ensure_dovecot

    mkdir -p "$dir"
    touch "$dir/$marker"
    chmod 0755 "$dir"
    rm -rf "${dir:?}/home"
    mkdir -p "$dir/home" "$dir/state"
    chmod 0755 "$dir/home"
    [[ -f $dir/dovecot.log ]] && mv -f "$dir/dovecot.log" "$dir/dovecot.log.old"

    make_big "$dir"
    bash "$corpus/generate.sh" "$dir"
    local name
    for name in "${generated[@]}"; do
        [[ -f $dir/$name.eml ]] || die "generated message $name.eml is missing"
        msgs+=("$dir/$name.eml")
    done
    fill_maildir "$dir/home/alice/Maildir" "${msgs[@]}"
    fill_maildir "$dir/home/carol/Maildir" "${msgs[@]}"
    fill_maildir "$dir/home/bob/Maildir"
    fill_maildir "$dir/home/ivan/Maildir"
    fill_maildir "$dir/home/dave/Maildir" "$corpus"/*.eml
    local small=("$corpus"/01-plain.eml "$corpus"/02-multipart.eml "$corpus"/03-dotstuffed.eml
        "$corpus"/08-empty-body.eml)
    fill_maildir "$dir/home/erin/Maildir" "${small[@]}"
    fill_maildir "$dir/home/finn/Maildir" "${small[@]}"
    fill_maildir "$dir/home/gwen/Maildir" "${small[@]}"
    local homes=("$dir/home/alice" "$dir/home/bob" "$dir/home/carol" "$dir/home/dave"
        "$dir/home/erin" "$dir/home/finn" "$dir/home/gwen" "$dir/home/ivan")
    local demo_password=${DOVECOT_DEMO_PASSWORD:-}
    if [[ -n $demo_password ]]; then
        [[ $demo_password =~ ^[A-Za-z0-9]+$ ]] || die "DOVECOT_DEMO_PASSWORD: letters and digits only"
        fill_maildir "$dir/home/demo/Maildir" "$here"/demo-mail/*.eml
        homes+=("$dir/home/demo")
    fi
    chown -R "$mail_uid:$mail_gid" "${homes[@]}"
    chmod 0700 "${homes[@]}"

    {
        echo "alice:{PLAIN}secret:$mail_uid:$mail_gid::$dir/home/alice::"
        echo "bob:{PLAIN}hunter2:$mail_uid:$mail_gid::$dir/home/bob::"
        echo "carol:{PLAIN}s3cret:$mail_uid:$mail_gid::$dir/home/carol::"
        echo "dave:{PLAIN}d4ve:$mail_uid:$mail_gid::$dir/home/dave::"
        echo "erin:{PLAIN}3rin:$mail_uid:$mail_gid::$dir/home/erin::"
        echo "finn:{PLAIN}f1nn:$mail_uid:$mail_gid::$dir/home/finn::"
        echo "gwen:{PLAIN}gw3n:$mail_uid:$mail_gid::$dir/home/gwen::"
        echo "ivan:{PLAIN}1van:$mail_uid:$mail_gid::$dir/home/ivan::"
        [[ -z $demo_password ]] || echo "demo:{PLAIN}$demo_password:$mail_uid:$mail_gid::$dir/home/demo::"
    } >"$dir/users"
    # The auth process runs as the dovecot user and reads this file itself.
    chmod 0644 "$dir/users"

    rm -rf "$dir/tls"
    local ssl=no
    if ((tlsport != 0)); then
        ssl=yes
        make_tls "$dir/tls"
    fi
    # Also on the IPv6 loopback where the machine has one.
    local listen=127.0.0.1
    if python3 -c 'import socket; socket.socket(socket.AF_INET6).bind(("::1", 0))' 2>/dev/null; then
        listen="127.0.0.1, ::1"
    fi
    sed -e "s|@DIR@|$dir|g" -e "s|@PORT@|$port|g" -e "s|@INSTANCE@|mirvo-$(basename "$dir")|g" \
        -e "s|@SSL@|$ssl|g" -e "s|@TLSPORT@|$tlsport|g" -e "s|@LISTEN@|$listen|g" \
        -e "s|@LOGIN_USER@|$login_user|g" -e "s|@INTERNAL_USER@|$internal_user|g" \
        -e "s|@INTERNAL_GROUP@|$internal_group|g" -e "s|@LOGIN_CHROOT@|$login_chroot|g" \
        -e "s|@ANVIL_CHROOT@|$anvil_chroot|g" \
        "$here/dovecot.conf.in" >"$dir/dovecot.conf"

    # The daemon keeps the descriptors it was given, so never hand it our caller's pipes.
    if ! dovecot -c "$dir/dovecot.conf" </dev/null >"$dir/start.out" 2>&1; then
        cat "$dir/start.out" >&2
        [[ -f $dir/dovecot.log ]] && cat "$dir/dovecot.log" >&2
        die "dovecot failed to start"
    fi

    local i pid=""
    for ((i = 0; i < 100; i++)); do
        pid=$(master_pid "$dir") || pid=""
        if [[ -n $pid ]] && port_open "$port" && { ((tlsport == 0)) || port_open "$tlsport"; }; then
            if ((tlsport == 0)); then
                echo "dovecot pid $pid serving POP3 on 127.0.0.1:$port from $dir"
            else
                echo "dovecot pid $pid serving POP3 with STLS on 127.0.0.1:$port and POP3S on 127.0.0.1:$tlsport from $dir (CA $dir/tls/ca.pem)"
            fi
            return 0
        fi
        if [[ -z $pid && $i -ge 20 ]]; then
            break
        fi
        sleep 0.1
    done
    [[ -f $dir/dovecot.log ]] && cat "$dir/dovecot.log" >&2
    [[ -n $pid ]] && stop "$dir"
    die "dovecot did not come up on 127.0.0.1:$port"
}

stop() {
    [[ $# -ge 1 && $# -le 2 ]] || usage
    local dir=${1%/} clean=0 pid i
    [[ $dir == /* ]] || dir=$PWD/$dir
    if [[ $# -eq 2 ]]; then
        [[ $2 == --clean ]] || usage
        clean=1
    fi
    if pid=$(master_pid "$dir"); then
        kill "$pid" 2>/dev/null || true
        for ((i = 0; i < 100; i++)); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        if kill -0 "$pid" 2>/dev/null; then
            kill -KILL "$pid" 2>/dev/null || true
            for ((i = 0; i < 20; i++)); do
                kill -0 "$pid" 2>/dev/null || break
                sleep 0.1
            done
        fi
        kill -0 "$pid" 2>/dev/null && die "dovecot master $pid did not exit"
    fi
    if ((clean)) && [[ -e $dir/$marker ]]; then
        rm -rf "$dir"
    fi
    return 0
}

case ${1:-} in
start) shift; start "$@" ;;
stop) shift; stop "$@" ;;
port) free_port ;;
certs)
    [[ $# -eq 2 ]] || usage
    make_tls "$2"
    ;;
-h | --help) help ;;
"") usage ;;
*) echo "dovecot.sh: unknown command $1" >&2; usage ;;
esac
