// The desktop app's side of the service: the browser sign-in page that sends a code back to
// the app's loopback listener, the code-for-tokens exchange with its PKCE check, web tickets
// turned into web sessions (a cookie), the web app's pages, and for page tests a log that
// pages write to and queues of steps they read.
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "routes.h"

namespace devservice {

namespace {

constexpr const char* kDefaultEmail = "dev@vexmoor.test";
constexpr const char* kCookie = "vxm_web";

// Made by signinApp and spent by appToken. The challenge is the cc value from the link, expiresAt
// counts whole seconds since the epoch, and a spent code stays in the map with used set, so trying
// it again gets the same reply as an unknown one.
struct SigninCode {
  std::string challenge, email;
  int64_t expiresAt = 0;
  bool used = false;
};

// mu guards the other fields, and each handler takes it for itself. It is not recursive, so a
// caller that already holds it must not call sessionEmail, which locks it too.
struct DeskState {
  std::mutex mu;
  std::string nextEmail, nextError;             // for the next /signin/app
  std::map<std::string, SigninCode> codes;      // by code
  std::map<std::string, std::string> sessions;  // web session id -> e-mail
  std::vector<nlohmann::json> testLog;
  std::map<std::string, std::deque<nlohmann::json>> queues;
};

// One desk state per service state (tests may run several services in one process).
DeskState& deskOf(State& st) {
  // This lock covers the map, not the desk state handed back. The reference stays good after the
  // lock is gone because each state sits in its own heap block, which later insertions into the
  // map do not move, and no entry is erased.
  static std::mutex mu;
  static std::map<State*, std::unique_ptr<DeskState>> all;
  std::lock_guard lk(mu);
  auto& p = all[&st];
  if (!p) p = std::make_unique<DeskState>();
  return *p;
}

int64_t nowWhole() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string randomHex(size_t n) { return base::randomHex(n); }

// no-store matters because one address can give different pages: /app is the sign-in form or the
// chat page depending on the cookie, and a cached copy would show the wrong one after a sign-in or
// a sign-out.
Response html(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
  r.headers.emplace_back("Cache-Control", "no-store");
  r.body = std::move(body);
  return r;
}

// Open to every origin: the test pages are the app's local pages and the service's own.
Response cors(Response r) {
  // A JSON POST from another origin makes the browser ask first with OPTIONS, and it goes on only
  // if Content-Type is among the allowed headers. Error replies need these headers as well, or the
  // page cannot read them.
  r.headers.emplace_back("Access-Control-Allow-Origin", "*");
  r.headers.emplace_back("Access-Control-Allow-Headers", "Content-Type");
  r.headers.emplace_back("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  return r;
}

// An empty body counts as {}, so a POST without one runs on its defaults. On failure the reply is
// left in bad and nothing is returned; the caller must then send bad. On success bad is not
// touched.
std::optional<nlohmann::json> objectBody(const Request& req, Response& bad) {
  auto v = base::jsonParse(req.body.empty() ? "{}" : req.body);
  if (!v || !v->is_object()) {
    bad = errorReply(400, "bad_request", "body must be a JSON object");
    return std::nullopt;
  }
  return *v;
}

// A missing key and a value that is not a string both give an empty string, so callers test for
// empty and need no type checks.
std::string text(const nlohmann::json& v, const char* k) {
  auto it = v.find(k);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Title and body go in as they are, without escaping, so callers must pass text that is already
// valid HTML.
std::string page(const std::string& title, const std::string& body) {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + title +
         "</title></head><body style=\"font-family:sans-serif\">" + body + "</body></html>\n";
}

// The web session of the request's cookie; empty when none is live.
std::string sessionEmail(DeskState& d, const Request& req) {
  auto h = req.header("Cookie");
  if (!h) return {};
  // The pieces of the header can still end in the ';' that parts one cookie from the next, so it
  // is cut off before the name is compared. A cookie with the right name but an unknown session
  // does not stop the search; a later piece may still match.
  for (const std::string& part : base::fields(std::string(*h))) {
    std::string p = part;
    if (!p.empty() && p.back() == ';') p.pop_back();
    std::string key = std::string(kCookie) + "=";
    if (!base::hasPrefix(p, key)) continue;
    std::lock_guard lk(d.mu);
    auto it = d.sessions.find(p.substr(key.size()));
    if (it != d.sessions.end()) return it->second;
  }
  return {};
}

// Accepts the base64url alphabet without padding. An empty string passes, so callers check for
// that themselves. The cast is needed because isalnum is undefined for negative char values.
bool urlSafe(const std::string& s) {
  for (char c : s)
    if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  return true;
}

// ---- sign-in in the browser

Response signinApp(State& st, const Request& req) {
  DeskState& d = deskOf(st);
  std::string state = req.queryParam("state").value_or(""), cc = req.queryParam("cc").value_or("");
  std::string loop = req.queryParam("loop").value_or("");
  int port = 0;
  // 100000 marks a bad port, and once reached it sticks, so a long run of digits cannot overflow
  // the int. "80a" goes 8, 80, 100000 and "123456" ends at 123456; both then fail the range check
  // below.
  for (char c : loop) port = isdigit(static_cast<unsigned char>(c)) && port < 100000 ? port * 10 + (c - '0') : 100000;
  // A SHA-256 digest is 32 bytes, which is 43 characters of base64url without padding, so a cc of
  // another length could not match a verifier later on.
  if (state.empty() || state.size() > 128 || !urlSafe(state) || cc.size() != 43 || !urlSafe(cc) || loop.empty() ||
      port < 1 || port > 65535)
    return html(400, page("Vexmoor", "<h1>This sign-in link is not valid</h1>"));
  std::string email, error;
  {
    // The prepared answer is read and cleared under one lock, so it serves a single sign-in. Links
    // that were refused above do not use it up.
    std::lock_guard lk(d.mu);
    email = d.nextEmail.empty() ? kDefaultEmail : d.nextEmail;
    error = d.nextError;
    d.nextEmail.clear();
    d.nextError.clear();
  }
  // The redirect goes to this computer's loopback only, never to a host the link names.
  std::string to = fmt::format("http://127.0.0.1:{}/signin?state={}", port, base::percentEncode(state));
  // With an error no code is made, and the app learns of the failure through the same loopback
  // redirect. The e-mail goes along just for not_invited.
  if (!error.empty()) {
    to += "&error=" + base::percentEncode(error);
    if (error == "not_invited") to += "&email=" + base::percentEncode(email);
  } else {
    std::string code = "vxc_" + randomHex(16);
    {
      // The code is tied to this link's challenge and e-mail for 600 seconds. It must be stored
      // before the redirect is sent, since the app may exchange it at once.
      std::lock_guard lk(d.mu);
      d.codes[code] = SigninCode{cc, email, nowWhole() + 600, false};
    }
    to += "&code=" + code + "&email=" + base::percentEncode(email);
  }
  Response r = html(302, page("Vexmoor", "<a href=\"" + to + "\">Continue</a>"));
  r.headers.emplace_back("Location", to);
  return r;
}

// Trades a code for a login. The code is checked and marked under the desk lock, which is released
// before st.withAuth runs, so the two are not nested.
Response appToken(State& st, const Request& req) {
  Response bad;
  auto body = objectBody(req, bad);
  if (!body) return bad;
  std::string code = text(*body, "code"), verifier = text(*body, "verifier"), label = text(*body, "label");
  bool web = body->value("web", false) == true;
  DeskState& d = deskOf(st);
  std::string email;
  {
    std::lock_guard lk(d.mu);
    auto it = d.codes.find(code);
    // The last second is exclusive: a code made at 1000 expires at 1600, so it works at 1599 and
    // is refused at 1600.
    if (it == d.codes.end() || it->second.used || nowWhole() >= it->second.expiresAt)
      return errorReply(400, "invalid_grant", "unknown, used or expired code");
    // RFC 7636: the verifier is 43 to 128 characters and its S256 is the challenge.
    if (verifier.size() < 43 || verifier.size() > 128 ||
        base::encodeBase64URL(base::sha256(verifier)) != it->second.challenge)
      return errorReply(400, "invalid_grant", "the verifier does not match the challenge");
    // Marked after the checks and inside the same lock, so of two exchanges racing with one code a
    // single one succeeds. A wrong verifier returns earlier and leaves the code usable until it
    // expires.
    it->second.used = true;
    email = it->second.email;
  }
  return st.withAuth([&](AuthState& a) {
    nlohmann::ordered_json g = issueLogin(a, email, label);
    if (web) g["web_ticket"] = issueWebTicket(a, email);
    return jsonReply(200, g);
  });
}

// ---- web sessions

constexpr const char* kTicketPage =
    R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>Signing in - Vexmoor</title></head>
<body style="font-family:sans-serif"><p id="s">Signing in...</p><script>
var m=/[#&]t=([^&]*)/.exec(location.hash);
fetch('/signin/ticket',{method:'POST',headers:{'Content-Type':'application/json'},body:JSON.stringify({ticket:m?decodeURIComponent(m[1]):''})})
.then(function(r){if(r.ok)location.replace('/app/');else document.getElementById('s').textContent='This sign-in link has expired.';});
</script></body></html>
)HTML";

Response redeemTicket(State& st, const Request& req) {
  Response bad;
  auto body = objectBody(req, bad);
  if (!body) return bad;
  std::string ticket = text(*body, "ticket");
  // Lookup and erase happen in one withAuth call, so a second redemption of the same ticket finds
  // nothing. An empty e-mail stands for a ticket that was not found.
  std::string email = st.withAuth([&](AuthState& a) {
    auto it = a.webTickets.find(ticket);
    if (it == a.webTickets.end()) return std::string();
    std::string e = it->second;
    a.webTickets.erase(it);  // a ticket is spent once
    return e;
  });
  if (email.empty()) return errorReply(401, "unauthorized", "the ticket is not valid");
  DeskState& d = deskOf(st);
  std::string sid = "vxs_" + randomHex(16);
  {
    std::lock_guard lk(d.mu);
    d.sessions[sid] = email;
  }
  Response r = jsonReply(200, nlohmann::json{{"email", email}});
  // HttpOnly keeps the id from page scripts, and Lax still sends the cookie when a link from
  // another site opens the app. There is no lifetime on it, so it ends with the browser session;
  // the entry in sessions stays until devEnd removes it.
  r.headers.emplace_back("Set-Cookie", std::string(kCookie) + "=" + sid + "; Path=/; HttpOnly; SameSite=Lax");
  return r;
}

// Gives a test a web ticket without the code exchange; with no e-mail it is for kDefaultEmail.
Response devTicket(State& st, const Request& req) {
  Response bad;
  auto body = objectBody(req, bad);
  if (!body) return bad;
  std::string email = text(*body, "email");
  if (email.empty()) email = kDefaultEmail;
  std::string t = st.withAuth([&](AuthState& a) { return issueWebTicket(a, email); });
  return jsonReply(200, nlohmann::json{{"web_ticket", t}});
}

Response devEnd(State& st, const Request& req) {
  Response bad;
  auto body = objectBody(req, bad);
  if (!body) return bad;
  std::string email = text(*body, "email");
  DeskState& d = deskOf(st);
  std::lock_guard lk(d.mu);
  // An empty e-mail ends all sessions. With two sessions for one address and one for another,
  // naming the first address reports 2. The browser keeps its cookie, but sessionEmail no longer
  // finds it, so the next /app shows the sign-in form.
  size_t n = std::erase_if(d.sessions, [&](const auto& kv) { return email.empty() || kv.second == email; });
  return jsonReply(200, nlohmann::json{{"ended", n}});
}

Response devSignin(State& st, const Request& req) {
  Response bad;
  auto body = objectBody(req, bad);
  if (!body) return bad;
  DeskState& d = deskOf(st);
  std::lock_guard lk(d.mu);
  // Both values are replaced, so a field left out is cleared. A body of {"error":"not_invited"}
  // makes the next sign-in redirect with that error and the default e-mail.
  d.nextEmail = text(*body, "email");
  d.nextError = text(*body, "error");
  return jsonReply(200, nlohmann::json{{"email", d.nextEmail}, {"error", d.nextError}});
}

// ---- the web app's pages

constexpr const char* kSignInForm =
    "<h1>Sign in to Vexmoor</h1><form id=\"member-login\" method=\"post\" action=\"/login\">"
    "<button type=\"submit\">Continue with Google</button></form>";

// The chat page: tells the app it is ready and shown, and writes every message the app sends
// it to the test log, so tests see what a real page would have received.
constexpr const char* kChatPage = R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>Chats</title></head>
<body style="font-family:sans-serif;margin:2em"><h1>Vexmoor</h1><p id="who">Signed in as %EMAIL%</p>
<ul id="got"></ul>
<p><a id="pricing" href="/pricing">Pricing</a> <a id="research" href="/research">Research</a></p>
<script>
function log(o){fetch('/test/log',{method:'POST',headers:{'Content-Type':'application/json'},body:JSON.stringify(o)}).catch(function(){});}
if(window.chrome&&chrome.webview){
 chrome.webview.addEventListener('message',function(e){
  var m=e.data;log({page:location.pathname,host:m});
  var li=document.createElement('li');li.textContent=JSON.stringify(m).slice(0,200);document.getElementById('got').appendChild(li);
 });
 chrome.webview.postMessage({t:'ready'});
 chrome.webview.postMessage({t:'shown'});
}
log({page:location.pathname,ev:'load',email:'%EMAIL%',desk:typeof vxmDesk==='object'?vxmDesk:null});
</script></body></html>
)HTML";

Response appPage(State& st, const Request& req) {
  std::string email = sessionEmail(deskOf(st), req);
  // Without a session the form is served in place with status 200, not through a redirect, so the
  // address in the browser stays as it was.
  if (email.empty()) return html(200, page("Sign in - Vexmoor", kSignInForm));
  std::string body = kChatPage;
  std::string safe;
  for (char c : email)
    if (isalnum(static_cast<unsigned char>(c)) || c == '@' || c == '.' || c == '-' || c == '_') safe += c;
  // Replaces each placeholder, 7 characters long. The loop ends because '%' was filtered out
  // above, so the inserted text cannot form a new placeholder.
  for (size_t p; (p = body.find("%EMAIL%")) != std::string::npos;) body.replace(p, 7, safe);
  return html(200, body);
}

Response plainPage(const char* title, const char* heading) {
  return html(200, page(std::string(title) + " - Vexmoor", std::string("<h1>") + heading + "</h1>"));
}

// ---- page tests: a log pages write and step queues they read

Response testLog(State& st, const Request& req) {
  auto v = base::jsonParse(req.body);
  if (!v) return cors(errorReply(400, "bad_request", "body must be JSON"));
  DeskState& d = deskOf(st);
  std::lock_guard lk(d.mu);
  // Once 10000 entries are stored, later ones are dropped while the page still gets a 200. Entries
  // may be JSON of any type, not just objects.
  if (d.testLog.size() < 10000) d.testLog.push_back(*v);
  return cors(jsonReply(200, nlohmann::json::object()));
}

Response testLogRead(State& st) {
  DeskState& d = deskOf(st);
  // Reading leaves the log in place, so a test can poll it and sees the earlier entries again each
  // time.
  std::lock_guard lk(d.mu);
  return jsonReply(200, nlohmann::json{{"entries", d.testLog}});
}

Response queuePush(State& st, const Request& req) {
  Response bad;
  auto body = objectBody(req, bad);
  if (!body) return bad;
  std::string to = text(*body, "to");
  if (to.empty()) return errorReply(400, "bad_request", "\"to\" names the queue");
  DeskState& d = deskOf(st);
  std::lock_guard lk(d.mu);
  // The whole body is queued, "to" included, and queueNext hands it out unchanged. The count in
  // the reply includes this step.
  d.queues[to].push_back(*body);
  return jsonReply(200, nlohmann::json{{"queued", d.queues[to].size()}});
}

Response queueNext(State& st, const Request& req) {
  std::string to = req.queryParam("to").value_or("");
  DeskState& d = deskOf(st);
  std::lock_guard lk(d.mu);
  // Steps come out in the order they were pushed, and reading one removes it. An unknown name
  // simply makes an empty queue, which answers 204 like one that has run dry.
  auto& q = d.queues[to];
  if (q.empty()) {
    Response r;
    r.status = 204;
    return cors(r);
  }
  nlohmann::json step = q.front();
  q.pop_front();
  return cors(jsonReply(200, step));
}

Response preflight(const Request&) {
  Response r;
  r.status = 204;
  return cors(r);
}

}  // namespace

// The handlers keep a reference to st, so it must outlive the router.
void addDeskRoutes(Router& r, State& st) {
  r.add("GET", "/signin/app", [&st](Request& req) { return signinApp(st, req); });
  r.add("POST", "/api/app/token", [&st](Request& req) { return appToken(st, req); });
  // The ticket sits in the address after '#', a part browsers do not send to the server. The
  // page's script reads it there and posts it to the route below, then uses location.replace so
  // that Back does not return to the spent link.
  r.add("GET", "/signin/ticket", [](Request&) { return html(200, kTicketPage); });
  r.add("POST", "/signin/ticket", [&st](Request& req) { return redeemTicket(st, req); });
  r.add("POST", "/_dev/web/ticket", [&st](Request& req) { return devTicket(st, req); });
  r.add("POST", "/_dev/web/end", [&st](Request& req) { return devEnd(st, req); });
  r.add("POST", "/_dev/signin", [&st](Request& req) { return devSignin(st, req); });
  r.add("GET", "/login", [](Request&) { return html(200, page("Sign in - Vexmoor", kSignInForm)); });
  r.add("GET", "/signin/web", [](Request&) { return html(200, page("Sign in - Vexmoor", kSignInForm)); });
  r.add("GET", "/research", [](Request&) { return plainPage("Research", "Research"); });
  r.add("GET", "/pricing", [](Request&) { return plainPage("Pricing", "Pricing"); });
  r.add("GET", "/getting-started", [](Request&) { return plainPage("Getting started", "Getting started"); });
  r.add("GET", "/downloads", [](Request&) { return plainPage("Downloads", "Downloads"); });
  r.add("GET", "/app", [&st](Request& req) { return appPage(st, req); });
  r.add("GET", "/app/{rest...}", [&st](Request& req) { return appPage(st, req); });
  r.add("POST", "/test/log", [&st](Request& req) { return testLog(st, req); });
  r.add("OPTIONS", "/test/log", preflight);
  r.add("GET", "/test/next", [&st](Request& req) { return queueNext(st, req); });
  r.add("OPTIONS", "/test/next", preflight);
  r.add("GET", "/_dev/test/log", [&st](Request&) { return testLogRead(st); });
  r.add("POST", "/_dev/test/queue", [&st](Request& req) { return queuePush(st, req); });
}

}  // namespace devservice
