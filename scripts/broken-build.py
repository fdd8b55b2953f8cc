#!/usr/bin/env python3
"""Writes a build of a GUI program that is broken the way a bad release can be, for the tests
of the roll-back: it carries the version marker of a real build, so the feed, the staging and
the install take it as that version, and then it fails to start.

    scripts/broken-build.py KIND OUT [--version V]

KIND is one of
  crash    an x86-64 program that dies of SIGSEGV at its first instruction
  hang     an x86-64 program that waits for ever and never opens a window
  garbage  a file that begins like a program ("\\x7fELF") but is none: it cannot be run
"""
import argparse
import os
import re
import struct
import sys

BASE = 0x400000
HEADERS = 64 + 56
CODE = {
    # xor eax, eax; mov [rax], eax
    "crash": bytes.fromhex("31c08900"),
    # pause(); and again
    "hang": bytes.fromhex("b8220000000f05ebf7"),
}


def program(code, tail):
    body = code + tail
    size = HEADERS + len(body)
    ident = b"\x7fELF" + bytes([2, 1, 1]) + bytes(9)
    header = ident + struct.pack("<HHIQQQIHHHHHH", 2, 0x3E, 1, BASE + HEADERS, 64, 0, 0, 64, 56, 1, 0, 0, 0)
    segment = struct.pack("<IIQQQQQQ", 1, 5, 0, BASE, BASE, size, size, 0x1000)
    return header + segment + body


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("kind", choices=["crash", "hang", "garbage"])
    ap.add_argument("out")
    ap.add_argument("--version", default="9.9.9")
    a = ap.parse_args()
    if not re.fullmatch(r"[0-9]+(\.[0-9]+){0,5}", a.version):
        sys.exit("broken-build: --version wants one to six numbers separated by dots")
    marker = b"VEXMOOR-UPDATE-VERSION=" + a.version.encode().ljust(40, b"\0")
    if a.kind == "garbage":
        data = b"\x7fELF" + b"this is not a program\n" * 64 + marker
    else:
        data = program(CODE[a.kind], bytes(16) + marker)
    tmp = a.out + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.chmod(tmp, 0o755)
    os.replace(tmp, a.out)


if __name__ == "__main__":
    main()
