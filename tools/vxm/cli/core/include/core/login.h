// Signing in with a device code, the account read, whoami, logout and the token command.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vxm {

struct client;

/// The reply of GET "/api/me".
struct account {
  std::string user, email, plan, status, box, git_user, git_url;
  int64_t box_hours_month = 0, storage_mb = 0;
};

/// The reply of "/api/device/start".
struct deviceStart {
  std::string DeviceCode, UserCode, VerificationURL;
  int64_t ExpiresIn = 0, Interval = 0;
};

/// "ended-login.json" in the client's config folder: a login the service ended, kept sealed.
std::string lendEndedPath(const client& c);

/// `vxm login [options]`.
base::Error login(client& c, const base::Context& ctx, const std::vector<std::string>& args);
/// Reads the account (one retry after a 401): the raw reply, decoded into `out`.
base::Result<std::string> me(client& c, const base::Context& ctx, account& out);
/// Files the e-mail with the stored login when it has none yet (under the login lock).
void rememberEmail(client& c, const std::string& email);
/// `vxm whoami [--json]`.
base::Error whoami(client& c, const base::Context& ctx, bool asJSON);
/// `vxm logout`.
base::Error logout(client& c, const base::Context& ctx);

}  // namespace vxm
