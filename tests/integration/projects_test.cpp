// `vxm project find` and `vxm project adopt` over a private home with two Claude sign-ins,
// their transcripts, a live session and a real git checkout; a background worker a session
// started; the copy to the service's git; and `vxm wsl` with the fake launcher.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "harness/agent_home.h"
#include "harness/certs.h"
#include "harness/harness.h"
#include "harness/http_client.h"
#include "plat/proc.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using vxmtest::TestEnv;

std::string folderKey(const std::string& folder) {
  std::string k = folder;
  for (char& ch : k)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '-';
  return k;
}

int64_t nowSec() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

json parsed(const vxmtest::RunResult& r) {
  EXPECT_EQ(r.exit.code, 0) << r.out << r.err;
  auto j = base::jsonParse(r.out);
  EXPECT_TRUE(j) << r.out;
  return j ? *j : json();
}

int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

class ProjectCmd : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = TestEnv::create();
    ASSERT_TRUE(made) << made.error().text();
    env = std::move(*made);
    env->set("PATH", "/usr/bin:/bin");
    env->set("VEXMOOR_NO_WSL", "1");
    home = env->home();
    app = home + "/code/app";
    std::filesystem::create_directories(app);
  }
  // A transcript of the folder in a sign-in's config folder.
  void transcript(const std::string& cfg, const std::string& folder, const std::string& id,
                  const std::vector<std::string>& lines, int64_t mtime) {
    std::string body;
    for (const auto& l : lines) body += l + "\n";
    vxmtest::writeFile(cfg + "/projects/" + folderKey(folder) + "/" + id + ".jsonl", body, mtime);
  }
  void gitCheckout() {
    ASSERT_EQ(sh("git -C '" + app + "' init -q -b main"), 0);
    ASSERT_EQ(sh("git -C '" + app + "' remote add origin https://me:pa55word@git.example/me/app.git"), 0);
    vxmtest::writeFile(app + "/README.md", "app\n");
    ASSERT_EQ(sh("git -C '" + app + "' add README.md"), 0);
    ASSERT_EQ(sh("git -C '" + app + "' -c user.email=a@b.test -c user.name=a commit -q -m one"), 0);
  }
  std::unique_ptr<TestEnv> env;
  std::string home, app;
};

