/*
 * Checks the pipe framing, the program lookup, the launch flags and the relay in memory, then
 * drives an installed chromium from start to close. The relay tests play both sides by hand: they
 * feed client commands, read the relay's own ids out of what it would send, and make up the
 * browser's replies from them. The last test is skipped when no browser is found.
 */
#include "chromium/chromium.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "chromium/relay.h"
#include "plat/fs.h"
#include "plat/net.h"
#include "plat/proc.h"
#include "plat/procinfo.h"
#include "plat/signals.h"

namespace {

TEST(ChromiumPipe, MessagesAreCutAtTheirNulWhateverThePieces) {
  chromium::MessageReader r;
  std::vector<std::string> got;
  using namespace std::literals;
  // The sv suffix keeps the length of the literal, NUL included; a plain C string would stop at
  // it. This piece ends one message and leaves {"b" waiting for the next call.
  EXPECT_TRUE(r.feed("{\"a\":1}\0{\"b\""sv, got));
  // The first NUL completes {"b":2}; the second follows at once and so yields an empty message,
  // the third one.
  EXPECT_TRUE(r.feed(":2}\0\0"sv, got));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "{\"a\":1}");
  EXPECT_EQ(got[1], "{\"b\":2}");
  EXPECT_EQ(got[2], "");
}

TEST(ChromiumPipe, AMessageOverTheCapEndsTheStream) {
  chromium::MessageReader r;
  std::vector<std::string> got;
  std::string big(chromium::kMaxMessage, 'x');
  // Exactly the cap is still accepted, as an unfinished message; the single byte after it goes
  // over.
  EXPECT_TRUE(r.feed(big, got));
  EXPECT_FALSE(r.feed("y", got));
  // The length 4 is given because the text starts with a NUL. The message in it is well formed,
  // yet a broken reader neither accepts nor delivers it.
  EXPECT_FALSE(r.feed(std::string_view("\0{}\0", 4), got));
  EXPECT_TRUE(got.empty());
}

TEST(ChromiumProgram, ANamedProgramThatIsMissingIsNeverReplaced) {
  EXPECT_EQ(chromium::findProgram("/nonexistent"), "");
  EXPECT_EQ(chromium::findProgram("/bin/sh"), "/bin/sh");
}

TEST(ChromiumProgram, TheSandboxIsLeftOnlyForRoot) {
  auto user = chromium::launchArgs("/p", false), root = chromium::launchArgs("/p", true);
  auto has = [](const std::vector<std::string>& a, const std::string& s) {
    return std::find(a.begin(), a.end(), s) != a.end();
  };
  EXPECT_FALSE(has(user, "--no-sandbox"));
  EXPECT_TRUE(has(root, "--no-sandbox"));
  for (const auto& a : {user, root}) {
    EXPECT_TRUE(has(a, "--remote-debugging-pipe"));
    EXPECT_TRUE(has(a, "--headless=new"));
    EXPECT_TRUE(has(a, "--user-data-dir=/p"));
    EXPECT_EQ(a.back(), "about:blank");
    // Looked for inside every argument, not as a whole one, since a port flag would carry a value
    // after its name.
    for (const auto& s : a) EXPECT_EQ(s.find("remote-debugging-port"), std::string::npos) << s;
  }
  auto window = chromium::launchArgs("/p", false, false);
  EXPECT_FALSE(has(window, "--headless=new")) << "a browser the person sees has a window";
  EXPECT_TRUE(has(window, "--remote-debugging-pipe"));
  EXPECT_EQ(window.back(), "about:blank");
}

// Bad JSON makes parse throw, which fails the test that called it.
nlohmann::json j(const std::string& s) { return nlohmann::json::parse(s); }

