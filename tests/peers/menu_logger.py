#!/usr/bin/env python3
"""A stand-in data logger that shows text menus, for end-to-end tests and
screenshots. It talks over a serial device (--device, e.g. a socat pty) or a
TCP port on loopback (--tcp PORT), echoes typed bytes like a logger does, and
logs every byte it receives to --log when given.

Screens: main menu ([1] Setup, [2] Settings, [3] Status, [-] Service), a
settings screen with an option list and a yes/no question, a status screen
with "Press any key"."""
import argparse
import os
import socket
import sys
import termios
import tty

FF = b"\x0c"

MAIN = (FF + b"ZAVO QX-x15 Logger   S/N: 1234\r\n\r\n"
        b"Main menu\r\n"
        b"  [1] Setup\r\n"
        b"  [2] Settings\r\n"
        b"  [3] Status\r\n"
        b"  [-] Service\r\n\r\n"
        b"<Ctrl>A<Shift>M<Ctrl>D main menu  <Esc> back\r\n"
        b"Select: ")
SETUP = (FF + b"Setup\r\n\r\n"
         b"Station name: QX-15")
SETTINGS = (FF + b"Settings\r\n\r\n"
            b"Mode (a = on, b = off): a\r\n"
            b"Save changes? Choose yes/no\r\n")
STATUS = (FF + b"Status\r\n\r\n"
          b"Battery 12.6 V\r\n"
          b"Press any key\r\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--device")
    ap.add_argument("--tcp", type=int)
    ap.add_argument("--log")
    ap.add_argument("--greet-delay", type=float, default=0.0,
                    help="seconds to wait before the first screen")
    args = ap.parse_args()
    log = open(args.log, "ab", buffering=0) if args.log else None

    if args.device:
        fd = os.open(args.device, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(fd)
        read = lambda: os.read(fd, 256)
        write = lambda b: os.write(fd, b)
    else:
        srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        srv.bind(("127.0.0.1", args.tcp))
        srv.listen(1)
        conn, _ = srv.accept()
        read = lambda: conn.recv(256)
        write = lambda b: conn.sendall(b)

    screen = "main"
    if args.greet_delay:
        import time
        time.sleep(args.greet_delay)
    write(MAIN)
    pending = b""
    while True:
        data = read()
        if not data:
            break
        if log:
            log.write(data)
        pending += data
        while pending:
            if pending.startswith(b"\x01") and len(pending) < 3:
                break
            if pending[:3] == b"\x01M\x04":
                pending = pending[3:]
                screen = "main"
                write(MAIN)
                continue
            if pending[:1] == b"\x01" and len(pending) >= 3 and pending[2:3] == b"\x04":
                pending = pending[3:]
                continue
            b, pending = pending[:1], pending[1:]
            if screen == "main":
                if b in b"123":
                    write(b)
                    screen = {b"1": "setup", b"2": "settings", b"3": "status"}[b]
                    write({"setup": SETUP, "settings": SETTINGS, "status": STATUS}[screen])
            elif screen == "status":
                screen = "main"
                write(MAIN)
            elif screen == "settings":
                if b in b"ab":
                    write(b"\r\nMode set to " + b + b"\r\n")
                elif b in b"yn":
                    write(b)
                    screen = "main"
                    write(MAIN)
                elif b == b"\x1b":
                    screen = "main"
                    write(MAIN)
            elif screen == "setup":
                if b in (b"\r", b"\x1b"):
                    screen = "main"
                    write(MAIN)
                else:
                    write(b)


if __name__ == "__main__":
    try:
        main()
    except (KeyboardInterrupt, BrokenPipeError, ConnectionResetError, OSError):
        sys.exit(0)
