/*
 * Runs the device-code sign-in and the commands that read or end the resulting login. Sign-in asks
 * the service for a code, gets it approved through the desktop link or the browser, polls for the
 * grant, stores it, and then checks account, git, box and devices. The account read retries once
 * with another token and files the e-mail with the stored login. Writes to the login store go
 * through the folder's login lock, so other processes do not overwrite each other. Both sign-in
 * and logout drop the cached git credential, which belongs to the login being replaced or ended.
 */
#include "core/login.h"

#include <filesystem>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/http.h"
#include "base/json.h"
#include "base/text.h"
#include "core/client.h"
#include "core/commands.h"
#include "core/exitcode.h"
#include "core/links.h"
#include "core/service.h"
#include "plat/sysinfo.h"
#include "plat/fs.h"

namespace vxm {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLoginHelp =
    "vxm login [--no-browser] [--browser] [--no-remote] [--name NAME]\n"
    "  Signs this terminal in: it prints a code, asks the Vexmoor app on this computer to approve it\n"
    "  (or your phone, when this terminal was signed in before), else opens the approval page, and\n"
    "  finishes once your box is ready. Your current login stays until the new one is stored.\n"
    "  --browser      skip the app and the phone; approve in the browser\n"
    "  --no-browser   print the address instead of opening it (also --no-open, BROWSER=none, VXM_NO_BROWSER=1)\n"
    "  --no-remote    do not join this device to your account's devices\n"
    "                 (on an account with other devices, joining waits for an Approve there: login does not wait for "
    "it;\n"
    "                 it asks in the background and returns. vxm remote status shows the wait; vxm xd join asks "
    "again.\n"
    "                 --wait SECS waits for it in front instead)\n"
    "  --device       for a server, CI or a container: print the code and the address and wait; no app, no phone, no\n"
    "                 browser, and this device does not join your devices (--browser --no-browser --no-remote)\n"
    "  --json         with --device: the first stdout line is "
    "{\"v\":1,\"user_code\",\"verification_url\",\"expires_in\"}, the last\n"
    "                 {\"v\":1,\"signed_in\":true,...}; everything else goes to stderr\n";

// Words after a bare "--" do not count as options.
bool has(const std::vector<std::string>& args, std::string_view w) {
  for (const auto& a : args) {
    if (a == "--") return false;
    if (a == w) return true;
  }
  return false;
}

std::string hostName() { return plat::hostName(); }

std::string xdHostName() {
  std::string h = hostName();
  if (base::hasSuffix(h, ".local")) h.resize(h.size() - 6);
  return h;
}

// Worth another try: a reply of the service's own trouble (5xx) or no reply at all.
bool worthRetry(const base::Error& err) {
  if (const apiError* api = base::as<apiError>(err)) return api->Status >= 500;
  return base::as<base::HttpTransportError>(err) != nullptr;
}

std::string gitCredPath(const client& c) { return configDirOf(c.settings) + "/git-credential.json"; }

void removeGitCred(const client& c) {
  std::error_code ec;
  fs::remove(gitCredPath(c), ec);
}

std::string lockDir(const client& c) { return configDirOf(c.settings); }

// A missing or mistyped field reads as the empty string here and as 0 in jsonInt, so callers
// cannot tell it from a real empty value.
std::string jsonText(const nlohmann::json& v, const char* k) {
  auto it = v.find(k);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}
int64_t jsonInt(const nlohmann::json& v, const char* k) {
  auto it = v.find(k);
  return it != v.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

// Puts the client's streams back on every way out of the sign-in.
struct streamsBack {
  client& c;
  std::shared_ptr<base::Writer> out, json;
  ~streamsBack() {
    c.stdout_ = out;
    c.loginJSON = json;
  }
};

}  // namespace

base::Error login(client& c, const base::Context& ctx, const std::vector<std::string>& argsIn) {
  std::vector<std::string> args = argsIn;
  if (has(args, "-h") || has(args, "--help") || has(args, "help")) return c.stdout_->write(kLoginHelp);

  static const std::set<std::string> options = {"--browser", "--no-browser", "--no-open", "--no-remote", "--no-wait",
                                                "--wait",    "--auto",       "--name",    "--device",    "--json"};
  // Checked before anything is sent, so a mistyped option costs no login code. Words without a
  // leading dash pass unreported.
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    // These two take a value; stepping over it keeps a value that starts with a dash from being
    // refused as an unknown option.
    if (a == "--wait" || a == "--name") {
      i++;
      continue;
    }
    if (!a.empty() && a[0] == '-' && !options.count(a))
      return base::errorf("vxm login: unknown option {} (vxm login --help)", a);
  }
  bool device = has(args, "--device");
  // The device mode is spelled out as the three options it stands for, so the later checks, and
  // the loginJoin link that gets these arguments, need not know about it.
  if (device) {
    args.push_back("--browser");
    args.push_back("--no-browser");
    args.push_back("--no-remote");
  }
  // Must be built before the swap below; built after it, it would put back the swapped streams.
  streamsBack restore{c, c.stdout_, c.loginJSON};
  // The JSON lines keep the real stdout while everything written to stdout_ from here on goes to
  // stderr, so a script can parse stdout. Without --device, --json changes nothing here.
  if (device && has(args, "--json")) {
    c.loginJSON = c.stdout_;
    c.stdout_ = c.stderr_;
  }
  base::Writer& out = *c.stdout_;
  bool noBrowser = has(args, "--no-browser") || has(args, "--no-open");

