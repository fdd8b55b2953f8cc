// The service's git from this computer, with real git against the devservice's git over HTTPS
// (a certificate made by openssl for the test): two people, alice and bob, each signed in with a
// config folder of their own. Setup at sign-in, saving a folder, the settings for a shell,
// bringing a folder into bob's project over git and by upload, attaching a repository to a
// project, the desk host's refresh, and the credential relay of a chat command.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "desk_fixture.h"
#include "harness/certs.h"
#include "harness/harness.h"
#include "harness/http_client.h"
#include "plat/fs.h"
#include "plat/proc.h"

#include "secret_places.h"
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;

class GitWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    if (plat::lookPath("git").empty() || plat::lookPath("openssl").empty()) GTEST_SKIP() << "git or openssl missing";
    auto e = vxmtest::TestEnv::create();
    ASSERT_TRUE(e) << e.error().text();
    env = std::move(*e);
    const std::string certDir = vxmtest::makeCert(*env, "cert");
    ASSERT_FALSE(certDir.empty());
    cert = certDir + "/cert.pem";
    auto s = env->start(vxmtest::binPath("vxm-devservice"), {"--listen", "127.0.0.1:0", "--https-listen", "127.0.0.1:0",
                                                             "--tls-cert", cert, "--tls-key", certDir + "/key.pem"});
    ASSERT_TRUE(s) << s.error().text();
    svc = std::move(*s);
    ASSERT_TRUE(svc->waitOut("listening https://", 60s)) << svc->err();
    ASSERT_TRUE(svc->waitOut("\n", 5s));
    std::string first = svc->out().substr(0, svc->out().find('\n'));
    port = std::stoi(first.substr(first.rfind(':') + 1));
    url = first.substr(10);
    env->set("VEXMOOR_URL", url);
    env->set("SSL_CERT_FILE", cert);
    env->set("GIT_SSL_CAINFO", cert);
    env->set("VXM_LOGIN_NO_READY", "1");
    env->set("VXM_LOGIN_NO_REMOTE", "1");
    env->set("VEXMOOR_DESK_NO_KEEP", "1");
    env->set("VEXMOOR_ZEZAZE_DIR", env->root() + "/zezaze");
    env->set("VEXMOOR_XD_DIR", env->root() + "/xd");
    // The person's own identity, which a login of its own folder copies.
    std::ofstream(env->home() + "/.gitconfig") << "[user]\n\tname = Alice Person\n\temail = alice@example.test\n";
    aliceLogin = signIn("alice");
    bobLogin = signIn("bob");
    as("alice");
  }
  void TearDown() override {
    if (svc) {
      svc->signal(15);
      (void)svc->wait(20s);
    }
  }
  std::string cfg(const std::string& who) { return env->root() + "/" + who; }
  void as(const std::string& who) { env->set("VEXMOOR_CONFIG_DIR", cfg(who)); }
  std::string signIn(const std::string& who) {
    as(who);
    auto child = env->start(vxmtest::binPath("vxm"), {"login", "--device", "--json"});
    EXPECT_TRUE(child) << child.error().text();
    if (!child) return {};
    vxmtest::Child& c = **child;
    EXPECT_TRUE(c.waitOut("\n", 60s)) << c.err();
    json first = json::parse(vxmtest::lines(c.out()).at(0));
    vxmtest::HttpClient admin(port);
    auto r =
        admin.post("/_dev/device/approve", json{{"user_code", first["user_code"]}, {"email", who + "@x.test"}}.dump());
    EXPECT_TRUE(r && r->status == 200);
    auto x = c.wait(60s);
    EXPECT_EQ(x.code, 0) << c.out() << c.err();
    return c.out() + c.err();  // the notes of a --json login go to stderr
  }
  vxmtest::RunResult vxm(std::vector<std::string> args, std::chrono::milliseconds limit = 120s) {
    return env->vxm(std::move(args), {}, limit);
  }
  vxmtest::RunResult sh(const std::string& script, std::chrono::milliseconds limit = 120s) {
    return env->run("/bin/sh", {"-c", script}, {}, limit);
  }
  void repo(const json& body) {
    vxmtest::HttpClient admin(port);
    auto r = admin.post("/_dev/git/repos", body.dump());
    ASSERT_TRUE(r && r->status == 200) << (r ? r->body : r.error().text());
  }
  int asks(const std::string& path) {
    vxmtest::HttpClient admin(port);
    auto log = admin.get("/_dev/log");
    int n = 0;
    if (!log) return -1;
    for (size_t p = 0; (p = log->body.find("\"path\":\"" + path + "\"", p)) != std::string::npos; p++) n++;
    return n;
  }
  std::string base() { return "https://127.0.0.1:" + httpsPort() + "/git"; }
  std::string httpsPort() {
    std::string out = svc->out();
    size_t at = out.find("listening https://");
    std::string line = out.substr(at, out.find('\n', at) - at);
    return line.substr(line.rfind(':') + 1);
  }
  std::string gitOut(const std::vector<std::string>& args) {
    auto r = env->run("git", args, {}, 60s);
    return std::string(r.out);
  }
  void write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
  }
  // The files of bob's project as a fresh clone shows them.
  std::vector<std::string> projectFiles(const std::string& project, const std::string& into) {
    return clonedFiles("bob", project, into);
  }
  // The files of WHO's repository NAME (vxm:NAME) as a fresh clone shows them; alice again after.
  std::vector<std::string> clonedFiles(const std::string& who, const std::string& name, const std::string& into) {
    as(who);
    auto r = vxm({"git", "clone", "-q", "vxm:" + name, into});
    as("alice");
    EXPECT_EQ(r.exit.code, 0) << r.out << r.err;
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(into); it != fs::recursive_directory_iterator(); ++it) {
      if (it->path().filename() == ".git") {
        it.disable_recursion_pending();
        continue;
      }
      if (it->is_regular_file()) out.push_back(fs::relative(it->path(), into).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::unique_ptr<vxmtest::TestEnv> env;
  std::unique_ptr<vxmtest::Child> svc;
  std::string cert, url, aliceLogin, bobLogin;
  int port = 0;
};

TEST_F(GitWorld, SignInSetsGitUpAndASaveGoesToThePersonsOwnGit) {
  // The login ran the setup: the rule and the login's own file.
  EXPECT_NE(bobLogin.find("Git:     git push vxm:NAME / git clone vxm:NAME = " + base() +
                          "/bob/NAME (credential helper set for " + base() + ")\n"),
            std::string::npos)
      << bobLogin;
  const std::string file = cfg("alice") + "/gitconfig";
  EXPECT_NE(aliceLogin.find("Git:     for this login only, in " + file +
                            " (your ~/.gitconfig is unchanged); use it with GIT_CONFIG_GLOBAL=" + file + "\n"),
            std::string::npos)
      << aliceLogin;
  auto again = vxm({"git-setup"});
  ASSERT_EQ(again.exit.code, 0) << again.out << again.err;
  EXPECT_NE(again.out.find("Git:     git push vxm:NAME"), std::string::npos) << again.out;
  auto helpers = vxmtest::lines(gitOut({"config", "--file", file, "--get-all", "credential." + base() + ".helper"}));
  ASSERT_EQ(helpers.size(), 2u) << gitOut({"config", "--file", file, "--list"});
  EXPECT_EQ(helpers[0], "");
  EXPECT_TRUE(helpers[1].starts_with("!VEXMOOR_URL=" + url + " ")) << helpers[1];
  EXPECT_TRUE(helpers[1].ends_with(" --config-dir " + cfg("alice") + " git-credential")) << helpers[1];
  auto rules = vxmtest::lines(gitOut({"config", "--file", file, "--get-regexp", "^url\\..*\\.insteadof$"}));
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0], "url." + base() + "/alice/.insteadof vxm:");
  EXPECT_EQ(gitOut({"config", "--file", file, "user.name"}), "Alice Person\n");
  EXPECT_EQ(gitOut({"config", "--global", "--get-all", "credential." + base() + ".helper"}), "")
      << "the person's own config is left alone";

  const std::string folder = env->root() + "/My Project!";
  write(folder + "/notes.txt", "hello\n");
  const int before = asks("/api/cli/git-credential");
  auto saved = vxm({"git", "save", folder, "-m", "first"});
  ASSERT_EQ(saved.exit.code, 0) << saved.out << saved.err;
  EXPECT_NE(saved.out.find("Made " + folder + " a git repository.\n"), std::string::npos) << saved.out;
  EXPECT_NE(saved.out.find("Saved: " + base() + "/alice/My-Project\n"), std::string::npos) << saved.out;
  EXPECT_TRUE(std::regex_search(saved.out, std::regex("\nCommit [0-9a-f]{7,} Alice Person: 1 file changed, 1 "
                                                      "insertion\\(\\+\\)\nnotes.txt -0,0 \\+1\n  \\+hello\n")))
      << saved.out;
  EXPECT_TRUE(
      saved.out.ends_with("Every change above is in this commit; when you say what was sent, name each one.\n"));
  auto second = vxm({"git", "save", folder});
  ASSERT_EQ(second.exit.code, 0) << second.out << second.err;
  EXPECT_NE(second.out.find("Nothing new to commit; the last commit is "), std::string::npos) << second.out;
  EXPECT_EQ(asks("/api/cli/git-credential") - before, 1) << "the token is asked once and kept";

  // The same settings for any shell: nine lines numbered from 0, and a plain clone works.
  auto printed = vxm({"git", "env"});
  ASSERT_EQ(printed.exit.code, 0) << printed.err;
  auto envLines = vxmtest::lines(printed.out);
  ASSERT_EQ(envLines.size(), 9u) << printed.out;
  EXPECT_EQ(envLines[1], "export GIT_CONFIG_VALUE_0=");
  EXPECT_EQ(envLines[8], "export GIT_CONFIG_COUNT=4");
  auto cloned = sh("cd '" + env->root() + "' && eval \"$('" + vxmtest::binPath("vxm") +
                   "' git env)\" && GIT_TERMINAL_PROMPT=0 git clone -q vxm:My-Project copy && cat copy/notes.txt");
  EXPECT_EQ(cloned.exit.code, 0) << cloned.out << cloned.err;
  EXPECT_EQ(cloned.out, "hello\n");
  auto cmd = vxm({"git", "env", "--cmd"});
  EXPECT_TRUE(cmd.out.starts_with("set \"GIT_CONFIG_KEY_0=credential.")) << cmd.out;

  // A sync makes a new folder a checkout of that repository.
  auto sync = vxm({"git", "sync", env->root() + "/synced", "vxm:alice/My-Project"});
  EXPECT_EQ(sync.exit.code, 0) << sync.out << sync.err;
  EXPECT_TRUE(sync.out.starts_with("project folder: " + env->root() + "/synced is now a checkout of alice/My-Project"))
      << sync.out;
  EXPECT_TRUE(fs::exists(env->root() + "/synced/notes.txt"));
  auto badSync = vxm({"git", "sync", "a", "b", "c"});
  EXPECT_EQ(badSync.exit.code, 1);
  EXPECT_NE(badSync.err.find("vxm git sync [DIR] OWNER/NAME"), std::string::npos) << badSync.err;
}

