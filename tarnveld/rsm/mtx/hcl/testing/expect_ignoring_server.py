#!/usr/bin/env python3
"""A report service for tests that never answers "Expect: 100-continue".

Clients that stream a body then send it before they learn that authentication is needed,
and must send it again with credentials. Serves HTTPS on 127.0.0.1 with basic
authentication: GET /scripts/get_id.py answers identifier 77, PUT stores the body below
the root. Prints its port on the first line of standard output.

usage: expect_ignoring_server.py CERT KEY ROOT USER PASSWORD
"""
import base64
import http.server
import os
import ssl
import sys


def main():
    cert, key, root, user, password = sys.argv[1:6]
    expected = "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def handle_expect_100(self):
            return True  # say nothing: the client sends the body after its wait

        def log_message(self, *args):
            pass

        def body(self):
            if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
                data = b""
                while True:
                    size = int(self.rfile.readline().split(b";")[0], 16)
                    if size == 0:
                        while self.rfile.readline() not in (b"\r\n", b""):
                            pass  # trailer lines
                        return data
                    data += self.rfile.read(size + 2)[:size]
            return self.rfile.read(int(self.headers.get("Content-Length", "0")))

        def answer(self, status, body=b"", extra=()):
            self.send_response(status)
            for name, value in extra:
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def authorised(self):
            if self.headers.get("Authorization") == expected:
                return True
            self.answer(401, b"authorization required\n", [("WWW-Authenticate", 'Basic realm="reports"')])
            return False

        def do_GET(self):
            if not self.authorised():
                return
            if self.path != "/scripts/get_id.py":
                self.answer(404)
                return
            self.answer(200, b'{"status":0,"report_id":77}\n')

        def do_PUT(self):
            data = self.body()  # read whole before any answer
            if not self.authorised():
                return
            path = os.path.normpath(os.path.join(root, self.path.lstrip("/")))
            if not path.startswith(os.path.abspath(root) + os.sep):
                self.answer(403)
                return
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
            self.answer(201)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