  // No answer about the state does not stop the sign-in. A state outside the three known ones
  // counts as down and ends it; "updating" and "restarting" only print a notice.
  if (auto st = service(c, ctx)) {
    bool known = st->State == "ok" || st->State == "updating" || st->State == "restarting";
    if (!known || st->State == "down") return errServiceDown(*st);
    if (st->State != "ok")
      (void)c.stderr_->write(fmt::format("vxm: {} Signing in; the box check at the end waits for it.\n", st->line()));
  }

  if (links().desk) links().desk->markLent(c, false);
  // Read before the new login is saved, because both are filed under the same server address and
  // the old tokens are needed later to revoke it.
  auto current = c.store ? c.store->load(c.server) : base::Result<credentials>(std::unexpected(errNotSignedIn));
  bool hadLogin = current.has_value();
  credentials previous = hadLogin ? *current : credentials{};

  nlohmann::json empty = nlohmann::json::object(), startReply;
  if (base::Error e = call(c, ctx, "POST", "/api/device/start", "", &empty, &startReply))
    return base::errorf("could not start login: {}", e);
  deviceStart start;
  start.DeviceCode = jsonText(startReply, "device_code");
  start.UserCode = jsonText(startReply, "user_code");
  start.VerificationURL = jsonText(startReply, "verification_url");
  start.ExpiresIn = jsonInt(startReply, "expires_in");
  start.Interval = jsonInt(startReply, "interval");

  if (c.loginJSON) {
    nlohmann::json first = {{"v", 1},
                            {"user_code", start.UserCode},
                            {"verification_url", start.VerificationURL},
                            {"expires_in", start.ExpiresIn}};
    (void)writeJSON(*c.loginJSON, first);
  }
  (void)out.write(fmt::format("Your code: {}\n\n", start.UserCode));
  std::string label = hostName();

  // The approval page is opened (or its address printed) once, by whichever task gets there first.
  auto once = std::make_shared<std::once_flag>();
  // The opener holds copies and shared pointers, not references to locals, so a link that runs it
  // on another thread does not depend on this call's stack. It also keeps writing to the stream
  // chosen here after the client's streams are put back.
  auto outRef = c.stdout_;
  auto opener = [once, browser = c.openBrowser, outRef, url = start.VerificationURL, noBrowser] {
    std::call_once(*once, [&] {
      // True only when opening is allowed, an opener function is set and it returned no error; in
      // every other case the address is printed, so the person always has a way to approve.
      bool opened = !noBrowser && browser && !browser(url);
      if (opened)
        (void)outRef->write(fmt::format(
            "Opened {}\nCheck the code there and approve. (No browser? Open that address anywhere.)\n\n", url));
      else
        (void)outRef->write(
            fmt::format("Open this address in a browser, sign in and approve the code:\n  {}\n\n", url));
    });
  };
  bool asked = false;
  if (!has(args, "--browser")) {
    // The link gets the opener too, so it can bring up the approval page itself; the once flag
    // keeps the page from coming up twice.
    asked = links().desk && links().desk->lend(c, ctx, hadLogin, xdHostName(), opener, start, previous);
    if (asked)
      (void)out.write(fmt::format("Or open this address in a browser and approve the code there:\n  {}\n\n",
                                  start.VerificationURL));
  }
  if (!asked) opener();
  (void)out.write("Waiting for approval...\n");

