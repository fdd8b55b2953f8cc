// What happens when a tab's program ends: the tab closes, or it shows a help screen with the
// keys that fix the situation; the keys of those screens.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "termapp/config.h"
#include "plat/fs.h"
#include "plat/proc.h"
#include "plat/signals.h"
#include "termapp/tab.h"
#include "termapp/window_link.h"

namespace {

// Decides what a tab does once its program has ended, and acts on the keys pressed on the screen
// it then shows. on_tab_exit picks between closing the tab, tab_lost, show_help and diagnose,
// which may first probe the system and swap the tab. The screens are text fed into the tab's own
// terminal, and t->help records which one is up; help_key_act reads it to choose an action.
// Replacements are created before the old tab leaves its slot, so a failed creation leaves the old
// tab and its screen in place.
const char* const kKey = "\033[38;2;255;166;13m";
const char* const kDim = "\033[2m";
const char* const kBold = "\033[1m";
const char* const kUnder = "\033[4m";
const char* const kOff = "\033[0m";
const char* const kDownloads = "https://vexmoor.com/download";
const char* const kInstallScript = "https://vexmoor.com/install.sh";

std::string key(const char* k) {
  std::string s = kKey;
  return s.append(k).append(kOff);
}
std::string dim(const std::string& text) {
  std::string s = kDim;
  return s.append(text).append(kOff);
}

// Appends the pieces of a screen's text. One append per piece: GCC 12 takes the sums of
// temporary strings these texts would otherwise be for copies past a short string's buffer.
void add(std::string& s, std::initializer_list<std::string_view> parts) {
  // The views may point into temporaries made in the caller's argument list. Those live until the
  // calling statement ends, so the pieces must be copied here and never kept.
  for (std::string_view p : parts) s += p;
}

void put(Tab* t, const std::string& s) {
  vt_feed(&t->term, s.data(), s.size());
  t->term.changed = 1;
}

std::string power_shell_line() {
  std::string s;
  add(s, {"  ", key("P"), "  use PowerShell instead     ", dim("remembered in config.ini (shell=powershell)"), "\r\n"});
  return s;
}
// Built once during static initialisation. The escape constants it uses are constant-initialised,
// so they are ready by then.
const std::string kPowerShellLine = power_shell_line();

/// The program as the screens name it: what the tab started.
std::string program_name(const Tab* t) {
  if (t->kind == KIND_POWERSHELL) return "PowerShell";
  if (!t->program.empty()) return t->program;
  return t->kind == KIND_CMD ? "sh" : "bash";
}

bool is_dir(const std::string& p) {
  std::error_code ec;
  // The error_code overload reports failure as false instead of throwing, so an unreadable or
  // vanished path counts as no folder.
  return !p.empty() && std::filesystem::is_directory(p, ec);
}

int index_of(const Tab* t) {
  for (int i = 0; i < tabReg().g_ntabs; i++)
    if (tabReg().g_tabs[i] == t) return i;
  return -1;
}

// Callers first change which shell new tabs run, then drop the spare, so a tab prepared under the
// previous setting is not handed out.
void drop_spare() {
  if (tabReg().g_spare) {
    teardown_later(tabReg().g_spare);
    tabReg().g_spare = nullptr;
  }
}

/// Puts `fresh` into slot i, tears the old tab down and activates the slot.
void take_slot(int i, Tab* fresh) {
  // After this call the old tab belongs to teardown. Callers copy what they need out of it
  // beforehand.
  Tab* old = tabReg().g_tabs[i];
  tabReg().g_tabs[i] = fresh;
  teardown_later(old);
  activate(i);
}

}  // namespace

