// The box console as a person uses it: `vxm` in a real pseudo terminal attached to the
// devservice box's shell, detaching and coming back, the shell's exit status, a take-over, a
// box without a console, a dropped link, and pipe-TTY mode over plain pipes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "harness/harness.h"

namespace {

using namespace std::chrono_literals;
using vxmtest::Child;
using vxmtest::TestEnv;

constexpr std::string_view kDetached = "\r\nvxm: detached (the console keeps running; run vxm to come back to it)\r\n";

struct World {
  std::unique_ptr<TestEnv> env;
  std::unique_ptr<vxmtest::DevService> svc;

  void admin(const std::string& path, const nlohmann::json& body) {
    auto r = svc->post(path, body.dump());
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->status, 200) << path << " " << r->body;
  }
  nlohmann::json get(const std::string& path) {
    auto r = svc->get(path);
    EXPECT_TRUE(r && r->status == 200);
    return r ? nlohmann::json::parse(r->body) : nlohmann::json();
  }
  nlohmann::json console(const std::string& name = "default") {
    nlohmann::json all = get("/_dev/box/console");
    for (auto& c : all["consoles"])
      if (c["name"] == name) return c;
    return {};
  }
  // vxm on a pseudo terminal; a new shell is awaited until it shows its prompt (keys typed
  // before the console answers are kept and sent once it does).
  std::unique_ptr<Child> attach(std::vector<std::string> args = {}, bool fresh = true) {
    auto ch = env->startPty(vxmtest::binPath("vxm"), std::move(args), 100, 30);
    EXPECT_TRUE(ch) << ch.error().text();
    if (!ch) return nullptr;
    if (fresh) EXPECT_TRUE((*ch)->waitOut("$ ", 60s)) << (*ch)->out();
    return std::move(*ch);
  }
};

// A signed-in computer: a stored login (so no welcome screen) and the token the box takes.
World startWorld() {
  World w;
  auto dw = vxmtest::startDevWorld("vxa_test_token");
  w.env = std::move(dw.env);
  w.svc = std::move(dw.svc);
  w.env->set("VEXMOOR_CREDENTIALS", "file");
  std::filesystem::create_directories(w.env->configDir());
  nlohmann::json login = {{"server", w.svc->url()},
                          {"refresh_token", "vxr_test"},
                          {"access_token", "vxa_test_token"},
                          {"access_expires", 4102444800}};
  std::ofstream(w.env->configDir() + "/credentials.json") << nlohmann::json{{w.svc->url(), login}}.dump() << "\n";
  return w;
}

std::string base64(const std::string& s) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < s.size(); i += 3) {
    uint32_t v = static_cast<unsigned char>(s[i]) << 16;
    if (i + 1 < s.size()) v |= static_cast<unsigned char>(s[i + 1]) << 8;
    if (i + 2 < s.size()) v |= static_cast<unsigned char>(s[i + 2]);
    out += k[v >> 18 & 63];
    out += k[v >> 12 & 63];
    out += i + 1 < s.size() ? k[v >> 6 & 63] : '=';
    out += i + 2 < s.size() ? k[v & 63] : '=';
  }
  return out;
}

std::string shellPid(Child& p) {
  size_t from = p.out().size();
  EXPECT_FALSE(p.write("echo pid=$$.\r"));
  std::smatch m;
  for (int i = 0; i < 100; i++) {
    std::string tail = p.out().substr(from);
    if (std::regex_search(tail, m, std::regex("pid=([0-9]+)\\."))) return m[1];
    std::this_thread::sleep_for(50ms);
  }
  ADD_FAILURE() << p.out();
  return {};
}

TEST(Console, AttachDetachAndComeBackToTheSameShell) {
  auto w = startWorld();
  auto p = w.attach();
  ASSERT_TRUE(p);
  ASSERT_FALSE(p->write("echo hi$((40+2))\r"));
  ASSERT_TRUE(p->waitOut("hi42", 60s)) << p->out();
  std::string pid = shellPid(*p);
  auto opens = w.get("/_dev/box/console")["opens"];
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0], "PTY1 cols=100 rows=30 term=xterm-256color console=default want=continue");

  ASSERT_FALSE(p->write("\x1c\x1c\x1c"));
  auto ex = p->wait(5s);
  EXPECT_EQ(ex.code, 0) << p->out();
  EXPECT_NE(p->out().find(kDetached), std::string::npos) << p->out();

  auto again = w.attach({"term"}, false);
  ASSERT_TRUE(again);
  EXPECT_EQ(shellPid(*again), pid);
  // One or two Ctrl+\ reach the shell as keys; the session goes on.
  // clang-format off
  ASSERT_FALSE(again->write("\x1c\x1c" "echo still$((1+1))\r"));
  // clang-format on
  ASSERT_TRUE(again->waitOut("still2", 60s)) << again->out();
  ASSERT_FALSE(again->write("exit 7\r"));
  EXPECT_EQ(again->wait(5s).code, 7) << again->out();

  // The shell is gone: the next attach starts a new one.
  auto fresh = w.attach();
  ASSERT_TRUE(fresh);
  EXPECT_NE(shellPid(*fresh), pid);
  ASSERT_FALSE(fresh->write("\x1c\x1c\x1c"));
  EXPECT_EQ(fresh->wait(5s).code, 0);
}

