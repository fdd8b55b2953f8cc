#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "deskhost/host.h"
#include "plat/proc.h"

namespace vxm {
namespace {

using namespace std::chrono_literals;

// Everything the program printed until its output ended.
std::string readAll(ptyProc& p) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = p.Read(buf);
    if (!n) return out;
    out.append(buf, *n);
  }
}

std::vector<std::string> env() { return {"PATH=/usr/bin:/bin", "TERM=xterm-256color", "A=1"}; }

TEST(DeskPty, ArgumentsAndEnvironmentArriveAsGiven) {
  auto p = ptyStart(
      {"/bin/sh", "-c", "printf '[%s]' \"$@\"; printf '<%s>' \"$A\" \"$(pwd)\"; stty size", "sh", "a b", "", "q\"x"},
      "/tmp", env(), 7, 33);
  ASSERT_TRUE(p) << p.error().text();
  std::string out = readAll(**p);
  EXPECT_NE(out.find("[a b][][q\"x]<1></tmp>7 33"), std::string::npos) << out;
  EXPECT_EQ((*p)->Done().recv(base::Context::background()), 0);
  EXPECT_EQ((*p)->Done().recv(base::Context::background()), std::nullopt) << "one code, then closed";
  EXPECT_FALSE((*p)->Resize(10, 10)) << "resizing an ended program is no error";
}

TEST(DeskPty, StartFailures) {
  struct Case {
    std::vector<std::string> argv;
    std::vector<std::string> env;
    std::string want;
  } cases[] = {
      {{"/bin/sh", std::string("-c\0x", 4)}, {}, "start /bin/sh: an argument holds a NUL byte"},
      {{"/bin/sh"}, {std::string("A=\0", 3)}, "start /bin/sh: an environment entry holds a NUL byte"},
      {{"no-such-program-xyz"}, {}, "start no-such-program-xyz: no such file or directory"},
  };
  for (const auto& c : cases) {
    auto p = ptyStart(c.argv, "", c.env, 24, 80);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().text(), c.want);
  }
}

TEST(DeskPty, ExitCodes) {
  struct Case {
    std::string script;
    int code;
  } cases[] = {{"exit 3", 3}, {"kill -TERM $$", 143}, {"kill -KILL $$", 137}, {"true", 0}};
  for (const auto& c : cases) {
    auto p = ptyStart({"/bin/sh", "-c", c.script}, "", env(), 24, 80);
    ASSERT_TRUE(p);
    readAll(**p);
    EXPECT_EQ((*p)->Done().recv(base::Context::background()), c.code) << c.script;
  }
}

bool gone(const std::vector<int>& pids) {
  for (int i = 0; i < 200; i++) {
    bool any = false;
    for (int pid : pids) any = any || plat::pidRunning(pid);
    if (!any) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(DeskPty, CloseEndsTheWholeTree) {
  auto p = ptyStart({"/bin/sh", "-c", "sleep 300 & (sleep 301 & sleep 302) & echo started; wait; exec sleep 303"}, "",
                    env(), 24, 80);
  ASSERT_TRUE(p);
  char buf[256];
  std::string out;
  while (out.find("started") == std::string::npos) {
    auto n = (*p)->Read(buf);
    ASSERT_TRUE(n);
    out.append(buf, *n);
  }
  auto* job = dynamic_cast<jobPty*>(p->get());
  ASSERT_NE(job, nullptr);
  std::vector<int> pids;
  for (int i = 0; i < 100 && pids.size() < 4; i++) {
    std::this_thread::sleep_for(10ms);
    pids = job->JobPids();
  }
  EXPECT_GE(pids.size(), 4u);
  (*p)->Close();
  EXPECT_TRUE(gone(pids));
  EXPECT_EQ((*p)->Done().recv(base::Context::background()), 137);
  EXPECT_TRUE(job->JobPids().empty());
  EXPECT_FALSE((*p)->Write("x")) << "input is closed";
}

TEST(DeskPty, WhatTheProgramLeftBehindEndsWithIt) {
  auto p = ptyStart({"/bin/sh", "-c", "sleep 300 & echo \"pid=$!\""}, "", env(), 24, 80);
  ASSERT_TRUE(p);
  std::string out = readAll(**p);
  auto at = out.find("pid=");
  ASSERT_NE(at, std::string::npos) << out;
  int pid = std::stoi(out.substr(at + 4));
  EXPECT_EQ((*p)->Done().recv(base::Context::background()), 0);
  EXPECT_TRUE(gone({pid}));
}

TEST(DeskPty, KeysReachTheProgram) {
  auto p = ptyStart({"/bin/sh", "-c", "read line; echo \"got:$line\""}, "", env(), 24, 80);
  ASSERT_TRUE(p);
  ASSERT_TRUE((*p)->Write("hello\r"));
  std::string out = readAll(**p);
  EXPECT_NE(out.find("got:hello"), std::string::npos) << out;
}

// The calls that wait for nothing: a key written at once, output taken only when it is there,
// and the program's end seen after what it printed.
TEST(DeskPty, OutputAndKeysAtHand) {
  auto p = ptyStart({"/bin/sh", "-c", "stty -echo; echo ready; read line; echo \"got:$line\""}, "", env(), 24, 80);
  ASSERT_TRUE(p);
  std::string out;
  char buf[4096];
  while (out.find("ready\r\n") == std::string::npos) {
    ASSERT_TRUE((*p)->WaitOutput(60000));
    auto n = (*p)->ReadReady(buf);
    ASSERT_TRUE(n);
    out.append(buf, *n);
  }
  auto none = (*p)->ReadReady(buf);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u) << "nothing more until a key";
  EXPECT_FALSE((*p)->WaitOutput(0));
  auto wrote = (*p)->WriteReady("hello\r");
  ASSERT_TRUE(wrote);
  EXPECT_EQ(*wrote, 6u);
  for (;;) {
    ASSERT_TRUE((*p)->WaitOutput(60000));
    auto n = (*p)->ReadReady(buf);
    if (!n) break;
    out.append(buf, *n);
  }
  EXPECT_NE(out.find("got:hello\r\n"), std::string::npos) << out;
  EXPECT_EQ((*p)->Done().recv(base::Context::background()), 0);
  EXPECT_FALSE((*p)->ReadReady(buf)) << "the end stays the end";
  (void)(*p)->Close();
  EXPECT_FALSE((*p)->WriteReady("x")) << "input is closed";
}

}  // namespace
}  // namespace vxm
