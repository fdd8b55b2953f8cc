/*
 * Turns a browser page's state into lists of draw entries in cell coordinates, without drawing
 * anything itself. browser_draw_overlay() covers the inspector, the field editor and the menu, and
 * browser_nav_overlay() the address bar; both build on the same fill, text and editor helpers.
 * Backgrounds are pushed before the text that lies on them, so the order of the list carries
 * meaning. Laying out the editor also writes page.edit_scroll, which is why both take the page as
 * non-const. browser_state_members() reports the page's state as JSON.
 */
#include <algorithm>
#include <cmath>

#include "base/text.h"
#include "term/term.h"
#include "termpanes/browser_ui.h"

namespace panes {

namespace {

constexpr std::string_view kStale = "Page changed; inspect again to refresh this node.";
constexpr std::string_view kEmptyInspector = "Choose Inspect element from the page context menu.";

void fill(OverlayList& out, int col, int row, int w, int h, OverlayColour c, float alpha = 1) {
  if (w <= 0 || h <= 0) return;
  OverlayDraw d;
  d.kind = OverlayDraw::Fill;
  d.col = col;
  d.row = row;
  d.w = w;
  d.h = h;
  d.colour = c;
  d.alpha = alpha;
  out.push_back(std::move(d));
}

void edge(OverlayList& out, OverlayDraw::Kind kind, int col, int row, int w, OverlayColour c) {
  OverlayDraw d;
  d.kind = kind;
  d.col = col;
  d.row = row;
  d.w = w;
  d.colour = c;
  out.push_back(std::move(d));
}

}  // namespace

// One row is used when E, the columns left of the caption less one, is at least 70. A 1200 px
// window with 10 px cells and 12 caption columns gives C 120, E 107, one row, G 89 and start 6; at
// 600 px C is 60 and E 47, so there are two rows, with G 55 and start 1.
NavGeometry nav_geometry(int window_width, int cell_w, int caption_cols) {
  NavGeometry g;
  cell_w = std::max(1, cell_w);
  g.C = std::max(10, window_width / cell_w);
  g.E = g.C - std::max(0, caption_cols) - 1;
  g.rows = g.E >= 70 ? 1 : 2;
  g.G = g.rows == 1 ? g.E - 18 : g.C - 5;
  g.start = g.rows == 1 ? 6 : 1;
  return g;
}

// Items per menu page, without the two border rows: 10 rows left give 8 items, and more than 12
// still give 10. The result is at least 1, which browser_draw_overlay() needs because it takes a
// remainder by it.
int menu_page_size(int tab_rows, int menu_row) {
  int r = tab_rows - menu_row;
  if (r < 4) r = 3;
  return std::max(1, std::min(r, 12) - 2);
}

// Places each code point in an unscrolled grid first, then shifts the grid so that the caret is
// visible. One row scrolls sideways; more rows wrap and scroll by line. The cursor is an index
// into edit_text, and the scroll is derived from it on each call.
EditorLayout wb_editor_layout(BrowserPage& page, int w, int h) {
  EditorLayout out;
  out.all = page.edit_all;
  if (w <= 0 || h <= 0) return out;
  struct Placed {
    uint32_t cp;
    int col, line, width;
  };
  std::vector<Placed> placed;
  int col = 0, line = 0, cur_col = 0, cur_line = 0;
  const int cursor = std::clamp(page.edit_cursor, 0, static_cast<int>(page.edit_text.size()));
  for (size_t i = 0; i < page.edit_text.size(); i++) {
    if (static_cast<int>(i) == cursor) {
      cur_col = col;
      cur_line = line;
    }
    uint32_t cp = page.edit_text[i];
    // Replaced before the newline test, so a line break in secret text becomes a bullet too and
    // neither characters nor line structure show.
    if (page.edit_secret) cp = 0x2022;
    if (cp == '\n') {
      col = 0;
      line++;
      continue;
    }
    const int cw = std::max(0, cp_width(cp));
    if (h > 1 && col > 0 && col + cw > w) {
      col = 0;
      line++;
    }
    placed.push_back({cp, col, line, cw});
    col += cw;
  }
  if (cursor >= static_cast<int>(page.edit_text.size())) {
    cur_col = col;
    cur_line = line;
  }
  int first_col = 0, first_line = 0;
  if (h == 1) first_col = cur_col < w - 1 ? 0 : cur_col - w + 2;
  else first_line = std::max(0, cur_line - h + 1);
  page.edit_scroll = h == 1 ? first_col : first_line;
  for (const Placed& p : placed) {
    if (p.width == 0) continue;
    const int c = p.col - first_col, l = p.line - first_line;
    if (c < 0 || c + p.width > w || l < 0 || l >= h) continue;
    out.glyphs.push_back({p.cp, c, l});
  }
  const int sc = cur_col - first_col;
  int caret_line = cur_line - first_line;
  // The caret was recorded before its character wrapped: with w = 10 and cursor 10 in eleven
  // narrow letters it stands at column 10, so it moves to column 0 of the next line, where the
  // letter is.
  if (sc >= w) caret_line++;
  out.caret_col = std::min(sc > 0 && sc < w ? sc : 0, w - 1);
  out.caret_row = std::clamp(caret_line, 0, h - 1);
  return out;
}

void wb_text(OverlayList& out, std::string_view text, int col, int row, int w, OverlayColour colour) {
  if (w <= 0 || row < 0) return;
  OverlayDraw d;
  d.kind = OverlayDraw::Text;
  d.col = col;
  d.row = row;
  d.w = w;
  // One line of at most 4095 UTF-16 units, as the text layout takes it.
  size_t units = 0, i = 0;
  while (i < text.size()) {
    auto [cp, n] = base::decodeRune(text.substr(i));
    // Code points above 0xFFFF need two UTF-16 units; testing the limit before advancing keeps a
    // pair from being split.
    units += cp > 0xFFFF ? 2 : 1;
    if (units > 4095) break;
    i += n ? n : 1;
  }
  d.text = base::sanitizeUTF8(text.substr(0, i));
  d.colour = colour;
  out.push_back(std::move(d));
}

// The box may start above row 0: border rows with a negative index are skipped and the rest keep
// their places. With h = 1 only the top border appears.
void wb_box(OverlayList& out, int col, int row, int w, int h) {
  if (w <= 0 || h <= 0) return;
  fill(out, col, row, w, h, OverlayColour::Panel);
  const int bottom = row + h - 1, right = col + w - 1;
  std::string rule;
  for (int i = 2; i < w; i++) rule += "─";
  if (row >= 0) {
    wb_text(out, "┌", col, row, 1, OverlayColour::Line);
    wb_text(out, "┐", right, row, 1, OverlayColour::Line);
    if (w > 2) wb_text(out, rule, col + 1, row, w - 2, OverlayColour::Line);
  }
  if (bottom >= 0 && h > 1) {
    wb_text(out, "└", col, bottom, 1, OverlayColour::Line);
    wb_text(out, "┘", right, bottom, 1, OverlayColour::Line);
    if (w > 2) wb_text(out, rule, col + 1, bottom, w - 2, OverlayColour::Line);
  }
  if (h > 2)
    for (int r = row + 1; r < bottom; r++) {
      if (r < 0) continue;
      wb_text(out, "│", col, r, 1, OverlayColour::Line);
      wb_text(out, "│", right, r, 1, OverlayColour::Line);
    }
}

void wb_draw_editor(OverlayList& out, BrowserPage& page, int col, int row, int w, int h) {
  const EditorLayout l = wb_editor_layout(page, w, h);
  if (w <= 0 || h <= 0) return;
  if (l.all) fill(out, col, row, w, h, OverlayColour::Selection);
  for (const EditorGlyph& g : l.glyphs) {
    std::string s;
    base::appendRune(s, g.cp);
    wb_text(out, s, col + g.col, row + g.row, std::max(1, cp_width(g.cp)), OverlayColour::Foreground);
  }
  edge(out, OverlayDraw::Caret, col + l.caret_col, row + l.caret_row, 1, OverlayColour::Accent);
}

std::vector<InspectLine> inspector_shown(const BrowserPage& page) {
  std::vector<InspectLine> lines = page.inspect_lists[std::clamp(page.inspect_tab, 0, 2)];
  // The note goes after the first line and only into a non-empty list, where begin() + 1 is valid.
  // Its node of 0 gives it the plain text colour when drawn.
  if (page.inspect_generation != page.generation && !lines.empty())
    lines.insert(lines.begin() + 1, InspectLine{std::string(kStale), 0});
  return lines;
}

OverlayList browser_draw_overlay(BrowserPage& page, const OverlayView& view) {
  OverlayList out;
  const int cols = view.cols, rows = view.rows;
  if (page.inspector_open) {
    const int top = page.view_rows;
    fill(out, 0, top, cols, rows - top, OverlayColour::Panel);
    edge(out, OverlayDraw::TopLine, 0, top, cols, OverlayColour::Line);
    wb_text(out, "[↑ parent]", 0, top, 10, OverlayColour::Foreground);
    static const struct {
      const char* label;
      int col, w;
    } kTabs[] = {{"[DOM]", 11, 6}, {"[Style]", 18, 8}, {"[Text]", 27, 7}};
    for (int t = 0; t < 3; t++)
      wb_text(out, kTabs[t].label, kTabs[t].col, top, kTabs[t].w,
              t == page.inspect_tab ? OverlayColour::Accent : OverlayColour::Foreground);
    wb_text(out, "[×]", cols - 3, top, 3, OverlayColour::Foreground);
    const std::vector<InspectLine> lines = inspector_shown(page);
    if (lines.empty()) {
      wb_text(out, kEmptyInspector, 0, top + 1, cols, OverlayColour::Foreground);
    } else {
      for (int r = top + 1, i = std::max(0, page.inspect_scroll); r < rows && i < static_cast<int>(lines.size());
           r++, i++)
        wb_text(out, lines[static_cast<size_t>(i)].text, 0, r, cols,
                lines[static_cast<size_t>(i)].node ? OverlayColour::Palette4 : OverlayColour::Foreground);
    }
  }
  if (page.edit_mode == EDIT_FIELD || page.edit_mode == EDIT_AREA) {
    const EditBox& b = page.edit_box;
    wb_box(out, b.col, b.row, b.width, b.height);
    // The hint stops short of [OK]: in a box 20 wide it may use columns 1 to 13, and [OK] takes 15
    // to 18.
    wb_text(out, page.edit_mode == EDIT_FIELD ? " Enter applies " : " Ctrl+Enter applies ", b.col + 1, b.row,
            b.width - 7, OverlayColour::Dim);
    wb_text(out, "[OK]", b.col + b.width - 5, b.row, 4, OverlayColour::Accent);
    wb_draw_editor(out, page, b.col + 1, b.row + 1, b.width - 2, b.height - 2);
  }
  if (page.menu_kind != MENU_CLOSED && !page.menu_items.empty()) {
    const int P = menu_page_size(rows, page.menu_row);
    const int count = static_cast<int>(page.menu_items.size());
    const int shown = std::min(P, count);
    wb_box(out, page.menu_col, page.menu_row, page.menu_width, shown + 2);
    // First item of the page that holds the selection: 13 with P = 10 starts at 10. The box height
    // comes from the whole count, so it stays the same on a short last page.
    const int start = page.menu_selected - page.menu_selected % P;
    for (int i = 0; i < P && start + i < count; i++) {
      const int r = page.menu_row + 1 + i;
      const bool sel = start + i == page.menu_selected;
      if (sel) fill(out, page.menu_col + 1, r, page.menu_width - 2, 1, OverlayColour::Raised);
      wb_text(out, page.menu_items[static_cast<size_t>(start + i)].label, page.menu_col + 1, r, page.menu_width - 2,
              sel ? OverlayColour::Accent : OverlayColour::Foreground);
    }
  }
  return out;
}

OverlayList browser_nav_overlay(BrowserPage& page, const OverlayView& view) {
  OverlayList out;
  const NavGeometry g = nav_geometry(view.window_width, view.cell_w, view.caption_cols);
  fill(out, 0, 0, g.C, g.rows, OverlayColour::Panel, 0.91f);
  wb_text(out, "[←]", 0, 0, 3, page.can_back ? OverlayColour::Foreground : OverlayColour::Line);
  wb_text(out, "[→]", 3, 0, 3, page.can_forward ? OverlayColour::Foreground : OverlayColour::Line);
  wb_text(out, "[×]", g.E - 14, 0, 3, OverlayColour::Foreground);
  wb_text(out, "[+]", g.E - 11, 0, 3, OverlayColour::Foreground);
  wb_text(out, view.native ? "[Native]" : "[ Mono ]", g.E - 8, 0, 8, OverlayColour::Accent);
  const int row = g.address_row();
  wb_text(out, "│", g.start - 1, row, 1, OverlayColour::Line);
  wb_text(out, "│", g.G - 1, row, 1, OverlayColour::Line);
  // Leaves one column for the divider at G - 1: start 6 and G 89 give 82 columns, 6 to 87.
  const int w = g.G - g.start - 1;
  if (page.edit_mode == EDIT_ADDRESS) wb_draw_editor(out, page, g.start, row, w, 1);
  else wb_text(out, view.address, g.start, row, w, OverlayColour::Foreground);
  wb_text(out, "[Go]", g.G, row, 4, OverlayColour::Foreground);
  edge(out, OverlayDraw::BottomLine, 0, g.rows - 1, view.cols, OverlayColour::Line);
  return out;
}

void browser_state_members(const BrowserPage& page, bool nav, nlohmann::json& out) {
  std::string text;
  if (page.edit_secret) {
    // One bullet per code point: the text stays out of the JSON, but its length does not.
    for (size_t i = 0; i < page.edit_text.size(); i++) text += "\u2022";
  } else {
    for (char32_t cp : page.edit_text) base::appendRune(text, cp);
  }
  out["edit"] = {{"mode", page.edit_mode}, {"text", text}, {"cursor", page.edit_cursor}, {"all", page.edit_all}};
  nlohmann::json items = nlohmann::json::array();
  for (const auto& i : page.menu_items) items.push_back(i.label);
  out["menu"] = {{"kind", page.menu_kind}, {"items", std::move(items)}, {"selected", page.menu_selected}};
  out["focus_action"] = page.focus_action;
  nlohmann::json lines = nlohmann::json::array();
  // Taken from inspector_shown(), so the stale note is reported as it is drawn.
  for (const auto& l : inspector_shown(page)) lines.push_back(l.text);
  out["inspector"] = {{"open", page.inspector_open}, {"tab", page.inspect_tab}, {"lines", std::move(lines)}};
  out["nav"] = nav;
  out["can_back"] = page.can_back;
  out["can_forward"] = page.can_forward;
}

}  // namespace panes
