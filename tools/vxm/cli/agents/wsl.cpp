// Agent programs inside the running WSL distributions: the distribution list with each home
// folder, programs and sign-ins found there, their sessions, and the command line that starts
// a program inside one.
#include "agents/wsl.h"

#include <chrono>
#include <mutex>

#include "agentfiles.h"
#include "agents/record.h"
#include "base/text.h"
#include "internal.h"
#include "plat/fs.h"
#include "plat/nofollow.h"
#include "plat/wsl.h"

namespace vxm {

namespace {

constexpr std::string_view kLocalhostPrefix = R"(\\wsl.localhost\)";
constexpr std::string_view kDollarPrefix = R"(\\wsl$\)";

bool wslOff() { return !plat::getEnv("VEXMOOR_NO_WSL").empty(); }

bool acceptedDistro(std::string_view n) {
  return !n.empty() && n.find_first_of("\\/:*?\"<>|") == std::string_view::npos;
}

std::string backslashed(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch == '/') ch = '\\';
  return out;
}

// A file of a distribution: it exists and is not a folder, also when it is a link that
// cannot be followed from here.
bool wslIsFile(const std::string& unc) {
  std::string local = wslLocal(unc);
  if (local.empty()) return false;
  plat::FileInfo fi;
  if (!plat::statPath(local, true, fi)) return fi.type != plat::FileType::directory;
  return !plat::statPath(local, false, fi) && fi.type != plat::FileType::directory;
}

std::vector<wslHome> launcherHomes() {
  std::vector<wslHome> out;
  std::string exe = plat::wslLauncher();
  if (exe.empty()) return out;
  shortRun list = runShort(exe, {"-l", "-q", "--running"}, kWslRunLimit);
  if (list.code != 0) return out;
  for (const std::string& name : wslDistroNames(wslDecode(list.output))) {
    shortRun r = runShort(exe, {"-d", name, "--", "sh", "-c", R"(printf %s "$HOME")"}, kWslRunLimit);
    if (r.code != 0) continue;
    std::string home(base::trimSpace(wslDecode(r.output)));
    if (!base::hasPrefix(home, "/")) continue;
    for (std::string_view prefix : {kLocalhostPrefix, kDollarPrefix}) {
      std::string unc = std::string(prefix) + name + backslashed(home);
      if (isFolder(wslLocal(unc))) {
        out.push_back({name, unc, home});
        break;
      }
    }
  }
  return out;
}

}  // namespace

std::function<std::vector<wslHome>()> wslHomesSource = [] { return wslHomes(); };

std::string wslLocal(const std::string& unc) { return plat::wslLocalPath(unc); }

std::string utf16leToUTF8(std::string_view b) {
  std::string out;
  size_t n = b.size() / 2;
  auto unit = [&](size_t i) {
    return static_cast<char32_t>(static_cast<unsigned char>(b[2 * i]) |
                                 (static_cast<unsigned char>(b[2 * i + 1]) << 8));
  };
  for (size_t i = 0; i < n; i++) {
    char32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
      base::appendRune(out, 0x10000 + ((u - 0xD800) << 10) + (unit(i + 1) - 0xDC00));
      i++;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      base::appendRune(out, base::kRuneError);
    } else {
      base::appendRune(out, u);
    }
  }
  return out;
}

std::string wslDecode(const std::string& b) {
  if (b.size() <= 1) return b;
  size_t zeros = 0;
  for (char ch : b) zeros += ch == '\0';
  if (zeros >= b.size() / 3) return utf16leToUTF8(b);
  return b;
}

std::vector<std::string> wslDistroNames(const std::string& text) {
  std::vector<std::string> out;
  std::string clean;
  for (char ch : text)
    if (ch != '\r') clean += ch;
  for (const std::string& line : cutLines(clean)) {
    std::string_view l = line;
    if (base::hasPrefix(l, "\xEF\xBB\xBF")) l.remove_prefix(3);
    l = base::trimSpace(l);
    if (acceptedDistro(l)) out.emplace_back(l);
  }
  return out;
}

std::vector<wslHome> wslHomes() {
  if (wslOff()) return {};
  static std::mutex mu;
  static std::chrono::steady_clock::time_point refreshed;
  static bool have = false;
  static std::vector<wslHome> list;
  static std::string askedLauncher;
  std::lock_guard lock(mu);
  auto now = std::chrono::steady_clock::now();
  // The list is the answer of one launcher: another one (VEXMOOR_WSL_EXE changed) is asked at once.
  std::string launcher = plat::wslLauncher();
  if (have && launcher == askedLauncher && now - refreshed < std::chrono::seconds(60)) return list;
  // A refresh that fails stays failed for its minute: the launcher is not asked again sooner.
  refreshed = now;
  have = true;
  askedLauncher = launcher;
  list.clear();
  list = launcherHomes();
  return list;
}

wslInstall wslFindHome(const std::string& distro, const std::string& unc, const std::string& home,
                       const std::string& name) {
  for (const char* folder : {".local/bin", ".npm-global/bin", ".bun/bin", ".grok/bin", ".cargo/bin"}) {
    if (wslIsFile(unc + "\\" + backslashed(folder) + "\\" + name))
      return {distro, unc, home, home + "/" + folder + "/" + name};
  }
  std::string root = std::string(base::hasPrefix(unc, kDollarPrefix) ? kDollarPrefix : kLocalhostPrefix) + distro;
  for (const char* folder : {"/usr/local/bin", "/usr/bin"}) {
    if (wslIsFile(root + backslashed(folder) + "\\" + name))
      return {distro, unc, home, std::string(folder) + "/" + name};
  }
  return {};
}