TEST_F(ProjectCmd, FindListsBothSignInsAndAdoptRecordsTheProject) {
  if (plat::lookPath("git").empty()) GTEST_SKIP() << "git is not installed";
  gitCheckout();
  const int64_t t = nowSec() - 600;
  transcript(home + "/.claude", app, "s-default-1",
             {vxmtest::claudeUserLine("fix the login page", app, "2026-01-02T10:00:00Z"),
              vxmtest::claudeReplyLine("Fixed the login page.", "m", "2026-01-02T10:00:05Z"),
              vxmtest::claudeUserLine("now the password=hunter2hunter2 form", app, "2026-01-02T10:01:00Z"),
              vxmtest::claudeReplyLine("Done with the form.", "m", "2026-01-02T10:01:05Z")},
             t);
  transcript(home + "/.claude-accounts/work", app, "s-work-2",
             {vxmtest::claudeUserLine("write the tests", app, "2026-01-02T11:00:00Z")}, t + 60);
  transcript(home + "/.claude", home, "s-home-3", {vxmtest::claudeUserLine("hello", home, "x")}, t - 60);
  // The work session's Claude Code runs now.
  auto live = env->start("sleep", {"300"});
  ASSERT_TRUE(live) << live.error().text();
  const int pid = (*live)->pid();
  vxmtest::writeFile(home + "/.claude-accounts/work/sessions/" + std::to_string(pid) + ".json",
                     json({{"pid", pid}, {"sessionId", "s-work-2"}, {"status", "busy"}}).dump());

  json found = parsed(env->vxm({"project", "find", "--json"}));
  EXPECT_EQ(found["computer"], "this computer");
  ASSERT_EQ(found["projects"].size(), 1u) << found.dump(1);
  const json& p = found["projects"][0];
  EXPECT_EQ(p["name"], "app");
  EXPECT_EQ(p["path"], app);
  EXPECT_EQ(p["running"], 1);
  EXPECT_EQ(p["adopted"], false);
  ASSERT_EQ(p["sessions"].size(), 2u);
  EXPECT_EQ(p["sessions"][0]["account"], "work");
  EXPECT_EQ(p["sessions"][0]["running"], "busy");
  EXPECT_EQ(p["sessions"][0]["pid"], pid);
  EXPECT_EQ(p["sessions"][1]["account"], "default");
  EXPECT_FALSE(p["sessions"][1].contains("first_ask"));
  EXPECT_FALSE(p.contains("branch"));
  // The home folder only with --all; words that match nothing say so.
  EXPECT_EQ(parsed(env->vxm({"project", "find", "--all", "--json"}))["projects"].size(), 2u);
  EXPECT_EQ(parsed(env->vxm({"project", "find", "--json", "--", "--all", "nomatch"}))["projects"].size(), 1u);
  auto none = env->vxm({"project", "find", "nomatch"});
  EXPECT_EQ(none.exit.code, 0);
  EXPECT_EQ(none.out,
            "No Claude Code project on this computer matches \"nomatch\". `vxm project find --all` lists every folder "
            "Claude has worked in here.\n");
  auto text = env->vxm({"project", "find", "app"});
  EXPECT_EQ(text.exit.code, 0) << text.err;
  auto l = vxmtest::lines(text.out);
  ASSERT_EQ(l.size(), 4u) << text.out;
  EXPECT_EQ(l[0], "Claude Code projects on this computer, newest first:");
  EXPECT_EQ(l[1], "  app                    " + app);
  EXPECT_TRUE(base::hasPrefix(l[2], std::string(25, ' ') + "2 session(s) in Claude logins work, default, last "))
      << l[2];
  EXPECT_TRUE(base::hasSuffix(l[2], ", 1 running now")) << l[2];

  // Before adoption the list of other sessions has only the default sign-in's.
  auto others = [&] {
    json o = parsed(env->vxm({"others", "list", "--json"}));
    std::vector<std::string> ids;
    for (const auto& s : o["sessions"]) ids.push_back(s["id"]);
    return ids;
  };
  EXPECT_EQ(std::ranges::count(others(), "s-work-2"), 0);

  json adopted = parsed(env->vxm({"project", "adopt", "~/code/app", "--json"}));
  const json& ap = adopted["project"];
  EXPECT_EQ(adopted["computer"], "this computer");
  EXPECT_TRUE(adopted["done"].is_null());
  EXPECT_EQ(ap["adopted"], true);
  EXPECT_EQ(ap["branch"], "main");
  EXPECT_EQ(ap["origin"], "https://git.example/me/app.git");
  EXPECT_EQ(ap["exists"], true);
  ASSERT_EQ(ap["sessions"].size(), 2u);
  EXPECT_EQ(ap["sessions"][1]["first_ask"], "fix the login page");
  EXPECT_EQ(ap["sessions"][1]["last_ask"], "now the password=<cut> form");
  EXPECT_EQ(ap["sessions"][1]["last_said"], "Done with the form.");
  EXPECT_EQ(ap["sessions"][0]["first_ask"], "write the tests");
  auto record = base::readFile(env->configDir() + "/adopted-projects.json");
  ASSERT_TRUE(record);
  auto rec = base::jsonParse(*record);
  ASSERT_TRUE(rec && rec->is_array() && rec->size() == 1) << *record;
  EXPECT_EQ((*rec)[0]["path"], app);
  EXPECT_EQ((*rec)[0]["name"], "app");
  EXPECT_EQ(std::ranges::count(others(), "s-work-2"), 1);

  // The report for people, with the hints.
  auto report = env->vxm({"project", "adopt", "app", "--no-record"});
  EXPECT_EQ(report.exit.code, 0) << report.err;
  EXPECT_TRUE(
      base::hasPrefix(report.out, "app  " + app + "\n  git main \u00b7 origin https://git.example/me/app.git\n"))
      << report.out;
  EXPECT_NE(report.out.find("RUNNING (busy, process " + std::to_string(pid) + ")"), std::string::npos);
  EXPECT_NE(report.out.find("Resume the newest here: vxm project adopt " + app + " --resume s-default-1\n"),
            std::string::npos)
      << report.out;
  EXPECT_NE(report.out.find("Session s-work-2 runs now in another terminal"), std::string::npos);
  EXPECT_NE(report.out.find("Adopted on this computer: Vexmoor Desktop lists all 2 sessions under app;"),
            std::string::npos);
  EXPECT_EQ(report.out.find("hunter2"), std::string::npos);

  // Resuming the running one is refused; an unknown id names the project.
  auto running = env->vxm({"project", "adopt", "app", "--resume", "s-work"});
  EXPECT_EQ(running.exit.code, 1);
  EXPECT_NE(running.err.find("session s-work-2 runs now in another terminal (process " + std::to_string(pid) + ")"),
            std::string::npos)
      << running.err;
  auto unknown = env->vxm({"project", "adopt", "app", "--resume", "--json"});
  EXPECT_EQ(unknown.exit.code, 1);
  EXPECT_NE(unknown.err.find("no session --json in app"), std::string::npos) << unknown.err;
  // A word the project command does not know shows its short usage.
  auto other = env->vxm({"project", "issues"});
  EXPECT_EQ(other.exit.code, 0) << other.err;
  EXPECT_EQ(std::count(other.out.begin(), other.out.end(), '\n'), 16) << other.out;
  EXPECT_TRUE(other.out.starts_with("Usage:\n  vxm project [view]")) << other.out;
}

