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
#include "termpanes/grid.h"
#include "termpanes/projection.h"
#include "termpanes/url.h"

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
  /// The system's beep.
  virtual void beep() {}
  /// Text to the clipboard, and the clipboard's text ("" when it holds none).
  virtual void set_clipboard(const std::string& /*text*/) {}
  virtual std::string clipboard() { return {}; }
  /// The window takes the keyboard focus.
  virtual void focus() {}
  /// The tab's grid in cells, and the pointer's last place in cells.
  virtual void grid(uint32_t /*tab_id*/, int& cols, int& rows) {
    cols = 80;
    rows = 24;
  }
  virtual void pointer_cell(int& col, int& row) { col = row = 0; }
  /// Where the side panel covers the tab's grid, as the layout places it.
  virtual GridPanel panel(uint32_t /*tab_id*/) { return {}; }
  /// Whether the tab shows the page's picture, and switching that.
  virtual bool native_view(uint32_t /*tab_id*/) { return false; }
  virtual void set_native_view(uint32_t /*tab_id*/, bool /*on*/) {}
  /// Whether the window shows its tabs as a grid of panes.
  virtual bool pane_grid() { return false; }
  /// The tab's address as its session keeps it.
  virtual std::string address(uint32_t /*tab_id*/) { return {}; }
  /// A new browser tab on `url` right after the tab `beside`.
  virtual void new_tab(uint32_t /*beside*/, const std::string& /*url*/) {}
  /// A new browser tab on the welcome page right after `beside`.
  virtual void open_welcome(uint32_t beside) { new_tab(beside, std::string(kWelcome)); }
  virtual void close_tab(uint32_t /*tab_id*/) {}
  /// The grid's selection to the clipboard; the selection dropped.
  virtual void copy_selection() {}
  virtual void clear_selection() {}
  /// What the tab shows changed (view, edit applied): it lays out again and the screencast follows.
  virtual void sync(uint32_t /*tab_id*/) {}
  /// The action ids of the tab's screen cells in reading order, laid out afresh.
  virtual std::vector<int16_t> screen_actions(uint32_t /*tab_id*/) { return {}; }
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

/// The editor's modes.
enum : int32_t { EDIT_NONE = 0, EDIT_ADDRESS = 1, EDIT_FIELD = 2, EDIT_AREA = 3 };
inline constexpr int32_t kEditMax = 4095;

/// Where a form field's editor box sits, in cells of the tab.
struct EditBox {
  int32_t col = 0, row = 0, width = 0, height = 0;
};

/// The menu's kinds.
enum : int32_t { MENU_CLOSED = 0, MENU_CONTEXT = 1, MENU_OPTIONS = 2 };

/// One menu row: a command (1 copy link, 2 open link in a new tab, 3 copy selection, 4 inspect,
/// 5 back, 6 reload) or, action 0, a drop-down option and its value.
struct BrowserMenuItem {
  std::string label;  ///< at most 159 bytes
  std::string value;  ///< at most 511 bytes
  int32_t action = 0;
};

/// One inspector line and the node a click on it inspects (0 none).
struct InspectLine {
  std::string text;
  int32_t node = 0;
};

/// What an evaluation's answer is for.
enum : int { EVAL_NONE = 0, EVAL_PROJECT = 1, EVAL_ACTIVATE = 2, EVAL_MENU_LINK = 3, EVAL_COPY = 4, EVAL_INSPECT = 5 };

/// One evaluation in flight.
struct PageRequest {
  uint32_t tab_id = 0;
  int32_t serial = 0, epoch = 0;
  int kind = EVAL_NONE;
  int step = 0;
  int32_t index = 0, generation = 0;
  int32_t context = 0;
  int32_t project_count = 0;
  int32_t copy_serial = 0;
  std::string text;
};

/// The window as the pointer's handling needs it: pixels of the client area, the grid's
/// cell (0, 0) at (left, top).
struct PointerView {
  int window_width = 0, left = 0, top = 0, cell_w = 8, cell_h = 16;
  int caption_cols = 0;  ///< columns the caption buttons keep free at the right
  bool on_panel = false, in_mini = false;
  bool dragging = false;  ///< a panel, mini-view, selection or scrollbar drag goes on
  bool preview = false;   ///< the side panel previews another tab
};

