#!/usr/bin/python3
"""FTP(S) server for the upload tests, on 127.0.0.1 only.

ftp_server.py PORT ROOT USER PASSWORD [--tls CERT KEY] [--limit BYTES_PER_S]
              [--no-confirm] [--trace]
With --tls the control and the data channel must be protected. With
--no-confirm the server takes each stored file but never sends the final
"226" reply, as a server does that hangs after the data connection closes.
With --trace every command and reply is logged too.
"""
import argparse
import logging
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import FTPServer


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("port", type=int)
    ap.add_argument("root")
    ap.add_argument("user")
    ap.add_argument("password")
    ap.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    ap.add_argument("--limit", type=int, default=0)
    ap.add_argument("--no-confirm", action="store_true")
    ap.add_argument("--trace", action="store_true")
    a = ap.parse_args()

    auth = DummyAuthorizer()
    auth.add_user(a.user, a.password, a.root, perm="elradfmw")
    if a.tls:
        from pyftpdlib.handlers import TLS_DTPHandler, TLS_FTPHandler

        class DTPHandler(TLS_DTPHandler):
            # pyftpdlib 1.5.7 drops a data connection whose TLS handshake
            # begins before the transfer command (as libcurl's does): it must
            # stay readable while the handshake is accepted.
            def readable(self):
                return getattr(self, "_ssl_accepting", False) or super().readable()

        handler = TLS_FTPHandler
        handler.dtp_handler = DTPHandler
        handler.certfile = a.tls[0]
        handler.keyfile = a.tls[1]
        handler.tls_control_required = True
        handler.tls_data_required = True
    else:
        handler = FTPHandler
    handler.authorizer = auth
    handler.permit_foreign_addresses = False
    if a.limit:
        dtp = ThrottledDTPHandler
        dtp.read_limit = a.limit
        dtp.write_limit = a.limit
        handler.dtp_handler = dtp
    if a.no_confirm:
        base = handler

        class Silent(base):
            def respond(self, resp, logfun=logging.debug):
                if not resp.startswith("226 Transfer complete"):
                    base.respond(self, resp, logfun)

        handler = Silent
    # Times in the log tell a failing test where a transfer stood.
    logging.basicConfig(level=logging.DEBUG if a.trace else logging.INFO, stream=sys.stdout,
                        format="%(asctime)s %(message)s")
    server = FTPServer(("127.0.0.1", a.port), handler)
    server.serve_forever()


if __name__ == "__main__":
    main()
