#!/usr/bin/env bash
# Retrieval side by side: the control (through automate) against other POP3 clients and the
# raw pipelining client, on three mailboxes served by a private Dovecot on loopback.
#
#   bash bench/compare.sh [--runs N] [--scale F] [--no-readme]
#
# Builds a Release tree with the benchmarks (BENCH_BUILD, default build-bench), installs
# hyperfine, mpop, curl and time when missing, writes the mailboxes (bench/mailboxes.py),
# starts Dovecot with login processes kept warm, checks once that every client retrieves
# every message byte for byte, then times each workload with hyperfine (median of N runs,
# default 10, one run of every client per round, after one warm-up run of each) and measures peak memory with /usr/bin/time -v. Prints one table and writes it,
# with the machine and the command, to bench/README.md (not with --no-readme or --scale).
set -euo pipefail
# SPDX-License-Identifier: MIT
export LC_ALL=C
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BENCH_BUILD:-$root/build-bench}
runs=10
scale=1
readme=1
command_line="bash bench/compare.sh${*:+ $*}"
while (($#)); do
    case $1 in
    --runs) runs=${2:?}; shift 2 ;;
    --scale) scale=${2:?}; readme=0; shift 2 ;;
    --no-readme) readme=0; shift ;;
    -h | --help) sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "${BASH_SOURCE[0]}"; exit 0 ;;
    *) echo "compare: unknown argument $1" >&2; sed -n '4,5s/^#   //p' "${BASH_SOURCE[0]}" >&2; exit 2 ;;
    esac
done
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "compare: --runs needs a positive count" >&2; exit 2; }

say() { printf 'compare: %s\n' "$*" >&2; }

# Tools the comparison runs, installed the way dev/setup.sh installs the build's.
tools=(hyperfine mpop curl time)
source "$root/dev/packages.sh"
install_missing compare "${tools[@]}"

MIRVO_JOBS=${MIRVO_JOBS:-3} bash "$root/dev/setup.sh" "$build" -DCMAKE_BUILD_TYPE=Release \
    -DMIRVO_BENCH=ON -DMIRVO_TESTS=OFF
export AUTOMATION_REGISTRY=$build/registry
python=$(python3 -c 'import sys; print(sys.executable)')  # the interpreter itself, not a shim

work=$(mktemp -d /tmp/mirvo-bench.XXXX)
chmod 0755 "$work"
export XDG_RUNTIME_DIR=$work/xdg
mkdir -m 0700 "$XDG_RUNTIME_DIR"
dc=$work/dc
# mpop's mailbox lives in memory: the comparison is about retrieval, not the disk.
shm=$(mktemp -d /dev/shm/mirvo-bench.XXXX 2>/dev/null || mktemp -d)
cleanup() {
    if [[ -f $dc/run/master.pid ]]; then
        local pid
        pid=$(<"$dc/run/master.pid")
        kill "$pid" 2>/dev/null || true
        for _ in {1..100}; do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    fi
    rm -rf "$work" "$shm"
}
trap cleanup EXIT

say "writing the mailboxes"
"$python" "$root/bench/mailboxes.py" "$work/mail" --scale "$scale"
workloads=(W1 W2 W3)
password=bench

port=$(bash "$root/dev/dovecot.sh" port)
tlsport=$(bash "$root/dev/dovecot.sh" port)
mkdir -p "$dc/state"
# TLS from the first byte on tlsport, with a certificate from a private CA made now.
bash "$root/dev/dovecot.sh" certs "$dc/tls"
for w in "${workloads[@]}"; do
    echo "${w,,}:{PLAIN}$password:65534:65534::$work/mail/$w::"
