#!/usr/bin/env python3
"""The music pane in a real vexmoor window on the X server of this run (see with_xvfb.sh): its
mix feed served over HTTPS on loopback with a test certificate, the stream played into a sound
server of the test's own, whose null sink's monitor is recorded to hear it; the pane driven with
xdotool and read back through the "panestate" test command.

usage: music_test.py VEXMOOR CASE
"""
import ctypes
import glob
import http.server
import json
import math
import os
import re
import signal
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import window_test  # noqa: E402
from instances_test import raw_send, socket_of  # noqa: E402
from window_test import Terminal, wait_for, xdo  # noqa: E402

COMMAND = 0x54510002
CELL_W, CELL_H, MARGIN = 12, 24, 5

FEED = """<?xml version="1.0"?><rss><channel><title>mixes</title>
<item><title>Episode 7: A &amp; B</title><itunes:duration>1:02:03</itunes:duration>
<enclosure url="http://{host}/m_7.mp3" type="audio/mpeg"/></item>
<item><title>Episode 8: elsewhere</title><itunes:duration>61</itunes:duration>
<enclosure url="https://elsewhere.example/m_8.mp3" type="audio/mpeg"/></item>
</channel></rss>
"""


class Site(http.server.BaseHTTPRequestHandler):
    """The feed and its stream; a Range asked is answered with that part, as a seek needs."""
    files = {}

    def log_message(self, *args):
        pass

    def do_GET(self):
        body = self.files.get(self.path)
        if body is None:
            self.send_error(404)
            return
        start, end = 0, len(body) - 1
        m = re.match(r"bytes=(\d*)-(\d*)$", self.headers.get("Range", ""))
        if m and m.group(1):
            start = int(m.group(1))
            if m.group(2):
                end = min(int(m.group(2)), end)
        if start > end:
            self.send_response(416)
            self.send_header("Content-Range", "bytes */%d" % len(body))
            self.end_headers()
            return
        self.send_response(206 if m else 200)
        self.send_header("Content-Type", "audio/mpeg" if self.path.endswith(".mp3") else "application/rss+xml")
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("Content-Length", str(end - start + 1))
        if m:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end, len(body)))
        self.end_headers()
        try:
            self.wfile.write(body[start:end + 1])
        except (BrokenPipeError, ConnectionResetError):
            pass


def ends_with_us():
    """In a helper's child before it runs: killed when the test process ends, however it ends."""
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def tone(path, freq, seconds, rate=48000):
    """A file of raw 16-bit mono sound: a sine of `freq` Hz (a whole number of them a second)."""
    second = b"".join(struct.pack("<h", int(12000 * math.sin(2 * math.pi * freq * i / rate))) for i in range(rate))
    with open(path, "wb") as f:
        f.write(second * seconds)


