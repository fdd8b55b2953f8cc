// Windowless tabs with real programs: bash on a pty under the pty host, a fake vxm on pipes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "termapp/config.h"
#include "termapp/media_panes.h"
#include "render/panel.h"
#include "harness/harness.h"
#include "plat/fs.h"
#include "plat/proc.h"
#include "plat/signals.h"
#include "termapp/start.h"
#include "termapp/tab.h"
#include "tabs_fixture_test.h"

namespace {

// Shared ground for the tab tests: a 120×40 grid and a small script in the test's root that stands
// in for vxm. The script runs only in tests that point VEXMOOR_VXM at it; the others ignore it or
// start real shells.
class Tabs : public WindowlessTabs {
 protected:
  void SetUp() override {
    WindowlessTabs::SetUp();
    // A fatal failure in the base SetUp() only returns from that function, so it has to be checked
    // here before env is used below.
    if (HasFatalFailure()) return;
    tabReg().g_cols = 120;
    tabReg().g_rows = 40;
    // A fake vxm: records its arguments, its size variable and everything it reads.
    vxm = env->root() + "/fake-vxm";
    // One argument goes on each line of argv, so an argument with a space in it stays
    // recognisable. The three files are written before vxm-ready is printed: once a test sees that
    // text on screen, it can read them without another wait. With FAKE_EXIT set the script ends
    // before cat, so no input file appears.
    std::ofstream(vxm) << "#!/bin/sh\n"
                          "printf '%s\\n' \"$@\" > \"$REC/argv\"\n"
                          "printf '%s' \"$VXM_PIPE_TTY\" > \"$REC/tty\"\n"
                          "printf '%s' \"$TERM\" > \"$REC/term\"\n"
                          "echo vxm-ready\n"
                          "if [ -n \"$FAKE_EXIT\" ]; then exit \"$FAKE_EXIT\"; fi\n"
                          "exec cat > \"$REC/input\"\n";
    std::filesystem::permissions(vxm, std::filesystem::perms::owner_all);
  }

  std::string vxm;
};

TEST_F(Tabs, VxmOnPipesGetsSizeArgsAndResizes) {
  env->set("VEXMOOR_VXM", vxm);
  start_env();
  tabReg().g_cols = 100;
  tabReg().g_rows = 30;
  Tab* t = add(tab_create_ex(nullptr, 0, KIND_SHELL, "vxm:--new --console \"d 1\"", nullptr, nullptr, 0));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->piped, 1);
  ASSERT_TRUE(until([&] { return screen_text(t).find("vxm-ready") != std::string::npos; }));
  // The size variable is rows first: g_rows 30 and g_cols 100 give 30x100.
  EXPECT_EQ(slurp(rec + "/tty"), "30x100");
  EXPECT_EQ(slurp(rec + "/term"), "xterm-256color");
  // The "vxm:" prefix is dropped and the quotes group words, so "d 1" arrives as a single argument
  // without its quotes.
  EXPECT_EQ(slurp(rec + "/argv"), "--new\n--console\nd 1\n");
  // No restored banner for a chat tab.
  EXPECT_EQ(screen_text(t).find("restored"), std::string::npos);

  // From 120×40 to 100×30: exactly one resize escape, rows first.
  term_resize(&t->term, 120, 40);
  // The line above changes only the terminal's own grid, so this call has a real difference to
  // pass on to the program.
  tab_tell(t, 100, 30);
  EXPECT_EQ(t->term.cols, 100);
  EXPECT_EQ(t->term.rows, 30);
  ASSERT_TRUE(until([&] { return !slurp(rec + "/input").empty(); }));
  // Input is already there, but a second escape could still be on its way. The pause lets it
  // arrive, so that the exact comparison below would fail on it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(slurp(rec + "/input"), "\033]7720;30;100\a");
}

