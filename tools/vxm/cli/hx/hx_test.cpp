// The desk host's chat commands end to end: the host in this process, the app played by the
// test (it answers the native sheets), real commands in real project folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "core/client.h"
#include "harness/harness.h"
#include "deskhost/host.h"
#include "hxcmd.h"
#include "deskhost/noask.h"
#include "plat/fs.h"
#include "plat/nofollow.h"
#include "plat/proc.h"
#include "plat/procinfo.h"
#include "plat/signals.h"

namespace vxm {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;

// The app's end of the host's messages: keeps them and answers the sheets as told.
class appEnd : public base::Writer {
 public:
  base::Error write(std::string_view data) override {
    std::vector<json> got;
    {
      std::lock_guard lk(mu_);
      buf_.append(data);
      size_t nl;
      while ((nl = buf_.find('\n')) != std::string::npos) {
        auto m = base::jsonParse(buf_.substr(0, nl));
        buf_.erase(0, nl + 1);
        if (m) {
          msgs_.push_back(*m);
          got.push_back(*m);
        }
      }
    }
    for (auto& m : got) {
      if (!host) continue;
      if (m["t"] == "native.confirm") {
        asked.fetch_add(1);
        host->handle("native.confirmed", {{"t", "native.confirmed"}, {"rid", m["rid"]}, {"ok", confirm.load()}});
      } else if (m["t"] == "native.choose") {
        asked.fetch_add(1);
        host->handle("native.chosen", {{"t", "native.chosen"}, {"rid", m["rid"]}, {"i", choice.load()}});
      }
    }
    return {};
  }
  std::vector<json> msgs() {
    std::lock_guard lk(mu_);
    return msgs_;
  }
  std::optional<json> wait(const std::function<bool(const json&)>& fits, std::chrono::milliseconds limit = 30s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      for (auto& m : msgs())
        if (fits(m)) return m;
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }
  deskHost* host = nullptr;
  std::atomic<bool> confirm{true};
  std::atomic<int> choice{0}, asked{0};

 private:
  std::mutex mu_;
  std::string buf_;
  std::vector<json> msgs_;
};

class HxHost : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = plat::makeTempDir(plat::tempDir() + "/hxhost-").value_or("");
    ASSERT_FALSE(dir.empty());
    app = std::make_shared<appEnd>();
    c = newClientWith(std::make_shared<base::StringReader>(""), app, std::make_shared<base::BufferWriter>());
    c->settings.configDir = dir + "/config";
    host = std::make_unique<deskHost>(*c, app);
    host->stateDir = dir + "/state";
    host->home = dir;
    app->host = host.get();
    folder = dir + "/proj";
  }
  void TearDown() override {
    host->shutdown();
    host->cancel();
    host.reset();
    fs::remove_all(dir);
  }
  void handle(const json& m) { host->handle(m["t"].get<std::string>(), m); }
  // Grants the chat its folder through the person's yes.
  void grant(const std::string& sid, const std::string& cwd) {
    handle({{"t", "h.hx.allow"}, {"sid", sid}, {"on", true}, {"cwd", cwd}});
    ASSERT_TRUE(app->wait([&](const json& m) { return m["t"] == "h.hx.grant" && m["sid"] == sid && m["on"] == true; }));
  }
  json call(const std::string& id, const std::string& sid, const json& c, json extra = json::object()) {
    json m = {{"t", "h.hx.call"}, {"id", id}, {"sid", sid}, {"call", c}};
    m.update(extra);
    handle(m);
    auto done = app->wait([&](const json& x) { return x["t"] == "h.hx.done" && x["id"] == id; }, 60s);
    EXPECT_TRUE(done) << id;
    return done ? (*done)["result"] : json();
  }
  json run(const std::string& id, const std::string& sid, const std::string& command) {
    return call(id, sid, {{"tool", "run"}, {"command", command}});
  }
  std::string streamed(const std::string& id) {
    std::string s;
    for (auto& m : app->msgs())
      if (m["t"] == "h.hx.out" && m["id"] == id) s += *base::decodeBase64(m["b64"].get<std::string>());
    return s;
  }

  std::string dir, folder;
  std::shared_ptr<appEnd> app;
  std::unique_ptr<client> c;
  std::unique_ptr<deskHost> host;
};