TEST_F(ProjectCmd, PicksFoldersAndNamesWithClearErrors) {
  transcript(home + "/.claude", home + "/a/web", "w1", {vxmtest::claudeUserLine("x", home + "/a/web", "x")},
             nowSec() - 10);
  transcript(home + "/.claude", home + "/b/web", "w2", {vxmtest::claudeUserLine("x", home + "/b/web", "x")},
             nowSec() - 20);
  auto two = env->vxm({"project", "adopt", "web"});
  EXPECT_EQ(two.exit.code, 1);
  EXPECT_EQ(two.err, "vxm: 2 projects are called \"web\" here; name one by its folder: " + home + "/a/web | " + home +
                         "/b/web\n");
  auto byPath = env->vxm({"project", "adopt", home + "/b/web/", "--json", "--no-record"});
  EXPECT_EQ(parsed(byPath)["project"]["sessions"][0]["id"], "w2");
  EXPECT_FALSE(std::filesystem::exists(env->configDir() + "/adopted-projects.json"));
  auto noName = env->vxm({"project", "adopt", "nope"});
  EXPECT_EQ(noName.err, "vxm: no Claude Code project called \"nope\" on this computer (vxm project find lists them)\n");
  auto noFolder = env->vxm({"project", "adopt", "./gone"});
  EXPECT_EQ(noFolder.err,
            "vxm: no folder ./gone on this computer, and no Claude Code session ran in one by that path "
            "(vxm project find lists them)\n");
  std::filesystem::create_directories(home + "/plain");
  auto plain = env->vxm({"project", "adopt", home + "/plain"});
  EXPECT_EQ(plain.err, "vxm: " + home +
                           "/plain has no Claude Code sessions on this computer, and no .claude folder "
                           "or CLAUDE.md\n");
  // A folder with only a CLAUDE.md: no sessions, no resume hint; resuming fails for every session.
  vxmtest::writeFile(home + "/my notes/CLAUDE.md", "be brief\n");
  auto notes = env->vxm({"project", "adopt", home + "/my notes"});
  EXPECT_EQ(notes.exit.code, 0) << notes.err;
  EXPECT_NE(notes.out.find("\nClaude sessions (0, newest first):\n"), std::string::npos) << notes.out;
  EXPECT_EQ(notes.out.find("Resume the newest"), std::string::npos);
  auto resume = env->vxm({"project", "adopt", home + "/my notes", "--resume"});
  EXPECT_EQ(resume.err,
            "vxm: every session of my notes runs now in another terminal; Vexmoor Desktop shows them live "
            "(Take over continues one in a tab)\n");
}

