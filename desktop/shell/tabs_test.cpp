// The tab strip's rules without a display: the tab chosen on close, the commands and their
// reach while signed out, the address rules, the strip state, the settings file, the agent
// session tabs and the inline view's layout requests, the model's export and import, and the
// caption band's hit rules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "accounts.h"
#include "chatpage.h"
#include "chrome.h"
#include "deskjson.h"
#include "inline.h"
#include "nav.h"
#include "panes.h"
#include "rec.h"
#include "platgtk/plat.h"
#include "strip.h"
#include "tabs.h"

namespace {

constexpr const char* kBase = "https://svc.example";

// A file that can't be opened gives an empty string, so a missing settings file shows up as a
// failed comparison.
std::string read_all(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The data folder is the test program's scratch folder (VEXMOOR_DESK_DIR, set once at start).
class Tabs : public ::testing::Test {
 protected:
  std::string dir;
  // Order matters: the old settings file goes first, then the model is reset, and only then is the
  // chat tab added. Being the first tab after the reset it gets id 1, which the tests use as a
  // literal, and tabs made later count up from 2.
  void SetUp() override {
    desk_login().base = kBase;
    dir = desk_data_dir();
    plat_mkdirs(dir.c_str());
    plat_delete_file((dir + "/chrome-tabs.json").c_str());
    desk_tabs_reset();
    std::lock_guard<std::mutex> l(tabs_model().mu);
    tabs_model().active = tab_append(TAB_CHAT, "Conversations");
    // The model starts at -1, neither signed in nor out, so the tests set the signed-in state
    // themselves.
    tabs_model().signed_in = 1;
  }
  // The model and the settings file are shared by the whole test program, so both are cleared
  // again for whatever test runs next.
  void TearDown() override {
    plat_delete_file((dir + "/chrome-tabs.json").c_str());
    desk_tabs_reset();
  }
  // Appends tabs of these kinds; their ids.
  std::vector<int> add(std::initializer_list<int> kinds) {
    std::vector<int> ids;
    // Appending doesn't select: the active tab stays as it was until a test calls select_tab_ui.
    std::lock_guard<std::mutex> l(tabs_model().mu);
    for (int k : kinds) ids.push_back(tab_append(k, "t"));
    return ids;
  }
  // Returns a copy of the ids in strip order, so callers compare without the lock. order().back()
  // is the tab appended last.
  std::vector<int> order() {
    std::lock_guard<std::mutex> l(tabs_model().mu);
    std::vector<int> ids;
    for (int i = 0; i < tabs_model().ntab; i++) ids.push_back(tabs_model().tabs[i].id);
    return ids;
  }
  int active() {
    std::lock_guard<std::mutex> l(tabs_model().mu);
    return tabs_model().active;
  }
  int count_kind(int kind) {
    std::lock_guard<std::mutex> l(tabs_model().mu);
    int n = 0;
    for (int i = 0; i < tabs_model().ntab; i++) n += tabs_model().tabs[i].kind == kind;
    return n;
  }
};

// Calls the choice function on a plain array, apart from the live model, so each row depends only
// on its own four numbers.
TEST_F(Tabs, CloseChoiceTable) {
  // Tabs 1..4 (ids as made); index of the closed tab, the previously active id, the choice.
  struct Case {
    int n, index, prev, want;
  } cases[] = {
      {4, 2, 2, 2},  // the tab active before is still there: back to it
      {4, 2, 3, 2},  // the one before is the closed tab itself: its left neighbour
      {4, 2, 9, 2},  // the one before is gone: its left neighbour
      {4, 0, 0, 2},  // the first tab: its right neighbour
      {1, 0, 0, 0},  // alone: none
      {4, 3, 1, 1},
  };
  desk_tab t[4] = {};
  // The tab at index i has id i + 1. In the row {4, 2, 9, 2} the closed tab has id 3, no tab has
  // id 9, and the left neighbour at index 1 has id 2.
  for (int i = 0; i < 4; i++) t[i].id = i + 1;
  for (const auto& c : cases)
    EXPECT_EQ(tab_close_choice(t, c.n, c.index, c.prev), c.want) << c.index << " prev " << c.prev;
}

TEST_F(Tabs, ClosingGoesBackLeftOrRightAndKeepsTheOrder) {
  auto ids = add({TAB_NEW, TAB_EDU, TAB_AGENTS});  // 2 3 4
  // Selecting 2 and then 4 leaves 2 as the tab active before, so closing 4 must return to 2 and
  // not to its left neighbour 3.
  select_tab_ui(ids[0]);
  select_tab_ui(ids[2]);
  tab_close_ui(ids[2]);
  EXPECT_EQ(active(), ids[0]) << "back to the tab you came from";
  EXPECT_EQ(order(), (std::vector<int>{1, ids[0], ids[1]}));
  select_tab_ui(ids[1]);
  select_tab_ui(ids[0]);
  tab_close_ui(ids[1]);  // not active: nothing else moves
  EXPECT_EQ(active(), ids[0]);
  // The tab active before was ids[1], which is already closed, so the choice falls to the left
  // neighbour, the chat.
  tab_close_ui(ids[0]);
  EXPECT_EQ(active(), 1) << "with only the chat left, the chat";
  tab_close_ui(1);
  EXPECT_EQ(order(), (std::vector<int>{1})) << "the chat is never closed";
  select_tab_ui(77);
  EXPECT_EQ(active(), 1) << "an unknown id selects the first tab";
}

TEST_F(Tabs, CommandsAndTheirReachWhileSignedOut) {
  // The second call comes while a new-tab tab exists, and must reuse it instead of adding another.
  desk_tabs_command(145);
  desk_tabs_command(145);
  EXPECT_EQ(count_kind(TAB_NEW), 1) << "New tab twice gives one new-tab tab";
  int nt = order().back();
  EXPECT_EQ(active(), nt);
  // The strip is now chat, new-tab, terminal, edu. Signed out, only the last of these can be
  // reached by stepping, besides the wrap back to the chat.
  auto more = add({TAB_TERM, TAB_EDU});
  {
    std::lock_guard<std::mutex> l(tabs_model().mu);
    // Set straight in the model because desk_tabs_signed_in(0) would remove the terminal tab, and
    // this test needs it present but out of reach.
    tabs_model().signed_in = 0;
  }
  desk_tabs_command(145);
  desk_tabs_command(130);
  EXPECT_EQ(order().size(), 4u) << "nothing new while signed out";
  select_tab_ui(1);
  desk_tabs_next(1);
  EXPECT_EQ(active(), more[1]) << "next skips what is out of reach";
  // Stepping past the last tab wraps round to the first.
  desk_tabs_next(1);
  EXPECT_EQ(active(), 1);
  desk_tabs_select_index(8);
  EXPECT_EQ(active(), more[1]) << "8 and above: the last reachable";
  desk_tabs_select_index(0);
  EXPECT_EQ(active(), 1);
  // The terminal tab is still in the model while signed out, and the close command must leave it
  // there. The same command on the edu tab below does close it.
  select_tab_ui(more[0]);
  desk_tabs_command(131);
  EXPECT_EQ(count_kind(TAB_TERM), 1) << "Close tab only on the RED UVE tab";
  select_tab_ui(more[1]);
  desk_tabs_command(131);
  EXPECT_EQ(count_kind(TAB_EDU), 0);
  {
    std::lock_guard<std::mutex> l(tabs_model().mu);
    tabs_model().signed_in = 1;
  }
  desk_tabs_command(133);
  // Indexes count from 0. With the edu tab closed the strip is chat, new-tab, terminal, and signed
  // in again all three count, so 2 is the terminal.
  desk_tabs_select_index(2);
  EXPECT_EQ(active(), more[0]);
}

TEST_F(Tabs, SigningOutDropsTerminalTabs) {
  auto ids = add({TAB_TERM, TAB_EDU, TAB_TERM});
  // The active tab is itself one of those to be dropped, so signing out must also choose a new
  // active tab.
  select_tab_ui(ids[2]);
  desk_tabs_signed_in(1);  // the same state: nothing
  EXPECT_EQ(active(), ids[2]);
  desk_tabs_signed_in(0);
  // Both terminal tabs go in one call although another tab stands between them; the edu tab keeps
  // its place.
  EXPECT_EQ(order(), (std::vector<int>{1, ids[1]}));
  EXPECT_EQ(active(), 1);
}

TEST_F(Tabs, AddressRules) {
  // In a query a space becomes "+" and the other bytes shown that aren't letters, digits or dots
  // become "%" with two capital hex digits, byte by byte: the two UTF-8 bytes of one accented
  // letter give %C3%A9.
  std::string search = "https://duckduckgo.com/search?q=";
  struct Case {
    const char* in;
    std::string want;
  } cases[] = {
      {"  example.com/a", "https://example.com/a"},
      {"http://example.com/", "http://example.com/"},
      {"https://x", "https://x"},
      {"about:blank", "about:blank"},
      {"what is snap", search + "what+is+snap"},
      {"word", search + "word"},
      {"a.b c", search + "a.b+c"},
      {"javascript:alert(1)", search + "javascript%3Aalert%281%29"},
      {"file:///etc/passwd", search + "file%3A%2F%2F%2Fetc%2Fpasswd"},
      {"ftp://host.example/x", "about:blank"},
      {"mailto:a@b.example", "https://mailto:a@b.example"},
      {":x.y", search + "%3Ax.y"},
      {"\xC3\xA9t\xC3\xA9", search + "%C3%A9t%C3%A9"},
      {"", search},
  };
  for (const auto& c : cases) {
    char out[2100];
    url_normalize(c.in, out, sizeof out);
    EXPECT_EQ(out, c.want) << c.in;
  }
  // A long search is escaped whole: 500 words, 4000 bytes escaped, keep the last one whole.
  std::string words;
  // Each round adds four bytes, an accented letter in two, a "t" and a space. Escaped they are the
  // eight characters "%C3%A9t+", so 500 rounds give 4000. The last space counts too: trailing
  // blanks stay in the query.
  for (int i = 0; i < 500; i++) words += "\xC3\xA9t ";
  // The one-argument form returns a string and has no buffer to fit, unlike the form used in the
  // table above.
  std::string whole = url_normalize(words.c_str());
  EXPECT_EQ(whole.size(), search.size() + 500 * 8);
  EXPECT_EQ(whole.substr(whole.size() - 8), "%C3%A9t+") << "no escape is cut";
  char small[8];
  url_normalize("example.com", small, sizeof small);
  EXPECT_STREQ(small, "https:/") << "cut to the buffer";
}

TEST_F(Tabs, TerminalTabAddress) {
  std::string b = kBase, chat = b + "/app/";
  // The chat page is kept when "/app" or "/app/" is followed by nothing, a "?" or a "#". Further
  // path text makes it another page, which is replaced by the chat page.
  const char* keep[] = {"/app", "/app/", "/app#x", "/app?x", "/app/#x", "/app/?q=1"};
  for (const char* k : keep) {
    char out[2200];
    term_url_from((b + k).c_str(), kBase, out, sizeof out);
    EXPECT_EQ(out, b + k) << k;
  }
  // The last entry starts with the same characters as the base but names a different host, so the
  // match on the base has to end where the host ends. The empty text stands for having no address
  // to start from.
  std::string replace[] = {b + "/app/sessions",
                           b + "/app/mail?x=1",
                           b + "/apple",
                           "https://other.example/app/",
                           "",
                           "https://svc.example.evil/app/"};
  for (const auto& r : replace) {
    char out[2200];
    term_url_from(r.c_str(), kBase, out, sizeof out);
    EXPECT_EQ(out, chat) << r;
  }
}

TEST_F(Tabs, StripStateWhileSignedInAndOut) {
  auto ids = add({TAB_TERM});
  {
    std::lock_guard<std::mutex> l(tabs_model().mu);
    tabs_model().focus_url = 1;
  }
  // This first call uses up focus_url: it reports true and clears the flag, so the later call must
  // say false. A call added before it would break the check.
  std::string s = strip_state_json(1000);
  // rfind with position 0 can only match at the very start, which makes it a prefix test.
  EXPECT_EQ(s.rfind("{\"t\":\"state\",\"one\":", 0), 0u) << s;
  EXPECT_NE(s.find("\"active\":1,\"signedIn\":true,\"connected\":false,\"focusUrl\":true,\"tabs\":["),
            std::string::npos)
      << s;
  EXPECT_NE(s.find("{\"id\":1,\"kind\":\"chat\",\"mode\":\"mirror\",\"agent\":false,\"taken\":false,"
                   "\"title\":\"Conversations\",\"url\":\"\"}"),
            std::string::npos)
      << s;
  EXPECT_NE(s.find("\"kind\":\"term\""), std::string::npos);
  EXPECT_NE(strip_state_json(1000).find("\"focusUrl\":false"), std::string::npos) << "the flag is one-shot";
  {
    std::lock_guard<std::mutex> l(tabs_model().mu);
    // Both the chat and the terminal tab are still in the model, but neither is listed while
    // signed out, so the array is empty.
    tabs_model().signed_in = 0;
  }
  EXPECT_NE(strip_state_json(1000).find("\"tabs\":[]"), std::string::npos) << "no RED UVE tab: an empty list";
  add({TAB_EDU});
  s = strip_state_json(1000);
  // The tab was added with the title "t", yet the signed-out state shows "Welcome": the strip's
  // text for this tab doesn't come from its stored title.
  EXPECT_NE(s.find("\"title\":\"Welcome\""), std::string::npos) << s;
  EXPECT_NE(s.find("\"kind\":\"edu\""), std::string::npos);
  EXPECT_EQ(s.find("\"kind\":\"term\""), std::string::npos);
  (void)ids;
}

TEST_F(Tabs, BannersInTheStripState) {
  desk_tabs_update_banner("1.0", "1.1");
  desk_tabs_update_note("Downloading");
  desk_tabs_update_wait("Waiting for 2 commands");
  // The result says whether the question is a new one. The second call has the same key and head,
  // so it returns 0, but its hint still replaces the first: the state below carries "h2".
  EXPECT_EQ(desk_tabs_ask("tray", "Keep me in the tray?", "Keep", "h1"), 1);
  EXPECT_EQ(desk_tabs_ask("tray", "Keep me in the tray?", "Keep", "h2"), 0) << "same key and head: no change";
  std::string s = strip_state_json(1000);
  EXPECT_NE(s.find("\"updn\":{\"text\":\"Downloading\"}"), std::string::npos) << s;
  EXPECT_NE(s.find("\"upd\":{\"have\":\"1.0\",\"next\":\"1.1\"}"), std::string::npos);
  EXPECT_NE(s.find("\"hint\":\"The commands keep running. After 20 min this computer asks you: Wait or Restart "
                   "anyway\""),
            std::string::npos);
  EXPECT_NE(s.find("\"ask\":{\"key\":\"tray\",\"head\":\"Keep me in the tray?\",\"button\":\"Keep\",\"hint\":\"h2\"}"),
            std::string::npos);
  // Puts the question off for four hours, which is 14400 seconds, so the two probes stand one
  // second before and one second after that point. The state is built for the time passed in, so
  // nothing has to wait.
  desk_tabs_strip_message("{\"t\":\"ask.later\"}");
  EXPECT_EQ(strip_state_json(unix_now() + 14399).find("\"ask\""), std::string::npos) << "four hours later: hidden";
  EXPECT_NE(strip_state_json(unix_now() + 14401).find("\"ask\""), std::string::npos);
  desk_tabs_ask("rc-added", "A device joined", "Show", "");
  EXPECT_NE(strip_state_json(unix_now()).find("\"key\":\"rc-added\""), std::string::npos) << "a new key ends the pause";
}

TEST_F(Tabs, SettingsFileTable) {
  struct Case {
    // Wrong types leave the defaults alone: bridge needs a number, so true keeps 1, and mode needs
    // the exact text "mirror", so "Mirror" and 1 both keep 1. A fraction is cut towards zero, -2.7
    // to -2. Only top-level keys count, not one nested in "x" or written inside a string.
    const char* text;
    int bridge, mode, guide, edu;
  } cases[] = {
      {"{\"bridge\":0,\"mode\":\"mirror\",\"guide\":1,\"edu\":1}", 0, 0, 1, 1},
      {"{\"mode\":\"Mirror\"}", 1, 1, 0, 0},
      {"{\"mode\":1}", 1, 1, 0, 0},
      {"{\"bridge\":true,\"guide\":\"x\",\"edu\":-2.7}", 1, 1, 0, -2},
      {"{\"x\":{\"edu\":1},\"s\":\"\\\"edu\\\":1\"}", 1, 1, 0, 0},
      {"not json", 1, 1, 0, 0},
  };
  for (const auto& c : cases) {
    // Without the reset a row would start from the values of the row before, and "kept the
    // default" could not be told from "left over".
    desk_tabs_reset();
    settings_apply(c.text);
    std::lock_guard<std::mutex> l(tabs_model().mu);
    EXPECT_EQ(tabs_model().bridge_on, c.bridge) << c.text;
    EXPECT_EQ(tabs_model().mode_default, c.mode) << c.text;
    EXPECT_EQ(tabs_model().guide_seen, c.guide) << c.text;
    EXPECT_EQ(tabs_model().edu_tab, c.edu) << c.text;
  }
  desk_tabs_reset();
  // Keys absent from the input are still written, with their defaults, in a fixed order and with a
  // closing newline.
  settings_apply("{\"mode\":\"mirror\",\"edu\":1}");
  EXPECT_EQ(settings_text(), "{\"bridge\":1,\"mode\":\"mirror\",\"guide\":0,\"edu\":1}\n");
}

TEST_F(Tabs, EduTabIsKeptInTheSettingsAndOpensOnce) {
  // The second call finds the tab already open and adds none.
  desk_tabs_edu_open(1);
  desk_tabs_edu_open(1);
  EXPECT_EQ(count_kind(TAB_EDU), 1);
  EXPECT_EQ(read_all(dir + "/chrome-tabs.json"), "{\"bridge\":1,\"mode\":\"snap\",\"guide\":0,\"edu\":1}\n");
  select_tab_ui(order().back());
  tab_close_ui(order().back());
  // Closing the tab writes the file again with edu at 0, so the tab's presence is what the setting
  // records.
  EXPECT_NE(read_all(dir + "/chrome-tabs.json").find("\"edu\":0"), std::string::npos);
}

TEST_F(Tabs, TerminalTitleWritesTheSettingsOnce) {
  auto ids = add({TAB_TERM, TAB_NEW});
  desk_tabs_term_message(ids[0], "{\"t\":\"desk.termtitle\",\"title\":\"build\"}");
  EXPECT_EQ(read_all(dir + "/chrome-tabs.json"), "{\"bridge\":1,\"mode\":\"snap\",\"guide\":0,\"edu\":0}\n");
  // The file is removed so that its return would show a second write; comparing contents couldn't,
  // as they would be the same.
  plat_delete_file((dir + "/chrome-tabs.json").c_str());
  desk_tabs_term_message(ids[0], "{\"t\":\"desk.termtitle\",\"title\":\"build\"}");
  EXPECT_FALSE(plat_path_exists((dir + "/chrome-tabs.json").c_str())) << "the same title again writes nothing";
  // Neither message may change a title: the first goes to a new-tab tab, the second has another
  // type though it names a terminal tab.
  desk_tabs_term_message(ids[1], "{\"t\":\"desk.termtitle\",\"title\":\"x\"}");
  desk_tabs_term_message(ids[0], "{\"t\":\"other\",\"title\":\"y\"}");
  std::lock_guard<std::mutex> l(tabs_model().mu);
  EXPECT_EQ(tabs_model().tabs[1].title, "build");
  EXPECT_EQ(tabs_model().tabs[2].title, "t") << "only a terminal tab takes a title";
}

TEST_F(Tabs, AgentSessionTabs) {
  // Sessions are matched by the agent's number, so the second call with 5 updates the tab made by
  // the first. Its empty "was" text overwrites the old one instead of being skipped.
  desk_tabs_agent_sync(5, "claude", "claude", "Fix tests", "was: idle", "waiting", 0, 1);
  desk_tabs_agent_sync(5, "claude", "claude", "Fix tests 2", "", "working", 0, 1);
  ASSERT_EQ(count_kind(TAB_SESSION), 1);
  int tab = order().back();
  {
    std::lock_guard<std::mutex> l(tabs_model().mu);
    EXPECT_EQ(tabs_model().tabs[1].title, "Fix tests 2");
    EXPECT_EQ(tabs_model().tabs[1].was, "");
  }
  EXPECT_STREQ(desk_tabs_agent_state(tab), "working");
  // A tab that isn't an agent session has no state, and the result is a null pointer, not an empty
  // string.
  EXPECT_EQ(desk_tabs_agent_state(1), nullptr);
  select_tab_ui(tab);
  // Taken off the strip while active: the same agent shows inline beside the chat.
  desk_tabs_agent_sync(5, "claude", "claude", "Fix tests", "", "working", 0, 0);
  EXPECT_EQ(count_kind(TAB_SESSION), 0);
  EXPECT_EQ(active(), 1);
  {
    std::lock_guard<std::mutex> l(tabs_model().mu);
    EXPECT_EQ(tabs_model().inline_on, 1);
    EXPECT_EQ(tabs_model().inline_aid, 5);
  }
  // Gone while shown inline: the inline view closes, the chat stays.
  desk_tabs_agent_gone(5);
  {
    std::lock_guard<std::mutex> l(tabs_model().mu);
    EXPECT_EQ(tabs_model().inline_on, 0);
  }
  // Gone while its tab is active: back to the tab before.
  auto nt = add({TAB_NEW});
  desk_tabs_agent_sync(6, "", "codex", "Other", "", "exited", 0, 1);
  // Selecting the new-tab tab first makes it the one active before, so closing the session returns
  // there and not to the chat.
  select_tab_ui(nt[0]);
  select_tab_ui(order().back());
  desk_tabs_agent_gone(6);
  EXPECT_EQ(active(), nt[0]);
  EXPECT_EQ(count_kind(TAB_SESSION), 0);
}

TEST_F(Tabs, SideWidthAndCutOut) {
  struct Case {
    // With inline_on at 0, widths are held to 0 through 600: 900 becomes 600 and -5 becomes 0. A
    // row whose expected width is 272 means the call changed nothing.
    int inline_on, w, closed, want;
  } cases[] = {
      {1, 0, -1, 272},  // a zero width while a session is beside the list is ignored
      {1, 0, 1, 0},     // a close sets 0
      {0, 900, -1, 600}, {0, -5, -1, 0}, {0, 300, 0, 300},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard<std::mutex> l(tabs_model().mu);
      tabs_model().inline_on = c.inline_on;
      // Each row starts from the same width, so an ignored request can be told from one that set a
      // value.
      tabs_model().side_w = 272;
    }
    desk_tabs_side_width(c.w, c.closed);
    std::lock_guard<std::mutex> l(tabs_model().mu);
    EXPECT_EQ(tabs_model().side_w, c.want) << c.w << " " << c.closed;
  }
  struct Cut {
    int x, y, w, h;
    // A cut-out is kept when its sides are above 0 and no number lies further than 20000 from 0;
    // the limit itself is allowed, as -20000 and 20000 show.
    bool kept;
  } cuts[] = {{10, 10, 0, 40, false},     {-20001, 0, 5, 5, false}, {10, 10, 30, 40, true},
              {0, 20000, 1, 20000, true}, {0, 0, 20001, 5, false},  {-20000, 0, 5, 5, true}};
  for (const auto& c : cuts) {
    desk_tabs_page_cut(c.x, c.y, c.w, c.h);
    // A refused cut-out gives four zeros, not the previous rectangle. The row with 20001 follows
    // one that was kept, so a leftover would be seen.
    int want[4] = {c.kept ? c.x : 0, c.kept ? c.y : 0, c.kept ? c.w : 0, c.kept ? c.h : 0};
    for (int i = 0; i < 4; i++)
      EXPECT_EQ(tabs_model().plat_cut[i], want[i]) << c.x << "," << c.y << "," << c.w << "," << c.h;
  }
}

TEST_F(Tabs, InlineViewNamesAndBugContext) {
  // An empty view name is stored as "home", and opening the view is enough to change the chat's
  // screen name in the report.
  desk_tabs_inline_view("");
  char ctx[1300];
  {
    std::lock_guard<std::mutex> l(tabs_model().mu);
    EXPECT_EQ(tabs_model().inline_view, "home");
  }
  ASSERT_EQ(desk_tabs_bug_context(ctx, sizeof ctx), 1);
  EXPECT_EQ(jstr(desk_json_read(ctx), "screen"), "conversations-session") << ctx;
  // The inline view is closed first so that the report names the selected tab by itself.
  desk_tabs_inline_close();
  auto ids = add({TAB_TERM});
  select_tab_ui(ids[0]);
  desk_tabs_bug_context(ctx, sizeof ctx);
  EXPECT_NE(std::string_view(ctx).find(R"("screen":"terminal-tab","title":"t")"), std::string_view::npos) << ctx;
}

TEST_F(Tabs, ModelExportAndImport) {
  auto ids = add({TAB_TERM, TAB_SESSION});
  {
    std::lock_guard<std::mutex> l(tabs_model().mu);
    // Index 2 is the session tab, after the chat and the terminal. The "was" text is set only to
    // show that the export leaves it out, and the pane's kind stays empty, which the export writes
    // as "web".
    tabs_model().tabs[2].prov = "claude";
    tabs_model().tabs[2].astate = "waiting";
    tabs_model().tabs[2].was = "not exported";
    tabs_model().tabs[2].npanes = 1;
    tabs_model().tabs[2].panes[0].url = "https://x.example/";
    tabs_model().tabs[2].panes[0].frac = 0.4;
  }
  char m[8192];
  desk_tabs_swap_model(m, sizeof m);
  std::string model = m;
  EXPECT_NE(model.find("\"prov\":\"claude\",\"astate\":\"waiting\""), std::string::npos) << model;
  EXPECT_EQ(model.find("not exported"), std::string::npos);
  EXPECT_NE(model.find("\"panes\":[{\"kind\":\"web\",\"url\":\"https://x.example/\",\"frac\":0.400000}]"),
            std::string::npos);
  // The reset empties the model, so whatever the next checks find must have come from the exported
  // text.
  desk_tabs_reset();
  swap_apply_model(model.c_str(), "{}");
  EXPECT_EQ(order(), (std::vector<int>{1, ids[0], ids[1]}));
  char again[8192];
  desk_tabs_swap_model(again, sizeof again);
  std::string back = again;
  // Exporting the imported model must give the same bytes, which covers each exported field
  // without listing them.
  EXPECT_EQ(back, model) << "the same tabs, order and exported fields";
  swap_apply_model("{\"active\":1}", "{}");
  EXPECT_EQ(order().size(), 3u) << "no \"tabs\": nothing changes";
  // Pane shares are held to 0.05 through 0.9, so 2 gives 0.9 and 0 gives 0.05, while a value that
  // is no number gives 0.4. Four panes are sent, but a tab has room for three, so the last is
  // dropped.
  swap_apply_model(
      "{\"tabs\":[{\"id\":4,\"kind\":2,\"panes\":[{\"frac\":2},{\"frac\":0},{\"frac\":\"x\"},{\"frac\":0.5}]},7]}",
      "{}");
  std::lock_guard<std::mutex> l(tabs_model().mu);
  ASSERT_EQ(tabs_model().ntab, 2);
  // Members missing from the text fall back to their defaults instead of keeping the old values:
  // signed_in was 1 before this import.
  EXPECT_EQ(tabs_model().signed_in, -1);
  EXPECT_EQ(tabs_model().next_id, 1);
  ASSERT_EQ(tabs_model().tabs[0].npanes, 3);
  EXPECT_DOUBLE_EQ(tabs_model().tabs[0].panes[0].frac, 0.9);
  EXPECT_DOUBLE_EQ(tabs_model().tabs[0].panes[1].frac, 0.05);
  EXPECT_DOUBLE_EQ(tabs_model().tabs[0].panes[2].frac, 0.4);
  EXPECT_EQ(tabs_model().tabs[1].id, 0) << "an element that is no object is an empty tab";
}

TEST_F(Tabs, ABugReportNamesTheActiveTab) {
  auto ids = add({TAB_TERM});
  {
    std::lock_guard<std::mutex> l(tabs_model().mu);
    tabs_model().active = ids[0];
  }
  // This flag is shared by the whole program, so it is saved here and put back at the end of the
  // test.
  int welcome = desk_nav().on_welcome;
  desk_nav().on_welcome = 0;
  desk_page().bug_wait_at = 0;
  desk_bug_report(nullptr);
  // The report is read from the page's pending message, which is cleared afterwards so that it
  // doesn't stay behind for another test.
  std::string m = desk_page().bug_post;
  EXPECT_NE(m.find(R"("from":{"screen":"terminal-tab","title":"t",)"), std::string::npos) << m;
  desk_page().bug_post.clear();
  desk_page().bug_wait_at = 0;
  desk_nav().on_welcome = welcome;
}

TEST_F(Tabs, BrowserBridgeAnswers) {
  auto ids = add({TAB_CHROME});
  {
    std::lock_guard<std::mutex> l(tabs_model().mu);
    tabs_model().tabs[1].agent = 1;
  }
  char req[80];
  snprintf(req, sizeof req, "{\"op\":\"click\",\"id\":%d,\"ref\":3}", ids[0]);
  // The tab exists and belongs to the agent, so the click gets as far as the browser connection,
  // which a test run doesn't have.
  EXPECT_EQ(agent_op(req), "{\"ok\":false,\"error\":\"Chrome is not connected.\"}");
  tab_take(ids[0], 1);
  // The same request now gets a different refusal although Chrome is still not connected, so the
  // take-over is checked before the connection. That order lets the agent learn to stop in either
  // case.
  std::string taken = agent_op(req);
  EXPECT_NE(taken.find("took this tab over"), std::string::npos);
  EXPECT_NE(taken.find("stop driving it"), std::string::npos);
  std::string list = agent_op("{\"op\":\"list\"}");
  // Listing works without a connection, and it includes the chat tab as id 1.
  EXPECT_EQ(list.rfind("{\"ok\":true,\"active\":1,\"connected\":false,\"chromePid\":0,\"tabs\":[{\"id\":1,", 0), 0u)
      << list;
  EXPECT_NE(list.find("\"taken\":true"), std::string::npos);
  EXPECT_EQ(agent_op("{\"op\":\"close\",\"id\":99}"),
            "{\"ok\":false,\"error\":\"Choose a tab ID from browser list.\"}");
  EXPECT_NE(agent_op("{\"op\":\"open\"}").find("not connected"), std::string::npos);
  EXPECT_NE(agent_op("{\"op\":\"reload\",\"app\":\"/x\"}").find("no live swap"), std::string::npos);
}

TEST_F(Tabs, JsonWriterAndReader) {
  EXPECT_EQ(jquote("a\x01\t\n\r\"\\\xC3\xA9"), "\"a\\u0001\\t\\n\\r\\\"\\\\\xC3\xA9\"");
  EXPECT_EQ(jquote(nullptr), "\"\"");
  EXPECT_EQ(jint(desk_json_read("{\"params\":{\"id\":7},\"id\":42}"), "id", 0), 42);
  EXPECT_FALSE(jhas(desk_json_read("{\"a\":\"x"), "b"));
  jout w;
  // JSON has no NaN, so the writer puts null. Inside an array names are dropped, which is why
  // "ignored" doesn't appear, and an object opened and closed at once is "{}". The two end calls
  // close that object and then the array, so "c" lands in the outer object.
  w.obj().fixed("a", std::nan(""), 2).arr("b").num("ignored", 1).str("", "<x>").obj().end().end().flag("c", true);
  EXPECT_EQ(w.end().take(), R"({"a":null,"b":[1,"<x>",{}],"c":true})");
}

TEST(Caption, HitRulesAt96And144Dpi) {
  struct Case {
    // The scale is the dpi divided by 96. At 1.0 the three buttons are 46 pixels wide each,
    // starting at 862, 908 and 954; at 1.5 they are 69 wide, starting at 793, 862 and 931.
    double s;
    // Maximized, the top edge no longer resizes: (500, 2) is caption instead of top. The gap goes
    // as well, so the band is max(30, 32) = 32 and row 32 already belongs to the page.
    int max, x, y, want;
  } cases[] = {
      // 1000 pixels wide, strip 30: at 96 dpi the band is max(4 + 30, 32) = 34.
      {1.0, 0, 500, 2, CF_TOP},
      {1.0, 0, 3, 1, CF_TOPLEFT},
      {1.0, 0, 995, 3, CF_CLOSE},  // the gap over the buttons is theirs
      {1.0, 0, 997, 1, CF_CLOSE},
      {1.0, 0, 862, 0, CF_MIN},
      {1.0, 0, 861, 0, CF_TOP},
      {1.0, 0, 500, 20, CF_CAPTION},
      {1.0, 0, 500, 34, CF_CLIENT},
      {1.0, 0, 862, 10, CF_MIN},
      {1.0, 0, 908, 10, CF_MAX},
      {1.0, 0, 954, 10, CF_CLOSE},
      {1.0, 0, 999, 33, CF_CLOSE},
      {1.0, 1, 500, 2, CF_CAPTION},
      {1.0, 1, 908, 0, CF_MAX},
      {1.0, 1, 500, 32, CF_CLIENT},
      // At 144 dpi: gap 6, band max(6 + 45, 48) = 51, buttons 207 wide from 793, corners 12.
      {1.5, 0, 11, 5, CF_TOPLEFT},
      {1.5, 0, 12, 5, CF_TOP},
      {1.5, 0, 500, 50, CF_CAPTION},
      {1.5, 0, 500, 51, CF_CLIENT},
      {1.5, 0, 792, 20, CF_CAPTION},
      {1.5, 0, 793, 20, CF_MIN},
      {1.5, 0, 862, 20, CF_MAX},
      {1.5, 0, 931, 20, CF_CLOSE},
      {1.5, 1, 862, 0, CF_MAX},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cf_hit(c.x, c.y, 1000, 30, c.s, c.max), c.want)
        << c.s << " " << c.max << " (" << c.x << "," << c.y << ")";
  EXPECT_EQ(cf_band(30, 1.5, 0, 1000), 51);
  EXPECT_EQ(cf_band(30, 1.0, 1, 1000), 32);
  // A strip taller than the buttons sets the height: 4 + 100 = 104, against 32.
  EXPECT_EQ(cf_band(100, 1.0, 0, 1000), 104);
  // The left edge is 1000 - 207 = 793, and the bottom is the button height of 32 scaled by 1.5,
  // which is 48.
  cf_rect b = cf_buttons(1000, 1.5);
  EXPECT_EQ(b.left, 793);
  EXPECT_EQ(b.bottom, 48);
}

}  // namespace

