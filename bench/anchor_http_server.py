"""The anchor for the gateway benchmark: Python's standard http.server (HTTP/1.0, one connection
at a time) serving a page of a given size with the same headers as Murelin's pages.

Usage: anchor_http_server.py BODY_SIZE   (prints the port it listens on, then serves)
"""
import sys
from http.server import BaseHTTPRequestHandler, HTTPServer

BODY = b"x" * int(sys.argv[1])


class Handler(BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Referrer-Policy", "no-referrer")
        self.send_header("X-Content-Type-Options", "nosniff")
        self.send_header("X-Frame-Options", "DENY")
        self.send_header("Content-Security-Policy", "default-src 'self'")
        self.send_header("Set-Cookie", "_csrf=" + "0" * 64 + "; SameSite=Strict; HttpOnly; Path=/")
        self.send_header("X-Frame-Options", "DENY")
        self.send_header("X-Content-Type-Options", "nosniff")
        self.send_header("Content-Security-Policy", "default-src 'self'")
        self.end_headers()
        self.wfile.write(BODY)

    def log_message(self, *args):
        pass


server = HTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
