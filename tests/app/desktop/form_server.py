#!/usr/bin/env python3
"""The PBX's web server as the window's SMS and e-mail forms reach it.

Serves on 127.0.0.1 port 80 (the test runs in a network namespace of its
own) and prints "READY" once it listens. For every GET it prints the path
on a line "GET <path>" and then each parameter of the query as Python's own
parser decodes it, one "  <name>=<value>" line each, so that what the
window sends is judged by code no one here wrote. It answers with a short
page and runs until the test stops it.
"""

import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl, urlsplit


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        url = urlsplit(self.path)
        lines = ["GET " + url.path]
        for name, value in parse_qsl(url.query, keep_blank_values=True):
            lines.append("  %s=%s" % (name, value))
        sys.stdout.write("\n".join(lines) + "\n")
        sys.stdout.flush()
        body = b"<html><body>sent</body></html>"
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


server = ThreadingHTTPServer(("127.0.0.1", 80), Handler)
sys.stdout.write("READY\n")
sys.stdout.flush()
server.serve_forever()
