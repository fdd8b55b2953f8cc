#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "agents/xdcall.h"
#include "base/files.h"
#include "base/json.h"
#include "core/client.h"
#include "deskhost/host.h"
#include "deskhost/noask.h"
#include "deskhost/open.h"
#include "plat/fs.h"
#include "plat/net.h"

namespace vxm {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

constexpr const char* kS = "; Vexmoor has no browser of its own on this computer yet";

TEST(OpenRule, AddressesAreCheckedAndWrittenOutAgain) {
  struct row {
    std::string in, want;
  };
  const std::vector<row> rows = {
      {"https://e.test/p?q=1", "https://e.test/p?q=1"},
      {"  HTTPS://e.test/x  ", "https://e.test/x"},
      {"http://e.test", "http://e.test/"},
      {"https://e.test:8443/a", "https://e.test:8443/a"},
      {"https://e.test/a b", ""},
      {"https://e.test/a\"b", ""},
      {"https://e.test/a'b", ""},
      {"https://e.test/<b>", ""},
      {"https://e.test/a\\b", ""},
      {"https://e.test/a`b", ""},
      {std::string("https://e.test/a\0b", 18), ""},
      {"http://u:p@h/", ""},
      {"http://u@h/", ""},
      {"http://@h/", ""},
      {"ftp://e.test/f", ""},
      {"javascript:alert(1)", ""},
      {"e.test/x", ""},
      {"https:///x", ""},
      {"", ""},
      {"https://e.test/" + std::string(1990, 'a'), ""},
  };
  for (const auto& r : rows) EXPECT_EQ(deskOpenURL(r.in), r.want) << r.in;
  EXPECT_EQ(deskOpenURL("https://e.test/" + std::string(1980, 'a')), "https://e.test/" + std::string(1980, 'a'));
}

TEST(OpenRule, AppNamesGiveBrowserKeys) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"/Applications/Google Chrome.app", "chrome"},
      {"Microsoft Edge", "edge"},
      {"Arc", "arc"},
      {"company.thebrowser.Browser", "arc"},
      {"Opera", "default"},
      {"", ""},
      {"   ", ""},
      {"/Applications/Firefox.app/", ""},
      {"C:\\Program Files\\Mozilla Firefox\\firefox.exe", "firefox"},
      {"org.mozilla.firefox", "firefox"},
      {"com.brave.Browser", "brave"},
      {"Safari", "safari"},
      {"Vexmoor", ""},
      {"com.vexmoor.app", ""},
      {"default", "default"},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(deskOpenWhere(in), want) << in;
}

TEST(OpenRule, OpenStyleArguments) {
  auto a = deskOpenArgs({"-a", "Firefox", "https://e.test/x"});
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.addresses, std::vector<std::string>{"https://e.test/x"});
  EXPECT_EQ(a.where, "firefox");
  a = deskOpenArgs({"--new", "-g", "HTTPS://e.test", "-b", "Safari", "-a", "Brave"});
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.addresses, std::vector<std::string>{"https://e.test/"});
  EXPECT_EQ(a.where, "brave");  // the last app given wins
  EXPECT_EQ(deskOpenArgs({"https://e.test"}).where, "");

  std::vector<std::string> nine(9, "https://e.test/"), eight(8, "https://e.test/");
  EXPECT_TRUE(deskOpenArgs(eight).ok);
  const std::vector<std::vector<std::string>> refused = {
      {"https://e.test", "-a"}, {"--incognito", "https://e.test"}, {"-x", "https://e.test"}, nine, {},
      {"-a", "Firefox"},        {"https://e.test", "javascript:"}, {"http://u:p@h/"},
  };
  for (const auto& r : refused) EXPECT_FALSE(deskOpenArgs(r).ok) << base::jsonEncode(nlohmann::json(r));
}