TEST_F(HxHost, AGrantIsAskedForAndKeptPrivately) {
  handle({{"t", "h.hx.allow"}, {"sid", "c1"}, {"on", true}, {"cwd", folder}});
  auto sheet = app->wait([](const json& m) { return m["t"] == "native.confirm"; });
  ASSERT_TRUE(sheet);
  EXPECT_EQ((*sheet)["title"], "Run commands on this computer?");
  EXPECT_TRUE((*sheet)["text"].get<std::string>().starts_with(
      "Allow this chat to run commands on this computer?\n\nProject folder: " + folder + "\n\n"));
  auto g = app->wait([](const json& m) { return m["t"] == "h.hx.grant"; });
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, (json{{"t", "h.hx.grant"}, {"sid", "c1"}, {"on", true}, {"cwd", folder}}));
  auto file = base::readFile(host->stateDir + "/hx-grants.json");
  ASSERT_TRUE(file);
  EXPECT_EQ(*base::jsonParse(*file), (json{{"c1", folder}}));
  plat::FileInfo fi;
  ASSERT_FALSE(plat::statPath(host->stateDir + "/hx-grants.json", true, fi));
  EXPECT_EQ(fi.mode & 0777, 0600u);
  EXPECT_TRUE(fs::is_directory(folder));

  // Declined; a group chat's sheet; removal records a group chat as switched off; a move.
  app->confirm = false;
  handle({{"t", "h.hx.allow"}, {"sid", "c2"}, {"on", true}, {"cwd", folder}});
  auto no = app->wait([](const json& m) { return m["t"] == "h.hx.grant" && m["sid"] == "c2"; });
  ASSERT_TRUE(no);
  EXPECT_EQ((*no)["error"], "not allowed");
  app->confirm = true;
  handle({{"t", "h.hx.allow"}, {"sid", "gc-t"}, {"on", true}, {"cwd", folder}});
  ASSERT_TRUE(app->wait([](const json& m) {
    return m["t"] == "native.confirm" &&
           m["text"].get<std::string>().starts_with("Allow this group chat's agent to run commands");
  }));
  ASSERT_TRUE(app->wait([](const json& m) { return m["t"] == "h.hx.grant" && m["sid"] == "gc-t" && m["on"] == true; }));
  handle({{"t", "h.hx.allow"}, {"sid", "gc-t"}, {"on", false}});
  auto off = app->wait([](const json& m) { return m["t"] == "h.hx.grant" && m["sid"] == "gc-t" && m["on"] == false; });
  ASSERT_TRUE(off);
  EXPECT_EQ((*off)["off"], true);
  EXPECT_EQ(*base::jsonParse(*base::readFile(host->stateDir + "/hx-auto.json")), (json{{"off", {"gc-t"}}}));
  handle({{"t", "h.hx.move"}, {"from", "c1"}, {"to", "c9"}});
  ASSERT_TRUE(
      app->wait([&](const json& m) { return m["t"] == "h.hx.grant" && m["sid"] == "c9" && m["cwd"] == folder; }));
  handle({{"t", "h.hx.hello"}});
  auto st = app->wait([](const json& m) { return m["t"] == "h.hx.state"; });
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)["grants"], (json{{"c9", folder}}));
  EXPECT_EQ((*st)["offs"], json::array({"gc-t"}));
  EXPECT_EQ((*st)["os"], "linux");
  EXPECT_EQ((*st)["max_timeout"], 3600);
}

TEST_F(HxHost, BadChatIdsAndFoldersAreRefused) {
  std::string longId(121, 'a');
  for (const std::string& sid : {longId, std::string("has space"), std::string("")})
    handle({{"t", "h.hx.allow"}, {"sid", sid}, {"on", true}, {"cwd", folder}});
  handle({{"t", "h.hx.allow"}, {"sid", "c3"}, {"on", true}, {"cwd", ""}, {"name", "../../x"}});
  handle({{"t", "h.hx.allow"}, {"sid", "c4"}, {"on", true}, {"cwd", "work"}});
  auto c3 = app->wait([](const json& m) { return m["t"] == "h.hx.grant" && m["sid"] == "c3"; });
  auto c4 = app->wait([](const json& m) { return m["t"] == "h.hx.grant" && m["sid"] == "c4"; });
  ASSERT_TRUE(c3 && c4);
  EXPECT_EQ((*c3)["on"], false);
  EXPECT_EQ((*c3)["error"], "the chat's name cannot be a folder name: give the folder in full");
  EXPECT_EQ((*c4)["error"], "the folder must be a full path (or start with ~/)");
  EXPECT_TRUE(host->tasks.waitFor(std::chrono::minutes(2)));
  for (auto& m : app->msgs()) EXPECT_NE(m.value("sid", ""), longId);
  EXPECT_EQ(app->asked.load(), 0);

  auto home = hxFolder("~/work", "", "/home/a");
  EXPECT_EQ(*home, "/home/a/work");
  EXPECT_EQ(*hxFolder("", "demo", "/home/a"), "/home/a/Vexmoor/demo");
  EXPECT_EQ(*hxFolder(" ~ ", "", "/home/a"), "/home/a");
  EXPECT_EQ(*hxFolder("", "", "/home/a"), "/home/a/Vexmoor/chat");
  EXPECT_FALSE(hxFolder(std::string("/home/a/work\0/x", 15), "", "/home/a"));
}

