// The chat's box files as the host tools see them: one file put or got, and the state of one
// box path, each a request on the chat's own link under the chat's lock.
#include <charconv>

#include "base/text.h"
#include "box/box.h"
#include "hosttools/hosttools.h"

namespace vxm {

namespace {

// A number field of a listing; 0 when it does not read.
int64_t listNumber(const std::string& s) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  return ec == std::errc() && end == s.data() + s.size() ? n : 0;
}

// Called with the chat's lock held: a link marked broken is redialled first.
base::Error worldReady(chatConn& cc) { return cc.broken ? cc.reconnectSeeing(nullptr) : base::Error(); }

base::Result<frame> worldRequest(chatConn& cc, const std::string& verb, std::string_view payload,
                                 const std::vector<std::string>& kv) {
  auto ok = cc.r->request(verb, payload, nullptr, kv);
  // The next turn or box request must redial rather than write into a dead link.
  if (!ok && base::as<connError>(ok.error())) cc.broken = true;
  return ok;
}

}  // namespace

base::Result<std::string> chatConn::worldFile(bool put, const std::string& path, std::string_view data) {
  std::lock_guard lk(mu);
  if (base::Error e = worldReady(*this)) return std::unexpected(e);
  if (put) {
    auto ok = worldRequest(*this, "FILE_PUT", data, {"id", id, "path", path, "replace", "1"});
    if (!ok) return std::unexpected(ok.error());
    return std::string();
  }
  auto ok = worldRequest(*this, "FILE_GET", {}, {"id", id, "path", path});
  if (!ok) return std::unexpected(ok.error());
  return std::move(ok->payload);
}

base::Result<hostStat> chatConn::worldStat(const std::string& path) {
  std::lock_guard lk(mu);
  if (base::Error e = worldReady(*this)) return std::unexpected(e);
  auto ok = worldRequest(*this, "FILE_LIST", {}, {"id", id, "path", path, "depth", "0"});
  if (!ok) {
    const vxmdErr* ve = base::as<vxmdErr>(ok.error());
    if (ve && base::hasPrefix(ve->code, "world")) return hostStat{.known = true, .ok = false};
    return std::unexpected(ok.error());
  }
  if (ok->keys["stale"] == "1") return std::unexpected(base::newError("stale"));
  std::string_view first = ok->payload;
  first = base::trimSpace(first.substr(0, first.find('\n')));
  std::vector<std::string> f = base::fields(first);
  if (f.size() < 3) return hostStat{.known = true, .ok = false};
  return hostStat{.known = true, .ok = true, .dir = f[0] == "d", .size = listNumber(f[1]), .mtime = listNumber(f[2])};
}

}  // namespace vxm
