#!/usr/bin/env python3
"""Reads a "samples.bin" and prints what it holds as one JSON object: the
period, the module paths, the thread names, the sample count, the smallest
and largest address count and the share of addresses inside listed modules."""
import json
import struct
import sys

data = open(sys.argv[1], "rb").read()
at = 0
summary = {"magic": None, "period": None, "modules": [], "threads": {}, "marks": 0,
           "samples": 0, "min_count": None, "max_count": None, "inside": 0.0}
modules = []
addresses = []
while at + 8 <= len(data):
    kind, length = struct.unpack_from("<II", data, at)
    at += 8
    if at + length > len(data):
        break  # the last record was cut by the end of the process
    payload = data[at:at + length]
    at += length
    if kind == 1:
        summary["magic"] = payload[:8].decode()
        summary["period"] = struct.unpack_from("<Q", payload, 8)[0]
    elif kind == 2:
        base, size = struct.unpack_from("<QI", payload)
        modules.append((base, size))
        summary["modules"].append(payload[12:].decode("utf-8", "replace"))
    elif kind == 3:
        index, tid = struct.unpack_from("<II", payload)
        summary["threads"][str(index)] = payload[8:24].rstrip(b"\0").decode()
    elif kind == 4:
        summary["marks"] += 1
    elif kind == 5:
        _, index, count = struct.unpack_from("<QII", payload)
        assert length == 16 + 8 * count, "sample length"
        summary["samples"] += 1
        summary["min_count"] = count if summary["min_count"] is None else min(summary["min_count"], count)
        summary["max_count"] = count if summary["max_count"] is None else max(summary["max_count"], count)
        addresses += struct.unpack_from("<%dQ" % count, payload, 16)
    else:
        raise SystemExit("unknown record type %d" % kind)
if addresses:
    inside = sum(1 for a in addresses if any(b <= a < b + s for b, s in modules))
    summary["inside"] = inside / len(addresses)
print(json.dumps(summary))
