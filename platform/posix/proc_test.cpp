// Child processes, pseudo terminals and the byte-0 lock, with real programs.
#include "plat/proc.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "plat/fs.h"
#include "plat/procinfo.h"
#include "plat/pty.h"
#include "plat/ptyjob.h"

namespace plat {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Everything a pipe gives until its writers are gone.
std::string drain(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto r = readSome(fd, buf);
    if (r.err || r.n == 0) return out;
    out.append(buf, static_cast<size_t>(r.n));
  }
}

struct Ran {
  ExitStatus st;
  std::string out;
};

Ran run(SpawnOptions o) {
  Pipe p;
  EXPECT_FALSE(makePipe(p));
  o.stdoutFd = p.write.get();
  Process proc;
  SysError e = startChild(o, proc);
  EXPECT_FALSE(e) << e.text();
  p.write.reset();
  Ran r;
  r.out = drain(p.read.get());
  r.st = waitProcess(proc);
  return r;
}

TEST(Spawn, ExitCodesSignalsEnvironmentAndFolder) {
  struct Case {
    std::vector<std::string> args;
    int code, signal;
    std::string out;
  } cases[] = {
      {{"-c", "exit 7"}, 7, 0, ""},
      {{"-c", "kill -TERM $$"}, -1, SIGTERM, ""},
      {{"-c", "printf '%s|%s' \"$A\" \"$B\""}, 0, 0, "one|"},
      {{"-c", "pwd"}, 0, 0, "/\n"},
      {{"-c", "cat; echo end"}, 0, 0, "end\n"},  // stdin inherited from a closed pipe below
  };
  // Spawned, and forked for a parent-death signal: the same child either way.
  for (int dying : {0, SIGTERM})
    for (const auto& c : cases) {
      SpawnOptions o;
      o.program = "sh";
      o.args = c.args;
      o.env = std::vector<std::string>{"A=one", "PATH=/usr/bin:/bin"};
      o.cwd = "/";
      o.parentDeathSignal = dying;
      Pipe in;
      ASSERT_FALSE(makePipe(in));
      o.stdinFd = in.read.get();
      in.write.reset();
      Ran r = run(o);
      EXPECT_EQ(r.st.signal, c.signal) << c.args[1] << " " << dying;
      if (c.signal == 0) EXPECT_EQ(r.st.code, c.code) << c.args[1] << " " << dying;
      EXPECT_EQ(r.out, c.out) << c.args[1] << " " << dying;
    }
}

constexpr const char* kMiddleVar = "PLAT_PDEATH_MIDDLE";

// The middle process's side: starts a sleep that its own end must end, says the sleep's pid on
// descriptor 3 and ends.
TEST(Spawn, ParentDeathMiddleSide) {
  if (!std::getenv(kMiddleVar))
    GTEST_SKIP() << "runs only as the middle of Spawn.AParentDeathSignalEndsTheChildWhenItsParentEnds";
  SpawnOptions o;
  o.program = "sleep";
  o.args = {"60"};
  o.nullStdio = true;
  o.newProcessGroup = true;
  o.parentDeathSignal = SIGTERM;
  Process p;
  if (startChild(o, p)) ::_exit(1);
  (void)!::write(3, &p.pid, sizeof p.pid);
  ::_exit(0);
}

TEST(Spawn, AParentDeathSignalEndsTheChildWhenItsParentEnds) {
  // The orphan comes back to this process, which can then tell how it ended.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
  Pipe report;
  ASSERT_FALSE(makePipe(report));
  // The middle is a program of its own: a fork of this threaded test may not start threads,
  // and the start with a parent-death signal runs on a thread.
  SpawnOptions m;
  m.program = executablePath();
  m.args = {"--gtest_filter=Spawn.ParentDeathMiddleSide"};
  m.env = environment();
  m.env->push_back(std::string(kMiddleVar) + "=1");
  m.nullStdio = true;
  m.passFds = {{report.write.get(), 3}};
  Process middle;
  ASSERT_FALSE(startChild(m, middle));
  report.write.reset();
  int kid = -1;
  ASSERT_EQ(::read(report.read.get(), &kid, sizeof kid), static_cast<ssize_t>(sizeof kid));
  EXPECT_EQ(waitProcess(middle).code, 0);
  // Its parent gone, the sleep ends at once, not after its minute.
  auto t0 = std::chrono::steady_clock::now();
  int st = 0;
  ASSERT_EQ(::waitpid(kid, &st, 0), kid);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM) << st;
  ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
}

