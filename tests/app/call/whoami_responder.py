#!/usr/bin/env python3
"""A public-address server for the tests: answers one WHOAMI request.

Usage: whoami_responder.py STEP...

Listens on a free UDP port of 127.0.0.1 and prints "PORT <n>". For the
first datagram it receives it prints "GOT <hex of the datagram>", then
sends the steps in order to the sender: "server:TEXT" from the port asked,
"other:TEXT" from another port of the same host (a source the station
never asked). TEXT takes Python escapes (\\r, \\n). Then it prints "SENT"
and waits until the test stops it.
"""

import codecs
import socket
import sys


def main():
    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    server.bind(("127.0.0.1", 0))
    other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    other.bind(("127.0.0.1", 0))
    print("PORT", server.getsockname()[1], flush=True)
    data, peer = server.recvfrom(2048)
    print("GOT", data.hex(), flush=True)
    for step in sys.argv[1:]:
        source, text = step.split(":", 1)
        payload = codecs.decode(text, "unicode_escape").encode("latin-1")
        (server if source == "server" else other).sendto(payload, peer)
    print("SENT", flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