TEST(Console, AnotherTerminalTakesTheConsoleOver) {
  auto w = startWorld();
  auto first = w.attach();
  ASSERT_TRUE(first);
  std::string pid = shellPid(*first);
  auto second = w.attach({}, false);
  ASSERT_TRUE(second);
  auto ex = first->wait(5s);
  EXPECT_EQ(ex.code, 3) << first->out();
  EXPECT_NE(first->out().find("\r\nvxm: another terminal took this console over (it keeps running)\r\n"),
            std::string::npos)
      << first->out();
  EXPECT_EQ(shellPid(*second), pid);
  // --new replaces the shell; the terminal attached to the old one counts as taken over.
  auto renewed = w.attach({"--new"});
  ASSERT_TRUE(renewed);
  EXPECT_NE(shellPid(*renewed), pid);
  EXPECT_EQ(second->wait(5s).code, 3);
  ASSERT_FALSE(renewed->write("\x1c\x1c\x1c"));
  EXPECT_EQ(renewed->wait(5s).code, 0);
}

TEST(Console, ABoxWithoutAConsoleAndNoTerminal) {
  auto w = startWorld();
  w.admin("/_dev/box/console", {{"notty", true}});
  auto p = w.env->startPty(vxmtest::binPath("vxm"), {}, 100, 30);
  ASSERT_TRUE(p);
  ASSERT_TRUE((*p)->waitOut("vxm: your box has no terminal console yet; using the line UI", 60s)) << (*p)->out();
  ASSERT_TRUE((*p)->waitOut("> ", 60s)) << (*p)->out();
  ASSERT_FALSE((*p)->write("\x03"));
  EXPECT_EQ((*p)->wait(5s).code, 0) << (*p)->out();

  auto named = w.env->startPty(vxmtest::binPath("vxm"), {"term"}, 100, 30);
  ASSERT_TRUE(named);
  EXPECT_EQ((*named)->wait(10s).code, 1);
  EXPECT_NE((*named)->out().find("vxm: your box has no terminal console"), std::string::npos) << (*named)->out();

  auto piped = w.env->vxm({"term"});
  EXPECT_EQ(piped.exit.code, 2);
  EXPECT_EQ(piped.err, "vxm: vxm's terminal needs a terminal on stdin and stdout (vxm chat is the line UI)\n");
  auto bad = w.env->vxm({"term", "foo"});
  EXPECT_EQ(bad.exit.code, 2);
  EXPECT_EQ(bad.err, "vxm: unknown option \"foo\" for the terminal (vxm chat foo for the line UI)\n");
}

TEST(Console, KeysTypedWhileTheLinkIsDownArriveInOrder) {
  auto w = startWorld();
  auto p = w.attach();
  ASSERT_TRUE(p);
  ASSERT_FALSE(p->write("echo up$((1))\r"));
  ASSERT_TRUE(p->waitOut("up1", 60s)) << p->out();
  size_t tokens = w.get("/_dev/box")["upgrade_tokens"].size();
  // The box refuses the next two upgrades, so the outage lasts a few seconds.
  w.admin("/_dev/box", {{"upgrade", {{{"status", 500}, {"error", "oops"}, {"times", 2}}}}});
  w.admin("/_dev/box/console", {{"cut", true}});
  for (int i = 0; i < 100 && w.get("/_dev/box")["upgrade_tokens"].size() <= tokens; i++)
    std::this_thread::sleep_for(20ms);
  ASSERT_GT(w.get("/_dev/box")["upgrade_tokens"].size(), tokens);
  ASSERT_FALSE(p->write("echo a$((10+1))\r"));
  ASSERT_FALSE(p->write("echo b$((20+2))\r"));
  ASSERT_TRUE(p->waitOut("b22", 60s)) << p->out();
  std::string out = p->out();
  EXPECT_LT(out.find("a11"), out.find("b22"));
  std::string input = w.console()["input"];
  EXPECT_NE(input.find("echo a$((10+1))\recho b$((20+2))\r"), std::string::npos) << input;
  auto opens = w.get("/_dev/box/console")["opens"];
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_NE(opens[1].get<std::string>().find("want=continue"), std::string::npos);
  ASSERT_FALSE(p->write("\x1c\x1c\x1c"));
  EXPECT_EQ(p->wait(5s).code, 0) << p->out();
}

