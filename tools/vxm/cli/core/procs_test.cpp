/*
 * Runs the process helpers against real children and checks what the system then reports: creation
 * flags, group and session ids in /proc, liveness and exit codes. The recycle bin test works on
 * real folders below a temporary data home. The tests need a Linux /proc, /bin/sh and sleep. The
 * children sleep for 60 seconds, far longer than a passing test takes, so an early end can only
 * come from the call under test.
 */
#include "core/procs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "plat/fs.h"

namespace vxm {
namespace {

// An empty string stands for a folder that could not be made. The test that asks for a folder also
// removes it.
std::string tempFolder(const std::string& name) { return plat::makeTempDir(plat::tempDir() + "/" + name).value_or(""); }

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Base entries whose name is set anew are dropped, and the new entries follow at the end in their
// given order. With X=0 in the base and X=1, X=2 as entries, both new ones stay, since only the
// base is filtered. An entry without '=' counts as a name as a whole.
TEST(Procs, EnvSetReplacesByExactName) {
  using V = std::vector<std::string>;
  struct Case {
    V base, entries, want;
  } cases[] = {
      {{"Path=a", "HOME=b"}, {"PATH=c"}, {"Path=a", "HOME=b", "PATH=c"}},  // names are case-sensitive here
      {{"PATH=a", "HOME=b"}, {"PATH=c"}, {"HOME=b", "PATH=c"}},
      {{"A=1", "B=2"}, {}, {"A=1", "B=2"}},
      {{"X=0", "Y=1"}, {"X=1", "X=2"}, {"Y=1", "X=1", "X=2"}},
      {{"NOEQ", "Z=1"}, {"NOEQ=set"}, {"Z=1", "NOEQ=set"}},
  };
  for (const auto& c : cases) EXPECT_EQ(envSet(c.base, c.entries), c.want);
}

TEST(Procs, QuietProcAndJobProcFlags) {
  // With a terminal of its own the process attaches no attributes to a quiet command, so the flag
  // table below holds only without one.
  if (ownConsoleWindow()) {
    command c = quietCommand("true", {});
    EXPECT_FALSE(c.attrs.has_value());
    GTEST_SKIP() << "started from a terminal: children share it";
  }
  struct {
    // No value here means that the command has no attribute record at all, which differs from a
    // record with flags 0.
    std::optional<uint32_t> before;
    uint32_t after;
  } cases[] = {
      {std::nullopt, spawnQuiet},                   // an empty record is attached
      {spawnDetached, spawnDetached},               // a detached child keeps exactly its flags
      {spawnNewGroup, spawnNewGroup | spawnQuiet},  // flags are or-ed
  };
  for (const auto& c : cases) {
    command cmd;
    if (c.before) cmd.attrs = procAttrs{*c.before};
    quietProc(cmd);
    ASSERT_TRUE(cmd.attrs);
    EXPECT_EQ(cmd.attrs->creationFlags, c.after);
  }
  // quietCommand gives the same result as quietProc on a fresh command.
  EXPECT_EQ(quietCommand("true", {}).attrs->creationFlags, spawnQuiet);

  command job;
  // A job must be killable as a group, so jobProc replaces the record where quietProc would have
  // left spawnDetached alone.
  job.attrs = procAttrs{spawnDetached};
  jobProc(job);
  EXPECT_EQ(job.attrs->creationFlags, spawnQuiet | spawnNewGroup);  // earlier attributes dropped
}

// The flags change how the child starts: who leads its process group and its session.
TEST(Procs, SpawnFlagsShapeTheChildsGroupAndSession) {
  struct {
    uint32_t flags;
    bool leadsGroup, leadsSession;
  } cases[] = {
      {0, false, false},
      {spawnQuiet, false, false},
      {spawnNewGroup, true, false},
      {spawnDetached, true, true},  // a new session is a new group too
  };
  for (const auto& c : cases) {
    command cmd;
    cmd.program = "/bin/sh";
    // The shell expands $$ to its own pid, so the line read is that of the started child, whether
    // the shell forks cat or turns into it.
    cmd.args = {"-c", "cat /proc/$$/stat"};
    cmd.attrs = procAttrs{c.flags};
    auto out = cmd.output();
    ASSERT_TRUE(out) << out.error().text();
    // pid (comm) state ppid pgrp session ...
    std::istringstream rest(out->second.substr(out->second.rfind(')') + 1));
    // Parsing starts after the last ')' because the command name may itself hold spaces or
    // parentheses. From "12 (sh) S 5 12 5" come ppid 5, pgrp 12 and session 5: process 12 leads
    // its group but not its session.
    std::string state;
    long ppid = 0, pgrp = 0, session = 0;
    rest >> state >> ppid >> pgrp >> session;
    EXPECT_EQ(pgrp == cmd.proc.pid, c.leadsGroup) << "flags " << c.flags;
    EXPECT_EQ(session == cmd.proc.pid, c.leadsSession) << "flags " << c.flags;
  }
}

TEST(Procs, JobKillEndsTheWholeTree) {
  std::string dir = tempFolder("vxm-jobkill-");
  std::string pidFile = dir + "/grandchild";
  // The shell writes the pid of its background sleep to the file, and "wait" keeps the shell alive
  // so that there are two generations to kill.
  command job = quietCommand("/bin/sh", {"-c", "sleep 60 & echo $! > " + pidFile + "; wait"});
  jobProc(job);
  ASSERT_FALSE(job.start());
  long long grandchild = 0;
  // Until the shell has written the pid, the file is missing or empty and the read leaves 0, so
  // this polls for about 2 seconds.
  for (int i = 0; i < 200 && grandchild == 0; i++) {
    std::this_thread::sleep_for(10ms);
    std::ifstream f(pidFile);
    f >> grandchild;
  }
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(processAlive(job.proc.pid));
  EXPECT_TRUE(processAlive(grandchild));
  jobKill(job);
  auto code = job.wait();
  ASSERT_TRUE(code);
  // An end by signal is reported as 128 plus the signal number; 9 is SIGKILL, which gives 137.
  EXPECT_EQ(*code, 128 + 9);
  // The grandchild is not a child of this process and cannot be waited for, so its end can only be
  // polled.
  for (int i = 0; i < 3000 && processAlive(grandchild); i++)
    std::this_thread::sleep_for(10ms);  // up to 30 s, for a loaded machine
  EXPECT_FALSE(processAlive(grandchild));
  fs::remove_all(dir);

  command never = quietCommand("true", {});
  jobKill(never);  // never started: nothing to do
  EXPECT_FALSE(never.started);
}

TEST(Procs, ProcessAliveAndForceStop) {
  // Zero and negative numbers address process groups in kill(2), so they must not pass as a live
  // process.
  EXPECT_FALSE(processAlive(0));
  EXPECT_FALSE(processAlive(-5));
  command c = quietCommand("sleep", {"60"});
  ASSERT_FALSE(c.start());
  EXPECT_TRUE(processAlive(c.proc.pid));
  forceStop(c.proc.pid);
  auto code = c.wait();
  ASSERT_TRUE(code);
  EXPECT_NE(*code, 0);
  // This holds only after wait: an ended child keeps its pid until its parent has collected it.
  EXPECT_FALSE(processAlive(c.proc.pid));
}

TEST(Procs, ContextEndKillsTheChild) {
  // The 50 ms deadline ends a 60 s sleep. The 10 s bound below leaves room for a slow machine and
  // still proves that the sleep did not run out.
  auto [ctx, cancel] = base::withTimeout(base::Context::background(), 50ms);
  command c = quietCommandContext(ctx, "sleep", {"60"});
  auto start = base::Clock::now();
  auto code = c.run();
  EXPECT_FALSE(code);
  EXPECT_TRUE(base::is(code.error(), base::errDeadline));
  EXPECT_LT(base::Clock::now() - start, 10s);
}

TEST(Procs, MissingProgramIsAnError) {
  command c = quietCommand("vxm-no-such-program", {});
  base::Error e = c.start();
  // An Error is true when it holds a failure, the reverse of a Result, which is true on success.
  ASSERT_TRUE(e);
  EXPECT_NE(e.text().find("executable file not found"), std::string::npos);
}

TEST(Procs, RecycleBinMovesIntoTheTrash) {
  std::string home = tempFolder("vxm-trash-");
  // The data home points into the temporary folder so that the user's own trash stays untouched.
  // The variable belongs to the whole process and is put back at the end.
  std::string oldData = plat::getEnv("XDG_DATA_HOME");
  plat::setEnv("XDG_DATA_HOME", home + "/data");
  fs::path work = fs::path(home) / "work";
  fs::create_directories(work / "folder");
  std::ofstream(work / "folder" / "a.txt") << "keep me";
  fs::path oldCwd = fs::current_path();
  // The first call passes a relative name, which resolves against this folder; the info file must
  // still record the absolute path.
  fs::current_path(work);

  auto [handled, err] = recycleBin("folder");
  fs::current_path(oldCwd);
  EXPECT_TRUE(handled);
  EXPECT_FALSE(err) << err.text();
  EXPECT_FALSE(fs::exists(work / "folder"));
  EXPECT_TRUE(fs::exists(fs::path(home) / "data/Trash/files/folder/a.txt"));
  auto info = base::readFile(home + "/data/Trash/info/folder.trashinfo");
  ASSERT_TRUE(info);
  EXPECT_NE(info->find("Path=" + (work / "folder").string() + "\n"), std::string::npos);

  // A second item of the same name gets its own slot.
  fs::create_directories(work / "folder");
  auto [h2, e2] = recycleBin((work / "folder").string());
  EXPECT_FALSE(e2);
  EXPECT_TRUE(fs::exists(fs::path(home) / "data/Trash/files/folder.1"));

  auto [h3, e3] = recycleBin((work / "missing").string());
  // "Handled" stays true for a missing item: the failure is told by the error alone.
  EXPECT_TRUE(h3);
  EXPECT_NE(e3.text().find("the Recycle Bin refused it (code 0x2)"), std::string::npos);

  // An empty old value is treated as unset.
  if (oldData.empty()) plat::unsetEnv("XDG_DATA_HOME");
  else plat::setEnv("XDG_DATA_HOME", oldData);
  fs::remove_all(home);
}

}  // namespace
}  // namespace vxm
