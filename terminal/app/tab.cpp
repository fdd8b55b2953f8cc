// Creating tabs and starting their programs: shells, PowerShell and sh on pseudo terminals under
// the pty host, the `vxm` chat on plain pipes, the file browser.
#include "termapp/tab.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>

#include "base/codec.h"
#include "base/text.h"
#include "termapp/config.h"
#include "termapp/window_link.h"
#include "plat/fs.h"
#include "plat/net.h"
#include "plat/ptyjob.h"
#include "plat/tabio.h"
#include "termapp/input_write.h"

// Builds a tab around a terminal, picks the program it runs and connects the two. tab_make
// prepares the terminal, writes restored text into it and then calls tab_spawn, which starts the
// program on pipes or, through this exe's own pty host, on a pseudo terminal. From then on a
// reader thread appends output to the tab's pend buffer and posts notices, and a writer thread
// runs beside it. The open tabs, the active index and the waiting spare live in tabReg(); the
// environment and start folder come from launchCfg(), which has to be filled before a tab is made.
Tab* active_tab() {
  return tabReg().g_ntabs > 0 && tabReg().g_active >= 0 && tabReg().g_active < tabReg().g_ntabs
             ? tabReg().g_tabs[tabReg().g_active]
             : nullptr;
}

namespace {

// 1 MiB, asked for on the chat's output pipe. The result of the request is not checked: a smaller
// pipe still works, the program just blocks sooner when it writes faster than the reader takes.
constexpr int kOutPipeBytes = 1048576;

// A null source gives an empty string. The cap counts the closing zero and must be at least 1,
// since cap - 1 would wrap at 0: with cap 4, "abcdef" becomes "abc". The cut is by bytes;
// cut_units is the one that respects characters.
void copy_cut(char* dst, size_t cap, const char* src) {
  size_t n = src ? std::min(strlen(src), cap - 1) : 0;
  if (n) memcpy(dst, src, n);
  dst[n] = 0;
}

bool starts(const char* s, const char* p) { return strncmp(s, p, strlen(p)) == 0; }

// The error_code form makes a path that cannot be examined count as no folder instead of throwing.
bool is_dir(const std::string& p) {
  std::error_code ec;
  return !p.empty() && std::filesystem::is_directory(p, ec);
}

// Replaces the first entry of that name in place, or appends a new one. Testing for "=" right
// after the name keeps PATH from matching PATHEXT, and the size test before it keeps that index
// inside the entry.
void env_put(std::vector<std::string>& env, const std::string& name, const std::string& value) {
  std::string entry = name + "=" + value;
  for (auto& e : env)
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
      e = entry;
      return;
    }
  env.push_back(entry);
}

// A variable that is missing and one that is set but empty both come back as an empty string, and
// callers treat the two alike.
std::string env_get(const std::vector<std::string>& env, const std::string& name) {
  for (const auto& e : env)
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=')
      return e.substr(name.size() + 1);
  return {};
}

/// The first `units` UTF-16 units of a UTF-8 text, cut at a character boundary.
std::string cut_units(const std::string& s, size_t units) {
  size_t used = 0, i = 0;
  while (i < s.size()) {
    auto [cp, n] = base::decodeRune(std::string_view(s).substr(i));
    // A code point above 0xFFFF needs a surrogate pair, so it counts as two. With a limit of 2, an
    // "a" followed by an emoji is cut to "a": 1 + 2 is over the limit, and the pair is not split.
    size_t u = cp > 0xFFFF ? 2 : 1;
    if (used + u > units) break;
    used += u;
    // Moves on by at least one byte, so a decode that reports length 0 cannot hold the loop in
    // place.
    i += n ? n : 1;
  }
  return s.substr(0, i);
}

