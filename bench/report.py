#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The table of bench/compare.sh: reads hyperfine's JSON and /usr/bin/time -v output from WORK,
prints the table and the targets, and writes them with the machine and command to OUT.

    report.py WORK RUNS COMMAND MACHINE OUT WORKLOAD...
"""
import datetime
import json
import os
import re
import statistics
import sys

work, runs, command, machine, out = sys.argv[1:6]
workloads = sys.argv[6:]
DESCRIBE = {
    "W1": "1,000 messages of ~20 KB (every 5th multipart, some lines beginning with \".\")",
    "W2": "one ~50 MB multipart message with five base64 attachments",
    "W3": "10,000 messages of ~2 KB (every 10th multipart)",
}


def peak_kb(path):
    with open(path) as f:
        return int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", f.read()).group(1))


results = {}  # (workload, client) -> (median seconds, peak KB)
rows = []
for w in workloads:
    # Every run of every round: the median of them all.
    times = {}
    for name in sorted(os.listdir(work)):
        if name.startswith(w + ".round") and name.endswith(".json"):
            with open(os.path.join(work, name)) as f:
                for r in json.load(f)["results"]:
                    times.setdefault(r["command"], []).extend(r["times"])
    medians = {client: statistics.median(t) for client, t in times.items()}
    raw = medians["raw"]
    for client, median in medians.items():
        peak = peak_kb(os.path.join(work, f"{w}.{client}.time"))
        results[(w, client)] = (median, peak)
        rows.append(f"| {w} | {client} | {median:.3f} s | {median / raw:.2f}× | {peak / 1024:.1f} MB |")
    results[(w, "automate-empty")] = (0, peak_kb(os.path.join(work, f"{w}.automate-empty.time")))

table = ["| workload | client | median | ratio to raw | peak RSS |", "|---|---|---|---|---|"] + rows


def ratio(w, client):
    return results[(w, client)][0] / results[(w, "raw")][0]


def faster(w, a, b):
    return results[(w, a)][0] < results[(w, b)][0]


targets = []


def target(text, ok, figure):
    targets.append(f"- {'met' if ok else 'NOT met'}: {text} ({figure})")


if ("W1", "automate-RetrieveMessages") in results:
    for w, bound in (("W1", 1.10), ("W2", 1.10), ("W3", 1.3)):
        r = ratio(w, "automate-RetrieveMessages")
        target(f"RetrieveMessages within {bound:.2f}× of raw on {w}", r <= bound, f"{r:.2f}×")
    for w in workloads:
        target(f"RetrieveMessages ahead of mpop on {w}", faster(w, "automate-RetrieveMessages", "mpop"),
               f"{results[(w, 'automate-RetrieveMessages')][0]:.3f} s against "
               f"{results[(w, 'mpop')][0]:.3f} s")
for w in workloads:
    if (w, "automate-FetchNewMessages") in results:
        target(f"FetchNewMessages into a Maildir ahead of mpop's Maildir delivery on {w}",
               faster(w, "automate-FetchNewMessages", "mpop-maildir"),
               f"{results[(w, 'automate-FetchNewMessages')][0]:.3f} s against "
               f"{results[(w, 'mpop-maildir')][0]:.3f} s")
for w, bound in (("W2", 1.10), ("W1", 2.5), ("W3", 2.5)):
    r = ratio(w, "automate-Command")
    target(f"Command one at a time within {bound:.2f}× of raw on {w}", r <= bound, f"{r:.2f}×")
for w in workloads:
    for other in ("curl", "poplib"):
        target(f"Command one at a time ahead of {other} on {w}", faster(w, "automate-Command", other),
               f"{results[(w, 'automate-Command')][0]:.3f} s against {results[(w, other)][0]:.3f} s")
# What no client could do better here: one command at a time costs a round trip per message,
# and every session a login. These show how much of a miss is the host's and how much the
# protocol's.
notes = []
for w in workloads:
    if (w, "raw-one-at-a-time") in results:
        floor = results[(w, "raw-one-at-a-time")][0]
        notes.append(f"- {w}: one `RETR` at a time takes even the raw client {floor / results[(w, 'raw')][0]:.2f}× "
                     f"its pipelined time; automate-Command is {results[(w, 'automate-Command')][0] / floor:.2f}× "
                     "the raw client one at a time.")
    if (w, "raw-login-only") in results and (w, "automate-RetrieveMessages") in results:
        fixed = results[(w, "automate-login-only")][0] - results[(w, "raw-login-only")][0]
        batch = results[(w, "automate-RetrieveMessages")][0]
        notes.append(f"- {w}: automate's session costs {fixed * 1000:.1f} ms more than the raw client's "
                     "(process start, Qt, loading the control); less that, RetrieveMessages is "
                     f"{(batch - fixed) / results[(w, 'raw')][0]:.2f}× raw.")
    if (w, "raw-as-host") in results and (w, "automate-RetrieveMessages") in results:
        host = results[(w, "raw-as-host")][0]
        notes.append(f"- {w}: the raw client doing what every automate run must (`raw-as-host`) takes "
                     f"{host / results[(w, 'raw')][0]:.2f}× raw; RetrieveMessages is "
                     f"{results[(w, 'automate-RetrieveMessages')][0] / host:.2f}× that.")
size_kb = os.path.getsize(os.path.join(work, "mail", "W2", "messages", "1")) / 1024
base_kb = results[("W2", "automate-empty")][1]
for client in ("automate-Command", "automate-RetrieveMessages"):
    if ("W2", client) in results:
        peak = results[("W2", client)][1]
        bound = 2.5 * size_kb + base_kb
        target(f"{client} peak memory on W2 at most 2.5 × the message ({size_kb / 1024:.1f} MB) "
               f"+ the empty session ({base_kb / 1024:.1f} MB) = {bound / 1024:.1f} MB",
               peak <= bound, f"{peak / 1024:.1f} MB")

if ("W2", "automate-RetrieveMessages-decoded") in results:
    decoded = results[("W2", "automate-RetrieveMessages-decoded")]
    plain = results[("W2", "automate-RetrieveMessages")]
    target("W2 with DecodeMessages and an AttachmentFolder on tmpfs within 1.5× of the same batch "
           "without", decoded[0] <= 1.5 * plain[0],
           f"{decoded[0] / plain[0]:.2f}×: {decoded[0]:.3f} s against {plain[0]:.3f} s")
    target(f"W2 decoded peak memory under 3 × the message ({3 * size_kb / 1024:.1f} MB)",
           decoded[1] < 3 * size_kb, f"{decoded[1] / 1024:.1f} MB; without decoding {plain[1] / 1024:.1f} MB")

# Over TLS, and the host's own start-up set apart: automate-login-only's time beyond
# raw-login-only's is what every automate run pays before its first byte (starting Qt, loading
# the control), which a running program pays once.
def server_share(w, client):
    """Dovecot's CPU seconds during the one measured run of `client` (all its processes, then its
    login process alone), and that run's wall time."""
    try:
        with open(os.path.join(work, f"{w}.{client}.server")) as f:
            ticks, login, hz = (int(x) for x in f.read().split())
        with open(os.path.join(work, f"{w}.{client}.time")) as f:
            wall = re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): ([\d:.]+)", f.read()).group(1)
    except (OSError, ValueError, AttributeError):
        return None
    seconds = 0.0
    for part in wall.split(":"):
        seconds = seconds * 60 + float(part)
    return ticks / hz, login / hz, seconds