TEST_F(GitWorld, IntoAProjectAsOneCommitAndItsRefusals) {
  repo({{"owner", "bob"},
        {"name", "site"},
        {"files", {{"README.md", "site\n"}, {"docs/old.txt", "old\n"}}},
        {"members", {{{"login", "alice"}, {"role", "write"}}}}});
  repo({{"owner", "bob"},
        {"name", "ro"},
        {"files", {{"a", "a\n"}}},
        {"members", {{{"login", "alice"}, {"role", "read"}}}}});
  const std::string dir = env->root() + "/work/api";
  write(dir + "/main.c", "int main;\n");
  write(dir + "/lib/x.h", "#pragma once\n");
  write(dir + "/node_modules/junk.js", "junk\n");
  write(dir + "/.env", "SECRET=1\n");
  auto into = vxm({"git", "save", "--into", "bob/site/docs", dir});
  ASSERT_EQ(into.exit.code, 0) << into.out << into.err;
  EXPECT_EQ(into.out, "Saved 2 files to bob/site/docs/\n");
  EXPECT_NE(into.err.find("Sending 2 files to bob/site/docs/ ..."), std::string::npos) << into.err;
  EXPECT_FALSE(fs::exists(dir + "/.git")) << "the folder itself is not touched";
  auto again = vxm({"git", "save", "--into=bob/site/docs", dir});
  ASSERT_EQ(again.exit.code, 0) << again.err;
  EXPECT_EQ(again.out, "Already saved: 2 files in bob/site/docs/, nothing changed\n");
  fs::remove(dir + "/lib/x.h");
  auto less = vxm({"git", "save", "--into", "bob/site/docs", dir});
  ASSERT_EQ(less.exit.code, 0) << less.err;
  EXPECT_EQ(less.out, "Saved 1 files to bob/site/docs/\n");
  EXPECT_EQ(projectFiles("bob/site", env->root() + "/c1"), (std::vector<std::string>{"README.md", "docs/main.c"}));
  std::string msg = gitOut({"-C", env->root() + "/c1", "log", "-1", "--format=%s|%an"});
  EXPECT_TRUE(
      std::regex_match(msg, std::regex("Bring api into docs/ \\(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\dZ\\)\\|alice\n")))
      << msg;
  // Two parts: the person's own subfolder.
  auto own = vxm({"git", "save", "--into", "bob/site", dir});
  ASSERT_EQ(own.exit.code, 0) << own.err;
  EXPECT_EQ(own.out, "Saved 1 files to bob/site/alice/\n");

  struct Case {
    std::vector<std::string> args;
    std::string err;
  } refusals[] = {
      {{"git", "save", "--into", "bob/ro/docs", dir},
       "vxm: vxm git save: no write: you can read bob/ro but not write it (ask its owner for write)\n"},
      {{"git", "save", "--into", "bob/none/docs", dir}, "vxm: vxm git save: no project bob/none on your Vexmoor git\n"},
      {{"git", "save", "--into", "bob/site/a..b", dir}, "vxm: vxm git save: vxm git save --into: no folder name\n"},
      {{"git", "save", "--into", "bob/site/x/y", dir},
       "vxm: vxm git save: vxm git save --into: \"bob/site/x/y\" is not OWNER/PROJECT\n"},
      {{"git", "save", "--into", "bob/site/docs", env->home()},
       "vxm: vxm git save: " + env->home() + " is a whole home or disk: pick the folder with the code\n"},
  };
  for (const auto& r : refusals) {
    auto got = vxm(r.args);
    EXPECT_EQ(got.exit.code, 1) << r.args[3];
    EXPECT_TRUE(got.err.ends_with(r.err)) << got.err;
  }
}

