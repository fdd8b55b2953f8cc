// Tabs of kind "job": a shell command, a tool's installer and an agent program's own sign-in,
// the last two only after the person said yes.
#include <filesystem>

#include "agents/setup.h"
#include "base/text.h"
#include "core/procs.h"
#include "core/settings.h"
#include "deskhost/host.h"
#include "plat/fs.h"
#include "plat/net.h"
#include "plat/proc.h"

namespace vxm {

namespace {

const char* const kClaudeDefault = ".claude";
const char* const kClaudeAccounts = ".claude-accounts";

}  // namespace

std::vector<std::string> deskHost::jobEnv(const std::shared_ptr<deskTab>& t) {
  // The handover note of an image before is the keeper's alone: a tab's program never sees it.
  std::vector<std::string> env = runEnvironment();
  std::erase_if(env, [](const std::string& e) { return base::hasPrefix(e, "VXM_DESK_HANDOVER="); });
  env = envSet(env, {"TERM=xterm-256color"});
  if (auto kid = kidEnv("t" + std::to_string(t->ID))) env = envSet(env, *kid);
  return env;
}

void deskHost::runJob(const std::string& title, const std::string& command) {
  std::vector<std::string> argv = {"/bin/sh", "-c", command};
  auto t = newTab("job", "", title, "", home);
  int rows, cols;
  {
    std::lock_guard lk(t->mu);
    rows = t->rows;
    cols = t->cols;
  }
  auto p = ptyStart(argv, home, jobEnv(t), rows, cols);
  if (!p) {
    closeTab(t->ID);
    errorf("could not start: {}", p.error().text());
    return;
  }
  attachPty(t, *p);
  kidMint("t" + std::to_string(t->ID), (*p)->Pid());
  sendTab(t, true);
}

void deskHost::install(const std::string& id) {
  const toolDef* tool = toolByID(id);
  if (!tool) {
    errorf("unknown tool {}", base::quote(id));
    return;
  }
  const toolInstall how = tool->here();
  if (how.Command.empty()) {
    errorf("{} has no installer on this system: {}", tool->Name, tool->URL);
    return;
  }
  std::string text = "This runs in a tab you can watch:\n\n" + how.Command;
  if (!how.Note.empty()) text += "\n\n" + how.Note;
  if (!choose("Install " + tool->Name, text, "", "")) {
    ojson m;
    m["t"] = "h.declined";
    m["id"] = id;
    send(std::move(m));
    return;
  }
  runJob("Install " + tool->Name, how.Command);
}

void deskHost::login(const std::string& provider, const std::string& configDir) {
  const vxm::provider* row = providerByID(provider);
  if (!row) {
    errorf("unknown provider {}", base::quote(provider));
    return;
  }
  std::string exe = plat::lookPath(row->Cmd);
  if (exe.empty()) {
    errorf("{} is not installed here yet", row->Name);
    return;
  }
  std::string folder;
  if (provider == "claude" && !configDir.empty()) {
    auto [clean, ok] = claudeConfigDirOK(configDir, home);
    if (!ok) {
      errorf("That Claude folder is not one Vexmoor can sign in");
      return;
    }
    folder = clean;
  }
  std::string shown = row->Cmd;
  for (const auto& a : row->LoginArgs) shown += " " + a;
  if (!folder.empty()) shown += "\nFolder: " + folder;
  std::string title = std::string("Sign in to ") + row->Name;
  std::string text = std::string("This runs ") + row->Company + "'s own sign-in, in a tab you can watch:\n\n" + shown +
                     "\n\nVexmoor does not see or keep the sign-in.";
  if (!choose(title, text, "", "")) {
    ojson m;
    m["t"] = "h.declined";
    m["id"] = provider;
    send(std::move(m));
    return;
  }
  auto t = newTab("job", provider, title, "", home);
  std::vector<std::string> env = jobEnv(t);
  if (!folder.empty()) env = envSet(env, {"CLAUDE_CONFIG_DIR=" + folder});
  std::vector<std::string> argv = {exe};
  argv.insert(argv.end(), row->LoginArgs.begin(), row->LoginArgs.end());
  int rows, cols;
  {
    std::lock_guard lk(t->mu);
    rows = t->rows;
    cols = t->cols;
  }
  auto p = ptyStart(argv, home, env, rows, cols);
  if (!p) {
    closeTab(t->ID);
    errorf("could not start {}: {}", row->Name, p.error().text());
    return;
  }
  attachPty(t, *p);
  kidMint("t" + std::to_string(t->ID), (*p)->Pid());
  sendTab(t, true);
}

std::pair<std::string, bool> claudeConfigDirOK(const std::string& dir, const std::string& home) {
  namespace fs = std::filesystem;
  if (dir.empty()) return {"", true};
  if (home.empty()) return {"", false};
  fs::path clean = fs::path(dir).lexically_normal();
  std::string cs = clean.string();
  if (cs.size() > 1 && cs.back() == '/') cs.pop_back();
  fs::path homeP = fs::path(home).lexically_normal();
  if (cs == (homeP / kClaudeDefault).string()) return {cs, true};
  fs::path base = homeP / kClaudeAccounts;
  if (!clean.is_absolute()) return {cs, false};
  std::string rel = fs::path(cs).lexically_relative(base).string();
  bool ok = !rel.empty() && rel != "." && rel != ".." && rel.rfind("../", 0) != 0 &&
            rel.find('/') == std::string::npos && rel[0] != '-' && rel.find("..") == std::string::npos;
  return {cs, ok};
}

}  // namespace vxm
