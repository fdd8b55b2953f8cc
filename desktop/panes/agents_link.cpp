// The app's end of the helper link: when `vxm desk-host` starts, which `vxm` it is, one child
// at a time with a generation that drops a replaced child's late lines, and the lines the
// link writes itself. Also the raw JSON readers and writer the whole pane uses.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents.h"
#include "base/json.h"
#include "deskshell/desk.h"
#include "platgtk/plat.h"

namespace agents {

namespace {

bool ws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
const char* skip_ws(const char* p) {
  while (p && ws(*p)) p++;
  return p;
}

// Just past the string whose opening quote is at p.
const char* skip_string(const char* p) {
  for (p++; *p; p++) {
    if (*p == '\\') {
      if (!p[1]) return nullptr;
      p++;
    } else if (*p == '"') {
      return p + 1;
    }
  }
  return nullptr;
}

void utf8(std::string& out, unsigned c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

const char* j_skip(const char* p) {
  p = skip_ws(p);
  if (!p || !*p) return nullptr;
  if (*p == '"') return skip_string(p);
  if (*p == '{' || *p == '[') {
    // Depth is only counted, never recursed into, so any nesting is safe to skip.
    long depth = 0;
    for (; *p; p++) {
      if (*p == '"') {
        p = skip_string(p);
        if (!p) return nullptr;
        p--;
      } else if (*p == '{' || *p == '[') {
        depth++;
      } else if (*p == '}' || *p == ']') {
        if (--depth == 0) return p + 1;
      }
    }
    return nullptr;
  }
  while (*p && !ws(*p) && *p != ',' && *p != '}' && *p != ']') p++;
  return p;
}

const char* j_get(const char* text, const char* key) {
  const char* p = skip_ws(text);
  if (!p || *p != '{' || !key) return nullptr;
  size_t klen = strlen(key);
  p++;
  for (;;) {
    p = skip_ws(p);
    if (*p != '"') return nullptr;
    const char* kend = skip_string(p);
    if (!kend) return nullptr;
    bool match = static_cast<size_t>(kend - p - 2) == klen && !memcmp(p + 1, key, klen);
    p = skip_ws(kend);
    if (*p != ':') return nullptr;
    p = skip_ws(p + 1);
    if (match) return *p ? p : nullptr;
    p = j_skip(p);
    if (!p) return nullptr;
    p = skip_ws(p);
    if (*p != ',') return nullptr;
    p++;
  }
}

std::string line_kind(std::string_view line) {
  auto v = base::jsonParse(line);
  if (!v || !v->is_object()) return {};
  auto it = v->find("t");
  return it != v->end() && it->is_string() ? it->get<std::string>() : std::string();
}

int j_hex4(const char* p) {
  int v = 0;
  for (int i = 0; i < 4; i++) {
    char c = p[i];
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return 0;
    v = v * 16 + d;
  }
  return v;
}

std::string j_str(const char* v, size_t size) {
  std::string out;
  if (!v || *v != '"' || !size) return out;
  size_t cap = size - 1;
  std::string piece;
  for (const char* p = v + 1; *p && *p != '"'; p++) {
    piece.clear();
    if (*p != '\\') {
      piece = *p;
    } else {
      p++;
      if (!*p) break;
      switch (*p) {
        case 'n': piece = "\n"; break;
        case 'r': piece = "\r"; break;
        case 't': piece = "\t"; break;
        case 'b':
        case 'f': break;
        case 'u': {
          // Stop at the first end of the text: the digits after it are not ours to read.
          for (int i = 1; i <= 4; i++)
            if (!p[i]) return out;
          unsigned c = static_cast<unsigned>(j_hex4(p + 1));
          p += 4;
          if (c >= 0xD800 && c <= 0xDBFF && p[1] == '\\' && p[2] == 'u' && p[3] && p[4] && p[5] && p[6]) {
            unsigned lo = static_cast<unsigned>(j_hex4(p + 3));
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
              p += 6;
            }
          }
          if (c == 0 || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
          utf8(piece, c);
          break;
        }
        default: piece = *p;
      }
    }
    // What does not fit is left out whole; a raw character cut at the end is trimmed below.
    if (out.size() + piece.size() <= cap) out += piece;
  }
  // Never leave half a raw UTF-8 character at the cut.
  size_t n = out.size(), i = n;
  while (i > 0 && (static_cast<unsigned char>(out[i - 1]) & 0xC0) == 0x80) i--;
  if (i > 0) {
    unsigned char lead = static_cast<unsigned char>(out[i - 1]);
    size_t want = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (n - (i - 1) < want) out.resize(i - 1);
  }
  return out;
}

long long j_num(const char* v, long long def) {
  if (!v || !(*v == '-' || (*v >= '0' && *v <= '9'))) return def;
  double d = strtod(v, nullptr);
  if (d != d) return def;
  if (d > 9.0e15) return 9000000000000000LL;
  if (d < -9.0e15) return -9000000000000000LL;
  return static_cast<long long>(d);
}

bool j_true(const char* v) { return v && !strncmp(v, "true", 4); }

const char* j_at(const char* array, int i) {
  const char* p = skip_ws(array);
  if (!p || *p != '[' || i < 0) return nullptr;
  p = skip_ws(p + 1);
  if (*p == ']') return nullptr;
  for (int k = 0;; k++) {
    p = skip_ws(p);
    if (!*p) return nullptr;
    if (k == i) return p;
    p = j_skip(p);
    if (!p) return nullptr;
    p = skip_ws(p);
    if (*p != ',') return nullptr;
    p++;
  }
}

void b_js(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    if (c == '\t') out += "\\t";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char b[8];
      snprintf(b, sizeof b, "\\u%04x", c);
      out += b;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

std::string js(std::string_view s) {
  std::string out;
  b_js(out, s);
  return out;
}

bool id_ok(std::string_view s) {
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
          c == '_'))
      return false;
  return true;
}

namespace {

// Object keys written in the raw text, at every depth.
size_t raw_keys(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '"') continue;
    for (i++; i < s.size() && s[i] != '"'; i++)
      if (s[i] == '\\') i++;
    size_t j = i + 1;
    while (j < s.size() && ws(s[j])) j++;
    if (j < s.size() && s[j] == ':') n++;
  }
  return n;
}

size_t tree_keys(const nlohmann::ordered_json& v) {
  size_t n = 0;
  if (v.is_object()) n += v.size();
  if (v.is_structured())
    for (const auto& e : v) n += tree_keys(e);
  return n;
}

}  // namespace

