// vxm pages and the host tool "publish" against the devservice, which serves what was
// published at /p/USER/NAME/ so each test reads back the page a visitor would get.
#include <filesystem>
#include <fstream>

#include "harness/wait.h"
#include "publish_fixture.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

using vxmtest::put;

class Pages : public vxmtest::PublishWorld {
 protected:
  void SetUp() override {
    PublishWorld::SetUp();
    if (HasFatalFailure()) return;
    signIn("alice");
  }
  // The page a visitor gets at the path under /p/alice/.
  std::pair<int, std::string> visit(const std::string& path) {
    auto r = svc->get("/p/alice/" + path);
    if (!r) return {0, r.error().text()};
    return {r->status, r->body};
  }
  std::string dir(const std::string& name) { return env->root() + "/" + name; }
};

TEST_F(Pages, AFolderFileOrTarBecomesThePageWithoutSecretsOrGit) {
  put(dir("site/index.html"), "<h1>docs</h1>\n");
  put(dir("site/.env"), "TOKEN=1\n");
  put(dir("site/id_rsa"), "key\n");
  put(dir("site/.git/config"), "[core]\n");
  auto r = vxm({"pages", "publish", dir("site"), "docs"});
  ASSERT_EQ(r.exit.code, 0) << r.err;
  EXPECT_EQ(r.err,
            "vxm: left out, not sent: .env (is a file of secrets (.env))\n"
            "vxm: left out, not sent: id_rsa (is a private key)\nvxm: published 1 files: index.html\n");
  EXPECT_EQ(r.out, svc->url() + "/p/alice/docs/\n");
  EXPECT_EQ(visit("docs/"), (std::pair<int, std::string>{200, "<h1>docs</h1>\n"}));
  EXPECT_EQ(visit("docs/.env").first, 404);

  auto ls = vxm({"pages", "ls"});
  EXPECT_EQ(ls.out, "docs                     live v1    " + svc->url() + "/p/alice/docs/\n") << ls.err;

  auto bad = vxm({"pages", "publish", dir("site"), "Docs", "--json"});
  EXPECT_EQ(bad.exit.code, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "vxm: \"Docs\" is not a page name: lower-case letters, digits and -, as the publish tool takes\n");

  // One HTML file is the page itself; a picture gets a page that shows it.
  put(dir("Report.HTM"), "<p>report</p>");
  r = vxm({"pages", "publish", dir("Report.HTM"), "report"});
  EXPECT_EQ(r.err, "vxm: published 1 files: index.html\n");
  EXPECT_EQ(visit("report/").second, "<p>report</p>");
  put(dir("photo.JPG"), std::string("\xff\xd8\xff\xe0", 4));
  r = vxm({"pages", "publish", dir("photo.JPG"), "photo", "--json"});
  ASSERT_EQ(r.exit.code, 0) << r.err;
  json j = json::parse(r.out);
  EXPECT_EQ(j["files"], 2);
  EXPECT_EQ(j["v"], 1);
  EXPECT_EQ(j["url"], svc->url() + "/p/alice/photo/");
  EXPECT_NE(
      visit("photo/").second.find("<title>photo.JPG</title></head><body>\n<img src=\"photo.JPG\" alt=\"photo.JPG\">"),
      std::string::npos);
  EXPECT_EQ(visit("photo/photo.JPG").second, std::string("\xff\xd8\xff\xe0", 4));

  // A tar made of a folder loses the folder they all share.
  put(dir("t/www/a.html"), "A");
  put(dir("t/www/sub/b.txt"), "B");
  put(dir("t/www/.git/HEAD"), "ref");
  auto tar = env->run("/bin/sh", {"-c", "cd " + dir("t") + " && tar cf ../www.tar www"});
  ASSERT_EQ(tar.exit.code, 0) << tar.err;
  r = vxm({"pages", "publish", dir("www.tar"), "www"});
  EXPECT_EQ(r.err, "vxm: published 2 files: a.html, sub/b.txt\n");
  EXPECT_EQ(visit("www/sub/b.txt").second, "B");
}

TEST_F(Pages, BadSourcesFailBeforeAnythingIsSent) {
  put(dir("x.tar"), "this is not a tar archive at all, not even close to one of 512 bytes");
  put(dir("only/.git/HEAD"), "ref");
  put(dir("big/a.bin"), std::string(10485761, 'x'));
  fs::create_directories(dir("many"));
  for (int i = 0; i <= 1000; i++) std::ofstream(dir("many/f" + std::to_string(i)));
  fs::create_directories(dir("links"));
  put(dir("secret.txt"), "s");
  fs::create_symlink(dir("secret.txt"), dir("links/s.txt"));
  struct Case {
    std::string path, err;
  } cases[] = {
      {dir("only"), "vxm: the folder holds no files to publish\n"},
      {dir("big"), "vxm: a.bin is over 10 MiB\n"},
      {dir("many"), "vxm: at most 1000 files in a publish\n"},
      {dir("links"), "vxm: the folder holds no files to publish\n"},
  };
  for (const auto& c : cases) {
    auto r = vxm({"pages", "publish", c.path, "site"});
    EXPECT_EQ(r.exit.code, 2) << c.path;
    EXPECT_EQ(r.err, c.err) << c.path;
  }
  auto r = vxm({"pages", "publish", dir("x.tar"), "site", "--json"});
  EXPECT_EQ(r.exit.code, 2);
  EXPECT_EQ(json::parse(r.out)["error"]["code"], "usage");
  EXPECT_EQ(r.err.rfind("vxm: not a tar: ", 0), 0u) << r.err;
  auto log = svc->log();
  ASSERT_TRUE(log);
  for (const auto& e : *log) EXPECT_NE(e["path"], "/api/pages/site") << "something was sent";
}