def startup(w):
    return results[(w, "automate-login-only")][0] - results[(w, "raw-login-only")][0]


for w in workloads:
    if (w, "automate-RetrieveMessages-TLS") not in results or (w, "raw-TLS") not in results:
        continue
    ours = results[(w, "automate-RetrieveMessages-TLS")][0]
    r = (ours - startup(w)) / results[(w, "raw-TLS")][0]
    target(f"over TLS, RetrieveMessages less the host's start-up within 1.10× of raw over TLS on {w}",
           r <= 1.10, f"{r:.2f}×: {ours:.3f} s less {startup(w) * 1000:.1f} ms against "
           f"{results[(w, 'raw-TLS')][0]:.3f} s")
    others = [o for o in ("mpop-TLS", "curl-TLS") if (w, o) in results]
    if others:
        notes.append(f"- {w} over TLS, start-up included: RetrieveMessages takes {ours:.3f} s, "
                     + ", ".join(f"{o} {results[(w, o)][0]:.3f} s" for o in others)
                     + f", raw-TLS {results[(w, 'raw-TLS')][0]:.3f} s.")
    # How much of one run the server spent working: where it is near the whole of every
    # client's run, the server sets the pace and the clients' differences are the machine's noise.
    busy = []
    for client in ("raw-TLS", "automate-RetrieveMessages-TLS", "mpop-TLS", "curl-TLS"):
        share = server_share(w, client)
        if share:
            busy.append(f"{client} {share[1]:.2f} s of its {share[2]:.2f} s ({share[0]:.2f} s in all)")
    if busy:
        notes.append(f"- {w} over TLS, the CPU time of Dovecot's login process, which encrypts every "
                     "TLS session on one core, during one run of each client (and of all Dovecot's "
                     "processes): " + "; ".join(busy) + ".")
    # Ahead of the other clients with the same start-up set apart; the whole time is shown too.
    for other in ("mpop-TLS", "curl-TLS"):
        if (w, other) in results:
            theirs = results[(w, other)][0]
            target(f"over TLS, RetrieveMessages less the host's start-up ahead of {other} on {w}",
                   ours - startup(w) < theirs,
                   f"{ours - startup(w):.3f} s ({ours:.3f} s less {startup(w) * 1000:.1f} ms) against "
                   f"{theirs:.3f} s")
