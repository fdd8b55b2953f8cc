// The project finder and its details over a private home: keys and host paths, the work
// folder of a transcript, asks and replies, git state from real repositories, display lines
// that cut secrets, script runners and process listings, and the record of adopted projects.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "agents/projects.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "harness/agent_home.h"
#include "harness/home_world.h"
#include "internal.h"
#include "plat/fs.h"
#include "plat/proc.h"

namespace vxm {
namespace {

using vxmtest::claudeReplyLine;
using vxmtest::claudeUserLine;
using vxmtest::writeFile;

class Projects : public vxmtest::HomeWorld {
 protected:
  Projects()
      : HomeWorld("vxm-projects-", {"VEXMOOR_WSL_ROOT", "VEXMOOR_NO_WSL", "VEXMOOR_CONFIG_DIR", "CLAUDE_CONFIG_DIR"}) {}
  void SetUp() override {
    HomeWorld::SetUp();
    home = root + "/home";
    plat::setEnv("VEXMOOR_CONFIG_DIR", root + "/config");
    plat::setEnv("VEXMOOR_WSL_ROOT", root + "/wsl");
    savedHomes = wslHomesSource;
    savedPs = cpPsFn;
    wslHomesSource = [] { return std::vector<wslHome>{}; };
  }
  void TearDown() override {
    wslHomesSource = savedHomes;
    cpPsFn = savedPs;
    HomeWorld::TearDown();
  }
  // A transcript in a login's folder: its lines, its modification time.
  std::string transcript(const std::string& cfg, const std::string& key, const std::string& id,
                         const std::vector<std::string>& lines, int64_t mtime) {
    std::string body;
    for (const auto& l : lines) body += l + "\n";
    std::string path = cfg + "/projects/" + key + "/" + id + ".jsonl";
    writeFile(path, body, mtime);
    return path;
  }
  static int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }
  static int git(const std::string& dir, const std::string& args) {
    return std::system(("git -C '" + dir + "' " + args + " >/dev/null 2>&1").c_str());
  }
  std::string home;
  std::function<std::vector<wslHome>()> savedHomes;
  std::function<std::vector<cpProc>(const std::string&)> savedPs;
};

TEST(ProjectPaths, KeysBasesAndHostPaths) {
  struct row {
    std::string in, key;
  };
  for (const row& r : std::vector<row>{{"/home/me/app/", "/home/me/app"},
                                       {"/home/me//app/./x/../", "/home/me/app"},
                                       {R"(C:\Src\App\)", "C:/Src/App"},
                                       {"c:/src/app", "c:/src/app"},
                                       {"/", "/"},
                                       {"", ""}})
    EXPECT_EQ(cpKey(r.in), r.key) << r.in;
  EXPECT_EQ(cpBase(R"(C:\src\app\)"), "app");
  EXPECT_EQ(cpBase("/home/me/app//"), "app");
  EXPECT_EQ(cpBase("app"), "app");

  cpSrc here{"/h/.claude", "/h/.claude", "", "default", {}};
  EXPECT_EQ(cpHostPath("/mnt/c/src/app", here), "/mnt/c/src/app");
  cpSrc deb{R"(\\wsl.localhost\Deb\home\me\.claude)",
            "/home/me/.claude",
            "Deb",
            "default",
            {"Deb", R"(\\wsl.localhost\Deb\home\me)", "/home/me"}};
  plat::unsetEnv("VEXMOOR_WSL_ROOT");
  // Without a place for the distribution's files here the network path stands.
  EXPECT_EQ(cpHostPath("/home/me/app", deb), R"(\\wsl.localhost\Deb\home\me\app)");
  EXPECT_EQ(cpHostPath("/mnt/d", deb), R"(\\wsl.localhost\Deb\mnt\d)");
  EXPECT_EQ(cpHostPath("", deb), "");
}

TEST(ProjectText, DisplayLinesCutSecretsAndLength) {
  struct row {
    std::string in;
    size_t n;
    std::string want;
  };
  const std::string long241(241, 'a');
  for (const row& r : std::vector<row>{
           {"  two\t\nlines  ", 240, "two lines"},
           {long241, 240, std::string(239, 'a') + "\u2026"},
           {std::string(240, 'b'), 240, std::string(240, 'b')},
           {"the password: hunter22 stays out", 240, "the password: <cut> stays out"},
           {"the password: five5 stays", 240, "the password: five5 stays"},
           {"API_KEY=abcdefgh and Api-Key: 'zzzzzzzz'", 240, "API_KEY=<cut> and Api-Key: '<cut>'"},
           {"token=\"0123456789\"", 240, "token=\"<cut>\""},
           {"use sk-ant-api03-abcdefghij now", 240, "use <cut> now"},
           {"push with ghp_ABCDEFGH12345678 please", 240, "push with <cut> please"},
           {"gho_short1 stays", 240, "gho_short1 stays"},
           {"\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\u2026"},
       })
    EXPECT_EQ(cpLine(r.in, r.n), r.want) << r.in;
}

TEST(ProjectText, CredentialsLeaveOrigins) {
  struct row {
    std::string in, want;
  };
  for (const row& r : std::vector<row>{{"https://me:s3cret@git.example/me/app.git", "https://git.example/me/app.git"},
                                       {"https://tok@host", "https://host"},
                                       {"https://host/a@b", "https://host/a@b"},
                                       {"git@github.example:me/app.git", "git@github.example:me/app.git"},
                                       {"ssh://git@host:22/x", "ssh://host:22/x"}})
    EXPECT_EQ(cpCutCreds(r.in), r.want) << r.in;
}

TEST(ProjectText, AsksAndLastReply) {
  auto user = [](const std::string& t) { return claudeUserLine(t, "/w", "2026-01-02T10:00:00Z"); };
  auto said = [](const std::string& t) { return claudeReplyLine(t, "m", "2026-01-02T10:00:01Z"); };
  std::vector<std::string> lines = {
      user("<command-name>/clear</command-name>"),
      user("Caveat: the messages below"),
      user("mend the fence"),
      said("Fenced."),
      R"({"type":"user","message":{"content":[{"type":"tool_result","content":"x"}]}})",
      R"({"type":"user","isMeta":true,"message":{"content":"meta talk"}})",
      user("now paint it password=abcdefgh"),
      said("Painted, with   two coats."),
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Bash","input":{"command":"ls"}}]}})"};
  cpAskSet a = cpAsksOf(lines, {});
  EXPECT_EQ(a.first, "mend the fence");
  EXPECT_EQ(a.last, "now paint it password=<cut>");
  EXPECT_EQ(a.said, "Painted, with two coats.");
  // One ask only: the last ask is left empty.
  a = cpAsksOf({user("only this"), said("done")}, {});
  EXPECT_EQ(a.first, "only this");
  EXPECT_EQ(a.last, "");
  EXPECT_EQ(a.said, "done");
  // Lines that are no JSON, binary heads and empty lists give nothing.
  a = cpAsksOf({"\x01\x02\xff\"type\":\"user\"", "{not json"}, {});
  EXPECT_EQ(a.first + a.last + a.said, "");
}

TEST(ProjectText, WorkFolderOfATranscript) {
  EXPECT_EQ(cpCwdOf({R"({"type":"summary"})", R"({"cwd":""})", R"({"cwd":7})", R"(x "cwd" y)",
                     R"({"type":"user","cwd":"/home/me/app"})"},
                    {}),
            "/home/me/app");
  EXPECT_EQ(cpCwdOf({R"({"type":"summary"})"}, {R"({"cwd":"/tail"})"}), "/tail");
  EXPECT_EQ(cpCwdOf({"[1,2]", R"("cwd")"}, {}), "");
}

TEST(ProjectWorkers, ScriptRunnersAndClaudeLines) {
  EXPECT_EQ(cpScripts("nohup ~/jobs/run.sh > /tmp/log 2>&1 &"), (std::vector<std::string>{"jobs/run.sh"}));
  EXPECT_EQ(cpScripts("setsid $HOME/bin/w.py & disown"), (std::vector<std::string>{"bin/w.py"}));
  EXPECT_EQ(cpScripts("nohup ./run.sh &"), (std::vector<std::string>{"/run.sh"}));
  EXPECT_EQ(cpScripts("nohup make &"), (std::vector<std::string>{}));
  struct row {
    std::string args, script, want;
  };
  for (const row& r : std::vector<row>{
           {"/bin/bash -x /home/me/jobs/run.sh", "jobs/run.sh", "driver"},
           {"/home/me/jobs/run.sh", "jobs/run.sh", "driver"},
           {"env A=1 /home/me/jobs/run.sh", "jobs/run.sh", "driver"},
           {"python3 -u /home/me/jobs/run.sh", "jobs/run.sh", "driver"},
           {"vim /home/me/jobs/run.sh", "jobs/run.sh", ""},
           {"bash -c while kill -0 42; do sleep 1; done; ~/jobs/run.sh", "jobs/run.sh", "queued"},
           {"bash -c source shell-snapshots/x; kill -0 42; ~/jobs/run.sh", "jobs/run.sh", ""},
           {"bash /x/run.sh", "/run.sh", ""},
           {"bash /run.sh", "/run.sh", "driver"},
           {"claude -p run jobs/run.sh", "jobs/run.sh", ""},
           {"", "jobs/run.sh", ""},
       })
    EXPECT_EQ(cpRunsScript(r.args, r.script), r.want) << r.args;
  EXPECT_EQ(cpClaudePrompt("/usr/bin/claude -p fix the   tests"), "fix the tests");
  EXPECT_EQ(cpClaudePrompt("node /opt/claude/cli.js --print hello"), "hello");
  EXPECT_EQ(cpClaudePrompt("claude"), "(interactive)");
  EXPECT_EQ(cpClaudePrompt("bash run.sh"), "");
}

TEST(ProjectWorkers, ElapsedTimesAndProcessLines) {
  struct row {
    std::string in;
    int64_t want;
  };
  for (const row& r : std::vector<row>{{"1-02:03:04", 93784},
                                       {"05:07", 307},
                                       {"7", 7},
                                       {"x:10", 10},
                                       {"", 0},
                                       {"2-", 172800},
                                       {"::", 0},
                                       // more fields than ps writes, each as long as allowed: no time, and no overflow
                                       {"999999999999:999999999999:999999999999:999999999999", 0}})
    EXPECT_EQ(cpEtime(r.in), r.want) << r.in;
  auto procs = cpPsParse(
      "  10     1 01:00 /bin/bash /home/me/jobs/run.sh\n"
      "short line\n"
      "x 1 00:01 a b\n"
      "  11    10 00:30 sleep   99\n"
      "99999999999999999999 1 00:01 big\n",
      1000);
  ASSERT_EQ(procs.size(), 2u);
  EXPECT_EQ(procs[0].Pid, 10);
  EXPECT_EQ(procs[0].Since, 940);
  EXPECT_EQ(procs[0].Args, "/bin/bash /home/me/jobs/run.sh");
  EXPECT_EQ(procs[1].Ppid, 10);
  EXPECT_EQ(procs[1].Args, "sleep 99");
}

TEST_F(Projects, WorkersOfRecentSessionsWithTheirClaudeChildren) {
  const std::string bg =
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Bash","input":{"command":"nohup ~/jobs/run.sh > log 2>&1 &"}}]}})";
  cpProject p;
  cpSession fresh, old;
  fresh.ID = "aaaaaaaa-1";
  fresh.Last = now();
  fresh.path = transcript(home + "/.claude", "-w", fresh.ID, {bg}, 0);
  old.ID = "bbbbbbbb-2";
  old.Last = now() - 8 * 86400;
  old.path = transcript(
      home + "/.claude", "-w", old.ID,
      {R"({"type":"assistant","message":{"content":[{"type":"tool_use","input":{"command":"nohup ~/old.sh &"}}]}})"},
      0);
  p.Sessions = {fresh, old};
  int listed = 0;
  cpPsFn = [&](const std::string& distro) {
    listed++;
    EXPECT_EQ(distro, "");
    return std::vector<cpProc>{{20, 1, 500, "/bin/bash /home/me/jobs/run.sh"},
                               {21, 20, 510, "bash /home/me/jobs/run.sh"},
                               {22, 20, 520, "sleep 5"},
                               {23, 22, 530, "claude -p tidy the logs"},
                               {24, 1, 400, "bash -c while kill -0 20; do sleep 1; done; ~/jobs/run.sh"},
                               {25, 1, 300, "/home/me/old.sh"}};
  };
  auto w = cpWorkers(p);
  EXPECT_EQ(listed, 1);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].Pid, 24);
  EXPECT_EQ(w[0].Kind, "queued");
  EXPECT_EQ(w[1].Pid, 20);
  EXPECT_EQ(w[1].Kind, "driver");
  EXPECT_EQ(w[1].From, "aaaaaaaa-1");
  ASSERT_EQ(w[1].Claude.size(), 1u);
  EXPECT_EQ(w[1].Claude[0].Pid, 23);
  EXPECT_EQ(w[1].Claude[0].Prompt, "tidy the logs");
  // Sessions older than a week name no scripts.
  p.Sessions = {old};
  EXPECT_TRUE(cpWorkers(p).empty());
}

