#!/usr/bin/env python3
"""Writes realistic logger log files for the tests and the benchmark.

    log_gen.py FORMAT RECORDS OUT [--seed N] [--start YYMMDDhhmmss] [--step SECONDS]
               [--states LETTERS]

FORMAT: native, csv-semicolon, csv-comma, json-lines (one record per line) or
json-min (minified). The files hold an identity, the channel list and data
records, a message every ~1000 records, ~1 % of values with a state suffix
("*A", or a letter of --states each) and, in the native and JSON logs, a code that shows up only late.
Bytes are Windows-1252, like the loggers write them.
"""
import argparse
import datetime
import json
import random

CHANNELS = [
    ("T1", "Air temperature", "\u00b0C", 12.0, 8.0),
    ("RH", "Relative humidity", "%", 60.0, 25.0),
    ("P", "Pressure", "hPa", 1013.0, 12.0),
    ("WS", "Wind speed", "m/s", 4.0, 4.0),
    ("WL", "Water level", "cm", 150.0, 40.0),
    ("VB", "Battery", "V", 12.6, 0.4),
]
LATE = ("Q", "Discharge", "m3/s")
MESSAGES = ["Power on", "Door opened; service", "Sensor RH; error 5", "Clock set"]


def compact(t):
    s = t.strftime("%y%m%d%H%M%S")
    if t.microsecond:
        s += ".%03d" % (t.microsecond // 1000)
    return s


def value_text(rng, mean, spread, decimals=2, states="A"):
    v = round(rng.gauss(mean, spread / 3), decimals)
    text = ("%." + str(decimals) + "f") % v
    if rng.random() < 0.01:
        # one letter draws nothing, so the default keeps the files it always made
        text += "*" + (states if len(states) == 1 else rng.choice(states))
    return text


def records(args, rng):
    t = datetime.datetime.strptime(args.start, "%y%m%d%H%M%S")
    step = datetime.timedelta(seconds=args.step)
    late_from = args.records // 2
    for i in range(args.records):
        when = t + i * step
        if i % 7 == 3:
            when += datetime.timedelta(milliseconds=rng.choice([1, 250, 500, 999]))
        msg = MESSAGES[(i // 1000) % len(MESSAGES)] if i % 1000 == 500 else None
        values = []
        for code, _n, _u, mean, spread in CHANNELS:
            if rng.random() < 0.03:
                continue  # a value missing now and then
            values.append((code, value_text(rng, mean, spread, states=args.states)))
        if i >= late_from:
            values.append((LATE[0], value_text(rng, 3.0, 2.0, 3, args.states)))
        yield when, msg, values


def write_native(args, rng, out):
    out.write("I;ZAVO-LX4 V2.14;Station North 012345\r\n")
    out.write("L;" + ";".join("%s;%s;%s" % c[:3] for c in CHANNELS) + "\r\n")
    for when, msg, values in records(args, rng):
        ts = compact(when)
        if msg:
            out.write('S;%s;"%s"\r\n' % (ts, msg) if ";" in msg else "S;%s;%s\r\n" % (ts, msg))
        out.write("D;%s;%s\r\n" % (ts, ";".join("%s;%s" % cv for cv in values)))


def write_csv(args, rng, out, delim):
    cols = CHANNELS
    if delim == ";":
        date_fmt, pattern = "%d.%m.%Y", "DD.MM.YYYY"
    else:
        date_fmt, pattern = "%Y/%m/%d", ""
    out.write(delim.join(["Date", "Time"] + [c[1] for c in cols]) + "\r\n")
    out.write(delim.join([pattern, "hh:nn:ss"] + [c[2] for c in cols]) + "\r\n")
    out.write(delim.join(["", ""] + [c[0] for c in cols]) + "\r\n")
    for when, _msg, values in records(args, rng):
        d = dict(values)
        row = [when.strftime(date_fmt), when.strftime("%H:%M:%S")]
        for c in cols:
            v = d.get(c[0], "")
            if v and delim == ";":
                v = v.replace(".", ",")
                if rng.random() < 0.05 and "*" not in v:
                    # a thousands point now and then
                    whole, frac = v.split(",")
                    sign = "-" if whole.startswith("-") else ""
                    whole = whole.lstrip("-")
                    if len(whole) <= 3:
                        whole = "1" + whole.rjust(3, "0")
                    v = sign + whole[:-3] + "." + whole[-3:] + "," + frac
            row.append(v)
        out.write(delim.join(row) + "\r\n")


def write_json(args, rng, out, minified):
    sep = "" if minified else "\n"
    out.write('{"device":{"name":"Station North","sn":"012345","model":"ZAVO-LX4","v":"2.14"},' + sep)
    ch = [{"code": c[0], "name": c[1], "unit": c[2]} for c in CHANNELS]
    out.write('"channels":' + json.dumps(ch, ensure_ascii=False, separators=(",", ":")) + "," + sep)
    out.write('"data":[' + sep)
    first = True
    for when, msg, values in records(args, rng):
        item = {"$ts": compact(when)}
        if msg:
            item["$msg"] = msg
        for code, v in values:
            item[code] = float(v) if "*" not in v and rng.random() < 0.5 else v
        text = json.dumps(item, ensure_ascii=False, separators=(",", ":"))
        out.write(("" if first else "," + sep) + text)
        first = False
    out.write(sep + "]}" + sep)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("format", choices=["native", "csv-semicolon", "csv-comma", "json-lines", "json-min"])
    ap.add_argument("records", type=int)
    ap.add_argument("out")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--start", default="241027000000")
    ap.add_argument("--step", type=float, default=60.0)
    ap.add_argument("--states", default="A", help="state letters for the ~1 %% of marked values, e.g. ATI")
    args = ap.parse_args()
    rng = random.Random(args.seed)
    with open(args.out, "w", encoding="cp1252", newline="") as out:
        if args.format == "native":
            write_native(args, rng, out)
        elif args.format.startswith("csv"):
            write_csv(args, rng, out, ";" if args.format == "csv-semicolon" else ",")
        else:
            write_json(args, rng, out, args.format == "json-min")


if __name__ == "__main__":
    main()
