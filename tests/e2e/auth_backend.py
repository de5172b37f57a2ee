#!/usr/bin/env python3
"""A game's authentication backend for tests and the join-storm benchmark.

Serves on 127.0.0.1 (port 0: a free one) over HTTP, or HTTPS with --cert and
--key, and prints "listening on PORT" once it serves. Every request's
X-Tarko-Signature is checked against --secret; a bad or missing one is
answered 401. The path chooses the answer:

  /allow          {"result":"allow","user_id":"proven-<parameters.player>"}
  /deny           {"result":"deny","message":"banned until Friday"}
  /slow           waits --slow-seconds, then as /allow
  /status500      HTTP 500
  /garbage        200 with a body that is not JSON
  /big            200 with 70 KiB of JSON
  /redirect       302 to /allow
  /with-secret    as /allow, with --answer-secret in a field of its own

Standard library only.
"""

import argparse
import hashlib
import hmac
import json
import ssl
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--secret", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--slow-seconds", type=float, default=3.0)
    parser.add_argument("--answer-secret", default="")
    args = parser.parse_args()
    secret = args.secret.encode()

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *unused):
            pass

        def answer(self, status, body, headers=()):
            data = body.encode() if isinstance(body, str) else body
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            for name, value in headers:
                self.send_header(name, value)
            self.end_headers()
            self.wfile.write(data)

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length)
            timestamp = self.headers.get("X-Tarko-Timestamp", "")
            expected = "sha256=" + hmac.new(
                secret, timestamp.encode() + b"." + body, hashlib.sha256).hexdigest()
            if not hmac.compare_digest(expected, self.headers.get("X-Tarko-Signature", "")):
                self.answer(401, '{"error":"bad signature"}')
                return
            request = json.loads(body)
            allow = json.dumps({"result": "allow", "user_id":
                                "proven-" + request["parameters"].get("player", "anyone")})
            path = self.path
            if path == "/allow":
                self.answer(200, allow)
            elif path == "/deny":
                self.answer(200, '{"result":"deny","message":"banned until Friday"}')
            elif path == "/slow":
                time.sleep(args.slow_seconds)
                self.answer(200, allow)
            elif path == "/status500":
                self.answer(500, '{"error":"down"}')
            elif path == "/garbage":
                self.answer(200, "<html>not json</html>")
            elif path == "/big":
                self.answer(200, json.dumps({"result": "allow", "user_id": "big",
                                             "pad": "x" * (70 * 1024)}))
            elif path == "/redirect":
                self.answer(302, "{}", [("Location", "/allow")])
            elif path == "/with-secret":
                answer = json.loads(allow)
                answer["session"] = args.answer_secret
                self.answer(200, json.dumps(answer))
            else:
                self.answer(404, "{}")

    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    server.request_queue_size = 1024
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(f"listening on {server.server_address[1]}", flush=True)
    # Ends with the test's SIGTERM.
    server.serve_forever()


if __name__ == "__main__":
    main()
