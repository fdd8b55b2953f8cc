// Tabs above the pane, the actions of one session and the one pop-up menu they use.
#include <algorithm>

#include "base/text.h"
#include "chat.h"

namespace vxm {

namespace {

// Limits handed to clip for a session's name, in the menu title, the delete question and the
// message after deletion.
constexpr int kMenuTitle = 28, kDeleteName = 24, kDeletedName = 30;

}  // namespace

// A tab with no chat in it is not busy.
bool tuiTab::busy() const { return chat && chat->busy; }

// Returns -1 when no tab fits. activate and closeTab both ignore that value, so a result may be
// handed on unchecked.
int64_t tuiApp::findTab(tabKind kind, const std::string& id) const {
  for (size_t i = 0; i < tabs.size(); i++)
    if (tabs[i].kind == kind && tabs[i].id == id) return static_cast<int64_t>(i);
  return -1;
}

// An index outside the tabs leaves the current tab as it was. The shown tab and the selected one
// move together.
void tuiApp::activate(int64_t i) {
  if (i >= 0 && i < static_cast<int64_t>(tabs.size())) cur = tabSel = i;
}

void tuiApp::addTab(tuiTab t) {
  tabs.push_back(std::move(t));
  activate(static_cast<int64_t>(tabs.size()) - 1);
  focus = focusPane;
}

// The pointer leads into the tabs vector, so adding or closing a tab can make it invalid. It is
// null when cur is -1, as after the last tab closes.
tuiTab* tuiApp::curTab() { return cur >= 0 && cur < static_cast<int64_t>(tabs.size()) ? &tabs[cur] : nullptr; }

const tuiSession* tuiApp::sessionByID(const std::string& id) const {
  for (const auto& s : sessions)
    if (s.ID == id) return &s;
  return nullptr;
}

// A session that already has a chat tab is brought forward instead of opened twice. An empty id
// means a new chat and skips that search, so each such call adds another tab.
void tuiApp::openSession(const std::string& id) {
  if (!id.empty()) {
    if (int64_t i = findTab(tabChat, id); i >= 0) {
      activate(i);
      focus = focusPane;
      return;
    }
  }
  const tuiSession* s = id.empty() ? nullptr : sessionByID(id);
  auto view = std::make_shared<chatView>(*this, id);
  addTab(tuiTab{tabChat, id, s ? sessionName(*s) : "New chat", view});
  // The view is handed a shared pointer to itself, and its tab is already in place when open runs.
  view->open(view);
}

void tuiApp::closeTab(int64_t i) {
  if (i < 0 || i >= static_cast<int64_t>(tabs.size())) return;
  // Held until the tab is gone: the view may be the one asking.
  std::shared_ptr<chatView> view = tabs[i].chat;
  std::shared_ptr<tuiView> other = tabs[i].view;
  if (view) view->close();
  if (other) other->close();
  tabs.erase(tabs.begin() + i);
  int64_t n = static_cast<int64_t>(tabs.size());
  // A tab left of the current one goes: the same tab stays shown.
  if (i < cur) cur--;
  // Closing the last of three tabs while it is shown leaves n = 2, so cur goes from 2 to 1. With
  // no tabs left cur becomes -1, while tabSel stays at 0.
  if (cur >= n) cur = n - 1;
  tabSel = cur < 0 ? 0 : cur;
  if (tabs.empty()) focus = showSidebar() ? focusSide : focusPane;
}

// These tabs carry an empty id, so the kind alone finds them. make runs only when there is no such
// tab yet. The returned reference holds until the tabs vector next changes.
tuiTab& tuiApp::openSingleton(tabKind kind, const std::string& title,
                              const std::function<std::shared_ptr<tuiView>()>& make) {
  if (int64_t i = findTab(kind, ""); i >= 0) {
    activate(i);
    focus = focusPane;
    return tabs[i];
  }
  addTab(tuiTab{kind, "", title, nullptr, make()});
  return tabs.back();
}

void tuiApp::togglePin(const std::string& id) {
  toggleStr(prefs.Pins, id);
  // Pinned and archived exclude each other: each toggle takes the id out of the other list before
  // saving.
  removeStr(prefs.Archived, id);
  savePrefs();
  buildSide();
}

void tuiApp::toggleArchive(const std::string& id) {
  toggleStr(prefs.Archived, id);
  removeStr(prefs.Pins, id);
  savePrefs();
  buildSide();
}

void tuiApp::sessionMenu(const std::string& id, int anchor) {
  const tuiSession* found = sessionByID(id);
  // The session is copied, and the items below capture their strings by value, because they run on
  // a later key press when the session list may have changed.
  tuiSession s = found ? *found : tuiSession{};
  std::string name = sessionName(s);
  tuiMenu m;
  m.title = clip(name, kMenuTitle);
  m.anchor = anchor;
  m.items.push_back({"Open", false, [this, id] { openSession(id); }});
  m.items.push_back({hasStr(prefs.Pins, id) ? "Unpin" : "Pin", false, [this, id] { togglePin(id); }});
  m.items.push_back({"Rename", false, [this, id] { renameSession(id); }});
  m.items.push_back({hasStr(prefs.Archived, id) ? "Unarchive" : "Archive", false, [this, id] { toggleArchive(id); }});
  if (!s.Parent.empty()) m.items.push_back({"Open parent", false, [this, p = s.Parent] { openSession(p); }});
  m.items.push_back({"Copy session ID", false, [this, id] {
                       if (copyText) copyText(id);
                       say("copied " + id);
                     }});
  m.items.push_back({"Delete", true, [this, id, name] { confirmDelete(id, name); }});
  menu = std::move(m);
}

void tuiApp::renameSession(const std::string& id) {
  const tuiSession* found = sessionByID(id);
  tuiSession s = found ? *found : tuiSession{.ID = id};
  auto saved = prefs.Names.find(id);
  tuiMenu m;
  m.title = "Rename";
  m.anchor = sideRowY();
  m.edit.emplace();
  // The field starts with the user's own saved name if there is one, otherwise with the name shown
  // for the session.
  m.edit->setText(saved != prefs.Names.end() && !saved->second.empty() ? saved->second : sessionName(s));
  m.onText = [this, id, title = s.Title](const std::string& text) {
    std::string name(base::trimSpace(text));
    // An empty name, or one equal to the title, removes the saved name instead of storing it. The
    // title compared is the one from when the menu was opened.
    if (name.empty() || name == title) prefs.Names.erase(id);
    else prefs.Names[id] = name;
    // The session is looked up again, since the list may have changed while the menu was open. If
    // it is gone, the captured title stands in.
    const tuiSession* now = sessionByID(id);
    std::string shown = sessionName(now ? *now : tuiSession{.ID = id, .Title = title});
    for (auto& t : tabs)
      if (t.kind == tabChat && t.id == id) t.title = shown;
    savePrefs();
    buildSide();
  };
  menu = std::move(m);
}

void tuiApp::confirmDelete(const std::string& id, const std::string& name) {
  tuiMenu m;
  m.title = "Delete \"" + clip(name, kDeleteName) + "\"? Its computer and files are removed.";
  m.anchor = sideRowY();
  // A null action makes menuKey close the menu and do nothing more.
  m.items.push_back({"Cancel", false, nullptr});
  m.items.push_back({"Delete", true, [this, id, name] {
                       // The call is made in this function, and the app's own state is touched
                       // only in the action it returns. On an error that action just reports it,
                       // so the tab, pins and saved name stay.
                       async([this, id, name](const base::Context& c) -> tuiAction {
                         base::Error err = b.Kill(c, id);
                         return [this, id, name, err] {
                           if (err) return say("delete: " + err.text());
                           // The tab is searched for by id only now, because tabs may have moved
                           // or closed during the call.
                           closeTab(findTab(tabChat, id));
                           removeStr(prefs.Pins, id);
                           removeStr(prefs.Archived, id);
                           prefs.Names.erase(id);
                           savePrefs();
                           say("deleted " + clip(name, kDeletedName));
                           refreshSessions(false);
                         };
                       });
                     }});
  menu = std::move(m);
}

void tuiApp::setTheme(const std::string& theme, const std::string& schemeWanted) {
  async([this, theme, schemeWanted](const base::Context& c) -> tuiAction {
    auto r = b.Theme(c, theme, schemeWanted);
    return [this, r = std::move(r)] {
      if (!r) return say(r.error().text());
      // The palette changes only once the answer is in, so a failed call leaves the screen as it
      // is.
      applyTheme(*r);
      say("theme: " + r->Name);
    };
  });
}

// Needs an open menu, which it dereferences at once. A menu with an edit field sends keys to the
// text, and any other menu moves through its items.
void tuiApp::menuKey(const tKey& k) {
  tuiMenu& m = *menu;
  if (m.edit) {
    if (k.k == keyEnter) {
      // m refers into menu and dies with the reset, so the function and the text are taken out
      // first. This also lets the function open another menu.
      auto fn = std::move(m.onText);
      std::string text = m.edit->text();
      menu.reset();
      if (fn) fn(text);
    } else if (k.k == keyEsc) {
      menu.reset();
    } else {
      m.edit->key(k, false);
    }
    return;
  }
  int64_t n = static_cast<int64_t>(m.items.size());
  bool space = k.k == keyRune && k.r == ' ';
  if (k.k == keyEnter || k.k == keyRight || space) {
    // Copied out before the reset destroys the items. A selection outside the list gives an empty
    // action.
    tuiAction run = m.sel >= 0 && m.sel < n ? m.items[m.sel].run : nullptr;
    // Closed before the item runs, so the item may open the next menu.
    menu.reset();
    if (run) run();
  } else if (k.k == keyEsc || k.k == keyLeft) {
    menu.reset();
  } else if (k.k == keyUp) {
    if (m.sel > 0) m.sel--;
  } else if (k.k == keyDown) {
    if (m.sel < n - 1) m.sel++;
  }
}

void tuiApp::drawMenu() {
  const tuiMenu& m = *menu;
  int W = scr.w, H = scr.h;
  int w = strWidth(m.title) + 4;
  for (const auto& it : m.items) w = std::max(w, strWidth(it.label) + 6);
  if (m.edit) w = std::max(w, 40);
  w = std::min(w, W - 2);
  // The menu stands right of the sidebar when it fits, otherwise against the right edge. With sw =
  // 30 and w = 40, a screen of 80 gives x = 31, and one of 60 gives x = 20.
  int x = sw + 1 + w <= W ? sw + 1 : std::max(W - w, 0);
  // A text menu has two border rows, a title and the field. An item menu has the borders, its
  // items and a row for a title that is not empty.
  int h = m.edit ? 4 : static_cast<int>(m.items.size()) + 2 + (m.title.empty() ? 0 : 1);
  // The lower limit is applied last, so row 2 wins on a very short screen. With H = 24, h = 9 and
  // an anchor of 20, y is 14.
  int y = std::max(std::min(m.anchor, H - h - 1), 2);
  scr.fill(x, y, w, h, ' ', {pal.fg, pal.panel, 0});
  tStyle border{pal.acc, pal.panel, 0};
  scr.fill(x + 1, y, w - 2, 1, 0x2500, border);
  scr.fill(x + 1, y + h - 1, w - 2, 1, 0x2500, border);
  scr.fill(x, y + 1, 1, h - 2, 0x2502, border);
  scr.fill(x + w - 1, y + 1, 1, h - 2, 0x2502, border);
  scr.set(x, y, 0x250C, border);
  scr.set(x + w - 1, y, 0x2510, border);
  scr.set(x, y + h - 1, 0x2514, border);
  scr.set(x + w - 1, y + h - 1, 0x2518, border);
  int inside = w - 4, row = y + 1;
  if (!m.title.empty()) scr.text(x + 2, row++, clip(m.title, inside), pal.hd, pal.panel, attrBold, inside);
  if (m.edit) {
    m.edit->drawLine(scr, x + 2, row, inside, pal.fg, pal.compBg, 0);
    return;
  }
  for (size_t i = 0; i < m.items.size(); i++, row++) {
    const menuItem& it = m.items[i];
    if (static_cast<int64_t>(i) == m.sel) {
      tColor bg = it.danger ? pal.bad : pal.acc;
      scr.fill(x + 1, row, w - 2, 1, ' ', {pal.onAcc, bg, 0});
      scr.text(x + 2, row, it.label, pal.onAcc, bg, attrBold, inside);
    } else {
      scr.text(x + 2, row, it.label, it.danger ? pal.bad : pal.fg, pal.panel, 0, inside);
    }
  }
}

}  // namespace vxm
