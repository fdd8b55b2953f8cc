// The command-line modes of the built program, and its settings file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/files.h"
#include "base/text.h"
#include "termapp/config.h"
#include "termapp/start.h"
#include "harness/harness.h"
#include "termapp/tab.h"

namespace {

// Runs the built program as a child process in a scratch environment and compares its exit code
// and output with what the command line should give, and calls the settings, terminal and
// benchmark functions directly in the test process. The child runs take their settings folder from
// VEXMOOR_TERM_TEST_CONFIG where a test sets it. The direct calls work on the process-wide
// cfgState() and launchCfg(), so tests that point the config folder at their scratch root clear it
// again before they end. Expected texts are spelled out whole, so a change of wording in the
// program has to be made here too.
struct ModeCase {
  std::vector<std::string> args;
  int code;
  std::string out;  // the whole standard output, or its start when it ends in "…"
};

// Table-driven: a row is one command line, run in a fresh process, that ends at an early return of
// vexmoor_main or goes on to a start that fails for want of a display.
TEST(VexmoorModes, PrintAndExit) {
  auto env = vxmtest::TestEnv::create();
  ASSERT_TRUE(env) << env.error().text();
  (*env)->set("VEXMOOR_TERM_TEST_CONFIG", (*env)->root() + "/tcfg");
  // Shared by three rows that break different rules of --ensure-tab: "a/b" holds a character
  // outside the allowed set, 32 letters are one over the limit of 31, and "--" with nothing after
  // it leaves an empty command.
  const std::string usage = "vexmoor: --ensure-tab NAME -- COMMAND (NAME: letters, digits, _ . -)\n";
  // Printed unless "--self" is both the last word and the one right after "upgrade". So "upgrade"
  // alone, "upgrade now" and "upgrade a b" all get this text and code 2.
  const std::string upgrade =
      "vexmoor upgrade --self: install this exe and reload every window into it.\n"
      "A release build updates itself; a build from a checkout uses this.\n";
  const std::vector<ModeCase> cases = {
      {{"nosuchword"}, 2, "vexmoor: no command or folder \"nosuchword\" (vexmoor help lists the commands)\n"},
      {{"--ensure-tab", "a/b", "--", "x"}, 2, usage},
      {{"--ensure-tab", std::string(32, 'n'), "--", "x"}, 2, usage},
      {{"--ensure-tab", "ok", "--"}, 2, usage},
      {{"upgrade", "now"}, 2, upgrade},
      {{"upgrade"}, 2, upgrade},
      {{"upgrade", "a", "b"}, 2, upgrade},
      // Installs into the person's folder; no window of it runs.
      {{"--upgrade", "--self"}, 0, "vexmoor 0.1.0 (build …"},
      {{"-d", "/tmp", "here"},
       2,
       "vexmoor here: this build has no here sessions (a tab in the console it was started from).\n"},
      {{"browser"}, 1, "vexmoor: browser tabs open inside the window (Ctrl+Shift+B).\n"},
      // No window runs, and the one it starts has no display.
      {{"tab", "--", "ls"}, 1, "vexmoor: could not start a window\n"},
      // A mode word without all its arguments is no mode: the start goes on (and finds no display).
      {{"--unit"}, 1, ""},
      {{"--replay", "/tmp", "/tmp"}, 1, ""},
      {{"--copy", "/tmp", "/tmp", "/tmp"}, 1, ""},
      {{"--bench", "/tmp", "/tmp", "/tmp"}, 1, ""},
      // Without a display the window cannot open (the reason goes to standard error).
      {{"/tmp"}, 1, ""},
      {{"--cd"}, 1, ""},
      {{"--bench-resize", "/nonexistent-folder/out.txt"}, 3, ""},
      {{"--version"}, 0, "vexmoor 0.1.0 (build …"},
  };
  // The mark "…" takes three bytes in UTF-8, hence the 3 in the comparison below. For "vexmoor
  // 0.1.0 (build …" the first 21 bytes are compared, which leaves the build's own describe text,
  // commit and time out of the check.
  for (const auto& c : cases) {
    auto r = (*env)->run(VEXMOOR_BIN, c.args);
    std::string what = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    EXPECT_EQ(r.exit.code, c.code) << what;
    if (c.out.size() >= 3 && c.out.compare(c.out.size() - 3, 3, "…") == 0)
      EXPECT_EQ(r.out.substr(0, c.out.size() - 3), c.out.substr(0, c.out.size() - 3)) << what;
    else EXPECT_EQ(r.out, c.out) << what;
  }
}

TEST(VexmoorModes, VersionAndHelp) {
  auto env = vxmtest::TestEnv::create();
  ASSERT_TRUE(env);
  auto v = (*env)->run(VEXMOOR_BIN, {"version"});
  EXPECT_EQ(v.exit.code, 0);
  auto lines = vxmtest::lines(v.out);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("vexmoor 0.1.0 (build ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(", commit "), std::string::npos);

  auto h = (*env)->run(VEXMOOR_BIN, {"-h"});
  EXPECT_EQ(h.exit.code, 0);
  auto hl = vxmtest::lines(h.out);
  // One line per entry of the help table, so adding or removing an entry changes this count and
  // the fixed indexes 12 and 13 below.
  ASSERT_EQ(hl.size(), 17u);
  EXPECT_EQ(hl[0], "vexmoor 0.1.0: a terminal for Linux");
  EXPECT_EQ(hl[12], "  vexmoor --version      this build's version, commit and date");
  // The copy and paste keys close the help, the mouse's included.
  EXPECT_EQ(hl[13], "Copy and paste: Ctrl+Shift+C copies the selection, Ctrl+Shift+V or Shift+Insert pastes;");
  // Two of these phrases run across a line break. The two blanks after the break are the indent of
  // the next help line, so rewrapping the help text breaks the match even when the words stay the
  // same.
  for (const char* say :
       {"Ctrl+C copies a selection", "right\n  click copies", "PRIMARY\n  selection", "middle click pastes PRIMARY"})
    EXPECT_NE(h.out.find(say), std::string::npos) << say;

  // As the first word these are caught before the option loop and answered on standard error, so
  // standard output stays empty. "here" after another option, as in "-d /tmp here", reaches the
  // loop instead and is answered on standard output.
  for (const char* w : {"here", "exit", "detach"}) {
    auto r = (*env)->run(VEXMOOR_BIN, {w, "more"});
    EXPECT_EQ(r.exit.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "vexmoor here/exit/detach: this build has no here sessions (a tab in the console it was started "
              "from).\n");
  }
}

// The version line's second field is the describe text of the history the build came from:
// the describe text of the commit it names (its "-dirty" mark said what the tree held then);
// outside a checkout "unknown".
TEST(VexmoorModes, VersionNamesTheSourceHistory) {
  auto env = vxmtest::TestEnv::create();
  ASSERT_TRUE(env);
  auto v = (*env)->run(VEXMOOR_BIN, {"--version"});
  const std::string head = "vexmoor 0.1.0 (build ", mid = ", commit ";
  ASSERT_EQ(v.out.rfind(head, 0), 0u) << v.out;
  size_t at = v.out.find(mid);
  ASSERT_NE(at, std::string::npos) << v.out;
  // The line reads "vexmoor 0.1.0 (build D, commit C, T)": D lies between the fixed head and ",
  // commit ", and C runs from there to the next ", ". The program prints at most 12 characters of
  // the commit, which git accepts as an abbreviated name.
  std::string described = v.out.substr(head.size(), at - head.size());
  std::string commit = v.out.substr(at + mid.size(), v.out.find(", ", at + mid.size()) - at - mid.size());
  // The mark describes the working tree at build time, and describing a commit by name cannot give
  // it back, so its six characters are dropped before the comparison.
  if (described.ends_with("-dirty")) described.resize(described.size() - 6);
  // The safe.directory setting lets git read a source tree that belongs to another user. If git
  // fails, as it does for a commit called "unknown", the expected text becomes "unknown".
  auto git = (*env)->run("git", {"-c", std::string("safe.directory=") + VEXMOOR_SOURCE_DIR, "-C", VEXMOOR_SOURCE_DIR,
                                 "describe", "--tags", "--always", commit});
  std::string want = git.exit.code == 0 ? std::string(base::trimSpace(git.out)) : "unknown";
  EXPECT_EQ(described, want) << v.out << git.err;

  // The same rule checked at its source: the describe script is pointed at the scratch root, which
  // is no checkout, and must still succeed and write "unknown".
  const std::string out = (*env)->root() + "/describe.txt";
  auto r = (*env)->run("cmake", {"-DSOURCE=" + (*env)->root(), "-DTEXT=" + out, "-P",
                                 std::string(VEXMOOR_SOURCE_DIR) + "/cmake/Describe.cmake"});
  ASSERT_EQ(r.exit.code, 0) << r.err;
  EXPECT_EQ(base::readFile(out, 1000).value_or(""), "unknown\n");
}

// What the program says on Linux names Linux facts: no WSL, Windows paths, UAC or web view.
TEST(VexmoorModes, TextsSpeakLinux) {
  auto env = vxmtest::TestEnv::create();
  ASSERT_TRUE(env);
  (*env)->set("VEXMOOR_TERM_TEST_CONFIG", (*env)->root() + "/tcfg");
  std::vector<std::pair<std::string, std::string>> texts;
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"help"}, {"here"}, {"exit"}, {"-d", "/tmp", "here"}, {"browser"}}) {
    // Both streams are joined because "help" answers on standard output while "here" and "exit" as
    // first words answer on standard error.
    auto r = (*env)->run(VEXMOOR_BIN, args);
    texts.emplace_back(args.back(), r.out + r.err);
  }
  // config_text() runs in this process, not in a child, so the global config folder is set for it
  // and cleared again below.
  cfgState().g_cfg_dir = (*env)->root() + "/cfg";
  ASSERT_FALSE(base::makeDirs(cfgState().g_cfg_dir));
  std::string comments;
  std::istringstream ini(config_text());
  // Just the "#" lines are gathered: they are prose for the person, while the key names are a file
  // format and are not held to the word list.
  for (std::string l; std::getline(ini, l);)
    if (!l.empty() && l[0] == '#') comments += l + "\n";
  texts.emplace_back("config.ini", comments);
  cfgState().g_cfg_dir.clear();
  for (const auto& [what, text] : texts) {
    EXPECT_FALSE(text.empty()) << what;
    for (const char* word : {"WSL", "Windows", "USERPROFILE", "UAC", "WebView2", "macOS", "distro name"})
      EXPECT_EQ(text.find(word), std::string::npos) << what << " says " << word << ": " << text;
  }
  EXPECT_NE(comments.find("# starting folder for new windows; empty = your home folder\n"), std::string::npos);
  EXPECT_NE(comments.find("# shell=powershell runs PowerShell (pwsh) in tabs instead of bash; empty = bash\n"),
            std::string::npos);
}

