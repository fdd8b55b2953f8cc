/*
 * Builds the short text that names a tab, taken from a browser label, a chat's title or id, or the
 * folder with the last program run in it. tab_label_fit chooses the source and writes UTF-16 into
 * the caller's buffer, and tab_label wraps it for callers that want UTF-8. Lengths and cuts are
 * counted in UTF-16 units, not bytes. The tab and the shared chat list are only read.
 */
#include "termapp/label.h"

#include <cstring>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "termapp/browser_tabs.h"
#include "termapp/tab.h"

namespace {

std::u16string to_u16(std::string_view s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    auto [cp, n] = base::decodeRune(s.substr(i));
    // Moves on by at least one byte, so a decode that reports zero length cannot loop forever.
    i += n ? n : 1;
    if (cp > 0xFFFF) {
      // Code points past 0xFFFF need a surrogate pair: 0x1F600 less 0x10000 is 0xF600, which
      // splits into 0xD83D and 0xDE00.
      out += char16_t(0xD800 + ((cp - 0x10000) >> 10));
      out += char16_t(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      out += char16_t(cp);
    }
  }
  return out;
}

std::string to_u8(std::u16string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    uint32_t cp = s[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      i++;
    }
    base::appendRune(out, cp);
  }
  return out;
}

/// Words at blanks and tabs; double or single quotes group (a word is cut at 1023 bytes).
std::vector<std::string> shell_words(const char* s) {
  std::vector<std::string> out;
  std::string cur;
  bool in_word = false;
  char quote = 0;
  for (const char* p = s; *p; p++) {
    char c = *p;
    if (quote) {
      if (c == quote) quote = 0;
      else if (cur.size() < 1023) cur += c;
    } else if (c == '"' || c == '\'') {
      quote = c;
      // An opening quote already starts a word, so "" yields an empty word, which command_program
      // then skips.
      in_word = true;
    } else if (c == ' ' || c == '\t') {
      if (in_word) out.push_back(cur);
      cur.clear();
      in_word = false;
    } else {
      if (cur.size() < 1023) cur += c;
      in_word = true;
    }
  }
  if (in_word) out.push_back(cur);
  return out;
}

bool starts(const char* s, const char* p) { return strncmp(s, p, strlen(p)) == 0; }

/// The last component of a folder ("/" and "\" both separate; a trailing one is ignored).
std::string last_component(std::string f) {
  while (f.size() > 1 && (f.back() == '/' || f.back() == '\\')) f.pop_back();
  if (f == "/" || f == "\\") return f;
  size_t cut = f.find_last_of("/\\");
  return cut == std::string::npos ? f : f.substr(cut + 1);
}

// True while the tab shows no sign of use: no command, history or spec, fewer than two marks, and
// not restored.
bool fresh(const Tab* t) {
  return !t->term.cmd_seen && t->term.nmarks < 2 && t->term.hist_count == 0 && !t->hist[0] && !t->spec[0] &&
         !t->restored;
}

}  // namespace

std::string command_program(const char* line) {
  if (!line) return {};
  for (const std::string& w : shell_words(line)) {
    if (w.find('=') != std::string::npos || w == "env" || w == "exec" || w == "command" || w.empty() || w[0] == '-')
      continue;
    size_t cut = w.find_last_of("/\\");
    std::string name = cut == std::string::npos ? w : w.substr(cut + 1);
    if (name.size() > 63) name.resize(63);
    // Runs after the cut to 63, so an ending that was cut off is no longer recognised.
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".exe") == 0) name.resize(name.size() - 4);
    return name;
  }
  return {};
}

int tab_label_fit(const Tab* t, char16_t* buffer, int capacity, int columns) {
  if (!buffer || capacity <= 0) return 0;
  std::u16string label;
  if (t->kind == KIND_BROWSER) {
    label = to_u16(browser_tab_label(t));
  } else if (starts(t->spec, "vxm:")) {
    // A chat: its title from the chat list, else its id.
    std::string text;
    for (int i = 0; i < chatState().g_nchats && t->term.self_id[0]; i++)
      if (strcmp(chatState().g_chats[i].id, t->term.self_id) == 0 && chatState().g_chats[i].title[0])
        text = chatState().g_chats[i].title;
    if (text.empty()) text = std::string(t->term.self_id).substr(0, 159);
    // No id yet (the chat has not started one): the program's name, never an empty label.
    if (text.empty()) text = "vxm";
    label = to_u16(text);
    // Zero columns, or as many as the capacity, means no ellipsis; the buffer size alone then
    // limits the title.
    if (columns > 0 && columns < capacity && size_t(columns) < label.size()) {
      label.resize(size_t(columns));
      label.back() = u'…';
    }
  } else {
    std::string folder = t->term.cwd[0] ? t->term.cwd : t->folder;
    std::string name = folder.empty() ? "wsl" : last_component(folder);
    std::string prog = command_program(t->term.last_cmd);
    if (prog.empty()) prog = fresh(t) ? "<new>" : "term";
    label = to_u16(name);
    std::u16string more = u":" + to_u16(prog);
    // Strictly less, which keeps a unit for the terminating zero. The program is added whole or
    // not at all.
    if (label.size() + more.size() < size_t(capacity)) label += more;
  }
  size_t n = std::min(label.size(), size_t(capacity - 1));
  memcpy(buffer, label.data(), n * sizeof(char16_t));
  buffer[n] = 0;
  return int(n);
}

std::string tab_label(const Tab* t, int columns) {
  char16_t buf[256];
  int n = tab_label_fit(t, buf, 256, columns);
  return to_u8(std::u16string_view(buf, size_t(n)));
}
