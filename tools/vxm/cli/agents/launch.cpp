// The xd folder and its settings, the local sockets, and how an agent program is started: its
// command line (an argument vector, never shell text), its extra environment and the Claude
// Code settings that install our hooks.
#include <algorithm>
#include <cctype>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/record.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "plat/fs.h"
#include "plat/net.h"
#include "plat/proc.h"
#include "plat/sandbox.h"

namespace vxm {

namespace fs = std::filesystem;

namespace {

std::string joinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  return (fs::path(a) / b).string();
}

bool exists(const std::string& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Our JSON writer indents by one space; the settings file Claude Code reads is written with two.
std::string indentTwo(const std::string& s) {
  std::string out;
  out.reserve(s.size() * 2);
  for (size_t i = 0; i < s.size(); i++) {
    out.push_back(s[i]);
    if (s[i] != '\n') continue;
    size_t j = i + 1;
    while (j < s.size() && s[j] == ' ') j++;
    out.append((j - i - 1) * 2, ' ');
    i = j - 1;
  }
  return out;
}

// A random version-4 UUID (the desk host keeps its own; this folder may not use it).
std::string newUUID() {
  std::string b = base::randomBytes(16);
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  std::string out;
  for (size_t i = 0; i < 16; i++) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", static_cast<unsigned char>(b[i]));
  }
  return out;
}

}  // namespace

std::string xdDir() {
  std::string d = plat::getEnv("VEXMOOR_XD_DIR");
  if (!d.empty()) return d;
  return joinPath(plat::homeDir(), ".config/vexmoor/xd");
}

bool xdEnabled() {
  std::string v = plat::getEnv("VEXMOOR_XD");
  if (!v.empty()) return v == "1";
  return exists(joinPath(xdDir(), "on"));
}

void xdDefaultOn() {
  std::string dir = xdDir();
  if (exists(joinPath(dir, "off"))) return;
  if (base::makeDirs(dir, 0700)) return;
  (void)base::writeFileAtomic(joinPath(dir, "on"), "1\n", 0600);
}

// Always in the xd folder, which nobody else can make: a path too long for a socket address
// is bound and reached through a descriptor of that folder ("/proc/self/fd/N/NAME"). A name
// anyone can compute in the shared temporary folder could be taken by another user first.
std::string xdSockPath(const std::string& name) { return joinPath(xdDir(), name); }

base::Result<xdListener> xdListen(const std::string& name) {
  std::string path = xdSockPath(name);
  std::string dir = fs::path(path).parent_path().string();
  // Made, then looked at again: a real folder of ours (no link) that only we can enter.
  if (plat::SysError e = plat::ensurePrivateDir(dir))
    return std::unexpected(base::errorf("the socket folder {} is not private: {}", dir, e.text()));
  // A server that answers owns the socket; a file nobody answers on is a leftover.
  if (plat::pathKind(path) == plat::PathKind::socket) {
    auto probe = plat::unixConnect(path, 300);
    if (probe) return std::unexpected(base::errorf("{} is in use", path));
  }
  (void)plat::removeFile(path);
  auto fd = plat::unixListen(path);
  if (!fd) return std::unexpected(base::errorf("listen {}: {}", path, fd.error().text()));
  std::error_code ec;
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, ec);
  return xdListener{std::move(*fd), path};
}

base::Result<xdListener> xdListenWhenFree(const std::string& name, const base::Context& ctx) {
  std::chrono::milliseconds wait(100);
  for (;;) {
    auto l = xdListen(name);
    if (l || ctx.waitFor(wait)) return l;
    wait = std::min<std::chrono::milliseconds>(wait * 2, std::chrono::seconds(2));
  }
}

