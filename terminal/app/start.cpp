#include "termapp/start.h"

#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <span>
#include <string_view>
#include <thread>

#include "base/files.h"
#include "term/env.h"
#include "termapp/browser_host.h"
#include "termapp/config.h"
#include "termapp/handover.h"
#include "termapp/pipe.h"
#include "termapp/session.h"
#include "plat/fs.h"
#include "plat/proc.h"
#include "plat/ptyjob.h"
#include "plat/signals.h"
#include "plat/tabio.h"
#include "render/look.h"
#include "plat/term.h"
#include "termapp/tab.h"
#include "termapp/unit.h"
#include "termapp/update.h"
#include "termapp/window.h"

extern const std::string_view rcBashScript;
extern const std::string_view filesPyScript;

// The source history the build came from ("unknown" for both outside a checkout).
extern const char vexmoorDescribe[];
extern const char vexmoorCommit[];
#ifndef VEXMOOR_BUILD_TIME
#define VEXMOOR_BUILD_TIME "unknown"
#endif

namespace {

const auto g_started = std::chrono::steady_clock::now();
FILE* g_trace = nullptr;

// The folder a relaunch names: one given as an absolute path (or from the home folder) as it
// stands, another made absolute against the current folder; none given, the current folder.
std::string relaunch_folder(const std::string& given) {
  if (!given.empty() && (given[0] == '/' || given[0] == '~')) return given;
  std::string here = plat::currentDir();
  if (given.empty()) return here;
  if (here.empty()) return given;
  std::string full = (std::filesystem::path(here) / given).lexically_normal().string();
  if (full.size() > 1 && full.back() == '/') full.pop_back();
  return full;
}

bool is_dir(const std::string& p) {
  std::error_code ec;
  return !p.empty() && std::filesystem::is_directory(p, ec);
}

const char* const kHelp[] = {
    "vexmoor %s: a terminal for Linux",
    "  vexmoor [DIR]          a new window in DIR (from a tab: this folder)",
    "  vexmoor --app          the vxm desktop app: the first tab is a vxm chat (vxm on PATH);",
    "                          a plain start is this too; --terminal or VEXMOOR_APP=0: a terminal",
    "  vexmoor here           a here session in this console: not in this build",
    "  vexmoor exit/detach    here session commands: not in this build",
    "  vexmoor upgrade --self install this exe; open windows reload in place and keep",
    "                          their tabs and Claude sessions",
    "  vexmoor tab [-- CMD]   a new tab in the running window, CMD typed into it",
    "  vexmoor --ensure-tab NAME -- CMD",
    "                          one tab named NAME running CMD: the running window's, the",
    "                          restored session's, or a new one (a cold start restores first)",
    "  vexmoor --version      this build's version, commit and date",
    "Copy and paste: Ctrl+Shift+C copies the selection, Ctrl+Shift+V or Shift+Insert pastes;",
    "  with ctrl_copy=1 (the default) Ctrl+C copies a selection and Ctrl+V pastes. A right",
    "  click copies the selection (none: pastes). A mouse selection is also the PRIMARY",
    "  selection, and a middle click pastes PRIMARY.",
};

bool ensure_name_ok(const char* s) {
  size_t n = strlen(s);
  if (n < 1 || n > 31) return false;
  for (const char* p = s; *p; p++) {
    char c = *p;
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
          c == '-'))
      return false;
  }
  return true;
}

void open_diagnostics() {
  if (!plat::hasEnv("VEXMOOR_TERM_TRACE")) return;
  // A window that takes over from another goes on with its trace.
  g_trace = fopen((plat::tempDir() + "/vexmoor-trace.txt").c_str(), adopting() ? "a" : "w");
}

void put_env(std::vector<std::string>& env, const std::string& name, const std::string& value) {
  for (auto& e : env)
    if (e.compare(0, name.size() + 1, name + "=") == 0) {
      e = name + "=" + value;
      return;
    }
  env.push_back(name + "=" + value);
}

}  // namespace

