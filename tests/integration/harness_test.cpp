// The harness itself: real programs under pipes and pseudo terminals.
#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/text.h"
#include "harness/harness.h"
#include "plat/signals.h"

namespace vxmtest {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<TestEnv> makeEnv() {
  auto env = TestEnv::create();
  EXPECT_TRUE(env) << env.error().text();
  return env ? std::move(*env) : nullptr;
}

struct PipeCase {
  const char* name;
  const char* script;
  const char* input;
  const char* out;
  const char* err;
  int code;
  int signal;
};

void PrintTo(const PipeCase& c, std::ostream* os) { *os << c.name; }

class PipeRun : public testing::TestWithParam<PipeCase> {};

TEST_P(PipeRun, CollectsOutputAndExit) {
  const PipeCase& c = GetParam();
  auto env = makeEnv();
  ASSERT_TRUE(env);
  RunResult r = env->run("/bin/sh", {"-c", c.script}, c.input, 10s);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.exit.code, c.code);
  EXPECT_EQ(r.exit.signal, c.signal);
  EXPECT_FALSE(r.exit.timedOut);
}

INSTANTIATE_TEST_SUITE_P(Cases, PipeRun,
                         testing::Values(PipeCase{"exit_code", "echo hi; exit 3", "", "hi\n", "", 3, 0},
                                         PipeCase{"stderr", "echo oops >&2", "", "", "oops\n", 0, 0},
                                         PipeCase{"stdin", "cat; echo end", "one\ntwo", "one\ntwoend\n", "", 0, 0},
                                         PipeCase{"no_input", "cat; echo eof", "", "eof\n", "", 0, 0},
                                         PipeCase{"signal", "echo x; kill -TERM $$", "", "x\n", "", 143, 15}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Harness, BothStreamsBeyondPipeBuffers) {
  auto env = makeEnv();
  ASSERT_TRUE(env);
  // Far more than a pipe holds, on both streams at once: a reader that drains one stream
  // after the other would deadlock here.
  RunResult r = env->run("/bin/sh", {"-c",
                                     "i=0; while [ $i -lt 3000 ]; do echo out-line-$i; echo err-line-$i >&2; "
                                     "i=$((i+1)); done"});
  EXPECT_EQ(r.exit.code, 0);
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3000);
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 3000);
  EXPECT_TRUE(base::hasSuffix(r.out, "out-line-2999\n"));
  EXPECT_TRUE(base::hasSuffix(r.err, "err-line-2999\n"));
}

TEST(Harness, TimeOutKillsTheWholeGroup) {
  auto env = makeEnv();
  ASSERT_TRUE(env);
  auto t0 = std::chrono::steady_clock::now();
  // The background sleep holds stdout too: only killing the group ends the output.
  RunResult r = env->run("/bin/sh", {"-c", "echo started; sleep 30 & sleep 30"}, "", 300ms);
  EXPECT_TRUE(r.exit.timedOut);
  EXPECT_EQ(r.exit.signal, plat::sigKill);
  EXPECT_EQ(r.out, "started\n");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST(Harness, EnvironmentLivesInTheTemporaryFolder) {
  auto env = makeEnv();
  ASSERT_TRUE(env);
  env->set("EXTRA", "yes");
  RunResult r = env->run("/bin/sh", {"-c",
                                     "echo $HOME; echo $VEXMOOR_CONFIG_DIR; echo $XDG_CONFIG_HOME; "
                                     "echo ${VXM_TEST_BIN-unset}; echo $EXTRA; pwd"});
  ASSERT_EQ(r.exit.code, 0) << r.err;
  std::string root = env->root();
  EXPECT_FALSE(base::hasPrefix(root, "/work"));
  EXPECT_EQ(r.out, fmt::format("{0}/home\n{0}/config\n{0}/home/.config\nunset\nyes\n{0}/home\n", root));
  std::string kept = root;
  env.reset();
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(Harness, MissingProgramIsAnError) {
  auto env = makeEnv();
  ASSERT_TRUE(env);
  EXPECT_FALSE(env->start("/nonexistent/program", {}));
  EXPECT_FALSE(env->startPty("/nonexistent/program", {}));
}

TEST(Harness, PtyIsTheControllingTerminal) {
  auto env = makeEnv();
  ASSERT_TRUE(env);
  auto c = env->startPty("/bin/sh",
                         {"-c",
                          "test -t 0 && test -t 1 && test -t 2 && echo all-tty; "
                          "stty size; echo term=$TERM; exit 5"},
                         100, 30);
  ASSERT_TRUE(c) << c.error().text();
  ExitInfo e = (*c)->wait(10s);
  EXPECT_EQ(e.code, 5);
  std::string screen = (*c)->out();
  // The terminal turns "\n" into "\r\n" as a real one does.
  EXPECT_NE(screen.find("all-tty\r\n30 100\r\nterm=xterm-256color\r\n"), std::string::npos) << screen;
}

TEST(Harness, PtyTakesKeysAndResizes) {
  auto env = makeEnv();
  ASSERT_TRUE(env);
  auto c = env->startPty("/bin/sh", {"-c", "echo ready; read line; echo got:$line; read x; stty size"});
  ASSERT_TRUE(c) << c.error().text();
  Child& ch = **c;
  ASSERT_TRUE(ch.waitOut("ready", 60s)) << ch.out();
  ASSERT_FALSE(ch.write("abc\r"));
  ASSERT_TRUE(ch.waitOut("got:abc", 60s)) << ch.out();
  ASSERT_FALSE(ch.resize(132, 43));
  ASSERT_FALSE(ch.write("\r"));
  EXPECT_TRUE(ch.waitOut("43 132", 60s)) << ch.out();
  EXPECT_EQ(ch.wait(10s).code, 0);
  // The typed keys come back as the terminal echoes them.
  EXPECT_NE(ch.out().find("abc\r\n"), std::string::npos);
}

}  // namespace
}  // namespace vxmtest
