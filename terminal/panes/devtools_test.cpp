#include "termpanes/devtools.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "chromium/chromium.h"
#include "termpanes/json.h"
#include "termpanes/page.h"
#include "plat/fs.h"
#include "plat/net.h"

namespace {

using namespace std::chrono_literals;

// The host's side of the socket, played by the test: it says its first word and then answers
// what the test tells it to.
class FakeHost {
 public:
  explicit FakeHost(std::string path) : path_(std::move(path)) {}
  ~FakeHost() { stop(); }

  void listen() {
    auto l = plat::unixListen(path_);
    ASSERT_TRUE(l);
    listener_ = std::move(*l);
  }
  // Takes the next window and says `first` to it.
  bool accept(const std::string& first = R"({"vexmoor":"ready"})") {
    const int lfd = listener_.get();
    if (plat::pollReadable(std::span<const int>(&lfd, 1), 30000) != 0) return false;
    auto c = plat::unixAccept(lfd);
    if (!c) return false;
    conn_ = std::move(*c);
    return chromium::sendMessage(conn_.get(), first);
  }
  // The next command the window sent, or none when it sent nothing in time.
  std::optional<nlohmann::json> next() {
    while (got_.empty()) {
      const int fd = conn_.get();
      if (plat::pollReadable(std::span<const int>(&fd, 1), 30000) != 0) return std::nullopt;
      char buf[4096];
      plat::IoResult n = plat::readSome(fd, buf);
      if (n.n <= 0 || !reader_.feed(std::string_view(buf, static_cast<size_t>(n.n)), got_)) return std::nullopt;
    }
    auto doc = panes::json_parse(got_.front());
    got_.erase(got_.begin());
    return doc;
  }
  // Takes the next window and hangs up on it without a word, as a host whose chromium closes.
  bool refuse() {
    const int lfd = listener_.get();
    if (plat::pollReadable(std::span<const int>(&lfd, 1), 30000) != 0) return false;
    return plat::unixAccept(lfd).has_value();
  }
  void say(const std::string& text) { ASSERT_TRUE(chromium::sendMessage(conn_.get(), text)); }
  // Whether the window said something within `ms`.
  bool spoke(int ms) {
    const int fd = conn_.get();
    return !got_.empty() || plat::pollReadable(std::span<const int>(&fd, 1), ms) == 0;
  }
  void raw(std::string_view bytes) { ASSERT_FALSE(plat::writeAll(conn_.get(), bytes).err); }
  void hang_up() { conn_.reset(); }
  void stop() {
    conn_.reset();
    listener_.reset();
  }

 private:
  std::string path_;
  plat::Fd listener_, conn_;
  chromium::MessageReader reader_;
  std::vector<std::string> got_;
};

class DevToolsLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = plat::makeTempDir(plat::tempDir() + "/devtools-").value_or("");
    ASSERT_FALSE(dir_.empty());
    opts_.socket = dir_ + "/chrome.sock";
    opts_.wake = [this] { woken_.signal(); };
    host_ = std::make_unique<FakeHost>(opts_.socket);
  }
  void TearDown() override {
    link_.reset();
    host_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  panes::DevToolsLink& make() {
    link_ = std::make_unique<panes::DevToolsLink>(opts_);
    return *link_;
  }
  // Pumps the link as the window does when woken, until `ok` holds.
  template <class F>
  bool pump_until(F ok) {
    auto until = std::chrono::steady_clock::now() + 30s;
    while (!ok()) {
      if (std::chrono::steady_clock::now() > until) return false;
      const int fd = woken_.fd();
      (void)plat::pollReadable(std::span<const int>(&fd, 1), 50);
      woken_.drain();
      link_->pump();
    }
    return true;
  }
  // Brings the link up against the fake host and takes its first command.
  void bring_up() {
    host_->listen();
    std::optional<std::string> err;
    bool called = false;
    link_->when_up([&](const std::string* e) {
      called = true;
      if (e) err = *e;
    });
    ASSERT_TRUE(host_->accept());
    ASSERT_TRUE(pump_until([&] { return called; }));
    ASSERT_FALSE(err) << *err;
    auto first = host_->next();
    ASSERT_TRUE(first);
    EXPECT_EQ(panes::jstr(panes::jget(&*first, "method")), "Target.setDiscoverTargets");
    EXPECT_EQ(link_->pending(), 1u);
    host_->say(R"({"id":)" + std::to_string(panes::jint(panes::jget(&*first, "id"))) + R"(,"result":{}})");
  }

  std::string dir_;
  panes::LinkOptions opts_;
  plat::Event woken_;
  std::unique_ptr<FakeHost> host_;
  std::unique_ptr<panes::DevToolsLink> link_;
};