void cli(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  fputs(buf, stdout);
  fflush(stdout);
}

void trace(const char* text) {
  if (!g_trace) return;
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - g_started).count();
  fprintf(g_trace, "%8.2f ms  %s\n", ms, text);
  fflush(g_trace);
}

bool dir_exists(const char* path) { return path && is_dir(path); }

int app_mode_pick(int argc, const char* const* argv, int def) {
  if (argc > 1) {
    if (strcmp(argv[1], "--app") == 0) return 1;
    if (strcmp(argv[1], "--terminal") == 0) return 0;
  }
  std::string app = plat::getEnv("VEXMOOR_APP");
  if (!app.empty()) return app[0] == '1' ? 1 : 0;
  if (plat::hasEnv("VEXMOOR_TERM_CTL") || plat::hasEnv("VEXMOOR_TERM_SHELL")) return 0;
  return def;
}

double check_disk() { return -1; }

void startup_files_and_env(const std::vector<std::string>& base) {
  if (cfgState().g_cfg_dir.empty()) cfgState().g_cfg_dir = config_dir();
  (void)plat::makeFolders(cfgState().g_cfg_dir, 0700);
  const std::string rc = cfgState().g_cfg_dir + "/rc.bash", files = cfgState().g_cfg_dir + "/files.py";
  // Failed writes are ignored: the tabs then run without them.
  (void)base::writeFileAtomic(rc, rcBashScript, 0600);
  (void)base::writeFileAtomic(files, filesPyScript, 0600);
  (void)base::writeFileAtomic(cmd_start_file(),
                              "if [ -n \"$VEXMOOR_TERM_RUN\" ]; then\n"
                              "  __vexmoor_run=$VEXMOOR_TERM_RUN; unset VEXMOOR_TERM_RUN ENV\n"
                              "  eval \"$__vexmoor_run\"\nfi\n",
                              0600);
  std::string self = launchCfg().g_self_exe.empty() ? plat::executablePath() : launchCfg().g_self_exe;
  std::vector<std::string> env;
  std::string path;
  for (auto& e : base) {
    if (e.compare(0, 19, "VEXMOOR_TERM_ADOPT=") == 0) continue;
    if (e.compare(0, 5, "PATH=") == 0) path = e.substr(5);
    env.push_back(e);
  }
  put_env(env, "VEXMOOR_TERM_FILES", files);
  put_env(env, "VEXMOOR_TERM_RC", rc);
  put_env(env, "VEXMOOR_TERM_EXE", self);
  std::string dir = self.substr(0, self.rfind('/'));
  put_env(env, "PATH", path.empty() ? dir : dir + ":" + path);
  put_env(env, "COLORTERM", "truecolor");
  put_env(env, "TERM_PROGRAM", "Vexmoor");
  put_env(env, "FORCE_HYPERLINK", "1");
  launchCfg().g_child_env = std::move(env);
}

