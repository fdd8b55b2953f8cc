// The configuration, the state file, the lock, versions and the small state operations.
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "plat/fs.h"
#include "plat/net.h"
#include "plat/nofollow.h"
#include "plat/proc.h"
#include "update/vu.h"
#include "vu_private.h"

namespace {

// The folders a person's copy never lives in: the system's own, which a package manager
// owns and only root may change.
bool system_place(const std::string& path) {
  // The entries are whole folder names without a trailing slash; the boundary test below relies on
  // that.
  static const char* const kPlaces[] = {"/usr", "/bin", "/sbin", "/lib", "/lib64", "/opt", "/snap"};
  for (const char* p : kPlaces) {
    size_t n = strlen(p);
    // The match must end at a folder boundary. With "/opt", n is 4: "/opt/v" passes because
    // path[4] is '/', while "/options" does not.
    if (path.compare(0, n, p) == 0 && (path.size() == n || path[n] == '/')) return true;
  }
  return false;
}

// The folder is this user's own, a real folder, and no one else may write in it.
bool folder_ours(const std::string& dir) {
  plat::FileInfo fi;
  if (plat::statPath(dir, false, fi) || fi.type != plat::FileType::directory) return false;
  // Mask 022 covers the write bits of group and others, so 0755 is accepted and 0775 refused.
  return fi.uid == static_cast<uint32_t>(plat::ownUid()) && (fi.mode & 022) == 0;
}

}  // namespace

std::string vu_path(const vu_config& c, std::string_view name) { return c.dir + "/" + std::string(name); }

// The text ends at the first NUL or after `cap` bytes. Unless a NUL comes sooner, the caller must
// own marker_len + cap bytes of `blob`, since nothing here knows its real size.
std::string vu_marker_text(const volatile char* blob, size_t marker_len, size_t cap) {
  std::string out;
  for (size_t i = 0; i < cap; i++) {
    char ch = blob[marker_len + i];
    if (!ch) break;
    out += ch;
  }
  return out;
}

// Returns a copy made under run_mu, so a reader sees one consistent set of facts while another
// thread may be changing them.
vu_config::run_facts vu_progress_get(const vu_config& c) {
  std::lock_guard<std::mutex> g(c.run_mu);
  return c.run;
}

// Sets `off` to the reason before each group of checks, so an early return leaves the right word
// behind: "source", then "feed", then "dir". Only the last two lines clear it and enable the
// updater.
void vu_configure(vu_config& c, const vu_setup& s) {
  c.configured = true;
  c.enabled = false;
  c.product = vu_cut(s.product, 15);
  c.version = vu_cut(s.version, 47);
  c.target = vu_cut(s.target, 1023);
  c.idle_s = s.idle_s;
  c.check_s = s.check_s;
  c.off = "source";
  c.pub.clear();
  if (s.key_hex.size() != 64) return;
  std::string key;
  for (size_t i = 0; i < 64; i += 2) {
    int v = 0;
    for (size_t k = i; k < i + 2; k++) {
      char ch = s.key_hex[k];
      // Only lower-case hex digits count; anything else becomes -1 and ends the configuration with
      // "source". The pair "1f" yields 1 * 16 + 15 = 31.
      int d = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : -1;
      if (d < 0) return;
      v = v * 16 + d;
    }
    key += static_cast<char>(v);
  }
  if (key == std::string(32, '\0')) return;
  c.pub = key;

  c.off = "feed";
  // The default name uses the product already cut to 15 bytes, as the default folder below does,
  // so both agree.
  c.feed = vu_cut(s.feed.empty() ? std::string(kVuDownloadBase) + "update-" + c.product + ".txt" : s.feed, 1023);
  if (!vu_url_allowed(c.feed) || c.target.empty()) return;

  c.off = "dir";
  c.dir = vu_cut(s.dir.empty() ? vu_parent(c.target) + "/update-" + c.product : s.dir, 1023);
  if (c.dir.empty() || c.dir[0] != '/') return;
  // This must precede makeFolders, or a folder would be created in a system place before the
  // refusal. The program's folder is tested too, because an install replaces files there.
  if (system_place(vu_parent(c.target)) || system_place(c.dir)) return;
  if (plat::makeFolders(c.dir, 0700)) return;
  if (!folder_ours(c.dir)) return;
  // Opening the lock file here proves that it can be created and written before updates are
  // enabled. No lock is taken; vu_lock opens the file again for that.
  auto fd =
      plat::openNoLinks(vu_path(c, "lock"), plat::oflags::write | plat::oflags::create | plat::oflags::append, 0600);
  if (!fd) return;
  c.off.clear();
  c.enabled = true;
}

