// The harness itself: real programs under pipes and pseudo terminals.
#include <chrono>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/text.h"
#include "harness/harness.h"
#include "plat/fs.h"
#include "plat/proc.h"
#include "plat/procinfo.h"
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

// The other side of HelpersEndWithATestThatDies: a test that starts helpers (one on pipes with
// a second process in its group, one on a pseudo terminal), says who they are, and waits to be
// killed. Run only by that test.
TEST(HarnessChildSide, StartsHelpersAndWaits) {
  const std::string record = plat::getEnv("VXM_HARNESS_CHILD_SIDE");
  if (record.empty()) GTEST_SKIP() << "only run by Harness.HelpersEndWithATestThatDies";
  auto env = makeEnv();
  ASSERT_TRUE(env);
  auto piped = env->start("/bin/sh", {"-c", "sleep 600 & echo $!; exec sleep 600"});
  ASSERT_TRUE(piped);
  auto pty = env->startPty("/bin/sleep", {"600"});
  ASSERT_TRUE(pty);
  ASSERT_TRUE((*piped)->waitOut("\n", 20s));
  std::string pids = fmt::format("{}\n{}\n{}", (*piped)->pid(), (*pty)->pid(), base::trimSpace((*piped)->out()));
  ASSERT_FALSE(base::writeFileAtomic(record, pids));
  waitCondition([] { return false; }, 120s);
}

// A test killed from outside (a stray signal, a runner's time-out, SIGKILL) takes its helpers
// with it, and the helpers they started in their groups.
TEST(Harness, HelpersEndWithATestThatDies) {
  for (int sig : {plat::sigTerm, plat::sigKill}) {
    auto env = makeEnv();
    ASSERT_TRUE(env);
    const std::string record = env->root() + "/helpers";
    env->set("VXM_HARNESS_CHILD_SIDE", record);
    auto side = env->start(plat::executablePath(), {"--gtest_filter=HarnessChildSide.StartsHelpersAndWaits"});
    ASSERT_TRUE(side);
    ASSERT_TRUE(waitCondition([&] { return std::filesystem::exists(record); }, 60s)) << (*side)->out();
    std::vector<KnownProcess> helpers;
    for (const auto& l : lines(*base::readFile(record))) helpers.push_back(knownNow(std::stoi(l)));
    ASSERT_EQ(helpers.size(), 3u);
    for (const auto& h : helpers) ASSERT_TRUE(stillRuns(h.pid, h.start)) << h.pid;
    plat::killPid((*side)->pid(), sig);
    EXPECT_EQ((*side)->wait(30s).signal, sig);
    // The second process of the group is no child of the test: only the group's end ends it.
    EXPECT_TRUE(waitCondition(
        [&] {
          for (const auto& h : helpers)
            if (stillRuns(h.pid, h.start)) return false;
          return true;
        },
        30s))
        << sig;
    for (const auto& h : helpers) endKnown(h);
  }
}

// The processes that keep this test's groups: copies of this very process (same arguments).
size_t keepersNow() {
  const std::vector<std::string> self = plat::procArgv(plat::currentPid());
  size_t n = 0;
  for (const auto& p : plat::procList())
    if (p.pid != plat::currentPid() && p.state != 'Z' && plat::procArgv(p.pid) == self) n++;
  return n;
}

// What keeps a child's group for the test's end goes with the group, at the latest with the
// test's folder: runs that left nothing behind leave no process of the harness either.
TEST(Harness, AFinishedChildLeavesNoKeeper) {
  const size_t before = keepersNow();
  {
    auto env = makeEnv();
    ASSERT_TRUE(env);
    auto held = env->start("/bin/sleep", {"60"});
    ASSERT_TRUE(held);
    EXPECT_EQ(keepersNow(), before + 1);
    for (int i = 0; i < 20; i++) EXPECT_EQ(env->run("/bin/sh", {"-c", "exit 0"}).exit.code, 0);
    held->reset();
    auto pty = env->startPty("/bin/sh", {"-c", "exit 0"});
    ASSERT_TRUE(pty);
    EXPECT_EQ((*pty)->wait(20s).code, 0);
  }
  // A keeper killed by its handle goes a moment later.
  EXPECT_TRUE(waitCondition([&] { return keepersNow() == before; })) << keepersNow() - before;
}