// The kernel sends a parent-death signal when the thread that made the child ends, not the
// process: a child asked for by a thread that ends at once must run on.
TEST(Spawn, AChildOutlivesTheThreadThatStartedIt) {
  for (bool onPty : {false, true}) {
    SCOPED_TRACE(onPty ? "on a pseudo terminal" : "on pipes");
    Pipe in, out;
    ASSERT_FALSE(makePipe(in));
    ASSERT_FALSE(makePipe(out));
    Process p;
    PtyProcess pp;
    SysError started;
    std::atomic<long> tid{0};
    std::thread starter([&] {
      tid = ::syscall(SYS_gettid);
      SpawnOptions o;
      o.program = "sh";
      o.args = {"-c", "read x; echo \"alive $x\""};
      if (onPty) {
        PtyExtras x;
        x.parentDeathSignal = SIGKILL;
        started = spawnPtyWith(o, 80, 24, x, pp);
      } else {
        o.stdinFd = in.read.get();
        o.stdoutFd = out.write.get();
        o.parentDeathSignal = SIGKILL;
        started = startChild(o, p);
      }
    });
    starter.join();
    ASSERT_FALSE(started) << started.text();
    in.read.reset();
    out.write.reset();
    // Gone from the process's threads, the starter is past the point where the signal is sent.
    const std::string task = "/proc/self/task/" + std::to_string(tid.load());
    for (int i = 0; i < 3000 && fs::exists(task); i++) std::this_thread::sleep_for(10ms);  // 30 s at most
    ASSERT_FALSE(fs::exists(task));
    const int wr = onPty ? pp.master.get() : in.write.get();
    const int rd = onPty ? pp.master.get() : out.read.get();
    // A killed child never reads the line; its output ends without an answer. On pipes the
    // write then meets no reader: it must fail and say so, not end the test program by SIGPIPE.
    struct sigaction ignore {
    }, was{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &was), 0);
    IoResult w = writeAll(wr, "x\n");
    sigaction(SIGPIPE, &was, nullptr);
    EXPECT_FALSE(w.err) << "the child was gone before its line came (" << w.err.text()
                        << "): it ended with the thread that started it";
    std::string said;
    char buf[4096];
    for (auto until = std::chrono::steady_clock::now() + 30s;
         said.find("alive x") == std::string::npos && std::chrono::steady_clock::now() < until;) {
      int ready = pollReadable(std::span<const int>(&rd, 1), 100);
      if (ready == -1) continue;
      auto r = readSome(rd, buf);
      if (r.err || r.n == 0) break;
      said.append(buf, static_cast<size_t>(r.n));
    }
    EXPECT_NE(said.find("alive x"), std::string::npos) << "the child did not answer; it said: " << said;
    ExitStatus st = waitProcess(onPty ? pp.proc : p);
    EXPECT_EQ(st.signal, 0) << "the child was ended by signal " << st.signal;
    EXPECT_EQ(st.code, 0);
  }
}

TEST(Spawn, MissingProgramIsNotFoundAndPathLookupFindsSh) {
  SpawnOptions o;
  o.program = "no-such-program-here";
  Process p;
  EXPECT_TRUE(startChild(o, p).is(errNotFound));
  std::string sh = lookPath("sh");
  EXPECT_FALSE(sh.empty());
  EXPECT_EQ(sh[0], '/');
  EXPECT_EQ(lookPath("no-such-program-here"), "");
}

TEST(Spawn, ABareNameIsLookedUpOnTheGivenSearchPath) {
  auto made = makeTempDir(tempDir() + "/plat-path-");
  ASSERT_TRUE(made) << made.error().text();
  std::string dir = *made;
  std::string tool = dir + "/only-here-tool";
  {
    auto f = openFd(tool, oflags::write | oflags::create, 0700);
    ASSERT_TRUE(f);
    ASSERT_FALSE(writeAll(f->get(), "#!/bin/sh\necho found\n").err);
  }
  struct Case {
    std::optional<std::string> searchPath;
    int rc;
  };
  const Case cases[] = {
      {dir, 0},                // on the given path
      {"/nowhere:" + dir, 0},  // a later element
      {std::nullopt, ENOENT},  // not on ours
      {"/nowhere", ENOENT},    // the given path only, not ours as well
  };
  for (const auto& c : cases) {
    if (c.searchPath) EXPECT_EQ(lookPathIn("only-here-tool", *c.searchPath).empty(), c.rc != 0);
    Pipe out;
    ASSERT_FALSE(makePipe(out));
    SpawnOptions o;
    o.program = "only-here-tool";
    o.searchPath = c.searchPath;
    o.stdoutFd = out.write.get();
    Process p;
    ASSERT_EQ(startChild(o, p).number(), c.rc) << c.searchPath.value_or("(ours)");
    out.write.reset();
    if (c.rc == 0) {
      EXPECT_EQ(drain(out.read.get()), "found\n");
      EXPECT_EQ(waitProcess(p).code, 0);
    }
  }
  // A name with a "/" is taken as it is.
  EXPECT_EQ(lookPathIn(tool, "/nowhere"), tool);
  fs::remove_all(dir);
}

