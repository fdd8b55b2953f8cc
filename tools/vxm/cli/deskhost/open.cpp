// Where pages open: the owner rule, its record, its log and the serving of one request.
#include "deskhost/open.h"

#include <filesystem>
#include <set>
#include <mutex>

#include "base/files.h"
#include "base/http.h"
#include "base/json.h"
#include "base/text.h"
#include "deskhost/noask.h"
#include "plat/fs.h"
#include "plat/nofollow.h"

namespace vxm {

namespace {

constexpr size_t kURLMax = 2000;
constexpr size_t kOwnerMax = 200;
constexpr uint64_t kLogMax = 524288;
// The desktop app's own bundle identifiers begin so: a command naming the app itself asks for
// no browser at all.
constexpr std::string_view kAppBundle = "com.vexmoor";
constexpr const char* kNoBrowser = "; Vexmoor has no browser of its own on this computer yet";

bool validAccount(std::string_view a) {
  return !a.empty() && a.size() <= kOwnerMax &&
         a.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : " ") + s;
  return out;
}

}  // namespace

std::string deskOpenURL(std::string_view text) {
  text = base::trimSpace(text);
  if (text.empty() || text.size() > kURLMax) return "";
  if (text.find_first_of(std::string_view(" \t\r\n\"'<>\\`\0", 11)) != std::string_view::npos) return "";
  auto u = base::urlRead(text);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty()) return "";
  if (!u->user.empty() || !u->password.empty()) return "";
  // The host comes right after "//": the library would take a host from "https:///x" too.
  std::string_view rest = text.substr(text.find(':') + 1);
  if (!rest.starts_with("//") || rest.size() < 3 || rest[2] == '/') return "";
  // A bare "@" before the host is a user part too, even an empty one.
  rest.remove_prefix(2);
  if (rest.substr(0, rest.find_first_of("/?#")).find('@') != std::string_view::npos) return "";
  return u->whole;
}

std::string deskOpenWhere(std::string_view app) {
  app = base::trimSpace(app);
  if (app.empty()) return "";
  size_t cut = app.find_last_of("/\\");
  std::string_view last = cut == std::string_view::npos ? app : app.substr(cut + 1);
  last = base::trimSpace(last);
  if (last.ends_with(".app")) last.remove_suffix(4);
  std::string n = base::lower(last);
  if (n.empty()) return "";
  if (n == "vexmoor" || n.starts_with(kAppBundle)) return "";
  for (const char* k : {"chrome", "safari", "firefox", "edge", "brave"})
    if (n.find(k) != std::string::npos) return k;
  if (n == "arc" || n.find("thebrowser") != std::string::npos) return "arc";
  return "default";
}

std::string deskOpenName(std::string_view key) {
  if (key == "chrome") return "Google Chrome";
  if (key == "safari") return "Safari";
  if (key == "firefox") return "Firefox";
  if (key == "edge") return "Microsoft Edge";
  if (key == "brave") return "Brave";
  if (key == "arc") return "Arc";
  return "the default browser";
}

openArgs deskOpenArgs(const std::vector<std::string>& args) {
  static const std::set<std::string_view> ignored = {"-F",    "-n",    "-g",     "-j",      "-u",
                                                     "--new", "--url", "--hide", "--fresh", "--background"};
  openArgs out;
  std::optional<std::string> app;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (ignored.count(a)) continue;
    if (a == "-a" || a == "-b") {
      if (i + 1 >= args.size()) return openArgs{};
      app = args[++i];
      continue;
    }
    if (a.starts_with("-")) return openArgs{};
    std::string u = deskOpenURL(a);
    if (u.empty()) return openArgs{};
    out.addresses.push_back(std::move(u));
  }
  if (out.addresses.empty() || out.addresses.size() > kOpenMaxPages) return openArgs{};
  out.where = app ? deskOpenWhere(*app) : "";
  out.ok = true;
  return out;
}

openDecision deskOpenDecide(const std::string& kind, const std::string&, const std::string& account,
                            const std::string& owner, const std::string& where) {
  openDecision d;
  d.asked = where.empty() ? "pane" : "outside";
  const bool own = kind == "own" && !owner.empty() && !account.empty() && base::equalFold(account, owner);
  if (own) {
    d.target = "outside";
    d.ok = true;
    d.where = where.empty() ? "default" : where;
    d.reason = where.empty() ? "device owner (no Vexmoor browser here)" : "device owner";
    return d;
  }
  d.target = "none";
  if (kind == "lent") d.reason = "this session runs on a sign-in the desktop app lent to a command line";
  else if (kind == "remote") d.reason = "this session is driven by remote control";
  else if (kind == "shared") d.reason = "this is a shared session";
  else if (!owner.empty()) d.reason = "this session belongs to another account, not this computer's owner";
  else d.reason = "no device owner is on record on this computer";
  d.reason += kNoBrowser;
  return d;
}

std::string deskOpenCut(std::string_view text, size_t n) {
  if (n == 0) return "";
  size_t count = 0, at = 0, keepEnd = 0;
  while (at < text.size()) {
    if (count == n - 1) keepEnd = at;
    auto [r, len] = base::decodeRune(text.substr(at));
    (void)r;
    at += len;
    if (++count > n) return std::string(text.substr(0, keepEnd)) + "\u2026";
  }
  return std::string(text);
}

std::string deskOwnerFile(const std::string& stateDir) {
  std::string path = plat::getEnv("VEXMOOR_DESK_OWNER_FILE");
  return path.empty() ? stateDir + "/device-owner" : path;
}