TEST(Console, PipeTTYResizesAndDropsFilesInBand) {
  auto w = startWorld();
  w.env->set("VXM_PIPE_TTY", "30x100");
  auto ch = w.env->start(vxmtest::binPath("vxm"), {});
  ASSERT_TRUE(ch);
  auto& p = **ch;
  ASSERT_TRUE(p.waitOut("$ ", 60s)) << p.out() << p.err();
  // clang-format off
  ASSERT_FALSE(p.write("\x1b]7720;40;120\x07" "echo x$((5+5))\r"));
  // clang-format on
  ASSERT_TRUE(p.waitOut("x10", 60s)) << p.out();
  auto c = w.console();
  EXPECT_EQ(c["sizes"], nlohmann::json::parse("[[40,120,0,0]]"));
  EXPECT_EQ(c["input"], "echo x$((5+5))\r");  // the escape never reaches the box
  EXPECT_EQ(w.get("/_dev/box/console")["opens"][0],
            "PTY1 cols=100 rows=30 term=xterm-256color console=default want=continue");
  // A file dropped on the tab lands among the console's chat files; its box path is typed.
  w.admin("/_dev/box", {{"chats", {{{"id", "s1"}, {"name", "main"}}}}});
  w.admin("/_dev/box/console", {{"inject", "\x1b]7714;S;s1\x07"}});
  std::string local = w.env->root() + "/tmp/notes.txt";
  std::ofstream(local) << "dropped bytes\n";
  ASSERT_FALSE(p.write("echo ["));
  ASSERT_FALSE(p.write("\x1b]7721;" + base64(local) + "\x07"));
  ASSERT_TRUE(p.waitOut("echo [/work/notes.txt ", 10s)) << p.out();  // typed once the upload is done
  ASSERT_FALSE(p.write("]\r"));
  ASSERT_TRUE(p.waitOut("[/work/notes.txt ]", 10s)) << p.out();
  auto chats = w.get("/_dev/box")["chats"];
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0]["files"]["/work/notes.txt"], "dropped bytes\n");
  // The end of the input detaches.
  p.closeStdin();
  EXPECT_EQ(p.wait(5s).code, 0) << p.err();
}

// In raw mode the terminal adds no carriage return: the link's waiting line must bring its own,
// or the shell's first output starts in the middle of the screen.
TEST(Console, WaitingLinesInRawModeEndInCarriageReturnLineFeed) {
  auto w = startWorld();
  w.admin("/_dev/box", {{"upgrade", {{{"status", 503}, {"error", "backend"}, {"message", "Your box is waking up."}}}}});
  auto p = w.attach();
  ASSERT_TRUE(p);
  const std::string out = p->out();
  size_t at = out.find("vxm: Your box is waking up; waiting, and what you sent is kept");
  ASSERT_NE(at, std::string::npos) << out;
  size_t end = out.find('\n', at);
  ASSERT_NE(end, std::string::npos) << out;
  EXPECT_EQ(out[end - 1], '\r') << out;
  ASSERT_FALSE(p->write("\x1c\x1c\x1c"));
  EXPECT_EQ(p->wait(5s).code, 0);
}

// The fallback to the line UI: the console's key reader has stopped before the line UI reads,
// so the first line typed there is answered (a reader left behind would swallow it).
TEST(Console, TheFirstLineAfterTheFallbackIsAnswered) {
  auto w = startWorld();
  w.admin("/_dev/box/console", {{"notty", true}});
  auto p = w.env->startPty(vxmtest::binPath("vxm"), {}, 100, 30);
  ASSERT_TRUE(p);
  ASSERT_TRUE((*p)->waitOut("using the line UI", 60s)) << (*p)->out();
  ASSERT_TRUE((*p)->waitOut("\n> ", 60s)) << (*p)->out();
  // A pause, not a wait: a key reader left behind shows nothing until it swallows a line; the
  // time lets one reach its read before the line comes.
  std::this_thread::sleep_for(1500ms);
  ASSERT_FALSE((*p)->write("hello\r"));
  EXPECT_TRUE((*p)->waitOut("You said: hello\r\n\r\n> ", 60s)) << (*p)->out();
  ASSERT_FALSE((*p)->write("\x03"));
  EXPECT_EQ((*p)->wait(5s).code, 0) << (*p)->out();
}

// The welcome screen of a computer with no login: q, Ctrl+C and Ctrl+D each decline at once.
TEST(Console, EveryQuitKeyAtTheWelcomeScreenDeclines) {
  auto dw = vxmtest::startDevWorld("vxa_test_token");
  dw.env->set("VEXMOOR_CREDENTIALS", "file");
  for (std::string key : {"q\r", "\x03", "\x04"}) {
    SCOPED_TRACE(testing::PrintToString(key));
    auto p = dw.env->startPty(vxmtest::binPath("vxm"), {}, 100, 30);
    ASSERT_TRUE(p);
    ASSERT_TRUE((*p)->waitOut("(q or Ctrl+C quits.", 60s)) << (*p)->out();
    ASSERT_FALSE((*p)->write(key));
    auto ex = (*p)->wait(5s);
    EXPECT_EQ(ex.code, 1) << (*p)->out();
    EXPECT_FALSE(ex.timedOut);
    EXPECT_NE((*p)->out().find("vxm: not signed in; run: vxm login"), std::string::npos) << (*p)->out();
  }
}

}  // namespace
