// The environment, read once. Each variable keeps the limit its readers give its text.
#include "deskenv.h"

#include "deskshell/desk.h"

#include <cstddef>

#include "platgtk/plat.h"

namespace {

struct var_rule {
  env_var desk_env_values::*field;
  const char* name;
  size_t limit;  ///< longest text kept
};

const var_rule kVars[] = {
    {&desk_env_values::test_hooks, "VEXMOOR_DESK_TEST_HOOKS", 7},
    {&desk_env_values::test_script, "VEXMOOR_DESK_TEST_SCRIPT", 1023},
    {&desk_env_values::voice_say, "VEXMOOR_DESK_VOICE_SAY", 1023},
    {&desk_env_values::metrics, "VEXMOOR_DESK_METRICS", 1023},
    {&desk_env_values::frame, "VEXMOOR_DESK_FRAME", 63},
    {&desk_env_values::config_dir, "VEXMOOR_CONFIG_DIR", 1023},
    {&desk_env_values::account, "VEXMOOR_DESK_ACCOUNT", 199},
    {&desk_env_values::ticket_file, "VEXMOOR_DESK_TICKET_FILE", 1023},
    {&desk_env_values::no_tray, "VEXMOOR_DESK_NO_TRAY", 7},
    {&desk_env_values::tray_regkey, "VEXMOOR_DESK_TRAY_REGKEY", 1023},
    {&desk_env_values::tray_exe, "VEXMOOR_DESK_TRAY_EXE", 1023},
    {&desk_env_values::ask_go, "VEXMOOR_DESK_ASK_GO", 7},
    {&desk_env_values::quiet, "VEXMOOR_DESK_QUIET", 7},
    {&desk_env_values::ask_log, "VEXMOOR_DESK_ASK_LOG", 1023},
    {&desk_env_values::strip_log, "VEXMOOR_DESK_STRIP_LOG", 1023},
    {&desk_env_values::badge_log, "VEXMOOR_DESK_BADGE_LOG", 1023},
    {&desk_env_values::film, "VEXMOOR_DESK_FILM", 1023},
    {&desk_env_values::dir, "VEXMOOR_DESK_DIR", 1023},
    {&desk_env_values::url, "VEXMOOR_DESK_URL", 1023},
    {&desk_env_values::appearance, "VEXMOOR_DESK_APPEARANCE", 15},
    {&desk_env_values::vxm, "VEXMOOR_VXM", 1023},
    {&desk_env_values::xdg_data_home, "XDG_DATA_HOME", 1023},
    {&desk_env_values::credentials, "VEXMOOR_CREDENTIALS", 4095},
    {&desk_env_values::agents, "VEXMOOR_DESK_AGENTS", 15},
    {&desk_env_values::vxm_cli, "VEXMOOR_VXM_CLI", 1299},
    {&desk_env_values::zezaze_dir, "VEXMOOR_ZEZAZE_DIR", 1023},
    {&desk_env_values::xd_dir, "VEXMOOR_XD_DIR", 1023},
    {&desk_env_values::agents_confirm_file, "VEXMOOR_DESK_AGENTS_CONFIRM_FILE", 1023},
    {&desk_env_values::agents_confirm_answer, "VEXMOOR_DESK_AGENTS_CONFIRM_ANSWER", 15},
    {&desk_env_values::agents_choose_answer, "VEXMOOR_DESK_AGENTS_CHOOSE_ANSWER", 15},
    {&desk_env_values::pick_folder, "VEXMOOR_DESK_PICK_FOLDER", 1023},
    {&desk_env_values::agents_open, "VEXMOOR_DESK_AGENTS_OPEN", 31},
    {&desk_env_values::home, "HOME", 1023},
    {&desk_env_values::keychain, "VEXMOOR_KEYCHAIN", 4095},
    {&desk_env_values::no_auto_remote, "VEXMOOR_DESK_NO_AUTO_REMOTE", 15},
    {&desk_env_values::no_device_watch, "VEXMOOR_DESK_NO_DEVICE_WATCH", 15},
    {&desk_env_values::path, "PATH", 4095},
};

// Variables of the app's own environment that a `vxm` child still needs; nothing else passes.
const char* const kPass[] = {"PATH",
                             "HOME",
                             "USER",
                             "LOGNAME",
                             "LANG",
                             "TMPDIR",
                             "SHELL",
                             "XDG_CONFIG_HOME",
                             "XDG_DATA_HOME",
                             "XDG_CACHE_HOME",
                             "XDG_STATE_HOME",
                             "XDG_RUNTIME_DIR",
                             "DBUS_SESSION_BUS_ADDRESS",
                             "DISPLAY",
                             "HTTPS_PROXY",
                             "HTTP_PROXY",
                             "NO_PROXY",
                             "https_proxy",
                             "http_proxy",
                             "no_proxy",
                             "SSL_CERT_FILE",
                             "SSL_CERT_DIR",
                             "VEXMOOR_REMOTE_NO_POPUP",
                             "VEXMOOR_REMOTE_NO_AUTOSTART"};
constexpr size_t kPassLimit = 4095;

env_var read_var(const char* name, size_t limit) {
  env_var v;
  std::string text(limit + 1, '\0');
  v.set = plat_getenv(name, text.data(), text.size()) != 0;
  text.resize(text.find('\0'));
  if (v.set) v.text = std::move(text);
  return v;
}

desk_env_values read_all() {
  desk_env_values e;
  for (const var_rule& r : kVars) e.*r.field = read_var(r.name, r.limit);
  for (const char* name : kPass) {
    env_var v = read_var(name, kPassLimit);
    if (v.set) e.pass.emplace_back(name, std::move(v.text));
  }
  return e;
}

desk_env_values& values() {
  static desk_env_values e = read_all();
  return e;
}

}  // namespace

const desk_env_values& desk_env() { return values(); }

bool desk_test_hooks() { return desk_env().test_hooks.set; }

const desk_agents_env& desk_agents_environment() {
  static desk_agents_env a;
  const desk_env_values& e = desk_env();
  a.agents_set = e.agents.set;
  a.agents = e.agents.text;
  a.vxm_cli_set = e.vxm_cli.set;
  a.vxm_cli = e.vxm_cli.text;
  a.zezaze_dir = e.zezaze_dir.text;
  a.xd_dir = e.xd_dir.text;
  a.home = e.home.text;
  a.confirm_file_set = e.agents_confirm_file.set;
  a.confirm_file = e.agents_confirm_file.text;
  a.confirm_answer = e.agents_confirm_answer.text;
  a.choose_answer_set = e.agents_choose_answer.set;
  a.choose_answer = e.agents_choose_answer.text;
  a.pick_folder = e.pick_folder.text;
  a.agents_open = e.agents_open.text;
  return a;
}

const desk_remote_env& desk_remote_environment() {
  static desk_remote_env r;
  const desk_env_values& e = desk_env();
  r.no_auto_remote = e.no_auto_remote.set;
  r.no_device_watch = e.no_device_watch.text;
  r.path = e.path.given() ? e.path.text : "/usr/local/bin:/usr/bin:/bin";
  return r;
}

void desk_env_reload() {
  values() = read_all();
  plat_env_reload();
}
