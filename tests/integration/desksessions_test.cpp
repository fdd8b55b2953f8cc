// The desk host's session list driven as the app drives it, over real Claude transcripts in
// the test's home folder: pins filed under the account, deletes that ask and go to the trash,
// names from other devices, closed sessions that come back, projects and readable titles, and
// `vxm desk parent`.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "desk_fixture.h"
#include "harness/agent_home.h"
#include "harness/harness.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;
using vxmtest::TestEnv;

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class DeskSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e = TestEnv::create();
    ASSERT_TRUE(e) << e.error().text();
    env = std::move(*e);
    state = env->root() + "/zezaze";
    env->set("VEXMOOR_DESK_NO_KEEP", "1");
    env->set("VEXMOOR_ZEZAZE_DIR", state);
    env->set("VEXMOOR_NO_WSL", "1");
  }

  // A Claude transcript of one request in `cwd`, last written `age` ago.
  std::string transcript(const std::string& sid, const std::string& cwd, const std::string& ask,
                         std::chrono::seconds age = 100s, const std::string& title = "") {
    std::string dir = env->home() + "/.claude/projects/k-" + sid;
    fs::create_directories(dir);
    std::string path = dir + "/" + sid + ".jsonl";
    std::ofstream f(path);
    if (!title.empty()) f << json{{"type", "custom-title"}, {"customTitle", title}}.dump() << "\n";
    f << json{{"type", "user"},
              {"cwd", cwd},
              {"sessionId", sid},
              {"timestamp", "2026-01-02T03:04:05Z"},
              {"message", {{"role", "user"}, {"content", ask}}}}
             .dump()
      << "\n";
    f.close();
    fs::last_write_time(path, fs::file_time_type::clock::now() - age);
    return path;
  }

  void start(vxmtest::deskDriver::confirmRule rule = [](const json&) { return std::optional<bool>(); }) {
    auto c = env->start(vxmtest::binPath("vxm"), {"desk-host"});
    ASSERT_TRUE(c) << c.error().text();
    host = std::make_unique<vxmtest::deskDriver>(std::move(*c), std::move(rule));
  }
  // The next session list sent after message index `from`.
  std::optional<json> nextList(
      size_t from, const std::function<bool(const json&)>& fits = [](const json&) { return true; }) {
    auto m = host->waitMsg([&](const json& m) { return m["t"] == "h.sessions" && fits(m["sessions"]); }, 60s, from);
    return m ? std::optional<json>((*m)["sessions"]) : std::nullopt;
  }
  static const json* rowOf(const json& rows, const std::string& id) {
    for (const auto& r : rows)
      if (r["id"] == id) return &r;
    return nullptr;
  }
  size_t sessionLists(size_t from) {
    size_t n = 0;
    auto all = host->msgs();
    for (size_t i = from; i < all.size(); i++) n += all[i]["t"] == "h.sessions";
    return n;
  }
  // Whether the messages after index `from`, all answered already, made no session list: a
  // greeting's list comes after whatever they sent.
  bool onlyTheGreetingsList(size_t from) {
    host->send(R"({"t":"h.hello"})");
    if (!nextList(from)) return false;
    return sessionLists(from) == 1;
  }
  json stateFile(const std::string& name) {
    auto b = base::readFile(state + "/" + name);
    return b ? json::parse(*b, nullptr, false) : json();
  }

  std::unique_ptr<TestEnv> env;
  std::unique_ptr<vxmtest::deskDriver> host;
  std::string state;
};

