// Links under the pointer: found in a real tab's screen, classified, and opened through a
// stand-in desktop opener (a real program first on PATH that records its arguments).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/files.h"
#include "harness/harness.h"
#include "plat/fs.h"
#include "render/fonts.h"
#include "render/winstate.h"
#include "termapp/config.h"
#include "termapp/mouse.h"
#include "termapp/start.h"
#include "termapp/tab.h"

namespace {

// A missing or unreadable file reads as an empty string, so opened() can poll before the opener
// has made its record, and a test can compare with "" to show that no opener ran.
std::string slurp(const std::string& p) {
  auto r = base::readFile(p);
  return r ? *r : std::string();
}

// The click test further down bears out the codes: 1 opens at once, 3 asks first, and 0 and 2 open
// nothing. Letter case never matters. For a file link the query, fragment or final slash is left
// out before the ending is judged, so a.js?x=1 gives 2, while a.json and a file named just "exe"
// give 1.
TEST(LinkAction, ClassifiesBySchemeAndFileType) {
  struct Case {
    const char* link;
    int want;
  } cases[] = {
      {"https://a.example/x", 1},
      {"HTTP://A.EXAMPLE", 1},
      {"mailto:someone@example.com", 1},
      {"ftp://files.example/f", 1},
      {"foo:bar", 3},
      {"vs-code+x.1:open", 3},
      {"C:\\Users\\x\\doc.txt", 3},
      {"1abc:x", 0},
      {"no scheme here", 0},
      {"/usr/share/doc", 0},
      {"", 0},
      {"-help:x", 0},
      {"--help", 0},
      {"file:///C/x.EXE", 2},
      {"file:///C/x.exe", 2},
      {"file:///tmp/run.Bat", 2},
      {"file:///tmp/a.js?x=1", 2},
      {"file:///tmp/a.exe#top", 2},
      {"file:///tmp/a.exe/", 2},
      {"file:///tmp/t.appref-ms", 2},
      {"file:///tmp/s.search-ms", 2},
      {"file:///tmp/lib.JAR", 2},
      {"file:///tmp/readme.txt", 1},
      {"file:///tmp/exe", 1},
      {"file:///tmp/a.json", 1},
      {"file:///home/u/run.sh", 3},
      {"file:///home/u/tool.py", 3},
      {"file:///home/u/App.AppImage", 3},
      {"file:///usr/share/applications/x.desktop?a", 3},
      {"file:///home/u/setup.RUN", 3},
      {"FILE:///tmp/readme.txt", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(link_action(c.link), c.want) << c.link;
}

// These names have no telling extension, so the answer has to come from the file on disk. That is
// why real files with real modes are made first.
TEST(LinkAction, ExecutableFilesAreAskedAbout) {
  auto e = vxmtest::TestEnv::create();
  ASSERT_TRUE(e) << e.error().text();
  std::string dir = (*e)->root();
  std::ofstream(dir + "/tool") << "#!/bin/sh\n";
  std::ofstream(dir + "/notes") << "plain\n";
  std::ofstream(dir + "/my tool") << "#!/bin/sh\n";
  std::filesystem::create_directories(dir + "/folder");
  // chmodPath's result tests false on success. The mode is set explicitly because a newly written
  // file has no execute bit.
  ASSERT_FALSE(plat::chmodPath(dir + "/tool", 0755));
  ASSERT_FALSE(plat::chmodPath(dir + "/my tool", 0700));
  ASSERT_FALSE(plat::chmodPath(dir + "/notes", 0644));
  std::filesystem::create_symlink(dir + "/tool", dir + "/link-to-tool");
  // Covers how the path is taken from the link: the localhost host is accepted, %20 becomes a
  // space before the lookup, and a symlink counts as its target. A folder is not asked about, and
  // neither is a path that does not exist.
  struct Case {
    std::string link;
    int want;
  } cases[] = {
      {"file://" + dir + "/tool", 3},      {"file://localhost" + dir + "/tool", 3},
      {"file://" + dir + "/my%20tool", 3}, {"file://" + dir + "/link-to-tool", 3},
      {"file://" + dir + "/notes", 1},     {"file://" + dir + "/folder/", 1},
      {"file://" + dir + "/missing", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(link_action(c.link.c_str()), c.want) << c.link;
}

TEST(UrlInWord, FindsTheAddressUnderTheClick) {
  struct Case {
    const char* word;
    int off;
    const char* want;  // null: none
  } cases[] = {
      {"https://a.example/x).", 3, "https://a.example/x"},
      {"https://a.example/x).", 19, nullptr},
      {"https://a.example/x).", 18, "https://a.example/x"},
      {"(https://a.example/x)", 0, nullptr},
      {"(https://a.example/x)", 1, "https://a.example/x"},
      {"see:http://e.example/a;", 5, "http://e.example/a"},
      {"see:http://e.example/a;", 2, nullptr},
      {"https://", 2, nullptr},
      {"https://x", 0, "https://x"},
      {"http://x", 7, "http://x"},
      {"file:///tmp/x.txt,", 4, "file:///tmp/x.txt"},
      {"ftp://host/f]}", 6, "ftp://host/f"},
      {"ftp:/", 0, nullptr},
      // The first https wins over an earlier http when it covers the click.
      {"http://a/https://b", 12, "https://b"},
      {"http://a/https://b", 2, "http://a/https://b"},
  };
  for (const Case& c : cases) {
    char out[2048];
    int got = url_in_word(c.word, c.off, out, sizeof out);
    EXPECT_EQ(got, c.want ? 1 : 0) << c.word << " at " << c.off;
    if (c.want && got) EXPECT_STREQ(out, c.want) << c.word;
  }
  // An address longer than the buffer still counts as found: 8 bytes hold its first 7 characters
  // and the terminator.
  char small[8];
  ASSERT_EQ(url_in_word("https://a.example/x", 0, small, sizeof small), 1);
  EXPECT_STREQ(small, "https:/");
}

// Feeds text straight into a live tab, drives it with pixel coordinates as the window would, and
// reads what was opened from a record file that the fake xdg-open appends to.
class TabLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e = vxmtest::TestEnv::create();
    ASSERT_TRUE(e) << e.error().text();
    env = std::move(*e);
    rec = env->root() + "/opened";
    std::string bin = env->root() + "/bin";
    std::filesystem::create_directories(bin);
    // The shell's printf repeats its format for each argument, so a run writes the argument count,
    // then every argument, each ended by "|". One address gives "1|address|"; an address split at
    // a space would start with "2|". The newline comes last, so a counted line is a complete one.
    std::ofstream(bin + "/xdg-open") << "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" >> \"$REC\"\necho >> \"$REC\"\n";
    std::filesystem::permissions(bin + "/xdg-open", std::filesystem::perms::owner_all);
    env->set("REC", rec);
    env->set("PATH", bin + ":" + plat::getEnv("PATH"));
    cfgState().g_cfg_dir = env->root() + "/tcfg";
    launchCfg().g_self_exe = VEXMOOR_BIN;
    tabReg().g_cols = 100;
    tabReg().g_rows = 10;
    snprintf(launchCfg().g_start_dir, sizeof launchCfg().g_start_dir, "%s", env->home().c_str());
    // Must follow the REC and PATH settings, because it is handed the environment as it stands
    // here.
    startup_files_and_env(env->env());
    // The command prints nothing and waits for input, so the tab stays alive and its screen holds
    // only what show() feeds.
    tab = tab_create_ex(nullptr, 0, KIND_CMD, "exec cat >/dev/null", nullptr, nullptr, 0);
    ASSERT_TRUE(tab);
    // link_at() and the mouse calls take no tab argument, so the tab has to be registered and
    // active for them to reach it.
    tabReg().g_tabs[tabReg().g_ntabs++] = tab;
    tabReg().g_active = 0;
  }

  // The registry and settings are process-wide, so they are reset for the next test. The teardowns
  // are joined here, while env and its folder still exist.
  void TearDown() override {
    mouse_capture_lost();
    for (int i = 0; i < tabReg().g_ntabs; i++) teardown_later(tabReg().g_tabs[i]);
    tabReg().g_ntabs = 0;
    tabReg().g_active = 0;
    teardown_join_all();
    cfgState().g_cfg_dir.clear();
    launchCfg().g_child_env.clear();
  }

  // Homes the cursor and clears the screen first, so the rows and columns in a test count from 0,0
  // of the text just given.
  void show(const std::string& s) {
    std::string all = "\033[H\033[2J" + s;
    tab_feed(tab, all.data(), all.size());
  }

  /// Waits until the opener recorded `lines` runs; returns the record.
  std::string opened(size_t lines) {
    // The opener is a separate process and finishes some time after the click. On timeout the
    // partial record is returned, so the caller's comparison fails and shows what did arrive.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string s;
    while (std::chrono::steady_clock::now() < end) {
      s = slurp(rec);
      if (static_cast<size_t>(std::count(s.begin(), s.end(), '\n')) >= lines) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return s;
  }

  // One pixel inside the cell's left edge, which avoids the border between two cells: with cells 9
  // pixels wide, column 4 gives 37.
  static int px(int col) { return col * term::font_cell_w(term::fontState().g_cf) + 1; }
  static int py(int row) { return row * term::font_cell_h(term::fontState().g_cf) + 1; }

  std::unique_ptr<vxmtest::TestEnv> env;
  std::string rec;
  Tab* tab = nullptr;
};

TEST_F(TabLinks, LinkAtReadsHyperlinksAndAddressesInTheText) {
  show(
      "see https://a.example/x). here\r\n"
      "\033]8;;https://t.example/target\033\\label\033]8;;\033\\ plain words\r\n"
      "short http://x, and a/very/long/path/without/scheme\r\n"
      "\"https://q.example/in-quotes\"");
  // On row 0 the address covers columns 4 to 22, with ")" at 23 and the space at 25. On row 1 the
  // five cells of "label" carry the hyperlink's target, not their own text. Column 20 of row 2 is
  // inside a path without a scheme, and column 0 of row 3 is the quote mark.
  struct Case {
    int col, row;
    const char* want;  // null: none
  } cases[] = {
      {4, 0, "https://a.example/x"},
      {22, 0, "https://a.example/x"},
      {23, 0, nullptr},
      {25, 0, nullptr},
      {0, 0, nullptr},
      {0, 1, "https://t.example/target"},
      {4, 1, "https://t.example/target"},
      {5, 1, nullptr},
      {6, 1, nullptr},
      {7, 2, "http://x"},
      {20, 2, nullptr},
      {2, 3, "https://q.example/in-quotes"},
      {0, 3, nullptr},
      {99, 0, nullptr},
      {0, 9, nullptr},
  };
  for (const Case& c : cases) {
    // link_at() takes no size, so the buffer has to match the 2048 bytes it fills at most,
    // terminator included.
    char out[2048];
    int got = link_at(c.col, c.row, out);
    EXPECT_EQ(got, c.want ? 1 : 0) << c.col << "," << c.row;
    if (c.want && got) EXPECT_STREQ(out, c.want) << c.col << "," << c.row;
  }
  // The hand shows over a link only while Ctrl is held.
  EXPECT_EQ(win_pointer_cursor_at(px(4), py(0), MOD_CTRL), Pointer::Hand);
  EXPECT_EQ(win_pointer_cursor_at(px(4), py(0), 0), Pointer::IBeam);
  EXPECT_EQ(win_pointer_cursor_at(px(25), py(0), MOD_CTRL), Pointer::IBeam);

  // A long hyperlink target is cut to the buffer.
  std::string longer(3000, 'a');
  show("\033]8;;https://l.example/" + longer + "\033\\L\033]8;;\033\\");
  char out[2048];
  ASSERT_EQ(link_at(0, 0, out), 1);
  EXPECT_EQ(strlen(out), 2047u);
}

TEST_F(TabLinks, CtrlClickOpensOnlyWhatTheRulesAllow) {
  // On row 0 the labels start at columns 0, 6, 10 and 15, which are the columns clicked below.
  show(
      "\033]8;;file:///tmp/x.EXE\033\\risky\033]8;;\033\\ "
      "\033]8;;foo:bar\033\\ask\033]8;;\033\\ "
      "\033]8;;--help\033\\dash\033]8;;\033\\ "
      "\033]8;;nothing\033\\none\033]8;;\033\\\r\n"
      "go https://a.example/x). now\r\n"
      "\033]8;;https://t.example/a b\033\\spaced\033]8;;\033\\");
  // Refused, asked (and without a display not confirmed), refused, refused; then a plain
  // click with no Ctrl opens nothing either.
  for (int col : {0, 6, 10, 15}) {
    mouse_down(MB_LEFT, px(col), py(0), MOD_CTRL, 1);
    mouse_up(MB_LEFT, px(col), py(0), MOD_CTRL);
  }
  mouse_down(MB_LEFT, px(5), py(1), 0, 1);
  mouse_up(MB_LEFT, px(5), py(1), 0);
  // The address opens without the ")." after it, as one argument.
  mouse_down(MB_LEFT, px(5), py(1), MOD_CTRL, 1);
  mouse_up(MB_LEFT, px(5), py(1), MOD_CTRL);
  // The whole record is compared, so a run started by one of the five earlier clicks would show up
  // as an extra line.
  EXPECT_EQ(opened(1), "1|https://a.example/x|\n");
  mouse_down(MB_LEFT, px(1), py(2), MOD_CTRL, 1);
  mouse_up(MB_LEFT, px(1), py(2), MOD_CTRL);
  // The hyperlink's target contains a space, and the leading 1 shows that it still arrived as a
  // single argument.
  EXPECT_EQ(opened(2), "1|https://a.example/x|\n1|https://t.example/a b|\n");
  // A Ctrl+click on a link is not a selection.
  EXPECT_EQ(term::pointerState().g_sel_drag, 0);
}

TEST_F(TabLinks, OpenerMissingFromPathOpensNothing) {
  // Startup has already filled the child environment, and the opener is looked up through the PATH
  // in it, so that entry is replaced in place. Neither a folder that does not exist nor a relative
  // one may yield an opener.
  for (std::string& e : launchCfg().g_child_env)
    if (e.starts_with("PATH=")) e = "PATH=" + env->root() + "/nowhere:relative/bin";
  open_url("https://a.example/");
  // Nothing is expected to happen, so there is no event to wait for; the pause gives a wrongly
  // started opener time to write.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(slurp(rec), "");
}

}  // namespace