TEST_F(HxHost, AnOwnChatWithoutAGrantIsAskedWithThreeChoices) {
  const json ask = {{"ask", true}, {"cwd", folder}};
  auto grants = [&] {
    auto d = base::readFile(host->stateDir + "/hx-grants.json");
    return d ? *base::jsonParse(*d) : json::object();
  };
  // Allow once: this command runs, no grant is kept.
  app->choice = 1;
  auto once = call("a1", "c5", {{"tool", "run"}, {"command", "echo once"}}, ask);
  EXPECT_EQ(once["output"], "once\n") << once;
  auto sheet = app->wait([](const json& m) { return m["t"] == "native.choose"; });
  ASSERT_TRUE(sheet);
  EXPECT_EQ((*sheet)["title"], "Run this on this computer?");
  EXPECT_EQ((*sheet)["buttons"], json::array({"Allow for this chat", "Allow once", "Don't allow"}));
  EXPECT_TRUE((*sheet)["text"].get<std::string>().starts_with(
      "Vexmoor wants to run this on this computer:\n\n$ echo once\n\nFolder: " + folder + "\n\n"))
      << (*sheet)["text"];
  EXPECT_FALSE(grants().contains("c5"));

  // Don't allow: nothing runs.
  app->choice = 2;
  auto no = call("a2", "c5", {{"tool", "run"}, {"command", "touch refused"}}, ask);
  EXPECT_EQ(no["declined"], true);
  EXPECT_TRUE(no["error"].get<std::string>().starts_with("the person chose Don't allow: nothing ran.")) << no;
  EXPECT_FALSE(fs::exists(folder + "/refused"));

  // Allow for this chat: the grant is kept, and the chat's next command runs without a sheet.
  app->choice = 0;
  auto kept = call("a3", "c5", {{"tool", "run"}, {"command", "echo kept"}}, ask);
  EXPECT_EQ(kept["output"], "kept\n") << kept;
  EXPECT_TRUE(
      app->wait([&](const json& m) { return m["t"] == "h.hx.grant" && m["sid"] == "c5" && m["cwd"] == folder; }));
  EXPECT_EQ(grants().value("c5", ""), folder);
  int asked = app->asked.load();
  EXPECT_EQ(asked, 3);
  auto next = run("a4", "c5", "echo next");
  EXPECT_EQ(next["output"], "next\n") << next;
  EXPECT_EQ(app->asked.load(), asked);
}

TEST_F(HxHost, NeverAskAndSharedProjectsGrantWithoutASheet) {
  fs::create_directories(host->stateDir);
  ASSERT_FALSE(base::writeFileAtomic(host->stateDir + "/device-owner", "a@x\n"));
  host->account = "a@x";
  ASSERT_FALSE(setNoAsk(host->stateDir, "a@x", [](noAskSet& s) { s.On = true; }));
  auto file = [&](const char* name) {
    auto d = base::readFile(host->stateDir + "/" + name);
    return d ? *base::jsonParse(*d) : json::object();
  };

  // The person's own chats: a call and a switch both grant at once, saying so.
  auto own = call("n1", "c6", {{"tool", "run"}, {"command", "echo mine"}}, {{"ask", true}, {"cwd", folder}});
  EXPECT_EQ(own["output"], "mine\n") << own;
  auto g = app->wait([](const json& m) { return m["t"] == "h.hx.grant" && m["sid"] == "c6"; });
  ASSERT_TRUE(g);
  EXPECT_EQ((*g)["noask"], true);
  handle({{"t", "h.hx.allow"}, {"sid", "c7"}, {"on", true}, {"cwd", folder}});
  auto g7 = app->wait([](const json& m) { return m["t"] == "h.hx.grant" && m["sid"] == "c7"; });
  ASSERT_TRUE(g7);
  EXPECT_EQ((*g7)["noask"], true);
  EXPECT_EQ(app->asked.load(), 0);

  // A shared project's group chat is granted by itself, and recorded as such.
  auto shared = call("n2", "gc-proj", {{"tool", "run"}, {"command", "echo shared"}}, {{"auto", true}, {"cwd", folder}});
  EXPECT_EQ(shared["output"], "shared\n") << shared;
  auto ga = app->wait([](const json& m) { return m["t"] == "h.hx.grant" && m["sid"] == "gc-proj"; });
  ASSERT_TRUE(ga);
  EXPECT_EQ((*ga)["auto"], true);
  EXPECT_EQ(app->asked.load(), 0);
  EXPECT_EQ(file("hx-auto.json"), (json{{"auto", {"gc-proj"}}}));
  EXPECT_EQ(file("hx-grants.json"), (json{{"c6", folder}, {"c7", folder}, {"gc-proj", folder}}));
  // Without the automatic ask a group chat without a grant is off.
  auto bare = run("n3", "gc-other", "echo no");
  EXPECT_EQ(bare["off"], true) << bare;

  // Shared projects switched off: the next message prunes the automatic grants, the person's own stay.
  ASSERT_FALSE(setNoAsk(host->stateDir, "a@x", [](noAskSet& s) { s.ProjectsOff = true; }));
  handle({{"t", "h.hx.hello"}});
  auto st = app->wait([](const json& m) { return m["t"] == "h.hx.state" && !m["grants"].contains("gc-proj"); });
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)["grants"], (json{{"c6", folder}, {"c7", folder}}));
  EXPECT_EQ((*st)["auto"], json::array());
  EXPECT_EQ(file("hx-auto.json"), json::object());
  auto later = call("n4", "gc-proj", {{"tool", "run"}, {"command", "echo again"}}, {{"auto", true}, {"cwd", folder}});
  EXPECT_EQ(later["off"], true) << later;
  EXPECT_NE(later["error"].get<std::string>().find("(Run commands in shared projects is off in Accounts)"),
            std::string::npos)
      << later;
}