TEST_F(GitWorld, ASavedRepositoryIsAttachedToAProject) {
  repo({{"owner", "bob"},
        {"name", "site"},
        {"files", {{"a", "a\n"}}},
        {"members", {{{"login", "alice"}, {"role", "write"}}}}});
  const std::string dir = env->root() + "/tools";
  write(dir + "/t.sh", "echo hi\n");
  auto none = vxm({"git", "save", dir, "--project", "bob/none"});
  EXPECT_EQ(none.exit.code, 1);
  EXPECT_TRUE(
      none.err.ends_with("vxm: alice/tools is not a repo you can see, or bob/none is not a project you are on "
                         "(vxm project repos lists yours)\n"))
      << none.err;
  as("bob");
  // vxm:NAME names bob's own repositories: alice's is reached by its address.
  EXPECT_NE(vxm({"git", "clone", "-q", base() + "/alice/tools.git", env->root() + "/no"}).exit.code, 0)
      << "not attached yet: bob cannot see it";
  as("alice");
  auto saved = vxm({"git", "save", dir, "--project=bob/site"});
  ASSERT_EQ(saved.exit.code, 0) << saved.out << saved.err;
  EXPECT_TRUE(
      saved.out.ends_with("Attached alice/tools to bob/site: everyone on bob/site can read and clone it; write "
                          "stays with you.\n"))
      << saved.out;
  as("bob");
  auto clone = sh("'" + vxmtest::binPath("vxm") + "' git clone -q " + base() + "/alice/tools.git '" + env->root() +
                  "/bobs' && cat '" + env->root() + "/bobs/t.sh'");
  EXPECT_EQ(clone.out, "echo hi\n") << clone.err;
  as("alice");
  auto usage = vxm({"project", "detach", "a/b", "c/d", "--to", "bob/site"});
  EXPECT_EQ(usage.exit.code, 1);
  EXPECT_NE(usage.err.find("usage: vxm project detach OWNER/NAME --to OWNER/PROJECT"), std::string::npos);
  auto off = vxm({"project", "detach", "alice/tools", "--to", "bob/site", "--json"});
  EXPECT_EQ(off.exit.code, 0) << off.err;
  EXPECT_EQ(off.out, "Detached alice/tools from bob/site.\n");
}

