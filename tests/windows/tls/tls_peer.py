#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""TLS 1.2 servers on loopback for the Schannel tests, one port per certificate.

Usage: tls_peer.py CERTDIR PORTFILE. Writes "name port" lines to PORTFILE once all listen.
After the handshake each server greets with "+OK ready\r\n" and echoes what it receives; on
a line "BYE" it answers "+OK bye\r\n" and ends the session with close_notify. The server
"plain" speaks no TLS at all; "tls13" allows TLS 1.3; "askclient" asks for a client
certificate (and goes on without one). Every server stops after LIFETIME seconds."""
import os
import socket
import ssl
import sys
import threading

LIFETIME = 300
NAMES = ["server", "other", "smallkey", "expired", "future", "selfsigned", "notca", "withca",
         "sha1", "clientonly", "signedbadly"]


def serve_tls(conn, context):
    conn.settimeout(30)
    try:
        tls = context.wrap_socket(conn, server_side=True)
    except (OSError, ssl.SSLError):
        conn.close()
        return
    try:
        tls.sendall(b"+OK ready\r\n")
        pending = b""
        while True:
            data = tls.recv(65536)
            if not data:
                break
            pending += data
            if b"BYE\r\n" in pending:
                tls.sendall(b"+OK bye\r\n")
                tls.unwrap()
                break
            tls.sendall(data)
            pending = pending[-8:]
    except (OSError, ssl.SSLError):
        pass
    finally:
        tls.close()


def serve_plain(conn):
    try:
        conn.sendall(b"+OK POP3 ready\r\n")
        conn.settimeout(10)
        conn.recv(4096)
    except OSError:
        pass
    finally:
        conn.close()


def listen(handler):
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(16)

    def loop():
        while True:
            conn, _ = server.accept()
            threading.Thread(target=handler, args=(conn,), daemon=True).start()

    threading.Thread(target=loop, daemon=True).start()
    return server.getsockname()[1]


def main():
    certs, portfile = sys.argv[1], sys.argv[2]
    ports = []
    for name in NAMES:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.maximum_version = ssl.TLSVersion.TLSv1_2
        # The small key is there to be refused by the client, not by this server.
        context.set_ciphers("DEFAULT:@SECLEVEL=0")
        context.load_cert_chain(os.path.join(certs, name + ".chain"), os.path.join(certs, name + ".key"))
        ports.append((name, listen(lambda conn, c=context: serve_tls(conn, c))))
    # The good certificate again: with TLS 1.3 allowed, and asking for a client certificate.
    modern = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    modern.load_cert_chain(os.path.join(certs, "server.chain"), os.path.join(certs, "server.key"))
    ports.append(("tls13", listen(lambda conn: serve_tls(conn, modern))))
    asking = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    asking.maximum_version = ssl.TLSVersion.TLSv1_2
    asking.load_cert_chain(os.path.join(certs, "server.chain"), os.path.join(certs, "server.key"))
    asking.load_verify_locations(os.path.join(certs, "ca.pem"))
    asking.verify_mode = ssl.CERT_OPTIONAL
    ports.append(("askclient", listen(lambda conn: serve_tls(conn, asking))))
    ports.append(("plain", listen(serve_plain)))
    with open(portfile + ".tmp", "w") as out:
        for name, port in ports:
            out.write(f"{name} {port}\n")
    os.rename(portfile + ".tmp", portfile)
    threading.Event().wait(LIFETIME)


if __name__ == "__main__":
    main()