TEST(Spawn, ProcessGroupIsKilledWhole) {
  SpawnOptions o;
  o.program = "sh";
  o.args = {"-c", "sleep 30 & sleep 30; wait"};
  o.newProcessGroup = true;
  o.nullStdio = true;
  Process p;
  ASSERT_FALSE(startChild(o, p));
  // The shell and both sleeps are in the group; wait until the children exist.
  for (int i = 0; i < 3000 && descendants(p.pid).size() < 2; i++)
    std::this_thread::sleep_for(10ms);  // up to 30 s, for a loaded machine
  auto kids = descendants(p.pid);
  ASSERT_GE(kids.size(), 2u);
  killGroup(p.pid, SIGKILL);
  ExitStatus st = waitProcess(p);
  EXPECT_EQ(st.signal, SIGKILL);
  for (int i = 0; i < 200; i++) {
    bool any = false;
    for (int k : kids) any = any || pidRunning(k);
    if (!any) break;
    std::this_thread::sleep_for(10ms);
  }
  for (int k : kids) EXPECT_FALSE(pidRunning(k)) << k;
  EXPECT_TRUE(pidRunning(currentPid()));
  EXPECT_GT(processStartTime(currentPid()), 0u);
}

TEST(Pty, ProgramSeesATerminalOfItsSizeAndResizes) {
  SpawnOptions o;
  o.program = "sh";
  o.args = {"-c", "test -t 0 && test -t 1 && echo tty; stty size; read x; stty size; echo \"got $x\""};
  PtyProcess pp;
  ASSERT_FALSE(spawnPty(o, 100, 30, pp));
  std::string out;
  char buf[4096];
  const int master = pp.master.get();
  auto readUntil = [&](const std::string& want) {
    auto end = std::chrono::steady_clock::now() + 10s;
    while (out.find(want) == std::string::npos && std::chrono::steady_clock::now() < end) {
      if (pollReadable(std::span<const int>(&master, 1), 100) != 0) continue;
      auto r = readSome(pp.master.get(), buf);
      if (r.err || r.n == 0) break;
      out.append(buf, static_cast<size_t>(r.n));
    }
    return out.find(want) != std::string::npos;
  };
  ASSERT_TRUE(readUntil("30 100")) << out;
  EXPECT_NE(out.find("tty"), std::string::npos);
  ASSERT_FALSE(resizePty(pp.master.get(), 120, 40));
  ASSERT_FALSE(writeAll(pp.master.get(), "hello\r").err);
  ASSERT_TRUE(readUntil("got hello")) << out;
  EXPECT_NE(out.find("40 120"), std::string::npos) << out;
  ExitStatus st = waitProcess(pp.proc);
  EXPECT_EQ(st.code, 0);
  // Every slave handle is gone: the master reads EIO (or end of input), never blocks.
  auto r = readSome(pp.master.get(), buf);
  EXPECT_TRUE(r.err.is(errIO) || r.n == 0) << r.err.text();
}