// The settings file: its reading rules, its content and order, and the folder it lives in.
TEST(VexmoorConfig, ReadRulesAndSave) {
  // The starting values are pinned so that a row can show a change, and the rows build on one
  // another: "ctrl_copy=false" takes the flag from 1 to 0, and the commented-out "#ctrl_copy=1"
  // after it must leave it at 0.
  cfgState().g_clean_copy = cfgState().g_ctrl_copy = 1;
  cfgState().g_cfg_elevated = launchCfg().g_shell_ps = 0;
  launchCfg().g_start_dir[0] = 0;
  cfgState().g_cfg_dir_line[0] = 0;
  struct Flag {
    const char* line;
    int* var;
    int want;
  };
  const Flag flags[] = {
      {"clean_copy=", &cfgState().g_clean_copy, 1},     {"clean_copy=No", &cfgState().g_clean_copy, 0},
      {"clean_copy=0x", &cfgState().g_clean_copy, 0},   {"clean_copy=yes", &cfgState().g_clean_copy, 1},
      {"elevated=TRUE", &cfgState().g_cfg_elevated, 1}, {"elevated=2", &cfgState().g_cfg_elevated, 0},
      {"shell=PowerShell", &launchCfg().g_shell_ps, 1}, {"shell=bash", &launchCfg().g_shell_ps, 0},
      {"ctrl_copy=false", &cfgState().g_ctrl_copy, 0},  {"#ctrl_copy=1", &cfgState().g_ctrl_copy, 0},
  };
  for (const auto& f : flags) {
    config_line(f.line);
    EXPECT_EQ(*f.var, f.want) << f.line;
  }
  config_line("dir=");
  EXPECT_STREQ(launchCfg().g_start_dir, "");
  // A blank before "=" means the key is not recognised, so the folder stays empty. In the next
  // line the blank after "=" is kept as part of the value, while trailing blanks and the line
  // break are cut.
  config_line("dir =/x");
  EXPECT_STREQ(launchCfg().g_start_dir, "");
  config_line("dir= /with blank  \r\n");
  EXPECT_STREQ(launchCfg().g_start_dir, " /with blank");
  config_line("width=abc");
  EXPECT_EQ(cfgState().g_win_w, 0);
  config_line("height=400");
  EXPECT_EQ(cfgState().g_win_h, 400);
  config_line("nosuchkey=1");

  auto env = vxmtest::TestEnv::create();
  ASSERT_TRUE(env);
  cfgState().g_cfg_dir = (*env)->root() + "/cfg";
  ASSERT_FALSE(base::makeDirs(cfgState().g_cfg_dir));
  snprintf(launchCfg().g_distro, sizeof launchCfg().g_distro, "%s", "Debian");
  config_save();
  auto text = base::readFile(cfgState().g_cfg_dir + "/config.ini");
  ASSERT_TRUE(text);
  std::istringstream in(*text);
  std::vector<std::string> got;
  // Keeps the key with its "=" and drops the value. A line without "=" would give an empty string,
  // because npos + 1 wraps to 0, so a stray blank line also fails the comparison with the key
  // list.
  for (std::string l; std::getline(in, l);)
    if (l.empty() || l[0] != '#') got.push_back(l.substr(0, l.find('=') + 1));
  const std::vector<std::string> keys = {
      "dir=",       "distro=", "shell=", "width=",     "height=", "clean_copy=",   "elevated=",
      "ctrl_copy=", "last=",   "font=",  "font_auto=", "theme=",  "tab_underlay=", "dock_row="};
  EXPECT_EQ(got, keys);
  EXPECT_NE(text->find("\ndir= /with blank\n"), std::string::npos);
  EXPECT_NE(text->find("\ndistro=Debian\n"), std::string::npos);
  EXPECT_NE(text->find("empty = your home folder\n"), std::string::npos);
  EXPECT_EQ(text->rfind("# vexmoor settings\n", 0), 0u);
  // Puts the globals back to empty, so that a later test in this process does not inherit the
  // folder, the distro or a config folder inside this test's scratch root.
  launchCfg().g_distro[0] = 0;
  launchCfg().g_start_dir[0] = 0;
  cfgState().g_cfg_dir_line[0] = 0;
  launchCfg().g_shell_ps = 0;
  cfgState().g_cfg_dir.clear();
}

