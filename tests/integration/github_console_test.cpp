// The box console's GitHub requests (OSC 7713 "Q;..." in its output) answered through the
// service and written back as input to the box; a sign-out asked by the box is refused.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "harness/harness.h"
#include "harness/wait.h"
#include "service_fixture.h"

namespace vxmtest {
namespace {

using namespace std::chrono_literals;

// A console on a real pty against the devservice's box; pages it opens go to a recording
// browser.
class GitHubConsole : public testing::Test {
 protected:
  void SetUp() override {
    w = startDevWorld("vxa_test_token");
    ASSERT_TRUE(w.env && w.svc);
    keepFixedLogin(w, "vxa_test_token");
    opened = w.env->root() + "/opened";
    const std::string browser = w.env->root() + "/browser";
    std::ofstream(browser) << "#!/bin/sh\necho \"$1\" >> '" << opened << "'\n";
    std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
    w.env->set("BROWSER", browser);
    auto p = w.env->startPty(binPath("vxm"), {}, 100, 30);
    ASSERT_TRUE(p) << p.error().text();
    pty = std::move(*p);
    ASSERT_TRUE(pty->waitOut("$ ", 60s)) << pty->out();
  }
  void TearDown() override {
    if (!pty) return;
    pty->signal(15);
    (void)pty->wait(20s);
  }
  void ask(const std::string& request) { admin(*w.svc, "/_dev/box/console", {{"inject", request}}); }
  bool answered(const std::string& text) { return waitConsoleInput(*w.svc, text); }
  std::string input() { return consoleInput(*w.svc); }

  DevWorld w;
  std::string opened;
  std::unique_ptr<Child> pty;
};

TEST_F(GitHubConsole, StatusIsAnsweredAndSignOutRefused) {
  ask("\x1b]7713;Q;status \x07");
  ASSERT_TRUE(answered("\x1b]7713;ev=status;configured=1;signed=0;login=;scopes=;msg=")) << input();
  ask("\x1b]7713;Q;signout\x1b\\");
  ASSERT_TRUE(answered("\x1b]7713;ev=err;msg=sign out with vxm github logout on this computer\x1b\\")) << input();
  ask("\x1b]7713;Q;status now\x07");
  ASSERT_TRUE(answered("\x1b]7713;ev=err;msg=unknown request \"status now\"\x1b\\")) << input();
}

TEST_F(GitHubConsole, SignInShowsTheCodeOpensThePageAndEndsSignedIn) {
  admin(
      *w.svc, "/_dev/github",
      {{"configured", true}, {"pending", 0}, {"then", "ok"}, {"login", "oc;to"}, {"scopes", "repo"}, {"interval", 0}});
  ask("\x1b]7713;Q;signin\x07");
  ASSERT_TRUE(answered("\x1b]7713;ev=code;code=WXYZ-1234;url=https://github.com/login/device\x1b\\")) << input();
  // The service is asked again after its interval (at least 5 s); a ";" in a value is a blank.
  ASSERT_TRUE(answered("\x1b]7713;ev=done;signed=1;login=oc to;scopes=repo\x1b\\")) << input();
  std::ifstream f(opened);
  std::string line;
  std::getline(f, line);
  EXPECT_EQ(line, "https://github.com/login/device");
  ask("\x1b]7713;Q;status\x07");
  ASSERT_TRUE(answered("\x1b]7713;ev=status;configured=1;signed=1;login=oc to;scopes=repo;msg=\x1b\\")) << input();

  // Declined in the browser: the console hears why.
  admin(*w.svc, "/_dev/github", {{"then", "denied"}});
  ask("\x1b]7713;Q;switch\x07");
  ASSERT_TRUE(answered("\x1b]7713;ev=err;msg=GitHub sign-in was denied in the browser\x1b\\")) << input();
}

TEST_F(GitHubConsole, NarrationIsReadAndSet) {
  const std::string full =
      "Narration: Full (live lines about what it is doing, including short notes the model writes as it works)";
  const std::string minimal =
      "Narration: Minimal (live lines only from what it actually runs: the file it is writing, a result, a retry)";
  struct Case {
    std::string request, answer;
  } cases[] = {
      {"narration", "ev=narration;value=full;msg=" + full},
      {"narration min", "ev=narration;value=minimal;msg=" + minimal},
      {"narration", "ev=narration;value=minimal;msg=" + minimal},
      {"narration full", "ev=narration;value=full;msg=" + full},
      {"narration loud", "ev=err;msg=narration: full or minimal"},
  };
  for (const auto& c : cases) {
    const size_t before = input().size();
    ask("\x1b]7713;Q;" + c.request + "\x07");
    const std::string want = "\x1b]7713;" + c.answer + "\x1b\\";
    ASSERT_TRUE(waitCondition([&] { return input().find(want, before) != std::string::npos; }, 30s))
        << c.request << ": " << input().substr(before);
  }
  // The setting lives on the service.
  json settings = admin(*w.svc, "/_dev/chat-settings", json::object());
  EXPECT_EQ(settings.value("narration", ""), "full") << settings;
}

}  // namespace
}  // namespace vxmtest