TEST(ChromiumRelay, RepliesGoBackToTheAskerUnderItsOwnId) {
  chromium::Relay r;
  r.addClient(1);
  r.addClient(2);
  std::vector<chromium::Relay::Out> out;
  ASSERT_TRUE(r.fromClient(1, R"({"id":5,"method":"Target.getTargets"})", out));
  ASSERT_TRUE(r.fromClient(2, R"({"id":5,"method":"Target.getTargets"})", out));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].client, chromium::Relay::kBrowser);
  // Both clients used id 5, so only the relay's ids can tell the replies apart. A new relay counts
  // from 1: a is 1 and b is 2.
  int a = j(out[0].text)["id"], b = j(out[1].text)["id"];
  EXPECT_NE(a, b);
  out.clear();
  // Answered in reverse order, so a relay that matched replies by arrival instead of by id would
  // fail here.
  r.fromBrowser("{\"id\":" + std::to_string(b) + ",\"result\":{\"x\":2}}", out);
  r.fromBrowser("{\"id\":" + std::to_string(a) + ",\"result\":{\"x\":1}}", out);
  r.fromBrowser("{\"id\":" + std::to_string(a) + ",\"result\":{\"x\":1}}", out);  // a stale second answer
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].client, 2);
  // Compared as exact text: the relay replaces the number at the front and copies the rest of the
  // reply unchanged.
  EXPECT_EQ(out[0].text, R"({"id":5,"result":{"x":2}})");
  EXPECT_EQ(out[1].client, 1);
  EXPECT_EQ(out[1].text, R"({"id":5,"result":{"x":1}})");
}

TEST(ChromiumRelay, SessionEventsGoToTheAttacherAndBrowserEventsToAll) {
  chromium::Relay r;
  r.addClient(1);
  r.addClient(2);
  std::vector<chromium::Relay::Out> out;
  ASSERT_TRUE(r.fromClient(2, R"({"id":1,"method":"Target.attachToTarget","params":{"targetId":"T"}})", out));
  // The reply must carry the relay's id for this command, because the attach mark is stored under
  // it; only then is S1 noted as client 2's.
  int own = j(out[0].text)["id"];
  out.clear();
  r.fromBrowser("{\"id\":" + std::to_string(own) + ",\"result\":{\"sessionId\":\"S1\"}}", out);
  ASSERT_EQ(out.size(), 1u);
  out.clear();
  r.fromBrowser(R"({"method":"Page.loadEventFired","params":{},"sessionId":"S1"})", out);
  r.fromBrowser(R"({"method":"Page.loadEventFired","params":{},"sessionId":"other"})", out);
  // The same session, written in another order: read the slow way.
  r.fromBrowser(R"({"sessionId":"S1","method":"Page.domContentEventFired","params":{"t":"\"sessionId\":\"x\"}"}})",
                out);
  r.fromBrowser(R"({"method":"Target.targetCreated","params":{"targetInfo":{"targetId":"U"}}})", out);
  // The two S1 events go to client 2, the one of the unknown session to nobody, and the event
  // without a session to both clients in the order they were added: 1 + 0 + 1 + 2 = 4.
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].client, 2);
  EXPECT_EQ(out[1].client, 2);
  EXPECT_EQ(out[2].client, 1);
  EXPECT_EQ(out[3].client, 2);
  // Once the attacher left, its session's events go nowhere and its replies are dropped.
  ASSERT_TRUE(r.fromClient(2, R"({"id":9,"method":"Target.getTargets"})", out));
  // out still holds the four events, so the command just forwarded is its last entry.
  int late = j(out.back().text)["id"];
  r.dropClient(2);
  out.clear();
  r.fromBrowser(R"({"method":"Page.loadEventFired","params":{},"sessionId":"S1"})", out);
  r.fromBrowser("{\"id\":" + std::to_string(late) + ",\"result\":{}}", out);
  EXPECT_TRUE(out.empty());
}