TEST(VexmoorBench, ResizeReport) {
  auto env = vxmtest::TestEnv::create();
  ASSERT_TRUE(env);
  std::string out = (*env)->root() + "/bench.txt";
  auto r = (*env)->run(VEXMOOR_BIN, {"--bench-resize", out}, {}, std::chrono::seconds(120));
  ASSERT_EQ(r.exit.code, 0) << r.err;
  auto text = base::readFile(out);
  ASSERT_TRUE(text);
  auto l = vxmtest::lines(*text);
  // Lines holding measured times are compared by their beginning; the headings and the plain
  // yes/no line are compared whole.
  ASSERT_EQ(l.size(), 15u) << *text;
  EXPECT_EQ(l[0].rfind("filled 20000 lines of scrollback + 120x40 screen in ", 0), 0u) << l[0];
  EXPECT_EQ(l[1].rfind("tail reflow + settle == full reflow: yes (5,000 lines), yes (full scrollback; it kept ", 0), 0u)
      << l[1];
  EXPECT_EQ(l[2], "60 resizes and back == never resized: yes");
  EXPECT_EQ(l[3], "-- 1 tab, each with full scrollback");
  EXPECT_EQ(l[4].rfind("corner drag (cols+rows)     240 steps  p50 ", 0), 0u) << l[4];
  EXPECT_EQ(l[8].rfind("settle (rest of history)      1 tabs   once, after the drag: ", 0), 0u) << l[8];
  EXPECT_EQ(l[9], "-- 16 tabs, each with full scrollback");
}

}  // namespace

