// Operating-system commands: title and spinner, folder, links, notifications and progress,
// colour queries, the clipboard, prompt marks, program status, shell integration and the
// capabilities handshake with the Chats list.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "b64.h"
#include "screen_internal.h"
#include "term/term.h"

namespace {

bool starts(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

void copy_sv(char* dst, size_t cap, std::string_view s) { copy_text(dst, cap, s.data(), s.size()); }

// Cuts `s` to at most `max` bytes without splitting a UTF-8 sequence.
std::string_view cut_utf8(std::string_view s, size_t max) {
  // Within the limit nothing is copied or cut. Past this point s.size() is greater than max, so
  // reading s[max] stays in range.
  if (s.size() <= max) return s;
  // s[n] is the first byte that would be dropped, so n backs up while that byte is a continuation
  // byte. With max 119 and a three-byte character starting at 118, n ends at 118 and the whole
  // character goes.
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) n--;
  return s.substr(0, n);
}

// Decodes the first character of a NUL-terminated string. An empty string gives length 0; a broken
// sequence gives U+FFFD with length 1. The terminating NUL fails the continuation test, so a
// sequence cut short is never read past its end.
uint32_t first_cp(const char* s, size_t* len) {
  const auto* p = reinterpret_cast<const uint8_t*>(s);
  if (p[0] < 0x80) {
    *len = p[0] ? 1 : 0;
    return p[0];
  }
  int need = p[0] >= 0xF0 ? 3 : p[0] >= 0xE0 ? 2 : 1;
  // The shift drops the length bits of the lead byte: need 1, 2 and 3 give the masks 0x1F, 0x0F
  // and 0x07.
  uint32_t cp = p[0] & (0x3F >> need);
  for (int i = 1; i <= need; i++) {
    if ((p[i] & 0xC0) != 0x80) {
      *len = 1;
      return 0xFFFD;
    }
    cp = cp << 6 | (p[i] & 0x3F);
  }
  *len = static_cast<size_t>(need) + 1;
  return cp;
}

bool spinner_glyph(uint32_t c) {
  return c == 0x00B7 || c == 0x2022 || c == 0x2219 || c == 0x22C6 || (c >= 0x2596 && c <= 0x259F) ||
         (c >= 0x25B0 && c <= 0x25C5) || (c >= 0x25D0 && c <= 0x25D3) || (c >= 0x25F4 && c <= 0x25F7) || c == 0x2605 ||
         c == 0x2606 || (c >= 0x2722 && c <= 0x274B) || (c >= 0x2800 && c <= 0x28FF);
}

// Stores the title, then tracks whether it animates: a title counts as a spinner when it begins
// with one of the listed glyphs followed by a space. Other titles reset the count.
void set_title(Term* t, std::string_view arg) {
  copy_utf16_limited(t->title, sizeof t->title, arg.data(), arg.size(), 255, false);
  size_t n = 0;
  uint32_t cp = first_cp(t->title, &n);
  if (n > 0 && spinner_glyph(cp) && t->title[n] == ' ') {
    // Repeating the same glyph leaves both the count and the tick alone, so the gap is measured
    // from the last change of glyph.
    if (cp != t->spin_cp) {
      uint32_t now = term_tick();
      // The unsigned subtraction stays right when the tick counter wraps. A change within 1499
      // ticks extends the run; a later one starts again at 1.
      bool streak = t->spin_cp != 0 && now - t->spin_tick <= 1499;
      t->spin_count = streak ? t->spin_count + 1 : 1;
      t->spin_cp = cp;
      t->spin_tick = now;
    }
  } else {
    t->spin_cp = 0;
    t->spin_count = 0;
  }
}

// The argument is "parameters;target", and the parameters are ignored. An empty target closes the
// link. Targets live in a ring of TERM_LINKS slots owned by the terminal, and the pen holds slot +
// 1 so that 0 can mean no link.
void set_link(Term* t, std::string_view arg) {
  size_t semi = arg.find(';');
  if (semi == std::string_view::npos || semi + 1 >= arg.size()) {
    t->pen.link = 0;
    return;
  }
  std::string_view target = arg.substr(semi + 1);
  int slot = t->link_next;
  // The copy is made before the old slot is freed, so a failed allocation leaves the table as it
  // was and only turns the link off.
  char* copy = static_cast<char*>(malloc(target.size() + 1));
  if (!copy) {
    t->pen.link = 0;
    return;
  }
  if (!target.empty()) memcpy(copy, target.data(), target.size());
  copy[target.size()] = 0;
  free(t->links[slot]);
  t->links[slot] = copy;
  t->link_next = (slot + 1) % TERM_LINKS;
  t->pen.link = static_cast<uint16_t>(slot + 1);
}

void osc_folder(Term* t, std::string_view arg) {
  if (!starts(arg, "file://")) return;
  size_t slash = arg.find('/', 7);
  if (slash == std::string_view::npos) return;
  std::string path(arg.substr(slash));
  // Decoding in place can shorten the text but not path.size(), so the result must be read as a C
  // string, as c_str() does here.
  percent_decode(path.data());
  set_cwd(t, path.c_str());
}

void osc_nine(Term* t, std::string_view arg) {
  if (starts(arg, "4;")) {
    // atoi stops at the next semicolon, so "4;3;50" stores 3 and ignores the 50.
    t->progress = atoi(std::string(arg.substr(2)).c_str());
  } else if (starts(arg, "9;")) {
    std::string_view p = arg.substr(2);
    // The size test keeps a lone quote from being taken as both the opening and the closing one.
    if (p.size() >= 2 && p.front() == '"' && p.back() == '"') p = p.substr(1, p.size() - 2);
    set_cwd(t, std::string(p).c_str());
  } else if (arg.size() >= 2 && arg[0] >= '0' && arg[0] <= '9' && arg[1] == ';') {
    // another numbered sub-command: not ours
  } else {
    t->bell = 1;
  }
}

void colour_answer(Term* t, int num, std::string_view arg) {
  // Only the query form is answered; a request to set the colour is ignored.
  if (arg != "?") return;
  uint32_t c = num == 10 ? engineState().g_term_look.foreground : engineState().g_term_look.background;
  unsigned r = c >> 16 & 255, g = c >> 8 & 255, b = c & 255;
  char buf[64];
  // Each 8-bit channel is written twice to make 16 bits, so 0x1E becomes 1e1e.
  snprintf(buf, sizeof buf, "\033]%d;rgb:%02x%02x/%02x%02x/%02x%02x\033\\", num, r, r, g, g, b, b);
  term_reply(t, buf);
}

void clipboard(Term* t, std::string_view arg) {
  // What stands before the semicolon is not looked at; without a semicolon nothing is written.
  size_t semi = arg.find(';');
  if (semi == std::string_view::npos) return;
  std::string_view data = arg.substr(semi + 1);
  if (data == "?") return;  // never read the clipboard for a program
  std::string bytes = b64_loose(data, false);
  if (engineState().g_term_reply_backend) return;
  if (t->clip_sink) t->clip_sink(t->clip_ctx, bytes.data(), bytes.size());
}

void shell_integration(Term* t, std::string_view arg) {
  if (starts(arg, "key=")) {
    // The first key wins, and later ones are ignored for the life of the terminal state.
    // claude-args is checked against it.
    if (!t->shell_key_set) {
      copy_sv(t->shell_key, sizeof t->shell_key, arg.substr(4));
      t->shell_key_set = 1;
    }
  } else if (starts(arg, "claude=")) {
    std::string_view id = arg.substr(7);
    // The starting id is taken only while no id is current, so it must be set before claude_id
    // changes. After "?" and then "abc", claude_start stays empty because "?" already counts as a
    // current id.
    if (!t->claude_id[0]) copy_sv(t->claude_start, sizeof t->claude_start, id == "?" ? "" : id);
    copy_sv(t->claude_id, sizeof t->claude_id, id);
    t->claude_seq++;
    chatState().g_session_dirty = 1;
    // An empty id clears the stored arguments and switches off the mouse, focus and sync modes,
    // and shows the cursor, so that modes left on do not outlast the session.
    if (id.empty()) {
      t->claude_start[0] = 0;
      t->claude_args[0] = 0;
      t->claude_args_ok = 0;
      t->mouse = 0;
      t->mouse_sgr = 0;
      t->focus_events = 0;
      t->sync = 0;
      t->cursor_on = 1;
    }
  } else if (starts(arg, "cmd=")) {
    std::string_view cmd = arg.substr(4);
    copy_sv(t->last_cmd, sizeof t->last_cmd, cmd);
    chatState().g_session_dirty = 1;
    if (!cmd.empty()) t->cmd_seen = 1;
    t->label_dirty = 1;
  } else if (starts(arg, "claude-args=")) {
    std::string_view text = arg.substr(12);
    std::string_view key = t->shell_key;
    std::string_view stored = text;
    t->claude_args_ok = 0;
    // The key must be followed by a space or the end of the text, so key "k1" does not match "k12
    // x". "k1 --model x" stores "--model x" with the flag set; a mismatch stores the whole text
    // with the flag at 0.
    if (!key.empty() && starts(text, key) && (text.size() == key.size() || text[key.size()] == ' ')) {
      t->claude_args_ok = 1;
      // The min covers text that is the key alone, where key.size() + 1 would lie past the end and
      // substr would throw.
      stored = text.substr(std::min(text.size(), key.size() + 1));
    }
    copy_sv(t->claude_args, sizeof t->claude_args, stored);
    chatState().g_session_dirty = 1;
  } else if (starts(arg, "mnt=")) {
    std::string_view path = arg.substr(4);
    if (path.empty() || path[0] != '/') return;
    std::string p(path.substr(0, 63));
    // Keeps the parent folder with its slash: "/data/c/" becomes "/data/c" and then "/data/". The
    // path starts with a slash, so rfind finds one.
    if (p.size() > 1 && p.back() == '/') p.pop_back();
    size_t slash = p.rfind('/');
    p.resize(slash + 1);
    copy_sv(chatState().g_mnt_root, sizeof chatState().g_mnt_root, p);
  }
}

}  // namespace

