// The route files. Each adds its routes to the router; `makeApp` puts them all together.
#pragma once

#include "http.h"
#include "router.h"
#include "state.h"

namespace devservice {

/// Admin routes start with this; they are never logged.
inline constexpr std::string_view kAdminPrefix = "/_dev/";

/// GET "/api/service".
void addServiceRoutes(Router& r, State& st);
/// The 200 reply holding a service state record, as GET "/api/service" gives it.
Response serviceReply(const ServiceState& s);
/// Sign-in, tokens, the account and client events.
void addAuthRoutes(Router& r, State& st);
/// The admin routes of sign-in and tokens (under "/_dev/").
void addAuthDevRoutes(Router& r, State& st);
/// The admin routes under "/_dev/".
void addDevRoutes(Router& r, State& st);

/// The box stream's upgrade ("/vxm/v1/connect"), the scripted box's admin routes and the
/// session preferences ("/api/session-prefs").
void addBoxRoutes(Router& r, State& st);

/// The account settings ("/api/settings") and the starter cards, with their admin route.
void addChatRoutes(Router& r, State& st);

/// The whole service: every route file's routes, and the log of each non-admin request.
/// `st` must outlive the handler.
Handler makeApp(State& st);

}  // namespace devservice
