/*
 * Checks the typing holds at three levels: the key counter and the stuck mark with hand-made
 * times, the box reader on small drawn screens, and the whole host with a fake agent on a pseudo
 * terminal. The host tests send keys and messages through the host, then compare two records: the
 * bytes the fake agent logged and the JSON messages the host wrote. Delivery runs in a background
 * task, so these tests poll for a result with a deadline.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/codec.h"
#include "base/files.h"
#include "core/client.h"
#include "harness/agent_home.h"
#include "deskhost/host.h"
#include "plat/fs.h"
#include "plat/proc.h"

namespace vxm {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using wall = std::chrono::system_clock;

// Each case starts from a fresh draft, so no escape or paste state carries over. Failures print
// the keys in base64 because they hold control bytes.
TEST(DeskDraft, KeysCountWhatThePersonTyped) {
  struct Case {
    std::string keys;
    int n;
    bool ended, paste;
  } cases[] = {
      {"abc\x7f", 2, false, false},
      {"abc\x7f\r", 0, true, false},
      {"ab\x03", 0, true, false},
      {"ab\x15", 0, true, false},
      {"a\x1b[A\x1bOP\x1bx", 1, false, false},  // arrows, F1 and Alt+x are no typing
      {"\xc3\xa9", 1, false, false},            // one character of two bytes
      {"\x1b[200~a\rb", 3, false, true},        // a paste counts its line breaks
      {"\x1b[200~a\rb\x1b[201~", 3, false, false},
      {"\x7f\x7f", 0, false, false},
      {"\x1b[" + std::string(20, '1') + "~x", 1, false, false},  // a long sequence still ends
      {"x\t\x01", 1, false, false},
  };
  for (const auto& c : cases) {
    deskDraft d;
    d.keys(c.keys, wall::now());
    EXPECT_EQ(d.n, c.n) << base::encodeBase64(c.keys);
    EXPECT_EQ(d.ended, c.ended) << base::encodeBase64(c.keys);
    EXPECT_EQ(d.paste, c.paste) << base::encodeBase64(c.keys);
  }
  deskDraft d;
  // The sequence is left open on purpose: a final byte would end it, and only an open one shows
  // that 20 digits are stored as 16.
  d.keys("\x1b[" + std::string(20, '1'), wall::now());
  EXPECT_EQ(d.pseq.size(), 16u);
}

// Each line character takes three bytes but one screen cell, so n is the width that the 20-cell
// limit sees.
std::string rule(int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += "\u2500";
  return s;
}

// Screens near the limits: 19 line cells are one too few, while the titled rule has 25 but fails
// on its letters. The placeholder cases expect a box that is found and empty, which is not the
// same as no box.
TEST(DeskDraft, TheInputBoxIsReadOffTheScreen) {
  struct Case {
    std::string name, screen;
    std::string text;
    bool found;
  } cases[] = {
      {"box", "hello\r\n" + rule(20) + "\r\n\u276f word\r\n" + rule(20) + "\r\n", "word", true},
      {"short rule", rule(19) + "\r\n\u276f word\r\n" + rule(19) + "\r\n", "", false},
      {"titled rule", rule(10) + " Title " + rule(15) + "\r\n\u276f word\r\n" + rule(25) + "\r\n", "", false},
      {"no prompt", rule(20) + "\r\nword\r\n" + rule(20) + "\r\n", "", false},
      {"faint placeholder", rule(20) + "\r\n> \x1b[2mTry something\x1b[0m\r\n" + rule(20) + "\r\n", "", true},
      {"grey placeholder", rule(20) + "\r\n\u203a \x1b[38;5;244mhint\x1b[0m\r\n" + rule(20) + "\r\n", "", true},
      {"cursor on placeholder", rule(20) + "\r\n> \x1b[7mT\x1b[0;2mry\x1b[0m\r\n" + rule(20) + "\r\n", "", true},
      {"two rows", rule(30) + "\r\n\u2502 \u276f one\r\n\u2502   two  \u2502\r\n" + rule(30) + "\r\n", "one two", true},
      {"empty", rule(20) + "\r\n\u276f\r\n" + rule(20) + "\r\n", "", true},
  };
  for (const auto& c : cases) {
    termGrid g(60, 12, 0);
    g.write(c.screen);
    EXPECT_EQ(inputBox(&g), std::make_pair(c.text, c.found)) << c.name;
  }
  // Sixteen rows between the rules frame no box.
  termGrid g(60, 30, 0);
  std::string tall = rule(20) + "\r\n\u276f word\r\n";
  // The upper rule is row 0, the prompt row 1 and these fill rows 2 to 16, so the lower rule lands
  // on row 17, one more than the allowed distance of 16.
  for (int i = 0; i < 15; i++) tall += "x\r\n";
  g.write(tall + rule(20) + "\r\n");
  EXPECT_EQ(inputBox(&g), std::make_pair(std::string(), false));
  EXPECT_EQ(inputBox(nullptr), std::make_pair(std::string(), false));
}

TEST(DeskDraft, DraftingAndStuck) {
  // Times are passed in relative to this one, so pauses of seconds are tested without sleeping.
  const wall::time_point t0 = wall::now();
  std::pair<std::string, bool> box{"", false};
  // Captures box by reference; each assignment to box below changes what the next call reads.
  deskDraft::reader reader = [&] { return box; };
  deskDraft d;
  EXPECT_FALSE(d.drafting(t0, reader));
  d.keys("abc", t0);
  EXPECT_TRUE(d.drafting(t0 + 2900ms, reader));
  EXPECT_TRUE(d.drafting(t0 + 3100ms, reader)) << "no box: the count decides";
  box = {"", true};
  EXPECT_FALSE(d.drafting(t0 + 3100ms, reader)) << "an empty box is no draft";
  // Reading the empty box also reset the count of three, so it cannot come back as a draft later.
  EXPECT_EQ(d.n, 0);
  // Enter shortens the pause to 500 ms: 400 ms after it still counts as typing, 600 ms does not.
  d.keys("x\r", t0);
  EXPECT_TRUE(d.drafting(t0 + 400ms, reader));
  EXPECT_FALSE(d.drafting(t0 + 600ms, reader));
  box = {"x", true};
  EXPECT_TRUE(d.drafting(t0 + 600ms, reader));

  d.stuck = "late";
  // The last key was at t0, before this mark, so at first only the box text decides.
  d.stuckAt = t0 + 1s;
  box = {"late", true};
  EXPECT_TRUE(d.isStuck(reader));
  box = {"", false};
  EXPECT_FALSE(d.isStuck(reader));
  EXPECT_EQ(d.stuck, "late") << "no box and no keys since: the mark stays";
  // A key one second after the mark clears it even with no box to read.
  d.keys("y", t0 + 2s);
  EXPECT_FALSE(d.isStuck(reader));
  EXPECT_EQ(d.stuck, "") << "the person typed since";
  d.stuck = "late";
  // Set later than the last key, so this time only the different text in the box can clear the
  // mark.
  d.stuckAt = t0 + 3s;
  box = {"other", true};
  EXPECT_FALSE(d.isStuck(reader));
  EXPECT_EQ(d.stuck, "");
}

// The host in this process with the fake Codex on a real pseudo terminal.
class DeskDraftHost : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = plat::makeTempDir(plat::tempDir() + "/deskdraft-").value_or("");
    ASSERT_FALSE(dir.empty());
    logs = dir + "/log";
    fs::create_directories(logs);
    vxmtest::fakeAgent(dir + "/bin", "codex");
    oldPath = plat::getEnv("PATH");
    // The fake program's folder goes first, so it is found before a real codex on the same
    // machine.
    plat::setEnv("PATH", dir + "/bin:" + oldPath);
    plat::setEnv("FAKE_AGENT_LOG", logs);
    plat::setEnv("VEXMOOR_NO_WSL", "1");
    plat::setEnv("CODEX_HOME", dir + "/codex");
    out = std::make_shared<base::BufferWriter>();
    c = newClientWith(std::make_shared<base::StringReader>(""), out, std::make_shared<base::BufferWriter>());
    host = std::make_unique<deskHost>(*c, out);
    host->stateDir = dir + "/state";
    host->home = dir;
  }
  void TearDown() override {
    // The host goes first, while the folder and the environment its programs were started with
    // still exist.
    host->shutdown();
    host.reset();
    plat::setEnv("PATH", oldPath);
    plat::unsetEnv("FAKE_AGENT_LOG");
    plat::unsetEnv("CODEX_HOME");
    fs::remove_all(dir);
  }
  // The whole output is parsed anew on each call, so a polling test sees what was written since.
  std::vector<nlohmann::json> msgs() {
    std::vector<nlohmann::json> v;
    std::string all = out->str();
    for (size_t start = 0; start < all.size();) {
      size_t nl = all.find('\n', start);
      v.push_back(nlohmann::json::parse(all.substr(start, nl - start)));
      start = nl + 1;
    }
    return v;
  }
  // Counts in the order sent, so {1, 0} reads as one message queued and then delivered.
  std::vector<int> waitingCounts(int tab) {
    std::vector<int> n;
    for (auto& m : msgs())
      if (m["t"] == "h.tab.waiting" && m["tab"] == tab) n.push_back(m["n"]);
    return n;
  }
  // The raw bytes the fake agent logged as its input, with Enter as \r. Before the file exists
  // this gives an empty string.
  std::string input() {
    std::ifstream f(logs + "/codex.input", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // The condition is tested before the deadline, so one that already holds succeeds even with a
  // limit of zero.
  bool eventually(const std::function<bool()>& ok, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!ok()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  // Opens a Codex tab and waits for its input box.
  std::shared_ptr<deskTab> openTab() {
    // The fixture makes a new host for each test, so the first tab opened is expected under id 1.
    host->openAgentBy("codex", "", dir, true);
    auto t = host->tab(1);
    EXPECT_TRUE(t);
    if (!t) return nullptr;
    EXPECT_TRUE(eventually([&] { return t->inputText().second; }));
    return t;
  }

  std::string dir, logs, oldPath;
  std::shared_ptr<base::BufferWriter> out;
  std::unique_ptr<client> c;
  std::unique_ptr<deskHost> host;
};

TEST_F(DeskDraftHost, ASystemMessageWaitsWhileThePersonTypes) {
  auto t = openTab();
  ASSERT_TRUE(t);
  host->deskTabKeys(t, "abc");
  // Waits until the typed text shows in the box, so that the later hold rests on the screen and
  // not only on the recent key.
  ASSERT_TRUE(eventually([&] { return t->inputText() == std::make_pair(std::string("abc"), true); }));
  auto [queued, err] = host->deskTabSend(t, t->p, "hello");
  EXPECT_TRUE(queued);
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(waitingCounts(1), std::vector<int>{1});
  // The same text again is not queued twice.
  auto again = host->deskTabSend(t, t->p, "hello");
  EXPECT_TRUE(again.first);
  EXPECT_EQ(waitingCounts(1), std::vector<int>{1});

  // While the draft stays in the box nothing is typed over it. A pause, not a wait: typing held
  // back leaves nothing to wait for; the time is past the host's pause after the last key.
  std::this_thread::sleep_for(3500ms);
  EXPECT_EQ(input(), "abc");

  // Enter empties the box; once the half-second pause is over, the delivery task types the waiting
  // message.
  host->deskTabKeys(t, "\r");
  ASSERT_TRUE(eventually([&] { return input().find("hello\r") != std::string::npos; })) << input();
  // The full comparison proves order and number: the draft first, then one "hello", although it
  // was sent twice.
  EXPECT_EQ(input(), "abc\rhello\r");
  ASSERT_TRUE(eventually([&] { return waitingCounts(1) == std::vector<int>{1, 0}; }));
}

TEST_F(DeskDraftHost, AMessageGoesInAtOnceWhenNobodyTypes) {
  auto t = openTab();
  ASSERT_TRUE(t);
  auto [queued, err] = host->deskTabSend(t, t->p, "now");
  // False with no error means the message was typed directly and not queued, hence no waiting
  // report either.
  EXPECT_FALSE(queued);
  EXPECT_FALSE(err) << err.text();
  EXPECT_TRUE(eventually([&] { return input() == "now\r"; })) << input();
  EXPECT_TRUE(waitingCounts(1).empty());
}

TEST_F(DeskDraftHost, MessagesOfAClosedTabAreDroppedAndSaid) {
  auto t = openTab();
  ASSERT_TRUE(t);
  host->deskTabKeys(t, "draft");
  ASSERT_TRUE(host->deskTabSend(t, t->p, "one").first);
  ASSERT_TRUE(host->deskTabSend(t, t->p, "two").first);
  // Two different texts both queue, each with its own report. The extra parentheses keep the comma
  // from splitting the macro's arguments.
  EXPECT_EQ(waitingCounts(1), (std::vector<int>{1, 2}));
  // The delivery task notices the missing tab on a later round and reports from there, so the
  // error arrives with a delay.
  host->closeTab(1);
  ASSERT_TRUE(eventually([&] {
    for (auto& m : msgs())
      if (m["t"] == "h.error" &&
          m["error"] == "Codex closed with 2 message(s) still waiting for the person to finish typing")
        return true;
    return false;
  }));
}

}  // namespace
}  // namespace vxm
