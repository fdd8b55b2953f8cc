// The bridge client against a bridge end on a real socket.
#include "panes/cdp.h"

#include <gtest/gtest.h>

#include "bridge_end.h"
#include "harness/test_env.h"
#include "plat/fs.h"

namespace vxm {
namespace {

using namespace bridgetest;

// Each test gets a fresh environment and a socket path inside it, so no two tests meet on one
// socket. The bridge end has to listen on that path before dial() is called.
class Cdp : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e = vxmtest::TestEnv::create();
    ASSERT_TRUE(e) << e.error().text();
    env = std::move(*e);
    path = env->root() + "/chrome-ext.sock";
  }
  // A failure here is only recorded and yields a null pointer, so each test asserts the result
  // before using it.
  std::shared_ptr<cdpConn> dial(bridgeEnd& end, cdpConn::eventFn on = nullptr) {
    EXPECT_TRUE(end.listening());
    auto c = cdpDial(path, std::move(on));
    EXPECT_TRUE(c) << (c ? "" : c.error().text());
    return c ? *c : nullptr;
  }
  std::unique_ptr<vxmtest::TestEnv> env;
  std::string path;
};

TEST_F(Cdp, RequestsAreNumberedAndAnsweredInAnyOrder) {
  // An empty optional means the bridge end sends no answer itself; "silent" relies on this to run
  // into its time limit below.
  bridgeEnd end(path, [](const json& r) -> std::optional<std::string> {
    std::string m = r.value("method", "");
    if (m == "echo") return r["params"].dump();
    if (m == "fail") return std::nullopt;
    if (m == "silent") return std::nullopt;
    return "{}";
  });
  auto c = dial(end);
  ASSERT_TRUE(c);
  auto r1 = c->call("echo", std::nullopt, "", 10s);
  ASSERT_TRUE(r1);
  EXPECT_EQ(*r1, "{}");
  auto r2 = c->call("echo", R"({"a":[1,2]})", "S1", 10s);
  ASSERT_TRUE(r2);
  EXPECT_EQ(*r2, R"({"a":[1,2]})");
  c->post("ack", std::nullopt, "S2");
  c->post("ack", R"({"sessionId":5})", "");
  // Posts return without waiting for an answer, so the test waits for request 4 to arrive before
  // it reads the log.
  ASSERT_TRUE(end.waitFor([](const json& r) { return r["id"] == 4; }));
  auto got = end.got();
  ASSERT_EQ(got.size(), 4u);
  // A call without params sends an empty object, while a post without params sends null. An empty
  // session id is left out of the message, and the "sessionId" of the fourth request stays inside
  // its params.
  EXPECT_EQ(got[0], (json{{"id", 1}, {"method", "echo"}, {"params", json::object()}}));
  EXPECT_EQ(got[1], json::parse(R"({"id":2,"method":"echo","params":{"a":[1,2]},"sessionId":"S1"})"));
  EXPECT_EQ(got[2], json::parse(R"({"id":3,"method":"ack","params":null,"sessionId":"S2"})"));
  EXPECT_EQ(got[3], json::parse(R"({"id":4,"method":"ack","params":{"sessionId":5}})"));
  EXPECT_FALSE(c->call("x", "{not json", "", 1s));

  // No answer in time: the method and the limit in the text; the connection stays, and the
  // answer that comes late is dropped.
  auto late = c->call("silent", std::nullopt, "", 300ms);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "silent: no answer from Chrome in 300ms");
  // The id is taken from the last request received, so this answer belongs to the call that has
  // already given up.
  ASSERT_TRUE(end.send(json{{"id", end.got().back()["id"]}, {"result", {{"late", true}}}}));
  // Getting [7] here, and not the late result, shows that the late answer was not handed to the
  // next caller.
  auto again = c->call("echo", R"([7])", "", 10s);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "[7]");
  EXPECT_FALSE(c->done());
}

