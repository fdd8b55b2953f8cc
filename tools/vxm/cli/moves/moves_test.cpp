#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "moves/moves.h"

namespace vxm {
namespace {

namespace fs = std::filesystem;

std::string turnLine(const std::string& type, const std::string& text) {
  return nlohmann::json{{"type", type}, {"message", {{"role", type}, {"content", text}}}}.dump();
}

TEST(XdTail, LinesThatAreTurns) {
  struct {
    std::string line, who, text;
  } cases[] = {
      {turnLine("user", "hello"), "You", "hello"},
      {turnLine("assistant", "  hi   there \n you "), "Assistant", "hi there you"},
      {R"({"type":"user","message":{"role":"assistant","content":[{"type":"text","text":"from a part"}]}})",
       "Assistant", "from a part"},
      {R"({"type":"user","message":"two\n   words"})", "You", "two words"},
      {R"({"type":"response_item","payload":{"text":"codex"}})", "", ""},
      {R"({"type":"system","message":"x"})", "", ""},
      {R"( {"type":"user","message":"leading blank"})", "", ""},
      {"not json", "", ""},
      {R"({"type":5})", "", ""},
  };
  for (const auto& c : cases) {
    auto [who, text] = xdTailLine(c.line);
    EXPECT_EQ(who, c.who) << c.line;
    if (!c.who.empty()) EXPECT_EQ(text, c.text) << c.line;
  }
}

class XdTailFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir =
        fs::temp_directory_path() / ("xdtail-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                     "-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(dir);
    path = (dir / "t.jsonl").string();
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
  std::string path;
};

TEST_F(XdTailFile, TheLastTurnsInFileOrderEachCut) {
  {
    std::ofstream f(path);
    for (int i = 0; i < 10; i++) f << turnLine(i % 2 ? "assistant" : "user", "turn " + std::to_string(i)) << "\n";
    f << turnLine("user", std::string(999, 'a') + "é") << "\n";
  }
  auto turns = xdTailTurns(path, 6);
  ASSERT_TRUE(turns);
  ASSERT_EQ(turns->size(), 6u);
  EXPECT_EQ((*turns)[0].text, "turn 5");
  EXPECT_EQ((*turns)[4].text, "turn 9");
  EXPECT_EQ((*turns)[5].text, std::string(400, 'a'));
  EXPECT_EQ(xdCutBytes(std::string(399, 'a') + "é", 400), std::string(399, 'a'));
}

TEST_F(XdTailFile, ALongTranscriptIsReadFromItsEndOnly) {
  {
    std::ofstream f(path);
    // One line that starts before the window and ends inside it, then a turn.
    f << R"({"type":"user","message":")" << std::string(1 << 20, 'x') << "\"}\n";
    f << turnLine("assistant", "last") << "\n";
  }
  auto turns = xdTailTurns(path, 0);
  ASSERT_TRUE(turns);
  ASSERT_EQ(turns->size(), 1u);
  EXPECT_EQ((*turns)[0].text, "last");
  EXPECT_FALSE(xdTailTurns((dir / "none").string(), 6));
}

TEST(XdLogin, TheScreenGivesItsAddressAndCode) {
  std::string url = "https://auth.example.test/device/long-enough-to-wrap-over-lines-and-then-some";
  struct {
    std::string screen, url, code;
    bool paste;
  } cases[] = {
      // Wrapped over three lines, the first at least 60 bytes long.
      {"Open this page to sign in:    " + url.substr(0, 40) + "  \r\n" + url.substr(40, 20) + "\n" + url.substr(60) +
           "\n\nThen paste code here",
       url, "", true},
      {"callback http://localhost:1/x https://localhost:8/cb then https://example.test/a).", "https://example.test/a",
       "", false},
      {"only https://127.0.0.1:9/cb and https://localhost/cb", "", "", false},
      {"codes ABCD-EFGH then WXYZ-QRSTU and abcd-efgh\x1b[0m", "", "WXYZ-QRSTU", false},
      {"\x1b]0;title\x07\x1b[1mEnter code\x1b[0m: \x1b[32mAB12-CD34\x1b[0m", "", "AB12-CD34", true},
  };
  for (const auto& c : cases) {
    auto seen = xdLoginScrape(c.screen);
    EXPECT_EQ(seen.url, c.url) << c.screen;
    EXPECT_EQ(seen.code, c.code) << c.screen;
    EXPECT_EQ(seen.paste, c.paste) << c.screen;
  }
  std::string many;
  for (int i = 0; i < 20; i++) many += "line " + std::to_string(i) + "\n";
  auto seen = xdLoginScrape(many + "   \n");
  // The last 12 lines hold two empty ones, which the trim drops.
  EXPECT_EQ(seen.text.substr(0, 8), "line 10\n") << seen.text;
  EXPECT_EQ(seen.text.substr(seen.text.size() - 7), "line 19");
}

TEST(XdLogin, AScreenOfEndlessWrappedLinesIsReadQuickly) {
  std::string screen;
  for (int i = 0; i < 10000; i++)
    screen += "https://example.test/" + std::string(60, 'a' + i % 26) + "\n" + std::string(30, 'b') + "\n";
  auto t0 = std::chrono::steady_clock::now();
  auto seen = xdLoginScrape(screen);
  EXPECT_EQ(seen.url, "https://example.test/" + std::string(60, 'a' + 9999 % 26) + std::string(30, 'b'));
  // A bound against a blow-up, not a speed goal (that lives in bench/).
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
}

TEST(XdLiveID, TheFirstLowerCaseUUID) {
  EXPECT_EQ(xdFirstUUID("claude:5b1f0c2e-0000-4000-8000-00000000abcd"), "5b1f0c2e-0000-4000-8000-00000000abcd");
  EXPECT_EQ(xdFirstUUID("x5B1F0C2E-0000-4000-8000-00000000ABCD"), "");
  EXPECT_EQ(xdFirstUUID("5b1f0c2e-0000-4000-8000-00000000abc"), "");
  EXPECT_EQ(xdFirstUUID("zz5b1f0c2e-0000-4000-8000-00000000abcdzz"), "5b1f0c2e-0000-4000-8000-00000000abcd");
}

TEST(XdHookSock, TheRequestLine) {
  auto r = xdHookParse(R"({"op":"status","key":"k","model":"m1","line":"ctx","cost":0.5})");
  EXPECT_EQ(r.op, "status");
  EXPECT_EQ(r.model, "m1");
  EXPECT_EQ(r.cost, 0.5);
  EXPECT_EQ(xdHookParse(R"({"op":"list"})").op, "");
  EXPECT_EQ(xdHookParse("[1]").op, "");
  auto wrong = xdHookParse(R"({"op":"hook","key":7,"ev":"x","cost":"1"})");
  EXPECT_EQ(wrong.op, "hook");
  EXPECT_EQ(wrong.key, "");
  EXPECT_TRUE(wrong.ev.is_null());
  EXPECT_EQ(wrong.cost, 0);
}

}  // namespace
}  // namespace vxm