done >"$dc/users"
chmod 0644 "$dc/users"
chown -R 65534:65534 "$work/mail"
# Dovecot's processes take its own users, as dev/dovecot.sh runs it as root.
# Login processes serve many connections, so a session costs no process start-up.
sed -e "s|@DIR@|$dc|g" -e "s|@PORT@|$port|g" -e "s|@INSTANCE@|mirvo-bench-$(basename "$work")|g" \
    -e "s|@SSL@|yes|g" -e "s|@TLSPORT@|$tlsport|g" -e "s|@LISTEN@|127.0.0.1|g" \
    -e "s|@LOGIN_USER@|dovenull|g" -e "s|@INTERNAL_USER@|dovecot|g" -e "s|@INTERNAL_GROUP@|dovecot|g" \
    -e "s|@LOGIN_CHROOT@|login|g" -e "s|@ANVIL_CHROOT@|empty|g" \
    -e 's|^service pop3-login {|&\n  service_count = 0|' \
    "$root/dev/dovecot.conf.in" >"$dc/dovecot.conf"
PATH=$PATH:/usr/sbin dovecot -c "$dc/dovecot.conf" </dev/null >"$dc/start.out" 2>&1 ||
    { cat "$dc/start.out" "$dc/dovecot.log" >&2 2>/dev/null; exit 1; }
for _ in {1..100}; do
    timeout 1 bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$0"' "$port" 2>/dev/null && break
    sleep 0.1
done
say "Dovecot on 127.0.0.1:$port"

# Whether this control has RetrieveMessages and CommandComplete.
probe=$(printf 'create Mirvo.Pop3Mail\ncall RetrieveMessages 1 1\n' | "$build/bin/automate" 2>&1 || true)
batch=1
grep -q 'unknown name' <<<"$probe" && batch=0

# automate scripts: log in, retrieve every message, leave.
write_scripts() {
    local w=$1 count=$2 out=$work/$w
    local head="create Mirvo.Pop3Mail
set User \"${w,,}\"
set Password \"$password\"
set PopServer \"127.0.0.1\"
set PopPort $port
call PopConnect
wait PopMessage 10000"
    local done_event=MailMessageHeader
    ((batch)) && done_event=CommandComplete
    {
        echo "$head"
        for ((n = 1; n <= count; n++)); do printf 'call Command 1 %d\nwait %s 600000\n' "$n" "$done_event"; done
        echo "call CloseConnection"
    } >"$out.command.automate"
    # The same over TLS from the first byte.
    sed -e "s|^set PopPort $port\$|set PopPort $tlsport\nset Security 2\nset TrustedCertificates \"$dc/tls/ca.pem\"|" \
        "$out.command.automate" >"$out.command-tls.automate"
    printf '%s\ncall RetrieveMessages 1 %d\nwait CommandComplete 600000\ncall CloseConnection\n' \
        "$head" "$count" >"$out.batch.automate"
    # The batch over TLS from the first byte, and over TLS started with STLS on the plain port.
    sed -e "s|^set PopPort $port\$|set PopPort $tlsport\nset Security 2\nset TrustedCertificates \"$dc/tls/ca.pem\"|" \
        "$out.batch.automate" >"$out.batch-tls.automate"
    sed -e "s|^set PopPort $port\$|&\nset Security 1\nset TrustedCertificates \"$dc/tls/ca.pem\"|" \
        "$out.batch.automate" >"$out.batch-stls.automate"
    printf '%s\ncall CloseConnection\n' "$head" >"$out.empty.automate"
    # The batch with every message decoded and its attachments saved into a folder in memory.
    printf '%s\nset DecodeMessages True\nset AttachmentFolder "%s"\ncall RetrieveMessages 1 %d\nwait CommandComplete 600000\ncall CloseConnection\n' \
        "$head" "$shm/attachments" "$count" >"$out.batch-decoded.automate"
    printf '%s\nset MailStore "%s"\ncall FetchNewMessages\nwait CommandComplete 600000\ncall CloseConnection\n' \
        "$head" "$maildirs/ours" >"$out.fetch.automate"
    {
        echo "user = \"${w,,}:$password\""
        for ((n = 1; n <= count; n++)); do
            printf 'url = "pop3://127.0.0.1:%d/%d"\noutput = "/dev/null"\n' "$port" "$n"
        done
    } >"$out.curl"
    # curl over TLS from the first byte, trusting the private CA.
    {
        echo "user = \"${w,,}:$password\""
        echo "cacert = \"$dc/tls/ca.pem\""
        for ((n = 1; n <= count; n++)); do
            printf 'url = "pop3s://127.0.0.1:%d/%d"\noutput = "/dev/null"\n' "$tlsport" "$n"
        done
    } >"$out.curl-tls"
}

