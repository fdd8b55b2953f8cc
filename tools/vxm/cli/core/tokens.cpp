/*
 * Supplies the bearer token for service calls. A fixed token is used as it is; otherwise the
 * stored login serves until it nears its end or was refused, and is then refreshed under a lock in
 * the config folder. The refreshed login is saved before its token is given out.
 */
#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/client.h"
#include "core/exitcode.h"
#include "core/service.h"
#include "core/links.h"
#include "core/login.h"

namespace vxm {

namespace {

int64_t nowSeconds(const client& c) {
  return std::chrono::duration_cast<std::chrono::seconds>(c.now().time_since_epoch()).count();
}

// A token with a minute or less left counts as expired, so a request never sets out with a
// token that ends on the way.
bool usable(const client& c, const credentials& l, const std::string& refused) {
  // With an expiry of 1000, second 939 is still usable and 940 is not.
  return !l.AccessToken.empty() && nowSeconds(c) < l.AccessExpires - 60 && l.AccessToken != refused;
}

base::Error notSignedIn() { return coded(3, base::newError("not signed in; run: vxm login")); }

}  // namespace

// Both tokens must be present and well formed, while a missing lifetime just leaves the grant's
// default.
base::Result<grant> grantFrom(const nlohmann::json& v) {
  if (!v.is_object()) return std::unexpected(base::newError("the token grant is not a JSON object"));
  grant g;
  auto a = v.find("access_token"), r = v.find("refresh_token"), e = v.find("expires_in");
  if (a == v.end() || !a->is_string() || r == v.end() || !r->is_string())
    return std::unexpected(base::newError("the token grant lacks its tokens"));
  g.AccessToken = a->get<std::string>();
  g.RefreshToken = r->get<std::string>();
  if (e != v.end() && e->is_number()) g.ExpiresIn = e->get<int64_t>();
  if (g.AccessToken.empty() || !tokenUsable(g.AccessToken) || g.RefreshToken.empty() || !tokenUsable(g.RefreshToken))
    return std::unexpected(base::newError("the token grant holds a malformed token"));
  return g;
}

credentials credsFrom(const client& c, const std::string& access, const std::string& refresh, int64_t expiresIn,
                      const std::string& email) {
  credentials l;
  l.Server = c.server;
  l.AccessToken = access;
  l.RefreshToken = refresh;
  // The grant gives a lifetime, the store keeps a point in time, so the clock is read here.
  l.AccessExpires = nowSeconds(c) + expiresIn;
  l.Email = email;
  return l;
}

base::Result<std::string> accessToken(client& c, const base::Context& ctx, const std::string& refused) {
  // A fixed token has no refresh path: once refused, it ends in an error, and the stored login is
  // not tried instead.
  if (!c.fixedToken.empty()) {
    if (c.fixedToken != refused) return c.fixedToken;
    std::string from = c.fixedFrom.empty() ? "VXM_GIT_TOKEN_FILE" : c.fixedFrom;
    return std::unexpected(
        coded(3, base::newError("the token in " + from + " was refused (expired, revoked, or not for this)")));
  }
  if (!c.store) return std::unexpected(notSignedIn());
  auto login = c.store->load(c.server);
  if (!login) return std::unexpected(notSignedIn());
  // The common case takes no lock.
  if (usable(c, *login, refused)) return login->AccessToken;

  std::string token;
  base::Error lockErr = withLockIn(configDirOf(c.settings), [&]() -> base::Error {
    // The login is read again under the lock, because the copy from before may hold a refresh
    // token that another process has since used up.
    auto again = c.store->load(c.server);
    if (!again) return notSignedIn();
    // Another process may have refreshed while this one waited for the lock.
    if (usable(c, *again, refused)) {
      token = again->AccessToken;
      return {};
    }
    nlohmann::json body = {{"refresh_token", again->RefreshToken}};
    nlohmann::json reply;
    base::Error err = call(c, ctx, "POST", "/api/cli/refresh", "", &body, &reply);
    if (!err) {
      // The service has rotated the tokens: until the new ones are stored, nothing else runs.
      auto g = grantFrom(reply);
      if (!g) return coded(8, base::errorf("could not reach {}: {}", serverForPeople(c), g.error()), true);
      credentials next = credsFrom(c, g->AccessToken, g->RefreshToken, g->ExpiresIn, again->Email);
      // A failed save fails the whole call, so no token is given out that the store does not know.
      if (base::Error e = c.store->save(next)) return base::errorf("could not save credentials: {}", e);
      token = next.AccessToken;
      return {};
    }
    const apiError* api = base::as<apiError>(err);
    // Only a 400 means that the login itself has ended. Other failures keep the stored login, so a
    // later run can try again.
    if (api && api->Status == 400) {
      if (!api->Ended.empty()) {
        std::error_code ec;
        std::filesystem::remove(lendEndedPath(c), ec);
      } else {
        // The ended login is passed on before the store drops it.
        if (links().desk) links().desk->keepEnded(c, *again, nowSeconds(c));
      }
      (void)c.store->remove(c.server);
      return coded(
          3,
          base::newError("the service refused this terminal's login (signed out, revoked or expired); run: vxm login"));
    }
    return coded(8, base::errorf("could not reach {}: {}", serverForPeople(c), err), true);
  });
  if (lockErr) return std::unexpected(lockErr);
  return token;
}

}  // namespace vxm