/// Pointer shapes the browser asks for.
enum : int { POINTER_WINDOW = 0, POINTER_ARROW = 1, POINTER_IBEAM = 2, POINTER_HAND = 3 };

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
  int32_t project_epoch = 0;     ///< the navigation the projection in flight was asked in
  bool project_parked = false;   ///< it still waits for the page's world to evaluate in
  bool project_covered = false;  ///< a change came that its answer shows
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
  int32_t hover_action = 0;  ///< the link under the pointer, underlined
  bool screencast_on = false;
  int32_t viewport_width = 0, viewport_height = 0;
  double viewport_scale = 0;

  // What the tab's grid shows of it, as the window last laid it out.
  int32_t doc_rows = 0;
  int32_t view_rows = 0;            ///< the rows the page keeps (the inspector takes the rest)
  std::vector<int16_t> node_map;    ///< the page node of each screen cell, row by row
  std::vector<int16_t> action_map;  ///< the link or control of each screen cell, row by row

  // The terminal's own editor: the address or a form field's text.
  std::u32string edit_text;  ///< at most kEditMax code points
  int32_t edit_mode = EDIT_NONE;
  int32_t edit_cursor = 0;
  bool edit_all = false;     ///< the whole text is selected: typing replaces it
  bool edit_secret = false;  ///< a password: drawn as bullets, never copied
  int32_t edit_node = 0, edit_generation = 0, edit_epoch = 0;
  EditBox edit_box;
  int32_t edit_scroll = 0;

  // The open menu: the context menu or a drop-down's options.
  std::vector<BrowserMenuItem> menu_items;
  int32_t menu_kind = MENU_CLOSED;
  int32_t menu_selected = 0;
  int32_t menu_node = 0, menu_generation = 0;
  int32_t menu_col = 0, menu_row = 0, menu_width = 0;
  std::string menu_link;
  /// Copies asked for so far: an older copy's text does not overwrite a newer one.
  int32_t copy_serial = 0;

  // The inspector: the DOM, Style and Text of one node.
  std::vector<InspectLine> inspect_lists[3];
  int32_t inspect_node = 0, inspect_parent = 0, inspect_generation = 0;
  int32_t inspect_scroll = 0, inspect_tab = 0;
  bool inspector_open = false;

  int32_t native_buttons = 0;  ///< buttons held on the page's picture: left 1, right 2, middle 4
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
  /// `from_renderer`: told by the page itself, in order with its answers.
  void wb_notify(BrowserPage& page, const nlohmann::json& notice, bool from_renderer = false);
  void wb_simple_notify(BrowserPage& page, std::string_view type);
  /// Takes a projection into the page's blocks (pictures measured in `cell`).
  void wb_accept(BrowserPage& page, const nlohmann::json& projection);
  /// The cell size pictures are measured in (the window's font).
  CellSize cell;
  /// The terminal font's cell in window pixels, as menus are placed.
  CellSize screen_cell;
  // Editing, and what the terminal asks of the page.

  /// Applies the edited text: the address loaded, or the field's value set in the page.
  void wb_commit(BrowserPage& page);
  /// Evaluates `script` in the page's own world; the answer is routed by `kind`.
  void wb_eval(BrowserPage& page, std::string_view script, int kind, int32_t node, int32_t generation);
  /// Routes an answer (`value` null: the evaluation threw or gave nothing).
  void wb_eval_done(BrowserPage& page, const PageRequest& req, const nlohmann::json* value);
  /// Scrolls to an in-page anchor: false when it is none.
  bool wb_follow_anchor(BrowserPage& page, int32_t anchor);
  /// Opens the editor or the option list for a control the page described, or activates it.
  void wb_begin_control(BrowserPage& page, int32_t node, int32_t generation, int32_t epoch, const nlohmann::json& info);
  /// Activates a node (`value` null) or sets a control's value, unless the page navigated since `epoch`.
  void wb_activate_value(BrowserPage& page, int32_t node, int32_t epoch, const std::string* value);
  /// Asks the page to describe a node for the inspector.
  void wb_inspect_request(BrowserPage& page, int32_t node);

  // The context menu and the commands.

  /// Opens the context menu for the pixel (x, y) of the tab, about `node` and the link `link`.
  void wb_context_at(BrowserPage& page, int x, int y, int32_t node, int32_t link);
  /// Runs the menu's item `index`.
  void wb_menu_choose(BrowserPage& page, int index);
  /// 0 switch view, 1 back, 2 forward, 3 reload.
  void browser_command(BrowserPage& page, int command);
  /// Asks the page about the link or control `action` and follows or activates it.
  void browser_action(BrowserPage& page, int32_t action);

  // Input: the window calls these in its order and takes what they leave.

  /// A key press: true when the browser used it.
  bool browser_key(BrowserPage& page, int vk, bool ctrl, bool shift, bool alt);
  /// A typed character.
  bool browser_char(BrowserPage& page, uint32_t cp);
  /// Text another window handed over, typed into the tab: controls dropped, at most 4095
  /// characters, a line feed as Enter.
  void browser_text(BrowserPage& page, std::string_view text);
  /// A key release: true when it went to the page.
  bool browser_key_up(BrowserPage& page, int vk);
  /// Scrolls the text view by `rows`.
  void browser_scroll(BrowserPage& page, int rows);
  /// Moves the link focus forward (1) or back (-1) over the links on screen.
  void browser_focus(BrowserPage& page, int direction);
  /// DevTools input: a key ("rawKeyDown", "keyUp"), a mouse event (type 0 press, 1 release,
  /// 2 move, 3 wheel; button -1 none, 0 left, 1 middle, 2 right; x, y window pixels) and text.
  void wb_native_key(BrowserPage& page, const char* type, int vk);
  void wb_native_mouse(BrowserPage& page, int type, int button, int x, int y, int clicks, int notches);
  void wb_insert_text(BrowserPage& page, std::string_view text);
  /// The tab's address ("" none).
  std::string page_address(const BrowserPage& page) { return tabs_.address(page.tab_id); }
  /// The address bar is shown; a left press went to the page's picture (moves follow it).
  bool nav_hover = false, native_drag = false;
  // The pointer, in client pixels.

  /// The point lies in the address bar's rows.
  bool nav_contains(const PointerView& v, int x, int y);
  /// Shows or hides the address bar for the pointer.
  void nav_hover_at(BrowserPage& page, const PointerView& v, int x, int y);
  /// A left press on the menu, the inspector, the address bar or the editor box: true when used.
  bool ui_mouse(BrowserPage& page, const PointerView& v, int x, int y);
  /// The pointer's shape over the browser (POINTER_WINDOW: the window's own).
  int ui_move(BrowserPage& page, const PointerView& v, int x, int y);
  /// The link under the pointer, 0 none.
  int32_t hover_link(BrowserPage& page, const PointerView& v, int x, int y);
  /// A menu or editor box is open, or y is on the inspector.
  bool ui_contains(const BrowserPage& page, const PointerView& v, int y);
  /// The wheel over the inspector or an open menu: true when used.
  bool ui_scroll(BrowserPage& page, const PointerView& v, int y, int rows);
  /// A press (kind 0), release (1) or move (2) for the page's picture: true when sent.
  bool native_mouse(BrowserPage& page, const PointerView& v, int kind, int button, int x, int y, int clicks);
  bool native_wheel(BrowserPage& page, const PointerView& v, int x, int y, int notches);
  /// A right press in the text view: the context menu for the cell under it.
  void browser_context(BrowserPage& page, const PointerView& v, int x, int y);

  /// Modifier bits held now (the window's keyboard), as the platform counts them.
  std::function<int()> key_mods;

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
  /// `covered`: asked for a change the page told of, which an evaluation already sent sees.
  void ask_projection(BrowserPage& page, bool covered = false);
  void clear_shown(BrowserPage& page);
  void decode_runs(BrowserPage& page, BrowserBlock& block, const nlohmann::json& runs, bool heading, int& budget,
                   int& image_cells);
  void evaluate_projection(BrowserPage& page);
  void eval_step(std::shared_ptr<PageRequest> req);
  /// The context of the terminal's world in the page's main frame, when one is known.
  int32_t known_world(const BrowserPage& page) const;
  /// A projection asked again since `req` was: its answer would be dropped.
  static bool superseded(const BrowserPage& page, const PageRequest& req);
  void wb_eval_cb(std::shared_ptr<PageRequest> req, const nlohmann::json* result, const std::string* error);
  void eval_failed(BrowserPage& page, const PageRequest& req);
  void inspect_answer(BrowserPage& page, const nlohmann::json& value);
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