void show_help(Tab* t, int screen, long code) {
  // Other values, HELP_LOST included, become the quick-exit screen, so t->help stores the screen
  // really drawn.
  if (screen != HELP_NO_DISTRO && screen != HELP_NO_VXM && screen != HELP_VXM_STOPPED) screen = HELP_QUICK_EXIT;
  std::string s = "\r\n";
  char line[256];
  switch (screen) {
    case HELP_NO_DISTRO:
      add(s, {kBold, "vexmoor", kOff, " runs your Linux shell through WSL, and this PC has no Linux\r\n",
              "distribution installed yet.\r\n\r\n"});
      // The second line is indented by 32 columns to sit under the first hint: 2 spaces, the key,
      // then 29 characters of label and padding.
      add(s, {"  ", key("I"), "  install WSL and Ubuntu     ", dim("runs wsl --install; Windows asks for admin,"),
              "\r\n", dim(std::string(32, ' ').append("and may want a restart and a Linux user name")), "\r\n",
              kPowerShellLine, "  ", key("Enter"), "  check again\r\n"});
      break;
    case HELP_NO_VXM:
      add(s, {kBold,
              "Vexmoor",
              kOff,
              " chats run ",
              kBold,
              "vxm",
              kOff,
              ", and it isn't next to vexmoor or installed.\r\n\r\n",
              "  Download the Vexmoor zip again from ",
              kUnder,
              kDownloads,
              kOff,
              " and keep both files together,\r\n",
              "  or install vxm in a shell:  curl -fsSL ",
              kInstallScript,
              " | sh\r\n\r\n",
              "  ",
              key("Enter"),
              "  check again          ",
              key("Ctrl+Shift+T"),
              "  a terminal tab\r\n"});
      break;
    case HELP_VXM_STOPPED:
      snprintf(line, sizeof line, "[vxm stopped (code %ld).]", code);
      add(s, {"\r\n", dim(line), "\r\n\r\n", "  ", key("Enter"), "  start vxm again       ", key("Ctrl+Shift+T"),
              "  a terminal tab\r\n"});
      break;
    default:
      // snprintf cuts the text at 255 bytes, so a long program name shortens the line instead of
      // overrunning it.
      snprintf(line, sizeof line, "%s exited right away (code %ld).", program_name(t).c_str(), code);
      add(s, {dim(line), "\r\n\r\n", "  ", key("Enter"), "  try again\r\n"});
      // Offered for KIND_SHELL only, the same condition help_key_act puts on P.
      if (t->kind == KIND_SHELL) s += kPowerShellLine;
      break;
  }
  put(t, s);
  t->help = screen;
  t->exited = 1;
}

void tab_lost(Tab* t, long code) {
  // The main screen again, at the bottom, with the modes a full-screen program left off.
  if (t->term.alt) set_alt(&t->term, 0, 0);
  t->term.view = 0;
  t->term.cursor_on = 0;
  t->term.mouse = 0;
  t->term.mouse_sgr = 0;
  t->term.focus_events = 0;
  t->term.sync = 0;
  char line[256];
  snprintf(line, sizeof line, "── the shell stopped (code %ld): %s stopped, or it was killed ──", code,
           program_name(t).c_str());
  std::string s;
  // The leading reset ends colours the dead program left on, which would otherwise tint this text.
  add(s, {kOff, "\r\n\r\n", dim(line), "\r\n", "  ", key("Enter"),
          t->term.claude_id[0] ? "  start the shell again and resume Claude" : "  start the shell again", "\r\n", "  ",
          dim("Close the tab if you are done with it. Closing the window keeps it for the next start."), "\r\n"});
  put(t, s);
  t->help = HELP_LOST;
  t->exited = 1;
  t->attn = 1;
  chatState().g_session_dirty = 1;
}

void replace_tab(int i) {
  if (i < 0 || i >= tabReg().g_ntabs) return;
  Tab* old = tabReg().g_tabs[i];
  // Prefers the folder the terminal last reported over the one the tab was started in.
  std::string folder = old->term.cwd[0] ? old->term.cwd : old->folder;
  Tab* fresh = tab_create_ex(folder.c_str(), 0, -1, nullptr, nullptr, nullptr, 0);
  if (!fresh) return;
  take_slot(i, fresh);
}

void diagnose(Tab* t, long code) {
  if (t->kind != KIND_SHELL) {
    show_help(t, HELP_QUICK_EXIT, code);
    return;
  }
  launchCfg().g_have_distro = wsl_distros() > 0;
  if (!launchCfg().g_have_distro) {
    show_help(t, HELP_NO_DISTRO, code);
    return;
  }
  // Once bash is known to be missing, a further quick exit is not probed again; this keeps a
  // failing default shell from being replaced over and over.
  if (launchCfg().g_no_bash) {
    show_help(t, HELP_QUICK_EXIT, code);
    return;
  }
  // Is there a bash at all? Without one, tabs run the default shell from now on.
  plat::SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", "command -v bash >/dev/null"};
  o.env = launchCfg().g_child_env.empty() ? plat::environment() : launchCfg().g_child_env;
  o.nullStdio = true;
  o.newProcessGroup = true;
  plat::Process p;
  int probe = -1;
  // startChild gives a false value on success. When it fails, probe stays -1 and is not taken for
  // a missing bash.
  if (!plat::startChild(o, p)) {
    int fd = p.pidfd.get();
    // A pidfd turns readable when its process ends. Any other outcome of the wait kills the child,
    // so that waitProcess below does not hang on a stuck probe.
    if (fd >= 0 && plat::pollReadable(std::span<const int>(&fd, 1), 8000) != 0) plat::killPid(p.pid, plat::sigKill);
    plat::ExitStatus st = plat::waitProcess(p);
    // A probe ended by a signal, the kill above included, counts as 1, the same as an exit code of
    // 1.
    probe = st.signal ? 1 : st.code;
  }
  int i = index_of(t);
  if (probe == 1 && i >= 0) {
    // Must be set before replace_tab, whose new tab is to start under it.
    launchCfg().g_no_bash = 1;
    drop_spare();
    replace_tab(i);
    std::string s;
    add(s, {dim("vexmoor: this system has no bash, so tabs run its default shell. They won't follow cd for new tabs."),
            "\r\n"});
    // Looks the slot up again, because t may have been replaced and handed to teardown.
    put(tabReg().g_tabs[i], s);
    return;
  }
  show_help(t, HELP_QUICK_EXIT, code);
}

