// The no-follow opening's fallback for kernels without openat2, reachable directly so that it
// is tested on kernels that have openat2 too.
#pragma once

#include <string>

#include "plat/error.h"
#include "plat/fd.h"

namespace plat {

/// openNoLinks by walking the path one element at a time with O_NOFOLLOW.
SysResult<Fd> openNoLinksByWalk(const std::string& path, int flags, unsigned mode);

}  // namespace plat