# Fetching into a Maildir: ours (every message fsynced) and mpop's maildir delivery, both on
# the same disk-backed file system, each run starting from an empty Maildir.
maildirs=$work/maildirs
fetch=0
grep -q 'unknown name' <<<"$(printf 'create Mirvo.Pop3Mail\nget MailStore\n' | "$build/bin/automate" 2>&1 || true)" ||
    fetch=1
printf 'rm -rf "%s/mpop.mbox" "%s"\nmkdir -p "%s"/mpop/tmp "%s"/mpop/new "%s"/mpop/cur\n' \
    "$shm" "$maildirs" "$maildirs" "$maildirs" "$maildirs" >"$work/reset-maildirs.sh"
# The command line of each client, as hyperfine runs it (no shell).
clients=(raw raw-one-at-a-time automate-Command automate-Command-TLS)
((batch)) && clients+=(automate-RetrieveMessages)
clients+=(mpop curl poplib raw-login-only automate-login-only raw-as-host)
# Over TLS from the first byte: the raw client with OpenSSL reading straight from its socket,
# the batch, mpop and curl; and the batch over STLS.
clients+=(raw-TLS)
((batch)) && clients+=(automate-RetrieveMessages-TLS automate-RetrieveMessages-STLS)
clients+=(mpop-TLS curl-TLS)
# W2 also with DecodeMessages and an AttachmentFolder on tmpfs, against the same batch
# without; the Maildir rows on W1 and W3.
clients_of() {
    local c=("${clients[@]}")
    [[ $1 == W2 ]] && ((batch)) && c+=(automate-RetrieveMessages-decoded)
    [[ $1 == W2 ]] || c+=(mpop-maildir)
    [[ $1 == W2 ]] || ((!fetch)) || c+=(automate-FetchNewMessages)
    echo "${c[@]}"
}
client_cmd() {
    local w=$1 client=$2 u=${1,,}
    case $client in
    raw) echo "$build/bin/pop3_raw 127.0.0.1 $port $u $password" ;;
    raw-one-at-a-time) echo "$build/bin/pop3_raw --window 1 127.0.0.1 $port $u $password" ;;
    raw-login-only) echo "$build/bin/pop3_raw --window 0 127.0.0.1 $port $u $password" ;;
    raw-as-host) echo "$build/bin/pop3_raw_host 127.0.0.1 $port $u $password" ;;
    raw-TLS) echo "$build/bin/pop3_raw --tls $dc/tls/ca.pem 127.0.0.1 $tlsport $u $password" ;;
    automate-RetrieveMessages-TLS) echo "$build/bin/automate --brief $work/$w.batch-tls.automate" ;;
    automate-RetrieveMessages-STLS) echo "$build/bin/automate --brief $work/$w.batch-stls.automate" ;;
    mpop-TLS) echo "mpop --file=$work/mpoprc --host=127.0.0.1 --port=$tlsport --tls=on --tls-starttls=off" \
        "--tls-trust-file=$dc/tls/ca.pem --auth=user --user=$u --passwordeval='echo $password' --keep=on" \
        "--only-new=off --uidls-file=$work/mpop.uidls --received-header=off --delivery=mbox,$shm/mpop.mbox" ;;
    curl-TLS) echo "curl -s --config $work/$w.curl-tls" ;;
    automate-Command) echo "$build/bin/automate --brief $work/$w.command.automate" ;;
    automate-Command-TLS) echo "$build/bin/automate --brief $work/$w.command-tls.automate" ;;
    automate-RetrieveMessages) echo "$build/bin/automate --brief $work/$w.batch.automate" ;;
    automate-RetrieveMessages-decoded) echo "$build/bin/automate --brief $work/$w.batch-decoded.automate" ;;
    automate-login-only) echo "$build/bin/automate --brief $work/$w.empty.automate" ;;
    mpop) echo "mpop --file=$work/mpoprc --host=127.0.0.1 --port=$port --tls=off --auth=user" \
        "--user=$u --passwordeval='echo $password' --keep=on --only-new=off" \
        "--uidls-file=$work/mpop.uidls --received-header=off --delivery=mbox,$shm/mpop.mbox" ;;
    mpop-maildir) echo "mpop --file=$work/mpoprc --host=127.0.0.1 --port=$port --tls=off --auth=user" \
        "--user=$u --passwordeval='echo $password' --keep=on --only-new=off" \
        "--uidls-file=$work/mpop.uidls --received-header=off --delivery=maildir,$maildirs/mpop" ;;
    automate-FetchNewMessages) echo "$build/bin/automate --brief $work/$w.fetch.automate" ;;
    curl) echo "curl -s --config $work/$w.curl" ;;
    poplib) echo "$python $root/bench/poplib_client.py 127.0.0.1 $port $u $password" ;;
    esac
}
: >"$work/mpoprc"
chmod 0600 "$work/mpoprc"