TEST_F(Tabs, BigPasteToAProgramThatStopsReadingStaysInOrder) {
  // The fake reads nothing for a while: writes must queue, never block this thread.
  std::string slow = env->root() + "/slow-vxm";
  std::ofstream(slow) << "#!/bin/sh\necho vxm-ready\nsleep 1\nexec cat > \"$REC/input\"\n";
  std::filesystem::permissions(slow, std::filesystem::perms::owner_all);
  env->set("VEXMOOR_VXM", slow);
  start_env();
  Tab* t = add(tab_create_ex(nullptr, 0, KIND_SHELL, "vxm:", nullptr, nullptr, 0));
  ASSERT_TRUE(t);
  std::string want;
  // This builds 428,890 bytes, far more than a pipe's usual 64 KiB on Linux, so the pipe alone
  // can't hold it while the script sleeps. The loop below sends it as 428 pieces of 1000 bytes and
  // a last one of 890.
  for (int i = 0; i < 40000; i++) want += "line " + std::to_string(i) + "\n";
  auto t0 = std::chrono::steady_clock::now();
  for (size_t off = 0; off < want.size(); off += 1000)
    tab_write(t, want.data() + off, std::min<size_t>(1000, want.size() - off));
  // Half of the script's one-second sleep: a write that waited for the reader would overrun this
  // limit.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  ASSERT_TRUE(until([&] { return slurp(rec + "/input").size() >= want.size(); }, 15000));
  // Comparing the whole text catches lost, repeated and swapped pieces, which the size check above
  // would not.
  EXPECT_EQ(slurp(rec + "/input"), want);
}

TEST_F(Tabs, VxmStoppingShowsItsScreenAndEnterStartsItAgain) {
  env->set("VEXMOOR_VXM", vxm);
  env->set("FAKE_EXIT", "2");
  start_env();
  Tab* t = add(tab_create_ex(nullptr, 0, KIND_SHELL, "vxm:--new", nullptr, nullptr, 0));
  ASSERT_TRUE(t);
  // The tab is looked up through its slot, because a restart puts a different Tab there, as the
  // Enter key does below.
  ASSERT_TRUE(until([&] { return tabReg().g_tabs[0]->help == HELP_VXM_STOPPED; }));
  EXPECT_NE(screen_text(t).find("[vxm stopped (code 2).]"), std::string::npos) << screen_text(t);
  // Another key is reported as handled, yet it leaves the stopped tab in place.
  EXPECT_EQ(help_key(t, 'x'), 1);
  EXPECT_EQ(tabReg().g_tabs[0], t);
  // With the first run's record gone, the argv awaited at the end can only come from the second
  // run.
  std::filesystem::remove(rec + "/argv");
  EXPECT_EQ(help_key(t, 13), 1);
  Tab* again = tabReg().g_tabs[0];
  EXPECT_NE(again, t);
  EXPECT_STREQ(again->spec, "vxm:--new");
  ASSERT_TRUE(until([&] { return slurp(rec + "/argv") == "--new\n"; }));
}

TEST_F(Tabs, VxmMissingWithoutDistroShowsScreen4) {
  // The override, PATH and the folder of vexmoor's own executable all have to lead nowhere, or a
  // vxm on the test machine could be found.
  env->set("VEXMOOR_VXM", "/nonexistent/vxm");
  env->set("PATH", "/nonexistent");
  launchCfg().g_self_exe = env->root() + "/nobin/vexmoor";
  start_env();
  launchCfg().g_have_distro = 0;
  Tab* t = add(tab_create_ex(nullptr, 0, KIND_SHELL, "vxm:", nullptr, nullptr, 0));
  ASSERT_TRUE(t);
  // No wait is needed: the tab is still created, and it already carries its help screen when add()
  // returns.
  EXPECT_EQ(t->help, HELP_NO_VXM);
  EXPECT_NE(screen_text(t).find("chats run vxm, and it isn't next to vexmoor or installed."), std::string::npos);
}

