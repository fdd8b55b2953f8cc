/*
 * Checks the raw JSON edit of a state file, the version probe, and the rules for origin owners and
 * version order. The JSON tests first split and re-encode text in memory, then run the same kind
 * of member map through claudeStateEdit on real files. An edit returns an error that tests true on
 * refusal, so EXPECT_TRUE on it means the file was refused and ASSERT_FALSE means it was written.
 * Tests that need files work in a temporary directory of their own and remove it as their last
 * step.
 */
#include "agents/claudestate.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "plat/fs.h"

namespace vxm {
namespace {

namespace fs = std::filesystem;

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(ClaudeState, TheRawEditKeepsEveryValueItDoesNotChange) {
  rawObject o;
  // The number spellings matter: a parse to double and back would turn 1.50 into 1.5. The bracket
  // and comma inside the string "s\"}," must not end the value.
  ASSERT_TRUE(rawMembers(R"({"z" : 1.50, "a":{"k":[1, 2.0e3 ,"s\"},"],"e":{}} , "\u0062":"x"})", o));
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o["z"], "1.50");
  EXPECT_EQ(o["b"], R"("x")") << "keys are read decoded";
  // Members come out sorted by decoded key and indented anew, so z moves from first to last while
  // each scalar keeps its spelling.
  EXPECT_EQ(rawEncode(o),
            "{\n  \"a\": {\n    \"k\": [\n      1,\n      2.0e3,\n      \"s\\\"},\"\n    ],\n"
            "    \"e\": {}\n  },\n  \"b\": \"x\",\n  \"z\": 1.50\n}");
  for (const char* bad : {"[1]", "\"x\"", "{\"a\":}", "{\"a\" 1}", "{", ""}) EXPECT_FALSE(rawMembers(bad, o)) << bad;
  // A quote ends a string unless an odd run of backslashes stands before it.
  ASSERT_TRUE(rawMembers(R"({"a":"x\\","b":"y\\\"}z","c":["\\\\\"]","}"],"d":"\\"})", o));
  EXPECT_EQ(o["a"], R"("x\\")");
  EXPECT_EQ(o["b"], R"("y\\\"}z")");
  // Five backslashes precede the inner quote: two escaped pairs and one that escapes the quote, so
  // the bracket after it is still text.
  EXPECT_EQ(o["c"], R"(["\\\\\"]","}"])");
  EXPECT_EQ(o["d"], R"("\\")");
  EXPECT_EQ(rawEncode(o),
            "{\n  \"a\": \"x\\\\\",\n  \"b\": \"y\\\\\\\"}z\",\n  \"c\": [\n    \"\\\\\\\\\\\"]\",\n"
            "    \"}\"\n  ],\n  \"d\": \"\\\\\"\n}");
  EXPECT_FALSE(rawMembers(R"({"a":"x\"})", o)) << "an escaped last quote leaves the string open";
}

TEST(ClaudeState, AVersionRunThatRanOutOfTimeIsAskedAgain) {
  std::string dir = plat::makeTempDir(plat::tempDir() + "/claudestate-").value_or("");
  ASSERT_FALSE(dir.empty());
  std::string exe = dir + "/claude";
  // The first run outlives the limit; the later ones answer.
  std::ofstream(exe) << "#!/bin/sh\nif [ ! -e '" << dir << "/once' ]; then : > '" << dir
                     << "/once'; exec sleep 30; fi\necho '2.1.3 (Claude Code)'\n";
  // The stream above was a temporary, closed at the end of its statement, so the script is
  // complete here and needs only the execute bit.
  fs::permissions(exe, fs::perms::owner_all);
  EXPECT_EQ(claudeVersion(exe), "");
  // The second answer shows that the empty result of the timed-out run was not kept.
  EXPECT_EQ(claudeVersion(exe), "2.1.3");
  fs::remove_all(dir);
}