// A helper the test left running, even one that left its group and session, ends before the
// test's folder goes: else it writes on into a folder that is gone, and makes it again.
TEST(Harness, AFolderGoesAfterItsHelpers) {
  auto env = makeEnv();
  ASSERT_TRUE(env);
  RunResult r = env->run("/bin/sh", {"-c",
                                     "setsid sh -c 'while :; do mkdir -p \"$HOME/.cache/still\"; sleep 0.05; done' "
                                     "</dev/null >/dev/null 2>&1 & echo $!"});
  ASSERT_EQ(r.exit.code, 0) << r.err;
  KnownProcess daemon = knownNow(std::stoi(std::string(base::trimSpace(r.out))));
  ASSERT_TRUE(stillRuns(daemon.pid, daemon.start));
  const std::string root = env->root();
  ASSERT_TRUE(waitCondition([&] { return std::filesystem::exists(root + "/home/.cache/still"); }));
  env.reset();
  EXPECT_FALSE(stillRuns(daemon.pid, daemon.start));
  endKnown(daemon);
  EXPECT_FALSE(std::filesystem::exists(root));
}

// A number read from a file is ended only when it is this test's process: another test's
// process under that number, or one that started after the number was noted, is left alone.
TEST(Harness, OnlyThisTestsProcessesAreEndedByNumber) {
  auto mine = makeEnv(), other = makeEnv();
  ASSERT_TRUE(mine && other);
  auto ours = mine->start("/bin/sleep", {"60"});
  auto theirs = other->start("/bin/sleep", {"60"});
  ASSERT_TRUE(ours && theirs);
  const std::string record = mine->root() + "/daemon.pid";
  ASSERT_FALSE(base::writeFileAtomic(record, std::to_string((*theirs)->pid())));
  EXPECT_FALSE(endIfOurs((*theirs)->pid(), mine->root(), record));
  EXPECT_FALSE(endIfOurs(plat::currentPid(), mine->root(), record));
  KnownProcess before = knownNow((*theirs)->pid());
  before.start += 1;  // the number as an earlier process had it
  endKnown(before);
  EXPECT_TRUE(stillRuns((*theirs)->pid(), knownNow((*theirs)->pid()).start));
  EXPECT_TRUE(endIfOurs((*ours)->pid(), mine->root(), record));
  EXPECT_EQ((*ours)->wait(10s).signal, plat::sigKill);
}

// The other side of EnvironmentLivesInTheTemporaryFolder: a test's world made under the
// TMPDIR that test gave, with what a program started in it sees. Run only by that test.
TEST(HarnessChildSide, MakesAWorld) {
  const std::string record = plat::getEnv("VXM_HARNESS_WORLD_RECORD");
  if (record.empty()) GTEST_SKIP() << "only run by Harness.EnvironmentLivesInTheTemporaryFolder";
  auto env = makeEnv();
  ASSERT_TRUE(env);
  env->set("EXTRA", "yes");
  RunResult r = env->run("/bin/sh", {"-c",
                                     "echo $HOME; echo $VEXMOOR_CONFIG_DIR; echo $XDG_CONFIG_HOME; "
                                     "echo ${VXM_TEST_BIN-unset}; echo $EXTRA; pwd"});
  ASSERT_EQ(r.exit.code, 0) << r.err;
  ASSERT_FALSE(base::writeFileAtomic(record, env->root() + "\n" + r.out));
}

