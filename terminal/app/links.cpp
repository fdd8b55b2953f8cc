// Links under the pointer: a program's hyperlink on a cell, or a web or file address written in
// the text, found under a view cell and opened under fixed safety rules. Opening hands the link,
// as one argument and never through a shell, to the desktop's opener.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/codec.h"
#include "plat/fs.h"
#include "plat/proc.h"
#include "termapp/mouse.h"
#include "termapp/tab.h"
#include "termapp/window_link.h"

namespace {

constexpr size_t kLinkBytes = 2048;
constexpr const char* kOpener = "xdg-open";

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); i++)
    if (lower(s[i]) != lower(prefix[i])) return false;
  return true;
}

// An extension counts only when something stands before it.
bool ends_ci(std::string_view s, std::string_view suffix) {
  return s.size() > suffix.size() && starts_ci(s.substr(s.size() - suffix.size()), suffix);
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Files Windows would run or hand to a script host: never opened from a click.
constexpr std::string_view kRisky[] = {
    ".exe", ".bat", ".cmd", ".com", ".vbs", ".vbe", ".js",  ".jse",       ".wsf", ".wsh",        ".msi",       ".msc",
    ".lnk", ".scr", ".hta", ".cpl", ".reg", ".pif", ".url", ".appref-ms", ".inf", ".library-ms", ".search-ms", ".jar"};
// Files this desktop's opener would start as programs: asked about first.
constexpr std::string_view kLaunchers[] = {".desktop", ".appimage", ".run", ".sh", ".py"};

// The local path a file link names: after "file:" and an optional "//host", percent-decoded.
std::string file_link_path(std::string_view part) {
  std::string_view rest = part.substr(5);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  return base::percentDecode(rest);
}

bool runs_as_program(const std::string& path) {
  if (path.empty()) return false;
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::is_regular_file(st)) return false;
  using std::filesystem::perms;
  return (st.permissions() & (perms::owner_exec | perms::group_exec | perms::others_exec)) != perms::none;
}

// The environment the window's programs start from, and the opener on its PATH (absolute
// folders only: a relative entry would run whatever the current folder holds).
std::vector<std::string> opener_env() {
  return launchCfg().g_child_env.empty() ? plat::environment() : launchCfg().g_child_env;
}

std::string find_opener(const std::vector<std::string>& env) {
  std::string_view path;
  for (const std::string& e : env)
    if (e.starts_with("PATH=")) path = std::string_view(e).substr(5);
  while (!path.empty()) {
    size_t colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    path = colon == std::string_view::npos ? std::string_view() : path.substr(colon + 1);
    if (dir.empty() || dir[0] != '/') continue;
    std::string found = plat::lookPath(std::string(dir) + "/" + kOpener);
    if (!found.empty()) return found;
  }
  return {};
}

// Openers that were started and not yet waited for; each new open reaps the finished ones.
std::vector<plat::Process> s_openers;

bool launch(const char* link) {
  std::erase_if(s_openers, [](plat::Process& p) {
    plat::ExitStatus st;
    return plat::tryWaitProcess(p, st);
  });
  plat::SpawnOptions o;
  o.env = opener_env();
  o.program = find_opener(*o.env);
  if (o.program.empty()) return false;
  o.args = {link};
  o.nullStdio = true;
  o.newSession = true;
  plat::Process p;
  if (plat::startChild(o, p)) return false;
  s_openers.push_back(std::move(p));
  return true;
}

}  // namespace

int link_at(int col, int row, char* out) {
  out[0] = 0;
  if (tabReg().g_ntabs <= 0 || tabReg().g_active < 0 || tabReg().g_active >= tabReg().g_ntabs) return 0;
  const Term* t = &tabReg().g_tabs[tabReg().g_active]->term;
  int len = 0;
  int64_t line = 0;
  const Cell* cells = view_line(t, row, &len, &line);
  if (!cells || col < 0 || col >= len) return 0;
  uint16_t id = cells[col].link;
  if (id != 0 && id <= TERM_LINKS && t->links && t->links[id - 1]) {
    snprintf(out, kLinkBytes, "%s", t->links[id - 1]);
    return 1;
  }
  auto in_word = [](uint32_t cp) { return cp >= 33 && cp <= 126 && !strchr("\"'<>`", static_cast<int>(cp)); };
  if (!in_word(cells[col].cp)) return 0;
  int a = col, b = col;
  while (a > 0 && in_word(cells[a - 1].cp)) a--;
  while (b + 1 < len && in_word(cells[b + 1].cp)) b++;
  int n = b - a + 1;
  if (n < 8 || n > 4095) return 0;
  std::string word;
  for (int i = a; i <= b; i++) word += static_cast<char>(cells[i].cp);
  return url_in_word(word.c_str(), col - a, out, kLinkBytes);
}

int url_in_word(const char* word, int off, char* out, size_t size) {
  if (size > 0) out[0] = 0;
  std::string_view w = word;
  for (std::string_view scheme : {"https://", "http://", "file://", "ftp://"}) {
    size_t start = w.find(scheme);
    if (start == std::string_view::npos) continue;
    size_t end = w.size();
    while (end > start && strchr(".,;:!?)]}", w[end - 1])) end--;
    if (end - start <= scheme.size()) continue;
    if (off < 0 || static_cast<size_t>(off) < start || static_cast<size_t>(off) >= end) continue;
    if (size == 0) return 1;
    size_t n = std::min(end - start, size - 1);
    memcpy(out, w.data() + start, n);
    out[n] = 0;
    return 1;
  }
  return 0;
}

int link_action(const char* link) {
  if (!link) return 0;
  std::string_view s = link;
  // The opener would read a leading dash as one of its options.
  if (s.empty() || s[0] == '-') return 0;
  for (std::string_view web : {"https://", "http://", "mailto:", "ftp://"})
    if (starts_ci(s, web)) return 1;
  if (!starts_ci(s, "file:")) {
    if (!is_alpha(s[0])) return 0;
    size_t i = 0;
    while (i < s.size() && (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) i++;
    return i < s.size() && s[i] == ':' ? 3 : 0;
  }
  std::string_view part = s.substr(0, s.find_first_of("?#"));
  while (part.size() > 5 && part.back() == '/') part.remove_suffix(1);
  for (std::string_view ext : kRisky)
    if (ends_ci(part, ext)) return 2;
  for (std::string_view ext : kLaunchers)
    if (ends_ci(part, ext)) return 3;
  if (runs_as_program(file_link_path(part))) return 3;
  return 1;
}

void open_folder(const std::string& path) {
  // An absolute path: the opener never takes it for an option.
  if (!path.empty() && path[0] == '/') (void)launch(path.c_str());
}

void open_url(const char* link) {
  if (!link || !*link) return;
  int action = link_action(link);
  if (action == 3) {
    std::string text = std::string("Open this link with the program registered for it?\n\n") + link;
    if (!windowLink().ask(text.c_str())) return;
  } else if (action != 1) {
    windowLink().beep();
    return;
  }
  if (!launch(link)) windowLink().beep();
}