wslInstall wslFindIn(const std::string& distro, const std::string& name) {
  for (const wslHome& h : wslHomesSource())
    if (h.Distro == distro) return wslFindHome(h.Distro, h.Unc, h.Home, name);
  return {};
}

wslInstall wslFind(const std::string& name) {
  for (const wslHome& h : wslHomesSource()) {
    wslInstall w = wslFindHome(h.Distro, h.Unc, h.Home, name);
    if (w.found()) return w;
  }
  return {};
}

bool wslSignedIn(const provider& row, const std::string& unc) {
  for (const auto& f : row.LoginFiles)
    if (fileExists(wslLocal(unc + "\\" + backslashed(f)))) return true;
  return false;
}

wslInstall wslPick(const provider& row) {
  bool here = !findExe(row.Cmd).empty();
  if (here && providerLoginFound(row).first) return {};
  wslInstall w = wslFind(row.Cmd);
  if (!w.found()) return {};
  if (!here) return w;
  return wslSignedIn(row, w.unc) ? w : wslInstall{};
}

void wslDetect(const provider& row, providerState& s) {
  wslInstall w = wslPick(row);
  if (!w.found()) return;
  s.Installed = true;
  s.Path = w.path;
  s.Where = "WSL " + w.distro;
  s.SignedIn = wslSignedIn(row, w.unc);
  s.SignedBy = s.SignedIn ? "login file" : "";
}

std::vector<otherSession> wslSessions() {
  std::vector<otherSession> out;
  for (const wslHome& h : wslHomesSource()) {
    std::string local = wslLocal(h.Unc);
    if (local.empty()) continue;
    for (auto rows : {claudeSessions(local, false), codexSessions(local, false)}) {
      for (otherSession& r : rows) {
        r.Where = "WSL " + h.Distro;
        r.wsl = h.Distro;
        out.push_back(std::move(r));
      }
    }
  }
  return out;
}

std::vector<wslClaudeFolder> wslClaudeFolders(const wslHome& h) {
  std::vector<wslClaudeFolder> out{{h.Unc + "\\.claude", h.Home + "/.claude"}};
  std::string accts = wslLocal(h.Unc + "\\.claude-accounts");
  if (!accts.empty())
    for (const auto& name : folderNames(accts))
      if (isFolder(accts + "/" + name))
        out.push_back({h.Unc + "\\.claude-accounts\\" + name, h.Home + "/.claude-accounts/" + name});
  return out;
}

namespace {

// The work folder a conversation's transcript names.
std::string workFolderOf(const std::string& provider, const std::string& sid, const std::string& transcript) {
  otherSession row;
  row.ID = sid;
  row.Provider = provider;
  row.path = transcript;
  titleSession(row);
  return row.Cwd;
}

}  // namespace

sessionPlace wslLocate(const std::string& sid, const std::string& wanted) {
  sessionPlace first;
  if (sid.empty() || sid.find('/') != std::string::npos) return first;
  for (const wslHome& h : wslHomesSource()) {
    std::vector<wslClaudeFolder> dirs = wslClaudeFolders(h);
    for (size_t i = 0; i < dirs.size(); i++) {
      std::string local = wslLocal(dirs[i].Unc);
      if (local.empty()) continue;
      std::string projects = local + "/projects", hit;
      for (const auto& key : folderNames(projects))
        if (isFile(projects + "/" + key + "/" + sid + ".jsonl")) {
          hit = projects + "/" + key + "/" + sid + ".jsonl";
          break;
        }
      if (hit.empty()) continue;
      bool isWanted = !wanted.empty() && dirs[i].Linux == wanted;
      sessionPlace at{true, h.Distro, i > 0 || isWanted ? dirs[i].Linux : "", "", hit};
      at.cwd = workFolderOf("claude", sid, hit);
      if (wanted.empty() || isWanted) return at;
      if (!first.found) first = std::move(at);
    }
  }
  return first;
}

sessionPlace wslLocateSession(const std::string& provider, const std::string& sid) {
  if (sid.empty() || (provider != "claude" && provider != "codex")) return {};
  for (const wslHome& h : wslHomesSource()) {
    std::string local = wslLocal(h.Unc);
    if (local.empty()) continue;
    for (otherSession& r : provider == "claude" ? claudeSessions(local, false) : codexSessions(local, false))
      if (r.ID == sid) return {true, h.Distro, "", workFolderOf(provider, sid, r.path), r.path};
  }
  return provider == "claude" ? wslLocate(sid, "") : sessionPlace{};
}

wslInstall wslFindWith(const std::string& name, const std::string& folder) {
  if (!base::hasPrefix(folder, "/")) return {};
  for (const wslHome& h : wslHomesSource()) {
    if (!isFolder(wslLocal(std::string(kLocalhostPrefix) + h.Distro + backslashed(folder)))) continue;
    if (wslInstall w = wslFindHome(h.Distro, h.Unc, h.Home, name); w.found()) return w;
  }
  return {};
}

std::vector<std::string> wslArgv(const std::string& distro, const std::string& program, const std::string& folder,
                                 const std::vector<std::string>& args) {
  std::string script = "exec " + shQuote(program);
  for (const auto& a : args) script += " " + shQuote(a);
  std::string exe = plat::wslLauncher();
  if (exe.empty()) exe = "wsl.exe";
  return {exe, "-d", distro, "--cd", base::hasPrefix(folder, "/") ? folder : "~", "--", "sh", "-lc", script};
}

}  // namespace vxm
