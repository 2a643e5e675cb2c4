#!/usr/bin/python3
"""A Modbus slave made of python3-pymodbus, for the master's tests.

  modbus_slave.py --framer rtu|ascii --serial DEVICE --manifest FILE
  modbus_slave.py --framer rtu --tcp PORT --manifest FILE
  --delay-ms N    answers every request N milliseconds late (a slow slave)

Serves slave address 1 only (other addresses get no answer). Its holding and
input registers hold one value of every data type in both word orders; the
manifest file (JSON, written before "ready" is printed) lists them as tags:
name, holding, address, type (0..9 as the terminal numbers them) and value.
The register contents are made here with struct, independently of the code
under test.

Commands on stdin, one per line, answered on stdout:
  hr ADDR COUNT   ->  "hr v1 v2 ..." (holding registers as they are now)
"""
import argparse
import asyncio
import json
import struct
import sys
import threading
import time

from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                ModbusSlaveContext)
from pymodbus.framer.ascii_framer import ModbusAsciiFramer
from pymodbus.framer.rtu_framer import ModbusRtuFramer
from pymodbus.server import StartAsyncSerialServer, StartAsyncTcpServer

class SlowBlock(ModbusSequentialDataBlock):
    """Registers that take their time: each access holds the server back."""

    delay = 0.0

    def getValues(self, address, count=1):
        time.sleep(self.delay)
        return super().getValues(address, count)


SIZE = 400  # registers per table; the tests write at 200 and above

# (type index, name, struct format, registers, word order reversed)
TYPES = [
    (0, "WORD", ">H", 1, False),
    (1, "Short", ">h", 1, False),
    (2, "DWORD", ">I", 2, False),
    (3, "DWORD reversed", ">I", 2, True),
    (4, "Integer", ">i", 2, False),
    (5, "Integer reversed", ">i", 2, True),
    (6, "Float", ">f", 2, False),
    (7, "Float reversed", ">f", 2, True),
    (8, "Double", ">d", 4, False),
    (9, "Double reversed", ">d", 4, True),
]

HOLDING_VALUES = [48879, -12345, 3000000000, 3000000001, -123456789, -987654,
                  0.1, -1234.5625, 1.0 / 3.0, -6.02214076e23]
INPUT_VALUES = [1, -1, 65536, 4294967295, 2147483647, -2147483648,
                3.4e38, 1.5, -0.0625, 2.718281828459045]


def registers(fmt, value, count, reversed_order):
    """Register contents of one value. The big-endian packing gives the words
    highest first, which is the reversed order; the normal order puts the
    lowest word in the first register."""
    raw = struct.pack(fmt, value)
    words = [struct.unpack(">H", raw[i:i + 2])[0] for i in range(0, 2 * count, 2)]
    return words if reversed_order or count == 1 else list(reversed(words))


def fill(values, holding, table, tags, start):
    addr = start
    for (index, name, fmt, count, rev), value in zip(TYPES, values):
        words = registers(fmt, value, count, rev)
        table[addr:addr + count] = words
        # The value as the register holds it (singles are rounded).
        shown = struct.unpack(fmt, struct.pack(fmt, value))[0]
        tags.append({"name": ("H " if holding else "I ") + name, "holding": holding,
                     "address": addr, "type": index, "value": shown})
        addr += count


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--framer", choices=["rtu", "ascii"], default="rtu")
    ap.add_argument("--serial")
    ap.add_argument("--tcp", type=int)
    ap.add_argument("--manifest", required=True)
    ap.add_argument("--delay-ms", type=int, default=0)
    args = ap.parse_args()

    hr = [0] * SIZE
    ir = [0] * SIZE
    tags = []
    fill(HOLDING_VALUES, True, hr, tags, 0)
    fill(INPUT_VALUES, False, ir, tags, 0)
    # A ramp for block reads: register 100 + i holds 1000 + i.
    for i in range(80):
        hr[100 + i] = 1000 + i
    with open(args.manifest, "w", encoding="ascii") as f:
        json.dump(tags, f)

    SlowBlock.delay = args.delay_ms / 1000.0
    block = SlowBlock if args.delay_ms > 0 else ModbusSequentialDataBlock
    store = ModbusSlaveContext(
        di=ModbusSequentialDataBlock(0, [0] * SIZE),
        co=ModbusSequentialDataBlock(0, [0] * SIZE),
        hr=block(0, hr),
        ir=block(0, ir),
        zero_mode=True)
    context = ModbusServerContext(slaves={1: store}, single=False)

    def commands():
        for line in sys.stdin:
            parts = line.split()
            if len(parts) == 3 and parts[0] == "hr":
                vals = store.getValues(3, int(parts[1]), int(parts[2]))
                print("hr " + " ".join(str(v) for v in vals), flush=True)

    threading.Thread(target=commands, daemon=True).start()

    framer = ModbusRtuFramer if args.framer == "rtu" else ModbusAsciiFramer

    async def run():
        if args.tcp:
            server = await StartAsyncTcpServer(context=context, framer=framer, defer_start=True,
                                               address=("127.0.0.1", args.tcp),
                                               ignore_missing_slaves=True)
            task = asyncio.create_task(server.serve_forever())
            await server.serving
        else:
            server = await StartAsyncSerialServer(context=context, framer=framer, defer_start=True,
                                                  port=args.serial, baudrate=115200, timeout=0.005,
                                                  ignore_missing_slaves=True)
            await server.start()
            task = asyncio.create_task(server.serve_forever())
        print("ready", flush=True)
        await task

    asyncio.run(run())


if __name__ == "__main__":
    main()
