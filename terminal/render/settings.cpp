/*
 * Builds, sizes, hit-tests and draws the Settings card, whose Font tab lists faces by family and
 * whose Theme tab lists colour schemes, the update mode and the version. family_lines groups the
 * faces without regard to pages, font_menu_build turns those lines into rows, and hit testing and
 * drawing read the same stored rows. settings_card_height or settings_rail_card has to run before
 * the layout and the drawing, because it rebuilds the rows and snaps the scroll offset to a page
 * start. Tab, offsets and rows are shared through settingsModel().
 */
#include "render/settings.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "render/fonts.h"
#include "render/look.h"
#include "render/quads.h"
#include "render/winstate.h"
#include "term/term.h"

namespace term {

std::string update_mode_get() { return updateRow().mode_get ? updateRow().mode_get() : "off"; }
void update_mode_set(const char* mode) {
  if (updateRow().mode_set) updateRow().mode_set(mode);
}

// The position in this table is the Theme list's item number. The two characters are the scheme
// keys of the dark and the light variant; a light key of 0 means there is no light variant, and it
// is tested before any comparison.
const ThemeFamily FAMILIES[kFamilyCount] = {
    {"vexmoor", 'h', 0},       {"Dracula", 'd', 0},     {"Monokai", 'm', 0}, {"Nord", 'n', 0},
    {"Gruvbox", 'g', 'G'},     {"Solarized", 's', 'S'}, {"One", 'o', 'O'},   {"Catppuccin", 'c', 'C'},
    {"Tokyo Night", 'k', 'K'}, {"Rose Pine", 'r', 'R'},
};

namespace {

// Families at items 0 to 9, the update mode at 10 and the version at 11. Hit test and drawing use
// these item numbers as literals, so adding a family means changing them together with this count.
constexpr int kThemeRows = 12;

// Turns UTF-8 into UTF-16. The lead byte gives the number n of bytes that follow, and each adds
// six bits: for "×", bytes C3 97, n is 1, C3 & 1F is 3, and 3 << 6 | 17 (hex) is U+00D7. A
// sequence cut off by the string's end stops there, and code points from 0x10000 up are dropped.
std::u16string u16(const std::string& s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    int n = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
    char32_t cp = n ? (b & (0x3F >> n)) : b;
    for (int k = 1; k <= n && i + size_t(k) < s.size(); k++) cp = cp << 6 | (s[i + size_t(k)] & 0x3F);
    i += size_t(n) + 1;
    if (cp < 0x10000) out.push_back(char16_t(cp));
  }
  return out;
}
// A face the menu offers: one whose container holds glyphs.
bool face_has_glyphs(const FontFace& f) {
  const uint8_t* end = nullptr;
  const uint8_t* c = font_container(&f, &end);
  return c && wef2_glyph(c, end, 'A') != nullptr;
}

}  // namespace

int font_face_w(int row) { return FONTS[row].cell_w * (row <= 2 ? fontState().g_scale : fontState().g_dev_scale); }
int font_face_h(int row) { return FONTS[row].cell_h * (row <= 2 ? fontState().g_scale : fontState().g_dev_scale); }

