"""The HTTP peer of tests/windows/platform_smoke.cpp, on 127.0.0.1 only.

Prints its port on the first line of standard output, then serves until killed.
"""
import http.server
import sys
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, ctype="text/plain; charset=utf-8", extra=()):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        path = self.path
        if path.startswith("/ok"):
            body = f"hello {path} X-Test={self.headers.get('X-Test', '')}".encode()
            self.answer(200, body)
        elif path == "/big":
            self.answer(200, b"v" * 100000, "application/octet-stream")
        elif path == "/redirect":
            self.answer(302, b"moved", extra=[("Location", "/ok")])
        elif path == "/slow-head":
            time.sleep(30)
            self.answer(200, b"late")
        elif path == "/slow-body":
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"start")
            self.wfile.flush()
            time.sleep(30)
        else:
            self.answer(404, b"not here")


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