  // Floors for a reply with missing or tiny numbers: an interval of 0 becomes 1 second, so the
  // loop does not spin, and a lifetime of 0 becomes 60 seconds.
  int64_t interval = std::max<int64_t>(start.Interval, 1);
  auto deadline = c.now() + std::chrono::seconds(std::max<int64_t>(start.ExpiresIn, 60));
  grant g;
  for (;;) {
    if (c.now() >= deadline) return base::newError("login code expired; run vxm login again");
    // The sleep comes before the request, so the first poll is one interval after the code was
    // shown. A cancelled context ends the wait here.
    if (base::Error e = c.sleep(ctx, std::chrono::seconds(interval))) return e;
    nlohmann::json body = {{"device_code", start.DeviceCode}, {"label", label}}, reply;
    base::Error err = call(c, ctx, "POST", "/api/device/token", "", &body, &reply);
    if (!err) {
      auto parsed = grantFrom(reply);
      if (!parsed) return base::errorf("login failed: {}", parsed.error());
      g = *parsed;
      break;
    }
    const apiError* api = base::as<apiError>(err);
    if (api && api->Code == "authorization_pending") continue;
    if (api && api->Code == "slow_down") {
      // The slower pace stays for the rest of the loop. From 5 seconds, a reply naming 8 gives
      // max(10, 8) = 10, and one naming 15 gives 15.
      interval = std::max<int64_t>(interval + 5, api->Interval);
      continue;
    }
    if (api && api->Code == "access_denied")
      return base::newError(asked ? "login was not approved" : "login was denied in the browser");
    if (api && (api->Code == "expired_token" || api->Code == "invalid_grant"))
      return base::newError("login code expired; run vxm login again");
    // A plain rate limit also slows the polling for good, by 5 seconds each time: 5, 10, 15.
    if (api && api->Status == 429) {
      interval += 5;
      continue;
    }
    // A request cut short by cancellation is reported as the cancellation, not as a failed login.
    if (ctx.done()) return ctx.err();
    return base::errorf("login failed: {}", err);
  }

  // Stored under the login lock, so a refresh running in another process cannot write the
  // old login back over the new one.
  credentials fresh = credsFrom(c, g.AccessToken, g.RefreshToken, g.ExpiresIn, "");
  // The e-mail is still empty in this record; the whoami call below gets it filed through me and
  // rememberEmail.
  if (base::Error e = withLockIn(lockDir(c), [&] { return c.store->save(fresh); }))
    return base::errorf("signed in, but could not save credentials: {}", e);
  // The old login is revoked only after the new one is stored, so a failed save leaves the old one
  // usable. Equal refresh tokens are skipped, since revoking would end the login just saved. The
  // outcome is ignored: the new login stands either way.
  if (hadLogin && !previous.RefreshToken.empty() && previous.RefreshToken != fresh.RefreshToken) {
    nlohmann::json body = {{"refresh_token", previous.RefreshToken}};
    (void)call(c, ctx, "POST", "/api/cli/logout", previous.AccessToken, &body, nullptr);
  }
  {
    std::error_code ec;
    fs::remove(lendEndedPath(c), ec);
  }
  (void)out.write("Signed in.\n");
  // The cached git credential belongs to the old login; it goes before the account check,
  // which may end the sign-in.
  removeGitCred(c);

