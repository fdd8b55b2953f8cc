// The route files. Each adds its routes to the router; `makeApp` puts them all together.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http.h"
#include "router.h"
#include "state.h"

#include <functional>
#include <mutex>

#include <nlohmann/json_fwd.hpp>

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
/// A new login family for the account and its first tokens ({"access_token",
/// "refresh_token","expires_in"}); the caller holds the state's lock.
nlohmann::ordered_json issueLogin(AuthState& a, const std::string& email, const std::string& label);
/// A one-time web ticket for the account (redeemed at "/signin/ticket").
std::string issueWebTicket(AuthState& a, const std::string& email);
/// The desktop app's pages: browser sign-in, the token exchange, web sessions, the web app's
/// pages and the page tests' log and step queues.
void addDeskRoutes(Router& r, State& st);

/// The e-mail of the account a live access token belongs to; empty for any other token.
std::string accessEmail(State& st, const std::string& token);
/// Whether a live access token belongs to a child login (an app tab's agent).
bool accessIsChild(State& st, const std::string& token);
/// Build runners and their jobs ("/api/git/OWNER/PROJECT/runners", ".../jobs"), show pages
/// ("/api/tv/SLUG/panels") and the admin route "/_dev/runners".
void addRunnerRoutes(Router& r, State& st);
/// `accessEmail` of the request's "Authorization: Bearer" token; empty without one.
std::string bearerEmail(State& st, const Request& req);
/// An opaque id of the sign-in the request's bearer token belongs to (one per login, kept
/// through its refreshes); empty without a live one.
std::string bearerLogin(State& st, const Request& req);
/// The account of a live login's git token; empty otherwise.
std::string gitTokenEmail(State& st, const std::string& token);
/// The bare repository of a project ("OWNER/NAME.git" in the git folder).
std::string gitProjectDir(State& st, const std::string& owner, const std::string& name);
/// The login's role on an existing project: "owner", "write", "read", or empty.
std::string gitProjectRole(State& st, const std::string& owner, const std::string& name, const std::string& login);
/// A name of an owner or repository: letters, digits, "_", "." and "-", not beginning with "." or "-".
bool gitNameOK(const std::string& s);
/// git with the arguments in the folder: (exit code, standard output).
std::pair<int, std::string> gitRunAt(const std::vector<std::string>& args, const std::string& cwd);
/// The projects' own records: people, issues and the inbox, proposals, teams, transfers,
/// mirrors, GitHub links and sign-in, move batches and project tokens.
void addProjectRoutes(Router& r, State& st);

/// The service's git over smart HTTP ("/git/OWNER/NAME.git/...") and its admin route.
void addGitRoutes(Router& r, State& st);

/// The download site of the GUI programs' builds: "/dl/update-PRODUCT.txt", "/dl/files/...",
/// and their admin routes under "/_dev/update/".
void addUpdateRoutes(Router& r, State& st);
/// The 32-byte seed of the key that signs the published manifests.
void setUpdateSeed(State& st, const std::string& seed);

/// The admin routes under "/_dev/".
void addDevRoutes(Router& r, State& st);

/// The box stream's upgrade ("/vxm/v1/connect"), the scripted box's admin routes and the
/// session preferences ("/api/session-prefs").
void addBoxRoutes(Router& r, State& st);

/// The account settings ("/api/settings") and the starter cards, with their admin route.
void addChatRoutes(Router& r, State& st);

/// The routes of vxm's service commands: approvals, bug reports, social, chats, rooms, the
/// sidebar's layout and usage, with their admin routes.
void addServiceCmdRoutes(Router& r, State& st);

/// A route on the service commands' document: the failure switches of "/_dev/fail", the token
/// check, then `fn` under the document's lock. A handler that changes the document calls
/// `serviceDocSave` before it returns.
Handler serviceDocRoute(State& st, std::function<Response(Request&, nlohmann::json&)> fn);
/// `fn` under the document's lock, for admin routes (no switches, no token).
Response serviceDocAdmin(State& st, const std::function<Response(nlohmann::json&)>& fn);
/// The same for a route that may hold its answer: `fn` gets the lock to wait with.
Handler serviceDocWaitRoute(State& st,
                            std::function<Response(Request&, nlohmann::json&, std::unique_lock<std::mutex>&)> fn);
/// Holds a long poll while `still` says so, at most `secs` seconds (and never past 25),
/// waking at each change of the document.
void serviceDocHold(std::unique_lock<std::mutex>& lk, int64_t secs, const std::function<bool()>& still);
/// The document's next id with that prefix ("ap_7"); the caller holds the lock.
std::string serviceDocID(nlohmann::json& d, const char* prefix);
/// Writes the document out and wakes long polls; the caller holds the lock.
void serviceDocSave();
/// A new shared chat of the document with the given title and further fields; its id.
std::string serviceDocChat(nlohmann::json& d, const std::string& title, const nlohmann::json& extra);

/// The full-screen client's routes: the account theme, the pod and its direct messages, mail
/// and the calendar, with their admin route "/_dev/tui".
void addTuiRoutes(Router& r, State& st);

/// Session operations for devices ("/vxm/v1/sessops") and the person's sessions ("/api/sessions"),
/// with their admin routes.
void addSessOpsRoutes(Router& r, State& st);

/// Push notices of agent sessions ("/vxm/v1/xd/notify"), kept for "/_dev/xd/notices".
void addXdRoutes(Router& r, State& st);

/// Stand-ins for the agent providers' usage endpoints ("/ai-usage/...") and their admin route.
void addAiUsageRoutes(Router& r, State& st);

/// The failure `/_dev/fail` switched on for this request, if any (counted down).
std::optional<Response> injectedFailure(const Request& req);

/// Remote control's group logs and sealed mail ("/vxm/v1/remote/..."), with their admin routes.
void addRemoteRoutes(Router& r, State& st);

/// Settings of a computer changed by approval ("/api/devices/set", "/vxm/v1/devset") and the
/// session operations' poll ("/vxm/v1/sessops").
void addDevsetRoutes(Router& r, State& st);

/// Published servers and their idle stop ("/api/servers/NAME/keep", visits at "/s/OWNER/NAME/"),
/// with their admin routes.
void addServerRoutes(Router& r, State& st);

/// People's pages ("/api/pages", "/api/pages-rm", "/api/pages-trash", "/api/pages-restore/"),
/// served at "/p/USER/NAME/", with their admin route.
void addPagesRoutes(Router& r, State& st);

/// A project's releases ("/api/releases/OWNER/PROJECT/..."), their signed downloads
/// ("/dl/releases/ID") and their admin route.
void addReleaseRoutes(Router& r, State& st);
/// The project ("OWNER/PROJECT") and kind ("agent", "releases") of a project token; both empty
/// for any other text.
std::pair<std::string, std::string> projectTokenOf(State& st, const std::string& token);

/// The whole service: every route file's routes, and the log of each non-admin request.
/// `st` must outlive the handler.
Handler makeApp(State& st);

}  // namespace devservice
