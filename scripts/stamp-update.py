#!/usr/bin/env python3
"""Writes a copy of a GUI program with another version and, optionally, another update key.

    scripts/stamp-update.py FILE --version V [--key HEX] [--out COPY]

The program carries "VEXMOOR-UPDATE-VERSION=" followed by a 40-byte version field and
"VEXMOOR-UPDATE-KEY=" followed by 64 hex digits; both are plain bytes in the file, which the
program reads at run time, so the stamped copy reports what is written here. FILE is patched
in place unless --out names the copy to write.
"""
import argparse
import os
import re
import shutil
import sys

VERSION = b"VEXMOOR-UPDATE-VERSION="
KEY = b"VEXMOOR-UPDATE-KEY="


def patch(data, marker, value, width):
    at = data.find(marker)
    if at < 0 or data.find(marker, at + 1) >= 0:
        sys.exit(f"stamp-update: {marker.decode()} must occur exactly once in the file")
    start = at + len(marker)
    data[start:start + width] = value.ljust(width, b"\0")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("file")
    ap.add_argument("--version", required=True)
    ap.add_argument("--key")
    ap.add_argument("--out")
    a = ap.parse_args()
    if not re.fullmatch(r"[0-9]+(\.[0-9]+){0,5}", a.version) or len(a.version) > 40:
        sys.exit("stamp-update: --version wants one to six numbers separated by dots")
    if a.key is not None and not re.fullmatch(r"[0-9a-f]{64}", a.key):
        sys.exit("stamp-update: --key wants 64 lower-case hex digits")
    with open(a.file, "rb") as f:
        data = bytearray(f.read())
    patch(data, VERSION, a.version.encode(), 40)
    if a.key is not None:
        patch(data, KEY, a.key.encode(), 64)
    out = a.out or a.file
    tmp = out + ".stamp-tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    shutil.copymode(a.file, tmp)
    os.replace(tmp, out)


if __name__ == "__main__":
    main()