  // The login is already stored, so a 5xx, a missing reply or a 429 only prints a note. Other
  // errors end the command, but the new login stays in the store.
  if (base::Error e = whoami(c, ctx, false)) {
    const apiError* api = base::as<apiError>(e);
    if (!(worthRetry(e) || (api && api->Status == 429))) return e;
    (void)out.write(fmt::format("Account: not checked just now ({}); vxm whoami shows it\n", e.text()));
  }
  // Git set-up is optional: its failure is printed and the sign-in goes on, unlike the box check
  // after it, whose error ends the command.
  if (plat::getEnv("VXM_NO_GIT_SETUP") != "1") {
    if (!links().gitSetup) (void)out.write(fmt::format("Git:     not set up ({})\n", notAvailable("git-setup").text()));
    else if (base::Error e = links().gitSetup(c, ctx))
      (void)out.write(fmt::format("Git:     not set up ({}); run: vxm git-setup\n", e.text()));
  }
  if (plat::getEnv("VXM_LOGIN_NO_READY") != "1") {
    // The box gets up to 900 seconds. An error here returns before the devices are joined and
    // before the closing JSON line.
    if (links().boxReady)
      if (base::Error e = links().boxReady(c, ctx, std::chrono::seconds(900))) return e;
  }
  if (!has(args, "--no-remote") && plat::getEnv("VXM_LOGIN_NO_REMOTE") != "1") {
    if (links().loginJoin) links().loginJoin(c, ctx, args);
    else (void)out.write(fmt::format("Devices: not joined ({})\n", notAvailable("remote").text()));
  }
  // Reached only when no earlier step returned an error, so a script can take this line as the
  // sign of a complete sign-in.
  if (c.loginJSON) {
    nlohmann::json last = {{"v", 1}, {"signed_in", true}, {"server", serverForPeople(c)}};
    (void)writeJSON(*c.loginJSON, last);
  }
  return {};
}

std::string lendEndedPath(const client& c) { return configDirOf(c.settings) + "/ended-login.json"; }

base::Result<std::string> me(client& c, const base::Context& ctx, account& out) {
  std::string raw;
  auto tok = accessToken(c, ctx, "");
  base::Error err;
  if (!tok) err = tok.error();
  else err = callText(c, ctx, "GET", "/api/me", *tok, nullptr, &raw);
  const apiError* api = base::as<apiError>(err);
  if (api && api->Status == 401) {
    // Handing over the refused token keeps accessToken from returning the same one again. If
    // getting the first token was itself answered 401, there is none to name and the string is
    // empty.
    auto again = accessToken(c, ctx, tok ? *tok : std::string());
    if (!again) return std::unexpected(again.error());
    raw.clear();
    err = callText(c, ctx, "GET", "/api/me", *again, nullptr, &raw);
  }
  if (err) return std::unexpected(err);
  auto v = base::jsonParse(raw);
  if (!v) return std::unexpected(base::errorf("decode the reply of /api/me: {}", v.error()));
  // A JSON null is accepted and leaves the caller's account as it was; any other non-object is an
  // error. Missing fields become empty or 0.
  if (v->is_object()) {
    out.user = jsonText(*v, "user");
    out.email = jsonText(*v, "email");
    out.plan = jsonText(*v, "plan");
    out.status = jsonText(*v, "status");
    out.box = jsonText(*v, "box");
    out.git_user = jsonText(*v, "git_user");
    out.git_url = jsonText(*v, "git_url");
    if (auto q = v->find("quota"); q != v->end() && q->is_object()) {
      out.box_hours_month = jsonInt(*q, "box_hours_month");
      out.storage_mb = jsonInt(*q, "storage_mb");
    }
  } else if (!v->is_null()) {
    return std::unexpected(base::newError("decode the reply of /api/me: not a JSON object"));
  }
  // A fixed token may belong to another account than the stored login, so its e-mail is not filed
  // there.
  if (!out.email.empty() && c.fixedToken.empty()) rememberEmail(c, out.email);
  return raw;
}

void rememberEmail(client& c, const std::string& email) {
  if (!c.store) return;
  // A first look without the lock, so the usual case, where the e-mail is already known, takes no
  // lock and writes nothing.
  auto login = c.store->load(c.server);
  if (!login || !login->Email.empty()) return;
  (void)withLockIn(lockDir(c), [&]() -> base::Error {
    // Read again under the lock: another process may have refreshed or removed the login since the
    // first look, and saving the earlier copy would bring back its old tokens.
    auto again = c.store->load(c.server);
    if (!again || !again->Email.empty()) return {};
    again->Email = email;
    return c.store->save(*again);
  });
}