TEST_F(HxHost, ARunStreamsItsOutputWithSecretsHidden) {
  grant("c1", folder);
  auto r = run("r1", "c1", "printf 'a\\nb\\n'; echo GITHUB_TOKEN=abc123");
  EXPECT_EQ(streamed("r1"), "a\nb\nGITHUB_TOKEN=[hidden]\n");
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["exit"], 0);
  EXPECT_EQ(r["output"], "a\nb\nGITHUB_TOKEN=[hidden]\n");
  EXPECT_TRUE(r.contains("ms") && r.contains("computer"));
  auto log = base::readFile(hxLogPath(host->stateDir));
  ASSERT_TRUE(log);
  std::string last = log->substr(log->rfind('\n', log->size() - 2) + 1);
  EXPECT_EQ(last.find("abc123"), std::string::npos) << last;
  EXPECT_NE(last.find("GITHUB_TOKEN=[hidden]"), std::string::npos) << last;

  // Its environment: the run's own temp folder, no desk host settings, the status file.
  auto e = run("r2", "c1", "echo \"$TMPDIR|$VXM_HX_STATUS|${VEXMOOR_DESK_DIR-none}|$CI\"");
  std::string out = e["output"];
  EXPECT_TRUE(out.starts_with(folder + "/.vxm-tmp|" + plat::tempDir() + "/vxm-hx-status-")) << out;
  EXPECT_TRUE(out.ends_with("|none|1\n")) << out;
  // Each folder of the search path once, however it was spelt.
  {
    std::string progDir = fs::path(plat::executablePath()).parent_path().string();
    std::string was = plat::getEnv("PATH");
    plat::setEnv("PATH", progDir + "/:" + was);
    auto p = run("r2p", "c1", "echo \"$PATH\"");
    plat::setEnv("PATH", was);
    int seen = 0;
    for (const auto& d : hxSplitAt(hxTrim(p["output"].get<std::string>()), ':'))
      if (d == progDir || d == progDir + "/") seen++;
    EXPECT_EQ(seen, 1) << p["output"];
  }
  auto fail = run("r3", "c1", "exit 3");
  EXPECT_EQ(fail["ok"], false);
  EXPECT_EQ(fail["exit"], 3);

  // A partial line waits for its end.
  run("r4", "c1", "printf part; sleep 0.3; echo end");
  std::vector<std::string> pieces;
  for (auto& m : app->msgs())
    if (m["t"] == "h.hx.out" && m["id"] == "r4") pieces.push_back(*base::decodeBase64(m["b64"].get<std::string>()));
  EXPECT_EQ(pieces, std::vector<std::string>{"partend\n"});

  // A failed `vxm fw` step inside a pipe that ends well is the command's failure.
  auto fw = run("r5", "c1", "echo 'vxm fw build 3' >> \"$VXM_HX_STATUS\" | cat; true");
  EXPECT_EQ(fw["ok"], false);
  EXPECT_EQ(fw["exit"], 3);
  EXPECT_EQ(fw["note"],
            "`vxm fw build` failed (exit 3) inside this command; the pipe after it reported 0. Run it again without | "
            "tail or | head to see why.");

  // A server started in the background does not hold the run, and keeps running.
  auto began = std::chrono::steady_clock::now();
  auto bg = run("r6", "c1", "sleep 31.25 & echo started");
  EXPECT_EQ(bg["output"], "started\n");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  int left = 0;
  for (auto& p : plat::procList())
    if (plat::procArgv(p.pid) == std::vector<std::string>{"sleep", "31.25"} && p.state != 'Z') {
      left++;
      plat::killPid(p.pid, plat::sigKill);
    }
  EXPECT_EQ(left, 1);
}

