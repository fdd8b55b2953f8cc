#!/usr/bin/env python3
"""The usage reader's entry: "cards [--refresh]" prints the usage cards as one JSON line;
"pick" prints the Claude sign-in to start on."""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import acct_usage  # noqa: E402


def main(argv):
    if not argv:
        sys.stderr.write("usage: ai cards [--refresh] | pick\n")
        return 2
    if argv[0] == "cards":
        cards = acct_usage.cards(refresh="--refresh" in argv[1:])
        sys.stdout.write(json.dumps({"cards": cards}, separators=(",", ":")) + "\n")
        return 0
    if argv[0] == "pick":
        name = acct_usage.pick()
        if not name:
            return 1
        sys.stdout.write(name + "\n")
        return 0
    sys.stderr.write("ai: unknown command %r\n" % argv[0])
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
