// Shared projects from the command line against the devservice, with real git over HTTPS: the
// issues of a clone and its inbox (a shared photo, a WhatsApp export as text and as a zip), a
// project token on a host with no login, a proposal pushed from a topic branch, the GitHub
// sign-in with a recording browser, and the project, team, transfer and mirror words.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "harness/certs.h"
#include "harness/harness.h"
#include "harness/http_client.h"
#include "plat/fs.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;

class ProjectWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    if (plat::lookPath("git").empty() || plat::lookPath("openssl").empty()) GTEST_SKIP() << "git or openssl missing";
    auto e = vxmtest::TestEnv::create();
    ASSERT_TRUE(e) << e.error().text();
    env = std::move(*e);
    const std::string certDir = vxmtest::makeCert(*env, "cert");
    ASSERT_FALSE(certDir.empty());
    const std::string cert = certDir + "/cert.pem";
    auto s = env->start(vxmtest::binPath("vxm-devservice"), {"--listen", "127.0.0.1:0", "--https-listen", "127.0.0.1:0",
                                                             "--tls-cert", cert, "--tls-key", certDir + "/key.pem"});
    ASSERT_TRUE(s) << s.error().text();
    svc = std::move(*s);
    ASSERT_TRUE(svc->waitOut("listening https://", 60s)) << svc->err();
    ASSERT_TRUE(svc->waitOut("\n", 5s));
    std::string first = svc->out().substr(0, svc->out().find('\n'));
    port = std::stoi(first.substr(first.rfind(':') + 1));
    env->set("VEXMOOR_URL", first.substr(10));
    env->set("SSL_CERT_FILE", cert);
    env->set("GIT_SSL_CAINFO", cert);
    env->set("VXM_LOGIN_NO_READY", "1");
    env->set("VXM_LOGIN_NO_REMOTE", "1");
    env->set("TZ", "UTC");
    env->unset("VXM_PROJECT");
    env->unset("VXM_GIT_TOKEN_FILE");
    std::ofstream(env->home() + "/.gitconfig") << "[user]\n\tname = Alice\n\temail = alice@example.test\n";
    signIn("alice");
    as("alice");
    admin("/_dev/git/repos", {{"owner", "alice"}, {"name", "tools"}, {"files", {{"README", "tools\n"}}}});
    clone = env->root() + "/tools";
    auto r = env->vxm({"git", "clone", "-q", "vxm:alice/tools", clone}, {}, 120s);
    ASSERT_EQ(r.exit.code, 0) << r.out << r.err;
  }
  void TearDown() override {
    if (svc) {
      svc->signal(15);
      (void)svc->wait(20s);
    }
  }
  void as(const std::string& who) { env->set("VEXMOOR_CONFIG_DIR", env->root() + "/" + who); }
  void signIn(const std::string& who) {
    as(who);
    auto child = env->start(vxmtest::binPath("vxm"), {"login", "--device", "--json"});
    ASSERT_TRUE(child) << child.error().text();
    vxmtest::Child& c = **child;
    ASSERT_TRUE(c.waitOut("\n", 60s)) << c.err();
    json first = json::parse(vxmtest::lines(c.out()).at(0));
    admin("/_dev/device/approve", {{"user_code", first["user_code"]}, {"email", who + "@x.test"}});
    EXPECT_EQ(c.wait(60s).code, 0) << c.out() << c.err();
  }
  json admin(const std::string& path, const json& body, const std::string& method = "POST") {
    vxmtest::HttpClient h(port);
    auto r = method == "POST" ? h.post(path, body.dump()) : h.request(method, path, body.dump());
    EXPECT_TRUE(r && r->status == 200) << path << ": " << (r ? r->body : r.error().text());
    return r && r->status == 200 ? json::parse(r->body) : json();
  }
  // vxm run in the folder.
  vxmtest::RunResult in(const std::string& dir, std::vector<std::string> args, std::string_view input = {}) {
    std::vector<std::string> a = {"-c", "cd \"$1\" || exit 99; shift; exec \"$@\"", "sh", dir, vxmtest::binPath("vxm")};
    a.insert(a.end(), args.begin(), args.end());
    return env->run("/bin/sh", a, input, 120s);
  }
  vxmtest::RunResult git(const std::vector<std::string>& args) {
    std::vector<std::string> a = {"-C", clone};
    a.insert(a.end(), args.begin(), args.end());
    return env->run("git", a, {}, 60s);
  }
  void write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

  std::unique_ptr<vxmtest::TestEnv> env;
  std::unique_ptr<vxmtest::Child> svc;
  std::string clone;
  int port = 0;
};