TEST_F(DeskSessions, APinIsFiledUnderTheAccountAndLeads) {
  transcript("S1", env->home(), "Fix the login page", 300s);
  transcript("S2", env->home(), "Write the release notes", 10s);
  start();
  host->send(R"({"t":"h.hello"})");
  auto first = nextList(0);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 2u) << first->dump();
  EXPECT_EQ((*first)[0]["id"], "S2");

  host->send(R"({"t":"h.account","account":"a@x"})");
  size_t from = host->msgs().size();
  host->send(R"({"t":"h.sess.pin","provider":"claude","sid":"S1","on":true})");
  auto pinned = nextList(from);
  ASSERT_TRUE(pinned);
  EXPECT_EQ((*pinned)[0]["id"], "S1");
  EXPECT_EQ((*pinned)[0]["pinned"], true);
  EXPECT_EQ(stateFile("session-prefs.json")["a@x"]["pins"], json::array({"claude:S1"}));

  // Ids from the app are outside input: no file is touched and no list is sent.
  for (const char* bad : {"..", "a/b", "x\\\\y"}) {
    from = host->msgs().size();
    host->send(std::string(R"({"t":"h.sess.pin","provider":"claude","sid":")") + bad + R"(","on":true})");
    auto err = host->waitMsg([](const json& m) { return m["t"] == "h.error"; }, 60s, from);
    ASSERT_TRUE(err) << bad;
    EXPECT_EQ((*err)["error"], "no such session");
  }
  EXPECT_TRUE(onlyTheGreetingsList(from));
  EXPECT_EQ(stateFile("session-prefs.json")["a@x"]["pins"], json::array({"claude:S1"}));
}

TEST_F(DeskSessions, DeleteAsksAndMovesTheTranscriptToTheTrash) {
  std::string trash = env->root() + "/trash";
  env->set("VEXMOOR_TRASH_DIR", trash);
  std::string path = transcript("S1", env->home(), "Fix the login page");
  std::atomic<bool> yes{false};
  start([&](const json&) { return std::optional<bool>(yes.load()); });
  host->send(R"({"t":"h.hello"})");
  ASSERT_TRUE(nextList(0));

  size_t from = host->msgs().size();
  host->send(R"({"t":"h.sess.delete","provider":"claude","sid":"S1","title":"Login"})");
  auto declined = host->waitMsg([](const json& m) { return m["t"] == "h.declined"; }, 60s, from);
  ASSERT_TRUE(declined);
  EXPECT_EQ((*declined)["id"], "claude:S1");
  EXPECT_TRUE(fs::exists(path));
  auto q = host->waitMsg([](const json& m) { return m["t"] == "native.confirm"; }, 1s, from);
  ASSERT_TRUE(q);
  EXPECT_EQ((*q)["title"], "Delete Claude session");
  EXPECT_EQ((*q)["text"],
            "Delete \u201cLogin\u201d?\n\nIt goes to the Trash, so you can still get it back from there.");

  yes = true;
  from = host->msgs().size();
  host->send(R"({"t":"h.sess.delete","provider":"claude","sid":"S1"})");
  ASSERT_TRUE(nextList(from, [](const json& rows) { return rowOf(rows, "S1") == nullptr; }));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::exists(trash + "/S1.jsonl"));
  // The same session written again and deleted again arrives under a new name.
  path = transcript("S1", env->home(), "Fix the login page again");
  host->send(R"({"t":"h.sess.delete","provider":"claude","sid":"S1"})");
  (void)vxmtest::waitCondition([&] { return fs::exists(trash + "/S1 2.jsonl"); });
  EXPECT_TRUE(fs::exists(trash + "/S1 2.jsonl"));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_NE(base::readFile(trash + "/S1 2.jsonl").value_or("").find("again"), std::string::npos);
}

