// What a run of the real vxm loads: the HTTP and TLS libraries only when it makes a request,
// so the commands that start for every contained command, hook and credential request stay
// cheap to start.
#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "harness/harness.h"

namespace vxmtest {
namespace {

TEST(Startup, TheHttpAndTlsLibrariesLoadOnlyForARequest) {
  auto e = TestEnv::create();
  ASSERT_TRUE(e) << e.error().text();
  auto env = std::move(*e);
  auto s = env->startDevService();
  ASSERT_TRUE(s) << s.error().text();
  auto svc = std::move(*s);

  // A stored login whose access token is good for an hour: `token` answers from the store.
  env->set("VEXMOOR_CREDENTIALS", "file");
  nlohmann::json login = {{"server", svc->url()},
                          {"refresh_token", "startup-refresh"},
                          {"access_token", "startup-access"},
                          {"access_expires", static_cast<long long>(std::time(nullptr)) + 3600}};
  std::filesystem::create_directories(env->configDir());
  std::filesystem::permissions(env->configDir(), std::filesystem::perms::owner_all);
  base::Error w =
      base::writeFileAtomic(env->configDir() + "/credentials.json", nlohmann::json{{svc->url(), login}}.dump(), 0600);
  ASSERT_FALSE(w) << w.text();
  // The loader names every library it opens on stderr.
  env->set("LD_DEBUG", "files");

  struct {
    std::vector<std::string> args;
    bool request;
  } cases[] = {
      {{"version"}, false},
      {{"help"}, false},
      {{"token"}, false},
      {{"__contain"}, false},
      {{"__git-cred-relay"}, false},
      {{"xd", "hook"}, false},
      {{"xd", "hook", "--status"}, false},
      {{"whoami"}, true},  // asks the service (which refuses the made-up token)
  };
  for (const auto& c : cases) {
    RunResult r = env->vxm(c.args);
    ASSERT_GE(r.exit.code, 0) << c.args[0] << ": " << r.err;
    bool curl = r.err.find("file=libcurl.so.4") != std::string::npos;
    bool ssl = r.err.find("file=libssl.so.3") != std::string::npos;
    EXPECT_EQ(curl, c.request) << c.args[0];
    EXPECT_EQ(ssl, c.request) << c.args[0];
    if (c.args[0] == "token") EXPECT_EQ(r.out, "startup-access\n");
  }
}

}  // namespace
}  // namespace vxmtest
