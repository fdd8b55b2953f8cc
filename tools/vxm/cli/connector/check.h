// The service's answer to whether the person's phone sees this computer.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "remote/remote.h"

namespace vxm {

struct selfcheckResult {
  bool InGroup = false, Online = false, Listed = false;
  int64_t Sessions = 0, Phones = 0;
  bool Group = false, Pushed = false;
  std::string Name, Why;

  /// The fields of the answer; one of another type is left at its zero value.
  static selfcheckResult from(const nlohmann::json& v);
  nlohmann::ordered_json json() const;
  /// What `vxm remote check` prints; `pushAsked` when the person asked to tell the phone.
  std::string words(bool pushAsked) const;
};

/// Asks the service; its error comes with nothing else.
base::Result<selfcheckResult> selfcheck(rcLocal& r, const base::Context& ctx, bool push, bool force);

class rcDaemon;
/// After a connection's first "ok": unless switched off, a self-check 20 s later that tells the
/// phone, on the process's first connection or after an outage of an hour or more.
void connectedCheck(rcDaemon& d, bool first, int64_t prevEnd);

}  // namespace vxm