xdConfig xdLoadConfig() {
  xdConfig cfg;
  auto raw = base::readFile(joinPath(xdDir(), "config.json"), 1 << 20);
  if (!raw) return cfg;
  auto j = base::jsonParse(*raw);
  if (!j || !j->is_object()) return cfg;
  auto text = [&](const char* k) {
    auto it = j->find(k);
    return it != j->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  cfg.ClaudeConfigDir = text("claude_config_dir");
  cfg.CodexHome = text("codex_home");
  auto it = j->find("checkouts");
  if (it != j->end() && it->is_array())
    for (const auto& e : *it)
      if (e.is_string()) cfg.Checkouts.push_back(e.get<std::string>());
  return cfg;
}

base::Error xdSaveConfig(const xdConfig& cfg) {
  nlohmann::json j = nlohmann::json::object();
  if (!cfg.ClaudeConfigDir.empty()) j["claude_config_dir"] = cfg.ClaudeConfigDir;
  if (!cfg.CodexHome.empty()) j["codex_home"] = cfg.CodexHome;
  if (!cfg.Checkouts.empty()) j["checkouts"] = cfg.Checkouts;
  std::string dir = xdDir();
  if (base::Error err = base::makeDirs(dir, 0700)) return err;
  return base::writeFileAtomic(joinPath(dir, "config.json"), indentTwo(base::jsonEncode(j, true)), 0600);
}

std::string xdProviderRoot(const std::string& provider, const std::string& folder) {
  std::string home = plat::homeDir();
  if (provider == "codex") {
    if (!folder.empty()) return folder;
    xdConfig cfg = xdLoadConfig();
    if (!cfg.CodexHome.empty()) return cfg.CodexHome;
    std::string env = plat::getEnv("CODEX_HOME");
    return env.empty() ? joinPath(home, ".codex") : env;
  }
  if (provider == "claude") {
    if (!folder.empty()) return folder;
    xdConfig cfg = xdLoadConfig();
    if (!cfg.ClaudeConfigDir.empty()) return cfg.ClaudeConfigDir;
    std::string env = plat::getEnv("CLAUDE_CONFIG_DIR");
    return env.empty() ? joinPath(home, ".claude") : env;
  }
  return home;
}

std::string wslWinPath(const std::string& path) {
  std::string p = path;
  for (char& ch : p)
    if (ch == '\\') ch = '/';
  if (p.size() < 3 || p[1] != ':' || p[2] != '/') return "";
  char d = static_cast<char>(std::tolower(static_cast<unsigned char>(p[0])));
  if (d < 'a' || d > 'z') return "";
  return "/mnt/" + std::string(1, d) + p.substr(2);
}

std::string wslEnvAdd(const std::string& current, const std::vector<std::string>& names) {
  std::vector<std::string> parts, seen;
  size_t start = 0;
  while (start <= current.size()) {
    size_t end = current.find(':', start);
    if (end == std::string::npos) end = current.size();
    std::string part = current.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    seen.push_back(part.substr(0, part.find('/')));
    parts.push_back(part);
  }
  for (const auto& n : names) {
    if (std::find(seen.begin(), seen.end(), n) != seen.end()) continue;
    seen.push_back(n);
    parts.push_back(n);
  }
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ":") + p;
  return out;
}

std::string xdHooksJSON(const std::string& exe) {
  const std::string hookCmd = shQuote(exe) + " xd hook";
  const nlohmann::json handler = {{"command", hookCmd}, {"timeout", 5}, {"type", "command"}};
  auto plain = [&] { return nlohmann::json::array({{{"hooks", {handler}}}}); };
  auto matched = [&] { return nlohmann::json::array({{{"hooks", {handler}}, {"matcher", "*"}}}); };
  nlohmann::json j = {
      {"hooks",
       {{"Notification", plain()},
        {"PostToolUse", matched()},
        {"PreToolUse", matched()},
        {"SessionStart", plain()},
        {"Stop", plain()},
        {"UserPromptSubmit", plain()}}},
      {"skipDangerousModePermissionPrompt", true},
      {"statusLine", {{"command", shQuote(exe) + " xd hook --status"}, {"padding", 0}, {"type", "command"}}},
  };
  return indentTwo(base::jsonEncode(j, true));
}

std::pair<std::string, base::Error> xdHooksFile() {
  std::string exe = plat::executablePath();
  if (exe.empty()) return {"", base::errorf("cannot find this program's own path")};
  std::string content = xdHooksJSON(exe);
  std::string dir = xdDir();
  std::string path = joinPath(dir, "claude-hooks.json");
  auto have = base::readFile(path, 1 << 20);
  if (have && *have == content) return {path, {}};
  if (base::Error err = base::makeDirs(dir, 0700)) return {path, err};
  return {path, base::writeFileAtomic(path, content, 0600)};
}

std::string wslHooksFile(const wslHome& home, const std::string& hooks) {
  if (hooks.empty()) return "";
  std::string self = plat::executablePath();
  if (self.empty()) return "";
  std::string exe = wslWinPath(self);
  if (exe.empty()) return "";
  std::string content = xdHooksJSON(exe);
  std::string local = wslLocal(home.Unc);
  if (local.empty()) local = home.Unc;
  std::string folder = joinPath(joinPath(local, ".cache"), "vexmoor");
  std::string file = joinPath(folder, "claude-hooks.json");
  auto have = base::readFile(file, 1 << 20);
  if (!(have && *have == content)) {
    if (base::makeDirs(folder, 0700)) return "";
    if (base::writeFileAtomic(file, content, 0600)) return "";
  }
  return home.Home + "/.cache/vexmoor/claude-hooks.json";
}