/// Words of an argument text: blanks separate them, double quotes group them.
std::vector<std::string> split_args(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  // in_word is kept apart from cur so that "" still counts as a word, though an empty one. The
  // text a "b c"d "" gives three words: a, then b cd, then the empty one. A quote that is not
  // closed runs to the end of the text.
  bool in_word = false, quoted = false;
  for (char c : s) {
    if (c == '"') {
      quoted = !quoted;
      in_word = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (in_word) out.push_back(cur);
      cur.clear();
      in_word = false;
    } else {
      cur += c;
      in_word = true;
    }
  }
  if (in_word) out.push_back(cur);
  return out;
}

/// The program `name` on the PATH the tabs' programs get (a name holding "/" as it is).
std::string find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return plat::lookPath(name);
  std::string path = env_get(launchCfg().g_child_env, "PATH");
  size_t start = 0;
  // The comparison is <= so that an empty last element is tried too, and an empty element means
  // the current folder. "/a::/b" tries /a, then ".", then /b; an empty PATH is searched once, as
  // ".".
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (std::string p = plat::lookPath((dir.empty() ? "." : dir) + "/" + name); !p.empty()) return p;
    start = end + 1;
  }
  return {};
}

// The terminal's own answers, such as those to status queries, go to the program as if they had
// been typed. ctx is the tab that tab_new_bare registered.
void reply_to_program(void* ctx, const char* data, size_t len) { tab_write(static_cast<Tab*>(ctx), data, len); }

// A program's clipboard write (OSC 52) goes onto the window's clipboard.
void clip_to_window(void*, const char* data, size_t len) { windowLink().set_clipboard(data, len); }

// Prefers the HOME that the tab's program will see over the platform's answer. If neither names a
// folder, the current one is used, and an error there gives an empty string.
std::string home_or_cwd() {
  std::string h = env_get(launchCfg().g_child_env, "HOME");
  if (h.empty()) h = plat::homeDir();
  if (is_dir(h)) return h;
  std::error_code ec;
  return std::filesystem::current_path(ec).string();
}

void feed_text(Tab* t, const std::string& s) {
  vt_feed(&t->term, s.data(), s.size());
  t->term.changed = 1;
}

/// The reader: the program's output into `pend`, one notice at a time, then the end notice.
void read_loop(Tab* t, std::stop_token st) {
  // On a pty the master in in_w carries both directions, and the end is told by the host's status
  // pipe. A piped program has a separate out_r and is watched through its pidfd. The numbers are
  // read once here, so these descriptors must stay in place while the thread runs.
  const int out_fd = t->has_pty ? t->in_w.get() : t->out_r.get();
  const int end_fd = t->has_pty ? t->status.get() : t->proc.pidfd.get();
  bool out_open = out_fd >= 0, ended = end_fd < 0;
  std::string status_text;
  std::vector<char> buf(65536);
  // While the program runs, one chunk is read per call, so the loop gets back to the poll and can
  // see a stop. After the program's end, until_empty collects what is still buffered.
  auto take = [&](bool until_empty) {
    for (;;) {
      plat::IoResult r = plat::readSome(out_fd, buf);
      if (r.n > 0) {
        {
          std::lock_guard lk(t->lock);
          t->pend.append(buf.data(), static_cast<size_t>(r.n));
        }
        // At most one output notice is outstanding: until posted is set back to 0, further chunks
        // just add to pend. The append has to come first, or the receiver could find pend empty
        // while the new bytes wait without a notice.
        if (!t->posted.exchange(1)) post_notice(NOTE_OUTPUT, t->id);
        if (!until_empty) return;
        continue;
      }
      // End of output: a pty answers EIO once no program holds its terminal any more.
      if (r.n == 0 || !r.err.is(plat::errWouldBlock)) out_open = false;
      return;
    }
  };
  // The output's end and the program's end can come in either order, so the loop goes on until it
  // has seen both or is told to stop.
  while (!st.stop_requested() && (out_open || !ended)) {
    std::vector<int> fds{t->stop.fd()};
    if (out_open) fds.push_back(out_fd);
    if (!ended) fds.push_back(end_fd);
    int ready = plat::pollReadable(fds, -1);
    // The sign is tested before ready is used as an index. A result of -2 polls again; another
    // negative result, or the stop event, ends the thread without an exit notice.
    if (ready < 0 || fds[static_cast<size_t>(ready)] == t->stop.fd()) {
      if (ready == -2) continue;
      return;
    }
    if (fds[static_cast<size_t>(ready)] == out_fd) {
      take(false);
      continue;
    }
    // The program ended (the host's status line, or the pidfd of a piped program).
    if (t->has_pty) {
      // The host's line can arrive in pieces: for "137" and a newline, stopping after "1" would
      // report code 1. Reading goes on until the newline is there or the pipe gives nothing more.
      char sb[64];
      plat::IoResult r = plat::readSome(end_fd, sb);
      if (r.n > 0) {
        status_text.append(sb, static_cast<size_t>(r.n));
        if (status_text.find('\n') == std::string::npos) continue;
      }
    }
    ended = true;
    // Takes the last output before the exit notice is posted, so it is in pend by then. If
    // something the program left behind still holds the output open, out_open stays true and the
    // loop goes on reading.
    if (out_open) take(true);
    int code = 0;
    // Reaps the direct child. On a pty that is the host, whose own exit status does not carry the
    // program's code, so the status line is preferred and this result serves when no line came.
    plat::ExitStatus es = plat::waitProcess(t->proc);
    if (t->has_pty && !status_text.empty()) {
      code = atoi(status_text.c_str());
    } else {
      // Signals are moved above the range of ordinary exit codes, as the pty host does: signal 9
      // becomes 265.
      code = es.signal ? 256 + es.signal : es.code;
    }
    // The result is stored before the notice goes out, so whoever handles NOTE_EXITED finds the
    // exit code in place.
    t->reaped = true;
    t->exit_code = code;
    t->exited = 1;
    post_notice(NOTE_EXITED, t->id);
  }
}

