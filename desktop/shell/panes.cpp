// Embedded terminal panes: the page's requests, the environment each pane's process starts
// with and the report of a pane that ended. The platform owns the slots and the processes.
#include <cstdio>
#include <cstring>
#include <string>

#include "text.h"
#include "accounts.h"
#include "app.h"
#include "deskjson.h"
#include "deskshell/desk.h"
#include "nav.h"
#include "neighbours.h"
#include "panes.h"
#include "platgtk/plat.h"

namespace {

void add(std::string& block, const char* name, const char* value) {
  block += name;
  block += '=';
  block += value ? value : "";
  block += '\0';
}

bool kind_ok(const char* k) {
  size_t n = strlen(k);
  if (n < 1 || n > 12) return false;
  for (size_t i = 0; i < n; i++)
    if (k[i] < 'a' || k[i] > 'z') return false;
  return true;
}

bool folder_ok(const char* f) {
  if (!f[0] || f[0] == '.') return false;
  for (const char* p = f; *p; p++) {
    char c = *p;
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
          c == '.'))
      return false;
  }
  return true;
}

}  // namespace

int sid_ok(const char* s) {
  if (!s) return 0;
  size_t n = strlen(s);
  if (n >= 40) return 0;
  for (size_t i = 0; i < n; i++) {
    char c = s[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return 0;
  }
  return 1;
}

std::string desk_term_kid(int tid) {
  if (tid <= 0 || desk_login().account.empty() || desk_nav().on_welcome) return {};
  std::string dir = account_dir(desk_login().account.c_str()) + ".kids/pane" + std::to_string(tid);
  plat_mkdirs(dir.c_str());
  plat_write_file((dir + "/kid.json").c_str(), jwrite({{"name", "pane" + std::to_string(tid)}}).c_str());
  return dir;
}

std::string pane_env(const char* dir, const char* config, const char* url) {
  std::string b;
  add(b, "VEXMOOR_EMBED_DARK", std::to_string(desk_look_number()).c_str());
  add(b, "VEXMOOR_EMBED_DIR", dir);
  if (config) {
    add(b, "VEXMOOR_CONFIG_DIR", config);
    add(b, "VEXMOOR_URL", url);
    add(b, "VEXMOOR_CREDENTIALS", "file");
  }
  return b;
}

void desk_term_open(const nlohmann::json& msg) {
  std::string kind = jstr(msg, "kind", 200), sid = jstr(msg, "sid", 48), folder = jstr(msg, "folder", 120);
  if (!kind_ok(kind.c_str())) kind = "vxm";
  if (!sid_ok(sid.c_str())) sid.clear();
  long long tid = jnum(msg, "tid", 0);
  desk_metric("term-open");
  if (!plat_caps()->panes) {
    desk_term_exited(tid);
    return;
  }
  // Terminal ids are positive: a pane without one could never be placed, closed or reported.
  if (tid <= 0 || tid > 0x7FFFFFFF) return;
  std::string dir;
  char home[1024];
  if (kind != "vxm" && folder_ok(folder.c_str()) && plat_home_dir(home, sizeof home)) {
    dir = std::string(home) + "/Vexmoor/" + folder;
    plat_mkdirs(dir.c_str());
  }
  std::string kid = desk_term_kid(static_cast<int>(tid));
  plat_term_set_look(desk_look_number());
  std::string env = pane_env(dir.c_str(), kid.empty() ? nullptr : kid.c_str(), desk_base());
  env += '\0';
  int pid = plat_term_open(static_cast<int>(tid), kind.c_str(), sid.c_str(), env.c_str());
  if (pid < 0) desk_term_exited(tid);
  else if (pid > 0 && !kid.empty()) desk_term_kid_pid(tid, pid);
}

namespace {
std::string pane_name(long long tid) { return "pane" + std::to_string(tid); }
}  // namespace

// The desk host learns of a signed-in pane's process so that agents started in it are known
// as the person's.
void desk_term_kid_pid(long long tid, int pid) { desk_agents_kid(pane_name(tid).c_str(), pid); }

void desk_term_exited(long long tid) {
  desk_agents_kid(pane_name(tid).c_str(), 0);
  plat_web_post(jwrite({{"t", "term.exit"}, {"tid", tid}}).c_str());
}