say "checking that every client retrieves every message byte for byte"
for w in "${workloads[@]}"; do
    count=$(find "$work/mail/$w/messages" -type f | wc -l)
    v=$work/verify/$w
    mkdir -p "$v"/{raw,raw-as-host,poplib,curl,raw-TLS,curl-TLS} "$v"/mpop/{tmp,new,cur} "$v"/mpop-TLS/{tmp,new,cur}
    write_scripts "$w" "$count"
    # The same curl run, each URL written to a file of its own.
    awk -v d="$v/curl" '/^output/ { n++; print "output = \"" d "/" n "\""; next } { print }' \
        "$work/$w.curl" >"$work/$w.curl.verify"
    "$build/bin/pop3_raw" --dump "$v/raw" 127.0.0.1 "$port" "${w,,}" "$password" >/dev/null
    "$build/bin/pop3_raw_host" --dump "$v/raw-as-host" 127.0.0.1 "$port" "${w,,}" "$password" >/dev/null
    "$python" "$root/bench/poplib_client.py" --dump "$v/poplib" 127.0.0.1 "$port" "${w,,}" "$password"
    curl -s --config "$work/$w.curl.verify"
    awk -v d="$v/curl-TLS" '/^output/ { n++; print "output = \"" d "/" n "\""; next } { print }' \
        "$work/$w.curl-tls" >"$work/$w.curl-tls.verify"
    curl -s --config "$work/$w.curl-tls.verify"
    "$build/bin/pop3_raw" --tls "$dc/tls/ca.pem" --dump "$v/raw-TLS" 127.0.0.1 "$tlsport" "${w,,}" "$password" >/dev/null
    mpop --file="$work/mpoprc" --host=127.0.0.1 --port="$tlsport" --tls=on --tls-starttls=off \
        --tls-trust-file="$dc/tls/ca.pem" --auth=user --user="${w,,}" \
        --passwordeval="echo $password" --keep=on --only-new=off --uidls-file="$work/mpop.uidls" \
        --received-header=off --delivery=maildir,"$v/mpop-TLS" -q
    mpop --file="$work/mpoprc" --host=127.0.0.1 --port="$port" --tls=off --auth=user --user="${w,,}" \
        --passwordeval="echo $password" --keep=on --only-new=off --uidls-file="$work/mpop.uidls" \
        --received-header=off --delivery=maildir,"$v/mpop" -q
    "$build/bin/automate" --brief "$work/$w.command.automate" | grep '^Pop3Mail1_MailMessage' >"$v/command.events"
    "$build/bin/automate" --brief "$work/$w.command-tls.automate" | grep '^Pop3Mail1_MailMessage' >"$v/command-tls.events"
    if ((batch)); then
        "$build/bin/automate" --brief "$work/$w.batch.automate" | grep '^Pop3Mail1_MailMessage' >"$v/batch.events"
        "$build/bin/automate" --brief "$work/$w.batch-tls.automate" | grep '^Pop3Mail1_MailMessage' >"$v/batch-tls.events"
        "$build/bin/automate" --brief "$work/$w.batch-stls.automate" | grep '^Pop3Mail1_MailMessage' >"$v/batch-stls.events"
    fi
    if [[ $w == W2 ]] && ((batch)); then
        # Decoding changes none of the message's own events, and saves every attachment.
        rm -rf "$shm/attachments"
        mkdir "$shm/attachments"
        "$build/bin/automate" --brief "$work/$w.batch-decoded.automate" |
            grep '^Pop3Mail1_MailMessage' >"$v/batch-decoded.events"
        "$python" - "$work/mail/$w/messages/1" "$shm/attachments" <<'EOF'
