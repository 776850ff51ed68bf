#!/usr/bin/env python3
"""A configuration server for the tests: serves one station.

Usage: config_server.py MODE LINE...

Listens on a free TCP port of 127.0.0.1 and prints "PORT <n>". It accepts
one connection, reads the request line and prints "REQUEST <line>", then
writes every LINE followed by a line feed in one piece. MODE "close" then
closes the connection; "hold" keeps it open until the test stops it.
"""

import socket
import sys


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print("PORT", listener.getsockname()[1], flush=True)
    connection, _ = listener.accept()
    request = b""
    while not request.endswith(b"\n"):
        chunk = connection.recv(1024)
        if not chunk:
            break
        request += chunk
    print("REQUEST", request.decode("latin-1").rstrip("\n"), flush=True)
    connection.sendall(b"".join(line.encode() + b"\n" for line in sys.argv[2:]))
    if sys.argv[1] == "close":
        connection.close()
    print("SENT", flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