namespace {

// The variables of an environment block, NAME=VALUE each, in order.
std::vector<std::string> vars(const std::string& block) {
  std::vector<std::string> out;
  // Each variable, the last included, must end in a zero byte; the step goes just past it. "A=1",
  // zero, "B=2", zero is 8 bytes long: the loop reads at 0 and 4 and stops at 8.
  for (size_t at = 0; at < block.size(); at = block.find('\0', at) + 1) out.emplace_back(block.c_str() + at);
  return out;
}

TEST(Panes, KidFolderAndEnvironment) {
  desk_login().account = "";
  EXPECT_EQ(desk_term_kid(7), "") << "signed out: no folder of its own";
  // With no folder for the pane, the config, address and credentials variables are left out
  // entirely, not set empty. The working folder is always named here, even when it is empty.
  EXPECT_EQ(vars(pane_env("", nullptr, kBase)),
            (std::vector<std::string>{"VEXMOOR_EMBED_DARK=0", "VEXMOOR_EMBED_DIR="}));
  desk_login().account = "a@b.example";
  desk_nav().on_welcome = 0;
  EXPECT_EQ(desk_term_kid(0), "") << "no id, no folder";
  std::string kid = desk_term_kid(7);
  EXPECT_EQ(kid, account_dir(desk_login().account.c_str()) + ".kids/pane7");
  // Asking for the folder also creates it and writes its kid.json, so the call has an effect on
  // disk that the test must remove.
  EXPECT_EQ(read_all(kid + "/kid.json"), "{\"name\":\"pane7\"}");
  EXPECT_EQ(vars(pane_env("/w", kid.c_str(), kBase)),
            (std::vector<std::string>{"VEXMOOR_EMBED_DARK=0", "VEXMOOR_EMBED_DIR=/w", "VEXMOOR_CONFIG_DIR=" + kid,
                                      std::string("VEXMOOR_URL=") + kBase, "VEXMOOR_CREDENTIALS=file"}));
  // Removes the folders made above, then clears the account, since the login is shared with the
  // tests that run later.
  plat_remove_tree((account_dir(desk_login().account.c_str()) + ".kids").c_str());
  desk_login().account.clear();
}

}  // namespace

