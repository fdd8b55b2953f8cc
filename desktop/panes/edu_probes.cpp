// The tools the RED UVE page knows and the probes that check them on this computer: the
// catalogue, the PATH and environment every probe and job gets, and a queue that runs at most
// six probes at once on the pane's workers. A tool installed a minute ago is found: the PATH
// is assembled anew for every request.
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agents.h"
#include "deskshell/desk.h"
#include "edu.h"
#include "platgtk/plat.h"

namespace edu {

// Answers which of the requested tools are installed. do_probe checks the whole list on the UI
// thread and queues one probe per known id; probe_pump starts them on workers, where probe_thread
// finds and runs the program; probe_done returns to the UI thread, answers the page, gives back
// the slot and pumps again. The queue and its running count have no lock and belong to the UI
// thread, while one request's probes share a PATH and environment made once. Each probe carries
// its generation, so results that outlive a stop are dropped.
#define NOPROBE \
  {             \
    nullptr, {} \
  }
// Meant to stand before another string literal, which the compiler joins to it: APT "gh" is "sudo
// apt-get install -y gh".
#define APT "sudo apt-get install -y "
// With this prefix npm puts the command in ~/.local/bin, a folder path_list searches first, so a
// later probe finds it; it also needs no sudo.
#define NPM_LOCAL "npm install -g --prefix ~/.local "

// The size is fixed, so a row taken out without lowering 20 here and in the header leaves a zeroed
// row whose null id find_tool would compare. Ids must pass id_ok, or do_probe refuses the list
// that names them. version_arg is added after the probe's own args, which is why python3, with
// "--version" among its args, has none. A null install command means none is offered on that
// system.
const tool_row DESK_EDU_TOOLS[20] = {
    {"git",
     {"git", {}},
     {"git", {}},
     "--version",
     "xcode-select --install",
     "winget install --id Git.Git -e --source winget",
     APT "git",
     NOPROBE},
    {"gh",
     {"gh", {}},
     {"gh", {}},
     "--version",
     "brew install gh",
     "winget install --id GitHub.cli -e --source winget",
     APT "gh",
     NOPROBE},
    {"node",
     {"node", {}},
     {"node", {}},
     "--version",
     "brew install node",
     "winget install --id OpenJS.NodeJS.LTS -e --source winget",
     APT "nodejs npm",
     NOPROBE},
    {"npm",
     {"npm", {}},
     {"npm", {}},
     "--version",
     "brew install node",
     "winget install --id OpenJS.NodeJS.LTS -e --source winget",
     APT "nodejs npm",
     NOPROBE},
    {"python3",
     {"python3", {"--version"}},
     {"python", {"--version"}},
     nullptr,
     "brew install python",
     "winget install --id Python.Python.3.14 -e --source winget",
     APT "python3",
     NOPROBE},
    {"brew",
     {"brew", {}},
     NOPROBE,
     "--version",
     "/bin/bash -c \"$(curl -fsSL https://raw.githubusercontent.com/Homebrew/install/HEAD/install.sh)\"",
     nullptr,
     nullptr,
     NOPROBE},
    {"ripgrep",
     {"rg", {}},
     {"rg", {}},
     "--version",
     "brew install ripgrep",
     "winget install --id BurntSushi.ripgrep.MSVC -e --source winget",
     APT "ripgrep",
     NOPROBE},
    {"jq",
     {"jq", {}},
     {"jq", {}},
     "--version",
     "brew install jq",
     "winget install --id jqlang.jq -e --source winget",
     APT "jq",
     NOPROBE},
    {"claude",
     {"claude", {}},
     {"claude", {}},
     "--version",
     "curl -fsSL https://claude.ai/install.sh | bash",
     "irm https://claude.ai/install.ps1 | iex",
     NPM_LOCAL "@anthropic-ai/claude-code",
     NOPROBE},
    {"codex",
     {"codex", {}},
     {"codex", {}},
     "--version",
     "brew install codex",
     "powershell -ExecutionPolicy ByPass -c \"irm https://chatgpt.com/codex/install.ps1 | iex\"",
     NPM_LOCAL "@openai/codex",
     NOPROBE},
    {"agy",
     {"agy", {}},
     {"agy", {}},
     "--version",
     "curl -fsSL https://antigravity.google/cli/install.sh | bash",
     "irm https://antigravity.google/cli/install.ps1 | iex",
     "curl -fsSL https://antigravity.google/cli/install.sh | bash",
     NOPROBE},
    {"gemini",
     {"gemini", {}},
     {"gemini", {}},
     "--version",
     "npm install -g @google/gemini-cli@0.70.0",
     "npm install -g @google/gemini-cli@0.70.0",
     NPM_LOCAL "@google/gemini-cli@0.70.0",
     NOPROBE},
    {"grok",
     {"grok", {}},
     {"grok", {}},
     "--version",
     "curl -fsSL https://x.ai/cli/install.sh | bash",
     "irm https://x.ai/cli/install.ps1 | iex",
     "curl -fsSL https://x.ai/cli/install.sh | bash",
     NOPROBE},
    {"xcode-clt", {"xcode-select", {"-p"}}, NOPROBE, nullptr, "xcode-select --install", nullptr, nullptr, NOPROBE},
    {"xcode", {"xcodebuild", {"-version"}}, NOPROBE, nullptr, nullptr, nullptr, nullptr, NOPROBE},
    {"simulator-runtime",
     {"sh", {"-c", "xcode-select -p >/dev/null 2>&1 && xcrun simctl list runtimes ios | grep -q iOS"}},
     NOPROBE,
     nullptr,
     "xcodebuild -downloadPlatform iOS",
     nullptr,
     nullptr,
     NOPROBE},
    {"chrome",
     NOPROBE,
     {"winget", {"list", "--id", "Google.Chrome", "-e"}},
     nullptr,
     "brew install --cask google-chrome",
     "winget install --id Google.Chrome -e --source winget",
     nullptr,
     NOPROBE},
    {"vscode",
     NOPROBE,
     {"winget", {"list", "--id", "Microsoft.VisualStudioCode", "-e"}},
     nullptr,
     "brew install --cask visual-studio-code",
     "winget install --id Microsoft.VisualStudioCode -e --source winget",
     nullptr,
     NOPROBE},
    {"claude-desktop",
     NOPROBE,
     {"winget", {"list", "--id", "Anthropic.Claude", "-e"}},
     nullptr,
     "brew install --cask claude",
     "winget install --id Anthropic.Claude -e --source winget",
     nullptr,
     NOPROBE},
    {"chatgpt-desktop",
     NOPROBE,
     {"winget", {"list", "--id", "OpenAI.ChatGPT", "-e"}},
     nullptr,
     "brew install --cask chatgpt",
     "winget install --id OpenAI.ChatGPT -e --source winget",
     nullptr,
     NOPROBE},
};

#undef NOPROBE
#undef APT
#undef NPM_LOCAL

// An id here must equal the tool's id in the catalogue, since probe_thread joins the two tables by
// it. The Linux programs are tried in order and null entries are skipped.
const app_row EDU_APPS[5] = {
    {"chrome",
     "Google Chrome.app",
     {{"ProgramFiles", "Google\\Chrome\\Application\\chrome.exe"},
      {"ProgramFiles(x86)", "Google\\Chrome\\Application\\chrome.exe"},
      {"LOCALAPPDATA", "Google\\Chrome\\Application\\chrome.exe"}},
     {"google-chrome", "google-chrome-stable"}},
    {"vscode",
     "Visual Studio Code.app",
     {{"LOCALAPPDATA", "Programs\\Microsoft VS Code\\Code.exe"}, {"ProgramFiles", "Microsoft VS Code\\Code.exe"}, {}},
     {"code", nullptr}},
    {"claude-desktop",
     "Claude.app",
     {{"LOCALAPPDATA", "AnthropicClaude\\claude.exe"}, {"LOCALAPPDATA", "Programs\\Claude\\Claude.exe"}, {}},
     {"claude-desktop", nullptr}},
    {"chatgpt-desktop",
     "ChatGPT.app",
     {{"LOCALAPPDATA", "Microsoft\\WindowsApps\\ChatGPT.exe"}, {"LOCALAPPDATA", "Programs\\ChatGPT\\ChatGPT.exe"}, {}},
     {nullptr, nullptr}},
    {"xcode", "Xcode.app", {}, {nullptr, nullptr}},
};

// The match is exact, and the pointer leads into the static catalogue, so a probe may keep it for
// as long as it likes.
const tool_row* find_tool(std::string_view id) {
  for (const tool_row& r : DESK_EDU_TOOLS)
    if (id == r.id) return &r;
  return nullptr;
}

// Turns null into "", so callers can test the first character without a null check; "brew" gives
// "" here.
const char* install_command(const tool_row& row) { return row.linux_install ? row.linux_install : ""; }

namespace {

// The variables a probe or job may see of the app's environment, in this order.
const char* const kPassed[] = {
    "HOME",
    "USER",
    "LOGNAME",
    "LANG",
    "LC_ALL",
    "LC_CTYPE",
    "TMPDIR",
    "SHELL",
    "XDG_CONFIG_HOME",
    "XDG_DATA_HOME",
    "XDG_CACHE_HOME",
    "XDG_STATE_HOME",
    "DISPLAY",
    "SSH_AUTH_SOCK",
    "GH_TOKEN",
    "GITHUB_TOKEN",
    "GH_HOST",
    "GH_CONFIG_DIR",
    "HTTPS_PROXY",
    "HTTP_PROXY",
    "NO_PROXY",
    "https_proxy",
    "http_proxy",
    "no_proxy",
    "NVM_DIR",
    "SystemRoot",
    "SystemDrive",
    "windir",
    "USERPROFILE",
    "USERNAME",
    "USERDOMAIN",
    "HOMEDRIVE",
    "HOMEPATH",
    "APPDATA",
    "LOCALAPPDATA",
    "ProgramData",
    "ProgramFiles",
    "ProgramFiles(x86)",
    "ProgramW6432",
    "TEMP",
    "TMP",
    "ComSpec",
    "PATHEXT",
    "NUMBER_OF_PROCESSORS",
    "PROCESSOR_ARCHITECTURE",
};

// Secrets of GitHub reach only its own tool; the SSH agent only the two tools that push.
bool withheld(std::string_view name, std::string_view program) {
  // env_for asks this once per variable. For git the SSH agent passes and GH_TOKEN does not; for
  // node neither does.
  if (name == "GH_TOKEN" || name == "GITHUB_TOKEN" || name == "GH_HOST" || name == "GH_CONFIG_DIR")
    return program != "gh";
  if (name == "SSH_AUTH_SOCK") return program != "gh" && program != "git";
  return false;
}

// "/usr/bin/gh" gives "gh", the bare form that the withholding rule compares.
std::string base_name(std::string_view path) {
  size_t s = path.rfind('/');
  return std::string(s == std::string_view::npos ? path : path.substr(s + 1));
}

// One request's PATH and environment, made once by the first of its probes to run: reading the
// saved PATH starts a login shell, which is no work for the UI thread.
struct probe_env {
  std::once_flag once;
  std::string path, env;
  void ensure() {
    // Workers that arrive together wait until the first has filled both strings; after that they
    // are read without a lock. Each worker must therefore call ensure before touching path or env.
    std::call_once(once, [this] {
      path = path_list();
      env = env_block(path);
    });
  }
};

// The UI thread fills in row, penv and generation, the worker writes the rest, and the UI thread
// reads them after the post, so one thread at a time holds the probe and no lock is needed.
struct edu_probe {
  const tool_row* row = nullptr;
  std::shared_ptr<probe_env> penv;
  int generation = 0;
  bool found = false;
  std::string version, exe, error;
};

struct probe_queue {
  // Owns the probes that still wait; a started one has left the deque and belongs to its worker.
  std::deque<edu_probe*> g_queue;
  int g_running = 0;
};

probe_queue& queue() {
  static probe_queue q;
  return q;
}

constexpr size_t kQueueMax = 256;
constexpr int kRunMax = 6;

// Declared ahead because probe_pump and probe_done call each other.
void probe_done(void* arg);

void answer(const std::string& id, bool found, const std::string& version, const std::string& path,
            const std::string& error) {
  std::string m = "{\"t\":\"edu.probed\",\"id\":";
  b_text(m, id);
  m += found ? ",\"found\":true" : ",\"found\":false";
  m += ",\"version\":";
  b_text(m, version);
  m += ",\"path\":";
  b_text(m, path);
  // The key is left out when there is no error, while version and path are written even when
  // blank. An error can accompany a found tool, as after a timeout.
  if (!error.empty()) {
    m += ",\"error\":";
    b_text(m, error);
  }
  m += '}';
  post(m);
}

void probe_thread(void* arg) {
  auto* p = static_cast<edu_probe*>(arg);
  p->penv->ensure();
  const std::string& path = p->penv->path;
  const std::string& env = p->penv->env;
  const tool_row& row = *p->row;
  // The probed program may differ from the id: "ripgrep" is looked up as rg.
  const probe_cmd& cmd = row.linux_probe.program ? row.linux_probe : row.probe;
  bool placed = false;
  // For an app, a program file on the PATH is proof enough. With google-chrome-stable alone
  // installed, the first name fails, the second sets found and exe, and the version stays blank
  // because chrome has no probe program here.
  for (const app_row& a : EDU_APPS) {
    if (std::string_view(a.id) != row.id) continue;
    for (const char* prog : a.linux_programs) {
      if (!prog) continue;
      std::string f = resolve_exe(prog, path);
      if (f.empty()) continue;
      p->found = placed = true;
      p->exe = f;
      break;
    }
  }
  std::string exe = cmd.program ? resolve_exe(cmd.program, path) : std::string();
  if (placed) {
    if (!exe.empty()) {
      std::vector<std::string> args;
      for (const char* a : cmd.args)
        if (a) args.emplace_back(a);
      if (row.version_arg) args.emplace_back(row.version_arg);
      std::string out;
      int code = -1;
      // The app already counts as found, so a failed or slow run costs it only the version.
      if (run(exe, args, env, 1, 5000, out, 8192, &code) == 1 && code == 0) p->version = first_line(out.c_str(), 159);
    }
  } else if (!exe.empty()) {
    std::vector<std::string> args;
    for (const char* a : cmd.args)
      if (a) args.emplace_back(a);
    if (row.version_arg) args.emplace_back(row.version_arg);
    std::string out;
    int code = 0;
    int r = run(exe, args, env, 1, 5000, out, 8192, &code);
    std::string_view prog = cmd.program;
    // These programs merely carry out a check, so their own path would say nothing about where the
    // tool is; it is left blank.
    bool checker = prog == "sh" || prog == "defaults" || prog == "winget" || prog == "dpkg-query";
    if (r == 1 && code == 0) {
      p->found = true;
      if (prog != "winget") p->version = first_line(out.c_str(), 159);
      p->exe = checker ? "" : exe;
    } else if (r == -1) {
      // A program that ran past the 5000 ms limit does exist, so it is reported as found, with the
      // error beside it.
      p->found = true;
      p->error = "timed out";
      p->exe = checker ? "" : exe;
    } else if (r == 1) {
      // A failing exit means not found. If sh cannot find xcode-select, the simulator-runtime
      // check ends with 127 and the page gets "exit 127".
      p->error = "exit " + std::to_string(code);
    } else {
      p->error = "could not start";
    }
  }
  // Once posted, the probe belongs to the UI thread, which may already have freed it, so nothing
  // may touch it here afterwards.
  if (!plat_post_to_ui(probe_done, p)) delete p;
}

void probe_pump() {
  probe_queue& q = queue();
  while (q.g_running < kRunMax && !q.g_queue.empty()) {
    edu_probe* p = q.g_queue.front();
    q.g_queue.pop_front();
    // Counted before the start, because probe_done gives a slot back for a failed start as well.
    // In that case it also frees the probe and pumps again from inside this loop.
    q.g_running++;
    if (!plat_edu_worker_start(probe_thread, p)) {
      p->error = "could not start worker";
      probe_done(p);
    }
  }
}

void probe_done(void* arg) {
  std::unique_ptr<edu_probe> p(static_cast<edu_probe*>(arg));
  // A stale result must not lower the count: probes_reset has already set it to 0, and the slots
  // counted since belong to newer probes. The probe itself is still freed on return.
  if (p->generation != state().g_work_generation) return;
  answer(p->row->id, p->found, p->version, p->exe, p->error);
  probe_queue& q = queue();
  if (q.g_running > 0) q.g_running--;
  probe_pump();
}

std::string saved_path() {
  char buf[8192];
  int n = plat_system_path(buf, sizeof buf);
  return n > 0 ? std::string(buf) : std::string();
}

}  // namespace

int probes_waiting() { return static_cast<int>(queue().g_queue.size()); }
int probes_running() { return queue().g_running; }

// Frees the waiting probes; started ones stay with their workers and are freed when their results
// arrive. Whoever calls this must also raise g_work_generation, or those late results would be
// answered and counted against new probes.
void probes_reset() {
  probe_queue& q = queue();
  for (edu_probe* p : q.g_queue) delete p;
  q.g_queue.clear();
  q.g_running = 0;
}

// Reads the entire list before acting on it, so one bad id refuses the request with no probe
// started. A trailing comma is refused too, because after a comma a quote must follow.
void do_probe(const char* json) {
  const char* v = agents::j_get(json, "ids");
  if (!v || *v != '[') {
    refuse("edu.probe", "ids must be a list");
    return;
  }
  std::vector<std::string> ids;
  const char* p = v + 1;
  auto ws = [](const char*& q) {
    while (*q == ' ' || *q == '\t' || *q == '\n' || *q == '\r') q++;
  };
  ws(p);
  bool ok = true;
  if (*p == ']') {
    p++;
  } else {
    for (;;) {
      ws(p);
      if (*p != '"') {
        ok = false;
        break;
      }
      std::string id;
      const char* end = agents::j_skip(p);
      // 42 is the longest id of 40 bytes plus its two quotes, measured as written, so an id
      // spelled with long escapes is refused before it is decoded.
      if (!end || end - p > 42) {
        ok = false;
        break;
      }
      id = agents::j_str(p, 64);
      // A list may hold 64 ids; a 65th refuses all of them.
      if (!id_ok(id) || ids.size() >= 64) {
        ok = false;
        break;
      }
      ids.push_back(id);
      p = end;
      ws(p);
      if (*p == ',') {
        p++;
        continue;
      }
      if (*p == ']') {
        p++;
        break;
      }
      ok = false;
      break;
    }
  }
  if (!ok) {
    refuse("edu.probe", "bad ids");
    return;
  }
  edu_state& s = state();
  if (s.g_test) {
    // Clears the effect first, so a valid empty list records an empty effect and not the one
    // before it.
    effect("");
    for (const std::string& id : ids) {
      char b[80];
      snprintf(b, sizeof b, "probe %s;", id.c_str());
      effect_add(b);
    }
    return;
  }
  if (ids.empty()) return;
  // Shared by the probes of this request and freed with the last of them. Twenty ids thus cost one
  // reading of the saved PATH, and the next request makes its own.
  auto penv = std::make_shared<probe_env>();
  probe_queue& q = queue();
  for (const std::string& id : ids) {
    const tool_row* row = find_tool(id);
    if (!row) {
      answer(id, false, "", "", "unknown tool");
      continue;
    }
    // Counts waiting probes, not running ones. An id over the limit is answered at once, so the
    // page is not left waiting for it.
    if (q.g_queue.size() >= kQueueMax) {
      answer(id, false, "", "", "busy");
      continue;
    }
    auto* pr = new edu_probe;
    pr->row = row;
    pr->penv = penv;
    pr->generation = s.g_work_generation;
    q.g_queue.push_back(pr);
  }
  probe_pump();
}

// The colon goes between entries and not in front, since an empty PATH entry would mean the
// current folder to programs that receive this PATH.
void path_add(std::string& buf, std::string_view entry) {
  if (!buf.empty()) buf += ':';
  buf += entry;
}

std::string path_list() {
  char v[8192];
  // With the hooks on, this value is the complete PATH and nothing is added, so a test decides
  // exactly what can be found.
  if (desk_test_hooks() && plat_getenv("VEXMOOR_DESK_EDU_TEST_PATH", v, sizeof v)) return v;
  std::string out;
  const std::string& home = state().g_home;
  if (!home.empty())
    for (const char* sub : {"/.local/bin", "/.grok/bin", "/.bun/bin", "/.cargo/bin", "/go/bin", "/.npm-global/bin"})
      path_add(out, home + sub);
  // Order decides which copy is reported, because resolve_exe takes the first match: one in
  // ~/.local/bin wins over one in /usr/bin. Folders repeated by the saved PATH or the app's own
  // change nothing.
  for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin"}) path_add(out, dir);
  std::string saved = saved_path();
  if (!saved.empty()) path_add(out, saved);
  if (plat_getenv("PATH", v, sizeof v) && v[0]) path_add(out, v);
  return out;
}

std::string env_block(const std::string& path) {
  std::string out = "PATH=" + path;
  // Appended as a character; the string literal "\0" would count as empty and add nothing. The
  // result holds NULs throughout, so it must be passed on as a std::string or read entry by entry.
  out += '\0';
  char v[2048];
  for (const char* name : kPassed) {
    if (!plat_getenv(name, v, sizeof v)) continue;
    out += name;
    out += '=';
    out += v;
    out += '\0';
  }
  // These keep colour codes out of the output that gets parsed, and stop gh from asking questions
  // or announcing updates.
  for (const char* fixed : {"NO_COLOR=1", "GH_PROMPT_DISABLED=1", "GH_NO_UPDATE_NOTIFIER=1"}) {
    out += fixed;
    out += '\0';
  }
  out += '\0';
  return out;
}

std::string env_for(const std::string& block, std::string_view program) {
  std::string out;
  // Each step skips one entry and its NUL, and the empty entry at the end stops the walk. A
  // variable with an empty value does not, as "NAME=" still has characters.
  for (const char* p = block.c_str(); *p; p += strlen(p) + 1) {
    std::string_view e = p;
    size_t eq = e.find('=');
    if (eq != std::string_view::npos && withheld(e.substr(0, eq), program)) continue;
    out.append(e);
    out += '\0';
  }
  out += '\0';
  return out;
}

const char* env_lookup(const std::string& block, std::string_view name) {
  for (const char* p = block.c_str(); *p; p += strlen(p) + 1) {
    std::string_view e = p;
    // The "=" must follow the name directly, so looking up GH does not match GH_TOKEN. The result
    // points into the block and holds only while the block is unchanged.
    if (e.size() > name.size() && e.starts_with(name) && e[name.size()] == '=') return p + name.size() + 1;
  }
  return nullptr;
}

std::string resolve_exe(std::string_view name, std::string_view path) {
  // A name with a slash or backslash is refused, which keeps the search inside the PATH folders.
  if (name.empty() || name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) return "";
  while (!path.empty()) {
    size_t c = path.find(':');
    std::string_view entry = path.substr(0, c);
    path = c == std::string_view::npos ? std::string_view() : path.substr(c + 1);
    // Empty entries are skipped, not read as the current folder: "/a::/b" tries /a and then /b.
    if (entry.empty() || entry.size() >= 1024) continue;
    std::string f = std::string(entry) + "/" + std::string(name);
    if (plat_exe_file(f.c_str())) return f;
  }
  return "";
}

bool mac_stub_name(std::string_view platform, std::string_view path) {
  if (platform != "macOS" || !path.starts_with("/usr/bin/")) return false;
  std::string_view n = path.substr(9);
  for (const char* s : {"git", "python3", "pip3", "clang", "clang++", "gcc", "g++", "cc", "c++", "make", "swift",
                        "swiftc", "lldb", "xcodebuild", "xcrun", "java", "javac"})
    if (n == s) return true;
  return false;
}

std::string first_line(const char* out, size_t room) {
  std::string s;
  const char* p = out;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') p++;
  // Without the cast, bytes from 0x80 up would be negative where char is signed and turn into
  // spaces, spoiling UTF-8 text. "\n\ngit\t2\nmore" gives "git 2".
  for (; *p && *p != '\n' && *p != '\r' && s.size() < room; p++) s += static_cast<unsigned char>(*p) < 0x21 ? ' ' : *p;
  return s;
}

int run(const std::string& exe, const std::vector<std::string>& args, const std::string& env, int merge_stderr,
        int limit_ms, std::string& out, size_t room, int* code) {
  // Holds pointers into exe and args, which must stay unchanged until plat_run returns; the null
  // marks the end.
  std::vector<const char*> argv;
  argv.push_back(exe.c_str());
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  std::string block = env_for(env, base_name(exe));
  // One byte more than room for the terminator, and zeroed, so reading it as a C string ends
  // properly even if the run wrote nothing.
  std::vector<char> buf(room + 1);
  int r = plat_run(argv.data(), block.c_str(), merge_stderr, limit_ms, buf.data(), buf.size(), code);
  out.assign(buf.data());
  return r;
}

}  // namespace edu