struct Answer {
  bool called = false;
  std::string result;  // the result's text
  std::optional<std::string> error;
};
panes::Reply into(Answer& a) {
  return [&a](const nlohmann::json* result, const std::string* error) {
    EXPECT_FALSE(a.called) << "a callback runs at most once";
    a.called = true;
    if (result) a.result = result->dump();
    if (error) a.error = *error;
  };
}

TEST_F(DevToolsLinkTest, RepliesFindTheirCommandsAndEventsTheirHandler) {
  make();
  std::vector<std::string> events;
  link_->on_event = [&](const std::string& m, const nlohmann::json* p, const std::string& s) {
    events.push_back(m + "|" + (p ? p->dump() : "-") + "|" + s);
  };
  bring_up();
  Answer a, b, c;
  const int ia = link_->send({}, "Target.createTarget", R"({"url":"about:blank"})", into(a));
  const int ib = link_->send("S1", "Page.navigate", R"({"url":"http://127.0.0.1/"})", into(b));
  const int ic = link_->send("S1", "Page.enable", {}, into(c));
  ASSERT_GT(ia, 0);
  EXPECT_EQ(ib, ia + 1);
  EXPECT_EQ(ic, ia + 2);
  auto ma = host_->next(), mb = host_->next(), mc = host_->next();
  ASSERT_TRUE(ma && mb && mc);
  EXPECT_EQ(ma->dump(),
            R"({"id":)" + std::to_string(ia) + R"(,"method":"Target.createTarget","params":{"url":"about:blank"}})");
  EXPECT_EQ(panes::jstr(panes::jget(&*mb, "sessionId")), "S1");
  EXPECT_EQ(mc->at("params").dump(), "{}");
  // Answered out of order, one of them with an error that has no message, one twice, one
  // that nobody asked for, and a message cut in two between writes.
  host_->say(R"({"id":)" + std::to_string(ic) + R"(,"error":{"code":-32000}})");
  host_->say(R"({"method":"Target.targetCreated","params":{"targetInfo":{"targetId":"T"}}})");
  host_->say(R"({"id":999,"result":{}})");
  host_->say("not json");
  const std::string reply_b = R"({"id":)" + std::to_string(ib) + R"(,"result":{"frameId":"F"}})";
  host_->raw(reply_b.substr(0, 7));
  host_->raw(reply_b.substr(7) + std::string(1, '\0'));
  host_->say(R"({"id":)" + std::to_string(ia) + R"(,"result":{"targetId":"T"}})");
  host_->say(R"({"id":)" + std::to_string(ia) + R"(,"result":{"targetId":"again"}})");
  host_->say(R"({"method":"Page.loadEventFired","params":{},"sessionId":"S1"})");
  ASSERT_TRUE(pump_until([&] { return events.size() == 2; }));
  EXPECT_TRUE(a.called && b.called && c.called);
  EXPECT_EQ(a.result, R"({"targetId":"T"})");
  EXPECT_FALSE(a.error);
  EXPECT_EQ(b.result, R"({"frameId":"F"})");
  ASSERT_TRUE(c.error);
  EXPECT_EQ(*c.error, "");
  EXPECT_EQ(events[0], R"(Target.targetCreated|{"targetInfo":{"targetId":"T"}}|)");
  EXPECT_EQ(events[1], "Page.loadEventFired|{}|S1");
  EXPECT_EQ(link_->pending(), 0u);
}

TEST_F(DevToolsLinkTest, AnEndedLinkAnswersWhatWasPendingNewestFirstAndIdsGoOn) {
  make();
  std::vector<std::string> lost;
  link_->on_lost = [&](const std::string& why) { lost.push_back(why); };
  bring_up();
  std::vector<std::string> order;
  for (const char* name : {"first", "second", "third"})
    link_->send({}, "Target.getTargets", {}, [&order, name](const nlohmann::json* r, const std::string* e) {
      EXPECT_FALSE(r);
      order.push_back(std::string(name) + ":" + (e ? *e : "-"));
    });
  for (int i = 0; i < 3; i++) ASSERT_TRUE(host_->next());
  const int before = link_->last_id();
  host_->hang_up();
  ASSERT_TRUE(pump_until([&] { return link_->state() == panes::LINK_DOWN; }));
  EXPECT_EQ(order, (std::vector<std::string>{"third:The connection to Chrome closed.",
                                             "second:The connection to Chrome closed.",
                                             "first:The connection to Chrome closed."}));
  EXPECT_EQ(lost, std::vector<std::string>{"The connection to Chrome closed."});

  Answer down;
  EXPECT_EQ(link_->send({}, "Target.getTargets", {}, into(down)), 0);
  EXPECT_EQ(down.error.value_or("-"), "Chrome isn't connected.");

  // Up again on the same host: the ids go on counting.
  bool up = false;
  link_->when_up([&](const std::string* e) { up = !e; });
  ASSERT_TRUE(host_->accept());
  ASSERT_TRUE(pump_until([&] { return up; }));
  auto first = host_->next();
  ASSERT_TRUE(first);
  EXPECT_EQ(panes::jint(panes::jget(&*first, "id")), before + 1);
}

TEST_F(DevToolsLinkTest, AnUnansweredCommandIsToldSoAndItsLateReplyDropped) {
  opts_.reply_wait = 300ms;
  make();
  bring_up();
  Answer a;
  const int id = link_->send("S", "Page.getFrameTree", {}, into(a));
  ASSERT_TRUE(host_->next());
  EXPECT_GE(link_->ms_to_deadline(), 0);
  ASSERT_TRUE(pump_until([&] { return a.called; }));
  EXPECT_EQ(a.error.value_or("-"), "Chrome didn't answer.");
  EXPECT_EQ(link_->ms_to_deadline(), -1);
  host_->say(R"({"id":)" + std::to_string(id) + R"(,"result":{}})");
  Answer b;
  link_->send({}, "Target.getTargets", {}, into(b));
  ASSERT_TRUE(host_->next());
  host_->say(R"({"id":)" + std::to_string(id + 1) + R"(,"result":{"targetInfos":[]}})");
  ASSERT_TRUE(pump_until([&] { return b.called; }));
  EXPECT_EQ(b.result, R"({"targetInfos":[]})");
}

TEST_F(DevToolsLinkTest, AHostIsStartedWhenNoneAnswersAndItsFailuresReachTheWaiters) {
  struct Case {
    const char* name;
    int start;         // 0 the start fails, 1 a host answers after it, 2 nothing ever answers, 3 it answers "failed"
    const char* want;  // null: up
  } cases[] = {
      {"started", 1, nullptr},
      {"not started", 0, "Chrome could not be started."},
      {"silent", 2,
       "Chrome started but didn't answer on its debugging pipe. Another Chrome may be using vexmoor's profile."},
      {"failed", 3, "Install Chromium (sudo apt-get install chromium) to browse inside vexmoor."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_ = std::make_unique<FakeHost>(opts_.socket);
    (void)plat::removeFile(opts_.socket);
    std::atomic<int> starts = 0;
    opts_.polls = c.start == 2 ? 3 : 1500;
    opts_.poll_gap = 20ms;
    opts_.start_host = [&] {
      starts++;
      return c.start != 0;
    };
    make();
    int heard = 0;
    std::optional<std::string> err[2];
    for (int i = 0; i < 2; i++)
      link_->when_up([&, i](const std::string* e) {
        heard++;
        if (e) err[i] = *e;
      });
    EXPECT_EQ(link_->state(), panes::LINK_STARTING);
    if (c.start == 1 || c.start == 3) {
      // The "started" host listens only once it was asked for.
      ASSERT_TRUE(pump_until([&] { return starts > 0; }));
      host_->listen();
    }
    if (c.start == 1) ASSERT_TRUE(host_->accept());
    if (c.start == 3)
      ASSERT_TRUE(host_->accept(R"({"vexmoor":"failed","message":"Install Chromium (sudo apt-get install )"
                                R"(chromium) to browse inside vexmoor."})"));
    ASSERT_TRUE(pump_until([&] { return heard == 2; }));
    EXPECT_EQ(starts, 1);
    for (auto& e : err) EXPECT_EQ(e.value_or("up"), c.want ? c.want : "up");
    EXPECT_EQ(link_->state(), c.want ? panes::LINK_DOWN : panes::LINK_UP);
    link_.reset();
  }
}

TEST_F(DevToolsLinkTest, AHostHangingUpBeforeItsWordIsTriedAgainUntilOneServes) {
  struct Case {
    const char* name;
    int refusals;      // hang-ups before the host ends or serves
    bool host_ends;    // then the socket goes, and a new host must be started
    const char* want;  // null: up
  } cases[] = {
      {"the same host serves", 2, false, nullptr},
      {"a new host serves", 1, true, nullptr},
      {"it never serves", -1, false, "The connection to Chrome closed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)plat::removeFile(opts_.socket);
    host_ = std::make_unique<FakeHost>(opts_.socket);
    host_->listen();
    std::atomic<int> starts = 0;
    opts_.polls = c.refusals < 0 ? 4 : 1500;
    opts_.poll_gap = 20ms;
    opts_.start_host = [&] {
      starts++;
      return true;
    };
    make();
    std::optional<std::string> err;
    bool heard = false;
    link_->when_up([&](const std::string* e) {
      heard = true;
      if (e) err = *e;
    });
    for (int i = 0; c.refusals < 0 ? i <= opts_.polls : i < c.refusals; i++) ASSERT_TRUE(host_->refuse()) << i;
    if (c.host_ends) {
      host_.reset();
      (void)plat::removeFile(opts_.socket);
      ASSERT_TRUE(pump_until([&] { return starts > 0; }));
      host_ = std::make_unique<FakeHost>(opts_.socket);
      host_->listen();
    }
    if (!c.want) ASSERT_TRUE(host_->accept());
    ASSERT_TRUE(pump_until([&] { return heard; }));
    EXPECT_EQ(err.value_or("up"), c.want ? c.want : "up");
    EXPECT_EQ(starts, c.host_ends ? 1 : 0);
    link_.reset();
  }
}

}  // namespace

namespace {

// A page's rows come from the first projection that can be had: one asked before the frame
// navigated is not waited for, nor one waiting for a world the page has announced meanwhile,
// and what the page tells of before its answer needs no other.
TEST_F(DevToolsLinkTest, AProjectionGoesToTheWorldThePageAnnouncesWithoutWaitingForOlderOnes) {
  struct Tabs : panes::PageTabs {
    bool alive(uint32_t id) override { return id == 1; }
  } tabs;
  host_->listen();
  panes::Browser browser(opts_, tabs);
  panes::BrowserPage& page = browser.page_for(1, "");
  browser.wb_load(page, "http://127.0.0.1:9/a");
  ASSERT_TRUE(host_->accept());
  // The window's commands up to the first `method`, the others answered as chromium would;
  // the evaluations among them are counted. `settled`, while it says no, is asked at each turn.
  int evaluations = 0;
  auto until = [&](std::string_view method, std::function<bool()> settled = {}) -> std::optional<nlohmann::json> {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      if (settled && settled()) settled = {};
      if (!host_->spoke(0)) {
        const int fd = woken_.fd();
        (void)plat::pollReadable(std::span<const int>(&fd, 1), 20);
        woken_.drain();
        browser.link().pump();
        continue;
      }
      auto m = host_->next();
      if (!m) return std::nullopt;
      const std::string got = panes::jstr(panes::jget(&*m, "method"));
      if (got == "Runtime.evaluate") evaluations++;
      if (got == method) return m;
      std::string result = "{}";
      if (got == "Target.createTarget") result = R"({"targetId":"T"})";
      if (got == "Target.attachToTarget") result = R"({"sessionId":"S"})";
      if (got == "Page.navigate") result = R"({"frameId":"F"})";
      if (got == "Page.getNavigationHistory") result = R"({"currentIndex":0,"entries":[]})";
      if (got == "Page.getFrameTree") result = R"({"frameTree":{"frame":{"id":"F"}}})";
      host_->say(R"({"id":)" + std::to_string(panes::jint(panes::jget(&*m, "id"))) + R"(,"result":)" + result + "}");
    }
    return std::nullopt;
  };
  auto reply = [&](const nlohmann::json& m, const std::string& result) {
    host_->say(R"({"id":)" + std::to_string(panes::jint(panes::jget(&m, "id"))) + R"(,"result":)" + result + "}");
  };
  // The set-up's projection waits for its world, and so does the one the navigation asks.
  auto before = until("Page.createIsolatedWorld");
  ASSERT_TRUE(before);
  host_->say(R"({"method":"Page.frameNavigated","params":{"frame":{"id":"F","url":"http://127.0.0.1:9/a"}},)"
             R"("sessionId":"S"})");
  auto after = until("Page.createIsolatedWorld");
  ASSERT_TRUE(after);
  host_->say(R"({"method":"Runtime.executionContextCreated","params":{"context":{"id":7,)"
             R"("name":"vexmoor.browser","auxData":{"frameId":"F"}}},"sessionId":"S"})");
  auto eval = until("Runtime.evaluate");
  ASSERT_TRUE(eval);
  EXPECT_EQ(panes::jint(panes::jpath(&*eval, {"params", "contextId"})), 7);
  // The load the page tells of before its answer is in that answer: no second evaluation.
  host_->say(R"({"method":"Page.loadEventFired","params":{},"sessionId":"S"})");
  reply(*eval, R"({"result":{"type":"object","value":{"generation":1,"url":"http://127.0.0.1:9/a",)"
               R"("blocks":[{"kind":"paragraph","runs":[{"text":"Hello"}]}]}}})");
  // The worlds asked for answer late: neither old projection is evaluated after all.
  reply(*before, R"({"executionContextId":9})");
  reply(*after, R"({"executionContextId":9})");
  ASSERT_TRUE(until("Marker", [&] {
    if (page.blocks.empty() || browser.link().pending() > 0) return false;
    (void)browser.link().send({}, "Marker", {}, nullptr);
    return true;
  }));
  EXPECT_EQ(evaluations, 1);
  ASSERT_EQ(page.blocks.size(), 1u);
}

}  // namespace
