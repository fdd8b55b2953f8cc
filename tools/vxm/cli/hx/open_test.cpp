// Page-open brokers with a recording decision function, `vxm open-url` run in this process
// against them, and the forwarder with no desk host to forward to.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>

#include "agents/xdcall.h"
#include "base/io.h"
#include "base/json.h"
#include "core/client.h"
#include "core/procs.h"
#include "hx/open.h"
#include "plat/fs.h"
#include "plat/net.h"

namespace vxm {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// What the broker callback was given; where is the value after deskOpenWhere, not the text that
// was sent.
struct call {
  openOrigin origin;
  std::vector<std::string> addresses;
  std::string where;
};

// The callback runs on the broker's thread and appends to calls under mu. Tests look at calls once
// the answer is back, when the append has been made. Each broker is a local of its test, so its
// thread is joined before the fixture members it writes to are destroyed.
class OpenBroker : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = plat::makeTempDir(plat::tempDir() + "/openbroker-").value_or("");
    ASSERT_FALSE(dir.empty());
    // Points at a folder the fixture does not create, so the forwarder finds no desk host even
    // where the app is running.
    plat::setEnv("VEXMOOR_XD_DIR", dir + "/xd");
    plat::unsetEnv("VEXMOOR_DESK_OWNER_FILE");
    // A value inherited from the shell would give the missing-broker case a broker.
    plat::unsetEnv("VXM_OPEN_SOCK");
    out = std::make_shared<base::BufferWriter>();
    c = newClientWith(std::make_shared<base::StringReader>(""), out, std::make_shared<base::BufferWriter>());
  }
  void TearDown() override {
    plat::unsetEnv("VXM_OPEN_SOCK");
    plat::unsetEnv("VEXMOOR_XD_DIR");
    fs::remove_all(dir);
  }
  std::shared_ptr<deskOpener> broker(openOrigin o = {"own", "c1", "a@x.test"}) {
    return hxOpener(o, [this](const openOrigin& o, const std::vector<std::string>& a, const std::string& w) {
      std::lock_guard lk(mu);
      calls.push_back({o, a, w});
      ojson opened = a;
      // An empty where is named as "default", so the printed line reads "in the default browser";
      // calls still records the empty text.
      return ojson{{"opened", opened}, {"in", deskOpenName(w.empty() ? "default" : w)}};
    });
  }
  // `vxm open-url` with these arguments through the broker: (error text, output).
  std::pair<std::string, std::string> openURL(const std::shared_ptr<deskOpener>& b, std::vector<std::string> args) {
    // The variable stays set after the call, so a null broker means "none" only before the first
    // call that passes one. The writer is replaced each time, so the returned output is this
    // call's alone.
    if (b) plat::setEnv("VXM_OPEN_SOCK", b->path());
    out = std::make_shared<base::BufferWriter>();
    c->stdout_ = out;
    base::Error e = openURLCmd(*c, args);
    return {e ? e.text() : "", out->str()};
  }
  // One raw request line on the broker: its answer, or the error of the exchange.
  base::Result<std::string> raw(const std::shared_ptr<deskOpener>& b, const std::string& line) {
    // Skips the command's own argument checks, so a test can send lines openURLCmd would never
    // produce.
    auto l = xdDialPath(b->path(), 20s, line, 5s);
    if (!l) return std::unexpected(l.error());
    return (*l)->readLine(1 << 20);
  }
  std::string dir;
  std::shared_ptr<base::BufferWriter> out;
  std::unique_ptr<client> c;
  std::mutex mu;
  std::vector<call> calls;
};