namespace {

std::u16string size_text(int row) {
  return u16(std::to_string(font_face_w(row)) + "\u00d7" + std::to_string(font_face_h(row)));
}

// One line of a family before it is cut into pages: its name line, or a line of sizes.
struct Line {
  bool name = false;
  bool single = false;  // a name line that carries the family's one button
  bool has_sizes = false;
  int family = 0;
  int label_col = -1;
  std::u16string label;
  std::vector<FontMenuButton> buttons;
};

// Gathers each family at its first row in FONTS and marks all its members in seen, so none starts
// a second group. One usable face gives a single name line with its button; more give a name line
// and then lines of sizes. The columns assume a full row, 1 to 26; font_menu_build repacks them
// where a row is narrower.
std::vector<Line> family_lines() {
  std::vector<Line> lines;
  std::vector<bool> seen(kFontCount, false);
  for (int r = 0; r < kFontCount; r++) {
    if (seen[size_t(r)]) continue;
    std::vector<int> faces;
    for (int k = r; k < kFontCount; k++)
      if (std::strcmp(FONTS[k].family, FONTS[r].family) == 0) {
        seen[size_t(k)] = true;
        if (face_has_glyphs(FONTS[k])) faces.push_back(k);
      }
    if (faces.empty()) continue;
    // Height before width: the heights collected below come out ascending because of this order,
    // and their position becomes the table column.
    std::stable_sort(faces.begin(), faces.end(), [](int a, int b) {
      if (font_face_h(a) != font_face_h(b)) return font_face_h(a) < font_face_h(b);
      return font_face_w(a) < font_face_w(b);
    });
    const int family = faces[0];
    if (faces.size() == 1) {
      Line l;
      l.name = l.single = true;
      l.family = family;
      l.buttons.push_back({faces[0], 0, 0, size_text(faces[0])});
      lines.push_back(l);
      continue;
    }
    Line name;
    name.name = name.has_sizes = true;
    name.family = family;
    lines.push_back(name);
    std::vector<int> heights, widths;
    for (int f : faces) {
      if (std::find(heights.begin(), heights.end(), font_face_h(f)) == heights.end()) heights.push_back(font_face_h(f));
      widths.push_back(font_face_w(f));
    }
    std::sort(widths.begin(), widths.end());
    widths.erase(std::unique(widths.begin(), widths.end()), widths.end());
    const int J = int(heights.size());
    bool repeated = false;
    for (size_t i = 1; i < faces.size(); i++)
      for (size_t k = 0; k < i; k++) repeated = repeated || font_face_h(faces[i]) == font_face_h(faces[k]);
    // f is the digit count of the longest height, and L the column where the first height column
    // starts: label column 3, the widest label and one blank. A label "12×" gives 3 + 3 + 1 = 7.
    int f = 0, L = 0;
    for (int h : heights) f = std::max(f, int(std::to_string(h).size()));
    for (int w : widths) L = std::max(L, 4 + int(u16(std::to_string(w) + "\u00d7").size()));
    // A table of widths against heights is used only if some height occurs twice and the last
    // column ends by 27. With L = 7 and f = 2, seven heights need 7 + 2 + 6 * 3 = 27 and fit;
    // eight need 30 and do not.
    if (repeated && L + f + (J - 1) * (f + 1) <= 27) {
      for (int w : widths) {
        Line l;
        l.family = family;
        l.label_col = 3;
        l.label = u16(std::to_string(w) + "\u00d7");
        for (int face : faces) {
          if (font_face_w(face) != w) continue;
          const int k = int(std::find(heights.begin(), heights.end(), font_face_h(face)) - heights.begin()) + 1;
          std::u16string text = u16(std::to_string(font_face_h(face)));
          // Right-aligns the heights in each column. With L = 7 and f = 2 the first column ends at
          // 6 + 3 = 9 and the second at 12; a size the family lacks leaves its place blank.
          const int right = L - 1 + k * (f + 1);
          l.buttons.push_back({face, right - int(text.size()), right, text});
        }
        lines.push_back(l);
      }
      continue;
    }
    int H = 0;
    for (int face : faces) H = std::max(H, int(size_text(face).size()));
    // N sizes of at most H characters, with a blank between them, fit into the 24 columns from 3
    // on. For "12×24", H is 5 and N is 19 / 6 + 1 = 4, at columns 3, 9, 15 and 21. N is at least
    // 1, so the loop below moves on.
    const int N = std::max(0, (24 - H) / (H + 1)) + 1;
    for (size_t i = 0; i < faces.size(); i += size_t(N)) {
      Line l;
      l.family = family;
      for (size_t p = 0; p < size_t(N) && i + p < faces.size(); p++) {
        std::u16string text = size_text(faces[i + p]);
        const int left = int(p) * (H + 1) + 3;
        l.buttons.push_back({faces[i + p], left, left + int(text.size()), text});
      }
      lines.push_back(l);
    }
  }
  return lines;
}

int section_total(int section) { return section == 1 ? kThemeRows : settingsModel().g_font_menu_count; }

}  // namespace