TEST(ClaudeState, AFileThatIsNoObjectOrNoPlainFileIsNeverRewritten) {
  std::string dir = plat::makeTempDir(plat::tempDir() + "/claudestate-").value_or("");
  ASSERT_FALSE(dir.empty());
  auto change = [](rawObject& o) {
    o["x"] = "true";
    return true;
  };
  struct row {
    const char* name;
    std::string body;
  } rows[] = {{"list", "[1,2]"}, {"cut", "{\"a\":"}, {"text", "\"s\""}};
  for (const auto& r : rows) {
    std::string f = dir + "/" + r.name + ".json";
    std::ofstream(f) << r.body;
    EXPECT_TRUE(claudeStateEdit(f, change)) << r.name;
    EXPECT_EQ(slurp(f), r.body) << r.name;
    // No backup either: a refused file leaves no trace of the attempt.
    EXPECT_FALSE(fs::exists(f + ".bak-vxm")) << r.name;
  }
  std::string target = dir + "/target.json";
  std::ofstream(target) << "{}";
  // The target holds a valid object, so the link alone is the reason for the refusal.
  fs::create_symlink(target, dir + "/link.json");
  EXPECT_TRUE(claudeStateEdit(dir + "/link.json", change));
  EXPECT_EQ(slurp(target), "{}");

  // A new file is 0600 with no backup; the first edit of a file keeps its bytes once.
  std::string fresh = dir + "/new/.claude.json";
  // The directory "new" does not exist yet; the edit has to create it as well.
  ASSERT_FALSE(claudeStateEdit(fresh, change));
  EXPECT_EQ(fs::status(fresh).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(fresh + ".bak-vxm"));
  // This is the file as first created, holding only x. The edit adding y makes the backup from it,
  // and the edit adding z must not replace that backup.
  std::string before = slurp(fresh);
  ASSERT_FALSE(claudeStateEdit(fresh, [](rawObject& o) {
    o["y"] = "2";
    return true;
  }));
  ASSERT_FALSE(claudeStateEdit(fresh, [](rawObject& o) {
    o["z"] = "3";
    return true;
  }));
  EXPECT_EQ(slurp(fresh + ".bak-vxm"), before);
  EXPECT_TRUE(base::is(claudeStateEdit(fresh, [](rawObject&) { return false; }), errUnchanged));
  fs::remove_all(dir);
}

TEST(ClaudeState, OwnersOfOriginsAndVersions) {
  // An empty host matches any host, so Anyhost owns a path on evil.test, while me counts only on
  // github.com and team only on gitlab.com.
  std::vector<personName> names = {{"github.com", "me"}, {"", "Anyhost"}, {"gitlab.com", "team"}};
  struct row {
    const char* url;
    bool owned;
  } rows[] = {
      {"https://github.com/me/own", true},
      {"https://github.com/ME/own.git", true},
      {"git@github.com:me/own.git", true},
      {"ssh://git@github.com:22/me/x", true},
      {"https://evil.test/me/x", false},
      {"https://evil.test/anyhost/x", true},
      {"https://gitlab.com/team/x", true},
      {"https://github.com/team/x", false},
      {"/srv/git/x", true},
      {"file:///srv/x", true},
      {"https://github.com", false},
      {"https://me@evil.test/x/y", false},
  };
  // Local paths and file URLs count as owned, a URL without an owner part does not, and the user
  // before an @ in an https URL is not taken for the owner.
  for (const auto& r : rows) EXPECT_EQ(originOwnedBy(r.url, names), r.owned) << r.url;
  // Parts compare as numbers; as text, "2.1.10" would sort before "2.1.9".
  EXPECT_TRUE(versionLess("2.1.9", "2.1.10"));
  EXPECT_FALSE(versionLess("2.2.0", "2.1.10"));
  EXPECT_FALSE(versionLess("2.1.3 (Claude Code)", "2.1.3"));
  EXPECT_TRUE(versionLess("", "1.0"));
}

}  // namespace
}  // namespace vxm
