/*
 * Checks moveInFolders on its own, with no client or service: each case parses a folder list,
 * moves one chat, and compares both the resulting list and the reported project name.
 */
#include <gtest/gtest.h>

#include "box/box.h"

namespace vxm {
namespace {

using nlohmann::json;

// json::parse throws on a malformed literal, so a typing slip in a case fails the test instead of
// passing as an empty list.
std::vector<json> list(const char* text) {
  json j = json::parse(text);
  return std::vector<json>(j.begin(), j.end());
}

TEST(ChatFolders, MoveInFolders) {
  struct Case {
    const char* name;
    const char* folders;
    const char* id;
    const char* project;
    const char* want;
    const char* now;
  } cases[] = {
      {"into an existing project by folded name, out of another",
       R"([{"id":"f1","name":"Other","ids":["s3","s1","s3"]},{"id":"f2","name":" Straße ","ids":["s2"],"open":false,"x":1}])",
       "s3", "STRASSE",
       R"([{"id":"f1","name":"Other","ids":["s1"]},{"id":"f2","name":" Straße ","ids":["s2","s3"],"open":false,"x":1}])",
       " Straße "},
      {"a new project at the end", R"([{"id":"f1","name":"A","ids":[]}])", "s3", "New Ideas",
       R"([{"id":"f1","name":"A","ids":[]},{"id":"fzz","name":"New Ideas","open":true,"ids":["s3"]}])", "New Ideas"},
      {"taken out of every project", R"([{"id":"f1","name":"A","ids":["s3"]},{"id":"f2","name":"B","ids":["s3"]}])",
       "s3", "", R"([{"id":"f1","name":"A","ids":[]},{"id":"f2","name":"B","ids":[]}])", ""},
      {"a folder that cannot be read stays as it is and never matches",
       R"([{"id":"f1","name":"A","ids":["s3",7]},"junk"])", "s3", "A",
       R"([{"id":"f1","name":"A","ids":["s3",7]},"junk",{"id":"fzz","name":"A","open":true,"ids":["s3"]}])", "A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixed suffix "zz" makes a new folder's id predictable: "fzz".
    auto [got, now] = moveInFolders(list(c.folders), c.id, c.project, "zz");
    // Compared as JSON values, so key order inside an object does not matter, but the order of
    // folders and ids does.
    EXPECT_EQ(json(got), json::parse(c.want));
    EXPECT_EQ(now, c.now);
  }
}

}  // namespace
}  // namespace vxm