class GitDesk : public GitWorld {
 protected:
  void TearDown() override {
    for (auto* h : {&host, &bare})
      if (*h) {
        (*h)->closeStdin();
        (void)(*h)->wait(30s);
      }
    GitWorld::TearDown();
  }
  std::unique_ptr<vxmtest::Child> startHost() {
    auto c = env->start(vxmtest::binPath("vxm"), {"desk-host"});
    EXPECT_TRUE(c) << c.error().text();
    return c ? std::move(*c) : nullptr;
  }
  // A desk host with git (`host`) and one without (`bare`), which brings a folder by upload.
  void startBothHosts() {
    host = startHost();
    ASSERT_TRUE(host);
    const std::string noGit = env->root() + "/nogit";
    fs::create_directories(noGit);
    env->set("PATH", noGit);
    bare = startHost();
    env->set("PATH", plat::getEnv("PATH"));
    ASSERT_TRUE(bare);
  }
  static void send(vxmtest::Child& h, const json& m) { ASSERT_FALSE(h.write(m.dump() + "\n")); }
  static std::optional<json> wait(vxmtest::Child& h, const std::function<bool(const json&)>& fits,
                                  std::chrono::milliseconds limit = 120s) {
    return vxmtest::waitMessage([&h] { return h.out(); }, fits, limit, 0);
  }
  static std::function<bool(const json&)> doneOf(const std::string& id) {
    return [id](const json& m) { return m["t"] == "h.hx.bring" && m.contains("done") && m["id"] == id; };
  }
  // Brings `dir` into bob/site/SUB through `h`, checks that it sent `files` files, and gives the
  // first progress line of that bring that `fits` (empty when none came).
  static std::string bringOnce(vxmtest::Child& h, const std::string& sub, const std::string& id, const std::string& dir,
                               int files, const std::function<bool(const std::string&)>& fits) {
    send(h, {{"t", "h.hx.bring"}, {"id", id}, {"dir", dir}, {"project", "bob/site/" + sub}});
    auto done = wait(h, doneOf(id));
    EXPECT_TRUE(done) << h.err();
    if (!done) return "";
    EXPECT_EQ((*done)["ok"], true) << done->dump();
    EXPECT_EQ((*done)["files"], files) << sub;
    auto line = wait(
        h, [&](const json& m) { return m["t"] == "h.hx.bring" && m["id"] == id && fits(m.value("line", "")); }, 10s);
    EXPECT_TRUE(line) << sub << ": " << h.out();
    return line ? (*line)["line"].get<std::string>() : "";
  }
  bool waitFor(const std::function<bool()>& holds, std::chrono::milliseconds limit = 60s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (holds()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return holds();
  }
  // The chat `sid` may run commands in `folder`, the person having said yes.
  void allowChat(const std::string& sid, const std::string& folder) {
    send(*host, {{"t", "h.hx.allow"}, {"sid", sid}, {"on", true}, {"cwd", folder}});
    auto q = wait(*host, [](const json& m) { return m["t"] == "native.confirm"; });
    ASSERT_TRUE(q) << host->err();
    send(*host, {{"t", "native.confirmed"}, {"rid", (*q)["rid"]}, {"ok", true}});
    ASSERT_TRUE(wait(*host, [](const json& m) { return m["t"] == "h.hx.grant" && m["on"] == true; }));
  }
  std::unique_ptr<vxmtest::Child> host, bare;
};

TEST_F(GitDesk, TheHostWritesGlobalSettingsAndShimsAndBringsOverGitAndByUpload) {
  repo({{"owner", "bob"},
        {"name", "site"},
        {"files", {{"a", "a\n"}}},
        {"members", {{{"login", "alice"}, {"role", "write"}}}}});
  host = startHost();
  ASSERT_TRUE(host);
  const std::string key = "credential." + base() + ".helper";
  ASSERT_TRUE(waitFor([&] {
    return vxmtest::lines(gitOut({"config", "--global", "--get-regexp", "^url\\..*\\.insteadof$"})).size() == 2;
  })) << gitOut({"config", "--global", "--list"});
  auto helpers = vxmtest::lines(gitOut({"config", "--global", "--get-all", key}));
  ASSERT_EQ(helpers.size(), 2u);
  EXPECT_EQ(helpers[0], "");
  EXPECT_TRUE(helpers[1].starts_with("!VEXMOOR_URL=" + url + " ")) << helpers[1];
  // The shims run this login's vxm from anywhere, and only forward inside a configured tab.
  ASSERT_TRUE(waitFor([&] { return fs::exists(cfg("alice") + "/bin/project"); }));
  env->unset("VEXMOOR_CONFIG_DIR");
  env->unset("VEXMOOR_URL");
  auto who = env->run(cfg("alice") + "/bin/vxm", {"whoami"}, {}, 60s);
  as("alice");
  env->set("VEXMOOR_URL", url);
  EXPECT_EQ(who.exit.code, 0) << who.err;
  EXPECT_NE(who.out.find("Account: alice@x.test"), std::string::npos) << who.out;

  const std::string dir = env->root() + "/web";
  write(dir + "/index.html", "<p>hi</p>\n");
  write(dir + "/css/site.css", "p{}\n");
  send(*host, {{"t", "h.hx.bring"}, {"id", "g1"}, {"dir", dir}, {"project", "bob/site/web"}});
  auto done = wait(*host, doneOf("g1"));
  ASSERT_TRUE(done) << host->err();
  EXPECT_EQ((*done)["ok"], true) << done->dump();
  EXPECT_EQ((*done)["files"], 2);
  EXPECT_EQ((*done)["path"], "bob/site/web/");
  EXPECT_EQ((*done)["same"], false);
  EXPECT_FALSE(done->contains("via"));
  EXPECT_TRUE((*done)["ms"].is_number_integer());
  EXPECT_TRUE(wait(
      *host, [](const json& m) { return m["t"] == "h.hx.bring" && m["id"] == "g1" && m.contains("line"); }, 10s));
  send(*host, {{"t", "h.hx.bring"}, {"id", "g2"}, {"dir", dir}, {"project", "bob"}});
  auto bad = wait(*host, doneOf("g2"));
  ASSERT_TRUE(bad);
  EXPECT_EQ((*bad)["error"], "vxm git save --into: \"bob\" is not OWNER/PROJECT");
  send(*host, {{"t", "h.hx.bring"}, {"id", 7}, {"dir", 3}});
  auto odd = wait(*host, doneOf(""));
  ASSERT_TRUE(odd);
  EXPECT_EQ((*odd)["ok"], false);

  // Without git on the search path the same bring goes by upload.
  const std::string noGit = env->root() + "/nogit";
  fs::create_directories(noGit);
  env->set("PATH", noGit);
  bare = startHost();
  ASSERT_TRUE(bare);
  write(dir + "/extra.txt", "more\n");
  send(*bare, {{"t", "h.hx.bring"}, {"id", "u1"}, {"dir", dir}, {"project", "bob/site/web"}});
  auto up = wait(*bare, doneOf("u1"));
  ASSERT_TRUE(up) << bare->err();
  EXPECT_EQ((*up)["ok"], true) << up->dump();
  EXPECT_EQ((*up)["via"], "upload");
  EXPECT_EQ((*up)["files"], 3);
  EXPECT_EQ((*up)["path"], "bob/site/web/");
  send(*bare, {{"t", "h.hx.bring"}, {"id", "u2"}, {"dir", dir}, {"project", "bob/site/web"}});
  auto same = wait(*bare, doneOf("u2"));
  ASSERT_TRUE(same);
  EXPECT_EQ((*same)["same"], true) << same->dump();
  send(*bare, {{"t", "h.hx.bring"}, {"id", "u3"}, {"dir", dir}, {"project", "bob"}});
  auto badUp = wait(*bare, doneOf("u3"));
  ASSERT_TRUE(badUp);
  EXPECT_EQ((*badUp)["error"], "\"bob\" is not OWNER/PROJECT");
  const std::string many = env->root() + "/many";
  fs::create_directories(many);
  for (int i = 0; i < 5001; i++) std::ofstream(many + "/f" + std::to_string(i)) << "x";
  const int bringsBefore = asks("/api/git/bob/site/bring");
  send(*bare, {{"t", "h.hx.bring"}, {"id", "u4"}, {"dir", many}, {"project", "bob/site/many"}});
  auto big = wait(*bare, doneOf("u4"));
  ASSERT_TRUE(big);
  EXPECT_EQ((*big)["error"], many + " is over 5000 files or 48 MB: pick the folder with just the code");
  EXPECT_EQ(asks("/api/git/bob/site/bring"), bringsBefore) << "refused before anything was sent";
  env->set("PATH", plat::getEnv("PATH"));
  EXPECT_EQ(projectFiles("bob/site", env->root() + "/c2"),
            (std::vector<std::string>{"a", "web/css/site.css", "web/extra.txt", "web/index.html"}));
}

// VmRSS of a process in KiB, 0 when it cannot be read.
int64_t rssKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6));
  return 0;
}

TEST_F(GitDesk, BothWaysLeaveOutCredentialsGitFoldersAndLinksOutAndNameThem) {
  repo({{"owner", "bob"},
        {"name", "site"},
        {"files", {{"a", "a\n"}}},
        {"members", {{{"login", "alice"}, {"role", "write"}}}}});
  write(env->home() + "/.git-credentials", "https://me:token@git.example\n");
  const std::string dir = env->root() + "/code";
  write(dir + "/index.html", "<p>hi</p>\n");
  write(dir + "/src/a.c", "int a;\n");
  write(dir + "/.GIT/config", "[core]\n");
  for (const char* f : {".git-credentials", "id_ecdsa", "cert.p12"}) write(dir + "/" + f, "secret\n");
  write(dir + "/.npmrc", "//registry.npmjs.org/:_authToken=" + std::string("npm") + "_" + std::string(36, 'N') + "\n");
  fs::create_symlink("/etc/passwd", dir + "/pw");
  fs::create_symlink(env->home(), dir + "/homelink");
  // Both ways name each file on a line of its own, with why.
  const std::vector<std::string> lines = {"Left out, not sent: .GIT/ (a repository folder git will not take)",
                                          "Left out, not sent: .git-credentials (",
                                          "Left out, not sent: .npmrc (",
                                          "Left out, not sent: cert.p12 (",
                                          "Left out, not sent: homelink (a link that leads out of the folder)",
                                          "Left out, not sent: id_ecdsa (",
                                          "Left out, not sent: pw (a link that leads out of the folder)"};
  const std::vector<std::string> kept = {"a",           "cli/index.html", "cli/src/a.c", "git/index.html",
                                         "git/src/a.c", "up/index.html",  "up/src/a.c"};
  auto inOrder = [&](const std::string& said) {
    size_t at = 0;
    for (const auto& l : lines) {
      at = said.find(l, at);
      if (at == std::string::npos) return false;
    }
    return true;
  };

  auto saved = vxm({"git", "save", "--into", "bob/site/cli", dir});
  ASSERT_EQ(saved.exit.code, 0) << saved.err;
  EXPECT_EQ(saved.out, "Saved 2 files to bob/site/cli/\n");
  EXPECT_TRUE(inOrder(saved.err)) << saved.err;
  // A link to the home folder is the home folder.
  auto home = vxm({"git", "save", "--into", "bob/site/h", dir + "/homelink"});
  EXPECT_NE(home.exit.code, 0);
  EXPECT_NE(home.err.find(dir + "/homelink is a whole home or disk: pick the folder with the code"), std::string::npos)
      << home.err;

  startBothHosts();
  if (HasFatalFailure()) return;
  struct way {
    vxmtest::Child* h;
    const char* sub;
  } ways[] = {{host.get(), "git"}, {bare.get(), "up"}};
  for (const auto& w : ways) {
    std::string said;
    (void)bringOnce(*w.h, w.sub, std::string(w.sub) + "1", dir, 2, [&](const std::string& l) {
      said += l + "\n";
      return inOrder(said);
    });

    // A folder name that the system would cut at its NUL is refused at once, and the host stays
    // as it was.
    const int64_t before = rssKiB(w.h->pid());
    const std::string nul = std::string(w.sub) + "-nul";
    send(*w.h, {{"t", "h.hx.bring"}, {"id", nul}, {"dir", dir + std::string("\0/x", 3)}, {"project", "bob/site/n"}});
    auto refused = wait(*w.h, doneOf(nul), 30s);
    ASSERT_TRUE(refused) << w.sub << " never answered";
    EXPECT_EQ((*refused)["ok"], false);
    EXPECT_NE((*refused)["error"].get<std::string>().find("is not a folder"), std::string::npos) << refused->dump();
    EXPECT_LT(rssKiB(w.h->pid()) - before, 64 * 1024) << w.sub;
    const std::string again = std::string(w.sub) + "2";
    send(*w.h, {{"t", "h.hx.bring"}, {"id", again}, {"dir", dir + "/homelink"}, {"project", "bob/site/h"}});
    auto homeDone = wait(*w.h, doneOf(again));
    ASSERT_TRUE(homeDone);
    EXPECT_NE((*homeDone)["error"].get<std::string>().find("is a whole home or disk"), std::string::npos)
        << homeDone->dump();
  }
  EXPECT_EQ(projectFiles("bob/site", env->root() + "/c3"), kept);
}

