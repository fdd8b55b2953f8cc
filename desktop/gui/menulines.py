"""Counts the separator lines a screenshot shows in a menu, as a person sees them.

usage: menulines.py PNG X Y W H (the menu's rectangle on the screen)
A separator is a band of at most three rows, away from the menu's edges, that mostly has one
colour clearly apart from the menu's own, with the menu's colour above and below it.
"""
import re
import subprocess
import sys

png, x, y, w, h = sys.argv[1], *map(int, sys.argv[2:6])
out = subprocess.run(["convert", png, "-crop", f"{w}x{h}+{x}+{y}", "+repage", "txt:-"],
                     capture_output=True, text=True, check=True).stdout
px = {}
for line in out.splitlines()[1:]:
    m = re.match(r"(\d+),(\d+):.*?#([0-9A-Fa-f]{6})", line)
    if m:
        px[(int(m.group(1)), int(m.group(2)))] = int(m.group(3), 16)


def lum(c):
    return ((c >> 16) * 3 + ((c >> 8) & 255) * 6 + (c & 255)) // 10


inner = range(w // 8, w - w // 8)
rows = [[px.get((i, j), 0) for i in inner] for j in range(h)]
every = [c for r in rows for c in r]
menu = max(set(every), key=every.count)


def line_row(r):
    off = [c for c in r if abs(lum(c) - lum(menu)) >= 12]
    return len(off) >= 0.8 * len(r)


def plain_row(r):
    return r.count(menu) >= 0.9 * len(r)


lines = 0
j = 4
while j < h - 4:
    if line_row(rows[j]):
        k = j
        while k < h - 4 and line_row(rows[k]):
            k += 1
        if k - j <= 3 and plain_row(rows[j - 1]) and plain_row(rows[k]):
            lines += 1
        j = k
    else:
        j += 1
print(lines)
