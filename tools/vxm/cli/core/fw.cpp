#include <cstdlib>
#include <filesystem>

#include "base/files.h"
#include "core/client.h"
#include "core/commands.h"
#include "core/procs.h"
#include "plat/fd.h"
#include "plat/error.h"
#include "plat/fs.h"
#include "plat/net.h"
#include "plat/nofollow.h"

extern const std::string_view fwScript;  // fw.py, embedded at build time

namespace vxm {

namespace fs = std::filesystem;

/// Appends "LABEL CODE" to the status file named by VXM_HX_STATUS (never creating it).
void hxStatusWrite(const std::string& label, int code) {
  std::string path = plat::getEnv("VXM_HX_STATUS");
  if (path.empty() || code == 0) return;
  auto own = plat::openFd(path, plat::oflags::write | plat::oflags::append);
  if (!own) return;
  (void)plat::writeAll(own->get(), fmt::format("{} {}\n", label, code));
}

// The cache folder, or without one a folder of this user's own in the temporary folder: a
// shared name there could be made first by another user, who would then write the script.
static base::Result<std::string> fwFolder() {
  std::string cache = plat::cacheHome();
  if (!cache.empty()) {
    std::string dir = cache + "/vexmoor";
    if (base::Error e = base::makeDirs(dir, 0755)) return std::unexpected(e);
    return dir;
  }
  std::string dir = plat::tempDir() + "/vexmoor-" + std::to_string(plat::ownUid());
  if (plat::SysError rc = plat::makeFolder(dir, 0700); rc && !rc.is(plat::errExists))
    return std::unexpected(base::makeError<base::PathError>("mkdir", dir, rc));
  plat::FileInfo fi;
  if (plat::SysError rc = plat::statPath(dir, false, fi); rc)
    return std::unexpected(base::makeError<base::PathError>("stat", dir, rc));
  if (fi.type != plat::FileType::directory || fi.uid != static_cast<uint32_t>(plat::ownUid()) || (fi.mode & 077))
    return std::unexpected(base::errorf("{} is not a private folder of this user", dir));
  return dir;
}

base::Error fwCmd(client& c, const std::vector<std::string>& args) {
  std::string python = plat::lookPath("python3");
  if (python.empty()) python = plat::lookPath("python");
  if (python.empty())
    return base::newError(
        "vxm fw needs Python 3 (macOS: xcode-select --install; Windows: winget install Python.Python.3.12)");

  auto folder = fwFolder();
  if (!folder) return folder.error();
  std::string dir = *folder;
  std::string script = dir + "/fw.py";
  auto cur = base::readFile(script, fwScript.size() + 1);
  if (!cur || *cur != fwScript) {
    std::string tmp = script + ".new";
    // Written in place of a stale copy: create it fresh so an old file's mode does not stay.
    std::error_code ec;
    fs::remove(tmp, ec);
    auto opened = plat::openFd(tmp, plat::oflags::write | plat::oflags::create | plat::oflags::exclusive, 0755);
    if (!opened) return base::makeError<base::PathError>("open", tmp, opened.error());
    plat::Fd own = std::move(*opened);
    int fd = own.get();
    if (auto w = plat::writeAll(fd, fwScript); w.err) return base::makeError<base::PathError>("write", tmp, w.err);
    own.reset();
    if (plat::SysError rc = plat::chmodPath(tmp, 0755); rc) return base::makeError<base::PathError>("chmod", tmp, rc);
    if (plat::SysError rc = plat::renamePath(tmp, script); rc)
      return base::makeError<base::PathError>("rename", tmp, rc);
  }

  std::vector<std::string> argv{script};
  argv.insert(argv.end(), args.begin(), args.end());
  command cmd = quietCommand(python, argv);
  cmd.stdinFd = c.stdin_->fd();
  cmd.stdoutFd = c.stdout_->fd();
  cmd.stderrFd = c.stderr_->fd();
  std::string label = "vxm fw " + (args.empty() ? std::string() : args[0]);
  auto code = cmd.run();
  if (!code) {
    hxStatusWrite(label, 1);
    return code.error();
  }
  if (*code != 0) {
    hxStatusWrite(label, *code);
    // The helper's own codes reach the caller unchanged, bypassing the shared table.
    std::exit(*code);
  }
  return {};
}

}  // namespace vxm