TEST_F(GitDesk, BothWaysLeaveOutAMemberOfEveryGroupOfTheTable) {
  repo({{"owner", "bob"},
        {"name", "site"},
        {"files", {{"a", "a\n"}}},
        {"members", {{{"login", "alice"}, {"role", "write"}}}}});
  const std::string dir = env->root() + "/planted";
  vxmtest::plantSecrets(dir);
  write(dir + "/index.html", "<p>hi</p>\n");
  startBothHosts();
  if (HasFatalFailure()) return;
  struct way {
    vxmtest::Child* h;
    const char* sub;
  } ways[] = {{host.get(), "git"}, {bare.get(), "up"}};
  for (const auto& w : ways) {
    // Both ways name each on a line of its own.
    std::string named;
    auto allNamed = [&] {
      for (const auto& p : vxmtest::plantedSecrets())
        if (named.find(p.rel.substr(0, p.rel.find('/'))) == std::string::npos) return false;
      return true;
    };
    (void)bringOnce(*w.h, w.sub, std::string(w.sub) + "t", dir, 1, [&](const std::string& l) {
      if (l.starts_with("Left out, not sent: ") && named.find(l) == std::string::npos) named += l + "\n";
      return allNamed();
    });
    for (const auto& p : vxmtest::plantedSecrets()) {
      const std::string top = p.rel.substr(0, p.rel.find('/'));
      EXPECT_NE(named.find(top), std::string::npos) << w.sub << " " << p.rel << ": " << named;
    }
  }
  EXPECT_EQ(projectFiles("bob/site", env->root() + "/ct"),
            (std::vector<std::string>{"a", "git/index.html", "up/index.html"}));
}

TEST_F(GitDesk, AChatCommandGetsCodeHostSignInsThroughTheRelayOnly) {
  std::ofstream(env->home() + "/.gitconfig", std::ios::app) << "[credential]\n\thelper = store\n";
  std::ofstream(env->home() + "/.git-credentials") << "https://octo:s3cret-pass@github.com\n";
  fs::permissions(env->home() + "/.git-credentials", fs::perms::owner_read | fs::perms::owner_write);
  env->set("VXM_GITCRED_TEST", "1");
  host = startHost();
  ASSERT_TRUE(host);
  const std::string folder = env->root() + "/chat";
  fs::create_directories(folder);
  allowChat("c1", folder);
  if (HasFatalFailure()) return;
  const std::string relay = "'" + vxmtest::binPath("vxm") + "' __git-cred-relay get";
  const std::string script =
      "echo \"sock=$VXM_GITCRED_SOCK\"; printf 'protocol=https\\nhost=github.com\\n\\n' | git credential fill | "
      "sed 's/^password=/pw:/' | tr a-z A-Z; "
      "echo ---; printf 'protocol=https\\nhost=evil.example\\n\\n' | git credential fill; echo ---; "
      "printf 'protocol=https\\nhost=github.com\\nurl=https://evil.example/\\n' | " +
      relay +
      "; echo ---; "
      "printf 'protocol=http\\nhost=github.com\\n' | " +
      relay + "; echo end";
  send(*host, {{"t", "h.hx.call"}, {"id", "r1"}, {"sid", "c1"}, {"call", {{"tool", "run"}, {"command", script}}}});
  auto done = wait(*host, [](const json& m) { return m["t"] == "h.hx.done" && m["id"] == "r1"; });
  ASSERT_TRUE(done) << host->err();
  std::string out = (*done)["result"].value("output", "");
  // The chat's output hides a "password=" line; the pair shows through in capitals.
  EXPECT_NE(out.find("PROTOCOL=HTTPS\nHOST=GITHUB.COM\nUSERNAME=OCTO\nPW:S3CRET-PASS\n---\n"), std::string::npos)
      << out;
  size_t second = out.find("---\n");
  ASSERT_NE(second, std::string::npos);
  std::string rest = out.substr(second + 4);
  EXPECT_EQ(rest.find("password="), std::string::npos) << "evil.example, url= and http get nothing: " << out;
  EXPECT_EQ(rest.find("s3cret"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("end\n")) << out;
  size_t at = out.find("sock=");
  ASSERT_NE(at, std::string::npos);
  std::string sock = out.substr(at + 5, out.find('\n', at) - at - 5);
  EXPECT_NE(sock.find("/gitcred-"), std::string::npos) << sock;
  EXPECT_TRUE(waitFor([&] { return !fs::exists(sock); })) << "the relay's socket goes with the command";
}

// Fake secrets in the formats they are published in, put together at run time so that no
// token sits in the source: each is of a known form and of no account anywhere.
std::string fakeGithubToken() { return std::string("ghp") + "_" + "T7kQ2mZ9xB4nW8pL3vR6yC1sD5fG0hJ2aK4e"; }
std::string fakeNpmToken() { return std::string("npm") + "_" + "N3bV7cX1zL9kJ5hG2fD8sA4qW6eR0tY1uI3o"; }
std::string fakeAwsKey() { return std::string("AKIA") + "QWERTYUIOPASDFGH"; }

class GitSaveForms : public GitDesk {
 protected:
  // bob's project "site", which alice may write.
  void bobsSite() {
    repo({{"owner", "bob"},
          {"name", "site"},
          {"files", {{"a", "a\n"}}},
          {"members", {{{"login", "alice"}, {"role", "write"}}}}});
  }
  // A private key made by ssh-keygen at `path` (its ".pub" beside it).
  void keygen(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    auto r = env->run("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", "test", "-f", path}, {}, 60s);
    ASSERT_EQ(r.exit.code, 0) << r.err;
  }
  // A project holding secrets by name, by place (a hard link of the home's AWS sign-in) and by
  // content only, beside ordinary files of the same kinds, which go.
  void plant(const std::string& dir) {
    write(env->home() + "/.aws/credentials", "[default]\nregion = eu-west-1\n");
    write(dir + "/README.md", "the project\n");
    write(dir + "/src/app.js", "console.log(1)\n");
    write(dir + "/.env", "API_URL=https://api.test\n");
    write(dir + "/.git-credentials", "https://me:pw@git.test\n");
    fs::create_directories(dir + "/config");
    fs::create_hard_link(env->home() + "/.aws/credentials", dir + "/config/aws");
    write(dir + "/config/app.yml", "github_token: " + fakeGithubToken() + "\n");
    write(dir + "/web/.npmrc", "//registry.npmjs.org/:_authToken=" + fakeNpmToken() + "\n");
    write(dir + "/notes/ops.txt", "the key is " + fakeAwsKey() + "\n");
    keygen(dir + "/keys/deploy_ed25519");
    write(dir + "/.npmrc", "save-exact=true\n");
    fs::create_directories(dir + "/test/fixtures");
    fs::copy_file(cert, dir + "/test/fixtures/server-cert.pem");
    write(dir + "/src/credentials/store.go", "package credentials\n");
    write(dir + "/.claude/settings.json", "{\"permissions\": {\"allow\": [\"Bash(make test)\"]}}\n");
  }
  const std::vector<std::string> kept = {
      ".env", ".git-credentials", "config/app.yml", "config/aws", "keys/deploy_ed25519", "notes/ops.txt", "web/.npmrc"};
  const std::vector<std::string> sent = {".claude/settings.json",        ".npmrc",     "README.md",
                                         "keys/deploy_ed25519.pub",      "src/app.js", "src/credentials/store.go",
                                         "test/fixtures/server-cert.pem"};
  std::vector<std::string> ownFiles(const std::string& name) {
    return clonedFiles("alice", name, env->root() + "/clone-" + name);
  }
  // Brings `dir` into bob/site/SUB through the desk host; its progress lines, one a line.
  std::string deskBring(const std::string& id, const std::string& dir, const std::string& sub) {
    send(*host, {{"t", "h.hx.bring"}, {"id", id}, {"dir", dir}, {"project", "bob/site/" + sub}});
    auto done = wait(*host, doneOf(id));
    EXPECT_TRUE(done) << host->err();
    if (!done) return "";
    EXPECT_EQ((*done)["ok"], true) << done->dump();
    std::string lines;
    for (const auto& l : vxmtest::lines(host->out())) {
      auto m = json::parse(l, nullptr, false);
      if (m.is_object() && m.value("id", "") == id && m.contains("line")) lines += m["line"].get<std::string>() + "\n";
    }
    return lines;
  }
};