TEST(Locks, ByteZeroLockIsPerOpenFileAndWaitsForItsHolder) {
  std::string dir = (fs::temp_directory_path() / "locks-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  std::string path = dir + "/.lock";
  auto a = openFd(path, oflags::readWrite | oflags::create, 0600);
  auto b = openFd(path, oflags::readWrite, 0600);
  ASSERT_TRUE(a && b);
  ASSERT_FALSE(lockFirstByte(a->get(), true));
  // Two opens in one process exclude each other (a per-process lock would not).
  EXPECT_TRUE(lockFirstByte(b->get(), false).is(errWouldBlock));
  std::atomic<bool> got{false};
  std::jthread waiter([&] {
    EXPECT_FALSE(lockFirstByte(b->get(), true));
    got = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(got);
  EXPECT_FALSE(unlockFirstByte(a->get()));
  waiter.join();
  EXPECT_TRUE(got);
  EXPECT_TRUE(lockFirstByte(a->get(), false).is(errWouldBlock));
  // Closing the holder's descriptor releases the lock.
  b->reset();
  EXPECT_FALSE(lockFirstByte(a->get(), false));
  fs::remove_all(dir);
}

TEST(Pidfd, AWaitEndsWhenTheProcessEndsAndASecondNameKeepsAFile) {
  SpawnOptions o;
  o.program = "sleep";
  o.args = {"600"};
  Process p;
  ASSERT_FALSE(startChild(o, p));
  Fd fd = pidfdOpen(p.pid);
  ASSERT_TRUE(fd.valid());
  EXPECT_FALSE(pidfdWait(fd.get(), 50)) << "still running";
  ASSERT_FALSE(pidfdSignal(fd.get(), SIGTERM));
  EXPECT_TRUE(pidfdWait(fd.get(), 10000));
  EXPECT_EQ(waitProcess(p).signal, SIGTERM);

  auto dir = makeTempDir(tempDir() + "/pidfd-");
  ASSERT_TRUE(dir);
  std::string a = *dir + "/a", b = *dir + "/b";
  {
    auto f = openFd(a, oflags::write | oflags::create);
    ASSERT_TRUE(f);
  }
  EXPECT_FALSE(linkPath(a, b));
  EXPECT_TRUE(linkPath(a, b).is(errExists));
  EXPECT_FALSE(renamePath(b, *dir + "/c"));
  EXPECT_TRUE(fs::exists(a));
  fs::remove_all(*dir);
}

TEST(ProcInfo, TheHoldersOfAFileAreThoseWithItOpenUnderAnyName) {
  auto dir = makeTempDir(tempDir() + "/holders-");
  ASSERT_TRUE(dir);
  std::string a = *dir + "/a.lock";
  { ASSERT_TRUE(openFd(a, oflags::write | oflags::create)); }
  EXPECT_TRUE(procsHolding(a).empty());
  // A child that has it open under another name (a link) holds it too; so does this process.
  ASSERT_FALSE(linkPath(a, *dir + "/b"));
  SpawnOptions o;
  o.program = "sh";
  o.args = {"-c", "exec 3<\"$0\"; exec sleep 600", *dir + "/b"};
  Process p;
  ASSERT_FALSE(startChild(o, p));
  auto has = [&](int pid) {
    auto v = procsHolding(a);
    return std::find(v.begin(), v.end(), pid) != v.end();
  };
  for (int i = 0; i < 500 && !has(p.pid); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(has(p.pid));
  EXPECT_FALSE(has(static_cast<int>(::getpid())));
  {
    auto f = openFd(a, oflags::read);
    ASSERT_TRUE(f);
    EXPECT_TRUE(has(static_cast<int>(::getpid())));
  }
  killPid(p.pid, SIGKILL);
  (void)waitProcess(p);
  EXPECT_TRUE(procsHolding(*dir + "/missing").empty());
  fs::remove_all(*dir);
}

TEST(Typed, FailuresAreValuesThatNameTheirError) {
  auto made = makeTempDir(tempDir() + "/plat-typed-");
  ASSERT_TRUE(made) << made.error().text();
  std::string dir = *made;
  std::string file = dir + "/file";
  {
    auto f = openFd(file, oflags::write | oflags::create, 0600);
    ASSERT_TRUE(f) << f.error().text();
    EXPECT_TRUE(f->valid());
  }
  struct Case {
    const char* what;
    SysError got;
    int named;
  };
  SpawnOptions missing;
  missing.program = "no-such-program-here";
  Process p;
  auto opened = openFd(dir + "/none/x", oflags::read);
  const Case cases[] = {
      {"open a missing file", opened ? SysError() : opened.error(), errNotFound},
      {"folders through a file", makeFolders(file + "/sub", 0700), errNotDir},
      {"start a missing program", startChild(missing, p), errNotFound},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.got) << c.what;
    EXPECT_TRUE(c.got.is(c.named)) << c.what << ": " << c.got.text();
    EXPECT_EQ(c.got.text(), errnoText(c.named)) << c.what;
  }
  // Success is the empty value.
  EXPECT_FALSE(makeFolders(dir + "/a/b", 0700));
  EXPECT_TRUE(fs::is_directory(dir + "/a/b"));
  EXPECT_FALSE(SysError().is(0));
  // The lock's typed form says who holds it.
  auto a = openFd(dir + "/.lock", oflags::readWrite | oflags::create);
  auto b = openFd(dir + "/.lock", oflags::readWrite);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(lockFirstByte(a->get(), false));
  EXPECT_TRUE(lockFirstByte(b->get(), false).is(errWouldBlock));
  EXPECT_FALSE(unlockFirstByte(a->get()));
  EXPECT_FALSE(lockFirstByte(b->get(), false));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace plat
