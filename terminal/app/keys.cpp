// Keys, typed text, paste and dropped files, as bytes for the input tab's program.
#include "termapp/keys.h"

#include <algorithm>
#include <climits>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/codec.h"
#include "base/files.h"
#include "base/text.h"
#include "plat/fs.h"
#include "plat/sysinfo.h"
#include "platgui/events.h"
#include "platgui/window.h"
#include "render/cuties.h"
#include "render/fonts.h"
#include "render/views.h"
#include "render/winstate.h"
#include "termapp/config.h"
#include "termapp/mouse.h"
#include "termapp/scroll.h"
#include "termapp/tab.h"
#include "termapp/window_link.h"

namespace {

bool is_letter(int vk) { return vk >= 'A' && vk <= 'Z'; }

// An index out of range is ignored, so callers may pass one unchecked: with three tabs Ctrl+Alt+7
// asks for index 6 and nothing moves, though the key still counts as used.
void go_to_tab(int i) {
  if (i < 0 || i >= tabReg().g_ntabs) return;
  activate(i);
  windowLink().title_changed();
  windowLink().repaint();
}

// With `drop` the highlight goes after the copy; without it the selection stays and can be copied
// again.
void copy_selection(bool drop) {
  sel_copy();
  if (drop) term::pointerState().g_sel_on = 0;
  windowLink().repaint();
}

}  // namespace

// Focus id 0 means no mini view has the keyboard. An id whose tab is no longer in the list falls
// through to the active tab. Callers check the result for null.
Tab* input_tab() {
  // Typing goes to the mini view that has the keyboard.
  if (term::viewsState().g_cutie_focus_id)
    for (int i = 0; i < tabReg().g_ntabs; i++)
      if (tabReg().g_tabs[i]->id == term::viewsState().g_cutie_focus_id) return tabReg().g_tabs[i];
  return active_tab();
}

// The bytes a key stands for, or an empty string when it has none here; plain text keys are empty
// because their characters come through `handle_char`.
std::string key_bytes(int vk, int mods, bool app_cursor) {
  using namespace plat;
  const bool shift = mods & KEY_SHIFT, alt = mods & KEY_ALT, ctrl = mods & KEY_CTRL;
  // The modifiers as a bit mask, sent as mask + 1 in the xterm manner: Ctrl+Shift is 4 + 1 = 5 and
  // goes out as 6, so Ctrl+Shift+Right is ESC [ 1 ; 6 C.
  const int m = (shift ? 1 : 0) + (alt ? 2 : 0) + (ctrl ? 4 : 0);
  char buf[32];
  auto tilde = [&](int code) {
    if (m > 0) snprintf(buf, sizeof buf, "\033[%d;%d~", code, m + 1);
    else snprintf(buf, sizeof buf, "\033[%d~", code);
    return std::string(buf);
  };
  // Any modifier forces the CSI form, even in application cursor mode, since the ESC O form has no
  // place for a parameter here. F1 to F4 pass `cursor` false and so use ESC O whenever they are
  // unmodified.
  auto letter = [&](char l, bool cursor) {
    if (m > 0) snprintf(buf, sizeof buf, "\033[1;%d%c", m + 1, l);
    else if (!cursor || app_cursor) snprintf(buf, sizeof buf, "\033O%c", l);
    else snprintf(buf, sizeof buf, "\033[%c", l);
    return std::string(buf);
  };
  switch (vk) {
    case VK_BACK: return ctrl ? "\x17" : alt ? "\033\x7f" : "\x7f";
    case VK_TAB: return shift ? "\033[Z" : "\t";
    case VK_RETURN: return alt || shift ? "\033\r" : "\r";
    case VK_ESCAPE: return "\033";
    // Built by length because a "\0" literal would convert to an empty string, which means "no
    // bytes" to the caller.
    case VK_SPACE: return ctrl ? std::string(1, '\0') : "";
    case '2': return ctrl && !alt ? std::string(1, '\0') : "";
    case '6': return ctrl && !alt ? "\x1e" : "";
    case VK_OEM_2: return ctrl && !alt ? "\x1f" : "";
    case VK_DELETE:
      // Exactly one of Alt and Ctrl gives ESC d, the readline delete-word key. With both held the
      // general form is used: mask 6, so ESC [ 3 ; 7 ~.
      if (!shift && (alt != ctrl)) return "\033d";
      return tilde(3);
    case VK_INSERT: return tilde(2);
    case VK_PRIOR: return tilde(5);
    case VK_NEXT: return tilde(6);
    case VK_UP: return letter('A', true);
    case VK_DOWN: return letter('B', true);
    case VK_RIGHT: return letter('C', true);
    case VK_LEFT: return letter('D', true);
    case VK_HOME: return letter('H', true);
    case VK_END: return letter('F', true);
    default: break;
  }
  if (vk >= VK_F1 && vk < VK_F5) return letter(char('P' + (vk - VK_F1)), false);
  if (vk >= VK_F5 && vk <= VK_F12) {
    // The numbering has gaps at 16 and 22, so it can't be computed from the key: F5 is 15, F6 is
    // 17, F11 is 23.
    static const int codes[8] = {15, 17, 18, 19, 20, 21, 23, 24};
    return tilde(codes[vk - VK_F5]);
  }
  return "";
}

