#!/usr/bin/python3
"""Scripted web server for the fetch tests, run inside a test's own network namespace.

Serves HTTP on port 80 and HTTPS on port 443 of every given address, with a certificate from a
throw-away CA written to <dir>/ca.pem. Every request is appended to <dir>/requests.log as
"<local address> <port> <path>". Prints "ready" once every socket listens.
"""
import argparse
import datetime
import gzip
import ipaddress
import os
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

HOST_NAMES = ["shop.test", "other.test"]
MIB = 1024 * 1024

PAGE = """<!DOCTYPE html><html><head><title> The Shop </title>
<meta property="og:description" content="A shorter open-graph text">
<meta name="description" content="  A shop for solar punks and mesh networkers alike  ">
<style>.x { color: red }</style></head>
<body><header><a href="/about">About us</a></header>
<p>Welcome to <b>the</b> shop.</p><!-- not text -->
<a href="/a">Page <i>A</i></a> <a href="/a#again">again</a> <a href="https://other.test/x">away</a>
<a href="/manual.pdf">manual</a> <a href="/find?q=x">find</a> <a href="/page">itself</a>
<script>var cloud = "nothing";</script><footer>Footer text</footer></body></html>"""


def make_certificates(directory, addresses):
    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Murelin test CA")])
    ca_cert = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name)
               .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
               .not_valid_before(now - datetime.timedelta(days=1))
               .not_valid_after(now + datetime.timedelta(days=2))
               .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
               .add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False,
                                            key_encipherment=False, data_encipherment=False,
                                            key_agreement=False, key_cert_sign=True, crl_sign=True,
                                            encipher_only=False, decipher_only=False), critical=True)
               .add_extension(x509.SubjectKeyIdentifier.from_public_key(ca_key.public_key()), critical=False)
               .sign(ca_key, hashes.SHA256()))
    key = ec.generate_private_key(ec.SECP256R1())
    names = [x509.DNSName(name) for name in HOST_NAMES]
    names += [x509.IPAddress(ipaddress.ip_address(a)) for a in addresses]
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, HOST_NAMES[0])]))
            .issuer_name(ca_name).public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=2))
            .add_extension(x509.SubjectAlternativeName(names), critical=False)
            .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()), critical=False)
            .sign(ca_key, hashes.SHA256()))
    pem = lambda c: c.public_bytes(serialization.Encoding.PEM)
    with open(os.path.join(directory, "ca.pem"), "wb") as f:
        f.write(pem(ca_cert))
    cert_file = os.path.join(directory, "server.pem")
    with open(cert_file, "wb") as f:
        f.write(pem(cert))
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    return cert_file


