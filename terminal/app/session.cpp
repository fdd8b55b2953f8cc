#include "termapp/session.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <filesystem>
#include <span>
#include <thread>

#include "base/files.h"
#include "plat/fs.h"
#include "plat/net.h"
#include "plat/proc.h"
#include "render/grid.h"
#include "render/panel.h"
#include "render/present.h"
#include "render/views.h"
#include "termapp/browser_tabs.h"
#include "termapp/config.h"
#include "termapp/pipe.h"
#include "termapp/start.h"
#include "termapp/music_window.h"
#include "termapp/tab.h"
#include "termapp/tasks.h"
#include "termapp/window_link.h"
#include "ui/panel_actions.h"
#include "ui/grid_actions.h"

namespace {

uint32_t s_saved_sig = 0;
std::string s_saved_ui;
bool s_sig_valid = false;

// The ui line as a reason to save: a playing track's position moves every second, and saving the
// whole session for it would write the files every tick while music plays. The position is
// written with whatever else is saved, and at the window's close.
std::string ui_change_key() {
  std::string line = ui_line();
  if (size_t at = line.find(" position="); at != std::string::npos) {
    size_t end = line.find(' ', at + 1);
    line.erase(at, end == std::string::npos ? std::string::npos : end - at);
  }
  return line;
}

void copy_cut(char* dst, size_t cap, std::string_view src) {
  size_t n = std::min(src.size(), cap - 1);
  memcpy(dst, src.data(), n);
  dst[n] = 0;
}

bool only(std::string_view s, const char* extra) {
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || strchr(extra, c))) return false;
  return true;
}

bool id_ok(std::string_view id) { return !id.empty() && id.size() <= 64 && only(id, "-"); }

bool starts(const char* s, const char* p) { return strncmp(s, p, strlen(p)) == 0; }

uint32_t tab_signature() {
  uint32_t h = uint32_t(tabReg().g_active) ^ 0x811C9DC5u;
  // A tab scrolled back is saved with its view: the scroll counts as a change.
  for (int i = 0; i < tabReg().g_ntabs; i++) {
    const Tab* t = tabReg().g_tabs[i];
    h = (h ^ t->id ^ (uint32_t(t->help) << 24)) * 16777619u;
    h = (h ^ uint32_t(t->term.view)) * 16777619u;
  }
  return h;
}

bool saved_tab(const Tab* t) {
  if (t->spare) return false;
  if (t->kind == KIND_BROWSER) return true;
  if (t->help == HELP_NONE || t->help == HELP_LOST) return true;
  return t->exited && t->term.claude_id[0];
}

bool is_chat(const Tab* t) { return t->piped || starts(t->spec, "vxm:"); }

const char* kind_word(const Tab* t) {
  if (strcmp(t->spec, "files:") == 0) return "files";
  if (is_chat(t)) return "vxm";
  return t->kind == KIND_POWERSHELL ? "powershell" : t->kind == KIND_CMD ? "cmd" : "wsl";
}

std::string one_line(std::string_view v) {
  std::string s(v);
  for (char& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  return s;
}

bool file_name_ok(std::string_view n) {
  return !n.empty() && n.find('/') == std::string::npos && n.find('\\') == std::string::npos &&
         n.find("..") == std::string::npos;
}

// A session file's name: NAME.txt, 5 to 67 characters, no "-tab" (screens) and not the older
// "tab%d" screens.
bool session_file_name(const std::string& f) {
  if (f.size() < 5 || f.size() > 67 || f.compare(f.size() - 4, 4, ".txt") != 0) return false;
  if (f.find("-tab") != std::string::npos) return false;
  if (f.size() > 3 && f.compare(0, 3, "tab") == 0 && f[3] >= '0' && f[3] <= '9') return false;
  return true;
}

std::string lock_path(const std::string& name) { return session_folder() + "/" + name + ".lock"; }

std::string read_session_file(const std::string& name) {
  auto r = base::readRegularFile(session_folder() + "/" + name + ".txt", 16u << 20);
  return r ? *r : std::string();
}

}  // namespace

