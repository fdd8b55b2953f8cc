// `vxm desk reload`: finds the running desktop app by its socket in the runtime folder and asks
// it to hand its window and tabs over, live, to a new build.
#include <algorithm>
#include <optional>
#include <thread>
#include <chrono>
#include <cmath>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/rounding.h"
#include "base/text.h"
#include "core/client.h"
#include "panes/panes.h"
#include "plat/fs.h"
#include "plat/net.h"
#include "wire.h"

namespace vxm {

namespace fs = std::filesystem;

// An empty variable counts the same as an unset one, so clearing it falls back to the socket
// folder.
std::string deskRuntimeDir() {
  std::string env = plat::getEnv("VEXMOOR_TERM_RUNTIME_DIR");
  return env.empty() ? plat::termSocketFolder() : env;
}

// Sends one line and collects bytes until a NUL, a close, an error, the size cap or the time
// limit. An error comes back only when no byte of an answer arrived.
base::Result<std::string> deskAsk(const std::string& path, const std::string& line, std::chrono::milliseconds limit) {
  auto fd = plat::unixConnect(path, 2000);
  if (!fd) return std::unexpected(base::newError(fmt::format("dial {}: {}", path, fd.error().text())));
  // The clock starts once the connection stands, so the time spent dialling is not taken from
  // `limit`.
  auto end = std::chrono::steady_clock::now() + limit;
  (void)plat::setNonBlocking(fd->get(), true);
  if (base::Error err = paneWriteLine(fd->get(), line + "\n")) return std::unexpected(err);
  std::string got;
  base::Error why;
  for (;;) {
    // The rest is worked out anew on each pass, so an app that sends its answer in small pieces
    // cannot stretch the limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      why = base::newError("no answer in time");
      break;
    }
    auto w = plat::waitIO(fd->get(), false, -1, static_cast<int>(left.count()));
    if (!w || *w != plat::Wake::ready) {
      why = base::newError("no answer in time");
      break;
    }
    char buf[4096];
    auto n = plat::recvSome(fd->get(), buf, sizeof buf);
    if (n.err) {
      // A wake without data is no failure: the loop goes back to waiting with whatever time is
      // left.
      if (n.err.is(plat::errWouldBlock)) continue;
      why = base::newError(n.err.text());
      break;
    }
    if (n.n == 0) {
      why = base::newError("the app closed the connection without an answer");
      break;
    }
    std::string_view part(buf, static_cast<size_t>(n.n));
    // The NUL ends the answer and is not part of it. Bytes behind it in the same read are dropped,
    // so an answer closed by two NULs reads the same as one closed by a single NUL.
    if (size_t nul = part.find('\0'); nul != std::string_view::npos) {
      got.append(part.substr(0, nul));
      break;
    }
    got.append(part);
    // The cap is 16 MiB, tested after the append, so `got` can pass it by up to one 4096-byte
    // read.
    if (got.size() > (16u << 20)) break;
  }
  if (got.empty()) return std::unexpected(why ? why : base::newError("empty answer"));
  return got;
}

