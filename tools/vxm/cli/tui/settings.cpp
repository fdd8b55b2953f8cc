// The settings tab: the account's theme and scheme, kept by the service, and the switches of
// this client, kept in tui.json. Every row reads the application's state when it is shown.
#include <cctype>

#include "views.h"

namespace vxm {

namespace {

// Builds the settings rows and answers keys and drawing for them. key() and draw() each make a
// fresh list with rows() and call place() before they index it with sel, so the selection is a
// bare index that must fit that list. A row carries two closures: one reads the application for
// its mark, the other changes it through setTheme, or flips a field of cfg and passes the result
// to setMouse and saveCfg.
const char* const kThemes[] = {"frost", "amber", "lourmarin", "lilies", "riso", "paper", "graphite"};

struct schemeChoice {
  const char* label;
  const char* id;
};
constexpr schemeChoice kSchemes[] = {
    {"Auto (the terminal's background)", "system"}, {"Day", "light"}, {"Night", "dark"}};

// "frost" becomes "Frost"; the cast keeps a negative char out of toupper, which is undefined for
// it.
std::string shownID(const std::string& id) {
  std::string s = id;
  if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace

// The order is fixed: themes at 1 to 7, schemes at 9 to 11, switches at 13 to 15, headings at 0,
// 8, 12 and 16.
std::vector<settingRow> settingsView::rows() const {
  tuiApp& app = a;
  std::vector<settingRow> out;
  auto heading = [&](std::string label) { out.push_back({std::move(label), "", nullptr, nullptr, true}); };
  heading("Theme (every app on your account)");
  for (const char* id : kThemes)
    out.push_back(
        {shownID(id), "theme", [&app, id] { return app.themeID == id; }, [&app, id] { app.setTheme(id, ""); }, false});
  heading("Day or Night");
  for (const auto& s : kSchemes)
    out.push_back({s.label, "scheme", [&app, id = s.id] { return app.scheme == id; },
                   [&app, id = s.id] { app.setTheme("", id); }, false});
  heading("This terminal");
  // The closures copy the member pointer and mouse, because the parameters are gone by the time a
  // row is toggled.
  auto flip = [&](std::string label, bool tuiConfig::*field, bool mouse) {
    out.push_back({std::move(label), "", [&app, field] { return app.cfg.*field; },
                   [&app, field, mouse] {
                     // Flipped first, so that both callbacks get the new value; either may be
                     // unset.
                     app.cfg.*field = !(app.cfg.*field);
                     if (mouse && app.setMouse) app.setMouse(app.cfg.*field);
                     if (app.saveCfg) app.saveCfg(app.cfg);
                   },
                   false});
  };
  flip("Sidebar", &tuiConfig::Sidebar, false);
  flip("Show tool calls unfolded", &tuiConfig::ExpandTools, false);
  flip("Mouse wheel scrolls (the terminal's own selection needs Shift then)", &tuiConfig::Mouse, true);
  // Shown as a heading because it only reports: the keys pass over it.
  heading(std::string("Zudireve lines: ") + (a.zudireve ? "yes: the Vexmoor terminal draws lines one pixel thin"
                                                        : "no: box drawing in the terminal's font"));
  return out;
}

// Keeps a selection that is on a choosable row, otherwise takes the first one. Row 0 is a heading,
// so sel 0 moves to 1.
void settingsView::place(const std::vector<settingRow>& list) {
  int64_t n = static_cast<int64_t>(list.size());
  if (sel > 0 && sel < n && !list[sel].heading) return;
  for (int64_t i = 0; i < n; i++)
    if (!list[i].heading) {
      sel = i;
      return;
    }
}

// True only for Esc, which gives up the focus.
bool settingsView::key(const tKey& k) {
  auto list = rows();
  place(list);
  int64_t n = static_cast<int64_t>(list.size());
  switch (k.k) {
    case keyEnter:
      if (list[sel].toggle) list[sel].toggle();
      return false;
    case keyRune:
      if (k.r == ' ' && list[sel].toggle) list[sel].toggle();
      return false;
    case keyUp:
      for (int64_t i = sel - 1; i >= 0; i--)
        if (!list[i].heading) {
          sel = i;
          break;
        }
      return false;
    case keyDown:
      // From row 7 the heading at 8 is passed and 9 chosen; from 15 only a heading follows, so sel
      // stays.
      for (int64_t i = sel + 1; i < n; i++)
        if (!list[i].heading) {
          sel = i;
          break;
        }
      return false;
    case keyEsc: return true;
    default: return false;
  }
}

void settingsView::draw(int x, int y, int w, int h, bool focused) {
  auto list = rows();
  place(list);
  const tuiPal& p = a.pal;
  // A row too long for the pane goes on under its own text, never cut.
  int64_t n = static_cast<int64_t>(list.size());
  std::vector<std::vector<std::string>> lines(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; i++) {
    auto& l = lines[static_cast<size_t>(i)];
    // The same widths are used for drawing below: headings start at column 2, other rows at 8, and
    // both leave two columns free on the right.
    l = wrapText(list[i].label, list[i].heading ? w - 4 : w - 10);
    // An empty label still takes one line, which its mark needs.
    if (l.empty()) l.emplace_back();
  }
  auto height = [&](int64_t from, int64_t to) {
    int sum = 0;
    for (int64_t i = from; i <= to; i++) sum += static_cast<int>(lines[static_cast<size_t>(i)].size());
    return sum;
  };
  // Scrolls just far enough: with h 5, sel 9 and one-line rows, first stops at 6 and rows 6 to 10
  // show.
  int64_t first = 0;
  // One row is kept in view below the chosen one when there is one, as before.
  int64_t last = std::min(sel + 1, n - 1);
  while (first < sel && height(first, last) > h) first++;
  int row = y;
  for (int64_t i = first; i < n && row < y + h; i++) {
    const settingRow& r = list[i];
    const auto& text = lines[static_cast<size_t>(i)];
    if (r.heading) {
      for (size_t j = 0; j < text.size() && row < y + h; j++, row++)
        scr().text(x + 2, row, text[j], p.dim, p.bg, attrBold, w - 4);
      continue;
    }
    tColor bg = i == sel ? p.sel : p.bg;
    bool on = r.on && r.on();
    // Grouped rows exclude one another and get round marks; switches get square ones.
    const char* box = r.group.empty() ? (on ? "[x]" : "[ ]") : (on ? "(\u2022)" : "( )");
    for (size_t j = 0; j < text.size() && row < y + h; j++, row++) {
      if (i == sel) {
        // Filled before the text is written, or it would wipe it, and on each wrapped line.
        scr().fill(x, row, w, 1, ' ', {p.fg, p.sel, 0});
        if (focused) scr().set(x, row, 0x258C, {p.acc, p.sel, 0});
      }
      if (j == 0) scr().text(x + 4, row, box, p.acc, bg, 0, 3);
      scr().text(x + 8, row, text[j], p.fg, bg, 0, w - 10);
    }
  }
}

std::string settingsView::hint() const { return "\u2191\u2193 move \u00b7 Space toggle"; }

void tuiApp::openSettings() {
  openSingleton(tabSettings, "Settings", [this] { return std::make_shared<settingsView>(*this); });
}

}  // namespace vxm
