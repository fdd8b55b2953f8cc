// The shares of this computer on its connector: the records in "grants.json", who a share
// holder is, what its scope lets it ask, how many streams it may hold, and every way a share
// ends (its time, a member, a sealed message, the service, its maker leaving the group).
#include "connector/grants.h"

#include <cmath>
#include <ctime>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/rounding.h"
#include "base/text.h"
#include "connector/broker.h"
#include "connector/connector.h"
#include "core/client.h"
#include "core/service.h"
#include "hosttools/contain.h"
#include "plat/fs.h"

namespace vxm {

using namespace std::chrono_literals;

namespace {

constexpr size_t kGrantsFileMax = 4 << 20;
// Tested with >= before a stream is added, so four may be open and the fifth is refused.
constexpr int kStreamsPerShare = 4;
// 30 * 86400 = 2592000 seconds. parseGrantLife applies it on the sharing side and addGrant again
// on the device.
constexpr int64_t kLongestShare = 30 * 86400;
const char* const kLifeMessage = "--for takes a time such as 90m, 2h or 3d, at most 30 days";
const char* const kNotAllowed = "this share does not allow that";

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string grantsPath(const rcLocal& r) { return r.dir + "/grants.json"; }

// A Go-style duration: one or more numbers each with a unit (ns, us, ms, s, m, h), an optional
// sign first; none for anything else.
std::optional<double> durationSeconds(std::string_view t) {
  double sign = 1;
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
    sign = t[0] == '-' ? -1 : 1;
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  // The one number accepted without a unit. parseGrantLife still refuses it, since a life must be
  // above zero.
  if (t == "0") return 0.0;
  // Each turn takes one number and its unit and adds them up: "1h30m" gives 3600 + 1800 = 5400.
  // "90" fails because its unit is empty.
  double total = 0;
  while (!t.empty()) {
    size_t i = 0;
    bool digits = false, dot = false;
    // A second dot ends the number, so "1.5.2h" is left with an empty unit and is refused.
    while (i < t.size() && ((t[i] >= '0' && t[i] <= '9') || (t[i] == '.' && !dot))) {
      if (t[i] == '.') dot = true;
      else digits = true;
      i++;
    }
    if (!digits) return std::nullopt;
    // strtod needs a terminated string, which a string_view does not promise, hence the copy.
    double n = std::strtod(std::string(t.substr(0, i)).c_str(), nullptr);
    t.remove_prefix(i);
    size_t u = 0;
    while (u < t.size() && !((t[u] >= '0' && t[u] <= '9') || t[u] == '.')) u++;
    std::string_view unit = t.substr(0, u);
    t.remove_prefix(u);
    double scale;
    if (unit == "h") scale = 3600;
    else if (unit == "m") scale = 60;
    else if (unit == "s") scale = 1;
    else if (unit == "ms") scale = 1e-3;
    else if (unit == "us" || unit == "µs") scale = 1e-6;
    else if (unit == "ns") scale = 1e-9;
    else return std::nullopt;
    total += n * scale;
  }
  return sign * total;
}

// A calendar date in local time (the zone the clock gives; UTC when none), as its start.
std::optional<std::time_t> localDate(const std::string& t) {
  int y, m, d;
  char tail;
  // The extra %c catches a trailing character: a count of 3 means the text ended right after the
  // day, while "2026-1-30x" is ten characters long but gives 4.
  if (t.size() != 10 || std::sscanf(t.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &tail) != 3) return std::nullopt;
  if (m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  tm.tm_isdst = -1;
  std::time_t at = std::mktime(&tm);
  // mktime moves impossible dates forward, so 30 February comes back as a day in March; the
  // changed day number reveals it.
  if (at == -1 || tm.tm_mday != d) return std::nullopt;
  return at;
}

// Accepts "T" or "t" between date and time and requires a zone. Fractions of a second are checked
// and then dropped.
std::optional<std::time_t> rfc3339(const std::string& t) {
  int y, mo, d, h, mi, s, n = 0;
  // %n stores how many characters were read and does not add to the count of 6; the rest of the
  // text is parsed from there.
  if (std::sscanf(t.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &n) != 6 &&
      std::sscanf(t.c_str(), "%4d-%2d-%2dt%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &n) != 6)
    return std::nullopt;
  std::string_view rest = std::string_view(t).substr(static_cast<size_t>(n));
  if (!rest.empty() && rest[0] == '.') {
    size_t i = 1;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') i++;
    if (i == 1) return std::nullopt;
    rest.remove_prefix(i);
  }
  long offset = 0;
  if (rest == "Z" || rest == "z") {
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    int oh, om;
    if (std::sscanf(std::string(rest.substr(1)).c_str(), "%2d:%2d", &oh, &om) != 2) return std::nullopt;
    offset = (rest[0] == '-' ? -1 : 1) * (oh * 3600L + om * 60L);
  } else {
    return std::nullopt;
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // timegm reads the fields as UTC, so the zone's offset is taken away: 12:00:00+02:00 has an
  // offset of 7200 and becomes 10:00:00 UTC.
  return timegm(&tm) - offset;
}

std::string textOf(const nlohmann::json& v, const char* k) {
  auto it = v.find(k);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// ---- the record

nlohmann::ordered_json rcGrant::json() const {
  return {{"id", ID},     {"key", Key},        {"noise", base::encodeBase64(Noise)},
          {"name", Name}, {"scope", Scope},    {"expires", Expires},
          {"by", By},     {"created", Created}};
}

// A missing or null field keeps its default, but a field of the wrong type refuses the whole
// record. Scope, id and key length are checked in addGrant, not here.
base::Result<rcGrant> rcGrant::parse(const nlohmann::json& v) {
  if (!v.is_object()) return std::unexpected(base::newError("bad grant"));
  rcGrant g;
  auto text = [&](const char* key, std::string& out) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto number = [&](const char* key, int64_t& out) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return true;
    if (!it->is_number_integer()) return false;
    out = it->get<int64_t>();
    return true;
  };
  std::string noise;
  if (!text("id", g.ID) || !text("key", g.Key) || !text("noise", noise) || !text("name", g.Name) ||
      !text("scope", g.Scope) || !text("by", g.By) || !number("expires", g.Expires) || !number("created", g.Created))
    return std::unexpected(base::newError("bad grant"));
  auto raw = base::decodeBase64(noise);
  if (!raw) return std::unexpected(base::newError("bad grant"));
  g.Noise = *raw;
  return g;
}

// A row that does not parse is skipped and the others are kept; text that is not a JSON array
// gives an empty list.
std::vector<rcGrant> parseGrants(std::string_view text) {
  std::vector<rcGrant> out;
  auto v = base::jsonParse(text);
  if (!v || !v->is_array()) return out;
  for (const auto& row : *v)
    if (auto g = rcGrant::parse(row)) out.push_back(std::move(*g));
  return out;
}

// Returns expired records too, which grantLoop needs in order to end them. A file that cannot be
// read gives an empty list. The rcDaemon methods here hold grantMu_ around this call.
std::vector<rcGrant> readGrants(const rcLocal& local) {
  auto text = base::readFile(grantsPath(local), kGrantsFileMax);
  if (!text) return {};
  return parseGrants(*text);
}

std::vector<rcGrant> liveGrants(std::vector<rcGrant> list, int64_t now) {
  // The end is exclusive: a share with Expires 1000 is already over when now is 1000.
  std::erase_if(list, [&](const rcGrant& g) { return g.Expires <= now; });
  std::stable_sort(list.begin(), list.end(), [](const rcGrant& a, const rcGrant& b) { return a.Created < b.Created; });
  return list;
}

// The id becomes a folder name in grantHome, and this form leaves no room for a slash, a dot or an
// empty name.
bool grantIDValid(std::string_view id) {
  if (id.size() != 24) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Builds the path without checking the id; grantFolder and endGrant test it with grantIDValid
// before touching the disk. A relative XDG_STATE_HOME is ignored in favour of the default under
// the home folder.
std::string grantHome(const std::string& id) {
  std::string state = plat::getEnv("XDG_STATE_HOME");
  if (state.empty() || state[0] != '/') state = plat::homeDir() + "/.local/state";
  return state + "/vexmoor/grant-home/" + id;
}

// Prepares the share's own home even when another folder was asked for, because the check of that
// folder needs the home as well. An empty request gets the home itself.
base::Result<std::string> grantFolder(const std::string& id, const std::string& asked, const std::string& ownerConfig) {
  const std::string home = grantHome(id);
  if (!grantIDValid(id)) return std::unexpected(base::newError("this share has no room of its own"));
  if (plat::SysError rc = plat::makeFolders(home + "/config", 0700); rc)
    return std::unexpected(base::errorf("this share has no room of its own: {}", rc.text()));
  (void)plat::chmodPath(home, 0700);
  if (asked.empty()) return home;
  // The check answers with the reason for a refusal; an empty text means the folder may be used.
  if (std::string why = containOthersFolderWhy(asked, ownerConfig, home); !why.empty())
    return std::unexpected(base::newError(why));
  return asked;
}

base::Result<std::chrono::seconds> parseGrantLife(std::string_view text) {
  std::string t(base::trimSpace(text));
  std::optional<double> secs;
  if (!t.empty() && t.back() == 'd') {
    // Days are read as hours, so "1.5d" is 36 h.
    if (auto h = durationSeconds(t.substr(0, t.size() - 1) + "h")) secs = *h * 24;
  } else {
    secs = durationSeconds(t);
  }
  // The range is tested before the conversion below, so the value always fits a whole number of
  // seconds. Exactly 30 days is still allowed.
  if (!secs || !std::isfinite(*secs) || *secs <= 0 || *secs > static_cast<double>(kLongestShare))
    return std::unexpected(base::newError(kLifeMessage));
  // Rounds up, so "1500ms" becomes 2 seconds and a tiny positive life never becomes zero.
  auto whole = std::chrono::seconds(static_cast<int64_t>(base::ceilOf(*secs)));
  return whole;
}

// Gives a text that parseGrantLife can read, so both ways of naming an end meet in one format.
// --for is handed back unparsed and is checked there.
base::Result<std::string> parseShareLife(std::chrono::system_clock::time_point now, const std::string& forText,
                                         const std::string& untilText, bool hasFor, bool hasUntil) {
  if (hasFor == hasUntil)
    return std::unexpected(
        base::newError("say how long: --for 1h, --for 1d, or --until 2026-11-30. A share always ends"));
  if (hasFor) return forText;
  std::time_t end;
  if (auto day = localDate(untilText)) {
    // A plain date includes the day itself: 86399 seconds after midnight is 23:59:59 on a day of
    // 24 hours.
    end = *day + 86399;
  } else if (auto at = rfc3339(untilText)) {
    end = *at;
  } else {
    return std::unexpected(base::newError("--until: try 2026-11-30"));
  }
  int64_t nowSecs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (end <= nowSecs) return std::unexpected(base::newError("--until is in the past"));
  // An end 5400 seconds ahead becomes "5400s".
  return std::to_string(end - nowSecs) + "s";
}

// ---- the connector's side

base::Error rcDaemon::saveGrants(const std::vector<rcGrant>& list) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& g : list) arr.push_back(g.json());
  return writeAtomic(grantsPath(*r), arr.dump(1) + "\n", 0600);
}

// Finds the share that a channel's Noise key belongs to and presents its holder as a device of
// kind "shared". No match means the key has no live share here.
std::optional<groupDevice> rcDaemon::grantPeer(const std::string& noise) {
  std::vector<rcGrant> list;
  {
    std::lock_guard lk(grantMu_);
    list = readGrants(*r);
  }
  group g = r->grp();
  int64_t now = nowSeconds();
  // Goes from the end because addGrant appends: when one key has several live shares, the one
  // added last is used.
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (it->Expires <= now || !base::constantTimeEqual(it->Noise, noise)) continue;
    // A share whose maker left the group stops matching before enforcement ends it.
    auto maker = g.Devices.find(it->By);
    if (maker == g.Devices.end() || maker->second.Revoked) continue;
    groupDevice d;
    d.ID = it->Key;
    d.Name = it->Name + " (shared)";
    d.Kind = "shared";
    d.Noise = it->Noise;
    // A filled Grant is what sets a share holder apart from a member: grantTrack and
    // serveGrantService test it, and grantRule compares sessions with it.
    d.Grant = it->ID;
    d.Scope = it->Scope;
    d.GrantExpires = it->Expires;
    return d;
  }
  return std::nullopt;
}

// Checks the whole record again on the device, since it arrives in a request. The maker must be a
// live member and also the caller, so a member can add shares in their own name only.
base::Error rcDaemon::addGrant(const groupDevice& caller, const rcGrant& share) {
  const base::Error bad = base::newError("bad grant");
  group g = r->grp();
  auto by = g.Devices.find(share.By);
  if (by == g.Devices.end() || by->second.Revoked || share.By != caller.ID) return bad;
  if (!grantIDValid(share.ID)) return bad;
  // Allows an hour beyond the 30 days, 2592000 + 3600 = 2595600 seconds, so a maker whose clock
  // runs somewhat ahead can still give the longest share.
  if ((share.Scope != "sessions" && share.Scope != "shell") || share.Expires > nowSeconds() + kLongestShare + 3600)
    return bad;
  if (share.Noise.size() != 32) return bad;
  // One key must not stand for both a member and a share holder, whose rights differ.
  for (const auto& [id, d] : g.Devices)
    if (!d.Revoked && base::constantTimeEqual(d.Noise, share.Noise))
      return base::newError("that key is already in the group");
  std::lock_guard lk(grantMu_);
  std::vector<rcGrant> list = liveGrants(readGrants(*r), nowSeconds());
  list.push_back(share);
  return saveGrants(list);
}

// Ends a share in a fixed order: the record goes first, so grantPeer stops matching, then its
// streams are closed, its sessions killed and its folders removed. Streams and sessions are ended
// even when no record is found; the result says whether there was one.
bool rcDaemon::endGrant(const std::string& id, const std::string& reason) {
  std::optional<rcGrant> found;
  std::vector<rcStreamPtr> streams;
  {
    std::lock_guard lk(grantMu_);
    std::vector<rcGrant> kept;
    for (auto& g : readGrants(*r)) {
      if (g.ID == id) found = g;
      else kept.push_back(std::move(g));
    }
    if (found) (void)saveGrants(kept);
    if (auto it = grantConns_.find(id); it != grantConns_.end()) {
      // The map holds weak pointers; locking them here keeps the streams alive until they are
      // closed below, and skips those already gone.
      for (auto& [key, weak] : it->second)
        if (auto s = weak.lock()) streams.push_back(s);
      grantConns_.erase(it);
    }
  }
  // Outside the lock: a closing stream's release takes it.
  for (auto& s : streams) s->close();
  broker->killGrant(id);
  if (!found) return false;
  // The test must come before the removal: with an empty id, grantHome would name the folder that
  // holds the homes of all shares.
  if (grantIDValid(id)) {
    std::error_code ec;
    std::filesystem::remove_all(grantHome(id), ec);
    // What the share's programs left in their temporary folder goes with the share.
    if (std::string tmp = containShareTmp(id); !tmp.empty()) std::filesystem::remove_all(tmp, ec);
  }
  auditLine(reason, found->Key, found->Name + " (shared)", "grant", id, 0, 0, 0);
  return true;
}

// Sweeps once at the start, so shares that ran out while the connector was down end at once, then
// about every second until ctx ends.
void rcDaemon::grantLoop() {
  do {
    std::vector<rcGrant> list;
    {
      // Held for the read only, because endGrant takes the same lock itself.
      std::lock_guard lk(grantMu_);
      list = readGrants(*r);
    }
    int64_t now = nowSeconds();
    for (const auto& g : list)
      if (g.Expires <= now) endGrant(g.ID, "grant-expired");
  } while (!ctx.waitFor(1s));
}

// Decides what a share holder may ask, and also rewrites the request: a new terminal has its
// folder, and under "sessions" its command, replaced. The caller must therefore go on with the
// changed req. A service not named here is refused.
base::Error grantRule(const groupDevice& d, rcRequest& req,
                      const std::function<std::optional<std::string>(const std::string&)>& sessionGrant) {
  if (req.origin == "agent") return base::newError("an agent cannot use a shared device");
  const std::string& svc = req.svc;
  bool shell = d.Scope == "shell";
  if (svc == "ping" || svc == "sessions") return {};
  if (svc == "term") {
    if (req.New) {
      // Either scope starts in the share's own home, never in a folder of the owner's.
      req.cwd.clear();
      req.Home = grantHome(d.Grant);
      if (shell) return {};
      // A "sessions" share gets the session program, never a command of its choosing.
      req.argv.clear();
      req.cmd.clear();
      req.NoHost = true;
      return {};
    }
    // Whatever the scope, only the sessions this share started: a shell share that reached the
    // owner's terminals would type into the owner's shell, outside the sandbox.
    auto owner = sessionGrant(req.id);
    // An unknown session and one that belongs to someone else get the same answer.
    if (!owner || *owner != d.Grant) return base::newError("that session is not shared with you");
    return {};
  }
  // These three need the "shell" scope; "sessions" is refused.
  if (svc == "job" || svc == "ssh" || svc == "caps") return shell ? base::Error() : base::newError(kNotAllowed);
  return base::newError(kNotAllowed);
}

base::Error rcDaemon::grantAllowed(const groupDevice& d, rcRequest& req) {
  return grantRule(d, req, [this](const std::string& id) -> std::optional<std::string> {
    auto s = broker->get(id);
    if (!s) return std::nullopt;
    return s->grant;
  });
}

// Takes one of the share's places for a stream and returns the function that gives it back, with
// true when there was room. Members are not counted. When the second value is false, nothing was
// recorded and the function does nothing.
std::pair<std::function<void()>, bool> rcDaemon::grantTrack(const groupDevice& d, const rcStreamPtr& s) {
  if (d.Grant.empty()) return {[] {}, true};
  std::lock_guard lk(grantMu_);
  auto& set = grantConns_[d.Grant];
  if (set.size() >= kStreamsPerShare) return {[] {}, false};
  // The raw pointer serves as a key only, and the stored reference does not keep the stream alive.
  set[s.get()] = s;
  return {[this, grant = d.Grant, key = s.get()] {
            std::lock_guard lk2(grantMu_);
            // endGrant may have removed the whole entry before the stream's release runs, so a
            // missing one is normal.
            if (auto it = grantConns_.find(grant); it != grantConns_.end()) {
              it->second.erase(key);
              if (it->second.empty()) grantConns_.erase(it);
            }
          },
          true};
}

void rcDaemon::applyGrantMail() {
  auto mail = r->readInbox("");
  if (!mail) return;
  constexpr std::string_view prefix = "rc.grant-revoke.";
  for (const auto& m : *mail) {
    // The size test leaves out a topic that is the bare prefix with no id after it.
    if (m.topic.size() <= prefix.size() || !base::hasPrefix(m.topic, prefix)) continue;
    // The id comes from the content: the topic only files the message.
    endGrant(std::string(base::trimSpace(m.data)), "grant-revoked");
    (void)r->inboxTake(m.topic);
  }
}

// Catches endings the service knows of but this computer missed. A failed call or a malformed
// answer ends nothing, and shares absent from the list are left alone.
void rcDaemon::grantReconcile() {
  auto [sub, cancel] = base::withTimeout(ctx, 15s);
  nlohmann::json out;
  socialCLI s{c};
  base::Error err = s.call(sub, "GET", "/api/social/shares", nullptr, &out);
  cancel();
  if (err || !out.is_object()) return;
  auto mine = out.find("mine");
  if (mine == out.end() || !mine->is_array()) return;
  for (const auto& row : *mine) {
    if (!row.is_object()) continue;
    std::string id = textOf(row, "id");
    // Any state other than "active" ends the share, a missing one included.
    if (!id.empty() && textOf(row, "state") != "active") endGrant(id, "grant-revoked");
  }
}

// Ends the shares whose maker is gone from the group or revoked. grantPeer already refuses new
// matches for them; this also closes open streams and removes the records.
void rcDaemon::endMakerless() {
  std::vector<rcGrant> list;
  {
    std::lock_guard lk(grantMu_);
    list = readGrants(*r);
  }
  group g = r->grp();
  for (const auto& share : list) {
    auto by = g.Devices.find(share.By);
    if (by == g.Devices.end() || by->second.Revoked) endGrant(share.ID, "grant-maker-revoked");
  }
}

// Serves the members' requests to add, revoke or list shares. What is neither "grant-add" nor
// "grant-revoke" is answered with the list, so the caller must pass only grant services here.
void rcDaemon::serveGrantService(noiseConn& conn, const groupDevice& d, const rcReplyFn& reply, rcRequest& req) {
  group g = r->grp();
  auto it = g.Devices.find(d.ID);
  // The caller is looked up in the group again, so a share holder or a member revoked since
  // connecting is refused.
  if (!d.Grant.empty() || it == g.Devices.end() || it->second.Revoked) {
    reply(base::newError(kNotAllowed));
    return;
  }
  if (req.origin == "agent") {
    reply(base::newError("a model cannot change who may use this device"));
    return;
  }
  if (req.svc == "grant-add") {
    auto share = rcGrant::parse(req.meta);
    base::Error err = share ? addGrant(d, *share) : share.error();
    if (err) {
      reply(err);
      return;
    }
    std::time_t end = static_cast<std::time_t>(share->Expires);
    auditLine("grant-add", d.ID, d.Name, share->Scope,
              share->Name + " " + share->ID + " until " + base::rfc3339UTC(end), 0, 0, 0);
    std::tm tm{};
    localtime_r(&end, &tm);
    char clock[32];
    std::strftime(clock, sizeof clock, "%I:%M %p", &tm);
    notify("Vexmoor: this computer is shared",
           rcClean(share->Name) + " can reach this computer (" + rcClean(share->Scope) + ") until " + clock + ".");
    // The reply comes first and the JSON line follows only if it went through, here and in the two
    // answers below.
    if (reply({})) (void)writeJSONLine(conn, nlohmann::ordered_json{{"ok", true}});
    return;
  }
  if (req.svc == "grant-revoke") {
    // Revoking a share that is no longer there is not an error: the answer is a normal reply with
    // "ok" set to false.
    bool found = endGrant(req.id, "grant-revoked");
    if (reply({})) (void)writeJSONLine(conn, nlohmann::ordered_json{{"ok", found}});
    return;
  }
  std::vector<rcGrant> list;
  {
    std::lock_guard lk(grantMu_);
    list = liveGrants(readGrants(*r), nowSeconds());
  }
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& share : list) arr.push_back(share.json());
  if (reply({})) (void)writeJSONLine(conn, nlohmann::ordered_json{{"grants", arr}});
}

}  // namespace vxm
