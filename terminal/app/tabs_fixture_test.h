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
    cfgState().g_cfg_dir = env->root() + "/tcfg";
    launchCfg().g_self_exe = VEXMOOR_BIN;
    tabReg().g_cols = 80;
    tabReg().g_rows = 24;
    launchCfg().g_have_distro = 1;
    launchCfg().g_no_bash = 0;
    launchCfg().g_shell_ps = 0;
    launchCfg().g_app_mode = 0;
    snprintf(launchCfg().g_start_dir, sizeof launchCfg().g_start_dir, "%s", env->home().c_str());
  }

  void TearDown() override {
    for (int i = 0; i < tabReg().g_ntabs; i++) teardown_later(tabReg().g_tabs[i]);
    tabReg().g_ntabs = 0;
    tabReg().g_active = 0;
    if (tabReg().g_spare) teardown_later(tabReg().g_spare);
    tabReg().g_spare = nullptr;
    teardown_join_all();
    cfgState().g_window_done = 0;
    cfgState().g_cfg_dir.clear();
    launchCfg().g_child_env.clear();
  }

  /// The environment the tabs start from, made as the program makes it at start-up.
  void start_env() { startup_files_and_env(env->env()); }

  /// Appends a tab to the bar and makes it the active one.
  Tab* add(Tab* t) {
    if (t) {
      tabReg().g_tabs[tabReg().g_ntabs++] = t;
      tabReg().g_active = tabReg().g_ntabs - 1;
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
