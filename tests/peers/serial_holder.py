#!/usr/bin/python3
"""Holds a serial device the way another terminal program does: opened and
locked with flock, until it is stopped. Prints "locked" once it holds it."""
import fcntl
import os
import sys
import time

fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
print("locked", flush=True)
while True:
    time.sleep(1)
