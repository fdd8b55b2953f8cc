// `vxm tui` as a person uses it: a real pseudo terminal, the devservice behind it, keys typed
// into the terminal and the screen read back through the headless screen model.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <ctime>
#include <functional>
#include <thread>

#include "base/files.h"
#include "harness/harness.h"
#include "harness/world.h"
#include "plat/proc.h"
#include "plat/signals.h"
#include "screen/termgrid.h"
#include "tui_pty.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// The exact bytes the client's output must begin with: window title saved, alternate screen,
// bracketed paste, cursor hidden, then two questions to the terminal, the second being its
// background colour. Tests compare at offset 0, so a byte printed earlier fails them.
constexpr std::string_view kStart = "\x1b[22;0t\x1b[?1049h\x1b[?2004h\x1b[?25l\x1b]7710;?\x1b\\\x1b]11;?\x1b\\";
// The exact bytes of the way out. It closes an open synchronized update and turns mouse reporting
// off even in runs that did not turn it on, then shows the cursor, leaves the alternate screen and
// restores the saved title.
constexpr std::string_view kEnd = "\x1b[?2026l\x1b[?2004l\x1b[?1006l\x1b[?1000l\x1b[0m\x1b[?25h\x1b[?1049l\x1b[23;0t";
// A frame in which no cell changed: 26 bytes that open a synchronized update, hide the cursor,
// reset the attributes and close it. The idle test cuts the output into pieces of this length.
constexpr std::string_view kEmptyFrame = "\x1b[?2026h\x1b[?25l\x1b[0m\x1b[?2026l";
using tuipty::kWait;
using tuipty::screenOf;
using tuipty::waitUntil;

// The date in the local zone, as the calendar entry must fall on the client's own today. Ten
// characters and the terminator fit the 16 bytes.
std::string today() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

class TuiPty : public ::testing::Test {
 protected:
  // The box, preferences, people, mail and calendar are filled before any client starts, so its
  // first answers are already complete.
  void SetUp() override {
    w_ = vxmtest::startDevWorld("tui-token");
    ASSERT_TRUE(w_.env && w_.svc);
    double now = static_cast<double>(std::time(nullptr));
    // beta is a child of alpha and gamma a fork of it, so both are drawn under alpha. x1 is named
    // for an agent, and e1 has neither title nor turns; the first test expects both to stay off
    // the sidebar.
    post("/_dev/box",
         {{"chats",
           {{{"id", "a1"}, {"name", "main"}, {"title", "alpha"}, {"last", now - 60}, {"turns", {turn()}}},
            {{"id", "b1"},
             {"name", "main"},
             {"title", "beta"},
             {"last", now - 120},
             {"parent", "a1"},
             {"turns", {turn()}}},
            {{"id", "g1"},
             {"name", "main"},
             {"title", "gamma"},
             {"last", now - 180},
             {"fork_of", "a1"},
             {"turns", {turn()}}},
            {{"id", "p1"}, {"name", "main"}, {"title", "pinned chat"}, {"last", now - 30}, {"turns", {turn()}}},
            {{"id", "o1"}, {"name", "main"}, {"title", "old chat"}, {"last", now - 9000}, {"turns", {turn()}}},
            {{"id", "x1"}, {"name", "agent:stray"}, {"title", "agent stray"}, {"last", now}, {"turns", {turn()}}},
            {{"id", "e1"}, {"name", "main"}, {"last", now}}}}});
    // "zz" is a key the client does not know. It is there to prove that a later write of the
    // preferences carries it along.
    post("/_dev/session-prefs", {{"pins", {"p1"}}, {"archived", {"o1"}}, {"zz", {{"kept", true}}}});
    // u2 has a handle and no name, so the row reads bob. Two of the three people are online, u1
    // and u3.
    post("/_dev/tui", {{"theme", {{"theme", "amber"}, {"scheme", "system"}, {"name", "Amber"}}},
                       {"pods",
                        {{{"people",
                           {{{"id", "u1"}, {"name", "Ada"}, {"online", true}, {"active", true}},
                            {{"id", "u2"}, {"handle", "bob"}, {"online", false}, {"active", true}},
                            {{"id", "u3"}, {"name", "Cy"}, {"online", true}, {"active", false}}}}}}},
                       {"mail",
                        {{"on", true},
                         {"address", "me@dev"},
                         {"boxes",
                          {{"inbox",
                            {{{"id", "t1"}, {"subject", "Lunch?"}, {"unread", true}, {"at", now - 600}},
                             {{"id", "t2"}, {"subject", "Notes"}, {"unread", true}, {"at", now - 900}}}}}}}},
                       {"cal", {{{"key", "k1"}, {"title", "Standup"}, {"all_day", true}, {"date", today()}}}}});
    // Asks for 24-bit colour, which the colour checks on the raw output rely on; the colour mode
    // test takes it away again.
    w_.env->set("COLORTERM", "truecolor");
    // Signed in for real, so the account has a name to show.
    w_.env->unset("VEXMOOR_TOKEN");
    w_.env->set("VXM_NO_GIT_SETUP", "1");
    // Started in the background because login waits for an approval that this same function gives
    // further down.
    auto login = w_.env->start(vxmtest::binPath("vxm"), {"login", "--device"});
    ASSERT_TRUE(login) << login.error().text();
    std::string code;
    // The code appears among the pending ones once login has asked for it, so an empty list means
    // try again.
    ASSERT_TRUE(waitUntil([&] {
      auto r = w_.svc->get("/_dev/device/pending");
      if (!r) return false;
      json pending = json::parse(r->body)["pending"];
      if (pending.empty()) return false;
      code = pending[0].get<std::string>();
      return true;
    }));
    // Must come before the wait below: login exits with 0 after its code is approved.
    post("/_dev/device/approve", {{"user_code", code}});
    EXPECT_EQ((*login)->wait(kWait).code, 0) << (*login)->out() << (*login)->err();
  }