import email, email.policy, os, sys
parsed = email.message_from_bytes(open(sys.argv[1], "rb").read(), policy=email.policy.default)
want = {p.get_filename(): p.get_payload(decode=True) for p in parsed.iter_attachments()}
folder = sys.argv[2]
if sorted(os.listdir(folder)) != sorted(want) or any(
        open(os.path.join(folder, n), "rb").read() != d for n, d in want.items()):
    sys.exit("compare: W2: the decoded run did not save every attachment byte for byte")
EOF
    fi
    if ((fetch)); then
        bash "$work/reset-maildirs.sh"
        "$build/bin/automate" --brief "$work/$w.fetch.automate" >/dev/null
        mv "$maildirs/ours" "$v/ours"
    fi
    "$python" - "$work/mail/$w" "$v" "$batch" <<'EOF'
import hashlib, os, sys
mail, v, batch = sys.argv[1], sys.argv[2], sys.argv[3] == "1"
names = sorted(os.listdir(os.path.join(mail, "messages")), key=int)
expected = [open(os.path.join(mail, "messages", n), "rb").read() for n in names]
bad = []
for client in ("raw", "raw-as-host", "poplib", "curl", "raw-TLS", "curl-TLS"):
    got = sorted(os.listdir(os.path.join(v, client)), key=int)
    if got != names or any(open(os.path.join(v, client, n), "rb").read() != e
                           for n, e in zip(names, expected)):
        bad.append(client)
# mpop delivers with LF line ends, in files named by mpop: compare the set of messages.
mine = sorted(hashlib.sha256(e.replace(b"\r\n", b"\n")).digest() for e in expected)
for mpop in ("mpop", "mpop-TLS"):
    delivered = []
    for sub in ("new", "cur"):
        d = os.path.join(v, mpop, sub)
        for f in os.listdir(d) if os.path.isdir(d) else ():
            delivered.append(hashlib.sha256(open(os.path.join(d, f), "rb").read()).digest())
    if sorted(delivered) != mine:
        bad.append(mpop)
# FetchNewMessages stores them as mpop does.
ours = os.path.join(v, "ours")
if os.path.isdir(ours):
    stored = [hashlib.sha256(open(os.path.join(ours, sub, f), "rb").read()).digest()
              for sub in ("new", "cur") for f in os.listdir(os.path.join(ours, sub))]
    if sorted(stored) != mine:
        bad.append("automate FetchNewMessages")
want = open(os.path.join(mail, "events")).read()
for name in ("command", "command-tls") + (("batch", "batch-tls", "batch-stls") if batch else ()) + (
        ("batch-decoded",) if os.path.exists(os.path.join(v, "batch-decoded.events")) else ()):
    if open(os.path.join(v, name + ".events")).read() != want:
        bad.append("automate " + name)
