"""The HTTP peer of tests/windows/platform_smoke.cpp, on 127.0.0.1 only.

Prints its port on the first line of standard output; given a certificate
and its key (PEM files), also serves the same over TLS and prints that port
on the second line. Then serves until killed.
"""
import http.server
import ssl
import sys
import threading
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
            self.wfile.write(b"e" * 95)
        else:
            self.answer(404, b"not here")


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # A client that stops reading at its cap closes the connection early.
        if not isinstance(sys.exc_info()[1], ConnectionError):
            super().handle_error(request, client_address)


server = Server(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
if len(sys.argv) == 3:
    tls = Server(("127.0.0.1", 0), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[1], sys.argv[2])
    # Handshakes happen per connection, in the handler threads, so a client
    # that gives up never stalls the server.
    tls.socket = ctx.wrap_socket(tls.socket, server_side=True, do_handshake_on_connect=False)
    threading.Thread(target=tls.serve_forever, daemon=True).start()
    print(tls.server_address[1], flush=True)
server.serve_forever()
