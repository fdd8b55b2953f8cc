#!/usr/bin/env python3
"""A browser tab used as a person uses it, in a real vexmoor window on the X server of this run
(see with_xvfb.sh), with Debian's chromium behind the browser host and the test's own loopback
pages: the address typed with Ctrl+L, links followed with Tab and Enter, history and reload,
form fields filled in the terminal's editor, the right-click menu, the inspector, scrolling and
the page's own picture taking clicks and typing. Keys and the pointer go through xdotool, the
clipboard through xclip.

usage: browser_input_test.py VEXMOOR CASE
"""
import glob
import http.server
import json
import os
import socket
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browser_tabs_test  # noqa: E402
import window_test  # noqa: E402
from instances_test import raw_send  # noqa: E402
from window_test import clip_get, clip_set, wait_for, xdo  # noqa: E402

LOADS = ("<script>const n = +(sessionStorage.loads || 0) + 1; sessionStorage.loads = n;"
         "document.addEventListener('DOMContentLoaded', () => "
         "document.getElementById('loads').textContent = 'loads=' + n);</script>")
FORM_SCRIPT = """<script>
const f = (n) => document.querySelector('[name=' + n + ']');
const show = () => { document.getElementById('out').textContent = 'name=' + f('name').value +
  ' pw=' + f('pw').value.length + ' color=' + f('color').value; };
addEventListener('change', show, true);
addEventListener('input', show, true);
</script>"""
PAGES = {
    "/a": ("text/html", "<title>Fixture A</title>" + LOADS + "<h1>Fixture A</h1><p><a href='/b'>to page B</a></p>"
           "<p><a href='/c' target='_blank'>a new window</a></p><p id='loads'>loads=?</p>"),
    "/b": ("text/html", "<title>Fixture B</title><h1>Fixture B</h1><p><a href='/a'>back to A</a></p>"),
    "/c": ("text/html", "<title>Fixture C</title><h1>Fixture C</h1>"),
    "/later": ("text/html", "<title>Later</title><h1>Served at last</h1>"),
    "/form": ("text/html", "<title>Form</title><h1>Form</h1><p><input name='name'></p>"
              "<p><input type='password' name='pw'></p><p><select name='color'><option value='red'>Red</option>"
              "<option value='green'>Green</option><option value='blue'>Blue</option></select></p>"
              "<p><textarea name='notes'>two\nlines</textarea></p>"
              "<p id='out'>nothing yet</p>" + FORM_SCRIPT),
    "/long": ("text/html", "<title>Long</title>" + "".join("<p>line %d</p>" % i for i in range(200))),
    "/native": ("text/html", "<title>Native</title><body style='margin:0'>"
                "<input id='in' style='position:absolute;left:0;top:120px;width:400px;height:60px'>"
                "<p id='echo' style='position:absolute;top:250px'>typed=</p><script>"
                "document.getElementById('in').addEventListener('input', (e) => "
                "document.getElementById('echo').textContent = 'typed=' + e.target.value);</script></body>"),
}
browser_tabs_test.PAGES.update(PAGES)


def rows_have(s, text):
    return any(text in r for r in s["rows"])


