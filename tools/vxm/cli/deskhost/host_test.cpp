#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "base/codec.h"
#include "base/files.h"
#include "core/client.h"
#include "deskhost/host.h"
#include "plat/fs.h"

namespace vxm {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class DeskHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = plat::makeTempDir(plat::tempDir() + "/deskhost-").value_or("");
    ASSERT_FALSE(dir.empty());
    out = std::make_shared<base::BufferWriter>();
    c = newClientWith(std::make_shared<base::StringReader>(""), out, std::make_shared<base::BufferWriter>());
    host = std::make_unique<deskHost>(*c, out);
    host->stateDir = dir + "/state";
    host->home = dir;
  }
  // A set-up that stopped half way (no scratch folder) made no host to shut down.
  void TearDown() override {
    if (host) host->shutdown();
    host.reset();
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }

  // Every message written so far.
  std::vector<nlohmann::json> msgs() {
    std::vector<nlohmann::json> v;
    std::string all = out->str();
    size_t start = 0;
    while (start < all.size()) {
      size_t nl = all.find('\n', start);
      v.push_back(nlohmann::json::parse(all.substr(start, nl - start)));
      start = nl + 1;
    }
    return v;
  }
  // Waits for a message that fits. The limits are generous: a sanitized build on a loaded
  // machine reflows a big screen many times slower than a plain one.
  std::optional<nlohmann::json> waitMsg(const std::function<bool(const nlohmann::json&)>& fits,
                                        std::chrono::milliseconds limit = 30s) {
    std::optional<nlohmann::json> got;
    waitFor(
        [&] {
          for (auto& m : msgs())
            if (fits(m)) {
              got = m;
              return true;
            }
          return false;
        },
        limit);
    return got;
  }
  // Waits until `holds` is true.
  bool waitFor(const std::function<bool()>& holds, std::chrono::milliseconds limit = 30s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (holds()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  void handle(const std::string& line) {
    auto m = nlohmann::json::parse(line);
    host->handle(m["t"].get<std::string>(), m);
  }
  // Everything tab `id` printed so far, in order.
  std::string output(int id) {
    std::string s;
    for (auto& m : msgs())
      if (m["t"] == "h.tab.out" && m["tab"] == id && !m.contains("replay"))
        s += *base::decodeBase64(m["b64"].get<std::string>());
    return s;
  }

  std::string dir;
  std::shared_ptr<base::BufferWriter> out;
  std::unique_ptr<client> c;
  std::unique_ptr<deskHost> host;
};

TEST_F(DeskHostTest, ClosedTabsAreGoneForGoodAndIdsAreNotReused) {
  host->runJob("one", "sleep 30");
  host->runJob("three", "sleep 30");
  ASSERT_TRUE(host->tab(1));
  host->closeTab(1);
  auto before = msgs().size();
  ojson m;
  m["t"] = "h.tab";
  m["tab"] = host->tab(2)->row();
  host->send(m);                                      // tab 2 passes
  host->send(ojson{{"t", "h.tab.out"}, {"tab", 1}});  // tab 1 is gone
  host->send(ojson{{"t", "h.tab"}, {"tab", ojson{{"tab", 1}}}});
  auto after = msgs();
  ASSERT_EQ(after.size(), before + 1);
  EXPECT_EQ(after.back()["tab"]["tab"], 2);
  host->runJob("next", "true");
  EXPECT_TRUE(host->tab(3));
  std::string all = out->str();
  EXPECT_EQ(all.rfind("\"tab\":1"), all.find("{\"t\":\"h.tab.gone\",\"tab\":1}") + 18)
      << "gone is the last about tab 1";
}

TEST_F(DeskHostTest, SizesAreStoredClampedAndResizeTheProgram) {
  host->runJob("size", "trap 'stty size' WINCH; echo ready; while :; do sleep 0.05; done");
  ASSERT_TRUE(waitFor([&] { return output(1).find("ready") != std::string::npos; }));
  handle(R"({"t":"h.tab.size","tab":1,"rows":40,"cols":"120"})");
  ASSERT_TRUE(waitFor([&] { return output(1).find("40 120") != std::string::npos; }));
  auto resized = waitMsg([](auto& m) { return m["t"] == "h.tab.resized"; });
  ASSERT_TRUE(resized);
  EXPECT_EQ(*resized, nlohmann::json::parse(R"({"t":"h.tab.resized","tab":1,"cols":120,"rows":40})"));
  handle(R"({"t":"h.tab.size","tab":1,"rows":65535,"cols":65535})");
  ASSERT_TRUE(waitFor([&] { return output(1).find("1000 2000") != std::string::npos; }));
  handle(R"({"t":"h.tab.size","tab":1})");
  ASSERT_TRUE(waitFor([&] { return output(1).find("24 80") != std::string::npos; }));
  // A resize notice queued behind output leaves after that output.
  std::string all = out->str();
  EXPECT_LT(all.find("\"cols\":120"), all.rfind("h.tab.out"));
}

TEST_F(DeskHostTest, BigOutputLeavesInOrderedBatches) {
  // The exit waits for the sender at most 200 ms, far less than a sanitized build on a loaded
  // machine needs for a megabyte: the program ends once the megabyte has left, and the line it
  // prints last is still on its way when the exit is seen.
  std::string go = dir + "/go";
  host->runJob("big", "head -c 1000000 /dev/zero | tr '\\0' 'x'; echo; while [ ! -e '" + go +
                          "' ]; do sleep 0.02; done; echo end");
  ASSERT_TRUE(waitFor([&] { return output(1).size() >= 1000000; }, 60s));
  ASSERT_FALSE(base::writeFileAtomic(go, ""));
  auto exit = waitMsg([](auto& m) { return m["t"] == "h.tab.exit"; });
  ASSERT_TRUE(exit);
  EXPECT_EQ((*exit)["code"], 0);
  size_t biggest = 0;
  for (auto& m : msgs())
    if (m["t"] == "h.tab.out") biggest = std::max(biggest, base::decodeBase64(m["b64"].get<std::string>())->size());
  EXPECT_LE(biggest, 262144u + 32768u);
  std::string got = output(1);
  EXPECT_EQ(std::count(got.begin(), got.end(), 'x'), 1000000);
  EXPECT_NE(got.find("end"), std::string::npos);
  // The exit comes after the last output, and the tab row follows it.
  std::string all = out->str();
  auto exitAt = all.find("h.tab.exit");
  EXPECT_GT(exitAt, all.rfind("h.tab.out"));
  EXPECT_NE(all.find("\"state\":\"exited\"", exitAt), std::string::npos);
}

// Numbered lines and every byte value, read in pieces of whatever size the pty gives: the
// batches put together are the program's output, each byte once and in order.
TEST_F(DeskHostTest, OutputArrivesWholeAndInOrder) {
  host->runJob("seq",
               "stty raw -echo; printf 'go\\n'; seq 1 60000; i=0; while [ $i -lt 3 ]; do "
               "printf '\\001\\033[1m\\377\\300\\042\\134'; i=$((i+1)); done; printf '\\nend\\n'");
  ASSERT_TRUE(waitMsg([](auto& m) { return m["t"] == "h.tab.exit"; }, 30s));
  std::string want = "go\n";
  for (int i = 1; i <= 60000; i++) want += std::to_string(i) + "\n";
  for (int i = 0; i < 3; i++) want += "\x01\x1b[1m\xff\xc0\"\\";
  want += "\nend\n";
  std::string got = output(1);
  size_t at = got.find("go\n");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(got.substr(at), want);
}

TEST_F(DeskHostTest, ExitWithAnErrorTellsWhy) {
  host->runJob("fails", "echo 'something went wrong here'; exit 4");
  auto row = waitMsg([](auto& m) { return m["t"] == "h.tab" && m["tab"]["state"] == "exited"; });
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["tab"]["exit"], 4);
  EXPECT_EQ((*row)["tab"]["live"], false);
  EXPECT_EQ((*row)["tab"]["why"], "The CLI said: something went wrong here");
}

