// The window's tabs as the side panel shows them, and what a press on the panel does.
#include "termapp/panel_tabs.h"

#include <cstring>

#include "plat/fs.h"
#include "render/display.h"
#include "render/grid.h"
#include "render/panel.h"
#include "render/settings.h"
#include "render/views.h"
#include "render/winstate.h"
#include "termapp/config.h"
#include "termapp/label.h"
#include "termapp/mouse.h"
#include "termapp/media_panes.h"
#include "termapp/tab.h"
#include "termapp/window_link.h"
#include "ui/panel_actions.h"
#include "ui/settings_actions.h"
#include "ui/grid_actions.h"

namespace {

// Feeds the window's open tabs to the side panel and the grid, and turns presses on the panel into
// actions. panel_tabs_install hands out two static adapter objects that keep no state of their
// own: they read the tab registry afresh on each call. A press enters at panel_press, which finds
// the zone under the point, deals with tabs, views, settings and chats, and leaves the rest to
// mac_header_action. Tabs are named by position in g_tabs, which holds only until the list
// changes, while the chrome views go by tab id.
class WindowTabs : public term::PanelSource {
 public:
  int tab_count() const override { return tabReg().g_ntabs; }
  int active_index() const override { return tabReg().g_ntabs > 0 ? tabReg().g_active : -1; }
  // An index outside the list gives a default PanelTab. In the filled one, `term` points into the
  // live tab, so it must not be used after that tab is gone.
  term::PanelTab tab(int i, int columns) const override {
    term::PanelTab p;
    if (i < 0 || i >= tabReg().g_ntabs) return p;
    const Tab* t = tabReg().g_tabs[i];
    p.id = t->id;
    p.busy = t->busy;
    p.attn = t->attn;
    p.status = t->term.ps_state;
    p.unseen = t->unseen;
    // Only the first four characters count: "vxm:7" makes a chat, "vxm" alone does not.
    p.is_chat = strncmp(t->spec, "vxm:", 4) == 0;
    p.chat_id = t->term.self_id;
    p.term = &t->term;
    p.in_view = term::chrome_tv_slot_of(t->id) >= 0 ? 1 : 0;
    p.kind = t->kind;
    char16_t buf[256];
    int n = tab_label_fit(t, buf, 256, columns);
    // The label is cut by the returned length, so it does not depend on a closing NUL in the
    // buffer.
    p.label.assign(buf, buf + n);
    return p;
  }
  bool app_mode() const override { return launchCfg().g_app_mode == 1; }
};

WindowTabs s_tabs;

class WindowGrid : public term::GridHost {
 public:
  Term* term(int i) override { return i >= 0 && i < tabReg().g_ntabs ? &tabReg().g_tabs[i]->term : nullptr; }
  bool resize_held(int i) override { return i >= 0 && i < tabReg().g_ntabs && tabReg().g_tabs[i]->hold_since != 0; }
  bool browser(int i) override { return i >= 0 && i < tabReg().g_ntabs && tabReg().g_tabs[i]->kind == KIND_BROWSER; }
  // The leading `::` selects the free function; without it this method would call itself without
  // end.
  void activate(int i) override {
    ::activate(i);
    windowLink().title_changed();
  }
  void browser_click(int i, int col, int row) override {
    if (i >= 0 && i < tabReg().g_ntabs) (void)windowLink().browser_view_click(tabReg().g_tabs[i]->id, col, row, true);
  }
  void refit() override {
    for (int i = 0; i < tabReg().g_ntabs; i++) tab_fit(tabReg().g_tabs[i]);
    // Refitting can move text to other cells, so a selection or drag begun on the old layout is
    // dropped before the repaint.
    term::pointerState().g_sel_drag = term::pointerState().g_sb_drag = term::pointerState().g_sel_on = 0;
    windowLink().repaint();
  }
  void repaint() override { windowLink().repaint(); }
  void arrow_pointer() override { win_set_pointer(Pointer::Arrow); }
};

WindowGrid s_grid;

// A chosen font or theme: config.ini, then the other windows (a test config tells nobody).
void settings_saved() {
  // Saved before the others are told, so a window that then reads the file finds the new choice.
  config_save();
  if (!plat::hasEnv("VEXMOOR_TERM_TEST_CONFIG")) windowLink().tell_others();
}

void settings_repaint() { windowLink().repaint(); }

}  // namespace

