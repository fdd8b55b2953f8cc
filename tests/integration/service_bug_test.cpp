// vxm bug and the console's bug reports against the devservice, with the offline queue.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/codec.h"
#include "harness/harness.h"
#include "plat/signals.h"
#include "service_fixture.h"

namespace vxmtest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ServiceBug, FilesOnceScrubbedAndNeedsALogin) {
  auto w = startDevWorld("vxa_test_token");
  std::vector<std::string> args = {
      "bug", "Save", "button", "does", "nothing", "--body", "Authorization: Bearer abcdefghijklmnopqrst"};
  auto r = w.env->vxm(args);
  ASSERT_EQ(r.exit.code, 0) << r.err;
  ASSERT_EQ(r.out.rfind("Sent as br_", 0), 0u) << r.out;
  EXPECT_EQ(r.err, "vxm bug: as an unknown account (VEXMOOR_TOKEN)\n");
  json bugs = cmdsDoc(*w.svc)["bugs"];
  ASSERT_EQ(bugs.size(), 1u);
  json report = bugs[0]["report"];
  EXPECT_EQ(report["message"], "Save button does nothing\n\nAuthorization: Bearer [removed]");
  EXPECT_EQ(report["kind"], "bug");
  EXPECT_EQ(report["system"]["filed_by"], "vxm bug");
  EXPECT_EQ(bugs[0].dump().find("abcdefghijklmnopqrst"), std::string::npos);
  std::string id = bugs[0]["id"];
  std::string draft = report["draft"];

  auto again = w.env->vxm(args);
  EXPECT_EQ(again.exit.code, 0) << again.err;
  EXPECT_EQ(again.out.substr(0, again.out.find('\n')),
            "Already sent as " + id + " (draft " + draft + "); nothing new filed.");
  EXPECT_EQ(cmdsDoc(*w.svc)["bugs"].size(), 1u);

  auto js = w.env->vxm({"bug", "--json", "--kind=feature", "Dark", "mode"});
  ASSERT_EQ(js.exit.code, 0) << js.err;
  EXPECT_EQ(js.err, "");
  json line = json::parse(js.out);
  EXPECT_EQ(line["v"], 1);
  EXPECT_EQ(line["kind"], "feature");
  EXPECT_EQ(line["account"], "an unknown account");

  struct Bad {
    std::vector<std::string> args;
    int code;
    std::string last;
  } bad[] = {
      {{"bug", "--frob", "x"}, 1, "vxm bug: unknown option --frob\n"},
      {{"bug", "--kind", "idea", "x"}, 1, "vxm bug: --kind is bug or feature\n"},
      {{"bug", "--", "only", "words"},
       1,
       "vxm bug: a report needs a title (one line: what is wrong, or what you want)\n"},
      {{"bug", "--title", "two\nlines"}, 1, "vxm bug: the title is one line; put the rest in --body\n"},
  };
  for (const auto& b : bad) {
    auto br = w.env->vxm(b.args);
    EXPECT_EQ(br.exit.code, b.code) << br.err;
    ASSERT_GE(br.err.size(), b.last.size());
    EXPECT_EQ(br.err.substr(br.err.size() - b.last.size()), b.last);
  }
  admin(*w.svc, "/_dev/fail", {{"path", "/api/bug-reports"}, {"status", 500}, {"times", 1}});
  EXPECT_EQ(w.env->vxm({"bug", "Other", "thing"}).exit.code, 4);

  w.env->unset("VEXMOOR_TOKEN");
  auto out = w.env->vxm({"bug", "No", "login"});
  EXPECT_EQ(out.exit.code, 3) << out.err;
  EXPECT_NE(out.err.find("(vxm login, or --account EMAIL)"), std::string::npos) << out.err;
}

