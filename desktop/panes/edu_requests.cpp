// The RED UVE page's requests: the one entry for its messages, the refusal format, the rules
// for links and paths, the home and Desktop folders, the start of background jobs and the
// test mode the self-test drives. The page names tool ids only; every command comes from the
// compiled tables.
#include <cstdio>
#include <cstring>
#include <string>

#include "agents.h"
#include "deskshell/desk.h"
#include "edu.h"
#include "platgtk/plat.h"

namespace edu {

// The one shared instance, built on first use. The busy flags handed to jobs point into it, so
// they stay valid after a job ends.
edu_state& state() {
  static edu_state s;
  return s;
}

namespace {

std::string hook_env(const char* name) {
  if (!desk_test_hooks()) return "";
  char v[2048];
  return plat_getenv(name, v, sizeof v) ? std::string(v) : std::string();
}

const char* os_word() {
  std::string_view os = plat_caps()->os;
  return os == "macOS" ? "mac" : os == "Windows" ? "win" : "linux";
}

// XDG_DESKTOP_DIR of user-dirs.dirs: "$HOME/..." or an absolute path, in double quotes.
std::string desktop_dir(const std::string& home) {
  char conf[1100];
  std::string file;
  if (plat_getenv("XDG_CONFIG_HOME", conf, sizeof conf) && conf[0] == '/') file = std::string(conf);
  else file = home + "/.config";
  file += "/user-dirs.dirs";
  static char text[16384];
  size_t n = plat_read_file(file.c_str(), text, sizeof text);
  std::string_view all(text, n);
  while (!all.empty()) {
    size_t nl = all.find('\n');
    std::string_view line = all.substr(0, nl);
    all = nl == std::string_view::npos ? std::string_view() : all.substr(nl + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.starts_with("XDG_DESKTOP_DIR=\"")) continue;
    // 17 is the length of the prefix up to and including the opening quote, so the line now starts
    // at the path.
    line.remove_prefix(17);
    size_t q = line.find('"');
    if (q == std::string_view::npos) continue;
    line = line.substr(0, q);
    std::string dir;
    // With home "/home/u", the value "$HOME/Bureau/" becomes "/home/u/Bureau" once the trailing
    // slash is gone. A value that starts with neither $HOME nor a slash is passed over.
    if (line.starts_with("$HOME")) dir = home + std::string(line.substr(5));
    else if (line.starts_with("/")) dir = std::string(line);
    else continue;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    // "$HOME/" alone means no Desktop folder of its own: the home itself.
    return dir;
  }
  return "";
}

// kind and key go into the JSON unescaped, so pass plain literals; only value is escaped. A null
// key sends the message with its type alone.
void reply_kv(const char* kind, const char* key, std::string_view value) {
  std::string m = "{\"t\":\"";
  m += kind;
  m += '"';
  if (key) {
    m += ",\"";
    m += key;
    m += "\":";
    b_text(m, value);
  }
  m += '}';
  post(m);
}

void do_hello() {
  fill_folders();
  edu_state& s = state();
  std::string m = "{\"t\":\"edu.state\",\"os\":";
  b_text(m, os_word());
  m += ",\"home\":";
  b_text(m, s.g_home);
  m += ",\"desktop\":";
  b_text(m, s.g_desktop);
  m += '}';
  post(m);
}

void do_make_projects() {
  edu_state& s = state();
  std::string want = s.g_desktop + "/projects";
  // This checks the spelling only and touches no disk, so it also holds in test mode. projects_dir
  // checks the resolved folders afterwards.
  if (want.size() > 2067 || !path_inside_home(s.g_home, want)) {
    refuse("edu.make_projects", "the Desktop folder is outside your home folder");
    return;
  }
  if (s.g_test) {
    effect("mkdirs " + want);
    return;
  }
  std::string dir = projects_dir(true);
  if (dir.empty()) {
    refuse("edu.make_projects", "could not make a projects folder inside your home folder");
    return;
  }
  reveal(dir);
  reply_kv("edu.made_projects", "path", dir);
}

void do_open(const char* json) {
  std::string url;
  if (field_str(json, "url", url, 2049) && url_ok(url)) outside(url);
  else refuse("edu.open", "only http and https links open");
}

void do_reveal(const char* json) {
  std::string path, real;
  // The order matters: the spelling test turns away ".." and foreign paths before the disk is
  // consulted, then links are resolved. The resolved path is what gets shown, not the text the
  // page sent.
  if (field_str(json, "path", path, 2049) && path_spelling_inside_home(path) && path_really_inside_home(path, real))
    reveal(real);
  else refuse("edu.reveal", "only paths inside your home folder");
}

void do_copy(const char* json) {
  std::string text;
  // The size counts one more than the longest text allowed, so 32768 bytes pass and 32769 are
  // refused.
  if (!field_str(json, "text", text, 32769)) {
    refuse("edu.copy", "text too long");
    return;
  }
  if (state().g_test) effect("copy");
  else plat_copy_text(text.c_str());
  reply_kv("edu.copied", nullptr, "");
}

bool only_ws(const char* p) {
  for (; *p; p++)
    if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') return false;
  return true;
}

// Carries a job to its worker thread. job_thunk frees this wrapper, while the job itself is freed
// by the function it runs, through finish.
struct job_start {
  void (*fn)(edu_job*);
  edu_job* job;
};

void job_thunk(void* arg) {
  auto* js = static_cast<job_start*>(arg);
  // The saved PATH comes from a login shell: read here, off the UI thread.
  js->job->path = path_list();
  js->job->env = env_block(js->job->path);
  js->fn(js->job);
  delete js;
}

// Runs on the UI thread. A reply from before the last desk_edu_stop is dropped without touching
// its busy flag, because that flag may by now belong to a newer job: one started in generation 3
// finds 4 and is only deleted.
void reply_ui(void* arg) {
  auto* r = static_cast<edu_reply*>(arg);
  edu_state& s = state();
  if (r->generation == s.g_work_generation) {
    if (r->busy) *r->busy = 0;
    post(r->text);
  }
  delete r;
}

}  // namespace

void post(const std::string& text) {
  edu_state& s = state();
  // In test mode nothing reaches the page: the last reply is kept, cut to kTestRoom, and counted.
  if (s.g_test) {
    s.g_test_reply = text.substr(0, kTestRoom);
    s.g_test_replies++;
    return;
  }
  if (s.sink) s.sink(text);
}

void refuse(const char* what, const char* error) {
  std::string m = "{\"t\":\"edu.refused\",\"what\":";
  b_text(m, what ? what : "");
  m += ",\"error\":";
  b_text(m, error ? error : "");
  m += '}';
  post(m);
}

// Records what would have been done, replacing the previous record; effect_add extends it instead.
// Both hold the text to kTestRoom bytes.
void effect(std::string_view text) { state().g_test_effect = std::string(text.substr(0, kTestRoom)); }

void effect_add(std::string_view text) {
  std::string& e = state().g_test_effect;
  e += text;
  if (e.size() > kTestRoom) e.resize(kTestRoom);
}

void fill_folders() {
  edu_state& s = state();
  // Folders already found are left alone. If no absolute home is found, g_home stays empty and the
  // path rules then refuse everything.
  if (!s.g_home.empty() || s.g_test) return;
  char home[1024];
  if (!plat_home_dir(home, sizeof home) || home[0] != '/') return;
  std::string h = home;
  while (h.size() > 1 && h.back() == '/') h.pop_back();
  s.g_home = h;
  s.g_desktop = desktop_dir(h);
  if (s.g_desktop.empty()) s.g_desktop = h + "/Desktop";
}

// ---- JSON

int utf8_len(const unsigned char* p, size_t left) {
  // 0 means the bytes at p do not form a whole valid character, which includes one cut off by the
  // end of the text.
  if (!left) return 0;
  unsigned c = p[0];
  if (c < 0x80) return 1;
  int n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
  if (!n || left < static_cast<size_t>(n)) return 0;
  for (int i = 1; i < n; i++)
    if ((p[i] & 0xC0) != 0x80) return 0;
  // These second bytes have the right form but a forbidden value: E0 9F BF is an overlong U+07FF,
  // ED A0 80 the surrogate U+D800, and F4 90 80 80 lies past U+10FFFF.
  if (c == 0xE0 && p[1] < 0xA0) return 0;
  if (c == 0xED && p[1] >= 0xA0) return 0;
  if (c == 0xF0 && p[1] < 0x90) return 0;
  if (c == 0xF4 && p[1] >= 0x90) return 0;
  return n;
}

bool utf8_valid(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t i = 0; i < s.size();) {
    int n = utf8_len(p + i, s.size() - i);
    if (!n) return false;
    i += static_cast<size_t>(n);
  }
  return true;
}