TEST(OpenRule, OnlyTheOwnersOwnSessionsOpen) {
  struct row {
    std::string kind, account, owner, where;
    std::string target, gotWhere, reason;
  };
  const std::vector<row> rows = {
      {"own", "a@x.test", "a@x.test", "", "outside", "default", "device owner (no Vexmoor browser here)"},
      {"own", "A@X.test", "a@x.test", "firefox", "outside", "firefox", "device owner"},
      {"own", "Straße@x.test", "STRASSE@x.test", "", "none", "",
       std::string("this session belongs to another account, not this computer's owner") + kS},
      {"own", "ÉLAN@x.test", "élan@x.test", "", "outside", "default", "device owner (no Vexmoor browser here)"},
      {"own", "", "a@x.test", "", "none", "",
       std::string("this session belongs to another account, not this computer's owner") + kS},
      {"own", "a@x.test", "", "", "none", "", std::string("no device owner is on record on this computer") + kS},
      {"lent", "a@x.test", "a@x.test", "", "none", "",
       std::string("this session runs on a sign-in the desktop app lent to a command line") + kS},
      {"remote", "a@x.test", "a@x.test", "", "none", "", std::string("this session is driven by remote control") + kS},
      {"shared", "a@x.test", "a@x.test", "", "none", "", std::string("this is a shared session") + kS},
      {"own", "b@x.test", "a@x.test", "chrome", "none", "",
       std::string("this session belongs to another account, not this computer's owner") + kS},
  };
  for (const auto& r : rows) {
    openDecision d = deskOpenDecide(r.kind, "s", r.account, r.owner, r.where);
    EXPECT_EQ(d.target, r.target) << r.kind << " " << r.account;
    EXPECT_EQ(d.where, r.gotWhere) << r.kind << " " << r.account;
    EXPECT_EQ(d.reason, r.reason) << r.kind << " " << r.account;
    EXPECT_EQ(d.ok, r.target == "outside");
    EXPECT_EQ(d.asked, r.where.empty() ? "pane" : "outside");
  }
}

TEST(OpenRule, CutsCountCodePoints) {
  EXPECT_EQ(deskOpenCut("abc", 3), "abc");
  EXPECT_EQ(deskOpenCut("abcd", 3), "ab\u2026");
  EXPECT_EQ(deskOpenCut("ééé", 3), "ééé");
  EXPECT_EQ(deskOpenCut("éééé", 3), "éé\u2026");
  std::string cut = deskOpenCut("claude:" + std::string(100, 's'), 80);
  EXPECT_EQ(cut, "claude:" + std::string(72, 's') + "\u2026");
}

class OpenFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = plat::makeTempDir(plat::tempDir() + "/open-").value_or("");
    ASSERT_FALSE(dir.empty());
    state = dir + "/state";
    plat::unsetEnv("VEXMOOR_DESK_OWNER_FILE");
  }
  void TearDown() override { fs::remove_all(dir); }
  std::vector<nlohmann::json> logRows() {
    std::vector<nlohmann::json> v;
    std::ifstream in(deskOpenLogFile(state));
    for (std::string l; std::getline(in, l);) v.push_back(nlohmann::json::parse(l));
    return v;
  }
  std::string dir, state;
};

