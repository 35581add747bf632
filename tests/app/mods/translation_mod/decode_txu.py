"""Decodes a TXU text table with Python's own codecs and prints one line per
entry: id, form and the text as JSON. Used by the rebuild tests."""
import json
import struct
import sys

data = open(sys.argv[1], "rb").read()
count = struct.unpack_from("<H", data, 0)[0]
assert data[2] == 0 and data[3] == 1, "bad header"
cursor = 4 + 12 * count
for i in range(count):
    ident, _second, length_word = struct.unpack_from("<III", data, 4 + 12 * i)
    length = length_word & 0x7FFFFFFF
    wide = bool(length_word >> 31)
    size = (length + 1) * (2 if wide else 1)
    raw = data[cursor:cursor + size]
    text = raw[:-2].decode("utf-16-le") if wide else raw[:-1].decode("cp1252")
    print(ident, "wide" if wide else "narrow", json.dumps(text, ensure_ascii=False))
    cursor += size
assert cursor == len(data), "unaccounted bytes"