TEST_F(GitSaveForms, EverySaveLeavesSecretsOutNamedAndSendsOrdinaryFiles) {
  bobsSite();
  host = startHost();
  ASSERT_TRUE(host);
  auto under = [](const std::vector<std::string>& files, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& f : files)
      if (f.starts_with(prefix)) out.push_back(f.substr(prefix.size()));
    return out;
  };
  struct form {
    std::string name;
    std::function<std::pair<bool, std::string>(const std::string& dir)> save;
    std::function<std::vector<std::string>()> landed;
  } forms[] = {
      {"plain",
       [&](const std::string& d) {
         auto r = vxm({"git", "save", d, "-m", "first", "--repo", "plain"});
         return std::pair{r.exit.code == 0, r.err};
       },
       [&] { return ownFiles("plain"); }},
      {"--project",
       [&](const std::string& d) {
         auto r = vxm({"git", "save", d, "--repo", "team", "--project", "bob/site"});
         return std::pair{r.exit.code == 0, r.err};
       },
       [&] { return ownFiles("team"); }},
      {"project save",
       [&](const std::string& d) {
         auto r = vxm({"project", "save", d, "--repo", "psave"});
         return std::pair{r.exit.code == 0, r.err};
       },
       [&] { return ownFiles("psave"); }},
      {"--into",
       [&](const std::string& d) {
         auto r = vxm({"git", "save", "--into", "bob/site/into", d});
         return std::pair{r.exit.code == 0, r.err};
       },
       [&] { return under(projectFiles("bob/site", env->root() + "/c-into"), "into/"); }},
      {"desk",
       [&](const std::string& d) {
         return std::pair{true, deskBring("d1", d, "desk")};
       },
       [&] { return under(projectFiles("bob/site", env->root() + "/c-desk"), "desk/"); }},
  };
  for (const auto& f : forms) {
    const std::string dir = env->root() + "/proj-" + base::lower(f.name).substr(f.name.starts_with("-") ? 2 : 0);
    plant(dir);
    if (HasFatalFailure()) return;
    auto [ok, said] = f.save(dir);
    EXPECT_TRUE(ok) << f.name << ": " << said;
    for (const auto& k : kept)
      EXPECT_NE(said.find("Left out, not sent: " + k + " ("), std::string::npos) << f.name << " " << k << ": " << said;
    for (const auto& s : sent)
      EXPECT_EQ(said.find("Left out, not sent: " + s + " "), std::string::npos) << f.name << " " << s << ": " << said;
    EXPECT_EQ(f.landed(), sent) << f.name;
  }
}

TEST_F(GitSaveForms, ATrackedFileThatComesToHoldASecretKeepsItsChangeHere) {
  const std::string dir = env->root() + "/tracked";
  write(dir + "/src/app.js", "console.log(1)\n");
  auto first = vxm({"git", "save", dir, "-m", "first", "--repo", "tracked"});
  ASSERT_EQ(first.exit.code, 0) << first.err;
  const std::string key = dir + "/k";
  keygen(key);
  if (HasFatalFailure()) return;
  std::string block;
  {
    std::ifstream in(key);
    block.assign(std::istreambuf_iterator<char>(in), {});
  }
  fs::remove(key);
  fs::remove(key + ".pub");
  write(dir + "/src/app.js", "const key = `" + block + "`;\n");
  write(dir + "/src/b.js", "b\n");
  auto second = vxm({"git", "save", dir, "-m", "second"});
  ASSERT_EQ(second.exit.code, 0) << second.err;
  EXPECT_NE(second.err.find("Left out, not sent: src/app.js ("), std::string::npos) << second.err;
  EXPECT_EQ(ownFiles("tracked"), (std::vector<std::string>{"src/app.js", "src/b.js"}));
  std::ifstream landed(env->root() + "/clone-tracked/src/app.js");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(landed), {}), "console.log(1)\n");
  // The change is still the person's, here, unstaged.
  EXPECT_EQ(gitOut({"-C", dir, "status", "--porcelain"}), " M src/app.js\n");
}