// A secret printed a piece at a time, with quiet spells between, streams only as its result
// shows it.
TEST_F(HxHost, ASecretPrintedPieceByPieceStreamsHidden) {
  grant("c1", folder);
  struct tc {
    std::string command, leak, streamed;
  };
  const tc cases[] = {
      {"echo '-----BEGIN PRIVATE KEY-----'; for i in 1 2 3 4; do sleep 0.2; echo MIIEkeyline$i; done; sleep 0.2; "
       "echo '-----END PRIVATE KEY-----'; echo after",
       "keyline", "[private key hidden]\nafter\n"},
      {"python3 -c \"import time\nfor l in ['-----BEGIN RSA PRIVATE KEY-----','MIIEpyline1','MIIEpyline2',"
       "'-----END RSA PRIVATE KEY-----']:\n print(l); time.sleep(0.2)\"",
       "pyline", "[private key hidden]\n"},
      {"echo 'API_KEY:'; sleep 0.3; echo; sleep 0.3; echo '  s3cretvalue'; echo done", "s3cret", ""},
      {"printf 'GITHUB_TOKEN=%070000d' 0; sleep 0.4; echo TAILSECRET; echo done", "TAILSECRET", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "k" + std::to_string(n++);
    auto r = run(id, "c1", c.command);
    std::string out = streamed(id);
    EXPECT_EQ(out.find(c.leak), std::string::npos) << c.command << "\n" << out.substr(0, 300);
    EXPECT_EQ(r["output"].get<std::string>().find(c.leak), std::string::npos) << c.command;
    if (!c.streamed.empty()) EXPECT_EQ(out, c.streamed) << c.command;
    EXPECT_TRUE(out.ends_with("done\n") || !c.streamed.empty()) << c.command << "\n" << out.substr(0, 300);
  }
}

TEST_F(HxHost, StopEndsTheWholeTree) {
  grant("c1", folder);
  handle({{"t", "h.hx.call"},
          {"id", "s1"},
          {"sid", "c1"},
          {"call", {{"tool", "run"}, {"command", "sleep 300 & sleep 300"}}}});
  // The run's two sleeps, with their start stamps so a reused pid is not mistaken for them.
  std::vector<std::pair<int, uint64_t>> sleeps;
  auto end = std::chrono::steady_clock::now() + 20s;
  while (sleeps.size() < 2 && std::chrono::steady_clock::now() < end) {
    sleeps = vxmtest::processesBelow(plat::currentPid(), {"sleep", "300"});
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(sleeps.size(), 2u);
  auto asked = std::chrono::steady_clock::now();
  handle({{"t", "h.hx.stop"}, {"id", "s1"}});
  auto done = app->wait([](const json& m) { return m["t"] == "h.hx.done" && m["id"] == "s1"; }, 10s);
  ASSERT_TRUE(done);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
  auto& r = (*done)["result"];
  EXPECT_EQ(r["stopped"], true);
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["note"],
            "the person pressed Stop: the command and everything it started were ended. Do not run it again unless "
            "they ask.");
  for (auto [pid, start] : sleeps) EXPECT_FALSE(vxmtest::stillRuns(pid, start)) << pid;
  auto log = base::readFile(hxLogPath(host->stateDir));
  EXPECT_NE(log->find("\"note\":\"stopped\""), std::string::npos);
}

TEST_F(HxHost, LongOutputIsCutAndKeptWhole) {
  grant("c1", folder);
  auto r = run("t1", "c1", "head -c 40000 /dev/zero | tr '\\0' a");
  EXPECT_EQ(r["truncated"], true);
  EXPECT_EQ(r["output_bytes"], 40000);
  std::string file = r.value("output_file", "");
  EXPECT_TRUE(file.starts_with(".vxm-tmp/")) << file;  // the host tools' paths are the folder's own
  auto whole = base::readFile(folder + "/" + file);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, std::string(40000, 'a'));
  EXPECT_TRUE(fs::exists(folder + "/.vxm-tmp/.gitignore"));
  EXPECT_EQ(streamed("t1").size(), 40000u);
  EXPECT_LE(r["output"].get<std::string>().size(), 16200u);
}

