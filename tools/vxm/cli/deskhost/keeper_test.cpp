#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "base/json.h"
#include "core/client.h"
#include "keeper.h"
#include "plat/fs.h"
#include "plat/proc.h"

namespace vxm {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(DeskBuilt, WordsAreUTCToTheMinute) {
  EXPECT_EQ(deskBuiltWords(0), "unknown");
  EXPECT_EQ(deskBuiltWords(-5), "unknown");
  EXPECT_EQ(deskBuiltWords(1700000000), "2023-11-14 22:13Z");
  EXPECT_EQ(deskBuiltWords(1), "1970-01-01 00:00Z");
}

TEST(DeskBuilt, ThisProgramHasABuildTime) { EXPECT_GT(deskBuilt(), 1600000000); }

TEST(DeskBuilt, AFileSaysItsMarkerDigits) {
  std::string dir = plat::makeTempDir(plat::tempDir() + "/built-").value_or("");
  ASSERT_FALSE(dir.empty());
  std::string f = dir + "/vxm";
  std::ofstream(f) << std::string("junk\0VXM_BUILD_TIME=00000000001700000000 more", 45);
  EXPECT_EQ(deskBuiltOfFile(f), 1700000000);
  std::ofstream(f) << "VXM_BUILD_TIME=00000000000000000000";
  EXPECT_EQ(deskBuiltOfFile(f), 0);
  EXPECT_EQ(deskBuiltOfFile(dir + "/missing"), 0);
  fs::remove_all(dir);
}

TEST(GoDuration, Parses) {
  struct {
    const char* in;
    std::optional<int64_t> ms;
  } cases[] = {{"500ms", 500}, {"1m30s", 90000}, {"1h", 3600000}, {"0", 0},   {"-2s", -2000}, {"1.5s", 1500},
               {"", {}},       {"5", {}},        {"s", {}},       {"3x", {}}, {"1s2", {}}};
  for (const auto& c : cases) {
    auto d = parseGoDuration(c.in);
    ASSERT_EQ(d.has_value(), c.ms.has_value()) << c.in;
    if (d) {
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(*d).count(), *c.ms) << c.in;
    }
  }
}

TEST(KeeperInfo, WrittenReadAndRemovedOnlyByItsOwner) {
  std::string dir = plat::makeTempDir(plat::tempDir() + "/kinfo-").value_or("");
  ASSERT_FALSE(dir.empty());
  std::string sock = dir + "/host.sock";
  ASSERT_FALSE(writeKeeperInfo(sock));
  auto body = base::readFile(sock + ".info");
  ASSERT_TRUE(body);
  EXPECT_EQ(body->find("{\"pid\":"), 0u) << *body;
  EXPECT_NE(body->find(",\"bgwait\":1}"), std::string::npos) << *body;
  EXPECT_EQ(body->find('\n'), std::string::npos);
  auto [k, ok] = readKeeperInfo(sock);
  EXPECT_TRUE(ok);
  EXPECT_EQ(k.Pid, plat::currentPid());
  EXPECT_EQ(k.BgWait, 1);
  EXPECT_EQ(k.Built, deskBuilt());
  EXPECT_EQ(fs::status(sock + ".info").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // Another keeper's record stays.
  ASSERT_FALSE(base::writeFileAtomic(sock + ".info", R"({"pid":1,"ver":"x","built":5,"exe":"/x","started":9})"));
  removeKeeperInfo(sock);
  auto [k2, ok2] = readKeeperInfo(sock);
  EXPECT_TRUE(ok2);
  EXPECT_EQ(k2.Pid, 1);
  EXPECT_EQ(k2.BgWait, 0);
  // A record with no positive pid, or no JSON, is no keeper.
  ASSERT_FALSE(base::writeFileAtomic(sock + ".info", R"({"pid":0})"));
  EXPECT_FALSE(readKeeperInfo(sock).second);
  ASSERT_FALSE(base::writeFileAtomic(sock + ".info", "nope"));
  EXPECT_FALSE(readKeeperInfo(sock).second);
  ASSERT_FALSE(writeKeeperInfo(sock));
  removeKeeperInfo(sock);
  EXPECT_FALSE(fs::exists(sock + ".info"));
  fs::remove_all(dir);
}

TEST(CmdWords, ShortTextOfWhatACommandRuns) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"/usr/bin/bash -c -l \"source ~/.snap.sh && eval 'npm run dev' \\< /dev/null && pwd -P\"", "npm run dev"},
      {"powershell.exe -NoProfile -Command \"Start-Sleep 100\"", "start-sleep 100"},
      {"C:\\Tools\\node.exe server.js --port 3000", "node server.js --port 3000"},
      {"bash -c sleep 3; true", "sleep 3; true"},
      {"a b c d e f g h", "a b c d e f ..."},
      {"cd /src/app && npm test", "npm test"},
      {"bash -c", "bash -c"},
      {"wsl.exe -d Ubuntu -- make", "make"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cmdWords(c.in), c.want) << c.in;
  std::string longer = "run " + std::string(70, 'x');
  std::string got = cmdWords(longer);
  EXPECT_EQ(got.size(), 60u);
  EXPECT_EQ(got.substr(57), "...");
}

