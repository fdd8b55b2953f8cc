#!/usr/bin/env python3
# Where a colour is on a screenshot: for each band of pixel rows that hold it (rows next to each
# other form one band), the band's first and last row and the leftmost and rightmost column of
# the colour in it, one band a line: "TOP BOTTOM LEFT RIGHT". The picture is read through
# ImageMagick as a PPM, so any format it reads will do.
# usage: pixels.py SHOT.png RRGGBB
import re
import subprocess
import sys

shot, colour = sys.argv[1], bytes.fromhex(sys.argv[2])
ppm = subprocess.run(["convert", shot, "-depth", "8", "ppm:-"], check=True, capture_output=True).stdout
# P6, width, height, maximum value, then one whitespace byte and the pixels.
head = re.match(rb"P6\s+(\d+)\s+(\d+)\s+(\d+)\s", ppm)
w, h = int(head.group(1)), int(head.group(2))
px = ppm[head.end():]
bands, cur = [], None
for y in range(h):
    row = px[y * w * 3:(y + 1) * w * 3]
    xs = [m.start() // 3 for m in re.finditer(re.escape(colour), row) if m.start() % 3 == 0]
    if not xs:
        if cur:
            bands.append(cur)
            cur = None
        continue
    if cur:
        cur = [cur[0], y, min(cur[2], xs[0]), max(cur[3], xs[-1])]
    else:
        cur = [y, y, xs[0], xs[-1]]
if cur:
    bands.append(cur)
for b in bands:
    print(*b)