TEST_F(HxHost, GroupChatsAreGuarded) {
  grant("gc-team", folder);
  grant("c1", folder);
  // The install guard refuses the whole line before any of it runs: the step before sudo
  // leaves no file, and nothing streams.
  const std::string installs[] = {"sudo apt install x", "true || sudo apt install x", "touch ran; sudo apt install x"};
  for (size_t i = 0; i < std::size(installs); i++) {
    const std::string id = "g1-" + std::to_string(i);
    auto sudo = run(id, "gc-team", installs[i]);
    EXPECT_EQ(sudo["exit"], 126) << installs[i];
    EXPECT_EQ(sudo["refused"], true) << installs[i];
    EXPECT_TRUE(sudo["error"].get<std::string>().starts_with("not run: `sudo`")) << sudo;
    EXPECT_EQ(streamed(id), "") << installs[i];
  }
  EXPECT_FALSE(fs::exists(folder + "/ran"));
  auto own = run("g2", "c1", "true || sudo apt install x");
  EXPECT_EQ(own["ok"], true) << own;
  auto listen = run("g3", "gc-team", "python3 -m http.server 8000");
  EXPECT_EQ(listen["not_run"], true);
  EXPECT_FALSE(listen.contains("exit"));
  EXPECT_NE(listen["error"].get<std::string>().find("`python3 -m http.server`"), std::string::npos);
  // Windows PowerShell is another system's command; `pwsh` is a program like any other, run by bash.
  for (std::string ps : {"powershell", "powershell.exe", "PowerShell.exe"}) {
    auto wrong = run("g4-" + ps, "c1", ps + " -c dir");
    EXPECT_EQ(wrong["exit"], 126) << ps;
    EXPECT_TRUE(wrong["error"].get<std::string>().starts_with(
        "not run: `" + ps + "` is a Windows command and this computer is not Windows. This chat's commands run on "))
        << wrong;
  }
  fs::create_directories(folder);
  ASSERT_FALSE(base::writeFileAtomic(folder + "/pwsh", "#!/bin/sh\necho \"pwsh ran: $*\"\n", 0755));
  auto pwsh = run("g5", "c1", "./pwsh -Command dir");
  EXPECT_EQ(pwsh["ok"], true) << pwsh;
  EXPECT_EQ(pwsh["output"], "pwsh ran: -Command dir\n");

  // The fake esptool prints a chip id and writes a file of the size asked for.
  ASSERT_FALSE(base::writeFileAtomic(folder + "/esptool", R"sh(#!/bin/sh
echo "esptool.py v4 (test)"
echo "MAC: 24:0a:c4:00:11:22"
while [ $# -gt 0 ]; do
  case "$1" in
    read-flash|read_flash) size=$3; file=$4; shift 4 ;;
    *) shift ;;
  esac
done
if [ -n "$file" ]; then
  [ "$size" = ALL ] && size=4194304
  head -c $((size)) /dev/zero > "$file"
fi
)sh",
                                     0755));
  const std::string write = "./esptool --port /dev/fake write-flash 0 app.bin";
  auto refused = run("f1", "gc-team", write);
  EXPECT_EQ(refused["exit"], 126);
  EXPECT_TRUE(refused["error"].get<std::string>().starts_with(
      "not run: this command writes the board's flash, and there is no whole-chip backup of this board made in this "
      "folder. Back up the whole chip first"))
      << refused;
  auto backup = run("f2", "gc-team", "./esptool --port /dev/fake read-flash 0 ALL whole-backup.bin");
  EXPECT_EQ(backup["ok"], true) << backup;
  EXPECT_EQ(hxBackupsLoad(host->stateDir).size(), 1u);
  auto wrote = run("f3", "gc-team", write);
  EXPECT_EQ(wrote["ok"], true) << wrote;
}

