// The one client of the service's JSON API, its access tokens, and the service's announced state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"

namespace vxm {

struct client;

/// JSON request: `body` (none for no body) and the reply decoded into `out` (none ignores it).
/// An empty token sends no Authorization header. A non-2xx reply is an `apiError`.
base::Error call(client& c, const base::Context& ctx, std::string_view method, const std::string& path,
                 const std::string& token, const nlohmann::json* body, nlohmann::json* out);
/// The same with the raw reply body.
base::Error callText(client& c, const base::Context& ctx, std::string_view method, const std::string& path,
                     const std::string& token, const nlohmann::json* body, std::string* out);
/// A valid bearer token, never equal to a non-empty `refused` one (the token just answered 401).
base::Result<std::string> accessToken(client& c, const base::Context& ctx, const std::string& refused);
/// accessToken with no refused token, then call; no retry.
base::Error askCall(client& c, const base::Context& ctx, std::string_view method, const std::string& path,
                    const nlohmann::json* body, nlohmann::json* out);

/// The service's announced state (GET /api/service).
struct svcState {
  std::string State;    ///< "ok", "updating", "restarting", "down" (anything else counts as down)
  std::string Message;  ///< the service's own sentence; may be empty
  int64_t RetryIn = 0;  ///< seconds
  /// The sentence for people.
  std::string line() const;
};

/// The state, or none when the service cannot be asked or answers nothing usable.
std::optional<svcState> service(client& c, const base::Context& ctx);
/// Shows the state and waits (visible countdown on a terminal).
base::Error svcWait(client& c, const base::Context& ctx, const svcState& st, base::Clock::duration wait);
/// The error that ends a command because the service is down (exit 8).
base::Error errServiceDown(const svcState& st);
bool isServiceDown(const base::Error& err);

}  // namespace vxm