// Descriptors and has_pty must be set before this call, because read_loop picks its descriptors as
// soon as it starts.
void start_threads(Tab* t) {
  t->born = now_ms();
  t->reader = std::jthread([t](std::stop_token st) { read_loop(t, st); });
  t->writer = std::jthread([t](std::stop_token st) { write_loop(t, st); });
}

std::vector<std::string> base_child_env() {
  std::vector<std::string> env = launchCfg().g_child_env.empty() ? plat::environment() : launchCfg().g_child_env;
  // vexmoor_main strips this mark from the environment that tabs inherit, so it is put back here.
  // With it, a vexmoor started from a tab's console skips the hand-over to a detached process.
  env_put(env, "VEXMOOR_TERM_DETACHED", "1");
  return env;
}

void spawn_piped(Tab* t, const std::string& vxm, const std::string& args) {
  plat::Pipe in, out;
  if (plat::makePipe(in) || plat::makePipe(out)) return;
  plat::setPipeSize(out.write.get(), kOutPipeBytes);
  plat::SpawnOptions o;
  o.program = vxm;
  // The text is cut before it is split, so the limit applies to the whole argument text and the
  // last word may be shortened.
  o.args = split_args(cut_units(args, 159));
  o.env = base_child_env();
  char tty[32];
  // Rows come first: 40 rows by 120 columns gives "40x120". A pipe has no window size to ask for,
  // so the program is told through the environment.
  snprintf(tty, sizeof tty, "%dx%d", t->term.rows, t->term.cols);
  env_put(*o.env, "VXM_PIPE_TTY", tty);
  env_put(*o.env, "TERM", "xterm-256color");
  o.cwd = home_or_cwd();
  o.stdinFd = in.read.get();
  o.stdoutFd = out.write.get();
  // Errors share the output pipe, so they show in the tab in the order they were written.
  o.stderrFd = out.write.get();
  o.newProcessGroup = true;
  if (plat::SysError rc = plat::startChild(o, t->proc); rc) {
    char line[128];
    snprintf(line, sizeof line, "vexmoor: could not start vxm (error %d)", rc.number());
    tab_red_line(t, line);
    return;
  }
  t->piped = 1;
  t->program = "vxm";
  t->in_w = std::move(in.write);
  t->out_r = std::move(out.read);
  (void)plat::setNonBlocking(t->in_w.get(), true);
  (void)plat::setNonBlocking(t->out_r.get(), true);
  // has_pty is not set on this path, so the reader uses out_r and the pidfd.
  start_threads(t);
}