std::string session_folder() {
  return (cfgState().g_cfg_dir.empty() ? config_dir() : cfgState().g_cfg_dir) + "/session";
}

std::vector<std::string> session_list() {
  struct Entry {
    std::string name;
    std::filesystem::file_time_type when;
  };
  std::vector<Entry> found;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(session_folder(), ec);
       !ec && it != std::filesystem::directory_iterator() && found.size() < 16; it.increment(ec)) {
    std::string f = it->path().filename().string();
    if (!session_file_name(f) || !it->is_regular_file()) continue;
    std::error_code tec;
    found.push_back({f.substr(0, f.size() - 4), it->last_write_time(tec)});
  }
  std::sort(found.begin(), found.end(), [](const Entry& a, const Entry& b) { return a.when > b.when; });
  std::vector<std::string> out;
  for (auto& e : found) out.push_back(e.name);
  return out;
}

plat::Fd session_lock_take(const std::string& name) {
  (void)plat::makeFolders(session_folder(), 0700);
  const std::string path = lock_path(name);
  for (int attempt = 0; attempt < 5; attempt++) {
    auto fd = plat::openFd(path, plat::oflags::readWrite | plat::oflags::create | plat::oflags::noFollow, 0600);
    if (!fd) return {};
    if (plat::lockFirstByte(fd->get(), false)) return {};
    // The holder unlinks its lock file as it ends: a lock on a file that is gone meanwhile is
    // none, and the path is opened again.
    if (plat::fdIsPath(fd->get(), path)) return std::move(*fd);
  }
  return {};
}

bool session_take(const std::string& name) {
  if (!name.empty()) {
    // Only names a window could have made: never a path.
    if (name.size() > 63 || name[0] == '.' || !only(name, "._-")) return false;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(session_folder() + "/" + name + ".txt", ec)) return false;
    plat::Fd l = session_lock_take(name);
    if (!l.valid()) return false;
    sessState().g_session_id = name;
    sessState().g_session_lock = std::move(l);
    return true;
  }
  for (const std::string& n : session_list()) {
    plat::Fd l = session_lock_take(n);
    if (!l.valid()) continue;
    sessState().g_session_id = n;
    sessState().g_session_lock = std::move(l);
    return true;
  }
  return true;
}

void session_lock_drop(const std::string& name, plat::Fd& lock) {
  if (!lock.valid()) return;
  (void)plat::removeFile(lock_path(name));
  lock.reset();
}

void session_release() { session_lock_drop(sessState().g_session_id, sessState().g_session_lock); }

void session_mark_dirty() { chatState().g_session_dirty = 1; }

