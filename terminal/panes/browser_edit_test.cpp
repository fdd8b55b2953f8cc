// The browser tab's editor, what its answers from the page do, its keys, its menu and what it
// draws, without a browser: the page's answers are handed in as the page would give them.
#include <gtest/gtest.h>

#include "platgui/events.h"
#include "termpanes/browser_ui.h"
#include "termpanes/json.h"
#include "termpanes/page.h"

namespace {

using namespace panes;
using namespace plat;

// Stands in for the tabs around the browser: calls that act are counted or recorded, calls that
// ask are answered from fields a test sets beforehand.
struct Tabs : PageTabs {
  int cols = 80, rows = 24, pcol = 0, prow = 0, beeps = 0, focused = 0, syncs = 0, copies = 0;
  std::vector<std::string> clip_writes;
  // clip is what a paste reads; copies go to clip_writes and do not change it, so a test controls
  // the two separately.
  std::string clip, addr = "http://127.0.0.1:9/a";
  std::vector<std::pair<uint32_t, std::string>> opened;
  // The action number of each screen cell, row by row: the cell at row 3, column 4 of a 100 column
  // tab is entry 304. 0 means no link.
  std::vector<int16_t> actions;
  bool native = false;
  GridPanel side;
  // Only tab 1 is alive, the one Fixture makes its page for and answer() puts in its requests.
  bool alive(uint32_t id) override { return id == 1; }
  void beep() override { beeps++; }
  void set_clipboard(const std::string& t) override { clip_writes.push_back(t); }
  std::string clipboard() override { return clip; }
  void focus() override { focused++; }
  void grid(uint32_t, int& c, int& r) override {
    c = cols;
    r = rows;
  }
  void pointer_cell(int& c, int& r) override {
    c = pcol;
    r = prow;
  }
  GridPanel panel(uint32_t) override { return side; }
  bool native_view(uint32_t) override { return native; }
  void set_native_view(uint32_t, bool on) override { native = on; }
  void new_tab(uint32_t beside, const std::string& url) override { opened.emplace_back(beside, url); }
  void copy_selection() override { copies++; }
  void sync(uint32_t) override { syncs++; }
  std::string address(uint32_t) override { return addr; }
  int closed = 0, welcomes = 0;
  void close_tab(uint32_t) override { closed++; }
  void open_welcome(uint32_t) override { welcomes++; }
  std::vector<int16_t> screen_actions(uint32_t) override { return actions; }
};

// The order of the members matters: browser is built with tabs, and page refers to what browser
// returns for tab 1, so each needs the one before it.
struct Fixture {
  Tabs tabs;
  Browser browser{LinkOptions{}, tabs};
  BrowserPage& page = browser.page_for(1, "");
  // An answer of the page to a request made now.
  void answer(int kind, int32_t node, const std::string& json) {
    // Serial, epoch and generation are copied from the page as it is now, so the answer counts as
    // current. Tests of late answers fill in a PageRequest themselves.
    PageRequest req;
    req.tab_id = 1;
    req.serial = page.serial;
    req.epoch = page.epoch;
    req.generation = page.generation;
    req.kind = kind;
    req.index = node;
    auto v = json_parse(json);
    ASSERT_TRUE(v) << json;
    browser.wb_eval_done(page, req, &*v);
  }
  // Returns whether the browser took the key; false leaves it to the caller.
  bool key(int vk, bool ctrl = false, bool shift = false, bool alt = false) {
    return browser.browser_key(page, vk, ctrl, shift, alt);
  }
  void type(std::string_view s) {
    // The cast keeps a byte of 0x80 or more from turning into a huge code point by sign extension.
    // Bytes are passed one by one, so this suits ASCII text only.
    for (char c : s) browser.browser_char(page, static_cast<unsigned char>(c));
  }
};

std::vector<std::string> labels(const BrowserPage& p) {
  std::vector<std::string> out;
  for (const auto& i : p.menu_items) out.push_back(i.label);
  return out;
}

TEST(BrowserEditor, StartsSelectedAndTakesTextAsItsModeAllows) {
  BrowserPage p;
  // The stray byte FF is not valid UTF-8 and becomes one U+FFFD, so the text has four code points
  // and the cursor starts behind the last.
  wb_begin_edit(p, EDIT_FIELD, "old\xff");
  EXPECT_EQ(p.edit_text, U"old\uFFFD");
  EXPECT_TRUE(p.edit_all);
  EXPECT_EQ(p.edit_cursor, 4);
  // The first text replaces the selected whole; line breaks are spaces, CR LF one space.
  EXPECT_TRUE(wb_edit_insert(p, "a\r\nb\nc\x01\t"));
  // The control character and the tab at the end of the inserted text leave nothing behind.
  EXPECT_EQ(wb_edit_utf8(p), "a b c");
  wb_begin_edit(p, EDIT_AREA, "");
  EXPECT_TRUE(wb_edit_insert(p, "x\r\ny"));
  EXPECT_EQ(wb_edit_utf8(p), "x\ny");
  // Full at 4095 code points: the rest is dropped and the caller beeps.
  wb_begin_edit(p, EDIT_ADDRESS, std::string(5000, 'z'));
  EXPECT_EQ(p.edit_text.size(), 4095u);
  // With the whole text still selected the insertion would replace it and succeed; clearing the
  // flag makes it meet the limit.
  p.edit_all = false;
  EXPECT_FALSE(wb_edit_insert(p, "q"));
  EXPECT_EQ(p.edit_text.size(), 4095u);
}

TEST(BrowserEditor, KeysMoveEditApplyAndCancel) {
  Fixture f;
  f.tabs.clip = "pasted\r\nline";
  wb_begin_edit(f.page, EDIT_FIELD, "hello");
  // Left on a fully selected text drops the selection and goes to its start, not one place back
  // from the end.
  EXPECT_TRUE(f.key(VK_LEFT));
  EXPECT_EQ(f.page.edit_cursor, 0);
  EXPECT_FALSE(f.page.edit_all);
  f.key(VK_END);
  // Backspace at the end makes "hell", Delete at the start then makes "ell".
  f.key(VK_BACK);
  f.key(VK_HOME);
  f.key(VK_DELETE);
  EXPECT_EQ(wb_edit_utf8(f.page), "ell");
  f.key('A', true);
  f.key('C', true);
  EXPECT_EQ(f.tabs.clip_writes, (std::vector<std::string>{"ell"}));
  // The paste replaces the selection made by Ctrl+A, and its CR LF becomes one space as in typed
  // text.
  f.key('V', true);
  EXPECT_EQ(wb_edit_utf8(f.page), "pasted line");
  EXPECT_TRUE(f.key('Q', true));  // other Ctrl keys do nothing while editing
  EXPECT_TRUE(f.key(VK_F1));
  EXPECT_EQ(wb_edit_utf8(f.page), "pasted line");
  // 7F is dropped; only the exclamation mark is added, at the cursor the paste left behind its
  // text.
  f.type("\x7f!");
  EXPECT_EQ(wb_edit_utf8(f.page), "pasted line!");
  f.key(VK_ESCAPE);
  EXPECT_EQ(f.page.edit_mode, EDIT_NONE);

  // A password's text is never copied.
  f.page.edit_secret = true;
  // Beginning an edit keeps edit_secret, so the flag can be set before it.
  wb_begin_edit(f.page, EDIT_FIELD, "");
  f.type("hunter2");
  f.key('A', true);
  f.key('C', true);
  // The one entry is the "ell" copied above.
  EXPECT_EQ(f.tabs.clip_writes.size(), 1u);

  // In a text area Enter breaks the line; Shift+Enter and Ctrl+Enter apply.
  for (bool ctrl : {false, true}) {
    // The "a" starts selected, so the first Enter replaces it and leaves a lone line break. The
    // second is pressed with Ctrl or with Shift, depending on the pass.
    wb_begin_edit(f.page, EDIT_AREA, "a");
    f.key(VK_RETURN);
    EXPECT_EQ(wb_edit_utf8(f.page), "\n");
    f.key(VK_RETURN, ctrl, !ctrl);
    EXPECT_EQ(f.page.edit_mode, EDIT_NONE);
  }

  // An address that cannot be opened beeps and stays in the editor.
  wb_begin_edit(f.page, EDIT_ADDRESS, "javascript:alert(1)");
  const int beeps = f.tabs.beeps;
  f.key(VK_RETURN);
  EXPECT_EQ(f.tabs.beeps, beeps + 1);
  EXPECT_EQ(f.page.edit_mode, EDIT_ADDRESS);
}

TEST(BrowserAnswers, ControlsOpenTheEditorOrTheOptionList) {
  Fixture f;
  // Leaves room for an earlier generation, 2, in the late answers at the end of this test.
  f.page.generation = 3;
  // The pointer is near the bottom right corner, so what opens there has to be moved to fit 80 by
  // 24 cells.
  f.tabs.pcol = 70;
  f.tabs.prow = 23;
  // The later of two options holding the current value is selected; the list is capped.
  std::string opts =
      R"({"tag":"SELECT","value":"g","options":[{"value":"r","label":"Red"},{"value":"g","label":"Green"},
    {"value":"g","label":"Green again"},{"value":"b","label":"Blue"})";
  for (int i = 0; i < 1200; i++) opts += R"(,{"value":"x","label":"x"})";
  f.answer(EVAL_ACTIVATE, 7, opts + "]}");
  EXPECT_EQ(f.page.menu_kind, MENU_OPTIONS);
  // The page sends 4 + 1200 options.
  EXPECT_EQ(f.page.menu_items.size(), 1000u);
  EXPECT_EQ(f.page.menu_selected, 2);
  EXPECT_EQ(f.page.menu_node, 7);
  EXPECT_EQ(f.page.menu_width, 36);
  // 80 columns less the width of 36 gives 44; the row likewise moves up from 23 to 20.
  EXPECT_EQ(f.page.menu_col, 44);
  EXPECT_EQ(f.page.menu_row, 20);
  f.key(VK_ESCAPE);
  EXPECT_EQ(f.page.menu_kind, MENU_CLOSED);