// The low five bits of a letter are its control code: 'C' is 0x43 and gives 0x03. A key without a
// control character gives -1.
int ctrl_char(int vk) {
  if (is_letter(vk)) return vk & 0x1F;
  if (vk == plat::VK_OEM_4) return 0x1B;
  if (vk == plat::VK_OEM_5) return 0x1C;
  if (vk == plat::VK_OEM_6) return 0x1D;
  return -1;
}

// Paging keys page the mini view that has the keys instead of its tab.
int mini_view_paging_key(int vk) {
  using namespace plat;
  const int slot = term::cutie_slot_for(term::viewsState().g_cutie_focus_id);
  if (slot < 0 || (vk != VK_PRIOR && vk != VK_NEXT && vk != VK_HOME && vk != VK_END)) return 0;
  // Three rows less than the view's height, and at least 1 so that a tiny view still moves.
  const int page = std::max(1, term::viewsState().g_tvs[slot].r.h - 3);
  // Home and End ask for more than any history holds and rely on the scroll to stop at the ends.
  // INT_MIN + 1 equals -INT_MAX, so unlike INT_MIN it can be negated without overflow.
  term::chrome_tv_scroll(slot, vk == VK_PRIOR ? page : vk == VK_NEXT ? -page : vk == VK_HOME ? INT_MAX : INT_MIN + 1);
  windowLink().repaint();
  return 1;
}

// Returns 1 when the key was used and 0 when it is left to the caller. The first match wins, so
// the window's shortcuts must stand before `key_bytes`, which would otherwise send keys such as
// Ctrl+Shift+Up to the program.
int handle_keydown(int vk, int mods) {
  using namespace plat;
  Tab* t = input_tab();
  if (!t) return 0;
  const bool shift = mods & KEY_SHIFT, alt = mods & KEY_ALT, ctrl = mods & KEY_CTRL, ralt = mods & KEY_RALT;
  const bool cs = ctrl && shift;
  const bool embedded = term::fontState().g_embed != 0;

  if (vk == VK_RETURN && !ctrl && !alt && t->help) return help_key(t, 13);
  // Shift is not excluded, so Shift+PageUp also pages a focused mini view; this must come before
  // the Shift+PageUp test for the tab's own history.
  if (!ctrl && !alt && mini_view_paging_key(vk)) return 1;
  if (vk == VK_TAB && cs) {
    go_to_tab(tabReg().g_active > 0 ? tabReg().g_active - 1 : tabReg().g_ntabs - 1);
    return 1;
  }
  if (vk == VK_TAB && ctrl && !shift && !alt) {
    go_to_tab(tabReg().g_active + 1 < tabReg().g_ntabs ? tabReg().g_active + 1 : 0);
    return 1;
  }
  if (cs && (vk == VK_UP || vk == VK_DOWN)) {
    jump_mark(vk == VK_UP ? -1 : 1);
    windowLink().repaint();
    return 1;
  }
  // In an embedded pane the shortcuts that open or close tabs are skipped; their letters have no
  // bytes in `key_bytes`, so the key ends up unhandled with 0.
  if (cs && !embedded && vk == 'B') {
    windowLink().open_browser();
    windowLink().title_changed();
    windowLink().repaint();
    return 1;
  }
  if (cs && vk == 'M') return 1;  // the native view's key, swallowed as the browser's
  if (cs && vk == 'J') {
    jump_to_attention();
    windowLink().title_changed();
    windowLink().repaint();
    return 1;
  }
  if (cs && !embedded && vk == 'N') {
    plat_chat_open(nullptr);
    windowLink().title_changed();
    windowLink().repaint();
    return 1;
  }
  if (cs && !embedded && vk == 'T') {
    new_tab_here();
    guiSetTimer(2, 1000);  // a spare shell for the next new tab
    windowLink().title_changed();
    windowLink().repaint();
    return 1;
  }
  if (cs && !embedded && vk == 'W') {
    close_tab(tabReg().g_active);
    if (tabReg().g_ntabs) windowLink().title_changed();
    windowLink().repaint();
    return 1;
  }
  // Right Alt is left out because AltGr can arrive as Ctrl+Alt, and many layouts type characters
  // with AltGr and a digit. 9 means the last tab, whatever the count: with 12 tabs it is index 11.
  if (ctrl && alt && !ralt && vk >= '1' && vk <= '9') {
    go_to_tab(vk == '9' ? tabReg().g_ntabs - 1 : vk - '1');
    return 1;
  }
  const bool shift_alone = shift && !ctrl && !alt;
  if (shift_alone && vk == VK_INSERT) {
    paste();
    return 1;
  }
  if (shift_alone && (vk == VK_PRIOR || vk == VK_NEXT)) {
    int rows = t->term.rows;
    // One row less than a page, so a line of the old view stays visible: 24 rows scroll by 23.
    scroll_view(vk == VK_PRIOR ? rows - 1 : 1 - rows);
    windowLink().repaint();
    return 1;
  }
  if (cs && (vk == 'C' || vk == 'X')) {
    copy_selection(true);
    return 1;
  }
  if (cs && vk == 'V') {
    paste();
    return 1;
  }
  const bool ctrl_alone = ctrl && !shift && !alt;
  // Without a selection Ctrl+C falls through and returns 0, so it can still serve as an interrupt.
  // Copying drops the selection, so a second Ctrl+C is not taken here.
  if (ctrl_alone && cfgState().g_ctrl_copy && (vk == 'C' || vk == 'X') && term::pointerState().g_sel_on) {
    copy_selection(true);
    return 1;
  }
  if (ctrl_alone && cfgState().g_ctrl_copy && vk == 'V') {
    paste();
    return 1;
  }
  if (ctrl && !shift && vk == VK_INSERT) {
    copy_selection(false);
    return 1;
  }
  std::string bytes = key_bytes(vk, mods, t->term.app_cursor != 0);
  if (bytes.empty()) return 0;
  // Cleared only once the key is known to send something, so a key without bytes leaves the
  // selection alone.
  term::pointerState().g_sel_on = 0;
  send_to_active(bytes.data(), bytes.size());
  return 1;
}

