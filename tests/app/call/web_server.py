#!/usr/bin/env python3
"""The maker's web server as the tests have it: two servers on 127.0.0.1.

Prints "PORTS <good> <missing>" once both listen. The good one answers
every GET with "PATH <the raw request path>"; the missing one answers
every request with status 404 and a page saying "404 Not Found". Runs
until the test stops it.
"""

import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Good(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        body = ("PATH " + self.path + "\n").encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class Missing(Good):
    def do_GET(self):
        body = b"<html><body><h1>404 Not Found</h1></body></html>\n"
        self.send_response(404)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def main():
    servers = [ThreadingHTTPServer(("127.0.0.1", 0), handler) for handler in (Good, Missing)]
    for server in servers:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print("PORTS", *(server.server_address[1] for server in servers), flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    main()