// Folder names and program output may hold any bytes, so each byte that starts no valid character
// becomes '?' and reading resumes at the next one. Thus 61 FF 62 is written as "a?b", and the JSON
// stays valid UTF-8.
void b_text(std::string& buf, std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i < text.size();) {
    int n = utf8_len(p + i, text.size() - i);
    if (!n) {
      clean += '?';
      i++;
    } else {
      clean.append(text.data() + i, static_cast<size_t>(n));
      i += static_cast<size_t>(n);
    }
  }
  agents::b_js(buf, clean);
}

std::string quote(std::string_view text) {
  std::string out;
  b_text(out, text);
  return out;
}

bool field_str(const char* json, const char* key, std::string& out, size_t size) {
  out.clear();
  const char* v = agents::j_get(json, key);
  if (!v || *v != '"') return false;
  const char* end = agents::j_skip(v);
  // end - v counts both quotes, so "ab" gives 4 - 2 = 2. The limit applies to the raw text,
  // escapes included, so an overlong value is refused and never shortened.
  if (!end || static_cast<size_t>(end - v - 2) >= size) return false;
  // The raw bytes decide: the decoder drops a broken character at its end rather than refuse it.
  if (!utf8_valid(std::string_view(v + 1, static_cast<size_t>(end - v - 2)))) return false;
  std::string s = agents::j_str(v, size);
  // The first check saw escapes only as ASCII; what they decode to is checked here. On any refusal
  // out stays empty.
  if (!utf8_valid(s)) return false;
  out = std::move(s);
  return true;
}

