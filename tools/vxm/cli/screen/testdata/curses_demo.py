# A small full-screen program for recording a fixture: alternate screen, colours, boxes,
# repeated characters, inserts and deletes, a scroll region and wide characters.
import curses
import locale
import time

# In a UTF-8 locale ncurses never uses REP; in the C locale it does, for plain ASCII runs.
UTF8 = locale.getpreferredencoding(False).upper().replace("-", "") == "UTF8"


def main(scr):
    curses.start_color()
    curses.use_default_colors()
    curses.init_pair(1, curses.COLOR_YELLOW, curses.COLOR_BLUE)
    curses.init_pair(2, 196, -1)
    curses.init_pair(3, curses.COLOR_BLACK, curses.COLOR_GREEN)
    scr.clear()
    scr.border()
    scr.addstr(1, 2, "termGrid fixture", curses.color_pair(1) | curses.A_BOLD)
    if UTF8:
        scr.addstr(2, 2, "wide: 中文字符 한국어 ｶﾅ", curses.color_pair(2))
    else:
        scr.addstr(2, 2, "narrow " + "*" * 30, curses.color_pair(2))
    scr.hline(3, 1, "=", 78)
    scr.addstr(4, 2, "underline", curses.A_UNDERLINE)
    scr.addstr(4, 14, "reverse", curses.A_REVERSE)
    scr.addstr(4, 24, "dim", curses.A_DIM)
    scr.refresh()
    time.sleep(0.05)
    scr.addstr(6, 2, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789")
    scr.refresh()
    time.sleep(0.02)
    for i in range(5):
        scr.insstr(6, 2, "ins%d " % i, curses.color_pair(3))
        scr.refresh()
        time.sleep(0.02)
    scr.addstr(7, 2, "abcdefghijklmnopqrstuvwxyz")
    scr.refresh()
    time.sleep(0.02)
    scr.move(7, 5)
    for _ in range(3):
        scr.delch()
    scr.refresh()
    time.sleep(0.02)
    win = curses.newwin(8, 40, 10, 5)
    win.scrollok(True)
    for i in range(20):
        win.addstr("line %02d %s\n" % (i, "-" * (i % 17)))
        win.refresh()
        time.sleep(0.005)
    scr.move(20, 2)
    scr.insertln()
    scr.addstr(20, 2, "inserted line", curses.A_BOLD)
    scr.addstr(21, 2, "\t".join(["t"] * 6))
    scr.refresh()
    time.sleep(0.05)


curses.wrapper(main)