TEST_F(OpenBroker, OpenURLRefusesBadArgumentsAndAMissingBroker) {
  // Must come first, while the variable is still unset.
  EXPECT_EQ(openURL(nullptr, {"https://e.test"}).first, "open-url: give it http or https addresses");
  auto b = broker();
  ASSERT_TRUE(b);
  std::vector<std::string> nine(9, "https://e.test/");
  // In order: an unknown option, -a without its value, one address over the limit, a scheme other
  // than http or https, a user and password in the address, and no address at all.
  const std::vector<std::vector<std::string>> bad = {
      {"--private", "https://e.test"}, {"https://e.test", "-a"}, nine, {"javascript:alert(1)"}, {"http://u:p@h/"}, {},
  };
  for (const auto& args : bad)
    EXPECT_EQ(openURL(b, args).first, "open-url: give it http or https addresses") << base::jsonEncode(ojson(args));
  // The arguments are refused before any connection is made.
  EXPECT_TRUE(calls.empty());
}

TEST_F(OpenBroker, OneCommandOpensAtMostEightPages) {
  auto b = broker();
  ASSERT_TRUE(b);
  // The running count goes 5, then 5 + 4 = 9 is refused and stays 5, then 5 + 3 = 8 is just
  // allowed, then 8 + 1 = 9 is refused. Only the first and third requests reach the callback,
  // hence two calls.
  std::vector<std::string> five(5, "https://e.test/a"), four(4, "https://e.test/b"), three(3, "https://e.test/c");
  auto [err, printed] = openURL(b, five);
  EXPECT_EQ(err, "");
  // Five equal lines are expected, so comparing the total length is enough.
  EXPECT_EQ(printed.size(), five.size() * std::string("opened https://e.test/a in the default browser\n").size());
  EXPECT_EQ(openURL(b, four).first, "open-url: one command opens at most 8 pages");
  EXPECT_EQ(openURL(b, three).first, "");  // the refused four were not counted
  EXPECT_EQ(openURL(b, {"https://e.test/d"}).first, "open-url: one command opens at most 8 pages");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].origin.session, "c1");
  EXPECT_EQ(calls[0].where, "");
}

TEST_F(OpenBroker, TheAppIsTurnedIntoABrowserKey) {
  auto b = broker();
  ASSERT_TRUE(b);
  auto [err, printed] = openURL(b, {"-a", "Firefox", "https://e.test/x"});
  EXPECT_EQ(err, "");
  EXPECT_EQ(printed, "opened https://e.test/x in Firefox\n");
  // Sent raw, so it is the broker that turns the app's path into the key, whatever the command
  // would have done first.
  auto a = raw(b, R"({"urls":["https://e.test/y"],"where":"/Applications/Firefox.app"})"
                  "\n");
  ASSERT_TRUE(a) << a.error().text();
  a = raw(b, R"({"urls":["https://e.test/z"],"where":"default"})"
             "\n");
  ASSERT_TRUE(a);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].where, "firefox");
  EXPECT_EQ(calls[1].where, "firefox");
  // An explicit "default" is kept as a word and does not become the empty where of a request that
  // names no app.
  EXPECT_EQ(calls[2].where, "default");
}

TEST_F(OpenBroker, BadRequestsOnTheBrokerSocket) {
  auto b = broker();
  ASSERT_TRUE(b);
  // Only the second line parses as a request, with an empty list; the other three are rejected by
  // brokerRequest. All get one answer, and readLine hands it back without its line break.
  for (const char* line : {"not json\n", "{\"urls\":[]}\n", "{\"urls\":\"https://e.test\"}\n", "[1]\n"}) {
    auto a = raw(b, line);
    ASSERT_TRUE(a) << line;
    EXPECT_EQ(*a, R"({"error":"nothing to open"})") << line;
  }
  // A line over 32 KiB closes the connection unanswered; the next one is served.
  auto a = raw(b, R"({"urls":[")" + std::string(40000, 'a') + "\"]}\n");
  // 40,000 letters are well past the limit of 32,768 bytes, so the broker reads no line and
  // closes.
  EXPECT_FALSE(a);
  a = raw(b, R"({"urls":["https://e.test/"]})"
             "\n");
  ASSERT_TRUE(a);
  EXPECT_EQ(nlohmann::json::parse(*a)["opened"][0], "https://e.test/");
  // The one good request; none of the five bad lines reached the callback.
  EXPECT_TRUE(calls.size() == 1);
}

