// The one client of the service's JSON API, its access tokens, and the service's announced state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "core/loginstore.h"

namespace vxm {

struct client;

/// The service's public web site, as its sentences name it.
inline constexpr std::string_view kServiceDomain = "vexmoor.com";

/// JSON request: `body` (none for no body) and the reply decoded into `out` (none ignores it).
/// An empty token sends no Authorization header. A non-2xx reply is an `apiError`.
base::Error call(client& c, const base::Context& ctx, std::string_view method, const std::string& path,
                 const std::string& token, const nlohmann::json* body, nlohmann::json* out);
/// The same reading up to `replyLimit` bytes of the reply instead of 1 MiB: for a list whose one
/// oversized entry must not lose the rest (the caller cuts what it keeps).
base::Error callLimit(client& c, const base::Context& ctx, std::string_view method, const std::string& path,
                      const std::string& token, const nlohmann::json* body, nlohmann::json* out, size_t replyLimit);
/// The same with the raw reply body.
base::Error callText(client& c, const base::Context& ctx, std::string_view method, const std::string& path,
                     const std::string& token, const nlohmann::json* body, std::string* out);
/// A valid bearer token, never equal to a non-empty `refused` one (the token just answered 401).
base::Result<std::string> accessToken(client& c, const base::Context& ctx, const std::string& refused);
/// accessToken with no refused token, then call; no retry.
base::Error askCall(client& c, const base::Context& ctx, std::string_view method, const std::string& path,
                    const nlohmann::json* body, nlohmann::json* out);

/// A token grant: the reply of a refresh and of the device sign-in.
struct grant {
  std::string AccessToken;   ///< "access_token"
  std::string RefreshToken;  ///< "refresh_token"
  int64_t ExpiresIn = 0;     ///< "expires_in", seconds from now
};
/// Reads a grant from a reply; missing or mistyped fields are an error.
base::Result<grant> grantFrom(const nlohmann::json& v);

/// "vxm/BUILD (linux/ARCH)".
std::string userAgent();
/// True when a token can go into a header as it is (no spaces, no control characters).
bool tokenUsable(std::string_view token);
/// The service address as people may see it (without any user:password part).
std::string serverForPeople(const client& c);

/// A login for the client's server expiring `expiresIn` seconds from the client's now.
credentials credsFrom(const client& c, const std::string& access, const std::string& refresh, int64_t expiresIn,
                      const std::string& email);

/// One of the person's connections.
struct socialPerson {
  std::string id, name, email;
};
/// The thin authenticated wrapper the people and sharing commands call through.
struct socialCLI {
  client& c;
  /// How much of a reply is read; a list of people reads more and cuts its long entries.
  size_t replyLimit = 1 << 20;
  /// The authenticated call with one retry after a 401.
  base::Error call(const base::Context& ctx, std::string_view method, const std::string& path,
                   const nlohmann::json* body, nlohmann::json* out);
  /// The connection whose id, e-mail (any case) or name (any case) is the query.
  base::Result<socialPerson> person(const base::Context& ctx, const std::string& query);
};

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