// Lists the sockets first, then probes them. A folder that is absent or cannot be read sets `ec`
// and gives an empty list instead of an exception.
std::vector<deskApp> deskApps() {
  std::vector<std::string> socks;
  std::error_code ec;
  std::string dir = deskRuntimeDir();
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    // A bare ".sock" has nothing before the suffix and is skipped by the length test.
    if (name.size() <= 5 || !name.ends_with(".sock")) continue;
    std::string num = name.substr(0, name.size() - 5);
    // Only names made of digits are dialled: "10.sock" is, "web-pane.sock" never gets a
    // connection.
    if (num.size() > 18 || !std::all_of(num.begin(), num.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    socks.push_back(it->path().string());
  }
  // The terminal windows' sockets share the folder and never answer "info": asked one after
  // another, each would cost its whole limit. All are asked at once, a bounded number at a time.
  constexpr size_t kAtOnce = 32;
  // Sized before the threads start and never resized while they run. Each asker writes just its
  // own slot, so no lock is needed.
  std::vector<std::optional<deskApp>> found(socks.size());
  for (size_t from = 0; from < socks.size(); from += kAtOnce) {
    // The jthreads join when this vector goes out of scope, so one batch ends before the next
    // begins: 70 sockets go as 32, 32 and 6. The join also keeps the captured references valid.
    std::vector<std::jthread> askers;
    for (size_t i = from; i < std::min(socks.size(), from + kAtOnce); i++)
      askers.emplace_back([&, i] {
        auto ans = deskAsk(socks[i], "info", std::chrono::seconds(2));
        if (!ans) return;
        auto j = base::jsonParse(*ans);
        if (!j || !j->is_object()) return;
        auto app = j->find("app");
        // The name must match exactly; an app answering "desk2" is left out.
        if (app == j->end() || !app->is_string() || app->get<std::string>() != "desk") return;
        deskApp a;
        if (auto p = j->find("pid"); p != j->end() && p->is_number_integer()) a.Pid = p->get<int64_t>();
        if (auto e = j->find("exe"); e != j->end() && e->is_string()) a.Exe = e->get<std::string>();
        a.App = "desk";
        a.Sock = socks[i];
        found[i] = std::move(a);
      });
  }
  // Slots that stayed empty drop out here. The rest keep the order of the directory listing, which
  // is not sorted.
  std::vector<deskApp> apps;
  for (auto& f : found)
    if (f) apps.push_back(std::move(*f));
  return apps;
}

namespace {

// Takes plain digits only, no sign or spaces. Eighteen digits stay below the int64_t maximum of
// about 9.2e18, so the sum cannot overflow. `out` is written only on success.
bool wholeNumber(const std::string& s, int64_t& out) {
  if (s.empty() || s.size() > 18) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

}  // namespace

// Arguments and the app path are checked before any socket is dialled, so a mistake there ends the
// command without reaching a running app.
base::Error deskReloadCmd(client& c, const std::vector<std::string>& args) {
  std::string app;
  std::optional<int64_t> pid;
  bool asJSON = false;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a == "--app" || a == "--pid") {
      // A last `--app` or `--pid` with no value behind it is passed over, as if it had not been
      // given.
      if (i + 1 >= args.size()) continue;
      std::string v = args[++i];
      if (a == "--app") {
        app = v;
      } else {
        int64_t n = 0;
        pid = wholeNumber(v, n) ? std::optional<int64_t>(n) : std::nullopt;
      }
    } else if (a == "--json") {
      asJSON = true;
    } else {
      return base::newError("vxm desk reload: unknown argument " + base::quote(a));
    }
  }
  if (!app.empty()) {
    std::error_code ec;
    // The path is read by another process, whose working directory may differ, so it is made
    // absolute before it is sent.
    fs::path abs = fs::absolute(app, ec);
    if (!ec) app = abs.string();
    auto st = fs::status(app, ec);
    if (ec || !fs::exists(st))
      return base::newError(
          fmt::format("vxm desk reload: {}: {}", app, ec ? ec.message() : "no such file or directory"));
  }
  auto apps = deskApps();
  // Points into `apps`, which must stay unchanged until the last use of `chosen`.
  const deskApp* chosen = nullptr;
  if (!pid) {
    if (apps.size() > 1) {
      std::string ids;
      // The pids are listed so that the user can pick one for `--pid`.
      for (auto& a : apps) ids += (ids.empty() ? "" : ", ") + std::to_string(a.Pid);
      return base::newError("vxm desk reload: more than one Vexmoor Desktop is running (" + ids + "): pass --pid");
    }
    if (!apps.empty()) chosen = &apps[0];
  } else {
    for (auto& a : apps)
      if (a.Pid == *pid) chosen = &a;
  }
  std::string dir = deskRuntimeDir();
  if (!chosen) {
    if (pid)
      return base::newError(fmt::format("vxm desk reload: no running Vexmoor Desktop with pid {} in {}", *pid, dir));
    return base::newError("vxm desk reload: no running Vexmoor Desktop found in " + dir);
  }
  // `app` is sent even when it is empty, so the request has the same two keys with or without
  // `--app`.
  nlohmann::ordered_json req;
  req["app"] = app;
  req["op"] = "reload";
  // The reload gets 120 seconds where the "info" probe gets 2, as the answer comes only after the
  // app has dealt with the request.
  auto ans = deskAsk(chosen->Sock, "browser " + base::jsonEncode(req), std::chrono::seconds(120));
  if (!ans) return base::newError("vxm desk reload: " + ans.error().text());
  auto outcome = deskReloadAnswer(*ans, chosen->Pid, asJSON);
  // Written before the error is returned: with `--json` a refused reload still prints the app's
  // raw answer.
  if (!outcome.out.empty()) (void)c.stdout_->write(outcome.out);
  return outcome.err;
}

