"""Reads the tab strip off a screenshot as a person looks at it.

usage: stripshot.py PNG WIN_X WIN_Y WIN_W
Prints "PLUS_X ACTIVE_LEFT ACTIVE_RIGHT" in window coordinates: the right end of the last
ink left of the caption buttons (the "+"), and the widest run of the active tab's white in
the strip's lower part (-1 -1 when there is none).
"""
import re
import subprocess
import sys

png, wx, wy, ww = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
BUTTONS = 138


def row(y):
    out = subprocess.run(["convert", png, "-crop", f"{ww}x1+{wx}+{wy + y}", "+repage", "txt:-"],
                         capture_output=True, text=True, check=True).stdout
    px = []
    for line in out.splitlines()[1:]:
        m = re.search(r"#([0-9A-Fa-f]{6})", line)
        px.append(int(m.group(1), 16) if m else 0)
    return px


def lum(c):
    return ((c >> 16) * 3 + ((c >> 8) & 255) * 6 + (c & 255)) // 10


plus = -1
for y in range(12, 28):
    for x, c in enumerate(row(y)[: ww - BUTTONS]):
        if lum(c) < 110:
            plus = max(plus, x)

best = (-1, -1)
line = row(31)[: ww - BUTTONS]
x = 0
while x < len(line):
    if line[x] == 0xFFFFFF:
        s = x
        while x < len(line) and line[x] == 0xFFFFFF:
            x += 1
        if x - s > best[1] - best[0]:
            best = (s, x - 1)
    else:
        x += 1
print(plus, best[0], best[1])
