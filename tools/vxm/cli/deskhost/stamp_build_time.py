#!/usr/bin/env python3
"""Places the link time in a vxm program's build-time marker.

usage: stamp_build_time.py PROGRAM [UNIX_SECONDS]

The program carries "VXM_BUILD_TIME=" and 20 digits (zeros until stamped); the digits are
rewritten in place, so a build says when it was linked without recompiling anything. The
program must carry the marker exactly once.
"""
import re
import sys
import time

KEY = b"VXM_BUILD_TIME="


def main():
    path = sys.argv[1]
    when = int(sys.argv[2]) if len(sys.argv) > 2 else int(time.time())
    with open(path, "rb") as f:
        data = f.read()
    spots = [m.start() for m in re.finditer(re.escape(KEY) + rb"[0-9]{20}", data)]
    if len(spots) != 1:
        sys.exit(f"{path}: {len(spots)} build-time markers, want 1")
    at = spots[0] + len(KEY)
    data = data[:at] + b"%020d" % when + data[at + 20:]
    with open(path, "r+b") as f:
        f.seek(at)
        f.write(data[at:at + 20])


if __name__ == "__main__":
    main()
