// Sign-in with device codes, rotating login tokens, the account, web tickets and client
// events; and the admin routes that approve codes, shorten token lifetimes and revoke logins.
#include <chrono>
#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "routes.h"

namespace devservice {

namespace {

// Carries a login from device code to tokens over the shared AuthState: deviceStart hands out a
// code, decide or auto-approval settles it, and deviceToken turns it into a token family whose
// tokens issue() replaces at each refresh. Tokens are found through tokenKey of their text in maps
// that hold indexes into a.families, so the handlers append families and mark them ended rather
// than erase them. Handlers parse the request first and touch AuthState only inside st.withAuth,
// where the helpers taking an AuthState& are called too. Child logins are ordinary families with
// an extra entry in a.children.
constexpr const char* kDefaultEmail = "dev@vexmoor.test";

// Fractions matter for the spacing of polls, which is judged in parts of a second; expiry times
// use the whole seconds of nowWhole().
double nowSecs() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }
int64_t nowWhole() { return static_cast<int64_t>(nowSecs()); }

// Each byte gives two hex digits, so randomHex(16) returns 32 characters. The lock is there
// because all callers share one random_device.
std::string randomHex(size_t bytes) {
  static std::mutex mu;
  static std::random_device rd;
  std::lock_guard lk(mu);
  std::string out;
  for (size_t i = 0; i < bytes; i++) out += fmt::format("{:02x}", rd() & 0xff);
  return out;
}

std::string userCode() {
  static const char* letters = "BCDFGHJKLMNPQRSTVWXZ";
  std::string hex = randomHex(8), out;
  for (size_t i = 0; i < 8; i++) {
    if (i == 4) out += '-';
    // Two hex digits pick one letter: "1b" is 27, 27 % 20 is 7, and letters[7] is K. The 20 must
    // stay equal to the length of letters. With the dash put in before the fifth letter, a code
    // has 9 characters.
    out += letters[std::stoi(hex.substr(i * 2, 2), nullptr, 16) % 20];
  }
  return out;
}

// Leaves out "interval" when it is 0 and "ended" when it is empty, so a client sees those fields
// only where they say something.
Response badGrant(std::string_view code, std::string_view message, std::string_view ended = {}, int64_t interval = 0) {
  nlohmann::ordered_json v;
  v["error"] = code;
  v["message"] = message;
  if (interval) v["interval"] = interval;
  if (!ended.empty()) v["ended"] = ended;
  return jsonReply(400, v);
}

Response unauthorized() { return errorReply(401, "unauthorized", "the token is not valid (expired or revoked)"); }

// The body as a JSON object; none (with the 400 reply in `bad`) otherwise.
std::optional<nlohmann::json> objectBody(const Request& req, Response& bad) {
  // An empty body counts as {}, so it passes here and its missing fields show up later as empty
  // text.
  auto v = base::jsonParse(req.body.empty() ? "{}" : req.body);
  if (!v || !v->is_object()) {
    bad = errorReply(400, "bad_request", "body must be a JSON object");
    return std::nullopt;
  }
  return *v;
}

// A field that is absent and one that isn't a string both come back empty; callers can't tell them
// apart.
std::string text(const nlohmann::json& v, const char* k) {
  auto it = v.find(k);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string bearer(const Request& req) {
  auto h = req.header("Authorization");
  if (!h || !base::hasPrefix(*h, "Bearer ")) return {};
  return h->substr(7);
}

// The family a live, unexpired access token belongs to; -1 otherwise.
long familyOfAccess(AuthState& a, const std::string& token) {
  if (token.empty()) return -1;
  std::string key = tokenKey(token);
  auto it = a.byAccess.find(key);
  if (it == a.byAccess.end()) return -1;
  TokenFamily& f = a.families[it->second];
  // byAccess still holds the keys of replaced tokens, so finding the family isn't enough: the key
  // must also be the family's current one. The expiry second itself is already too late: with
  // accessExpires 1000, a token works at 999 and not at 1000.
  if (!f.ended.empty() || f.access != key || nowWhole() >= f.accessExpires) return -1;
  // The client holds the newest grant, so the token before it is no longer needed.
  f.previous.clear();
  return static_cast<long>(it->second);
}

// The family keeps only the keys; the tokens themselves leave in the reply. Map entries of earlier
// tokens stay, which lets refresh() recognise a used token and its family. f.previous isn't
// touched here, so refresh() must set it before calling.
nlohmann::ordered_json issue(AuthState& a, size_t fam) {
  TokenFamily& f = a.families[fam];
  std::string access = "vxa_" + randomHex(16), refresh = "vxr_" + randomHex(20);
  f.access = tokenKey(access);
  f.refresh = tokenKey(refresh);
  f.accessExpires = nowWhole() + a.accessTTL;
  a.byAccess[f.access] = fam;
  a.byRefresh[f.refresh] = fam;
  nlohmann::ordered_json g;
  g["access_token"] = access;
  g["refresh_token"] = refresh;
  g["expires_in"] = a.accessTTL;
  return g;
}

std::string hostOf(const Request& req) { return req.header("Host").value_or("127.0.0.1"); }

// The service's git: over the HTTPS front when it runs, else over this listener at the request's Host.
std::pair<std::string, std::string> gitAt(const AuthState& a, const std::string& host) {
  if (!a.httpsHost.empty()) return {"https", a.httpsHost};
  return {"http", host};
}

Response deviceStart(State& st, const Request& req) {
  std::string host = hostOf(req);
  return st.withAuth([&](AuthState& a) {
    // The map is keyed by the device code, which the client polls with; the user code is the short
    // one that goes into the verification address.
    DeviceCode d;
    d.userCode = userCode();
    d.expiresAt = nowWhole() + a.deviceTTL;
    d.interval = a.deviceInterval;
    std::string code = "vxd_" + randomHex(20);
    a.devices[code] = d;
    nlohmann::ordered_json v;
    v["device_code"] = code;
    v["user_code"] = d.userCode;
    v["verification_url"] = "http://" + host + "/device?code=" + d.userCode;
    v["expires_in"] = a.deviceTTL;
    v["interval"] = d.interval;
    return jsonReply(200, v);
  });
}

Response deviceToken(State& st, const Request& req) {
  Response bad;
  auto body = objectBody(req, bad);
  if (!body) return bad;
  std::string code = text(*body, "device_code"), label = text(*body, "label");
  return st.withAuth([&](AuthState& a) -> Response {
    auto it = a.devices.find(code);
    if (it == a.devices.end()) return badGrant("invalid_grant", "unknown device code");
    DeviceCode& d = it->second;
    double now = nowSecs();
    // Tested before the status, so a code that was approved but not collected in time is refused
    // as well.
    if (now >= static_cast<double>(d.expiresAt)) return badGrant("expired_token", "the code expired");
    // A flood of polls is throttled outright; polls closer than the interval are asked to slow down.
    std::erase_if(d.recentPolls, [&](double t) { return now - t > 1.0; });
    // The current poll counts too: with ten already in the last second, this one is the eleventh
    // and gets 429. That return comes before lastPoll is set, so throttled polls don't shift the
    // spacing check.
    d.recentPolls.push_back(now);
    if (d.recentPolls.size() > 10) return errorReply(429, "rate_limited", "too many polls");
    // A quarter second of slack absorbs timing jitter: at an interval of 5, a poll after 4.8
    // seconds is fine and one after 4.7 is too soon. A lastPoll of 0 marks the first poll, which
    // can't be too soon.
    bool tooSoon = d.lastPoll > 0 && now - d.lastPoll < static_cast<double>(d.interval) - 0.25;
    d.lastPoll = now;
    if (tooSoon) {
      // The longer interval is kept in the code's record, so repeated haste adds up: 5, then 10,
      // then 15. The reply carries the new value for the client to follow.
      d.interval += 5;
      return badGrant("slow_down", "poll less often", {}, d.interval);
    }
    // Auto-approval happens at a poll and not in deviceStart, so the code can still be listed as
    // pending, or denied by hand, until then.
    if (d.status == "pending" && a.autoApprove) {
      d.status = "approved";
      d.email = kDefaultEmail;
    }
    if (d.status == "pending") return badGrant("authorization_pending", "waiting for approval");
    if (d.status == "denied") return badGrant("access_denied", "the code was denied");
    if (d.status == "done") return badGrant("invalid_grant", "the code was used");
    // Only an approved code gets this far. Marking it done before the tokens are made lets one
    // code open one login; a later poll gets invalid_grant. The new family starts with empty keys,
    // and issue() fills them in through its index, the last one.
    d.status = "done";
    a.families.push_back(TokenFamily{d.email, label, "", "", 0, ""});
    return jsonReply(200, issue(a, a.families.size() - 1));
  });
}

// Changes nothing: it confirms that the device code is known and that the login behind the refresh
// token wasn't signed out. The "ended" field in the reply sets that last case apart from an
// unknown login.
Response deviceAsk(State& st, const Request& req) {
  Response bad;
  auto body = objectBody(req, bad);
  if (!body) return bad;
  std::string code = text(*body, "device_code"), refresh = text(*body, "refresh_token");
  return st.withAuth([&](AuthState& a) -> Response {
    if (!a.devices.count(code)) return badGrant("invalid_grant", "unknown device code");
    auto it = a.byRefresh.find(tokenKey(refresh));
    if (it == a.byRefresh.end()) return badGrant("invalid_grant", "unknown login");
    const TokenFamily& f = a.families[it->second];
    if (f.ended == "signed_out") return badGrant("invalid_grant", "that login was signed out", "signed_out");
    nlohmann::ordered_json v;
    v["asked"] = true;
    return jsonReply(200, v);
  });
}

Response refresh(State& st, const Request& req) {
  Response bad;
  auto body = objectBody(req, bad);
  if (!body) return bad;
  // Holds the key of the token, not its text, so it can be compared directly with f.refresh and
  // f.previous.
  std::string token = tokenKey(text(*body, "refresh_token"));
  return st.withAuth([&](AuthState& a) -> Response {
    auto it = a.byRefresh.find(token);
    if (it == a.byRefresh.end()) return badGrant("invalid_grant", "unknown refresh token");
    TokenFamily& f = a.families[it->second];
    if (f.ended == "signed_out") return badGrant("invalid_grant", "this login was signed out", "signed_out");
    if (!f.ended.empty()) return badGrant("invalid_grant", "this login was revoked");
    // Say R1 is current: it becomes previous and R2 is issued. If that reply is lost, R1 comes
    // again, matches previous within its grace and gets R3, after which R2 is neither current nor
    // previous and is refused. The repeat doesn't extend previousUntil, and the first use of a
    // live access token clears previous, which ends the grace early.
    if (f.refresh == token) {
      f.previous = token;
      f.previousUntil = nowWhole() + kRefreshGraceSeconds;
    } else if (f.previous != token || nowWhole() >= f.previousUntil) {
      return badGrant("invalid_grant", "this refresh token was already used");
    }
    // A repeat of the previous token means its grant never arrived (or was never stored): a new
    // one replaces it, and the previous token stays good until the end of its grace.
    return jsonReply(200, issue(a, it->second));
  });
}

Response cliLogout(State& st, const Request& req) {
  Response bad;
  auto body = objectBody(req, bad);
  if (!body) return bad;
  std::string token = text(*body, "refresh_token"), auth = bearer(req);
  return st.withAuth([&](AuthState& a) -> Response {
    if (familyOfAccess(a, auth) < 0) return unauthorized();
    // An unknown refresh token still gets the 200 reply. A family that has already ended keeps its
    // first reason, so a revoked login doesn't turn into a signed-out one.
    if (auto it = a.byRefresh.find(tokenKey(token)); it != a.byRefresh.end() && a.families[it->second].ended.empty())
      a.families[it->second].ended = "signed_out";
    return jsonReply(200, nlohmann::json::object());
  });
}

Response me(State& st, const Request& req) {
  std::string auth = bearer(req), host = hostOf(req);
  return st.withAuth([&](AuthState& a) -> Response {
    long fam = familyOfAccess(a, auth);
    if (fam < 0) return unauthorized();
    const std::string& email = a.families[static_cast<size_t>(fam)].email;
    // Takes the part before the @; an address without one is used whole, since substr accepts npos
    // as its length.
    std::string user = email.substr(0, email.find('@'));
    nlohmann::ordered_json v;
    v["user"] = user;
    v["email"] = email;
    v["plan"] = "free";
    v["status"] = "active";
    v["box"] = "";
    v["git_user"] = user;
    auto [scheme, gitHost] = gitAt(a, host);
    v["git_url"] = scheme + "://" + gitHost + "/git";
    v["quota"] = {{"box_hours_month", 100}, {"storage_mb", 10240}};
    return jsonReply(200, v);
  });
}

// The account's git credential: the family's git token (made once) for the git at this Host.
Response gitCredential(State& st, const Request& req) {
  std::string auth = bearer(req), host = hostOf(req);
  return st.withAuth([&](AuthState& a) -> Response {
    long fam = familyOfAccess(a, auth);
    if (fam < 0) return unauthorized();
    TokenFamily& f = a.families[static_cast<size_t>(fam)];
    // Only the token's digest is kept: after a restart the next ask gets a new token.
    if (f.git.empty() || f.gitToken.empty()) {
      f.gitToken = "vxg_" + randomHex(20);
      f.git = tokenKey(f.gitToken);
      // The entry of an earlier git token stays in byGit, but gitTokenEmail also compares the key
      // with f.git, so only the newest token works.
      a.byGit[f.git] = static_cast<size_t>(fam);
    }
    auto [scheme, gitHost] = gitAt(a, host);
    nlohmann::ordered_json v;
    v["protocol"] = scheme;
    v["host"] = gitHost;
    v["username"] = f.email.substr(0, f.email.find('@'));
    v["password"] = f.gitToken;
    v["git_base"] = scheme + "://" + gitHost + "/git";
    return jsonReply(200, v);
  });
}

Response webTicket(State& st, const Request& req) {
  std::string auth = bearer(req);
  return st.withAuth([&](AuthState& a) -> Response {
    long fam = familyOfAccess(a, auth);
    if (fam < 0) return unauthorized();
    nlohmann::ordered_json v;
    v["web_ticket"] = issueWebTicket(a, a.families[static_cast<size_t>(fam)].email);
    return jsonReply(200, v);
  });
}

Response clientEvent(State& st, const Request& req) {
  Response bad;
  auto body = objectBody(req, bad);
  if (!body) return bad;
  // Each value must be text, and one that isn't turns the whole event away before the token is
  // looked at. An empty object passes.
  for (const auto& [k, v] : body->items())
    if (!v.is_string()) return errorReply(400, "bad_request", fmt::format("field \"{}\" is not text", k));
  std::string auth = bearer(req);
  return st.withAuth([&](AuthState& a) -> Response {
    if (familyOfAccess(a, auth) < 0) return unauthorized();
    // Events are kept as encoded text; events() parses them again for its list.
    a.events.push_back(base::jsonEncode(*body));
    return jsonReply(200, nlohmann::json::object());
  });
}

// ---- admin

Response decide(State& st, const Request& req, bool approve) {
  Response bad;
  auto body = objectBody(req, bad);
  if (!body) return bad;
  std::string code = text(*body, "user_code"), email = text(*body, "email");
  if (email.empty()) email = kDefaultEmail;
  return st.withAuth([&](AuthState& a) -> Response {
    // Devices are keyed by device code, so finding a user code means walking them all. A code is
    // settled once: a second decision gets 409 with the status it already has.
    for (auto& [k, d] : a.devices) {
      if (d.userCode != code) continue;
      if (d.status != "pending") return errorReply(409, "conflict", "the code is " + d.status);
      d.status = approve ? "approved" : "denied";
      d.email = email;
      nlohmann::ordered_json v;
      v["user_code"] = code;
      v["status"] = d.status;
      return jsonReply(200, v);
    }
    return errorReply(404, "not_found", "no such user code");
  });
}

Response setTokens(State& st, const Request& req) {
  Response bad;
  auto body = objectBody(req, bad);
  if (!body) return bad;
  // All fields are checked before any is applied, so a bad one changes nothing. 0 is allowed: an
  // access_ttl_s of 0 gives tokens that have expired as soon as they are issued.
  for (const auto& [k, v] : body->items()) {
    if (k != "access_ttl_s" && k != "device_interval_s" && k != "device_ttl_s")
      return errorReply(400, "bad_request", fmt::format("unknown field \"{}\"", k));
    if (!v.is_number_integer() || v.get<int64_t>() < 0)
      return errorReply(400, "bad_request", fmt::format("field \"{}\" must be a whole number of seconds", k));
  }
  return st.withAuth([&](AuthState& a) {
    // Fields that are left out keep their value. Tokens and codes already handed out keep the
    // times worked out when they were made, so a new setting shows only on the next ones.
    if (body->contains("access_ttl_s")) a.accessTTL = (*body)["access_ttl_s"].get<int64_t>();
    if (body->contains("device_interval_s")) a.deviceInterval = (*body)["device_interval_s"].get<int64_t>();
    if (body->contains("device_ttl_s")) a.deviceTTL = (*body)["device_ttl_s"].get<int64_t>();
    nlohmann::ordered_json v;
    v["access_ttl_s"] = a.accessTTL;
    v["device_interval_s"] = a.deviceInterval;
    v["device_ttl_s"] = a.deviceTTL;
    return jsonReply(200, v);
  });
}

// Any refresh token the family has had will find it, since byRefresh keeps the old keys. Revoking
// twice gives the same answer, and a signed-out login keeps that reason.
Response revoke(State& st, const Request& req) {
  Response bad;
  auto body = objectBody(req, bad);
  if (!body) return bad;
  std::string token = text(*body, "refresh_token");
  return st.withAuth([&](AuthState& a) -> Response {
    auto it = a.byRefresh.find(tokenKey(token));
    if (it == a.byRefresh.end()) return errorReply(404, "not_found", "no such refresh token");
    TokenFamily& f = a.families[it->second];
    if (f.ended.empty()) f.ended = "revoked";
    return jsonReply(200, nlohmann::json{{"revoked", true}});
  });
}

Response pendingCodes(State& st) {
  return st.withAuth([&](AuthState& a) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [k, d] : a.devices)
      if (d.status == "pending") list.push_back(d.userCode);
    return jsonReply(200, nlohmann::json{{"pending", list}});
  });
}

