#!/usr/bin/env python3
"""The camera pane's frames drawn (see camera_frames.sh): a real window under Xvfb with the test
camera (the live test picture of the terminal's test configuration, 640 x 480 at 30 frames a
second) shown in its pane, the camera frames it drew over a stretch, against a bare live
videotestsrc of the same format into an appsink over the same stretch (camera_floor). Rounds
interleaved, medians.

usage: camera_frames.py VEXMOOR CAMERA_FLOOR
"""
import os
import subprocess
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "terminal", "app"))
import music_test  # noqa: E402
import window_test  # noqa: E402

SPAN = 10.0
ROUNDS = 3


def median(v):
    v = sorted(v)
    return v[len(v) // 2]


def main():
    window_test.VEXMOOR = os.path.abspath(sys.argv[1])
    floor = os.path.abspath(sys.argv[2])
    ours, peer = [], []
    for r in range(ROUNDS):
        for k in range(2):
            if (r + k) % 2 == 0:
                t = music_test.MusicTest()
                t.setUp()
                try:
                    term = t.start({"VEXMOOR_TERM_TEST_CAMERA": "1"})
                    window_test.wait_for("the first frame", lambda: term.name().endswith("— vexmoor"))
                    t.camera_control()
                    camera = lambda: t.state()["camera"]
                    window_test.wait_for("frames drawn", lambda: camera()["frames"] > 30)
                    a, at = camera()["frames"], time.monotonic()
                    time.sleep(SPAN)
                    b, bt = camera()["frames"], time.monotonic()
                    ours.append((b - a) / (bt - at))
                    print("round %d: the pane drew %d frames in %.2f s, %.1f a second" % (r, b - a, bt - at, ours[-1]))
                finally:
                    t.tearDown()
            else:
                out = subprocess.run([floor, str(SPAN)], capture_output=True, text=True, timeout=120,
                                     check=True).stdout.split()
                peer.append(int(out[1]) / float(out[3]))
                print("round %d: videotestsrc ! appsink gave %s frames in %s s, %.1f a second"
                      % (r, out[1], out[3], peer[-1]))
    a, b = median(ours), median(peer)
    print("bench-row: camera pane, test picture 640x480 at 30/s, frames drawn a second over %.0f s (goal at least "
          "0.8x) | %.1f | videotestsrc ! appsink of the same format %.1f | %.2fx" % (SPAN, a, b, a / b if b else 0))


if __name__ == "__main__":
    main()