// Rebuilds g_font_menu_rows and returns their count. total is the row count the caller expects; it
// decides whether there are pages and how long the page text gets. A capacity of 0 gives one
// unbroken list. Repeated names and filler rows can make the result differ from total.
int font_menu_build(int capacity, int total) {
  std::vector<FontMenuRow>& rows = settingsModel().g_font_menu_rows;
  rows.clear();
  const std::vector<Line> lines = family_lines();
  const bool paging = capacity > 0 && capacity < total;
  const int pages = paging ? (capacity + total - 1) / capacity : 1;
  // Gives the free columns of a row, end exclusive. A page's first row shares its line with the
  // pager: on page 1 of 3 the text "1/3" is 3 long, so the range is 5 to 20 instead of 1 to 27.
  auto content = [&](int pos, int* start, int* end) {
    *start = 1, *end = 27;
    if (paging && pos % capacity == 0) {
      char text[32];
      int n = snprintf(text, sizeof text, "%d/%d", pos / capacity + 1, pages);
      *start = 5, *end = 23 - n;
    }
  };
  auto name_row = [&](int family) {
    FontMenuRow row;
    row.family = family;
    row.name_shown = 1;
    int s = 0, e = 0;
    content(int(rows.size()), &s, &e);
    const int len = int(u16(FONTS[family].family).size());
    row.name_start = s;
    row.name_end = std::min(s + len, e);
    return row;
  };
  for (const Line& line : lines) {
    if (int(rows.size()) >= kFontMenuMax) break;
    if (line.name) {
      // A family's name never stands alone at a page's bottom.
      if (paging && capacity >= 2 && line.has_sizes && int(rows.size()) % capacity == capacity - 1) {
        FontMenuRow empty;
        // Drawing looks up FONTS by the row's family even when the row is empty, so the filler
        // takes the family of the row above it.
        empty.family = rows.empty() ? line.family : rows.back().family;
        rows.push_back(empty);
        if (int(rows.size()) >= kFontMenuMax) break;
      }
      FontMenuRow row = name_row(line.family);
      if (line.single) {
        int s = 0, e = 0;
        content(int(rows.size()), &s, &e);
        FontMenuButton b = line.buttons[0];
        b.right = e;
        b.left = e - int(b.text.size());
        row.buttons.push_back(b);
        row.name_end = std::min(row.name_end, b.left - 1);
      }
      rows.push_back(row);
      continue;
    }
    std::vector<FontMenuButton> rest = line.buttons;
    bool first = true;
    while (!rest.empty() && int(rows.size()) < kFontMenuMax) {
      // Sizes that run on to a new page get their family's name again, and the buttons wait for
      // the next row. With a capacity of 1 every row starts a page, so without the capacity >= 2
      // test the names would fill the menu and no size would be placed.
      if (paging && capacity >= 2 && int(rows.size()) % capacity == 0) {
        rows.push_back(name_row(line.family));
        continue;
      }
      int s = 0, e = 0;
      content(int(rows.size()), &s, &e);
      FontMenuRow row;
      row.family = line.family;
      const bool labelled = first && line.label_col >= 0;
      // The prepared columns are kept only if the label and all buttons lie within the free range.
      // Otherwise the buttons are packed from the left and the remainder goes on to further rows.
      bool fits = !labelled || (line.label_col >= s && line.label_col + int(line.label.size()) <= e);
      for (const FontMenuButton& b : rest) fits = fits && b.left >= s && b.right <= e;
      if (fits && first) {
        if (labelled) row.label_col = line.label_col, row.label = line.label;
        row.buttons = rest;
        rest.clear();
      } else {
        int at = s;
        if (labelled) {
          row.label_col = s;
          row.label = line.label;
          at = s + int(line.label.size()) + 1;
        }
        size_t k = 0;
        for (; k < rest.size(); k++) {
          const int len = int(rest[k].text.size());
          // The first button is placed even if it is too wide, so each pass removes at least one
          // and the loop ends.
          if (at + len > e && k > 0) break;
          FontMenuButton b = rest[k];
          b.left = at;
          b.right = at + len;
          row.buttons.push_back(b);
          at += len + 1;
        }
        rest.erase(rest.begin(), rest.begin() + long(k));
      }
      first = false;
      rows.push_back(row);
    }
  }
  if (int(rows.size()) > kFontMenuMax) rows.resize(size_t(kFontMenuMax));
  settingsModel().g_font_menu_count = int(rows.size());
  return settingsModel().g_font_menu_count;
}

