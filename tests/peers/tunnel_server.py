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
  FILE <sn> <name> <size> <md5>   an upload received whole (--collect)
  SHORT <sn> <n>      an upload link closed after n of its bytes
  REFUSED <why>       a login the collector turned away
  LOGIN ACK           the ACK to an upload login went out (--login-ack)
  SENT                the --error line went out (--error-waits)
  CLOSED
With --collect the server is also a data collector: an upload login
(CMD=7 configuration, CMD=8 firmware) must answer the challenge; the SIZE
bytes that follow (in AES blocks when the login asked for them) are stored
as <dir>/<SN>_<NAME> and answered as --upload-reply says. Other commands get
the --reply script, once the login passed the challenge.
With --sub --one-write the replies, the SUB byte and the first block leave
in one write; --refuse-after-sub sends a plain line after the SUB instead of
a link (with --one-write in the SUB's write); --refuse-before-sub sends a
plain line in place of the SUB; --refusal-end and --refusal-waits give such
a line's end and keep the link open after it;
--hang-up closes the link after the replies. --error sends its line in the
clear, also on an encrypted link, and closes.
With --late-challenge the challenge comes only after the login line; with
--hold each reply after the first (the SUB, a refusal after it, the bad blocks)
waits for a line on stdin,
so a test sees every step on its own however slow the machine is;
--hold-first holds the first reply as well.
Listens on one address only (127.0.0.1 or ::1); each connection gets its own
thread and the same script.
"""
import argparse
import hashlib
import os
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
        records = []
        for k in range(0, (len(data) + 14) // 15):
            chunk = data[15 * k:15 * k + 15]
            seq = counters[k] if counters else k % 16
            records.append(chunk + bytes(15 - len(chunk)) + bytes([(len(chunk) << 4) | seq]))
        # ECB: every block on its own, so one call does them all.
        return self.enc.update(b"".join(records))

    def open(self, data):
        """Payload of every complete block in data (plus what was held back)."""
        self.raw += data
        whole = len(self.raw) - len(self.raw) % 16
        plain = self.dec.update(self.raw[:whole])
        self.raw = self.raw[whole:]
        payload = []
        for i in range(0, whole, 16):
            n, seq = plain[i + 15] >> 4, plain[i + 15] & 15
            if seq != 0 and seq != self.last + 1:
                report("SEQ BAD got %d expected %d" % (seq, self.last + 1))
            self.last = seq
            payload.append(plain[i:i + n])
        return b"".join(payload)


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


NIBBLE = bytes(b >> 4 for b in range(256))


def bulk(conn, link, args):
    """Throughput runs: every request byte 'G' is answered with --source bytes
    of payload; --sink counts payload and answers 'K' per --sink bytes."""
    if args.source:
        payload = bytes(i & 0xFF for i in range(args.source))
        wire = b"".join(link.seal(payload[i:i + 1029]) if link else payload[i:i + 1029]
                        for i in range(0, len(payload), 1029))
    count = 0
    raw = b""
    while True:
        data = conn.recv(262144)
        if not data:
            return
        if args.source:
            conn.sendall(wire)
            continue
        if link:
            raw += data
            whole = len(raw) - len(raw) % 16
            # Only the length nibbles matter here; one cipher call for all blocks.
            count += sum(link.dec.update(raw[:whole])[15::16].translate(NIBBLE))
            raw = raw[whole:]
        else:
            count += len(data)
        while count >= args.sink:
            count -= args.sink
            conn.sendall(link.seal(b"K") if link else b"K")


def refuse(conn, why, prefix=b"ERROR: ", args=None, before=b""):
    """Turns a login away: a plain ERROR line (after the bytes in before, in
    the same write), then the link closes, or with --refusal-waits stays open
    until the client closes it."""
    end = {"cr": b"\r", "lf": b"\n", "crlf": b"\r\n"}[args.refusal_end if args else "cr"]
    conn.sendall(before + prefix + why.encode() + end)
    report("REFUSED " + why)
    if args and args.refusal_waits:
        while conn.recv(65536):
            pass
        return
    drain(conn)


def drain(conn):
    """What the client still sends is read and dropped for a moment, so the
    close that follows does not reset the connection before our last line
    was read."""
    conn.settimeout(0.3)
    try:
        while conn.recv(65536):
            pass
    except OSError:
        pass


def collect(conn, line, link, args):
    sn = (field(line, b"SN") or b"").decode("latin-1")
    name = (field(line, b"NAME") or b"").decode("latin-1")
    try:
        size = int(field(line, b"SIZE") or b"")
    except ValueError:
        return refuse(conn, "bad size")

    def send(text):
        data = text.encode() + b"\r"
        conn.sendall(link.seal(data) if link else data)

    if sn in args.refuse_sn:
        return refuse(conn, "unknown logger " + sn)
    if args.login_ack:
        send("ACK")
        report("LOGIN ACK")
    got = b""
    while len(got) < size:
        data = conn.recv(65536)
        if not data:
            report("SHORT %s %d" % (sn, len(got)))
            return
        got += link.open(data) if link else data
    body = got[:size]
    with open(os.path.join(args.collect, sn + "_" + os.path.basename(name)), "wb") as f:
        f.write(body)
    report("FILE %s %s %d %s" % (sn, name, size, hashlib.md5(body).hexdigest()))
    if args.upload_reply == "close":
        return
    if args.upload_reply == "ack":
        send("ACK")
    elif args.upload_reply == "nack":
        send("NACK")
    while conn.recv(65536):
        pass


def hold(args):
    """With --hold, waits for the test's go-ahead (a line on stdin)."""
    if args.hold:
        sys.stdin.readline()


def serve(conn, args):
    try:
        if args.challenge is not None and not args.late_challenge:
            conn.sendall(b"CHL=" + args.challenge.encode() + b"\r")
        line = read_line(conn)
        if line is None:
            return
        if args.late_challenge:
            conn.sendall(b"CHL=" + args.challenge.encode() + b"\r")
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
        if args.collect:
            if not challenged or response != good:
                refuse(conn, "login refused")
                return
            if field(line, b"CMD") in (b"7", b"8"):
                collect(conn, line, link, args)
                return
        if args.error is not None:
            conn.sendall(args.error.encode() + b"\r")
            if args.error_waits:
                report("SENT")
                while conn.recv(65536):
                    pass
                return
            time.sleep(0.5)
            return
        held = b""  # --one-write: everything up to the SUB's block goes out at once
        for i, reply in enumerate(args.reply):
            if i > 0 or args.hold_first:
                hold(args)
            time.sleep(args.reply_delay)
            data = reply.encode() + b"\r"
            if i == len(args.reply) - 1 and not args.sub:
                data += args.trailer.encode()
            data = link.seal(data) if link else data
            if args.one_write and args.sub:
                held += data
            else:
                conn.sendall(data)
        if args.refuse_before_sub is not None:
            hold(args)
            refuse(conn, args.refuse_before_sub, b"", args)
            return
        if args.sub:
            hold(args)
            time.sleep(args.reply_delay)
            link = Link(bytes.fromhex(args.key))
            first = held + SUB + (link.seal(args.trailer.encode()) if args.trailer else b"")
            if args.refuse_after_sub is not None and args.one_write:
                refuse(conn, args.refuse_after_sub, b"", args, first)
                return
            conn.sendall(first)
            if args.refuse_after_sub is not None:
                hold(args)
                refuse(conn, args.refuse_after_sub, b"", args)
                return
        if args.hang_up:
            drain(conn)
            return
        if args.bad_seq and link:
            hold(args)
            conn.sendall(link.seal(b"A" * 45, counters=[0, 1, 3]))
        if args.source or args.sink:
            bulk(conn, link, args)
            return
        while True:
            data = conn.recv(65536)
            if not data:
                break
            payload = link.open(data) if link else data
            if payload:
                if not args.quiet:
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
    p.add_argument("--late-challenge", action="store_true", help="the challenge only after the login line")
    p.add_argument("--password", default="")
    p.add_argument("--key", default="00" * 16)
    p.add_argument("--reply", action="append", default=[])
    p.add_argument("--reply-delay", type=float, default=0.05)
    p.add_argument("--hold", action="store_true",
                   help="each reply after the first, the SUB and a refusal after it wait for a line on stdin")
    p.add_argument("--hold-first", action="store_true", help="with --hold, the first reply waits too")
    p.add_argument("--trailer", default="")
    p.add_argument("--sub", action="store_true")
    p.add_argument("--one-write", action="store_true",
                   help="with --sub: the replies, the SUB and the trailer's block in one write")
    p.add_argument("--refuse-after-sub", metavar="TEXT",
                   help="with --sub: then TEXT in the clear (a logger turning the tunnel away) and close")
    p.add_argument("--refuse-before-sub", metavar="TEXT",
                   help="after the replies: TEXT in the clear instead of the SUB (a logger turning the tunnel away) and close")
    p.add_argument("--refusal-end", choices=["cr", "lf", "crlf"], default="cr",
                   help="the line end of --refuse-after-sub and --refuse-before-sub")
    p.add_argument("--refusal-waits", action="store_true",
                   help="after such a refusal the link stays open until the client closes it")
    p.add_argument("--hang-up", action="store_true", help="close the link after the replies")
    p.add_argument("--error", metavar="TEXT", help="TEXT in the clear after the login (whatever the link), then close")
    p.add_argument("--error-waits", action="store_true",
                   help="with --error: report SENT and keep the link until the client closes it")
    p.add_argument("--refuse", action="store_true")
    p.add_argument("--echo", action="store_true")
    p.add_argument("--bad-seq", action="store_true")
    p.add_argument("--source", type=int, default=0, help="bytes sent per request byte")
    p.add_argument("--sink", type=int, default=0, help="bytes counted per 'K' reply")
    p.add_argument("--quiet", action="store_true", help="no DATA reports (long runs)")
    p.add_argument("--collect", help="act as a data collector storing uploads in this folder")
    p.add_argument("--upload-reply", choices=["ack", "none", "nack", "close"], default="ack")
    p.add_argument("--login-ack", action="store_true", help="answer an upload login with ACK at once")
    p.add_argument("--refuse-sn", action="append", default=[], help="turn this logger's uploads away")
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