// The exact text of what the strip, the guide, the swap model and dictation are sent: pages
// read these bytes (member order, number forms), so a change of how they are built must keep
// them.
TEST_F(Tabs, StripMessagesKeepTheirBytes) {
  auto ids = add({TAB_TERM, TAB_SESSION, TAB_CHROME});
  {
    std::lock_guard<std::mutex> l(tabs_model().mu);
    desk_tab& s = tabs_model().tabs[2];
    // Covers what a writer may escape differently: quotes, a line separator (U+2028) and a control
    // character must be escaped, while "<", ">" and "&" must stay as they are.
    s.title = "a \"q\" <b> & \xE2\x80\xA8 \x01";
    s.was = "was\ttab";
    s.prov = "claude";
    s.astate = "waiting";
    s.aid = 9;
    s.npanes = 2;
    s.panes[0].url = "https://x.example/?a=1&b=<2>";
    s.panes[0].frac = 0.4;
    s.panes[1].kind = "term";
    // Shares are written with six decimals, so this one comes out as 0.123457, rounded and not
    // cut.
    s.panes[1].frac = 0.123456789;
    desk_tab& c = tabs_model().tabs[3];
    c.mode = 1;
    c.agent = 1;
    c.url = "https://www.example.com/path?q#f";
    c.target = "T1";
    tabs_model().focus_url = 1;
  }
  desk_tabs_update_banner("1.0", "1.1");
  desk_tabs_update_note("note \"n\"");
  desk_tabs_update_wait("wait");
  desk_tabs_join_banner("join", "hint");
  desk_tabs_ask("tray", "head", "btn", "h\n");
  std::string state = strip_state_json(unix_now());
  // Beyond the order of members, this fixes which ones appear: only the session tab carries "was",
  // "prov" and "astate", and its kind is given as "other". Pane and target values are set in the
  // model but don't appear here.
  EXPECT_EQ(
      state,
      R"({"t":"state","one":0,"driven":0,"active":1,"signedIn":true,"connected":false,"focusUrl":true,"tabs":[)"
      R"({"id":1,"kind":"chat","mode":"mirror","agent":false,"taken":false,"title":"Conversations","url":""},)"
      R"({"id":2,"kind":"term","mode":"mirror","agent":false,"taken":false,"title":"t","url":""},)"
      R"({"id":3,"kind":"other","mode":"mirror","agent":false,"taken":false,"title":"a \"q\" <b> & \u2028 \u0001",)"
      R"("was":"was\ttab","prov":"claude","astate":"waiting","url":""},)"
      R"({"id":4,"kind":"chrome","mode":"snap","agent":true,"taken":false,"title":"t",)"
      R"("url":"https://www.example.com/path?q#f"}],"updn":{"text":"note \"n\""},)"
      R"("updw":{"text":"wait","hint":"The commands keep running. After 20 min this computer asks you: Wait or Restart anyway"},)"
      R"("upd":{"have":"1.0","next":"1.1"},"join":{"text":"join","hint":"hint"},)"
      R"("ask":{"key":"tray","head":"head","button":"btn","hint":"h\n"}})");
  EXPECT_EQ(guide_state_json(),
            R"({"t":"guide","connected":false,"installed":false,"instAt":0,"instRuns":0,"bridge":1,"mode":"snap",)"
            R"("ax":false,"instErr":"","extPath":")" +
                dir + R"(/chrome-ext","chrome":"","tabs":[{"id":4,"title":"t","host":"example.com"}]})");
  char m[8192];
  desk_tabs_swap_model(m, sizeof m);
  // The runs shared by tabs whose fields are at their defaults. The Chrome tab is written out in
  // full below because its mode and agent are 1.
  const std::string zero = R"("mode":0,"agent":0,"taken":0,"ours":0,"fallback":0,"popup":0,"window_id":0,)";
  const std::string none = R"("url":"","target":"","session":"","prov":"","astate":"","panes":[]})";
  EXPECT_EQ(std::string(m),
            R"({"active":1,"prev":0,"next":5,"term_n":0,"signed_in":1,"tabs":[{"id":1,"kind":1,)" + zero +
                R"("aid":0,"title":"Conversations",)" + none + R"(,{"id":2,"kind":2,)" + zero +
                R"("aid":0,"title":"t",)" + none + R"(,{"id":3,"kind":7,)" + zero +
                R"("aid":9,"title":"a \"q\" <b> & \u2028 \u0001","url":"","target":"","session":"","prov":"claude",)"
                R"("astate":"waiting","panes":[{"kind":"web","url":"https://x.example/?a=1&b=<2>","frac":0.400000},)"
                R"({"kind":"term","url":"","frac":0.123457}]},{"id":4,"kind":3,"mode":1,"agent":1,"taken":0,"ours":0,)"
                R"("fallback":0,"popup":0,"window_id":0,"aid":0,"title":"t","url":"https://www.example.com/path?q#f",)"
                R"("target":"T1","session":"","prov":"","astate":"","panes":[]}]})");
  // Confidence and level are written with three decimals: 0.87654 becomes 0.877 and 0.5 becomes
  // 0.500.
  EXPECT_EQ(rec_event_json(3, "result", "hi \"x\"", 1, 0.87654, nullptr),
            R"({"t":"rec","id":3,"ev":"result","text":"hi \"x\"","final":true,"conf":0.877})");
  EXPECT_EQ(rec_event_json(3, "level", nullptr, 0, 0.5, nullptr), R"({"t":"rec","id":3,"ev":"level","v":0.500})");
  // An error without a name is reported as "aborted", so the page gets a non-empty reason.
  EXPECT_EQ(rec_event_json(3, "error", nullptr, 0, 0, ""), R"({"t":"rec","id":3,"ev":"error","error":"aborted"})");
  EXPECT_EQ(rec_event_json(3, "error", nullptr, 0, 0, "network"),
            R"({"t":"rec","id":3,"ev":"error","error":"network"})");
  EXPECT_EQ(rec_event_json(3, "end", nullptr, 0, 0, nullptr), R"({"t":"rec","id":3,"ev":"end"})");
  std::string longText(2000, 'a');
  // The quote takes two bytes once escaped and sits close to the limit. The text kept is 1295
  // letters, the two bytes of the escape and 4 more letters, 1301 bytes in all.
  longText[1295] = '"';
  // The text is cut at a whole escape past 1300 bytes of its JSON form.
  EXPECT_EQ(rec_event_json(3, "result", longText.c_str(), 0, 1, nullptr),
            R"({"t":"rec","id":3,"ev":"result","text":")" + std::string(1295, 'a') + R"(\")" + std::string(4, 'a') +
                R"(","final":false,"conf":1.000})");
  // These texts aren't fields of tab_model, so the test empties them itself instead of leaving
  // them to the model's reset.
  desk_tabs_ask("", "", "", "");
  desk_tabs_join_banner("", "");
  desk_tabs_update_banner("", "");
  desk_tabs_update_note("");
  desk_tabs_update_wait("");
  (void)ids;
}
