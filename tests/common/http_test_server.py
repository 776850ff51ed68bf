#!/usr/bin/env python3
"""The web server the HTTP request wrapper is tested against.

Serves on 127.0.0.1 and on 127.0.0.2 (a second host, to see where
credentials go after a redirection), each on a free port, and prints
"PORTS <first> <second>" once both listen. It reads every request with
Python's own parsers, so that what our side sends is judged by code that
no one here wrote, and answers:

  /echo              what arrived: method, raw path, decoded query, the
                     credentials, the content type and the body, or the
                     parts of a multipart form, one item per line
  /status?code=N     status N with a short page
  /bytes?n=N         N bytes of "0123456789" repeated
  /redirect?to=URL   302 to URL
  /slow              the start of an answer, then nothing for 5 s

It runs until the test stops it.
"""

import base64
import sys
import threading
import time
from email.parser import BytesParser
from email.policy import HTTP
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl, urlsplit


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self.route(b"")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        self.route(self.rfile.read(length))

    def route(self, body):
        url = urlsplit(self.path)
        query = dict(parse_qsl(url.query, keep_blank_values=True))
        if url.path == "/echo":
            self.reply(200, self.echo(body))
        elif url.path == "/status":
            code = int(query.get("code", "500"))
            self.reply(code, f"status {code} page".encode())
        elif url.path == "/bytes":
            n = int(query.get("n", "0"))
            self.reply(200, (b"0123456789" * (n // 10 + 1))[:n])
        elif url.path == "/redirect":
            self.reply(302, b"moved", [("Location", query.get("to", "/"))])
        elif url.path == "/slow":
            self.send_response(200)
            self.send_header("Content-Length", "10")
            self.end_headers()
            self.wfile.write(b"sl")
            self.wfile.flush()
            time.sleep(5)
            self.wfile.write(b"ow answer")
        else:
            self.reply(404, b"404 Not Found")

    def echo(self, body):
        lines = [f"method {self.command}", f"path {self.path}"]
        for name, value in parse_qsl(urlsplit(self.path).query, keep_blank_values=True):
            lines.append(f"query {name}={value}")
        auth = self.headers.get("Authorization", "")
        if auth.startswith("Basic "):
            lines.append("auth " + base64.b64decode(auth[6:]).decode())
        else:
            lines.append("auth -")
        ctype = self.headers.get("Content-Type", "")
        lines.append(f"type {ctype.split(';')[0]}")
        if ctype.startswith("multipart/form-data"):
            message = BytesParser(policy=HTTP).parsebytes(
                b"Content-Type: " + ctype.encode() + b"\r\n\r\n" + body)
            for part in message.iter_parts():
                name = part.get_param("name", header="content-disposition")
                filename = part.get_filename() or "-"
                content = part.get_payload(decode=True).decode()
                lines.append(f"part {name} {filename} {content}")
        elif body:
            lines.append("body " + body.decode())
            for name, value in parse_qsl(body.decode(), keep_blank_values=True):
                lines.append(f"field {name}={value}")
        return ("\n".join(lines) + "\n").encode()


def main():
    servers = [ThreadingHTTPServer((host, 0), Handler) for host in ("127.0.0.1", "127.0.0.2")]
    for server in servers:
        server.daemon_threads = True
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print("PORTS " + " ".join(str(s.server_address[1]) for s in servers), flush=True)
    # Ends with the test: it stops the server, or closes the server's input.
    sys.stdin.read()


if __name__ == "__main__":
    main()