TEST_F(Projects, GitStateOfRealRepositories) {
  if (plat::lookPath("git").empty()) GTEST_SKIP() << "git is not installed";
  const std::string repo = root + "/app";
  std::filesystem::create_directories(repo);
  ASSERT_EQ(git(repo, "init -q -b main"), 0);
  ASSERT_EQ(git(repo, "remote add origin https://me:pa55word@git.example/me/app.git"), 0);
  ASSERT_EQ(git(repo, "-c user.email=a@b -c user.name=a commit -q --allow-empty -m one"), 0);
  EXPECT_EQ(cpGit(repo), (std::pair<std::string, std::string>{"main", "https://git.example/me/app.git"}));

  // A linked work tree reads its own HEAD and the main repository's settings.
  const std::string tree = root + "/tree";
  ASSERT_EQ(git(repo, "worktree add -q -b side '" + tree + "'"), 0);
  EXPECT_EQ(cpGit(tree), (std::pair<std::string, std::string>{"side", "https://git.example/me/app.git"}));

  ASSERT_EQ(git(repo, "checkout -q --detach"), 0);
  auto [branch, origin] = cpGit(repo);
  EXPECT_TRUE(base::hasPrefix(branch, "detached at ")) << branch;
  EXPECT_EQ(branch.size(), 20u);

  // Junk: a HEAD too short, a ".git" file naming nothing, a huge settings file.
  const std::string junk = root + "/junk";
  writeFile(junk + "/.git/HEAD", "xyz\n");
  std::string cfg;
  for (int i = 0; i < 10000; i++) cfg += "[remote \"r" + std::to_string(i) + "\"]\n\turl = x\n";
  cfg += "[remote \"origin\"]\n\turl = first\n\turl = last\n[remote \"origin2\"]\n\turl = not this\n";
  writeFile(junk + "/.git/config", cfg);
  EXPECT_EQ(cpGit(junk), (std::pair<std::string, std::string>{"", "last"}));
  writeFile(root + "/pointer/.git", "gitdir: /nowhere/at/all\n");
  EXPECT_EQ(cpGit(root + "/pointer"), (std::pair<std::string, std::string>{}));
  EXPECT_EQ(cpGit(root + "/nothing"), (std::pair<std::string, std::string>{}));
}

