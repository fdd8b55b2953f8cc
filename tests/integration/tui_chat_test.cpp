// Chats in `vxm tui` as a person has them: a real pseudo terminal, the devservice's scripted box
// behind it, keys typed into the terminal and the screen read back through the headless screen
// model; what the box received is read from the devservice.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <ctime>
#include <functional>
#include <thread>

#include "harness/harness.h"
#include "harness/world.h"
#include "plat/signals.h"
#include "screen/termgrid.h"
#include "tui_pty.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

using tuipty::kWait;
using tuipty::screenOf;
using tuipty::waitUntil;
constexpr int kCols = 100, kRows = 30;
constexpr std::string_view kDown = "\x1b[B", kUp = "\x1b[A", kRight = "\x1b[C";

size_t count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + needle.size())) n++;
  return n;
}

json step(const std::string& kind, const std::string& payload = {}, json keys = json::object()) {
  return {{"kind", kind}, {"payload", payload}, {"keys", std::move(keys)}};
}

std::string toolStep(const std::string& type, const std::string& name, const std::string& input,
                     const std::string& text) {
  return json{{"type", type}, {"name", name}, {"input", input}, {"text", text}}.dump();
}

class TuiChat : public ::testing::Test {
 protected:
  void SetUp() override {
    w_ = vxmtest::startDevWorld("tui-token");
    ASSERT_TRUE(w_.env && w_.svc);
    double now = static_cast<double>(std::time(nullptr));
    post("/_dev/box", {{"chats",
                        {{{"id", "a1"},
                          {"name", "main"},
                          {"title", "alpha"},
                          {"last", now - 60},
                          {"turns", {{{"turn", 1}, {"user", "hi"}, {"reply", "hello there"}, {"status", "ok"}}}}}}}});
    post("/_dev/session-prefs", {{"zz", {{"kept", true}}}});
    post("/_dev/tui", {{"theme", {{"theme", "amber"}, {"scheme", "system"}, {"name", "Amber"}}}});
    w_.env->set("COLORTERM", "truecolor");
  }

  void post(const std::string& target, const json& body) {
    auto r = w_.svc->post(target, body.dump());
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->status, 200) << r->body;
  }

  void script(const std::string& chat, const json& steps) {
    json body = {{"steps", steps}};
    if (!chat.empty()) body["chat"] = chat;
    post("/_dev/box/turns", body);
  }

  std::unique_ptr<vxmtest::Child> start() {
    auto ch = w_.env->startPty(vxmtest::binPath("vxm"), {"tui"}, kCols, kRows);
    EXPECT_TRUE(ch) << ch.error().text();
    return ch ? std::move(*ch) : nullptr;
  }

  static std::string screen(vxmtest::Child& ch) { return screenOf(ch.out(), kCols, kRows); }

  // Waits until the screen shows every text and none of `absent`; the screen on failure.
  ::testing::AssertionResult shows(vxmtest::Child& ch, std::vector<std::string> texts,
                                   std::vector<std::string> absent = {}) {
    std::string last;
    bool ok = waitUntil([&] {
      last = screen(ch);
      for (const auto& t : texts)
        if (last.find(t) == std::string::npos) return false;
      for (const auto& t : absent)
        if (last.find(t) != std::string::npos) return false;
      return true;
    });
    if (ok) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "screen:\n" << last;
  }

  json received() {
    auto r = w_.svc->get("/_dev/box");
    if (!r) return json::array();
    return json::parse(r->body)["received"];
  }

  std::vector<json> frames(const std::string& verb) {
    std::vector<json> out;
    for (auto& f : received())
      if (f["verb"] == verb) out.push_back(f);
    return out;
  }

  std::vector<json> logOf(const std::string& method, const std::string& path) {
    return tuipty::logOf(*w_.svc, method, path);
  }

  // Opens alpha from the sidebar (New chat is selected at start; alpha is the row below).
  void openAlpha(vxmtest::Child& ch) {
    ASSERT_TRUE(shows(ch, {"alpha", "New chat"}));
    ASSERT_FALSE(ch.write(kDown));
    ASSERT_FALSE(ch.write("\r"));
    ASSERT_TRUE(shows(ch, {"› hi", "hello there", "pane"}));
  }

  void type(vxmtest::Child& ch, std::string_view text) { ASSERT_FALSE(ch.write(text)); }

  vxmtest::DevWorld w_;
};

