// Starting the main web view for an account: its own persistent profile folder, the page
// script, the forget list of signed-out profiles, and the capture answer.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <set>
#include <vector>

#include "text.h"
#include "base/codec.h"
#include "accounts.h"
#include "bridge.h"
#include "chatpage.h"
#include "helpers.h"
#include "looks.h"
#include "nav.h"
#include "platgtk/plat.h"
#include "rec.h"
#include "signin.h"
#include "web.h"
#include "deskshell/desk.h"

namespace {

std::string forget_path() { return std::string(desk_data_dir()) + "/web-forget.txt"; }

// Profiles forgotten since this process started. WebKit's processes of the view just closed
// may still write into such a folder after it is deleted, so its line stays for the next
// start of the app, which deletes it again.
std::set<std::string> g_forgotten_now;

}  // namespace

std::string profile_dir_for(const char* account) {
  std::string name = account && *account ? desk_safe_name(account) : "_welcome";
  return std::string(desk_data_dir()) + "/web/" + name;
}

void plat_web_forget(const char* profile) {
  std::string list = read_text(forget_path(), 8191);
  list += std::string(profile) + "\n";
  if (list.size() > 8191) return;
  g_forgotten_now.insert(profile);
  plat_write_file(forget_path().c_str(), list.c_str());
}

void desk_forget_clean(const char* keep) {
  std::string list = read_text(forget_path(), 8191), kept;
  if (list.empty()) return;
  std::string web = std::string(desk_data_dir()) + "/web/";
  size_t start = 0;
  while (start < list.size()) {
    size_t nl = list.find('\n', start);
    std::string line = list.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    start = nl == std::string::npos ? list.size() : nl + 1;
    if (line.empty()) continue;
    // Only a profile folder the app itself names: a direct child of "<data>/web" with a
    // safe name, so a changed list cannot make the app delete anything else.
    if (line.compare(0, web.size(), web) != 0) continue;
    std::string name = line.substr(web.size());
    if (name.empty() || name.find('/') != std::string::npos || desk_safe_name(name.c_str()) != name) continue;
    if (line == keep) {
      kept += line + "\n";
      continue;
    }
    plat_remove_tree(line.c_str());
    if (plat_path_exists(line.c_str()) || g_forgotten_now.count(line)) kept += line + "\n";
  }
  if (kept.empty()) plat_delete_file(forget_path().c_str());
  else plat_write_file(forget_path().c_str(), kept.c_str());
}

int web_start(const char* account) {
  const char* a = account ? account : "";
  if (desk_login().account != a) {
    desk_renew().gen++;
    desk_renew().wait = 0;
    desk_renew().ok_at = 0;
  }
  desk_login().account = cut(a, 199);
  if (!desk_login().account.empty()) {
    // The account's config folder reaches vxm through each child's own environment
    // (env_block_for); this process's environment is left as it started.
    plat_write_file((std::string(desk_data_dir()) + "/current-account.txt").c_str(), desk_login().account.c_str());
  }
  desk_agents_account(desk_login().account.c_str());
  // Signed out too: the old account's device folder is forgotten at once.
  desk_remote_start();
  if (!desk_login().account.empty()) {
    desk_remote_auto_on();
    desk_remote_watch_on();
  }
  std::string prof = profile_dir_for(desk_login().account.c_str());
  plat_mkdirs(prof.c_str());
  desk_rec_drop();
  static char script[70000];
  desk_host_script(script, sizeof script);
  desk_forget_clean(prof.c_str());
  int r = plat_web_start(prof.c_str(), script, desk_look_rgb(desk_theme_dark(), 0));
  if (r >= 0) desk_web_ready();
  return r;
}

void desk_capture_done(int64_t id, const unsigned char* bytes, size_t n, const char* mime) {
  std::string png;
  if (bytes && n) {
    png = std::string("data:") + (mime ? mime : "image/png") + ";base64," +
          base::encodeBase64(std::string_view(reinterpret_cast<const char*>(bytes), n));
  }
  std::string answer = "{\"id\":" + std::to_string(id) + ",\"png\":\"" + png + "\"}";
  if (id != -7) {
    plat_web_post(answer.c_str());
    return;
  }
  desk_page().bug_shot = std::move(answer);
  desk_page().bug_shot_at = unix_now();
  desk_page().bug_wait_at = 0;
  bug_send_waiting();
}
