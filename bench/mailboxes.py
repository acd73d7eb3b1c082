#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes the three mailboxes of the retrieval comparison, the same bytes on every run.

    mailboxes.py OUT [--scale F]

For each workload W in W1 (1,000 messages of about 20 KB, some multipart, some lines that
begin with "."), W2 (one multipart message of about 50 MB with five base64 attachments) and W3
(10,000 messages of about 2 KB):
    OUT/W/Maildir/cur/...    the messages as Dovecot serves them (CR LF line ends)
    OUT/W/messages/N         message N as a client should retrieve it
    OUT/W/events             the header and body events `automate --brief` prints for them
--scale shrinks every workload (message counts and sizes), for a quick trial.
"""
import argparse
import array
import os
import random
import sys

WORDS = ("mail server client message retrieval octet window pipeline archive report "
         "figures quarter north south east west weekly nightly invoice schedule meeting "
         "agenda minutes draft review budget forecast summary attached please find").split()
B64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"


def text_lines(rng, size, dotted):
    """Lines of words (CR LF each) adding up to about `size` bytes; some begin with "." when
    `dotted`."""
    out, total = [], 0
    while total < size:
        words = [rng.choice(WORDS) for _ in range(rng.randint(4, 11))]
        line = " ".join(words)
        if dotted and rng.random() < 0.08:
            line = rng.choice([".", "..", ". " + line, ".hidden " + line])
        out.append(line + "\r\n")
        total += len(line) + 2
    return "".join(out)


def base64_lines(rng, size):
    line_count = max(1, size // 78)
    return "".join("".join(rng.choice(B64) for _ in range(76)) + "\r\n" for _ in range(line_count))


def fast_base64_lines(rng, size):
    """Like base64_lines for large sizes: random lines reused from a pool."""
    pool = ["".join(rng.choice(B64) for _ in range(76)) + "\r\n" for _ in range(4096)]
    return "".join(pool[rng.randrange(4096)] for _ in range(max(1, size // 78)))


class Message:
    def __init__(self, workload, n):
        self.header = {
            "From": f"Sender {n} <sender{n}@example.org>",
            "To": f"Bench User <{workload.lower()}@example.org>",
            "Date": f"Mon, 14 Dec 2026 {n // 3600 % 24:02d}:{n // 60 % 60:02d}:{n % 60:02d} +0000",
            "Subject": f"Workload {workload} message {n}",
        }
        self.lines = [f"{k}: {v}\r\n" for k, v in self.header.items()]
        self.lines += [f"Message-ID: <{n}.{workload.lower()}@example.org>\r\n", "MIME-Version: 1.0\r\n"]
        self.parts = []  # (content, text, filename) as the control reports them

    def plain(self, body):
        self.text = "".join(self.lines) + "Content-Type: text/plain; charset=us-ascii\r\n\r\n" + body
        self.parts = [("Text/Plain", body[:-2] if body.endswith("\r\n") else body, "")]
        return self

    def multipart(self, boundary, parts):
        """parts: (content_type_line, disposition_line or None, body)."""
        out = "".join(self.lines) + f'Content-Type: multipart/mixed; boundary="{boundary}"\r\n\r\n'
        out += "This is a multi-part message in MIME format.\r\n\r\n"
        for ctype, disposition, body in parts:
            out += f"--{boundary}\r\n{ctype}\r\n"
            if disposition:
                out += "Content-Transfer-Encoding: base64\r\n" + disposition + "\r\n"
            out += "\r\n" + body
            filename = disposition + "\r\n" if disposition and "filename=" in disposition else (
                ctype + "\r\n" if "name=" in ctype else "")
            self.parts.append((ctype + "\r\n", body, filename))
        self.text = out + f"--{boundary}--\r\n"
        return self


def attachment(rng, n, k, size, fast=False):
    name = f"file{n}-{k}.bin"
    return (f'Content-Type: application/octet-stream; name="{name}"',
            f'Content-Disposition: attachment; filename="{name}"',
            (fast_base64_lines if fast else base64_lines)(rng, size))


def w1(rng, scale):
    for n in range(1, int(1000 * scale) + 1):
        m = Message("W1", n)
        if n % 5 == 0:
            yield m.multipart(f"w1-{n}", [
                ("Content-Type: text/plain; charset=us-ascii", None,
                 text_lines(rng, 6000, n % 7 == 0) + "\r\n"),
                attachment(rng, n, 1, 14000)])
        else:
            yield m.plain(text_lines(rng, 20000, n % 7 == 0))


def w2(rng, scale):
    m = Message("W2", 1)
    size = int(50 * 1024 * 1024 * scale)
    yield m.multipart("w2-archive", [
        ("Content-Type: text/plain; charset=us-ascii", None, text_lines(rng, 2000, True) + "\r\n"),
        *(attachment(rng, 1, k, size // 5, fast=True) for k in range(1, 6))])


def w3(rng, scale):
    for n in range(1, int(10000 * scale) + 1):
        m = Message("W3", n)
        if n % 10 == 0:
            yield m.multipart(f"w3-{n}", [
                ("Content-Type: text/plain; charset=us-ascii", None, text_lines(rng, 600, False)),
                attachment(rng, n, 1, 1000)])
        else:
            yield m.plain(text_lines(rng, 1800, n % 13 == 0))


def quote(s):
    out = ['"']
    for c in s.encode("latin-1"):
        out.append({13: "\\r", 10: "\\n", 9: "\\t", 92: "\\\\", 34: '\\"'}.get(c) or
                   (chr(c) if 0x20 <= c <= 0x7E else f"\\x{c:02X}"))
    return "".join(out) + '"'


K = 0x9E3779B97F4A7C15
MASK = (1 << 64) - 1


def mix(h, w):
    h ^= w
    return (((h << 29) | (h >> 35)) & MASK) * K & MASK


def checksum(data):
    """automate's BriefChecksum: little-endian 8-byte words (the last zero-padded) dealt to
    four lanes in turn, then folded with the length."""
    words = array.array("Q")
    words.frombytes(data + b"\0" * (-len(data) % 8))
    if sys.byteorder == "big":
        words.byteswap()
    lanes = [K, K + 1, K + 2, K + 3]
    for j, w in enumerate(words):
        lanes[j & 3] = mix(lanes[j & 3], w)
    h = mix(K, len(data))
    for lane in lanes:
        h = mix(h, lane)
    return h ^ (h >> 32)


def brief(s):
    if len(s) <= 64:
        return quote(s)
    return f"<{len(s)} bytes sum {checksum(s.encode('latin-1')):016x}>"


def write(out, name, messages):
    root = os.path.join(out, name)
    cur = os.path.join(root, "Maildir", "cur")
    mine = os.path.join(root, "messages")
    for d in (cur, os.path.join(root, "Maildir", "new"), os.path.join(root, "Maildir", "tmp"), mine):
        os.makedirs(d, exist_ok=True)
    with open(os.path.join(root, "events"), "w", encoding="latin-1", newline="\n") as events:
        for n, m in enumerate(messages, 1):
            data = m.text.encode("latin-1")
            # Increasing times fix the order; S= and W= spare Dovecot reading the sizes.
            fname = f"{1765000000 + n}.M{n}P1.bench,S={len(data)},W={len(data)}:2,"
            with open(os.path.join(cur, fname), "wb") as f:
                f.write(data)
            with open(os.path.join(mine, str(n)), "wb") as f:
                f.write(data)
            h = m.header
            events.write("Pop3Mail1_MailMessageHeader(" + ", ".join(
                brief(v) for v in (h["From"], "", h["To"], h["Date"], h["Subject"])) + ")\n")
            for k, (content, text, filename) in enumerate(m.parts, 1):
                events.write(f"Pop3Mail1_MailMessageBody({brief(content)}, {brief(text)}, "
                             f"{brief(filename)}, {k})\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--scale", type=float, default=1.0)
    args = ap.parse_args()
    for name, make in (("W1", w1), ("W2", w2), ("W3", w3)):
        write(args.out, name, list(make(random.Random(name), args.scale)))


if __name__ == "__main__":
    main()
