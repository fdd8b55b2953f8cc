// The command line's side of a lent sign-in: asking the desktop app on this computer over its
// local socket, else the person's phone through the service, to approve a device code.
#include <filesystem>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/chan.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "core/client.h"
#include "core/exitcode.h"
#include "core/service.h"
#include "hx/hx.h"
#include "plat/fd.h"
#include "plat/fs.h"
#include "plat/net.h"

namespace vxm {

namespace fs = std::filesystem;

std::string lentLoginPath(const std::string& configFolder) { return configFolder + "/lent-login"; }

void lendMarkLent(const std::string& configFolder, bool on) {
  std::string path = lentLoginPath(configFolder);
  if (!on) {
    std::error_code ec;
    fs::remove(path, ec);
    return;
  }
  if (plat::makeFolders(configFolder, 0700)) return;
  std::time_t now = std::time(nullptr);
  (void)base::writeFileAtomic(path, base::rfc3339UTC(now) + "\n", 0600);
}

bool lentLogin(const std::string& configFolder) {
  std::error_code ec;
  return fs::exists(lentLoginPath(configFolder), ec);
}

void lendKeepEnded(const client& c, const credentials& login, int64_t at) {
  if (login.RefreshToken.empty()) return;
  if (plat::makeFolders(configDirOf(c.settings), 0700)) return;
  nlohmann::ordered_json j;
  j["server"] = login.Server;
  j["refresh_token"] = login.RefreshToken;
  if (!login.Email.empty()) j["email"] = login.Email;
  j["at"] = at;
  auto sealed = protectData(base::jsonEncode(j));
  if (!sealed) return;  // never written in the clear
  (void)base::writeFileAtomic(lendEndedPath(c), *sealed, 0600);
}

std::optional<lendEnded> lendLoadEnded(const client& c, const std::string& server) {
  auto body = base::readFile(lendEndedPath(c), 1 << 20);
  if (!body) return std::nullopt;
  std::string plain;
  auto open = unprotectData(*body);
  if (open) plain = std::move(*open);
  else if (base::is(open.error(), errNotProtected)) plain = *body;  // an earlier, unprotected record
  else return std::nullopt;
  auto v = base::jsonParse(plain);
  if (!v || !v->is_object()) return std::nullopt;
  lendEnded e;
  auto str = [&](const char* k, std::string& out) {
    if (auto it = v->find(k); it != v->end() && it->is_string()) out = it->get<std::string>();
  };
  str("server", e.Server);
  str("refresh_token", e.RefreshToken);
  str("email", e.Email);
  if (auto it = v->find("at"); it != v->end() && it->is_number_integer()) e.At = it->get<int64_t>();
  if (e.RefreshToken.empty() || (!e.Server.empty() && e.Server != server)) return std::nullopt;
  return e;
}

namespace {

const base::Error errNoApp = base::newError("no Vexmoor desktop app is running here");
const base::Error errConnClosed = base::newError("the connection to the app was closed");

// The agent-session (xd) folder: VEXMOOR_XD_DIR, else the person's own, whatever config folder
// this run uses (the desktop app's sockets are the person's, not an account's).
std::string xdFolder() {
  std::string d = plat::getEnv("VEXMOOR_XD_DIR");
  if (!d.empty()) return d;
  std::string home = plat::homeDir();
  return home.empty() ? std::string() : home + "/.config/vexmoor/xd";
}

// Local sockets live in the xd folder, however long the path (a long one is reached through a
// descriptor of the folder).
std::string lendSockPath() {
  std::string dir = xdFolder();
  if (dir.empty()) return {};
  return dir + "/lend.sock";
}

struct lendReply {
  bool ok = false;
  std::string answer, label, error;
};

struct lendOutcome {
  lendReply reply;
  base::Error err;
};

base::Result<std::shared_ptr<plat::Fd>> lendDial() {
  std::string path = lendSockPath();
  if (path.empty()) return std::unexpected(errNoApp);
  // Another user's socket there is refused like no socket at all.
  plat::Fd fd = plat::unixConnect(path, 2000).value_or(plat::Fd());
  if (!fd.valid()) return std::unexpected(errNoApp);
  return std::make_shared<plat::Fd>(std::move(fd));
}

lendOutcome lendWait(const base::Context& ctx, const std::shared_ptr<plat::Fd>& conn, const std::string& userCode,
                     const std::string& host) {
  std::atomic<bool> closedByWatch{false};
  uint64_t hook = ctx.onDone([&] {
    closedByWatch = true;
    plat::shutdownBoth(conn->get());
  });
  auto done = [&](lendOutcome o) {
    ctx.removeOnDone(hook);
    return o;
  };
  nlohmann::ordered_json req;
  req["op"] = "signin";
  req["user_code"] = userCode;
  if (!host.empty()) req["host"] = host;
  // An app that refuses may answer and close before it reads the request, so the write can
  // fail with its answer already here: the answer is read either way.
  const bool wrote = !plat::writeAll(conn->get(), base::jsonEncode(req) + "\n").err;
  std::string line;
  char buf[4096];
  while (line.find('\n') == std::string::npos && line.size() < (1 << 16)) {
    auto r = plat::readSome(conn->get(), {buf, sizeof buf});
    if (r.err || r.n == 0) {
      if (closedByWatch) return done({{}, ctx.err() ? ctx.err() : errConnClosed});
      if (line.empty()) return done({{}, wrote ? errConnClosed : errNoApp});
      break;
    }
    line.append(buf, static_cast<size_t>(r.n));
  }
  line = line.substr(0, line.find('\n'));
  auto v = base::jsonParse(line);
  if (!v || !v->is_object()) return done({{}, base::newError("the app's answer is not JSON")});
  lendReply rep;
  if (auto it = v->find("ok"); it != v->end() && it->is_boolean()) rep.ok = it->get<bool>();
  auto str = [&](const char* k, std::string& out) {
    if (auto it = v->find(k); it != v->end() && it->is_string()) out = it->get<std::string>();
  };
  str("answer", rep.answer);
  str("label", rep.label);
  str("error", rep.error);
  if (!rep.error.empty() && !rep.ok) return done({rep, base::newError(rep.error)});
  return done({rep, {}});
}

// True means: use the browser instead.
// An approval is marked in the config folder of the client that asked.
bool lendSay(base::Writer& out, const std::string& configFolder, const lendReply& rep, const base::Error& err) {
  if (err) {
    if (base::is(err, base::errCanceled) || base::is(err, base::errDeadline) || base::is(err, errConnClosed))
      return false;
    (void)out.write(fmt::format("The app did not sign it in ({}). Use the browser instead.\n", err.text()));
    return true;
  }
  if (rep.answer == "approved") {
    (void)out.write("Signed in from the Vexmoor app on this computer.\n");
    lendMarkLent(configFolder, true);
    return false;
  }
  if (rep.answer == "later") {
    (void)out.write("Later, said the app. Use the browser instead.\n");
    return true;
  }
  (void)out.write("No answer in the app. Use the browser instead.\n");
  return true;
}

}  // namespace

bool loginAskPhone(client& c, const base::Context& ctx, bool stillSignedIn, const std::string& host,
                   const deviceStart& start, const credentials& stored) {
  std::string proof;
  if (stillSignedIn && !stored.RefreshToken.empty()) {
    proof = stored.RefreshToken;
    std::string as = stored.Email.empty() ? "" : " as " + stored.Email;
    (void)c.stdout_->write(fmt::format(
        "This terminal is still signed in{}. Asking your phone to approve a new sign-in (vxm login --browser skips "
        "the phone).\n",
        as));
  } else if (auto ended = lendLoadEnded(c, c.server)) {
    proof = ended->RefreshToken;
  }
  if (proof.empty()) return false;
  nlohmann::json body = {{"device_code", start.DeviceCode}, {"refresh_token", proof}, {"host", host}};
  nlohmann::json reply;
  base::Error err = call(c, ctx, "POST", "/api/device/ask", "", &body, &reply);
  if (const apiError* api = base::as<apiError>(err); api && !api->Ended.empty()) {
    std::error_code ec;
    fs::remove(lendEndedPath(c), ec);
    (void)c.stdout_->write("That earlier sign-in was signed out, so your phone was not asked.\n");
    return false;
  }
  if (!err && reply.is_object()) {
    auto it = reply.find("asked");
    if (it != reply.end() && it->is_boolean() && it->get<bool>()) {
      (void)c.stdout_->write("Sent an Approve card to your phone. Check the code there and approve.\n");
      return true;
    }
  }
  return false;
}

bool loginLend(client& c, const base::Context& ctx, bool stillSignedIn, const std::string& host,
               std::function<void()> openPage, const deviceStart& start, const credentials& stored) {
  if (plat::getEnv("VXM_LOGIN_NO_LEND") == "1") return false;
  auto conn = lendDial();
  if (!conn) return loginAskPhone(c, ctx, stillSignedIn, host, start, stored);

  // Holds one value, so the asking task never blocks on a caller that stopped listening. The
  // tasks are the client's: they end with the command's Context and are joined before exit.
  auto result = std::make_shared<base::Chan<lendOutcome>>(1);
  if (!c.tasks) c.tasks = std::make_shared<base::TaskGroup>();  // a client made field by field
  auto [askCtx, askCancel] = base::withCancel(ctx);
  base::CancelFunc stopAsking = askCancel;
  bool started =
      c.tasks->go([askCtx, stopAsking, conn = *conn, result, code = start.UserCode, host](const base::Context& group) {
        uint64_t hook = group.onDone(stopAsking);
        result->trySend(lendWait(askCtx, conn, code, host));
        group.removeOnDone(hook);
      });
  if (!started) return loginAskPhone(c, ctx, stillSignedIn, host, start, stored);

  auto first = result->recvFor(std::chrono::milliseconds(700));
  if (first) {
    if (first->err) {
      (void)c.stdout_->write(fmt::format("The Vexmoor app on this computer could not help ({}).\n", first->err.text()));
      return loginAskPhone(c, ctx, stillSignedIn, host, start, stored);
    }
    return !lendSay(*c.stdout_, configDirOf(c.settings), first->reply, {});
  }
  (void)c.stdout_->write("Asked the Vexmoor app on this computer: press Sign it in there.\n");
  // The follow-up outlives this call; it keeps its own references, never the client.
  (void)c.tasks->go([out = c.stdout_, cfg = configDirOf(c.settings), askCtx, result, openPage](const base::Context&) {
    auto [first30, cancel30] = base::withTimeout(askCtx, std::chrono::seconds(30));
    auto v = result->recv(first30);
    cancel30();
    if (v) {
      if (lendSay(*out, cfg, v->reply, v->err)) openPage();
      return;
    }
    if (askCtx.done()) return;
    (void)out->write("No answer in the app yet; opening the browser too.\n");
    openPage();
    if (auto late = result->recv(askCtx)) (void)lendSay(*out, cfg, late->reply, late->err);
  });
  return true;
}

}  // namespace vxm