// ---- State ----------------------------------------------------------------------------------

namespace {

// One row ties a key to its member and width, so parsing and formatting share the same names and
// limits.
struct field {
  const char* key;
  std::string vu_state::*text;
  size_t width;
};

// The file's order; the numbers follow the texts' "last_error".
const field kTexts[] = {
    {"mode", &vu_state::mode, 7},
    {"etag", &vu_state::etag, 127},
    {"avail", &vu_state::avail, 47},
    {"installed", &vu_state::installed, 47},
    {"prev_version", &vu_state::prev_version, 47},
    {"trial", &vu_state::trial, 47},
    {"healthy", &vu_state::healthy, 47},
    {"fresh_ok", &vu_state::fresh_ok, 47},
    {"attempted", &vu_state::attempted, 47},
    {"dismissed", &vu_state::dismissed, 47},
    {"min_v", &vu_state::min_v, 47},
    {"max_v", &vu_state::max_v, 47},
    {"fail_v", &vu_state::fail_v, 47},
    {"bad", &vu_state::bad, 511},
    {"last_error", &vu_state::last_error, 159},
};

}  // namespace

// Starts from the defaults and overwrites what it can read. Lines without a space and unknown keys
// are skipped, a repeated key takes its last value, and bytes past 8191 are ignored.
vu_state vu_state_parse(std::string_view text) {
  vu_state s;
  text = text.substr(0, 8191);
  while (!text.empty()) {
    size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos) continue;
    std::string_view key = line.substr(0, sp), value = line.substr(sp + 1);
    bool known = false;
    for (const field& f : kTexts)
      if (key == f.key) {
        // A NUL cuts a text where the program's own buffer would have.
        s.*f.text = vu_cut(value.substr(0, value.find('\0')), f.width);
        known = true;
      }
    if (known) continue;
    if (key == "serial") s.serial = vu_number<int64_t>(value);
    else if (key == "last_check") s.last_check = vu_number<int64_t>(value);
    else if (key == "hold") s.hold = vu_number<int32_t>(value);
    else if (key == "fail_n") s.fail_n = vu_number<int32_t>(value);
  }
  return s;
}

// An empty text still gets its key and a space, because the parser skips a line that has no space.
std::string vu_state_format(const vu_state& s) {
  std::string out;
  for (const field& f : kTexts) {
    std::string v = vu_cut(s.*f.text, f.width);
    // A line break inside a text would start a line of its own.
    for (char& ch : v)
      if (ch == '\n' || ch == '\r' || ch == '\0') ch = ' ';
    out += std::string(f.key) + " " + v + "\n";
  }
  out += "serial " + std::to_string(s.serial) + "\n";
  out += "last_check " + std::to_string(s.last_check) + "\n";
  out += "hold " + std::to_string(s.hold) + "\n";
  out += "fail_n " + std::to_string(s.fail_n) + "\n";
  return out;
}

// A file that is missing or cannot be read gives the default state, so a first run needs no
// special case.
vu_state vu_state_load(const vu_config& c) {
  auto text = base::readRegularFile(vu_path(c, "state"), 1 << 20);
  if (!text) return vu_state{};
  return vu_state_parse(*text);
}

bool vu_write_atomic(const std::string& path, std::string_view data) {
  return !base::writeFileAtomic(path, data, 0600);
}

bool vu_state_save(const vu_config& c, const vu_state& s) {
  return vu_write_atomic(vu_path(c, "state"), vu_state_format(s));
}