class BrowserInputTest(browser_tabs_test.BrowserTabsTest):
    def browse(self, path):
        """A window with a browser tab on the test's page `path`, opened with Ctrl+L."""
        t = self.open()
        t.wait_name("work:<new> — vexmoor")
        t.key("ctrl+shift+b")
        self.wait_state(t, "the welcome page", lambda s: rows_have(s, "Vexmoor Browser"))
        self.go(t, path)
        return t

    def go(self, t, path):
        t.key("ctrl+l")
        self.wait_state(t, "the address being edited", lambda s: s["page"]["edit"]["mode"] == 1 and s["page"]["nav"])
        t.type("http://127.0.0.1:%d%s" % (self.port, path))
        t.key("Return")
        return self.wait_state(t, "the page " + path, lambda s: s["page"]["url"].endswith(path) and
                               s["page"]["edit"]["mode"] == 0 and s["page"]["generation"] > 0)

    def cell_at(self, s, text):
        """The pixel in the middle of the first cell of `text` on the screen rows."""
        for r, row in enumerate(s["rows"]):
            c = row.find(text)
            if c >= 0:
                x = s["text"]["left"] + c * s["text"]["cw"] + s["text"]["cw"] // 2
                y = s["text"]["top"] + r * s["text"]["ch"] + s["text"]["ch"] // 2
                return [str(x), str(y)]
        raise AssertionError("%r is not on the screen: %s" % (text, json.dumps(s["rows"])))

    def test_the_address_links_history_reload_and_scrolling(self):
        t = self.browse("/a")
        t.wait_name("127.0.0.1:%d — vexmoor" % self.port)
        self.wait_state(t, "Fixture A's rows", lambda s: rows_have(s, "Fixture A") and rows_have(s, "loads=1"))
        t.key("Tab")
        self.wait_state(t, "the first link focused", lambda s: s["page"]["focus_action"] > 0)
        t.key("Return")
        self.wait_state(t, "Fixture B", lambda s: rows_have(s, "Fixture B") and s["page"]["can_back"])
        t.key("alt+Left")
        self.wait_state(t, "back on A", lambda s: rows_have(s, "Fixture A") and s["page"]["can_forward"])
        t.key("alt+Right")
        self.wait_state(t, "forward on B", lambda s: rows_have(s, "Fixture B"))
        t.key("BackSpace")
        s = self.wait_state(t, "back on A again", lambda s: rows_have(s, "Fixture A") and rows_have(s, "loads="))
        loads = int([r for r in s["rows"] if "loads=" in r][0].strip()[6:])
        t.key("F5")
        self.wait_state(t, "A loaded once more", lambda s: rows_have(s, "loads=%d" % (loads + 1)))
        # A click on a link follows it; the address bar's back arrow comes back.
        xdo("mousemove", "--window", t.wid, *self.cell_at(s, "to page B"))
        xdo("click", "1")
        s = self.wait_state(t, "B by a click", lambda s: rows_have(s, "Fixture B") and s["page"]["can_back"])
        cw = s["text"]["cw"]
        xdo("mousemove", "--window", t.wid, str(cw + cw // 2), str(s["text"]["ch"] // 2))
        self.wait_state(t, "the address bar shown", lambda s: s["page"]["nav"])
        self.snap(t, "browser-bar.bmp")
        xdo("click", "1")
        self.wait_state(t, "A by the back arrow", lambda s: rows_have(s, "Fixture A"))

        # Page Down scrolls by the rows less one; End, then Home, is the top again.
        s = self.go(t, "/long")
        s = self.wait_state(t, "the long page laid out", lambda s: s["page"]["doc_rows"] > len(s["rows"]))
        rows = len(s["rows"])
        t.key("Next")
        self.wait_state(t, "a page down", lambda s: s["page"]["scroll_row"] == rows - 1)
        t.key("End")
        self.wait_state(t, "the end", lambda s: s["page"]["scroll_row"] == s["page"]["doc_rows"] - rows)
        t.key("Home")
        self.wait_state(t, "the top", lambda s: s["page"]["scroll_row"] == 0)

    def test_the_native_view_of_a_tab_behind_another_shows_its_new_page(self):
        # Chromium keeps the newer tab's page in front: the older one's new pages stay hidden
        # until the view asks for them.
        t = self.browse("/native")
        self.wait_state(t, "the page", lambda s: rows_have(s, "typed="))
        t.key("ctrl+shift+b")
        self.wait_state(t, "a newer tab", lambda s: len(s["tabs"]) == 3 and rows_have(s, "Vexmoor Browser"))
        t.key("ctrl+shift+Tab")
        self.wait_state(t, "the older tab", lambda s: s["active"] == 1 and rows_have(s, "typed="))
        for path, title in (("/a", "Fixture A"), ("/b", "Fixture B"), ("/native", "Native")):
            s0 = self.state(t)["page"]["frame_serial"]
            t.key("ctrl+l")
            self.wait_state(t, "the address being edited", lambda s: s["page"]["edit"]["mode"] == 1)
            t.type("http://127.0.0.1:%d%s" % (self.port, path))
            t.key("Return", "ctrl+shift+m")
            self.wait_state(t, "the picture of " + path, lambda s: s["tabs"][1]["native"] and
                            s["page"]["title"] == title and s["page"]["frame_serial"] > s0)
            self.snap(t, "browser-behind.bmp")
            t.key("ctrl+shift+m")
            self.wait_state(t, "the text view again", lambda s: not s["tabs"][1]["native"])

    def test_alt_d_opens_the_address_untyped_and_go_loads_it(self):
        t = self.browse("/a")
        address = "http://127.0.0.1:%d/a" % self.port
        self.wait_state(t, "Fixture A's first load", lambda s: rows_have(s, "loads=1"))
        # The key's own letter stays out of the address it opens; End comes after it.
        t.key("alt+d")
        self.wait_state(t, "the address being edited", lambda s: s["page"]["edit"]["mode"] == 1)
        t.key("End")
        s = self.wait_state(t, "the cursor at the end", lambda s: not s["page"]["edit"]["all"])
        self.assertEqual(s["page"]["edit"]["text"], address)
        t.key("Escape")
        s = self.wait_state(t, "the bar left", lambda s: s["page"]["edit"]["mode"] == 0)
        # Go, at the bar's right end over the side panel, loads the address without editing it.
        cw, ch = s["text"]["cw"], s["text"]["ch"]
        row = ch + ch // 2
        xdo("mousemove", "--window", t.wid, str(8 * cw), str(row))
        self.wait_state(t, "the address bar shown", lambda s: s["page"]["nav"])
        go = (900 // cw - 5) * cw + 2 * cw
        xdo("mousemove", "--window", t.wid, str(go), str(row))
        self.wait_state(t, "the bar shown over the panel", lambda s: s["page"]["nav"])
        self.snap(t, "browser-go.bmp")
        xdo("click", "1")
        self.wait_state(t, "A loaded again by Go", lambda s: rows_have(s, "loads=2"))

    def test_a_failed_load_keeps_its_address_and_f5_loads_it_once_served(self):
        # A port nothing listens on yet.
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        address = "http://127.0.0.1:%d/later" % port
        t = self.open()
        t.wait_name("work:<new> — vexmoor")
        t.key("ctrl+shift+b")
        self.wait_state(t, "the welcome page", lambda s: rows_have(s, "Vexmoor Browser"))
        t.key("ctrl+l")
        self.wait_state(t, "the address being edited", lambda s: s["page"]["edit"]["mode"] == 1)
        t.type(address)
        t.key("Return")
        s = self.wait_state(t, "the failure's page", lambda s: rows_have(s, "Page failed to load"))
        self.assertEqual(s["tabs"][1]["url"], address)
        self.snap(t, "browser-failed.bmp")
        # The bar holds the address that failed.
        t.key("ctrl+l")
        self.wait_state(t, "the failed address in the bar", lambda s: s["page"]["edit"]["mode"] == 1 and
                        s["page"]["edit"]["text"] == address)
        t.key("Escape")
        self.wait_state(t, "the bar left", lambda s: s["page"]["edit"]["mode"] == 0)
        later = http.server.ThreadingHTTPServer(("127.0.0.1", port), browser_tabs_test.Pages)
        threading.Thread(target=later.serve_forever, daemon=True).start()
        try:
            t.key("F5")
            s = self.wait_state(t, "the page once served", lambda s: rows_have(s, "Served at last"))
            self.assertEqual(s["tabs"][1]["url"], address)
            self.assertEqual(raw_send(t.sock, browser_tabs_test.COMMAND, b"close"), 1)
            self.assertEqual(t.proc.wait(30), 0)
        finally:
            later.shutdown()
            later.server_close()
        saved = ""
        for path in glob.glob(os.path.join(self.cfg, "session", "*.txt")):
            with open(path) as f:
                saved += f.read()
        self.assertIn("\n[tab]\nkind=www\ndir=%s\n" % address, saved)

    def test_form_fields_and_the_drop_down(self):
        t = self.browse("/form")
        s = self.wait_state(t, "the form", lambda s: rows_have(s, "nothing yet"))
        # A text area's lines stay lines in the grid.
        at = [i for i, r in enumerate(s["rows"]) if r.startswith("[notes: two")]
        self.assertTrue(at, s["rows"])
        self.assertTrue(s["rows"][at[0] + 1].startswith("lines]"), s["rows"])
        t.key("Tab", "Return")
        self.wait_state(t, "the name field's editor", lambda s: s["page"]["edit"]["mode"] == 2)
        t.type("abc")
        t.key("Return")
        self.wait_state(t, "the name in the page", lambda s: rows_have(s, "name=abc"))

        clip_set(b"before")
        t.key("Tab", "Tab", "Return")
        self.wait_state(t, "the password's editor", lambda s: s["page"]["edit"]["mode"] == 2)
        t.type("hunter2")
        s = self.wait_state(t, "seven bullets", lambda s: s["page"]["edit"]["text"] == "\u2022" * 7)
        self.snap(t, "browser-password.bmp")
        t.key("ctrl+a", "ctrl+c")
        s = self.state(t)
        self.assertTrue(s["page"]["edit"]["all"])
        self.assertEqual(clip_get(), b"before")
        t.key("Return")
        s = self.wait_state(t, "the password's length in the page", lambda s: rows_have(s, "pw=7"))
        self.assertNotIn("hunter2", json.dumps(s))

        t.key("Tab", "Tab", "Tab", "Return")
        s = self.wait_state(t, "the options as the menu", lambda s: s["page"]["menu"]["kind"] == 2)
        self.assertEqual(s["page"]["menu"]["items"], ["Red", "Green", "Blue"])
        self.snap(t, "browser-options.bmp")
        t.key("Down", "Return")
        self.wait_state(t, "the colour in the page", lambda s: rows_have(s, "color=green"))

    def test_the_context_menu_new_tabs_and_the_inspector(self):
        t = self.browse("/a")
        s = self.wait_state(t, "Fixture A's rows", lambda s: rows_have(s, "to page B"))
        link = self.cell_at(s, "to page B")
        xdo("mousemove", "--window", t.wid, *link)
        xdo("click", "3")
        s = self.wait_state(t, "the link's menu", lambda s: len(s["page"]["menu"]["items"]) == 6)
        self.assertEqual(s["page"]["menu"]["items"], ["Copy link location", "Open in new browser tab", "Copy selection",
                                                      "Inspect element", "Back", "Reload"])
        self.snap(t, "browser-menu.bmp")
        t.key("Return")
        wait_for("the link on the clipboard", lambda: clip_get() == ("http://127.0.0.1:%d/b" % self.port).encode())

        xdo("mousemove", "--window", t.wid, *link)
        xdo("click", "3")
        self.wait_state(t, "the link's menu again", lambda s: len(s["page"]["menu"]["items"]) == 6)
        t.key("Down", "Return")
        s = self.wait_state(t, "B in a new tab", lambda s: len(s["tabs"]) == 3)
        self.assertEqual(s["tabs"][2]["url"], "http://127.0.0.1:%d/b" % self.port)
        self.assertEqual(s["active"], 2)
        t.key("ctrl+shift+Tab")
        s = self.wait_state(t, "A shown again", lambda s: s["active"] == 1 and rows_have(s, "a new window"))

        # A link that opens a window: its page in a tab right after this one.
        t.key("Tab", "Tab")
        self.wait_state(t, "the second link focused", lambda s: s["page"]["focus_action"] > 0)
        t.key("Return")
        # Tabs opened from a page line up after it, each after the ones opened before.
        base = "http://127.0.0.1:%d/" % self.port
        self.wait_state(t, "the popup's tab", lambda s: [x["url"] for x in s["tabs"][1:]] ==
                        [base + "a", base + "b", base + "c"])
        t.key("ctrl+shift+Tab", "ctrl+shift+Tab")
        s = self.wait_state(t, "A shown again", lambda s: s["active"] == 1 and rows_have(s, "Fixture A"))

        xdo("mousemove", "--window", t.wid, *self.cell_at(s, "Fixture A"))
        xdo("click", "3")
        s = self.wait_state(t, "the plain menu", lambda s: s["page"]["menu"]["kind"] == 1)
        self.assertEqual(s["page"]["menu"]["items"], ["Copy selection", "Inspect element", "Back", "Reload"])
        t.key("Down", "Return")
        s = self.wait_state(t, "the inspector", lambda s: s["page"]["inspector"]["open"])
        self.assertEqual(s["page"]["inspector"]["lines"][0], "<h1>")
        self.snap(t, "browser-inspector.bmp")

    def test_the_native_view_takes_clicks_and_typing(self):
        t = self.browse("/native")
        self.wait_state(t, "the page", lambda s: rows_have(s, "typed="))
        t.key("ctrl+shift+m")
        s = self.wait_state(t, "the page's picture", lambda s: s["tabs"][1]["native"] and
                            s["page"]["frame_serial"] > 0)
        scale = 1
        xdo("mousemove", "--window", t.wid, str(100 * scale), str(150 * scale))
        xdo("click", "1")
        t.type("xyz")
        self.snap(t, "browser-native.bmp")
        t.key("ctrl+shift+m")
        self.wait_state(t, "the typed text in the page", lambda s: not s["tabs"][1]["native"] and
                        rows_have(s, "typed=xyz"))


if __name__ == "__main__":
    window_test.VEXMOOR = sys.argv[1]
    unittest.main(argv=[sys.argv[0], sys.argv[2]] if len(sys.argv) > 2 else [sys.argv[0]], verbosity=2)