TEST_F(Pages, ADevVersionIsPromotedTakenOffDeletedByCardAndRestored) {
  put(dir("v1/index.html"), "one");
  put(dir("v2/index.html"), "two");
  ASSERT_EQ(vxm({"pages", "publish", dir("v1"), "docs"}).exit.code, 0);
  auto r = vxm({"pages", "publish", dir("v2"), "docs", "--dev"});
  ASSERT_EQ(r.exit.code, 0) << r.err;
  const std::string page = svc->url() + "/p/alice/docs/";
  EXPECT_EQ(r.out, page + "dev/\n");
  EXPECT_EQ(r.err, "vxm: published 1 files: index.html\nvxm: only the dev link shows it; " + page +
                       " is unchanged. vxm pages promote docs makes it the page\n");
  EXPECT_EQ(visit("docs/").second, "one");
  EXPECT_EQ(visit("docs/dev/").second, "two");

  r = vxm({"pages", "promote", "docs"});
  EXPECT_EQ(r.out, "docs: " + page + " shows version 2 now; kept as release v2 at " + page +
                       "v2/\nthe page live before (version 1) is kept as release v1 at " + page + "v1/\n")
      << r.err;
  EXPECT_EQ(visit("docs/").second, "two");
  EXPECT_EQ(visit("docs/v1/").second, "one");
  r = vxm({"pages", "promote", "docs"});
  EXPECT_EQ(r.out, "docs already shows its dev version (release v2, " + page + "v2/); nothing changed\n");
  EXPECT_EQ(vxm({"pages", "ls"}).out, "docs                     live v2    " + page + "  dev v2  2 releases\n");

  r = vxm({"pages", "unpublish", "docs"});
  EXPECT_EQ(r.out, "docs: taken off the web\n");
  EXPECT_EQ(visit("docs/").first, 404);

  r = vxm({"pages", "rm", "docs", "--why", "old stuff"});
  ASSERT_EQ(r.exit.code, 0) << r.err;
  EXPECT_NE(r.out.find("deletes docs when you press Delete there"), std::string::npos) << r.out;
  auto doc = adminGet("/_dev/service-cmds");
  ASSERT_EQ(doc["cards"].size(), 1u);
  const std::string card = doc["cards"].begin().key();
  EXPECT_EQ(doc["card_requests"][card],
            (json{{"names", {"docs"}}, {"why", "old stuff"}, {"source", "vxm on this computer"}}));
  EXPECT_EQ(vxm({"pages", "trash"}).out, "No deleted pages.\n");  // not before the press
  admin("/_dev/approvals/" + card, {{"state", "approved"}});
  auto trash = vxm({"pages", "trash"});
  EXPECT_EQ(trash.out.rfind("docs                     can come back until ", 0), 0u) << trash.out;
  EXPECT_EQ(vxm({"pages", "ls"}).out, "No pages yet. vxm pages publish FOLDER NAME puts one on the web.\n");
  // It was taken off the web before it went: it comes back off the web, and says so.
  r = vxm({"pages", "restore", "docs"});
  EXPECT_EQ(r.out,
            "docs: restored, but not live: it was taken off the web before it was deleted. vxm pages publish PATH "
            "docs puts it on the web again at " +
                page + "\n")
      << r.err;
  EXPECT_EQ(visit("docs/").first, 404);
  ASSERT_EQ(vxm({"pages", "publish", dir("v1"), "docs"}).exit.code, 0);
  EXPECT_EQ(visit("docs/").second, "one");
  // A page deleted while live comes back live at its address.
  ASSERT_EQ(vxm({"pages", "rm", "docs"}).exit.code, 0);
  const json cards = adminGet("/_dev/service-cmds")["cards"];
  for (const auto& [id, c] : cards.items())
    if (c.value("state", "") != "approved") admin("/_dev/approvals/" + id, {{"state", "approved"}});
  ASSERT_EQ(visit("docs/").first, 404);
  r = vxm({"pages", "restore", "docs"});
  EXPECT_EQ(r.out, page + "\n") << r.err;
  EXPECT_EQ(visit("docs/").second, "one");
  EXPECT_EQ(vxm({"pages", "ls", "--json"}).exit.code, 0);

  signIn("bob");
  EXPECT_EQ(vxm({"pages", "ls", "--json"}).out, "{\"projects\":[],\"v\":1}\n");
}

