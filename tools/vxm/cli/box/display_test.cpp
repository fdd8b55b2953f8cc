/*
 * Checks the display helpers on fixed inputs and the two timers through a buffer that records what
 * they draw. The clock is passed in as a function, so elapsed times do not depend on how fast the
 * test runs, while the drawing threads still run in real time. For that reason the timer checks
 * look at the start and end of the output and not at the number of frames. The turn cap test works
 * on state shared by the whole process, so the order of its steps matters.
 */
#include <gtest/gtest.h>

#include "base/text.h"
#include "chat.h"
#include "plat/fs.h"

namespace vxm {
namespace {

using namespace std::chrono_literals;

TEST(Display, ElapsedText) {
  struct tc {
    double s;
    const char* want;
  };
  // 59.96 stays in the seconds form although it rounds to 60.0. 4.25 is exact in binary, so the
  // tie goes to the even digit and gives 4.2.
  for (auto c : {tc{0.04, "0.0 s"}, tc{59.96, "60.0 s"}, tc{61, "1m 01s"}, tc{3600, "1h 00m"}, tc{3725, "1h 02m"},
                 tc{-3, "0.0 s"}, tc{4.25, "4.2 s"}})
    EXPECT_EQ(elapsedText(std::chrono::duration<double>(c.s)), c.want) << c.s;
}

TEST(Display, StripTermEscapes) {
  struct tc {
    std::string in, want;
  };
  // The literal for ESC 7 is split in two because the 7 and the b after it are hex digits and
  // would otherwise join the \x1b escape.
  for (const auto& c : {tc{"\x1b[31mred\x1b[0m", "red"}, tc{"a\x1b]0;title\x1b\\b", "ab"}, tc{"a\x1b]8;;x\ab", "ab"},
                        // clang-format off
                        tc{"tail\x1b[12", "tail"}, tc{"x\x1b", "x"}, tc{"a\x1b" "7b", "ab"},
                        // clang-format on
                        tc{"plain\ttext\r", "plain\ttext\r"}})
    EXPECT_EQ(stripTermEscapes(c.in), c.want) << base::quote(c.in);
}

TEST(Display, ToolOutputAndLiveRows) {
  base::BufferWriter w;
  // The wait line serves here only to give progress() a running timer; what it draws into w is not
  // checked.
  auto t = startWaitLine(w, [] { return std::chrono::system_clock::time_point(); });
  t->progress("a\r\nb\rc\x1b[1m\x01\x7f");
  EXPECT_EQ(t->out(), "a\nb\nc");
  // 5 bytes are already kept, so 20005 are cut back to the limit.
  t->progress(std::string(20000, 'x'));
  EXPECT_EQ(t->out().size(), 16384u);
  t->stop();

  std::string twenty;
  for (int i = 1; i <= 20; i++) twenty += "line " + std::to_string(i) + "\n";
  auto [rows, above] = liveRows(twenty, 6, 80);
  EXPECT_EQ(above, 14);
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows.front(), "line 15");
  EXPECT_EQ(rows.back(), "line 20");