// A history committed by hand before the first save: the push would send every commit, so each
// is judged whole. One project's first commit holds a ".env" and a key; another's token was
// committed and then removed. No form that pushes the history sends any of it, and each names
// every commit and file; the bring into a project never sends the folder's history at all.
TEST_F(GitSaveForms, AHistoryCarryingSecretsIsPushedByNoForm) {
  bobsSite();
  host = startHost();
  ASSERT_TRUE(host);
  auto sh = [&](const std::string& dir, const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-C", dir};
    all.insert(all.end(), args.begin(), args.end());
    auto r = env->run("git", all, {}, 60s);
    EXPECT_EQ(r.exit.code, 0) << r.err;
    return std::string(base::trimSpace(r.out));
  };
  const std::string token = fakeGithubToken();
  // Each project made afresh for each form; the commits and files a refusal must name.
  auto firstCommitWithSecrets = [&](const std::string& dir) {
    write(dir + "/README.md", "the project\n");
    write(dir + "/.env", "GITHUB_TOKEN=" + token + "\n");
    keygen(dir + "/deploy_key");
    fs::remove(dir + "/deploy_key.pub");
    sh(dir, {"init", "-q", "-b", "main"});
    sh(dir, {"add", "-A"});
    sh(dir, {"commit", "-q", "-m", "first"});
    const std::string id = sh(dir, {"rev-parse", "--short", "HEAD"});
    return std::vector<std::pair<std::string, std::string>>{{id, ".env"}, {id, "deploy_key"}};
  };
  auto tokenCommittedAndRemoved = [&](const std::string& dir) {
    write(dir + "/README.md", "the project\n");
    sh(dir, {"init", "-q", "-b", "main"});
    sh(dir, {"add", "-A"});
    sh(dir, {"commit", "-q", "-m", "first"});
    write(dir + "/config.js", "const token = '" + token + "';\n");
    sh(dir, {"add", "-A"});
    sh(dir, {"commit", "-q", "-m", "config"});
    const std::string id = sh(dir, {"rev-parse", "--short", "HEAD"});
    write(dir + "/config.js", "const token = process.env.TOKEN;\n");
    sh(dir, {"commit", "-q", "-am", "token from the environment"});
    return std::vector<std::pair<std::string, std::string>>{{id, "config.js"}};
  };
  struct form {
    std::string name;
    std::vector<std::string> args;  // DIR and NAME stand for the folder and the repository
  } forms[] = {
      {"plain", {"git", "save", "DIR", "-m", "more", "--repo", "NAME"}},
      {"push", {"git", "push", "DIR", "--repo", "NAME"}},
      {"project", {"git", "save", "DIR", "--repo", "NAME", "--project", "bob/site"}},
      {"psave", {"project", "save", "DIR", "--repo", "NAME"}},
  };
  int n = 0;
  for (const auto& f : forms)
    for (int which = 0; which < 2; which++) {
      const std::string name = f.name + std::to_string(which), dir = env->root() + "/hist-" + name;
      auto named = which == 0 ? firstCommitWithSecrets(dir) : tokenCommittedAndRemoved(dir);
      if (HasFatalFailure()) return;
      write(dir + "/new.txt", "a change of today\n");
      const std::string before = sh(dir, {"rev-parse", "HEAD"});
      std::vector<std::string> args;
      for (auto a : f.args) args.push_back(a == "DIR" ? dir : a == "NAME" ? name : a);
      auto r = vxm(args);
      EXPECT_EQ(r.exit.code, 1) << name << ": " << r.out << r.err;
      EXPECT_NE(r.err.find("nothing was pushed"), std::string::npos) << name << ": " << r.err;
      for (const auto& [id, path] : named) {
        EXPECT_NE(r.err.find(id + " \""), std::string::npos) << name << " " << id << ": " << r.err;
        EXPECT_NE(r.err.find(": " + path + " ("), std::string::npos) << name << " " << path << ": " << r.err;
      }
      EXPECT_NE(r.err.find("\n    git "), std::string::npos) << "says how to take them out: " << r.err;
      // Nothing reached the service, and the folder is as it was: no commit made, nothing staged.
      auto listed = vxm({"git", "ls-remote", "vxm:" + name});
      EXPECT_TRUE(listed.exit.code != 0 || base::trimSpace(listed.out).empty()) << name << ": " << listed.out;
      EXPECT_EQ(sh(dir, {"rev-parse", "HEAD"}), before) << name;
      EXPECT_EQ(sh(dir, {"status", "--porcelain"}), "?? new.txt") << name;
      n++;
    }
  EXPECT_EQ(n, 8);
  // A plain push through the service's sign-in is judged the same way; a clean one goes.
  for (int which = 0; which < 3; which++) {
    const std::string name = "plainpush" + std::to_string(which), dir = env->root() + "/hist-" + name;
    std::vector<std::pair<std::string, std::string>> named;
    if (which < 2) {
      named = which == 0 ? firstCommitWithSecrets(dir) : tokenCommittedAndRemoved(dir);
    } else {
      write(dir + "/README.md", "clean\n");
      sh(dir, {"init", "-q", "-b", "main"});
      sh(dir, {"add", "-A"});
      sh(dir, {"commit", "-q", "-m", "clean"});
    }
    if (HasFatalFailure()) return;
    sh(dir, {"remote", "add", "origin", base() + "/alice/" + name + ".git"});
    auto r = vxm({"git", "-C", dir, "push", "-q", "-u", "origin", "main"});
    auto listed = vxm({"git", "ls-remote", "vxm:" + name});
    if (which == 2) {
      EXPECT_EQ(r.exit.code, 0) << r.err;
      EXPECT_NE(listed.out.find("refs/heads/main"), std::string::npos) << listed.out << listed.err;
      continue;
    }
    EXPECT_EQ(r.exit.code, 1) << name << ": " << r.err;
    EXPECT_NE(r.err.find("vxm git push: nothing was pushed"), std::string::npos) << r.err;
    for (const auto& [id, path] : named) EXPECT_NE(r.err.find(id + " \""), std::string::npos) << r.err;
    EXPECT_TRUE(listed.exit.code != 0 || base::trimSpace(listed.out).empty()) << name << ": " << listed.out;
  }
  // Into a project, the folder's files go as one new commit and its history stays here.
  for (int which = 0; which < 2; which++) {
    for (const std::string way : {"into", "desk"}) {
      const std::string name = way + std::to_string(which), dir = env->root() + "/hist-" + name;
      auto named = which == 0 ? firstCommitWithSecrets(dir) : tokenCommittedAndRemoved(dir);
      if (HasFatalFailure()) return;
      std::string said;
      if (way == "into") {
        auto r = vxm({"git", "save", "--into", "bob/site/" + name, dir});
        EXPECT_EQ(r.exit.code, 0) << r.err;
        said = r.err;
      } else {
        said = deskBring(name, dir, name);
      }
      if (which == 0) {
        EXPECT_NE(said.find("Left out, not sent: .env ("), std::string::npos) << said;
        EXPECT_NE(said.find("Left out, not sent: deploy_key ("), std::string::npos) << said;
      }
      const std::string clone = env->root() + "/c-" + name;
      auto files = projectFiles("bob/site", clone);
      EXPECT_EQ(std::count(files.begin(), files.end(), name + "/.env"), 0) << name;
      EXPECT_EQ(std::count(files.begin(), files.end(), name + "/deploy_key"), 0) << name;
      EXPECT_NE(std::count(files.begin(), files.end(), name + "/README.md"), 0) << name;
      EXPECT_EQ(gitOut({"-C", clone, "log", "-p", "--all"}).find(token), std::string::npos) << name;
      for (const auto& [id, path] : named)
        EXPECT_NE(gitOut({"-C", clone, "cat-file", "-t", id}), "commit\n") << name << ": the history stayed here";
    }
  }
}

