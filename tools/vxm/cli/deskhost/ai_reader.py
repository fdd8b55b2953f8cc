#!/usr/bin/env python3
"""Vexmoor's usage reader. "pick" prints, on its last line, the Claude sign-in a new session
should start on, and exits 1 when no sign-in has room."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import acct_usage  # noqa: E402


def main(argv):
    if len(argv) >= 2 and argv[1] == "pick":
        name = acct_usage.pick()
        if not name:
            print("no Claude sign-in here has room")
            return 1
        print(name)
        return 0
    print("usage: ai pick")
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
