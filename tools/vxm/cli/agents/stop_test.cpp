// Stopping agent programs: real child processes read the keys the stop types and end (or do
// not) as each case says; the process walk runs on a real process tree.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <span>
#include <thread>

#include "agents/agents.h"
#include "agents/stop.h"
#include "base/files.h"
#include "harness/agent_home.h"
#include "plat/fd.h"
#include "plat/fs.h"
#include "plat/proc.h"
#include "plat/signals.h"

namespace vxm {
namespace {

using namespace std::chrono_literals;

const xdTime T0 = xdTime(std::chrono::seconds(1'800'000'000));

// Shorter waits than a real stop uses, in the same order, so the test stays quick.
const xdStopTimes kFast{300ms, 60ms, 200ms, 300ms, 250ms};

// A program that logs every byte it reads and ends on one of `endOn`; with `stubborn` it
// ignores SIGTERM.
struct program {
  // proc.pid is also the group's id, because the child starts in a group of its own. The tests
  // signal that group without touching themselves.
  plat::Process proc;
  plat::Fd in;
  std::string log;

  program(const std::string& dir, const std::string& endOn, bool stubborn) {
    log = dir + "/keys.log";
    // The log is unbuffered and written byte by byte, so it is complete whenever the program ends.
    // An empty endOn matches no byte, which makes a program that no key can stop. Control bytes
    // arrive as plain data because stdin is a pipe, not a terminal.
    std::string script =
        "import os, signal, sys\n"
        "if sys.argv[2] == '1': signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
        "f = open(sys.argv[1], 'wb', buffering=0)\n"
        "f.write(b'ready')\n"
        "while True:\n"
        "    b = os.read(0, 1)\n"
        "    if not b: break\n"
        "    f.write(b)\n"
        "    if b in sys.argv[3].encode(): break\n";
    vxmtest::writeFile(dir + "/prog.py", script);
    // An empty log exists from the start, so the loop below can read it before the program opens
    // it.
    vxmtest::writeFile(log, "");
    plat::Pipe p;
    EXPECT_FALSE(plat::makePipe(p));
    plat::SpawnOptions o;
    // The system's own interpreter without its site set-up starts in a few milliseconds.
    o.program = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    o.args = {"-S", dir + "/prog.py", log, stubborn ? "1" : "0", endOn};
    o.stdinFd = p.read.get();
    o.newProcessGroup = true;
    EXPECT_FALSE(plat::startChild(o, proc));
    in = std::move(p.write);
    // "ready" is written after SIGTERM has been set to be ignored, so no key or signal comes too
    // early.
    for (int i = 0; i < 3000 && base::readFile(log).value_or("") != "ready"; i++)
      std::this_thread::sleep_for(10ms);  // up to 30 s, for a loaded machine
  }
  ~program() {
    // SIGKILL, because a stubborn program ignores SIGTERM. The wait that follows leaves no zombie
    // behind.
    plat::killGroup(proc.pid, plat::sigKill);
    plat::ExitStatus st;
    if (!plat::tryWaitProcess(proc, st)) plat::waitProcess(proc);
  }
  xdConsoleWrite writer() {
    // A write may fail once the program has ended; the stop goes by ended(), so the error is
    // dropped.
    return [this](std::string_view b) { (void)plat::writeAll(in.get(), b); };
  }
  xdEndWait ended() {
    return [this](std::chrono::milliseconds d) {
      // A pidfd becomes readable when its process exits, so this waits for the end without reaping
      // the child. The destructor does that.
      int fd = proc.pidfd.get();
      return plat::pollReadable(std::span<const int>(&fd, 1), static_cast<int>(d.count())) == 0;
    };
  }
  // Drops the five letters of "ready". substr would throw on a shorter log, so the program must
  // have started.
  std::string keys() { return base::readFile(log).value_or("").substr(5); }
};

TEST(AgentStop, KeySequences) {
  // Typing into a pipe whose reader has ended would otherwise kill the test itself with SIGPIPE.
  plat::ignoreSigpipe();
  // killed tells whether the keys were enough. In the last row the callback just notes the call
  // and sends no signal, so the program lives on and xdStop must return false.
  struct Case {
    const char* name;
    std::string provider;
    bool working;
    std::string endOn;
    bool stubborn, killWorks;
    bool want;
    std::string keys;
    bool killed;
  } cases[] = {
      {"a working Claude obeys ESC", "claude", true, "\x1b", false, true, true, "\x1b", false},
      {"an idle Claude gets two interrupts", "claude", false, "", false, true, true, "\x03\x03", true},
      {"ends during the short wait", "codex", false, "\x03", false, true, true, "\x03", false},
      {"a working Grok gets Ctrl-C first", "grok", true, "\x04", false, true, true, "\x03\x03\x03\x04", false},
      {"Gemini that ignores Ctrl-C gets Ctrl-D", "gemini", false, "\x04", false, true, true, "\x03\x03\x04", false},
      {"a program that outlives the kill", "claude", false, "", true, false, false, "\x03\x03", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = plat::makeTempDir(plat::tempDir() + "/vxm-stop-");
    ASSERT_TRUE(dir);
    program p(*dir, c.endOn, c.stubborn);
    auto r = newXDAgent(c.provider, "", "", "", T0);
    // With no hook and no output on the record, the stored state is what State() returns.
    if (c.working) r->setState("working");
    bool killed = false;
    auto kill = [&] {
      killed = true;
      if (c.killWorks) plat::killGroup(p.proc.pid, plat::sigTerm);
    };
    EXPECT_EQ(xdStop(*r, p.writer(), p.ended(), kill, kFast, T0), c.want);
    // The whole key log is compared, so a key too many after the end, or one in the wrong order,
    // fails the row.
    EXPECT_EQ(p.keys(), c.keys);
    EXPECT_EQ(killed, c.killed);
    std::filesystem::remove_all(*dir);
  }
}

TEST(AgentStop, GroupStopLeavesNothing) {
  plat::ignoreSigpipe();
  auto dir = plat::makeTempDir(plat::tempDir() + "/vxm-stop-");
  ASSERT_TRUE(dir);
  // No key ends this program and it ignores SIGTERM, so just the final SIGKILL can.
  program p(*dir, "", true);
  auto r = newXDAgent("claude", "", "", "", T0);
  // False although the program dies, since the result covers the keys and SIGTERM.
  EXPECT_FALSE(xdStopGroup(*r, p.writer(), p.ended(), p.proc.pid, kFast, T0));
  EXPECT_TRUE(p.ended()(2s)) << "SIGKILL ended what SIGTERM did not";
  std::filesystem::remove_all(*dir);
}

TEST(AgentStop, BackgroundProcesses) {
  EXPECT_TRUE(xdChildren(0).empty());
  EXPECT_TRUE(xdChildren(-1).empty());
  // The walk goes depth first, so the long command of 16 comes right after its parent 11, and then
  // 13, whose parent 12 is hidden as a hook run. Row 17 has no command and "bad line" has two
  // fields, so both are skipped.
  const std::string listing =
      "  10   1 claude --resume s\n"
      "  11  10 /usr/bin/node server.js --port 3000\n"
      "  12  10 /opt/bin/vxm xd hook\n"
      "  13  12 sleep 5\n"
      "  14  10 ps -axo pid=,ppid=,command=\n"
      "  15  10 caffeinate -i\n"
      "  16  11 " +
      std::string(200, 'x') +
      "\n"
      "  17  10\n"
      "  bad line\n";
  EXPECT_EQ(xdChildrenIn(listing, 10),
            (std::vector<std::string>{"/usr/bin/node server.js --port 3000", std::string(120, 'x'), "sleep 5"}));
  std::string chain;
  // Nine processes, each the child of the one before: 101 under 100 up to 109 under 108. The walk
  // from 100 stops after 107.
  for (int i = 0; i < 9; i++)
    chain += std::to_string(100 + i + 1) + " " + std::to_string(100 + i) + " g" + std::to_string(i) + "\n";
  auto deep = xdChildrenIn(chain, 100);
  EXPECT_EQ(deep.size(), 7u) << "seven generations";

  // A real tree, through "ps" and through the platform's listing.
  plat::SpawnOptions o;
  o.program = "/bin/sh";
  // exec -a gives the inner shell the name of a hook run. The "; true" keeps that shell alive as
  // the parent of "sleep 31"; with a single command bash could replace itself by it. The final
  // wait keeps the top process alive.
  o.args = {"-c", "sleep 30 & bash -c 'exec -a \"vxm xd hook\" bash -c \"sleep 31; true\"' & wait"};
  o.newProcessGroup = true;
  plat::Process proc;
  ASSERT_FALSE(plat::startChild(o, proc));
  std::vector<std::string> kids;
  // The tree takes a moment to appear, so the listing is repeated until both sleeps are in it.
  for (int i = 0; i < 200; i++) {
    kids = xdChildren(proc.pid);
    if (std::ranges::find(kids, "sleep 31") != kids.end() && std::ranges::find(kids, "sleep 30") != kids.end()) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(std::ranges::find(kids, "sleep 30"), kids.end());
  EXPECT_NE(std::ranges::find(kids, "sleep 31"), kids.end()) << "the hook run's children are still walked";
  for (const auto& k : kids) EXPECT_EQ(k.find("vxm xd hook"), std::string::npos) << k;
  std::string path = plat::getEnv("PATH");
  // With no "ps" on the PATH the platform's table is used. The PATH goes back right after the
  // call, before a check can fail, as the whole test process shares it.
  plat::setEnv("PATH", "/nonexistent");
  auto fallback = xdChildren(proc.pid);
  plat::setEnv("PATH", path);
  EXPECT_NE(std::ranges::find(fallback, "sleep 30"), fallback.end());
  // The group signal also ends both sleeps, which would otherwise run on for half a minute.
  plat::killGroup(proc.pid, plat::sigKill);
  plat::waitProcess(proc);
}

TEST(AgentStop, TypedText) {
  EXPECT_EQ(xdTypeText("hello"), "hello");
  EXPECT_EQ(xdTypeText("one\r\ntwo"), "\x1b[200~one\ntwo\x1b[201~");
  // A line break at the very end is enough for the paste form.
  EXPECT_EQ(xdTypeText("line\r\n"), "\x1b[200~line\n\x1b[201~");
  // A lone CR is neither removed nor counted as a line break, so there are no paste marks.
  EXPECT_EQ(xdTypeText("a\rb"), "a\rb");
}

}  // namespace
}  // namespace vxm
