// The window's browser tabs: tabs whose page lives in the shared headless browser and is shown
// as text in the tab's own screen (or, in native view, as the page's own picture). The window
// holds one `BrowserTabs`; its `panes::Browser` (and with it the link to the browser host) is
// made when the first page is.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "plat/proc.h"
#include "term/term.h"
#include "termpanes/browser_ui.h"
#include "termpanes/page.h"

struct Tab;

/// What the browser tabs ask of the window that holds them.
struct BrowserWindow {
  /// Called on the link's reader thread when the browser has something for `pump` (at most one
  /// waits at a time).
  std::function<void()> wake;
  /// Arms the window's one-shot browser timer (`pump` when it fires); 0 disarms it.
  std::function<void(int ms)> arm_timer;
  std::function<void()> repaint;
  /// The active tab or its label changed.
  std::function<void()> title_changed;
};

class BrowserTabs : public panes::PageTabs {
 public:
  explicit BrowserTabs(BrowserWindow window);
  ~BrowserTabs() override;
  BrowserTabs(const BrowserTabs&) = delete;
  BrowserTabs& operator=(const BrowserTabs&) = delete;

  /// Opens `text` as an address in a new browser tab beside `opener_id` (else the active tab)
  /// and activates it; null when the text is refused or the window has no room.
  Tab* new_tab(std::string_view text, uint32_t opener_id, bool native, const std::string& target);
  /// The welcome page in a new tab beside the active one.
  Tab* open_welcome();

  /// Makes the pages of shown tabs that have none, starts or stops the native view's frames, and
  /// lays the shown tab's page out into its screen when anything changed (before each frame).
  void prepare_shown(Tab* shown);
  /// Lays `t`'s page out into its screen when anything changed.
  void prepare(Tab* t);
  /// The tab's page laid out without the panel for a mini view of cols x rows (pictures as one
  /// "▧" at their top left); null when the tab has no page or the size is out of range.
  const Term* mini_view(uint32_t tab_id, int cols, int rows);
  /// A click on cell (col, row) of a small view of the tab: in a pane (`pane`) the tab becomes
  /// the active tab first; a cell of a link or control then acts as a click in the tab does.
  /// Whether the cell had one.
  bool view_click(uint32_t tab_id, int col, int row, bool pane);
  /// Answers what the browser sent (the window was woken or its browser timer fired).
  void pump();
  /// A browser tab closes: its page ends.
  void tab_closed(uint32_t tab_id);
  /// The window ends: this window's pages close and, with no other window's left, the browser.
  void quit();

  /// The page of a tab (null when it has none yet).
  panes::BrowserPage* page_of(uint32_t tab_id);
  /// The window's browser state for tests: the tabs, the active one, where the text starts, the
  /// shown tab's rows and its page.
  nlohmann::json state();

  // The active browser tab's input, in the window's order; each true when the browser took it.

  /// A key press (platform modifier bits).
  bool key(int vk, int mods);
  /// Typed or handed-over text; `alt`: typed with the left Alt key held, which makes a command
  /// of a key, never text.
  bool text(const std::string& utf8, bool alt = false);
  bool key_up(int vk);
  /// 0 switch view, 1 back, 2 forward, 3 reload.
  bool command(int command);
  /// A press (kind 0), release (1) or move (2) in client pixels; `on_panel`: the point is on
  /// the side panel.
  bool mouse(int kind, int button, int x, int y, int clicks, int held, bool on_panel);
  bool wheel(int x, int y, int delta);
  /// The pointer's shape over the browser; false: the window's own.
  bool pointer(int x, int y, int& shape);
  /// The point is on the address bar (the window's caption band does not take it).
  bool nav_at(int x, int y);
  /// Draws the inspector, editor box and menu; the address bar.
  void draw_overlays();
  void draw_nav();

  // panes::PageTabs
  bool alive(uint32_t tab_id) override;
  void set_loading(uint32_t tab_id, bool loading) override;
  void set_address(uint32_t tab_id, const std::string& url) override;
  void set_target(uint32_t tab_id, const std::string& target) override;
  void set_title(uint32_t tab_id, const std::string& title) override;
  void leave_native(uint32_t tab_id) override;
  void open_popup(uint32_t opener_tab, const std::string& url, const std::string& target) override;
  void viewport(uint32_t tab_id, int& width, int& height, double& scale) override;
  void repaint() override;
  void projected(uint32_t tab_id, const panes::ProjectionMeta& meta) override;
  void beep() override;
  void set_clipboard(const std::string& text) override;
  std::string clipboard() override;
  void focus() override;
  void grid(uint32_t tab_id, int& cols, int& rows) override;
  void pointer_cell(int& col, int& row) override;
  panes::GridPanel panel(uint32_t tab_id) override;
  bool native_view(uint32_t tab_id) override;
  void set_native_view(uint32_t tab_id, bool on) override;
  bool pane_grid() override;
  std::string address(uint32_t tab_id) override;
  void new_tab(uint32_t beside, const std::string& url) override;
  void open_welcome(uint32_t beside) override;
  void close_tab(uint32_t tab_id) override;
  void copy_selection() override;
  void clear_selection() override;
  void sync(uint32_t tab_id) override;
  std::vector<int16_t> screen_actions(uint32_t tab_id) override;

 private:
  panes::Browser& browser();
  panes::BrowserPage* active_page();
  panes::PointerView pointer_view(int x, int y, bool on_panel);
  void draw(const panes::OverlayList& list, int ox, int oy);
  void page_event(panes::BrowserPage& page, const std::string& method, const nlohmann::json* params);
  /// Hands the page's shown pictures to the frame; `whole` compares their pixels too (a new
  /// layout), else only their sizes (a picture that arrived).
  void sync_pictures(Tab* t, const panes::BrowserPage& p, bool whole);
  void arm();

  BrowserWindow window_;
  std::unique_ptr<panes::Browser> browser_;
  plat::Process host_;                    // the host this window started, reaped when it ends
  std::map<uint32_t, int> cast_retries_;  // native views whose frames were refused, by tab id
  bool retry_cast_ = false;
  // Native views waiting for their first picture since their frames were asked for, by tab id:
  // since when, and what chromium said meanwhile (a refusal, the page hidden).
  struct CastWait {
    uint32_t since = 0;
    std::string refused;
    bool hidden = false;
  };
  std::map<uint32_t, CastWait> cast_wait_;
  /// Says on a native view why its picture does not come, once it is overdue; true while one
  /// is still awaited.
  bool overdue_cast(Tab* t);
  std::map<uint32_t, Term> views_;  // the mini views' screens, by tab id
  // Pages' load events not yet laid out (the trace's figure): when, and whether a projection
  // answered since, so one made of the document before its load is not the figure's end.
  struct LoadMark {
    uint64_t at = 0;
    bool projected = false;
  };
  std::map<uint32_t, LoadMark> loaded_at_;
  // The mini views' cells' links and controls, row by row, by tab id.
  std::map<uint32_t, std::vector<int32_t>> view_actions_;
  int64_t frame_serial_ = 0;
};

/// Where the side panel covers the shown tab's grid.
panes::GridPanel shown_panel();
/// A browser tab for a saved address (not yet in the tab list); null when `wb_url` refuses it.
Tab* browser_tab_restore(const char* address, int native);
/// A browser tab's label: the host of its address without a leading "www.", "Browser" for the
/// welcome page.
std::string browser_tab_label(const Tab* t);
