#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Retrieves every message of a mailbox with Python's poplib, one RETR at a time, and discards
it; with --dump DIR writes message N to DIR/N. Loopback only.

    poplib_client.py [--dump DIR] HOST PORT USER PASSWORD
"""
import argparse
import ipaddress
import os
import poplib


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dump")
    ap.add_argument("host")
    ap.add_argument("port", type=int)
    ap.add_argument("user")
    ap.add_argument("password")
    a = ap.parse_args()
    if not ipaddress.ip_address(a.host).is_loopback:
        raise SystemExit("poplib_client: only loopback addresses are allowed")
    pop = poplib.POP3(a.host, a.port, timeout=60)
    pop.user(a.user)
    pop.pass_(a.password)
    count, _ = pop.stat()
    for n in range(1, count + 1):
        _, lines, _ = pop.retr(n)
        if a.dump:
            with open(os.path.join(a.dump, str(n)), "wb") as f:
                f.write(b"".join(line + b"\r\n" for line in lines))
    pop.quit()


if __name__ == "__main__":
    main()
