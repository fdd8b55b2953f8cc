#include "render/settings.h"

#include <cstring>
#include <string>

#include "render/look.h"
#include "render/test_support.h"
#include "ui/settings_actions.h"

namespace term {
namespace {

int s_saves = 0;
void count_save() { s_saves++; }

class SettingsTest : public RenderTest {
 protected:
  void SetUp() override {
    RenderTest::SetUp();
    fontState().g_font = fontState().g_tfont = fontState().g_cf = font_by_key('t');
    fontState().g_font_auto = 0;
    settingsModel().g_settings_tab = 0;
    settingsModel().g_setting_offset[0] = settingsModel().g_setting_offset[1] = 0;
    viewsState().g_settings_open = 0;
    for (TabView& v : viewsState().g_tvs) v = TabView{};
    settingsModel().g_settings_host = SettingsHost{count_save, nullptr, nullptr};
    s_saves = 0;
    lookState().g_scheme = lookState().g_shown = &SCHEMES[0];
    look_set(lookState().g_scheme);
  }
  void TearDown() override {
    settingsModel().g_settings_host = SettingsHost{};
    for (TabView& v : viewsState().g_tvs) v = TabView{};
    viewsState().g_settings_open = 0;
    look_set(&SCHEMES[0]);
    lookState().g_scheme = &SCHEMES[0];
    RenderTest::TearDown();
  }
  // The rows of a family from its name row on, until the next family.
  static std::vector<FontMenuRow> family(const char* name) {
    std::vector<FontMenuRow> out;
    for (const FontMenuRow& r : settingsModel().g_font_menu_rows)
      if (std::strcmp(FONTS[r.family].family, name) == 0) out.push_back(r);
    return out;
  }
  static std::string text(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) out += c == u'\u00d7' ? std::string("x") : std::string(1, char(c));
    return out;
  }
  // A placed Settings card at terminal cell (x, y), `h` rows high, drawn.
  void place_card(int x, int y, int h) {
    settings_toggle();
    viewsState().g_tvs[0].r = TvRect{x, y, 28, h};
    viewsState().g_tvs[0].placed = 1;
    redraw();
  }
  // The card's list laid out and drawn again: its clicks answer as it was last drawn.
  static void redraw() {
    settings_card_height(100);
    render_tvs_range(0, 1);
  }
};

TEST_F(SettingsTest, FontListLayouts) {
  font_menu_build(0, 0);
  // Terminus: seven faces of seven heights, a flat layout of four buttons a line.
  std::vector<FontMenuRow> ter = family("Terminus");
  ASSERT_EQ(ter.size(), 3u);
  EXPECT_EQ(ter[0].name_shown, 1);
  EXPECT_TRUE(ter[0].buttons.empty());
  struct Button {
    const char* text;
    int left;
  };
  const std::vector<std::vector<Button>> want = {{{"8x16", 3}, {"10x18", 9}, {"10x20", 15}, {"11x22", 21}},
                                                 {{"12x24", 3}, {"14x28", 9}, {"16x32", 15}}};
  for (size_t line = 0; line < want.size(); line++) {
    const FontMenuRow& r = ter[line + 1];
    ASSERT_EQ(r.buttons.size(), want[line].size());
    EXPECT_EQ(r.label_col, -1);
    for (size_t b = 0; b < want[line].size(); b++) {
      EXPECT_EQ(text(r.buttons[b].text), want[line][b].text);
      EXPECT_EQ(r.buttons[b].left, want[line][b].left);
    }
  }
  // Zudireve: a size grid, a line per width, each height in its own column.
  std::vector<FontMenuRow> zu = family("Zudireve");
  ASSERT_EQ(zu.size(), 6u);
  const std::vector<std::pair<std::string, std::vector<int>>> grid = {
      {"12x", {26, 28, 30, 32, 34}}, {"13x", {25, 26, 27, 28}}, {"14x", {28}}, {"15x", {28}}, {"16x", {26}}};
  const int heights[] = {25, 26, 27, 28, 30, 32, 34};
  for (size_t line = 0; line < grid.size(); line++) {
    const FontMenuRow& r = zu[line + 1];
    EXPECT_EQ(text(r.label), grid[line].first);
    EXPECT_EQ(r.label_col, 3);
    ASSERT_EQ(r.buttons.size(), grid[line].second.size()) << grid[line].first;
    for (size_t b = 0; b < r.buttons.size(); b++) {
      const int h = grid[line].second[b];
      const int k = int(std::find(std::begin(heights), std::end(heights), h) - std::begin(heights)) + 1;
      EXPECT_EQ(text(r.buttons[b].text), std::to_string(h));
      EXPECT_EQ(r.buttons[b].right, 6 + 3 * k) << grid[line].first << h;
    }
  }
  // A single face: its button at the right end, the name ending before it.
  std::vector<FontMenuRow> uni = family("Unifont");
  ASSERT_EQ(uni.size(), 1u);
  ASSERT_EQ(uni[0].buttons.size(), 1u);
  EXPECT_EQ(uni[0].buttons[0].right, 27);
  EXPECT_LT(uni[0].name_end, uni[0].buttons[0].left);
  // Faces without glyphs are not offered.
  EXPECT_TRUE(family("Tamzen").empty());
  EXPECT_TRUE(family("UW ttyp0").empty());
  // The hit test answers the face under a column.
  const int row =
      int(std::find_if(settingsModel().g_font_menu_rows.begin(), settingsModel().g_font_menu_rows.end(),
                       [](const FontMenuRow& r) { return !r.buttons.empty() && FONTS[r.buttons[0].face].key == 'a'; }) -
          settingsModel().g_font_menu_rows.begin());
  ASSERT_GE(row, 0);
  EXPECT_EQ(font_menu_hit(row, 3), font_row(font_by_key('a')));
  EXPECT_EQ(font_menu_hit(row, 8), -1);
  EXPECT_EQ(font_menu_hit(-1, 3), -1);
  EXPECT_EQ(font_menu_hit(500, 3), -1);
}

TEST_F(SettingsTest, PagedFontListNeverLeavesANameAloneAtAPageBottom) {
  const int total = font_menu_build(0, 0);
  for (int capacity : {2, 3, 4, 5}) {
    int n = font_menu_build(capacity, total);
    n = font_menu_build(capacity, n);
    SCOPED_TRACE(capacity);
    for (int i = 0; i < n; i++) {
      const FontMenuRow& r = settingsModel().g_font_menu_rows[size_t(i)];
      const bool sizes_follow = i + 1 < n && settingsModel().g_font_menu_rows[size_t(i) + 1].family == r.family &&
                                !settingsModel().g_font_menu_rows[size_t(i) + 1].name_shown;
      const bool name_only = r.name_shown && r.buttons.empty();
      if (i % capacity == capacity - 1) EXPECT_FALSE(name_only && sizes_follow) << "row " << i;
      // A page that opens inside a family shows its name first.
      if (i % capacity == 0) EXPECT_EQ(r.name_shown, 1) << "row " << i;
      // The first row of a page leaves room for the page buttons.
      for (const FontMenuButton& b : r.buttons) {
        if (i % capacity == 0) EXPECT_GE(b.left, 5);
        EXPECT_LE(b.right, 27);
      }
    }
  }
}

TEST_F(SettingsTest, CardZonesAndClicks) {
  winState().g_client_w = 100 * 12;
  winState().g_client_h = 40 * 24;
  place_card(10, 5, 14);
  const PanelLayout L = settings_card_layout(viewsState().g_tvs[0].r);
  ASSERT_EQ(L.top_row, 5);
  ASSERT_EQ(L.section_row, 6);
  ASSERT_EQ(L.settings_list_row, 7);
  auto at = [&](int col, int row, int* index) { return hit_tabbar(10 * 12 + col * 12 + 3, row * 24 + 5, index); };
  int index = -9;
  EXPECT_EQ(at(3, 6, &index), ZONE_SETTINGS_SECTION);
  EXPECT_EQ(index, 0);
  EXPECT_EQ(at(20, 6, &index), ZONE_SETTINGS_SECTION);
  EXPECT_EQ(index, 1);
  EXPECT_EQ(at(26, 5, &index), ZONE_VIEW_CLOSE);
  EXPECT_EQ(at(30, 8, &index), ZONE_NONE);
  // A font button: choosing it saves and applies the face, no longer picked by the DPI.
  fontState().g_font = fontState().g_tfont = font_by_key('Y');  // Sony, also 12 x 24
  fontState().g_font_auto = 1;
  redraw();
  const PanelLayout L2 = settings_card_layout(viewsState().g_tvs[0].r);
  int target_row = -1, target_col = -1;
  for (int k = 0; k < L2.settings_count; k++)
    for (const FontMenuButton& b :
         settingsModel().g_font_menu_rows[size_t(settingsModel().g_setting_offset[0] + k)].buttons)
      if (FONTS[b.face].key == 't') target_row = L2.settings_list_row + k, target_col = b.left;
  ASSERT_GE(target_row, 0);
  EXPECT_EQ(at(target_col, target_row, &index), ZONE_FONT_ITEM);
  settings_click(10 * 12 + target_col * 12 + 3, target_row * 24 + 5);
  EXPECT_EQ(fontState().g_font->key, 't');
  EXPECT_EQ(fontState().g_tfont->key, 't');
  EXPECT_EQ(fontState().g_font_auto, 0);
  EXPECT_EQ(s_saves, 1);
  // The theme section: the variant column picks the light scheme, the update line is inert.
  settings_click(10 * 12 + 20 * 12, 6 * 24 + 5);
  EXPECT_EQ(settingsModel().g_settings_tab, 1);
  redraw();
  const int gruvbox = 7 + 4;  // family 4 on the first page
  EXPECT_EQ(at(3, gruvbox, &index), ZONE_THEME_ITEM);
  EXPECT_EQ(SCHEMES[index].key, 'g');
  EXPECT_EQ(at(25, gruvbox, &index), ZONE_THEME_ITEM);
  EXPECT_EQ(SCHEMES[index].key, 'G');
  EXPECT_EQ(at(3, 7 + 10, &index), ZONE_UPDATE_MODE);
  EXPECT_EQ(at(3, 7 + 11, &index), ZONE_INERT);
  // Updates are not enabled in this build: the line says so, and clicking it changes nothing.
  r_flush();
  rec->quads.clear();
  redraw();
  EXPECT_EQ(glyphs_in_band(drawn(), (7 + 10) * 24, (7 + 11) * 24), U"updates:builthere");
  const std::string mode_before = update_mode_get();
  const int saves_before = s_saves;
  settings_click(10 * 12 + 3 * 12 + 3, (7 + 10) * 24 + 5);
  EXPECT_EQ(update_mode_get(), mode_before);
  EXPECT_EQ(s_saves, saves_before);
  EXPECT_EQ(lookState().g_scheme, &SCHEMES[0]);
  r_flush();
  rec->quads.clear();
  redraw();
  EXPECT_EQ(glyphs_in_band(drawn(), (7 + 10) * 24, (7 + 11) * 24), U"updates:builthere");
  // With updates on, the line shows the mode and each click moves it on: auto, ask, off.
  static std::string s_mode = "auto";
  updateRow().mode_get = [] { return s_mode; };
  updateRow().mode_set = [](const char* m) { s_mode = m; };
  for (const char32_t* want : {U"updates:automatic", U"updates:ask", U"updates:off", U"updates:automatic"}) {
    r_flush();
    rec->quads.clear();
    redraw();
    EXPECT_EQ(glyphs_in_band(drawn(), (7 + 10) * 24, (7 + 11) * 24), want);
    settings_click(10 * 12 + 3 * 12 + 3, (7 + 10) * 24 + 5);
  }
  updateRow() = UpdateRow{};
  // Hovering a theme previews it; the chosen scheme stays, and leaving shows it again.
  pointerState().g_mouse_x = 10 * 12 + 3 * 12;
  pointerState().g_mouse_y = gruvbox * 24 + 5;
  settings_point();
  EXPECT_EQ(lookState().g_shown->key, 'g');
  EXPECT_EQ(lookState().g_scheme, &SCHEMES[0]);
  pointerState().g_mouse_x = pointerState().g_mouse_y = -1;
  settings_point();
  EXPECT_EQ(lookState().g_shown, lookState().g_scheme);
  settings_click(10 * 12 + 3 * 12, gruvbox * 24 + 5);
  EXPECT_EQ(lookState().g_scheme->key, 'g');
  EXPECT_EQ(s_saves, 2);
  // Closing the card closes the settings.
  settings_click(10 * 12 + 26 * 12 + 3, 5 * 24 + 5);
  EXPECT_EQ(viewsState().g_settings_open, 0);
  EXPECT_EQ(viewsState().g_tvs[0].open, 0);
}

TEST_F(SettingsTest, PagerStopsAtBothEnds) {
  winState().g_client_w = 100 * 12;
  winState().g_client_h = 40 * 24;
  place_card(0, 0, 6);
  // Four list rows a page.
  settings_card_height(6);
  const PanelLayout L = settings_card_layout(viewsState().g_tvs[0].r);
  ASSERT_EQ(L.settings_capacity, 4);
  const int pages = (settingsModel().g_font_menu_count + 3) / 4;
  ASSERT_GT(pages, 2);
  int arrow = 0, text = 0;
  ASSERT_TRUE(chrome_pager_geometry(0, 4, settingsModel().g_font_menu_count, 0, &arrow, &text));
  auto press = [&](int col) {
    render_tvs_range(0, 1);
    settings_click(col * 12 + 3, L.settings_list_row * 24 + 5);
  };
  press(2);
  EXPECT_EQ(settingsModel().g_setting_offset[0], 0);
  for (int i = 0; i < pages + 2; i++) press(arrow + 1);
  EXPECT_EQ(settingsModel().g_setting_offset[0], 4 * (pages - 1));
  press(2);
  EXPECT_EQ(settingsModel().g_setting_offset[0], 4 * (pages - 2));
}

TEST_F(SettingsTest, StateJsonNamesTheFaceTheCardAndItsButtons) {
  winState().g_client_w = 100 * 12;
  winState().g_client_h = 40 * 24;
  lookState().g_tab_underlay = 1;
  place_card(72, 10, 20);
  const std::string j = font_menu_state_json();
  EXPECT_NE(j.find("\"fontkey\":\"t\""), std::string::npos) << j;
  EXPECT_NE(j.find("\"settings_open\":true"), std::string::npos);
  EXPECT_NE(j.find("\"dock\":{\"x\":72,\"width\":28}"), std::string::npos);
  EXPECT_NE(j.find("\"cell\":{\"width\":12,\"height\":24}"), std::string::npos);
  EXPECT_NE(j.find("{\"fontkey\":\"t\",\"name\":\"Terminus\",\"width\":12,\"height\":24,\"row\":"), std::string::npos)
      << j;
  EXPECT_EQ(j.back(), '\n');
}

}  // namespace
}  // namespace term
