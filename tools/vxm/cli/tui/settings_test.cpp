// The settings tab on its own: which rows can be chosen, what the keys do to the client's
// switches, and which rows a short pane shows.
#include <gtest/gtest.h>
#include <filesystem>

#include "plat/proc.h"
#include "tuiworld_test.h"
#include "views.h"

namespace vxm {
namespace {

// Runs the settings tab inside a test application and records what it asks of the outside. The
// constructor replaces saveCfg and setMouse with closures that append to log, then opens the tab
// and keeps its view. Keys go through the application, so its routing is tested too, while tests
// set sel directly to jump to a row. The closures hold this, so a world must stay where it was
// built.
struct settingsWorld : tuiWorld {
  std::shared_ptr<settingsView> v;
  std::vector<std::string> log;
  settingsWorld(int w = 100, int h = 30) : tuiWorld(w, h) {
    app->saveCfg = [this](const tuiConfig& c) {
      log.push_back(std::string("save sidebar=") + (c.Sidebar ? "1" : "0"));
    };
    app->setMouse = [this](bool on) { log.push_back(on ? "mouse on" : "mouse off"); };
    app->openSettings();
    v = std::dynamic_pointer_cast<settingsView>(app->tabs.back().view);
  }
  void key(keyKind k, int32_t r = 0) { app->key(tKey{k, r, {}}); }
  std::string selected() { return v->rows()[v->sel].label; }
};

TEST(TuiSettings, SelectionSkipsHeadingsAndStopsAtTheEnds) {
  settingsWorld w;
  ASSERT_TRUE(w.v);
  EXPECT_EQ(w.app->tabs.back().title, "Settings");
  // Drawing runs place(), which moves the selection off the heading at row 0; selected() itself
  // doesn't.
  w.screen();
  EXPECT_EQ(w.selected(), "Frost");
  w.key(keyUp);
  EXPECT_EQ(w.selected(), "Frost");
  // Six steps lead from row 1 to row 7, the last theme; the next one must pass the heading at 8.
  for (int i = 0; i < 6; i++) w.key(keyDown);
  EXPECT_EQ(w.selected(), "Graphite");
  w.key(keyDown);
  EXPECT_EQ(w.selected(), "Auto (the terminal's background)");
  // More presses than there are rows: the selection must stop at 15, since 16 is a heading.
  for (int i = 0; i < 20; i++) w.key(keyDown);
  EXPECT_EQ(w.selected(), "Mouse wheel scrolls (the terminal's own selection needs Shift then)");
  // Four headings, seven themes, three schemes and three switches.
  EXPECT_EQ(w.v->rows().size(), 17u);
  // Opened again, the same tab comes back.
  w.app->openSettings();
  EXPECT_EQ(w.app->tabs.size(), 1u);
}

TEST(TuiSettings, SwitchesSaveAndTheMouseGoesFirst) {
  settingsWorld w;
  w.v->sel = 13;  // Sidebar
  // Space and Enter take separate branches in key(), so each is tried once.
  w.key(keyRune, ' ');
  EXPECT_FALSE(w.app->cfg.Sidebar);
  w.key(keyEnter);
  EXPECT_TRUE(w.app->cfg.Sidebar);
  w.v->sel = 15;
  w.key(keyEnter);
  EXPECT_TRUE(w.app->cfg.Mouse);
  // The recorder writes only the sidebar's value, so the save after "mouse on" reads sidebar=1
  // although it was the mouse that changed.
  EXPECT_EQ(w.log, (std::vector<std::string>{"save sidebar=0", "save sidebar=1", "mouse on", "save sidebar=1"}));
  // Esc leaves the pane.
  w.key(keyEsc);
  EXPECT_NE(w.app->focus, focusPane);
}

TEST(TuiSettings, MarksFollowTheAppliedThemeAndAShortPaneKeepsARowBelow) {
  settingsWorld w(100, 30);
  std::string s = w.screen();
  EXPECT_NE(s.find("(\u2022) Frost"), std::string::npos) << s;
  EXPECT_NE(s.find("( ) Amber"), std::string::npos);
  EXPECT_NE(s.find("(\u2022) Auto (the terminal's background)"), std::string::npos);
  EXPECT_NE(s.find("( ) Night"), std::string::npos);
  EXPECT_NE(s.find("[x] Sidebar"), std::string::npos);
  EXPECT_NE(s.find("Zudireve lines: no: box drawing"), std::string::npos);
  // Two filled marks in all: one theme and one scheme.
  size_t dots = 0;
  for (size_t at = s.find("(\u2022)"); at != std::string::npos; at = s.find("(\u2022)", at + 1)) dots++;
  EXPECT_EQ(dots, 2u);
  // Choosing a theme moves nothing until the service's answer is applied.
  w.v->sel = 2;
  w.key(keyEnter);
  EXPECT_EQ(w.app->themeID, "frost");

  // A pane of five rows (a screen of eight) with the selection on the tenth row: rows 7 to 11.
  settingsWorld small(100, 8);
  // sel counts from 0, so 9 is the tenth row, Auto; rows 6 to 10 fit.
  small.v->sel = 9;
  std::string shown = small.screen();
  for (const char* want : {"( ) Paper", "( ) Graphite", "Day or Night", "(\u2022) Auto", "( ) Day"})
    EXPECT_NE(shown.find(want), std::string::npos) << want << "\n" << shown;
  // Riso at 5 and Night at 11 are the rows just outside the pane.
  for (const char* gone : {"Riso", "( ) Night"}) EXPECT_EQ(shown.find(gone), std::string::npos) << gone;
}

TEST(TuiSettings, ASettingsFileThatIsAFolderLeavesTheDefaultsAndTheClientRuns) {
  // The process id keeps test runs at the same time out of each other's folder.
  std::string dir = std::filesystem::temp_directory_path() / ("tui-settings-" + std::to_string(plat::currentPid()));
  // A folder under the file's own name makes both reading and writing it fail.
  std::filesystem::create_directories(dir + "/tui.json");
  tuiConfig cfg;
  loadTUIConfig(dir + "/tui.json", cfg);
  EXPECT_EQ(cfg, tuiConfig{});
  settingsWorld w;
  // Puts the real save in place of the recorder, so the failing write is really tried.
  w.app->saveCfg = [path = dir + "/tui.json"](const tuiConfig& c) { saveTUIConfig(path, c); };
  w.v->sel = 13;
  w.key(keyEnter);
  // The switch changes in memory before the save, so it holds even when nothing can be written.
  EXPECT_FALSE(w.app->cfg.Sidebar);
  EXPECT_TRUE(std::filesystem::is_directory(dir + "/tui.json"));
  EXPECT_NE(w.screen().find("[ ] Sidebar"), std::string::npos);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vxm