bool id_ok(std::string_view id) {
  if (id.empty() || id.size() > 40) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  return true;
}

// ---- rules

bool url_ok(std::string_view url) {
  if (url.size() > 2048) return false;
  auto lower_starts = [&](std::string_view pre) {
    if (url.size() < pre.size()) return false;
    for (size_t i = 0; i < pre.size(); i++)
      if (static_cast<char>(tolower(static_cast<unsigned char>(url[i]))) != pre[i]) return false;
    return true;
  };
  size_t scheme = lower_starts("https://") ? 8 : lower_starts("http://") ? 7 : 0;
  if (!scheme) return false;
  for (char ch : url) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x21 || c > 0x7E || c == '"' || c == '\'' || c == '<' || c == '>' || c == '\\' || c == '`') return false;
  }
  // The host part ends at the first slash, question mark or hash. An '@' in it is refused because
  // text before it can pose as the host; one later in the path is fine.
  std::string_view rest = url.substr(scheme);
  std::string_view auth = rest.substr(0, rest.find_first_of("/?#"));
  return !auth.empty() && auth.find('@') == std::string_view::npos && auth[0] != '.' && auth[0] != ':';
}

// Compares text only and resolves no links, so callers that touch the disk pass resolved paths or
// check those as well. The home folder itself counts as inside.
bool path_inside_home(std::string_view home, std::string_view path) {
  if (home.empty() || !path.starts_with(home)) return false;
  for (char c : path)
    if (static_cast<unsigned char>(c) < 0x20) return false;
  std::string_view rest = path.substr(home.size());
  // Keeps a sibling with the same beginning out: for home "/home/u", "/home/user" leaves "ser" and
  // is refused. With home "/" the prefix has already taken the slash, hence the exception.
  if (!rest.empty() && rest[0] != '/' && home != "/") return false;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    if (seg == "..") return false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return true;
}

// The resolved home is accepted too, because local_repos_thread sends paths under the resolved
// projects folder. If home is a link, those do not start with g_home, yet the page must be able to
// send them back.
bool path_spelling_inside_home(std::string_view path) {
  const std::string& home = state().g_home;
  if (path_inside_home(home, path)) return true;
  std::string real = home.empty() ? std::string() : plat_real_path(home.c_str());
  return !real.empty() && path_inside_home(real, path);
}