TEST_F(Projects, ScanGroupsLoginsMarksLiveSessionsAndSkipsFoldersWithoutAWorkFolder) {
  const std::string app = home + "/code/app";
  std::filesystem::create_directories(app);
  const int64_t t = now() - 3600;
  const std::string key = cpFolderName(app);
  transcript(home + "/.claude", key, "s-default", {claudeUserLine("fix it", app, "2026-01-02T10:00:00Z")}, t);
  transcript(home + "/.claude-accounts/work", key, "s-work", {claudeUserLine("and this", app, "x")}, t + 10);
  writeFile(home + "/.claude/projects/" + key + "/empty.jsonl", "");
  // A folder whose four newest transcripts name no work folder is left out, whatever older ones say.
  for (int i = 0; i < 4; i++)
    transcript(home + "/.claude", "-nocwd", "n" + std::to_string(i), {R"({"type":"summary"})"}, t - i);
  transcript(home + "/.claude", "-nocwd", "old", {claudeUserLine("x", "/somewhere", "x")}, t - 100);
  transcript(home + "/.claude", "-home", "h1", {claudeUserLine("hi", home, "x")}, t - 50);
  // A live session: its process file names a running process.
  int self = plat::currentPid();
  writeFile(home + "/.claude-accounts/work/sessions/" + std::to_string(self) + ".json",
            nlohmann::json({{"pid", self}, {"sessionId", "s-work"}, {"status", "starting"}}).dump());

  auto all = cpScan();
  ASSERT_EQ(all.size(), 2u);
  const cpProject& p = all[0];
  EXPECT_EQ(p.Name, "app");
  EXPECT_EQ(p.Path, app);
  EXPECT_EQ(p.PathIn, "");
  EXPECT_EQ(p.Running, 1);
  EXPECT_EQ(p.Last, t + 10);
  ASSERT_EQ(p.Sessions.size(), 2u);
  EXPECT_EQ(p.Sessions[0].ID, "s-work");
  EXPECT_EQ(p.Sessions[0].Account, "work");
  EXPECT_EQ(p.Sessions[0].Running, "running");
  EXPECT_EQ(p.Sessions[0].Pid, self);
  EXPECT_EQ(p.Sessions[1].Account, "default");
  EXPECT_EQ(p.Sessions[1].ConfigDir, home + "/.claude");
  EXPECT_FALSE(cpHome(p));
  EXPECT_EQ(all[1].Path, home);
  EXPECT_TRUE(cpHome(all[1]));
  EXPECT_EQ(cpAccounts(p), "Claude logins work, default");
}