TEST_F(Tabs, ShellReportsFolderAndQuickExitIsDiagnosed) {
  start_env();
  // The space in the name checks that the path reaches the shell and comes back in its report
  // unsplit.
  std::string dir = env->root() + "/work dir";
  std::filesystem::create_directories(dir);
  Tab* t = add(tab_create_ex(dir.c_str(), 0, -1, nullptr, nullptr, nullptr, 0));
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->has_pty);
  ASSERT_TRUE(until([&] { return t->term.nmarks > 0 && t->term.shell_key_set; })) << t->term.cwd << "\n"
                                                                                  << screen_text(t);
  EXPECT_STREQ(t->term.cwd, dir.c_str());
  // The shell runs on a terminal that says what it is.
  const char cmd[] = "echo \"T=$TERM P=$TERM_PROGRAM\"; cd /; sleep 2\r";
  // The carriage return acts as Enter. The sleep keeps the line running for two seconds after the
  // cd, so last_cmd can still be checked once the folder reads "/".
  tab_write(t, cmd, strlen(cmd));
  ASSERT_TRUE(until([&] { return strcmp(t->term.cwd, "/") == 0; })) << screen_text(t);
  EXPECT_NE(screen_text(t).find("T=xterm-256color P=Vexmoor"), std::string::npos);
  // The command line as typed while it runs; nothing once the prompt is back.
  EXPECT_STREQ(t->term.last_cmd, "echo \"T=$TERM P=$TERM_PROGRAM\"; cd /; sleep 2");
  EXPECT_TRUE(until([&] { return t->term.last_cmd[0] == 0; }));

  // A profile that fails at once: diagnosed as a quick exit, code 1.
  std::ofstream(env->home() + "/.bash_profile") << "exit 1\n";
  // Only this shell meets the failing profile; the first tab's bash had started before the file
  // was written.
  Tab* q = add(tab_create_ex(dir.c_str(), 0, -1, nullptr, nullptr, nullptr, 0));
  ASSERT_TRUE(q);
  ASSERT_TRUE(until([&] { return tabReg().g_tabs[1]->help != HELP_NONE; }));
  EXPECT_EQ(tabReg().g_tabs[1]->help, HELP_QUICK_EXIT);
  EXPECT_NE(screen_text(q).find("bash exited right away (code 1)."), std::string::npos) << screen_text(q);
  EXPECT_NE(screen_text(q).find("P  use PowerShell instead"), std::string::npos);
}

TEST_F(Tabs, ShellExitingNormallyClosesItsTab) {
  start_env();
  Tab* t = add(tab_create_ex(nullptr, 0, -1, nullptr, nullptr, nullptr, 0));
  ASSERT_TRUE(t);
  // A prompt mark means the shell is ready for typing, and the reported folder is what the checks
  // on g_last_dir rely on.
  ASSERT_TRUE(until([&] { return t->term.cwd[0] == '/' && t->term.nmarks > 0; }));
  tab_write(t, "exit 0\r", 7);
  ASSERT_TRUE(until([&] { return tabReg().g_ntabs == 0; }));
  EXPECT_EQ(cfgState().g_window_done, 1);
  // The last tab's folder is kept for the next start.
  EXPECT_EQ(std::string(cfgState().g_last_dir), env->home());
  EXPECT_NE(slurp(cfgState().g_cfg_dir + "/config.ini").find("\nlast=" + env->home() + "\n"), std::string::npos);
  // This state outlives the tab, so it is emptied to keep the folder from reaching a later test.
  cfgState().g_last_dir[0] = 0;
}

TEST_F(Tabs, KilledShellIsLostAndEnterRestoresIt) {
  start_env();
  std::string dir = env->root() + "/proj";
  std::filesystem::create_directories(dir);
  Tab* t = add(tab_create_ex(dir.c_str(), 0, -1, nullptr, nullptr, nullptr, 0));
  ASSERT_TRUE(t);
  ASSERT_TRUE(until([&] { return t->term.nmarks > 0; }));
  const char cmd[] = "echo before-kill\r";
  tab_write(t, cmd, strlen(cmd));
  // The leading newline matters: the echoed command line also contains before-kill, but only the
  // command's output has it at the start of a line.
  ASSERT_TRUE(until([&] { return screen_text(t).find("\nbefore-kill") != std::string::npos; }));
  while (now_ms() - t->born < 3100) pump_notices(50);
  // The loop above lets the tab grow older than three seconds, since a shell that ends right after
  // starting is diagnosed as a quick exit instead of lost. The shell runs below the tab's own
  // process, so it is sought among the descendants.
  auto kids = plat::descendants(t->proc.pid);
  ASSERT_FALSE(kids.empty());
  plat::killPid(kids[0], plat::sigKill);
  ASSERT_TRUE(until([&] { return tabReg().g_tabs[0]->help == HELP_LOST; })) << screen_text(t);
  EXPECT_NE(screen_text(t).find("── the shell stopped (code 265): bash stopped, or it was killed ──"),
            std::string::npos)
      << screen_text(t);
  EXPECT_EQ(t->attn, 1);
  EXPECT_EQ(help_key(t, 13), 1);
  Tab* again = tabReg().g_tabs[0];
  ASSERT_NE(again, t);
  EXPECT_STREQ(again->folder, dir.c_str());
  std::string s = screen_text(again);
  EXPECT_NE(s.find("── restored"), std::string::npos) << s;
  EXPECT_NE(s.find("before-kill"), std::string::npos) << s;
  // The old text comes back without the shell's help; a new mark and the reported folder show that
  // a new shell is really running there.
  ASSERT_TRUE(until([&] { return again->term.nmarks > 0 && strcmp(again->term.cwd, dir.c_str()) == 0; }));
}

