// Error values of file-system calls that only a few callers tell apart (kept out of
// plat/error.h, which nearly every file includes).
#pragma once

namespace plat {

extern const int errReadOnly;  ///< the file system is mounted read-only

}  // namespace plat
