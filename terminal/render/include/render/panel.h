// The side panel of tabs: a column 28 cells wide over the right (or left) edge of the client
// area with the header controls, the paged tab rows and the Chats list. This header holds its
// layout for the window height and the hit test every mouse message asks; the drawing is in
// panel_draw.cpp. Geometry is counted in cells of the window's face (g_font).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct Term;

namespace term {

/// The panel's rows for the window height, in text rows of the panel face.
struct PanelLayout {
  int top_row = 0;             ///< first row of the panel
  int header_rows = 0;         ///< 3, or 4 with the music row
  int first_tab_row = 0;       ///< top_row + header_rows
  int page_capacity = 0;       ///< tab rows per page
  int shown_tabs = 0;          ///< tab rows on the current page
  int settings_row = -1;       ///< a Settings line, -1 when absent
  int section_row = -1;        ///< the Font/Theme switch, -1 when absent
  int settings_list_row = -1;  ///< first row of the settings list, -1 when absent
  int settings_capacity = 0;   ///< settings rows per page
  int settings_count = 0;      ///< settings rows shown
  int end_row = 0;             ///< first row below the panel
  int chats_row = -1;          ///< the Chats title, -1 when absent
  int chats_count = 0;         ///< chat rows shown, 0 to 16
};

/// What `hit_tabbar` answers for a client pixel.
enum PanelZone : int {
  ZONE_NONE = 0,
  ZONE_TAB = 1,
  ZONE_TAB_CLOSE = 2,
  ZONE_NEW_TERMINAL = 3,
  ZONE_PANEL_BLANK = 4,
  ZONE_SETTINGS = 5,
  ZONE_FONT_ITEM = 6,
  ZONE_UPDATE_MODE = 7,
  ZONE_THEME_ITEM = 8,
  ZONE_SETTINGS_SECTION = 9,
  ZONE_TAB_PAGER = 12,
  ZONE_SETTINGS_PAGER = 13,
  ZONE_INERT = 17,
  ZONE_MOVE = 18,
  ZONE_NEW_BROWSER = 19,
  ZONE_FILES = 20,
  ZONE_KEEP_AWAKE = 21,
  ZONE_CAMERA = 22,
  ZONE_VIEW_BODY = 23,
  ZONE_VIEW_CLOSE = 24,
  ZONE_TAB_VIEW_TOGGLE = 25,
  ZONE_VIEW_TITLE = 26,
  ZONE_VIEW_RESIZE = 27,
  ZONE_VIEW_ACTIVATE = 28,
  ZONE_MUSIC = 29,
  ZONE_MUSIC_PREVIOUS = 30,
  ZONE_MUSIC_PLAY = 31,
  ZONE_MUSIC_NEXT = 32,
  ZONE_MUSIC_STOP = 33,
  ZONE_GRID = 34,
  ZONE_EXPAND = 35,
  ZONE_GRID_HIDE = 36,
  ZONE_CHAT = 37,
  ZONE_CHAT_NEW = 38,
  ZONE_CHAT_PAGER = 39,
};

/// One control of the header rows: it covers columns [column, column + width) of its row.
struct HeaderControl {
  const char* name;
  const char16_t* label;
  int row;     ///< header row, 0 = top_row
  int column;  ///< first panel column
  int width;
  int zone;
};
extern const HeaderControl CHROME_HEADER_CONTROLS[10];
extern const HeaderControl CHROME_MUSIC_CONTROLS[5];

/// One tab as the panel shows it.
struct PanelTab {
  uint32_t id = 0;
  int busy = 0;     ///< its program is working (the spinner)
  int attn = 0;     ///< it asks for attention
  int status = 0;   ///< the program's reported status (3 blocked, 5 error)
  int unseen = 0;   ///< output not seen yet
  int in_view = 0;  ///< it shows in a mini view
  int hidden = 0;   ///< hidden from the pane grid
  int is_chat = 0;  ///< a chat tab (its chat's row is marked in the Chats list)
  std::string chat_id;
  std::u16string label;
  const ::Term* term = nullptr;  ///< its screen, for a mini view of it
  int kind = 0;                  ///< 3 = browser
};

/// What the panel knows of the window's tabs. The window installs its own; tests install one
/// over a plain list.
class PanelSource {
 public:
  virtual ~PanelSource() = default;
  virtual int tab_count() const = 0;
  /// The active tab's index, -1 when none.
  virtual int active_index() const = 0;
  /// Tab i with its label fitted to `columns` cells.
  virtual PanelTab tab(int i, int columns) const = 0;
  /// The window runs the chat program in its first tab (app mode).
  virtual bool app_mode() const = 0;
};

/// What the music row shows of the music pane's player; the pane keeps it current.
struct PanelMusic {
  int playing = 0;          ///< a track plays: the play control shows two bars
  int failed = 0;           ///< the feed could not be fetched or the playback failed
  int loading = 0;          ///< the feed is being fetched
  int episode = -1;         ///< the selected track's episode number, -1 when none is selected
  unsigned position_s = 0;  ///< where the playback stands, in seconds
};

/// The active tab's id, 0 when none.
uint32_t panel_active_id();

/// The expand control is there: the pane grid is on and has free cells.
bool chrome_expand_shown();

/// The panel's cell (pixels of the window face).
int panel_cell_w();
int panel_cell_h();
/// The panel's rows: the rows that end where the text's last whole row does, so none lies in
/// the margin below the text.
int panel_rows();
/// The panel's first pixel column for the side in force: on the right its last column is the
/// text's last column, the same column the tab views count from.
int panel_x0();
/// The first terminal column the panel covers (0 on the left side).
int panel_term_column();
/// The terminal rows [top, end) the panel's rows lie over.
void panel_term_rows(int* top, int* end);
/// The same for panel rows [top_row, end_row).
void panel_term_rows_for(int top_row, int end_row, int* top, int* end);

/// A valid preview of another tab runs (never in the pane grid); a stale one is cleared.
bool chrome_previewing();

/// Recomputes g_chrome for the client height; called before every hit test and drawing.
void tab_layout();
/// The zone of a client pixel; `index` receives the tab, chat or view index of the zones that
/// carry one (left untouched otherwise).
int hit_tabbar(int x, int y, int* index);
/// 1 when a press at the pixel starts an action of the panel or a view.
int tabbar_action(int x, int y);
/// The zone of header cell (header row, panel column).
int chrome_header_hit(int h, int c);
/// The source column of a displayed panel column, or -1 (the panel gave way to text).
int chrome_menu_source_col(int r, int c);
/// 1 while the pointer lies over the panel (0 during a selection drag).
int chrome_hovered();

/// The page counter of a paged list: none unless 0 < page size < total. Mode 0 is the
/// settings list (right edge 27), else the tab rows (23, 20 with the pane grid). Gives the
/// forward button's and the text's first columns; 0 when there is no counter.
int chrome_pager_geometry(int first, int page, int total, int mode, int* arrow_start, int* text_start);
/// A page button under a column: 1 with the direction (-1 back, 1 forward), 2 on the text,
/// 0 elsewhere.
int chrome_page_hit(int column, int first, int page, int total, int mode, int* direction);

/// The panel's drawers, for the panel and for the views that lend it their rows: cells count
/// from the drawn surface's left edge, rows from the client area's top.
void chrome_fill_cells(int col, int row, int n, uint32_t rgb);
void chrome_text(const std::u16string& text, int col, int row, uint32_t rgb, int max_cols = 28);
void chrome_side_lines(int row, uint32_t rgb);
void chrome_rule_at(int row, uint32_t rgb);
void chrome_fill_row(int row, bool active, bool hover);
/// Makes the drawers draw a surface `cols` wide at pixel x at the current opacity.
void chrome_frame_lend(float x, int cols);
/// Draws a list's page buttons and counter on its first row (the hovered button raised:
/// -1 back, 1 forward); the forward button's column, 0 when the list has no pages.
int chrome_pager_draw(int row, int first, int page, int total, int mode, int hover_dir);
/// The opacity the drawers use (the base opacity times the motion fade).
float chrome_opacity();

/// Draws the panel (embedded windows have none) over a clip `clip_w` pixels wide.
void render_tabbar(int clip_w, int bottom);
/// Ends the panel's quad capture and emits it: corners rounded and, unless raised, its text
/// moved aside for the terminal text under it. Records the remap rows the hit test reads.
void chrome_capture_end(int raised);
/// Makes a surface current for the panel's drawers: its pixel x, cell, background width,
/// whether its right edge is drawn, its opacity and the terminal column under its first
/// cell (where the text it gives way to is looked up).
void chrome_surface_begin(float x, int cw, int ch, float width, bool right_in, float opacity, int term_col);
/// The surface's side lines, top rule and rounded corners over the rows of g_chrome.
void chrome_sides(int row, uint32_t rgb);
void chrome_rule(int row, uint32_t rgb);
void chrome_round_edges();
/// Decides whether the drawn layout joins a view directly above or below the panel.
void chrome_prepare_edges(const PanelLayout& layout, float x, float fade);
/// What the panel's drawing keeps between frames.
struct PanelDraw {
  PanelMusic g_panel_music{};
  /// The camera pane's state (0 closed ... 3 recording, 4 paused, 5 saving, 6 failed).
  int g_panel_camera = 0;
  int g_chrome_join_top = 0, g_chrome_join_bottom = 0;
  /// The panel's fade factor, 1 at rest.
  float g_chrome_motion_alpha = 1.0f;
};
inline PanelDraw& panelDraw() {
  static PanelDraw s;
  return s;
}
/// The spinner's frames.
extern const char32_t g_drip[24];

/// One panel row as it was last drawn beside the text under it: the columns [s, e) that text
/// takes, and where each source column went.
struct PanelRemapRow {
  int32_t s = 0, e = 0;
  int16_t dst[64];
  int16_t src[64];
  uint8_t shown[64];
};
/// The drawn state of the panel (or of a view, which lends its own to the panel's drawers).
struct PanelRemap {
  std::vector<PanelRemapRow> rows;
  int top = 0;
  int count = 0;   ///< 0: nothing drawn yet; -1: the last drawing failed
  int raised = 0;  ///< drawn above the views: no remapping
  int cols = 0;
  float x = 0;
  int cw = 0, ch = 0;
  float alpha = 1;
};
/// The panel and dock: its layout, source, shown page, rows and drag.
struct PanelState {
  PanelLayout g_chrome{};
  /// The window's tabs; none: the panel has no tabs.
  PanelSource* g_panel_source = nullptr;
  int g_tab_offset = 0;      ///< first tab of the shown page
  int g_music_enabled = 0;   ///< the music row is present
  int g_pane_grid = 0;       ///< the pane grid is on (grid.h lays it out)
  int g_panel_dragging = 0;  ///< the panel is being dragged by its handle
  PanelRemap g_chrome_menu{};
};
inline PanelState& panelState() {
  static PanelState s;
  return s;
}

/// The panel's drag and the tabs it previews (the drag itself is the window's: ui/panel_actions.h).
struct PanelActs {
  int g_chrome_drag_grab = 0;    ///< pixels between the panel's top edge and the pointer at the press
  int g_chrome_drag_height = 0;  ///< the panel's height in rows during the drag
  /// The active tab's id when the preview began and the previewed tab's id; 0, 0 for none.
  uint32_t g_tab_preview[2] = {0, 0};
  /// Where the keep-awake helper is looked for; none: our PATH (tests give a folder of their own).
  std::optional<std::string> g_caf_search_path{};
};
inline PanelActs& panelActs() {
  static PanelActs s;
  return s;
}
/// Ends the preview of another tab.
void chrome_preview_cancel();
/// 1 while a valid preview runs; a stale one is cleared.
int chrome_preview_active();

}  // namespace term