TEST_F(ProjectCmd, ABackgroundScriptASessionStartedIsItsWorker) {
  vxmtest::writeFile(home + "/jobs/run.sh", "sleep 300\necho done\n");
  const std::string bg = json({{"type", "assistant"},
                               {"message",
                                {{"content",
                                  {{{"type", "tool_use"},
                                    {"name", "Bash"},
                                    {"input", {{"command", "nohup ~/jobs/run.sh > /dev/null 2>&1 &"}}}}}}}}})
                             .dump();
  transcript(home + "/.claude", app, "feedbeef-1", {vxmtest::claudeUserLine("start the job", app, "x"), bg},
             nowSec() - 30);
  auto job = env->start("bash", {home + "/jobs/run.sh"});
  ASSERT_TRUE(job) << job.error().text();
  const int pid = (*job)->pid();
  json workers;
  for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
    workers = parsed(env->vxm({"project", "adopt", "app", "--json", "--no-record"}))["project"]["workers"];
    if (workers.is_array() && !workers.empty()) break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(workers.size(), 1u) << workers.dump(1);
  EXPECT_EQ(workers[0]["pid"], pid);
  EXPECT_EQ(workers[0]["kind"], "driver");
  EXPECT_EQ(workers[0]["from_session"], "feedbeef-1");
  EXPECT_EQ(workers[0]["command"], "bash " + home + "/jobs/run.sh");
  auto text = env->vxm({"project", "adopt", "app", "--no-record"});
  EXPECT_NE(text.out.find("\nBackground workers its sessions started, running now (1):\n  process " +
                          std::to_string(pid) + " since "),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find(", runs, started by session feedbeef:\n      bash " + home + "/jobs/run.sh\n"),
            std::string::npos)
      << text.out;
}