TEST_F(HxHost, BadCallsGetAnAnswer) {
  grant("c1", folder);
  auto nul = run("b1", "c1", std::string("echo a\0b", 8));
  EXPECT_EQ(nul["error"], "command required");
  auto empty = run("b2", "c1", "");
  EXPECT_EQ(empty["error"], "command required");
  auto huge = run("b3", "c1", "echo " + std::string(1 << 20, 'x'));
  EXPECT_EQ(huge["ok"], false);
  EXPECT_TRUE(huge.contains("error")) << huge.dump().substr(0, 200);
  auto tool = call("b4", "c1", {{"tool", "teleport"}});
  EXPECT_EQ(tool["ok"], false);
  EXPECT_NE(tool["error"].get<std::string>().find("unknown tool"), std::string::npos);
  auto off = run("b5", "not valid!", "true");
  EXPECT_EQ(off["off"], true);
  auto states = [&] {
    EXPECT_TRUE(host->tasks.waitFor(std::chrono::minutes(2)));
    int n = 0;
    for (auto& m : app->msgs()) n += m["t"] == "h.hx.state";
    return n;
  };
  int before = states();
  auto noask = run("b6", "c7", "true");
  EXPECT_EQ(states(), before + 1);  // the app hears the grants again
  EXPECT_EQ(noask["error"],
            "not run: Run commands is off for this chat on this computer. Nothing ran. The person turns it on with the "
            "Run commands switch above the message box; do not ask them to paste commands.");
  auto notObj = [&] {
    handle({{"t", "h.hx.call"}, {"id", "b7"}, {"sid", "c1"}, {"call", "run"}});
    return app->wait([](const json& m) { return m["t"] == "h.hx.done" && m["id"] == "b7"; });
  }();
  ASSERT_TRUE(notObj);
  EXPECT_EQ((*notObj)["result"], (json{{"ok", false}, {"error", "no call"}}));
  handle({{"t", "h.hx.call"},
          {"id", std::string(65, 'i')},
          {"sid", "c1"},
          {"call", {{"tool", "run"}, {"command", "true"}}}});
  // An unreadable line that names a call is answered too.
  host->hxUnreadable("{\"t\":\"h.hx.call\",\"id\":\"b8\",\"call\":{\"tool\":\"run\",\"command\":\"echo \xff\"}}");
  auto bad = app->wait([](const json& m) { return m["t"] == "h.hx.done" && m["id"] == "b8"; });
  ASSERT_TRUE(bad);
  EXPECT_EQ((*bad)["result"]["ok"], false);
  EXPECT_TRUE(host->tasks.waitFor(std::chrono::minutes(2)));
  for (auto& m : app->msgs()) EXPECT_NE(m.value("id", ""), std::string(65, 'i'));
}

TEST_F(HxHost, ManyCallsAtOnceAreAllAnsweredAndStoppable) {
  grant("c1", folder);
  constexpr int kCalls = 200;
  for (int i = 0; i < kCalls; i++)
    handle({{"t", "h.hx.call"},
            {"id", "m" + std::to_string(i)},
            {"sid", "c1"},
            {"call", {{"tool", "run"}, {"command", "sleep 120"}}}});
  // Every run is registered before it is stopped: wait until the host has them all.
  auto& s = hxOf(*host);
  auto end = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    {
      std::lock_guard lk(s.mu);
      if (s.runs.size() == kCalls) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), end);
    std::this_thread::sleep_for(20ms);
  }
  for (int i = 0; i < kCalls; i++) handle({{"t", "h.hx.stop"}, {"id", "m" + std::to_string(i)}});
  for (int i = 0; i < kCalls; i++) {
    std::string id = "m" + std::to_string(i);
    auto d = app->wait([&](const json& m) { return m["t"] == "h.hx.done" && m["id"] == id; }, 60s);
    ASSERT_TRUE(d) << id;
    EXPECT_EQ((*d)["result"]["stopped"], true) << id;
  }
}

// A Stop that comes while the call still waits to start ends it before it runs anything. Calls
// start at once, so which of many a Stop overtakes is luck: the call is taken in two steps here,
// registered as the host registers it on arrival, and started only after its Stop.
TEST_F(HxHost, AStopForACallThatHasNotStartedEndsIt) {
  grant("c1", folder);
  const json call = {
      {"t", "h.hx.call"}, {"id", "q1"}, {"sid", "c1"}, {"call", {{"tool", "run"}, {"command", "echo ran >> ran-q1"}}}};
  auto run = hxRegisterCall(*host, call);
  ASSERT_TRUE(run);
  handle({{"t", "h.hx.stop"}, {"id", "q1"}});
  hxCall(*host, call, run);
  auto d = app->wait([&](const json& m) { return m["t"] == "h.hx.done" && m["id"] == "q1"; }, 60s);
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)["result"]["stopped"], true);
  EXPECT_EQ((*d)["result"]["ok"], false);
  EXPECT_FALSE(fs::exists(folder + "/ran-q1"));
}