TEST(CmdWords, FieldsSplitLikeAShell) {
  EXPECT_EQ(cmdFields(R"(a "b c" 'd e' "" x\"y)"), (std::vector<std::string>{"a", "b c", "d e", "", "x\"y"}));
  EXPECT_EQ(cmdFields(R"('a\"b')"), (std::vector<std::string>{"a\\\"b"}));
}

TEST(BgCommands, ShellsTheAgentStarted) {
  // pid, ppid, name, start
  std::vector<procRow> rows = {
      {10, 1, "bash", 100},     // the tab's shell that started the agent
      {11, 10, "claude", 110},  // the agent
      {12, 11, "bash", 120},    // a background command
      {13, 12, "npm", 121},     // inside it: not walked
      {14, 11, "node", 130},    // the agent's tool runner
      {15, 14, "sh", 131},      // a shell below it: found
      {16, 11, "sleep", 50},    // started before its recorded parent: another owner's child
      {17, 16, "bash", 140},    // so this one is not under the agent either
  };
  auto got = bgCommandsIn(rows, 10, nullptr);
  std::vector<int> pids;
  for (auto& r : got) pids.push_back(r.Pid);
  EXPECT_EQ(pids, (std::vector<int>{12, 15}));

  // With the tab's session: a shell whose parent left the session is added once.
  rows.push_back({20, 1, "bash", 200});
  rows.push_back({21, 20, "sleep", 201});
  rows.push_back({22, 1, "conhost", 202});
  std::vector<int> job = {10, 11, 12, 20, 21, 22};
  got = bgCommandsIn(rows, 10, &job);
  pids.clear();
  for (auto& r : got) pids.push_back(r.Pid);
  EXPECT_EQ(pids, (std::vector<int>{12, 15, 20}));

  // A tab that runs wsl directly shows nothing.
  EXPECT_TRUE(bgCommandsIn({{30, 1, "wsl.exe", 1}, {31, 30, "bash", 2}}, 30, nullptr).empty());
}

TEST(BgCommands, WaitLineAndAskText) {
  std::vector<bgTab> one = {{1, "Fix login", {{5, "bash", "npm run dev"}}}};
  EXPECT_EQ(bgWaitLine(1, one), "Update waits for 1 background command in Fix login");
  std::vector<bgTab> two = {{1, "A", {{5, "bash", "x"}, {6, "sh", ""}}}, {2, "B", {{7, "bash", "y"}}}};
  EXPECT_EQ(bgWaitLine(3, two), "Update waits for 3 background commands in A, B");

  deskUpdWait w;
  w.Since = 1000;
  w.N = 1;
  w.Tabs = one;
  auto [title, text] = deskUpdAskText(w, 1000 + 150);
  EXPECT_EQ(title, "Update waits for background commands");
  EXPECT_EQ(
      text.rfind(
          "An update to Vexmoor's helper has waited 3 min for 1 background command:\n\nFix login: npm run dev\n\n", 0),
      0u)
      << text;
  w.N = 3;
  w.Tabs = two;
  std::tie(title, text) = deskUpdAskText(w, 1000 + 89);
  EXPECT_NE(text.find("waited 1 min for 3 background commands:\n\nA: x; sh\nB: y\n\nWait:"), std::string::npos) << text;
}

TEST(BgCommands, WslProbeOutput) {
  std::string out =
      "K\r\n/proc/40/environ\n/proc/41/environ\nS\n40 (bash) S 1 40 40 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 500 0 0\n"
      "41 (my (odd) cmd) S 40 40 40 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 600 0 0\nbroken line\nE\n";
  auto r = wslBgRows(out);
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.keyed, (std::vector<int>{40, 41}));
  ASSERT_EQ(r.rows.size(), 2u);
  EXPECT_EQ(r.rows[1].Name, "my (odd) cmd");
  EXPECT_EQ(r.rows[1].PPid, 40);
  EXPECT_EQ(r.rows[1].Start, 600);
  EXPECT_FALSE(wslBgRows("K\nS\n").complete);
  EXPECT_TRUE(deskWslNames().empty());
}