  f.answer(EVAL_ACTIVATE, 9, R"({"tag":"INPUT","type":"password","value":"","label":"pw"})");
  EXPECT_EQ(f.page.edit_mode, EDIT_FIELD);
  EXPECT_TRUE(f.page.edit_secret);
  EXPECT_EQ(f.page.edit_node, 9);
  EXPECT_EQ(f.page.edit_box.width, 50);
  EXPECT_EQ(f.page.edit_box.height, 4);
  // The box is pushed in from the pointer at 70, 23: 80 - 50 = 30 and 24 - 4 = 20.
  EXPECT_EQ(f.page.edit_box.col, 30);
  EXPECT_EQ(f.page.edit_box.row, 20);
  // Opening the editor also asks for the keyboard focus, so that typing reaches it.
  EXPECT_GT(f.tabs.focused, 0);
  f.key(VK_ESCAPE);
  f.answer(EVAL_ACTIVATE, 10, R"({"tag":"TEXTAREA","value":"long text"})");
  EXPECT_EQ(f.page.edit_mode, EDIT_AREA);
  EXPECT_FALSE(f.page.edit_secret);
  EXPECT_EQ(f.page.edit_box.height, 7);
  EXPECT_EQ(wb_edit_utf8(f.page), "long text");
  f.key(VK_ESCAPE);
  // A check box is pressed, not edited.
  f.answer(EVAL_ACTIVATE, 11, R"({"tag":"INPUT","type":"checkbox"})");
  EXPECT_EQ(f.page.edit_mode, EDIT_NONE);