// Whatever the person's TMPDIR, a test's world lands in it, unless it lies in the source tree;
// and it goes with the test.
TEST(Harness, EnvironmentLivesInTheTemporaryFolder) {
  auto env = makeEnv();
  ASSERT_TRUE(env);
  const std::string own = env->root() + "/own-tmp", source = VXM_SOURCE_ROOT;
  ASSERT_FALSE(base::makeDirs(own, 0700));
  struct tc {
    std::string what;
    std::optional<std::string> tmpdir;
    std::string lands;
  } cases[] = {
      {"a folder of the person's", own, own},
      {"none", std::nullopt, "/tmp"},
      {"the source tree", source, "/tmp"},
      {"a folder in the source tree", source + "/tests", "/tmp"},
  };
  const std::string record = env->root() + "/world";
  env->set("VXM_HARNESS_WORLD_RECORD", record);
  for (const auto& c : cases) {
    if (c.tmpdir) env->set("TMPDIR", *c.tmpdir);
    else env->unset("TMPDIR");
    std::filesystem::remove(record);
    RunResult side = env->run(plat::executablePath(), {"--gtest_filter=HarnessChildSide.MakesAWorld"}, {}, 60s);
    ASSERT_EQ(side.exit.code, 0) << c.what << ": " << side.out << side.err;
    auto said = base::readFile(record);
    ASSERT_TRUE(said) << c.what << ": " << side.out;
    const std::string root = said->substr(0, said->find('\n'));
    EXPECT_TRUE(base::hasPrefix(root, c.lands + "/vxm-test-")) << c.what << ": " << root;
    EXPECT_FALSE(base::hasPrefix(root, source + "/")) << c.what << ": " << root;
    EXPECT_EQ(said->substr(root.size() + 1),
              fmt::format("{0}/home\n{0}/config\n{0}/home/.config\nunset\nyes\n{0}/home\n", root))
        << c.what;
    EXPECT_FALSE(std::filesystem::exists(root)) << c.what;
  }
}

// The other side of ATestProgramKeepsOutOfThePersonsHome: what this program found as it
// started. Run only by that test.
TEST(HarnessChildSide, TellsItsHome) {
  const std::string record = plat::getEnv("VXM_HARNESS_HOME_RECORD");
  if (record.empty()) GTEST_SKIP() << "only run by Harness.ATestProgramKeepsOutOfThePersonsHome";
  const std::string run = plat::getEnv("XDG_RUNTIME_DIR");
  ASSERT_FALSE(base::writeFileAtomic(
      record, plat::getEnv("HOME") + "\n" + run + "\n" + (plat::runtimeDir() == run ? "owned" : "not ours") + "\n"));
}

// A test program started with the person's own home keeps what it writes (and what it starts
// writes) in a home and a runtime folder of its own, gone when it ends; a home a test chose
// for it stays.
TEST(Harness, ATestProgramKeepsOutOfThePersonsHome) {
  auto env = makeEnv();
  ASSERT_TRUE(env);
  const std::string person = plat::accountHome();
  if (person.empty()) GTEST_SKIP() << "this account has no home in the password database";
  const std::string tmp = env->root() + "/own-tmp", record = env->root() + "/home-record";
  ASSERT_FALSE(base::makeDirs(tmp, 0700));
  env->set("TMPDIR", tmp);
  env->set("VXM_HARNESS_HOME_RECORD", record);
  for (const std::string& given : {person, env->home()}) {
    env->set("HOME", given);
    RunResult side = env->run(plat::executablePath(), {"--gtest_filter=HarnessChildSide.TellsItsHome"}, {}, 60s);
    ASSERT_EQ(side.exit.code, 0) << given << ": " << side.out << side.err;
    auto said = base::readFile(record);
    ASSERT_TRUE(said) << side.out;
    const std::string home = said->substr(0, said->find('\n'));
    if (given == person) {
      EXPECT_TRUE(base::hasPrefix(home, tmp + "/vxm-home-")) << home;
      EXPECT_TRUE(base::hasSuffix(home, "/home")) << home;
      EXPECT_EQ(*said, home + "\n" + home.substr(0, home.size() - 5) + "/run\nowned\n");
    } else {
      EXPECT_TRUE(base::hasPrefix(*said, given + "\n" + env->root() + "/run\n")) << *said;
    }
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(tmp)) left.push_back(e.path());
    EXPECT_EQ(left, std::vector<std::string>{}) << given;
  }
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
