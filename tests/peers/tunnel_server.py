#!/usr/bin/python3
"""Test tunnel server for the terminal's TCP driver.

Speaks the server side of the tunnel link: an optional challenge line, the
login line from the client, scripted status replies, the secure-tunnel SUB
switch and the AES-128 link blocks (16-byte records: up to 15 payload bytes,
byte 15 = length << 4 | counter, counters restart at 0 on every send).

Everything it sees is reported on stdout, one event a line:
  LOGIN <hex of the login line as received>
  AUTH OK | AUTH BAD
  SEQ BAD got <n> expected <n>
  DATA <n>            payload bytes received after the link
  CLOSED
Listens on one address only (127.0.0.1 or ::1); each connection gets its own
thread and the same script.
"""
import argparse
import hashlib
import socket
import sys
import threading
import time

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

SUB = b"\x1a"
out_lock = threading.Lock()


def report(text):
    with out_lock:
        sys.stdout.write(text + "\n")
        sys.stdout.flush()


class Link:
    """Block framing of one direction pair with one key."""

    def __init__(self, key):
        c = Cipher(algorithms.AES(key), modes.ECB())
        self.enc = c.encryptor()
        self.dec = c.decryptor()
        self.raw = b""
        self.last = 0

    def seal(self, data, counters=None):
        blocks = []
        chunks = [data[i:i + 15] for i in range(0, len(data), 15)]
        for k, chunk in enumerate(chunks):
            seq = counters[k] if counters else k % 16
            rec = chunk + bytes(15 - len(chunk)) + bytes([(len(chunk) << 4) | seq])
            blocks.append(self.enc.update(rec))
        return b"".join(blocks)

    def open(self, data):
        """Payload of every complete block in data (plus what was held back)."""
        self.raw += data
        payload = b""
        while len(self.raw) >= 16:
            rec = self.dec.update(self.raw[:16])
            self.raw = self.raw[16:]
            n, seq = rec[15] >> 4, rec[15] & 15
            if seq != 0 and seq != self.last + 1:
                report("SEQ BAD got %d expected %d" % (seq, self.last + 1))
            self.last = seq
            payload += rec[:n]
        return payload


def read_line(conn):
    line = b""
    while not line.endswith(b"\r\n"):
        b = conn.recv(1)
        if not b:
            return None
        line += b
    return line


def field(line, name):
    for item in line.rstrip(b"\r\n").split(b"&"):
        if item.startswith(name + b"="):
            v = item[len(name) + 1:]
            if v.startswith(b'"') and v.endswith(b'"') and len(v) >= 2:
                v = v[1:-1]
            return v
    return None


def serve(conn, args):
    try:
        if args.challenge is not None:
            time.sleep(args.challenge_delay)
            conn.sendall(b"CHL=" + args.challenge.encode() + b"\r")
        line = read_line(conn)
        if line is None:
            return
        report("LOGIN " + line.hex())
        is17 = field(line, b"CMD") == b"17"
        challenged = args.challenge is not None and (
            (is17 and b'TOKEN="' not in line) or (not is17 and b"&AES=" in line))
        password = args.password.encode()
        link = None
        if challenged:
            response = field(line, b"TOKEN") if is17 else field(line, b"PSW")
            good = hashlib.md5(password + args.challenge.encode()).hexdigest().upper().encode()
            report("AUTH OK" if response == good else "AUTH BAD")
            if field(line, b"AES") == b"128":
                link = Link(hashlib.md5(args.challenge.encode() + password).digest())
        if args.refuse:
            return
        if args.error is not None:
            conn.sendall(args.error.encode() + b"\r")
            time.sleep(0.5)
            return
        for i, reply in enumerate(args.reply):
            time.sleep(args.reply_delay)
            data = reply.encode() + b"\r"
            if i == len(args.reply) - 1 and not args.sub:
                data += args.trailer.encode()
            conn.sendall(link.seal(data) if link else data)
        if args.sub:
            time.sleep(args.reply_delay)
            link = Link(bytes.fromhex(args.key))
            conn.sendall(SUB + (link.seal(args.trailer.encode()) if args.trailer else b""))
        if args.bad_seq and link:
            conn.sendall(link.seal(b"A" * 45, counters=[0, 1, 3]))
        while True:
            data = conn.recv(65536)
            if not data:
                break
            payload = link.open(data) if link else data
            if payload:
                report("DATA %d" % len(payload))
                if args.echo:
                    conn.sendall(link.seal(payload) if link else payload)
    except OSError:
        pass
    finally:
        report("CLOSED")
        conn.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--bind", default="127.0.0.1")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--challenge")
    p.add_argument("--challenge-delay", type=float, default=0.0)
    p.add_argument("--password", default="")
    p.add_argument("--key", default="00" * 16)
    p.add_argument("--reply", action="append", default=[])
    p.add_argument("--reply-delay", type=float, default=0.05)
    p.add_argument("--trailer", default="")
    p.add_argument("--sub", action="store_true")
    p.add_argument("--error")
    p.add_argument("--refuse", action="store_true")
    p.add_argument("--echo", action="store_true")
    p.add_argument("--bad-seq", action="store_true")
    args = p.parse_args()
    if args.bind not in ("127.0.0.1", "::1"):
        sys.exit("loopback only")
    fam = socket.AF_INET6 if ":" in args.bind else socket.AF_INET
    srv = socket.socket(fam, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((args.bind, args.port))
    srv.listen(8)
    report("LISTENING")
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn, args), daemon=True).start()


if __name__ == "__main__":
    main()
