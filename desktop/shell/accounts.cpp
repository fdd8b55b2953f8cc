// Where the service is, the data folder, and the account folders in it.
#include <cstdio>
#include <cstring>
#include <string>

#include "text.h"
#include "deskenv.h"
#include "accounts.h"
#include "nav.h"
#include "platgtk/plat.h"

// `login_state::base` in accounts.h starts with the same address written out, so a change here has
// to be made there too.
const char* const kDefaultBase = "https://vexmoor.com";
login_state& desk_login() {
  static login_state s;
  return s;
}

namespace {

std::string g_dir;  ///< at most 1023 bytes, fixed once read

std::string trim_end(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

}  // namespace

const char* desk_base() { return desk_login().base.c_str(); }

const char* desk_data_dir() {
  // The folder is settled on the first call and kept, so the returned pointer stays valid for
  // later callers.
  if (g_dir.empty()) {
    if (desk_env().dir.given()) {
      g_dir = desk_env().dir.text;
    } else {
      char dir[1024];
      plat_app_dir(dir, sizeof dir);
      g_dir = dir;
    }
  }
  return g_dir.c_str();
}

int server_url_ok(const char* v) {
  return ieq_prefix(v, "https://") || ieq_prefix(v, "http://127.0.0.1:") || ieq_prefix(v, "http://localhost:");
}

void desk_load_base() {
  std::string value;
  if (desk_env().url.given()) {
    value = desk_env().url.text;
  } else {
    std::string s = trim_end(read_text(std::string(desk_data_dir()) + "/server.url", 1023));
    if (server_url_ok(s.c_str())) value = s;
  }
  // An empty or overlong value leaves the address already in force.
  if (value.empty() || value.size() >= 256) return;
  while (!value.empty() && value.back() == '/') value.pop_back();
  // The base carries no trailing slash, because `base_permits` looks at the character that follows
  // it.
  if (!value.empty()) desk_login().base = cut(value, 255);
}

std::string desk_safe_name(const char* name) {
  std::string out;
  for (const char* p = name ? name : ""; *p && out.size() < 199; p++) {
    char c = *p;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '@' || c == '_';
    out += ok ? c : '_';
  }
  // As a folder name, `.` or `..` would lead to the accounts folder itself or its parent.
  if (out.empty() || out == "." || out == "..") out = "_";
  return out;
}

std::string account_dir(const char* account) {
  return std::string(desk_data_dir()) + "/accounts/" + desk_safe_name(account);
}

const char* desk_account_email() { return desk_login().account.c_str(); }

// Returns 0 while signed out and then leaves both buffers untouched.
int desk_account_config(char* config_out, size_t config_size, char* name_out, size_t name_size) {
  if (desk_login().account.empty()) return 0;
  snprintf(config_out, config_size, "%s", account_dir(desk_login().account.c_str()).c_str());
  snprintf(name_out, name_size, "%s", desk_login().account.c_str());
  return 1;
}

// `out` must have room for 16 entries. Up to 32 folders are looked at, so ones without an address
// do not use up the places. The address comes from `email.txt` because `desk_safe_name` may have
// altered it in the folder's name.
int account_list(char (*out)[200]) {
  char names[32][200];
  std::string root = std::string(desk_data_dir()) + "/accounts";
  int n = plat_list_dirs(root.c_str(), names, 32), kept = 0;
  for (int i = 0; i < n && kept < 16; i++) {
    std::string e = trim_end(read_text(root + "/" + names[i] + "/email.txt", 199));
    if (e.empty()) continue;
    snprintf(out[kept++], 200, "%s", e.c_str());
  }
  return kept;
}