TEST_F(ProjectCmd, CopyToTheServicesGitLeavesTheOriginAlone) {
  if (plat::lookPath("git").empty()) GTEST_SKIP() << "git is not installed";
  gitCheckout();
  // A pre-push hook that would refuse: the copy never runs it.
  vxmtest::fakeProgram(app + "/.git/hooks", "pre-push", "echo hook ran >&2; exit 1");
  transcript(home + "/.claude", app, "c1", {vxmtest::claudeUserLine("x", app, "x")}, nowSec() - 30);
  const std::string certDir = vxmtest::makeCert(*env, "cert");
  ASSERT_FALSE(certDir.empty());
  const std::string cert = certDir + "/cert.pem", state = env->root() + "/svc";
  auto svc = env->start(vxmtest::binPath("vxm-devservice"),
                        {"--listen", "127.0.0.1:0", "--https-listen", "127.0.0.1:0", "--tls-cert", cert, "--tls-key",
                         certDir + "/key.pem", "--auto-approve", "--state", state});
  ASSERT_TRUE(svc) << svc.error().text();
  ASSERT_TRUE((*svc)->waitOut("listening https://", 60s)) << (*svc)->err();
  std::string out = (*svc)->out();
  const size_t https = out.find("listening https://") + 10;
  for (auto until = std::chrono::steady_clock::now() + 60s;
       out.find('\n', https) == std::string::npos && std::chrono::steady_clock::now() < until; out = (*svc)->out())
    std::this_thread::sleep_for(20ms);
  ASSERT_NE(out.find('\n', https), std::string::npos) << out;
  env->set("VEXMOOR_URL", out.substr(https, out.find('\n', https) - https));
  // The one root the person named: the sign-in and git's push over HTTPS both trust it.
  env->set("SSL_CERT_FILE", cert);
  env->set("VXM_NO_GIT_SETUP", "1");
  auto login = env->vxm({"login", "--device"});
  ASSERT_EQ(login.exit.code, 0) << login.out << login.err;

  auto bad = env->vxm({"project", "adopt", "app", "--cloud", "--repo", ".bad"});
  EXPECT_EQ(bad.exit.code, 1);
  EXPECT_EQ(bad.err, "vxm: repository name \".bad\": letters, digits, dot, dash, underscore\n");

  auto copied = env->vxm({"project", "adopt", "app", "--cloud", "--repo", "demo", "--no-record"}, {}, 60s);
  ASSERT_EQ(copied.exit.code, 0) << copied.out << copied.err;
  EXPECT_NE(copied.out.find("Copied app (branch main) to your Vexmoor git as vxm:demo ("), std::string::npos)
      << copied.out;
  EXPECT_NE(copied.out.find("/dev/demo). Its origin was not touched. A cloud chat can work on it: ask Vexmoor to "
                            "clone vxm:demo.\n"),
            std::string::npos)
      << copied.out;
  EXPECT_EQ(copied.out.find("hook ran"), std::string::npos);
  auto local = env->run("git", {"-C", app, "rev-parse", "HEAD"});
  auto remote = env->run("git", {"--git-dir", state + "/git/dev/demo.git", "rev-parse", "refs/heads/main"});
  EXPECT_EQ(remote.exit.code, 0) << remote.err;
  EXPECT_EQ(remote.out, local.out);
  auto origin = env->run("git", {"-C", app, "remote", "get-url", "origin"});
  EXPECT_EQ(origin.out, "https://me:pa55word@git.example/me/app.git\n");
  auto record = base::jsonParse(*base::readFile(env->configDir() + "/adopted-projects.json"));
  ASSERT_TRUE(record && record->size() == 1);
  EXPECT_EQ((*record)[0]["cloud"], "vxm:demo");
  // Adopting again keeps the copy's name.
  ASSERT_EQ(env->vxm({"project", "adopt", "app"}).exit.code, 0);
  EXPECT_EQ((*base::jsonParse(*base::readFile(env->configDir() + "/adopted-projects.json")))[0]["cloud"], "vxm:demo");
  // A detached checkout is refused before the name is looked at.
  ASSERT_EQ(sh("git -C '" + app + "' checkout -q --detach"), 0);
  auto detached = env->vxm({"project", "adopt", "app", "--cloud", "--repo", ".bad"});
  EXPECT_NE(detached.err.find(app + " is not a git repository on a branch; `vxm git save " + app + " --repo .bad`"),
            std::string::npos)
      << detached.err;
}

TEST_F(ProjectCmd, CopyToAPlainServicesGitWithTheLoginsOwnFolderAsGitSaveDoes) {
  if (plat::lookPath("git").empty()) GTEST_SKIP() << "git is not installed";
  gitCheckout();
  transcript(home + "/.claude", app, "c1", {vxmtest::claudeUserLine("x", app, "x")}, nowSec() - 30);
  const std::string state = env->root() + "/svc";
  auto svc =
      env->start(vxmtest::binPath("vxm-devservice"), {"--listen", "127.0.0.1:0", "--auto-approve", "--state", state});
  ASSERT_TRUE(svc) << svc.error().text();
  ASSERT_TRUE((*svc)->waitOut("\n", 60s)) << (*svc)->err();
  const std::string first = (*svc)->out().substr(0, (*svc)->out().find('\n'));
  env->set("VEXMOOR_URL", first.substr(first.find("http://")));
  // The login has a folder of its own and its sign-in sets git up there, as a person's does.
  env->set("VEXMOOR_CONFIG_DIR", env->root() + "/login");
  auto login = env->vxm({"login", "--device"});
  ASSERT_EQ(login.exit.code, 0) << login.out << login.err;
  ASSERT_NE(login.out.find("for this login only"), std::string::npos) << login.out;

  auto copied = env->vxm({"project", "adopt", "app", "--cloud", "--repo", "demo", "--no-record"}, {}, 60s);
  ASSERT_EQ(copied.exit.code, 0) << copied.out << copied.err;
  auto local = env->run("git", {"-C", app, "rev-parse", "HEAD"});
  auto remote = env->run("git", {"--git-dir", state + "/git/dev/demo.git", "rev-parse", "refs/heads/main"});
  EXPECT_EQ(remote.out, local.out) << remote.err;
  // `vxm git save` of another folder reaches the same git the same way.
  vxmtest::writeFile(home + "/notes/a.txt", "a\n");
  auto saved = env->vxm({"git", "save", home + "/notes", "--repo", "notes"}, {}, 60s);
  EXPECT_EQ(saved.exit.code, 0) << saved.out << saved.err;
  (*svc)->signal(15);
  (void)(*svc)->wait(20s);
}