namespace {

// What one save writes, gathered on the UI thread from the tabs as they are; the saver writes
// it on a thread of its own, so the disk's speed (every file is synced) never holds a frame.
struct SaveJob {
  std::string dir;
  std::vector<std::pair<std::string, std::string>> screens;  ///< file name in dir, its text
  std::string file;                                          ///< the record's path
  std::string record;
  std::vector<std::string> stale;  ///< screen files of tabs no longer saved
};

struct Saver {
  std::mutex mu;
  std::condition_variable idle;
  std::optional<SaveJob> pending;  // gathered, not yet taken by the saver
  bool running = false;
};

Saver& saver() {
  static Saver s;
  return s;
}

// A later save's files win; a screen the earlier one would have written stays unless the later
// one writes it again or drops it, since the later one counts it as written.
void merge_job(SaveJob& into, SaveJob&& later) {
  for (auto& [name, text] : into.screens) {
    bool replaced =
        std::any_of(later.screens.begin(), later.screens.end(), [&](const auto& s) { return s.first == name; });
    bool gone = std::find(later.stale.begin(), later.stale.end(), name) != later.stale.end();
    if (!replaced && !gone) later.screens.emplace_back(std::move(name), std::move(text));
  }
  into = std::move(later);
}

// Set by the saver when a file could not be written; the next tick saves everything again.
std::atomic<bool> s_save_failed{false};

bool write_job(const SaveJob& job) {
  bool ok = true;
  for (const auto& [name, text] : job.screens)
    if (base::writeFileAtomic(job.dir + "/" + name, text, 0600)) ok = false;
  const std::string part = job.file + ".new";
  bool written = false;
  if (auto fd = plat::openFd(part, plat::oflags::write | plat::oflags::create | plat::oflags::truncate, 0600)) {
    written = plat::writeAll(fd->get(), job.record).n >= 0 && !plat::syncFd(fd->get());
    fd->reset();
    written = written && !plat::renamePath(part, job.file);
  }
  if (!written) {
    (void)plat::removeFile(part);
    return false;
  }
  for (const std::string& name : job.stale) (void)plat::removeFile(job.dir + "/" + name);
  return ok;
}

void saver_run() {
  Saver& s = saver();
  for (;;) {
    SaveJob job;
    {
      std::lock_guard lk(s.mu);
      if (!s.pending) {
        s.running = false;
        s.idle.notify_all();
        return;
      }
      job = std::move(*s.pending);
      s.pending.reset();
    }
    if (!write_job(job)) s_save_failed = true;
  }
}

// Hands the job to the saver, starting it when none runs; once the program's tasks have
// stopped the job is written here.
void save_later(SaveJob job) {
  Saver& s = saver();
  {
    std::lock_guard lk(s.mu);
    if (s.pending) merge_job(*s.pending, std::move(job));
    else s.pending = std::move(job);
    if (s.running) return;
    s.running = true;
  }
  if (app_task([](const base::Context&) { saver_run(); })) return;
  saver_run();
}

}  // namespace

void session_save_wait() {
  Saver& s = saver();
  std::unique_lock lk(s.mu);
  s.idle.wait(lk, [&] { return !s.running; });
}

int session_save() {
  if (sessState().g_session_off || tabReg().g_ntabs == 0) return 1;
  const std::string dir = session_folder();
  if (!sessState().g_session_lock.valid()) {
    if (sessState().g_session_id.empty()) {
      char name[32];
      snprintf(name, sizeof name, "w%08lx%08lx", (unsigned long)plat::currentPid(), (unsigned long)now_ms());
      sessState().g_session_id = name;
    }
    sessState().g_session_lock = session_lock_take(sessState().g_session_id);
    if (!sessState().g_session_lock.valid()) return 0;
  }
  const uint64_t t0 = term::qpc_now();
  SaveJob job;
  job.dir = dir;
  std::string& out = job.record;
  out = "# vexmoor: the tabs open in this window, restored on the next start\n";
  char line[256];
  snprintf(line, sizeof line, "active=%d\n", tabReg().g_active);
  out += line;
  out += "ui=" + ui_line() + "\n";
  if (sessState().g_placement_now) {
    Placement p = sessState().g_placement_now();
    if (p.valid) {
      snprintf(line, sizeof line, "placement=%u %ld %ld %ld %ld\n", p.show, p.left, p.top, p.right, p.bottom);
      out += line;
    }
  }
  int screens = 0;
  for (int i = 0; i < tabReg().g_ntabs; i++) {
    Tab* t = tabReg().g_tabs[i];
    if (!saved_tab(t)) continue;
    if (t->kind == KIND_BROWSER) {
      // A page is its address and how it shows: it loads again, nothing of its screen is kept.
      out += "\n[tab]\nkind=www\ndir=" + one_line(t->browser_url) + "\n";
      out += std::string("native=") + (t->native_view ? "1" : "0") + "\n";
      continue;
    }
    char text[128];
    const int screen = screens++;
    snprintf(text, sizeof text, "%s-tab%d.txt", sessState().g_session_id.c_str(), screen);
    // A screen saved under the same number with no output since is written again only when
    // its file is gone: a busy window with many quiet tabs writes the busy ones. A screen that
    // cannot be written leaves the tab without it; the saver then has everything saved again.
    std::error_code ec;
    if (t->saved_screen != screen || t->saved_gen != t->output_gen || !std::filesystem::exists(dir + "/" + text, ec)) {
      StrBuf dump{};
      term_dump(&t->term, &dump);
      job.screens.emplace_back(text, std::string(dump.data ? dump.data : "", dump.len));
      sb_free(&dump);
      t->saved_screen = screen;
      t->saved_gen = t->output_gen;
    }
    const bool chat = is_chat(t);
    const char* id = t->term.claude_id;
    std::string cmd;
    if (chat) {
      if (only(t->term.self_id, "._-")) cmd = t->term.self_id;
    } else if (!id[0]) {
      cmd = t->term.last_cmd;
    }
    out += "\n[tab]\n";
    out += "view=" + std::to_string(t->term.view) + "\n";
    out += std::string("kind=") + kind_word(t) + "\n";
    out += "dir=" + one_line(t->term.cwd[0] ? t->term.cwd : t->folder) + "\n";
    out += "claude=" + one_line(id) + "\n";
    out += "claude_args=" + one_line(id[0] ? t->term.claude_args : "") + "\n";
    out += std::string("claude_trust=") + (id[0] && t->term.claude_args_ok ? "1" : "0") + "\n";
    out += "cmd=" + one_line(cmd) + "\n";
    out += std::string("text=") + text + "\n";
    if (t->ensure_name[0]) {
      out += std::string("tag=") + t->ensure_name + "\n";
      out += "tag_cmd=" + one_line(t->ensure_cmd) + "\n";
    }
  }
  job.file = dir + "/" + sessState().g_session_id + ".txt";
  for (int n = screens; n < 64; n++) {
    snprintf(line, sizeof line, "%s-tab%d.txt", sessState().g_session_id.c_str(), n);
    job.stale.emplace_back(line);
  }
  save_later(std::move(job));
  s_saved_sig = tab_signature();
  s_saved_ui = ui_change_key();
  s_sig_valid = true;
  // The time the window's thread spent; the saver's writing is not in it.
  char note[96];
  snprintf(note, sizeof note, "session save: %d tabs, %d screens, %.1f ms", tabReg().g_ntabs, screens,
           term::qpc_ms(t0, term::qpc_now()));
  trace(note);
  return 1;
}

