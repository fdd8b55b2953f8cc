#include "core/crash.h"

#include <filesystem>

#include "base/files.h"
#include "plat/fs.h"
#include "plat/signals.h"

namespace vxm {

std::string crashFile() {
  std::string home = plat::homeDir();
  return home.empty() ? std::string() : home + "/.vexmoor/last-crash.txt";
}

void startCrashLog(client&, const base::Context&) {
  std::string path = crashFile();
  if (path.empty()) return;
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (plat::mkdirAll(dir, 0700) != 0) return;
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  // A pending report is sent by the client events, which come with the service client; until
  // then it stays on disk untouched and this run's crashes are not added to it.
  if (!ec && size > 0) return;
  int fd = plat::openFile(path, plat::oflags::write | plat::oflags::create | plat::oflags::append, 0600);
  if (fd < 0) return;
  plat::armCrashReport(fd);
  plat::Fd(fd).reset();
}

}  // namespace vxm