// Accepts a non-empty id of ASCII letters, digits, '-', '.' and '_'. That rules out the semicolon,
// tab and newline that separate fields in the sessions message.
int app_id_ok(const char* text) {
  if (!text || !*text) return 0;
  for (const char* p = text; *p; p++) {
    char c = *p;
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return 0;
  }
  return 1;
}

void set_cwd(Term* t, const char* folder) {
  // An unchanged folder must not mark the label dirty. Only as many bytes as cwd can hold are
  // compared, so a difference beyond them does not count as a change.
  if (!folder || !*folder || strncmp(folder, t->cwd, sizeof t->cwd - 1) == 0) return;
  copy_text(t->cwd, sizeof t->cwd, folder, strlen(folder));
  t->label_dirty = 1;
}

void percent_decode(char* text) {
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  char* out = text;
  // The output is never longer than the input, so out cannot overtake p. The tests on p[1] and
  // p[2] run in order, so a "%" at the end stops at the NUL.
  for (const char* p = text; *p;) {
    // A "%" without two hex digits after it stays as it is.
    if (p[0] == '%' && hex(p[1]) >= 0 && hex(p[2]) >= 0) {
      *out++ = static_cast<char>(hex(p[1]) << 4 | hex(p[2]));
      p += 3;
    } else {
      *out++ = *p++;
    }
  }
  *out = 0;
}