void session_tick() {
  if (sessState().g_session_off || tabReg().g_ntabs == 0) return;
  if (s_save_failed.exchange(false)) {
    // Which file failed is the saver's to know: every screen is written again.
    for (int i = 0; i < tabReg().g_ntabs; i++) tabReg().g_tabs[i]->saved_screen = -1;
    chatState().g_session_dirty = 1;
  }
  // The grid, keep-awake and music switched count as a change too.
  if (!chatState().g_session_dirty && s_sig_valid && s_saved_sig == tab_signature() && s_saved_ui == ui_change_key())
    return;
  chatState().g_session_dirty = 0;
  if (!session_save()) chatState().g_session_dirty = 1;
}

void session_preset(Tab* t, const char* claude, const char* args, int trust) {
  copy_cut(t->term.claude_id, sizeof t->term.claude_id, claude);
  copy_cut(t->term.claude_start, sizeof t->term.claude_start, strcmp(claude, "?") == 0 ? "" : claude);
  copy_cut(t->term.claude_args, sizeof t->term.claude_args, args);
  t->term.claude_args_ok = trust;
}

Tab* session_add_tab(const char* kind, const char* dir, const char* claude, const char* claude_args, int claude_trust,
                     const char* cmd, const char* text, int view, const char* tag, const char* tag_cmd) {
  if (tabReg().g_ntabs >= kMaxTabs || !dir[0]) return nullptr;
  const char* folder = dir_exists(dir) ? dir : nullptr;
  Tab* t = nullptr;
  if (strcmp(kind, "www") == 0) {
    t = browser_tab_restore(dir, view);
    if (t) tabReg().g_tabs[tabReg().g_ntabs++] = t;
    return t;
  } else if (strcmp(kind, "files") == 0) {
    t = files_tab_new(folder);
  } else if (strcmp(kind, "vxm") == 0) {
    std::string spec = "vxm:";
    if (cmd[0] && only(cmd, "._-")) spec += std::string("--resume ") + cmd;
    t = tab_create_ex(folder, 0, KIND_SHELL, spec.substr(0, 599).c_str(), nullptr, nullptr, 0);
  } else {
    std::string args = claude_args_ok(claude_args) ? claude_args : "";
    std::string start = session_resume_cmd(claude, args.c_str(), claude_trust);
    if (start.empty() && tag[0] && tag_cmd[0]) start = tag_cmd;
    std::string screen;
    if (file_name_ok(text)) {
      auto r = base::readRegularFile(session_folder() + "/" + text, 16u << 20);
      if (r) screen = *r;
    }
    int k = strcmp(kind, "powershell") == 0 ? KIND_POWERSHELL : strcmp(kind, "cmd") == 0 ? KIND_CMD : KIND_SHELL;
    t = tab_create_ex(folder, 0, k, start.substr(0, 599).c_str(), start.empty() ? cmd : nullptr, screen.data(),
                      screen.size());
    if (t && !start.empty() && claude[0]) session_preset(t, claude, args.c_str(), claude_trust);
  }
  if (!t) return nullptr;
  if (tag[0]) {
    copy_cut(t->ensure_name, sizeof t->ensure_name, tag);
    copy_cut(t->ensure_cmd, sizeof t->ensure_cmd, tag_cmd);
  }
  int hist = t->term.hist_count;
  t->term.view = view > 0 ? std::min(view, hist) : 0;
  tabReg().g_tabs[tabReg().g_ntabs++] = t;
  return t;
}

