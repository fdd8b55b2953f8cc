// The account's GitHub sign-in, run through the service's device flow: `vxm github`, the
// chat's "/github" line and the box console's GitHub requests.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "core/client.h"
#include "core/exitcode.h"
#include "core/service.h"
#include "git/projects.h"
#include "projcmd.h"

namespace vxm {

namespace {

using json = nlohmann::json;
constexpr std::string_view kGitHubHost = "github.com";

// getStatus fills every field. signIn sets only the two flags, Login and Scopes, so Since stays 0
// and Message empty after a sign-in.
struct githubStatus {
  bool Configured = false, SignedIn = false;
  std::string Login, Scopes, Message;
  int64_t Since = 0;

  // Configured is tested first, so SignedIn counts only when sign-in is set up. Login "dev" with
  // Scopes "repo" gives "GitHub: signed in as dev (scopes: repo)".
  std::string line() const {
    if (!Configured)
      return Message.empty() ? fmt::format("GitHub sign-in is not set up on {} yet", kServiceDomain) : Message;
    if (!SignedIn) return "GitHub: not signed in";
    if (Scopes.empty()) return "GitHub: signed in as " + Login;
    return fmt::format("GitHub: signed in as {} (scopes: {})", Login, Scopes);
  }
};

// Flow goes back to the service with each poll and is not shown to the person, who needs UserCode
// and VerificationURI. ExpiresIn and Interval are in seconds.
struct githubStart {
  std::string Flow, UserCode, VerificationURI;
  int64_t ExpiresIn = 0, Interval = 0;
};

using showFn = std::function<void(const githubStart&)>;

// Asks accessToken again on every call, so polls spread over minutes do not hold on to the first
// token. Only a 404 is reworded; other errors pass through unchanged, which lets signIn still find
// the apiError and its status.
base::Error githubCall(client& c, const base::Context& ctx, std::string_view method, const std::string& path,
                       const json* body, json* out) {
  auto tok = accessToken(c, ctx, "");
  if (!tok) return tok.error();
  base::Error e = call(c, ctx, method, "/api/github" + path, *tok, body, out);
  if (const auto* api = base::as<apiError>(e); api && api->Status == 404)
    return base::errorf("{} has no GitHub sign-in yet (the site is older than this vxm)", kServiceDomain);
  return e;
}

base::Result<githubStatus> getStatus(client& c, const base::Context& ctx) {
  json out;
  if (auto e = githubCall(c, ctx, "GET", "", nullptr, &out)) return std::unexpected(e);
  githubStatus s;
  s.Configured = flagCI(out, "configured");
  s.SignedIn = flagCI(out, "signed_in");
  s.Login = textCI(out, "login");
  s.Scopes = textCI(out, "scopes");
  s.Since = intCI(out, "since");
  s.Message = textCI(out, "message");
  return s;
}

// Blocks until the service gives a final answer, the deadline passes, a call fails or the sleep
// returns an error. show runs once, after the flow has started and before the first wait, because
// nobody can approve without the code.
base::Result<githubStatus> signIn(client& c, const base::Context& ctx, const showFn& show) {
  json empty = json::object(), out;
  if (auto e = githubCall(c, ctx, "POST", "/device", &empty, &out)) {
    const auto* api = base::as<apiError>(e);
    if (api && api->Status == 503)
      return std::unexpected(
          base::errorf("GitHub sign-in is not set up on {} yet (it needs the OAuth app's client id)", kServiceDomain));
    return std::unexpected(base::errorf("could not start GitHub sign-in: {}", e));
  }
  githubStart st{textCI(out, "flow"), textCI(out, "user_code"), textCI(out, "verification_uri"),
                 intCI(out, "expires_in"), intCI(out, "interval")};
  show(st);
  // The client's own clock and sleep are used when set, so the loop can run without real waiting.
  auto now = [&c] { return c.now ? c.now() : std::chrono::system_clock::now(); };
  // At least a minute is allowed: an ExpiresIn of 0 gives 60 seconds, 900 stays 900.
  auto deadline = now() + std::chrono::seconds(std::max<int64_t>(st.ExpiresIn, 60));
  // The starting pause is at least 5 seconds, so a zero interval cannot turn the loop into a
  // stream of requests.
  auto wait = std::chrono::seconds(std::max<int64_t>(st.Interval, 5));
  for (;;) {
    // Checked before the sleep, so the last poll may fall on or after the deadline. With 60 and 5
    // seconds, and calls that take no time, the poll at 60 is still sent and the next pass ends
    // here.
    if (now() >= deadline) return std::unexpected(base::newError("the GitHub code expired; run /github again"));
    if (auto e = c.sleep ? c.sleep(ctx, wait) : base::sleepContext(ctx, wait)) return std::unexpected(e);
    json poll = {{"flow", st.Flow}}, ans;
    // One failed poll ends the sign-in; it is not tried again.
    if (auto e = githubCall(c, ctx, "POST", "/device/poll", &poll, &ans)) return std::unexpected(e);
    std::string status = textCI(ans, "status");
    if (status == "ok") {
      githubStatus s;
      s.Configured = s.SignedIn = true;
      s.Login = textCI(ans, "login");
      s.Scopes = textCI(ans, "scopes");
      return s;
    }
    if (status == "denied") return std::unexpected(base::newError("GitHub sign-in was denied in the browser"));
    if (status == "expired") return std::unexpected(base::newError("the GitHub code expired; run /github again"));
    // Any other status means the approval is still pending. A positive interval replaces the pause
    // from here on; zero or less keeps the current one.
    if (int64_t i = intCI(ans, "interval"); i > 0) wait = std::chrono::seconds(i);
  }
}

base::Result<std::string> signOut(client& c, const base::Context& ctx) {
  json empty = json::object(), out;
  if (auto e = githubCall(c, ctx, "POST", "/signout", &empty, &out)) return std::unexpected(e);
  const json* revoked = memberCI(out, "revoked");
  std::string msg = textCI(out, "message");
  // Only a boolean true counts as revoked; a missing field or another type does not. The service's
  // message is then added: "the grant remains" gives "Signed out of GitHub here; the grant
  // remains."
  if (!(revoked && revoked->is_boolean() && revoked->get<bool>()) && !msg.empty())
    return "Signed out of GitHub here; " + msg + ".";
  return std::string("Signed out of GitHub: no session can use it now.");
}

base::Error cmdSignIn(client& c, const base::Context& ctx, base::Writer& out) {
  auto s = signIn(c, ctx, [&](const githubStart& st) {
    std::string text = shown(fmt::format("GitHub code: {}\n", st.UserCode));
    // A client with no browser opener is handled like a failed opening, so the person is told to
    // open the address by hand.
    base::Error opened = c.openBrowser ? c.openBrowser(st.VerificationURI) : base::newError("no browser");
    if (opened) text += shown(fmt::format("Open {} in a browser, enter the code and approve.\n", st.VerificationURI));
    else
      text += shown(fmt::format("Opened {}: enter the code there and approve. (No browser? Open it anywhere.)\n",
                                st.VerificationURI));
    text += "Waiting for GitHub...\n";
    (void)out.write(text);
  });
  if (!s) return s.error();
  return out.write(shown(s->line()) + "\nEvery session can now use git and gh on GitHub with it.\n");
}

}  // namespace

// The first word must be exactly "/github": "/github status" gives {"status"} and true, "/githubx"
// gives false. A bare "/github" gives an empty list and true, so callers must look at the flag and
// not at the list.
std::pair<std::vector<std::string>, bool> isGithubLine(std::string_view line) {
  auto words = base::fields(line);
  if (words.empty() || words[0] != "/github") return {{}, false};
  return {std::vector<std::string>(words.begin() + 1, words.end()), true};
}

// --json may stand anywhere among the arguments and affects only the status output. The first
// remaining word picks the action; words after it are ignored.
base::Error githubCmd(client& c, const base::Context& ctx, const std::vector<std::string>& args, base::Writer& out) {
  bool asJSON = false;
  std::vector<std::string> words;
  for (const auto& w : args) {
    if (w == "--json") asJSON = true;
    else words.push_back(w);
  }
  std::string sub = words.empty() ? "" : words[0];
  if (sub == "login" || sub == "signin") return cmdSignIn(c, ctx, out);
  // Runs the same flow as login without signing out first; which account results is decided in the
  // browser.
  if (sub == "switch") {
    (void)out.write(
        fmt::format("Switching: on {}, sign in as the other account (the code page shows which one), then "
                    "approve.\n",
                    kGitHubHost));
    return cmdSignIn(c, ctx, out);
  }
  if (sub == "logout" || sub == "signout") {
    auto s = signOut(c, ctx);
    if (!s) return s.error();
    return out.write(shown(*s) + "\n");
  }
  if (sub == "status" || sub.empty()) {
    auto s = getStatus(c, ctx);
    if (!s) return s.error();
    // Comes before the automatic sign-in below, so a bare command with --json just reports and
    // does not block waiting for approval.
    if (asJSON) {
      nlohmann::ordered_json j = {{"configured", s->Configured}, {"signed_in", s->SignedIn}, {"login", s->Login},
                                  {"scopes", s->Scopes},         {"since", s->Since},        {"message", s->Message}};
      return writeJSON(out, j);
    }
    // Only the bare command goes on to sign in; an explicit "status" just reports.
    if (sub.empty() && s->Configured && !s->SignedIn) return cmdSignIn(c, ctx, out);
    std::string text = shown(s->line()) + "\n";
    if (s->SignedIn)
      text +=
          "  /github switch    sign in as another GitHub account\n"
          "  /github logout    sign out (every session loses GitHub access)\n";
    else if (s->Configured) text += "  /github login     sign in\n";
    return out.write(text);
  }
  return base::errorf("github: status, login, logout or switch, not {}", base::quote(sub));
}

// Builds one terminal OSC sequence of ";key=value" fields. In values, semicolons and control
// characters become spaces, so a value can neither add a field nor end the sequence early: msg
// "a;b" goes out as ";msg=a b". Keys are written as given, so they must be plain names.
std::string githubOSC(const std::vector<std::pair<std::string, std::string>>& kv) {
  std::string out = "\x1b]7713";
  for (const auto& [k, v] : kv) {
    out += ";" + k + "=";
    for (char ch : v) {
      // Where char is signed, UTF-8 bytes from 128 up would be negative, pass the "below 32" test
      // and be blanked.
      auto u = static_cast<unsigned char>(ch);
      out += (ch == ';' || u < 32 || u == 127) ? ' ' : ch;
    }
  }
  return out + "\x1b\\";
}

// Each request gets one reply, except that signin and switch send the code first and then "done"
// or an error. Those two hold the caller until the flow ends.
void githubTUI(client& c, const base::Context& ctx, const std::string& request,
               const std::function<void(std::string)>& reply, const narrationFn& narration) {
  auto err = [&](const std::string& msg) { reply(githubOSC({{"ev", "err"}, {"msg", msg}})); };
  std::string req(base::trimSpace(request));
  auto words = base::fields(request);
  // Narration is matched by its first word, while the requests below must equal the whole trimmed
  // text, so "status x" is unknown.
  if (!words.empty() && words[0] == "narration") {
    std::string value = words.size() > 1 ? words[1] : "";
    if (value == "min") value = "minimal";
    // A bare "narration" passes this check and hands the callback an empty value. The reply
    // carries the value the callback returned, not the one requested.
    if (words.size() > 1 && value != "full" && value != "minimal") return err("narration: full or minimal");
    if (!narration) return err("narration is not available here");
    auto r = narration(value);
    if (!r) return err(r.error().text());
    return reply(githubOSC({{"ev", "narration"}, {"value", r->first}, {"msg", r->second}}));
  }
  if (req == "status") {
    auto s = getStatus(c, ctx);
    if (!s) return err(s.error().text());
    return reply(githubOSC({{"ev", "status"},
                            {"configured", s->Configured ? "1" : "0"},
                            {"signed", s->SignedIn ? "1" : "0"},
                            {"login", s->Login},
                            {"scopes", s->Scopes},
                            {"msg", s->Message}}));
  }
  if (req == "signin" || req == "switch") {
    auto s = signIn(c, ctx, [&](const githubStart& st) {
      // A failed opening is ignored because the reply carries the address as well.
      if (c.openBrowser) (void)c.openBrowser(st.VerificationURI);
      reply(githubOSC({{"ev", "code"}, {"code", st.UserCode}, {"url", st.VerificationURI}}));
    });
    if (!s) return err(s.error().text());
    return reply(githubOSC({{"ev", "done"}, {"signed", "1"}, {"login", s->Login}, {"scopes", s->Scopes}}));
  }
  // Output of the box must not sign every session of the account out of GitHub.
  if (req == "signout") return err("sign out with vxm github logout on this computer");
  err(fmt::format("unknown request {}", base::quote(request)));
}

}  // namespace vxm