// Tries for about 4 seconds, 400 times 10 ms apart. On failure fd_ stays unset, so callers must
// test held() before they load or save.
vu_lock::vu_lock(const vu_config& c) {
  auto fd = plat::openNoLinks(vu_path(c, "lock"), plat::oflags::write | plat::oflags::create, 0600);
  if (!fd) return;
  for (int i = 0; i < 400; i++) {
    if (!plat::lockFirstByte(fd->get(), false)) {
      fd_ = std::move(*fd);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// ---- Versions -------------------------------------------------------------------------------

bool vu_vparse(std::string_view t, vu_version* out) {
  vu_version v{};
  // The result is zeroed first, so a refused text leaves no numbers from an earlier call.
  if (out) *out = v;
  size_t i = 0;
  for (int part = 0; part < 6; part++) {
    if (i >= t.size() || t[i] < '0' || t[i] > '9') return false;
    int64_t n = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      int d = t[i] - '0';
      // Saturates instead of overflowing. With n at 922337203685477580, a next digit 7 gives
      // exactly INT64_MAX, while 8 exceeds the bound and is clamped to it.
      n = n > (INT64_MAX - d) / 10 ? INT64_MAX : n * 10 + d;
      i++;
    }
    v[part] = n;
    if (i == t.size()) {
      if (out) *out = v;
      return true;
    }
    if (t[i] != '.' || part == 5) return false;
    i++;
  }
  return false;
}

bool vu_newer(std::string_view a, std::string_view b) {
  vu_version va, vb;
  bool pa = vu_vparse(a, &va), pb = vu_vparse(b, &vb);
  // Missing parts are 0, so "2" and "2.0.0" are equal and neither is newer. A text that parses
  // beats one that does not.
  if (pa && pb) return va > vb;
  return pa && !pb;
}

bool vu_in_list(std::string_view list, std::string_view word) {
  if (word.empty()) return false;
  size_t at = 0;
  while ((at = list.find(word, at)) != std::string_view::npos) {
    bool start = at == 0 || list[at - 1] == ' ';
    size_t end = at + word.size();
    if (start && (end == list.size() || list[end] == ' ')) return true;
    // A hit inside a longer word moves on by one byte: "1.2" in "11.2 1.2" fails at 1 and matches
    // at 5.
    at++;
  }
  return false;
}

// ---- Small state operations ----------------------------------------------------------------

void vu_mark_healthy(vu_config& c, std::string_view version, bool fresh) {
  vu_lock lock(c);
  if (!lock.held()) return;
  // The state is loaded after the lock is taken, so a change saved by another holder is not
  // overwritten with older values.
  vu_state s = vu_state_load(c);
  if (s.installed != version || version.empty()) return;
  s.healthy = std::string(version);
  if (s.trial == version) s.trial.clear();
  if (fresh) s.fresh_ok = std::string(version);
  vu_state_save(c, s);
}

void vu_report_ready(vu_config& c, bool adopted) {
  if (!c.enabled) return;
  std::error_code ec;
  // The error_code form keeps a missing marker from throwing. The marker goes even for an adopted
  // start, which then records nothing as healthy.
  std::filesystem::remove(vu_path(c, "start-" + std::to_string(plat::currentPid())), ec);
  if (adopted) return;
  vu_mark_healthy(c, c.version, true);
  vu_count_dead_markers(c, true);
}

std::string vu_mode_get(const vu_config& c) {
  if (!c.enabled) return "off";
  return vu_state_load(c).mode;
}

void vu_mode_set(vu_config& c, std::string_view mode) {
  if (!c.enabled) return;
  vu_lock lock(c);
  if (!lock.held()) return;
  vu_state s = vu_state_load(c);
  s.mode = vu_cut(mode, 7);
  vu_state_save(c, s);
}

void vu_dismiss(vu_config& c, std::string_view version) {
  if (!c.enabled) return;
  vu_lock lock(c);
  if (!lock.held()) return;
  vu_state s = vu_state_load(c);
  s.dismissed = vu_cut(version, 47);
  vu_state_save(c, s);
}

bool vu_record_installed(vu_config& c) {
  if (!c.enabled) return true;
  vu_lock lock(c);
  if (!lock.held()) return false;
  vu_state s = vu_state_load(c);
  // An older copy that is still running does not replace the record of a newer installed version.
  bool set = s.installed.empty() || vu_newer(c.version, s.installed);
  if (!set) return true;
  s.installed = c.version;
  s.trial.clear();
  vu_state_save(c, s);
  return true;
}

bool vu_is_trial_start(const vu_state& s, std::string_view running) {
  // A start is on trial while the installed version has no fresh_ok and an earlier version is
  // recorded to go back to.
  return !running.empty() && s.installed == running && s.fresh_ok != running && !s.prev_version.empty();
}
