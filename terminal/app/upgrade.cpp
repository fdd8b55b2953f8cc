// `vexmoor upgrade --self`: copies this build over the person's installed copy, keeps the old
// one beside it, and asks every window of the installed copy to reload into the new file.
#include <chrono>
#include <ctime>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "plat/fs.h"
#include "plat/nofollow.h"
#include "plat/proc.h"
#include "plat/procinfo.h"
#include "termapp/pipe.h"
#include "termapp/start.h"
#include "termapp/tab.h"
#include "termapp/update.h"
#include "termapp/window.h"

namespace {

std::string folder_of(const std::string& p) {
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
}

std::string install_target() {
  std::string t = plat::getEnv("VEXMOOR_TERM_INSTALL_EXE");
  if (!t.empty()) return t;
  std::string data = plat::dataHome();
  return (data.empty() ? std::string(".") : data) + "/vexmoor/bin/vexmoor";
}

std::string stamp_now() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
  return buf;
}

// The windows of the installed copy: this user's command sockets whose process runs a
// program from the target's folder.
std::vector<int> installed_windows(const std::string& folder) {
  std::vector<int> out;
  std::vector<plat::DirEntry> list;
  if (plat::listDir(pipe_folder(), list)) return out;
  for (const auto& e : list) {
    if (e.name.size() < 6 || e.name.compare(e.name.size() - 5, 5, ".sock") != 0) continue;
    const int pid = atoi(e.name.c_str());
    if (pid <= 0 || pid == plat::currentPid() || !plat::pidRunning(pid)) continue;
    std::string exe = plat::procExe(pid);
    const std::string deleted = " (deleted)";
    if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
      exe.resize(exe.size() - deleted.size());
    if (!exe.empty() && folder_of(exe) == folder && out.size() < 64) out.push_back(pid);
  }
  return out;
}

}  // namespace

int upgrade_self() {
  const std::string self = launchCfg().g_self_exe.empty() ? plat::executablePath() : launchCfg().g_self_exe;
  const std::string target = install_target();
  plat::FileInfo mine, there;
  if (self == target ||
      (!plat::statRunningProgram(mine) && !plat::statPath(target, true, there) && plat::sameFile(mine, there))) {
    cli("vexmoor: this is the installed vexmoor already (%s)\n", target.c_str());
    return 0;
  }
  auto image = base::readFile("/proc/self/exe", size_t(1) << 31);
  if (!image || image->size() <= 100000 ||
      image->compare(0, 4,
                     "\x7f"
                     "ELF") != 0) {
    cli("vexmoor: can't read this build at %s\n", self.c_str());
    return 1;
  }
  const std::string folder = folder_of(target);
  (void)plat::makeFolders(folder, 0755);
  std::vector<plat::DirEntry> list;
  if (!plat::listDir(folder, list))
    for (const auto& e : list)
      if (e.name.compare(0, 12, "vexmoor.old-") == 0 && e.type != plat::FileType::directory) {
        std::error_code ec;
        std::filesystem::remove(folder + "/" + e.name, ec);
      }
  const std::string fresh = target + ".new";
  if (base::writeFileAtomic(fresh, *image, 0755)) {
    cli("vexmoor: can't write next to %s\n", target.c_str());
    return 1;
  }
  const std::string old = folder + "/vexmoor.old-" + stamp_now();
  plat::FileInfo fi;
  const bool had_old = !plat::statPath(target, false, fi);
  if (had_old) {
    if (plat::SysError e = plat::renamePath(target, old)) {
      cli("vexmoor: couldn't move %s aside (error %d)\n", target.c_str(), e.number());
      std::error_code ec;
      std::filesystem::remove(fresh, ec);
      return 1;
    }
  }
  if (plat::SysError e = plat::renamePath(fresh, target)) {
    cli("vexmoor: couldn't swap in the new exe (error %d)\n", e.number());
    plat::FileInfo now;
    if (had_old && plat::statPath(target, false, now)) (void)plat::renamePath(old, target);
    return 1;
  }
  cli("vexmoor: installed %s (the old one moved aside)\n", target.c_str());

  std::vector<int> windows = installed_windows(folder);
  const int n = int(windows.size());
  if (n == 0) {
    cli("vexmoor: no window open; the next one starts the new build\n");
    return 0;
  }
  cli("vexmoor: done. %d window%s now reload%s in place: tabs, programs and Claude sessions keep running\n", n,
      n == 1 ? "" : "s", n == 1 ? "s" : "");
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  std::vector<int> failed;
  for (int pid : windows) {
    uint32_t reply = 0;
    if (!pipe_send_to(pid, kCopyCommand, "reload", 6, &reply, 20000) || reply == 0) failed.push_back(pid);
  }
  int left = int(failed.size());
  if (left == 0) return 0;
  // One more try, at the first window that failed: it may only have been slow.
  uint32_t reply = 0;
  if (pipe_send_to(failed[0], kCopyCommand, "reload", 6, &reply, 20000) && reply != 0) left--;
  if (left == 0) return 0;
  cli("vexmoor: %d window%s couldn't reload in place: close and reopen %s to finish (tabs and Claude sessions come "
      "back)\n",
      left, left == 1 ? "" : "s", left == 1 ? "it" : "them");
  return 0;
}