  // The tab becomes four spaces, and a width of 6 leaves room for five characters and the
  // ellipsis, hence one letter.
  auto [cut, none] = liveRows("\tabcdefgh\n\n", 6, 6);
  EXPECT_EQ(none, 0);
  EXPECT_EQ(cut, std::vector<std::string>{"    a\xE2\x80\xA6"});
  EXPECT_TRUE(liveRows("\n\n", 6, 80).first.empty());
}

TEST(Display, StepLineFitsTheCommand) {
  EXPECT_EQ(stepCommand("  make test\nsecond line"), "make test \xE2\x80\xA6");
  // 200 characters exceed the limit of 96, so 95 remain before the ellipsis.
  std::string longCmd(200, 'c');
  std::string shown = stepCommand(longCmd);
  std::string cut(95, 'c');  // built in place: g++ 12 warns falsely on `std::string(n, c) + "..."`
  cut += "\xE2\x80\xA6";
  EXPECT_EQ(shown, cut);
  // "  sh: " is 6 characters, " · running 1.0 s" 16: 40 columns leave 17 for the command.
  std::string line = stepLine("sh", shown, 1s, 40);
  EXPECT_EQ(line, "  sh: " + std::string(16, 'c') + "\xE2\x80\xA6 \xC2\xB7 running 1.0 s");
  // 10 columns less 6, 16 and 1 is -13, which is raised to 2: one letter and the ellipsis.
  EXPECT_EQ(stepLine("sh", "abcdef", 1s, 10), "  sh: a\xE2\x80\xA6 \xC2\xB7 running 1.0 s");
}

TEST(Display, StepTimerDrawsAndErases) {
  base::BufferWriter w;
  // A clock that stands still makes each frame say 0.0 s.
  auto fixed = [] { return std::chrono::system_clock::time_point(100s); };
  auto t = startStepTimer(w, "SH", "ls -l\nmore", fixed, [] { return 60; });
  t->progress("one\ntwo\n");
  // stop() may come before a second frame, so the test does not expect the two output rows to
  // appear.
  t->stop();
  std::string out = w.str();
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(out.rfind("\r\x1b[K  sh: ls -l \xE2\x80\xA6 \xC2\xB7 running 0.0 s", 0), 0u) << base::quote(out);
  EXPECT_TRUE(base::hasSuffix(out, "\x1b[J\r\x1b[K")) << base::quote(out);
  size_t before = out.size();
  // Longer than the 100 ms period, so a thread that was still running would have drawn again.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(w.str().size(), before);  // nothing is drawn after stop

  base::BufferWriter ww;
  auto wt = startWaitLine(ww, fixed);
  wt->stop();
  // The ending matches whether the erase or a second frame follows, as both begin with the same
  // bytes.
  EXPECT_EQ(ww.str().rfind("\r\x1b[K  thinking\r\x1b[K", 0), 0u);
  EXPECT_TRUE(base::hasSuffix(ww.str(), "\r\x1b[K"));
}

TEST(Display, TurnCapSharesOneBudget) {
  plat::unsetEnv("VXM_TURN_CAP");
  plat::setEnv("VXM_TURN_CAP_GRACE", "7.50");
  auto t0 = base::Clock::now();
  // With no cap set this call must not start the budget; the first call after setTurnCap(30) does,
  // at t0.
  EXPECT_TRUE(turnCapKVAt(t0).empty());
  setTurnCap(30);
  EXPECT_EQ(turnCapKVAt(t0), (std::vector<std::string>{"cap", "30.0", "cap_grace", "7.50"}));
  plat::setEnv("VXM_TURN_CAP_GRACE", "soon");
  // 30 less 12.3 is 17.7, and the unreadable grace falls back to 60.
  EXPECT_EQ(turnCapKVAt(t0 + 12300ms), (std::vector<std::string>{"cap", "17.7", "cap_grace", "60"}));
  EXPECT_EQ(turnCapKVAt(t0 + 100s)[1], "1.0");
  plat::unsetEnv("VXM_TURN_CAP_GRACE");
  // Puts the cap back to unset for later tests; the start time of the budget stays.
  setTurnCap(0);
}

TEST(Display, StatusLinesAndCarryHint) {
  using kv = std::map<std::string, std::string>;
  EXPECT_EQ(statusLine(kv{{"phase", "stage"}, {"msg", "x"}}), "");
  EXPECT_EQ(statusLine(kv{{"phase", "failed"}}), "vxm: your box did not come back\n");
  EXPECT_EQ(statusLine(kv{{"phase", "queued"}, {"msg", "in line"}}), "vxm: in line\n");
  EXPECT_EQ(statusLine(kv{{"phase", "ladder"}}), "");
  EXPECT_EQ(statusLine(kv{{"phase", "upgrading"}}),
            "\nvxm: your box is restarting (about 30 s); typing is kept and sent when it is back\n");
  // Each of the two empty cases lacks one condition: first the phrase in the message, then the id.
  EXPECT_EQ(carryHint("s1", "it stopped"), "");
  EXPECT_EQ(carryHint("", "the chat starts with a summary"), "");
  EXPECT_EQ(carryHint("s1", "the chat starts with a summary"),
            "\nvxm: to go on from it: vxm --carry s1 -p TEXT (or vxm chat --carry s1) opens a new chat with its "
            "summary and files");
}

}  // namespace
}  // namespace vxm