  // An answer asked in an earlier projection of the same page still opens its control (a node
  // keeps its id); one about a page since left does nothing.
  PageRequest old;
  old.tab_id = 1;
  old.kind = EVAL_ACTIVATE;
  old.generation = 2;
  // The epoch decides whether an answer is still wanted, not the generation: with the same epoch
  // the list opens, with one less it stays closed.
  old.epoch = f.page.epoch;
  auto sel = json_parse(R"({"tag":"SELECT","options":[{"value":"v","label":"V"}]})");
  f.browser.wb_eval_done(f.page, old, &*sel);
  EXPECT_EQ(f.page.menu_kind, MENU_OPTIONS);
  wb_menu_close(f.page);
  old.epoch = f.page.epoch - 1;
  f.browser.wb_eval_done(f.page, old, &*sel);
  EXPECT_EQ(f.page.menu_kind, MENU_CLOSED);
}

TEST(BrowserAnswers, AnchorsScrollToTheirBlockOrTheirTablesFirstRow) {
  Fixture f;
  f.tabs.cols = 40;
  // Ten paragraphs carry anchors 1 to 10; two blocks of the same table carry 20 and 21.
  std::string blocks;
  for (int i = 0; i < 10; i++)
    blocks += R"({"runs":[{"text":"para )" + std::to_string(i) + R"("}],"anchor":)" + std::to_string(i + 1) + "},";
  blocks += R"({"kind":"table","table":1,"columns":[[{"text":"a"}]],"anchor":20},
               {"kind":"table","table":1,"columns":[[{"text":"b"}]],"anchor":21})";
  auto doc = json_parse(R"({"generation":1,"blocks":[)" + blocks + "]}");
  ASSERT_TRUE(doc);
  f.browser.wb_accept(f.page, *doc);
  // Set beforehand to show that following a link inside the page clears the focused link.
  f.page.focus_action = 5;
  f.answer(EVAL_ACTIVATE, 3, R"({"target":5,"tag":"A"})");
  EXPECT_EQ(f.page.focus_action, 0);
  const int para5 = f.page.scroll_row;
  EXPECT_GT(para5, 0);
  // Anchor 21 belongs to the table's second block, yet it scrolls to the same row as 20.
  EXPECT_TRUE(f.browser.wb_follow_anchor(f.page, 21));
  const int table = f.page.scroll_row;
  EXPECT_TRUE(f.browser.wb_follow_anchor(f.page, 20));
  EXPECT_EQ(f.page.scroll_row, table);
  EXPECT_GT(table, para5);
  // No block carries these numbers, so nothing is followed and false comes back.
  for (int32_t no : {0, 4001, 99}) EXPECT_FALSE(f.browser.wb_follow_anchor(f.page, no)) << no;
  // In the native view the text rows are not what the user sees, so the anchor is not followed
  // here.
  f.tabs.native = true;
  EXPECT_FALSE(f.browser.wb_follow_anchor(f.page, 5));
}