int session_restore() {
  if (sessState().g_session_off || !sessState().g_session_lock.valid()) return 0;
  std::string data = read_session_file(sessState().g_session_id);
  if (data.empty()) return 0;
  struct Rec {
    bool open = false;
    std::string kind, dir, claude, claude_args, cmd, text, tag, tag_cmd;
    int trust = 0, view = 0;
  } r;
  int active = 0, made = 0;
  auto flush = [&] {
    if (!r.open) return;
    if (session_add_tab(r.kind.c_str(), r.dir.c_str(), r.claude.c_str(), r.claude_args.c_str(), r.trust, r.cmd.c_str(),
                        r.text.c_str(), r.view, r.tag.c_str(), r.tag_cmd.c_str()))
      made++;
    r = Rec{};
  };
  size_t pos = 0;
  while (pos < data.size()) {
    size_t nl = data.find('\n', pos);
    if (nl == std::string::npos) nl = data.size();
    std::string l = data.substr(pos, nl - pos);
    pos = nl + 1;
    if (size_t cr = l.find('\r'); cr != std::string::npos) l.resize(cr);
    if (l == "[tab]") {
      flush();
      r.open = true;
      continue;
    }
    if (l.empty() || l[0] == '#') continue;
    size_t eq = l.find('=');
    if (eq == std::string::npos) continue;
    std::string k = l.substr(0, eq), v = l.substr(eq + 1);
    auto cut = [&v](size_t n) { return v.substr(0, n); };
    if (k == "active") active = atoi(v.c_str());
    else if (k == "kind") r.kind = cut(15);
    else if (k == "dir") r.dir = cut(4095);
    else if (k == "claude") r.claude = cut(71);
    else if (k == "claude_args") r.claude_args = cut(399);
    else if (k == "claude_trust") r.trust = v == "1";
    else if (k == "cmd") r.cmd = cut(399);
    else if (k == "view" || k == "native") r.view = atoi(v.c_str());
    else if (k == "text") r.text = cut(95);
    else if (k == "tag") r.tag = cut(31);
    else if (k == "tag_cmd") r.tag_cmd = cut(399);
    else if (k == "ui") ui_restore(v);
  }
  flush();
  if (made == 0) return 0;
  activate(active > 0 && active < tabReg().g_ntabs ? active : 0);
  ui_apply();
  return made;
}