int font_menu_hit(int row, int col) {
  if (row < 0 || row >= int(settingsModel().g_font_menu_rows.size())) return -1;
  for (const FontMenuButton& b : settingsModel().g_font_menu_rows[size_t(row)].buttons)
    if (col >= b.left && col < b.right) return b.face;
  return -1;
}

int settings_card_height(int room) {
  const int room2 = std::max(room - 2, 0);
  int visible;
  if (settingsModel().g_settings_tab == 1) {
    visible = std::min(kThemeRows, room2);
    settingsModel().g_font_menu_count = font_menu_build(0, 0);
  } else {
    int n = font_menu_build(0, 0);
    visible = std::min(n, room2);
    // Paging adds rows, and the new count can change the pages again, so the build is repeated
    // until count and capacity both stay the same. A list that fits ends in the first round, as
    // capacity equals total. The limit of 32 stops values that never settle.
    for (int round = 0; round < 32; round++) {
      const int m = font_menu_build(visible, n);
      const int v = std::min(m, room2);
      if (m == n && v == visible) break;
      n = m;
      visible = v;
    }
  }
  const int total = section_total(settingsModel().g_settings_tab);
  int& offset = settingsModel().g_setting_offset[settingsModel().g_settings_tab ? 1 : 0];
  // Snaps the offset down to a page start, at most the last page's. With 5 visible rows of 12,
  // offset 7 becomes 5 * min(1, 2) = 5 and offset 30 becomes 5 * min(6, 2) = 10. An empty list or
  // no room gives 0 without a division by zero.
  offset = (total >= 1 && visible >= 1) ? visible * std::min(std::max(offset, 0) / visible, (total - 1) / visible) : 0;
  settingsModel().g_card_capacity = visible;
  return visible + 2;
}

// Sizes the card for the rail, at most 13 rows high. On the Theme tab with a spare of 10 or more,
// the wanted 14 becomes 13, so L is 11 and the 12 rows take two pages, at offsets 0 and 11. before
// receives the height before the paged font list can shorten it.
int settings_rail_card(int spare, int* before) {
  const int n = font_menu_build(0, 0);
  const int q = settingsModel().g_settings_tab == 1 ? 14 : n + 2;
  int h0 = std::min(q, std::min(spare, 10) + 3);
  *before = h0;
  int L = h0 - 2, f = kThemeRows;
  if (settingsModel().g_settings_tab != 1) {
    f = font_menu_build(L, n);
    h0 = std::min(h0, f + 2);
    L = h0 - 2;
  }
  int& offset = settingsModel().g_setting_offset[settingsModel().g_settings_tab ? 1 : 0];
  offset = (f >= 1 && L >= 1) ? L * std::min(std::max(offset, 0) / L, (f - 1) / L) : 0;
  settingsModel().g_card_capacity = L;
  return h0;
}

PanelLayout settings_card_layout(const TvRect& r) {
  // A card over the text counts rows of the shown text, which starts below the caption row;
  // in the grid's rail it counts client rows of the window's face.
  const int top = panelState().g_pane_grid ? r.y : r.y + text_top() / panel_cell_h();
  PanelLayout L;
  L.top_row = top;
  L.end_row = top + r.h;
  L.settings_row = -1;
  L.section_row = top + 1;
  L.settings_list_row = top + 2;
  L.settings_capacity = std::max(r.h - 2, 0);
  const int total = section_total(settingsModel().g_settings_tab);
  const int offset = settingsModel().g_setting_offset[settingsModel().g_settings_tab ? 1 : 0];
  // The last page may be short: 12 rows at offset 11 with a capacity of 11 leave one.
  L.settings_count = std::clamp(total - offset, 0, L.settings_capacity);
  return L;
}