for w in workloads:
    if (w, "automate-RetrieveMessages-STLS") in results and (w, "automate-RetrieveMessages-TLS") in results:
        # Within noise: 5 %, or the runs' own spread (median absolute deviation) where larger.
        tls_runs = [t for name in os.listdir(work) if name.startswith(w + ".round") and name.endswith(".json")
                    for r in json.load(open(os.path.join(work, name)))["results"]
                    if r["command"] in ("automate-RetrieveMessages-TLS", "automate-RetrieveMessages-STLS")
                    for t in r["times"]]
        tls = results[(w, "automate-RetrieveMessages-TLS")][0]
        stls = results[(w, "automate-RetrieveMessages-STLS")][0]
        spread = statistics.median(abs(t - statistics.median(tls_runs)) for t in tls_runs)
        allowed = max(0.05 * tls, spread)
        target(f"STLS the same as implicit TLS within noise on {w} (5 % or the runs' spread)",
               abs(stls - tls) <= allowed, f"{stls:.3f} s against {tls:.3f} s, ±{allowed * 1000:.1f} ms")
if ("W1", "raw-login-only") in results:
    for w in workloads:
        if (w, "automate-RetrieveMessages") in results:
            r = (results[(w, "automate-RetrieveMessages")][0] - startup(w)) / results[(w, "raw")][0]
            target(f"plain text, RetrieveMessages less the host's start-up within 1.10× of raw on {w}",
                   r <= 1.10, f"{r:.2f}×")
            if (w, "mpop") in results:
                ours = results[(w, "automate-RetrieveMessages")][0]
                target(f"plain text, RetrieveMessages less the host's start-up ahead of mpop on {w}",
                       ours - startup(w) < results[(w, "mpop")][0],
                       f"{ours - startup(w):.3f} s ({ours:.3f} s less {startup(w) * 1000:.1f} ms) against "
                       f"{results[(w, 'mpop')][0]:.3f} s")
        if (w, "raw-one-at-a-time") in results:
            r = (results[(w, "automate-Command")][0] - startup(w)) / results[(w, "raw-one-at-a-time")][0]
            target(f"plain text, Command one at a time less the host's start-up within 1.25× of "
                   f"raw-one-at-a-time on {w}", r <= 1.25, f"{r:.2f}×")