Response events(State& st) {
  return st.withAuth([&](AuthState& a) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& e : a.events)
      if (auto v = base::jsonParse(e)) list.push_back(*v);
    return jsonReply(200, nlohmann::json{{"events", list}});
  });
}

// ---- child logins of the app's tabs

constexpr int64_t kChildDays = 30;

Response childMint(State& st, const Request& req) {
  Response bad;
  auto body = objectBody(req, bad);
  if (!body) return bad;
  std::string tab = text(*body, "tab"), what = text(*body, "what");
  auto pid = body->find("pid");
  if (tab.empty() || what.empty() || pid == body->end() || !pid->is_number_integer())
    return errorReply(400, "bad_request", "\"tab\", \"what\" and a whole \"pid\" are needed");
  std::string auth = bearer(req);
  return st.withAuth([&](AuthState& a) -> Response {
    long parent = familyOfAccess(a, auth);
    if (parent < 0) return unauthorized();
    // Built as a separate object because push_back may move the vector's elements, which would
    // break a reference to the parent. For the same reason both families are held as indexes.
    TokenFamily child{a.families[static_cast<size_t>(parent)].email, "child " + tab, "", "", 0, ""};
    a.families.push_back(std::move(child));
    size_t fam = a.families.size() - 1;
    std::string id = "kf_" + randomHex(12);
    // The pair is the child's family first and the parent's second; childRevoke and accessIsChild
    // rely on that order.
    a.children[id] = {fam, static_cast<size_t>(parent)};
    nlohmann::ordered_json g = issue(a, fam);
    g["family"] = id;
    // A Unix time 30 * 86400 = 2592000 seconds ahead, given apart from "expires_in", which speaks
    // only of the access token.
    g["ends_at"] = nowWhole() + kChildDays * 86400;
    return jsonReply(200, g);
  });
}

