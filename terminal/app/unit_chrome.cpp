// The battery's chrome checks: which cells cover the panel under the text and how the dock
// setting is read and saved, the display reflow of agent output beside the panel, the font
// menu's layout, the panel pager's geometry, and the folder:program labels of tabs.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "render/display.h"
#include "render/fonts.h"
#include "render/look.h"
#include "render/panel.h"
#include "render/settings.h"
#include "term/term.h"
#include "termapp/label.h"
#include "termapp/mouse.h"
#include "termapp/tab.h"
#include "termapp/unit.h"

using namespace term;

namespace {

// The tab list, the active tab and the look settings a check changes, put back as they were.
struct SavedChrome {
  // The registry pointer comes first because the initialisers of `ntabs` and `active` read through
  // it, and members are set in the order they are declared.
  TabRegistry* reg = &tabReg();
  Tab* tabs[kMaxTabs];
  int ntabs = reg->g_ntabs, active = reg->g_active;
  int underlay = lookState().g_tab_underlay, reflow = lookState().g_chrome_reflow;
  SavedChrome() { memcpy(tabs, reg->g_tabs, sizeof tabs); }
  // Only the slots and settings copied here go back; what the slots point at is neither owned nor
  // freed.
  ~SavedChrome() {
    memcpy(reg->g_tabs, tabs, sizeof tabs);
    reg->g_ntabs = ntabs;
    reg->g_active = active;
    lookState().g_tab_underlay = underlay;
    lookState().g_chrome_reflow = reflow;
  }
};

// Overwrites slot 0 and forgets the other slots, so the caller must hold a SavedChrome to bring
// the real list back. The tab stays the caller's.
void only_tab(Tab* t) {
  tabReg().g_tabs[0] = t;
  tabReg().g_ntabs = 1;
  tabReg().g_active = 0;
}

// The defaults give a plain cell, so each table row below spells out just the property it tests.
// The second field stays 0 because no row varies it.
Cell cell(uint32_t cp, uint32_t bg = 0, uint8_t attr = 0, uint8_t wide = 0, uint16_t link = 0) {
  return Cell{cp, 0, bg, attr, wide, link};
}

// Returns the number of failed checks, which also decides the single verdict line. A terminal that
// cannot be made counts as one failure and writes no line.
int check_underlay(FILE* f) {
  auto tab = std::make_unique<Tab>();
  if (!unit_term(&tab->term, 40, 4)) return 1;
  // Declared after `tab` so that it is destroyed first: the registry has its old pointers back
  // before the tab is freed.
  SavedChrome saved;
  only_tab(tab.get());
  unit_feed(&tab->term, "\033[?25l");
  lookState().g_tab_underlay = 1;
  int failed = 0;
  // A direct colour equal to the look's own background. A cell painted with it must count like a
  // cell with no background at all.
  const uint32_t bg_direct = TERM_RGB + (lookState().g_look.background & 0xFFFFFF);
  // These styles leave no mark on a space, so even all four together must not make a blank cover
  // the panel.
  const uint8_t styles = ATTR_BOLD | ATTR_DIM | ATTR_ITALIC | ATTR_BLINK;
  struct Row {
    Cell c;
    bool covers;
  };
  // A background colour alone does not cover, while a glyph, the right half of a wide character,
  // an underline or a link does, even where the code point is a space. A hidden glyph and a
  // no-break space (0xA0) count as nothing to see.
  const Row rows[11] = {
      {cell(32), false},
      {cell('X'), true},
      {cell(32, 0, 0, WIDE_RIGHT), true},
      {cell(32, TERM_PALETTE + 2), false},
      {cell('X', TERM_PALETTE + 2), true},
      {cell(32, 0, ATTR_UNDERLINE), true},
      {cell(32, 0, 0, 0, 1), true},
      {cell(32, 0, styles), false},
      {cell(32, bg_direct, styles), false},
      {cell('X', bg_direct, ATTR_HIDDEN), false},
      {cell(0xA0, bg_direct, ATTR_DIM), false},
  };
  for (const Row& r : rows) failed += cell_covers_chrome(r.c) == r.covers ? 0 : 1;
  // The coloured blank stands between two glyphs and must still come out uncovered: the verdict
  // belongs to the single cell and not to its neighbours.
  Cell row[4] = {cell('X'), cell(32, TERM_PALETTE + 2), cell('X'), cell(32)};
  const bool want[4] = {true, false, true, false};
  for (int i = 0; i < 4; i++) failed += cell_covers_chrome(row[i]) == want[i] ? 0 : 1;
  // Hiding the two glyphs removes the row's last reasons to cover, so all four cells must now read
  // as uncovered.
  row[0].attr = row[2].attr = ATTR_HIDDEN;
  for (const Cell& c : row) failed += cell_covers_chrome(c) ? 1 : 0;
  for (const FontFace& face : FONTS) failed += font_cell_w(&face) >= 1 && font_cell_h(&face) >= 1 ? 0 : 1;
  // The setting was put to 1 above, so reading 2 here proves that the value "0" was parsed and
  // turned into 2.
  config_look("tab_underlay", "0");
  failed += lookState().g_tab_underlay == 2 ? 0 : 1;
  // Set to 1 first so that the "0" has something to change; the chrome_debug line that follows
  // must not disturb the result.
  lookState().g_chrome_reflow = 1;
  config_look("chrome_reflow", "0");
  config_look("chrome_debug", "1");
  failed += lookState().g_chrome_reflow == 0 ? 0 : 1;
  config_look("tab_underlay", "2");
  failed += lookState().g_tab_underlay == 2 ? 0 : 1;
  // Leaves the value at 1, which is the line the saved file is searched for below.
  config_look("tab_underlay", "1");
  failed += lookState().g_tab_underlay == 1 ? 0 : 1;
  bool saved_line = false;
  // A file of its own that is gone once closed.
  if (FILE* out = tmpfile()) {
    config_look_save(out);
    // The stream was just written; C requires a repositioning call before the same stream is read.
    rewind(out);
    char line[512];
    while (fgets(line, sizeof line, out)) saved_line = saved_line || strcmp(line, "tab_underlay=1\n") == 0;
    fclose(out);
  }
  // Stays false when no temporary file could be opened, so that case counts as a failure too.
  failed += saved_line ? 0 : 1;
  term_free(&tab->term);
  fprintf(f, "%s underlay: opaque glyph/style cells, both docks, shared full-width grid, persisted config\n",
          unit_verdict(failed == 0));
  return failed;
}

struct DisplayFixture {
  const char* name;
  // Rows count from 0. `following` is the row of the text after the block, which must stay put;
  // `last` is the last row handed to the display as panel rows; `source` is the row whose text
  // must move up, or -1 when no move is expected.
  int cols, rows, following, last, source;
  const char* text;
};

// The escape sequences count rows from 1 and the numbers from 0, so "\033[8;1H456" goes with
// `following` 7. Names are data too: a name starting with "Codex" and a `source` of -1 turns on
// the extra checks in display_round.
const DisplayFixture kFixtures[5] = {
    {"paragraph", 152, 8, 4, 4, -1,
     "\033[2;3HThe build finished and every test passed; the release notes describe the changes to the reflow of "
     "the\r\n  history and the new font menu, and the next step is to tag the release and publish it.\033[5;1H456"},
    {"diff", 152, 8, 4, 4, -1,
     "\033[2;1H\033[48;2;20;60;20m  12 + const int width = columns - panel_width;\033[K\033[0m\r\n  + Show "
     "details\033[5;1H456"},
    {"Codex command", 120, 12, 7, 6, -1,
     "\033[2;1H\033[32m•\033[0m Ran \033[36mopen\033[0m \033[31m-a\033[0m "
     "\033]8;;file:///Applications/Utilities/System%20Information.app\033\\/Applications/Utilities/System "
     "Information.app\033]8;;\033\\ --args --report /tmp/system-report.txt\r\n"
     "\033[2m  └ git branch --show-current: main\r\n    4f2c1a9 fix the pager\r\n    9b7e3d0 add the menu\r\n"
     "    + 1 line (⌃t to expand)\033[0m\033[8;1H456"},
    {"Codex verification", 120, 12, 7, 6, -1,
     "\033[2;1H\033[32m•\033[0m Ran python3 - <<'PY' import os; print(sorted(os.listdir('/tmp/vexmoor-check'))) PY\r\n"
     "\033[2m  └ ['a.txt', 'b.txt'] in \033]8;;file:///tmp/vexmoor-check\033\\/tmp/vexmoor-check\033]8;;\033\\\r\n"
     "    2 files, 0 folders\r\n    3  print(len(files))\r\n    + 3 lines (⌃t to expand)\033[0m\033[8;1H456"},
    {"Codex preceding blanks", 120, 12, 8, 7, 3,
     "\033[1;1H123\033[4;1H\033[32m•\033[0m Ran \033[36mopen\033[0m \033[31m-a\033[0m "
     "\033]8;;file:///Applications/Utilities/System%20Information.app\033\\/Applications/Utilities/System "
     "Information.app\033]8;;\033\\ --args --report /tmp/system-report.txt\r\n"
     "\033[2m  └ git branch --show-current: main\r\n    4f2c1a9 fix the pager\r\n    9b7e3d0 add the "
     "menu\r\n    + 1 line (⌃t to expand)\033[0m\033[9;1H456"},
};

// Compares link numbers and code points as they are, which is enough because both cells come from
// the same terminal.
bool same_cell(const Cell& a, const Cell& b) {
  return a.cp == b.cp && a.fg == b.fg && a.bg == b.bg && a.attr == b.attr && a.wide == b.wide && a.link == b.link;
}

// Both tests are needed: a hidden 'X' covers nothing yet is still text, and an underlined space
// has code point 32 yet is visible.
bool blank(const Cell& c) { return !cell_covers_chrome(c) && (c.cp == 32 || c.cp == 0); }

// Plays one fixture, builds the display beside a dock on `side`, then follows each visible display
// cell back to the grid cell it came from. Returns the failed checks and writes a line only when
// there are some.
int display_round(FILE* f, Tab* tab, const DisplayFixture& fx, int side, int mode) {
  Term* t = &tab->term;
  char setup[64];
  // The leading reset gives each round an empty terminal, since the rounds of a fixture share one.
  // Mode 0 has no sequence of its own: mode 1000 is switched on here and off again below, which
  // leaves SGR reporting on with no mouse mode.
  snprintf(setup, sizeof setup, "\033c\033[?25l\033[?%dh\033[?1006h", mode ? mode : 1000);
  unit_feed(t, setup);
  if (mode == 0) unit_feed(t, "\033[?1000l");
  unit_feed(t, fx.text);
  lookState().g_tab_underlay = side;
  // A copy of the grid in one run, cell (x, y) at y * cols + x. It shows whether the call changed
  // the grid, and it uses the same numbering as the display's `src`.
  std::vector<Cell> before;
  for (int y = 0; y < t->rows; y++) before.insert(before.end(), t->grid[t->alt][y], t->grid[t->alt][y] + t->cols);
  // On the right the menu takes the last 28 columns, from 124 in a 152-column terminal. The dock
  // test below takes 30, from column 122, so two columns of padding must be clear as well.
  const int menu = side == 1 ? t->cols - 28 : 0;
  chrome_prepare_display_internal(t, menu, 1, fx.last, 0);
  int failed = 0;
  const DisplayScreen* d = displayState().g_display.get();
  const bool built = d && displayState().g_display_term == t && !d->cells.empty();
  failed += built ? 0 : 1;
  failed += t->mouse == mode && t->mouse_sgr ? 0 : 1;
  // The rearranged text belongs in the display alone; the program's own grid must keep its bytes.
  for (int y = 0; y < t->rows; y++)
    failed +=
        memcmp(t->grid[t->alt][y], &before[size_t(y) * size_t(t->cols)], sizeof(Cell) * size_t(t->cols)) == 0 ? 0 : 1;
  // Everything below reads through `d`, which may be null or belong to another terminal at this
  // point.
  if (!built) return failed;
  const int cols = t->cols, rows = t->rows;
  // The first three hold until one cell breaks them; the last three need one cell to prove them.
  bool clear = true, mapped = true, once = true, faint = false, linked = false, moved_up = false;
  std::vector<int> shown(size_t(cols) * size_t(rows), 0);
  for (int y = 0; y < rows; y++) {
    for (int x = 0; x < cols; x++) {
      const Cell& c = d->cells[size_t(y) * size_t(cols) + size_t(x)];
      bool dock = side == 1 ? x >= cols - 30 : x < 30;
      // Stops before `following` because that line keeps its place even under the dock. In
      // "paragraph" both `last` and `following` are 4, so rows 1 to 3 are tested and the 456 on
      // row 4 may stay at the left edge.
      if (y >= 1 && y <= fx.last && y < fx.following && dock && !blank(c)) clear = false;
      if (blank(c)) continue;
      uint32_t s = d->src[size_t(y) * size_t(cols) + size_t(x)];
      // The range test must come first, as `s` is used as an index into `before` and `shown`.
      if (s >= shown.size() || !same_cell(c, before[s])) {
        mapped = false;
        continue;
      }
      shown[s]++;
      faint = faint || (c.attr & ATTR_DIM);
      linked = linked || c.link;
      // Dividing the source index by the width gives its row: at 120 columns, 365 is row 3, column
      // 5. Seen above row 3, it proves the block moved up.
      if (fx.source >= 0 && y < fx.source && int(s) / cols == fx.source) moved_up = true;
      int mc = -1, mr = -1;
      const int cw = std::max(1, font_cell_w(fontState().g_cf)), ch = std::max(1, font_cell_h(fontState().g_cf));
      // Aims at the middle of the displayed cell in pixels. The answer must be the source cell, so
      // that a click on moved text reaches the program at the position where it wrote that text.
      mouse_cell(term_ox() + x * cw + cw / 2, term_oy() + y * ch + ch / 2, &mc, &mr);
      if (mr * cols + mc != int(s)) mapped = false;
    }
  }
  // A count of 0 means text was lost in the reflow, and 2 or more means it was drawn twice.
  for (size_t i = 0; i < shown.size(); i++)
    if (!blank(before[i]) && shown[i] != 1) once = false;
  failed += clear ? 0 : 1;
  failed += mapped ? 0 : 1;
  failed += once ? 0 : 1;
  failed += d->cells[size_t(fx.following) * size_t(cols)].cp == '4' ? 0 : 1;
  if (fx.source >= 0) {
    failed += d->cells[0].cp == '1' ? 0 : 1;
    failed += moved_up ? 0 : 1;
    failed += faint && linked ? 0 : 1;
  } else if (strncmp(fx.name, "Codex", 5) == 0) {
    // Here the block starts on row 1 below an empty row 0, and the reflow must not spill text
    // upwards into it.
    bool row0 = true;
    for (int x = 0; x < cols; x++) row0 = row0 && blank(d->cells[size_t(x)]);
    failed += row0 ? 0 : 1;
    failed += faint && linked ? 0 : 1;
  }
  if (failed) fprintf(f, "FAIL chrome display fixture %s, side %d, mouse %d: %d checks\n", fx.name, side, mode, failed);
  return failed;
}

int check_display(FILE* f) {
  SavedChrome saved;
  // The live display is moved aside so the rounds build their own. `old_state` copies the
  // remaining fields, with null in place of the display, and both go back after the loop.
  std::unique_ptr<DisplayScreen> old_display = std::move(displayState().g_display);
  const DisplayState old_state{nullptr, displayState().g_display_view, displayState().g_display_hcount,
                               displayState().g_display_rejects, displayState().g_display_term};
  lookState().g_chrome_reflow = 0;
  int failed = 0;
  static const int mouse_modes[4] = {0, 1000, 1002, 1003};
  for (const DisplayFixture& fx : kFixtures) {
    auto tab = std::make_unique<Tab>();
    if (!unit_term(&tab->term, fx.cols, fx.rows)) {
      failed++;
      // Leaves the loop instead of returning, because the saved display state still has to be put
      // back below.
      break;
    }
    only_tab(tab.get());
    for (int side : {1, 2})
      for (int mode : mouse_modes) failed += display_round(f, tab.get(), fx, side, mode);
    // The display and its terminal pointer go before the terminal is freed, so the shared state
    // does not keep the address of a dead one.
    displayState().g_display.reset();
    displayState().g_display_term = nullptr;
    term_free(&tab->term);
  }
  displayState().g_display = std::move(old_display);
  displayState().g_display_view = old_state.g_display_view;
  displayState().g_display_hcount = old_state.g_display_hcount;
  displayState().g_display_rejects = old_state.g_display_rejects;
  displayState().g_display_term = old_state.g_display_term;
  fprintf(f,
          "%s chrome display: styled Codex records/footers/links, adjacent blanks, menu padding, both docks, "
          "mouse/source cells preserved\n",
          unit_verdict(failed == 0));
  return failed;
}

// Takes the glyph 'A' as the sign that a face can be drawn; a face without a container fails
// before the lookup.
bool drawn(const FontFace& f) {
  const uint8_t* end = nullptr;
  const uint8_t* c = font_container(&f, &end);
  return c && wef2_glyph(c, end, 'A') != nullptr;
}

// Tries scales 1 to 3 with every page size from 0 to kFontMenuMax and counts the combinations that
// break a layout rule. The limit of 50 is tested between scales, so one scale can go past it.
int font_menu_failures() {
  const int scale = fontState().g_scale;
  int failed = 0;
  for (int s = 1; s <= 3 && failed < 50; s++) {
    fontState().g_scale = s;
    for (int page = 0; page <= kFontMenuMax; page++) {
      // The layout depends on the total it is given, and may itself change that total. The build
      // is repeated with its own result until both agree: if a total of 30 yields 31 rows, 31 is
      // tried next. `calls` bounds the search.
      int total = font_menu_build(0, 0), calls = 0, n = total;
      do {
        total = n;
        n = font_menu_build(page, total);
      } while (n != total && ++calls < kFontMenuMax);
      const auto& rows = settingsModel().g_font_menu_rows;
      bool ok = n == total && n >= 1 && n <= kFontMenuMax && int(rows.size()) >= n;
      std::vector<int> listed(kFontCount, 0);
      int last_family = -1;
      std::set<int> families_done;
      for (int r = 0; ok && r < n; r++) {
        const FontMenuRow& row = rows[size_t(r)];
        // Rows of a family must be adjacent and the first must show the name. Families 4, 4, 7, 4
        // fail at the fourth row, since 4 was already done.
        if (row.family != last_family) {
          if (families_done.count(row.family) || !row.name_shown) ok = false;
          families_done.insert(row.family);
          last_family = row.family;
        }
        std::set<std::u16string> labels;
        // The first row of a page carries the page label, which ends before column 23.
        const bool paged = page > 0 && page < n && r % page == 0;
        // Text may use columns 1 to 26. On a row with a page label the range shrinks: with 30 rows
        // in pages of 10, row 10 carries "2/3", so it may use columns 5 to 19.
        int lo = 1, hi = 27;
        if (paged) {
          char label[32];
          hi = 23 - snprintf(label, sizeof label, "%d/%d", r / page + 1, (n + page - 1) / page);
          lo = 5;
        }
        if (row.name_shown && row.name_end > row.name_start && (row.name_start < lo || row.name_end > hi)) ok = false;
        if (row.label_col >= 0 && (row.label_col < lo || row.label_col + int(row.label.size()) > hi)) ok = false;
        for (const FontMenuButton& b : row.buttons) {
          if (b.face < 0 || b.face >= kFontCount) {
            ok = false;
            continue;
          }
          listed[size_t(b.face)]++;
          // A button is exactly as wide as its text, and no two buttons in a row may read the
          // same.
          if (b.right - b.left != int(b.text.size()) || !labels.insert(b.text).second) ok = false;
          if (b.left < lo || b.right > hi) ok = false;
        }
        for (int c = 0; c <= 27; c++) {
          int want = -1;
          // Only columns that lie on a button are compared; what a hit between buttons returns is
          // left open.
          for (const FontMenuButton& b : row.buttons)
            if (c >= b.left && c < b.right) want = b.face;
          if (want >= 0 && font_menu_hit(r, c) != want) ok = false;
        }
      }
      // The list offers every face whose container holds glyphs, each once; the faces this
      // system has no glyphs for keep their table rows but are not offered.
      for (int k = 0; ok && k < kFontCount; k++) ok = listed[size_t(k)] == (drawn(FONTS[k]) ? 1 : 0);
      failed += ok ? 0 : 1;
    }
  }
  // The scale goes back first, because the rebuild after it replaces the shared rows left over
  // from the last scale tried.
  fontState().g_scale = scale;
  font_menu_build(0, 0);
  return failed;
}

// Runs through each list length up to 48, each page size and each page start, and compares the
// geometry and the hit test with positions worked out here.
int pager_failures() {
  const int grid = panelState().g_pane_grid;
  int failed = 0;
  // The settings list (mode 0) ends its label before column 27, the tab rows before 23, or 20
  // beside the pane grid.
  struct Variant {
    int mode, grid, edge;
  };
  for (const Variant v : {Variant{0, 0, 27}, Variant{1, 0, 23}, Variant{1, 1, 20}}) {
    panelState().g_pane_grid = v.grid;
    for (int total = 1; total <= 48; total++) {
      for (int page = 1; page <= total; page++) {
        for (int first = 0; first < total; first += page) {
          int arrow = 0, text = 0;
          int has = chrome_pager_geometry(first, page, total, v.mode, &arrow, &text);
          // A list that fits on one page must have no pager.
          if (page >= total) {
            failed += has ? 1 : 0;
            continue;
          }
          char label[32];
          int n = snprintf(label, sizeof label, "%d/%d", first / page + 1, (total + page - 1) / page);
          // With 48 rows in pages of 10, the page from row 20 reads "3/5". At edge 27 the label
          // starts at column 24 and its arrow at 20; `arrow > 4` keeps it clear of the back arrow.
          bool ok = has && n <= 24 && text == v.edge - n && arrow == text - 4 && arrow > 4;
          for (int c = 0; ok && c <= 27; c++) {
            int dir = 0, hit = chrome_page_hit(c, first, page, total, v.mode, &dir);
            // 1 is an arrow, 2 the label and 0 neither. In that example columns 1 to 4 go back, 20
            // to 23 go forward, 24 to 26 are the label and the rest miss.
            int want = c >= 1 && c <= 4 ? 1 : c >= text && c < v.edge ? 2 : c >= arrow && c < text ? 1 : 0;
            int want_dir = c >= 1 && c <= 4 ? -1 : 1;
            ok = hit == want && (hit != 1 || dir == want_dir);
          }
          // Every page of the list keeps its arrows where the label's width puts them.
          int arrow2 = 0, text2 = 0;
          chrome_pager_geometry(first, page, total, v.mode, &arrow2, &text2);
          ok = ok && arrow2 == arrow && text2 == text;
          failed += ok ? 0 : 1;
        }
      }
    }
  }
  panelState().g_pane_grid = grid;
  return failed;
}

int check_labels(FILE* f) {
  struct Row {
    const char* line;
    const char* program;
  };
  // The program is the last path part of the first real word: assignments, `env` and `exec` are
  // passed over, quotes keep a path with spaces whole, and ".exe" is dropped.
  static const Row rows[6] = {
      {"", ""},
      {"codex --resume", "codex"},
      {"/usr/local/bin/claude", "claude"},
      {"FOO=1 env exec codex", "codex"},
      {"\"/path with spaces/grok\" --help", "grok"},
      {"C:\\tools\\codex.exe", "codex"},
  };
  int failed = 0;
  for (const Row& r : rows) failed += command_program(r.line) == r.program ? 0 : 1;
  // The label fields are set by hand and no terminal is initialised, so there is none to free.
  auto tab = std::make_unique<Tab>();
  snprintf(tab->folder, sizeof tab->folder, "/work/vexmoor");
  tab->program = "codex";
  snprintf(tab->term.last_cmd, sizeof tab->term.last_cmd, "codex --resume");
  failed += tab_label(tab.get(), 255) == "vexmoor:codex" ? 0 : 1;
  // The steps build on each other: with command and program gone the label is "<new>" until
  // `cmd_seen` is set, and then "term", which more marks do not change.
  tab->term.last_cmd[0] = 0;
  tab->program.clear();
  failed += tab_label(tab.get(), 255) == "vexmoor:<new>" ? 0 : 1;
  tab->term.cmd_seen = 1;
  failed += tab_label(tab.get(), 255) == "vexmoor:term" ? 0 : 1;
  tab->term.nmarks = 2;
  failed += tab_label(tab.get(), 255) == "vexmoor:term" ? 0 : 1;
  fprintf(f, "%s folder:program tab labels\n", unit_verdict(failed == 0));
  return failed;
}

}  // namespace

int unit_chrome(FILE* f) {
  int failed = check_underlay(f);
  failed += check_display(f);
  const int menu = font_menu_failures();
  fprintf(f, "%s font menu: family tables, aligned size columns, complete pages and independent size targets\n",
          unit_verdict(menu == 0));
  const int pager = pager_failures();
  // Fails on menu failures as well, but the sum below counts those once.
  fprintf(f, "%s chrome: bounded headers, drag and lists, stable pages, independent arrow targets\n",
          unit_verdict(pager == 0 && menu == 0));
  return failed + menu + pager + check_labels(f);
}
