// The Agents page's bridge in this process: its checks in order behind a device state of the
// test's own, the folder filter, and terminal views whose far side is the test's end of a real
// socket, which sends what a misbehaving device would.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/codec.h"
#include "base/io.h"
#include "base/text.h"
#include "core/client.h"
#include "page.h"
#include "plat/fd.h"
#include "plat/fs.h"
#include "plat/net.h"
#include "plat/signals.h"

namespace vxm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

// One end of a socket pair as a far service's stream.
class sockStream final : public xdFarStream {
 public:
  explicit sockStream(plat::Fd fd) : fd_(std::move(fd)) {}
  base::Result<size_t> read(std::span<char> buf) override {
    auto r = plat::readSome(fd_.get(), buf);
    if (r.err) return std::unexpected(base::newError(r.err.text()));
    if (r.n == 0) return std::unexpected(base::errEOF);
    return static_cast<size_t>(r.n);
  }
  base::Error write(std::string_view d) override {
    auto r = plat::writeAll(fd_.get(), d);
    return r.err ? base::newError(r.err.text()) : base::Error();
  }
  void close() override { plat::shutdownBoth(fd_.get()); }

 private:
  plat::Fd fd_;
};

// This device's remote control as the test sets it; every far service is refused.
struct fakeRemote final : xdPageRemote {
  struct devices final : xdPageDevices {
    explicit devices(fakeRemote& f) : f(f) {}
    bool on() override { return f.on; }
    base::Result<groupDevice> device(const base::Context&, const std::string& id) override {
      if (id != f.member) return std::unexpected(base::newError("no such device in your group"));
      groupDevice d;
      d.ID = id;
      d.Name = "beta";
      return d;
    }
    base::Result<xdFarPtr> openService(const base::Context&, const groupDevice&, const rcRequest& req) override {
      f.asked.push_back(nlohmann::json::parse(req.json().dump()));
      return std::unexpected(base::errorf("no agent session {} on this device", base::quote(req.id)));
    }
    base::Error callService(const base::Context&, const groupDevice&, nlohmann::json&, const rcRequest& req) override {
      f.asked.push_back(nlohmann::json::parse(req.json().dump()));
      return base::newError("beta closed the connection: unexpected EOF");
    }
    fakeRemote& f;
  };
  bool signedIn() override { return signedOn; }
  base::Result<std::unique_ptr<xdPageDevices>> open() override {
    if (!openErr.empty()) return std::unexpected(base::newError(openErr));
    return std::make_unique<devices>(*this);
  }
  bool signedOn = true, on = true;
  std::string openErr, member = "member-0001";
  std::vector<nlohmann::json> asked;
};