Response childRevoke(State& st, const Request& req) {
  std::string auth = bearer(req);
  std::optional<std::string> one = req.queryParam("family");
  return st.withAuth([&](AuthState& a) -> Response {
    long caller = familyOfAccess(a, auth);
    if (caller < 0) return unauthorized();
    // A caller ends only the children of its own account.
    const std::string& email = a.families[static_cast<size_t>(caller)].email;
    int revoked = 0;
    for (auto it = a.children.begin(); it != a.children.end();) {
      auto [fam, parent] = it->second;
      // With a "family" parameter the pick is that one child, whichever login of the account
      // minted it. Without it, the pick is each child minted by the calling login itself, and
      // those of the account's other logins stay.
      bool pick = one ? it->first == *one : parent == static_cast<size_t>(caller);
      if (!pick || a.families[fam].email != email) {
        ++it;
        continue;
      }
      // Only the entry in a.children is erased; the family stays in its vector, marked ended,
      // because other maps refer to families by index. A child that had already ended still
      // counts, and no match gives a count of 0 with status 200.
      if (a.families[fam].ended.empty()) a.families[fam].ended = "revoked";
      revoked++;
      it = a.children.erase(it);
    }
    return jsonReply(200, nlohmann::json{{"revoked", revoked}});
  });
}

}  // namespace

