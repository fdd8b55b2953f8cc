"""Reads the tab strip off a screenshot as a person looks at it.

usage: stripshot.py PNG WIN_X WIN_Y WIN_W
Prints "PLUS ACTIVE_LEFT ACTIVE_RIGHT ACTIVE_COLOUR" in window coordinates: the right end of
the last ink left of the caption buttons (the "+"), and the active tab: the one tab whose
colour no other tab has, read along a row through the tabs' lower part ("-1 -1 -1 none" for
what cannot be seen).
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
    return px[: ww - BUTTONS]


def lum(c):
    return ((c >> 16) * 3 + ((c >> 8) & 255) * 6 + (c & 255)) // 10


top = row(5)  # above the tabs: the strip's own colour
bar = max(set(top), key=top.count)
rows = [row(y) for y in range(10, 30)]
plus = -1
for r in rows:
    for x, c in enumerate(r):
        if abs(lum(c) - lum(bar)) > 90:
            plus = max(plus, x)

# Runs of one colour at least 20 px wide, left of "+", other than the strip's.
line = row(31)
runs = []
x = 0
end = plus - 16 if plus > 0 else len(line)
while x < end:
    s = x
    while x < end and line[x] == line[s]:
        x += 1
    if x - s >= 20 and line[s] != bar:
        runs.append((line[s], s, x - 1))
by = {}
for c, s, e in runs:
    by.setdefault(c, []).append((s, e))
alone = [c for c, v in by.items() if len(v) == 1]
if len(alone) == 1 and (len(by) > 1 or len(runs) == 1):
    s, e = by[alone[0]][0]
    print(plus, s, e, f"{alone[0]:06x}")
else:
    print(plus, -1, -1, "none")