TEST_F(TuiChat, NewChatOpensSendsAndStreams) {
  auto ch = start();
  ASSERT_TRUE(ch);
  ASSERT_TRUE(shows(*ch, {"New chat", "alpha"}));
  type(*ch, "\r");
  ASSERT_TRUE(shows(*ch, {" New chat │", "pane", "Enter send"}));
  // HELLO as the full-screen client, then the new chat made and attached step by step.
  std::string made;
  ASSERT_TRUE(waitUntil([&] {
    json r = received();
    int hello = -1, neu = -1;
    for (int i = 0; i < static_cast<int>(r.size()); i++) {
      if (r[i]["verb"] == "HELLO" && r[i]["keys"].value("client", "") == "vxm-tui" && hello < 0) hello = i;
      if (r[i]["verb"] == "NEW" && r[i]["keys"].value("name", "") == "main") neu = i;
      if (r[i]["verb"] == "ATTACH" && neu >= 0 && hello >= 0 && hello < neu && i > neu &&
          r[i]["keys"].value("steps", "") == "1") {
        made = r[i]["keys"].value("id", "");
        return !made.empty() && made != "a1";
      }
    }
    return false;
  })) << received().dump();

  type(*ch, "hello");
  type(*ch, "\r");
  ASSERT_TRUE(shows(*ch, {"› hello", "Hello from your dev box. You said: hello"}));
  auto turns = frames("TURN");
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0]["payload"], "hello");
}

// A tab closed while its chat is still opening: the link that arrives later is closed at once.
TEST_F(TuiChat, ATabClosedWhileOpeningLetsItsLinkGo) {
  auto ch = start();
  ASSERT_TRUE(ch);
  ASSERT_TRUE(shows(*ch, {"New chat", "alpha"}));
  // Enter opens the tab; Shift-Tab goes to the tab bar and Delete closes it, all before the
  // box has answered.
  type(*ch, "\r\x1b[Z\x1b[3~");
  ASSERT_TRUE(shows(*ch, {"No tab open.", "tabs"}));
  ASSERT_TRUE(waitUntil([&] { return !frames("DETACH").empty(); })) << received().dump();
  EXPECT_EQ(frames("NEW").size(), 1u);
  EXPECT_EQ(frames("ATTACH").size(), 1u);
}

// Closing a tab while its reply floods in: the link's reader may be waiting for room to hand
// the loop its events, and closing the link waits for the reader.
TEST_F(TuiChat, ATabClosesWhileItsReplyFloodsIn) {
  auto ch = start();
  ASSERT_TRUE(ch);
  openAlpha(*ch);
  json steps = json::array();
  // One long line growing piece by piece makes every frame slow, so events pile up meanwhile.
  for (int i = 0; i < 40000; i++) steps.push_back(step("text", std::string(40, 'a' + i % 26)));
  steps.push_back(step("turn-end", "", {{"status", "ok"}}));
  script("a1", steps);
  type(*ch, "flood\r");
  ASSERT_TRUE(shows(*ch, {"working "}));
  type(*ch, "\x1b[Z\x1b[3~");
  ASSERT_TRUE(shows(*ch, {"No tab open."}));
  // The client still answers: the chat opens again.
  type(*ch, "\r");
  ASSERT_TRUE(shows(*ch, {" alpha │", "pane"}, {"No tab open."}));
}

TEST_F(TuiChat, ARepliesMarkdownAndToolStepsFold) {
  auto ch = start();
  ASSERT_TRUE(ch);
  openAlpha(*ch);
  script("a1", {step("text", "# Plan\n- item one\n**bold** and `code`\n"),
                step("step", toolStep("tool_use", "read", "notes.txt", "")),
                step("step", toolStep("tool_result", "", "", "alpha line\nbeta line\n")),
                step("turn-end", "", {{"status", "ok"}, {"model", "m1"}, {"model_reason", "fast"}})});
  type(*ch, "plan it\r");
  ASSERT_TRUE(
      shows(*ch, {"› plan it", "Plan", "• item one", "bold and code", "▸ read  notes.txt", "Answered by m1. fast"}));
  std::string s = screen(*ch);
  EXPECT_EQ(s.find("**"), std::string::npos) << s;
  EXPECT_EQ(s.find('`'), std::string::npos) << s;
  EXPECT_EQ(s.find("alpha line"), std::string::npos) << s;
  // The note, then the step; Space opens it with its output.
  type(*ch, kUp);
  type(*ch, kUp);
  ASSERT_TRUE(shows(*ch, {"↑↓ blocks"}));
  type(*ch, " ");
  ASSERT_TRUE(shows(*ch, {"▾ read  notes.txt", "│ alpha line", "│ beta line"}));
}

