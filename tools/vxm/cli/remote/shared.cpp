// The grantee's records of the computers shared with it.
#include "remote/shared.h"

#include <chrono>

#include "base/codec.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "core/client.h"
#include "lockfile.h"

namespace vxm {

namespace {

constexpr size_t kSharedFileMax = 4 << 20;

std::string sharedPath(rcLocal& r) { return r.dir + "/shared.json"; }

int64_t nowUnix(rcLocal& r) {
  auto t = r.c.now ? r.c.now() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::vector<rcShared> readAll(rcLocal& r) {
  auto text = base::readFile(sharedPath(r), kSharedFileMax);
  if (!text) return {};
  return readSharedList(*text);
}

}  // namespace

nlohmann::ordered_json rcShared::json() const {
  return {{"grant", Grant},
          {"device", Device},
          {"noise", base::encodeBase64(Noise)},
          {"ssh", base::encodeBase64(SSH)},
          {"name", Name},
          {"scope", Scope},
          {"expires", Expires}};
}

base::Result<rcShared> rcShared::parse(const nlohmann::json& v) {
  if (!v.is_object()) return std::unexpected(base::newError("a shared device is a JSON object"));
  rcShared s;
  auto text = [&](const char* key, std::string& out) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto key = [&](const char* k, std::string& out, bool needed) {
    std::string b64;
    if (!text(k, b64)) return false;
    if (b64.empty()) return !needed;
    auto raw = base::decodeBase64(b64);
    if (!raw || raw->size() != 32) return false;
    out = *raw;
    return true;
  };
  if (!text("grant", s.Grant) || !text("device", s.Device) || !text("name", s.Name) || !text("scope", s.Scope) ||
      !key("noise", s.Noise, true) || !key("ssh", s.SSH, false))
    return std::unexpected(base::newError("a shared device has a field of the wrong type"));
  if (auto it = v.find("expires"); it != v.end()) {
    if (!it->is_number_integer()) return std::unexpected(base::newError("a shared device's end is not a number"));
    s.Expires = it->get<int64_t>();
  }
  if (s.Grant.empty() || s.Device.empty())
    return std::unexpected(base::newError("a shared device needs its share and its device"));
  return s;
}

std::vector<rcShared> readSharedList(std::string_view text) {
  auto v = base::jsonParse(text);
  std::vector<rcShared> out;
  if (!v || !v->is_array()) return out;
  for (const auto& row : *v)
    if (auto s = rcShared::parse(row)) out.push_back(std::move(*s));
  return out;
}

std::vector<rcShared> sharedLive(rcLocal& r) {
  int64_t now = nowUnix(r);
  std::vector<rcShared> out;
  for (auto& s : readAll(r))
    if (s.Expires > now) out.push_back(std::move(s));
  return out;
}

base::Error saveShared(rcLocal& r, const std::vector<rcShared>& list) {
  int64_t now = nowUnix(r);
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& s : list)
    if (s.Expires > now) arr.push_back(s.json());
  return writeAtomic(sharedPath(r), arr.dump(1) + "\n", 0600);
}

base::Error changeShared(rcLocal& r, const std::function<void(std::vector<rcShared>&)>& change) {
  folderLock lock(r.dir + "/shared.lock");
  if (lock.err) return lock.err;
  std::vector<rcShared> list = readAll(r);
  change(list);
  return saveShared(r, list);
}

groupDevice sharedAsDevice(const rcShared& s) {
  groupDevice d;
  d.ID = s.Device;
  // Another person's device names itself.
  d.Name = rcClean(s.Name);
  d.Kind = "shared";
  d.Noise = s.Noise;
  d.SSH = s.SSH;
  d.Grant = s.Grant;
  d.Scope = s.Scope;
  return d;
}

std::optional<groupDevice> sharedDevice(rcLocal& r, const std::string& name) {
  std::vector<rcShared> live = sharedLive(r);
  std::string low = base::lower(name);
  for (auto it = live.rbegin(); it != live.rend(); ++it) {
    if (name == it->Device || name == "id:" + it->Device || low == base::lower(it->Name) || low == deviceSlug(it->Name))
      return sharedAsDevice(*it);
  }
  return std::nullopt;
}

base::Result<groupDevice> resolveDevice(rcLocal& r, const base::Context& ctx, const std::string& arg) {
  if (auto err = r.requireMember()) {
    // A device outside any group still reaches the computers lent to it.
    if (auto shared = sharedDevice(r, arg); shared && !r.loadKeys()) return *shared;
    return std::unexpected(err);
  }
  auto found = r.findDevice(arg);
  if (found) return found;
  if (auto shared = sharedDevice(r, arg)) return *shared;
  // A device added since the last refresh is found once the log is fetched again.
  auto [pctx, cancel] = base::withTimeout(ctx, std::chrono::seconds(10));
  auto pulled = r.pull(pctx);
  cancel();
  if (!pulled) return found;
  return r.findDevice(arg);
}

}  // namespace vxm
