// The client's state on its own: the sidebar built from sessions, people, mail and events, the
// keys that move through it, the frame drawn from it, the time texts and tui.json. The back end
// is a real one that these tests never call.
#include <gtest/gtest.h>

#include <filesystem>

#include "app.h"
#include "tuiworld_test.h"
#include "base/files.h"
#include "core/client.h"
#include "screen/termgrid.h"

namespace vxm {
namespace {

using namespace std::chrono_literals;
using wall = std::chrono::system_clock;

// Builds a session with just the fields the tree reads. Turns is 1 so the row counts as a used
// chat; the session made further down with only an id, and so no turns, title or time, gets no
// row.
tuiSession sess(std::string id, std::string title, double last, std::string parent = "", std::string name = "") {
  tuiSession s;
  s.ID = std::move(id);
  s.Title = std::move(title);
  s.Last = last;
  s.Parent = std::move(parent);
  s.Name = std::move(name);
  s.Turns = 1;
  return s;
}

TEST(TuiSidebar, TreesSectionsAndWhatIsLeftOut) {
  tuiWorld w;
  auto& a = *w.app;
  // The list is out of order on purpose. Siblings come out newest first by Last, so under alpha
  // (30) stand beta (20), gamma (10) and helper (3), while delta (25) stays below its parent beta.
  // "agent:helper" has a parent and shows as "helper"; "agent:lost" has neither parent nor title
  // and is dropped, although its 40 is the newest time of all.
  a.sessions = {sess("c", "gamma", 10, "a"), sess("a", "alpha", 30), sess("b", "beta", 20, "a"),
                sess("d", "delta", 25, "b"), sess("p", "pinned one", 5, "", ""), sess("o", "old", 1),
                sess("k", "kid of old", 2, "o"), sess("x", "", 40, "", "agent:lost"),
                sess("y", "", 3, "a", "agent:helper"),
                // loops of parents: neither has a top, both are listed
                sess("l1", "loop one", 7, "l2"), sess("l2", "loop two", 6, "l1")};
  tuiSession empty;
  empty.ID = "e";
  a.sessions.push_back(empty);
  // Only "p" ends up under PINNED. "b" is pinned too but has a parent, so it keeps its place in
  // alpha's tree.
  a.prefs.Pins = {"p", "b"};
  a.prefs.Archived = {"o"};
  a.buildSide();
  // The checks after this one go by position in this list: row 4 is alpha and row 11 is ARCHIVED.
  // A label added or removed above them shifts both.
  EXPECT_EQ(w.labels(), (std::vector<std::string>{
                            "PINNED",
                            "  pinned one",
                            "CHATS",
                            "  New chat",
                            "  alpha",
                            "  ├─ beta",
                            "  │  └─ delta",
                            "  ├─ gamma",
                            "  └─ helper",
                            "  loop one",
                            "  loop two",
                            "ARCHIVED",
                            "CALENDAR",
                            "  This month",
                            "  Settings",
                            "  Quit",
                        }));
  // The heading of the folded archive counts its top-level sessions only.
  EXPECT_EQ(a.rows[11].right, "1");
  EXPECT_TRUE(a.rows[11].folded);
  EXPECT_EQ(a.rows[4].glyph, "▾");
  // Counts direct children only: beta, gamma and helper. Delta is a grandchild and is not in the
  // number, which is also the one the folded row shows as "+3".
  EXPECT_EQ(a.rows[4].kids, 3);
  EXPECT_TRUE(a.rows[4].strong);
  // Nothing selected before: New chat.
  EXPECT_EQ(a.rows[a.sideSel].kind, sideNew);

  // A session fold is a preference; the selection stays on its row by key.
  a.moveSide(+1);
  // One step down from New chat (row 3) lands on alpha (row 4).
  EXPECT_EQ(a.rows[a.sideSel].id, "a");
  a.toggleFold("a");
  EXPECT_EQ(a.prefs.Collapsed, (std::vector<std::string>{"a"}));
  EXPECT_EQ(a.rows[a.sideSel].id, "a");
  EXPECT_EQ(a.rows[a.sideSel].glyph, "▸");
  // Folding took out rows 5 to 8, the whole subtree with delta in it, so the first loop session
  // moves up to index 5.
  EXPECT_EQ(w.labels()[5], "  loop one");
  EXPECT_EQ(w.labels()[4], "  alpha +3");
  // A row that vanished with its section leaves the selection on New chat, or on the first
  // row when CHATS is folded too.
  a.sideFold["archived"] = false;
  a.buildSide();
  // The row is looked up by id because its index depends on everything listed above the archive.
  for (size_t i = 0; i < a.rows.size(); i++)
    if (a.rows[i].id == "o") a.sideSel = static_cast<int64_t>(i);
  ASSERT_EQ(a.rows[a.sideSel].id, "o");
  a.sideFold["archived"] = true;
  a.buildSide();
  EXPECT_EQ(a.rows[a.sideSel].kind, sideNew);
}

TEST(TuiSidebar, PeopleMailAndEvents) {
  tuiWorld w;
  auto& a = *w.app;
  // The handle is made from the id so that a person without a name still has something to show:
  // "2" appears as "h2".
  auto person = [](std::string id, std::string name, bool on, bool active, bool waiting) {
    tuiPerson p;
    p.ID = id;
    p.Name = name;
    p.Handle = "h" + id;
    p.Online = on;
    p.Active = active;
    p.Waiting = waiting;
    return p;
  };
  // Ada and Cy are online, which gives the "2 on" of the heading. Ada and "2" are active and not
  // waiting, so only these two are listed at first; Cy (not active) and Wu (waiting) appear once
  // peopleAll is set.
  a.people = {person("1", "Ada", true, true, false), person("2", "", false, true, false),
              person("3", "Cy", true, false, false), person("4", "Wu", false, true, true)};
  a.mailOn = true;
  // Six threads against a list that shows five. The first two are unread, and the second has an
  // empty subject to bring out the "(no subject)" label.
  for (int i = 0; i < 6; i++) {
    tuiMailThread t;
    t.ID = "t" + std::to_string(i);
    t.Subject = i == 1 ? "" : "s" + std::to_string(i);
    t.Unread = i < 2;
    t.At = 1'700'000'000 - 120;
    a.inbox.push_back(t);
  }
  time_t now = 1'700'000'000;
  for (int i = 0; i < 7; i++) {
    tuiCalEvent e;
    e.Key = "e" + std::to_string(i);
    e.Title = "ev" + std::to_string(i);
    // Starts run backwards: ev6 begins at now and ev0 six hours later. Input order therefore
    // cannot pass for sorted order, and ev0 is the one the limit of six leaves out.
    e.Start = now + (6 - i) * 3600;
    a.cal.push_back(e);
  }
  a.buildSide();
  auto l = w.labels();
  // Takes l by reference, so it searches the new labels once l is assigned again below. A label
  // that is not found gives l.size(), which is why the result is checked before it indexes rows.
  auto at = [&](const std::string& s) { return std::find(l.begin(), l.end(), s) - l.begin(); };
  size_t people = static_cast<size_t>(at("PEOPLE"));
  ASSERT_LT(people, l.size());
  EXPECT_EQ(a.rows[people].right, "2 on");
  EXPECT_EQ(a.rows[people + 1].label, "Ada");
  EXPECT_EQ(a.rows[people + 1].glyph, "●");
  EXPECT_EQ(a.rows[people + 2].label, "h2");
  EXPECT_TRUE(a.rows[people + 2].faint);
  EXPECT_EQ(a.rows[people + 3].kind, sideMore);
  // Everybody, the waiting one dim and not selectable; "[...]" stays.
  a.peopleAll = true;
  a.buildSide();
  EXPECT_EQ(a.rows[people + 4].label, "Wu");
  EXPECT_FALSE(a.rows[people + 4].selectOK);
  EXPECT_EQ(a.rows[people + 5].kind, sideMore);

  // The longer people list pushed the later sections down, so labels and positions have to be read
  // again.
  l = w.labels();
  size_t mail = static_cast<size_t>(at("MAIL"));
  EXPECT_EQ(a.rows[mail].right, "2");
  EXPECT_EQ(a.rows[mail + 1].label, "Inbox");
  EXPECT_EQ(a.rows[mail + 3].label, "(no subject)");
  EXPECT_EQ(a.rows[mail + 2].right, "2m");
  EXPECT_TRUE(a.rows[mail + 2].strong);
  EXPECT_EQ(a.rows[mail + 7].label, "CALENDAR");  // five threads only
  // From the heading on: "This month" at +1, ev6 to ev1 at +2 to +7, Settings at +8.
  size_t cal = mail + 7;
  EXPECT_EQ(a.rows[cal + 2].label, "ev6");       // earliest first
  EXPECT_EQ(a.rows[cal + 8].label, "Settings");  // six events only
}

TEST(TuiSidebar, LoadErrorOnlyWithoutSessions) {
  tuiWorld w;
  auto& a = *w.app;
  a.loadErr = "your box is asleep";
  a.buildSide();
  // Rows 0 and 1 are CHATS and New chat, so the note stands where the first session would.
  EXPECT_EQ(a.rows[2].kind, sideNote);
  EXPECT_FALSE(a.rows[2].selectOK);
  a.moveSide(+1);
  EXPECT_EQ(a.rows[a.sideSel].kind, sideHeader);  // CALENDAR, past the note
  // loadErr is still set here; having one session is enough to keep the note away.
  a.sessions = {sess("a", "alpha", 3)};
  a.buildSide();
  for (const auto& r : a.rows) EXPECT_NE(r.kind, sideNote);
}

TEST(TuiTimes, AgoAndEventTexts) {
  auto now = wall::from_time_t(1'700'000'000);
  struct {
    // Seconds before now; a negative number lies in the future and reads "now".
    double back;
    const char* want;
  } cases[] = {{59, "now"},    {60, "1m"},    {3599, "59m"},  {3600, "1h"},
               {86399, "23h"}, {86400, "1d"}, {604799, "6d"}, {-30, "now"}};
  for (const auto& c : cases) EXPECT_EQ(ago(now, 1'700'000'000 - c.back), c.want) << c.back;
  EXPECT_EQ(ago(now, 0), "");
  // A full week back switches from a day count to a date. Which date depends on the local time
  // zone, so only the length is checked.
  EXPECT_EQ(ago(now, 1'700'000'000 - 604800).size() >= 5, true);  // "Nov 7" style

  tuiCalEvent allDay;
  allDay.AllDay = true;
  std::time_t t = wall::to_time_t(now);
  std::tm tm{};
  // The date is made in local time, so it is the same day eventWhen calls today in whatever zone
  // this runs.
  localtime_r(&t, &tm);
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
  allDay.Date = date;
  EXPECT_EQ(eventWhen(now, allDay), "today");
  tuiCalEvent timed;
  timed.Start = 1'700'000'000 + 2 * 86400;
  std::string when = eventWhen(now, timed);
  // Three letters of weekday, a space and five characters of time make 9. The exact text would
  // depend on the time zone.
  EXPECT_EQ(when.size(), 9u) << when;  // "Sat 22:13"
  EXPECT_EQ(when[3], ' ');
}

TEST(TuiDraw, WidthsAndTheEmptyPane) {
  struct {
    int w;
    // Expected sidebar width. The cases fit a quarter of the screen held between 24 and 34: 60
    // columns give 15, raised to 24; 100 give 25; 200 give 50, cut to 34. Below 60 columns there
    // is no sidebar.
    int sw;
  } cases[] = {{59, 0}, {60, 24}, {100, 25}, {136, 34}, {200, 34}};
  for (const auto& c : cases) {
    tuiWorld w(c.w, 24);
    w.app->buildSide();
    std::string text = w.screen();
    EXPECT_EQ(w.app->sw, c.sw) << c.w;
    EXPECT_NE(text.find("No tab open."), std::string::npos) << text;
    EXPECT_EQ(text.find("vexmoor") != std::string::npos, c.sw > 0) << text;
    EXPECT_EQ(text.find("CHATS") != std::string::npos, c.sw > 0) << text;
  }
  tuiWorld w(100, 30);
  w.app->account = "ada";
  w.app->buildSide();
  std::string text = w.screen();
  EXPECT_NE(text.find(" vexmoor · ada"), std::string::npos) << text;
  EXPECT_NE(text.find("sidebar"), std::string::npos);
  EXPECT_NE(text.find("Tab next  frost"), std::string::npos) << text;
  // A status message is kept beside the word; a narrow line drops the hint first.
  w.app->say("Ctrl-C again to quit");
  text = w.screen();
  EXPECT_NE(text.find("sidebar  Ctrl-C again to quit"), std::string::npos) << text;
  tuiWorld narrow(40, 10);
  narrow.app->say("Ctrl-C again to quit");
  text = narrow.screen();
  EXPECT_NE(text.find("Ctrl-C again to quit"), std::string::npos) << text;
  EXPECT_EQ(text.find("Tab next"), std::string::npos) << text;
}

TEST(TuiDraw, NothingChangedIsTheEmptyFrame) {
  tuiWorld w(80, 24);
  w.app->buildSide();
  // Takes the first full frame, so that the render after it has nothing new to send.
  w.screen();
  w.app->render();
  std::string out;
  w.app->scr.flush(out);
  // What flush writes around a frame in which no cell differs.
  EXPECT_EQ(out.size(), 26u);
  // Monochrome: no colour at all, only attributes.
  tuiWorld mono(80, 24, colorNone);
  mono.app->buildSide();
  mono.app->render();
  out.clear();
  mono.app->scr.flush(out);
  // 38 and 48 are the terminal codes that set an extended foreground and background colour.
  EXPECT_EQ(out.find(";38;"), std::string::npos);
  EXPECT_EQ(out.find(";48;"), std::string::npos);
}

TEST(TuiKeys, QuitGuardFocusAndAnswers) {
  tuiWorld w;
  auto& a = *w.app;
  a.buildSide();
  // The first Ctrl-C only arms the guard and says so in the status; the second one in a row quits.
  a.key(tKey{keyCtrlC});
  EXPECT_FALSE(a.quit);
  EXPECT_EQ(a.status, "Ctrl-C again to quit");
  a.key(tKey{keyCtrlC});
  EXPECT_TRUE(a.quit);

  // Without tabs the cycle is the sidebar and the tab bar, the new-chat button lit.
  a.quit = false;
  a.key(tKey{keyTab});
  EXPECT_EQ(a.focus, focusTabs);
  EXPECT_EQ(a.tabSel, 0);
  a.key(tKey{keyTab});
  EXPECT_EQ(a.focus, focusSide);

  // The terminal's answers: a light background repaints under "system" only.
  tColor dark = a.pal.bg;
  // The terminal's reply to a query for its background colour, here white. It clears termDark and
  // swaps the palette.
  a.key(tKey{keyReply, 0, "11;rgb:ffff/ffff/ffff"});
  EXPECT_FALSE(a.termDark);
  EXPECT_NE(a.pal.bg, dark);
  // An unreadable answer keeps the last good one instead of falling back to dark.
  a.key(tKey{keyReply, 0, "11;not a colour"});
  EXPECT_FALSE(a.termDark);
  // An explicit scheme wins over the terminal: the dark palette returns while termDark is still
  // false.
  a.applyTheme(themeValue{"frost", "dark", "", 0, {}});
  EXPECT_EQ(a.pal.bg, dark);
  a.key(tKey{keyReply, 0, "11;rgb:0000/0000/0000"});
  EXPECT_TRUE(a.termDark);
  EXPECT_FALSE(a.zudireve);
  a.key(tKey{keyReply, 0, "7710;v=1;caps=gfx"});
  EXPECT_TRUE(a.zudireve);
  // An empty theme id changes nothing, whatever the scheme.
  a.applyTheme(themeValue{"", "light", "", 0, {}});
  EXPECT_EQ(a.scheme, "dark");

  // Space on a heading folds the section (in memory only); Left on an open one folds it too.
  a.sideSel = 0;  // CHATS
  a.key(tKey{keyRune, ' '});
  EXPECT_TRUE(a.rows[0].folded);
  a.key(tKey{keyRight});
  EXPECT_FALSE(a.rows[0].folded);
  a.key(tKey{keyLeft});
  EXPECT_TRUE(a.rows[0].folded);
  // Section folds live in sideFold; prefs.Collapsed holds session folds only and must stay
  // untouched here.
  EXPECT_TRUE(a.prefs.Collapsed.empty());
  // The Quit row quits.
  a.key(tKey{keyEnd});
  EXPECT_EQ(a.rows[a.sideSel].kind, sideQuit);
  a.key(tKey{keyEnter});
  EXPECT_TRUE(a.quit);
}

TEST(TuiKeys, LeftJumpsToTheParentThenFolds) {
  tuiWorld w;
  auto& a = *w.app;
  a.sessions = {sess("a", "alpha", 30), sess("b", "beta", 20, "a")};
  a.buildSide();
  a.moveSide(+1);
  a.moveSide(+1);
  ASSERT_EQ(a.rows[a.sideSel].id, "b");
  // Left on a row without children selects its parent; the same key on the open parent then folds
  // it, so one key walks up and closes the tree.
  a.key(tKey{keyLeft});
  EXPECT_EQ(a.rows[a.sideSel].id, "a");
  a.key(tKey{keyLeft});
  EXPECT_EQ(a.prefs.Collapsed, (std::vector<std::string>{"a"}));
  a.key(tKey{keyLeft});
  EXPECT_EQ(a.rows[a.sideSel].id, "a");  // nothing more: it has no parent
}

TEST(TuiStatus, TickClearsAnOldMessageAndSpinsWhileBusy) {
  tuiWorld w;
  auto& a = *w.app;
  a.say("hello");
  EXPECT_FALSE(a.tick());
  // Moves the message's time stamp back instead of sleeping. tick returns true when something on
  // screen changed, here because the message ran out.
  a.statusAt -= 7s;
  EXPECT_TRUE(a.tick());
  EXPECT_TRUE(a.status.empty());
  EXPECT_FALSE(a.tick());
  a.sessions = {sess("a", "alpha", 1)};
  a.sessions[0].State = "busy";
  // While a session is busy the spinner moves, so tick asks for a redraw. The count of 1 also
  // shows that the earlier ticks did not advance it.
  EXPECT_TRUE(a.tick());
  EXPECT_EQ(a.spin, 1);
}

TEST(TuiTitle, ControlsDroppedAndCut) {
  tuiWorld w;
  EXPECT_EQ(w.app->termTitle(), "vexmoor");
  // The title holds ESC, BEL and U+0085, a control character that takes two bytes in UTF-8. All
  // three go and the printable "]0;x" stays; left in, they could end or start a terminal sequence.
  w.app->tabs.push_back(tuiTab{tabChat, "a", "\x1b]0;x\x07\xc2\x85"});
  w.app->cur = 0;
  EXPECT_EQ(w.app->termTitle(), "]0;x");
  w.app->tabs[0].title = "\x01\x02";
  // A title made only of controls comes out empty; it does not fall back to the program's name.
  EXPECT_EQ(w.app->termTitle(), "");
  w.app->tabs[0].title = std::string(70, 'a');
  // 59 characters and the ellipsis make 60 in all.
  EXPECT_EQ(w.app->termTitle(), std::string(59, 'a') + "…");
}

TEST(TuiConfig, PathLoadAndSave) {
  // Stands in for the process environment. The map is copied into the returned function, and an
  // unset name reads as the empty string.
  auto env = [](std::map<std::string, std::string> m) {
    return [m](const char* n) {
      auto it = m.find(n);
      return it == m.end() ? std::string() : it->second;
    };
  };
  // The order of choice is VXM_TUI_CONFIG, then XDG_CONFIG_HOME, then HOME; with none of them the
  // path is empty.
  EXPECT_EQ(tuiConfigPath(env({{"VXM_TUI_CONFIG", "/x/t.json"}, {"HOME", "/h"}})), "/x/t.json");
  EXPECT_EQ(tuiConfigPath(env({{"XDG_CONFIG_HOME", "/c"}, {"HOME", "/h"}})), "/c/vexmoor/tui.json");
  EXPECT_EQ(tuiConfigPath(env({{"HOME", "/h"}})), "/h/.config/vexmoor/tui.json");
  EXPECT_EQ(tuiConfigPath(env({})), "");

  std::string dir = std::filesystem::temp_directory_path() / ("tui-config-" + std::to_string(::getpid()));
  std::string path = dir + "/deeper/tui.json";
  struct {
    const char* text;
    tuiConfig want;
  } cases[] = {
      {R"({"mouse":true})", {.Mouse = true}},
      {"not json", {}},
      {R"({"sidebar":"no","expand_tools":true,"other":1})", {.ExpandTools = true}},
  };
  // A file that is not JSON leaves every default. A value of the wrong type or an unknown key is
  // passed over alone, and the rest of the file still counts.
  for (const auto& c : cases) {
    std::filesystem::create_directories(dir + "/deeper");
    ASSERT_FALSE(base::writeFileAtomic(path, c.text, 0600));
    tuiConfig got;
    loadTUIConfig(path, got);
    EXPECT_EQ(got, c.want) << c.text;
  }
  // With the directories gone, saveTUIConfig has to create them itself, which the permission check
  // on "deeper" relies on.
  std::filesystem::remove_all(dir);
  tuiConfig cfg;
  cfg.Sidebar = false;
  saveTUIConfig(path, cfg);
  auto text = base::readFile(path);
  ASSERT_TRUE(text);
  // The text is compared byte for byte: all five settings in a fixed order, those at their default
  // included, and a newline at the end.
  EXPECT_EQ(*text,
            "{\n  \"frames\": true,\n  \"mouse\": false,\n  \"expand_tools\": false,\n  \"show_archived\": false,\n"
            "  \"sidebar\": false\n}\n");
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(std::filesystem::status(dir + "/deeper").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vxm