TEST_F(Cdp, AnswersEventsAndFramesTheReaderSkips) {
  // The event callback may run on another thread than the test body, so both sides take this lock
  // around the list.
  std::mutex mu;
  std::vector<std::string> events;
  bridgeEnd end(path);
  auto c = dial(end, [&](const cdpMsg& m) {
    std::lock_guard lk(mu);
    events.push_back(m.method + "|" + m.sessionId + "|" + std::string(m.params));
  });
  ASSERT_TRUE(c);
  // A call blocks until it is answered, so it runs on a thread of its own. It is the first request
  // on the connection, hence id 1 in the frames below.
  std::thread asker([&] {
    auto r = c->call("Target.attachToTarget", std::nullopt, "", 30s);
    EXPECT_FALSE(r);
    if (!r) EXPECT_EQ(r.error().text(), "no such target");
  });
  ASSERT_TRUE(end.waitMethod("Target.attachToTarget"));
  // Not JSON, a text id, a wrong type, an answer nobody waits for: each skipped, the next read.
  for (std::string body : {"not json", R"({"id":"1","result":{}})", R"({"method":7})", R"({"id":99,"result":1})",
                           R"({"id":1,"method":"Both.event","params":{"x":1}})"})
    ASSERT_TRUE(end.sendRaw(frame(body)));
  // The frame above with both an id and a method counted as an event, so request 1 is still open
  // and ends only with this error.
  ASSERT_TRUE(end.send(json{{"id", 1}, {"error", {{"message", "no such target"}}}}));
  asker.join();
  // Params pass as raw text, blanks and all.
  ASSERT_TRUE(end.sendRaw(frame(R"({"method":"Vexmoor.mirror.frame","sessionId":"F","params": {"data" : "QUJD"} })")));
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard lk(mu);
    return events.size() == 2;
  }));
  std::lock_guard lk(mu);
  EXPECT_EQ(events[0], R"(Both.event||{"x":1})");
  // Blanks inside the object are kept, while those around it are not part of params.
  EXPECT_EQ(events[1], R"(Vexmoor.mirror.frame|F|{"data" : "QUJD"})");
}

TEST_F(Cdp, TheConnectionEndsOnceForEachReason) {
  struct endCase {
    std::string name;
    std::function<void(bridgeEnd&)> act;
    std::string why;
  };
  const std::vector<endCase> cases = {
      {"relay error",
       [](bridgeEnd& e) {
         // The text of a relay error becomes the reason that err() reports.
         e.send(json{{"relayError", "Chrome went away"}});
       },
       "Chrome went away"},
      {"over the limit", [](bridgeEnd& e) { e.sendRaw(std::string("\x04\x00\x00\x01", 4)); }, "frame too large"},
      {"hung up", [](bridgeEnd& e) { e.hangUp(); }, "EOF"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    bridgeEnd end(path);
    auto c = dial(end);
    ASSERT_TRUE(c);
    // A call is left hanging while the connection ends, to show that the end wakes it long before
    // its 60 s are over.
    std::thread asker([&] {
      auto r = c->call("Browser.getVersion", std::nullopt, "", 60s);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), "Chrome connection closed");
    });
    ASSERT_TRUE(end.waitMethod("Browser.getVersion"));
    tc.act(end);
    asker.join();
    EXPECT_TRUE(c->done());
    // Callers get one general text, while the particular reason is kept in err().
    EXPECT_EQ(c->err(), tc.why);
    EXPECT_EQ(c->waiting(), 0u);
    auto after = c->call("Browser.getVersion", std::nullopt, "", 1s);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().text(), "Chrome connection closed");
    // A second close must not replace the first reason.
    c->close("again");
    EXPECT_EQ(c->err(), tc.why);
    c.reset();
    // The next case listens on the same path, and binding a Unix socket fails where a file already
    // exists.
    std::filesystem::remove(path);
  }
}

