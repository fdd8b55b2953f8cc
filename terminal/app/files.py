#!/usr/bin/env python3
"""Vexmoor Files: a small keyboard-driven file browser for a terminal tab.

It lists a folder, moves around, previews text, opens files with their default program, and
creates, renames, copies, moves and trashes items. Every change asks first; nothing is ever
overwritten or deleted permanently. Written by vexmoor on every launch.
"""

import argparse
import ctypes
import curses
import datetime
import errno
import os
import secrets
import shutil
import stat
import subprocess
import sys
import unicodedata

PREVIEW_LIMIT = 65536
SORTS = ("name", "size", "modified", "kind")
START_MESSAGE = "? Help · Changes ask before proceeding · Trash never permanently deletes"
KEYS_1 = "Enter Open · p Preview · / Filter · . Hidden · s Sort"
KEYS_2 = "n Folder · r Rename · c Copy · m Move · t Trash · ? Help · q Close"
GUIDE = [
    "Files — keyboard guide",
    "",
    "↓ j / ↑ k        next / previous item",
    "PgDn / PgUp      a screen down / up",
    "Home / End       first / last item",
    "Enter →          open a folder, or a file with its default program",
    "← Backspace h    parent folder",
    "b / ]            back / forward in the folder history",
    "g                go to a folder",
    "/                filter names (empty shows all)",
    ".                show or hide names beginning with .",
    "s / S            next sort order / reverse it",
    "R                refresh",
    "p                text preview of the selected file",
    "Space            Quick Look (macOS)",
    "o                open with the default program",
    "n                new folder",
    "r                rename",
    "c / m            copy / move to a folder or a new name",
    "t Delete         move to Trash",
    "q Esc            close",
    "",
    "Every change asks first; y proceeds. Nothing is replaced or deleted permanently.",
    "",
    "Press any key to go back.",
]


class ActionError(Exception):
    """A refused or failed action; its text is the message shown."""


# ---------------------------------------------------------------------------------------------
# Text on screen


def escape_name(text):
    out = []
    for ch in text:
        o = ord(ch)
        if ch == "\n":
            out.append("\\n")
        elif ch == "\r":
            out.append("\\r")
        elif ch == "\t":
            out.append("\\t")
        elif o < 0x20 or o == 0x7F:
            out.append("\\x%02x" % o)
        elif 0x80 <= o < 0xA0 or unicodedata.category(ch) in ("Cc", "Cs", "Co", "Cn") and o > 0x7F:
            out.append("\\u%04x" % o if o <= 0xFFFF else "\\U%08x" % o)
        else:
            out.append(ch)
    return "".join(out)


def char_width(ch):
    if unicodedata.combining(ch) or unicodedata.category(ch) in ("Mn", "Me", "Cf"):
        return 0
    return 2 if unicodedata.east_asian_width(ch) in ("W", "F") else 1


def text_width(text):
    return sum(char_width(c) for c in text)


def clip(text, width):
    """The text cut to `width` columns, with "…" when something was cut."""
    if width <= 0:
        return ""
    if text_width(text) <= width:
        return text
    out, used = [], 0
    for ch in text:
        w = char_width(ch)
        if used + w > width - 1:
            break
        out.append(ch)
        used += w
    return "".join(out) + "…"


def human_size(n):
    if n < 1024:
        return "%d B" % n
    for unit in "KMGT":
        n /= 1024.0
        if n < 1024 or unit == "T":
            return "%.1f %s" % (n, unit)
    return "%.1f T" % n


def wrap_text(text, width):
    """Lines of at most `width` columns; long names are broken, never hidden."""
    lines, cur, used = [], [], 0
    for ch in text:
        w = char_width(ch)
        if used + w > width and cur:
            lines.append("".join(cur))
            cur, used = [], 0
        cur.append(ch)
        used += w
    lines.append("".join(cur))
    return lines


# ---------------------------------------------------------------------------------------------
# The file system