std::string ui_line() {
  if (const MusicWindow* m = music_window()) {
    char head[64];
    snprintf(head, sizeof head, "grid=%d caf=%d music=%d ", term::panelState().g_pane_grid ? 1 : 0,
             term::viewsState().g_caf_on ? 1 : 0, term::panelState().g_music_enabled ? 1 : 0);
    return head + m->ui_tail();
  }
  // Without the window's music pane a restored track is kept as it came.
  const UiSaved& u = sessState().g_ui_saved;
  const bool track = u.valid && !u.audio.empty();
  char line[128];
  snprintf(line, sizeof line,
           "grid=%d caf=%d music=%d visible=%d playing=%d position=%.0f audio=", term::panelState().g_pane_grid ? 1 : 0,
           term::viewsState().g_caf_on ? 1 : 0, term::panelState().g_music_enabled ? 1 : 0, track ? u.visible : 0,
           track ? u.playing : 0, track ? u.position : 0.0);
  return line + (track ? u.audio : std::string());
}

void ui_restore(std::string_view text) {
  UiSaved& u = sessState().g_ui_saved;
  u = UiSaved{};
  const std::string s(text);
  if (sscanf(s.c_str(), "grid=%d caf=%d music=%d visible=%d playing=%d position=%lf", &u.grid, &u.caf, &u.music,
             &u.visible, &u.playing, &u.position) != 6) {
    u = UiSaved{};
    return;
  }
  u.valid = true;
  const size_t at = s.find(" audio=");
  if (at != std::string::npos && s.size() - (at + 7) <= 511) u.audio = s.substr(at + 7);
}

void ui_apply() {
  UiSaved& u = sessState().g_ui_saved;
  if (!u.valid) return;
  if (u.grid && !term::panelState().g_pane_grid) term::grid_toggle();
  if (u.caf && !term::viewsState().g_caf_on) term::caf_toggle();
  if (MusicWindow* m = music_window()) {
    m->restore(u.music != 0, u.visible != 0, panes::MusicSaved{u.playing, u.position, u.audio});
    u = UiSaved{};
  } else if (u.music) {
    term::panelState().g_music_enabled = 1;
    term::tab_layout();
  }
  if (u.audio.empty()) u = UiSaved{};
  windowLink().repaint();
}

Placement session_placement() {
  Placement p;
  if (sessState().g_session_off || !sessState().g_session_lock.valid()) return p;
  std::string data = read_session_file(sessState().g_session_id);
  size_t at = data.find("\nplacement=");
  if (at == std::string::npos) return p;
  unsigned show = 0;
  long l = 0, t = 0, r = 0, b = 0;
  if (sscanf(data.c_str() + at + 11, "%u %ld %ld %ld %ld", &show, &l, &t, &r, &b) != 5 || l >= r || t >= b) return p;
  p = {true, show, l, t, r, b};
  return p;
}

void session_open_others(bool no_activate) {
  if (sessState().g_session_off) return;
  int started = 0;
  for (const std::string& n : session_list()) {
    if (n == sessState().g_session_id) continue;
    plat::Fd l = session_lock_take(n);
    if (!l.valid()) continue;
    // Released at once: the new process takes it itself.
    session_lock_drop(n, l);
    std::vector<std::string> args = {"--session", n};
    if (no_activate) args.push_back("--no-activate");
    (void)start_detached(args, "");
    if (++started >= 8) break;
  }
}

int ensure_tab(const char* name, const char* command, int from_pipe) {
  size_t nl = strlen(name), cl = strlen(command);
  if (nl < 1 || nl > 31 || !only(name, "_.-") || cl < 1 || cl > 399) return 0;
  for (int i = 0; i < tabReg().g_ntabs; i++)
    if (strcmp(tabReg().g_tabs[i]->ensure_name, name) == 0) return 1;
  const std::string want = std::string("\ntag=") + name + "\n";
  for (const std::string& n : session_list()) {
    if (n == sessState().g_session_id) continue;
    if (from_pipe) {
      // Only a session a window holds counts: a free one is not open anywhere now.
      plat::Fd l = session_lock_take(n);
      if (l.valid()) {
        session_lock_drop(n, l);
        continue;
      }
    }
    std::string data = "\n" + read_session_file(n);
    if (!data.empty() && data.back() != '\n') data += '\n';
    if (data.find(want) != std::string::npos) return 1;
  }
  if (tabReg().g_ntabs >= kMaxTabs) return 0;
  Tab* t = tab_create_ex(dir_exists(launchCfg().g_start_dir) ? launchCfg().g_start_dir : nullptr, 0, -1, command,
                         nullptr, nullptr, 0);
  if (!t) return 0;
  copy_cut(t->ensure_name, sizeof t->ensure_name, name);
  copy_cut(t->ensure_cmd, sizeof t->ensure_cmd, command);
  tabReg().g_tabs[tabReg().g_ntabs++] = t;
  if (tabReg().g_ntabs == 1) activate(0);
  session_mark_dirty();
  windowLink().repaint();
  return 1;
}

