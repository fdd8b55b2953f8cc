// The fatal-signal report, from a real child process that crashes.
#include "plat/signals.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "plat/fs.h"
#include "plat/proc.h"
#include "plat/procinfo.h"

namespace plat {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChildVar = "PLAT_CRASH_REPORT_FILE";

[[gnu::noinline]] void crashHere(int sig) {
  std::raise(sig);
  std::abort();
}

// The child's side: arms the report on the named file and dies of a fatal signal.
TEST(CrashReport, ChildSide) {
  const char* path = std::getenv(kChildVar);
  if (!path) GTEST_SKIP() << "runs only as the child of CrashReport.WritesSignalAndStack";
  auto fd = openFd(path, oflags::write | oflags::create | oflags::append, 0600);
  ASSERT_TRUE(fd);
  int report = fd->release();
  armCrashReport(report);
  // A full-screen program's terminal: the report file stands in for it.
  if (std::getenv("PLAT_CRASH_TERMINAL")) keepCrashTerminal(report, report, "\x1b[?1049l");
  crashHere(std::atoi(std::getenv("PLAT_CRASH_SIGNAL")));
}

TEST(CrashReport, WritesSignalAndStack) {
  fs::path dir = fs::temp_directory_path() / ("plat-crash-" + std::to_string(currentPid()));
  fs::create_directories(dir);
  struct Case {
    int sig;
    const char* line;
    bool terminal;  ///< the terminal was taken over: its end sequence comes first
  } cases[] = {
      {SIGSEGV, "fatal error: SIGSEGV: segmentation violation", false},
      {SIGABRT, "fatal error: SIGABRT: abort", false},
      {SIGSEGV, "\x1b[?1049lfatal error: SIGSEGV: segmentation violation", true},
  };
  for (const auto& c : cases) {
    fs::path report = dir / ("report-" + std::to_string(c.sig) + (c.terminal ? "-term" : ""));
    SpawnOptions o;
    o.program = executablePath();
    o.args = {"--gtest_filter=CrashReport.ChildSide"};
    o.env = std::vector<std::string>{std::string(kChildVar) + "=" + report.string(),
                                     "PLAT_CRASH_SIGNAL=" + std::to_string(c.sig)};
    if (c.terminal) o.env->push_back("PLAT_CRASH_TERMINAL=1");
    o.nullStdio = true;
    Process p;
    ASSERT_FALSE(startChild(o, p));
    ExitStatus st = waitProcess(p);
    // The process still ends as the signal would, after the report.
    EXPECT_EQ(st.signal, c.sig);
    std::stringstream text;
    text << std::ifstream(report).rdbuf();
    std::string got = text.str();
    EXPECT_EQ(got.rfind(std::string(c.line) + "\n\nstack:\n", 0), 0u) << got;
    // One line per frame, each with its address; frames of this program (where it crashed)
    // are among them, not only the handler's.
    size_t frames = 0;
    std::istringstream lines(got.substr(got.find("stack:\n") + 7));
    for (std::string l; std::getline(lines, l);)
      if (l.find("[0x") != std::string::npos) frames++;
    EXPECT_GE(frames, 3u) << got;
    EXPECT_NE(got.find(fs::path(executablePath()).filename().string() + "("), std::string::npos) << got;
  }
  fs::remove_all(dir);
}

constexpr const char* kGuardVar = "PLAT_GUARD_RECORD";

// The killed side of AGroupEndsWithAProcessKilledOutright: a child in a guarded group of its
// own that started a daemon there (its parent gone, so no descendant of ours any more), and
// then a wait to be killed.
TEST(GroupGuard, KilledSide) {
  const char* record = std::getenv(kGuardVar);
  if (!record) GTEST_SKIP() << "runs only as the child of GroupGuard.AGroupEndsWithAProcessKilledOutright";
  SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {"-c",
            "R=$PLAT_GUARD_RECORD; sh -c 'sleep 600 </dev/null >/dev/null 2>&1 & echo $!' >\"$R.new\"; "
            "echo $$ >>\"$R.new\"; mv \"$R.new\" \"$R\"; exec sleep 600"};
  o.env = std::vector<std::string>{std::string(kGuardVar) + "=" + record, "PATH=/usr/bin:/bin"};
  o.newProcessGroup = true;
  o.nullStdio = true;
  Process p;
  ASSERT_FALSE(startChild(o, p));
  guardGroup(p.pid);
  for (int i = 0; i < 1200; i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// Whether the process that started at `start` still runs (an ended one not yet reaped does not).
bool runs(int pid, uint64_t start) {
  ProcStat st;
  return readProcStat(pid, st) && st.state != 'Z' && processStartTime(pid) == start;
}

// A process killed outright runs no handler of its own: its guarded groups still end, with
// what its children started there. Also when its whole tree of processes is killed, as a test
// runner does at a time-out: a daemon whose parent is gone is no longer in that tree.
TEST(GroupGuard, AGroupEndsWithAProcessKilledOutright) {
  for (bool wholeTree : {false, true}) {
    auto dir = makeTempDir(tempDir() + "/plat-guard-");
    ASSERT_TRUE(dir);
    const std::string record = *dir + "/pids";
    SpawnOptions o;
    o.program = executablePath();
    o.args = {"--gtest_filter=GroupGuard.KilledSide"};
    o.env = std::vector<std::string>{std::string(kGuardVar) + "=" + record};
    o.nullStdio = true;
    o.newProcessGroup = true;
    o.parentDeathSignal = sigKill;
    Process side;
    ASSERT_FALSE(startChild(o, side));
    std::vector<std::pair<int, uint64_t>> helpers;  // the daemon, then the child that started it
    for (int i = 0; i < 1200 && !fs::exists(record); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
      std::ifstream in(record);
      for (int pid; in >> pid;) helpers.emplace_back(pid, processStartTime(pid));
    }
    ASSERT_EQ(helpers.size(), 2u);
    for (const auto& [pid, start] : helpers) ASSERT_TRUE(runs(pid, start)) << pid;
    if (wholeTree) {
      ::kill(side.pid, SIGSTOP);
      for (int d : descendants(side.pid)) killPid(d, sigKill);
    }
    killPid(side.pid, sigKill);
    EXPECT_EQ(waitProcess(side).signal, sigKill);
    bool gone = false;
    for (int i = 0; i < 1500 && !gone; i++) {
      gone = !runs(helpers[0].first, helpers[0].second) && !runs(helpers[1].first, helpers[1].second);
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone) << (wholeTree ? "the whole tree killed" : "the process killed");
    for (const auto& [pid, start] : helpers)
      if (runs(pid, start)) killPid(pid, sigKill);
    fs::remove_all(*dir);
  }
}

}  // namespace
}  // namespace plat