class Entry:
    __slots__ = ("path", "name", "is_dir", "is_link", "size", "mtime", "kind")

    def __init__(self, folder, name):
        self.path = os.path.join(folder, name)
        self.name = name
        st = None
        try:
            lst = os.lstat(self.path)
        except FileNotFoundError:
            raise
        except OSError:
            lst = None
        self.is_link = bool(lst and stat.S_ISLNK(lst.st_mode))
        try:
            st = os.stat(self.path)
        except OSError:
            st = lst
        self.is_dir = bool(st and stat.S_ISDIR(st.st_mode))
        self.size = st.st_size if st and not self.is_dir else 0
        self.mtime = st.st_mtime if st else None
        if self.is_dir:
            self.kind = "folder"
        else:
            self.kind = os.path.splitext(name)[1].lower()


def list_folder(folder, show_hidden, filt, sort, reverse):
    names = os.listdir(folder)
    entries = []
    low = filt.lower()
    for name in names:
        if name.startswith(".") and not show_hidden:
            continue
        if low and low not in name.lower():
            continue
        try:
            entries.append(Entry(folder, name))
        except FileNotFoundError:
            continue  # it vanished while listing

    def key(e):
        if sort == "size":
            first = e.size
        elif sort == "modified":
            first = e.mtime or 0
        elif sort == "kind":
            first = e.kind
        else:
            first = e.name.lower()
        return (first, e.name.lower(), e.name)

    folders = sorted((e for e in entries if e.is_dir), key=key, reverse=reverse)
    files = sorted((e for e in entries if not e.is_dir), key=key, reverse=reverse)
    return folders + files


def valid_name(name):
    if not name or name in (".", "..") or "/" in name:
        return False
    return not any(ord(c) < 0x20 or ord(c) == 0x7F for c in name)


def exists_at_all(path):
    try:
        os.lstat(path)
        return True
    except OSError:
        return False


def suggest_copy_name(folder, name):
    stem, suffix = os.path.splitext(name)
    if name.startswith(".") and stem == name:
        stem, suffix = name, ""
    first = "%s copy%s" % (stem, suffix)
    if not exists_at_all(os.path.join(folder, first)):
        return first
    for n in range(2, 10000):
        cand = "%s copy %d%s" % (stem, n, suffix)
        if not exists_at_all(os.path.join(folder, cand)):
            return cand
    return first


def resolve_destination(folder, source, typed):
    """An existing folder means into it under the same name; otherwise the full new path."""
    typed = os.path.expanduser(typed.strip())
    if not typed:
        raise ActionError("Use a filename, without slashes or control characters")
    target = typed if os.path.isabs(typed) else os.path.join(folder, typed)
    if os.path.isdir(target) and not os.path.islink(target):
        target = os.path.join(target, os.path.basename(source))
    target = os.path.normpath(target)
    if not valid_name(os.path.basename(target)):
        raise ActionError("Use a filename, without slashes or control characters")
    return target


def check_transfer(source, target):
    try:
        st = os.lstat(source)
    except OSError as e:
        raise ActionError("Could not complete: %s" % (e.strerror or e))
    if not (stat.S_ISREG(st.st_mode) or stat.S_ISDIR(st.st_mode) or stat.S_ISLNK(st.st_mode)):
        raise ActionError("Only regular files, folders, and symbolic links can be copied or moved")
    if exists_at_all(target):
        raise ActionError("Destination already exists; nothing was replaced")
    parent = os.path.dirname(target)
    if not os.path.isdir(parent):
        raise ActionError("Destination folder does not exist")
    if stat.S_ISDIR(st.st_mode):
        src = os.path.realpath(source)
        dst = os.path.realpath(parent)
        if dst == src or dst.startswith(src.rstrip("/") + "/"):
            raise ActionError("A folder cannot be copied or moved into itself")


_libc = None


