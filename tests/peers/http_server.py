#!/usr/bin/python3
"""HTTP(S) peer for the request delivery tests, on 127.0.0.1 only.

http_server.py PORT OUTFILE [--status "404 Not Found"] [--tls CERT KEY]
Every POST is written to OUTFILE as received: the request line, the header
lines, an empty line and the body, each line ended by CRLF. It answers with
the scripted status and an empty body, over HTTP/1.1.
"""
import argparse
import http.server
import ssl


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("port", type=int)
    ap.add_argument("out")
    ap.add_argument("--status", default="200 OK")
    ap.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    a = ap.parse_args()
    code, _, reason = a.status.partition(" ")

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length)
            with open(a.out, "ab") as f:
                f.write(self.requestline.encode("latin-1") + b"\r\n")
                for name, value in self.headers.items():
                    f.write(("%s: %s\r\n" % (name, value)).encode("latin-1"))
                f.write(b"\r\n" + body)
            self.send_response(int(code), reason)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def log_message(self, *args):
            pass

    server = http.server.HTTPServer(("127.0.0.1", a.port), Handler)
    if a.tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(a.tls[0], a.tls[1])
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
