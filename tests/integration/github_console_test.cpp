// The box console's GitHub requests (OSC 7713 "Q;..." in its output) answered through the
// service and written back as input to the box; a sign-out asked by the box is refused.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "harness/harness.h"
#include "service_fixture.h"

namespace vxmtest {
namespace {

using namespace std::chrono_literals;

TEST(GitHubConsole, StatusIsAnsweredAndSignOutRefused) {
  auto w = startDevWorld("vxa_test_token");
  keepFixedLogin(w, "vxa_test_token");
  auto p = w.env->startPty(binPath("vxm"), {}, 100, 30);
  ASSERT_TRUE(p) << p.error().text();
  ASSERT_TRUE((*p)->waitOut("$ ", 60s)) << (*p)->out();
  auto input = [&] { return consoleInput(*w.svc); };
  auto waitInput = [&](const std::string& text) { return waitConsoleInput(*w.svc, text); };
  admin(*w.svc, "/_dev/box/console", {{"inject", "\x1b]7713;Q;status \x07"}});
  ASSERT_TRUE(waitInput("\x1b]7713;ev=status;configured=1;signed=0;login=;scopes=;msg=")) << input();
  admin(*w.svc, "/_dev/box/console", {{"inject", "\x1b]7713;Q;signout\x1b\\"}});
  ASSERT_TRUE(waitInput("\x1b]7713;ev=err;msg=sign out with vxm github logout on this computer\x1b\\")) << input();
  admin(*w.svc, "/_dev/box/console", {{"inject", "\x1b]7713;Q;status now\x07"}});
  ASSERT_TRUE(waitInput("\x1b]7713;ev=err;msg=unknown request \"status now\"\x1b\\")) << input();
  (*p)->signal(15);
  (void)(*p)->wait(20s);
}

}  // namespace
}  // namespace vxmtest
