// The local echo predictor: private sequences, hints, predictions, redraws and wipes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "screen/echo.h"

namespace vxm {
namespace {

// The terminal as the filter sees it: everything written, and each write kept apart.
class recorder final : public base::Writer {
 public:
  base::Error write(std::string_view data) override {
    writes.emplace_back(data);
    return fail;
  }
  std::string all() const {
    std::string s;
    for (const auto& w : writes) s += w;
    return s;
  }
  std::vector<std::string> writes;
  base::Error fail;
};

struct rig {
  recorder term;
  echoFilter f;
  echoFilter::clock::time_point t{std::chrono::seconds(1000)};
  std::vector<std::string> reports, githubs, sessions;
  explicit rig(bool on) : f(term, on) {
    f.now = [this] { return t; };
    f.report = [this](std::string s) { reports.push_back(std::move(s)); };
    f.github = [this](std::string s) { githubs.push_back(std::move(s)); };
    f.session = [this](std::string s) { sessions.push_back(std::move(s)); };
  }
  std::string out(std::string_view s) {
    term.writes.clear();
    EXPECT_EQ(f.Write(s).value_or(0), s.size());
    return term.all();
  }
  std::string type(std::string_view s) {
    term.writes.clear();
    f.key(s, s);
    return term.all();
  }
};

std::string hintOf(const std::string& kv) { return "\x1b]7711;" + kv + "\x07"; }

TEST(EchoFilter, PrivateSequencesLeaveTheOutput) {
  for (bool on : {false, true}) {
    rig r(on);
    // clang-format off
    EXPECT_EQ(r.out("a\x1b]7712;R;bug\x07" "b\x1b]7713;Q;gh\x1b\\c\x1b]7714;S;chat1\x07" + hintOf("e=1;r=1;c=1;m=9;n=0") + "d"),
              // clang-format on
              "abcd");
    EXPECT_EQ(r.reports, std::vector<std::string>{"bug"});
    EXPECT_EQ(r.githubs, std::vector<std::string>{"gh"});
    EXPECT_EQ(r.sessions, std::vector<std::string>{"chat1"});
    // Wrong letter: removed with no effect.
    EXPECT_EQ(r.out("\x1b]7712;X;no\x07"), "");
    EXPECT_EQ(r.reports.size(), 1u);
    EXPECT_EQ(r.type("x"), "");  // off, or the output after the hint made it stale
  }
  rig r(true);
  EXPECT_EQ(r.out("\x1b]0;title\x07\x1b]77111;x\x07\x1b[31m\x1b\x1b]7"),
            "\x1b]0;title\x07\x1b]77111;x\x07\x1b[31m\x1b");
  EXPECT_EQ(r.out("7;y\x07z"), "\x1b]77;y\x07z");
}

TEST(EchoFilter, SplitSequence) {
  rig r(true);
  std::string s = "ab\x1b]7712;R;split\x1b\\cd";
  std::string got;
  for (char c : s) got += r.out(std::string(1, c));
  EXPECT_EQ(got, "abcd");
  EXPECT_EQ(r.reports, std::vector<std::string>{"split"});
}

TEST(EchoFilter, TypingAfterAHint) {
  rig r(true);
  r.out(hintOf("e=1;r=5;c=10;m=80;n=100"));
  EXPECT_EQ(r.type("abc"), "\x1b[5;10Habc");
  ASSERT_EQ(r.term.writes.size(), 1u);
  // The box has taken one byte: the two still on their way are drawn after its cursor.
  EXPECT_EQ(r.out("a" + hintOf("e=1;r=5;c=11;m=80;n=101")), "a\x1b[5;11Hbc");
  // All taken: the rest of the line is wiped from the box's cursor.
  EXPECT_EQ(r.out("bc" + hintOf("e=1;r=5;c=13;m=80;n=103")), "bc\x1b[5;13H" + std::string(68, ' ') + "\x1b[5;13H");
  // Nothing was predicted since: no wipe.
  EXPECT_EQ(r.out(hintOf("e=1;r=5;c=13;m=80;n=103")), "");
  // With a placeholder shown there is no wipe, and the first key clears the placeholder.
  r.type("x");
  EXPECT_EQ(r.out("x" + hintOf("e=1;r=5;c=14;m=20;n=104;p=1")), "x");
  EXPECT_EQ(r.type("y"), "\x1b[5;14Hy" + std::string(6, ' ') + "\x1b[5;15H");
}

TEST(EchoFilter, WhatIsNotPredicted) {
  rig r(true);
  r.out(hintOf("e=1;r=2;c=5;m=8;n=0"));
  EXPECT_EQ(r.type("abcd"), "");  // would end at column 8, beyond max - 1
  rig c(true);
  c.out(hintOf("e=1;r=2;c=5;m=80;n=0"));
  EXPECT_EQ(c.type("\x01"), "");
  EXPECT_EQ(c.type("z"), "");                            // waits until the box has taken the control byte in
  EXPECT_EQ(c.out(hintOf("e=1;r=2;c=6;m=80;n=1")), "");  // the z is still unpredicted input
  EXPECT_EQ(c.type("y"), "");
  EXPECT_EQ(c.out(hintOf("e=1;r=2;c=7;m=80;n=3")), "");
  EXPECT_EQ(c.type("z"), "\x1b[2;7Hz");
  c.term.writes.clear();
  c.f.key("\xFF", "\xFF\xFF");  // escaped on the wire
  EXPECT_EQ(c.term.all(), "");
  // Output between the hint and the key (a clock redrawing) stops the prediction.
  rig k(true);
  k.out(hintOf("e=1;r=2;c=5;m=80;n=0") + "\x1b[1;70H12:00");
  EXPECT_EQ(k.type("a"), "");
  // e=0: no prediction; a hint with a bad value is read as 0.
  rig e(true);
  e.out(hintOf("e=0;r=2;c=5;m=80;n=0"));
  EXPECT_EQ(e.type("a"), "");
  e.out(hintOf("e=1;r=2;c=x5;m=80;n=0"));
  EXPECT_EQ(e.type("a"), "");
}

TEST(EchoFilter, Calibration) {
  rig r(true);
  r.f.key("", "ls\r");  // sent before any hint
  r.t += std::chrono::milliseconds(500);
  r.out(hintOf("e=1;r=3;c=3;m=80;n=50"));
  EXPECT_EQ(r.type("a"), "");  // not calibrated yet: keys went out under a second ago
  r.t += std::chrono::milliseconds(1500);
  r.out(hintOf("e=1;r=3;c=4;m=80;n=54"));  // 4 sent, all taken: offset 50
  EXPECT_EQ(r.type("b"), "\x1b[3;4Hb");
  // A count beyond what was sent drops the calibration.
  r.out(hintOf("e=1;r=3;c=5;m=80;n=99"));
  EXPECT_EQ(r.type("c"), "");
  // After a reset the first hint calibrates at once.
  r.f.reset();
  r.out(hintOf("e=1;r=3;c=5;m=80;n=7"));
  EXPECT_EQ(r.type("d"), "\x1b[3;5Hd");
}

TEST(EchoFilter, WriteError) {
  rig r(true);
  r.term.fail = base::newError("broken");
  auto res = r.f.Write("x");
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(), "broken");
}

}  // namespace
}  // namespace vxm