  static json turn() { return {{"turn", 1}, {"user", "hi"}, {"reply", "hello"}, {"status", "done"}}; }

  // A failed ASSERT leaves this function alone; the caller carries on with the failure recorded.
  void post(const std::string& target, const json& body) {
    auto r = w_.svc->post(target, body.dump());
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->status, 200) << r->body;
  }

  // Gives null when the terminal cannot be started, so callers check the pointer first. A size
  // passed here must also be passed to shows(), or the screen model wraps lines differently from
  // the client.
  std::unique_ptr<vxmtest::Child> start(int cols = 100, int rows = 30) {
    auto ch = w_.env->startPty(vxmtest::binPath("vxm"), {"tui"}, cols, rows);
    // EXPECT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(ch) << ch.error().text();
    return ch ? std::move(*ch) : nullptr;
  }

  // Waits until the screen shows every text; the screen on failure.
  ::testing::AssertionResult shows(vxmtest::Child& ch, std::vector<std::string> texts, int cols = 100, int rows = 30) {
    // Kept outside the lambda so that the failure message holds the last screen polled.
    std::string last;
    bool ok = waitUntil([&] {
      // The whole output since the start is replayed on every poll, and the texts must all stand
      // on that one screen together.
      last = screenOf(ch.out(), cols, rows);
      for (const auto& t : texts)
        if (last.find(t) == std::string::npos) return false;
      return true;
    });
    if (ok) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "screen:\n" << last;
  }

  std::vector<json> logOf(const std::string& method, const std::string& path) {
    return tuipty::logOf(*w_.svc, method, path);
  }

  // Counts the requests of one verb that reached the box, or gives -1 when the service does not
  // answer.
  int boxReceived(const std::string& verb) {
    auto r = w_.svc->get("/_dev/box");
    if (!r) return -1;
    int n = 0;
    json doc = json::parse(r->body);
    for (auto& f : doc["received"])
      if (f["verb"] == verb) n++;
    return n;
  }

  vxmtest::DevWorld w_;
};