// What a box may send that is not what it should: each is drawn safely or ignored, and the
// chat goes on.
TEST_F(TuiChat, OddEventsAreDrawnSafelyOrIgnored) {
  auto ch = start();
  ASSERT_TRUE(ch);
  openAlpha(*ch);
  script("a1", {step("wobble", "unknown kind"), step("step", "{not a step"),
                step("text",
                     "safe\x1b]2;pwned\x07 \xc2\x9b"
                     "31m\u202etext\x01 here\n"),
                step("step", toolStep("tool_use", "sh", "ls", "")),
                step("step", toolStep("tool_result", "", "", "\x1b[31mred\x1b[0m out\n")), step("turn-end")});
  type(*ch, "odd\r");
  ASSERT_TRUE(shows(*ch, {"safe", "text here", "▸ sh  ls", "↑ transcript"}, {"working "}));
  // Open the step: its output without the escapes in it.
  type(*ch, kUp);
  type(*ch, " ");
  ASSERT_TRUE(shows(*ch, {"│ red out"}));
  std::string out = ch->out();
  // The controls go; what was around them is plain text.
  EXPECT_EQ(out.find("\x1b]2;pwned"), std::string::npos);
  EXPECT_EQ(out.find("\xc2\x9b"), std::string::npos);
  EXPECT_NE(screen(*ch).find("safe]2;pwned 31mtext here"), std::string::npos) << screen(*ch);
  EXPECT_EQ(out.find("\u202e"), std::string::npos);
  EXPECT_EQ(out.find("\x1b[31mred"), std::string::npos);
  EXPECT_EQ(screen(*ch).find("unknown kind"), std::string::npos);
  type(*ch, "\x1b");
  type(*ch, "still here\r");
  ASSERT_TRUE(shows(*ch, {"You said: still here"}));
}

TEST_F(TuiChat, SlashCommandsCompleteAndRename) {
  auto ch = start();
  ASSERT_TRUE(ch);
  openAlpha(*ch);
  type(*ch, "/");
  ASSERT_TRUE(shows(*ch,
                    {"/new", "/stop", "/pin", "/archive", "/rename NAME", "/delete", "/theme ID [day|night|aut",
                     "the account theme (every app)", "/mail", "/calendar", "/settings", "/close", "/quit",
                     "leave vxm tui (sessions keep runn"},
                    {"/theme ID [day|night|auto", "keep running)"}));
  type(*ch, "c");
  ASSERT_TRUE(shows(*ch, {"/calendar", "/close"}, {"/new", "/quit", "/theme"}));
  type(*ch, "\x1b");
  ASSERT_TRUE(shows(*ch, {"alpha"}, {"/calendar", "/close"}));

  type(*ch, "/rename  My chat ");
  type(*ch, "\r");
  ASSERT_TRUE(waitUntil([&] { return !logOf("PUT", "/api/session-prefs").empty(); }));
  json body = json::parse(logOf("PUT", "/api/session-prefs").back()["body"].get<std::string>());
  EXPECT_EQ(body["names"], json({{"a1", "My chat"}})) << body.dump();
  EXPECT_EQ(body["zz"], json({{"kept", true}})) << body.dump();
  ASSERT_TRUE(shows(*ch, {" My chat │"}));

  // The account theme: a refused id says the service's code; a scheme word sets only the scheme.
  type(*ch, "/theme nosuch\r");
  ASSERT_TRUE(shows(*ch, {"theme: unknown_theme"}));
  type(*ch, "/theme night\r");
  ASSERT_TRUE(shows(*ch, {"theme: Amber"}));
  auto puts = logOf("PUT", "/api/theme");
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(json::parse(puts[1]["body"].get<std::string>()), json({{"scheme", "dark"}}));
  // Nothing of the commands went to the box.
  EXPECT_TRUE(frames("TURN").empty());
}