class XdPage : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::ignoreSigpipe();  // the far end of a stopped view is written to on purpose
    dir = plat::makeTempDir(plat::tempDir() + "/xdpage-").value_or("");
    ASSERT_FALSE(dir.empty());
    out = std::make_shared<base::BufferWriter>();
    c = newClientWith(std::make_shared<base::StringReader>(""), out, std::make_shared<base::BufferWriter>());
    host = std::make_unique<deskHost>(*c, out);
    host->stateDir = dir + "/state";
    auto f = std::make_unique<fakeRemote>();
    fake = f.get();
    xdPageOf(*host).remote = std::move(f);
  }
  void TearDown() override {
    host->shutdown();
    host.reset();
    fs::remove_all(dir);
  }
  xdPageState& st() { return xdPageOf(*host); }
  // A refusal's status (0 for none) and text; "ok" when the call worked.
  std::pair<int, std::string> outcome(const json& m) {
    auto r = xdPageCall(*host, st(), host->ctx, m);
    if (r) return {0, "ok"};
    return {xdPageStatus(r.error()).value_or(0), r.error().text()};
  }
  // A view of "k" whose far side is `far`.
  std::shared_ptr<xdTerm> view(std::unique_ptr<sockStream>& far, const std::string& key = "member-0001/p1") {
    plat::Fd mine, theirs;
    EXPECT_FALSE(plat::streamPair(mine, theirs));
    far = std::make_unique<sockStream>(std::move(theirs));
    auto s = std::make_shared<sockStream>(std::move(mine));
    auto t = xdTermGet(
        *host, st(), host->ctx, key, [s](const base::Context&) -> base::Result<xdFarPtr> { return s; }, "beta");
    EXPECT_TRUE(t) << t.error().text();
    return t ? *t : nullptr;
  }
  static bool ended(xdTerm& t, std::chrono::milliseconds within = 20s) {
    auto until = pageClock::now() + within;
    while (pageClock::now() < until) {
      {
        std::lock_guard lk(t.mu);
        if (t.ended) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  static std::string frame(char type, std::string_view p) {
    std::string b;
    appendTyped(b, type, p);
    return b;
  }

  std::string dir;
  std::shared_ptr<base::BufferWriter> out;
  std::unique_ptr<client> c;
  std::unique_ptr<deskHost> host;
  fakeRemote* fake = nullptr;
};

TEST_F(XdPage, ChecksComeInOrder) {
  const json base = {{"dev", "member-0001"}, {"sid", "p1"}};
  auto with = [&](json extra) {
    json m = base;
    m.update(extra);
    return m;
  };
  EXPECT_EQ(outcome({{"op", "hello"}, {"dev", 5}}), std::make_pair(0, std::string("ok")));
  fake->signedOn = false;
  EXPECT_EQ(outcome(with({{"op", "screen"}, {"dev", "x"}})).first, 400);
  EXPECT_EQ(outcome(with({{"op", "screen"}, {"sid", "a/b"}})).first, 400);
  EXPECT_EQ(outcome(with({{"op", "screen"}})),
            std::make_pair(503, std::string("Vexmoor's helper on this computer is not signed in.")));
  fake->signedOn = true;
  fake->openErr = "remote control is out of reach here";
  EXPECT_EQ(outcome(with({{"op", "screen"}})), std::make_pair(0, fake->openErr));
  fake->openErr.clear();
  fake->on = false;
  EXPECT_EQ(outcome(with({{"op", "bogus"}})).first, 409);
  fake->on = true;
  EXPECT_EQ(outcome(with({{"op", "bogus"}, {"dev", "member-0002"}})).first, 404);
  EXPECT_EQ(outcome(with({{"op", "bogus"}})), std::make_pair(400, std::string("unknown op")));
  // Far refusals that name a missing session get 404; others keep their text alone.
  EXPECT_EQ(outcome(with({{"op", "input"}, {"kind", "stop"}})),
            std::make_pair(404, std::string("no agent session \"p1\" on this device")));
  EXPECT_EQ(outcome(with({{"op", "tail"}, {"provider", "codex"}})),
            std::make_pair(0, std::string("beta closed the connection: unexpected EOF")));
  EXPECT_EQ(outcome(with({{"op", "start"}, {"sid", ""}, {"provider", "claude"}, {"cwd", "C:"}})).first, 0);

  // What went out: the folder filtered, "req" only when not 0, texts of another type empty.
  ASSERT_EQ(fake->asked.size(), 3u);
  EXPECT_EQ(fake->asked[0]["cmd"], "stop");
  EXPECT_EQ(fake->asked[0]["meta"], (json{{"ask", ""}, {"text", ""}}));
  EXPECT_EQ(fake->asked[1]["meta"], (json{{"provider", "codex"}}));
  EXPECT_FALSE(fake->asked[2].contains("cwd")) << fake->asked[2];
  EXPECT_FALSE(fake->asked[2]["meta"].contains("sid")) << fake->asked[2];
  EXPECT_EQ(outcome(with({{"op", "input"}, {"kind", "allow"}, {"req", "12"}, {"ask", 3}})).first, 404);
  EXPECT_EQ(fake->asked.back()["meta"], (json{{"ask", ""}, {"req", 12}, {"text", ""}}));
}

TEST_F(XdPage, FoldersAFarDeviceMayTake) {
  struct {
    std::string in, out;
  } cases[] = {
      {"/home/me/w", "/home/me/w"},
      {"~/w", "~/w"},
      {"~", "~"},
      {"C:\\Users\\me", "C:\\Users\\me"},
      {"c:/src", "c:/src"},
      {"C:", ""},
      {"C:x", ""},
      {"rel/dir", ""},
      {"", ""},
      {"/a\nb", ""},
      {"/a\rb", ""},
      {"1:/x", ""},
      {"/" + std::string(399, 'a'), "/" + std::string(399, 'a')},
      {"/" + std::string(400, 'a'), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(xdPageCwd(c.in), c.out) << c.in;
}

TEST_F(XdPage, SizeFramesOfTheFarSide) {
  struct {
    std::string in;
    std::optional<std::pair<int, int>> out;
  } cases[] = {
      {R"({"rows":24,"cols":80})", std::pair{24, 80}},
      {R"({"Rows":30,"COLS":100})", std::pair{30, 100}},
      {R"({"rows":0,"cols":80})", std::nullopt},
      {R"({"rows":-1,"cols":80})", std::nullopt},
      {R"({"rows":24})", std::nullopt},
      {R"({"rows":"24","cols":80})", std::nullopt},
      {R"([24,80])", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
      {R"({"rows":99999999999,"cols":80})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(xdTermSize(c.in), c.out) << c.in;
}

// Output and sizes are read by position; bad size frames are skipped, every output frame is
// acknowledged, an answer stops near 1 MiB, and the far side's end comes after the last item.
TEST_F(XdPage, AViewReadsTheFarTerminalInOrder) {
  std::unique_ptr<sockStream> far;
  auto t = view(far);
  ASSERT_TRUE(t);
  EXPECT_GE(t->gen, 1);
  std::string big(700000, 'z');
  ASSERT_FALSE(far->write(frame('w', "not json") + frame('w', R"({"rows":0,"cols":5})") +
                          frame('w', R"({"rows":30,"cols":90})") + frame('d', "hello") + frame('d', big) +
                          frame('d', big) + frame('q', "skipped") + frame('x', "0")));
  ASSERT_TRUE(ended(*t));
  // Three acknowledgements came back, one per output frame, counting up.
  std::string acks;
  for (int i = 0; i < 3; i++) {
    auto f = readTyped(*far);
    ASSERT_TRUE(f) << f.error().text();
    EXPECT_EQ(f->first, 'a');
    acks += f->second;
  }
  EXPECT_EQ(acks, "123");

  json a = xdTermRead(host->ctx, *t, 0, 0, 0);
  EXPECT_EQ(a["gen"], t->gen);
  ASSERT_EQ(a["items"].size(), 3u) << a.dump().substr(0, 200);
  EXPECT_EQ(a["items"][0], (json{{"rows", 30}, {"cols", 90}}));
  EXPECT_EQ(a["items"][1]["b"], base::encodeBase64("hello"));
  EXPECT_EQ(a["next"], 3);
  EXPECT_FALSE(a.contains("ended"));
  json b = xdTermRead(host->ctx, *t, t->gen, a["next"], 0);
  EXPECT_EQ(b["items"].size(), 1u);
  EXPECT_EQ(b["next"], 4);
  EXPECT_EQ(b["ended"], true);
  EXPECT_EQ(b["error"], "The session on beta has ended.");
  // An ended view is no live view: keys are refused.
  EXPECT_EQ(xdTermOf(st(), "member-0001/p1"), nullptr);
  EXPECT_TRUE(t->send('d', "x"));
}

TEST_F(XdPage, AViewEndsPastItsOutputLimitOrOnAnOverlongFrame) {
  st().limits.termMax = 100000;
  std::unique_ptr<sockStream> far;
  auto t = view(far, "member-0001/flood");
  ASSERT_TRUE(t);
  std::string chunk(16384, 'y');
  // The far side keeps sending; the view stops reading past its limit.
  std::thread flood([&] {
    for (int i = 0; i < 64; i++)
      if (far->write(frame('d', chunk))) break;
  });
  EXPECT_TRUE(ended(*t));
  far->close();
  flood.join();
  {
    std::lock_guard lk(t->mu);
    EXPECT_GT(t->bytes, 100000);
    EXPECT_LT(t->bytes, 100000 + 2 * 16384);
    EXPECT_EQ(t->err, "");
  }

  auto u = view(far, "member-0001/long");
  ASSERT_TRUE(u);
  std::string head(1, 'd');
  for (uint32_t n = (1u << 20) + 1, s = 24;; s -= 8) {
    head.push_back(static_cast<char>((n >> s) & 0xff));
    if (s == 0) break;
  }
  ASSERT_FALSE(far->write(head));
  EXPECT_TRUE(ended(*u));
  std::lock_guard lk(u->mu);
  EXPECT_EQ(u->err, "beta closed the terminal: remote: frame too long");
}

TEST_F(XdPage, AnUnusedViewStopsAndKeysThenFindNone) {
  st().limits.termIdle = 300ms;
  st().limits.termTick = 100ms;
  std::unique_ptr<sockStream> far;
  auto t = view(far);
  ASSERT_TRUE(t);
  EXPECT_EQ(xdTermOf(st(), "member-0001/p1"), t);
  EXPECT_FALSE(t->send('d', "ls\r"));
  auto f = readTyped(*far);
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, (std::pair<char, std::string>{'d', "ls\r"}));
  ASSERT_TRUE(ended(*t));
  EXPECT_EQ(xdTermOf(st(), "member-0001/p1"), nullptr);
  std::lock_guard lk(t->mu);
  EXPECT_EQ(t->err, "");
}

}  // namespace
}  // namespace vxm