TEST_F(OpenFiles, TheFirstValidAccountBecomesTheOwnerForGood) {
  deskNoteAccount(state, "  ");
  deskNoteAccount(state, std::string(201, 'a'));
  deskNoteAccount(state, std::string("a\nb", 3));
  EXPECT_FALSE(fs::exists(deskOwnerFile(state)));
  deskNoteAccount(state, " a@x.test ");
  EXPECT_EQ(*base::readFile(deskOwnerFile(state)), "a@x.test\n");
  EXPECT_EQ(fs::status(deskOwnerFile(state)).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  deskNoteAccount(state, "b@x.test");
  EXPECT_EQ(*base::readFile(deskOwnerFile(state)), "a@x.test\n");
  EXPECT_EQ(deskDeviceOwner(state), "a@x.test");
}

TEST_F(OpenFiles, ABadOwnerFileIsNoOwnerAndIsLeftAlone) {
  fs::create_directories(state);
  for (const std::string& body : {std::string(300, 'a'), std::string("a@x.test\nb@x.test\n")}) {
    std::ofstream(deskOwnerFile(state), std::ios::trunc) << body;
    EXPECT_EQ(deskDeviceOwner(state), "");
    deskNoteAccount(state, "c@x.test");
    EXPECT_EQ(*base::readFile(deskOwnerFile(state)), body);
    EXPECT_EQ(deskOpenDecide("own", "", "c@x.test", deskDeviceOwner(state), "").reason,
              std::string("no device owner is on record on this computer") + kS);
  }
}

TEST_F(OpenFiles, ServingLogsSchemeAndHostOnlyAndSendsTheOpen) {
  std::vector<ojson> sent, hooked;
  openOrigin o{"own", "s1", "A@x.test"};
  auto send = [&](ojson m) { sent.push_back(std::move(m)); };
  auto hook = [&](const ojson& r) { hooked.push_back(r); };
  ojson a = deskOpenServe(state, o, {"https://e.test/p?q=1"}, "", "a@x.test", send, hook);
  EXPECT_EQ(base::jsonEncode(a), R"({"opened":["https://e.test/p?q=1"],"in":"the default browser"})");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(base::jsonEncode(sent[0]), R"({"t":"h.open","url":"https://e.test/p?q=1","where":"default"})");
  auto rows = logRows();
  ASSERT_EQ(rows.size(), 1u);
  std::string line = *base::readFile(deskOpenLogFile(state));
  EXPECT_EQ(line.find("/p"), std::string::npos) << line;
  std::vector<std::string> order;
  ojson parsed = ojson::parse(line);
  for (auto& [k, v] : parsed.items()) order.push_back(k);
  EXPECT_EQ(order, (std::vector<std::string>{"ts", "session", "account", "origin", "asked", "target", "scheme", "host",
                                             "result", "reason"}));
  EXPECT_EQ(parsed["asked"], "pane");
  EXPECT_EQ(parsed["target"], "outside");
  EXPECT_EQ(parsed["result"], "allowed");
  EXPECT_EQ(parsed["host"], "e.test");
  EXPECT_EQ(parsed["origin"], "own");
  ASSERT_EQ(hooked.size(), 1u);
  EXPECT_EQ(deskOpenDetail(hooked[0]),
            "allowed pane->outside own https://e.test sess=s1 acct=A@x.test (device owner (no Vexmoor browser here))");
  EXPECT_EQ(fs::status(deskOpenLogFile(state)).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // A port stays out of the host; an own session that is not the owner's logs "other-account".
  sent.clear();
  a = deskOpenServe(state, {"own", "s2", "b@x.test"}, {"https://e.test:8443/x"}, "", "a@x.test", send, nullptr);
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(a["error"], "not opened: this session belongs to another account, not this computer's owner" +
                            std::string(kS) +
                            ", so a page from it never opens in another app. The address: " + "https://e.test:8443/x");
  rows = logRows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1]["host"], "e.test");
  EXPECT_EQ(rows[1]["origin"], "other-account");
  EXPECT_EQ(rows[1]["result"], "refused");
}

TEST_F(OpenFiles, OneBadAddressOpensNothingAndLogsNothing) {
  int sends = 0;
  ojson a = deskOpenServe(
      state, {"own", "", "a@x.test"},
      {"https://a.test", "https://b.test", "https://c.test", "ftp://d.test/" + std::string(100, 'x')}, "", "a@x.test",
      [&](ojson) { sends++; }, nullptr);
  EXPECT_EQ(a["error"],
            "only http and https addresses open from here: ftp://d.test/" + std::string(66, 'x') + "\u2026");
  EXPECT_EQ(sends, 0);
  EXPECT_FALSE(fs::exists(deskOpenLogFile(state)));
  EXPECT_EQ(deskOpenServe(state, {"own", "", ""}, {}, "", "", nullptr, nullptr)["error"], "nothing to open");
}

TEST_F(OpenFiles, ALogPastItsLimitIsHalvedAtALine) {
  fs::create_directories(state);
  {
    std::ofstream f(deskOpenLogFile(state));
    std::string filler = R"({"ts":"x","pad":")" + std::string(1000, 'p') + "\"}\n";
    for (size_t n = 0; n < 600 * 1024 / filler.size(); n++) f << filler;
  }
  const auto before = fs::file_size(deskOpenLogFile(state));
  deskOpenServe(state, {"shared", "", ""}, {"https://e.test"}, "", "", nullptr, nullptr);
  const auto after = fs::file_size(deskOpenLogFile(state));
  EXPECT_LT(after, before / 2 + 2048);
  EXPECT_GT(after, before / 2 - 2048);
  auto rows = logRows();  // every line whole
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back()["host"], "e.test");
}