int settings_section_total() { return section_total(settingsModel().g_settings_tab); }

// item is an index into the whole list, not into the visible page. out is written only for a
// theme, as a SCHEMES index (0 if no scheme has the key), and for a font, as a FONTS index.
int settings_item_zone(int item, int c, int* out) {
  const int section = settingsModel().g_settings_tab ? 1 : 0, offset = settingsModel().g_setting_offset[section];
  const int total = section_total(section);
  if (section == 1) {
    if (item == 10) return ZONE_UPDATE_MODE;
    if (item > 10 || item < 0) return ZONE_INERT;
    // On a page's first row the pager takes the row's end: the light variant's letter moves left.
    int arrow = 0, text = 0, variant = 25;
    if (item == offset && chrome_pager_geometry(offset, settingsModel().g_card_capacity, total, 0, &arrow, &text))
      variant = text - 2;
    const ThemeFamily& f = FAMILIES[item];
    const int key = (c >= variant && f.light) ? f.light : f.dark;
    const ColorScheme* s = scheme_by_key(key);
    *out = s ? int(s - SCHEMES) : 0;
    return ZONE_THEME_ITEM;
  }
  const int face = font_menu_hit(item, c);
  if (face < 0) return ZONE_INERT;
  *out = face;
  return ZONE_FONT_ITEM;
}

namespace {
// The Settings card's list answers through the menu's items.
[[maybe_unused]] const bool s_item_hit_set = (viewHooks().g_settings_item_hit = settings_item_zone, true);
}  // namespace