TEST_F(DeskHostTest, AttachReplaysTheScreenOrTheRing) {
  host->runJob("replay", "printf '\\033[?2004hhello'; sleep 30");
  ASSERT_TRUE(waitMsg([&](auto&) { return output(1).find("hello") != std::string::npos; }));
  handle(R"({"t":"h.tab.attach","tab":1})");
  auto snap = waitMsg([](auto& m) { return m["t"] == "h.tab.out" && m.contains("replay"); });
  ASSERT_TRUE(snap);
  EXPECT_EQ((*snap)["snap"], true);
  EXPECT_NE(base::decodeBase64((*snap)["b64"].get<std::string>())->find("hello"), std::string::npos);
  host->rawReplay = true;
  host->closeTab(1);
  host->runJob("raw", "printf 'one\\n'; sleep 30");
  ASSERT_TRUE(waitMsg([&](auto&) { return output(2).find("one") != std::string::npos; }));
  handle(R"({"t":"h.tab.attach","tab":2})");
  auto raw = waitMsg([](auto& m) { return m["t"] == "h.tab.out" && m.contains("replay") && m["tab"] == 2; });
  ASSERT_TRUE(raw);
  EXPECT_EQ((*raw)["snap"], false);
  EXPECT_EQ(*base::decodeBase64((*raw)["b64"].get<std::string>()), "one\r\n");
}