TEST_F(Tabs, NoDistroShowsScreen1AndPowerShellMissingIsARedLine) {
  start_env();
  launchCfg().g_have_distro = 0;
  Tab* t = add(tab_create_ex(nullptr, 0, KIND_SHELL, nullptr, nullptr, nullptr, 0));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->help, HELP_NO_DISTRO);
  EXPECT_NE(screen_text(t).find("distribution installed yet."), std::string::npos);
  launchCfg().g_have_distro = 1;
  env->set("PATH", "/nonexistent");
  start_env();
  Tab* p = add(tab_create_ex(nullptr, 0, KIND_POWERSHELL, nullptr, nullptr, nullptr, 0));
  ASSERT_TRUE(p);
  // Here the failure is a line of text in a tab that still exists, and 2 is the system's error for
  // a file not found.
  EXPECT_NE(screen_text(p).find("vexmoor: could not start PowerShell (error 2)"), std::string::npos) << screen_text(p);
}

TEST_F(Tabs, FakePowerShellGetsItsHookAndShTabsReportTheirFolder) {
  std::string bin = env->root() + "/bin";
  std::filesystem::create_directories(bin);
  std::ofstream(bin + "/pwsh") << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$REC/pwsh-argv\"\nsleep 5\n";
  std::filesystem::permissions(bin + "/pwsh", std::filesystem::perms::owner_all);
  // The fake comes first, so it wins over an installed pwsh. The system folders stay because the
  // script itself needs sleep.
  env->set("PATH", bin + ":/usr/bin:/bin");
  env->set("VEXMOOR_TERM_TEST_CONFIG", cfgState().g_cfg_dir);
  start_env();
  Tab* p = add(tab_create_ex(nullptr, 0, KIND_POWERSHELL, nullptr, nullptr, nullptr, 0));
  ASSERT_TRUE(p);
  ASSERT_TRUE(until([&] { return !slurp(rec + "/pwsh-argv").empty(); }));
  std::string argv = slurp(rec + "/pwsh-argv");
  // rfind with position 0 tests for a prefix, so the encoded text after these options is left
  // unchecked.
  EXPECT_EQ(argv.rfind("-NoLogo\n-NoExit\n-NoProfile\n-EncodedCommand\n", 0), 0u) << argv;

  std::string dir = env->root() + "/shdir";
  std::filesystem::create_directories(dir);
  // The spec runs as a command first, and the shell then goes on to a prompt, which is why both
  // its output and a mark are awaited.
  Tab* s = add(tab_create_ex(dir.c_str(), 0, KIND_CMD, "echo from-spec", nullptr, nullptr, 0));
  ASSERT_TRUE(s);
  ASSERT_TRUE(until([&] { return screen_text(s).find("from-spec") != std::string::npos && s->term.nmarks > 0; }))
      << screen_text(s);
  EXPECT_STREQ(s->term.cwd, dir.c_str());
}