// A save's summary speaks of everything its push sent: each commit the service did not have, and
// their changes together.
TEST_F(GitSaveForms, TheSummaryNamesEveryCommitThePushSent) {
  const std::string dir = env->root() + "/many";
  auto git = [&](const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-C", dir};
    all.insert(all.end(), args.begin(), args.end());
    ASSERT_EQ(env->run("git", all, {}, 60s).exit.code, 0);
  };
  write(dir + "/a.txt", "one\n");
  git({"init", "-q", "-b", "main"});
  git({"add", "-A"});
  git({"commit", "-q", "-m", "the first"});
  write(dir + "/b.txt", "two\n");
  git({"add", "-A"});
  git({"commit", "-q", "-m", "the second"});
  write(dir + "/c.txt", "three\n");
  auto r = vxm({"git", "save", dir, "-m", "the third", "--repo", "many"});
  ASSERT_EQ(r.exit.code, 0) << r.err;
  EXPECT_NE(r.out.find("Sent 3 commits the service did not have, newest first:\n"), std::string::npos) << r.out;
  for (const std::string subject : {"the first", "the second", "the third"})
    EXPECT_NE(r.out.find(": " + subject + "\n"), std::string::npos) << subject << ": " << r.out;
  EXPECT_NE(r.out.find("All together: 3 files changed, 3 insertions(+)"), std::string::npos) << r.out;
  for (const std::string line : {"  +one\n", "  +two\n", "  +three\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Every change above is in these commits"), std::string::npos) << r.out;
  // Once the service has them, the next save speaks of its own commit alone.
  write(dir + "/d.txt", "four\n");
  r = vxm({"git", "save", dir, "-m", "the fourth"});
  ASSERT_EQ(r.exit.code, 0) << r.err;
  EXPECT_EQ(r.out.find("Sent "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Every change above is in this commit"), std::string::npos) << r.out;
}

TEST_F(GitSaveForms, AFolderHoldingThisProductsOwnPlacesIsRefusedWhole) {
  bobsSite();
  // A home that is itself a repository (dotfiles), with keys, a cloud sign-in and the sealing
  // key that opens the kept logins.
  const std::string home = env->home();
  keygen(home + "/.ssh/id_ed25519");
  if (HasFatalFailure()) return;
  write(home + "/.aws/credentials", "[default]\naws_access_key_id = " + fakeAwsKey() + "\n");
  write(home + "/notes/todo.txt", "milk\n");
  const std::string sealing = home + "/.local/share/vexmoor-protect";
  ASSERT_TRUE(fs::exists(sealing)) << "a kept login seals with this key";
  ASSERT_EQ(env->run("git", {"init", "-q", home}, {}, 60s).exit.code, 0);
  host = startHost();
  ASSERT_TRUE(host);
  const std::string refused = "holds this computer's own Vexmoor files";
  struct refusal {
    std::vector<std::string> args;
    std::string place;
  } cases[] = {
      {{"git", "save", home + "/notes", "-m", "notes"}, sealing},
      {{"project", "save", home + "/notes"}, sealing},
      {{"git", "save", "--into", "bob/site/h", home + "/.local"}, sealing},
      {{"git", "save", cfg("alice")}, cfg("alice")},
  };
  for (const auto& c : cases) {
    auto r = vxm(c.args);
    EXPECT_EQ(r.exit.code, 1) << r.out;
    EXPECT_NE(r.err.find(refused), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("(" + c.place + ")"), std::string::npos) << r.err;
  }
  send(*host, {{"t", "h.hx.bring"}, {"id", "h1"}, {"dir", home + "/.local"}, {"project", "bob/site/h"}});
  auto done = wait(*host, doneOf("h1"));
  ASSERT_TRUE(done);
  EXPECT_NE((*done)["error"].get<std::string>().find(refused), std::string::npos) << done->dump();
  // Nothing was committed, made or pushed.
  EXPECT_NE(env->run("git", {"-C", home, "rev-parse", "--verify", "-q", "HEAD"}, {}, 60s).exit.code, 0);
  EXPECT_FALSE(fs::exists(cfg("alice") + "/.git"));
  EXPECT_EQ(projectFiles("bob/site", env->root() + "/c-h"), (std::vector<std::string>{"a"}));
  auto listed = vxm({"git", "ls-remote", "vxm:" + fs::path(home).filename().string()});
  EXPECT_NE(listed.exit.code, 0) << listed.out;
}

// Remote control on: a desktop chat's commands run contained, where the login and its sealing
// key are out of sight. Git's helper for the service's git asks the desk host that started the
// command instead, so the person's own repositories still answer.
TEST_F(GitDesk, AContainedChatCommandReachesTheServicesGitThroughItsStarter) {
  repo({{"owner", "bob"},
        {"name", "site"},
        {"files", {{"a", "a\n"}}},
        {"members", {{{"login", "alice"}, {"role", "read"}}}}});
  host = startHost();
  ASSERT_TRUE(host);
  const std::string key = "credential." + base() + ".helper";
  ASSERT_TRUE(waitFor([&] {
    return vxmtest::lines(gitOut({"config", "--global", "--get-all", key})).size() == 2;
  })) << gitOut({"config", "--global", "--list"});
  fs::create_directories(cfg("alice") + "/remote/ab12cd34");
  std::ofstream(cfg("alice") + "/remote/ab12cd34/sealed.bin") << "device keys";
  const std::string folder = env->root() + "/chat";
  fs::create_directories(folder);
  // The test's certificate may lie in a temporary folder the command has its own of.
  fs::copy_file(cert, folder + "/cert.pem");
  allowChat("c2", folder);
  if (HasFatalFailure()) return;
  const std::string script = "echo \"contained=$VXM_CONTAINED\"; GIT_SSL_CAINFO='" + folder +
                             "/cert.pem' git ls-remote " + base() + "/bob/site.git 2>&1 | sed 's/^[0-9a-f]*\t/ref /'";
  send(*host, {{"t", "h.hx.call"}, {"id", "g1"}, {"sid", "c2"}, {"call", {{"tool", "run"}, {"command", script}}}});
  auto done = wait(*host, [](const json& m) { return m["t"] == "h.hx.done" && m["id"] == "g1"; });
  ASSERT_TRUE(done) << host->err();
  std::string out = (*done)["result"].value("output", "");
  if (out.find("cannot keep a model's command away") != std::string::npos)
    GTEST_SKIP() << "this kernel offers no sandbox: " << out;
  EXPECT_NE(out.find("contained=1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("ref refs/heads/"), std::string::npos) << out;
  EXPECT_EQ(out.find("not signed in"), std::string::npos) << out;
}

}  // namespace