TEST(ServiceBug, Screenshots) {
  auto w = startDevWorld("vxa_test_token");
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8);
  std::string dir = w.env->root() + "/shots";
  fs::create_directories(dir);
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
    return dir + "/" + name;
  };
  std::string fits = write("fits.png", png + std::string(3145728 - 8, 'x'));
  std::string over = write("over.png", png + std::string(3145728 - 7, 'x'));
  std::string gif = write("a.gif", "GIF89a....");
  auto ok = w.env->vxm({"bug", "Shot", "--screenshot", fits});
  EXPECT_EQ(ok.exit.code, 0) << ok.err;
  std::string shot = cmdsDoc(*w.svc)["bugs"][0]["report"]["screenshot"];
  EXPECT_EQ(shot.rfind("data:image/png;base64,iVBORw0KGg", 0), 0u);
  auto big = w.env->vxm({"bug", "Shot2", "--screenshot", over});
  EXPECT_EQ(big.err, "vxm bug: " + over + " is over 3 MB; crop or shrink it\n");
  auto g = w.env->vxm({"bug", "Shot3", "--screenshot", gif});
  EXPECT_EQ(g.err, "vxm bug: " + gif + " is image/gif, not a PNG or JPEG\n");
}

// A report handed over in the console's output: kept while the service refuses it, answered
// into the box's input, and posted with the next one.
TEST(ServiceConsoleBug, QueuedWhileDownThenPostedWithTheNext) {
  auto w = startDevWorld("vxa_test_token");
  keepFixedLogin(w, "vxa_test_token");
  auto p = w.env->startPty(binPath("vxm"), {}, 100, 30);
  ASSERT_TRUE(p) << p.error().text();
  ASSERT_TRUE((*p)->waitOut("$ ", 60s)) << (*p)->out();
  auto input = [&] { return consoleInput(*w.svc); };
  auto waitInput = [&](const std::string& text) { return waitConsoleInput(*w.svc, text); };
  std::string queue = w.env->home() + "/.vexmoor/bug-reports";

  admin(*w.svc, "/_dev/fail", {{"path", "/api/bug-reports"}, {"status", 503}, {"times", -1}});
  std::string one = base::encodeBase64(json{{"message", "first"}, {"token", "vxa_test_token"}}.dump());
  admin(*w.svc, "/_dev/box/console", {{"inject", "\x1b]7712;R;" + one + "\x07"}});
  ASSERT_TRUE(waitInput("\x1b]7712;saved=")) << input();
  EXPECT_NE(input().find(";why=Vexmoor answered HTTP 503\x1b\\"), std::string::npos) << input();
  std::vector<fs::path> kept;
  for (const auto& e : fs::directory_iterator(queue))
    if (e.path().extension() == ".json") kept.push_back(e.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(fs::status(kept[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  std::string body;
  std::getline(std::ifstream(kept[0]), body);
  EXPECT_EQ(body.find("vxa_test_token"), std::string::npos) << body;  // the login's token never leaves

  admin(*w.svc, "/_dev/fail", {{"clear", true}});
  std::string two = base::encodeBase64(json{{"message", "second"}}.dump());
  admin(*w.svc, "/_dev/box/console", {{"inject", "\x1b]7712;R;" + two + "\x1b\\"}});
  ASSERT_TRUE(waitInput("\x1b]7712;id=br_")) << input();
  json bugs;
  for (int i = 0; i < 250; i++) {
    bugs = cmdsDoc(*w.svc)["bugs"];
    if (bugs.size() >= 2) break;
    std::this_thread::sleep_for(40ms);
  }
  ASSERT_EQ(bugs.size(), 2u);
  EXPECT_EQ(bugs[0]["report"]["message"], "second");
  EXPECT_EQ(bugs[1]["report"]["message"], "first");
  (void)vxmtest::waitCondition([&] { return !fs::exists(kept[0]); });
  EXPECT_FALSE(fs::exists(kept[0]));
  ASSERT_FALSE((*p)->write("\x1c\x1c\x1c"));
  EXPECT_EQ((*p)->wait(5s).code, 0);
}

}  // namespace
}  // namespace vxmtest