TEST_F(ProjectCmd, WslListsAndInstallsTheCopiesInsideDistributions) {
  env->unset("VEXMOOR_NO_WSL");
  const std::string wslRoot = env->root() + "/wsl";
  const std::string ubuntu = vxmtest::wslDistro(wslRoot, "Ubuntu");
  env->set("VEXMOOR_WSL_ROOT", wslRoot);
  env->set("VEXMOOR_WSL_EXE", vxmtest::fakeWslLauncher(env->root() + "/win"));
  vxmtest::fakeProgram(ubuntu + "/.local/bin", "vxm", "echo 'vxm 0.0.1'");
  vxmtest::fakeProgram(ubuntu + "/.local/bin", "claude", "echo 1.0");
  auto svc = env->startDevService();
  ASSERT_TRUE(svc) << svc.error().text();

  json ls = parsed(env->vxm({"wsl", "ls", "--json"}));
  ASSERT_EQ(ls["distros"].size(), 1u) << ls.dump();
  EXPECT_EQ(ls["distros"][0],
            json({{"distro", "Ubuntu"}, {"path", "/home/me/.local/bin/vxm"}, {"version", "0.0.1"}, {"claude", true}}));
  ASSERT_TRUE(ls["windows"].is_string());
  const std::string build = ls["windows"];
  auto lsText = env->vxm({"wsl", "list"});
  EXPECT_EQ(lsText.out,
            "Ubuntu       vxm 0.0.1 at /home/me/.local/bin/vxm (this vxm is " + build + "; vxm update there)\n");

  // The installer comes from the service and runs there; its prefix is a folder of the distribution.
  const std::string prefix = ubuntu + "/opt/vxm";
  env->set("VXM_INSTALL_PREFIX", prefix);
  auto installed = env->vxm({"wsl", "install", "ubuntu", "--no-login"}, {}, 60s);
  EXPECT_EQ(installed.exit.code, 0) << installed.out << installed.err;
  EXPECT_NE(installed.out.find("Installing vxm in WSL Ubuntu from " + (*svc)->url() + "/install.sh ...\n"),
            std::string::npos)
      << installed.out;
  EXPECT_NE(installed.out.find("installed vxm 0.0.1 in " + prefix + "/bin\n"), std::string::npos) << installed.out;
  EXPECT_EQ(installed.out.find("vxm is ready"), std::string::npos) << installed.out;
  EXPECT_TRUE(base::hasSuffix(installed.out, "Next, in WSL Ubuntu: vxm login\n")) << installed.out;
  EXPECT_TRUE(std::filesystem::exists(prefix + "/bin/vxm"));

  // A script the service does not have is never run.
  std::filesystem::remove_all(prefix);
  env->set("VEXMOOR_URL", (*svc)->url() + "/nothing");
  auto missing = env->vxm({"wsl", "install", "--no-login"}, {}, 60s);
  EXPECT_EQ(missing.exit.code, 1);
  EXPECT_NE(missing.err.find("vxm: the installer in WSL Ubuntu failed: "), std::string::npos) << missing.err;
  EXPECT_FALSE(std::filesystem::exists(prefix));
  auto stopped = env->vxm({"wsl", "install", "Arch"});
  EXPECT_EQ(stopped.err, "vxm: WSL Arch is not running (running: Ubuntu)\n");

  auto login = env->vxm({"wsl", "login"});
  EXPECT_EQ(login.exit.code, 1);
  EXPECT_TRUE(base::hasPrefix(login.err, "vxm: unknown: vxm wsl login\nvxm wsl: vxm inside WSL, from Windows\n"))
      << login.err;
}

}  // namespace