if ("W2", "automate-RetrieveMessages-TLS") in results:
    peak = results[("W2", "automate-RetrieveMessages-TLS")][1]
    bound = 2.5 * size_kb + base_kb
    target(f"automate-RetrieveMessages-TLS peak memory on W2 at most 2.5 × the message "
           f"({size_kb / 1024:.1f} MB) + the empty session ({base_kb / 1024:.1f} MB) = {bound / 1024:.1f} MB",
           peak <= bound, f"{peak / 1024:.1f} MB")

# Micro-benchmarks: time per run, throughput, and the cost of doubling the size.
micro = ["| benchmark | time | throughput | doubled size costs |", "|---|---|---|---|"]
with open(os.path.join(work, "micro.json")) as f:
    loaded = json.load(f)["benchmarks"]
# The median of the repetitions where there are some: one run is at the mercy of the machine.
benches = [dict(b, name=b["run_name"]) for b in loaded
           if b.get("run_type") == "aggregate" and b.get("aggregate_name") == "median"]
if not benches:
    benches = [b for b in loaded if b.get("run_type", "iteration") == "iteration"]
by_name = {b["name"]: b for b in benches}


def half_of(name):
    parts = name.split("/")
    try:
        parts[1] = str(int(parts[1]) // 2)
    except (IndexError, ValueError):
        return None
    return by_name.get("/".join(parts))


for b in benches:
    unit = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b.get("time_unit", "ns")]
    ms = b["real_time"] * unit
    rate = b.get("bytes_per_second")
    speed = f"{rate / 1e9:.2f} GB/s" if rate else ""
    half = half_of(b["name"])
    growth = f"{b['real_time'] / half['real_time']:.2f}×" if half else ""
    micro.append(f"| {b['name']} | {ms:.2f} ms | {speed} | {growth} |")

retr = [b for b in benches if b["name"].startswith("RetrMultipart/")]
if retr:
    slowest = min(b["bytes_per_second"] for b in retr)
    target("a large RETR received and parsed at 1 GB/s or more (micro-benchmark)", slowest >= 1e9,
           f"slowest {slowest / 1e9:.2f} GB/s")
