// A browser tab's page from its first load to its end: the target attached to it step by step,
// addresses loaded, the session history, the viewport, the page's events and notices, the
// terminal's own message pages, and the window's end. Everything runs on the window's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "termpanes/devtools.h"
#include "termpanes/projection.h"

namespace panes {

/// What page life asks of the window's tabs: the window implements it for its `Tab`s.
class PageTabs {
 public:
  virtual ~PageTabs() = default;
  /// Whether the tab is still there and a browser tab.
  virtual bool alive(uint32_t tab_id) = 0;
  /// The tab counts as busy while it loads.
  virtual void set_loading(uint32_t /*tab_id*/, bool /*loading*/) {}
  /// The tab's address, as the window session keeps it.
  virtual void set_address(uint32_t /*tab_id*/, const std::string& /*url*/) {}
  /// The target the tab's page is on, as a hand-over keeps it ("" none).
  virtual void set_target(uint32_t /*tab_id*/, const std::string& /*target*/) {}
  /// The tab's title (its label and, when active, the window's name follow).
  virtual void set_title(uint32_t /*tab_id*/, const std::string& /*title*/) {}
  /// The page cannot be shown as its picture any more.
  virtual void leave_native(uint32_t /*tab_id*/) {}
  /// A page opened another: a tab for it beside its opener, adopting `target`.
  virtual void open_popup(uint32_t /*opener_tab*/, const std::string& /*url*/, const std::string& /*target*/) {}
  /// The window's client area in pixels and its scale (DPI / 96).
  virtual void viewport(uint32_t /*tab_id*/, int& width, int& height, double& scale) {
    width = height = 0;
    scale = 1;
  }
  virtual void repaint() {}
  /// What a projection says of its page: the tab keeps the address, title and site.
  virtual void projected(uint32_t tab_id, const ProjectionMeta& meta) {
    if (!meta.url.empty()) set_address(tab_id, meta.url);
    set_title(tab_id, meta.title);
  }
};

/// An isolated world's execution context announced for a page.
struct PageContext {
  int32_t id = 0;
  std::string frame;
};

/// One browser tab's page.
struct BrowserPage {
  uint32_t tab_id = 0;
  int32_t serial = 0;  ///< a reply for an older page of the same tab is dropped
  bool closed = false;
  std::string target_id, session_id, frame_id, adopt_target_id;
  bool started = false;     ///< the set-up has begun
  bool page_ready = false;  ///< the set-up reached navigation
  bool owns_target = false;
  bool history_busy = false;
  int32_t world_context = 0, script_context = 0;
  PageContext contexts[16];
  int32_t epoch = 0;  ///< bumped at every main-frame navigation
  int32_t generation = 0;
  int32_t scroll_row = 0;
  bool layout_dirty = true;
  bool projecting = false, project_again = false;
  int32_t project_count = 0;
  int32_t content_version = 0;
  bool can_back = false, can_forward = false;
  std::string url, title;
  /// A terminal-made page's three lines (heading first) while its projection is shown.
  std::vector<std::string> message;
  std::vector<BrowserBlock> blocks;
  int32_t anchors[kMaxNode + 1] = {};  ///< block index + 1 of each anchor id, 0 none
  std::vector<BrowserImage> images;    ///< the cache, emptied at every navigation
  std::vector<int> shown_images;       ///< indexes into `images`, as the projection shows them
  int32_t focus_action = 0;
  bool screencast_on = false;
  int32_t viewport_width = 0, viewport_height = 0;
  double viewport_scale = 0;
};

/// The texts a page shows when the browser fails it.
inline constexpr std::string_view kUnavailable = "Chrome browsing unavailable";
inline constexpr std::string_view kInstallRetry =
    "Install Chromium (sudo apt-get install chromium), then press F5 to retry.";

/// The window's browser: its link and its tabs' pages.
class Browser {
 public:
  Browser(LinkOptions opts, PageTabs& tabs);
  ~Browser();

  DevToolsLink& link() { return link_; }

  /// The tab's page, made when it is first shown (adopting `target` when it is not empty).
  BrowserPage& page_for(uint32_t tab_id, const std::string& target);
  /// The tab's page, or null.
  BrowserPage* find(uint32_t tab_id);
  /// The tab closes: its page ends, its target closed when this window made it.
  void close_page(uint32_t tab_id);

  /// Opens `address` ("vexmoor:welcome" the welcome page): starts the set-up or navigates.
  void wb_load(BrowserPage& page, std::string_view address);
  /// Moves in the session history: -1 back, 1 forward.
  void wb_go(BrowserPage& page, int delta);
  /// Asks for the history to update can_back, can_forward, url and title.
  void wb_refresh_metadata(BrowserPage& page);
  /// Sends the viewport when it changed.
  void wb_viewport(BrowserPage& page);
  /// Shows a terminal-made page of three lines.
  void wb_message_page(BrowserPage& page, std::string_view heading, std::string_view line2, std::string_view line3);
  /// Shows the unavailable page with `reason`.
  void wb_failure(BrowserPage& page, std::string_view reason);
  /// A notice of the page script.
  void wb_notify(BrowserPage& page, const nlohmann::json& notice);
  void wb_simple_notify(BrowserPage& page, std::string_view type);
  /// Takes a projection into the page's blocks (pictures measured in `cell`).
  void wb_accept(BrowserPage& page, const nlohmann::json& projection);
  /// The cell size pictures are measured in (the window's font).
  CellSize cell;
  /// Closes this window's targets and, when no other window has pages open, the browser; waits
  /// at most a moment for the answers.
  void browser_quit();

  /// Every session event of a page, after page life looked at it (the projection's frames).
  std::function<void(BrowserPage&, const std::string& method, const nlohmann::json* params)> on_page_event;

 private:
  struct Setup {
    uint32_t tab_id;
    int32_t serial;
    int step;
    std::string address;
  };
  void wb_connected(const std::string* reason, std::shared_ptr<Setup> req);
  void wb_setup_next(BrowserPage& page, std::shared_ptr<Setup> req);
  void wb_setup_cb(std::shared_ptr<Setup> req, const nlohmann::json* result, const std::string* error);
  void setup_failed(BrowserPage& page, std::shared_ptr<Setup> req, const std::string& reason);
  BrowserPage* live(uint32_t tab_id, int32_t serial);
  BrowserPage* by_session(const std::string& session);
  void on_event(const std::string& method, const nlohmann::json* params, const std::string& session);
  void page_event(BrowserPage& page, const std::string& method, const nlohmann::json* params);
  void lost(const std::string& reason);
  void ask_projection(BrowserPage& page);
  void clear_shown(BrowserPage& page);
  void decode_runs(BrowserPage& page, BrowserBlock& block, const nlohmann::json& runs, bool heading, int& budget,
                   int& image_cells);
  void evaluate_projection(BrowserPage& page);
  void fetch_image(BrowserPage& page, int index);
  void wb_image_done(BrowserPage& page, int index, const std::string* bytes);
  static uint32_t tick();

  PageTabs& tabs_;
  DevToolsLink link_;
  std::vector<std::unique_ptr<BrowserPage>> pages_;
  int32_t serials_ = 0;
  int quit_waiting_ = 0, quit_pages_ = 0;
};

/// The welcome page as the address a page opens.
std::string welcome_address();
/// The script every page gets in its own world: it projects the page and sends its notices.
std::string_view page_script();

}  // namespace panes
