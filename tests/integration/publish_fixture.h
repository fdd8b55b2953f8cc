// What the pages, releases and servers tests share: a temporary computer with the devservice,
// people signed in through the device code, each in a config folder of their own.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "harness/harness.h"

namespace vxmtest {

/// Writes a file of the test's world, its folders made first.
inline void put(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class PublishWorld : public ::testing::Test {
 protected:
  using json = nlohmann::json;

  void SetUp() override {
    auto e = TestEnv::create();
    ASSERT_TRUE(e) << e.error().text();
    env = std::move(*e);
    auto s = env->startDevService();
    ASSERT_TRUE(s) << s.error().text();
    svc = std::move(*s);
    env->set("VXM_LOGIN_NO_READY", "1");
    env->set("VXM_LOGIN_NO_REMOTE", "1");
    env->set("VXM_NO_GIT_SETUP", "1");
    env->set("TZ", "UTC");
  }

  std::string cfg(const std::string& who) { return env->root() + "/cfg-" + who; }
  void as(const std::string& who) { env->set("VEXMOOR_CONFIG_DIR", cfg(who)); }

  // Signs `who` in as who@x.test and leaves the environment on that login.
  void signIn(const std::string& who) {
    using namespace std::chrono_literals;
    as(who);
    auto child = env->start(binPath("vxm"), {"login", "--device", "--json"});
    ASSERT_TRUE(child) << child.error().text();
    Child& c = **child;
    ASSERT_TRUE(c.waitOut("\n", 60s)) << c.err();
    json first = json::parse(lines(c.out()).at(0));
    auto r =
        svc->post("/_dev/device/approve", json{{"user_code", first["user_code"]}, {"email", who + "@x.test"}}.dump());
    ASSERT_TRUE(r && r->status == 200);
    auto x = c.wait(60s);
    ASSERT_EQ(x.code, 0) << c.out() << c.err();
  }

  RunResult vxm(std::vector<std::string> args, std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    return env->vxm(std::move(args), {}, limit);
  }

  json admin(const std::string& target, const json& body) {
    auto r = svc->post(target, body.dump());
    EXPECT_TRUE(r && r->status == 200) << target << ": " << (r ? r->body : r.error().text());
    return r && r->status == 200 ? json::parse(r->body) : json();
  }
  json adminGet(const std::string& target) {
    auto r = svc->get(target);
    EXPECT_TRUE(r && r->status == 200) << target;
    return r && r->status == 200 ? json::parse(r->body) : json();
  }

  std::unique_ptr<TestEnv> env;
  std::unique_ptr<DevService> svc;
};

}  // namespace vxmtest
