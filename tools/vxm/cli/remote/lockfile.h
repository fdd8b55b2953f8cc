// The byte-0 lock of a lock file in the device folder, held for the object's life.
#pragma once

#include <string>

#include "base/error.h"
#include "plat/fd.h"
#include "plat/fs.h"

namespace vxm {

struct folderLock {
  plat::Fd fd;
  base::Error err;
  explicit folderLock(const std::string& path) {
    auto f = plat::openFd(path, plat::oflags::readWrite | plat::oflags::create, 0600);
    if (!f) {
      err = base::newError(f.error().text());
      return;
    }
    fd = std::move(*f);
    if (plat::SysError e = plat::lockFirstByte(fd.get(), true)) err = base::newError(e.text());
  }
  ~folderLock() {
    if (!err) (void)plat::unlockFirstByte(fd.get());
  }
  folderLock(const folderLock&) = delete;
  folderLock& operator=(const folderLock&) = delete;
};

}  // namespace vxm