std::string reencode(std::string_view line, std::string_view kind) {
  if (line.size() > (1u << 20)) return {};
  auto parsed = base::jsonParseOrdered(line);
  if (!parsed || !parsed->is_object()) return {};
  const nlohmann::ordered_json& in = *parsed;
  // A key written twice would reach the host as one of its values only: refuse the line.
  if (tree_keys(in) != raw_keys(line)) return {};
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["t"] = std::string(kind);
  for (auto it = in.begin(); it != in.end(); ++it)
    if (it.key() != "t") out[it.key()] = it.value();
  return base::jsonEncode(out, false, false);
}

// ---- the link

link_state& link() {
  static link_state s;
  return s;
}

namespace {

std::string home() {
  const desk_agents_env& e = desk_agents_environment();
  return e.home;
}

size_t file_bytes(const std::string& path) {
  char b[8];
  return plat_read_file(path.c_str(), b, sizeof b);
}

// Lines cross to the UI thread through one queue: a single post wakes the loop, which handles
// lines for a few milliseconds at a time and then lets its timers and input run, so a helper
// that prints fast neither floods the loop with one task a line nor makes it late.
struct line_queue {
  std::mutex mu;
  std::deque<std::string> lines;
  bool posted = false;
  std::deque<std::string> ready;  ///< taken from `lines` in one go; the UI thread's alone
  bool nested = false;            ///< a drain for a nested loop is posted (UI thread)
  int depth = 0;                  ///< lines being handled, one inside another's nested loop
};

line_queue& queue() {
  static line_queue q;
  return q;
}

void drain_ui();

// Called with the queue's lock held.
void post_drain(line_queue& q) {
  if (q.posted) return;
  q.posted = true;
  if (!desk_post_ui(drain_ui)) q.posted = false;
}

void drain_ui() {
  line_queue& q = queue();
  {
    // A line that opens a dialog runs a nested loop: the lines after it are still handled
    // there, in order, by the drain posted before it ran (it goes on with `ready` first and
    // does nothing once no line is being handled, so drains never pile up in one turn).
    std::lock_guard<std::mutex> lock(q.mu);
    q.posted = false;
  }
  double end = plat_ms() + 8;
  for (;;) {
    if (q.ready.empty()) {
      std::lock_guard<std::mutex> lock(q.mu);
      if (q.lines.empty()) return;
      q.ready.swap(q.lines);
    }
    if (plat_ms() > end) {
      std::lock_guard<std::mutex> lock(q.mu);
      post_drain(q);
      return;
    }
    std::string text = std::move(q.ready.front());
    q.ready.pop_front();
    if (!q.ready.empty() && !q.nested) {
      q.nested = true;
      desk_post_ui([] {
        line_queue& n = queue();
        n.nested = false;
        if (n.depth) drain_ui();
      });
    }
    q.depth++;
    line_ui(text);
    q.depth--;
  }
}

void line_thread(char* line, void* arg) {
  int gen = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  std::unique_ptr<char, decltype(&free)> own(line, free);
  if (gen != link().gen.load()) return;
  line_queue& q = queue();
  std::lock_guard<std::mutex> lock(q.mu);
  q.lines.emplace_back(own.get());
  post_drain(q);
}

}  // namespace

