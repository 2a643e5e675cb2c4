#!/usr/bin/env python3
"""Random JSON documents and every path into them, answered by Python's json.

    json_docs.py OUTDIR COUNT SEED

Writes OUTDIR/doc<i>.json (minified or with blanks after separators, and one
member per line) and OUTDIR/manifest.json: a list of {"file", "paths": [{"path",
"text", "kind", "string"?, "int"?}]} where text is json.dumps of the value
(minified) and, for strings, "string" is the decoded string.
"""
import json
import os
import random
import sys

ALPHABET = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123456789 _-.$%&'\"\\,:{}\u00e9\u00b0"
KEYCHARS = "abcdefghijklmnopqrstuvwxyz0123456789_$-.\u00b0"


def rand_string(rng, chars, lo, hi):
    return "".join(rng.choice(chars) for _ in range(rng.randint(lo, hi)))


def rand_value(rng, depth):
    r = rng.random()
    if depth > 0 and r < 0.25:
        keys = []
        obj = {}
        for _ in range(rng.randint(0, 5)):
            k = rand_string(rng, KEYCHARS, 1, 8)
            if k not in obj:
                obj[k] = rand_value(rng, depth - 1)
        return obj
    if depth > 0 and r < 0.45:
        return [rand_value(rng, depth - 1) for _ in range(rng.randint(0, 5))]
    if r < 0.6:
        return rng.randint(-10**9, 10**9)
    if r < 0.7:
        return round(rng.uniform(-1e4, 1e4), rng.randint(0, 6))
    if r < 0.75:
        return rng.choice([True, False, None])
    return rand_string(rng, ALPHABET, 0, 40)


def paths(value, prefix):
    out = []
    if isinstance(value, dict):
        for k, v in value.items():
            p = (prefix + "/" if prefix else "") + k
            out.append((p, v))
            out.extend(paths(v, p))
    elif isinstance(value, list):
        for i, v in enumerate(value):
            p = prefix + "[%d]" % i
            out.append((p, v))
            out.extend(paths(v, p))
    return out


def main():
    outdir, count, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    rng = random.Random(seed)
    manifest = []
    for i in range(count):
        top = rand_value(rng, 4)
        if not isinstance(top, (dict, list)):
            top = {"v": top}
        style = i % 3
        if style == 0:
            text = json.dumps(top, ensure_ascii=False, separators=(",", ":"))
        elif style == 1:
            text = json.dumps(top, ensure_ascii=False, separators=(", ", ": "))
        else:
            text = json.dumps(top, ensure_ascii=False, indent=1)
        name = "doc%d.json" % i
        with open(os.path.join(outdir, name), "w", encoding="cp1252") as f:
            f.write(text)
        entries = []
        for p, v in paths(top, ""):
            if p.startswith("[") and isinstance(top, dict):
                continue
            e = {"path": p, "text": json.dumps(v, ensure_ascii=False, separators=(",", ":"))}
            e["kind"] = type(v).__name__
            if isinstance(v, str):
                e["string"] = v
            if isinstance(v, int) and not isinstance(v, bool):
                e["int"] = v
            entries.append(e)
        manifest.append({"file": name, "style": style, "paths": entries})
    with open(os.path.join(outdir, "manifest.json"), "w", encoding="utf-8") as f:
        json.dump(manifest, f)


if __name__ == "__main__":
    main()
