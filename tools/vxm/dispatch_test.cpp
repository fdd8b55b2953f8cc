#include <gtest/gtest.h>

#include <filesystem>

#include "base/io.h"
#include "core/account.h"
#include "core/client.h"
#include "shell.h"
#include "plat/fs.h"

namespace vxm {
namespace {

std::string tempFolder(const std::string& name) { return plat::makeTempDir(plat::tempDir() + "/" + name).value_or(""); }

TEST(Dispatch, NearCommandsSuggestions) {
  struct Case {
    std::string word;
    std::vector<std::string> want;
  } cases[] = {
      {"gi", {"git-setup", "git-credential", "github"}},
      {"sidebr", {"sidebar"}},
      {"x", {}},
      {"sessions", {}},     // has no command line of its own in the usage text
      {"logn", {"login"}},  // logout is 3 edits away
      {"tv", {"tv"}},
  };
  for (const auto& c : cases) EXPECT_EQ(nearCommands(c.word), c.want) << c.word;
}

TEST(Dispatch, EditDistance) {
  EXPECT_EQ(editDistance("", "abc"), 3);
  EXPECT_EQ(editDistance("kitten", "sitting"), 3);
  EXPECT_EQ(editDistance("sidebr", "sidebar"), 1);
  EXPECT_EQ(editDistance("same", "same"), 0);
}

TEST(Dispatch, FlagValue) {
  std::vector<std::string> args{"--proto", "pty1", "--sock=/tmp/s", "--", "--x", "1", "--last"};
  EXPECT_EQ(flagValue(args, "--proto", "vxmd1"), "pty1");
  EXPECT_EQ(flagValue(args, "--sock", ""), "/tmp/s");
  EXPECT_EQ(flagValue(args, "--x", ""), "1");  // does not stop at "--"
  EXPECT_EQ(flagValue(args, "--last", "d"), "d");
  EXPECT_EQ(flagValue({"--sock="}, "--sock", "d"), "");
}

TEST(Dispatch, TakeConfigDirOnlyLooksAtTheFirstWord) {
  using V = std::vector<std::string>;
  struct Case {
    V in, out;
    std::string env;
  } cases[] = {
      {{"--config-dir", "/tmp/a", "whoami"}, {"whoami"}, "/tmp/a"},
      {{"--config-dir=/tmp/b", "x"}, {"x"}, "/tmp/b"},
      {{"--config-dir"}, {"--config-dir"}, ""},
      {{"--config-dir="}, {"--config-dir="}, ""},
      {{"--config-dir", ""}, {"--config-dir", ""}, ""},
      {{"whoami", "--config-dir", "/tmp/c"}, {"whoami", "--config-dir", "/tmp/c"}, ""},
  };
  for (const auto& c : cases) {
    settings s;
    EXPECT_EQ(takeConfigDir(c.in, s), c.out);
    EXPECT_EQ(s.configDir.value_or(""), c.env);
  }
}

TEST(Dispatch, TakeAccount) {
  using V = std::vector<std::string>;
  plat::setEnv("VEXMOOR_ACCOUNT", " env@x.y ");
  struct Case {
    V in;
    std::string name;
    V rest;
  } cases[] = {
      {{"whoami"}, "env@x.y", {"whoami"}},
      {{"--account", "a@b.c", "whoami"}, "a@b.c", {"whoami"}},
      {{"whoami", "--account=a@b.c", "--account", "d@e.f"}, "d@e.f", {"whoami"}},
      {{"x", "--", "--account", "a"}, "env@x.y", {"x", "--", "--account", "a"}},
      {{"x", "--account="}, "env@x.y", {"x", "--account="}},
      {{"x", "--account"}, "env@x.y", {"x", "--account"}},
  };
  for (const auto& c : cases) {
    auto [name, rest] = takeAccount(c.in);
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(rest, c.rest);
  }
  plat::unsetEnv("VEXMOOR_ACCOUNT");
}

using tokenPair = std::pair<std::string, std::string>;

TEST(Dispatch, EnvTokenAndServiceAddress) {
  std::string dir = tempFolder("vxm-envtoken-");
  ASSERT_FALSE(dir.empty());
  std::string file = dir + "/tok";
  FILE* f = std::fopen(file.c_str(), "w");
  std::fputs("  secret-1  \nsecond line\n", f);
  std::fclose(f);
  plat::unsetEnv("VEXMOOR_TOKEN");
  plat::setEnv("VEXMOOR_TOKEN_FILE", file);
  EXPECT_EQ(envToken(), tokenPair("secret-1", "VEXMOOR_TOKEN_FILE"));
  plat::setEnv("VEXMOOR_TOKEN", " t0 ");
  EXPECT_EQ(envToken(), tokenPair("t0", "VEXMOOR_TOKEN"));
  plat::unsetEnv("VEXMOOR_TOKEN");
  plat::setEnv("VEXMOOR_TOKEN_FILE", "/nonexistent/x");
  EXPECT_EQ(envToken(), tokenPair());
  plat::unsetEnv("VEXMOOR_TOKEN_FILE");

  plat::setEnv("VEXMOOR_URL", "http://127.0.0.1:9///");
  EXPECT_EQ(serviceAddress(), "http://127.0.0.1:9");
  plat::unsetEnv("VEXMOOR_URL");
  EXPECT_EQ(serviceAddress(), defaultServer);
  std::filesystem::remove_all(dir);
}

// Only commands that print what the program holds go without the signal watcher.
TEST(Dispatch, AnswersAtOnce) {
  struct Case {
    std::vector<std::string> args;
    bool atOnce;
  } cases[] = {
      {{"version"}, true},
      {{"--version"}, true},
      {{"-v"}, true},
      {{"version", "--json"}, true},
      {{"help"}, true},
      {{"-h"}, true},
      {{"help", "env"}, true},
      {{"help", "issue"}, false},      // runs `vxm issue help`
      {{"-v", "-p", "hello"}, false},  // a headless chat, verbose
      {{}, false},
      {{"token"}, false},
      {{"-p", "hi"}, false},
      {{"status"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(answersAtOnce(c.args), c.atOnce) << ::testing::PrintToString(c.args);
}

TEST(Dispatch, InterruptGoesToTheLineUIWhenItListens) {
  auto c = newClientWith(std::make_shared<base::StringReader>(""), std::make_shared<base::BufferWriter>(),
                         std::make_shared<base::BufferWriter>());
  signalCode().store(0);
  int cancels = 0;
  intrQueue q(1);
  c->lineIntr.store(&q);
  c->interrupt([&] { cancels++; });
  c->interrupt([&] { cancels++; });  // a full queue drops the token
  EXPECT_EQ(cancels, 0);
  EXPECT_EQ(signalCode().load(), 0);
  EXPECT_TRUE(q.tryRecv());
  EXPECT_FALSE(q.tryRecv());

  c->lineIntr.store(nullptr);
  c->interrupt([&] { cancels++; });
  EXPECT_EQ(cancels, 1);
  EXPECT_EQ(signalCode().load(), 130);
  signalCode().store(143);  // an earlier SIGTERM keeps its code
  c->interrupt([&] { cancels++; });
  EXPECT_EQ(signalCode().load(), 143);
  signalCode().store(0);
}

}  // namespace
}  // namespace vxm