TEST_F(HxHost, AGroupChatsFolderBecomesACheckoutOfItsProject) {
  if (plat::getEnv("VXM_TEST_BIN").empty()) GTEST_SKIP() << "VXM_TEST_BIN is not set";
  auto env = vxmtest::TestEnv::create();
  ASSERT_TRUE(env) << env.error().text();
  auto svc = (*env)->startDevService();
  ASSERT_TRUE(svc) << svc.error().text();
  auto made =
      (*svc)->post("/_dev/git/repos", R"({"owner":"dev","name":"proj","public":true,"files":{"README.md":"hi\n"}})");
  ASSERT_TRUE(made && made->status == 200) << (made ? made->body : made.error().text());
  c->server = (*svc)->url();
  fs::create_directories(c->settings.configDir.value());
  ASSERT_FALSE(base::writeFileAtomic(
      c->settings.configDir.value() + "/git-account.json",
      json(
          {{"server", (*svc)->url()}, {"base", (*svc)->url() + "/git"}, {"user", "dev"}, {"email", "dev@vexmoor.test"}})
          .dump()));
  // The grant's sync starts after this; a second sync of the chat's folder within 20 s of that
  // start is skipped, so only a second call that ends within those 20 s surely finds none.
  const auto granted = std::chrono::steady_clock::now();
  handle({{"t", "h.hx.allow"}, {"sid", "gc-team"}, {"on", true}, {"cwd", folder}, {"repo", "dev/proj"}});
  ASSERT_TRUE(app->wait([](const json& m) { return m["t"] == "h.hx.grant" && m["on"] == true; }));
  auto first = call("p1", "gc-team", {{"tool", "run"}, {"command", "cat README.md"}}, {{"repo", "dev/proj"}});
  std::string out = first["output"];
  std::string prefix = "project folder: " + folder + " is now a checkout of dev/proj at ";
  ASSERT_TRUE(out.starts_with(prefix)) << out;
  std::string rest = out.substr(prefix.size());
  ASSERT_GE(rest.size(), 8u);
  EXPECT_EQ(rest.substr(0, 7).find_first_not_of("0123456789abcdef"), std::string::npos) << rest;
  EXPECT_EQ(rest.substr(7), "\nhi\n");
  auto second = call("p2", "gc-team", {{"tool", "run"}, {"command", "cat README.md"}}, {{"repo", "dev/proj"}});
  std::string again = second["output"];
  if (std::chrono::steady_clock::now() - granted < 20s) {
    EXPECT_EQ(again, "hi\n");
  } else {
    // A slow first sync (a loaded machine) lets the 20 s pass: the call may sync once more.
    EXPECT_TRUE(again == "hi\n" || (again.starts_with("project folder: ") && again.ends_with("\nhi\n"))) << again;
  }
}

TEST_F(HxHost, FilesTravelInsideTheCallsAndTheirResults) {
  grant("c1", folder);
  ASSERT_FALSE(base::writeFileAtomic(folder + "/a.txt", "A"));
  auto up = call("w1", "c1", {{"tool", "to_world"}, {"path", "a.txt"}, {"world_path", "/work/a.txt"}});
  ASSERT_EQ(up["ok"], true) << up;
  ASSERT_EQ(up["world_files"].size(), 1u);
  EXPECT_EQ(up["world_files"][0]["b64"], base::encodeBase64("A"));
  EXPECT_EQ(up["sha256"], base::sha256Hex("A"));
  auto down = call("w2", "c1",
                   {{"tool", "from_world"},
                    {"path", "b.txt"},
                    {"world_path", "/work/b.txt"},
                    {"data_b64", base::encodeBase64("B")},
                    {"sha256", base::sha256Hex("B")}});
  ASSERT_EQ(down["ok"], true) << down;
  EXPECT_EQ(down["sha256"], base::sha256Hex("B"));
  EXPECT_EQ(base::readFile(folder + "/b.txt").value_or(""), "B");
  auto missing = call("w3", "c1", {{"tool", "from_world"}, {"path", "c.txt"}, {"world_path", "/work/c.txt"}});
  EXPECT_EQ(missing["ok"], false);
  EXPECT_FALSE(fs::exists(folder + "/c.txt"));
  // The log holds what was done, never the bytes.
  EXPECT_EQ(base::readFile(hxLogPath(host->stateDir))->find(base::encodeBase64("B")), std::string::npos);

  // Credential reads are refused in every desktop chat; a group chat reaches no other device.
  ASSERT_FALSE(base::writeFileAtomic(folder + "/.env", "KEY=1"));
  auto cred = call("w4", "c1", {{"tool", "read"}, {"path", ".env"}});
  EXPECT_EQ(cred["ok"], false) << cred;
  grant("gc-team", folder);
  auto dev = call("w5", "gc-team", {{"tool", "devices"}, {"op", "list"}});
  EXPECT_EQ(dev["error"], "this client cannot reach other devices") << dev;
  ASSERT_FALSE(base::writeFileAtomic(folder + "/pic.png", "PNG"));
  auto att = run("w6", "gc-team", "echo '[attached pic.png]'");
  ASSERT_EQ(att["attached_files"].size(), 1u) << att;
  EXPECT_EQ(att["attached_files"][0]["name"], "pic.png");
  auto own = run("w7", "c1", "echo '[attached pic.png]'");
  EXPECT_FALSE(own.contains("attached_files"));
}

TEST(HxTimeout, IsHeldWithinItsBounds) {
  struct tc {
    int64_t in, want;
  };
  for (auto c : {tc{0, 600}, tc{-5, 600}, tc{30, 120}, tc{7200, 3600}, tc{900, 900}})
    EXPECT_EQ(hxTimeout(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vxm