/// Starts `prog` on a pty of the tab's size under the pty host.
void spawn_on_pty(Tab* t, const std::string& prog, const std::vector<std::string>& args, std::vector<std::string> env,
                  const std::string& cwd, const char* name) {
  char line[160];
  // The program is looked up before the host starts. Otherwise the host would start well, and a
  // missing program would show up just as its exit code 127.
  std::string path = find_program(prog);
  if (path.empty()) {
    snprintf(line, sizeof line, "vexmoor: could not start %s (error %d)", name, plat::errNotFound);
    tab_red_line(t, line);
    return;
  }
  plat::Pipe status;
  if (plat::makePipe(status)) return;
  env_put(env, "TERM", "xterm-256color");
  plat::SpawnOptions o;
  o.program = launchCfg().g_self_exe.empty() ? plat::executablePath() : launchCfg().g_self_exe;
  // This exe is run again as the host: for a bash tab the command is the exe, "--pty-host", "--",
  // the path of bash, then bash's own arguments. The host starts the path after "--" and writes
  // its exit code as a line to the status pipe.
  o.args = {"--pty-host", "--", path};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.env = std::move(env);
  o.cwd = cwd;
  plat::PtyProcess pp;
  if (plat::SysError rc = plat::spawnPtyKeeping(o, t->term.cols, t->term.rows, status.write.get(), pp); rc) {
    snprintf(line, sizeof line, "vexmoor: could not start %s (error %d)", name, rc.number());
    tab_red_line(t, line);
    return;
  }
  t->proc = std::move(pp.proc);
  t->in_w = std::move(pp.master);
  t->status = std::move(status.read);
  t->has_pty = true;
  t->program = name;
  (void)plat::setNonBlocking(t->in_w.get(), true);
  start_threads(t);
}

/// The one variable a shell or PowerShell tab is handed: spare, a command to run, or history.
void put_start_var(Tab* t, std::vector<std::string>& env) {
  // The order decides when several apply: a spare tab gets neither a command nor history, and a
  // command wins over history.
  if (t->spare) env_put(env, "VEXMOOR_TERM_SPARE", "1");
  else if (t->spec[0]) env_put(env, "VEXMOOR_TERM_RUN", cut_units(t->spec, 619));
  else if (t->hist[0]) env_put(env, "VEXMOOR_TERM_HIST", cut_units(t->hist, 619));
}

std::string base_name(const std::string& p) {
  size_t s = p.rfind('/');
  return s == std::string::npos ? p : p.substr(s + 1);
}