namespace {

TEST(VexmoorSelftest, ShellTabWithoutAWindow) {
  auto env = vxmtest::TestEnv::create();
  ASSERT_TRUE(env);
  (*env)->set("VEXMOOR_TERM_TEST_CONFIG", (*env)->root() + "/tcfg");
  std::string out = (*env)->root() + "/selftest.txt";
  auto r = (*env)->run(VEXMOOR_BIN, {"--selftest", out}, {}, std::chrono::seconds(30));
  // The report is read before the exit code is checked, so that a failure can show what the self
  // test saw.
  auto text = base::readFile(out);
  ASSERT_TRUE(text) << r.err;
  EXPECT_EQ(r.exit.code, 0) << *text;
  EXPECT_EQ(text->rfind("conpty=inbox\nphase=2 cwd=/tmp cols=100 rows=30 hist=", 0), 0u) << *text;
  auto rows = vxmtest::lines(*text);
  EXPECT_NE(std::find(rows.begin(), rows.end(), "SELFTEST /tmp"), rows.end()) << *text;
  EXPECT_NE(std::find(rows.begin(), rows.end(), "100"), rows.end()) << *text;
  // The start wrote the shell's start-up script and the file browser into the config folder.
  EXPECT_TRUE(base::readFile((*env)->root() + "/tcfg/rc.bash"));
  EXPECT_TRUE(base::readFile((*env)->root() + "/tcfg/files.py"));
  // A report file that cannot be created must give its own exit code, 3, and not pass as a
  // success.
  auto unwritable =
      (*env)->run(VEXMOOR_BIN, {"--selftest", (*env)->root() + "/no/such/folder/out"}, {}, std::chrono::seconds(30));
  EXPECT_EQ(unwritable.exit.code, 3);
}

}  // namespace

namespace {

TEST(VexmoorBench, FillerIsFixedAndChecksPass) {
  Term a{}, b{};
  ASSERT_EQ(term_init(&a, 120, 40), 1);
  ASSERT_EQ(term_init(&b, 120, 40), 1);
  bench_fill(&a, 1);
  char* text = term_text(&a);
  std::string first = text;
  free(text);
  // The fixed seed's first line is short: at least its 8 bytes of words, then the line break.
  EXPECT_EQ(a.cy, 1);
  EXPECT_GT(first.find('\n'), 0u);
  EXPECT_EQ(first.find_first_not_of('\n', first.find('\n')), std::string::npos);
  // The same fill on a second fresh terminal must give the same text, which shows that the filler
  // carries nothing over from the earlier call.
  bench_fill(&b, 1);
  text = term_text(&b);
  EXPECT_EQ(first, text);
  free(text);
  term_free(&a);
  term_free(&b);

  // Starts at -1 so that the 0 expected below proves that reflow_check wrote it.
  int kept = -1;
  EXPECT_EQ(reflow_check(5000, &kept), 1);
  EXPECT_EQ(kept, 0);
  EXPECT_EQ(reflow_roundtrip(), 1);
}

}  // namespace
