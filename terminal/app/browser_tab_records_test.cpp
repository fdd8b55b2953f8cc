// Browser tabs without a window or a browser: where a new one is placed, the label it takes, and
// how a window session keeps it (its address and view, nothing of its screen).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "termapp/browser_tabs.h"
#include "termapp/label.h"
#include "termapp/session.h"
#include "termapp/window.h"
#include "tabs_fixture_test.h"

namespace {

class BrowserTabRecords : public WindowlessTabs {
 protected:
  std::vector<std::string> bar() {
    std::vector<std::string> out;
    for (int i = 0; i < tabReg().g_ntabs; i++) {
      const Tab* t = tabReg().g_tabs[i];
      out.push_back(t->kind == KIND_BROWSER ? t->browser_url : "shell" + std::to_string(t->id));
    }
    return out;
  }
};

TEST_F(BrowserTabRecords, NewTabsHangAfterTheTabTheyCameFrom) {
  Tab* a = add(tab_new_bare(80, 24));
  Tab* b = add(tab_new_bare(80, 24));
  ASSERT_TRUE(a && b);
  tabReg().g_active = 0;
  const std::string sa = "shell" + std::to_string(a->id), sb = "shell" + std::to_string(b->id);
  BrowserTabs tabs{BrowserWindow{}};

  Tab* w = tabs.open_welcome();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->kind, KIND_BROWSER);
  EXPECT_EQ(w->opener_id, a->id);
  EXPECT_FALSE(w->native_view);
  EXPECT_EQ(tabReg().g_active, 1);
  // Opened from a browser tab, or by its page: after the run of tabs from the same shell tab.
  Tab* second = tabs.new_tab("localhost:3000/x", w->id, false, {});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->opener_id, a->id);
  tabs.open_popup(w->id, "http://127.0.0.1:9/pop", "TARGET-1");
  EXPECT_EQ(bar(),
            (std::vector<std::string>{sa, "vexmoor:welcome", "http://localhost:3000/x", "http://127.0.0.1:9/pop", sb}));
  const Tab* popup = tabReg().g_tabs[3];
  EXPECT_EQ(popup->browser_target, "TARGET-1");
  EXPECT_EQ(tabReg().g_active, 3);
  // From the last shell tab: at the end.
  tabReg().g_active = 4;
  ASSERT_TRUE(tabs.new_tab("https://www.example.org/a?b", 0, true, {}));
  EXPECT_EQ(tabReg().g_active, 5);
  EXPECT_TRUE(tabReg().g_tabs[5]->native_view);

  // Refused addresses open nothing.
  for (const char* text : {"javascript:alert(1)", "ftp://x", "http://", "a\tb"})
    EXPECT_EQ(tabs.new_tab(text, 0, false, {}), nullptr) << text;
  EXPECT_EQ(tabReg().g_ntabs, 6);

  // Labels: the address's host without "www.", "Browser" on the welcome page.
  EXPECT_EQ(tab_label(tabReg().g_tabs[1], 0), "Browser");
  EXPECT_EQ(tab_label(tabReg().g_tabs[2], 0), "localhost:3000");
  EXPECT_EQ(tab_label(tabReg().g_tabs[5], 0), "example.org");
  EXPECT_EQ(window_title(tabReg().g_tabs[3]), "127.0.0.1:9 — vexmoor");
  // What the page reports moves the address, and with it the label.
  tabs.set_address(tabReg().g_tabs[1]->id, "http://127.0.0.1:7/moved");
  EXPECT_EQ(tab_label(tabReg().g_tabs[1], 0), "127.0.0.1:7");
  tabs.set_loading(tabReg().g_tabs[1]->id, true);
  EXPECT_TRUE(tabReg().g_tabs[1]->loading);
  EXPECT_EQ(tabReg().g_tabs[1]->busy, 1);
  // A shell tab is no browser tab for page life.
  EXPECT_FALSE(tabs.alive(a->id));
  EXPECT_TRUE(tabs.alive(w->id));
}

TEST_F(BrowserTabRecords, ASessionKeepsABrowserTabAsItsAddressAndView) {
  sessState().g_session_id = "wweb";
  Tab* shell = add(tab_new_bare(80, 24));
  ASSERT_TRUE(shell);
  Tab* web = browser_tab_restore("http://127.0.0.1:9/page", 1);
  ASSERT_TRUE(web);
  add(web);
  ASSERT_EQ(session_save(), 1);
  session_save_wait();
  const std::string saved = slurp(session_folder() + "/wweb.txt");
  EXPECT_NE(saved.find("\n[tab]\nkind=www\ndir=http://127.0.0.1:9/page\nnative=1\n"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("wweb-tab1.txt"), std::string::npos) << "a page's screen is not kept";

  struct Case {
    const char* dir;
    int native;
    const char* url;  // null: no tab
  };
  const Case cases[] = {
      {"http://127.0.0.1:9/page", 1, "http://127.0.0.1:9/page"},
      {"vexmoor:welcome", 0, "vexmoor:welcome"},
      {"example.org", 0, "https://example.org"},
      {"javascript:alert(1)", 0, nullptr},
      {"about:config", 0, nullptr},
  };
  for (const Case& c : cases) {
    const int before = tabReg().g_ntabs;
    Tab* t = session_add_tab("www", c.dir, "", "", 0, "", "", c.native, "", "");
    if (!c.url) {
      EXPECT_EQ(t, nullptr) << c.dir;
      EXPECT_EQ(tabReg().g_ntabs, before) << c.dir;
      continue;
    }
    ASSERT_TRUE(t) << c.dir;
    EXPECT_EQ(tabReg().g_ntabs, before + 1);
    EXPECT_EQ(t->kind, KIND_BROWSER);
    EXPECT_EQ(t->browser_url, c.url);
    EXPECT_EQ(t->native_view, c.native == 1);
    EXPECT_TRUE(t->browser_target.empty());
  }
  session_release();
  sessState().g_session_id.clear();
}

}  // namespace