namespace {

// What a key does on the help screen of tab t in slot i.
void help_key_act(Tab* t, int i, int k) {
  // Folds lower case to upper: 'p' (112) becomes 'P' (80). Enter (13) is outside the range and
  // passes unchanged.
  if (k >= 'a' && k <= 'z') k -= 32;
  if (k == 'P' && t->kind == KIND_SHELL && t->help != HELP_NO_VXM && t->help != HELP_VXM_STOPPED) {
    launchCfg().g_shell_ps = 1;
    config_save();
    drop_spare();
    replace_tab(i);
  } else if (k == 'I' && t->help == HELP_NO_DISTRO) {
    std::string s;
    add(s, {"\r\n", dim("vexmoor: installing WSL is not available in this build"), "\r\n"});
    put(t, s);
  } else if (k == 13 && (t->help == HELP_NO_VXM || t->help == HELP_VXM_STOPPED)) {
    Tab* fresh = tab_create_ex(t->folder, 0, KIND_SHELL, t->spec, nullptr, nullptr, 0);
    if (fresh) take_slot(i, fresh);
  } else if (k == 13) {
    // Counted afresh, since a distribution may have been installed while the screen was up.
    launchCfg().g_have_distro = wsl_distros() > 0;
    if (t->help == HELP_LOST || t->term.claude_id[0]) {
      // The shell again in place, under its old screen.
      std::string cmd = t->ensure_name[0] ? t->ensure_cmd : "";
      StrBuf dump{};
      term_dump(&t->term, &dump);
      std::string folder = t->term.cwd[0] ? t->term.cwd : t->folder;
      // A folder deleted meanwhile is passed as empty rather than as a path that no longer exists.
      if (!is_dir(folder)) folder.clear();
      // The last command is carried over only for a plain shell without an ensure command, so the
      // new tab gets one or the other.
      std::string hist = cmd.empty() && t->kind == KIND_SHELL ? t->term.last_cmd : "";
      Tab* fresh = tab_create_ex(folder.c_str(), 0, t->kind, cmd.empty() ? nullptr : cmd.c_str(),
                                 hist.empty() ? nullptr : hist.c_str(), dump.data, dump.len);
      // Freed before the null check, so both outcomes release it, but after the call that reads
      // the dump.
      sb_free(&dump);
      if (!fresh) return;
      // Has to come before take_slot, which gives t away.
      memcpy(fresh->ensure_name, t->ensure_name, sizeof t->ensure_name);
      memcpy(fresh->ensure_cmd, t->ensure_cmd, sizeof t->ensure_cmd);
      take_slot(i, fresh);
      chatState().g_session_dirty = 1;
    } else {
      replace_tab(i);
    }
  }
}

}  // namespace

int help_key(Tab* t, int k) {
  int i = index_of(t);
  // A tab in no slot leaves the key untaken. For a tab in a slot the key is taken even if it does
  // nothing on that screen.
  if (i < 0) return 0;
  help_key_act(t, i, k);
  // What a key changed (a line written, a tab put in the slot) is shown at once, not at
  // whatever paints next.
  windowLink().title_changed();
  windowLink().repaint();
  return 1;
}

void on_tab_exit(uint32_t id) {
  int i = tab_index(id);
  if (i < 0) return;  // a spare, or a tab already closed
  Tab* t = tabReg().g_tabs[i];
  // Drained first, so the program's last output lands above the help text.
  tab_drain(t);
  long code = t->proc.pid > 0 ? t->exit_code.load() : 0;
  // The order of the tests matters. Without a claude_id, a non-piped tab ending with code 1 after
  // 2999 ms is diagnosed; at 3000 ms it closes, while code 256 at that age goes to tab_lost. With
  // a claude_id, even code 0 does.
  if (t->piped && code != 0 && !t->help) {
    show_help(t, HELP_VXM_STOPPED, code);
  } else if (code != 0 && now_ms() - t->born <= 2999 && !t->help) {
    diagnose(t, code);
  } else if (!t->help && !t->spare && (t->term.claude_id[0] || code >= 256)) {
    tab_lost(t, code);
  } else {
    // Also reached when a help screen is already up, since each test above requires t->help to be
    // unset.
    close_tab(i);
  }
}