TEST(OpenRule, SocketRequestsAreReadStrictly) {
  auto r =
      openSockRead(R"({"origin":{"kind":"own","session":"s","account":"a"},"urls":["https://e.test"],"where":"x"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->origin.kind, "own");
  EXPECT_EQ(r->urls, std::vector<std::string>{"https://e.test"});
  EXPECT_EQ(r->where, "x");
  EXPECT_TRUE(openSockRead(R"({"origin":7,"urls":[],"where":3})"));
  for (const char* bad : {"not json", "[]", R"({"urls":"https://e.test"})", R"({"urls":[1]})", R"({})"})
    EXPECT_FALSE(openSockRead(bad)) << bad;
}

// The desk host's side, on a host without its app: its messages are read off its output.
class OpenHost : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = plat::makeTempDir(plat::tempDir() + "/openhost-").value_or("");
    ASSERT_FALSE(dir.empty());
    plat::setEnv("VEXMOOR_XD_DIR", dir + "/xd");
    plat::setEnv("VEXMOOR_OPEN_LOG_SITE", "0");
    plat::unsetEnv("VEXMOOR_DESK_OWNER_FILE");
    out = std::make_shared<base::BufferWriter>();
    c = newClientWith(std::make_shared<base::StringReader>(""), out, std::make_shared<base::BufferWriter>());
    host = std::make_unique<deskHost>(*c, out);
    host->stateDir = dir + "/state";
    host->home = dir;
  }
  void TearDown() override {
    host->shutdown();
    host.reset();
    plat::unsetEnv("VEXMOOR_XD_DIR");
    plat::unsetEnv("VEXMOOR_OPEN_LOG_SITE");
    fs::remove_all(dir);
  }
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
  std::vector<nlohmann::json> kinds(const std::string& t) {
    std::vector<nlohmann::json> v;
    for (auto& m : msgs())
      if (m["t"] == t) v.push_back(m);
    return v;
  }
  void handle(const std::string& line) {
    auto m = nlohmann::json::parse(line);
    host->handle(m["t"].get<std::string>(), m);
  }
  bool waitFor(const std::function<bool()>& holds, std::chrono::milliseconds limit = 30s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (holds()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // One request on "open.sock": its answer line, or the error of the exchange.
  base::Result<std::string> ask(const std::string& line) {
    auto l = xdDialPath(dir + "/xd/open.sock", 20s, line + "\n", 5s);
    if (!l) return std::unexpected(l.error());
    return (*l)->readLine(1 << 20);
  }
  void serve() {
    host->tasks.go([this](const base::Context&) { host->openServe(); });
    ASSERT_TRUE(waitFor([&] { return plat::pathKind(dir + "/xd/open.sock") == plat::PathKind::socket; }));
  }
  std::string dir;
  std::shared_ptr<base::BufferWriter> out;
  std::unique_ptr<client> c;
  std::unique_ptr<deskHost> host;
};

TEST_F(OpenHost, TheAccountMessageRecordsTheOwnerOnce) {
  handle(R"({"t":"h.account","account":"a@x.test"})");
  handle(R"({"t":"h.account","account":"b@x.test"})");
  EXPECT_EQ(*base::readFile(host->stateDir + "/device-owner"), "a@x.test\n");
}

TEST_F(OpenHost, OpenSockDecidesForOtherProcesses) {
  handle(R"({"t":"h.account","account":"a@x.test"})");
  serve();
  EXPECT_EQ(fs::status(dir + "/xd/open.sock").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  auto a = ask(
      R"({"origin":{"kind":"own","session":"s1","account":"A@x.test"},"urls":["https://e.test/p?q=1"],"where":""})");
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(*a, R"({"opened":["https://e.test/p?q=1"],"in":"the default browser"})");
  auto opens = kinds("h.open");
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0], (nlohmann::json{{"t", "h.open"}, {"url", "https://e.test/p?q=1"}, {"where", "default"}}));

  a = ask(R"({"origin":{"kind":"agent","account":"a@x.test"},"urls":["https://e.test"],"where":""})");
  ASSERT_TRUE(a);
  EXPECT_EQ(nlohmann::json::parse(*a)["error"],
            "not opened: this is a shared session; Vexmoor has no browser of its own on this computer yet, so a page "
            "from it never opens in another app. The address: https://e.test/");
  std::string nine = R"({"origin":{"kind":"own"},"urls":[)";
  for (int i = 0; i < 9; i++) nine += std::string(i ? "," : "") + "\"https://e.test\"";
  nine += "]}";
  for (const std::string& bad : {nine, std::string("not json"), std::string(R"({"urls":[]})"),
                                 R"({"urls":[")" + std::string(40000, 'a') + "\"]}"}) {
    a = ask(bad);
    ASSERT_TRUE(a) << bad.substr(0, 40);
    EXPECT_EQ(*a, R"({"error":"bad request"})");
  }
  EXPECT_EQ(kinds("h.open").size(), 1u);
}

TEST_F(OpenHost, ASilentClientIsClosedWhileOthersAreServed) {
  handle(R"({"t":"h.account","account":"a@x.test"})");
  serve();
  auto silent = plat::unixConnect(dir + "/xd/open.sock", 5000);
  ASSERT_TRUE(silent);
  const auto began = std::chrono::steady_clock::now();
  auto a = ask(R"({"origin":{"kind":"own","account":"a@x.test"},"urls":["https://e.test"]})");
  ASSERT_TRUE(a);
  EXPECT_EQ(nlohmann::json::parse(*a)["in"], "the default browser");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 4s);
  xdLink quiet(std::move(*silent), 30s);
  auto closed = quiet.readLine(100);
  EXPECT_FALSE(closed);
  EXPECT_GE(std::chrono::steady_clock::now() - began, 4500ms);
}

TEST_F(OpenHost, TabLinksOpenOnlyForTheOwnersOwnTab) {
  handle(R"({"t":"h.account","account":"a@x.test"})");
  host->runJob("links", "sleep 30");
  auto t = host->tab(1);
  ASSERT_TRUE(t);
  {
    std::lock_guard lk(t->mu);
    t->Provider = "claude";
    t->Sid = std::string(100, 's');
  }
  // Only the page messages count: the job's own messages may come at any time.
  auto pages = [&] {
    std::vector<nlohmann::json> v;
    for (auto& m : msgs())
      if (m["t"] == "h.open" || m["t"] == "h.tab.link") v.push_back(m);
    return v;
  };
  handle(R"({"t":"h.tab.link","tab":"1","url":"https://e.test/doc","where":""})");
  auto all = pages();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], (nlohmann::json{{"t", "h.open"}, {"url", "https://e.test/doc"}, {"where", "default"}}));
  EXPECT_EQ(all[1],
            (nlohmann::json{{"t", "h.tab.link"}, {"tab", 1}, {"url", "https://e.test/doc"}, {"target", "outside"}}));
  std::ifstream in(host->stateDir + "/open-log.jsonl");
  std::string line;
  std::getline(in, line);
  auto row = nlohmann::json::parse(line);
  EXPECT_EQ(row["asked"], "pane");
  EXPECT_EQ(row["result"], "allowed");
  EXPECT_EQ(row["session"], "claude:" + std::string(72, 's') + "\u2026");

  // Nothing at all for a link that is not http or https, an unknown tab or an oversized address.
  handle(R"({"t":"h.tab.link","tab":1,"url":"ftp://e.test/f","where":"default"})");
  handle(R"({"t":"h.tab.link","tab":7,"url":"https://e.test/","where":"default"})");
  handle(R"({"t":"h.tab.link","url":"https://e.test/","where":"default"})");
  handle(R"({"t":"h.tab.link","tab":1,"url":"https://e.test/)" + std::string(3000, 'a') + R"(","where":"default"})");
  handle(R"({"t":"h.tab.link","tab":1,"url":7})");
  EXPECT_EQ(pages().size(), 2u);
  for (auto& m : msgs()) EXPECT_NE(m["t"], "h.error") << m.dump();

  // A remote-driven tab of the owner: a note and no page.
  {
    std::lock_guard lk(t->mu);
    t->Remote = true;
  }
  handle(R"({"t":"h.tab.link","tab":1,"url":"https://e.test/doc","where":"default"})");
  all = pages();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all.back()["target"], "none");
  EXPECT_EQ(all.back()["note"], "Not opened: this session is driven by remote control" + std::string(kS) + ".");
}

}  // namespace
}  // namespace vxm
