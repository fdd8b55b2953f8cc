#include "harness/test_env.h"

#include <algorithm>
#include <filesystem>

#include "base/files.h"
#include "base/text.h"
#include "harness/devservice.h"
#include "harness/wait.h"
#include "plat/fs.h"
#include "plat/proc.h"
#include "plat/procinfo.h"
#include "plat/ptyjob.h"
#include "plat/signals.h"

#ifndef VXM_TEST_BIN_DEFAULT
#define VXM_TEST_BIN_DEFAULT "bin"
#endif

namespace vxmtest {

std::string binDir() {
  std::string d = plat::getEnv("VXM_TEST_BIN");
  return d.empty() ? std::string(VXM_TEST_BIN_DEFAULT) : d;
}

std::string binPath(const std::string& name) { return binDir() + "/" + name; }

base::Result<std::unique_ptr<TestEnv>> TestEnv::create() {
  std::string tmp = plat::tempDir();
  // Test data never lands in the source tree, whatever TMPDIR says; anywhere else it is honoured.
  const std::string source = VXM_SOURCE_ROOT;
  if (tmp.empty() || tmp == source || base::hasPrefix(tmp, source + "/")) tmp = "/tmp";
  auto made = plat::makeTempDir(tmp + "/vxm-test-");
  if (!made)
    return std::unexpected(base::errorf("make a temporary folder in {}: errno {}", tmp, made.error().number()));
  std::string root = *made;
  std::unique_ptr<TestEnv> env(new TestEnv(root));
  for (const char* sub : {"home/.config", "home/.local/share", "home/.local/state", "home/.cache", "run", "tmp"})
    if (base::Error e = base::makeDirs(root + "/" + sub, 0700)) return std::unexpected(e);
  return env;
}

namespace {

// Whether a process's environment or arguments name a place in `root`.
bool namesFolder(int pid, const std::string& root) {
  // A browser a library in the test's own process started names the folder by its arguments.
  auto env = base::readFile("/proc/" + std::to_string(pid) + "/environ", 1 << 20);
  return (env && env->find("=" + root + "/") != std::string::npos) ||
         plat::procCmdline(pid).find(root + "/") != std::string::npos;
}

// Kills the processes (not yet ended) whose environment or arguments name a place in `root`:
// everything a test started there, also a daemon that left its group and session, or a
// browser a program started. Each is checked again through a handle on that very process, so
// a number the system gave to another process meanwhile is left alone. True when none was left.
bool endProcessesIn(const std::string& root) {
  bool none = true;
  const int self = plat::currentPid();
  for (const plat::ProcStat& p : plat::procList()) {
    if (p.pid == self || p.state == 'Z' || !namesFolder(p.pid, root)) continue;
    plat::Fd handle = plat::pidfdOpen(p.pid);
    if (!handle.valid() || !namesFolder(p.pid, root)) continue;
    (void)plat::pidfdSignal(handle.get(), plat::sigKill);
    none = false;
  }
  return none;
}

void openUp(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code kind;
    if (it->is_directory(kind) && !it->is_symlink(kind)) openUp(it->path());
  }
}

}  // namespace

TestEnv::~TestEnv() {
  // A helper still running would write into the folder after it went, and leave a new one.
  waitCondition([&] { return endProcessesIn(root_); }, std::chrono::seconds(30));
  plat::endIdleKeepers();
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
  if (!ec) return;
  // A test may have taken the permissions off a folder of its own to see a program fail.
  openUp(root_);
  std::filesystem::remove_all(root_, ec);
}

void TestEnv::set(const std::string& name, const std::string& value) {
  vars_[name] = value;
  std::erase(unset_, name);
}

void TestEnv::unset(const std::string& name) {
  vars_.erase(name);
  if (std::find(unset_.begin(), unset_.end(), name) == unset_.end()) unset_.push_back(name);
}

std::vector<std::string> TestEnv::env() const {
  std::map<std::string, std::string> all;
  for (const char* keep : {"PATH", "LANG", "USER", "LOGNAME"})
    if (plat::hasEnv(keep)) all[keep] = plat::getEnv(keep);
  if (!all.count("LANG")) all["LANG"] = "C.UTF-8";
  all["HOME"] = home();
  all["XDG_CONFIG_HOME"] = home() + "/.config";
  all["XDG_DATA_HOME"] = home() + "/.local/share";
  all["XDG_STATE_HOME"] = home() + "/.local/state";
  all["XDG_CACHE_HOME"] = home() + "/.cache";
  all["XDG_RUNTIME_DIR"] = root_ + "/run";
  all["TMPDIR"] = root_ + "/tmp";
  all["VEXMOOR_CONFIG_DIR"] = configDir();
  // A desk host's resume supervisor looks a host name up before it restarts anything; in a
  // test that lookup stays on this machine.
  all["VEXMOOR_RESUME_NET_HOST"] = "localhost";
  for (const auto& [k, v] : vars_) all[k] = v;
  for (const auto& k : unset_) all.erase(k);
  std::vector<std::string> out;
  for (const auto& [k, v] : all) out.push_back(k + "=" + v);
  return out;
}

Command TestEnv::command(const std::string& program, std::vector<std::string> args) const {
  return Command{program, std::move(args), env(), home()};
}

RunResult TestEnv::run(const std::string& program, std::vector<std::string> args, std::string_view input,
                       std::chrono::milliseconds timeout) const {
  return vxmtest::run(command(program, std::move(args)), input, timeout);
}

RunResult TestEnv::vxm(std::vector<std::string> args, std::string_view input, std::chrono::milliseconds timeout) const {
  return run(binPath("vxm"), std::move(args), input, timeout);
}

base::Result<std::unique_ptr<Child>> TestEnv::start(const std::string& program, std::vector<std::string> args) const {
  return Child::start(command(program, std::move(args)));
}

base::Result<std::unique_ptr<Child>> TestEnv::startPty(const std::string& program, std::vector<std::string> args,
                                                       int cols, int rows) const {
  Command c = command(program, std::move(args));
  bool hasTerm =
      std::any_of(c.env.begin(), c.env.end(), [](const std::string& e) { return base::hasPrefix(e, "TERM="); });
  if (!hasTerm && std::find(unset_.begin(), unset_.end(), "TERM") == unset_.end())
    c.env.push_back("TERM=xterm-256color");
  return Child::startPty(c, cols, rows);
}

base::Result<std::unique_ptr<DevService>> TestEnv::startDevService() {
  auto svc = DevService::start(command(binPath("vxm-devservice"), {}), root_ + "/devservice");
  if (svc) set("VEXMOOR_URL", (*svc)->url());
  return svc;
}

}  // namespace vxmtest