// Alt is sent as an ESC prefix: Alt+x is ESC x. A help tab has no program to write to, so it gets
// the bare code point.
void handle_char(uint32_t cp, int alt) {
  Tab* t = input_tab();
  if (!t) return;
  if (t->help) {
    help_key(t, int(cp));
    return;
  }
  std::string bytes;
  if (alt) bytes += '\033';
  base::appendRune(bytes, cp);
  term::pointerState().g_sel_on = 0;
  send_to_active(bytes.data(), bytes.size());
}

void handle_text(std::string_view utf8, int alt) {
  for (size_t i = 0; i < utf8.size();) {
    auto [cp, n] = base::decodeRune(utf8.substr(i));
    // Moves on by at least one byte, so a decode that reports length 0 can't loop forever.
    i += n ? n : 1;
    handle_char(cp, alt);
  }
}

void send_to_active(const char* data, size_t len) {
  Tab* t = input_tab();
  if (!t) return;
  // A scrolled view returns to 0 before the bytes go out, even when `len` is 0, so that what is
  // typed shows.
  if (t->term.view != 0) {
    t->term.view = 0;
    t->term.changed = 1;
    windowLink().repaint();
  }
  if (len > 0) tab_write(t, data, len);
}

// Makes every line end one CR, as Enter sends: "a\r\nb\n" becomes "a\rb\r". Dropping ESC also
// means the text can't contain the ESC [ 201 ~ that would end a bracketed paste early.
std::string paste_clean(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\n') {
      out += '\r';
    } else if (c == '\r') {
      out += '\r';
      if (i + 1 < s.size() && s[i + 1] == '\n') i++;
    } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
      continue;
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      i++;  // a C1 control
    } else {
      out += char(c);
    }
  }
  return out;
}

void paste_wide(std::string_view utf8) {
  Tab* t = input_tab();
  if (utf8.empty() || !t) return;
  std::string clean = paste_clean(utf8);
  // Read once, so the opening and closing markers go out as a pair.
  const bool bracketed = t->term.bracketed != 0;
  if (bracketed) send_to_active("\033[200~", 6);
  send_to_active(clean.data(), clean.size());
  if (bracketed) send_to_active("\033[201~", 6);
}

// Returns 1 when the path is dealt with, including one that was dropped, and 0 when the caller
// should type it instead.
int direct_attach(const std::string& path) {
  Tab* t = input_tab();
  if (!t || !t->piped || t->exited) return 0;
  // A path the chat cannot be sent whole is dropped rather than typed.
  if (path.empty() || path.size() > 3119) return 1;
  // Base64 keeps control bytes in a file name, such as BEL, from ending the sequence early.
  std::string esc = "\033]7721;" + base::encodeBase64(path) + "\a";
  tab_write(t, esc.data(), esc.size());
  return 1;
}

