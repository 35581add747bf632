#!/usr/bin/env python3
"""Cross-checks a built-in pipeline list with an FNV-1a of its own: every
record's layout value and key, and the identity the build compiled in against
sha256sum of the file."""
import json
import re
import subprocess
import sys

BASIS = 0xcbf29ce484222325
PRIME = 0x100000001b3
MASK = (1 << 64) - 1


def fnv(data, h=BASIS):
    for b in data:
        h = ((h ^ b) * PRIME) & MASK
    return h


def layout(elements):
    data = bytearray()
    for name, index, fmt, stream, offset in elements:
        data += name.encode()
        for v in (index, fmt, stream, offset):
            data += v.to_bytes(4, "little")
    return fnv(data)


def key(record):
    data = bytearray(record["vs"].encode() + b"|" + record["ps"].encode())
    data += int(record["layout"], 16).to_bytes(8, "little")
    for w in record["state"]:
        data += w.to_bytes(4, "little")
    return fnv(data)


def main():
    list_path, source_path = sys.argv[1], sys.argv[2]
    with open(list_path, encoding="utf-8") as f:
        doc = json.load(f)
    faults = 0
    for i, r in enumerate(doc["records"]):
        if layout(r["elements"]) != int(r["layout"], 16):
            print(f"record {i}: layout differs"); faults += 1
        if key(r) != int(r["key"], 16):
            print(f"record {i}: key differs"); faults += 1
    digest = subprocess.run(["sha256sum", list_path], check=True, capture_output=True, text=True).stdout.split()[0]
    with open(source_path, encoding="utf-8") as f:
        compiled = re.findall(r'"([0-9a-f]{64})"', f.read())
    if compiled != [digest]:
        print(f"identity {compiled} is not sha256sum {digest}"); faults += 1
    print(f"{len(doc['records'])} records checked, {faults} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