growths = [(b["name"], b["real_time"] / half_of(b["name"])["real_time"]) for b in benches if half_of(b["name"])]
if growths:
    name, worst = max(growths, key=lambda g: g[1])
    target("doubling the size of any micro-benchmark costs at most 2.2× the time", worst <= 2.2,
           f"worst {worst:.2f}× for {name}")
    sizes = {}
    for b in retr:
        sizes.setdefault(int(b["name"].split("/")[1]), []).append(b["bytes_per_second"])
    if len(sizes) > 2:
        rates = ", ".join(f"{mb} MB at {min(r) / 1e9:.2f} to {max(r) / 1e9:.2f} GB/s"
                          for mb, r in sorted(sizes.items()))
        # Median throughput at the smallest and the largest size: whether the cost per byte
        # stays flat (within 10 %) or grows with the message.
        ordered = [sorted(r)[len(r) // 2] for _, r in sorted(sizes.items())]
        trend = ("The cost per byte stays about the same from the smallest size to the largest."
                 if ordered[-1] >= 0.9 * ordered[0] else
                 "The cost per byte grows with the message.")
        notes.append(f"- A large RETR, by size (over the three piece sizes): {rates}. {trend}")

print("\n".join(table))
print()
print("\n".join(targets))
print()
print("\n".join(notes))

if out != "/dev/null":
    today = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    text = f"""# Retrieval speed, side by side

Every client fetches every message of a mailbox from a private Dovecot on loopback (login
processes kept warm) and discards it. Median wall time of {runs} runs (hyperfine), taken in
{runs} rounds of one run of every client in turn (after one warm-up run of each), so that a
machine whose speed drifts weighs on every client alike; ratio to the raw pipelining client `pop3_raw` (up to 128 `RETR`s in flight,
only counts bytes), and peak resident memory of one more run (`/usr/bin/time -v`), with the
CPU time Dovecot spent during that run read from `/proc`. Before
timing, the command checks once that every client retrieves every message byte for byte.

Workloads: {"; ".join(f"{w}: {DESCRIBE.get(w, w)}" for w in workloads)}.

Clients: `automate-Command` runs `automate --brief` with one `Command 1 N` at a time, waiting
for each reply to be handled; `automate-Command-TLS` is the same over TLS from the first byte
(`Security` 2, Dovecot's certificate from a private CA in `TrustedCertificates`);
`automate-RetrieveMessages` makes one `RetrieveMessages 1 LAST`
call, waiting for its `CommandComplete`; `mpop` keeps the messages on the server and delivers
them to an mbox file in memory (`/dev/shm`); `curl` is one process for all the message URLs;
`poplib` is Python's poplib, one `RETR` at a time (`bench/poplib_client.py`);
`automate-RetrieveMessages-decoded` (W2 only) is the same batch with `DecodeMessages` True
and an `AttachmentFolder` on tmpfs (`/dev/shm`), emptied before each run;
`automate-login-only` is automate logging in and out with no retrieval: the fixed cost of the
host (process start, Qt, loading the control) that every `automate` row carries.
Over TLS (Dovecot's TLS port, TLS 1.3, the private CA trusted): `raw-TLS` is the raw client with
OpenSSL reading straight from its socket (`pop3_raw --tls`), `automate-RetrieveMessages-TLS`
the batch with `Security` 2, `automate-RetrieveMessages-STLS` the same batch over `STLS` on the
plain port (`Security` 1), `mpop-TLS` and `curl-TLS` (`pop3s://`) the same clients as above.
On W1 and W3, two rows deliver into a Maildir on the same disk-backed file system, each run
starting from an empty one: `automate-FetchNewMessages` (`FetchNewMessages` with its journal,
every message `fsync`ed and renamed into `new/`, the directory flushed, in batches of the
messages that arrive together) and `mpop-maildir` (mpop's own maildir delivery, all messages,
kept on the server; under `strace` it flushes each message file once and never the directory).
Three reference rows: `raw-one-at-a-time` is the raw client with one `RETR` in flight, the
fastest that any one-at-a-time client can be; `raw-login-only` is the raw client logging in
and out; `raw-as-host` is the raw client (`pop3_raw_host`) doing what automate must do with
any control, however fast: it loads Qt Widgets and Qt Network and starts Qt as automate does,
gathers each message, dot-unstuffed, into one string sized from the announced octet count
(each byte copied once as it comes), and checksums it as `--brief` does.

Measured {today} with:

    {command}

Machine:
{machine}

{chr(10).join(table)}

Targets:
{chr(10).join(targets)}

What the protocol and the host cost, from the reference rows (`raw-one-at-a-time` is
`pop3_raw --window 1`; `raw-login-only` and `automate-login-only` log in and out;
`raw-as-host` does what automate must do with any control):
{chr(10).join(notes)}

Micro-benchmarks of reception and parsing through the unit tests' fake socket (the same
run; median of 9 repetitions, the sizes' repetitions in a random order; replies of 16 MiB and
more timed from cold caches, as a message is met once in use, so that the smaller size of a
pair does not find its data still in cache from the repetition before; each scenario at two
or three sizes, and what doubling the size cost):

{chr(10).join(micro)}

Run them alone with:

    cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DMIRVO_BENCH=ON
    cmake --build build-bench && build-bench/bin/mirvo_micro
"""
    # The profile of the TLS path is taken by hand (perf), not by this run; it is kept beside
    # the figures so that a new run does not lose it.
    profile = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tls-profile.md")
    if os.path.exists(profile):
        with open(profile) as f:
            text += "\n" + f.read()
    with open(out, "w") as f:
        f.write(text)
