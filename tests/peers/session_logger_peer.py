#!/usr/bin/python3
"""A tiny data logger on a serial line, for session window tests.

Usage: session_logger_peer.py <tty> <log file>

Every byte received is appended to the log file. A CR that arrives while no
screen is shown draws the running screen; printable bytes are echoed. The
peer ends when the line goes away.
"""
import os
import sys
import termios
import tty

RUNNING = b"\x0cRunning, S/N 1234\r\n[1] Status\r\n"


def main():
    path, log_path = sys.argv[1], sys.argv[2]
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd, termios.TCSANOW)
    shown = False
    with open(log_path, "ab", buffering=0) as log:
        while True:
            try:
                data = os.read(fd, 256)
            except OSError:
                return
            if not data:
                return
            log.write(data)
            for b in data:
                if b == 0x0D:
                    if not shown:
                        os.write(fd, RUNNING)
                        shown = True
                    else:
                        os.write(fd, b"\r\n")
                elif b == ord("R"):
                    os.write(fd, b"\r\nRebooting...\r\n")
                elif 0x20 <= b < 0x7F:
                    os.write(fd, bytes([b]))


if __name__ == "__main__":
    main()