bool helper_runs() { return link().child != nullptr || link().selftest_child; }
int child_pid() { return plat_child_pid(link().child.get()); }

std::string find_cli() {
  const desk_agents_env& e = desk_agents_environment();
  if (e.vxm_cli_set) return e.vxm_cli;
  char dir[1300];
  plat_exe_dir(dir, sizeof dir);
  std::string p = std::string(dir) + "/vxm";
  if (*dir && plat_path_executable(p.c_str()) && p.size() < 1300) return p;
  return {};
}

void hello_when_needed() {
  link_state& l = link();
  if (l.child || l.hello_sent) return;
  std::string cli = find_cli();
  if (cli.empty()) {
    plat_alert("Agents", "This copy of Vexmoor is missing its vxm program.");
    return;
  }
  char cfg[1100], name[200];
  std::vector<const char*> argv = {cli.c_str()};
  if (!l.acct.empty() && desk_account_config(cfg, sizeof cfg, name, sizeof name) && *cfg) {
    argv.push_back("--config-dir");
    argv.push_back(cfg);
  }
  argv.push_back("desk-host");
  argv.push_back(nullptr);
  l.child = plat_child_start(argv.data(), line_thread, reinterpret_cast<void*>(static_cast<intptr_t>(l.gen.load())));
  if (!l.child) {
    plat_alert("Agents", "Could not start vxm desk-host.");
    return;
  }
  hr().shim_mine = true;
  hr().shim_since = static_cast<long long>(time(nullptr));
  hr().started_at = 0;
  l.hello_sent = true;
  account_to_host();
  to_host("{\"t\":\"h.hello\"}");
}

int write_raw(const std::string& line) {
  plat_child* c = link().child.get();
  if (!c) return 0;
  if (!plat_child_write(c, line.data(), line.size())) return 0;
  return plat_child_write(c, "\n", 1);
}

void to_host(const std::string& line) { write_raw(line); }

void account_to_host() { to_host("{\"t\":\"h.account\",\"account\":" + js(link().acct) + "}"); }

void helper_restart() {
  link_state& l = link();
  l.gen.store(l.gen.load() + 1);
  std::shared_ptr<plat_child> old = std::move(l.child);
  l.child = nullptr;
  l.hello_sent = false;
  l.xd_spoke = false;
  facts_clear_child();
  relay_clear_child();
  // Closing its input ends the old link; the keeper keeps the tabs running.
  if (old) plat_child_stop(old.get());
  hello_when_needed();
  agents_page_post("{\"t\":\"swap.resync\"}");
}

}  // namespace agents

using namespace agents;

int desk_agents_on() {
  const desk_agents_env& e = desk_agents_environment();
  return !e.agents_set || (!e.agents.empty() && e.agents[0] == '1');
}

void desk_agents_start() {
  if (!desk_agents_on()) return;
  link_state& l = link();
  if (!l.hr_on) {
    l.hr_on = true;
    hr_thread_start();
  }
  const desk_agents_env& e = desk_agents_environment();
  std::string h = home();
  std::string zz = !e.zezaze_dir.empty() ? e.zezaze_dir : h.empty() ? "" : h + "/.config/vexmoor/zezaze";
  if (zz.empty()) return;
  if (file_bytes(zz + "/tabs.json") >= 3) {
    hello_when_needed();
    return;
  }
  char names[8][200];
  if (plat_list_dirs((zz + "/resume").c_str(), names, 8) > 0) {
    hello_when_needed();
    return;
  }
  std::string xd = !e.xd_dir.empty() ? e.xd_dir : h.empty() ? "" : h + "/.config/vexmoor/xd";
  if (!xd.empty() && file_bytes(xd + "/on") >= 1) {
    hello_when_needed();
    return;
  }
  if (desk_test_hooks() && !e.agents_open.empty()) desk_agents_open(e.agents_open.c_str());
}

void desk_agents_account(const char* acct) {
  link().acct = acct ? std::string(acct).substr(0, 199) : "";
  if (!helper_runs()) return;
  account_to_host();
  to_host("{\"t\":\"h.sessions\"}");
}

void desk_agents_kid(const char* name, int pid) {
  if (!desk_agents_on()) return;
  if (pid > 0) hello_when_needed();
  if (!helper_runs()) return;
  to_host("{\"t\":\"h.kid\",\"name\":" + js(name ? name : "") + ",\"pid\":" + std::to_string(pid) + "}");
}

void desk_agents_wake() {
  if (helper_runs()) to_host("{\"t\":\"h.wake\"}");
}

void desk_agents_stop() {
  link_state& l = link();
  if (l.child) plat_child_stop(l.child.get());
  l.child = nullptr;
  l.page_up = false;
}

int desk_agents_live() { return facts().live_n; }
