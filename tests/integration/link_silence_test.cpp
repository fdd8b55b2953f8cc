// A box that takes the upgrade and then misbehaves: it stays silent, trickles a huge frame, or
// announces one no reader takes. vxm must stay in the person's hands: a signal ends it at once,
// and an error a retry cannot mend is named instead of being waited out.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "base/json.h"
#include "harness/harness.h"
#include "plat/signals.h"

namespace {

using namespace std::chrono_literals;

struct World {
  std::unique_ptr<vxmtest::TestEnv> env;
  std::unique_ptr<vxmtest::DevService> svc;

  void script(const std::string& body) {
    auto r = svc->post("/_dev/box", body);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->status, 200) << r->body;
  }
  size_t upgrades() {
    auto r = svc->get("/_dev/box");
    if (!r || r->status != 200) return 0;
    auto j = base::jsonParse(r->body);
    return j && j->contains("upgrade_tokens") ? (*j)["upgrade_tokens"].size() : 0;
  }
};

World newWorld() {
  World w;
  auto dw = vxmtest::startDevWorld("tok-1");
  w.env = std::move(dw.env);
  w.svc = std::move(dw.svc);
  return w;
}

TEST(LinkSilence, ASignalEndsVxmAtOnceWhateverTheBoxDoesAfter101) {
  struct Case {
    const char* after101;
    std::vector<std::string> args;
    int sig;
    int code;
  };
  const std::vector<Case> cases = {
      {"silent", {"-p", "hi"}, plat::sigTerm, 143},  {"silent", {"-p", "hi"}, plat::sigInt, 130},
      {"silent", {"ready"}, plat::sigTerm, 143},     {"silent", {"ready"}, plat::sigInt, 130},
      {"trickle", {"-p", "hi"}, plat::sigTerm, 143}, {"trickle", {"ready"}, plat::sigInt, 130},
  };
  World w = newWorld();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.after101) + " " + c.args[0] + " signal " + std::to_string(c.sig));
    w.script(std::string(R"({"after_101":")") + c.after101 + "\"}");
    size_t before = w.upgrades();
    auto child = w.env->start(vxmtest::binPath("vxm"), c.args);
    ASSERT_TRUE(child);
    (*child)->closeStdin();
    // Once the box has taken the upgrade, vxm waits on the box protocol itself.
    ASSERT_TRUE(vxmtest::waitCondition([&] { return w.upgrades() > before; }));
    (*child)->signal(c.sig);
    // Left alone it would wait on the silent box for ever.
    auto ex = (*child)->wait(15s);
    EXPECT_FALSE(ex.timedOut);
    EXPECT_EQ(ex.code, c.code) << (*child)->err();
  }
}

TEST(LinkSilence, ReadyNamesAFrameTooLongAndDoesNotRetryIt) {
  World w = newWorld();
  // The box answers HELLO with a frame that announces 4 GiB.
  w.script(R"({"after_101":"huge"})");
  auto r = w.env->vxm({"ready"}, {}, 60s);
  EXPECT_FALSE(r.exit.timedOut);
  EXPECT_EQ(r.exit.code, 1) << r.err;
  EXPECT_NE(r.err.find("frame too long"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("Preparing your box"), std::string::npos) << r.out;
  EXPECT_EQ(w.upgrades(), 1u);
}

}  // namespace