// Turns the raw answer into output and error without any I/O. Text that is not a JSON object is
// treated as an empty object, so every lookup below falls back to 0, "" or false.
deskReloadOutcome deskReloadAnswer(const std::string& ans, int64_t pid, bool asJSON) {
  deskReloadOutcome o;
  nlohmann::json r = base::jsonParse(ans).value_or(nlohmann::json::object());
  if (!r.is_object()) r = nlohmann::json::object();
  auto num = [&](const nlohmann::json& obj, const char* k) -> double {
    auto it = obj.find(k);
    return it != obj.end() && it->is_number() ? it->get<double>() : 0;
  };
  // Whole numbers of any size an app may write, without overflowing the conversion.
  auto whole = [&](const nlohmann::json& obj, const char* k) -> int64_t {
    // Fractions are cut toward zero. The bounds of 9.2e18 lie just inside the int64_t range, so
    // 1e19 gives INT64_MAX instead of an undefined cast.
    double v = std::trunc(num(obj, k));
    if (!std::isfinite(v)) return 0;
    return v >= 9.2e18 ? INT64_MAX : v <= -9.2e18 ? INT64_MIN : static_cast<int64_t>(v);
  };
  auto text = [&](const char* k) {
    auto it = r.find(k);
    return it != r.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto flag = [&](const char* k) {
    auto it = r.find(k);
    return it != r.end() && it->is_boolean() && it->get<bool>();
  };
  if (asJSON) o.out = ans + "\n";
  if (flag("ok")) {
    if (!asJSON) {
      nlohmann::json ms = r.contains("ms") && r["ms"].is_object() ? r["ms"] : nlohmann::json::object();
      auto rounded = [&](const char* k) {
        // With "ready" at 119.6 this gives 120, and 8.2 for "cut_to_shown" gives 8. A missing time
        // prints as 0.
        double v = base::roundHalfAway(num(ms, k));
        return std::isfinite(v) ? v : 0.0;
      };
      o.out = fmt::format(
          "Vexmoor Desktop reloaded: pid {} -> {}; ready {:.0f} ms, swap {:.0f} ms, {} keys passed across\n",
          whole(r, "old_pid"), whole(r, "new_pid"), rounded("ready"), rounded("cut_to_shown"),
          whole(r, "keys_forwarded"));
    }
    return o;
  }
  std::string err = text("error");
  // "nknown" matches both "Unknown" and "unknown". The last test searches the raw text, so "junk"
  // counts as an old build, while {"ok":false,"old_pid":10} goes on to the branches below.
  if (err.find("nknown") != std::string::npos || err.find("not supported") != std::string::npos ||
      (err.empty() && ans.find("old_pid") == std::string::npos))
    o.err = base::newError(fmt::format(
        "vxm desk reload: the running Vexmoor Desktop (pid {}) is a build without live reload. Quit and reopen it "
        "once; from then on reloads keep every tab (docs/desk-hotswap.md)",
        pid));
  else if (flag("rolled_back"))
    o.err = base::newError(
        "vxm desk reload: the new build failed after the handover and the old one took the window back: " + err);
  else o.err = base::newError("vxm desk reload: " + err + " (nothing changed)");
  return o;
}

}  // namespace vxm