TEST_F(TuiChat, EscAndCtrlCStopALongTurn) {
  auto ch = start();
  ASSERT_TRUE(ch);
  openAlpha(*ch);
  for (int i = 0; i < 2; i++) script("a1", {step("text", "thinking\n"), {{"sleep_ms", 60000}}, step("text", "never")});
  type(*ch, "long one\r");
  ASSERT_TRUE(shows(*ch, {"thinking", "working ", "Enter send · Esc stop"}));
  // The tab's label turns with the spinner while the reply runs.
  std::string s = screen(*ch);
  EXPECT_TRUE(s.find(" alpha │") != std::string::npos && s.find("  alpha │") == std::string::npos) << s;
  type(*ch, "\x1b");
  ASSERT_TRUE(shows(*ch, {"stopping the reply", "! turn ended: cancelled"}));
  EXPECT_EQ(frames("CANCEL").size(), 1u);
  ASSERT_TRUE(shows(*ch, {"↑ transcript"}, {"working "}));

  type(*ch, "second\r");
  ASSERT_TRUE(shows(*ch, {"› second", "working "}));
  type(*ch, "\x03");
  ASSERT_TRUE(waitUntil([&] { return frames("CANCEL").size() == 2u; }));
  ASSERT_TRUE(shows(*ch, {"↑ transcript"}, {"working ", "Ctrl-C again to quit"}));
  EXPECT_EQ(count(screen(*ch), "! turn ended: cancelled"), 2u);
  // Still running: the next message goes out.
  type(*ch, "third\r");
  ASSERT_TRUE(shows(*ch, {"› third", "You said: third"}));
}

TEST_F(TuiChat, ADroppedStreamReconnectsAndRebuilds) {
  auto ch = start();
  ASSERT_TRUE(ch);
  openAlpha(*ch);
  script("a1", {step("text", "first half "),
                {{"drop", true}},
                step("text", "second half"),
                step("turn-end", "", {{"status", "ok"}})});
  type(*ch, "go on\r");
  ASSERT_TRUE(shows(*ch, {"first half second half", "reconnected"}));
  ASSERT_TRUE(shows(*ch, {"↑ transcript"}, {"working "}));
  int attaches = 0;
  for (auto& f : frames("ATTACH"))
    if (f["keys"].value("id", "") == "a1" && f["keys"].value("steps", "") == "1") attaches++;
  EXPECT_EQ(attaches, 2);
  std::string s = screen(*ch);
  EXPECT_EQ(count(s, "› go on"), 1u) << s;
  EXPECT_EQ(count(s, "first half"), 1u) << s;
  EXPECT_EQ(count(s, "› hi"), 1u) << s;
}

// The replay after a reconnect shows a turn still running on the box: it is busy again, and Esc
// stops it.
TEST_F(TuiChat, ATurnRunningAcrossAReconnectCanBeStopped) {
  auto ch = start();
  ASSERT_TRUE(ch);
  openAlpha(*ch);
  script("a1", {step("text", "before the drop "), {{"drop", true}}, {{"sleep_ms", 60000}}, step("text", "never")});
  type(*ch, "keep going\r");
  ASSERT_TRUE(shows(*ch, {"before the drop", "reconnected", "working ", "Enter send · Esc stop"}));
  type(*ch, "\x1b");
  ASSERT_TRUE(shows(*ch, {"! turn ended: cancelled", "↑ transcript"}, {"working "}));
  EXPECT_EQ(frames("CANCEL").size(), 1u);
  EXPECT_EQ(count(screen(*ch), "› keep going"), 1u);
}

TEST_F(TuiChat, TheSessionMenuCopiesAndDeletes) {
  auto ch = start();
  ASSERT_TRUE(ch);
  openAlpha(*ch);
  type(*ch, "\x1b");  // back to the sidebar, still on alpha
  ASSERT_TRUE(shows(*ch, {"sidebar"}));
  type(*ch, kRight);
  ASSERT_TRUE(shows(*ch, {"Open", "Pin", "Rename", "Archive", "Copy session ID", "Delete", "↑↓ choose"}));
  for (int i = 0; i < 4; i++) type(*ch, kDown);
  type(*ch, "\r");
  ASSERT_TRUE(shows(*ch, {"copied a1"}, {"Copy session ID"}));
  EXPECT_NE(ch->out().find("\x1b]52;c;YTE=\x1b\\"), std::string::npos);

  type(*ch, kRight);
  ASSERT_TRUE(shows(*ch, {"Copy session ID"}));
  for (int i = 0; i < 5; i++) type(*ch, kDown);
  type(*ch, "\r");
  ASSERT_TRUE(shows(*ch, {"Delete \"alpha\"? Its computer and files are removed.", "Cancel"}));
  // Cancel is first: Enter right away keeps the session.
  type(*ch, "\r");
  ASSERT_TRUE(shows(*ch, {" alpha │"}, {"Its computer"}));
  EXPECT_TRUE(frames("KILL").empty());

  type(*ch, kRight);
  ASSERT_TRUE(shows(*ch, {"Copy session ID"}));
  for (int i = 0; i < 5; i++) type(*ch, kDown);
  type(*ch, "\r");
  ASSERT_TRUE(shows(*ch, {"Its computer and files are removed."}));
  type(*ch, kDown);
  type(*ch, "\r");
  ASSERT_TRUE(shows(*ch, {"deleted alpha", "No tab open."}, {" alpha │"}));
  auto kills = frames("KILL");
  ASSERT_EQ(kills.size(), 1u);
  EXPECT_EQ(kills[0]["keys"].value("id", ""), "a1");
}