// Opens a login without a device code. It takes the AuthState itself, so it can be called from
// inside a withAuth callback.
nlohmann::ordered_json issueLogin(AuthState& a, const std::string& email, const std::string& label) {
  a.families.push_back(TokenFamily{email, label, "", "", 0, ""});
  return issue(a, a.families.size() - 1);
}

std::string issueWebTicket(AuthState& a, const std::string& email) {
  std::string t = "vxw_" + randomHex(16);
  a.webTickets[t] = email;
  return t;
}

// The handlers keep a reference to st, so the State must outlive the router.
void addAuthRoutes(Router& r, State& st) {
  r.add("POST", "/api/device/start", [&st](Request& req) { return deviceStart(st, req); });
  r.add("POST", "/api/device/token", [&st](Request& req) { return deviceToken(st, req); });
  r.add("POST", "/api/device/ask", [&st](Request& req) { return deviceAsk(st, req); });
  r.add("POST", "/api/cli/refresh", [&st](Request& req) { return refresh(st, req); });
  r.add("POST", "/api/cli/logout", [&st](Request& req) { return cliLogout(st, req); });
  r.add("GET", "/api/me", [&st](Request& req) { return me(st, req); });
  r.add("POST", "/api/cli/git-credential", [&st](Request& req) { return gitCredential(st, req); });
  r.add("POST", "/api/app/webticket", [&st](Request& req) { return webTicket(st, req); });
  r.add("POST", "/api/app/child", [&st](Request& req) { return childMint(st, req); });
  r.add("DELETE", "/api/app/child", [&st](Request& req) { return childRevoke(st, req); });
  r.add("POST", "/api/client-event", [&st](Request& req) { return clientEvent(st, req); });
}

