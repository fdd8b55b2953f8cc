/*
 * Runs the help paths with output caught in memory and pins the parts that people and scripts
 * read. topic() is the yardstick: it runs one topic on a client of its own and returns code,
 * stdout and stderr, so other tests can compare against it without repeating the text. lines() and
 * base::fields cut a text into rows and words for the layout checks. The usage text is also held
 * against the command table, by dispatching each command its closing line names. The features have
 * to be installed before these tests run, which the test program's main does.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "base/context.h"
#include "base/io.h"
#include "base/text.h"
#include "core/client.h"
#include "shell.h"
#include "core/exitcode.h"
#include "help.h"

namespace vxm {
namespace {

struct harness {
  std::shared_ptr<base::BufferWriter> out = std::make_shared<base::BufferWriter>();
  std::shared_ptr<base::BufferWriter> err = std::make_shared<base::BufferWriter>();
  // Has to stay below out and err: members are initialised in declaration order, and this one
  // hands both buffers to the client. Standard input is empty.
  std::unique_ptr<client> c = newClientWith(std::make_shared<base::StringReader>(""), out, err);
};

struct topicOutput {
  int code;
  std::string out, err;
  // Compares code, stdout and stderr together, so one EXPECT_EQ covers a whole run.
  bool operator==(const topicOutput&) const = default;
};

topicOutput topic(const std::string& t) {
  harness h;
  int code = helpTopic(*h.c, t);
  return {code, h.out->str(), h.err->str()};
}

// The text has to end with a newline. The last start then equals the size, so no empty row is
// added at the end, while blank lines inside are kept: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

TEST(Help, InterceptDecidesWhatAsksForHelp) {
  struct Case {
    std::vector<std::string> args;
    bool handled;
    std::optional<std::vector<std::string>> goOn;  // unset: the args unchanged
    std::string printedTopic;                      // the topic whose text went to stdout
  } cases[] = {
      {{"whoami", "--json", "--help"}, true, {}, "whoami"},  // help anywhere after whoami
      {{"version", "x", "-h"}, true, {}, "version"},
      {{"files", "--json", "--help"}, false, {}, ""},  // left to the files command
      {{"chat", "x", "--help"}, false, {}, ""},
      {{"chat", "help"}, true, {}, "chat"},
      {{"--line", "-h"}, true, {}, "chat"},
      {{"xd", "--help", "on"}, true, {}, "xd"},
      {{"ask", "--help"}, false, std::vector<std::string>{"ask", "help"}, ""},
      {{"login", "help", "--device"}, false, std::vector<std::string>{"login", "--help"}, ""},
      {{"device", "-h"}, false, std::vector<std::string>{"device", "help"}, ""},
      {{"sessions", "--help"}, true, {}, "sessions"},
      {{"whoami"}, false, {}, ""},
      {{"help", "whoami"}, false, {}, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(tc.args, " ")));
    harness h;
    auto [handled, goOn] = helpIntercept(*h.c, tc.args);
    EXPECT_EQ(handled, tc.handled);
    // The args to go on with matter only when no text was printed. They may be rewritten to the
    // form the command itself knows: ask gets "help", login gets "--help" and loses the "--device"
    // after it.
    if (!handled) {
      EXPECT_EQ(goOn, tc.goOn.value_or(tc.args));
    }
    // An empty printedTopic means that stdout has to stay empty, so a request left to the command
    // prints nothing here.
    EXPECT_EQ(h.out->str(), tc.printedTopic.empty() ? "" : topic(tc.printedTopic).out);
    EXPECT_EQ(h.err->str(), "");
  }
}

TEST(Help, TopicsThatShareATextPrintTheSame) {
  std::vector<std::vector<std::string>> groups = {
      {"", "commands"},
      {"exit", "codes", "exit-codes"},
      {"-p", "print", "agents", "headless"},
      {"chat", "--line"},
  };
  for (const auto& g : groups) {
    auto first = topic(g[0]);
    EXPECT_EQ(first.code, 0) << g[0];
    EXPECT_FALSE(first.out.empty()) << g[0];
    EXPECT_EQ(first.err, "") << g[0];
    // Includes the first topic again, which also shows that a second run gives the same result.
    for (const auto& t : g) EXPECT_EQ(topic(t), first) << t;
  }
  EXPECT_EQ(topic("").out, usageText());
  EXPECT_EQ(topic("exit-codes").out, exitCodesText());
  EXPECT_EQ(topic("env").out, envHelp());
  // The groups above only prove sameness; this proves that the one-turn text and the line UI's
  // text are two texts.
  EXPECT_NE(topic("-p").out, topic("chat").out);
}

TEST(Help, EveryTextStandsOnItsOwnLines) {
  std::vector<std::string> words = {
      "chat",           "--line",   "whoami",  "status", "usage",  "github",  "narration", "theme",     "others",
      "accounts",       "tui",      "ready",   "token",  "pipe",   "relay",   "logout",    "git-setup", "git",
      "git-credential", "open-url", "desk",    "ssh",    "term",   "version", "xd",        "remote",    "mcp",
      "files",          "bug",      "sidebar", "pages",  "server", "",        "agents",    "env",       "exit-codes",
      "json",
  };
  for (const auto& w : words) {
    auto got = topic(w);
    EXPECT_EQ(got.code, 0) << w;
    // ASSERT, because back() on the next line may not be called on an empty string.
    ASSERT_FALSE(got.out.empty()) << w;
    EXPECT_EQ(got.out.back(), '\n') << w;
    // Three newlines in a row would be two blank lines, the usual sign of two joined texts that
    // each bring their own.
    EXPECT_EQ(got.out.find("\n\n\n"), std::string::npos) << w;
  }
  // Lower bounds rather than exact sizes: the long texts may be reworded but not cut short
  // unnoticed.
  EXPECT_GT(topic("xd").out.size(), 2500u);
  EXPECT_GT(topic("remote").out.size(), 3500u);
}

TEST(Help, UnknownTopicSaysSoOnStderr) {
  struct Case {
    std::string topic, err;
  } cases[] = {
      {"nosuch", "vxm help: no topic \"nosuch\" (topics: exit-codes, env, json, agents, or a command)\n"},
      {"a\"b\n", "vxm help: no topic \"a\\\"b\\n\" (topics: exit-codes, env, json, agents, or a command)\n"},
  };
  // The code is 2 and stdout stays empty. In the second case the quote and the newline of the
  // topic come out escaped, which keeps the message on one line.
  for (const auto& tc : cases) EXPECT_EQ(topic(tc.topic), (topicOutput{2, "", tc.err})) << tc.topic;
}

TEST(Help, EnvironmentTable) {
  auto rows = lines(envHelp());
  // One heading and 19 variables; a new variable changes this number.
  ASSERT_EQ(rows.size(), 20u);
  EXPECT_EQ(rows[0], "Environment variables vxm reads (the ones meant for people and scripts):");
  std::vector<std::string> names;
  for (size_t i = 1; i < rows.size(); i++) {
    auto f = base::fields(rows[i]);
    ASSERT_GE(f.size(), 2u) << rows[i];
    names.push_back(f[0]);
    EXPECT_TRUE(base::hasPrefix(rows[i], "  " + f[0] + " ")) << rows[i];
    // With the indent of 2, a name of at most 19 characters leaves room before column 23. BROWSER
    // ends at column 9, so 14 spaces follow. Longer names such as VEXMOOR_TERMINAL_CREDENTIALS
    // push their meaning to the right and are left out of this check.
    if (f[0].size() < 20) {
      EXPECT_EQ(rows[i].find_first_not_of(' ', 2 + f[0].size()), 23u) << rows[i];  // meaning at column 23
    }
  }
  EXPECT_TRUE(std::ranges::is_sorted(names));
  EXPECT_EQ(names.front(), "BROWSER");
  EXPECT_EQ(names.back(), "VXM_UPDATE_WAIT_S");
  // Looking at neighbours is enough to find duplicates because the names are sorted.
  EXPECT_EQ(std::ranges::adjacent_find(names), names.end());
  EXPECT_NE(envHelp().find("\n  BROWSER              none: the same as VXM_NO_BROWSER=1\n"), std::string::npos);
  EXPECT_NE(envHelp().find("\n  VEXMOOR_TERMINAL_CREDENTIALS file: where"), std::string::npos);
  EXPECT_NE(envHelp().find(fmt::format("\n  VEXMOOR_URL          the server (default {})\n", defaultServer)),
            std::string::npos);
}

TEST(Help, JSONTextSize) {
  auto got = topic("json");
  EXPECT_EQ(got.code, 0);
  EXPECT_EQ(got.out.size(), 872u);
}

// The unknown-command suggestions read the command words off these lines, in this order.
TEST(Help, GeneralUsageCommandLines) {
  auto all = lines(usageText());
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[0], "vxm - the Vexmoor terminal client");
  EXPECT_EQ(all[1], "Usage:");
  std::vector<std::string> words;
  for (const auto& l : all) {
    auto f = base::fields(l);
    // Skips the bare "vxm" line, the title (its second field is "-") and option lines such as "vxm
    // -p". A word counts where it first appears, so the three chat lines give one "chat".
    if (f.size() >= 2 && f[0] == "vxm" && f[1][0] != '-' && std::ranges::find(words, f[1]) == words.end())
      words.push_back(f[1]);
  }
  std::vector<std::string> want = {
      "tui",       "chat",           "files",  "pages",     "server",  "login",   "ready", "whoami", "logout",
      "git-setup", "git-credential", "github", "narration", "theme",   "token",   "pipe",  "relay",  "version",
      "wsl",       "desk",           "remote", "ssh",       "ask",     "release", "org",   "device", "xd",
      "issue",     "social",         "others", "bug",       "sidebar", "usage",   "mcp",   "runner", "job",
      "tv",        "help",
  };
  EXPECT_EQ(words, want);
  EXPECT_NE(usageText().find(fmt::format("(default {})", defaultServer)), std::string::npos);
}

// The help's last line names what this build lacks, from the command table: each command named
// there answers that it is not in this build, and every command of the table that does so is
// named.
TEST(Help, ClosingLineNamesTheCommandsThisBuildLacks) {
  auto all = lines(usageText());
  const std::string lead = "Not in this build yet: ";
  if (!base::hasPrefix(all.back(), lead)) {
    // No closing line: then nothing of the table is missing.
    for (const commandRow& row : commandTable()) {
      EXPECT_TRUE(row.built) << row.words.front();
      EXPECT_TRUE(row.unbuiltWords.empty()) << row.words.front();
    }
    return;
  }
  std::string list = all.back().substr(lead.size());
  ASSERT_TRUE(base::hasSuffix(list, "."));
  // Without this the last name would carry the full stop and match no command.
  list.pop_back();
  std::vector<std::vector<std::string>> asked;  // each named command line, as args
  for (size_t start = 0; start <= list.size();) {
    // find gives npos after the last comma; min turns that into the end of the list, and the step
    // of 2 then ends the loop.
    size_t end = std::min(list.find(", ", start), list.size());
    auto words = base::fields(std::string_view(list).substr(start, end - start));
    if (words.size() == 1) asked.push_back({words[0]});
    if (words.size() == 2) {
      // One entry can name several subcommands: "a b|c" becomes the command lines "a b" and "a c".
      std::ranges::replace(words[1], '|', ' ');
      for (const auto& w : base::fields(words[1])) asked.push_back({words[0], w});
    }
    start = end + 2;
  }
  ASSERT_FALSE(asked.empty());
  for (const auto& args : asked) {
    std::string name = fmt::format("{}", fmt::join(args, " "));
    harness h;
    // A named command has to fail with code 1 and its full name on stderr. If it has been built
    // since, this is where the stale closing line shows.
    EXPECT_EQ(dispatch(*h.c, base::Context::background(), args), 1) << name;
    EXPECT_EQ(h.err->str(), "vxm: " + name + " is not available in this build\n") << name;
    EXPECT_EQ(h.out->str(), "") << name;
  }
  // The other direction: an unbuilt row has to be named if its first word stands in the usage
  // text. Rows the usage text does not list, such as fw, are not asked for.
  for (const auto& word : usageWords()) {
    for (const commandRow& row : commandTable()) {
      if (row.words.front() != word || row.built) continue;
      EXPECT_TRUE(std::ranges::find(asked, std::vector<std::string>{word}) != asked.end()) << word;
    }
  }
  // Other desk subcommands may be named, but reload may not.
  EXPECT_TRUE(std::ranges::find(asked, std::vector<std::string>{"desk", "reload"}) == asked.end());
}

TEST(Help, DelegatedTopicRunsTheCommandsOwnHelp) {
  for (std::string w : {"ask", "login"}) {
    harness viaTopic, direct;
    int a = helpTopic(*viaTopic.c, w);
    int b = dispatch(*direct.c, base::Context::background(), {"help", w});
    harness asked;
    // The direct form differs by command, and matches what helpIntercept passes on for each of the
    // two.
    int c = dispatch(*asked.c, base::Context::background(), {w, w == "ask" ? "help" : "--help"});
    EXPECT_EQ(a, c) << w;
    EXPECT_EQ(b, c) << w;
    EXPECT_EQ(viaTopic.out->str(), asked.out->str()) << w;
    EXPECT_EQ(viaTopic.err->str(), asked.err->str()) << w;
  }
}

}  // namespace
}  // namespace vxm