bool claude_args_ok(const char* args) { return only(args, " -_./:=,@%+\\"); }

std::string session_args_filter(const char* args) {
  static const char* const keep[] = {"--model",
                                     "--fallback-model",
                                     "--effort",
                                     "--name",
                                     "-n",
                                     "--verbose",
                                     "--debug",
                                     "-d",
                                     "--disallowedTools",
                                     "--disallowed-tools",
                                     "--max-budget-usd",
                                     "--autocompact",
                                     "--prompt-suggestions",
                                     "--ide",
                                     "--strict-mcp-config"};
  std::vector<std::string> words;
  std::string w;
  for (const char* p = args; *p; p++) {
    if (*p == ' ' && !(p > args && p[-1] == '\\')) {
      if (!w.empty()) words.push_back(w);
      w.clear();
    } else {
      w += *p;
    }
  }
  if (!w.empty()) words.push_back(w);
  std::string out;
  bool prev_kept = false;
  for (const std::string& word : words) {
    bool kept = false;
    if (word[0] == '-') {
      for (const char* k : keep) {
        size_t n = strlen(k);
        if (word == k || (word.size() > n && word.compare(0, n, k) == 0 && word[n] == '=')) kept = true;
      }
    } else {
      kept = prev_kept;
    }
    prev_kept = kept;
    if (kept && out.size() + word.size() + 1 < 400) out += word + " ";
  }
  return out;
}

std::string session_resume_cmd(const char* id, const char* args, int trusted) {
  std::string kept;
  if (claude_args_ok(args)) {
    if (trusted) {
      kept = std::string(args).substr(0, 399);
      if (!kept.empty() && kept.back() != ' ') kept += ' ';
    } else {
      kept = session_args_filter(args);
    }
  }
  if (!id[0]) return {};
  if (strcmp(id, "?") == 0) return "claude " + kept + "--resume";
  if (!id_ok(id)) return {};
  return "claude " + kept + "--resume " + id;
}

namespace {

std::atomic<bool> s_resync_busy{false};

bool resync_candidate(const Tab* t) {
  return t->kind == KIND_SHELL && !t->piped && t->has_pty && !t->exited && !t->spare && id_ok(t->term.claude_id);
}

std::string env_value(const char* name) {
  const size_t n = strlen(name);
  for (const std::string& e : launchCfg().g_child_env)
    if (e.size() > n && e.compare(0, n, name) == 0 && e[n] == '=') return e.substr(n + 1);
  return plat::getEnv(name);
}

// Runs the script's ids mode: its output, or nothing when it ran over 15 s.
bool run_ids(const base::Context& ctx, const std::string& rc, std::string& out) {
  plat::Pipe p;
  if (plat::makePipe(p)) return false;
  plat::SpawnOptions o;
  o.program = "bash";
  o.args = {rc, "--claude-ids"};
  if (!launchCfg().g_child_env.empty()) o.env = launchCfg().g_child_env;
  o.stdoutFd = p.write.get();
  o.nullStdio = true;
  plat::Process child;
  if (plat::startChild(o, child)) return false;
  p.write.reset();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  bool whole = false;
  char buf[16384];
  while (std::chrono::steady_clock::now() < end && out.size() <= (1u << 20)) {
    const int fds[2] = {p.read.get(), ctx.fd()};
    int left =
        int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    int r = plat::pollReadable(fds, std::max(left, 1));
    if (r == -2) continue;
    if (r != 0) break;
    const int fd = fds[0];
    plat::IoResult n = plat::readSome(fd, buf);
    if (n.n <= 0) {
      whole = true;
      break;
    }
    out.append(buf, static_cast<size_t>(n.n));
  }
  // More than 1 MiB is cut there; a script that hangs, or runs on when the window goes, is ended
  // and its output dropped.
  if (!whole && out.size() <= (1u << 20)) out.clear();
  if (!whole) plat::killPid(child.pid, 9);
  (void)plat::waitProcess(child);
  return !out.empty();
}

}  // namespace