// While output pours in, a replay of the screen holds every line the app was sent before it:
// the app starts over from the replay, so a line that only went out before it would be lost
// from the app's view. Judged in the order the app got the messages, not by when it asked:
// output may go on for thousands of lines between a request and its replay.
TEST_F(DeskHostTest, AReplayHoldsEveryLineSentBeforeIt) {
  host->runJob("count", "stty -echo; i=0; while [ $i -lt 2000 ]; do seq $((i*100+1)) $((i*100+100)); i=$((i+1)); done");
  // The last whole line of the output each replay came after, and the replay.
  auto replays = [&] {
    std::vector<std::pair<std::string, std::string>> v;
    std::string before;
    for (auto& m : msgs()) {
      if (m["t"] != "h.tab.out" || m["tab"] != 1) continue;
      std::string b = *base::decodeBase64(m["b64"].get<std::string>());
      if (!m.contains("replay")) {
        before += b;
        continue;
      }
      size_t end = before.rfind('\n');
      size_t start = end == std::string::npos || end == 0 ? std::string::npos : before.rfind('\n', end - 1);
      std::string last = start == std::string::npos ? "" : before.substr(start + 1, end - start - 1);
      if (!last.empty() && last.back() == '\r') last.pop_back();
      v.emplace_back(last, b);
    }
    return v;
  };
  int asked = 0;
  while (asked < 8) {
    std::string sofar = output(1);
    if (sofar.find("200000") != std::string::npos) break;  // done: later replays would prove nothing
    if (std::count(sofar.begin(), sofar.end(), '\n') < 2) {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    handle(R"({"t":"h.tab.attach","tab":1})");
    asked++;
    ASSERT_TRUE(waitFor([&] { return static_cast<int>(replays().size()) == asked; }));
    auto [last, replay] = replays().back();
    EXPECT_NE(replay.find(last), std::string::npos) << "line " << last;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GE(asked, 2);
}

// The screen model may take a burst of output after the app has it; whatever then reads the
// screen brings it up first. The app asks at once when the burst's last line reaches it,
// while the model still works through the burst (coloured wide characters cost it more
// than the pty), and the replay ends with that line.
TEST_F(DeskHostTest, AReplayRightAfterABurstEndsWithItsLastLine) {
  std::string line, burst;
  for (int i = 0; i < 20; i++) line += "\x1b[3" + std::to_string(1 + i % 7) + "m\xe6\xbc\xa2\xe5\xad\x97\x1b[0m ";
  line += "\r\n";
  while (burst.size() < (24u << 20)) burst += line;
  ASSERT_FALSE(base::writeFileAtomic(dir + "/burst", burst + "1500000\r\n"));
  host->runJob("burst", "stty raw -echo; cat '" + dir + "/burst'; echo burst-done; sleep 30");
  // Only the newest lines are looked at: decoding all of the burst at every look would take
  // longer than the model does.
  auto tailHas = [&](const std::string& text) {
    std::string all = out->str(), tail;
    size_t end = all.size();
    for (int i = 0; i < 3 && end > 1; i++) {
      size_t start = all.rfind('\n', end - 2);
      start = start == std::string::npos ? 0 : start + 1;
      auto m = nlohmann::json::parse(all.substr(start, end - start));
      if (m["t"] == "h.tab.out" && m["tab"] == 1 && !m.contains("replay"))
        tail.insert(0, *base::decodeBase64(m["b64"].get<std::string>()));
      end = start;
    }
    return tail.find(text) != std::string::npos;
  };
  ASSERT_TRUE(waitFor([&] { return tailHas("burst-done"); }));
  handle(R"({"t":"h.tab.attach","tab":1})");
  auto snap = waitMsg([](auto& m) { return m["t"] == "h.tab.out" && m.contains("replay"); });
  ASSERT_TRUE(snap);
  std::string screen = *base::decodeBase64((*snap)["b64"].get<std::string>());
  EXPECT_NE(screen.find("1500000"), std::string::npos);
  EXPECT_NE(screen.find("burst-done"), std::string::npos);
}

TEST_F(DeskHostTest, QuestionsGetTheirOwnAnswers) {
  std::atomic<int> a{-2}, b{-2};
  std::jthread t1([&] { a = host->choose("A", "first", "Yes", "") ? 1 : 0; });
  ASSERT_TRUE(waitMsg([](auto& m) { return m["t"] == "native.confirm" && m["rid"] == 1; }));
  std::jthread t2([&] { b = host->chooseOf("B", "second", {"x", "y", "z"}); });
  ASSERT_TRUE(waitMsg([](auto& m) { return m["t"] == "native.choose" && m["rid"] == 2; }));
  auto confirm = *waitMsg([](auto& m) { return m["t"] == "native.confirm"; });
  EXPECT_FALSE(confirm.contains("yes")) << "a yes text without a no text sends neither";
  handle(R"({"t":"native.chosen","rid":2,"i":3})");
  handle(R"({"t":"native.confirmed","rid":1,"ok":true})");
  handle(R"({"t":"native.confirmed","rid":1,"ok":false})");  // a second answer has no effect
  t1.join();
  t2.join();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, -1) << "an index out of range is no choice";
  std::jthread t3([&] { b = host->chooseOf("C", "third", {"x"}); });
  ASSERT_TRUE(waitMsg([](auto& m) { return m["t"] == "native.choose" && m["rid"] == 3; }));
  handle(R"({"t":"native.chosen","rid":3})");
  t3.join();
  EXPECT_EQ(b, -1) << "no index is -1";
}

TEST_F(DeskHostTest, TabsFileRestoresAndSaves) {
  ASSERT_FALSE(base::makeDirs(host->stateDir));
  ASSERT_FALSE(base::writeFileAtomic(host->stateDir + "/tabs.json", R"([
    {"Provider":"claude","Title":"A","Sid":"s1","Cwd":"/w","Last":100,"Started":5},
    {"provider":"codex","title":"B","sid":"","cwd":"/x","last":7,"Pane":{"open":true,"frac":0.5}},
    {"Provider":"claude","Title":"A2","Sid":"s1","Cwd":"/w","Last":200,"Started":6,"Cfg":"/h/.claude-accounts/work"},
    {"Provider":"claude","Title":"A3","Sid":"s1","Cwd":"/w","Last":200},
    {"Provider":"nope","Title":"C","Sid":"s9","Last":1},
    {"Provider":"codex","Title":"D","Sid":"","Want":"running","Strip":true}
  ])"));
  host->loadTabs();
  auto tabs = host->tabList();
  ASSERT_EQ(tabs.size(), 3u);
  auto r1 = tabs[0]->row();
  EXPECT_EQ(r1["tab"], 1);
  EXPECT_EQ(r1["title"], "A2");
  EXPECT_EQ(r1["last"], 200);
  EXPECT_EQ(r1["state"], "closed");
  EXPECT_EQ(r1["account"], "work");
  EXPECT_EQ(tabs[1]->row()["provider"], "codex");
  EXPECT_EQ(tabs[1]->rows, 30);
  EXPECT_EQ(tabs[1]->cols, 100);
  host->saveTabs();
  auto saved = base::readFile(host->stateDir + "/tabs.json");
  ASSERT_TRUE(saved);
  EXPECT_EQ(
      *saved,
      R"([{"Provider":"claude","Title":"A2","Sid":"s1","Cwd":"/w","Last":200,"Started":6,"Cfg":"/h/.claude-accounts/work"},)"
      R"({"Provider":"codex","Title":"B","Sid":"","Cwd":"/x","Last":7,"Started":0,"Pane":{"open":true,"frac":0.5}},)"
      R"({"Provider":"codex","Title":"D","Sid":"","Cwd":"","Last":0,"Started":0,"Strip":true,"Want":"running"}])");
  for (auto& t : host->tabList()) host->closeTab(t->ID);
  host->runJob("only a job", "true");
  EXPECT_EQ(*base::readFile(host->stateDir + "/tabs.json"), "null");
}

TEST_F(DeskHostTest, AReadOnlyTabComesBackReadOnly) {
  ASSERT_FALSE(base::makeDirs(host->stateDir));
  ASSERT_FALSE(base::writeFileAtomic(host->stateDir + "/tabs.json", R"([
    {"Provider":"claude","Title":"R","Sid":"s1","Cwd":"/w","Last":1,"Started":1,"Want":"stopped","ReadOnly":true},
    {"Provider":"claude","Title":"N","Sid":"s2","Cwd":"/w","Last":1,"Started":1,"readonly":false}
  ])"));
  host->loadTabs();
  auto tabs = host->tabList();
  ASSERT_EQ(tabs.size(), 2u);
  EXPECT_EQ(tabs[0]->row()["readonly"], true);
  EXPECT_EQ(tabs[1]->row()["readonly"], false);
  {
    // A live mirror is read only while this host shows it, not after.
    std::lock_guard lk(tabs[1]->mu);
    tabs[1]->ReadOnly = tabs[1]->Mirror = true;
  }
  host->saveTabs();
  auto saved = base::readFile(host->stateDir + "/tabs.json");
  ASSERT_TRUE(saved);
  EXPECT_EQ(
      *saved,
      R"([{"Provider":"claude","Title":"R","Sid":"s1","Cwd":"/w","Last":1,"Started":1,"Want":"stopped","ReadOnly":true},)"
      R"({"Provider":"claude","Title":"N","Sid":"s2","Cwd":"/w","Last":1,"Started":1}])");
}

TEST_F(DeskHostTest, ADamagedTabsFileIsKeptAside) {
  ASSERT_FALSE(base::makeDirs(host->stateDir));
  ASSERT_FALSE(base::writeFileAtomic(host->stateDir + "/tabs.json", "[{\"Provider\":"));
  host->loadTabs();
  EXPECT_TRUE(host->tabList().empty());
  int bad = 0;
  for (auto& e : fs::directory_iterator(host->stateDir))
    if (e.path().filename().string().rfind("tabs.json.bad-", 0) == 0) bad++;
  EXPECT_EQ(bad, 1);
  EXPECT_FALSE(fs::exists(host->stateDir + "/tabs.json"));
}

TEST_F(DeskHostTest, KeysBeyondTheQueueAreDroppedWithOneError) {
  host->runJob("deaf", "stty raw -echo; echo ready; sleep 30");
  ASSERT_TRUE(waitMsg([&](auto&) { return output(1).find("ready") != std::string::npos; }));
  std::string chunk = base::encodeBase64(std::string(65536, 'k'));
  auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 128; i++) handle(R"({"t":"h.tab.in","tab":1,"b64":")" + chunk + "\"}");
  // A reader that waited on the deaf tab would sit out its whole 30 s sleep; anything well
  // below that is the queue refusing, however loaded the machine is.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 20s) << "the reader never waits on a tab";
  int errors = 0;
  for (auto& m : msgs()) errors += m["t"] == "h.error";
  EXPECT_EQ(errors, 1);
}

TEST_F(DeskHostTest, StateAnswersHello) {
  host->loadTabs();
  handle(R"({"t":"h.hello"})");
  auto all = out->str();
  ASSERT_EQ(all.rfind("{\"accounts\":", 0), 0u) << all;
  auto m = msgs();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0]["t"], "h.state");
  EXPECT_EQ(m[0]["os"], "linux");
  EXPECT_EQ(m[0]["draft"], 2);
  EXPECT_EQ(m[0]["hx"], true);
  EXPECT_TRUE(m[0]["vxm"].is_string());
  std::vector<std::string> ids;
  for (auto& p : m[0]["providers"]) ids.push_back(p["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"claude", "codex", "grok", "agy", "gemini"}));
  EXPECT_EQ(all.find("\n{\"ms\":0,\"sessions\":"), all.find('\n'));
}

}  // namespace
}  // namespace vxm