void addAuthDevRoutes(Router& r, State& st) {
  r.add("POST", "/_dev/device/approve", [&st](Request& req) { return decide(st, req, true); });
  r.add("POST", "/_dev/device/deny", [&st](Request& req) { return decide(st, req, false); });
  r.add("GET", "/_dev/device/pending", [&st](Request&) { return pendingCodes(st); });
  r.add("POST", "/_dev/tokens", [&st](Request& req) { return setTokens(st, req); });
  r.add("POST", "/_dev/revoke", [&st](Request& req) { return revoke(st, req); });
  r.add("GET", "/_dev/events", [&st](Request&) { return events(st); });
}

std::string gitTokenEmail(State& st, const std::string& token) {
  return st.withAuth([&](AuthState& a) -> std::string {
    std::string key = tokenKey(token);
    auto it = a.byGit.find(key);
    if (token.empty() || it == a.byGit.end()) return {};
    const TokenFamily& f = a.families[it->second];
    // An ended login or a replaced token gives an empty string, the same answer as for an unknown
    // token.
    return f.ended.empty() && f.git == key ? f.email : std::string();
  });
}

// Not a pure read: a successful check goes through familyOfAccess and so drops the family's
// previous refresh token.
std::string accessEmail(State& st, const std::string& token) {
  return st.withAuth([&](AuthState& a) -> std::string {
    long fam = familyOfAccess(a, token);
    return fam < 0 ? std::string() : a.families[static_cast<size_t>(fam)].email;
  });
}

