#!/usr/bin/env python3
"""The music pane's playing cost in a real window (see music_play.sh): the window's processor time
over a stretch of playing less that over a stretch paused, against gst-launch-1.0 playbin of the
same file into the same private sound server's null sink. The stream comes from the tests'
loopback HTTPS feed; rounds interleaved, medians.

usage: music_play.py VEXMOOR
"""
import os
import subprocess
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "terminal", "app"))
import music_test  # noqa: E402
import window_test  # noqa: E402

SPAN = 15.0
ROUNDS = 3


def cpu_of(pid):
    """Seconds of processor time (user and system) of a process."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def over_span(pid):
    a = cpu_of(pid)
    time.sleep(SPAN)
    return cpu_of(pid) - a


def median(v):
    v = sorted(v)
    return v[len(v) // 2]


def main():
    window_test.VEXMOOR = os.path.abspath(sys.argv[1])
    t = music_test.MusicTest()
    t.setUp()
    try:
        # A minute of tone, long enough for every stretch.
        mp3 = os.path.join(t.root, "long.mp3")
        subprocess.run(["gst-launch-1.0", "-q", "audiotestsrc", "num-buffers=%d" % (60 * 44100 // 1024), "!",
                        "audioconvert", "!", "lamemp3enc", "!", "xingmux", "!", "filesink", "location=" + mp3],
                       check=True, capture_output=True, timeout=300)
        with open(mp3, "rb") as f:
            t.files["/m_7.mp3"] = f.read()
        audio = "https://%s/m_7.mp3" % t.host
        ours, peer = [], []
        for r in range(ROUNDS):
            for k in range(2):
                if (r + k) % 2 == 0:
                    t.with_ui("grid=0 caf=0 music=1 visible=1 playing=1 position=0 audio=" + audio)
                    term = t.start()
                    window_test.wait_for("playing", lambda: t.music()["position"] > 1)
                    playing = over_span(term.proc.pid)
                    m = t.music()
                    x, y = m["px"][0], m["px"][1]
                    t.click(x + 12 * music_test.CELL_W, y + 4 * music_test.CELL_H + music_test.CELL_H // 2)
                    window_test.wait_for("paused", lambda: not t.music()["want_play"])
                    time.sleep(1)
                    paused = over_span(term.proc.pid)
                    t.close()
                    ours.append(playing - paused)
                    print("round %d: window playing %.2f s, paused %.2f s over %.0f s" % (r, playing, paused, SPAN))
                else:
                    env = dict(os.environ, PULSE_SERVER="unix:" + t.pulse)
                    p = subprocess.Popen(["gst-launch-1.0", "-q", "playbin", "uri=file://" + mp3,
                                          "audio-sink=pulsesink", "video-sink=fakesink"], env=env,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                    time.sleep(1.5)
                    peer.append(over_span(p.pid))
                    p.terminate()
                    p.wait(20)
                    print("round %d: gst-launch playbin %.2f s over %.0f s" % (r, peer[-1], SPAN))
        a, b = median(ours), median(peer)
        print("bench-row: music pane playing, processor time playing less paused over %.0f s (goal at least 0.83x, "
              "i.e. at most 1.2x playbin) | %.2f s | gst-launch playbin %.2f s | %.2fx"
              % (SPAN, a, b, b / a if a > 0 else 0))
    finally:
        t.tearDown()


if __name__ == "__main__":
    main()