// Both sides are resolved so that a linked home compares correctly. out stays empty unless the
// answer is true.
bool path_really_inside_home(std::string_view path, std::string& out) {
  out.clear();
  const std::string& home = state().g_home;
  if (home.empty()) return false;
  std::string rh = plat_real_path(home.c_str());
  std::string rp = plat_real_path(std::string(path).c_str());
  if (rh.empty() || rp.empty() || !path_inside_home(rh, rp)) return false;
  out = rp;
  return true;
}

// Does no checking of its own; do_open calls url_ok first.
void outside(const std::string& url) {
  if (state().g_test) {
    effect("open " + url);
    return;
  }
  if (!hook_env("VEXMOOR_DESK_EDU_NAV_LOG").empty()) fprintf(stderr, "edu outside %s\n", url.c_str());
  plat_open_outside(url.c_str());
}

void reveal(const std::string& path) {
  if (state().g_test) {
    effect("reveal " + path);
    return;
  }
  // With this hook set, the path is written to the named file and no file manager opens.
  std::string file = hook_env("VEXMOOR_DESK_EDU_REVEAL_FILE");
  if (!file.empty()) {
    plat_write_file(file.c_str(), path.c_str());
    return;
  }
  plat_reveal(path.c_str());
}

// ---- jobs

void start_job(void (*fn)(edu_job*), int* busy) {
  edu_state& s = state();
  // A second request while one is running is dropped without an answer of its own; the running
  // job's reply serves both.
  if (*busy) return;
  if (s.g_test) {
    effect("job");
    return;
  }
  auto* job = new edu_job;
  // Home and generation are copied before the worker starts, so a stop during the job leaves it
  // with the old number and reply_ui can tell.
  job->home = s.g_home;
  job->generation = s.g_work_generation;
  *busy = 1;
  auto* js = new job_start{fn, job};
  // When the worker does not start, job_thunk never runs, so both objects are still owned here and
  // the flag must be released for the next try.
  if (!plat_edu_worker_start(job_thunk, js)) {
    *busy = 0;
    delete job;
    delete js;
    refuse("", "could not start worker");
  }
}

// Once queued, the reply belongs to reply_ui, which deletes it; if queuing fails it is freed here.
void hand_reply(edu_reply* reply) {
  if (!plat_post_to_ui(reply_ui, reply)) delete reply;
}

}  // namespace edu

using namespace edu;

void desk_edu_message(const char* json) {
  if (!json || strlen(json) > 65536) {
    refuse("", "too long");
    return;
  }
  const char* p = json;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') p++;
  std::string t;
  // The message must be one whole object with nothing but white space after it, and its type at
  // most 31 bytes long.
  const char* end = *p == '{' ? agents::j_skip(p) : nullptr;
  if (!end || !only_ws(end) || !field_str(p, "t", t, 32)) {
    refuse("", "malformed");
    return;
  }
  edu_state& s = state();
  if (s.g_home.empty() && !s.g_test) fill_folders();
  if (t == "edu.hello") do_hello();
  else if (t == "edu.probe") do_probe(p);
  else if (t == "edu.install") do_install(p);
  else if (t == "edu.gh_status") start_job(gh_status_thread, &s.g_gh_status_busy);
  else if (t == "edu.gh_login") do_gh_login();
  else if (t == "edu.gh_repos") start_job(gh_repos_thread, &s.g_gh_repos_busy);
  else if (t == "edu.local_repos") start_job(local_repos_thread, &s.g_local_busy);
  else if (t == "edu.make_projects") do_make_projects();
  else if (t == "edu.open") do_open(p);
  else if (t == "edu.reveal") do_reveal(p);
  else if (t == "edu.copy") do_copy(p);
  else refuse("", "unknown message");
}

void desk_edu_stop() {
  edu_state& s = state();
  // The generation moves on first, so replies already queued are dropped. They no longer clear
  // their flags, which is why the flags are zeroed here; otherwise later requests would be ignored
  // as still running.
  s.g_work_generation++;
  probes_reset();
  s.g_gh_status_busy = s.g_gh_repos_busy = s.g_local_busy = 0;
  plat_edu_workers_stop();
}
