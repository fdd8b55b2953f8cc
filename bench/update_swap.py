#!/usr/bin/env python3
"""Swapping a window of 8 shell tabs into a staged build (the update mark's click: install,
then every tab handed over live) against a plain "reload" of the same window into the build it
runs. Wall time from the command to the new window's pipe answering; 3 rounds, medians. The
goal: the swap within 1.5 times the reload. Runs on an X server of its own.

usage: with_xvfb.sh python3 bench/update_swap.py BUILD_BIN_DIR
"""
import glob
import os
import statistics
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "terminal", "app"))
import window_test  # noqa: E402
import update_test  # noqa: E402
from instances_test import raw_send  # noqa: E402
from window_test import wait_for  # noqa: E402

PING = 0x54510000


def new_window(case, old):
    folder = os.path.dirname(old)

    def answered():
        for p in glob.glob(folder + "/*.sock"):
            if p != old and os.path.exists(p):
                try:
                    if raw_send(p, PING, timeout=5) is not None:
                        return p
                except OSError:
                    pass
        return None

    return wait_for("the new window", answered, timeout=120, step=0.01)


def one_round():
    case = update_test.UpdateTest("test_a_click_swaps_the_shell_into_the_new_build")
    case.setUp()
    try:
        case.set_mode("ask")
        case.publish()
        case.start()
        for _ in range(7):
            case.command("newtab")
        wait_for("the mark", lambda: case.status()["mark"] == 1, timeout=120)
        t0 = time.monotonic()
        case.command("reload")
        case.sock = new_window(case, case.sock)
        reload_s = time.monotonic() - t0
        wait_for("the mark again", lambda: case.status()["mark"] == 1, timeout=120)
        t0 = time.monotonic()
        case.command("updateclick")
        case.sock = new_window(case, case.sock)
        swap_s = time.monotonic() - t0
        assert case.status()["version"] == "9.9.9"
        return reload_s, swap_s
    finally:
        case.tearDown()


def main():
    window_test.VEXMOOR = os.path.join(sys.argv[1], "vexmoor")
    runs = [one_round() for _ in range(3)]
    r = statistics.median(x for x, _ in runs)
    s = statistics.median(y for _, y in runs)
    print("8 shell tabs: reload %.3f s, update swap %.3f s, ratio %.2f (goal 1.5)" % (r, s, s / r))


if __name__ == "__main__":
    main()
