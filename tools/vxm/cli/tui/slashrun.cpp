// The chat's slash commands as they run, and their completion list over the transcript.
#include <algorithm>

#include "base/text.h"
#include "chat.h"

namespace vxm {

std::vector<const slashCmd*> chatView::slashMatches() const {
  // Asked on every key and frame: most inputs are not commands, and a long one is not copied.
  if (input.r.empty() || input.r[0] != U'/' || input.r.size() > 32) return {};
  return vxm::slashMatches(input.text());
}

bool chatView::runSlash(const std::string& text) {
  std::vector<std::string> words = base::fields(text);
  if (words.empty() || !words[0].starts_with("/")) return false;
  std::string_view word = slashWord(words[0]);
  if (word.empty()) return false;
  // What changes this chat's entry needs the session the box has not made yet.
  auto opened = [&](const char* what) {
    if (!id.empty()) return true;
    a.say(std::string(what) + ": the chat is still opening");
    return false;
  };
  if (word == "/new") {
    a.openSession("");
  } else if (word == "/stop") {
    cancel();
  } else if (word == "/pin") {
    if (opened("pin")) a.togglePin(id);
  } else if (word == "/archive") {
    if (opened("archive")) a.toggleArchive(id);
  } else if (word == "/rename") {
    if (!opened("rename")) return true;
    std::string_view rest = base::trimSpace(text);
    rest.remove_prefix(std::string_view("/rename").size());
    std::string name(base::trimSpace(rest));
    if (name.empty()) {
      a.renameSession(id);
      return true;
    }
    a.prefs.Names[id] = name;
    if (tuiTab* t = tab()) t->title = name;
    a.savePrefs();
    a.buildSide();
  } else if (word == "/delete") {
    if (opened("delete")) a.confirmDelete(id, label());
  } else if (word == "/theme") {
    auto [theme, scheme] = slashThemeArgs(std::vector<std::string>(words.begin() + 1, words.end()));
    a.setTheme(theme, scheme);
  } else if (word == "/close") {
    // This chat's own tab: a new chat has no id that would tell it from another new one.
    for (size_t i = 0; i < a.tabs.size(); i++)
      if (a.tabs[i].chat.get() == this) return a.closeTab(static_cast<int64_t>(i)), true;
  } else if (word == "/quit") {
    a.quit = true;
  } else if (word == "/calendar") {
    a.openCal();
  } else if (word == "/mail") {
    a.openMail("");
  } else if (word == "/settings") {
    a.openSettings();
  }
  return true;
}

void chatView::drawSlash(int x, int w, int inputRow, int transcriptRows) {
  auto list = slashMatches();
  if (list.empty()) return;
  const tuiPal& p = a.pal;
  int n = std::min(static_cast<int>(list.size()), std::max(transcriptRows - 1, 1));
  int fillW = std::min(w - 4, 60);
  int helpW = w - 4 > 60 ? 33 : w - 31;
  for (int j = 0; j < n; j++) {
    int row = inputRow - n - 1 + j;
    bool lit = j == slashSel;
    tColor fg = lit ? p.onAcc : p.fg, bg = lit ? p.acc : p.panel;
    // The list's rows hide the transcript across the whole pane, not only under the list.
    a.scr.fill(x, row, w, 1, ' ', {p.fg, p.bg, 0});
    a.scr.fill(x + 2, row, fillW, 1, ' ', {fg, bg, 0});
    std::string head = std::string(list[j]->name) + " " + std::string(list[j]->args);
    a.scr.text(x + 3, row, head, fg, bg, attrBold, 24);
    if (helpW > 0) a.scr.text(x + 28, row, list[j]->help, fg, bg, 0, helpW);
  }
}

}  // namespace vxm
