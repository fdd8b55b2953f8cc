#!/usr/bin/env python3
"""The music pane's playing cost in a real window (see music_play.sh): the window's processor time
over a stretch of playing less that over a stretch paused, against gst-launch-1.0 playbin of the
same stream into the same private sound server's null sink. Both read the stream from the tests'
loopback HTTPS feed, at the same address; playbin of the local file is shown beside them. Each
stretch starts a second after the sound reached the sink; rounds interleaved, medians. The
window's share is split into its streaming threads and its drawing (the main thread and Mesa's
llvmpipe threads), to tell where a difference lies.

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


def drawing_of(pid):
    """Seconds of processor time of the process's main thread and its llvmpipe threads."""
    total = 0.0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                text = f.read()
        except OSError:
            continue
        name = text[text.index("(") + 1:text.rindex(")")]
        if int(tid) == pid or name.startswith("llvmpipe"):
            fields = text.rsplit(")", 1)[1].split()
            total += (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    return total


def over_span(pid):
    """The process's processor time over the stretch, and that of its drawing."""
    a, da = cpu_of(pid), drawing_of(pid)
    time.sleep(SPAN)
    return cpu_of(pid) - a, drawing_of(pid) - da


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
        env = dict(os.environ, PULSE_SERVER="unix:" + t.pulse)
        # A launch line cannot hand the HTTPS source a trust store (its CA-file setting is not
        # read with libsoup 3, and the database is an object), so playbin's source skips the
        # check of the test certificate; the handshake and every byte's decryption stay the same.
        floors = {"https": ["uri=" + audio, "uridecodebin0::source::ssl-strict=false"],
                  "file": ["uri=file://" + mp3]}
        ours, drawing, peer = [], [], {k: [] for k in floors}
        for r in range(ROUNDS):
            for k in range(2):
                if (r + k) % 2 == 0:
                    t.with_ui("grid=0 caf=0 music=1 visible=1 playing=1 position=0 audio=" + audio)
                    term = t.start()
                    window_test.wait_for("playing", lambda: t.music()["position"] > 1)
                    playing, playing_drawn = over_span(term.proc.pid)
                    m = t.music()
                    x, y = m["px"][0], m["px"][1]
                    t.click(x + 12 * music_test.CELL_W, y + 4 * music_test.CELL_H + music_test.CELL_H // 2)
                    window_test.wait_for("paused", lambda: not t.music()["want_play"])
                    time.sleep(1)
                    paused, paused_drawn = over_span(term.proc.pid)
                    t.close()
                    ours.append(playing - paused)
                    drawing.append(playing_drawn - paused_drawn)
                    print("round %d: window playing %.2f s (drawing %.2f s), paused %.2f s (drawing %.2f s) over %.0f s"
                          % (r, playing, playing_drawn, paused, paused_drawn, SPAN))
                else:
                    for name, args in floors.items():
                        p = subprocess.Popen(["gst-launch-1.0", "-q", "playbin", *args, "audio-sink=pulsesink",
                                              "video-sink=fakesink"], env=env, stdout=subprocess.DEVNULL,
                                             stderr=subprocess.DEVNULL)
                        window_test.wait_for("playbin's sound", lambda: t.pactl("list", "short", "sink-inputs").strip())
                        time.sleep(1)
                        peer[name].append(over_span(p.pid)[0])
                        p.terminate()
                        p.wait(20)
                        window_test.wait_for("playbin gone", lambda: not t.pactl("list", "short", "sink-inputs").strip())
                        print("round %d: gst-launch playbin of the %s %.2f s over %.0f s" % (r, name, peer[name][-1], SPAN))
        a, b, f = median(ours), median(peer["https"]), median(peer["file"])
        streaming = [o - d for o, d in zip(ours, drawing)]
        print("window's playing share: drawing %.2f s, streaming %.2f s; playbin of the local file %.2f s"
              % (median(drawing), median(streaming), f))
        print("bench-row: music pane playing, processor time playing less paused over %.0f s (goal at least 0.83x, "
              "i.e. at most 1.2x playbin) | %.2f s | gst-launch playbin of the same HTTPS stream %.2f s | %.2fx"
              % (SPAN, a, b, b / a if a > 0 else 0))
    finally:
        t.tearDown()


if __name__ == "__main__":
    main()
