// Where each key goes: the terminal's answers, the quit guard, the focus cycle, then the area
// that has the focus. And the heartbeat that clears the status line and turns the spinner.
#include <algorithm>

#include "chat.h"

namespace vxm {

namespace {

using namespace std::chrono_literals;

// Passes each key down a fixed order of handlers, where the first that claims it ends the search.
// The handlers share the focus, the current tab and the selections in the sidebar and tab bar, and
// move the focus among themselves; a pane gives it up by returning true from its key method. The
// heartbeat runs apart from the keys and relies on being called repeatedly.
constexpr auto kQuitWindow = 2s;
constexpr auto kStatusLife = 6s;

bool isSpace(const tKey& k) { return k.k == keyRune && k.r == ' '; }

}  // namespace

void tuiApp::key(const tKey& k) {
  // Answers from the terminal are not typed, so they are taken out before an open menu or a pane
  // could read them as input.
  if (k.k == keyReply) return reply(k.text);
  if (k.k == keyCtrlC) {
    // Cancelling a busy chat leaves the quit timer alone, so this press does not count as the
    // first of two.
    if (tuiTab* t = curTab(); t && t->chat && t->chat->busy) return t->chat->cancel();
    auto t = clock::now();
    // The zero time means no press yet; without that test a clock still near its epoch could take
    // the first press for a second. Presses 1.5 s apart quit; exactly 2 s apart, the later one
    // starts a new window.
    if (ctrlCAt != clock::time_point{} && t - ctrlCAt < kQuitWindow) {
      quit = true;
    } else {
      ctrlCAt = t;
      say("Ctrl-C again to quit");
    }
    return;
  }
  if (menu) return menuKey(k);
  if (k.k == keyTab) return cycleFocus(+1);
  if (k.k == keyBackTab) return cycleFocus(-1);
  // The wheel scrolls the pane whichever area has the focus.
  if (k.k == keyWheelUp || k.k == keyWheelDown) return paneKey(k);
  // The sidebar can be hidden while it holds the focus, and keys must not go to an area that is
  // not shown.
  if (focus == focusSide && !showSidebar()) focus = focusPane;
  switch (focus) {
    case focusSide: return sideKey(k);
    case focusTabs: return tabsKey(k);
    case focusPane:
      if (cur < 0 || cur >= static_cast<int64_t>(tabs.size())) {
        if (showSidebar()) focus = focusSide;
        return;
      }
      return paneKey(k);
  }
}

void tuiApp::reply(const std::string& text) {
  if (text.starts_with("7710;v=")) {
    zudireve = true;
    return;
  }
  if (text.starts_with("11;")) {
    auto [dark, ok] = darkFromReply(text);
    if (ok && dark != termDark) {
      termDark = dark;
      repaint();
    }
  }
}

void tuiApp::cycleFocus(int step) {
  std::vector<focusArea> cycle;
  // With the sidebar shown, the pane joins the cycle only when there is a tab to fill it.
  if (!showSidebar()) cycle = {focusTabs, focusPane};
  else if (tabs.empty()) cycle = {focusSide, focusTabs};
  else cycle = {focusSide, focusTabs, focusPane};
  int n = static_cast<int>(cycle.size());
  auto it = std::find(cycle.begin(), cycle.end(), focus);
  int at = it == cycle.end() ? 0 : static_cast<int>(it - cycle.begin());
  // The remainder of a negative number is negative in C++, hence the added n: from place 0 of 3, a
  // step of -1 gives (-1 + 3) % 3 = 2, the last area.
  focus = cycle[static_cast<size_t>(((at + step) % n + n) % n)];
  if (focus == focusTabs) tabSel = cur < 0 || tabs.empty() ? 0 : cur;
}

void tuiApp::sideKey(const tKey& k) {
  const sideRow* row = sideSel >= 0 && sideSel < static_cast<int64_t>(rows.size()) ? &rows[sideSel] : nullptr;
  int many = std::max<int>(15, static_cast<int>(rows.size()));
  switch (k.k) {
    case keyUp: return moveSide(-1);
    case keyDown: return moveSide(+1);
    case keyPgUp:
      for (int i = 0; i < 15; i++) moveSide(-1);
      return;
    case keyPgDn:
      for (int i = 0; i < 15; i++) moveSide(+1);
      return;
    case keyHome:
      for (int i = 0; i < many; i++) moveSide(-1);
      return;
    case keyEnd:
      for (int i = 0; i < many; i++) moveSide(+1);
      return;
    case keyEnter:
      // Passed as a copy, so that the callee's row does not depend on the list, which may be
      // rebuilt during the call.
      if (row) sideOpen(sideRow(*row));
      return;
    case keyRune:
      if (row && isSpace(k)) sideSpace(sideRow(*row));
      return;
    case keyRight:
      if (row && row->kind == sideSession) return sessionMenu(row->id, sideRowY());
      if (row && row->kind == sideHeader && row->folded) return sideSpace(sideRow(*row));
      if (!tabs.empty()) focus = focusPane;
      return;
    case keyLeft: {
      if (!row) return;
      if (row->kind == sideSession) {
        // Left first folds a session that shows its children; otherwise it climbs to the parent's
        // row. If the parent has no row in the list, the selection stays.
        if (row->kids > 0 && !row->folded) return toggleFold(row->id);
        std::string parent;
        for (const auto& s : sessions)
          if (s.ID == row->id) parent = s.Parent;
        if (parent.empty()) return;
        for (size_t i = 0; i < rows.size(); i++)
          if (rows[i].kind == sideSession && rows[i].id == parent) {
            sideSel = static_cast<int64_t>(i);
            sideFocus = rowKey(rows[i]);
            return;
          }
        return;
      }
      if (row->kind == sideHeader && !row->folded) sideSpace(sideRow(*row));
      return;
    }
    case keyEsc:
      if (!tabs.empty()) focus = focusPane;
      return;
    default: return;
  }
}

void tuiApp::sideSpace(const sideRow& row) {
  if (row.kind == sideHeader) {
    // A section without an entry counts as open, so its first toggle stores true, folded.
    sideFold[row.section] = !(sideFold.count(row.section) && sideFold[row.section]);
    return buildSide();
  }
  if (row.kind == sideSession) {
    if (row.kids > 0) toggleFold(row.id);
    return;
  }
  sideOpen(row);
}

void tuiApp::sideOpen(const sideRow& row) {
  switch (row.kind) {
    case sideHeader: return sideSpace(row);
    case sideNew: return openSession("");
    case sideSession: return openSession(row.id);
    case sideQuit: quit = true; return;
    case sideMore: peopleAll = !peopleAll; return buildSide();
    case sideSettings: return openSettings();
    case sideMail: return openMail(row.id);
    case sideCal: return openCal();
    case sidePerson:
      for (const auto& p : people)
        if (p.ID == row.id) return openDM(p);
      return;
    default: return;
  }
}

void tuiApp::tabsKey(const tKey& k) {
  int64_t n = static_cast<int64_t>(tabs.size());
  // The selection runs from 0 to n, where n is the place after the last tab. Activating n does
  // nothing, so with 3 tabs Right from the last gives a selection of 3 while tab 2 stays current;
  // Enter there opens a new session and Down does nothing.
  auto activate = [&](int64_t i) {
    if (i >= 0 && i < n) cur = tabSel = i;
  };
  switch (k.k) {
    case keyLeft:
      if (tabSel > 0) activate(tabSel - 1);
      return;
    case keyRight:
      if (tabSel < n) {
        tabSel++;
        activate(tabSel);
      }
      return;
    case keyRune:
      if (isSpace(k)) activate(tabSel);
      return;
    case keyEnter:
    case keyDown:
      if (tabSel < n) {
        activate(tabSel);
        focus = focusPane;
      } else if (k.k == keyEnter) {
        openSession("");
      }
      return;
    case keyEsc:
    case keyUp: focus = focusSide; return;
    case keyBackspace:
    case keyDelete:
      if (tabSel < n) closeTab(tabSel);
      return;
    default: return;
  }
}

void tuiApp::paneKey(const tKey& k) {
  tuiTab* t = curTab();
  if (!t) return;
  bool leave = false;
  // Held for the call: a command typed into the pane may close its own tab.
  if (std::shared_ptr<chatView> chat = t->chat) leave = chat->key(k);
  else if (std::shared_ptr<tuiView> view = t->view) leave = view->key(k);
  if (!leave) return;
  // The key may have opened a menu, which takes the keys from now on, so the focus stays where it
  // was.
  if (menu) return;
  focus = showSidebar() ? focusSide : focusTabs;
  if (focus == focusTabs) tabSel = cur < 0 ? 0 : cur;
}

bool tuiApp::tick() {
  bool cleared = false;
  if (!status.empty() && clock::now() - statusAt > kStatusLife) {
    status.clear();
    cleared = true;
  }
  bool busy = false;
  for (const auto& t : tabs) busy = busy || t.busy();
  // Sessions count even when no tab shows them, so work in the background turns the spinner too.
  for (const auto& s : sessions) busy = busy || s.State == "busy";
  if (busy) spin++;
  return busy || cleared;
}

}  // namespace vxm