void render_settings(int hover_zone, int hover_index) {
  const PanelLayout& L = panelState().g_chrome;
  if (L.section_row < 0) return;
  // The pen's alpha is shared, so it is put back at the end; the early return comes before it is
  // changed.
  const float saved = drawPen().g_draw_alpha;
  drawPen().g_draw_alpha = chrome_opacity();
  const int srow = L.section_row;
  const bool hover_font = hover_zone == ZONE_SETTINGS_SECTION && hover_index == 0;
  const bool hover_theme = hover_zone == ZONE_SETTINGS_SECTION && hover_index == 1;
  if (hover_font) chrome_fill_cells(0, srow, 14, lookState().g_look.panel_raised);
  if (hover_theme) chrome_fill_cells(14, srow, 14, lookState().g_look.panel_raised);
  chrome_text(
      u"Font", 5, srow,
      (hover_font || settingsModel().g_settings_tab == 0) ? lookState().g_look.panel_text : lookState().g_look.dim);
  chrome_text(
      u"Theme", 18, srow,
      (hover_theme || settingsModel().g_settings_tab == 1) ? lookState().g_look.panel_text : lookState().g_look.dim);
  {
    const int cw = panel_cell_w(), ch = panel_cell_h();
    const float a0 = float((settingsModel().g_settings_tab == 1 ? 14 : 0) * cw) + 1, a1 = a0 + float(14 * cw) - 2;
    const float y = float((srow + 1) * ch) - 1;
    fill_rect(a0, y, a1, y + 1, int(lookState().g_look.faint), 0.55f);
  }
  chrome_side_lines(srow, lookState().g_look.outline);
  chrome_rule_at(srow, lookState().g_look.outline);
  const int section = settingsModel().g_settings_tab ? 1 : 0, offset = settingsModel().g_setting_offset[section];
  const int total = section_total(section);
  for (int k = 0; k < L.settings_count; k++) {
    const int row = L.settings_list_row + k, i = offset + k;
    int start = 1, end = 27, arrow = 0, text = 0;
    const bool pager = k == 0 && chrome_pager_geometry(offset, L.settings_capacity, total, 0, &arrow, &text);
    if (pager) start = 5, end = arrow;
    if (section == 1) {
      if (i < kFamilyCount) {
        const ThemeFamily& f = FAMILIES[i];
        const bool current = lookState().g_scheme &&
                             (lookState().g_scheme->key == f.dark || (f.light && lookState().g_scheme->key == f.light));
        bool hovered = false;
        if (hover_zone == ZONE_THEME_ITEM && hover_index >= 0 && hover_index < kSchemeCount) {
          // hover_index is a SCHEMES index here, so it is turned into a key first. Either
          // variant's key highlights the family's row.
          const int key = SCHEMES[hover_index].key;
          hovered = key == f.dark || (f.light && key == f.light);
        }
        chrome_fill_row(row, current, hovered);
        const uint32_t colour = current   ? lookState().g_look.cursor
                                : hovered ? lookState().g_look.panel_text
                                          : lookState().g_look.dim;
        // Five columns before end are kept for the letters: without a pager the name has 27 - 5 -
        // 1 = 21 columns, D stands at 23 and L at 25.
        chrome_text(u16(f.name), start, row, colour, std::max(0, end - 5 - start));
        auto letter = [&](const char16_t* t, int col, bool on) {
          if (on) chrome_fill_cells(col, row, 1, lookState().g_look.cursor);
          chrome_text(t, col, row, on ? lookState().g_look.background : lookState().g_look.dim);
        };
        letter(u"D", end - 4, current && lookState().g_scheme->key == f.dark);
        if (f.light) letter(u"L", end - 2, current && lookState().g_scheme->key == f.light);
      } else if (i == 10) {
        chrome_fill_row(row, false, hover_zone == ZONE_UPDATE_MODE);
        const std::string mode = update_mode_get();
        // The missing hook is tested first, because update_mode_get answers "off" for it too.
        const std::string text = !updateRow().mode_get ? "built here" : mode == "auto" ? "automatic" : mode;
        chrome_text(u16("updates: " + text), start, row,
                    hover_zone == ZONE_UPDATE_MODE ? lookState().g_look.panel_text : lookState().g_look.dim,
                    end - start);
      } else if (i == 11) {
        chrome_fill_row(row, false, false);
        chrome_text(u16("version " + updateRow().version), start, row, lookState().g_look.dim, end - start);
      }
    } else if (i < int(settingsModel().g_font_menu_rows.size())) {
      const FontMenuRow& m = settingsModel().g_font_menu_rows[size_t(i)];
      chrome_fill_row(row, false, false);
      const bool own = fontState().g_font && std::strcmp(fontState().g_font->family, FONTS[m.family].family) == 0;
      if (m.name_shown && m.name_end > m.name_start)
        chrome_text(u16(FONTS[m.family].family), m.name_start, row,
                    own ? lookState().g_look.cursor : lookState().g_look.dim, m.name_end - m.name_start);
      if (m.label_col >= 0) chrome_text(m.label, m.label_col, row, lookState().g_look.outline);
      for (const FontMenuButton& b : m.buttons) {
        const bool current = fontState().g_font == &FONTS[b.face];
        const bool hovered = hover_zone == ZONE_FONT_ITEM && hover_index == b.face;
        if (current) chrome_fill_cells(b.left, row, b.right - b.left, lookState().g_look.cursor);
        else if (hovered) chrome_fill_cells(b.left, row, b.right - b.left, lookState().g_look.panel_raised);
        chrome_text(b.text, b.left, row,
                    current   ? lookState().g_look.background
                    : hovered ? lookState().g_look.panel_text
                              : lookState().g_look.faint);
      }
    }
    // The page buttons go over the row's fill.
    if (pager)
      chrome_pager_draw(row, offset, L.settings_capacity, total, 0,
                        hover_zone == ZONE_SETTINGS_PAGER ? hover_index : 0);
    chrome_side_lines(row, lookState().g_look.outline);
  }
  drawPen().g_draw_alpha = saved;
}

}  // namespace term
