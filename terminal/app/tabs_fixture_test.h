// Tests of tabs without a window: a private test environment, the start-up settings the tabs
// read, and a tear-down that ends every tab's program before the next test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "base/files.h"
#include "harness/harness.h"
#include "term/term.h"
#include "termapp/config.h"
#include "termapp/start.h"
#include "termapp/tab.h"

inline std::string slurp(const std::string& p) {
  auto r = base::readFile(p);
  return r ? *r : std::string();
}

inline std::string screen_text(const Tab* t) {
  char* s = term_text(&t->term);
  std::string out = s ? s : "";
  free(s);
  return out;
}

class WindowlessTabs : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e = vxmtest::TestEnv::create();
    ASSERT_TRUE(e) << e.error().text();
    env = std::move(*e);
    // Programs the tests start write what they saw under $REC.
    rec = env->root() + "/rec";
    std::filesystem::create_directories(rec);
    env->set("REC", rec);
    g_cfg_dir = env->root() + "/tcfg";
    g_self_exe = VEXMOOR_BIN;
    g_cols = 80;
    g_rows = 24;
    g_have_distro = 1;
    g_no_bash = 0;
    g_shell_ps = 0;
    g_app_mode = 0;
    snprintf(g_start_dir, sizeof g_start_dir, "%s", env->home().c_str());
  }

  void TearDown() override {
    for (int i = 0; i < g_ntabs; i++) teardown_later(g_tabs[i]);
    g_ntabs = 0;
    g_active = 0;
    if (g_spare) teardown_later(g_spare);
    g_spare = nullptr;
    teardown_join_all();
    g_window_done = 0;
    g_cfg_dir.clear();
    g_child_env.clear();
  }

  /// The environment the tabs start from, made as the program makes it at start-up.
  void start_env() { startup_files_and_env(env->env()); }

  /// Appends a tab to the bar and makes it the active one.
  Tab* add(Tab* t) {
    if (t) {
      g_tabs[g_ntabs++] = t;
      g_active = g_ntabs - 1;
    }
    return t;
  }

  /// Pumps notices until `done` or the time-out.
  template <class F>
  bool until(F done, int ms = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      pump_notices(20);
    }
    return done();
  }

  std::unique_ptr<vxmtest::TestEnv> env;
  std::string rec;
};
