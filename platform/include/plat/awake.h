// Keeping the computer awake while the person asks for it: the system's idle and sleep are
// held off by a `systemd-inhibit --what=idle:sleep` child that lives as long as the hold.
#pragma once

#include <optional>
#include <string>

#include "plat/fd.h"
#include "plat/proc.h"

namespace plat {

struct KeepAwake {
  Process child;
  Fd feed;  ///< the child's standard input: closing it (or our end) lets the hold go
};

/// Asks the system to stay awake. Granted when the inhibitor still runs 200 ms after it was
/// started; false (and nothing held) otherwise. `searchPath` replaces our PATH for finding it.
bool keepAwakeBegin(KeepAwake& k, const std::optional<std::string>& searchPath = std::nullopt);
/// Lets the hold go: the system's state is as it was before.
void keepAwakeEnd(KeepAwake& k);
/// True while a hold is kept.
bool keepAwakeHeld(const KeepAwake& k);

}  // namespace plat