namespace {

// The window ended: every process below the host (the program, what it started, what left
// its session: the host is their subreaper) is asked to hang up, and what is left after a
// short grace is killed. The program's status lands in `st` when it is reaped here.
void end_tree(int program, plat::ExitStatus& st, bool& reaped) {
  const int self = plat::currentPid();
  for (int pid : plat::descendants(self)) plat::killPid(pid, plat::sigHup);
  auto reap = [&] {
    plat::ExitStatus s;
    if (plat::reapEnded(program, s)) {
      st = s;
      reaped = true;
    }
  };
  const auto grace = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
  while (!plat::descendants(self).empty() && std::chrono::steady_clock::now() < grace) {
    reap();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (int round = 0; round < 100; round++) {
    reap();
    std::vector<int> left = plat::descendants(self);
    if (left.empty()) break;
    // Deepest first, so nothing is orphaned away while its parent is killed.
    for (auto it = left.rbegin(); it != left.rend(); ++it) plat::killPid(*it, plat::sigKill);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  reap();
}

}  // namespace

int pty_host_main(int argc, char** argv) {
  // The program's terminal may hang up; its end must still be reported.
  plat::ignoreStopSignals();
  plat::setCloseOnExec(plat::keptFd);
  int i = 2;
  if (i < argc && strcmp(argv[i], "--") == 0) i++;
  if (i >= argc) return 2;
  // What the program leaves behind, even outside its session, stays below the host, so the
  // window's end can end it all.
  (void)plat::setChildSubreaper(true);
  plat::watchWindowEnd();
  plat::SpawnOptions o;
  o.program = argv[i];
  for (int k = i + 1; k < argc; k++) o.args.push_back(argv[k]);
  plat::Process p;
  int code;
  if (plat::SysError rc = plat::startChild(o, p); rc) {
    fprintf(stderr, "vexmoor: could not start %s (error %d)\r\n", argv[i], rc.number());
    code = 127;
  } else {
    plat::ExitStatus st;
    bool reaped = false;
    // After a hand-over the tab belongs to another window: its end is watched here.
    plat::Fd owner;
    while (!reaped) {
      if (int w = plat::handOverHeard()) {
        owner = plat::pidfdOpen(w);
        if (!owner.valid()) {
          end_tree(p.pid, st, reaped);
          break;
        }
      }
      if (plat::windowEndHeard()) {
        end_tree(p.pid, st, reaped);
        break;
      }
      // Orphans adopted meanwhile are reaped on every round.
      reaped = plat::reapEnded(p.pid, st);
      if (reaped) break;
      int fds[2] = {p.pidfd.get(), owner.get()};
      if (plat::pollReadable(std::span<const int>(fds, owner.valid() ? 2 : 1), 200) == 1) {
        // The owner ended, unless it handed the tab back (or on) just before.
        if (int w = plat::handOverHeard()) {
          owner = plat::pidfdOpen(w);
          if (owner.valid()) continue;
        }
        end_tree(p.pid, st, reaped);
        break;
      }
    }
    code = st.signal ? 256 + st.signal : st.code;
  }
  char line[32];
  int n = snprintf(line, sizeof line, "%d\n", code);
  plat::writeAll(plat::keptFd, std::string_view(line, static_cast<size_t>(n)));
  return 0;
}

int vexmoor_main(int argc, char** argv) {
  plat::ignoreSigpipe();
  // The terminal's environment settings are fixed before any thread runs.
  (void)term::termEnv();
  if (argc > 1 && strcmp(argv[1], "--pty-host") == 0) return pty_host_main(argc, argv);
  if (argc > 1 && strcmp(argv[1], "--browser-host") == 0) return browser_host_main();
  if (argc > 1 && (strcmp(argv[1], "here") == 0 || strcmp(argv[1], "exit") == 0 || strcmp(argv[1], "detach") == 0)) {
    fputs(
        "vexmoor here/exit/detach: this build has no here sessions (a tab in the console it was started "
        "from).\n",
        stderr);
    return 2;
  }
  if (launchCfg().g_self_exe.empty()) launchCfg().g_self_exe = plat::executablePath();
  // A hand-over's record comes first: standard input is the old window's pipe.
  const bool adopt = adopt_begin();
  open_diagnostics();
  trace("main");
  term::look_init();

  config_load();
  if (cfgState().g_last_dir[0] && dir_exists(cfgState().g_last_dir))
    snprintf(launchCfg().g_start_dir, sizeof launchCfg().g_start_dir, "%s", cfgState().g_last_dir);

  bool folder_given = false;
  // The folder the command line named, and where its words stand (a relaunch names it again).
  std::string given_dir;
  std::vector<bool> folder_word(static_cast<size_t>(argc), false);
  const char* selftest_out = nullptr;
  int app_mode = 0;
  EmbedArgs embed;
  std::string session_name, ensure_name, ensure_cmd;
  bool no_activate = false, detached_asked = false;
  for (int i = 1; i < argc; i++) {
    const char* a = argv[i];
    const int rest = argc - i - 1;
    auto is = [a](const char* w) { return strcmp(a, w) == 0; };
    if ((is("--cd") || is("-d")) && rest >= 1) {
      folder_word[i] = folder_word[i + 1] = true;
      given_dir = argv[++i];
      snprintf(launchCfg().g_start_dir, sizeof launchCfg().g_start_dir, "%s", argv[i]);
      folder_given = true;
    } else if (is("--distro") && rest >= 1) {
      snprintf(launchCfg().g_distro, sizeof launchCfg().g_distro, "%s", argv[++i]);
    } else if (is("--unit") && rest >= 1) {
      // A longer path is never cut short: that would write another file.
      return strlen(argv[i + 1]) > 779 ? 3 : unit_tests(argv[i + 1]);
    } else if (is("--bench-resize") && rest >= 1) {
      return bench_resize(argv[i + 1]);
    } else if (is("tab")) {
      return tab_request(argc, argv, i + 1);
    } else if (is("--ensure-tab") && rest >= 1) {
      const char* name = argv[i + 1];
      int k = i + 2;
      if (k < argc && strcmp(argv[k], "--") == 0) k++;
      std::string cmd;
      for (; k < argc; k++) cmd += (cmd.empty() ? "" : " ") + std::string(argv[k]);
      if (!ensure_name_ok(name) || cmd.empty() || cmd.size() > 399) {
        cli("vexmoor: --ensure-tab NAME -- COMMAND (NAME: letters, digits, _ . -)\n");
        return 2;
      }
      ensure_name = name;
      ensure_cmd = cmd;
      break;
    } else if (is("--app")) {
      app_mode = 2;
    } else if (is("--terminal")) {
      app_mode = -1;
    } else if (is("--embed") && rest >= 3) {
      embed.on = true;
      embed.parent = strtoul(argv[i + 1], nullptr, 10);
      embed.id = atoi(argv[i + 2]);
      embed.kind = std::string(argv[i + 3]).substr(0, 15);
      i += 3;
      if (i + 1 < argc && argv[i + 1][0] != '-') embed.sid = std::string(argv[++i]).substr(0, 47);
      folder_given = true;
    } else if (is("here")) {
      cli("vexmoor here: this build has no here sessions (a tab in the console it was started from).\n");
      return 2;
    } else if (is("upgrade") || is("--upgrade")) {
      if (argc >= 3 && i == argc - 2 && strcmp(argv[argc - 1], "--self") == 0) {
        cli("vexmoor %s (build %s%s%.12s%s%.10s)\n", build_version().c_str(), vexmoorDescribe, ", commit ",
            vexmoorCommit, ", ", VEXMOOR_BUILD_TIME);
        return upgrade_self();
      }
      cli("vexmoor upgrade --self: install this exe and reload every window into it.\n"
          "A release build updates itself; a build from a checkout uses this.\n");
      return 2;
    } else if (is("browser")) {
      cli("vexmoor: browser tabs open inside the window (Ctrl+Shift+B).\n");
      return 1;
    } else if (is("version") || is("--version") || is("-v")) {
      cli("vexmoor %s (build %s%s%.12s%s%.10s)\n", build_version().c_str(), vexmoorDescribe, ", commit ", vexmoorCommit,
          ", ", VEXMOOR_BUILD_TIME);
      return 0;
    } else if (is("help") || is("--help") || is("-h")) {
      for (const char* line : kHelp) {
        cli(line, build_version().c_str());
        cli("\n");
      }
      return 0;
    } else if (is("--session") && rest >= 1) {
      session_name = std::string(argv[++i]).substr(0, 63);
    } else if (is("--no-activate")) {
      no_activate = true;
    } else if (is("--detached")) {
      detached_asked = true;
    } else if (is("--reflow-bench") && rest >= 1) {
      return reflow_bench(argv[i + 1]);
    } else if (is("--bench") && rest >= 4) {
      return parse_bench(argv[i + 1], argv[i + 2], argv[i + 3], argv[i + 4]);
    } else if (is("--replay") && rest >= 3) {
      return replay(argv[i + 1], argv[i + 2], argv[i + 3], argv + i + 4, rest - 3);
    } else if (is("--copy") && rest >= 4) {
      return copy_dump(argv[i + 1], argv[i + 2], argv[i + 3], argv[i + 4]);
    } else if (is("--selftest") && rest >= 1) {
      selftest_out = argv[++i];
    } else if (a[0] == '-') {
      // Unknown options (and options without their arguments) are ignored.
    } else {
      if (!strpbrk(a, "/\\:.~") && !dir_exists(a)) {
        cli("vexmoor: no command or folder \"%s\" (vexmoor help lists the commands)\n", a);
        return 2;
      }
      snprintf(launchCfg().g_start_dir, sizeof launchCfg().g_start_dir, "%s", a);
      folder_given = true;
      folder_word[i] = true;
      given_dir = a;
    }
  }
  // A running window takes the named-tab request; without one this start opens it.
  if (!ensure_name.empty() && !selftest_out && !adopt) {
    int rc = ensure_request(ensure_name.c_str(), ensure_cmd.c_str());
    if (rc >= 0) return rc;
  }
  // A start from a console hands over to a window of its own: its own session, so closing
  // the console leaves it running, and nothing of it on the console.
  const bool console = plat::isTty(0) || plat::isTty(1) || plat::isTty(2);
  // The window opens where the person typed `vexmoor` (or in the folder named), not where a
  // start without a folder would.
  if (!selftest_out && !no_activate && !adopt && !embed.on && !detached_asked &&
      !plat::hasEnv("VEXMOOR_TERM_DETACHED") && console) {
    std::vector<std::string> args;
    if (!given_dir.empty() || ensure_name.empty()) args = {"--cd", relaunch_folder(given_dir)};
    for (int i = 1; i < argc; i++)
      if (!folder_word[static_cast<size_t>(i)]) args.emplace_back(argv[i]);
    if (start_detached(args, "")) return 0;
  }
  // The mark is for this start alone: what this window starts gets the environment without it
  // (the tabs put their own back), so a later start from one of its children decides afresh.
  std::vector<std::string> start_env = plat::environment();
  std::erase_if(start_env, [](const std::string& e) { return e.starts_with("VEXMOOR_TERM_DETACHED="); });
  TermUpdate update;
  if (!selftest_out) {
    int rc = update_startup(update, std::vector<std::string>(argv + 1, argv + argc), embed.on, adopt);
    if (rc >= 0) return rc;
  }
  trace("config");
  launchCfg().g_conpty_kind = "inbox";
  trace("conpty loaded");
  if (!launchCfg().g_start_dir[0]) {
    std::string home = plat::homeDir();
    snprintf(launchCfg().g_start_dir, sizeof launchCfg().g_start_dir, "%s", home.empty() ? "~" : home.c_str());
  }
  startup_files_and_env(start_env);
  if (!launchCfg().g_shell_ps) launchCfg().g_have_distro = wsl_distros() > 0;
  trace("rc written");
  if (selftest_out) return selftest_run(selftest_out);
  sessState().g_session_off = embed.on || (no_activate && !plat::hasEnv("VEXMOOR_TERM_SESSIONS"));
  if (adopt) {
    // The old window's session goes on here; its lock is taken once the old process is gone.
  } else if (!session_name.empty() || !folder_given) {
    if (sessState().g_session_off) {
      if (!session_name.empty()) return 0;
    } else if (!session_take(session_name)) {
      // Gone, or another window holds it.
      return 0;
    }
  }
  startState().g_start_flags.folder_given = folder_given;
  startState().g_start_flags.named_session = !session_name.empty();
  startState().g_start_flags.no_activate = no_activate;
  startState().g_start_flags.ensure_name = ensure_name;
  startState().g_start_flags.ensure_cmd = ensure_cmd;
  return window_run(embed, app_mode, &update);
}
