// A test's own browser host and Debian's chromium behind it, reached as a window reaches them
// (its own config and runtime folders), with the test's loopback server for the pages.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <span>

#include "harness/raw_server.h"
#include "harness/test_env.h"
#include "plat/fs.h"
#include "plat/proc.h"
#include "termapp/browser_host.h"
#include "termpanes/page.h"

class BrowserHostFixture : public ::testing::Test {
 protected:
  /// Answers one request of a page.
  virtual void serve(const vxmtest::RawConn& c) = 0;

  void SetUp() override {
    auto e = vxmtest::TestEnv::create();
    ASSERT_TRUE(e) << e.error().text();
    env_ = std::move(*e);
    // The host's socket folder and profile follow this process's environment, as a window's do;
    // so does chromium's scratch folder, which a host the test ends with a signal leaves behind.
    for (const char* n : {"VEXMOOR_TERM_TEST_CONFIG", "XDG_RUNTIME_DIR", "TMPDIR", "VEXMOOR_TERM_CHROME_EXECUTABLE"})
      saved_.emplace_back(n, plat::hasEnv(n) ? std::optional<std::string>(plat::getEnv(n)) : std::nullopt);
    plat::setEnv("VEXMOOR_TERM_TEST_CONFIG", env_->root() + "/cfg");
    plat::setEnv("XDG_RUNTIME_DIR", env_->root() + "/run");
    plat::setEnv("TMPDIR", env_->root() + "/tmp");
    plat::unsetEnv("VEXMOOR_TERM_CHROME_EXECUTABLE");
    ASSERT_FALSE(plat::makeFolders(env_->root() + "/tmp", 0700));
    ASSERT_FALSE(plat::makeFolders(env_->root() + "/run", 0700));
    ASSERT_FALSE(plat::makeFolders(env_->root() + "/cfg", 0700));
    auto s = vxmtest::RawServer::start([this](const vxmtest::RawConn& c, std::stop_token) { serve(c); });
    ASSERT_TRUE(s);
    server_ = std::move(*s);
  }
  /// Ends what the test started: the caller has let its browser go first.
  void TearDown() override {
    server_.reset();
    if (host_.pid > 0 && !host_ended_) {
      // A test that does not wait for the host's own end ends it.
      plat::killGroup(host_.pid, 9);
      (void)plat::waitProcess(host_);
    }
    for (auto& [n, v] : saved_) {
      if (v) plat::setEnv(n, *v);
      else plat::unsetEnv(n);
    }
  }
  /// A window's link options: the host started as a window starts it.
  panes::LinkOptions link_options() {
    panes::LinkOptions o;
    o.socket = browser_host_socket();
    o.wake = [this] { woken_.signal(); };
    o.start_host = [this] {
      starts_++;
      plat::SpawnOptions s;
      s.program = vxmtest::binPath("vexmoor");
      s.args = {"--browser-host"};
      s.newSession = true;
      s.nullStdio = true;
      return !plat::startChild(s, host_);
    };
    return o;
  }
  /// Answers what the host sends until `ok` holds; false when it did not within `within`.
  template <class F>
  bool pump_until(panes::Browser& b, F ok, std::chrono::seconds within = std::chrono::seconds(60)) {
    auto until = std::chrono::steady_clock::now() + within;
    while (!ok()) {
      if (std::chrono::steady_clock::now() > until) return false;
      const int fd = woken_.fd();
      (void)plat::pollReadable(std::span<const int>(&fd, 1), 50);
      woken_.drain();
      b.link().pump();
    }
    return true;
  }

  std::unique_ptr<vxmtest::TestEnv> env_;
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
  std::unique_ptr<vxmtest::RawServer> server_;
  plat::Event woken_;
  plat::Process host_;
  int starts_ = 0;
  bool host_ended_ = false;
};