Tab* tab_make(const char* folder, int spare, int kind, const char* spec, const char* hist, const char* screen,
              size_t len, bool files) {
  // The terminal comes first so that restored text can be fed into it before the program starts;
  // the program's output then follows below it. The tab is returned without being entered in the
  // registry, which is left to the caller.
  Tab* t = tab_new_bare(tabReg().g_cols, tabReg().g_rows);
  if (!t) return nullptr;
  t->spare = spare;
  // A negative kind asks for the default: PowerShell if the settings choose it, or in app mode
  // when there is no distro; otherwise a shell, even if the step at the end can then show just a
  // help page.
  if (kind < 0)
    kind = launchCfg().g_shell_ps        ? KIND_POWERSHELL
           : launchCfg().g_app_mode == 1 ? (launchCfg().g_have_distro ? KIND_SHELL : KIND_POWERSHELL)
                                         : KIND_SHELL;
  t->kind = kind;
  copy_cut(t->folder, sizeof t->folder, folder && *folder ? folder : launchCfg().g_start_dir);
  // Gives the terminal a folder before the program has reported one. It applies to absolute paths
  // and drive letters; a value such as "~" is left out.
  if ((t->folder[0] == '/' || (t->folder[0] && t->folder[1] == ':')) && strcmp(t->folder, t->term.cwd) != 0) {
    set_cwd(&t->term, t->folder);
    t->term.changed = 1;
  }
  copy_cut(t->spec, sizeof t->spec, spec);
  copy_cut(t->hist, sizeof t->hist, hist);
  // A plain new tab has no screen, history or command and skips this. A chat counts as restored
  // when there is screen text or history, since its "vxm:" spec is also used for new chats. File
  // browsers are kept out because "files:" would look like a command to resume.
  if (!files && (len > 0 || t->hist[0] || (t->spec[0] && !starts(t->spec, "vxm:")))) {
    if (len > 0) vt_feed(&t->term, screen, len);
    std::string suffix;
    if (t->spec[0] && !starts(t->spec, "vxm:")) {
      suffix = " · resuming Claude";
    } else if (t->spec[0]) {
      suffix = " · vxm";
    } else if (t->hist[0]) {
      // Leaves 30 columns for the words around the command. At 120 columns 90 bytes are kept, and
      // from 226 columns on the limit is 196. The floor of 40 keeps the subtraction positive: a
      // 20-column tab keeps 10.
      size_t keep = std::min<size_t>(static_cast<size_t>(std::max(t->term.cols, 40) - 30), 196);
      std::string h = t->hist;
      std::string clean = h.substr(0, std::min(keep, h.size()));
      // Control bytes become blanks, so a line break or escape in the saved command cannot act on
      // the terminal. The unsigned cast keeps the bytes of UTF-8 characters, which would be
      // negative as signed chars, from being blanked.
      for (char& c : clean)
        if (static_cast<unsigned char>(c) < 0x21) c = ' ';
      suffix = " · ↑ reruns: " + clean + (h.size() > keep ? "..." : "");
    }
    // The first reset ends colours that the restored screen may have left switched on.
    feed_text(t, "\033[0m\033[2m── restored" + suffix + " ──\033[0m\r\n");
    t->restored = 1;
  }
  if (!launchCfg().g_have_distro && t->kind == KIND_SHELL && !starts(t->spec, "vxm:")) show_help(t, HELP_NO_DISTRO, 0);
  else tab_spawn(t);
  return t;
}

}  // namespace

// Run through eval by the bash that tab_spawn starts when find_vxm finds nothing; the chat's
// arguments arrive as "$@". Exit status 0 ends the tab's program. Another status is shown and,
// after Enter, a login shell takes over, so the error stays readable.
const char* const kChatLauncher =
    "v=${VEXMOOR_VXM:-vxm}\n"
    "if ! command -v \"$v\" >/dev/null 2>&1; then v=\"$HOME/.local/bin/vxm\"; fi\n"
    "if [ ! -x \"$v\" ] && ! command -v \"$v\" >/dev/null 2>&1; then\n"
    "  echo 'vxm is not on this PATH. Set VEXMOOR_VXM, or put vxm in ~/.local/bin. A shell here instead:'\n"
    "  exec \"${SHELL:-/bin/sh}\" -l\n"
    "fi\n"
    "\"$v\" \"$@\"\n"
    "s=$?\n"
    "if [ \"$s\" -eq 0 ]; then exit 0; fi\n"
    "printf '\\033[2m[vxm exited %d. Enter: a shell here]\\033[0m\\n' \"$s\"\n"
    "read -r _\n"
    "exec \"${SHELL:-/bin/sh}\" -l\n";

int wsl_distros() { return plat::hasEnv("VEXMOOR_TERM_PRETEND_NO_WSL") ? 0 : 1; }

