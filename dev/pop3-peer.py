#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A scripted POP3 server for one connection on loopback, for examples and tests.

    pop3-peer.py [--tls CERT_DIR] PORT_FILE SCRIPT

Listens on 127.0.0.1 on a free port and writes the port into PORT_FILE once it listens. With
--tls it speaks TLS from the first byte, showing CERT_DIR/server.pem (as made by
`dev/dovecot.sh certs CERT_DIR`). Then it plays SCRIPT: a line "S: text" is sent with CR LF,
a line "C: text" must be the next line the client sends; blank lines and lines starting with
"#" are skipped. At the end of the script it hangs up. Exits 0 when the client has followed
the script, 1 when it did not (saying where on standard error); gives up after 30 seconds of
silence.
"""
import argparse
import os
import socket
import ssl
import sys

TIMEOUT = 30


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--tls", metavar="CERT_DIR")
    parser.add_argument("port_file")
    parser.add_argument("script")
    args = parser.parse_args()
    with open(args.script, encoding="utf-8") as f:
        steps = [l.rstrip("\n") for l in f if l.strip() and not l.startswith("#")]

    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    server.settimeout(TIMEOUT)
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % server.getsockname()[1])
    os.replace(tmp, args.port_file)

    conn, _ = server.accept()
    conn.settimeout(TIMEOUT)
    if args.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(args.tls, "server.pem"),
                                os.path.join(args.tls, "server.key"))
        # A client may hang up without TLS's closing alert; that ends the session all the same.
        context.options |= getattr(ssl, "OP_IGNORE_UNEXPECTED_EOF", 0)
        conn = context.wrap_socket(conn, server_side=True)
    stream = conn.makefile("rwb")
    for number, step in enumerate(steps, 1):
        kind, _, text = step.partition(": ")
        if kind == "S":
            stream.write(text.encode() + b"\r\n")
            stream.flush()
        elif kind == "C":
            got = stream.readline()
            if got != text.encode() + b"\r\n":
                print("pop3-peer.py: step %d: expected %r, got %r" % (number, text, got),
                      file=sys.stderr)
                return 1
        else:
            print("pop3-peer.py: step %d is neither S: nor C:" % number, file=sys.stderr)
            return 1
    # Like a server after QUIT, hang up.
    stream.close()
    conn.close()
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (OSError, ssl.SSLError) as e:
        print("pop3-peer.py: %s" % e, file=sys.stderr)
        sys.exit(1)