TEST_F(DeskSessions, ParentCommandLinksAndRefusesCycles) {
  auto r = env->vxm({"desk", "parent", "claude:A", "claude:B"});
  EXPECT_EQ(r.exit.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  auto back = env->vxm({"desk", "parent", "claude:B", "claude:A"});
  EXPECT_EQ(back.exit.code, 1);
  EXPECT_NE(back.err.find("claude:B is already an ancestor of claude:A"), std::string::npos) << back.err;
  auto bad = env->vxm({"desk", "parent", "claude:..", "claude:A"});
  EXPECT_EQ(bad.exit.code, 1);
  auto parents = stateFile("session-parents.json");
  EXPECT_EQ(parents["claude:A"]["parent"], "claude:B");
  EXPECT_EQ(parents["claude:A"]["how"], "cli");
  EXPECT_FALSE(parents.contains("claude:B"));

  // "-" is the session this command runs in: here a Claude Code session's.
  auto none = env->vxm({"desk", "parent", "codex:K", "-"});
  EXPECT_EQ(none.exit.code, 1);
  EXPECT_NE(none.err.find("no parent here: VEXMOOR_PARENT_SESSION and CLAUDE_CODE_SESSION_ID are unset"),
            std::string::npos)
      << none.err;
  env->set("CLAUDE_CODE_SESSION_ID", "abc-123");
  EXPECT_EQ(env->vxm({"desk", "parent", "codex:K", "-"}).exit.code, 0);
  EXPECT_EQ(stateFile("session-parents.json")["codex:K"]["parent"], "claude:abc-123");

  // Runs at the same time in separate processes each keep their link.
  std::vector<std::unique_ptr<vxmtest::Child>> runs;
  for (int i = 0; i < 8; i++) {
    auto c = env->start(vxmtest::binPath("vxm"), {"desk", "parent", "claude:c" + std::to_string(i), "claude:P"});
    ASSERT_TRUE(c);
    runs.push_back(std::move(*c));
  }
  for (auto& c : runs) EXPECT_EQ(c->wait(20s).code, 0) << c->err();
  parents = stateFile("session-parents.json");
  for (int i = 0; i < 8; i++) EXPECT_EQ(parents["claude:c" + std::to_string(i)]["parent"], "claude:P") << i;
}

TEST_F(DeskSessions, ANewerSyncedNameWinsAndTheSameReportSendsNothing) {
  transcript("S1", env->home(), "Fix the login page");
  start();
  host->send(R"({"t":"h.hello"})");
  ASSERT_TRUE(nextList(0));
  host->send(R"({"t":"h.account","account":"a@x"})");
  size_t from = host->msgs().size();
  host->send(R"({"t":"h.sess.rename","provider":"claude","sid":"S1","name":"Local name"})");
  ASSERT_TRUE(nextList(from, [](const json& rows) { return rows[0]["title"] == "Local name"; }));

  std::string synced = json{{"t", "h.sess.synced"},
                            {"sessions",
                             {{"claude:S1", {{"name", "From the laptop"}, {"name_at", nowMs() + 1000}}},
                              {"claude:..", {{"name", "bad"}, {"name_at", 1}}}}}}
                           .dump();
  from = host->msgs().size();
  host->send(synced);
  auto won = nextList(from, [](const json& rows) { return rows[0]["title"] == "From the laptop"; });
  ASSERT_TRUE(won);
  EXPECT_EQ((*won)[0]["was"], "Fix the login page");
  from = host->msgs().size();
  host->send(synced);
  // The same names again change nothing, so nothing shows when the host is done with them. A
  // pause, not a wait: the host takes them on a task of its own that says nothing when it ends,
  // and a later message is no mark (its tasks run side by side).
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(sessionLists(from), 0u);
}

TEST_F(DeskSessions, AClosedSessionComesBackWhenUsedAgain) {
  std::string path = transcript("S1", env->home(), "Fix the login page", 100s);
  transcript("S2", env->home(), "Write the release notes", 100s);
  start();
  host->send(R"({"t":"h.hello"})");
  ASSERT_TRUE(nextList(0));
  size_t from = host->msgs().size();
  host->send(R"({"t":"h.sess.close","provider":"claude","sid":"S1"})");
  auto hidden = nextList(from);
  ASSERT_TRUE(hidden);
  EXPECT_EQ(rowOf(*hidden, "S1"), nullptr) << hidden->dump();
  ASSERT_NE(rowOf(*hidden, "S2"), nullptr);
  EXPECT_EQ((*rowOf(*hidden, "S2"))["closable"], true);
  auto closed = stateFile("session-closed.json");
  ASSERT_TRUE(closed.contains("claude:S1")) << closed.dump();
  int64_t at = closed["claude:S1"]["at"].get<int64_t>();

  // The agent program writes to it again, more than 2 s after the close.
  std::ofstream(path, std::ios::app) << json{{"type", "assistant"}, {"message", {{"content", "done"}}}}.dump() << "\n";
  fs::last_write_time(path, fs::file_time_type::clock::now() + std::chrono::seconds(at + 4 - std::time(nullptr)));
  from = host->msgs().size();
  host->send(R"({"t":"h.sessions"})");
  auto back = nextList(from);
  ASSERT_TRUE(back);
  ASSERT_NE(rowOf(*back, "S1"), nullptr) << back->dump();
  EXPECT_EQ((*rowOf(*back, "S1"))["closable"], true);
}

TEST_F(DeskSessions, AClaudeRunningElsewhereKeepsItsSessionLive) {
  transcript("S1", env->home(), "Fix the login page", 100s);
  transcript("S2", env->home(), "Write the release notes", 200s);
  // A Claude Code in a terminal of its own: a live process and the file it keeps.
  fs::create_directories(env->root() + "/bin");
  fs::copy_file("/bin/sleep", env->root() + "/bin/claude");
  auto proc = env->start(env->root() + "/bin/claude", {"60"});
  ASSERT_TRUE(proc);
  std::string pid = std::to_string((*proc)->pid());
  fs::create_directories(env->home() + "/.claude/sessions");
  std::ofstream(env->home() + "/.claude/sessions/" + pid + ".json")
      << R"({"pid":)" << pid << R"(,"sessionId":"S1","status":"busy","cwd":")" << env->home() << R"("})";
  start();
  host->send(R"({"t":"h.hello"})");
  auto rows = nextList(0);
  ASSERT_TRUE(rows);
  const json* s1 = rowOf(*rows, "S1");
  ASSERT_TRUE(s1) << rows->dump();
  EXPECT_EQ((*s1)["state"], "working");
  EXPECT_FALSE(s1->contains("closable"));
  EXPECT_EQ((*rowOf(*rows, "S2"))["closable"], true);

  // Closed while it runs elsewhere, it stays; once that program has ended, it goes.
  host->send(R"({"t":"h.sess.close","provider":"claude","sid":"S1"})");
  for (int i = 0; i < 1000 && !stateFile("session-closed.json").contains("claude:S1"); i++)
    std::this_thread::sleep_for(10ms);
  size_t from = host->msgs().size();
  host->send(R"({"t":"h.sessions"})");
  auto still = nextList(from);
  ASSERT_TRUE(still);
  EXPECT_NE(rowOf(*still, "S1"), nullptr) << still->dump();
  EXPECT_TRUE(stateFile("session-closed.json").contains("claude:S1"));
  proc->reset();
  from = host->msgs().size();
  host->send(R"({"t":"h.sessions"})");
  auto gone = nextList(from);
  ASSERT_TRUE(gone);
  EXPECT_EQ(rowOf(*gone, "S1"), nullptr) << gone->dump();
}

TEST_F(DeskSessions, ATabFindsItsConversationInsideWSL) {
  // A tab restored on a conversation whose only copy is in a WSL distribution's second sign-in.
  std::string wslRoot = env->root() + "/wsl";
  env->unset("VEXMOOR_NO_WSL");
  env->set("VEXMOOR_WSL_ROOT", wslRoot);
  env->set("VEXMOOR_WSL_EXE", vxmtest::fakeWslLauncher(env->root() + "/wslbin"));
  std::string local = vxmtest::wslDistro(wslRoot, "Deb");
  std::string dir = local + "/.claude-accounts/work/projects/-home-me-app";
  fs::create_directories(dir);
  std::ofstream(dir + "/S9.jsonl") << json{{"type", "user"},
                                           {"cwd", "/home/me/app"},
                                           {"sessionId", "S9"},
                                           {"timestamp", "2026-01-02T03:04:05Z"},
                                           {"message", {{"role", "user"}, {"content", "Fix the WSL build"}}}}
                                          .dump()
                                   << "\n";
  fs::create_directories(state);
  std::ofstream(state + "/tabs.json") << json::array({{{"Provider", "claude"},
                                                       {"Title", "Claude Code"},
                                                       {"Sid", "S9"},
                                                       {"Cwd", "/home/me/app"},
                                                       {"Last", 100},
                                                       {"Place", "Deb"},
                                                       {"Cfg", "/home/me/.claude-accounts/work"},
                                                       {"Want", "stopped"}}})
                                             .dump();
  start();
  host->send(R"({"t":"h.hello"})");
  // The distribution is looked into on a task of its own: a slow one shows in a later list.
  auto rows = nextList(0, [](const json& l) { return rowOf(l, "S9") != nullptr; });
  ASSERT_TRUE(rows) << host->child().out();
  const json* s9 = rowOf(*rows, "S9");
  ASSERT_TRUE(s9) << rows->dump();
  EXPECT_EQ((*s9)["title"], "Fix the WSL build");
  EXPECT_EQ((*s9)["tab"], 1);
  EXPECT_FALSE(s9->contains("blank"));
}

TEST_F(DeskSessions, RowsCarryTheirProjectAndAReadableName) {
  fs::create_directories(env->home() + "/src/app/.git");
  fs::create_directories(env->home() + "/src/app/web/ui");
  transcript("S1", env->home() + "/src/app/web/ui", "Fix the login page");
  // A folder's readable name goes by the form of its path alone (the top folder under a home
  // folder, else the last one): these lie in no real folder, as one under this test's home would
  // be named after wherever the temporary folder lies.
  transcript("S2", "/home/ana/work/site", "Fix the footer", 50s, "Claude 3f2a9c");
  transcript("S3", "/srv/www/site", "Fix the header", 60s);
  start();
  host->send(R"({"t":"h.hello"})");
  auto rows = nextList(0);
  ASSERT_TRUE(rows);
  const json* s1 = rowOf(*rows, "S1");
  const json* s2 = rowOf(*rows, "S2");
  const json* s3 = rowOf(*rows, "S3");
  ASSERT_TRUE(s1 && s2 && s3) << rows->dump();
  EXPECT_EQ((*s1)["project"], "app");
  EXPECT_FALSE(s1->contains("dir"));
  EXPECT_EQ((*s2)["title"], "Claude in site");
  EXPECT_EQ((*s2)["dir"], "work");
  EXPECT_EQ((*s3)["dir"], "site");
}

TEST_F(DeskSessions, ArchiveCollapseAndTheOtherDevicesQuestion) {
  transcript("S1", env->home(), "Fix the login page", 300s);
  transcript("S2", env->home(), "Write the release notes", 200s);
  start([](const json&) { return std::optional<bool>(false); });
  host->send(R"({"t":"h.hello"})");
  ASSERT_TRUE(nextList(0));
  host->send(R"({"t":"h.account","account":"a@x"})");
  auto op = [&](const std::string& kind, const std::string& sid, json extra) {
    json m = {{"t", kind}, {"provider", "claude"}, {"sid", sid}};
    if (extra.is_object()) m.update(extra);
    size_t from = host->msgs().size();
    host->send(m.dump());
    return from;
  };
  auto prefs = [&] { return stateFile("session-prefs.json")["a@x"]; };
  auto field = [](const char* name) {
    return [name](const json& rows) { return rowOf(rows, "S1") && (*rowOf(rows, "S1")).value(name, false); };
  };

  // Pinning takes a session out of the archive; archiving it again unpins it.
  ASSERT_TRUE(nextList(op("h.sess.archive", "S1", {{"on", true}}), field("archived")));
  EXPECT_EQ(prefs()["archived"], json::array({"claude:S1"}));
  ASSERT_TRUE(nextList(op("h.sess.pin", "S1", {{"on", true}}), field("pinned")));
  EXPECT_EQ(prefs()["archived"], json::array());
  EXPECT_EQ(prefs()["pins"], json::array({"claude:S1"}));
  auto archived = nextList(op("h.sess.archive", "S1", {{"on", true}}), field("archived"));
  ASSERT_TRUE(archived);
  EXPECT_FALSE(rowOf(*archived, "S1")->contains("pinned")) << archived->dump();
  EXPECT_EQ(prefs()["pins"], json::array());
  // Bringing it back does not pin it again.
  ASSERT_TRUE(nextList(op("h.sess.archive", "S1", {{"on", false}}),
                       [](const json& rows) { return rowOf(rows, "S1") && !rowOf(rows, "S1")->contains("archived"); }));
  EXPECT_EQ(prefs()["pins"], json::array());

  ASSERT_TRUE(nextList(op("h.sess.collapse", "S1", {{"on", true}}), field("collapsed")));
  EXPECT_EQ(prefs()["collapsed"], json::array({"claude:S1"}));
  ASSERT_TRUE(nextList(op("h.sess.collapse", "S1", {{"on", "true"}}), [](const json& rows) {
    return rowOf(rows, "S1") && !rowOf(rows, "S1")->contains("collapsed");
  }));
  EXPECT_FALSE(prefs().contains("collapsed")) << prefs().dump();

  // A delete of the copy here while the session runs on another device says so; the device's
  // name is one line of at most 80 characters.
  struct {
    std::string where, shown;
  } devices[] = {{"  my\t  laptop \n", "my laptop"}, {std::string(100, 'd'), std::string(80, 'd')}};
  for (const auto& d : devices) {
    size_t from = op("h.sess.delete", "S1", {{"title", "Login"}, {"where", d.where}});
    ASSERT_TRUE(host->waitMsg([](const json& m) { return m["t"] == "h.declined"; }, 60s, from)) << d.shown;
    auto q = host->waitMsg([](const json& m) { return m["t"] == "native.confirm"; }, 1s, from);
    ASSERT_TRUE(q);
    EXPECT_EQ((*q)["text"], "Delete this computer's copy of \u201cLogin\u201d?\n\nIt also runs on " + d.shown +
                                ". Only the copy here goes. It goes to the Trash, so you can still get it back from "
                                "there. The one on " +
                                d.shown + " keeps running and stays in your list.");
  }
  EXPECT_TRUE(fs::exists(env->home() + "/.claude/projects/k-S1/S1.jsonl"));
}

TEST_F(DeskSessions, ARunningTabIsNotClosedAndATabWithoutTranscriptOnlyCloses) {
  // A stand-in Claude Code on a real terminal: its session has no transcript until a turn.
  std::string fakes = env->root() + "/fakes";
  vxmtest::fakeAgent(fakes, "claude");
  fs::create_directories(env->root() + "/agentlog");
  env->set("FAKE_AGENT_LOG", env->root() + "/agentlog");
  const char* path = std::getenv("PATH");
  env->set("PATH", fakes + ":" + (path ? path : "/usr/bin:/bin"));
  vxmtest::writeFile(env->home() + "/.claude.json", R"({"oauthAccount":{"emailAddress":"me@example.com"}})");
  std::atomic<bool> yes{false};
  start([&](const json&) { return std::optional<bool>(yes.load()); });
  host->send(R"({"t":"h.hello"})");
  ASSERT_TRUE(nextList(0));
  host->send(json{{"t", "h.tab.new"}, {"provider", "claude"}, {"cwd", env->home()}}.dump());
  auto t = host->waitMsg(
      [](const json& m) { return m["t"] == "h.tab" && m["tab"]["state"] == "working" && m["tab"].contains("sid"); });
  ASSERT_TRUE(t) << host->child().out() << host->child().err();
  std::string sid = (*t)["tab"]["sid"];
  auto op = [&](const std::string& kind, json extra) {
    json m = {{"t", kind}, {"provider", "claude"}, {"sid", sid}};
    if (extra.is_object()) m.update(extra);
    size_t from = host->msgs().size();
    host->send(m.dump());
    return from;
  };
  auto error = [&](size_t from) {
    auto e = host->waitMsg([](const json& m) { return m["t"] == "h.error"; }, 60s, from);
    return e ? (*e)["error"].get<std::string>() : std::string("(none)");
  };

  size_t from = op("h.sess.close", {});
  EXPECT_EQ(error(from), "it is running: End it first");
  // A pause, not a wait: a list the refusal should not have sent leaves nothing to wait for.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sessionLists(from), 0u);
  EXPECT_FALSE(stateFile("session-closed.json").contains("claude:" + sid));

  // No transcript yet: the question says only the tab goes, whatever the other device.
  from = op("h.sess.delete", {{"where", "laptop"}});
  ASSERT_TRUE(host->waitMsg([](const json& m) { return m["t"] == "h.declined"; }, 60s, from));
  auto q = host->waitMsg([](const json& m) { return m["t"] == "native.confirm"; }, 1s, from);
  ASSERT_TRUE(q);
  EXPECT_EQ((*q)["text"], "Close this session? It has no saved transcript yet, so only its tab goes.");
  yes = true;
  from = op("h.sess.delete", {});
  ASSERT_TRUE(nextList(from, [&](const json& rows) { return rowOf(rows, sid) == nullptr; })) << host->child().out();
  EXPECT_TRUE(host->waitMsg([](const json& m) { return m["t"] == "h.tab.gone"; }, 60s, from));

  // Neither file nor tab: gone already, and the list follows.
  from = op("h.sess.delete", {});
  EXPECT_EQ(error(from), "that session is already gone");
  EXPECT_TRUE(nextList(from));
}

}  // namespace
