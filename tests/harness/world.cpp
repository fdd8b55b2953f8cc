/*
 * The environment comes first because the service starts inside it; the token is set last, even
 * when the service did not start.
 */
#include "harness/world.h"

#include <gtest/gtest.h>

namespace vxmtest {

DevWorld startDevWorld(const std::string& token) {
  DevWorld w;
  auto env = TestEnv::create();
  EXPECT_TRUE(env) << env.error().text();
  if (!env) return w;
  w.env = std::move(*env);
  auto svc = w.env->startDevService();
  EXPECT_TRUE(svc) << svc.error().text();
  if (svc) w.svc = std::move(*svc);
  w.env->set("VEXMOOR_TOKEN", token);
  return w;
}

}  // namespace vxmtest