void deskNoteAccount(const std::string& stateDir, std::string_view account) {
  account = base::trimSpace(account);
  if (!validAccount(account) || !deskDeviceOwner(stateDir).empty()) return;
  const std::string path = deskOwnerFile(stateDir);
  if (base::makeDirs(std::filesystem::path(path).parent_path().string(), 0700)) return;
  // Made exclusively: a second desk host racing this one, or a file put there by hand, wins.
  auto fd = plat::openFd(path, plat::oflags::write | plat::oflags::create | plat::oflags::exclusive, 0600);
  if (!fd) return;
  (void)plat::writeAll(fd->get(), std::string(account) + "\n");
}

std::string deskOpenLogFile(const std::string& stateDir) { return stateDir + "/open-log.jsonl"; }

nlohmann::ordered_json deskOpenLogRow(const openOrigin& origin, const std::string& owner, const std::string& address,
                                      const openDecision& d, std::time_t at) {
  std::string kind = origin.kind;
  const bool owners = !owner.empty() && !origin.account.empty() && base::equalFold(origin.account, owner);
  if (kind == "own" && !owners) kind = "other-account";
  std::string scheme, host;
  if (auto u = base::urlRead(address)) {
    scheme = u->scheme;
    host = u->host;
  }
  nlohmann::ordered_json row;
  row["ts"] = base::rfc3339UTC(at);
  row["session"] = deskOpenCut(origin.session, 80);
  row["account"] = deskOpenCut(origin.account, 200);
  row["origin"] = kind;
  row["asked"] = d.asked;
  row["target"] = d.target;
  row["scheme"] = scheme;
  row["host"] = host;
  row["result"] = d.ok ? "allowed" : "refused";
  row["reason"] = d.reason;
  return row;
}

void deskOpenLog(const std::string& stateDir, const openLogHook& hook, const nlohmann::ordered_json& row) {
  static std::mutex mu;
  const std::string line = base::jsonEncode(row) + "\n";
  {
    std::lock_guard lk(mu);
    if (!base::makeDirs(stateDir, 0700)) {
      const std::string path = deskOpenLogFile(stateDir);
      plat::FileInfo fi;
      if (!plat::statPath(path, false, fi) && fi.size > kLogMax) {
        if (auto body = base::readRegularFile(path)) {
          std::string_view half = std::string_view(*body).substr(body->size() / 2);
          size_t nl = half.find('\n');
          half = nl == std::string_view::npos ? std::string_view() : half.substr(nl + 1);
          (void)base::writeFileAtomic(path, half, 0600);
        }
      }
      // One write of the whole line, so rows of several processes never interleave.
      if (auto fd = plat::openFd(path, plat::oflags::write | plat::oflags::create | plat::oflags::append, 0600))
        (void)plat::writeAll(fd->get(), line);
    }
  }
  if (hook) hook(row);
}

std::string deskOpenDetail(const nlohmann::ordered_json& row) {
  auto s = [&](const char* k) { return row.value(k, std::string()); };
  return deskOpenCut(s("result") + " " + s("asked") + "->" + s("target") + " " + s("origin") + " " + s("scheme") +
                         "://" + s("host") + " sess=" + s("session") + " acct=" + s("account") + " (" + s("reason") +
                         ")",
                     200);
}

nlohmann::ordered_json deskOpenServe(const std::string& stateDir, const openOrigin& origin,
                                     const std::vector<std::string>& addresses, const std::string& where,
                                     const std::string& owner, const openSend& send, const openLogHook& hook) {
  std::vector<std::string> checked;
  for (const auto& a : addresses) {
    std::string u = deskOpenURL(a);
    if (u.empty()) return {{"error", "only http and https addresses open from here: " + deskOpenCut(a, 80)}};
    checked.push_back(std::move(u));
  }
  if (checked.empty()) return {{"error", "nothing to open"}};
  const std::time_t now = std::time(nullptr);
  const openDecision d = deskOpenDecide(origin.kind, origin.session, origin.account, owner, where);
  nlohmann::ordered_json opened = nlohmann::ordered_json::array();
  for (const auto& u : checked) {
    deskOpenLog(stateDir, hook, deskOpenLogRow(origin, owner, u, d, now));
    if (d.target == "none") continue;
    if (send) send({{"t", "h.open"}, {"url", u}, {"where", d.where}});
    opened.push_back(u);
  }
  if (d.target == "none")
    return {{"error", "not opened: " + d.reason +
                          ", so a page from it never opens in another app. The address: " + joined(checked)}};
  return {{"opened", std::move(opened)}, {"in", deskOpenName(d.where)}};
}

std::optional<openSockReq> openSockRead(std::string_view line) {
  auto v = base::jsonParse(line);
  if (!v || !v->is_object()) return std::nullopt;
  openSockReq r;
  auto str = [](const nlohmann::json& o, const char* k) {
    auto it = o.find(k);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (auto o = v->find("origin"); o != v->end() && o->is_object()) {
    r.origin.kind = str(*o, "kind");
    r.origin.session = str(*o, "session");
    r.origin.account = str(*o, "account");
  }
  r.where = str(*v, "where");
  auto urls = v->find("urls");
  if (urls == v->end() || !urls->is_array()) return std::nullopt;
  for (const auto& u : *urls) {
    if (!u.is_string()) return std::nullopt;
    r.urls.push_back(u.get<std::string>());
  }
  return r;
}

}  // namespace vxm