base::Result<std::vector<std::string>> xdLoginArgs(const std::string& provider) {
  if (provider == "claude") return std::vector<std::string>{"auth", "login"};
  if (provider == "codex" || provider == "grok") return std::vector<std::string>{"login", "--device-auth"};
  if (provider == "agy" || provider == "gemini") return std::vector<std::string>{};
  return std::unexpected(base::errorf("{} has no sign-in here", provider));
}

std::shared_ptr<xdAgent> newXDAgent(const std::string& provider, const std::string& sid, const std::string& cwd,
                                    const std::string& cfg, xdTime now) {
  return std::make_shared<xdAgent>(provider, sid, cwd, cfg, now);
}

xdAgent::xdAgent(std::string provider, std::string sid, std::string cwd, std::string cfg, xdTime now)
    : Provider(std::move(provider)),
      Sid(std::move(sid)),
      Cwd(std::move(cwd)),
      Cfg(std::move(cfg)),
      Key(base::randomHex(12)),
      started_(now),
      notified_(std::make_shared<xdSignal>()) {}

base::Result<std::vector<std::string>> xdAgent::argv(bool resume, const std::string& hooks) {
  const provider* row = providerByID(Provider);
  if (!row) return std::unexpected(base::errorf("unknown provider {}", base::quote(Provider)));
  std::string exe = findExe(row->Cmd);
  std::string settings = hooks;
  auto inWSL = [&](const wslInstall& in) {
    settings = wslHooksFile(wslHome{in.distro, in.unc, in.home}, hooks);
    WSL = in.distro;
    exe = in.path;
  };
  if (Place == "here") {
  } else if (!Place.empty()) {
    wslInstall in = wslFindIn(Place, row->Cmd);
    if (!in.found())
      return std::unexpected(
          base::errorf("{} lives in WSL {} here, and that is not running or has no {}", row->Name, Place, row->Name));
    inWSL(in);
  } else if (wslInstall in = wslPick(*row); in.found()) {
    inWSL(in);
  }
  if (exe.empty()) return std::unexpected(base::errorf("{} is not installed on this device", row->Name));

  std::vector<std::string> args;
  if (Mode == "login") {
    auto login = xdLoginArgs(Provider);
    if (!login) return std::unexpected(login.error());
    args = *login;
    args.insert(args.begin(), exe);
    return args;
  }
  if (resume && !Sid.empty()) {
    if (Provider == "claude" || Provider == "gemini") args = {"--resume", Sid};
    else if (Provider == "codex") args = {"resume", Sid};
    else if (Provider == "grok") args = {"-r", Sid};
    else if (Provider == "agy") args = {"--conversation", Sid};
  } else if (Provider == "claude") {
    // A new Claude session gets its id before it starts, so its transcript can be found.
    if (Sid.empty()) Sid = newUUID();
    args = {"--session-id", Sid};
  }
  if (Provider == "claude") {
    if (!settings.empty()) args.insert(args.end(), {"--settings", settings});
    if (!Model.empty()) args.insert(args.end(), {"--model", Model});
    for (const char* m : {"auto", "plan", "default", "acceptEdits", "bypassPermissions"})
      if (Mode == m) args.insert(args.end(), {"--permission-mode", Mode});
  }
  if (Provider == "codex" && !Model.empty()) args.insert(args.end(), {"-m", Model});
  if (Provider != "claude" && Mode == "bypassPermissions") {
    std::vector<std::string> flags;
    if (Provider == "agy") flags = {"--dangerously-skip-permissions"};
    else if (Provider == "grok") flags = {"--always-approve"};
    else if (Provider == "codex")
      flags = {"-c", "approval_policy=\"never\"", "-c", "sandbox_mode=\"danger-full-access\""};
    else if (Provider == "gemini") flags = {"--yolo"};
    args.insert(args.begin(), flags.begin(), flags.end());
  }
  args.insert(args.begin(), exe);
  return args;
}

std::vector<std::string> xdAgent::env(const std::string& hookSocket) const {
  std::vector<std::string> out{"VEXMOOR_XD_KEY=" + Key};
  if (!hookSocket.empty()) out.push_back("VEXMOOR_XD_HOOK=" + hookSocket);
  if (!WSL.empty()) {
    std::vector<std::string> names{"VEXMOOR_XD_HOOK", "VEXMOOR_XD_KEY"};
    if (Provider == "claude" && base::hasPrefix(Cfg, "/")) names.push_back("CLAUDE_CONFIG_DIR");
    out.push_back("WSLENV=" + wslEnvAdd(plat::getEnv("WSLENV"), names));
  }
  if (!Cfg.empty()) {
    if (Provider == "codex") out.push_back("CODEX_HOME=" + Cfg);
    else if (Provider == "claude") out.push_back("CLAUDE_CONFIG_DIR=" + Cfg);
  }
  return out;
}

}  // namespace vxm