TEST(BrowserAnswers, MenuLinksCopiesAndTheInspector) {
  Fixture f;
  f.page.generation = 2;
  // The position is in pixels of 8 by 16 cells, so this is the last cell of an 80 by 24 tab. The
  // menu asks about node 4, the number an answer must carry to be used.
  f.browser.wb_context_at(f.page, 79 * 8, 23 * 16, 4, 5);
  EXPECT_EQ(labels(f.page), (std::vector<std::string>{"Copy selection", "Inspect element", "Back", "Reload"}));
  // Placed so 28 columns and 8 rows fit.
  EXPECT_EQ(f.page.menu_col, 52);
  // 80 - 28 = 52 and 24 - 8 = 16. The room is set aside at once, so the two link entries added
  // later do not move the menu.
  EXPECT_EQ(f.page.menu_row, 16);
  f.answer(EVAL_MENU_LINK, 3, R"({"href":"http://127.0.0.1:9/other"})");  // another node's answer
  EXPECT_EQ(f.page.menu_items.size(), 4u);
  // With an empty href the link entries use src, here the address of a picture.
  f.answer(EVAL_MENU_LINK, 4, R"({"href":"","src":"http://127.0.0.1:9/p.png"})");
  EXPECT_EQ(labels(f.page), (std::vector<std::string>{"Copy link location", "Open in new browser tab", "Copy selection",
                                                      "Inspect element", "Back", "Reload"}));
  EXPECT_EQ(f.page.menu_col, 52);
  f.key(VK_RETURN);
  EXPECT_EQ(f.tabs.clip_writes.back(), "http://127.0.0.1:9/p.png");
  EXPECT_EQ(f.page.menu_kind, MENU_CLOSED);

  // Open in a new tab passes the address rule: a script address opens nothing.
  for (const char* link : {"http://127.0.0.1:9/b", "javascript:alert(1)"}) {
    f.browser.wb_context_at(f.page, 0, 0, 4, 5);
    f.answer(EVAL_MENU_LINK, 4, std::string(R"({"href":")") + link + "\"}");
    // Down moves from "Copy link location" to "Open in new browser tab".
    f.key(VK_DOWN);
    f.key(VK_RETURN);
  }
  ASSERT_EQ(f.tabs.opened.size(), 1u);
  EXPECT_EQ(f.tabs.opened[0], (std::pair<uint32_t, std::string>{1, "http://127.0.0.1:9/b"}));
  // Without a node under the pointer the first entry is "Copy selection", so choosing 0 copies.
  f.browser.wb_context_at(f.page, 0, 0, 0, 0);
  f.browser.wb_menu_choose(f.page, 0);
  EXPECT_EQ(f.tabs.copies, 1);

  // Copied text: a later copy's answer wins, whatever order they come in.
  PageRequest first, second;
  first.kind = second.kind = EVAL_COPY;
  // The serial grows with each copy. The second answer arrives first; the first then has an older
  // serial and is dropped. An empty text or no answer at all must not overwrite the clipboard
  // either.
  first.copy_serial = ++f.page.copy_serial;
  second.copy_serial = ++f.page.copy_serial;
  const nlohmann::json a = "first", b = "second", empty = "";
  f.browser.wb_eval_done(f.page, second, &b);
  f.browser.wb_eval_done(f.page, first, &a);
  f.browser.wb_eval_done(f.page, second, &empty);
  f.browser.wb_eval_done(f.page, second, nullptr);
  EXPECT_EQ(f.tabs.clip_writes.back(), "second");

  // One answer fills three lists: attributes and children, computed style, and text split at its
  // line breaks. Each starts with the tag.
  f.answer(EVAL_INSPECT, 4, R"({"tag":"h1","id":4,"parent":2,"attributes":[{"name":"class","value":"big"}],
    "style":[{"name":"display","value":"block"}],"children":[{"tag":"b","text":"Hi","id":6}],
    "text":"line one\nline two"})");
  ASSERT_TRUE(f.page.inspector_open);
  EXPECT_EQ(f.page.inspect_node, 4);
  EXPECT_EQ(f.page.inspect_parent, 2);
  // Adds "#" and the node number to lines that lead to another node, so that the comparison covers
  // the number too.
  auto texts = [](const std::vector<InspectLine>& l) {
    std::vector<std::string> out;
    for (const auto& i : l) out.push_back(i.text + (i.node ? "#" + std::to_string(i.node) : ""));
    return out;
  };
  EXPECT_EQ(texts(f.page.inspect_lists[0]), (std::vector<std::string>{"<h1>", "  class = big", "  <b> Hi#6"}));
  EXPECT_EQ(texts(f.page.inspect_lists[1]), (std::vector<std::string>{"<h1>", "  display = block"}));
  EXPECT_EQ(texts(f.page.inspect_lists[2]), (std::vector<std::string>{"<h1>", "line one", "line two"}));
  // A new generation makes the inspected node out of date: the second line shown becomes the
  // notice instead of the attribute.
  f.page.generation = 3;
  EXPECT_EQ(inspector_shown(f.page)[1].text, "Page changed; inspect again to refresh this node.");
}

TEST(BrowserKeys, TheTextViewScrollsFocusesAndGoesBack) {
  Fixture f;
  f.tabs.rows = 40;
  // With 40 rows on screen, a page step is 39, which keeps one row in view, and the last position
  // is 200 - 40 = 160.
  f.page.doc_rows = 200;
  f.key(VK_NEXT);
  EXPECT_EQ(f.page.scroll_row, 39);
  f.key(VK_SPACE);
  f.key(VK_PRIOR);
  EXPECT_EQ(f.page.scroll_row, 39);
  f.key(VK_END);
  EXPECT_EQ(f.page.scroll_row, 160);
  f.key(VK_DOWN);
  EXPECT_EQ(f.page.scroll_row, 160);
  f.key(VK_HOME);
  EXPECT_EQ(f.page.scroll_row, 0);
  // Links on screen in reading order, each once; Tab wraps, Shift+Tab starts at the last.
  f.tabs.actions = {0, 5, 5, 0, 2, 0, 9, 2};
  f.key(VK_TAB, false, true);
  EXPECT_EQ(f.page.focus_action, 9);
  f.key(VK_TAB);
  EXPECT_EQ(f.page.focus_action, 5);
  f.key(VK_TAB);
  f.key(VK_TAB);
  f.key(VK_TAB);
  EXPECT_EQ(f.page.focus_action, 5);
  f.tabs.actions.clear();
  // With no links on screen Tab leaves the focus as it was.
  f.key(VK_TAB);
  EXPECT_EQ(f.page.focus_action, 5);
  // Ctrl+Tab, Alt+Backspace and Ctrl+X are not the text view's, while a plain letter is taken even
  // though it does nothing here.
  EXPECT_FALSE(f.key(VK_TAB, true));
  EXPECT_FALSE(f.key(VK_BACK, false, false, true));
  EXPECT_TRUE(f.key('X'));
  EXPECT_FALSE(f.key('X', true));
  // Ctrl+L edits the tab's address and shows the bar.
  EXPECT_TRUE(f.key('L', true));
  EXPECT_EQ(f.page.edit_mode, EDIT_ADDRESS);
  EXPECT_EQ(wb_edit_utf8(f.page), f.tabs.addr);
  EXPECT_TRUE(f.browser.nav_hover);
  f.key(VK_ESCAPE);
  // Command 0 switches to the native view and syncs the tab once.
  f.browser.browser_command(f.page, 0);
  EXPECT_TRUE(f.tabs.native);
  EXPECT_EQ(f.tabs.syncs, 1);
}

TEST(BrowserInput, KeyAndMouseEventsAsThePageTakesThem) {
  // The modifiers add up: Shift is 8 and Ctrl 2, together 10. The key name is the small letter
  // even with Shift held.
  EXPECT_EQ(wb_key_params("rawKeyDown", 'Q', devtools_modifiers(GUI_SHIFT | GUI_CTRL)),
            R"({"type":"rawKeyDown","key":"q","code":"KeyQ","windowsVirtualKeyCode":81,"nativeVirtualKeyCode":81,)"
            R"("modifiers":10})");
  EXPECT_EQ(wb_key_name('7').code, "Digit7");
  EXPECT_EQ(wb_key_name(VK_NEXT).key, "PageDown");
  EXPECT_EQ(wb_key_name(VK_F5).key, "");
  EXPECT_EQ(devtools_modifiers(GUI_ALT), 1);
  // Coordinates are written with one decimal, so 10.25 comes out as 10.2.
  EXPECT_EQ(wb_mouse_params(0, 0, 10.25, 3, 1, 2, 0),
            R"({"type":"mousePressed","x":10.2,"y":3.0,"button":"left","buttons":1,"clickCount":2,"modifiers":0})");
  EXPECT_EQ(wb_mouse_params(2, -1, 1, 1, 0, 0, 0),
            R"({"type":"mouseMoved","x":1.0,"y":1.0,"button":"none","buttons":0,"clickCount":0,"modifiers":0})");
  // A notch is 100 pixels with the sign turned round: -2 notches scroll down by 200.
  EXPECT_EQ(wb_wheel_params(1, 2, -2, 8),
            R"({"type":"mouseWheel","x":1.0,"y":2.0,"deltaX":0,"deltaY":200,"modifiers":8})");
  // Half a notch already counts as a whole one in its direction, so that a small movement is not
  // lost; only 0 gives 0.
  for (auto [delta, n] : std::vector<std::pair<int, int>>{{60, 1}, {-60, -1}, {120, 1}, {-360, -3}, {0, 0}})
    EXPECT_EQ(wheel_notches(delta), n) << delta;
}

TEST(BrowserOverlays, GeometryAndPagingAsTheMouseHitsThem) {
  // 800 pixels in cells of 8 make 100 columns and the bar fits one row; 600 pixels make 75 and it
  // needs two.
  const NavGeometry g = nav_geometry(800, 8, 18);
  EXPECT_EQ(g.C, 100);
  EXPECT_EQ(g.E, 81);
  EXPECT_EQ(g.rows, 1);
  EXPECT_EQ(g.G, 63);
  const NavGeometry two = nav_geometry(600, 8, 10);
  EXPECT_EQ(two.rows, 2);
  EXPECT_EQ(two.G, 70);
  EXPECT_EQ(two.start, 1);

  BrowserPage p;
  // The same window as the first geometry above, so the columns expected of the bar go with it.
  const OverlayView v{100, 30, 800, 8, 18, false, "http://127.0.0.1:9/"};
  // Finds the first text drawn with exactly these words and gives its column and colour; column -1
  // means it is not drawn.
  auto at = [](const OverlayList& l, std::string_view text) {
    for (const auto& d : l)
      if (d.kind == OverlayDraw::Text && d.text == text) return std::make_pair(d.col, d.colour);
    return std::make_pair(-1, OverlayColour::Foreground);
  };
  OverlayList nav = browser_nav_overlay(p, v);
  EXPECT_EQ(at(nav, "[×]").first, 67);
  EXPECT_EQ(at(nav, "[Go]").first, 63);
  EXPECT_EQ(at(nav, "[←]").second, OverlayColour::Line);  // no history yet
  EXPECT_EQ(at(nav, "[ Mono ]").first, 73);
  EXPECT_EQ(at(nav, "http://127.0.0.1:9/").first, 6);

  // A menu 20 rows above the tab's bottom shows pages of 10; 5 rows above, pages of 3.
  EXPECT_EQ(menu_page_size(30, 10), 10);
  EXPECT_EQ(menu_page_size(30, 25), 3);
  for (int i = 0; i < 30; i++) p.menu_items.push_back({"item " + std::to_string(i), {}, 0});
  p.menu_kind = MENU_OPTIONS;
  p.menu_row = 10;
  p.menu_width = 20;
  // Item 12 with 10 items to a page lies on the second page, so items 10 to 19 are drawn and their
  // neighbours 9 and 20 are not.
  p.menu_selected = 12;
  OverlayList menu = browser_draw_overlay(p, v);
  EXPECT_EQ(at(menu, "item 9").first, -1);
  EXPECT_EQ(at(menu, "item 10").first, 1);
  EXPECT_EQ(at(menu, "item 12").second, OverlayColour::Accent);
  EXPECT_NE(at(menu, "item 19").first, -1);
  EXPECT_EQ(at(menu, "item 20").first, -1);
}

TEST(BrowserOverlays, TheEditorScrollsAndHidesSecrets) {
  BrowserPage p;
  wb_begin_edit(p, EDIT_ADDRESS, std::string(30, 'a'));
  // The layout call also stores the scroll position in the page. In 20 columns the 30 characters
  // scroll by 12, which puts the caret at 30 - 12 = 18.
  EditorLayout l = wb_editor_layout(p, 20, 1);
  EXPECT_EQ(p.edit_scroll, 12);
  EXPECT_EQ(l.caret_col, 18);
  EXPECT_TRUE(l.all);
  p.edit_secret = true;
  wb_begin_edit(p, EDIT_FIELD, "hunter2");
  l = wb_editor_layout(p, 20, 2);
  ASSERT_EQ(l.glyphs.size(), 7u);
  // The layout itself holds bullets, so whatever draws it never sees the password's characters.
  for (const auto& gl : l.glyphs) EXPECT_EQ(gl.cp, 0x2022u);
  EXPECT_EQ(l.caret_col, 7);
  // A box of several rows wraps and keeps the cursor's line in view.
  p.edit_secret = false;
  wb_begin_edit(p, EDIT_AREA, "abcdefghij\nk");
  // In 4 columns the text wraps to "abcd", "efgh", "ij" and "k". The cursor is on the fourth line,
  // so two are scrolled off and it shows on the second row, behind the k.
  l = wb_editor_layout(p, 4, 2);
  EXPECT_EQ(p.edit_scroll, 2);
  EXPECT_EQ(l.caret_row, 1);
  EXPECT_EQ(l.caret_col, 1);
}

TEST(BrowserPointer, PressesOnTheOverlaysHitWhatTheyDraw) {
  Fixture f;
  f.tabs.cols = 100;
  f.tabs.rows = 30;
  PointerView v;
  v.window_width = 800;
  v.caption_cols = 18;
  // Turns a cell into a pixel inside it; the offsets 3 and 5 keep clear of the cell's edges.
  auto px = [](int col, int row) { return std::make_pair(col * 8 + 3, row * 16 + 5); };
  // Returns whether the press was the browser's, like ui_mouse.
  auto press = [&](int col, int row) {
    auto [x, y] = px(col, row);
    return f.browser.ui_mouse(f.page, v, x, y);
  };
  // The address bar: shown over its row, an I-beam on the field, a hand on the buttons.
  auto [ax, ay] = px(20, 0);
  f.browser.nav_hover_at(f.page, v, ax, ay);
  EXPECT_TRUE(f.browser.nav_hover);
  EXPECT_EQ(f.browser.ui_move(f.page, v, ax, ay), POINTER_IBEAM);
  EXPECT_EQ(f.browser.ui_move(f.page, v, px(63, 0).first, 5), POINTER_HAND);
  // Columns 67 and 75 fall on "[×]" and "[ Mono ]" as the overlay test finds them at 67 and 73.
  EXPECT_TRUE(press(67, 0));
  EXPECT_EQ(f.tabs.closed, 1);
  EXPECT_TRUE(press(70, 0));
  EXPECT_EQ(f.tabs.welcomes, 1);
  EXPECT_TRUE(press(75, 0));
  EXPECT_TRUE(f.tabs.native);
  EXPECT_TRUE(press(20, 0));
  EXPECT_EQ(f.page.edit_mode, EDIT_ADDRESS);
  EXPECT_TRUE(press(9, 0));  // the cursor goes where the field was pressed
  // The address starts at column 6, so a press at column 9 puts the cursor at 9 - 6 = 3.
  EXPECT_EQ(f.page.edit_cursor, 3);
  EXPECT_FALSE(f.page.edit_all);
  // A press below the bar ends the editing and is not the browser's.
  EXPECT_FALSE(press(20, 10));
  EXPECT_EQ(f.page.edit_mode, EDIT_NONE);
  f.browser.nav_hover_at(f.page, v, px(20, 10).first, px(20, 10).second);
  EXPECT_FALSE(f.browser.nav_hover);
  // The press at column 75 had switched the native view on; the parts below are about the text
  // view.
  f.tabs.native = false;

  // The menu: a row chooses its item, a press elsewhere closes it.
  f.browser.wb_context_at(f.page, 10 * 8, 5 * 16, 0, 0);
  EXPECT_TRUE(f.browser.ui_contains(f.page, v, 0));
  EXPECT_EQ(f.browser.ui_move(f.page, v, px(12, 7).first, px(12, 7).second), POINTER_ARROW);
  EXPECT_EQ(f.page.menu_selected, 1);
  // A press that closes the menu is used up, unlike one outside the editor, which ends the editing
  // and is passed on.
  EXPECT_TRUE(press(60, 20));
  EXPECT_EQ(f.page.menu_kind, MENU_CLOSED);
  f.browser.wb_context_at(f.page, 10 * 8, 5 * 16, 0, 0);
  EXPECT_TRUE(press(12, 6));  // "Copy selection"
  EXPECT_EQ(f.tabs.copies, 1);

  // The inspector's header picks its tabs and closes it; the wheel scrolls its lines.
  f.page.view_rows = 20;
  f.page.inspector_open = true;
  // The lines go into list 1, the tab that the press on the header selects next.
  for (int i = 0; i < 30; i++) f.page.inspect_lists[1].push_back({"line", 0});
  EXPECT_TRUE(press(20, 20));
  EXPECT_EQ(f.page.inspect_tab, 1);
  EXPECT_TRUE(f.browser.ui_scroll(f.page, v, px(0, 25).second, 100));
  // Nine rows are left below the header, so 30 lines scroll at most 30 - 9 = 21, however large the
  // step.
  EXPECT_EQ(f.page.inspect_scroll, 21);
  EXPECT_FALSE(f.browser.ui_scroll(f.page, v, px(0, 5).second, 1));
  EXPECT_TRUE(press(98, 20));
  EXPECT_FALSE(f.page.inspector_open);

  // The editor box: "[OK]" applies, a press outside it ends the editing.
  f.page.edit_box = {10, 10, 30, 4};
  wb_begin_edit(f.page, EDIT_FIELD, "abc");
  EXPECT_EQ(f.browser.ui_move(f.page, v, px(15, 11).first, px(15, 11).second), POINTER_IBEAM);
  EXPECT_TRUE(press(12, 11));
  // The text starts at column 11, inside the frame at 10, so column 12 is behind the first
  // character.
  EXPECT_EQ(f.page.edit_cursor, 1);
  EXPECT_FALSE(press(5, 5));
  EXPECT_EQ(f.page.edit_mode, EDIT_NONE);

  // A link under the pointer shows the hand; outside the page's rows there is none.
  f.tabs.actions.assign(100 * 30, 0);
  f.tabs.actions[3 * 100 + 4] = 7;
  EXPECT_EQ(f.browser.hover_link(f.page, v, px(4, 3).first, px(4, 3).second), 7);
  EXPECT_EQ(f.browser.ui_move(f.page, v, px(4, 3).first, px(4, 3).second), POINTER_HAND);
  EXPECT_EQ(f.browser.hover_link(f.page, v, px(5, 3).first, px(5, 3).second), 0);
  // With three rows left to the page, row 3 is outside it and its link no longer counts.
  f.page.view_rows = 3;
  EXPECT_EQ(f.browser.hover_link(f.page, v, px(4, 3).first, px(4, 3).second), 0);
}

TEST(BrowserState, TheTestStateNeverHoldsAPassword) {
  Fixture f;
  f.page.edit_secret = true;
  wb_begin_edit(f.page, EDIT_FIELD, "");
  // The line feed ends this edit, so a second one is begun to have a password in the editor when
  // the state is taken.
  f.browser.browser_text(f.page, "hun\x01ter2\n");  // the line feed applies it as Enter would
  EXPECT_EQ(f.page.edit_mode, EDIT_NONE);
  wb_begin_edit(f.page, EDIT_FIELD, "");
  f.browser.browser_text(f.page, "hunter2");
  nlohmann::json st = nlohmann::json::object();
  browser_state_members(f.page, true, st);
  // One bullet per character: the length and the cursor can be checked without the text.
  EXPECT_EQ(st["edit"]["text"], "\u2022\u2022\u2022\u2022\u2022\u2022\u2022");
  EXPECT_EQ(st["edit"]["cursor"], 7);
  EXPECT_EQ(st["nav"], true);
  // Searches the whole state, so the password cannot turn up under another member either.
  EXPECT_EQ(st.dump().find("hunter"), std::string::npos);
  // The limit also holds for text added in one go to what is already there.
  f.browser.browser_text(f.page, std::string(5000, 'x'));
  EXPECT_EQ(f.page.edit_text.size(), 4095u);
}

TEST(BrowserAnswers, TheInspectorTakesItsRowsFromThePageAndANavigationEndsFieldEditing) {
  Fixture f;
  f.page.page_ready = true;
  f.page.inspector_open = true;
  // The inspector takes 13 of 40 rows and 5 of 12; the page's height in pixels is the rest times
  // 16.
  for (auto [rows, shown] : std::vector<std::pair<int, int>>{{40, 27}, {12, 7}}) {
    f.tabs.rows = rows;
    f.browser.wb_viewport(f.page);
    EXPECT_EQ(f.page.viewport_height, shown * 16) << rows;
  }
  f.page.page_ready = false;
  f.page.inspect_lists[0].push_back({"<p>", 0});
  f.page.edit_box = {0, 0, 20, 4};
  // A field belongs to the page that is going away, so its editor closes; the address belongs to
  // the tab and stays. The menu and the inspected lines go in both cases.
  for (int mode : {EDIT_FIELD, EDIT_ADDRESS}) {
    wb_begin_edit(f.page, mode, "x");
    f.browser.wb_context_at(f.page, 0, 0, 0, 0);
    f.browser.wb_simple_notify(f.page, "navigation");
    EXPECT_EQ(f.page.edit_mode, mode == EDIT_ADDRESS ? EDIT_ADDRESS : EDIT_NONE);
    EXPECT_EQ(f.page.menu_kind, MENU_CLOSED);
    EXPECT_TRUE(f.page.inspect_lists[0].empty());
  }
}

}  // namespace
