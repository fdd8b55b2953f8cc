// The chat connection against the real devservice box, started from the build's bin folder.
#include <gtest/gtest.h>

#include <thread>

#include "base/json.h"
#include "box/box.h"
#include "core/client.h"
#include "core/service.h"
#include "plat/fs.h"
#include "plat/proc.h"
#include "plat/signals.h"

namespace vxm {
namespace {

using namespace std::chrono_literals;

// Starts a fresh devservice for each test and points a client at it. Tests set the box's behaviour
// through script() and read back what it received through box().
class ChatConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string bin = plat::getEnv("VXM_TEST_BIN");
    // A skip here leaves out the test body, but TearDown still runs, which is why that checks the
    // pid first.
    if (bin.empty()) GTEST_SKIP() << "VXM_TEST_BIN is not set";
    plat::Pipe p;
    ASSERT_FALSE(plat::makePipe(p));
    plat::SpawnOptions o;
    o.program = bin + "/vxm-devservice";
    // Port 0 lets the system pick a free port; the service reports the address on its stdout, read
    // below.
    o.args = {"--listen", "127.0.0.1:0"};
    o.stdoutFd = p.write.get();
    o.newProcessGroup = true;
    ASSERT_FALSE(plat::startChild(o, proc_));
    // The parent's write end must go, or the read loop would never see end of file if the child
    // died before printing its line.
    p.write.reset();
    std::string line;
    char ch = 0;
    while (plat::readSome(p.read.get(), {&ch, 1}).n == 1 && ch != '\n') line += ch;
    ASSERT_EQ(line.rfind("listening ", 0), 0u) << line;
    err_ = std::make_shared<base::BufferWriter>();
    c_ = newClientWith(std::make_shared<base::StringReader>(""), std::make_shared<base::BufferWriter>(), err_);
    // Skips the 10 characters of "listening " to leave the address.
    c_->server = line.substr(10);
    c_->fixedToken = "tok";
    // Reconnect waits go through the client's sleep: counted here, and kept short.
    c_->sleep = [this](const base::Context& ctx, base::Clock::duration) {
      sleeps_++;
      return base::sleepContext(ctx, 10ms);
    };
  }
  void TearDown() override {
    if (proc_.pid > 0) {
      plat::killPid(proc_.pid, plat::sigTerm);
      // Waiting after the signal reaps the child, so no process is left over between tests.
      plat::waitProcess(proc_);
    }
  }
  void script(const std::string& target, const std::string& body) {
    auto j = base::jsonParse(body);
    ASSERT_TRUE(j);
    std::string out;
    ASSERT_FALSE(callText(*c_, ctx_, "POST", target, "", &*j, &out)) << out;
  }
  nlohmann::json box() {
    std::string out;
    EXPECT_FALSE(callText(*c_, ctx_, "GET", "/_dev/box", "", nullptr, &out));
    auto j = base::jsonParse(out);
    return j ? *j : nlohmann::json();
  }
  // Counts the attaches that asked to skip the replay, which is how a reconnect differs from a
  // first attach with replay.
  int attachesWithReplay0() {
    int n = 0;
    nlohmann::json b = box();
    for (auto& f : b["received"])
      if (f["verb"] == "ATTACH" && f["keys"].value("replay", "") == "0") n++;
    return n;
  }

  plat::Process proc_;
  std::unique_ptr<client> c_;
  std::shared_ptr<base::BufferWriter> err_;
  base::Context ctx_ = base::Context::background();
  int sleeps_ = 0;
};

// One chat with one finished turn, which replays as turn-begin, text and turn-end.
constexpr const char* kChat = R"({"chats":[{"id":"s1","name":"main","title":"T","last":5,
  "turns":[{"turn":1,"user":"hi","reply":"yo","status":"done"}]}]})";

TEST_F(ChatConnTest, DialListAttach) {
  script("/_dev/box", kChat);
  chatConn cc(*c_, ctx_);
  ASSERT_FALSE(cc.dial());
  EXPECT_TRUE(cc.replay0);
  EXPECT_TRUE(cc.steps);
  auto rows = cc.listEvents(nullptr);
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].id, "s1");
  EXPECT_EQ((*rows)[0].turns, "1");
  cc.id = "s1";
  std::vector<std::string> kinds;
  ASSERT_FALSE(cc.attach(
      true, [&](const std::string&, const frameKeys& k, const std::string&) { kinds.push_back(k.at("kind")); }));
  // "replay-end" is missing because attach returns on it without calling the handler.
  EXPECT_EQ(kinds, (std::vector<std::string>{"turn-begin", "text", "turn-end"}));
  cc.leave();
  EXPECT_TRUE(cc.leaving);
  auto received = box()["received"];
  // Waiting for leave() matters here: it sends DETACH before it closes the stream.
  EXPECT_EQ(received.back()["verb"], "DETACH");
}

TEST_F(ChatConnTest, StepsAreAskedForWhenTheConsoleShowsThem) {
  script("/_dev/box", kChat);
  struct Case {
    bool errorTTY, wantSteps, asked;
  };
  // Either condition alone is enough to ask for steps. The first row also needs VXM_STEPS_LOG to
  // be empty in the environment, since attach looks at that too.
  const Case cases[] = {{false, false, false}, {true, false, true}, {false, true, true}};
  for (const auto& t : cases) {
    chatConn cc(*c_, ctx_);
    cc.console.errorTTY = t.errorTTY;
    cc.wantSteps = t.wantSteps;
    EXPECT_EQ(cc.stepLines(), t.errorTTY ? c_->stderr_.get() : nullptr);
    ASSERT_FALSE(cc.dial());
    cc.id = "s1";
    ASSERT_FALSE(cc.attach(false, nullptr));
    std::string steps;
    nlohmann::json b = box();
    // Overwrites on each match, so the value left is that of the latest ATTACH.
    for (auto& f : b["received"])
      if (f["verb"] == "ATTACH") steps = f["keys"].value("steps", "");
    EXPECT_EQ(steps, t.asked ? "1" : "") << t.errorTTY << t.wantSteps;
    cc.leave();
  }
}