// Returns 1 for a zone it knows, even when nothing could be done, and 0 for others.
int mac_header_action(int zone) {
  switch (zone) {
    case term::ZONE_NEW_TERMINAL:
      new_tab_here();
      windowLink().title_changed();
      return 1;
    case term::ZONE_FILES: {
      // The append below writes at position g_ntabs, so a full list has to stop here.
      if (tabReg().g_ntabs >= kMaxTabs) return 1;
      const Tab* a = tabReg().g_ntabs > 0 ? tabReg().g_tabs[tabReg().g_active] : nullptr;
      // The terminal's current folder wins over the one stored in the tab: cwd "/tmp" with folder
      // "/home" gives "/tmp", an empty cwd gives "/home", and no tab at all gives "".
      const char* folder = !a ? "" : a->term.cwd[0] ? a->term.cwd : a->folder;
      if (Tab* t = files_tab_new(folder)) {
        // With 3 tabs the new one goes to position 3, the count becomes 4, and position 3 is
        // activated.
        tabReg().g_tabs[tabReg().g_ntabs++] = t;
        activate(tabReg().g_ntabs - 1);
        windowLink().title_changed();
      }
      return 1;
    }
    case term::ZONE_KEEP_AWAKE: term::caf_toggle(); return 1;
    case term::ZONE_MUSIC:
    case term::ZONE_MUSIC_PREVIOUS:
    case term::ZONE_MUSIC_NEXT:
    case term::ZONE_MUSIC_PLAY:
    case term::ZONE_MUSIC_STOP:
      // An existing music window receives all five zones. Without one only ZONE_MUSIC has an
      // effect; the other four are taken and ignored.
      if (MusicWindow* m = music_window()) {
        m->panel_action(zone);
        windowLink().repaint();
      } else if (zone == term::ZONE_MUSIC) {
        // The music row stays once asked for.
        term::panelState().g_music_enabled = 1;
        term::tab_layout();
      }
      return 1;
    case term::ZONE_CAMERA:
      if (MediaPanes* m = media_panes()) {
        m->camera_toggle();
        windowLink().repaint();
      }
      return 1;
    case term::ZONE_NEW_BROWSER:
      windowLink().open_browser();
      windowLink().title_changed();
      return 1;
    case term::ZONE_GRID: term::grid_toggle(); return 1;
    case term::ZONE_EXPAND: term::grid_expand_next(); return 1;
    default: return 0;
  }
}

void panel_tabs_install() {
  term::panelState().g_panel_source = &s_tabs;
  term::gridState().g_grid_host = &s_grid;
  term::settingsModel().g_settings_host = {settings_saved, nullptr, settings_repaint};
}

// Returns 0 only when no zone was hit. Otherwise it returns 1, also for a button or zone that does
// nothing.
int panel_press(int button, int x, int y) {
  int index = 0;
  const int zone = term::hit_tabbar(x, y, &index);
  if (zone == term::ZONE_NONE) return 0;
  const bool middle = button == MB_MIDDLE;
  if (button != MB_LEFT && !middle) return 1;
  if (middle) {
    // A middle press closes the tab wherever it lands on the entry, the close mark and view toggle
    // included.
    if ((zone == term::ZONE_TAB || zone == term::ZONE_TAB_CLOSE || zone == term::ZONE_TAB_VIEW_TOGGLE) && index >= 0 &&
        index < tabReg().g_ntabs) {
      close_tab(index);
      // Closing the last tab leaves no title to update, hence the count is read again after the
      // close.
      if (tabReg().g_ntabs) windowLink().title_changed();
      windowLink().repaint();
    }
    return 1;
  }
  switch (zone) {
    case term::ZONE_TAB:
      if (index >= 0 && index < tabReg().g_ntabs) {
        activate(index);
        windowLink().title_changed();
      }
      break;
    case term::ZONE_TAB_CLOSE:
      if (index >= 0 && index < tabReg().g_ntabs) {
        close_tab(index);
        if (tabReg().g_ntabs) windowLink().title_changed();
      }
      break;
    case term::ZONE_TAB_VIEW_TOGGLE:
      if (index >= 0 && index < tabReg().g_ntabs) {
        const uint32_t id = tabReg().g_tabs[index]->id;
        const int slot = term::chrome_tv_slot_of(id);
        // A tab already shown in a slot is taken out of it; otherwise it is opened, and a negative
        // result is answered with a beep.
        if (slot >= 0) term::chrome_tv_close_slot(slot);
        else if (term::chrome_tv_open_tab(id) < 0) windowLink().beep();
      }
      break;
    case term::ZONE_VIEW_ACTIVATE:
      // Slots 0 and 1 are not handled here. The slot holds a tab id, so the list is searched for
      // the position that activate needs.
      if (index >= 2 && index < term::kViewSlots)
        for (int i = 0; i < tabReg().g_ntabs; i++)
          if (tabReg().g_tabs[i]->id == term::viewsState().g_tvs[index].tab_id) {
            activate(i);
            windowLink().title_changed();
          }
      break;
    case term::ZONE_TAB_PAGER:
      // The offset moves by whole pages: index 1 with a capacity of 8 adds 8. The minimum of 1
      // keeps the pager moving when the capacity is 0.
      term::panelState().g_tab_offset += index * std::max(1, term::panelState().g_chrome.page_capacity);
      break;
    case term::ZONE_GRID_HIDE: term::grid_hide_tab(index); break;
    case term::ZONE_SETTINGS:
    case term::ZONE_FONT_ITEM:
    case term::ZONE_UPDATE_MODE:
    case term::ZONE_THEME_ITEM:
    case term::ZONE_SETTINGS_SECTION:
    case term::ZONE_SETTINGS_PAGER:
    case term::ZONE_VIEW_BODY:
    case term::ZONE_VIEW_CLOSE: term::settings_click(x, y); break;
    case term::ZONE_CHAT:
    case term::ZONE_CHAT_NEW:
    case term::ZONE_CHAT_PAGER:
      // Copied before the call, so code that reads the chat layout from mouseState() sees the rows
      // this press was aimed at.
      mouseState().g_chats_layout.header_row = term::panelState().g_chrome.chats_row;
      mouseState().g_chats_layout.shown = term::panelState().g_chrome.chats_count;
      app_chat_click(zone, index);
      break;
    default: mac_header_action(zone); break;
  }
  windowLink().repaint();
  return 1;
}