// Tries the VEXMOOR_VXM setting, then a vxm beside this exe, then the data folder, then PATH. A
// setting that is a bare name, ends in ".exe" or is not executable is passed over without a
// message, and the search goes on.
std::string find_vxm() {
  // Only a path to an executable regular file counts (lookPath checks both for a path).
  auto exe_file = [](const std::string& p) { return p.find('/') != std::string::npos && !plat::lookPath(p).empty(); };
  std::string v = env_get(launchCfg().g_child_env, "VEXMOOR_VXM");
  if (!base::hasSuffix(base::lower(v), ".exe") && exe_file(v)) return v;
  std::filesystem::path self(launchCfg().g_self_exe.empty() ? plat::executablePath() : launchCfg().g_self_exe);
  if (std::string beside = (self.parent_path() / "vxm").string(); exe_file(beside)) return beside;
  std::string data = env_get(launchCfg().g_child_env, "XDG_DATA_HOME");
  if (std::string home = env_get(launchCfg().g_child_env, "HOME"); data.empty() && !home.empty())
    data = home + "/.local/share";
  if (std::string installed = data + "/vexmoor/bin/vxm"; !data.empty() && exe_file(installed)) return installed;
  return find_program("vxm");
}

std::vector<std::string> powershell_args() {
  // The prompt hook: report the folder and each prompt as the bash start-up script does, and
  // run a restored tab's command first.
  std::string hook =
      "if ($env:VEXMOOR_TERM_TEST_CONFIG) { try { Set-PSReadLineOption -HistorySaveStyle SaveNothing "
      "-HistorySavePath (Join-Path $env:VEXMOOR_TERM_TEST_CONFIG 'history.txt') } catch {} }\n"
      "$global:__vexmoorPrompt = $function:prompt\n"
      "function global:prompt { $p = (Get-Location).ProviderPath; "
      "[Console]::Write(\"$([char]27)]9;9;$p$([char]27)\\$([char]27)]133;A$([char]27)\\\"); "
      "& $global:__vexmoorPrompt }\n"
      "if ($env:VEXMOOR_TERM_RUN) { $r = $env:VEXMOOR_TERM_RUN; Remove-Item Env:VEXMOOR_TERM_RUN; "
      "try { [Microsoft.PowerShell.PSConsoleReadLine]::AddToHistory($r) } catch {}; Invoke-Expression $r }\n";
  std::string utf16;
  size_t units = 0;
  // Text past 1024 units is dropped without notice, so an addition to the hook has to stay within
  // that length or its end is lost.
  for (size_t i = 0; i < hook.size() && units < 1024;) {
    auto [cp, n] = base::decodeRune(std::string_view(hook).substr(i));
    i += n ? n : 1;
    // -EncodedCommand takes Base64 of UTF-16 with the low byte first: "i" (0x69) becomes the bytes
    // 69 00.
    auto put = [&](uint32_t u) {
      utf16 += static_cast<char>(u & 0xFF);
      utf16 += static_cast<char>(u >> 8);
      units++;
    };
    if (cp > 0xFFFF) {
      // U+1F600, for example, leaves 0xF600 after the subtraction, which gives the pair D83D and
      // DE00.
      put(0xD800 + ((cp - 0x10000) >> 10));
      put(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      put(cp);
    }
  }
  std::vector<std::string> a{"-NoLogo", "-NoExit"};
  bool test_config = false;
  for (const auto& e : launchCfg().g_child_env)
    test_config = test_config || e.rfind("VEXMOOR_TERM_TEST_CONFIG=", 0) == 0;
  if (test_config) a.push_back("-NoProfile");
  a.push_back("-EncodedCommand");
  a.push_back(base::encodeBase64(utf16));
  return a;
}

void tab_red_line(Tab* t, const char* text) { feed_text(t, std::string("\033[31m") + text + "\033[0m\r\n"); }

// Returns null if memory for the tab or its terminal runs out. The terminal keeps the raw tab
// pointer for its callbacks, so the tab must stay at this address. An id is used up only on
// success, and the reader's notices name the tab by it.
Tab* tab_new_bare(int cols, int rows) {
  Tab* t = new (std::nothrow) Tab();
  if (!t) return nullptr;
  if (!term_init(&t->term, cols, rows)) {
    delete t;
    return nullptr;
  }
  t->term.reply_sink = reply_to_program;
  t->term.reply_ctx = t;
  t->term.clip_sink = clip_to_window;
  t->term.clip_ctx = t;
  t->id = tabReg().g_next_id++;
  return t;
}

void tab_threads_join(Tab* t) {
  // The reader polls without a time limit, so a stop request alone would not wake it; the event
  // does. It has to be signalled before the joins.
  t->stop.signal();
  if (t->reader.joinable()) {
    t->reader.request_stop();
    t->reader.join();
  }
  if (t->writer.joinable()) {
    t->writer.request_stop();
    t->writer.join();
  }
}

void tab_threads_stop(Tab* t) {
  tab_threads_join(t);
  // Cleared once both threads are gone, so that threads started later do not find the old signal
  // and stop at once. tab_drain then handles the output the reader had already put into pend.
  t->stop.drain();
  tab_drain(t);
}

void tab_threads_start(Tab* t) {
  // start_threads stamps a new birth time. A tab whose threads are started again keeps its first
  // one, and 0 means it had none yet.
  const uint32_t born = t->born;
  start_threads(t);
  if (born) t->born = born;
}

Tab* tab_create_ex(const char* folder, int spare, int kind, const char* spec, const char* hist, const char* screen,
                   size_t len) {
  return tab_make(folder, spare, kind, spec, hist, screen, len, false);
}

Tab* files_tab_new(const char* folder) {
  return tab_make(folder && *folder ? folder : "", 0, KIND_SHELL, "files:", nullptr, nullptr, 0, true);
}

// The spec is checked before the kind, because chats and file browsers are also created with a
// shell kind.
void tab_spawn(Tab* t) {
  std::vector<std::string> env = base_child_env();
  if (starts(t->spec, "vxm:")) {
    std::string vxm = find_vxm();
    if (!vxm.empty()) {
      spawn_piped(t, vxm, t->spec + 4);
      return;
    }
    if (!launchCfg().g_have_distro) {
      show_help(t, HELP_NO_VXM, 0);
      return;
    }
    // No vxm here: bash looks for it in its own PATH and falls back to a login shell.
    env_put(env, "VEXMOOR_TERM_CHAT", kChatLauncher);
    // After the -c text, bash takes the next word as $0, so "vxm" fills that place and the chat's
    // own words start at $1.
    std::vector<std::string> args{"-lic", "eval \"$VEXMOOR_TERM_CHAT\"", "vxm"};
    for (auto& w : split_args(t->spec + 4)) args.push_back(w);
    spawn_on_pty(t, "bash", args, env, t->folder[0] == '/' && is_dir(t->folder) ? t->folder : home_or_cwd(), "bash");
    return;
  }
  // A folder that has gone since the tab was saved falls back to the home folder, so the program
  // can still start.
  const std::string folder = is_dir(t->folder) ? t->folder : home_or_cwd();
  if (strcmp(t->spec, "files:") == 0) {
    spawn_on_pty(t, "python3", {"-I", "-B", env_get(env, "VEXMOOR_TERM_FILES"), "."}, env, folder, "python3");
    return;
  }
  if (t->kind == KIND_POWERSHELL) {
    put_start_var(t, env);
    spawn_on_pty(t, "pwsh", powershell_args(), env, folder, "PowerShell");
    return;
  }
  if (t->kind == KIND_CMD) {
    // The prompt reports the folder and marks where it begins. $PWD stays unexpanded in the
    // variable, and sh fills it in when it shows the prompt.
    env_put(env, "PS1", "\033]9;9;$PWD\033\\\033]133;A\033\\$PWD> ");
    if (t->spec[0]) {
      env_put(env, "VEXMOOR_TERM_RUN", t->spec);
      // An interactive sh reads the file that ENV names. That file runs VEXMOOR_TERM_RUN and first
      // unsets both variables, so a shell started inside the tab does not run the command again.
      env_put(env, "ENV", cmd_start_file());
    }
    spawn_on_pty(t, "/bin/sh", {"-i"}, env, folder, "sh");
    return;
  }
  if (launchCfg().g_no_bash) {
    std::string sh = env_get(env, "SHELL");
    if (sh.empty()) sh = "/bin/sh";
    spawn_on_pty(t, sh, {"-i"}, env, folder, base_name(sh).c_str());
    return;
  }
  put_start_var(t, env);
  spawn_on_pty(t, "bash", {"--rcfile", env_get(env, "VEXMOOR_TERM_RC"), "-i"}, env, folder, "bash");
}

namespace {

std::string tab_folder(const Tab* t) { return t->term.cwd[0] ? t->term.cwd : t->folder; }

}  // namespace

// Starts a shell ahead of need, so that new_tab_here can hand it over at once. At most one waits,
// and just for the bash case. If creation fails the slot stays null, and a later call can try
// again.
void make_spare() {
  if (tabReg().g_ntabs < 1 || tabReg().g_spare || launchCfg().g_shell_ps || launchCfg().g_no_bash ||
      !launchCfg().g_have_distro)
    return;
  tabReg().g_spare = tab_create_ex(launchCfg().g_start_dir, 1, -1, nullptr, nullptr, nullptr, 0);
}

void new_tab_here() {
  if (tabReg().g_ntabs >= kMaxTabs) return;
  std::string folder = tabReg().g_ntabs ? tab_folder(tabReg().g_tabs[tabReg().g_active]) : launchCfg().g_start_dir;
  Tab* t = nullptr;
  // A spare is used only if its program started and has not exited; otherwise it is torn down
  // below and a new tab is made.
  if (tabReg().g_spare && tabReg().g_spare->proc.pid > 0 && !tabReg().g_spare->exited) {
    t = tabReg().g_spare;
    tabReg().g_spare = nullptr;
    tab_fit(t);
    copy_cut(t->folder, sizeof t->folder, folder.c_str());
    set_cwd(&t->term, t->folder);
    // The waiting shell was started in the start folder, so it is told the wanted folder as a line
    // on its input.
    std::string line = folder + "\n";
    tab_write(t, line.data(), line.size());
    tab_drain(t);
    t->spare = 0;
    t->taken_at = now_ms();
  } else {
    if (tabReg().g_spare) {
      teardown_later(tabReg().g_spare);
      tabReg().g_spare = nullptr;
    }
    t = tab_create_ex(folder.c_str(), 0, -1, nullptr, nullptr, nullptr, 0);
    if (!t) return;
  }
  int at = tabReg().g_ntabs ? tabReg().g_active + 1 : 0;
  // Shifts from the end to open a gap right of the active tab: with 4 tabs and index 1 active,
  // tabs 3 and 2 move to 4 and 3, and the new one goes to 2. The kMaxTabs check at the top makes
  // sure there is room.
  for (int i = tabReg().g_ntabs; i > at; i--) tabReg().g_tabs[i] = tabReg().g_tabs[i - 1];
  tabReg().g_tabs[at] = t;
  tabReg().g_ntabs++;
  activate(at);
}

// Unlike new_tab_here, the chat goes after the last tab. The spec is cut to 599 bytes, prefix
// included, and null arguments give a bare "vxm:".
void plat_chat_open(const char* args) {
  if (tabReg().g_ntabs >= kMaxTabs) return;
  std::string folder = tabReg().g_ntabs ? tab_folder(tabReg().g_tabs[tabReg().g_active]) : launchCfg().g_start_dir;
  std::string spec = std::string("vxm:") + (args ? args : "");
  Tab* t = tab_create_ex(folder.c_str(), 0, KIND_SHELL, spec.substr(0, 599).c_str(), nullptr, nullptr, 0);
  if (!t) return;
  tabReg().g_tabs[tabReg().g_ntabs++] = t;
  activate(tabReg().g_ntabs - 1);
}