TEST(DeskHosts, IsDeskHostCmd) {
  struct {
    const char* path;
    const char* cmd;
    bool want;
  } cases[] = {
      {"vxm.exe", "vxm.exe desk-host", true},
      {"C:\\bin\\vxm.exe", "\"vxm.exe\" \"desk-host\"", true},
      {"vxm.exe", "vxm.exe desk", false},
      {"/usr/bin/vxm", "/usr/bin/vxm desk-host", true},
      {"/opt/vxm-old", "/bin/sh /opt/vxm-old desk-host", true},
      {"vexmoor-app", "vexmoor-app desk-host", false},
      {"VexMoor.exe", "vexmoor.exe desk-host", false},
      {"/usr/bin/bash", "bash desk-host", false},
      {"vxm", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isDeskHostCmd(c.path, c.cmd), c.want) << c.path << " | " << c.cmd;
}

TEST(DeskHosts, StopOldKeeperNeverStopsOneWithLiveTabs) {
  client c;
  EXPECT_FALSE(stopOldKeeper(c, plat::currentPid(), 0));
  EXPECT_FALSE(stopOldKeeper(c, 0, 0));
  EXPECT_FALSE(stopOldKeeper(c, 1, 1));
}

TEST(ShimLines, Tests) {
  EXPECT_TRUE(shimIsHello("  {\"t\":\"h.hello\",\"x\":1}\n"));
  EXPECT_FALSE(shimIsHello("{\"x\":1,\"t\":\"h.hello\"}"));
  EXPECT_TRUE(shimIsState("{\"t\":\"h.state\",\"tabs\":[]}\n"));
  EXPECT_FALSE(shimIsState("{\"t\":\"h.state\""));
  EXPECT_TRUE(shimIsReplace("{\"t\":\"k.replace\"}"));
  EXPECT_FALSE(shimIsReplace("{\"x\":1,\"t\":\"k.replace\"}"));
  EXPECT_TRUE(shimIsAccount("{\"t\":\"h.account\",\"account\":\"a\"}"));
  EXPECT_FALSE(shimIsAccount("{\"t\":\"h.tab.in\",\"b64\":\"\\\"h.account\\\"\"}"));
}

TEST(ShimLines, MarkLiveTabsWant) {
  std::string dir = plat::makeTempDir(plat::tempDir() + "/mark-").value_or("");
  ASSERT_FALSE(dir.empty());
  std::string tabs = dir + "/tabs.json";
  ASSERT_FALSE(base::writeFileAtomic(
      tabs,
      R"([{"Provider":"claude","Sid":"s1","Title":"one","Extra":7},{"Provider":"claude","Sid":"s2","Want":"closed"}])"));
  std::string state =
      R"({"t":"h.state","tabs":[{"kind":"agent","provider":"claude","sid":"s1","live":true},)"
      R"({"kind":"agent","provider":"claude","sid":"s2","live":true},)"
      R"({"Kind":"","Provider":"codex","Sid":"s3","Title":"three","Cwd":"/w","Last":5,"Started":4,"Live":true},)"
      R"({"kind":"job","provider":"","sid":"s4","live":true},{"kind":"agent","provider":"claude","sid":"s5","live":false}]})";
  EXPECT_EQ(markLiveTabsWant(dir, state), 2);
  auto j = nlohmann::json::parse(*base::readFile(tabs));
  ASSERT_EQ(j.size(), 3u);
  EXPECT_EQ(j[0]["Want"], "running");
  EXPECT_EQ(j[0]["Extra"], 7);
  EXPECT_EQ(j[1]["Want"], "closed");
  EXPECT_EQ(j[2]["Provider"], "codex");
  EXPECT_EQ(j[2]["Cwd"], "/w");
  EXPECT_EQ(j[2]["Want"], "running");
  // A file that does not parse is left alone.
  ASSERT_FALSE(base::writeFileAtomic(tabs, "{broken"));
  EXPECT_EQ(markLiveTabsWant(dir, state), 0);
  EXPECT_EQ(*base::readFile(tabs), "{broken");
  EXPECT_EQ(markLiveTabsWant(dir, ""), 0);
  fs::remove_all(dir);
}

TEST(KeeperSock, LongStatePathsGoToAPrivateFolder) {
  std::string longDir = "/tmp/" + std::string(120, 'd');
  plat::setEnv("VEXMOOR_ZEZAZE_DIR", longDir);
  std::string rt = plat::getEnv("XDG_RUNTIME_DIR");
  plat::unsetEnv("XDG_RUNTIME_DIR");
  std::string s = deskKeeperSock(client{});
  plat::unsetEnv("VEXMOOR_ZEZAZE_DIR");
  if (!rt.empty()) plat::setEnv("XDG_RUNTIME_DIR", rt);
  EXPECT_LT(s.size(), 100u) << s;
  EXPECT_NE(s.find("/vxm-desk-"), std::string::npos) << s;
  EXPECT_EQ(s.substr(s.size() - 10), "/host.sock");
  std::string folder = s.substr(0, s.size() - 10);
  EXPECT_EQ(folder.size() - folder.rfind("vxm-desk-") - 9, 10u);
  fs::remove(folder);
}

}  // namespace
}  // namespace vxm