def rename_no_replace(source, target):
    """An atomic rename that never replaces what is at the target."""
    global _libc
    if _libc is None:
        _libc = ctypes.CDLL(None, use_errno=True)
    fn = getattr(_libc, "renameat2", None)
    if fn is None:
        raise ActionError("This system cannot guarantee a move without replacing files")
    fn.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_uint]
    at_fdcwd, no_replace = -100, 1
    if fn(at_fdcwd, os.fsencode(source), at_fdcwd, os.fsencode(target), no_replace) == 0:
        return
    err = ctypes.get_errno()
    if err == errno.EEXIST:
        raise ActionError("Destination already exists; nothing was replaced")
    if err == errno.EXDEV:
        raise ActionError("Move across volumes is unavailable. Copy, then Trash the original")
    if err in (errno.EINVAL, errno.ENOSYS, errno.ENOTSUP):
        raise ActionError("This system cannot guarantee a move without replacing files")
    raise OSError(err, os.strerror(err), source)


def copy_item(source, target):
    st = os.lstat(source)
    if stat.S_ISLNK(st.st_mode):
        os.symlink(os.readlink(source), target)
    elif stat.S_ISDIR(st.st_mode):
        # A partial copy is left for inspection when it fails.
        shutil.copytree(source, target, symlinks=True)
    else:
        with open(source, "rb") as src, open(target, "xb") as dst:
            shutil.copyfileobj(src, dst, 1 << 20)
        shutil.copystat(source, target)


def trash_folder():
    data = os.environ.get("XDG_DATA_HOME") or os.path.join(os.path.expanduser("~"), ".local", "share")
    return os.path.join(data, "Trash")


def trash_item(path):
    trash = trash_folder()
    files, info = os.path.join(trash, "files"), os.path.join(trash, "info")
    for d in (trash, files, info):
        os.makedirs(d, mode=0o700, exist_ok=True)
    real = os.path.realpath(path) if not os.path.islink(path) else os.path.abspath(path)
    if real == os.path.realpath(trash) or os.path.realpath(trash).startswith(real.rstrip("/") + "/"):
        raise ActionError("The Trash itself cannot be moved to Trash")
    name = os.path.basename(path.rstrip("/"))
    stem, suffix = os.path.splitext(name)
    for attempt in range(10):
        if attempt == 0:
            cand = name
        else:
            stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
            cand = "%s (%s-%s)%s" % (stem, stamp, secrets.token_hex(4), suffix)
        info_path = os.path.join(info, cand + ".trashinfo")
        # The info file is made first and exclusively: it reserves the name.
        try:
            fd = os.open(info_path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        except FileExistsError:
            continue
        with os.fdopen(fd, "w") as f:
            f.write("[Trash Info]\nPath=%s\nDeletionDate=%s\n" % (
                _percent(os.path.abspath(path)), datetime.datetime.now().strftime("%Y-%m-%dT%H:%M:%S")))
        try:
            rename_no_replace(path, os.path.join(files, cand))
            return cand
        except ActionError as e:
            os.unlink(info_path)
            if "already exists" in str(e):
                continue
            if "across volumes" in str(e):
                raise ActionError("This item is on another volume. Move it to Trash in Finder; the original is unchanged")
            raise
        except OSError:
            os.unlink(info_path)
            raise
    raise ActionError("Could not find an unused Trash name; original retained")


def _percent(path):
    out = []
    for b in os.fsencode(path):
        c = chr(b)
        if c.isalnum() and b < 0x80 or c in "/-_.~":
            out.append(c)
        else:
            out.append("%%%02X" % b)
    return "".join(out)


def open_with_default(path):
    if os.environ.get("WSL_DISTRO_NAME"):
        try:
            win = subprocess.run(["wslpath", "-w", path], capture_output=True, text=True, timeout=5)
        except (OSError, subprocess.TimeoutExpired):
            win = None
        if not win or win.returncode != 0 or not win.stdout.strip():
            raise ActionError("Windows can't see this path")
        cmd = ["explorer.exe", win.stdout.strip()]
    elif sys.platform == "darwin":
        cmd = ["open", path]
    else:
        cmd = ["xdg-open", path]
    subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                     start_new_session=True)


# ---------------------------------------------------------------------------------------------
# The browser