void add_mark(Term* t) {
  // base_line turns the screen row into a line number that does not depend on the row alone.
  int64_t line = t->base_line + t->cy;
  // A prompt drawn again on the same line, or higher up, moves the last mark instead of adding
  // one.
  if (t->nmarks > 0 && t->marks[t->nmarks - 1] >= line) {
    t->marks[t->nmarks - 1] = line;
    return;
  }
  // A second prompt further down is taken as a sign that a command ran in between.
  if (t->nmarks > 0) t->cmd_seen = 1;
  // When the table is full the oldest mark is dropped to make room.
  if (t->nmarks == TERM_MARKS) {
    memmove(t->marks, t->marks + 1, sizeof(int64_t) * (TERM_MARKS - 1));
    t->nmarks--;
  }
  t->marks[t->nmarks++] = line;
}

// Reads colon-separated key=value items in any order, skipping items without '=' and unknown keys.
// A report with an id only updates the table of busy ids; one without an id sets the overall
// state.
void program_status(Term* t, const char* text) {
  std::string_view s = text;
  std::string_view state, id, kind, msg;
  bool has_id = false, has_msg = false;
  int progress = -1;
  while (!s.empty()) {
    size_t colon = s.find(':');
    std::string_view item = s.substr(0, colon);
    s = colon == std::string_view::npos ? std::string_view() : s.substr(colon + 1);
    // Only the first '=' splits the item, so the padding of a base64 msg stays in its value.
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = item.substr(0, eq), val = item.substr(eq + 1);
    if (key == "state") {
      state = val.substr(0, 15);
    } else if (key == "id") {
      id = val.substr(0, 32);
      has_id = true;
    } else if (key == "kind") {
      kind = val.substr(0, 23);
    } else if (key == "progress") {
      progress = atoi(std::string(val).c_str());
    } else if (key == "msg") {
      msg = val;
      has_msg = true;
    }
  }
  int code = state == "idle"                           ? 1
             : state == "working"                      ? 2
             : state == "blocked"                      ? 3
             : state == "done"                         ? 4
             : (state == "error" || state == "failed") ? 5
                                                       : 0;
  if (has_id) {
    int slot = -1;
    for (int i = 0; i < 16 && slot < 0; i++) {
      if (t->ps_on[i] && id == t->ps_ids[i]) slot = i;
    }
    // A new id takes the first free slot; when all 16 are taken it is not tracked.
    for (int i = 0; i < 16 && slot < 0; i++) {
      if (!t->ps_on[i]) slot = i;
    }
    if (slot >= 0) {
      // Only working and blocked hold a slot; any other state releases it. An unknown id that
      // reports done lands on a free slot and leaves it free.
      if (code == 2 || code == 3) {
        copy_sv(t->ps_ids[slot], sizeof t->ps_ids[slot], id);
        t->ps_on[slot] = 1;
      } else {
        t->ps_on[slot] = 0;
        t->ps_ids[slot][0] = 0;
      }
    }
    int busy = 0;
    for (int i = 0; i < 16; i++) busy += t->ps_on[i] ? 1 : 0;
    // This applies only without an id. With one, "clear" has code 0 and releases just that id.
    t->ps_busy = busy;
  } else if (state == "clear") {
    t->ps_state = 0;
    t->ps_msg[0] = 0;
    memset(t->ps_on, 0, sizeof t->ps_on);
    memset(t->ps_ids, 0, sizeof t->ps_ids);
    t->ps_busy = 0;
  } else {
    t->ps_state = code;
    // Stays -1 when the report names no progress.
    t->ps_pct = progress;
    copy_sv(t->ps_kind, sizeof t->ps_kind, kind);
    t->ps_msg[0] = 0;
    if (has_msg) {
      std::string m = b64_loose(msg, false);
      if (m.size() > 1599) m.resize(1599);
      copy_utf16_limited(t->ps_msg, sizeof t->ps_msg, m.data(), m.size(), 199, true);
    }
  }
  t->label_dirty = 1;
}

