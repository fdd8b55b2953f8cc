// The pure readings and writings of the project commands: proposal topics, things to move,
// one-line texts, the chat export's lines, the console's answers and the chat's "/github" line.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "git/projects.h"

namespace vxm {
namespace {

// A given name wins, then the branch, then a slug of the title. The branch is passed over when it
// is empty, HEAD, master or the target itself. The long titles test the limit of 40: thirty a's, a
// hyphen and nine b's are exactly 40 characters, and forty a's leave no room for the hyphen.
TEST(ProjectLines, ProposalTopics) {
  struct Case {
    std::string name, branch, into, title, want;
  } cases[] = {
      {"", "feature/login", "main", "x", "feature/login"},
      {"mine", "feature/login", "main", "x", "mine"},
      {"", "main", "main", "Fix the login form!", "fix-the-login-form"},
      {"", "master", "main", "Fix", "fix"},
      {"", "HEAD", "main", "Fix", "fix"},
      {"", "", "main", "?!", "change"},
      {"", "release", "release", "Ship it", "ship-it"},
      {"", "", "main", std::string(30, 'a') + " " + std::string(30, 'b'),
       std::string(30, 'a') + "-" + std::string(9, 'b')},
      {"", "", "main", std::string(40, 'a') + " b", std::string(40, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(proposeTopic(c.name, c.branch, c.into, c.title), c.want) << c.title;
}

// Outer spaces go and the kind is lowercased. The title starts after the first =, so a later =
// belongs to it, and without one there is no title key at all. A missing colon or an empty id is
// refused.
TEST(ProjectLines, ThingsToMove) {
  auto t = pmParseThing("  CLAUDE:abc=Old work=done ");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, (nlohmann::json{{"kind", "claude"}, {"id", "abc"}, {"title", "Old work=done"}}));
  auto repo = pmParseThing("repo:alice/tools");
  ASSERT_TRUE(repo);
  EXPECT_EQ(*repo, (nlohmann::json{{"kind", "repo"}, {"id", "alice/tools"}}));
  for (const char* bad : {"nothing", "chat:", ""}) {
    auto e = pmParseThing(bad);
    ASSERT_FALSE(e) << bad;
    EXPECT_TRUE(e.error().text().ends_with(
        ": say KIND:ID (claude:SESSION, vxm:CHAT, chat:GROUP, project:NAME, repo:OWNER/NAME)"));
  }
}

TEST(ProjectLines, OneLineAndTheChatLines) {
  EXPECT_EQ(issueOneLine("a\nb", 100), "a / b");
  EXPECT_EQ(issueOneLine(std::string(150, 'x'), 100), std::string(100, 'x') + "...");
  // Each of these letters takes two bytes in UTF-8, so a limit counted in bytes would keep one of
  // them instead of two.
  EXPECT_EQ(issueOneLine("\u00e9\u00e9\u00e9", 2), "\u00e9\u00e9...") << "characters, not bytes";
  // The upper-case SENDERS must be read like the lower-case name, and the third message has no
  // omitted field, which counts as false.
  auto p = waDecode(nlohmann::json::parse(R"({"format":"zip","SENDERS":["Sam","Kim"],"messages":[
    {"i":0,"day":"2025-03-12","when":1741770420,"from":"Sam","text":"hi","media":"","omitted":false},
    {"i":1,"day":"2025-03-13","when":1741856400,"from":"Kim","text":"","media":"x.jpg","omitted":true},
    {"i":2,"day":"2025-03-14","when":1741942800,"from":"Kim","text":" see ","media":"y.jpg"}]})"));
  EXPECT_EQ(p.senders, (std::vector<std::string>{"Sam", "Kim"}));
  auto [all, n] = waLines(p, "", "", {});
  EXPECT_EQ(n, 3u);
  // The clock comes from when: 1741770420 is 09:07 in UTC. Media left out of the export gets a
  // fixed note, other media its name in brackets before the text. The last message keeps its
  // leading space, hence the two spaces, and loses its trailing one.
  EXPECT_EQ(all,
            "2025-03-12 09:07  Sam: hi\n2025-03-13 09:00  Kim: (media not in the export)\n"
            "2025-03-14 09:00  Kim: [y.jpg]  see\n");
  // Both day limits are inclusive, so the same day twice selects that one day. An empty limit or
  // an empty sender list does not filter.
  EXPECT_EQ(waLines(p, "2025-03-13", "2025-03-13", {}).second, 1u);
  EXPECT_EQ(waLines(p, "", "", {"Sam"}).second, 1u);
}

TEST(ProjectLines, ConsoleAnswersAndTheChatLine) {
  // A semicolon separates the fields and a control character could break the sequence, so each of
  // them inside a value becomes a space.
  EXPECT_EQ(githubOSC({{"ev", "done"}, {"login", "a;b\nc\x7f"}}), "\x1b]7713;ev=done;login=a b c \x1b\\");
  auto words = isGithubLine("/github   status  ");
  EXPECT_TRUE(words.second);
  EXPECT_EQ(words.first, std::vector<std::string>{"status"});
  // The command must be a whole word at the very start of the line; a longer word or a mention
  // further on is ordinary chat.
  EXPECT_FALSE(isGithubLine("/githubber status").second);
  EXPECT_FALSE(isGithubLine("tell me about /github").second);
}

}  // namespace
}  // namespace vxm
