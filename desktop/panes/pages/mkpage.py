#!/usr/bin/env python3
# Builds the Agents page: the page's text with its terminal's bitmap font put in, made from
# the Terminus BDF the build converts. The page draws these characters from the font and
# every other one with the canvas's own: ASCII, Latin-1, arrows, box drawing, blocks, braille.
# The character widths its terminal counts with are the terminal engine's tables (WIDTHS.js,
# written by the engine's gen_width.py).
# usage: mkpage.py PAGE.html FONT.bdf WIDTHS.js OUT.html
import base64, json, sys

RANGES = [(0x20, 0x7F), (0xA0, 0x100), (0x2190, 0x2200), (0x2500, 0x25A0), (0x2800, 0x2900)]


def glyphs(path):
    w = h = descent = None
    out, cur, rows, bbx = {}, None, None, None
    for line in open(path, encoding="latin-1"):
        f = line.split()
        if not f:
            continue
        if f[0] == "FONTBOUNDINGBOX":
            w, h, descent = int(f[1]), int(f[2]), -int(f[4])
        elif f[0] == "ENCODING":
            cur = int(f[1])
        elif f[0] == "BBX":
            bbx = [int(x) for x in f[1:5]]
        elif f[0] == "BITMAP":
            rows = []
        elif f[0] == "ENDCHAR":
            out[cur] = (bbx, rows)
            rows = None
        elif rows is not None:
            rows.append((int(f[0], 16), len(f[0]) // 2))
    return w, h, descent, out


def main():
    page, bdf, widths, dest = sys.argv[1:5]
    w, h, descent, g = glyphs(bdf)
    if w > 8:
        sys.exit("mkpage: the font is wider than 8 pixels")
    ranges, bits = [], bytearray()
    for lo, hi in RANGES:
        start = None
        for c in range(lo, hi + 1):
            have = c < hi and c in g
            if have and start is None:
                start = c
            if not have and start is not None:
                ranges.append([start, c - start])
                start = None
            if not have:
                continue
            (bw, bh, bx, by), rows = g[c]
            cell = [0] * h
            top = h - descent - (by + bh)
            for i, (r, nbytes) in enumerate(rows):
                y = top + i
                if 0 <= y < h:
                    # the row's leftmost pixel is the top bit of its first byte
                    v = r >> (8 * (nbytes - 1))
                    cell[y] = (v >> bx if bx >= 0 else v << -bx) & 0xFF
            bits.extend(cell)
    font = "var FONT=" + json.dumps({"w": w, "h": h, "ranges": ranges,
                                     "bits": base64.b64encode(bytes(bits)).decode()}, separators=(",", ":")) + ";"
    text = open(page, encoding="utf-8").read()
    if "/*@FONT@*/" not in text:
        sys.exit("mkpage: the page has no font mark")
    if "/*@WIDTHS@*/" not in text:
        sys.exit("mkpage: the page has no widths mark")
    table = open(widths, encoding="utf-8").read().strip()
    if not table.startswith("var WIDTHS="):
        sys.exit("mkpage: " + widths + " holds no width tables")
    text = text.replace("/*@FONT@*/", font, 1).replace("/*@WIDTHS@*/", table, 1)
    open(dest, "w", encoding="utf-8").write(text)


main()
