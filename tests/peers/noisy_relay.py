#!/usr/bin/env python3
"""A noisy, slow line between a program and this relay's own stdin/stdout, or
between two programs. Seeded: the same seed damages the same byte positions of
each direction, whatever runs on either end.

  noisy_relay.py [options] -- PROGRAM ARGS...              (A <-> stdin/stdout)
  noisy_relay.py [options] -- PROGRAM ARGS... --- PROGRAM ARGS...   (A <-> B)

Options:
  --seed N          seed of the damage (default 1)
  --flip N          on average one flipped bit per N bytes (0: none)
  --drop N          on average one dropped byte per N bytes (0: none)
  --stall-at N      hold the data direction for --stall-ms once it has passed
                    N bytes (default: no stall)
  --stall-ms MS     length of that stall (default 2000)
  --stall-dir D     a2b or b2a: the direction that stalls (default a2b)
  --rate BPS        bytes per second each way (0: unlimited)
  --delay-ms MS     added to every byte each way
  --timeout S       end both programs after S seconds (default 300)

Exit status: the program's (A's) status, or with two programs 0 when both
succeeded, else 1. A line of counts goes to stderr at the end.
"""
import collections
import os
import random
import subprocess
import sys
import threading
import time


def parse(argv):
    if "--" not in argv:
        sys.exit(__doc__)
    i = argv.index("--")
    opts, rest = argv[:i], argv[i + 1:]
    if "---" in rest:
        j = rest.index("---")
        a, b = rest[:j], rest[j + 1:]
    else:
        a, b = rest, None
    o = {"seed": 1, "flip": 0.0, "drop": 0.0, "stall-at": -1, "stall-ms": 2000, "stall-dir": "a2b",
         "rate": 0.0, "delay-ms": 0.0, "timeout": 300.0}
    k = 0
    while k < len(opts):
        name = opts[k].lstrip("-")
        if name not in o or k + 1 >= len(opts):
            sys.exit("unknown or incomplete option " + opts[k])
        o[name] = type(o[name])(opts[k + 1]) if not isinstance(o[name], int) else int(opts[k + 1])
        k += 2
    if not a:
        sys.exit("no program")
    return o, a, b


class Damage:
    """Drops and bit flips at seeded positions of one direction's byte count."""

    def __init__(self, seed, direction, flip, drop):
        self.flip_rng = random.Random(f"{seed}/{direction}/flip")
        self.drop_rng = random.Random(f"{seed}/{direction}/drop")
        self.flip = flip
        self.drop = drop
        self.pos = 0
        self.next_flip = self._gap(self.flip_rng, flip)
        self.next_drop = self._gap(self.drop_rng, drop)
        self.flips = self.drops = 0

    @staticmethod
    def _gap(rng, mean):
        return int(rng.expovariate(1.0 / mean)) if mean > 0 else None

    def apply(self, data):
        out = bytearray()
        for byte in data:
            pos = self.pos
            self.pos += 1
            if self.next_drop is not None and pos >= self.next_drop:
                self.next_drop = pos + 1 + self._gap(self.drop_rng, self.drop)
                self.drops += 1
                continue
            if self.next_flip is not None and pos >= self.next_flip:
                self.next_flip = pos + 1 + self._gap(self.flip_rng, self.flip)
                byte ^= 1 << self.flip_rng.randrange(8)
                self.flips += 1
            out.append(byte)
        return bytes(out)


class Direction:
    """Reads one end, damages, delays and paces the bytes, writes the other end."""

    def __init__(self, name, src, dst, damage, opts, stall_at):
        self.name, self.src, self.dst, self.damage = name, src, dst, damage
        self.rate = opts["rate"]
        self.delay = opts["delay-ms"] / 1000.0
        self.stall_at = stall_at
        self.stall_s = opts["stall-ms"] / 1000.0
        self.queue = collections.deque()
        self.cv = threading.Condition()
        self.passed = 0
        self.stalls = 0
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.writer = threading.Thread(target=self.write, daemon=True)

    def start(self):
        self.reader.start()
        self.writer.start()

    def read(self):
        while True:
            try:
                data = os.read(self.src, 4096)
            except OSError:
                data = b""
            now = time.monotonic()
            with self.cv:
                self.queue.append((now, self.damage.apply(data) if data else None))
                self.cv.notify()
            if not data:
                return

    def send(self, data):
        try:
            os.write(self.dst, data) if len(data) else None
            return True
        except OSError:
            return False

    def write(self):
        free_at = 0.0
        alive = True
        while True:
            with self.cv:
                while not self.queue:
                    self.cv.wait()
                t, data = self.queue.popleft()
            if data is None:
                break
            wait = t + self.delay - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            step = 64 if self.rate > 0 else len(data)
            for k in range(0, len(data), step):
                piece = data[k:k + step]
                if 0 <= self.stall_at < self.passed + len(piece) and not self.stalls:
                    cut = self.stall_at - self.passed
                    alive = alive and self.send(piece[:cut])
                    self.passed += cut
                    piece = piece[cut:]
                    self.stalls = 1
                    time.sleep(self.stall_s)
                if self.rate > 0:
                    now = time.monotonic()
                    free_at = max(free_at, now) + len(piece) / self.rate
                    if free_at - now > 0.002:
                        time.sleep(free_at - now)
                alive = alive and self.send(piece)
                self.passed += len(piece)
        try:
            os.close(self.dst)
        except OSError:
            pass


def main():
    opts, a_cmd, b_cmd = parse(sys.argv[1:])
    a = subprocess.Popen(a_cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
    b = None
    if b_cmd:
        b = subprocess.Popen(b_cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
        b_in, b_out = b.stdout.fileno(), b.stdin.fileno()
    else:
        b_in, b_out = os.dup(0), os.dup(1)
        os.close(1)  # only the relay writes to our reader
    seed = opts["seed"]
    stall = opts["stall-at"]
    a2b = Direction("a2b", a.stdout.fileno(), b_out, Damage(seed, "a2b", opts["flip"], opts["drop"]), opts,
                    stall if opts["stall-dir"] == "a2b" else -1)
    b2a = Direction("b2a", b_in, a.stdin.fileno(), Damage(seed, "b2a", opts["flip"], opts["drop"]), opts,
                    stall if opts["stall-dir"] == "b2a" else -1)
    a2b.start()
    b2a.start()
    deadline = time.monotonic() + opts["timeout"]
    procs = [p for p in (a, b) if p]
    while any(p.poll() is None for p in procs) and time.monotonic() < deadline:
        time.sleep(0.02)
    for p in procs:
        if p.poll() is None:
            p.kill()
            p.wait()
    # What the program wrote last still has to cross the line.
    a2b.writer.join(max(1.0, deadline - time.monotonic()))
    if b:
        b2a.writer.join(max(1.0, deadline - time.monotonic()))
    d1, d2 = a2b.damage, b2a.damage
    sys.stderr.write(f"relay: seed {seed} a2b {a2b.passed} bytes {d1.flips} flips {d1.drops} drops {a2b.stalls} stalls;"
                     f" b2a {b2a.passed} bytes {d2.flips} flips {d2.drops} drops {b2a.stalls} stalls;"
                     f" exit {' '.join(str(p.returncode) for p in procs)}\n")
    sys.stderr.flush()
    if b:
        code = 0 if a.returncode == 0 and b.returncode == 0 else 1
    else:
        code = a.returncode if a.returncode >= 0 else 1
    os._exit(code)


if __name__ == "__main__":
    main()