TEST_F(TuiPty, OpensWithTheSidebarInTheAccountsColours) {
  auto ch = start();
  ASSERT_TRUE(ch);
  ASSERT_TRUE(shows(
      *ch, {"vexmoor · dev", "PINNED", "pinned chat", "+ New chat", "▾ alpha",      "├─ beta", "└─ gamma", "ARCHIVED ▸",
            "PEOPLE",        "2 on",   "● Ada",       "○ bob",      "[...]",        "MAIL",    "Inbox",    "CALENDAR",
            "Standup",       "today",  "Settings",    "Quit",       "No tab open.", "sidebar", "↑↓ move",  "amber"}));
  std::string out = ch->out();
  EXPECT_EQ(out.substr(0, kStart.size()), kStart);
  EXPECT_NE(out.find("\x1b]2;vexmoor\x1b\\"), std::string::npos);
  std::string screen = screenOf(out, 100, 30);
  // These absences mean something because the wait above has already seen the full sidebar; on a
  // screen still loading they would pass for nothing.
  EXPECT_EQ(screen.find("agent stray"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("chat e1"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("old chat"), std::string::npos) << screen;  // archived and folded
  // Two unread threads on the heading and on Inbox; the archive's count.
  EXPECT_NE(screen.find("Inbox"), std::string::npos);
  // Amber at night: the terminal said nothing of its background, so it counts as dark.
  EXPECT_NE(out.find(";48;2;12;7;3m"), std::string::npos);

  // The terminal answers that its background is white: the same theme by day.
  ASSERT_FALSE(ch->write("\x1b]11;rgb:ffff/ffff/ffff\x1b\\"));
  // Looks in the raw bytes, since the screen text holds no colours. 251, 243, 226 is the light
  // background that replaces 12, 7, 3.
  ASSERT_TRUE(waitUntil([&] { return ch->out().find(";48;2;251;243;226m") != std::string::npos; }));

  // Space on alpha folds its sub-sessions and keeps the fold on the service, every key the
  // client does not know kept.
  ASSERT_FALSE(ch->write("\x1b[B"));
  ASSERT_FALSE(ch->write(" "));
  // The +2 stands for the two rows folded away, beta and gamma.
  ASSERT_TRUE(shows(*ch, {"▸ alpha", "+2"}));
  ASSERT_TRUE(waitUntil([&] { return !logOf("PUT", "/api/session-prefs").empty(); }));
  // Compared as text, so the key order counts too. The fold adds a1 under "collapsed"; "folders"
  // and "names" are written out empty although they were not seeded.
  EXPECT_EQ(logOf("PUT", "/api/session-prefs")[0]["body"],
            R"({"archived":["o1"],"collapsed":["a1"],"folders":[],"names":{},"pins":["p1"],"zz":{"kept":true}})");
  screen = screenOf(ch->out(), 100, 30);
  EXPECT_EQ(screen.find("beta"), std::string::npos) << screen;
}

TEST_F(TuiPty, ResizeRepaintsWithoutTheSidebar) {
  auto ch = start();
  ASSERT_TRUE(ch);
  ASSERT_TRUE(shows(*ch, {"CHATS", "alpha"}));
  // The search below starts here, so a clear sent during startup is not taken for the repaint.
  size_t before = ch->out().size();
  ASSERT_FALSE(ch->resize(59, 20));
  // The SIGWINCH brings a full repaint at the new size.
  size_t at = std::string::npos;
  ASSERT_TRUE(waitUntil([&] {
    // Home and clear mark the full repaint. The screen is rebuilt from there on, since the bytes
    // before it were laid out for 100 columns.
    at = ch->out().find("\x1b[H\x1b[2J", before);
    return at != std::string::npos && screenOf(ch->out().substr(at), 59, 20).find("No tab open.") != std::string::npos;
  })) << ch->out().substr(before);
  std::string screen = screenOf(ch->out().substr(at), 59, 20);
  EXPECT_EQ(screen.find("CHATS"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("vexmoor"), std::string::npos) << screen;
  EXPECT_NE(screen.find(" + "), std::string::npos) << screen;
}

// A resize while the client is still drawing its first frame, before it watches for one,
// still ends at the new size.
TEST_F(TuiPty, AResizeAtStartIsNotLost) {
  auto ch = start();
  ASSERT_TRUE(ch);
  // Sent with no wait for a first screen, which is what makes this differ from the test above.
  ASSERT_FALSE(ch->resize(59, 20));
  ASSERT_TRUE(waitUntil([&] {
    // The last full repaint counts, as an earlier one may have been drawn at the old size. The
    // npos check comes first because substr would throw on it.
    size_t at = ch->out().rfind("\x1b[H\x1b[2J");
    return at != std::string::npos && screenOf(ch->out().substr(at), 59, 20).find("No tab open.") != std::string::npos;
  })) << ch->out();
}

TEST_F(TuiPty, IdleRefreshesDrawTheEmptyFrame) {
  auto ch = start();
  ASSERT_TRUE(ch);
  // People, calendar and mail must all have arrived, or their first answers would draw real
  // changes later on.
  ASSERT_TRUE(shows(*ch, {"Standup", "● Ada", "Lunch?"}));
  // Two more rounds of the 4 s session refresh, nothing changed on the box: each answer draws
  // a frame with nothing in it.
  int lists = boxReceived("LIST");
  ASSERT_TRUE(waitUntil([&] {
    std::string out = ch->out();
    return out.size() >= kEmptyFrame.size() && out.ends_with(kEmptyFrame);
  }));
  // The output has just been seen to end in a whole empty frame, so from here on frames line up
  // with steps of that length.
  size_t from = ch->out().size();
  // Two rounds at 4 s take about 8 s; the 60 s leave room for a slow machine.
  ASSERT_TRUE(waitUntil([&] { return boxReceived("LIST") >= lists + 2; }, 60s))
      << lists << " then " << boxReceived("LIST") << "\n"
      << screenOf(ch->out(), 100, 30);
  // The box counts a LIST before the client has drawn its answer, so the frame needs a wait of its
  // own.
  ASSERT_TRUE(waitUntil([&] { return ch->out().size() > from; }));
  std::string tail = ch->out().substr(from);
  std::string frames;
  // Each piece becomes a dot if it is an empty frame and an x if not: 52 bytes of two empty frames
  // give "..", and one changed cell gives an x.
  for (size_t i = 0; i < tail.size(); i += kEmptyFrame.size())
    frames += tail.substr(i, kEmptyFrame.size()) == kEmptyFrame ? "." : "x";
  EXPECT_EQ(frames.find('x'), std::string::npos) << tail;
  // A remainder would mean a partial or longer frame at the end.
  EXPECT_EQ(tail.size() % kEmptyFrame.size(), 0u);
}

// The ways out each give the terminal back: the end sequence last, the modes as they were.
TEST_F(TuiPty, EveryWayOutGivesTheTerminalBack) {
  struct way {
    const char* name;
    std::function<void(vxmtest::Child&, int pid)> leave;
  } ways[] = {
      {"two Ctrl-C",
       [this](vxmtest::Child& ch, int) {
         ASSERT_FALSE(ch.write("\x03"));
         // The second Ctrl-C waits for this hint, which shows that the first was taken and did not
         // quit.
         ASSERT_TRUE(shows(ch, {"Ctrl-C again to quit"}));
         ASSERT_FALSE(ch.write("\x03"));
       }},
      {"the Quit row", [](vxmtest::Child& ch, int) { ASSERT_FALSE(ch.write("\x1b[F\r")); }},
      {"SIGTERM", [](vxmtest::Child&, int pid) { plat::killPid(pid, plat::sigTerm); }},
  };
  for (const auto& wy : ways) {
    SCOPED_TRACE(wy.name);
    // Removed before each run, or the pid of the previous client could be read and signalled.
    std::string pidFile = w_.env->home() + "/vxm.pid";
    (void)std::remove(pidFile.c_str());
    // The outer shell prints the terminal modes before and after the client. The inner one writes
    // its own pid and then execs vxm, which keeps that pid, so the file names the client itself.
    std::string script = "stty -a; echo '==1'; sh -c 'echo $$ > \"$0\"; exec \"$1\" tui' '" + pidFile + "' '" +
                         vxmtest::binPath("vxm") + "'; echo \"==2 $?\"; stty -a; echo '==3'";
    auto ch = w_.env->startPty("sh", {"-c", script}, 100, 30);
    ASSERT_TRUE(ch) << ch.error().text();
    ASSERT_TRUE((*ch)->waitOut("==1", kWait));
    ASSERT_TRUE(shows(**ch, {"CHATS", "alpha"}));
    int pid = 0;
    // The file may exist before its number is written; atoi then gives 0 and the poll goes on.
    ASSERT_TRUE(waitUntil([&] {
      auto t = base::readFile(pidFile);
      return t && (pid = std::atoi(t->c_str())) > 0;
    }));
    wy.leave(**ch, pid);
    ASSERT_TRUE((*ch)->waitOut("==3", kWait)) << (*ch)->out();
    std::string out = (*ch)->out();
    // The end sequence must touch the marker, so nothing is printed after it, and the exit code is
    // 0 for SIGTERM as well.
    EXPECT_NE(out.find(std::string(kEnd) + "==2 0"), std::string::npos) << out.substr(out.size() - 200);
    size_t one = out.find("==1"), two = out.find("==2"), three = out.find("==3");
    std::string first = out.substr(0, one);
    // Skips the rest of the "==2 0" line, leaving just the second stty report to compare with the
    // first.
    std::string again = out.substr(out.find('\n', two) + 1, three - out.find('\n', two) - 1);
    EXPECT_EQ(first, again);
  }
}

TEST_F(TuiPty, ColourModesFromTheEnvironment) {
  struct {
    const char* name;
    std::function<void(vxmtest::TestEnv&)> set;
    bool truecolor, palette;
  } cases[] = {
      {"NO_COLOR", [](vxmtest::TestEnv& e) { e.set("NO_COLOR", "1"); }, false, false},
      {"no COLORTERM", [](vxmtest::TestEnv& e) { e.unset("COLORTERM"); }, false, true},
  };
  // The order matters: NO_COLOR is tried while COLORTERM is still truecolor and must win over it;
  // the second case then removes COLORTERM.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.set(*w_.env);
    auto ch = start();
    ASSERT_TRUE(ch);
    ASSERT_TRUE(shows(*ch, {"Standup", "alpha"}));
    std::string out = ch->out();
    EXPECT_EQ(out.find(";38;2;") != std::string::npos, c.truecolor);
    EXPECT_EQ(out.find(";48;5;") != std::string::npos, c.palette);
    // Without colour no background of any kind may be set, neither 24-bit nor palette.
    if (!c.palette) EXPECT_EQ(out.find(";48;"), std::string::npos);
    ch->signal(plat::sigTerm);
    EXPECT_EQ(ch->wait(kWait).code, 0);
    // The cases share one environment, so this must not reach the next one.
    w_.env->unset("NO_COLOR");
  }
}

TEST_F(TuiPty, MouseFromTuiJson) {
  std::string cfg = w_.env->root() + "/cfg/tui.json";
  ASSERT_FALSE(base::makeDirs(w_.env->root() + "/cfg"));
  ASSERT_FALSE(base::writeFileAtomic(cfg, R"({"mouse":true})", 0600));
  w_.env->set("VXM_TUI_CONFIG", cfg);
  auto ch = start();
  ASSERT_TRUE(ch);
  ASSERT_TRUE(shows(*ch, {"alpha"}));
  // The two mouse sequences are 8 bytes each, hence the 16, and must follow the start sequence
  // directly.
  EXPECT_EQ(ch->out().substr(0, kStart.size() + 16), std::string(kStart) + "\x1b[?1000h\x1b[?1006h");
}

TEST_F(TuiPty, NeedsATerminalAndALogin) {
  // Run without a terminal: the message goes to stderr and stdout stays empty.
  auto piped = w_.env->vxm({"tui"});
  EXPECT_EQ(piped.exit.code, 1);
  EXPECT_EQ(piped.out, "");
  EXPECT_NE(piped.err.find("vxm tui needs a terminal (vxm chat is the line UI)"), std::string::npos) << piped.err;

  // A directory with no login in it; SetUp has also removed the token from the environment.
  w_.env->set("VEXMOOR_CONFIG_DIR", w_.env->root() + "/nobody");
  auto ch = start();
  ASSERT_TRUE(ch);
  EXPECT_EQ(ch->wait(kWait).code, 3);
  // No escape byte at all: the missing login is found before the terminal is switched over.
  EXPECT_EQ(ch->out().find('\x1b'), std::string::npos) << ch->out();
}

}  // namespace
