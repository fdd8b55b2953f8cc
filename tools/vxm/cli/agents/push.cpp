// Push notices to the service: which ones go, their body, and the one request that sends them.
#include <filesystem>
#include <map>
#include <mutex>

#include "agents/hook.h"
#include "agents/push.h"
#include "agents/record.h"
#include "base/http.h"
#include "base/json.h"
#include "base/text.h"
#include "core/client.h"
#include "core/service.h"
#include "plat/fs.h"
#include "plat/sysinfo.h"

namespace vxm {

namespace {

using namespace std::chrono_literals;

constexpr size_t kTextMax = 300;
// The least time between two turn notices of one session, in milliseconds like the clock value
// xdPushDue gets.
constexpr int64_t kTurnGapMs = 20000;

std::string trimmed(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) b++;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) e--;
  return std::string(s.substr(b, e - b));
}

}  // namespace

// An "ask" packs three fields into its text, split at the first two tabs: "4\tBash\tls -la" gives
// req 4, tool Bash and text "ls -la". With fewer than two tabs the text stays whole, tool is empty
// and req is 0.
nlohmann::ordered_json xdNoticeBody(const xdNotice& n, int64_t at) {
  std::string text = n.text, tool;
  int64_t req = 0;
  if (n.kind == "ask") {
    size_t t1 = text.find('\t');
    size_t t2 = t1 == std::string::npos ? std::string::npos : text.find('\t', t1 + 1);
    if (t2 != std::string::npos) {
      std::string id = text.substr(0, t1);
      tool = text.substr(t1 + 1, t2 - t1 - 1);
      text = text.substr(t2 + 1);
      int64_t v = 0;
      bool digits = !id.empty() && id.size() < 19;
      for (char ch : id) {
        if (ch < '0' || ch > '9') digits = false;
        else v = v * 10 + (ch - '0');
      }
      // An empty id, or one holding anything but digits, is sent as 0.
      req = digits ? v : 0;
    }
  }
  nlohmann::ordered_json j;
  j["session"] = n.session;
  j["device"] = n.device;
  j["device_name"] = n.deviceName.empty() ? xdHostName() : n.deviceName;
  j["sid"] = n.sid;
  j["title"] = n.title;
  j["kind"] = n.kind;
  // Trimming comes before the cut, so blanks at the front do not use up the limit.
  j["text"] = xdCut(trimmed(text), kTextMax);
  j["tool"] = tool;
  j["req"] = req;
  j["provider"] = n.provider;
  j["project"] = n.folder.empty() ? "" : xdProjectName(n.folder);
  j["at"] = at;
  return j;
}

// A yes for a turn also records its time, so ask once per notice. The switches are tested first,
// and a turn refused there leaves no record.
bool xdPushDue(const xdNotice& n, int64_t nowMs) {
  if (!xdEnabled() || plat::getEnv("VEXMOOR_XD_PUSH") == "0" || xdHookForeign()) return false;
  if (n.kind != "turn") return true;
  static std::mutex mu;
  static std::map<std::string, int64_t> lastTurn;
  std::lock_guard lk(mu);
  auto [it, fresh] = lastTurn.try_emplace(n.device + n.session, nowMs);
  if (fresh) return true;
  // A held turn does not move the recorded time, so steady turns cannot put off the next notice
  // forever.
  if (nowMs - it->second < kTurnGapMs) return false;
  it->second = nowMs;
  return true;
}

void xdPush(client* c, const xdNotice& n) {
  if (!c) return;
  auto now = std::chrono::system_clock::now();
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  if (!xdPushDue(n, ms)) return;
  auto body = xdNoticeBody(n, ms / 1000);
  // One deadline of eight seconds covers both the token and the request.
  auto [ctx, cancel] = base::withTimeout(base::Context::background(), 8s);
  auto token = accessToken(*c, ctx, "");
  if (!token) {
    cancel();
    return;
  }
  base::HttpRequest req;
  req.method = "POST";
  req.url = c->server + "/vxm/v1/xd/notify";
  req.headers = {
      {"Content-Type", "application/json"}, {"Authorization", "Bearer " + *token}, {"User-Agent", userAgent()}};
  req.body = base::jsonEncode(body);
  req.hasBody = true;
  // The request gets what the token left over: after 3 seconds there, about 5 remain. With nothing
  // left it is not sent, and a failed send is dropped without a retry.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*ctx.deadline() - std::chrono::steady_clock::now());
  if (left.count() > 0) (void)base::httpDo(ctx, req, left, 4096);
  cancel();
}

std::string xdProjectName(const std::string& folder) {
  namespace fs = std::filesystem;
  if (folder.empty()) return "";
  fs::path clean = fs::path(folder).lexically_normal();
  // A trailing slash leaves the path without a file name, so "/a/app/" is turned into "/a/app"
  // first.
  if (clean.has_filename() == false && clean.has_parent_path()) clean = clean.parent_path();
  for (fs::path p = clean;;) {
    std::error_code ec;
    // A .git that is a plain file, as in a linked worktree, counts too. The error code keeps an
    // unreadable folder from throwing.
    if (fs::exists(p / ".git", ec)) return p.filename().string();
    fs::path up = p.parent_path();
    // The parent of the root is the root itself, so without this stop the climb would never end.
    if (up == p || p == "/" || p == "." || p.empty()) break;
    p = up;
  }
  return clean.filename().string();
}

std::string xdHostName() {
  std::string h = plat::hostName();
  if (h.size() >= 6 && base::hasSuffix(h, ".local")) h.resize(h.size() - 6);
  return h;
}

}  // namespace vxm