def crossings(pcm):
    """Zero crossings a second of raw 16-bit mono sound at 16 kHz, over its loud part, and its peak."""
    samples = struct.unpack("<%dh" % (len(pcm) // 2), pcm[:len(pcm) // 2 * 2])
    loud = [v for v in samples if abs(v) > 0] or [0]
    peak = max(abs(v) for v in loud)
    n = sum(1 for a, b in zip(loud, loud[1:]) if (a < 0) != (b < 0))
    return n * 16000 / max(len(loud), 1), peak


# A microphone fed from outside: 1 kHz written in real time into a pipe source's FIFO, so that
# stopping this writer (SIGSTOP) leaves the source connected and giving nothing.
FEEDER = r"""
import math, os, struct, sys, time
rate, chunk = 48000, 480
second = b"".join(struct.pack("<h", int(12000 * math.sin(2 * math.pi * 1000 * i / rate))) for i in range(rate))
fd = os.open(sys.argv[1], os.O_WRONLY)
start, n = time.monotonic(), 0
while True:
    at = n * chunk % rate
    os.write(fd, second[at * 2:(at + chunk) * 2])
    n += 1
    ahead = start + n * chunk / rate - time.monotonic()
    if ahead > 0:
        time.sleep(ahead)
    elif ahead < -0.5:  # let go after a stop: real time from here on, no burst
        start, n = time.monotonic(), 0
"""


class MusicTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="vexmoor-music-")
        self.term = None
        self.server = self.sound = None
        for d in ("cfg", "work", "pulse", "certs"):
            os.makedirs(os.path.join(self.root, d))
        with open(os.path.join(self.root, "cfg", "config.ini"), "w") as f:
            f.write("width=900\nheight=600\nfont=t\nfont_auto=0\n")
        self.start_sound()
        self.start_site()

    def tearDown(self):
        if self.term:
            self.term.close()
        if self.server:
            self.server.shutdown()
            self.server.server_close()
        if self.sound:
            self.sound.terminate()
            self.sound.wait(20)
        window_test.remove_root(self.root)

    def tool_env(self):
        """The sound and GStreamer tools the test runs: their registry and sound-server cookie go
        in the test's folder, not the person's home."""
        return dict(os.environ, HOME=self.root, PULSE_RUNTIME_PATH=os.path.join(self.root, "pulse"))

    def start_sound(self):
        self.pulse = os.path.join(self.root, "pulse", "native")
        env = dict(os.environ, HOME=self.root, PULSE_RUNTIME_PATH=os.path.join(self.root, "pulse"))
        self.sound = subprocess.Popen(
            ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "-L",
             "module-native-protocol-unix auth-anonymous=1 socket=" + self.pulse, "-L",
             "module-null-sink sink_name=quiet", "--log-target=stderr"],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=ends_with_us)
        wait_for("the sound server", lambda: "quiet" in self.pactl("info"))
        self.pactl("set-default-sink", "quiet")

    def pactl(self, *args):
        r = subprocess.run(["pactl", "-s", "unix:" + self.pulse, *args], env=self.tool_env(), capture_output=True,
                           text=True, timeout=20)
        return r.stdout

    def start_site(self):
        certs = os.path.join(self.root, "certs")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", certs + "/key.pem", "-out", certs + "/cert.pem", "-days", "2", "-subj",
                        "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                       check=True, capture_output=True, timeout=60)
        self.cert = certs + "/cert.pem"
        mp3 = os.path.join(self.root, "m_7.mp3")
        # Twenty seconds of tone.
        subprocess.run(["gst-launch-1.0", "-q", "audiotestsrc", "num-buffers=%d" % (20 * 44100 // 1024), "!",
                        "audioconvert", "!", "lamemp3enc", "!", "xingmux", "!", "filesink", "location=" + mp3],
                       check=True, capture_output=True, timeout=120, env=self.tool_env())
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(self.cert, certs + "/key.pem")

        class Handler(Site):
            files = {}

        self.files = Handler.files
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        self.host = "127.0.0.1:%d" % self.server.server_address[1]
        with open(mp3, "rb") as f:
            self.files["/m_7.mp3"] = f.read()
        self.files["/rss.xml"] = FEED.format(host=self.host).encode()
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def start(self, extra=None):
        env = {"PULSE_SERVER": "unix:" + self.pulse, "SSL_CERT_FILE": self.cert,
               "VEXMOOR_TERM_MUSIC_FEED": "https://" + self.host, "VEXMOOR_TERM_MUSIC_AUDIO_HOST": self.host,
               "VEXMOOR_TERM_CTL": "1", "VEXMOOR_TERM_TEST_CHROME_MOTION": "0"}
        env.update(extra or {})
        # No folder given: the saved session comes back.
        self.term = Terminal(self.root, (), env=env)
        self.sock = wait_for("the command pipe", lambda: socket_of(self.root, self.term.proc.pid))
        return self.term

    def command(self, text):
        try:
            return raw_send(self.sock, COMMAND, text.encode())
        except OSError as e:
            raise AssertionError("%r on the command pipe: %s" % (e, self.term.report())) from e

    def state(self):
        path = os.path.join(self.root, "panes.json")
        if os.path.exists(path):
            os.remove(path)
        self.assertEqual(self.command("panestate " + path), 1)
        with open(path) as f:
            return json.load(f)

    def music(self):
        return self.state()["music"]

    def main_session(self):
        # Not the lock, nor the file a save writes before it takes the session's name.
        files = [p for p in glob.glob(os.path.join(self.root, "cfg", "session", "*")) if "-tab" not in p
                 and not p.endswith((".lock", ".new"))]
        return files[0] if files else None

    def saved_ui(self):
        path = self.main_session()
        if not path:
            return None
        with open(path) as f:
            m = re.search(r"\nui=(.*)\n", f.read())
        return m.group(1) if m else None

    def close(self):
        self.assertEqual(self.command("close"), 1)
        self.assertEqual(self.term.proc.wait(30), 0)
        self.term.close()
        self.term = None

    def with_ui(self, ui):
        """A window's session saved once, then its ui line set to `ui`, as a restart finds it."""
        self.start()
        wait_for("the session saved", self.saved_ui)
        self.close()
        path = self.main_session()
        with open(path) as f:
            text = f.read()
        with open(path, "w") as f:
            f.write(re.sub(r"\nui=.*\n", "\nui=" + ui + "\n", text))

    def heard(self):
        """The loudest sample of half a second of the null sink's monitor."""
        r = subprocess.run(["timeout", "3", "parec", "-s", "unix:" + self.pulse, "-d", "quiet.monitor",
                            "--format=s16le", "--channels=1", "--rate=8000", "--raw"], capture_output=True,
                           timeout=20, env=self.tool_env())
        data = r.stdout[-8000:]
        samples = struct.unpack("<%dh" % (len(data) // 2), data[:len(data) // 2 * 2])
        return max((abs(s) for s in samples), default=0)

    def click(self, px_x, px_y):
        xdo("mousemove", "--window", self.term.wid, str(px_x), str(px_y))
        xdo("click", "1")

    def click_cell(self, col, row):
        """A click on cell (col, row) of the pane."""
        m = self.music()
        x, y = m["px"][0], m["px"][1]
        self.click(x + col * CELL_W + CELL_W // 2, y + row * CELL_H + CELL_H // 2)

    def test_a_saved_track_plays_on_and_is_kept_at_close(self):
        audio = "https://%s/m_7.mp3" % self.host
        self.with_ui("grid=0 caf=0 music=1 visible=1 playing=1 position=3 audio=" + audio)
        self.start()
        m = wait_for("the feed's list", lambda: (lambda m: m if m["items"] else None)(self.music()))
        # Only the item on the feed's own hosts: its title decoded, its link made https.
        self.assertEqual(m["items"], [{"title": "Episode 7: A & B", "label": "7: A & B", "episode": 7,
                                       "duration": 3723, "audio": audio}])
        self.assertEqual(m["visible"], 1)
        self.assertEqual(m["current"], 0)
        # It plays on from where it was.
        m = wait_for("playing on from 3 s", lambda: (lambda m: m if m["want_play"] and m["position"] > 3.2
                                                     else None)(self.music()))
        self.assertEqual(m["player_message"], "")
        self.assertLess(m["position"], 15)
        self.assertIn("Vexmoor Music", self.pactl("list", "sink-inputs"))
        wait_for("the tone on the sound server", lambda: self.heard() > 1000)
        shot = os.environ.get("VEXMOOR_MUSIC_SHOT")
        if shot:
            subprocess.run(["import", "-window", self.term.wid, shot], check=True, timeout=20)
        # Closed while it plays: the session keeps the track playing.
        self.close()
        ui = self.saved_ui()
        self.assertRegex(ui, r"^grid=0 caf=0 music=1 visible=1 playing=1 position=\d+ audio=" + re.escape(audio) + "$")

    def test_the_pane_plays_stops_and_keeps_its_list_when_a_refresh_fails(self):
        t = self.start()
        wait_for("the first frame", lambda: t.name().endswith("— vexmoor"))
        # The side panel's music control (its header's second row, columns 21-26) shows the pane.
        w = int(re.search(r"WIDTH=(\d+)", xdo("getwindowgeometry", "--shell", t.wid)).group(1))
        x0 = MARGIN + ((w - MARGIN) // CELL_W - 28) * CELL_W
        self.click(x0 + 23 * CELL_W, 2 * CELL_H + CELL_H // 2)
        m = wait_for("the pane with its list", lambda: (lambda m: m if m["visible"] and m["items"] else None)(
            self.music()))
        self.assertEqual(m["want_play"], 0)
        # A click on the list's first row plays it.
        self.click_cell(5, 6)
        wait_for("the stream on the sink", lambda: "Vexmoor Music" in self.pactl("list", "sink-inputs"))
        m = wait_for("playing", lambda: (lambda m: m if m["position"] > 0.5 else None)(self.music()))
        self.assertEqual((m["want_play"], m["current"]), (1, 0))
        wait_for("the tone on the sound server", lambda: self.heard() > 1000)
        # Pressing "Next" and letting go over "Stop" does nothing.
        x, y = m["px"][0], m["px"][1] + 4 * CELL_H + CELL_H // 2
        xdo("mousemove", "--window", t.wid, str(x + 19 * CELL_W), str(y))
        xdo("mousedown", "1")
        xdo("mousemove", "--window", t.wid, str(x + 27 * CELL_W), str(y))
        xdo("mouseup", "1")
        self.assertEqual(self.music()["want_play"], 1)
        # Stop: nothing plays, no stream is left on the sink.
        self.click_cell(27, 4)
        wait_for("the stream gone", lambda: "Vexmoor Music" not in self.pactl("list", "sink-inputs"))
        m = self.music()
        self.assertEqual((m["want_play"], m["position"], m["current"]), (0, 0, 0))
        # A feed that declares a document type is refused whole; the list stays.
        self.files["/rss.xml"] = b"<!DOCTYPE rss>" + self.files["/rss.xml"]
        self.click_cell(m_w(m) - 12, 5)
        m = wait_for("the refresh refused", lambda: (lambda m: m if m["catalogue_message"] else None)(self.music()))
        self.assertEqual(m["catalogue_message"], "Cannot refresh Music For Programming; choose Refresh to retry.")
        self.assertEqual(len(m["items"]), 1)
        shot = os.environ.get("VEXMOOR_MUSIC_SHOT")
        if shot:
            subprocess.run(["import", "-window", t.wid, shot], check=True, timeout=20)


    def camera_control(self):
        """A click on the side panel's camera control (its header's first row, columns 18-21)."""
        w = int(re.search(r"WIDTH=(\d+)", xdo("getwindowgeometry", "--shell", self.term.wid)).group(1))
        x0 = MARGIN + ((w - MARGIN) // CELL_W - 28) * CELL_W
        self.click(x0 + 19 * CELL_W, CELL_H + CELL_H // 2)

    def test_the_camera_pane_without_a_camera_finds_the_microphone_and_opens_its_folder(self):
        if glob.glob("/dev/video*"):
            self.skipTest("this computer has a video device")
        self.pactl("load-module", "module-sine-source", "source_name=mic")
        self.pactl("set-default-source", "mic")
        # The desktop's opener, recording what it was asked to open.
        bin_dir = os.path.join(self.root, "bin")
        os.makedirs(bin_dir)
        record = os.path.join(self.root, "opened.txt")
        with open(os.path.join(bin_dir, "xdg-open"), "w") as f:
            f.write("#!/bin/sh\nprintf '%%s|' \"$#\" \"$@\" >> %s\necho >> %s\n" % (record, record))
        os.chmod(os.path.join(bin_dir, "xdg-open"), 0o755)
        t = self.start({"PATH": bin_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin")})
        wait_for("the first frame", lambda: t.name().endswith("— vexmoor"))
        self.camera_control()
        c = wait_for("the camera's answer", lambda: (lambda c: c if c["visible"] and c["state"] == 6 else None)(
            self.state()["camera"]))
        self.assertEqual(c["camera_message"], "No camera found")
        self.assertEqual((c["microphone"], c["clips"], c["recording_message"]), (1, 0, ""))
        shot = os.environ.get("VEXMOOR_MUSIC_SHOT")
        if shot:
            subprocess.run(["import", "-window", t.wid, shot], check=True, timeout=20)
        # "Clips" opens the clips' folder, made when missing, as the opener's one argument.
        x, y, w, h = c["px"]
        self.click(x + 3 * CELL_W, y + h - 3 * CELL_H + CELL_H // 2)
        folder = os.path.join(self.root, "home", "Videos", "Vexmoor")
        def opened():
            try:
                with open(record) as f:
                    return f.read() == "1|%s|\n" % folder
            except FileNotFoundError:
                return False

        wait_for("the folder opened", opened)
        self.assertTrue(os.path.isdir(folder))
        # Rec does nothing without a camera; the control hides the pane and closes the camera.
        self.click(x + 3 * CELL_W, y + h - 4 * CELL_H + CELL_H // 2)
        self.camera_control()
        c = wait_for("the pane hidden", lambda: (lambda c: c if not c["visible"] else None)(self.state()["camera"]))
        self.assertEqual(c["state"], 0)

    def test_the_camera_pane_without_gstreamer_says_so(self):
        registry = os.path.join(self.root, "registry.bin")
        env = {n: "" for n in ("GST_PLUGIN_SYSTEM_PATH_1_0", "GST_PLUGIN_SYSTEM_PATH", "GST_PLUGIN_PATH_1_0",
                               "GST_PLUGIN_PATH")}
        env.update({"GST_REGISTRY_1_0": registry, "GST_REGISTRY": registry})
        t = self.start(env)
        wait_for("the first frame", lambda: t.name().endswith("— vexmoor"))
        self.camera_control()
        c = wait_for("the camera's answer", lambda: (lambda c: c if c["state"] == 6 else None)(self.state()["camera"]))
        self.assertEqual(c["camera_message"], "GStreamer isn't installed on this computer")
        self.assertEqual(c["visible"], 1)


    def camera_shot(self):
        """The window's pixels as rows of (r, g, b) tuples."""
        w, h, rgb = window_test.shot_rgb(self.term.wid)
        return [[tuple(rgb[(y * w + x) * 3:(y * w + x) * 3 + 3]) for x in range(w)] for y in range(h)]

    @staticmethod
    def bars_of(row):
        """The colour bars along a row of pixels, left to right, as letters: each channel above
        half on or off, runs shorter than four pixels (scaled edges) and black left out."""
        names = {(1, 1, 1): "W", (1, 1, 0): "Y", (0, 1, 1): "C", (0, 1, 0): "G", (1, 0, 1): "M", (1, 0, 0): "R",
                 (0, 0, 1): "B"}
        runs = []
        for px in row:
            name = names.get(tuple(int(v > 95) for v in px), "")
            if runs and runs[-1][0] == name:
                runs[-1][1] += 1
            else:
                runs.append([name, 1])
        out = ""
        for name, n in runs:
            if name and n >= 4 and not out.endswith(name):
                out += name
        return out

    def control_pixels(self, shot, colour):
        """How many pixels of the side panel's camera control (header row 1, columns 18-21) are
        of `colour`, give or take a little."""
        w = len(shot[0])
        x0 = MARGIN + ((w - MARGIN) // CELL_W - 28) * CELL_W
        return sum(1 for y in range(CELL_H, 2 * CELL_H) for x in range(x0 + 18 * CELL_W, x0 + 22 * CELL_W)
                   if all(abs(a - b) < 12 for a, b in zip(shot[y][x], colour)))

    def camera_ready(self, test_camera):
        """A window with the test camera (VEXMOOR_TERM_TEST_CAMERA=`test_camera`) whose pane,
        opened on the panel, is ready with a microphone; the window and the pane's state."""
        t = self.start({"VEXMOOR_TERM_TEST_CAMERA": test_camera})
        wait_for("the first frame", lambda: t.name().endswith("— vexmoor"))
        self.camera_control()
        c = wait_for("the camera ready", lambda: (lambda c: c if c["state"] in (2, 6) else None)(
            self.state()["camera"]))
        self.assertEqual((c["state"], c["camera_message"], c["microphone"]), (2, "", 1))
        return t, c

    def test_the_test_camera_shows_a_mirrored_picture_and_records_a_clip_with_a_pause(self):
        t, c = self.camera_ready("1")
        camera = lambda: self.state()["camera"]
        # Frames flow and are drawn.
        drawn = c["frames"]
        wait_for("frames drawn", lambda: camera()["frames"] > drawn + 10)
        clips = c["clips"]
        x, y, w, h = c["px"]
        # The picture mirrored: the bars (white, yellow, cyan, green, magenta, red, blue from the
        # left in the source, moving) read from blue to white, wherever the motion has them.
        shot = self.camera_shot()
        middle = y + CELL_H + (h - 5 * CELL_H) * 2 // 5
        bars = self.bars_of(shot[middle][x + CELL_W:x + w - CELL_W])
        self.assertGreaterEqual(len(bars), 5, bars)
        self.assertIn(bars, "BRMGCYW" * 2)
        # The alert colour: the "Rec" button's dot while the camera is ready.
        rec_row = shot[y + h - 4 * CELL_H + CELL_H // 2][x + CELL_W:x + 6 * CELL_W]
        alert = max(rec_row, key=lambda p: p[0] - (p[1] + p[2]) // 2)
        self.assertEqual(self.control_pixels(shot, alert), 0)
        row = y + h - 4 * CELL_H + CELL_H // 2

        def step(col, state):
            """A click on a button; the time of the click and of the state being seen."""
            clicked = time.monotonic()
            self.click(x + col * CELL_W, row)
            wait_for("state %d" % state, lambda: camera()["state"] == state)
            return clicked, time.monotonic()

        def hold(since, state):
            wait_for("two seconds in state %d" % state,
                     lambda: camera()["state"] == state and time.monotonic() - since > 2)

        rec = step(3, 3)  # Rec
        hold(rec[1], 3)
        # The panel's camera control reads "REC" in the alert colour while the clip is made.
        wait_for("REC on the panel", lambda: self.control_pixels(self.camera_shot(), alert) > 10)
        shot_path = os.environ.get("VEXMOOR_MUSIC_SHOT")
        if shot_path:
            subprocess.run(["import", "-window", t.wid, shot_path], check=True, timeout=20)
        pause = step(12, 4)  # Pause
        hold(pause[1], 4)
        resume = step(12, 3)  # Resume
        hold(resume[1], 3)
        save = step(19, 2)  # Save, then ready again
        c = wait_for("the clip saved", lambda: (lambda c: c if c["recording_message"] else None)(camera()))
        m = re.match(r"^Saved (\d{4}-\d\d-\d\d \d\d\.\d\d\.\d\d\.mp4)$", c["recording_message"])
        self.assertTrue(m, c["recording_message"])
        self.assertEqual(c["clips"], clips + 1)
        path = os.path.join(self.root, "home", "Videos", "Vexmoor", m.group(1))
        info = subprocess.run(["gst-discoverer-1.0", "-v", path], env=self.tool_env(), capture_output=True, text=True,
                              timeout=60).stdout
        self.assertIn("H.264", info)
        self.assertIn("AAC", info)
        d = re.search(r"Duration: (\d+):(\d+):([\d.]+)", info)
        seconds = int(d.group(1)) * 3600 + int(d.group(2)) * 60 + float(d.group(3))
        # The unpaused time lies between what the clicks and the states seen bound it to; the
        # pause (over two seconds) is not in the clip.
        low = (pause[0] - rec[1]) + (save[0] - resume[1])
        high = (pause[1] - rec[0]) + (save[1] - resume[0])
        self.assertTrue(low - 0.5 < seconds < high + 0.5, (low, seconds, high))
        self.assertLess(seconds, low + (resume[0] - pause[1]))


    def recording(self):
        """A clip started with Rec from the test picture and the sound server's default source;
        the pane's state as a call, and a call that clicks Save."""
        _, c = self.camera_ready("picture")
        camera = lambda: self.state()["camera"]
        x, y, w, h = c["px"]
        row = y + h - 4 * CELL_H + CELL_H // 2
        self.click(x + 3 * CELL_W, row)  # Rec
        wait_for("recording", lambda: camera()["state"] == 3)
        return camera, lambda: self.click(x + 19 * CELL_W, row)

    def status_shows_whole(self, c, message):
        """The pane's status rows as drawn say `message` whole: one row of the pane's width
        inside its edges, or a second one beside the resize grip."""
        rows, cols = c["status"], c["cols"]
        self.assertEqual(" ".join(rows), message, rows)
        self.assertLessEqual(len(rows), 2, rows)
        for row, width in zip(rows, (cols - 2, cols - 4)):
            self.assertLessEqual(len(row), width, rows)

    def shot(self, name):
        """A picture of the window, kept where VEXMOOR_MUSIC_SHOT names (NAME before its suffix)."""
        path = os.environ.get("VEXMOOR_MUSIC_SHOT")
        if path:
            stem, ext = os.path.splitext(path)
            subprocess.run(["import", "-window", self.term.wid, stem + "-" + name + (ext or ".png")], check=True,
                           timeout=20)

    def fed_microphone(self):
        """A pipe source as the default microphone, fed a tone by a process the test can stop: a
        source that stays connected and gives nothing while it is stopped."""
        fifo = os.path.join(self.root, "mic.fifo")
        self.pactl("load-module", "module-pipe-source", "file=" + fifo, "source_name=mic", "format=s16le",
                   "rate=48000", "channels=1")
        self.pactl("set-default-source", "mic")
        feeder = subprocess.Popen([sys.executable, "-c", FEEDER, fifo], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, preexec_fn=ends_with_us)
        self.addCleanup(lambda: (feeder.kill(), feeder.wait(20)))
        return feeder

    def test_rec_shows_that_it_starts_at_once_and_a_long_status_goes_on_below(self):
        # A source that gives nothing from the start: the clip waits for its first sound for
        # seconds, and the press must show meanwhile.
        self.fed_microphone().send_signal(signal.SIGSTOP)
        _, c = self.camera_ready("picture")
        camera = lambda: self.state()["camera"]
        x, y, w, h = c["px"]
        row = y + h - 4 * CELL_H + CELL_H // 2
        self.click(x + 3 * CELL_W, row)  # Rec
        # What shows first once the press was taken, before the clip records.
        c = wait_for("the press shown", lambda: (lambda c: c if c["state"] != 2 or c["status"] == ["Starting…"]
                                                 else None)(camera()))
        self.assertEqual((c["state"], c["status"]), (2, ["Starting…"]))
        self.shot("starting")
        c = wait_for("recording", lambda: (lambda c: c if c["state"] == 3 else None)(camera()))
        self.assertEqual(c["recording_message"], "Microphone gives no sound: none recorded")
        c = wait_for("the message drawn", lambda: (lambda c: c if c["status"][0] != "Starting…" else None)(camera()))
        self.status_shows_whole(c, "Microphone gives no sound: none recorded")
        self.shot("silent")
        self.click(x + 19 * CELL_W, row)  # Save
        c = wait_for("the clip saved", lambda: (lambda c: c if c["recording_message"].startswith("Saved") else None)(
            camera()))
        self.clip_of(c["recording_message"], "; the microphone gave no sound")
        c = wait_for("the saved line drawn", lambda: (lambda c: c if c["status"][0].startswith("Saved") else None)(
            camera()))
        self.status_shows_whole(c, c["recording_message"])
        self.shot("saved")

    def clip_of(self, message, tail=""):
        """The path of the clip a "Saved NAME" line (with `tail` after the name) names."""
        m = re.match(r"^Saved (\d{4}-\d\d-\d\d \d\d\.\d\d\.\d\d\.mp4)" + tail + "$", message)
        self.assertTrue(m, message)
        return os.path.join(self.root, "home", "Videos", "Vexmoor", m.group(1))

    def clip_sound(self, path):
        """The clip's sound as 16-bit mono at 16 kHz from the clip's own start: a late start (an
        empty edit before the sound) is silence at the front, as a player plays it, which a mixer
        gives as it starts at time 0."""
        pcm = os.path.join(self.root, "clip.raw")
        raw = "audio/x-raw,format=S16LE,channels=1,rate=16000"
        subprocess.run(["gst-launch-1.0", "-q", "filesrc", "location=" + path, "!", "qtdemux", "!", "aacparse", "!",
                        "avdec_aac", "!", "audioconvert", "!", "audioresample", "!", raw, "!", "audiomixer", "!", raw,
                        "!", "filesink", "location=" + pcm],
                       check=True, capture_output=True, timeout=120, env=self.tool_env())
        with open(pcm, "rb") as f:
            return f.read()

    def assert_starts_with_sound(self, pcm):
        """Every tenth of the clip's first second carries the tone."""
        tenths = [crossings(pcm[i * 3200:(i + 1) * 3200])[1] for i in range(10)]
        self.assertTrue(all(p > 3000 for p in tenths), tenths)

    def test_a_clip_records_the_default_microphone_of_the_sound_server(self):
        # A tone of 1 kHz played into the null sink reaches the recording through the sound
        # server's default source (a plain source over the sink's monitor, since a monitor itself
        # is no microphone), opened as a person's microphone is: the test picture stands in for
        # the camera alone.
        self.pactl("load-module", "module-remap-source", "master=quiet.monitor", "source_name=mic")
        self.pactl("set-default-source", "mic")
        sound = os.path.join(self.root, "tone.raw")
        tone(sound, 1000, 180)
        player = subprocess.Popen(["pacat", "-s", "unix:" + self.pulse, "--playback", "-d", "quiet", "--raw",
                                   "--rate=48000", "--channels=1", "--format=s16le", sound],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=ends_with_us,
                                  env=self.tool_env())
        self.addCleanup(lambda: (player.kill(), player.wait(20)))
        wait_for("the tone on the sink", lambda: "pacat" in self.pactl("list", "sink-inputs"))
        camera, save = self.recording()
        wait_for("the microphone open", lambda: "Vexmoor Camera" in self.pactl("list", "source-outputs"))
        since = time.monotonic()
        wait_for("three seconds recorded", lambda: camera()["state"] == 3 and time.monotonic() - since > 3)
        save()
        c = wait_for("the clip saved", lambda: (lambda c: c if c["recording_message"] else None)(camera()))
        m = re.match(r"^Saved (\d{4}-\d\d-\d\d \d\d\.\d\d\.\d\d\.mp4)$", c["recording_message"])
        self.assertTrue(m, c["recording_message"])
        wait_for("the microphone let go", lambda: "Vexmoor Camera" not in self.pactl("list", "source-outputs"))
        path = os.path.join(self.root, "home", "Videos", "Vexmoor", m.group(1))
        info = subprocess.run(["gst-discoverer-1.0", "-v", path], env=self.tool_env(), capture_output=True, text=True,
                              timeout=60).stdout
        self.assertIn("AAC", info)
        self.assertRegex(info, r"profile=\(string\)(high|main),", "a 4:2:0 profile")
        # The clip's sound is the tone played, not the test configuration's own, and it is there
        # from the clip's first moment.
        pcm = self.clip_sound(path)
        rate, peak = crossings(pcm)
        self.assertGreater(peak, 3000)
        self.assertTrue(1800 < rate < 2200, rate)
        self.assert_starts_with_sound(pcm)

    def test_a_microphone_that_stops_giving_sound_leaves_the_clip_and_the_window_goes_on(self):
        # A source that stays connected and gives nothing: a pipe source whose writer is stopped.
        feeder = self.fed_microphone()
        camera, save = self.recording()
        since = time.monotonic()
        wait_for("two seconds recorded", lambda: camera()["state"] == 3 and time.monotonic() - since > 2)
        feeder.send_signal(signal.SIGSTOP)
        stopped = time.monotonic()
        c = wait_for("the microphone said to have stopped",
                     lambda: (lambda c: c if c["recording_message"] else None)(camera()))
        self.assertRegex(c["recording_message"],
                         r"^Microphone stopped at 0:0[1-9]: no sound from there$")
        c = wait_for("the message drawn", lambda: (lambda c: c if c["status"][0].startswith("Microphone") else None)(
            camera()))
        self.status_shows_whole(c, c["recording_message"])
        self.shot("stopped")
        # The window goes on drawing the picture and answering, well past the point where the
        # sound's absence would have filled what waits for it.
        drawn = c["frames"]
        while time.monotonic() - stopped < 14:
            c = wait_for("frames drawn", lambda: (lambda c: c if c["frames"] > drawn + 5 else None)(camera()))
            self.assertEqual(c["state"], 3)
            drawn = c["frames"]
        recorded = time.monotonic() - since
        save()  # the source still stopped
        c = wait_for("the clip saved", lambda: (lambda c: c if c["recording_message"].startswith("Saved") else None)(
            camera()))
        self.assertEqual(c["state"], 2)
        path = self.clip_of(c["recording_message"], r"; no sound from 0:0[1-9] on")
        c = wait_for("the saved line drawn", lambda: (lambda c: c if c["status"][0].startswith("Saved") else None)(
            camera()))
        self.status_shows_whole(c, c["recording_message"])
        self.shot("saved")
        info = subprocess.run(["gst-discoverer-1.0", "-v", path], env=self.tool_env(), capture_output=True, text=True,
                              timeout=60).stdout
        self.assertIn("H.264", info)
        self.assertIn("AAC", info)
        d = re.search(r"Duration: (\d+):(\d+):([\d.]+)", info)
        self.assertGreater(int(d.group(2)) * 60 + float(d.group(3)), recorded - 2, "the picture goes on")
        pcm = self.clip_sound(path)
        self.assert_starts_with_sound(pcm)
        # As long as the picture, silent from a little after the stop on.
        self.assertGreater(len(pcm) / 32000, recorded - 2)
        self.assertLess(crossings(pcm[int(stopped - since + 1) * 32000:])[1], 100)

    def rail_grid(self, height):
        """A window `height` pixels high with the music pane open from its saved session and the
        camera pane opened on the panel, then the pane grid switched on with the panel's Grid
        control; the panes' states once both stand in the rail."""
        with open(os.path.join(self.root, "cfg", "config.ini"), "w") as f:
            f.write("width=900\nheight=%d\nfont=t\nfont_auto=0\n" % height)
        self.with_ui("grid=0 caf=0 music=1 visible=1 playing=0 position=0 audio=")
        t = self.start({"VEXMOOR_TERM_TEST_CAMERA": "1"})
        wait_for("the music pane", lambda: self.music()["visible"])
        self.camera_control()
        wait_for("the camera ready", lambda: self.state()["camera"]["state"] == 2)
        w = int(re.search(r"WIDTH=(\d+)", xdo("getwindowgeometry", "--shell", t.wid)).group(1))
        cols = (w - MARGIN) // CELL_W
        x0 = MARGIN + (cols - 28) * CELL_W
        self.click(x0 + 3 * CELL_W, 3 * CELL_H + CELL_H // 2)  # Grid
        rail_x = MARGIN + (cols - 28) * CELL_W
        in_rail = lambda p: p["visible"] and p["px"][0] == rail_x and p["px"][2] == 28 * CELL_W
        wait_for("a pane in the rail", lambda: (lambda s: in_rail(s["music"]) or in_rail(s["camera"]))(self.state()))
        return self.state(), rail_x

    def test_the_grid_rail_stacks_the_music_and_camera_panes(self):
        height = 960
        s, rail_x = self.rail_grid(height)
        m, c = s["music"], s["camera"]
        self.assertEqual((m["visible"], c["visible"]), (1, 1), s)
        # The rows under the panel: the music pane takes up to 7 spare rows beyond its 9, the
        # camera pane up to 3 of what is left beyond its 9.
        first = m["px"][1] // CELL_H
        spare = max(height // CELL_H - first - 18, 0)
        hm, hk = min(spare, 7) + 9, min(spare - min(spare, 7), 3) + 9
        self.assertEqual(m["px"], [rail_x, first * CELL_H, 28 * CELL_W, hm * CELL_H])
        self.assertEqual(c["px"], [rail_x, (first + hm) * CELL_H, 28 * CELL_W, hk * CELL_H])
        # The camera's picture goes on in the rail.
        drawn = c["frames"]
        wait_for("frames drawn in the rail", lambda: self.state()["camera"]["frames"] > drawn + 5)
        shot = os.environ.get("VEXMOOR_MUSIC_SHOT")
        if shot:
            subprocess.run(["import", "-window", self.term.wid, shot], check=True, timeout=20)
        # The music pane's buttons answer where the rail put them: Play starts the first track.
        self.click_cell(5, 6)
        wait_for("playing from the rail", lambda: self.music()["want_play"] == 1)

    def test_a_short_grid_rail_shows_one_pane_and_its_utility_row_switches(self):
        s, rail_x = self.rail_grid(600)
        # The camera, opened last, is the one shown; the utility row stands above it.
        self.assertEqual((s["music"]["visible"], s["camera"]["visible"]), (0, 1), s)
        row = s["camera"]["px"][1] - CELL_H + CELL_H // 2
        shot = os.environ.get("VEXMOOR_MUSIC_SHOT")
        if shot:
            subprocess.run(["import", "-window", self.term.wid, shot], check=True, timeout=20)
        self.click(rail_x + 10 * CELL_W, row)  # Music
        s = wait_for("the music pane shown", lambda: (lambda s: s if s["music"]["visible"] else None)(self.state()))
        self.assertEqual(s["camera"]["visible"], 0)
        self.assertEqual(s["music"]["px"][:3], [rail_x, row - CELL_H // 2 + CELL_H, 28 * CELL_W])
        self.click(rail_x + 17 * CELL_W, row)  # Cam
        s = wait_for("the camera pane shown", lambda: (lambda s: s if s["camera"]["visible"] else None)(self.state()))
        self.assertEqual(s["music"]["visible"], 0)


def m_w(m):
    """The pane's width in cells."""
    return m["px"][2] // CELL_W


if __name__ == "__main__":
    window_test.VEXMOOR = sys.argv[1]
    unittest.main(argv=[sys.argv[0], *sys.argv[2:]], verbosity=2)
