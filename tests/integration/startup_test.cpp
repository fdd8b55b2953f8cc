// What a run of the real vxm loads: the HTTP and TLS libraries only when it makes a request,
// so the commands that start for every contained command, hook and credential request stay
// cheap to start.
#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "harness/harness.h"

namespace vxmtest {
namespace {

// Whether the loader's trace (LD_DEBUG=files) shows `lib` loaded because vxm itself names it.
bool vxmNeeds(const std::string& trace, const std::string& lib) {
  for (size_t at = 0; at < trace.size();) {
    size_t end = trace.find('\n', at);
    if (end == std::string::npos) end = trace.size();
    std::string_view line(trace.data() + at, end - at);
    if (line.find("file=" + lib + " ") != std::string_view::npos && line.find("/vxm [0]") != std::string_view::npos &&
        line.find("needed by") != std::string_view::npos)
      return true;
    at = end + 1;
  }
  return false;
}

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
#if defined(__x86_64__)
    // Nor the math library, for any command: the program itself names it only when something
    // it runs needs it, and nothing does (another library may still bring it).
    EXPECT_FALSE(vxmNeeds(r.err, "libm.so.6")) << c.args[0];
#endif
    if (c.args[0] == "token") EXPECT_EQ(r.out, "startup-access\n");
  }
}

}  // namespace
}  // namespace vxmtest