// Returns 1 when the path was quoted. `capacity` counts a terminating NUL, and a value under 8
// leaves `out` empty, which also keeps `limit` below from wrapping around.
int dropped_path(const std::string& path, int kind, std::string* out, size_t capacity) {
  out->clear();
  if (path.empty() || capacity < 8) return 0;
  const bool ps = kind == KIND_POWERSHELL;
  auto safe = [ps](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || strchr("_./-+:@%,=", c) ||
           (ps && c == '\\');
  };
  bool quote = false;
  for (char c : path) quote = quote || !safe(static_cast<unsigned char>(c));
  if (!quote) {
    *out = path.substr(0, capacity - 1);
    // Never end inside a character.
    while (!out->empty() && (static_cast<unsigned char>(out->back()) & 0xC0) == 0x80 && out->size() < path.size())
      out->pop_back();
    return 0;
  }
  const size_t limit = capacity - (ps ? 5 : 6);
  *out = "'";
  for (size_t i = 0; i < path.size() && out->size() < limit;) {
    auto [cp, n] = base::decodeRune(std::string_view(path).substr(i));
    size_t len = n ? n : 1;
    std::string piece = path.substr(i, len);
    if (cp == '\'') {
      // A POSIX shell has no escape inside single quotes, so the quote is closed, escaped and
      // reopened: it's becomes 'it'\''s'. PowerShell doubles it: 'it''s'.
      piece = ps ? "''" : "'\\''";
    } else if (ps && cp >= 0x2018 && cp <= 0x201B) {
      // PowerShell takes these as quotes too: doubled, they stay text.
      piece += piece;
    }
    // A piece goes in whole or not at all, so a cut never splits a character or an escape, and the
    // closing quote still fits.
    if (out->size() + piece.size() > limit) break;
    *out += piece;
    i += len;
  }
  *out += "'";
  return 1;
}

void paste_hdrop(const std::vector<std::string>& paths) {
  Tab* t = input_tab();
  if (!t) return;
  std::string typed;
  for (const std::string& p : paths) {
    if (direct_attach(p)) continue;
    std::string form;
    dropped_path(p, t->kind, &form, 2096);
    if (form.empty()) continue;
    typed += form + " ";
  }
  if (!typed.empty()) paste_wide(typed);
}

std::vector<std::string> uri_list_paths(std::string_view list) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find('\n', start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view line = list.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    if (line.substr(0, 7) != "file://") continue;
    std::string_view rest = line.substr(7);
    // The host part: empty or this machine's "localhost"; files of other hosts are not ours.
    if (rest.substr(0, 9) == "localhost") rest.remove_prefix(9);
    if (rest.empty() || rest[0] != '/') continue;
    std::string path = base::percentDecode(rest);
    // A decoded %00 would cut the path short in C calls, so such an entry is dropped.
    if (path.empty() || path.find('\0') != std::string::npos) continue;
    out.push_back(path);
  }
  return out;
}

std::string save_pasted_png(std::string_view png) {
  if (cfgState().g_cfg_dir.empty()) cfgState().g_cfg_dir = config_dir();
  const std::string dir = cfgState().g_cfg_dir + "/pasted";
  (void)plat::makeFolders(dir, 0700);
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  int ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm lt{};
  plat::localTime(secs, lt);
  char name[64];
  snprintf(name, sizeof name, "/%04d%02d%02d-%02d%02d%02d-%03d.png", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday,
           lt.tm_hour, lt.tm_min, lt.tm_sec, ms);
  std::string path = dir + name;
  // The write returns an error, so true here means failure, and the empty path tells `paste` to
  // type nothing.
  if (base::writeFileAtomic(path, png, 0600)) return {};
  return path;
}

void paste() {
  plat::GuiWindow* w = term::winState().g_hwnd;
  if (!w || !input_tab()) return;
  std::string data;
  // Files are tried before text, since a file manager often offers the same names as text too. A
  // list without local files falls through to the text.
  if (plat::guiClipboardFormat(w, "text/uri-list", &data, 1000)) {
    std::vector<std::string> paths = uri_list_paths(data);
    if (!paths.empty()) {
      paste_hdrop(paths);
      return;
    }
  }
  if (plat::guiClipboardText(&data)) {
    paste_wide(data);
    return;
  }
  if (plat::guiClipboardFormat(w, "image/png", &data, 2000)) {
    std::string path = save_pasted_png(data);
    if (path.empty() || direct_attach(path)) return;
    std::string form;
    dropped_path(path, input_tab()->kind, &form, 536);
    paste_wide(form + " ");
  }
}

void paste_primary() {
  std::string data;
  if (term::winState().g_hwnd && input_tab() && plat::guiPrimaryText(&data)) paste_wide(data);
}