// Returns 1 once the chat list has been replaced, and 0 when "sessions=" is absent or decoding
// throws, which leaves the old list in place. self must have room for 32 bytes and is changed only
// if "self=" is present.
int app_osc_sessions(const char* text, char* self) {
  std::string_view s = text;
  size_t sp = s.find("sessions=");
  if (sp == std::string_view::npos) return 0;
  size_t selfp = s.find("self=");
  if (selfp != std::string_view::npos) {
    std::string_view v = s.substr(selfp + 5);
    v = v.substr(0, std::min(v.find(';'), size_t{31}));
    std::string id(v);
    if (app_id_ok(id.c_str())) {
      copy_sv(self, 32, id);
    } else {
      self[0] = 0;
    }
  }
  std::string_view data = s.substr(sp + 9);
  data = data.substr(0, data.find(';'));
  std::string list;
  try {
    list = b64_loose(data, true);
  } catch (...) {
    return 0;
  }
  ChatRow rows[64];
  int n = 0;
  std::string_view rest = list;
  // The counter includes rejected lines, so at most 64 rows are stored and the array cannot
  // overflow.
  for (int line = 0; line < 64 && !rest.empty(); line++) {
    size_t nl = rest.find('\n');
    std::string_view l = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    std::string_view f[5];
    // Four tabs split off the id, state, number and time. The title keeps the rest, with any
    // further tabs, which become spaces below.
    for (int k = 0; k < 4; k++) {
      size_t tab = l.find('\t');
      f[k] = l.substr(0, tab);
      l = tab == std::string_view::npos ? std::string_view() : l.substr(tab + 1);
    }
    f[4] = l;
    std::string id(f[0]);
    if (id.empty() || id.size() > 31 || !app_id_ok(id.c_str())) continue;
    ChatRow& r = rows[n++];
    memset(&r, 0, sizeof r);
    copy_sv(r.id, sizeof r.id, id);
    copy_sv(r.state, sizeof r.state, f[1].substr(0, 15));
    r.number = atoi(std::string(f[2]).c_str());
    r.time = atoll(std::string(f[3]).c_str());
    std::string title(cut_utf8(f[4], 119));
    for (char& c : title) {
      if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    }
    copy_sv(r.title, sizeof r.title, title);
  }
  // Newest first; chats with equal times keep the order they were sent in.
  std::stable_sort(rows, rows + n, [](const ChatRow& a, const ChatRow& b) { return a.time > b.time; });
  std::copy(rows, rows + n, chatState().g_chats);
  chatState().g_nchats = n;
  // A shorter list could leave the scroll offset past its end.
  if (chatState().g_chat_offset >= n) chatState().g_chat_offset = 0;
  return 1;
}

