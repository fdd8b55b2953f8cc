// The shell and environment of a desktop chat's command: bash when there is one, the desk
// host's own settings and keys left out, the person's tools and this program on the search
// path, and the person's service git account given to git through the environment.
#include <algorithm>
#include <cctype>

#include "base/files.h"
#include "base/json.h"
#include "core/client.h"
#include "core/procs.h"
#include "core/settings.h"
#include "deskhost/host.h"
#include "base/text.h"
#include "hosttools/contain.h"
#include "hxcmd.h"
#include "git/account.h"
#include "plat/fs.h"
#include "plat/nofollow.h"
#include "plat/proc.h"

namespace vxm {

namespace {

std::string dirOf(const std::string& p) {
  size_t s = p.find_last_of('/');
  if (s == std::string::npos) return {};
  return s == 0 ? "/" : p.substr(0, s);
}

bool isFile(const std::string& p) {
  plat::FileInfo fi;
  return !plat::statPath(p, true, fi) && fi.type != plat::FileType::directory;
}

bool isDir(const std::string& p) {
  plat::FileInfo fi;
  return !plat::statPath(p, true, fi) && fi.type == plat::FileType::directory;
}

// The system folders every command's search path holds, when the desk host's lacks them.
constexpr const char* kSystemDirs[] = {"/usr/local/bin", "/usr/bin", "/bin"};

// The fixed settings that keep a command from stopping to ask.
constexpr const char* kFixed[] = {"PYTHONUNBUFFERED=1",
                                  "TERM=dumb",
                                  "VXM_AGENT_CONTEXT=1",
                                  "PIP_DISABLE_PIP_VERSION_CHECK=1",
                                  "HOMEBREW_NO_ENV_HINTS=1",
                                  "NONINTERACTIVE=1",
                                  "CI=1"};

// The client whose account the command works for: the app's account, else the host's own.
const client& clientOf(deskHost& h, std::unique_lock<std::mutex>& lk) {
  lk = std::unique_lock(h.mu);
  return h.acctCli ? *h.acctCli : h.c;
}

}  // namespace

// Not a login shell: the search path is built here, and the person's profile scripts may be
// slow, wait on locks of their own, or ask questions, for every command a chat runs.
std::vector<std::string> hxShell(const std::string& command) {
  for (const char* b : {"/bin/bash", "/usr/bin/bash"})
    if (isFile(b)) return {b, "-c", command};
  if (std::string b = plat::lookPath("bash"); !b.empty()) return {b, "-c", command};
  return {"/bin/sh", "-c", command};
}

std::pair<std::string, bool> hxIsPathVar(const std::string& entry, bool anyCase) {
  size_t eq = entry.find('=');
  if (eq == std::string::npos || eq == 0) return {{}, false};
  std::string name = entry.substr(0, eq);
  bool is = name == "PATH" || (anyCase && base::lower(name) == "path");
  return {is ? entry.substr(eq + 1) : std::string(), is};
}

std::string hxMergePath(const std::vector<std::string>& lists, const std::string& current) {
  std::vector<std::string> all = lists;
  all.push_back(current);
  std::set<std::string> seen;
  std::string out;
  for (const auto& l : all)
    for (auto piece : splitPathList(l)) {
      size_t b = piece.find_first_not_of(" \t");
      if (b == std::string::npos) continue;
      piece = piece.substr(b, piece.find_last_not_of(" \t") - b + 1);
      std::string key = piece;
      while (key.size() > 1 && key.back() == '/') key.pop_back();
      if (key.empty() || !seen.insert(key).second) continue;
      out += (out.empty() ? "" : ":") + piece;
    }
  return out;
}

std::vector<std::string> hxEnvFrom(const std::vector<std::string>& env, const std::string& home) {
  std::string path;
  std::vector<std::string> out;
  for (const auto& e : env) {
    if (auto [v, is] = hxIsPathVar(e, true); is) {
      path = v;
      continue;
    }
    if (e.starts_with("VEXMOOR_") || e.starts_with("CLAUDE_") || e.starts_with("ANTHROPIC_")) continue;
    out.push_back(e);
  }
  std::string merged = hxMergePath({}, path);
  std::vector<std::string> have = splitPathList(merged);
  auto add = [&](const std::string& dir) {
    if (std::find(have.begin(), have.end(), dir) != have.end()) return;
    merged += (merged.empty() ? "" : ":") + dir;
    have.push_back(dir);
  };
  if (!home.empty()) {
    add(home + "/.local/bin");
    add(home + "/.platformio/penv/bin");
  }
  for (const char* d : kSystemDirs) add(d);
  while (merged.starts_with(":")) merged.erase(0, 1);
  out.push_back("PATH=" + merged);
  for (const char* f : kFixed) out.emplace_back(f);
  return out;
}

std::vector<std::string> hxEnv(const std::string& home) { return hxEnvFrom(plat::environment(), home); }

std::string hxVxmPathFront(const std::string& system, const std::string& progDir, const std::string& binDir) {
  if (system != "windows" || progDir.empty()) return binDir;
  if (binDir.empty()) return progDir;
  if (base::lower(hxCleanDir(progDir)) == base::lower(hxCleanDir(binDir))) return progDir;
  return progDir + ";" + binDir;
}

std::vector<std::string> hxGitEnv(deskHost& h, std::vector<std::string> env) {
  std::vector<std::string> git;
  std::string bin;
  {
    std::unique_lock<std::mutex> lk;
    const client& cl = clientOf(h, lk);
    git = deskGitEnv(cl, env);
    bin = configDirOf(cl.settings) + "/bin";
  }
  if (git.empty()) return env;
  git.push_back(kNoPrompt);
  env = envSet(env, git);
  if (isDir(bin))
    for (auto& e : env)
      if (e.starts_with("PATH=")) e = "PATH=" + hxMergePath({bin}, e.substr(5));
  return env;
}

std::vector<std::string> hxTabGitEnv(deskHost& h, std::vector<std::string> env) {
  env = envSet(env, gitScopedEnv(h.c.settings));
  std::vector<std::string> git;
  {
    std::unique_lock<std::mutex> lk;
    git = deskGitEnv(clientOf(h, lk), env);
  }
  return git.empty() ? env : envSet(env, git);
}

std::vector<std::string> hxVxmEnv(deskHost& h, std::vector<std::string> env, const std::string& statusFile) {
  std::string configDir, server;
  {
    std::unique_lock<std::mutex> lk;
    const client& cl = clientOf(h, lk);
    configDir = configDirOf(cl.settings);
    server = cl.server;
    // Kept fresh before every command: a new build or account changes what they run.
    deskWriteShim(cl);
  }
  std::string exe = plat::executablePath();
  std::string progDir = dirOf(exe);
  std::string bin = configDir + "/bin";
  if (!isFile(bin + "/vxm")) bin = progDir;
  std::string front = hxVxmPathFront(std::string(kHxSystem), progDir, bin);
  if (!front.empty())
    for (auto& e : env)
      if (e.starts_with("PATH=")) e = "PATH=" + hxMergePath({front}, e.substr(5));
  return envSet(env, {"VXM_DESK_BIN=" + bin, "VXM_HX_STATUS=" + statusFile, "VEXMOOR_CONFIG_DIR=" + configDir,
                      "VEXMOOR_URL=" + server});
}

}  // namespace vxm
