#!/usr/bin/env python3
"""An independent reading of a log file, for comparing with the program's readers.

    log_read.py KIND FILE [--stats]      KIND: native, csv or json

Prints one JSON object: the parameter codes, names and units in order, per code
the count and the sum of the charted values, the record rows' count and a
SHA-256 over the rows joined by LF, and the four identity texts.
Python's csv and json modules do the parsing; nothing is shared with the program.
"""
import csv
import datetime
import hashlib
import json
import re
import resource
import sys
import time

NUMBER = re.compile(r"\s*([+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?)")
ORIGIN = datetime.date(1899, 12, 30)


def number(text):
    m = NUMBER.match(text)
    return float(m.group(1)) if m else 0.0


def small_int(text):
    m = re.match(r"\s*([+-]?\d+)", text)
    return int(m.group(1)) if m else 0


def compact(text):
    try:
        y = 2000 + small_int(text[0:2])
        mo, d, h, mi = (small_int(text[i:i + 2]) for i in (2, 4, 6, 8))
        sec = number(text[10:16]) if len(text) > 10 else 0.0
        whole = int(sec)
        ms = int((sec - whole) * 1000 + 1e-6)
        day = datetime.date(y, mo, d)
        datetime.time(h, mi, whole, ms * 1000)
    except ValueError:
        return 0.0
    days = (day - ORIGIN).days
    return days + (((h * 60 + mi) * 60 + whole) * 1000 + ms) / 86400000.0


class Result:
    def __init__(self):
        self.codes, self.names, self.units = [], [], []
        self.count, self.sum = {}, {}
        self.rows = []
        self.identity = {"StationName": "", "Model": "", "SerialNumber": "", "Firmware": ""}

    def series(self, code, name="", unit=""):
        if not code:
            return None
        for c in self.codes:
            if c.lower() == code.lower():
                return c
        self.codes.append(code)
        self.names.append(name or code)
        self.units.append(unit)
        self.count[code] = 0
        self.sum[code] = 0.0
        return code

    def add(self, code, value):
        self.count[code] += 1
        self.sum[code] += value

    def dump(self):
        h = hashlib.sha256("\n".join(self.rows).encode("cp1252")).hexdigest()
        out = {"codes": self.codes, "names": self.names, "units": self.units,
               "count": [self.count[c] for c in self.codes], "sum": [self.sum[c] for c in self.codes],
               "rows": len(self.rows), "rowsSha256": h}
        out.update(self.identity)
        json.dump(out, sys.stdout, ensure_ascii=True)


def lines_of(path):
    with open(path, encoding="cp1252", newline="") as f:
        return f.read().splitlines()


def read_native(path, r):
    for line in lines_of(path):
        if len(line) <= 2:
            continue
        f = [x.strip() for x in next(csv.reader([line], delimiter=";", quotechar='"'))]
        kind = f[0].lower()
        if kind == "i" and len(f) >= 3:
            b = max(f[1].rfind(" "), 0)
            r.identity["Model"], r.identity["Firmware"] = f[1][:b], f[1][b + 2:]
            b = max(f[2].rfind(" "), 0)
            r.identity["StationName"], r.identity["SerialNumber"] = f[2][:b], f[2][b + 1:]
        elif kind == "l" and len(f) >= 4:
            for i in range(1, len(f) - 2, 3):
                r.series(f[i], f[i + 1], f[i + 2])
        elif kind == "d" and len(f) >= 4:
            t = compact(f[1])
            if t <= 0:
                continue
            first = {}
            for i in range(2, len(f) - 1, 2):
                c = r.series(f[i]) if f[i] else None
                if c is None:
                    continue
                r.add(c, number(f[i + 1]))
                first.setdefault(c, f[i + 1])
            r.rows.append("%.10f;" % t + "".join(";" + first.get(c, "") for c in r.codes))
        elif kind == "s" and len(f) >= 3:
            t = compact(f[1])
            if t <= 0:
                continue
            r.rows.append("%.10f;\"%s\"" % (t, ";".join(f[2:])) + ";" * len(r.codes))


def read_csv(path, r):
    lines = lines_of(path)
    delim = lines[3][10]
    rows = list(csv.reader(lines, delimiter=delim, quotechar='"'))
    names, units, codes = rows[0], rows[1], rows[2]
    pattern = "%Y/%m/%d"
    if lines[1].find(delim) == 10:
        pattern = lines[1][:10].upper().replace("DD", "%d").replace("MM", "%m").replace("YYYY", "%Y")
    cols = {}
    for c in range(2, len(codes)):
        s = r.series(codes[c], names[c], units[c])
        if s is not None:
            cols[c] = s
    need = max(cols) + 1
    for f in rows[3:]:
        if len(f) < need:
            continue
        try:
            when = datetime.datetime.strptime(f[0] + " " + f[1], pattern + " %H:%M:%S")
        except ValueError:
            continue
        for c, code in cols.items():
            v = f[c].strip()
            if not v:
                continue
            if delim == ";":
                v = v.replace(".", "").replace(",", ".")
            r.add(code, number(v))
        del when


def read_json(path, r):
    with open(path, encoding="cp1252") as f:
        doc = json.load(f, parse_float=str, parse_int=str)
    dev = doc.get("device", {})
    for key, name in (("name", "StationName"), ("sn", "SerialNumber"), ("model", "Model"), ("v", "Firmware")):
        if key in dev:
            r.identity[name] = str(dev[key])
    for ch in doc.get("channels", []):
        if "code" in ch:
            r.series(str(ch["code"]), str(ch.get("name", "")), str(ch.get("unit", "")))
    for item in doc.get("data", []):
        t = compact(str(item.get("$ts", "")))
        if t <= 0:
            continue
        row = "%.10f;" % t
        if "$msg" in item:
            row += '"%s"' % item["$msg"]
        for c in r.codes:
            row += ";"
            if c in item:
                v = str(item[c])
                row += v
                r.add(c, number(v))
        r.rows.append(row)


def main():
    r = Result()
    start = time.monotonic()
    {"native": read_native, "csv": read_csv, "json": read_json}[sys.argv[1]](sys.argv[2], r)
    if "--stats" in sys.argv:
        # For the benchmark: seconds to read and peak memory in KiB.
        print("%.3f %d" % (time.monotonic() - start, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss))
        return
    r.dump()


if __name__ == "__main__":
    main()
