// The job layer under the remote-control pane: each action is one `vxm --config-dir DIR
// remote ...` run for the signed-in account, on a worker of its own with a time limit and an
// output cap, answered back on the UI thread. Also the checks every id from a page or a file
// passes before it reaches a command line, and the cleaning of other devices' words.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agents.h"
#include "base/text.h"
#include "deskshell/desk.h"
#include "platgtk/plat.h"
#include "remote.h"

namespace remote {

namespace {

constexpr size_t kOut = 524288;

struct job {
  long long id = 0;
  int gen = 0;
  int status = -1;
  int limit_ms = 60000;
  bool quiet = false;
  std::vector<std::string> argv;
  std::string env, out, cfg, op;
};

bool id_bytes(std::string_view s) {
  if (s.empty() || s.size() > 80) return false;
  for (unsigned char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  return true;
}

bool bidi_or_control(char32_t c) {
  return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

void job_done(std::unique_ptr<job> j);

void job_run(std::unique_ptr<job> j) {
  std::vector<const char*> argv;
  for (const std::string& a : j->argv) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  std::string buf(kOut, '\0');
  int code = -1;
  int r = plat_run(argv.data(), j->env.c_str(), 1, j->limit_ms, buf.data(), buf.size(), &code);
  buf.resize(strlen(buf.c_str()));
  j->out = std::move(buf);
  j->status = r == 1 ? code : -1;
  job* raw = j.release();
  if (!desk_post_ui([raw] { job_done(std::unique_ptr<job>(raw)); })) delete raw;
}

void job_done(std::unique_ptr<job> j) {
  state& s = st();
  std::string verb = job_verb(j->argv);
  const char* out = j->out.c_str();
  if (out[0] == '{' && verb == "status" && j->cfg == s.acct_cfg) {
    // Only this account's folder, and only a whole path: files are written into it.
    std::string dir = member(out, "dir", 1024);
    if (!dir.empty() && dir[0] == '/' && dir.find("/../") == std::string::npos) s.dir = dir;
  }
  if (j->id == -7 && out[0] == '{' && !s.page) to_page(site_state_json(out));
  if (j->id == -8) site_job_done(j->status, j->out);
  if (verb == "off" && s.site_asked) site_state();
  if (verb == "on" && j->status == 0) {
    for (const std::string& a : j->argv)
      if (a == "--no-wait") {
        auto_on();
        break;
      }
  }
  std::vector<std::pair<long long, int>> ids;
  if (!j->op.empty()) {
    for (size_t i = 0; i < s.waiting.size(); i++)
      if (s.waiting[i].op == j->op && s.waiting[i].cfg == j->cfg) {
        ids = std::move(s.waiting[i].ids);
        s.waiting.erase(s.waiting.begin() + static_cast<long>(i));
        break;
      }
  } else if (!j->quiet) {
    ids.push_back({j->id, j->gen});
  }
  // A request of a page that has gone since is answered no more.
  std::string text = j->status != 0 ? map_failure(j->out) : j->out;
  for (auto [id, gen] : ids)
    if (gen == s.gen) reply_raw(id, j->status, text);
}

}  // namespace

state& st() {
  static state s;
  return s;
}

std::atomic<int>& dw_gen() {
  static std::atomic<int> g{0};
  return g;
}

void ask(const std::string& title, const std::string& text, const std::string& yes, const std::string& no,
         std::function<void(int)> done) {
  state& s = st();
  if (s.test) {
    s.test_effect = "ask " + title;
    if (s.test_answer >= 0) done(s.test_answer);
    return;
  }
  auto* d = new std::function<void(int)>(std::move(done));
  plat_ask(
      title.c_str(), text.c_str(), yes.c_str(), no.c_str(),
      [](void* arg, int answer) {
        std::unique_ptr<std::function<void(int)>> f(static_cast<std::function<void(int)>*>(arg));
        (*f)(answer);
      },
      d);
}

bool id_ok(std::string_view s) { return id_bytes(s); }
bool sid_ok(std::string_view s) { return id_bytes(s) && s[0] != '-'; }
bool life_ok(std::string_view s) { return s == "1h" || s == "1d" || s == "7d"; }

bool date_ok(std::string_view s) {
  if (s.size() != 10) return false;
  for (size_t i = 0; i < 10; i++) {
    bool dash = i == 4 || i == 7;
    if (dash ? s[i] != '-' : !(s[i] >= '0' && s[i] <= '9')) return false;
  }
  return true;
}

const char* device_kind() {
  const char* os = plat_caps()->os;
  return !strcmp(os, "Windows") ? "windows" : !strcmp(os, "Linux") ? "linux" : "mac";
}

const char* device_word() {
  const char* os = plat_caps()->os;
  return !strcmp(os, "Windows") ? "this PC" : !strcmp(os, "Linux") ? "this computer" : "this Mac";
}

std::string clean(std::string_view s, size_t size) {
  std::string out;
  std::string v = base::sanitizeUTF8(s);
  std::string_view rest = v;
  while (!rest.empty()) {
    auto [c, n] = base::decodeRune(rest);
    if (!bidi_or_control(c)) {
      if (out.size() + n + 1 > size) break;
      out.append(rest.substr(0, n));
    }
    rest.remove_prefix(n ? n : 1);
  }
  return out;
}

std::string member(const char* text, const char* key, size_t size) {
  return agents::j_str(agents::j_get(text, key), size);
}

std::string js(std::string_view s) { return agents::js(base::sanitizeUTF8(s)); }

bool account(std::string& cfg, std::string& name) {
  state& s = st();
  if (s.test || s.fixed_account) {
    cfg = s.t_dir;
    name = s.t_email;
    return !cfg.empty();
  }
  char c[1400], n[200];
  if (!desk_account_config(c, sizeof c, n, sizeof n)) return false;
  cfg = c;
  name = n;
  return true;
}

std::string job_verb(const std::vector<std::string>& argv) {
  for (size_t i = 1; i < argv.size() && i < 13; i++)
    if (argv[i] == "remote") return i + 1 < argv.size() ? argv[i + 1] : "";
  return "";
}

std::string map_failure(const std::string& out) {
  if (out.find("not signed in") != std::string::npos || out.find("has no login for") != std::string::npos)
    return "Your sign-in in this app has ended. Sign in again (Account menu), then turn this on.";
  if (out.find("remote control is not enabled on this server") != std::string::npos)
    return "Remote control is not available for this account yet. Nothing was turned on.";
  return out;
}

bool job_spawn(long long id, const std::vector<std::string>& args, int limit_ms, bool quiet, const std::string& op) {
  state& s = st();
  std::string cfg, name;
  if (!account(cfg, name)) {
    if (s.test) s.test_argv.clear();
    if (!quiet) reply_raw(id, -1, "Sign in to Vexmoor in this app first.");
    return false;
  }
  size_t n = args.size() < 10 ? args.size() : 10;
  if (s.test) {
    s.test_argv = "--config-dir " + cfg + " remote ";
    for (size_t i = 0; i < n; i++) s.test_argv += args[i] + " ";
    return true;
  }
  std::string vxm = find_vxm();
  if (vxm.empty()) {
    if (!quiet) reply_raw(id, -127, "This computer does not have the vxm command line tool.");
    return false;
  }
  auto j = std::make_unique<job>();
  j->id = id;
  j->gen = s.gen;
  j->limit_ms = limit_ms;
  j->quiet = quiet;
  j->cfg = cfg;
  j->op = op;
  j->argv = {vxm, "--config-dir", cfg, "remote"};
  for (size_t i = 0; i < n; i++) j->argv.push_back(args[i]);
  j->env = env_block_for(cfg.c_str(), name.c_str());
  if (!op.empty()) {
    s.waiting.push_back({op, cfg, {}});
    if (!quiet) s.waiting.back().ids.push_back({id, s.gen});
  }
  job* raw = j.release();
  if (!desk_worker([raw] { job_run(std::unique_ptr<job>(raw)); })) {
    delete raw;
    if (!op.empty()) s.waiting.pop_back();
    return false;
  }
  return true;
}

bool join_waiting(const std::string& op, long long id) {
  state& s = st();
  std::string cfg, name;
  if (!account(cfg, name)) return false;
  for (state::waiter& w : s.waiting)
    if (w.op == op && w.cfg == cfg) {
      if (id) w.ids.push_back({id, s.gen});
      return true;
    }
  return false;
}

void reply_raw(long long id, int code, const std::string& text) {
  state& s = st();
  if (!s.page || s.test) return;
  std::string m = "{\"t\":\"rc.r\",\"id\":" + std::to_string(id) + ",\"code\":" + std::to_string(code) +
                  ",\"out\":" + js(text) + "}";
  to_page(m, s.in_agents);
}

void to_page(const std::string& json, bool agents_page) {
  if (st().posted) st().posted(json, agents_page);
  else if (agents_page) agents::agents_page_post(json);
  else desk_main_page_post(json);
}

void account_changed(const std::string& cfg) {
  state& s = st();
  if (s.acct_cfg == cfg) return;
  s.acct_cfg = cfg;
  s.dir.clear();
  s.q_req.clear();
  s.q_fp.clear();
  if (!s.added_id.empty()) {
    s.added_id.clear();
    if (desk_tabs_ask_key() == "rc-added") desk_tabs_ask("", "", "", "");
  }
  desk_tabs_join_banner("", "");
  if (!s.driven.empty()) {
    s.driven.clear();
    desk_title_refresh();
    desk_tabs_driven_changed();
  }
}

}  // namespace remote