TEST_F(Projects, ScratchAndHomeFolders) {
  struct row {
    std::string cwd;
    bool running;
    bool want;
  };
  wslHomesSource = [] { return std::vector<wslHome>{{"Deb", R"(\\wsl.localhost\Deb\home\me)", "/home/me"}}; };
  for (const row& r : std::vector<row>{{"/home/me", true, true},
                                       {"/root", false, true},
                                       {"/Users/ann", false, true},
                                       {R"(D:\Users\ann)", false, true},
                                       {"/tmp/x", true, true},
                                       {"/", false, true},
                                       {"", false, true},
                                       {plat::tempDir() + "/run1", false, true},
                                       {home, false, true},
                                       {home + "/code/app", false, false},
                                       {"/home/me/app", true, false},
                                       {"/srv/app", false, false}}) {
    cpProject p;
    p.cwd = p.Path = r.cwd;
    if (!r.running) wslHomesSource = [] { return std::vector<wslHome>{}; };
    EXPECT_EQ(cpHome(p), r.want) << r.cwd;
    wslHomesSource = [] { return std::vector<wslHome>{{"Deb", R"(\\wsl.localhost\Deb\home\me)", "/home/me"}}; };
  }
}

TEST_F(Projects, AWslSessionGivesALocalPathAndItsLinuxFolder) {
  const std::string deb = vxmtest::wslDistro(root + "/wsl", "Deb");
  wslHomesSource = [] { return std::vector<wslHome>{{"Deb", R"(\\wsl.localhost\Deb\home\me)", "/home/me"}}; };
  transcript(deb + "/.claude-accounts/work", "-home-me-app", "w1", {claudeUserLine("x", "/home/me/app", "x")},
             now() - 60);
  auto all = cpScan();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Path, root + "/wsl/Deb/home/me/app");
  EXPECT_EQ(all[0].PathIn, "/home/me/app");
  EXPECT_EQ(all[0].Distro, "Deb");
  ASSERT_EQ(all[0].Sessions.size(), 1u);
  EXPECT_EQ(all[0].Sessions[0].Where, "WSL Deb");
  EXPECT_EQ(all[0].Sessions[0].ConfigDir, "/home/me/.claude-accounts/work");
  // A project adopted with its Linux folder has that folder's name; a distribution's default
  // login leaves the config folder to Claude Code there.
  ASSERT_FALSE(saveAdopted("app", all[0].Path, all[0].PathIn, "Deb", 1, ""));
  EXPECT_EQ(adoptedKeys(), (std::set<std::string>{"-home-me-app"}));
  transcript(deb + "/.claude", "-home-me-app", "d1", {claudeUserLine("x", "/home/me/app", "x")}, now() - 30);
  sessionPlace inDefault = adoptedLocate("d1"), inWork = adoptedLocate("w1");
  EXPECT_TRUE(inDefault.found);
  EXPECT_EQ(inDefault.distro, "Deb");
  EXPECT_EQ(inDefault.cfg, "");
  EXPECT_EQ(inWork.cfg, "/home/me/.claude-accounts/work");
  EXPECT_EQ(inWork.cwd, "/home/me/app");
  EXPECT_FALSE(adoptedLocate("nope").found);
}