TEST_F(ChatConnTest, ReconnectAfterADrop) {
  script("/_dev/box", R"({"chats":[{"id":"s1"}],"drops":[30]})");
  chatConn cc(*c_, ctx_);
  ASSERT_FALSE(cc.dial());
  cc.id = "s1";
  base::Error e = cc.attach(true, nullptr);
  // Attach reports a broken read as connError, the one kind of attach failure reconnectSeeing
  // retries.
  ASSERT_TRUE(base::as<connError>(e)) << e.text();
  ASSERT_FALSE(cc.reconnectSeeing(nullptr));
  EXPECT_EQ(sleeps_, 0);  // the first try is at once
  // The first attach asked for the replay and sent no "replay" key, so only the reconnect's attach
  // counts.
  EXPECT_EQ(attachesWithReplay0(), 1);
  EXPECT_EQ(err_->str(), "");  // nothing printed within 20 s
}

TEST_F(ChatConnTest, ReconnectRefusedByTheBoxReturnsAtOnce) {
  chatConn cc(*c_, ctx_);
  ASSERT_FALSE(cc.dial());
  cc.id = "s9";
  // The box knows no s9, so dialling works but ATTACH is refused. That is an answer, not a lost
  // link, so the loop returns it without sleeping.
  base::Error e = cc.reconnectSeeing(nullptr);
  const vxmdErr* ve = base::as<vxmdErr>(e);
  ASSERT_TRUE(ve) << e.text();
  EXPECT_EQ(ve->code, "nosession");
  EXPECT_EQ(sleeps_, 0);
}

TEST_F(ChatConnTest, ReconnectKeepsTryingWithBackoff) {
  // Three refused upgrades, then the box answers.
  script("/_dev/box", R"({"chats":[{"id":"s1"}],"upgrade":[{"status":502,"error":"nobox","times":3}]})");
  chatConn cc(*c_, ctx_);
  // No dial comes first: reconnectSeeing copes with a connection that has no stream yet.
  cc.id = "s1";
  ASSERT_FALSE(cc.reconnectSeeing(nullptr));
  // One sleep follows each of the three failures; the fourth try succeeds and returns before the
  // sleep.
  EXPECT_EQ(sleeps_, 3);
}

TEST_F(ChatConnTest, TheCancelWatcherLetsTheChatGoAtOnce) {
  // Stopping the watcher wakes it; nothing waits for a poll interval to pass.
  auto start = base::Clock::now();
  // Each pass starts a watcher and destroys it straight away, and the thread is joined as `cc`
  // goes. Fifty passes within a second leave about 20 ms for each.
  for (int i = 0; i < 50; i++) {
    chatConn cc(*c_, ctx_);
    cc.startCancelWatcher();
  }
  EXPECT_LT(base::Clock::now() - start, 1s);
}

TEST_F(ChatConnTest, EveryReadOfTheLinkEndsWithItsContext) {
  // A box that takes the upgrade and then says nothing, or trickles a frame without end: the
  // HELLO read ends when the context is cancelled, and when its deadline passes.
  for (const char* how : {"silent", "trickle"}) {
    SCOPED_TRACE(how);
    script("/_dev/box", std::string(R"({"after_101":")") + how + "\"}");
    {
      // Cancels from a second thread after 300 ms, while dial() is blocked reading; the 2 s bound
      // leaves room for slow machines.
      auto [ctx, cancel] = base::withCancel(ctx_);
      chatConn cc(*c_, ctx);
      std::jthread later([cancel = cancel] {
        std::this_thread::sleep_for(300ms);
        cancel();
      });
      auto start = base::Clock::now();
      base::Error e = cc.dial();
      EXPECT_TRUE(e);
      EXPECT_LT(base::Clock::now() - start, 2s) << e.text();
    }
    {
      // The same stuck read, now ended by the context's own deadline with nobody cancelling.
      auto [ctx, cancel] = base::withTimeout(ctx_, 300ms);
      chatConn cc(*c_, ctx);
      auto start = base::Clock::now();
      base::Error e = cc.dial();
      EXPECT_TRUE(e);
      EXPECT_LT(base::Clock::now() - start, 2s) << e.text();
      cancel();
    }
  }
}

TEST_F(ChatConnTest, LeavingWhileATurnHoldsTheLockSendsNoDetach) {
  script("/_dev/box", kChat);
  chatConn cc(*c_, ctx_);
  ASSERT_FALSE(cc.dial());
  // Stands in for a running turn. Leave's side task tries the lock from its own thread and gives
  // up after 2 s. Declared after `cc`, the guard unlocks before the mutex is destroyed.
  std::lock_guard turn(cc.mu);
  auto start = base::Clock::now();
  cc.leave();
  // Shows that leave() really waited for the lock; the bound is a little under 2 s to allow for
  // timing slack.
  EXPECT_GE(base::Clock::now() - start, 1900ms);
  nlohmann::json b = box();
  for (auto& f : b["received"]) EXPECT_NE(f["verb"], "DETACH");
}

}  // namespace
}  // namespace vxm