class Browser:
    def __init__(self, screen, folder):
        self.scr = screen
        self.cwd = os.path.abspath(folder)
        self.show_hidden = False
        self.filter = ""
        self.sort = 0
        self.reverse = False
        self.entries = []
        self.sel = 0
        self.top = 0
        self.back = []
        self.forward = []
        self.remembered = {}
        self.message = START_MESSAGE
        self.colors = False
        try:
            curses.start_color()
            curses.use_default_colors()
            curses.init_pair(1, curses.COLOR_CYAN, -1)
            self.colors = True
        except curses.error:
            pass
        self.entries = self.listing(self.cwd)

    # Listing and moving around.

    def listing(self, folder):
        return list_folder(folder, self.show_hidden, self.filter, SORTS[self.sort], self.reverse)

    def selected(self):
        return self.entries[self.sel] if 0 <= self.sel < len(self.entries) else None

    def refresh(self, keep=None):
        name = keep if keep is not None else (self.selected().name if self.selected() else None)
        self.entries = self.listing(self.cwd)
        self.select_name(name)

    def select_name(self, name):
        self.sel = 0
        for i, e in enumerate(self.entries):
            if e.name == name:
                self.sel = i
                break

    def go(self, folder, record=True):
        folder = os.path.abspath(folder)
        saved_filter = self.filter
        self.filter = ""
        try:
            entries = self.listing(folder)
        except OSError as e:
            self.filter = saved_filter
            self.message = "Could not complete: %s" % (e.strerror or e)
            return False
        if self.selected():
            self.remembered[self.cwd] = self.selected().name
        if record:
            self.back.append(self.cwd)
            self.forward.clear()
        self.cwd, self.entries = folder, entries
        self.select_name(self.remembered.get(folder))
        return True

    def go_back(self):
        if not self.back:
            return
        target = self.back.pop()
        here = self.cwd
        if self.go(target, record=False):
            self.forward.append(here)
        else:
            self.back.append(target)

    def go_forward(self):
        if not self.forward:
            return
        target = self.forward.pop()
        here = self.cwd
        if self.go(target, record=False):
            self.back.append(here)
        else:
            self.forward.append(target)

    def parent(self):
        up = os.path.dirname(self.cwd.rstrip("/")) or "/"
        if up != self.cwd:
            child = os.path.basename(self.cwd.rstrip("/"))
            if self.go(up):
                self.select_name(child)

    # Drawing.

    def accent(self):
        return curses.A_BOLD | (curses.color_pair(1) if self.colors else 0)

    def put(self, y, x, text, attr=0):
        h, w = self.scr.getmaxyx()
        if y >= h or x >= w:
            return
        text = clip(text, w - x - (1 if y == h - 1 else 0))
        try:
            self.scr.addstr(y, x, text, attr)
        except curses.error:
            pass

    def list_rows(self):
        h, _ = self.scr.getmaxyx()
        return max(1, h - 6)

    def draw(self):
        self.scr.erase()
        h, w = self.scr.getmaxyx()
        if h < 9 or w < 30:
            self.put(0, 0, "Files needs a larger window. q closes.")
            self.scr.refresh()
            return
        self.put(0, 0, "Files", self.accent())
        self.put(0, 6, escape_name(self.cwd))
        arrow = "↓" if self.reverse else "↑"
        self.put(1, 0, "%d items · Sort: %s %s · Hidden: %s" % (
            len(self.entries), SORTS[self.sort], arrow, "on" if self.show_hidden else "off"), curses.A_DIM)
        wide = w >= 65
        if self.filter:
            self.put(2, 0, "Filter: %s  (/ to change)" % escape_name(self.filter))
        else:
            self.put(2, 0, "Name", curses.A_DIM)
            if wide:
                self.put(2, w - 29, "Size       Modified", curses.A_DIM)
        rows = self.list_rows()
        if self.sel < self.top:
            self.top = self.sel
        if self.sel >= self.top + rows:
            self.top = self.sel - rows + 1
        if not self.entries:
            self.put(3, 2, "No matching items" if self.filter else "This folder is empty", curses.A_DIM)
        for i in range(rows):
            k = self.top + i
            if k >= len(self.entries):
                break
            e = self.entries[k]
            mark = "@" if e.is_link else ("/" if e.is_dir else " ")
            name_w = (w - 31) if wide else w - 3
            line = mark + " " + clip(escape_name(e.name), name_w)
            if wide:
                size = "—" if e.is_dir else human_size(e.size)
                when = (datetime.datetime.fromtimestamp(e.mtime).strftime("%Y-%m-%d %H:%M")
                        if e.mtime is not None else "unavailable")
                line = line + " " * max(1, (w - 29) - text_width(line)) + "%-10s %s" % (size, when)
            attr = self.accent() if e.is_dir else 0
            if k == self.sel:
                attr |= curses.A_REVERSE
                line = line + " " * max(0, w - 1 - text_width(line))
            self.put(3 + i, 0, line, attr)
        self.put(h - 3, 0, self.message)
        self.put(h - 2, 0, KEYS_1, curses.A_DIM)
        self.put(h - 1, 0, KEYS_2, curses.A_DIM)
        self.scr.refresh()

    # Input.

    def key(self):
        try:
            k = self.scr.get_wch()
        except curses.error:
            return None
        return k

    def prompt(self, label, initial=""):
        """A line editor on the message line; None when cancelled."""
        text = list(initial)
        pos = len(text)
        while True:
            h, w = self.scr.getmaxyx()
            lead = label + ": "
            room = max(1, w - len(lead) - 1)
            start = max(0, pos - room + 1)
            shown = "".join(text[start:start + room])
            try:
                self.scr.move(h - 3, 0)
                self.scr.clrtoeol()
                self.scr.addstr(h - 3, 0, lead + shown)
                self.scr.move(h - 3, len(lead) + text_width("".join(text[start:pos])))
            except curses.error:
                pass
            curses.curs_set(1)
            k = self.key()
            curses.curs_set(0)
            if k in ("\n", "\r", curses.KEY_ENTER):
                return "".join(text)
            if k == "\x1b":
                return None
            if k in (curses.KEY_BACKSPACE, "\x7f", "\b"):
                if pos > 0:
                    pos -= 1
                    del text[pos]
            elif k == curses.KEY_DC:
                if pos < len(text):
                    del text[pos]
            elif k == curses.KEY_LEFT:
                pos = max(0, pos - 1)
            elif k == curses.KEY_RIGHT:
                pos = min(len(text), pos + 1)
            elif k in (curses.KEY_HOME, "\x01"):
                pos = 0
            elif k in (curses.KEY_END, "\x05"):
                pos = len(text)
            elif k == "\x15":
                text, pos = [], 0
            elif isinstance(k, str) and k.isprintable():
                text.insert(pos, k)
                pos += 1

    def confirm(self, action, source, target=None):
        """Shows the change and waits for y; anything else but scrolling cancels."""
        scroll = 0
        while True:
            h, w = self.scr.getmaxyx()
            lines = [action, ""]
            for label, value in (("From:", source), ("To:", target)):
                if value is None:
                    continue
                lines.append(label)
                lines.extend("  " + part for part in wrap_text(escape_name(value), max(10, w - 3)))
            self.scr.erase()
            view = max(1, h - 2)
            scroll = max(0, min(scroll, len(lines) - view))
            for i, line in enumerate(lines[scroll:scroll + view]):
                self.put(i, 0, line, curses.A_BOLD if i + scroll == 0 else 0)
            self.put(h - 1, 0, "y Proceed · n/Esc Cancel · ↑↓ Scroll", curses.A_DIM)
            self.scr.refresh()
            k = self.key()
            if k in ("y", "Y"):
                return True
            if k in (curses.KEY_UP, "k"):
                scroll -= 1
            elif k in (curses.KEY_DOWN, "j"):
                scroll += 1
            elif k == curses.KEY_RESIZE:
                continue
            else:
                return False

    def guide(self):
        self.scr.erase()
        for i, line in enumerate(GUIDE):
            self.put(i, 0, line, self.accent() if i == 0 else 0)
        self.scr.refresh()
        self.key()

    def preview(self, e):
        try:
            st = os.stat(e.path)
            if not stat.S_ISREG(st.st_mode):
                raise ActionError("Preview shows regular files only")
            fd = os.open(e.path, os.O_RDONLY | os.O_NONBLOCK)
            try:
                data = os.read(fd, PREVIEW_LIMIT + 1)
            finally:
                os.close(fd)
        except OSError as err:
            raise ActionError("Could not complete: %s" % (err.strerror or err))
        cut = len(data) > PREVIEW_LIMIT
        data = data[:PREVIEW_LIMIT]
        if b"\0" in data:
            lines = ["Binary file — use Space for Quick Look or o to open.", ""]
            head = data[:128]
            for i in range(0, len(head), 16):
                lines.append(" ".join("%02x" % b for b in head[i:i + 16]))
        elif not data:
            lines = ["[Empty file]"]
        else:
            text = data.decode("utf-8", "replace")
            lines = [escape_name(line.replace("\t", "    ")) for line in text.split("\n")]
        if cut:
            lines.append("[Preview limited to 64 KiB]")
        top, left = 0, 0
        while True:
            h, w = self.scr.getmaxyx()
            view = max(1, h - 1)
            top = max(0, min(top, len(lines) - view))
            self.scr.erase()
            for i, line in enumerate(lines[top:top + view]):
                self.put(i, 0, line[left:])
            self.put(h - 1, 0, "%s · ↑↓ PgUp PgDn Home End · ←→ · q back" % escape_name(e.name), curses.A_DIM)
            self.scr.refresh()
            k = self.key()
            if k in ("q", "\x1b"):
                return
            if k in (curses.KEY_DOWN, "j"):
                top += 1
            elif k in (curses.KEY_UP, "k"):
                top -= 1
            elif k == curses.KEY_NPAGE:
                top += view
            elif k == curses.KEY_PPAGE:
                top -= view
            elif k == curses.KEY_HOME:
                top = 0
            elif k == curses.KEY_END:
                top = len(lines)
            elif k == curses.KEY_RIGHT:
                left += max(1, w // 3)
            elif k == curses.KEY_LEFT:
                left = max(0, left - max(1, w // 3))

    # Actions.

    def act_open(self, e):
        if e.is_dir:
            self.go(e.path)
        else:
            open_with_default(e.path)
            self.message = "Opened " + escape_name(e.name)

    def act_new_folder(self):
        name = self.prompt("New folder name")
        if name is None:
            return
        if not valid_name(name):
            raise ActionError("Use a filename, without slashes or control characters")
        target = os.path.join(self.cwd, name)
        if exists_at_all(target):
            raise ActionError("Destination already exists; nothing was replaced")
        if not self.confirm("Create folder", target):
            self.message = "Cancelled"
            return
        os.mkdir(target)
        self.refresh(keep=name)
        self.message = "Created " + escape_name(name)

    def act_rename(self, e):
        name = self.prompt("Rename to", e.name)
        if name is None or name == e.name:
            return
        if not valid_name(name):
            raise ActionError("Use a filename, without slashes or control characters")
        target = os.path.join(self.cwd, name)
        if exists_at_all(target):
            raise ActionError("Destination already exists; nothing was replaced")
        if not self.confirm("Rename", e.path, target):
            self.message = "Cancelled"
            return
        rename_no_replace(e.path, target)
        self.refresh(keep=name)
        self.message = "Renamed to " + escape_name(name)

    def act_transfer(self, e, move):
        label = "Move to folder or new filename" if move else "Copy to folder or new filename"
        initial = e.name if move else suggest_copy_name(self.cwd, e.name)
        typed = self.prompt(label, initial)
        if typed is None:
            return
        target = resolve_destination(self.cwd, e.path, typed)
        check_transfer(e.path, target)
        if not self.confirm("Move" if move else "Copy", e.path, target):
            self.message = "Cancelled"
            return
        if move:
            rename_no_replace(e.path, target)
        else:
            copy_item(e.path, target)
        keep = os.path.basename(target) if os.path.dirname(target) == self.cwd else None
        self.refresh(keep=keep if move else e.name)
        self.message = ("Move complete: " if move else "Copy complete: ") + escape_name(target)

    def act_trash(self, e):
        if not self.confirm("Move to Trash", e.path):
            self.message = "Cancelled"
            return
        trash_item(e.path)
        self.refresh()
        self.message = "In Trash: " + escape_name(e.name) + " · Restore using Finder"

    def handle(self, k):
        """One key of the list; False ends the browser."""
        e = self.selected()
        page = max(1, self.scr.getmaxyx()[0] - 7)
        needs_item = ("\n", "\r", curses.KEY_ENTER, curses.KEY_RIGHT, "o", "p", "r", "c", "m", "t", curses.KEY_DC, " ")
        if k in needs_item and e is None:
            self.message = "Select an item first"
            return True
        if k in ("q", "\x1b"):
            return False
        if k in (curses.KEY_DOWN, "j"):
            self.sel = min(len(self.entries) - 1, self.sel + 1)
        elif k in (curses.KEY_UP, "k"):
            self.sel = max(0, self.sel - 1)
        elif k == curses.KEY_NPAGE:
            self.sel = min(len(self.entries) - 1, self.sel + page)
        elif k == curses.KEY_PPAGE:
            self.sel = max(0, self.sel - page)
        elif k == curses.KEY_HOME:
            self.sel = 0
        elif k == curses.KEY_END:
            self.sel = max(0, len(self.entries) - 1)
        elif k in ("\n", "\r", curses.KEY_ENTER, curses.KEY_RIGHT):
            self.act_open(e)
        elif k == "o":
            open_with_default(e.path)
            self.message = "Opened " + escape_name(e.name)
        elif k in (curses.KEY_LEFT, curses.KEY_BACKSPACE, "\x7f", "\b", "h"):
            self.parent()
        elif k == "b":
            self.go_back()
        elif k == "]":
            self.go_forward()
        elif k == "g":
            typed = self.prompt("Go to folder", self.cwd.rstrip("/") + "/")
            if typed:
                self.go(os.path.expanduser(typed))
        elif k == "/":
            typed = self.prompt("Filter", self.filter)
            if typed is not None:
                self.filter = typed
                self.refresh()
        elif k == ".":
            self.show_hidden = not self.show_hidden
            self.refresh()
        elif k == "s":
            self.sort = (self.sort + 1) % len(SORTS)
            self.refresh()
        elif k == "S":
            self.reverse = not self.reverse
            self.refresh()
        elif k == "R":
            self.refresh()
            self.message = "Refreshed"
        elif k == "?":
            self.guide()
        elif k == "n":
            self.act_new_folder()
        elif k == "p":
            self.preview(e)
        elif k == " ":
            self.message = ("Quick Look is available on macOS; press p for text preview"
                            if sys.platform != "darwin" else self.quick_look(e))
        elif k == "r":
            self.act_rename(e)
        elif k in ("c", "m"):
            self.act_transfer(e, move=(k == "m"))
        elif k in ("t", curses.KEY_DC):
            self.act_trash(e)
        return True

    def quick_look(self, e):
        subprocess.Popen(["qlmanage", "-p", e.path], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL, start_new_session=True)
        return "Opened " + escape_name(e.name)

    def run(self):
        curses.curs_set(0)
        while True:
            self.draw()
            k = self.key()
            if k is None or k == curses.KEY_RESIZE:
                continue
            try:
                if not self.handle(k):
                    return
            except ActionError as err:
                self.message = str(err)
            except OSError as err:
                self.message = "Could not complete: %s" % (err.strerror or err)


def main(argv):
    parser = argparse.ArgumentParser(prog="files.py", description="Vexmoor Files: browse a folder in a terminal.")
    parser.add_argument("directory", nargs="?", default=".")
    args = parser.parse_args(argv)
    if not (sys.stdin.isatty() and sys.stdout.isatty()):
        parser.error("Files needs an interactive terminal")
    try:
        folder = os.path.abspath(args.directory)
        os.listdir(folder)
    except OSError as err:
        print("Files: %s" % (err.strerror or err), file=sys.stderr)
        return 1
    os.environ.setdefault("ESCDELAY", "25")
    try:
        curses.wrapper(lambda scr: Browser(scr, folder).run())
    except KeyboardInterrupt:
        return 0
    except (OSError, curses.error) as err:
        print("Files: %s" % err, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