uint32_t claude_resync_signature() {
  uint32_t sum = 0;
  for (int i = 0; i < tabReg().g_ntabs; i++)
    sum += uint32_t(tabReg().g_tabs[i]->term.claude_seq) + tabReg().g_tabs[i]->id * 7919u;
  return sum;
}

void claude_resync_start(bool (*post)(uint32_t signature, std::string* output)) {
  if (s_resync_busy || launchCfg().g_no_bash) return;
  bool any = false;
  for (int i = 0; i < tabReg().g_ntabs && !any; i++) any = resync_candidate(tabReg().g_tabs[i]);
  const std::string rc = env_value("VEXMOOR_TERM_RC");
  if (!any || rc.empty()) return;
  const uint32_t sig = claude_resync_signature();
  s_resync_busy = true;
  const bool started = app_task([rc, sig, post](const base::Context& ctx) {
    auto out = std::make_unique<std::string>();
    if (!run_ids(ctx, rc, *out) || ctx.done()) {
      s_resync_busy = false;
      return;
    }
    std::string* raw = out.release();
    if (!post(sig, raw)) {
      delete raw;
      s_resync_busy = false;
    }
  });
  if (!started) s_resync_busy = false;
}

void claude_resync_done(uint32_t signature, const std::string& output) {
  s_resync_busy = false;
  if (signature != claude_resync_signature()) return;
  Tab* shells[kMaxTabs];
  int n = 0;
  for (int i = 0; i < tabReg().g_ntabs; i++)
    if (tabReg().g_tabs[i]->kind == KIND_SHELL && !tabReg().g_tabs[i]->piped) shells[n++] = tabReg().g_tabs[i];
  if (claude_resync(shells, n, output) > 0) session_mark_dirty();
}

int claude_resync(Tab** tabs, int count, const std::string& output) {
  struct Line {
    std::string with, on;
  };
  std::vector<Line> lines;
  size_t pos = 0;
  while (pos < output.size()) {
    size_t nl = output.find('\n', pos);
    if (nl == std::string::npos) nl = output.size();
    std::string l = output.substr(pos, nl - pos);
    pos = nl + 1;
    size_t blank = l.find(' ');
    std::string with = l.substr(0, std::min<size_t>(blank, 71));
    std::string on = blank == std::string::npos ? "" : l.substr(blank + 1);
    if (size_t end = on.find_first_of(" \r"); end != std::string::npos) on.resize(end);
    if (!id_ok(on)) continue;
    lines.push_back({with, on});
  }
  int changed = 0;
  for (int i = 0; i < count; i++) {
    Term& t = tabs[i]->term;
    if (!id_ok(t.claude_id)) continue;
    bool current = false;
    const Line* candidate = nullptr;
    int candidates = 0;
    for (const Line& l : lines) {
      if (l.on == t.claude_id) {
        current = true;
        break;
      }
      if (l.with == t.claude_id || (t.claude_start[0] && l.with == t.claude_start)) {
        candidate = &l;
        candidates++;
      }
    }
    if (current || candidates != 1) continue;
    bool taken = false;
    for (int k = 0; k < count; k++)
      if (k != i && candidate->on == tabs[k]->term.claude_id) taken = true;
    if (taken) continue;
    copy_cut(t.claude_id, sizeof t.claude_id, candidate->on);
    if (!t.claude_start[0] && candidate->with.size() < 40)
      copy_cut(t.claude_start, sizeof t.claude_start, candidate->with);
    changed++;
  }
  return changed;
}