// Words from the service reach the terminal without what a terminal acts on: C0 and C1
// controls, and the marks that turn a line around.
TEST_F(ProjectWorld, IssueTextsReachTheTerminalWithoutControls) {
  struct Case {
    std::string sent, shown;
  };
  const std::vector<Case> cases = {
      {"esc \x1b[2Jx", "esc [2Jx"},
      {"cr \rx", "cr x"},
      {"csi \u009b2Jx", "csi 2Jx"},
      {"nel \u0085x", "nel x"},
      {"rlo \u202ex\u202c", "rlo x"},
      {"lre \u202ax\u202d", "lre x"},
      {"isolate \u2066x\u2069", "isolate x"},
      {"fsi \u2067\u2068x", "fsi x"},
      {"caf\u00e9 \u05d0", "caf\u00e9 \u05d0"},
  };
  for (auto& c : cases) {
    auto made = in(clone, {"issue", "new", c.sent, "--body", "body " + c.sent});
    ASSERT_EQ(made.exit.code, 0) << made.err;
  }
  auto list = in(clone, {"issue"});
  ASSERT_EQ(list.exit.code, 0) << list.err;
  for (size_t i = 0; i < cases.size(); i++) {
    std::string n = std::to_string(i + 1);
    EXPECT_NE(list.out.find(" #" + n + std::string(4 - n.size(), ' ') + " open   " + cases[i].shown + "\n"),
              std::string::npos)
        << cases[i].shown << "\n"
        << list.out;
    auto view = in(clone, {"issue", "view", n});
    ASSERT_EQ(view.exit.code, 0) << view.err;
    EXPECT_NE(view.out.find("#" + n + " " + cases[i].shown + " [open]"), std::string::npos) << view.out;
    EXPECT_NE(view.out.find("body " + cases[i].shown), std::string::npos) << view.out;
  }
  for (const char* bad : {"\x1b", "\r", "\u009b", "\u0085", "\u202e", "\u202a", "\u2066", "\u2067", "\u2069"})
    EXPECT_EQ(list.out.find(bad), std::string::npos) << list.out;
}

