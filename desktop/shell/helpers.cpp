// The link to `vxm`: where the program is, the environment its children get, and the two
// questions the sign-in asks it (who is signed in, and the desktop login commands).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "deskenv.h"
#include "accounts.h"
#include "deskjson.h"
#include "helpers.h"
#include "platgtk/plat.h"

namespace {

constexpr size_t kBlock = 64 * 1024;

// An entry that does not fit is dropped whole, never cut, and a shorter one after it may still go
// in. The 2 counts the entry's own NUL and the one that closes the block, so the finished block
// stays within kBlock.
void add(std::string& block, const std::string& name, const std::string& value) {
  std::string e = name + "=" + value;
  if (block.size() + e.size() + 2 > kBlock) return;
  block += e;
  block += '\0';
}

}  // namespace

std::string find_vxm() {
  const std::string& v = desk_env().vxm.text;
  // A path inside a macOS app bundle is passed over even when it can be run, and the search goes
  // on as if the variable were not set.
  if (!v.empty() && v.find(".app/Contents/") == std::string::npos && plat_path_executable(v.c_str())) return v;
  char dir[1024];
  plat_exe_dir(dir, sizeof dir);
  std::string beside = std::string(dir) + "/vxm";
  if (dir[0] && plat_path_executable(beside.c_str())) return beside;
  char data[1024];
  std::string installed;
  // XDG_DATA_HOME replaces the folder under the home directory. When it is given and holds no vxm,
  // the home folder is not tried.
  if (desk_env().xdg_data_home.given()) {
    installed = desk_env().xdg_data_home.text + "/vexmoor/bin/vxm";
  } else if (plat_home_dir(data, sizeof data)) {
    installed = std::string(data) + "/.local/share/vexmoor/bin/vxm";
  }
  if (!installed.empty() && plat_path_executable(installed.c_str())) return installed;
  return {};
}

// The block is built from nothing but the `pass` list and the entries added here, so other
// variables of the app do not reach the child. A null folder or account is written as an empty
// value.
std::string env_block_for(const char* config_dir, const char* account) {
  std::string block;
  for (const auto& [name, value] : desk_env().pass) add(block, name, value);
  add(block, "VEXMOOR_CONFIG_DIR", config_dir ? config_dir : "");
  add(block, "VEXMOOR_URL", desk_base());
  bool file = desk_env().credentials.text == "file";
  add(block, "VEXMOOR_CREDENTIALS", file ? "file" : "folder");
  add(block, "VEXMOOR_EXPECT_ACCOUNT", account ? account : "");
  add(block, "VEXMOOR_DESK_DIR", desk_data_dir());
  const desk_env_values& e = desk_env();
  // A test's own keychain reaches vxm only under the test hooks.
  if (e.test_hooks.given() && e.keychain.given()) add(block, "VEXMOOR_KEYCHAIN", e.keychain.text);
  if (e.quiet.given()) {
    // A variable already in `pass` keeps its value, even "0"; adding another would put the same
    // name in the block twice.
    for (const char* name : {"VEXMOOR_REMOTE_NO_AUTOSTART", "VEXMOOR_REMOTE_NO_POPUP"}) {
      bool had = false;
      for (const auto& [n, v] : e.pass) had = had || n == name;
      if (!had) add(block, name, "1");
    }
  }
  block += '\0';
  return block;
}

// Returns 1 with the address in `out`, or 0 with `out` empty. A missing vxm, a run that failed or
// was ended, a non-zero exit code and an address without "@" all give 0.
int desk_vxm_who(const char* config_dir, char* out, size_t out_size) {
  if (out_size) out[0] = 0;
  // An empty folder asks about vxm's own default config folder (the command line's login).
  std::string vxm = find_vxm();
  if (vxm.empty()) return 0;
  std::string env = env_block_for(config_dir ? config_dir : "", "");
  const char* argv[] = {vxm.c_str(), "whoami", "--json", nullptr};
  char buf[16384];
  int code = 1;
  int r = plat_run(argv, env.c_str(), 0, 8000, buf, sizeof buf, &code);
  if (r != 1 || code != 0) return 0;
  vxm_answer a = desk_vxm_answer(buf);
  if (a.email.find('@') == std::string::npos) return 0;
  snprintf(out, out_size, "%s", a.email.c_str());
  return 1;
}

// Returns 1 when done, 0 when it may be tried later, -1 when refused and -2 when there is no vxm.
// A run that did not start or passed its time limit counts as 0, not as a refusal. Only
// "webticket" is judged by the JSON it prints; the other modes are judged by their exit code.
int desk_vxm_login(const char* config_dir, const char* account, const char* mode, char* out, size_t out_size) {
  if (out_size) out[0] = 0;
  std::string vxm = find_vxm();
  if (vxm.empty()) return -2;
  std::string env = env_block_for(config_dir, account);
  bool ticket = !strcmp(mode, "webticket");
  const char* argv[] = {vxm.c_str(), "desk-login", mode, nullptr};
  char buf[16384];
  int code = 1;
  int r = plat_run(argv, env.c_str(), 0, ticket ? 30000 : 10000, buf, sizeof buf, &code);
  if (r != 1) return 0;
  if (!ticket) return code == 0 ? 1 : -1;
  vxm_answer a = desk_vxm_answer(buf);
  memset(buf, 0, sizeof buf);
  if (!a.web_ticket.empty()) {
    snprintf(out, out_size, "%s", a.web_ticket.c_str());
    std::fill(a.web_ticket.begin(), a.web_ticket.end(), '\0');
    return 1;
  }
  return a.error == "later" ? 0 : -1;
}
