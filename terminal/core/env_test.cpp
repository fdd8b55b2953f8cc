#include "term/env.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "plat/fs.h"

namespace term {
namespace {

// Sets the names for one case and puts back what the process had.
class EnvTest : public ::testing::Test {
 protected:
  static constexpr const char* kNames[] = {"VEXMOOR_TERM_ALLOW_READBACK", "VEXMOOR_TERM_NO_TEARING",
                                           "VEXMOOR_TERM_PERF", "VEXMOOR_TERM_LAT", "TEMP"};
  void SetUp() override {
    for (int i = 0; i < 5; i++)
      if (plat::hasEnv(kNames[i])) saved_[i] = plat::getEnv(kNames[i]);
  }
  void TearDown() override {
    for (int i = 0; i < 5; i++) {
      if (saved_[i]) plat::setEnv(kNames[i], *saved_[i]);
      else plat::unsetEnv(kNames[i]);
    }
  }
  std::optional<std::string> saved_[5];
};

TEST_F(EnvTest, EachNameSetsItsOwnSettingAndNoOther) {
  for (const char* n : kNames) plat::unsetEnv(n);
  const TermEnv none = term_env_read();
  EXPECT_FALSE(none.allow_readback || none.no_tearing || none.perf_log || none.lat_log);
  EXPECT_EQ(none.temp, "");

  // Set, even to an empty value, is on (as the window has always read them).
  plat::setEnv("VEXMOOR_TERM_ALLOW_READBACK", "");
  plat::setEnv("VEXMOOR_TERM_LAT", "1");
  plat::setEnv("TEMP", "/some/where");
  const TermEnv some = term_env_read();
  EXPECT_TRUE(some.allow_readback);
  EXPECT_TRUE(some.lat_log);
  EXPECT_FALSE(some.no_tearing);
  EXPECT_FALSE(some.perf_log);
  EXPECT_EQ(some.temp, "/some/where");

  plat::setEnv("VEXMOOR_TERM_NO_TEARING", "1");
  plat::setEnv("VEXMOOR_TERM_PERF", "1");
  const TermEnv all = term_env_read();
  EXPECT_TRUE(all.no_tearing && all.perf_log && all.allow_readback && all.lat_log);
}

}  // namespace
}  // namespace term