bool accessIsChild(State& st, const std::string& token) {
  return st.withAuth([&](AuthState& a) {
    long fam = familyOfAccess(a, token);
    if (fam < 0) return false;
    // The children are keyed by their id, so the family has to be searched for among the values. A
    // token that isn't live has already returned false.
    for (const auto& [id, fams] : a.children)
      if (fams.first == static_cast<size_t>(fam)) return true;
    return false;
  });
}

std::string bearerEmail(State& st, const Request& req) {
  auto h = req.header("Authorization");
  if (!h || !base::hasPrefix(*h, "Bearer ")) return {};
  return accessEmail(st, std::string(base::trimSpace(h->substr(7))));
}

std::string bearerLogin(State& st, const Request& req) {
  auto h = req.header("Authorization");
  if (!h || !base::hasPrefix(*h, "Bearer ")) return {};
  std::string token(base::trimSpace(h->substr(7)));
  return st.withAuth([&](AuthState& a) -> std::string {
    long fam = familyOfAccess(a, token);
    // The index in the hashed text keeps two logins of one account apart: families 3 and 4 with
    // the same email give different results.
    if (fam < 0) return {};
    // Stable for the sign-in's life, the same through its refreshes, and no token of it.
    return tokenKey(fmt::format("login {} {}", fam, a.families[static_cast<size_t>(fam)].email)).substr(0, 24);
  });
}

}  // namespace devservice