void osc_dispatch(Term* t) {
  if (!t->osc || t->osc_len == 0) return;
  // There is room for this NUL because grow() reserves one byte beyond the length.
  t->osc[t->osc_len] = 0;
  const char* s = t->osc;
  if (*s < '0' || *s > '9') return;
  int num = 0;
  while (*s >= '0' && *s <= '9') {
    // Once num reaches 100000 more digits are skipped, so it stays below 1000000 and cannot
    // overflow.
    if (num < 100000) num = num * 10 + (*s - '0');
    s++;
  }
  if (*s == ';') s++;
  std::string_view arg(s, t->osc + t->osc_len - s);
  // The argument is used as a C string by some handlers: stop at an embedded NUL.
  arg = arg.substr(0, strlen(s));
  switch (num) {
    case 0:
    case 2: set_title(t, arg); break;
    case 7: osc_folder(t, arg); break;
    case 8: set_link(t, arg); break;
    case 9: osc_nine(t, arg); break;
    case 10:
    case 11: colour_answer(t, num, arg); break;
    case 52: clipboard(t, arg); break;
    case 99:
      if (arg.find(';') != std::string_view::npos) t->bell = 1;
      break;
    case 133:
      // Marks are line numbers of the main screen, so prompts on the alternate screen are not
      // recorded.
      if (!arg.empty() && arg[0] == 'A' && !t->alt) add_mark(t);
      break;
    case 777:
      if (starts(arg, "notify;")) t->bell = 1;
      break;
    case 7501:
      if (arg == "?") {
        term_reply(t, "\033]7501;?\033\\");
      } else {
        program_status(t, std::string(arg).c_str());
      }
      break;
    case 7700: shell_integration(t, arg); break;
    case 7710:
      if (arg == "?") {
        char buf[96];
        snprintf(buf, sizeof buf, "\033]7710;v=1;caps=gfx,status,sessions;cell=%d:%d\033\\",
                 engineState().g_term_look.cell_w, engineState().g_term_look.cell_h);
        term_reply(t, buf);
      } else if (app_osc_sessions(std::string(arg).c_str(), t->self_id)) {
        t->label_dirty = 1;
        t->app_channel = 1;
      }
      break;
    default: break;
  }
}
