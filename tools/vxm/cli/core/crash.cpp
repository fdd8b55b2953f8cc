#include "core/crash.h"

#include <filesystem>

#include "base/files.h"
#include "core/client.h"
#include "core/hello.h"
#include "plat/fs.h"
#include "plat/signals.h"

namespace vxm {

namespace {
constexpr uintmax_t kCrashLimit = 1 << 20;
}  // namespace

std::string crashFile() {
  std::string home = plat::homeDir();
  return home.empty() ? std::string() : home + "/.vexmoor/last-crash.txt";
}

std::unique_ptr<base::TaskGroup> startCrashLog(client& c, const base::Context& ctx) {
  std::string path = crashFile();
  if (path.empty()) return nullptr;
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  // The folder is looked for only when the log is not there: most runs find the log.
  if (ec && plat::makeFolders(std::filesystem::path(path).parent_path().string(), 0700)) return nullptr;
  if (!ec && size > 0 && size <= kCrashLimit) {
    if (auto contents = base::readFile(path, kCrashLimit)) {
      // A pending report: this run's own crashes are not kept until it has been sent. The
      // task works on a copy of the client, which may go before it.
      std::shared_ptr<client> own = c.copy();
      auto group = std::make_unique<base::TaskGroup>();
      group->go([own, ctx, path, text = std::move(*contents)](const base::Context&) {
        std::string line = panicLine(text);
        if (!line.empty() && !clientEventFields(*own, ctx, {{"type", "crash"}, {"detail", line}})) return;
        std::error_code rm;
        std::filesystem::remove(path, rm);
      });
      return group;
    }
  }
  if (!ec && size > kCrashLimit) std::filesystem::remove(path, ec);
  auto fd = plat::openFd(path, plat::oflags::write | plat::oflags::create | plat::oflags::append, 0600);
  if (!fd) return nullptr;
  plat::armCrashReport(fd->get());
  return nullptr;
}

}  // namespace vxm