TEST_F(ProjectWorld, IssuesOfTheCloneAndTheirErrors) {
  auto made = in(clone, {"issue", "new", "Crash", "on", "start", "--body", "steps"});
  ASSERT_EQ(made.exit.code, 0) << made.err;
  EXPECT_TRUE(made.out.starts_with("#1 http")) << made.out;
  auto list = in(clone, {"issue"});
  EXPECT_EQ(list.exit.code, 0) << list.err;
  EXPECT_EQ(list.out, "alice/tools: inbox 0, open 1, closed 0\n #1    open   Crash on start\n        steps\n");
  auto closed = in(clone, {"issue", "close", "#1"});
  EXPECT_EQ(closed.out, "#1 is closed.\n") << closed.err;
  auto view = in(clone, {"issue", "view", "1"});
  EXPECT_NE(view.out.find("#1 Crash on start [closed]"), std::string::npos) << view.out;
  EXPECT_NE(view.out.find("  (alice closed it)"), std::string::npos) << view.out;
  struct Case {
    std::string dir;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {env->root(), {"issue"}, "vxm: which project? -R OWNER/PROJECT (or run it in a clone of one)\n"},
      {clone, {"issue", "-R", "alice"}, "vxm: -R takes OWNER/PROJECT\n"},
      {clone,
       {"issue", "-R", "alice/nothere"},
       "vxm: no such project or issue (or it is private and you are not in it)\n"},
      {clone, {"issue", "view", "9"}, "vxm: no such project or issue (or it is private and you are not in it)\n"},
      {clone, {"issue", "close", "0"}, "vxm: not an issue number: \"0\"\n"},
      {clone, {"issue", "view"}, "vxm: vxm issue view N\n"},
      {clone, {"issue", "frob"}, "vxm: vxm issue frob: unknown; vxm issue help\n"},
  };
  for (const auto& c : cases) {
    auto r = in(c.dir, c.args);
    EXPECT_EQ(r.exit.code, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(ProjectWorld, TheInboxTakesSharesAndChatExports) {
  write(env->root() + "/photo.jpg", std::string("\xff\xd8\xff\xe0", 4) + std::string(1500, 'p'));
  auto shared = in(env->root(), {"issue", "share", "-R", "alice/tools", "photo.jpg", "hi", "there", "--from", "Sam"});
  ASSERT_EQ(shared.exit.code, 0) << shared.err;
  EXPECT_TRUE(shared.out.starts_with("In the inbox as #1 (1 file), marked from outside: http")) << shared.out;
  EXPECT_NE(shared.err.find("sending photo.jpg"), std::string::npos) << shared.err;
  auto inbox = in(clone, {"issue", "--inbox"});
  EXPECT_NE(inbox.out.find("*#1    open   \u201chi there\u201d"), std::string::npos) << inbox.out;
  auto view = in(clone, {"issue", "view", "1"});
  EXPECT_NE(view.out.find("From outside the project. Their words, quoted:\n| hi there\n"), std::string::npos)
      << view.out;
  EXPECT_NE(view.out.find("  file "), std::string::npos);
  EXPECT_NE(view.out.find(": photo.jpg (image/jpeg, 2 KB)"), std::string::npos) << view.out;

  const std::string chat =
      "12/03/2025, 09:07 - Sam: the app crashes\nwhen I press save\n"
      "12/03/2025, 09:08 - Kim: <Media omitted>\n"
      "13/03/2025, 10:00 - Sam: IMG-1.jpg (file attached)\n"
      "13/03/2025, 10:01 - Kim changed the group name\n";
  write(env->root() + "/chat.txt", chat);
  auto preview = in(clone, {"issue", "whatsapp", env->root() + "/chat.txt"});
  ASSERT_EQ(preview.exit.code, 0) << preview.err;
  EXPECT_EQ(
      preview.out,
      "2025-03-12 09:07  Sam: the app crashes / when I press save\n"
      "2025-03-12 09:08  Kim: (media not in the export)\n"
      "2025-03-13 10:00  Sam: [IMG-1.jpg]\n\n"
      "3 of 3 messages (txt export; people: Sam, Kim). Add --yes to put these in the inbox, marked from outside.\n");
  auto sam = in(clone, {"issue", "wa", env->root() + "/chat.txt", "--sender", "Sam", "--from", "2025-03-13"});
  EXPECT_NE(sam.out.find("1 of 3 messages"), std::string::npos) << sam.out;
  if (!plat::lookPath("python3").empty()) {
    auto z = env->run("python3",
                      {"-c",
                       "import sys,zipfile; z=zipfile.ZipFile(sys.argv[1],'w'); "
                       "z.write(sys.argv[2],'WhatsApp Chat with Sam.txt'); z.close()",
                       env->root() + "/chat.zip", env->root() + "/chat.txt"},
                      {}, 60s);
    ASSERT_EQ(z.exit.code, 0) << z.err;
    auto zp = in(clone, {"issue", "whatsapp", env->root() + "/chat.zip"});
    EXPECT_NE(zp.out.find("3 of 3 messages (zip export; people: Sam, Kim)"), std::string::npos) << zp.out << zp.err;
  }
  auto yes = in(clone, {"issue", "whatsapp", env->root() + "/chat.txt", "--yes", "--sender", "Sam"});
  EXPECT_EQ(yes.out, "2 messages are in the inbox, marked from outside.\n") << yes.err;
  auto list = in(clone, {"issue", "list", "--inbox"});
  // The shared item was opened by its view; the two new ones wait.
  EXPECT_NE(list.out.find("alice/tools: inbox 2, open 3, closed 0\n"), std::string::npos) << list.out;
}

TEST_F(ProjectWorld, AProjectTokenActsWithNoLogin) {
  in(clone, {"issue", "new", "First"});
  json tok = admin("/_dev/git/tokens", {{"project", "alice/tools"}, {"kind", "agent"}});
  ASSERT_TRUE(tok.contains("token"));
  const std::string file = env->root() + "/lane-token";
  write(file, tok["token"].get<std::string>() + "\n");
  as("nobody");
  env->set("VXM_GIT_TOKEN_FILE", file);
  auto list = in(env->root(), {"issue", "-R", "alice/tools"});
  EXPECT_EQ(list.exit.code, 0) << list.err;
  EXPECT_TRUE(list.out.starts_with("alice/tools: inbox 0, open 1, closed 0\n")) << list.out;
  write(file, "ghp_notours\n");
  auto other = in(env->root(), {"issue", "-R", "alice/tools"});
  EXPECT_EQ(other.exit.code, 1);
  EXPECT_EQ(other.err, "vxm: VXM_GIT_TOKEN_FILE: not an vxp_ token\n");
  write(file, tok["token"].get<std::string>());
  admin("/_dev/git/tokens", {{"token", tok["token"]}}, "DELETE");
  auto revoked = in(env->root(), {"issue", "-R", "alice/tools"});
  EXPECT_EQ(revoked.exit.code, 3) << revoked.err;
  EXPECT_NE(revoked.err.find("VXM_GIT_TOKEN_FILE"), std::string::npos) << revoked.err;
}

TEST_F(ProjectWorld, AProposalFromATopicBranch) {
  ASSERT_EQ(git({"checkout", "-q", "-b", "feature/login"}).exit.code, 0);
  write(clone + "/login.txt", "login\n");
  ASSERT_EQ(git({"add", "login.txt"}).exit.code, 0);
  ASSERT_EQ(git({"commit", "-q", "-m", "login"}).exit.code, 0);
  auto made = in(clone, {"propose", "Add", "the", "login", "--why", "people asked"});
  ASSERT_EQ(made.exit.code, 0) << made.out << made.err;
  EXPECT_NE(made.out.find("Proposal 1: http"), std::string::npos) << made.out;
  auto remote = in(clone, {"git", "ls-remote", "origin", "refs/for/*"});
  EXPECT_NE(remote.out.find("refs/for/main/feature/login"), std::string::npos) << remote.out << remote.err;
  auto list = in(clone, {"propose", "list"});
  EXPECT_EQ(list.out, "#1 open     Add the login (alice, into main)\n") << list.err;
  auto view = in(clone, {"propose", "view", "#1"});
  EXPECT_NE(view.out.find("#1 Add the login  [open]\nalice into main, head "), std::string::npos) << view.out;
  EXPECT_NE(view.out.find("why: people asked\n"), std::string::npos) << view.out;
  EXPECT_NE(view.out.find("Can merge.\n"), std::string::npos) << view.out;
  auto accept = in(clone, {"propose", "accept", "1"});
  EXPECT_EQ(accept.exit.code, 1);
  EXPECT_EQ(accept.err, "vxm: Accept is a person's act: press it on the proposal's page\n");
  ASSERT_EQ(git({"checkout", "-q", "main"}).exit.code, 0);
  auto slug = in(clone, {"propose", "Fix the login form!"});
  EXPECT_EQ(slug.exit.code, 0) << slug.err;
  remote = in(clone, {"git", "ls-remote", "origin", "refs/for/*"});
  EXPECT_NE(remote.out.find("refs/for/main/fix-the-login-form"), std::string::npos) << remote.out;
}

TEST_F(ProjectWorld, GitHubSignInOpensThePageAndWaits) {
  const std::string opened = env->root() + "/opened";
  write(env->root() + "/browser", "#!/bin/sh\necho \"$1\" >> " + opened + "\n");
  fs::permissions(env->root() + "/browser", fs::perms::owner_all);
  env->set("BROWSER", env->root() + "/browser");
  admin("/_dev/github",
        {{"configured", true}, {"pending", 1}, {"then", "ok"}, {"login", "octo"}, {"scopes", "repo"}, {"interval", 1}});
  auto status = in(env->root(), {"github", "status"});
  EXPECT_EQ(status.out, "GitHub: not signed in\n  /github login     sign in\n") << status.err;
  auto login = in(env->root(), {"github", "login"});
  ASSERT_EQ(login.exit.code, 0) << login.err;
  EXPECT_EQ(
      login.out,
      "GitHub code: WXYZ-1234\n"
      "Opened https://github.com/login/device: enter the code there and approve. (No browser? Open it anywhere.)\n"
      "Waiting for GitHub...\n"
      "GitHub: signed in as octo (scopes: repo)\n"
      "Every session can now use git and gh on GitHub with it.\n");
  std::ifstream f(opened);
  std::string line;
  std::getline(f, line);
  EXPECT_EQ(line, "https://github.com/login/device");
  auto j = in(env->root(), {"github", "status", "--json"});
  auto v = json::parse(j.out);
  EXPECT_EQ(v["login"], "octo");
  EXPECT_EQ(v["signed_in"], true);
  auto frob = in(env->root(), {"github", "frob"});
  EXPECT_EQ(frob.exit.code, 1);
  EXPECT_EQ(frob.err, "vxm: github: status, login, logout or switch, not \"frob\"\n");
}

TEST_F(ProjectWorld, ProjectTeamTransferAndMirrorWords) {
  auto view = in(clone, {"project"});
  EXPECT_TRUE(view.out.starts_with("alice/tools  private, you are owner\nrepo tools  http")) << view.out << view.err;
  EXPECT_NE(view.out.find("issues 0, proposals 0, people 1\n"), std::string::npos) << view.out;
  EXPECT_EQ(in(clone, {"project", "invite", "bob", "--role", "write"}).out,
            "Invited bob. They join on their own screen.\n");
  auto link = in(clone, {"project", "link", "--note", "for Kim"});
  EXPECT_TRUE(link.out.starts_with("http")) << link.out << link.err;
  auto people = in(clone, {"project", "people"});
  EXPECT_NE(people.out.find("alice  owner\n"), std::string::npos) << people.out;
  EXPECT_NE(people.out.find(" bob  write\n"), std::string::npos) << people.out;
  EXPECT_NE(people.out.find(" a link: for Kim  read\n"), std::string::npos) << people.out;
  auto del = in(clone, {"project", "delete", "alice/tools"});
  EXPECT_EQ(del.exit.code, 1);
  EXPECT_EQ(del.err, "vxm: this deletes alice/tools for good and its name is not used again; repeat with --yes\n");
  auto frob = in(clone, {"project", "frob"});
  EXPECT_EQ(frob.exit.code, 0);
  EXPECT_EQ(std::count(frob.out.begin(), frob.out.end(), '\n'), 16);
  EXPECT_EQ(in(clone, {"project", "rm"}).exit.code, 2);
  auto queue = in(clone, {"project", "queue", "--to", "alice/tools", "claude:s1=Old work", "--json"});
  ASSERT_EQ(queue.exit.code, 0) << queue.err;
  auto batch = json::parse(queue.out);
  EXPECT_EQ(batch["moves"][0]["what"], (json{{"kind", "claude"}, {"id", "s1"}, {"title", "Old work"}}));
  auto moves = in(clone, {"project", "moves"});
  EXPECT_NE(moves.out.find("  queued   claude:Old work  here -> alice/tools\n"), std::string::npos) << moves.out;
  EXPECT_EQ(in(clone, {"project", "queue", "claude:s1"}).err,
            "vxm: usage: vxm project queue --to PROJECT KIND:ID... (or --trash KIND:ID...)\n");

  EXPECT_EQ(in(clone, {"org", "create", "crew"}).out.substr(0, 20), "Made the team crew: ");
  EXPECT_EQ(in(clone, {"org", "add", "crew", "bob", "--role", "member"}).out, "bob is a member of crew.\n");
  auto badRole = in(clone, {"org", "add", "crew", "bob", "--role", "admin"});
  EXPECT_EQ(badRole.err, "vxm: vxm org add HANDLE LOGIN --role maintainer|member\n");
  auto orgFrob = in(clone, {"org", "frob"});
  EXPECT_EQ(orgFrob.exit.code, 2);
  EXPECT_TRUE(orgFrob.err.starts_with("Usage:\n")) << orgFrob.err;
  auto mirror = in(clone, {"project", "mirror", "add", "https://github.com/X/Y"});
  EXPECT_NE(mirror.out.find("tools -> https://github.com/X/Y  pending  lag 0s  last ok never\n"), std::string::npos)
      << mirror.out << mirror.err;
  auto gh = in(clone, {"project", "link", "github", "github.com/octo/app"});
  EXPECT_EQ(gh.exit.code, 0) << gh.err;
  EXPECT_NE(gh.out.find("Linked github.com/octo/app"), std::string::npos) << gh.out;
  EXPECT_EQ(in(clone, {"project", "link", "github", "octo/app/"}).err,
            "vxm: usage: vxm project link github OWNER/NAME [--as NAME] [-R OWNER/PROJECT]\n");
  auto moved = in(clone, {"project", "transfer", "alice/tools", "crew"});
  ASSERT_EQ(moved.exit.code, 0) << moved.err;
  EXPECT_NE(moved.out.find("Moved alice/tools to crew/tools: "), std::string::npos) << moved.out;
  auto old = in(env->root(), {"project", "-R", "alice/tools"});
  EXPECT_TRUE(old.out.starts_with("crew/tools  private, you are owner")) << old.out << old.err;
}

}  // namespace