TEST_F(Projects, TheRecordReplacesByKeyKeepsTheCopyAndSetsAsideWhatItCannotRead) {
  ASSERT_FALSE(saveAdopted("app", "/src/app/", "", "", 10, "vxm:app"));
  ASSERT_FALSE(saveAdopted("web", "/src/web", "", "", 11, ""));
  ASSERT_FALSE(saveAdopted("app", "/src//app", "", "", 12, ""));
  auto list = loadAdopted();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Name, "web");
  EXPECT_EQ(list[1].Path, "/src//app");
  EXPECT_EQ(list[1].At, 12);
  EXPECT_EQ(list[1].Cloud, "vxm:app");
  auto mode = std::filesystem::status(adoptedPath()).permissions();
  EXPECT_EQ(mode & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto raw = base::readFile(adoptedPath());
  ASSERT_TRUE(raw);
  EXPECT_NE(raw->find("\n  {\n    \"name\": \"web\""), std::string::npos) << *raw;

  for (std::string bad : {R"({"name":"x"})", R"([1, {"path": 5}])", "not json"}) {
    writeFile(adoptedPath(), bad);
    EXPECT_TRUE(loadAdopted().empty()) << bad;
    ASSERT_FALSE(saveAdopted("n", "/n", "", "", 1, ""));
    EXPECT_EQ(loadAdopted().size(), 1u);
    int aside = 0;
    for (const auto& e : std::filesystem::directory_iterator(root + "/config")) {
      if (e.path().filename().string().find("adopted-projects.json.bad-") != 0) continue;
      aside++;
      EXPECT_EQ(*base::readFile(e.path().string()), bad);
      std::filesystem::remove(e.path());
    }
    EXPECT_EQ(aside, 1) << bad;
  }
  EXPECT_EQ(cpFolderName("/home/me/my app.v2"), "-home-me-my-app-v2");
  EXPECT_EQ(cpFolderName(R"(C:\src\app)"), "C--src-app");
}