TEST_F(Cdp, AFrameOfTheLimitItselfIsRead) {
  std::atomic<size_t> seen{0};
  bridgeEnd end(path);
  auto c = dial(end, [&](const cdpMsg& m) { seen = m.params.size(); });
  ASSERT_TRUE(c);
  // The bridge end has no handler and sends no answer, so the call runs out after 1 ms; its error
  // begins with the method.
  ASSERT_TRUE(c->call("ping", std::nullopt, "", 1ms).error().text().starts_with("ping:"));
  std::string head = R"({"method":"big","params":")";
  // The two bytes taken off are the closing quote and brace, which brings the body to the limit
  // exactly. Params as raw text include both quotes, so their size is the limit less the head.
  std::string body = head + std::string(kCdpFrameMax - head.size() - 2, 'A') + "\"}";
  ASSERT_EQ(body.size(), kCdpFrameMax);
  ASSERT_TRUE(end.sendRaw(frame(body)));
  ASSERT_TRUE(waitUntil([&] { return seen.load() == kCdpFrameMax - head.size(); }));
  EXPECT_FALSE(c->done());
}

TEST_F(Cdp, UnansweredPostsAreForgottenAfterTenSeconds) {
  bridgeEnd end(path);
  auto c = dial(end);
  ASSERT_TRUE(c);
  for (int i = 0; i < 200; i++) c->post("Input.dispatchMouseEvent", R"({"type":"mouseMoved"})", "F");
  EXPECT_EQ(c->waiting(), 200u);
  // The wait allows 90 s, so this checks that the posts are dropped in the end, not the exact
  // moment.
  ASSERT_TRUE(waitUntil([&] { return c->waiting() == 0; }, 90s));
  EXPECT_FALSE(c->done());
}

TEST(CdpParts, NumbersDurationsAndTheSocketPath) {
  struct numCase {
    std::string obj;
    double want;
  };
  // Text counts only when the whole of it is a number: "12.5" gives 12.5, while " 3" with its
  // leading blank gives 0, as do a missing member, a boolean and null.
  for (auto& tc : std::vector<numCase>{{R"({"x":"12.5"})", 12.5},
                                       {R"({"x":true})", 0},
                                       {R"({})", 0},
                                       {R"({"x":7})", 7},
                                       {R"({"x":-2.25})", -2.25},
                                       {R"({"x":"abc"})", 0},
                                       {R"({"x":" 3"})", 0},
                                       {R"({"x":null})", 0}})
    EXPECT_EQ(fnum(json::parse(tc.obj), "x"), tc.want) << tc.obj;
  struct durCase {
    int64_t ms;
    std::string want;
  };
  // Zero units after the first are kept, so an hour reads 1h0m0s, and parts of a second show as a
  // fraction only from one second up.
  for (auto& tc : std::vector<durCase>{
           {5000, "5s"}, {10000, "10s"}, {150000, "2m30s"}, {300, "300ms"}, {1500, "1.5s"}, {3600000, "1h0m0s"}})
    EXPECT_EQ(cdpDuration(std::chrono::milliseconds(tc.ms)), tc.want);
  // The environment belongs to the whole process, so the earlier value is put back; an empty one
  // is treated as unset.
  std::string was = plat::getEnv("VEXMOOR_TERM_RUNTIME_DIR");
  plat::setEnv("VEXMOOR_TERM_RUNTIME_DIR", "/run/x");
  EXPECT_EQ(extSockPath(), "/run/x/chrome-ext.sock");
  if (was.empty()) plat::unsetEnv("VEXMOOR_TERM_RUNTIME_DIR");
  else plat::setEnv("VEXMOOR_TERM_RUNTIME_DIR", was);
  // The member comes back as the exact slice of the text, inner blanks included. Broken JSON, or a
  // top level that is no object, gives nothing.
  EXPECT_EQ(cdpRawMember(R"({"tabs": [ {"tab":1} ] ,"x":2})", "tabs").value_or(""), R"([ {"tab":1} ])");
  EXPECT_FALSE(cdpRawMember(R"({"tabs":[1})", "tabs"));
  EXPECT_FALSE(cdpRawMember(R"([1])", "tabs"));
}

}  // namespace
}  // namespace vxm
