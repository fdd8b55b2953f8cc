# What the full-screen client's benchmarks share: a program on a pseudo terminal of its own,
# reading its output until a marker, its processor time, and the figures they print.
import fcntl, os, select, struct, termios, time

END = b"\x1b[?2026l"  # the end of every frame


def spawn(argv, cols=200, rows=60):
    """The program on a pseudo terminal of its own: a new session whose controlling terminal it
    is, `cols` by `rows`. Started the way `subprocess` starts a program (posix_spawn), not by
    forking this process: a fork copies the benchmark's page tables and a start timed through
    it costs several milliseconds more than the same start through `subprocess` (a /bin/true
    7.0 ms against 2.6 ms here), which no program on the terminal can help."""
    master, slave = os.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
    # Opened after setsid, without O_NOCTTY, the terminal becomes the session's controlling
    # terminal (as login_tty makes it), so a resize reaches the program as SIGWINCH.
    actions = [(os.POSIX_SPAWN_OPEN, 0, os.ttyname(slave), os.O_RDWR, 0),
               (os.POSIX_SPAWN_DUP2, 0, 1), (os.POSIX_SPAWN_DUP2, 0, 2)]
    pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=actions, setsid=True)
    os.close(slave)
    return pid, master


def read_until(fd, marker, timeout=60, after=b""):
    buf, end = after, time.time() + timeout
    while marker not in buf:
        if time.time() > end:
            raise TimeoutError(repr(marker) + " not in " + repr(buf[-600:]))
        r, _, _ = select.select([fd], [], [], 1)
        if r:
            buf += os.read(fd, 1 << 16)
    return buf


def drain(fd, quiet=0.3):
    out = b""
    while True:
        r, _, _ = select.select([fd], [], [], quiet)
        if not r:
            return out
        out += os.read(fd, 1 << 16)


def cpu(pid):
    f = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(f[11]) + int(f[12])) / os.sysconf("SC_CLK_TCK")


def pct(v, p):
    v = sorted(v)
    return v[min(len(v) - 1, int(len(v) * p))]


def ms(s):
    return "%.2f ms" % (s * 1e3)


class Grid:
    """The text a terminal shows, from the few sequences the client's frames use (cursor
    moves and steps, clears and erases, styles, private modes, OSC strings): enough to
    find a text on screen even where unchanged cells were skipped."""

    def __init__(self, cols=200, rows=60):
        import unicodedata
        self.wide = lambda ch: unicodedata.east_asian_width(ch) in ("W", "F")
        self.cols, self.rows = cols, rows
        self.cells = [[" "] * cols for _ in range(rows)]
        self.x = self.y = 0
        self.rest = b""

    def feed(self, data):
        data = self.rest + data
        self.rest = b""
        i, n = 0, len(data)
        while i < n:
            c = data[i]
            if c == 0x1B:
                if i + 1 >= n:
                    self.rest = data[i:]
                    return
                if data[i + 1] == ord("["):
                    j = i + 2
                    while j < n and not (0x40 <= data[j] <= 0x7E):
                        j += 1
                    if j >= n:
                        self.rest = data[i:]
                        return
                    params, final = data[i + 2:j].decode(), chr(data[j])
                    count = int(params) if params.isdigit() and int(params) > 0 else 1
                    if final == "H":
                        p = [int(v) if v.isdigit() else 1 for v in (params.split(";") + ["1", "1"])[:2]]
                        self.y, self.x = p[0] - 1, p[1] - 1
                    elif final == "B":
                        self.y = min(self.rows - 1, self.y + count)
                    elif final == "C":
                        self.x = min(self.cols - 1, self.x + count)
                    elif final == "D":
                        self.x = max(0, min(self.x, self.cols - 1) - count)
                    elif final == "J" and params == "2":
                        self.cells = [[" "] * self.cols for _ in range(self.rows)]
                    elif final == "J" and params in ("", "0") and 0 <= self.y < self.rows:
                        self.cells[self.y][self.x:] = [" "] * (self.cols - min(self.x, self.cols))
                        for y in range(self.y + 1, self.rows):
                            self.cells[y] = [" "] * self.cols
                    elif final in "KX" and 0 <= self.y < self.rows:
                        # Erase to the end of the row (K, 0) or a count of cells (X); the
                        # cursor stays.
                        if final == "K" and params in ("", "0"):
                            end = self.cols
                        elif final == "X":
                            end = min(self.cols, self.x + count)
                        else:
                            end = self.x
                        for x in range(max(self.x, 0), end):
                            self.cells[self.y][x] = " "
                    i = j + 1
                elif data[i + 1] == ord("]"):
                    j = data.find(b"\x1b\\", i)
                    k = data.find(b"\x07", i)
                    ends = [e for e in (j, k) if e >= 0]
                    if not ends:
                        self.rest = data[i:]
                        return
                    e = min(ends)
                    i = e + (2 if e == j else 1)
                else:
                    i += 2
                continue
            if c < 0x20:
                if c == 0x0D:
                    self.x = 0
                elif c == 0x08:
                    self.x = max(0, min(self.x, self.cols - 1) - 1)
                elif c == 0x0A:
                    self.y += 1
                i += 1
                continue
            length = 1 if c < 0x80 else 2 if c < 0xE0 else 3 if c < 0xF0 else 4
            if i + length > n:
                self.rest = data[i:]
                return
            ch = data[i:i + length].decode("utf-8", "replace")
            i += length
            if 0 <= self.y < self.rows and 0 <= self.x < self.cols:
                self.cells[self.y][self.x] = ch
            self.x += 2 if self.wide(ch) else 1

    def has(self, text):
        return any(text in "".join(r) for r in self.cells)


def wait_screen(fd, grid, text, timeout=60):
    """Reads until the screen shows `text`; the bytes read."""
    buf, end = b"", time.time() + timeout
    while not grid.has(text):
        if time.time() > end:
            raise TimeoutError(repr(text) + " not on screen")
        r, _, _ = select.select([fd], [], [], 1)
        if r:
            piece = os.read(fd, 1 << 16)
            buf += piece
            grid.feed(piece)
    return buf