class Handler(BaseHTTPRequestHandler):
    directory = "."
    log_lock = threading.Lock()

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if not any(name.lower() == "content-type" for name, _ in headers):
            self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def reply_raw(self, status, body, content_type):
        """Like reply, but sends no Content-Type at all when content_type is None."""
        self.send_response(status)
        if content_type is not None:
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def stream(self, size, declared=False):
        """Sends size bytes of page, with or without a Content-Length, until the client hangs up."""
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        if declared:
            self.send_header("Content-Length", str(size))
        self.end_headers()
        block = b"<p>" + b"y" * (MIB - 3)
        try:
            for _ in range(size // MIB):
                self.wfile.write(block)
        except OSError:
            pass

    def trickle(self, data):
        """Writes data one byte a second (at most two minutes of it) until the client hangs up."""
        try:
            for byte in data[:120]:
                self.wfile.write(bytes([byte]))
                self.wfile.flush()
                time.sleep(1)
        except OSError:
            pass

    def redirect(self, location, body=b"", status=302):
        self.reply(status, body, [("Location", location)])

    def do_GET(self):
        host, port = self.connection.getsockname()[:2]
        with self.log_lock, open(os.path.join(self.directory, "requests.log"), "a") as log:
            log.write(f"{host} {port} {self.path}\n")
        path = self.path
        if path == "/page":
            return self.reply(200, PAGE.encode())
        if path.startswith("/hop/"):
            n = int(path.split("/")[2])
            return self.redirect(f"/hop/{n + 1}", f"<title>hop {n}</title>".encode())
        if path.startswith("/bare/"):
            n = int(path.split("/")[2])
            return self.redirect(f"/bare/{n + 1}")
        if path == "/empty-location":
            return self.redirect("", b"<title>stopped here</title>")
        if path == "/to-private":
            return self.redirect("http://private.test/secret")
        if path == "/to-loopback":
            return self.redirect("http://127.0.0.1/secret")
        if path == "/forbidden":
            return self.reply(403, b"<title>Forbidden</title>")
        if path == "/challenge":
            return self.reply(200, b"<title>Just a moment</title><p>Checking your browser - CloudFlare</p>")
        if path == "/redirect-challenge":
            return self.redirect("/page", b"<p>Protected by Cloudflare</p>")
        if path == "/to-challenge":
            return self.redirect("/challenge")
        if path == "/to-forbidden":
            return self.redirect("/forbidden")
        if path == "/missing":
            return self.reply(404, b"<title>Not here</title>")
        if path == "/gzip":
            body = gzip.compress(b"<title>Packed</title><p>compressed text</p>")
            return self.reply(200, body, [("Content-Encoding", "gzip")])
        if path == "/latin1":
            return self.reply(200, "<title>Caf\u00e9</title>".encode("latin-1"),
                              [("Content-Type", "text/html; charset=ISO-8859-1")])
        if path == "/huge":
            return self.reply(200, b"<p>" + b"x" * (21 * MIB))
        if path == "/huge-gzip":
            return self.reply(200, gzip.compress(b" " * (40 * MIB), 1), [("Content-Encoding", "gzip")])
        if path.startswith("/served/"):
            # Written by the test: "<status> <content type or ->" on the first line, then the body.
            name = path[len("/served/"):]
            if not name.replace("-", "").isalnum():
                return self.reply(404, b"<title>Unknown</title>")
            with open(os.path.join(self.directory, "served", name), "rb") as f:
                status, content_type = f.readline().decode().rstrip("\n").split(" ", 1)
                body = f.read()
            return self.reply_raw(int(status), body, None if content_type == "-" else content_type)
        if path == "/loop":
            return self.redirect("/loop", b"<title>round and round</title>")
        if path in ("/ping", "/pong"):
            return self.redirect("/pong" if path == "/ping" else "/ping")
        if path == "/endless":
            return self.stream(100 * MIB)
        if path == "/declared-huge":
            return self.stream(100 * MIB, declared=True)
        if path == "/trickle-body":
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", "120")
            self.end_headers()
            return self.trickle(b"<title>slow</title>" + b"x" * 101)
        if path == "/trickle-head":
            return self.trickle(b"HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n<title>slow</title>")
        if path == "/to-trickle":
            return self.redirect("/trickle-body")
        if path.startswith("/desc/"):
            n = int(path.split("/")[2])
            return self.reply(200, f'<meta name="description" content="{"d" * n}"><title>d</title>'.encode())
        if path == "/versioned":
            with open(os.path.join(self.directory, "version.txt")) as f:
                version = f.read().strip()
            if version == "fail":
                return self.reply(500, b"<title>Server error</title>")
            body = (f'<title>Article {version}</title><meta name="description" content="The article in version {version}">'
                    f'<p>Text of version {version}</p><a href="/v{version}/first">first</a>'
                    f'<a href="/v{version}/second">second</a>')
            return self.reply(200, body.encode())
        return self.reply(404, b"<title>Unknown</title>")


class Server(ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        pass  # clients that stop reading (the size cap) are expected


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--addresses", required=True)
    args = parser.parse_args()
    addresses = args.addresses.split(",")
    Handler.directory = args.dir
    cert_file = make_certificates(args.dir, addresses)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert_file)
    servers = []
    for address in addresses:
        servers.append(Server((address, 80), Handler))
        https = Server((address, 443), Handler)
        https.socket = context.wrap_socket(https.socket, server_side=True)
        servers.append(https)
    for server in servers:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdout.write("ready\n")
    sys.stdout.flush()
    threading.Event().wait()


if __name__ == "__main__":
    sys.exit(main())
