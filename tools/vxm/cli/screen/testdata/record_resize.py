# Records fixtures with resizes: a real program runs under a pseudo terminal, keys are typed
# and the terminal's size changes while it runs. NAME.vt holds the raw output the terminal
# received, NAME.sizes one line "offset cols rows" per size, the first at offset 0: from that
# offset of NAME.vt on, the terminal had that size.
# Run from this folder: python3 record_resize.py
import fcntl
import os
import pty
import select
import struct
import termios
import time

ENV = {"TERM": "xterm-256color", "HOME": "/tmp", "LANG": "C.UTF-8", "PATH": "/usr/bin:/bin"}


def winsize(fd, cols, rows):
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))


def record(name, argv, steps, cols=80, rows=24):
    pid, fd = pty.fork()
    if pid == 0:
        winsize(0, cols, rows)
        os.execve(argv[0], argv, ENV)
    out = bytearray()
    sizes = [(0, cols, rows)]

    def drain(secs):
        end = time.monotonic() + secs
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return True
            r, _, _ = select.select([fd], [], [], left)
            if not r:
                continue
            try:
                got = os.read(fd, 65536)
            except OSError:
                return False
            if not got:
                return False
            out.extend(got)

    drain(0.5)
    for step in steps:
        if step[0] == "keys":
            os.write(fd, step[1])
            drain(0.4)
        else:
            drain(0.2)
            winsize(fd, step[1], step[2])
            sizes.append((len(out), step[1], step[2]))
            drain(0.6)
    while drain(1.0):
        pass
    os.waitpid(pid, 0)
    with open(name + ".vt", "wb") as f:
        f.write(out)
    with open(name + ".sizes", "w") as f:
        for off, c, r in sizes:
            f.write("%d %d %d\n" % (off, c, r))


BASH = ["/bin/bash", "--norc", "--noprofile", "-i"]
PS1 = b"PS1='vt> '\r"

# The shell on the main screen: long and wide lines, then narrower, then wider.
record("bash_resize", BASH, [
    ("keys", PS1),
    ("keys", b"printf '%s\\n' \"$(printf '\xe4\xb8\xad\xe6\x96\x87%.0s' $(seq 1 50))\"\r"),
    ("keys", b"seq 1 12 | sed 's/$/ the quick brown fox jumps over the lazy dog, twice over/'\r"),
    ("size", 60, 20),
    ("keys", b"printf 'narrow: %s\\n' \"$(printf 'x%.0s' $(seq 1 90))\"\r"),
    ("keys", b"seq 13 20\r"),
    ("size", 100, 30),
    ("keys", b"printf '\\033[44mwide and blue\\033[K\\033[0m\\n'; seq 21 24\r"),
    ("size", 40, 10),
    ("keys", b"echo \xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97 done\r"),
    ("keys", b"exit\r"),
])

# A pager on the alternate screen, resized while it runs, over a shell with lines on its main
# screen.
with open("/tmp/resize_pager.txt", "w", encoding="utf-8") as f:
    for i in range(1, 121):
        f.write("%d the quick brown fox \u4e2d\u6587 jumps over the lazy dog %s\n" % (i, "-" * (i % 50)))
record("less_resize", BASH, [
    ("keys", PS1),
    ("keys", b"echo line1; echo line2\r"),
    ("keys", b"less -S /tmp/resize_pager.txt\r"),
    ("keys", b" "),
    ("size", 60, 18),
    ("keys", b" "),
    ("size", 100, 30),
    ("keys", b"b"),
    ("size", 80, 24),
    ("keys", b"q"),
    ("keys", b"echo after\r"),
    ("keys", b"exit\r"),
])

# An editor: narrowed with a long line on the screen, then widened.
record("vim_resize", ["/usr/bin/vim", "-u", "NONE", "-N", "-n", "/tmp/resize_pager.txt"], [
    ("keys", b"10G"),
    ("size", 50, 16),
    ("keys", b"ihello \xe4\xb8\xad\xe6\x96\x87 \x1b"),
    ("size", 90, 28),
    ("keys", b":set list\r"),
    ("keys", b":q!\r"),
])