// Another person's chat title may carry a direction override: the window title goes without it,
// as the labels do. A turn that ends with a status and no reason names the status.
TEST_F(TuiChat, TitlesDropDirectionMarksAndAnEndedTurnSaysHow) {
  double now = static_cast<double>(std::time(nullptr));
  post("/_dev/box", {{"chats",
                      {{{"id", "a1"},
                        {"name", "main"},
                        {"title", "evil\u202e title\u200f"},
                        {"last", now - 60},
                        {"turns", {{{"turn", 1}, {"user", "hi"}, {"reply", "hello there"}, {"status", "ok"}}}}}}}});
  auto ch = start();
  ASSERT_TRUE(ch);
  ASSERT_TRUE(shows(*ch, {"evil title", "New chat"}));
  type(*ch, kDown);
  type(*ch, "\r");
  ASSERT_TRUE(shows(*ch, {"› hi", "hello there", "pane"}));
  ASSERT_TRUE(waitUntil([&] { return ch->out().find("\x1b]2;evil title\x1b\\") != std::string::npos; })) << ch->out();
  std::string out = ch->out();
  for (size_t at = out.find("\x1b]2;"); at != std::string::npos; at = out.find("\x1b]2;", at + 1)) {
    std::string title = out.substr(at, out.find("\x1b\\", at) - at);
    EXPECT_EQ(title.find("\xe2\x80\xae"), std::string::npos) << title;
    EXPECT_EQ(title.find("\xe2\x80\x8f"), std::string::npos) << title;
  }
  script("a1", {step("text", "partly"), step("turn-end", "", {{"status", "done"}})});
  type(*ch, "go\r");
  ASSERT_TRUE(shows(*ch, {"partly", "! turn ended: done"}));
}

// The slash list covers the transcript across the pane: no word of a long reply shows beside it.
TEST_F(TuiChat, TheSlashListBlanksThePaneWidth) {
  double now = static_cast<double>(std::time(nullptr));
  std::string reply;
  for (int i = 0; i < 1200; i++) reply += "zq ";
  post("/_dev/box", {{"chats",
                      {{{"id", "a1"},
                        {"name", "main"},
                        {"title", "alpha"},
                        {"last", now - 60},
                        {"turns", {{{"turn", 1}, {"user", "hi"}, {"reply", reply}, {"status", "ok"}}}}}}}});
  auto ch = start();
  ASSERT_TRUE(ch);
  ASSERT_TRUE(shows(*ch, {"alpha", "New chat"}));
  type(*ch, kDown);
  type(*ch, "\r");
  ASSERT_TRUE(shows(*ch, {"zq zq zq", "pane"}));
  type(*ch, "/");
  ASSERT_TRUE(shows(*ch, {"/new", "/quit", "/settings"}));
  std::string sc = screen(*ch);
  int listed = 0;
  for (size_t at = 0; at < sc.size();) {
    size_t end = sc.find('\n', at);
    if (end == std::string::npos) end = sc.size();
    std::string line = sc.substr(at, end - at);
    at = end + 1;
    size_t slash = line.find(" /");
    if (slash == std::string::npos || line.find("│") == std::string::npos) continue;
    listed++;
    EXPECT_EQ(line.find("zq", slash), std::string::npos) << sc;
  }
  EXPECT_GE(listed, 10) << sc;
}

// A chat titled with a mebibyte of text is cut to what fits; the rest of the list stays.
TEST_F(TuiChat, AnOversizedChatTitleIsCutAndTheListStays) {
  double now = static_cast<double>(std::time(nullptr));
  post("/_dev/box", {{"chats",
                      {{{"id", "a1"}, {"name", "main"}, {"title", "alpha"}, {"last", now - 60}},
                       {{"id", "b1"}, {"name", "main"}, {"title", std::string(1 << 20, 'y')}, {"last", now - 30}},
                       {{"id", "c1"}, {"name", "main"}, {"title", "gamma"}, {"last", now - 90}}}}});
  auto ch = start();
  ASSERT_TRUE(ch);
  ASSERT_TRUE(shows(*ch, {"alpha", "gamma", "yyyyyyyy"}, {"frame too long"}));
}

}  // namespace
