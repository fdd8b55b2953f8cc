#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "deskhost/resume.h"

namespace vxm {
namespace {

TEST(ResumeStatus, TheHostsRunningTabsComeFromItsListReply) {
  struct {
    const char* reply;
    std::set<std::string> want;
  } cases[] = {
      {R"({"ok":true,"sessions":[{"sid":"a","state":"running"},{"sid":"b","state":"exited"},{"state":"running"}]})",
       {"a"}},
      {R"({"ok":true,"sessions":[{"sid":"","state":"running"},{"sid":7,"state":"running"},{"sid":"c","state":1}]})",
       {}},
      {R"({"ok":true,"sessions":[1,"x",null,{"sid":"d","state":"running"}]})", {"d"}},
      {R"({"ok":true,"sessions":{"sid":"e"}})", {}},
      {R"({"ok":true})", {}},
      {R"([{"sid":"f","state":"running"}])", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(resumeHostSids(nlohmann::json::parse(c.reply)), c.want) << c.reply;
}

}  // namespace
}  // namespace vxm