TEST(ProjectMerge, AddsTheNewestAdoptedSessionsOnce) {
  std::vector<otherSession> rows(1);
  rows[0].ID = "dup";
  rows[0].Provider = "claude";
  std::vector<adoptedSess> adopted;
  for (int i = 0; i < 350; i++) {
    adoptedSess a;
    a.s.ID = "s" + std::to_string(i);
    a.s.Provider = "claude";
    a.s.Last = i;
    adopted.push_back(a);
  }
  adopted[349].s.ID = "dup";
  adopted[348].s.ID = adopted[347].s.ID;
  adoptedMergeFrom(rows, adopted);
  // 300 considered (349 down to 50): "dup" is listed already and one id came twice.
  ASSERT_EQ(rows.size(), 1u + 298u);
  EXPECT_EQ(rows[1].ID, "s347");
  EXPECT_EQ(rows[1].Last, 348);
  EXPECT_EQ(rows.back().ID, "s50");
}

TEST(ProjectWsl, InstallScriptAndLoginAddresses) {
  std::string s = wslInstallScript("https://vexmoor.example");
  EXPECT_NE(s.find("--proto =https --proto-redir =https"), std::string::npos) << s;
  EXPECT_NE(s.find("-o \"$t\" https://vexmoor.example/install.sh ||"), std::string::npos) << s;
  EXPECT_NE(s.find("|| exit $?\nVXM_INSTALL_NO_READY=1 sh \"$t\""), std::string::npos) << s;
  EXPECT_NE(wslInstallScript("http://127.0.0.1:8080").find("--proto =http,https"), std::string::npos);
  EXPECT_NE(wslInstallScript("http://evil.example").find("--proto =https "), std::string::npos);
  EXPECT_NE(wslInstallScript("http://x/'; rm -rf ~; '").find(R"('http://x/'\''; rm -rf ~; '\''/install.sh')"),
            std::string::npos);

  const std::string svc = "https://vexmoor.example";
  EXPECT_EQ(wslLoginAddress("open https://vexmoor.example/device?code=AB and go", svc),
            "https://vexmoor.example/device?code=AB");
  EXPECT_EQ(wslLoginAddress("open https://VEXMOOR.example:443/d", svc), "https://VEXMOOR.example:443/d");
  EXPECT_EQ(wslLoginAddress("open https://evil.example/vexmoor.example", svc), "");
  EXPECT_EQ(wslLoginAddress("open https://vexmoor.example@evil.example/", svc), "");
  EXPECT_EQ(wslLoginAddress("javascript:alert(1)", svc), "");
  EXPECT_EQ(wslLoginAddress("no address", svc), "");
}

}  // namespace
}  // namespace vxm