base::Error whoami(client& c, const base::Context& ctx, bool asJSON) {
  // A stored login or a fixed token is enough to go on; with neither, the command ends with exit
  // code 3 without asking the service.
  bool stored = c.store && c.store->load(c.server).has_value();
  if (!stored && c.fixedToken.empty()) {
    base::Error err = coded(3, base::newError("not signed in; run: vxm login"));
    if (!asJSON) return err;
    nlohmann::json obj = jsonErrorObj(err);
    obj["signed_in"] = false;
    obj["server"] = serverForPeople(c);
    (void)writeJSON(*c.stdout_, obj);
    // The error object is already on stdout, so the error is returned wrapped: the command still
    // fails and the cause stays attached.
    return base::makeError<jsonSaid>(err);
  }
  account a;
  auto raw = me(c, ctx, a);
  if (!raw) {
    if (!asJSON) return raw.error();
    writeJSONError(*c.stdout_, raw.error());
    return base::makeError<jsonSaid>(raw.error());
  }
  if (asJSON) {
    // Starts from the service's own reply, so fields this program does not know are passed on. The
    // three set afterwards replace any of the same name.
    nlohmann::json obj = nlohmann::json::object();
    if (auto v = base::jsonParse(*raw); v && v->is_object()) obj = std::move(*v);
    obj["v"] = 1;
    obj["signed_in"] = true;
    obj["server"] = serverForPeople(c);
    return writeJSON(*c.stdout_, obj);
  }
  // The push hint would send people to vxm git-setup, which this build does not carry yet.
  std::string git = !a.git_user.empty() ? a.git_url + "/" + a.git_user
                                        : a.git_url + " (your git account is being made; try again in a minute)";
  std::string text;
  text += "Account: " + (a.email.empty() ? std::string("-") : a.email) + "\n";
  text += "Plan:    " + a.plan + "\n";
  text += "Status:  " + a.status + "\n";
  text += "Box:     " + (a.box.empty() ? std::string("made on your first vxm") : a.box) + "\n";
  text += "Git:     " + git + "\n";
  text += "Server:  " + serverForPeople(c) + "\n";
  text += "Stored:  " + (c.store ? c.store->name() : std::string()) + "\n";
  return c.stdout_->write(text);
}

// Revokes at the service first and removes the local copy second. If the revocation fails, the
// credentials stay, because a later try needs the refresh token. Having no login counts as
// success.
base::Error logout(client& c, const base::Context& ctx) {
  auto login = c.store ? c.store->load(c.server) : base::Result<credentials>(std::unexpected(errNotSignedIn));
  if (!login) return c.stdout_->write("Not signed in.\n");
  nlohmann::json body = {{"refresh_token", login->RefreshToken}};
  base::Error err = call(c, ctx, "POST", "/api/cli/logout", login->AccessToken, &body, nullptr);
  const apiError* api = base::as<apiError>(err);
  if (api && api->Status == 401) {
    // The stored access token had expired: revoke once more with a fresh one. A refresh the
    // service refuses means the login had ended anyway.
    auto tok = accessToken(c, ctx, login->AccessToken);
    if (tok) {
      // Getting a fresh access token may have replaced the stored refresh token, so the login is
      // read again; the earlier copy serves when that read fails.
      auto now = c.store->load(c.server);
      nlohmann::json again = {{"refresh_token", now ? now->RefreshToken : login->RefreshToken}};
      err = call(c, ctx, "POST", "/api/cli/logout", *tok, &again, nullptr);
      api = base::as<apiError>(err);
    } else if (exitCodeOf(tok.error()).first == 3) {
      // Exit code 3 means there is no login left to revoke; clearing the error lets the local
      // removal below go ahead.
      err = {};
    } else {
      err = tok.error();
      // The pointer referred to the error just replaced. Clearing it also makes the check below
      // treat this failure as a real one.
      api = nullptr;
    }
  }
  // A 401 that remains after the second try means the service no longer accepts this login, so the
  // local copy is removed as well.
  if (err && !(api && api->Status == 401))
    return base::errorf("could not revoke the login on {} ({}); credentials kept, try again", serverForPeople(c),
                        err.text());
  if (base::Error e = withLockIn(lockDir(c), [&] { return c.store->remove(c.server); })) return e;
  removeGitCred(c);
  return c.stdout_->write("Signed out.\n");
}

}  // namespace vxm
