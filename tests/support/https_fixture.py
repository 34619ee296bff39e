#!/usr/bin/env python3
"""A programmable web server on 127.0.0.1 for the tests: one HTTPS and one plain HTTP port,
both picked by the system, serving the same programmed answers and recording every request.

Usage: https_fixture.py CERT_FILE KEY_FILE

Control runs over standard input and output, one JSON object per line each way:
  {"cmd": "program", "path": "/x", "reply": {...}}   answer requests for /x (query ignored)
  {"cmd": "requests"}                                -> {"requests": [...]}
  {"cmd": "clear"}                                   forget the recorded requests
  {"cmd": "quit"}
The first line written is {"https": PORT, "http": PORT}.

A reply: status, body_b64, headers (list of [name, value]), delay_ms (before the status
line), body_delay_ms (after the headers), chunk_size and chunk_delay_ms (the body in timed
pieces), truncate_at (close after that many body bytes, the full Content-Length announced),
content_length (a raw value to announce instead, or null to send none and close at the end),
redirect (a Location; "{http}" and "{https}" stand for this fixture's two bases). Paths not
programmed get 404.
"""

import base64
import json
import socketserver
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, HTTPServer

LOCK = threading.Lock()
REPLIES = {}
RECORDED = []
BASES = {}


class Server(socketserver.ThreadingMixIn, HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    context = None  # TLS for the https port, set up per connection in its own thread

    def finish_request(self, request, client_address):
        if self.context is not None:
            try:
                request = self.context.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                return  # the client refused the certificate or went away
            try:
                super().finish_request(request, client_address)
            finally:
                request.close()
            return
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        pass  # a client that hangs up early is part of the tests


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):  # keep stdout for the control channel
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        path = self.path.split("?", 1)[0]
        with LOCK:
            RECORDED.append({
                "method": self.command,
                "target": self.path,
                "scheme": self.server.scheme,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body_b64": base64.b64encode(body).decode("ascii"),
            })
            reply = dict(REPLIES.get(path, {"status": 404, "body_b64":
                                               base64.b64encode(b"not found").decode()}))
        self.answer(reply)

    do_GET = handle_any
    do_POST = handle_any
    do_PUT = handle_any
    do_HEAD = handle_any

    def answer(self, reply):
        time.sleep(reply.get("delay_ms", 0) / 1000.0)
        body = base64.b64decode(reply.get("body_b64", ""))
        status = reply.get("status", 200)
        self.send_response(status)
        for name, value in reply.get("headers", []):
            self.send_header(name, value)
        if "redirect" in reply:
            location = reply["redirect"].replace("{http}", BASES["http"]).replace(
                "{https}", BASES["https"])
            self.send_header("Location", location)
        close_at_end = False
        if "content_length" in reply:
            if reply["content_length"] is None:
                close_at_end = True
            else:
                self.send_header("Content-Length", str(reply["content_length"]))
        else:
            self.send_header("Content-Length", str(len(body)))
        if close_at_end or "truncate_at" in reply:
            self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.flush()
        time.sleep(reply.get("body_delay_ms", 0) / 1000.0)
        if "truncate_at" in reply:
            body = body[:reply["truncate_at"]]
        chunk = reply.get("chunk_size", 0) or len(body) or 1
        for start in range(0, len(body), chunk):
            self.wfile.write(body[start:start + chunk])
            self.wfile.flush()
            if reply.get("chunk_delay_ms"):
                time.sleep(reply["chunk_delay_ms"] / 1000.0)
        if close_at_end or "truncate_at" in reply:
            self.close_connection = True


def serve(server):
    server.serve_forever(poll_interval=0.1)


def main():
    cert, key = sys.argv[1], sys.argv[2]
    secure = Server(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    secure.context = context
    secure.scheme = "https"
    plain = Server(("127.0.0.1", 0), Handler)
    plain.scheme = "http"
    BASES["https"] = "https://127.0.0.1:%d" % secure.server_address[1]
    BASES["http"] = "http://127.0.0.1:%d" % plain.server_address[1]
    for server in (secure, plain):
        threading.Thread(target=serve, args=(server,), daemon=True).start()

    out = sys.stdout
    out.write(json.dumps({"https": secure.server_address[1],
                          "http": plain.server_address[1]}) + "\n")
    out.flush()
    for line in sys.stdin:
        command = json.loads(line)
        cmd = command.get("cmd")
        if cmd == "program":
            with LOCK:
                REPLIES[command["path"]] = command["reply"]
            answer = {"ok": True}
        elif cmd == "requests":
            with LOCK:
                answer = {"requests": list(RECORDED)}
        elif cmd == "clear":
            with LOCK:
                RECORDED.clear()
            answer = {"ok": True}
        elif cmd == "quit":
            break
        else:
            answer = {"error": "unknown command"}
        out.write(json.dumps(answer) + "\n")
        out.flush()


if __name__ == "__main__":
    main()