if bad:
    sys.exit("compare: %s: wrong or missing messages from %s" % (os.path.basename(mail), ", ".join(bad)))
print("compare: %s: %d messages, every client byte for byte" % (os.path.basename(mail), len(names)), file=sys.stderr)
EOF
    rm -rf "$v"
done

# CPU time Dovecot has used so far, in clock ticks: all of it (its master with the sessions
# it has reaped, and the processes still running), then its login processes alone, which live
# on and carry every TLS session, encrypting for the session's process behind them.
server_ticks() {
    local master all=0 login=0 path stat f
    master=$(<"$dc/run/master.pid")
    for path in /proc/[0-9]*/stat; do
        # A process may end between the listing and the read: it is then left out.
        read -r stat 2>/dev/null <"$path" || continue
        read -r -a f <<<"${stat##*) }"  # from the state on: the name may hold spaces
        if [[ ${stat%% *} == "$master" ]]; then
            all=$((all + f[11] + f[12] + f[13] + f[14]))
        elif [[ ${f[1]} == "$master" ]]; then
            all=$((all + f[11] + f[12]))
            [[ $stat == *"(pop3-login)"* ]] && login=$((login + f[11] + f[12]))
        fi
    done
    echo "$all $login"
}

say "timing ($runs runs each) and measuring peak memory"
# The runs are taken in rounds of one run of every client in turn, so a machine that gets
# faster or slower while the comparison runs weighs on every client alike.
rounds=$runs
for w in "${workloads[@]}"; do
    args=()
    read -r -a these <<<"$(clients_of "$w")"
    for c in "${these[@]}"; do args+=(-n "$c" "$(client_cmd "$w" "$c")"); done
    for ((r = 0; r < rounds; r++)); do
        # Before each run: no mbox, empty Maildirs, and an empty attachment folder (files are
        # never replaced).
        hyperfine -N --runs 1 --warmup $((r == 0)) \
            --prepare "bash -c 'bash $work/reset-maildirs.sh; rm -rf $shm/attachments; mkdir $shm/attachments'" \
            --export-json "$work/$w.round$r.json" --style basic "${args[@]}" >&2
    done
    for c in "${these[@]}"; do
        bash "$work/reset-maildirs.sh"
        rm -rf "$shm/attachments"
        mkdir "$shm/attachments"
        read -r all login < <(server_ticks)
        eval "/usr/bin/time -v -o '$work/$w.$c.time' $(client_cmd "$w" "$c")" >/dev/null
        read -r all_after login_after < <(server_ticks)
        echo "$((all_after - all)) $((login_after - login)) $(getconf CLK_TCK)" >"$work/$w.$c.server"
    done
    /usr/bin/time -v -o "$work/$w.automate-empty.time" "$build/bin/automate" --brief \
        "$work/$w.empty.automate" >/dev/null
done

say "micro-benchmarks"
# The repetitions of every size come in a random order, so a slow spell of the machine does
# not fall on one size and pass for a cost that grows faster than the size.
"$build/bin/mirvo_micro" --benchmark_min_time=0.5 --benchmark_repetitions=9 \
    --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true --benchmark_format=json >"$work/micro.json"

machine=$(
    echo "- CPU: $(lscpu | sed -n 's/^Model name: *//p' | head -1), $(nproc) cores available"
    echo "- memory: $(free -g | awk '/^Mem:/ { print $2 }') GiB; kernel $(uname -r); $(. /etc/os-release && echo "$PRETTY_NAME")"
    echo "- Dovecot $(PATH=$PATH:/usr/sbin dovecot --version | cut -d' ' -f1), $(hyperfine --version), mpop $(mpop --version | sed -n '1s/.*version //p'), curl $(curl --version | head -1 | cut -d' ' -f2), Python $("$python" -c 'import platform; print(platform.python_version())')"
)
out=/dev/null
((readme)) && out=$root/bench/README.md
"$python" "$root/bench/report.py" "$work" "$runs" "$command_line" "$machine" "$out" "${workloads[@]}"