TEST_F(OpenBroker, TheSocketIsPrivateAndGoesWithTheBroker) {
  auto b = broker();
  ASSERT_TRUE(b);
  const std::string path = b->path();
  EXPECT_TRUE(std::regex_match(fs::path(path).filename().string(), std::regex("open-[0-9a-f]{12}\\.sock")));
  // The broker was made without a folder, so it falls back to containTmp().
  EXPECT_EQ(fs::path(path).parent_path().string(), containTmp());
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto env = b->env({"A=1", "VXM_OPEN_SOCK=/elsewhere", "B=2"});
  // The inherited entry is gone rather than overridden, the others keep their order, and the new
  // one comes last.
  EXPECT_EQ(env, (std::vector<std::string>{"A=1", "B=2", "VXM_OPEN_SOCK=" + path}));
  command cmd;
  cmd.env = std::vector<std::string>{"X=1"};
  b->apply(cmd);
  EXPECT_EQ(cmd.env->back(), "VXM_OPEN_SOCK=" + path);
  b->close();
  EXPECT_FALSE(fs::exists(path));
  // A second close must be harmless, since the destructor calls it again as well.
  b->close();
  // path() still names the removed socket, so the connect fails. Only the start of the text is
  // compared, because the rest is the system's own error.
  EXPECT_EQ(openURL(b, {"https://e.test"}).first.rfind("open-url: the Vexmoor helper is not answering: ", 0), 0u);
}

TEST_F(OpenBroker, WithoutADeskHostTheForwarderRefusesAndLogs) {
  // Nothing here creates this folder, so reading the log below also shows that a refusal makes it
  // when needed.
  const std::string state = dir + "/state";
  auto b = hxOpener({"own", "", "a@x.test"}, [state](const openOrigin& o, const std::vector<std::string>& a,
                                                     const std::string& w) { return xdOpenBroker(state, o, a, w); });
  ASSERT_TRUE(b);
  auto [err, printed] = openURL(b, {"https://e.test/p?secret=1"});
  // The error reaches the caller with the full address, query included, unlike the log row checked
  // below.
  EXPECT_EQ(err,
            "open-url: not opened: the Vexmoor app is not running on this computer, and a page from a command opens "
            "only through it. The address: https://e.test/p?secret=1");
  EXPECT_EQ(printed, "");
  std::ifstream in(state + "/open-log.jsonl");
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  auto row = nlohmann::json::parse(line);
  EXPECT_EQ(row["result"], "refused");
  EXPECT_EQ(row["reason"], "the Vexmoor app is not running on this computer");
  // The origin was passed in as "own", so the kind is not simply copied: the row is built from the
  // origin together with the owner looked up for this state folder.
  EXPECT_EQ(row["origin"], "other-account");
  EXPECT_EQ(row["host"], "e.test");
  EXPECT_EQ(line.find("secret"), std::string::npos);
}

TEST(OpenOrigins, RemoteDevices) {
  openOrigin none = rcOpenOrigin(nullptr);
  EXPECT_EQ(none.kind, "remote");
  EXPECT_EQ(none.session, "");
  rcOpenDevice d{"d-" + std::string(50, '1'), std::string(90, 'n'), ""};
  openOrigin o = rcOpenOrigin(&d);
  EXPECT_EQ(o.kind, "remote");
  // "device:" is 7 characters and "d-" 2, so 30 of the 50 digits fit before the ellipsis: 7 + 2 +
  // 30 + 1 = 40.
  EXPECT_EQ(o.session, "device:d-" + std::string(30, '1') + "\u2026");
  // 79 letters and the ellipsis make 80 characters. The ellipsis takes three bytes in UTF-8, so
  // the limit counts characters, not bytes.
  EXPECT_EQ(o.account, std::string(79, 'n') + "\u2026");
  // Nothing but the grant changes, so it alone turns "remote" into "shared".
  d.grant = "g1";
  EXPECT_EQ(rcOpenOrigin(&d).kind, "shared");
}

}  // namespace
}  // namespace vxm
