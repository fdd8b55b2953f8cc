// Memory the process is about to fill.
#pragma once

#include <cstddef>

namespace plat {

/// Makes the pages of [p, p+n) resident and writable in one call, so filling them costs no
/// page fault per page. Best effort: a system without it leaves the pages to fault as usual.
void prefault(void* p, size_t n);

}  // namespace plat
