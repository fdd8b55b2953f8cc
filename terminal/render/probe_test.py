#!/usr/bin/env python3
"""render-probe under a real X server (Xvfb, Mesa llvmpipe): the BMP it writes, the colours
at known pixels, and exit 1 when there is no display to draw on.

Run as: probe_test.py RENDER_PROBE TESTDATA  (ctest starts it under xvfb-run)."""
import os
import struct
import subprocess
import sys
import tempfile

probe, data = sys.argv[1], sys.argv[2]
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def run(args, env=None):
    return subprocess.run([probe] + args, capture_output=True, text=True, timeout=60, env=env)


def bmp(path):
    d = open(path, "rb").read()
    magic = d[:2]
    size, _, _, off = struct.unpack_from("<IHHI", d, 2)
    hsize, w, h, planes, bpp, comp = struct.unpack_from("<IiiHHI", d, 14)
    return d, dict(magic=magic, size=size, off=off, hsize=hsize, w=w, h=h, planes=planes, bpp=bpp, comp=comp)


def px(d, info, x, y):
    o = info["off"] + (y * info["w"] + x) * 4
    b, g, r = d[o], d[o + 1], d[o + 2]
    return "%02X%02X%02X" % (r, g, b)


with tempfile.TemporaryDirectory() as tmp:
    # GL keeps its shader cache by XDG_CACHE_HOME, else in the password database's home (never
    # by HOME): the probe's goes with the test.
    os.environ["HOME"] = os.path.join(tmp, "home")
    os.environ["XDG_CACHE_HOME"] = os.path.join(tmp, "home", ".cache")
    out = os.path.join(tmp, "f.bmp")
    sgr = os.path.join(data, "sgr.vt")
    r = run(["--font", "t", "--out", out, "40", "10", sgr])
    check(r.returncode == 0, "probe exit %d: %s" % (r.returncode, r.stderr))
    if r.returncode == 0:
        d, info = bmp(out)
        check(info["magic"] == b"BM", "magic")
        check(info["off"] == 54 and info["hsize"] == 40, "54-byte header")
        check(info["bpp"] == 32 and info["planes"] == 1 and info["comp"] == 0, "32 bpp")
        check(info["w"] == 480 and info["h"] == -240, "480 x -240, got %d x %d" % (info["w"], info["h"]))
        check(info["size"] == 480 * 240 * 4 + 54 and len(d) == info["size"], "file size")
        check(px(d, info, 1, 1) == "282828", "background at (1,1): " + px(d, info, 1, 1))
        check(px(d, info, 6, 60) == "CC241D", "red cell at (6,60): " + px(d, info, 6, 60))
        check(px(d, info, 50, 60) == "282828", "after the red cells and the cursor: " + px(d, info, 50, 60))

    r = run(["--font", "t", "--theme", "d", "--out", out, "40", "10", sgr])
    check(r.returncode == 0, "theme d exit")
    if r.returncode == 0:
        d, info = bmp(out)
        check(px(d, info, 1, 1) == "282A36", "Dracula background: " + px(d, info, 1, 1))

    # The block cursor after "A": focused, a filled box at 90 %; unfocused, only its edges.
    a = os.path.join(tmp, "a.vt")
    open(a, "wb").write(b"\r\n\r\nA")
    r = run(["--font", "t", "--out", out, "40", "4", a])
    d, info = bmp(out)
    # 90 % of EBDBB2 over 282828.
    mixed = "".join("%02X" % int(bg + (fg - bg) * (230 / 255) + 0.5) for fg, bg in ((0xEB, 0x28), (0xDB, 0x28), (0xB2, 0x28)))
    inside = px(d, info, 12 + 6, 48 + 12)
    check(abs(int(inside[:2], 16) - int(mixed[:2], 16)) <= 2, "focused cursor box %s, want about %s" % (inside, mixed))
    r = run(["--font", "t", "--unfocused", "--out", out, "40", "4", a])
    d, info = bmp(out)
    check(px(d, info, 12 + 6, 48 + 12) == "282828", "unfocused cursor is hollow: " + px(d, info, 18, 60))
    check(px(d, info, 12, 48 + 12) != "282828", "unfocused cursor has a left edge")

    # The glyph "A" of Terminus 12x24 is drawn from the atlas: some foreground ink in its cell.
    ink = sum(1 for y in range(48, 72) for x in range(12) if px(d, info, x, y) == "EBDBB2")
    check(ink > 20, "glyph ink pixels: %d" % ink)

    # The caption buttons: the close button's cross in the foreground at the right end of row 0.
    r = run(["--out", out, "60", "5", os.path.join(data, "sample.vt")])
    check(r.returncode == 0, "sample exit")

    # No display: OpenGL cannot start; the box's text goes to stderr and the exit code is 1.
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    r = run(["--out", out, "10", "3"], env=env)
    check(r.returncode == 1, "no display: exit %d" % r.returncode)
    check("render-probe: Couldn't start OpenGL 3.3." in r.stderr, "no display: message " + r.stderr)

    # A display whose OpenGL stops below 3.3 (and no window manager): the probe's own line on
    # stderr and exit 1 at once, never a box that waits for a click.
    env = dict(os.environ, MESA_GL_VERSION_OVERRIDE="2.1")
    try:
        r = run(["--out", out, "10", "3"], env=env)
        check(r.returncode == 1, "OpenGL 2.1: exit %d" % r.returncode)
        check("render-probe: Couldn't start OpenGL 3.3.\n" in r.stderr, "OpenGL 2.1: message " + r.stderr)
    except subprocess.TimeoutExpired:
        check(False, "OpenGL 2.1: the probe waits instead of ending")

    r = run(["--out", out, "1", "3"])
    check(r.returncode == 2, "bad size is a usage error")

sys.exit(1 if failures else 0)
