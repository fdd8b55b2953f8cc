// What a browser tab draws and takes over the page: its editor, the DevTools input events it
// sends, the address bar's geometry, and the overlays as a list of cells to draw that the
// window's renderer paints in its look's colours.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "termpanes/page.h"

namespace panes {

// ---- the editor

/// Starts editing `initial` (UTF-8) in `mode`: cursor at the end, the whole text selected, any
/// menu closed.
void wb_begin_edit(BrowserPage& page, int mode, std::string_view initial);
/// Inserts typed or pasted text at the cursor; false when the editor was full and some was
/// dropped (the caller beeps).
bool wb_edit_insert(BrowserPage& page, std::string_view utf8);
/// The edited text as UTF-8.
std::string wb_edit_utf8(const BrowserPage& page);
/// Closes the menu.
void wb_menu_close(BrowserPage& page);
/// The menu's item list, with the two link items first when `with_link`.
void wb_context_items(BrowserPage& page, bool with_link);

// ---- DevTools input events

/// "key" and "code" of a virtual key ("" for keys without one).
struct KeyName {
  std::string key, code;
};
KeyName wb_key_name(int vk);
/// DevTools modifier bits (Alt 1, Ctrl 2, Shift 8) of the platform's modifier bits.
int devtools_modifiers(int gui_mods);
std::string wb_key_params(std::string_view type, int vk, int modifiers);
/// A mouse event's parameters at page pixel (x, y): type 0 press, 1 release, 2 move; button -1
/// none, 0 left, 1 middle, 2 right.
std::string wb_mouse_params(int type, int button, double x, double y, int buttons, int clicks, int modifiers);
std::string wb_wheel_params(double x, double y, int notches, int modifiers);
/// A wheel delta (120 a notch) as notches: a smaller turn counts as one.
int wheel_notches(int delta);
/// The next link focus among `ids` (screen order, repeats allowed) from `current`, or 0 none.
int32_t wb_next_focus(const std::vector<int16_t>& ids, int32_t current, int direction);

// ---- geometry

/// The address bar over the window's top: C columns in all, E the columns left of the caption
/// buttons, one row or two, the address field from `start` to `G - 2`, "Go" at G.
struct NavGeometry {
  int C = 10, E = 0, rows = 1, G = 0, start = 6;
  int address_row() const { return rows - 1; }
};
NavGeometry nav_geometry(int window_width, int cell_w, int caption_cols);
/// Items a menu page shows (P).
int menu_page_size(int tab_rows, int menu_row);

/// The editor's text as laid out in a w x h box: each drawn character's cell and the caret's.
struct EditorGlyph {
  uint32_t cp = 0;
  int col = 0, row = 0;
};
struct EditorLayout {
  std::vector<EditorGlyph> glyphs;
  int caret_col = 0, caret_row = 0;
  bool all = false;
};
/// Lays the editor out; keeps the scroll in `edit_scroll`.
EditorLayout wb_editor_layout(BrowserPage& page, int w, int h);

// ---- drawing

/// The look's colours an overlay uses.
enum class OverlayColour { Foreground, Accent, Selection, Panel, Raised, Line, Dim, Palette4 };

/// One thing to draw, in cells of the terminal font: a filled rectangle, a line of text
/// clipped to `w` cells, a one-pixel line along the bottom or top edge of the cells, the caret.
struct OverlayDraw {
  enum Kind { Fill, Text, BottomLine, TopLine, Caret } kind = Fill;
  int col = 0, row = 0, w = 0, h = 1;
  std::string text;
  OverlayColour colour = OverlayColour::Foreground;
  float alpha = 1;  ///< times the drawing opacity
};
using OverlayList = std::vector<OverlayDraw>;

/// One line of text.
void wb_text(OverlayList& out, std::string_view text, int col, int row, int w, OverlayColour colour);
/// A filled box framed in box-drawing characters.
void wb_box(OverlayList& out, int col, int row, int w, int h);
/// The editor at (col, row), w x h (h 1: the address bar's one line).
void wb_draw_editor(OverlayList& out, BrowserPage& page, int col, int row, int w, int h);

/// The tab as the overlays see it.
struct OverlayView {
  int cols = 80, rows = 24;  ///< the tab's grid
  int window_width = 640, cell_w = 8, caption_cols = 0;
  bool native = false;
  std::string address;
};
/// The inspector, the editor box and the menu, in that order.
OverlayList browser_draw_overlay(BrowserPage& page, const OverlayView& view);
/// The address bar.
OverlayList browser_nav_overlay(BrowserPage& page, const OverlayView& view);
/// The inspector's lines as shown: the notice first when the page changed since.
std::vector<InspectLine> inspector_shown(const BrowserPage& page);

/// The test state's members of a page's editing, menu, focus, inspector and address bar
/// ("nav" the bar shown), added to `out`; a password's text is one bullet a character.
void browser_state_members(const BrowserPage& page, bool nav, nlohmann::json& out);

}  // namespace panes