TEST_F(Tabs, SpareWaitsForItsFolderAndNewTabTakesIt) {
  start_env();
  std::string dir = env->root() + "/here";
  std::filesystem::create_directories(dir);
  Tab* first = add(tab_create_ex(dir.c_str(), 0, -1, nullptr, nullptr, nullptr, 0));
  ASSERT_TRUE(first);
  ASSERT_TRUE(until([&] { return first->term.nmarks > 0; }));
  make_spare();
  ASSERT_TRUE(tabReg().g_spare);
  Tab* spare = tabReg().g_spare;
  EXPECT_EQ(spare->spare, 1);
  // The spare's shell loads and then waits silently: no prompt until it is told its folder.
  ASSERT_TRUE(until([&] {
    // pend is read under the tab's lock, which is released again after each check.
    std::lock_guard lk(spare->lock);
    return spare->pend.find("key=") != std::string::npos;
  }));
  new_tab_here();
  ASSERT_EQ(tabReg().g_ntabs, 2);
  // The very same Tab moves from g_spare into the list, where it had not been counted before: the
  // count goes from 1 to 2, g_spare becomes null and the spare flag is cleared.
  EXPECT_EQ(tabReg().g_tabs[1], spare);
  EXPECT_EQ(tabReg().g_active, 1);
  EXPECT_EQ(tabReg().g_spare, nullptr);
  EXPECT_EQ(spare->spare, 0);
  ASSERT_TRUE(until([&] { return spare->term.nmarks > 0; })) << screen_text(spare);
  EXPECT_STREQ(spare->term.cwd, dir.c_str());
  const char cmd[] = "echo \"spare=[$VEXMOOR_TERM_SPARE]\"\r";
  tab_write(spare, cmd, strlen(cmd));
  // The echoed command still shows the variable's name between the brackets, so only the expanded
  // output matches, and only if the variable is empty or unset.
  ASSERT_TRUE(until([&] { return screen_text(spare).find("\nspare=[]") != std::string::npos; })) << screen_text(spare);
}

TEST_F(Tabs, BusyTurningIdleAwayFromTheTabMarksIt) {
  start_env();
  Tab* a = add(tab_create_ex(nullptr, 0, -1, nullptr, nullptr, nullptr, 0));
  Tab* b = add(tab_create_ex(nullptr, 0, -1, nullptr, nullptr, nullptr, 0));
  ASSERT_TRUE(a && b);
  // Tab b is in front, so a changes state out of view.
  tabReg().g_active = 1;
  const char working[] = "\033]7501;state=working\033\\";
  vt_feed(&a->term, working, strlen(working));
  // This call has to come before the idle report: it records a as busy, and the mark is set when a
  // later call finds that state ended. Feeding both reports first would leave no change to see.
  EXPECT_EQ(update_busy(), 1);
  EXPECT_EQ(a->busy, 1);
  const char idle[] = "\033]7501;state=idle\033\\";
  vt_feed(&a->term, idle, strlen(idle));
  EXPECT_EQ(update_busy(), 0);
  EXPECT_EQ(a->attn, 1);
  activate(0);
  EXPECT_EQ(a->attn, 0);
}

}  // namespace

// The media panes' waits run the window's spinner too, the music's only once its row is on.
TEST(MediaBusy, AFeedFetchRunsTheSpinnerOnceTheMusicRowIsOn) {
  // Nothing answers there: the fetch fails, but its answer is taken only on the window's turn.
  const char* had = getenv("VEXMOOR_TERM_MUSIC_FEED");
  // The value is copied because setenv may invalidate the pointer from getenv. After that, had
  // only tells whether the variable was set at all.
  const std::string before = had ? had : "";
  setenv("VEXMOOR_TERM_MUSIC_FEED", "https://127.0.0.1:9", 1);
  {
    MediaPanes m([] {}, [] {}, [](int) {}, [](const std::string&) {});
    // The registered pointer refers to a local object, so it is reset to null before the block
    // ends and m is destroyed.
    set_media_panes(&m);
    const int row = term::panelState().g_music_enabled;
    term::panelState().g_music_enabled = 0;
    EXPECT_EQ(update_busy(), 0);
    m.music().pane().load();
    ASSERT_TRUE(m.music().pane().fetching());
    EXPECT_EQ(update_busy(), 0) << "the music row is off";
    term::panelState().g_music_enabled = 1;
    // The same fetch is still pending; switching the row on is the only change, and it turns the
    // result from 0 to 1.
    EXPECT_EQ(update_busy(), 1);
    m.music().quit();
    term::panelState().g_music_enabled = row;
    set_media_panes(nullptr);
  }
  // A variable that was set but empty is restored as empty, while one that was not set is removed
  // again.
  if (had) setenv("VEXMOOR_TERM_MUSIC_FEED", before.c_str(), 1);
  else unsetenv("VEXMOOR_TERM_MUSIC_FEED");
}