TEST(ChromiumRelay, ClientsBreakingTheRulesAreRefusedAndCloseIsKeptForTheLast) {
  chromium::Relay r;
  r.addClient(1);
  r.addClient(2);
  std::vector<chromium::Relay::Out> out;
  // In turn: no text, an array, no id, an id that is a string, an object cut short, a bare number
  // and a null id.
  for (const char* bad : {"", "[1]", "{\"method\":\"x\"}", "{\"id\":\"1\"}", "{\"id\":1", "7", "{\"id\":null}"})
    EXPECT_FALSE(r.fromClient(1, bad, out)) << bad;
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(r.fromClient(1, R"({"id":3,"method":"Browser.close"})", out));
  ASSERT_EQ(out.size(), 1u);
  // With two clients present the relay answers the close itself, under the client's own id, and
  // the browser hears nothing of it.
  EXPECT_EQ(out[0].client, 1);
  EXPECT_EQ(out[0].text, R"({"id":3,"result":{}})");
  EXPECT_FALSE(r.closeSent());
  // With client 1 alone, the same command is forwarded and closeSent turns true.
  r.dropClient(2);
  out.clear();
  ASSERT_TRUE(r.fromClient(1, R"({"id":4,"method":"Browser.close"})", out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].client, chromium::Relay::kBrowser);
  EXPECT_TRUE(r.closeSent());
}

// The real browser on its pipe: a command and its answer.
TEST(ChromiumBrowser, AnswersOnItsPipe) {
  std::string prog = chromium::findProgram("");
  if (prog.empty()) GTEST_SKIP() << "chromium is not installed (apt-get install chromium)";
  auto dir = plat::makeTempDir(plat::tempDir() + "/chromium-test-");
  ASSERT_TRUE(dir);
  chromium::Browser b;
  ASSERT_FALSE(chromium::start(prog, *dir + "/Chrome", plat::ownUid() == 0, b));
  ASSERT_TRUE(chromium::sendMessage(b.toBrowser.get(), R"({"id":1,"method":"Browser.getVersion"})"));
  chromium::MessageReader r;
  std::vector<std::string> got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string reply;
  while (reply.empty() && std::chrono::steady_clock::now() < end) {
    int fd = b.fromBrowser.get();
    // Waits at most a second at a time, so the 60 second limit is looked at again even when the
    // browser stays silent.
    if (plat::pollReadable(std::span<const int>(&fd, 1), 1000) != 0) continue;
    char buf[65536];
    auto n = plat::readSome(fd, buf);
    // Zero bytes would mean the browser closed its end, and a negative count a failed read;
    // waiting longer helps in neither case.
    ASSERT_GT(n.n, 0);
    ASSERT_TRUE(r.feed(std::string_view(buf, static_cast<size_t>(n.n)), got));
    for (auto& m : got)
      if (m.find("\"id\":1") != std::string::npos) reply = m;
  }
  ASSERT_FALSE(reply.empty());
  auto v = nlohmann::json::parse(reply);
  EXPECT_NE(v["result"]["product"].get<std::string>().find("Chrome"), std::string::npos) << reply;
  ASSERT_TRUE(chromium::sendMessage(b.toBrowser.get(), R"({"id":2,"method":"Browser.close"})"));
  plat::ExitStatus st = plat::waitProcess(b.process);
  EXPECT_EQ(st.signal, 0);
  // Its helpers (the zygote, the crash handler) may outlive it for a moment and write into the
  // profile meanwhile, but the close ends them too: the group empties by itself.
  const int group = b.process.pid;
  // start asks for a new process group, so the browser's pid is also the group's id. Zombies are
  // left out: they have ended already and only wait to be reaped.
  auto left = [group] {
    std::string pids;
    for (const auto& p : plat::procList())
      if (p.pgrp == group && p.state != 'Z') pids += " " + std::to_string(p.pid) + " (" + p.comm + ")";
    return pids;
  };
  auto waitEmpty = [&] {
    // 1500 rounds of 20 ms make the 30 seconds named in the message below.
    for (int i = 0; i < 1500 && !left().empty(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return left();
  };
  EXPECT_EQ(waitEmpty(), "") << "chromium's helpers outlived its close by 30 s";
  // Only then what is left goes, before the folder does.
  if (!left().empty()) plat::killGroup(group, plat::sigKill);
  EXPECT_EQ(waitEmpty(), "") << "chromium's helpers outlived SIGKILL";
  std::error_code ec;
  // The error_code form does not throw, so a folder that cannot be removed does not fail the test.
  std::filesystem::remove_all(*dir, ec);
}

}  // namespace
