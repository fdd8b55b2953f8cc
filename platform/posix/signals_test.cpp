// The fatal-signal report, from a real child process that crashes.
#include "plat/signals.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "plat/fs.h"
#include "plat/proc.h"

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

}  // namespace
}  // namespace plat