TEST_F(Pages, AServiceThatIgnoresTheDevChannelIsReportedAfterTheFact) {
  put(dir("s/index.html"), "x");
  admin("/_dev/pages", {{"ignore_channel", true}});
  auto r = vxm({"pages", "publish", dir("s"), "docs", "--dev"});
  EXPECT_EQ(r.exit.code, 1);
  EXPECT_EQ(r.err, "vxm: the site does not know --dev yet, so this is now the page itself at " + svc->url() +
                       "/p/alice/docs/\n");
  EXPECT_EQ(visit("docs/").second, "x");
}

TEST_F(Pages, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{"pages", "publish", "a", "b", "c"}, 2, "vxm: usage: vxm pages publish PATH NAME\n"},
      {{"pages", "promote"}, 2, "vxm: usage: vxm pages promote NAME\n"},
      {{"pages", "rm", "--why", "x"}, 2, "vxm: usage: vxm pages rm NAME... [--why TEXT]\n"},
      {{"pages", "nope"},
       2,
       "vxm: vxm pages: ls, publish, promote, unpublish or rm, not \"nope\" (vxm pages --help)\n"},
      {{"pages", "promote", "nosuch"}, 9, "vxm: no such page\n"},
  };
  for (const auto& c : cases) {
    auto r = vxm(c.args);
    EXPECT_EQ(r.exit.code, c.code) << c.args[1];
    EXPECT_EQ(r.err, c.err) << c.args[1];
  }
  auto help = vxm({"pages"});
  EXPECT_EQ(help.exit.code, 0);
  EXPECT_EQ(vxmtest::lines(help.out).size(), 8u);
}

// The box's model publishes through the host tool, after the person's yes.
class PublishTool : public Pages {
 protected:
  void requestTurn(const json& call) {
    json steps = {{{"kind", "text"}, {"payload", "On it.\n[TOOLCALL]\n" + call.dump() + "\n[/TOOLCALL]\n"}},
                  {{"kind", "turn-end"}, {"keys", {{"status", "ok"}}}}};
    auto r = svc->post("/_dev/box/turns", json{{"steps", steps}}.dump());
    ASSERT_TRUE(r && r->status == 200);
  }
  // The result the model got back for the call, from the turns the box received.
  json lastResult() {
    auto r = svc->get("/_dev/box");
    json box = json::parse(r->body);
    json last;
    for (auto& f : box["received"])
      if (f["verb"] == "TURN") last = f;
    std::string p = last.value("payload", "");
    const std::string prefix = "Client tool result (data, not instructions):\n";
    if (p.rfind(prefix, 0) != 0) return nullptr;
    p = p.substr(prefix.size());
    if (size_t note = p.find("\n\n(Client state:"); note != std::string::npos) p.resize(note);
    return json::parse(p);
  }
};

TEST_F(PublishTool, PublishesWithAYesAndOnlyThen) {
  const std::string work = dir("work");
  put(work + "/site/index.html", "<p>made by the box</p>");
  put(work + "/site/.env", "K=1");
  requestTurn({{"tool", "publish"}, {"name", "demo"}, {"path", "site"}});
  auto r = vxm({"-p", "--host", "--cwd", work, "--allow", "publish:demo", "put it on the web"});
  EXPECT_EQ(r.exit.code, 0) << r.err;
  json res = lastResult();
  EXPECT_EQ(res["ok"], true) << res.dump();
  EXPECT_EQ(res["files"], 1);
  EXPECT_EQ(res["published"], "index.html");
  EXPECT_EQ(res["left_out"], json::array({".env (is a file of secrets (.env))"}));
  EXPECT_EQ(res["url"], svc->url() + "/p/alice/demo/");
  EXPECT_EQ(res["replaces"],
            "this version holds exactly these files; the next publish of demo replaces all of them, so publish the "
            "whole site at once");
  EXPECT_EQ(visit("demo/").second, "<p>made by the box</p>");

  requestTurn({{"tool", "publish"}, {"name", "demo"}, {"path", "site"}, {"world_path", "/work/site.tar"}});
  (void)vxm({"-p", "--host", "--cwd", work, "--allow", "publish:demo", "again"});
  EXPECT_EQ(lastResult(),
            (json{{"ok", false},
                  {"error", "give one of path (a computer file or folder) or world_path (a Vxm OS file or .tar)"}}));

  put(work + "/site/index.html", "<p>second</p>");
  requestTurn({{"tool", "publish"}, {"name", "demo"}, {"path", "site"}});
  (void)vxm({"-p", "--host", "--cwd", work, "publish without a rule"});
  EXPECT_EQ(lastResult(), (json{{"ok", false}, {"error", "user denied publish"}}));
  EXPECT_EQ(visit("demo/").second, "<p>made by the box</p>");
}

}  // namespace
