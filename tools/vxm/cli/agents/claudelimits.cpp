// Usage-limit messages at the end of a Claude transcript, when such a limit lifts, the limit
// record and markers, the slots of a WSL distribution, and copying a conversation between
// sign-ins.
#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "agentfiles.h"
#include "agents/claudeaccts.h"
#include "agents/claudecopy.h"
#include "agents/claudeslots.h"
#include "agents/record.h"
#include "agents/wsl.h"
#include "internal.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "plat/fs.h"
#include "plat/sysinfo.h"

namespace vxm {

namespace fs = std::filesystem;

namespace {

// Only the last 256 KiB of a transcript are searched for a limit message.
constexpr size_t kTail = 262144;
constexpr int64_t kEightDays = 691200;

// A missing member passes, but one of another type, null included, fails. claudeLimitHit uses this
// to drop malformed lines, while textOf turns both cases into an empty string.
bool isText(const nlohmann::json& o, const char* k) {
  auto it = o.find(k);
  return it == o.end() || it->is_string();
}
bool isBool(const nlohmann::json& o, const char* k) {
  auto it = o.find(k);
  return it == o.end() || it->is_boolean();
}
std::string textOf(const nlohmann::json& o, const char* k) {
  auto it = o.find(k);
  return it != o.end() && it->is_string() ? it->get<std::string>() : "";
}
bool flagOf(const nlohmann::json& o, const char* k) {
  auto it = o.find(k);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}

int64_t unixNow() { return static_cast<int64_t>(std::time(nullptr)); }

// Compares the first three letters in any case, so "Sept" and "September" both give 8. The result
// counts from 0 as tm_mon does; -1 means no month.
int monthOf(std::string_view word) {
  static const char* const names[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                      "jul", "aug", "sep", "oct", "nov", "dec"};
  if (word.size() < 3) return -1;
  std::string w = base::lower(std::string(word.substr(0, 3)));
  for (int i = 0; i < 12; i++)
    if (w == names[i]) return i;
  return -1;
}

// The Unix second of a calendar time in local time; -1 when it cannot be told.
int64_t fromLocal(std::tm tm) {
  // A negative value lets mktime work out whether summer time applies on that date. The tm is a
  // copy, so the caller's fields are not normalized.
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  return static_cast<int64_t>(t);
}

}  // namespace

// Takes content either as a plain string or as an array of parts, whose texts are joined by
// spaces. A part without text still adds its space; a part that is no object empties the whole
// result.
std::string contentText(const nlohmann::json& raw) {
  if (raw.is_string()) return raw.get<std::string>();
  if (!raw.is_array()) return "";
  std::string out;
  bool first = true;
  for (const auto& part : raw) {
    if (!part.is_object()) return "";
    if (!first) out += ' ';
    first = false;
    out += textOf(part, "text");
  }
  return out;
}

std::string limitKind(const std::string& text) {
  return base::lower(text).find("week") != std::string::npos ? "weekly" : "5h";
}

// Tries a Unix time in the message first, then the words after "resets", and otherwise assumes a
// day for a weekly limit and five hours for the rest. The result is always later than now.
int64_t limitUntil(const std::string& text, int64_t now) {
  static const re2::RE2 stamp(R"(limit reached\|(\d{10})\b)");
  std::string digits;
  if (re2::RE2::PartialMatch(text, stamp, &digits)) {
    int64_t at = std::stoll(digits);
    // A stamp already past or eight days or more ahead is not believed, and the words are tried
    // instead.
    if (at > now && at - now < kEightDays) return at;
  }
  int64_t fallback = now + (limitKind(text) == "weekly" ? 86400 : 5 * 3600);
  // Date, minutes, am or pm and zone are each optional; "resets 3pm (Europe/Berlin)" fills only
  // hour, half of day and zone. Groups that do not take part come back as empty strings.
  static const re2::RE2 resets(
      R"((?i)resets\s+(?:(\w{3,9})\s+(\d{1,2})\s+at\s+)?(\d{1,2})(?::(\d{2}))?\s*([ap]m)?\s*(?:\(([^)]+)\))?)");
  std::string month, day, hour, minute, ampm, zone;
  if (!re2::RE2::PartialMatch(text, resets, &month, &day, &hour, &minute, &ampm, &zone)) return fallback;
  // A named zone's calendar; local time when it is absent or no zone here.
  std::optional<int> off;
  if (std::string name(base::trimSpace(zone)); !name.empty()) off = plat::zoneOffset(name, now);
  auto unixOf = [&](std::tm tm) -> int64_t {
    if (!off) return fromLocal(tm);
    // Reads the fields as UTC and takes off the zone's current offset. With 3600 now and 7200
    // after a change, 15:00 is first guessed as 14:00Z; the offset at that moment differs, so the
    // answer becomes 13:00Z.
    int64_t guess = static_cast<int64_t>(timegm(&tm)) - *off;
    // The offset of the moment itself, when a change of offset lies between it and now.
    std::optional<int> there = plat::zoneOffset(std::string(base::trimSpace(zone)), guess);
    return there && *there != *off ? static_cast<int64_t>(timegm(&tm)) - *there : guess;
  };
  std::tm tm{};
  // Adding the offset and reading the sum as UTC gives the zone's own calendar day, which can
  // differ from the local one near midnight.
  if (off ? !plat::utcTime(static_cast<std::time_t>(now + *off), tm)
          : !plat::localTime(static_cast<std::time_t>(now), tm))
    return fallback;
  int h = std::stoi(hour), m = minute.empty() ? 0 : std::stoi(minute);
  std::string ap = base::lower(ampm);
  // 12am becomes 0 and 12pm stays 12, while 3pm becomes 15. Without am or pm the hour is taken as
  // a 24-hour one.
  if (ap == "am" && h == 12) h = 0;
  if (ap == "pm" && h < 12) h += 12;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = 0;
  int64_t cand = unixOf(tm);
  if (int mon = month.empty() ? -1 : monthOf(month); mon >= 0) {
    tm.tm_mon = mon;
    tm.tm_mday = std::stoi(day);
    cand = unixOf(tm);
    // The message has no year. On 30 December "Jan 2" first lands almost a year back and moves to
    // the next year. A date less than a day past is left alone and ends in the fallback.
    if (cand >= 0 && cand < now - 86400) {
      tm.tm_year++;
      cand = unixOf(tm);
    }
  } else if (month.empty() && cand >= 0 && cand <= now) {
    // A bare time that has passed today means tomorrow: at 20:00, "resets 3pm" is the next day at
    // 15:00. A day of 32 is fine, as the conversion carries it into the next month.
    tm.tm_mday++;
    cand = unixOf(tm);
  }
  if (cand > now && cand - now <= kEightDays) return cand;
  return fallback;
}

// Walks the lines from the end until the newest user or assistant entry that is not meta, and that
// entry alone decides. A user message or an ordinary answer there means the conversation went on,
// so an older limit message no longer counts.
limitHit claudeLimitHit(const std::string& path) {
  if (path.empty()) return {};
  std::string tail;
  if (!readSuffix(path, kTail, tail)) return {};
  static const re2::RE2 said(
      R"((?i)hit your (?:[\w-]+ )*limit|usage limit|limit reached|(?:5-hour|five.hour|session|weekly|opus|sonnet) limit|\b429\b)");
  size_t end = tail.size();
  while (end > 0) {
    // end is the line feed that closes the current line, or the end of the text. For "a\nb\n" the
    // lines come as empty, "b", "a"; setting end to 0 after the first line stops the loop.
    size_t start = tail.rfind('\n', end - 1);
    size_t from = start == std::string::npos ? 0 : start + 1;
    std::string_view line(tail.data() + from, end - from);
    end = start == std::string::npos ? 0 : start;
    if (line.empty() || line[0] != '{') continue;
    auto j = base::jsonParse(line);
    if (!j || !j->is_object()) continue;
    const auto& o = *j;
    // A member of the wrong type drops the line and the search goes on, unlike the returns below,
    // which settle the answer.
    if (!isText(o, "type") || !isText(o, "uuid") || !isText(o, "timestamp") || !isText(o, "error") ||
        !isBool(o, "isMeta") || !isBool(o, "isApiErrorMessage"))
      continue;
    auto msg = o.find("message");
    if (msg != o.end() && (!msg->is_object() || !isText(*msg, "model"))) continue;
    std::string type = textOf(o, "type");
    if ((type != "user" && type != "assistant") || flagOf(o, "isMeta")) continue;
    if (type != "assistant") return {};
    std::string model = msg != o.end() ? textOf(*msg, "model") : "";
    // Text alone is not enough: a real answer that merely mentions a usage limit stops here.
    if (model != "<synthetic>" && !flagOf(o, "isApiErrorMessage")) return {};
    std::string text;
    if (msg != o.end())
      if (auto c = msg->find("content"); c != msg->end()) text = contentText(*c);
    if (textOf(o, "error") != "rate_limit" && !re2::RE2::PartialMatch(text, said)) return {};
    limitHit hit;
    hit.id = textOf(o, "uuid");
    std::string ts = textOf(o, "timestamp");
    // Without a uuid, time and text together tell one hit from another.
    if (hit.id.empty()) hit.id = ts + "|" + text;
    hit.text = text;
    if (auto ns = parseRFC3339Ns(ts)) hit.at = *ns / 1000000000;
    else {
      int64_t mtime = 0;
      uint64_t size = 0;
      if (fileFacts(path, mtime, size)) hit.at = mtime;
    }
    return hit;
  }
  return {};
}

void acctLimitMark(int64_t until, const std::string& why, const acctSlot& s) {
  static std::mutex mu;
  // Held over loading, changing and writing, so two threads cannot each write back a record that
  // lacks the other's mark.
  std::lock_guard lk(mu);
  int64_t now = unixNow();
  auto limits = acctLimitsLoad();
  for (auto it = limits.begin(); it != limits.end();)
    it = it->second.until < now - 86400 ? limits.erase(it) : std::next(it);
  acctLimit& l = limits[acctKey(s)];
  // Only a later end replaces what is recorded; otherwise the old reason and time stay with it.
  if (l.until < until) l = {until, why, now};
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [k, v] : limits) {
    nlohmann::json e = {{"until", v.until}, {"at", v.at}};
    if (!v.why.empty()) e["why"] = v.why;
    doc[k] = std::move(e);
  }
  std::string path = acctLimitsPath();
  if (!base::makeDirs(fs::path(path).parent_path().string(), 0700))
    (void)base::writeFileAtomic(path, doc.dump(2) + "\n", 0600);
  // The marker file takes its name from the slot, so only a valid name may go on, and slots of a
  // WSL distribution get no marker.
  if (!s.WSL.empty() || !validAcctName(s.Name)) return;
  std::string ai = aiStateDir();
  if (!isFolder(ai)) return;
  std::string dir = homePath(ai, "acct-limited"), marker = homePath(dir, s.Name);
  // As in the record, a marker is never moved to an earlier end.
  if (auto had = markerOf(marker); had && *had >= until) return;
  if (!base::makeDirs(dir, 0700)) (void)base::writeFileAtomic(marker, std::to_string(until) + "\n", 0600);
}

std::optional<acctChoice> acctBest(const std::string& exe, const std::vector<acctSlot>& slots,
                                   const std::map<std::string, int>& load, const std::string& skip) {
  // The ranking decides the order and the first fit wins. The key is compared first, so the
  // skipped account's sign-in is not looked up, nor is any account's after the one chosen.
  for (auto& c : acctRank(slots, load, unixNow()))
    if (acctKey(c.Slot) != skip && slotSignedIn(exe, c.Slot)) return c;
  return std::nullopt;
}

std::vector<acctSlot> acctSlotsWSL(const std::string& distro) {
  for (const auto& h : wslHomesSource()) {
    // Distribution names match in any case, and the first match settles the result, even when its
    // list is empty.
    if (base::lower(h.Distro) != base::lower(distro)) continue;
    std::vector<acctSlot> out;
    std::string home = wslLocal(h.Unc);
    if (home.empty()) return out;
    if (std::string mail = emailIn(home + "/.claude.json"); !mail.empty())
      out.push_back({"default", "", wslLocal(h.Unc + "\\.claude"), mail, h.Distro});
    std::string accts = home + "/.claude-accounts";
    for (const auto& name : folderNames(accts)) {
      // Each named account needs its own .claude.json with an address in it, whereas the default
      // one's lies beside the .claude folder.
      if (name.empty() || name[0] == '-' || !validAcctName(name) || !isFolder(accts + "/" + name)) continue;
      std::string local = accts + "/" + name;
      std::string mail = emailIn(local + "/.claude.json");
      if (mail.empty()) continue;
      out.push_back({name, h.Home + "/.claude-accounts/" + name, local, mail, h.Distro});
    }
    return out;
  }
  return {};
}

// Tries the project folder that belongs to cwd, then all others, since the conversation may lie
// under another folder's key. An empty result means not found.
std::string transcriptIn(const std::string& folder, const std::string& cwd, const std::string& sid) {
  if (folder.empty() || sid.empty()) return "";
  std::string projects = homePath(folder, "projects"), file = sid + ".jsonl";
  if (!cwd.empty())
    if (std::string p = projects + "/" + claudeProjectKey(cwd) + "/" + file; fileExists(p)) return p;
  for (const auto& key : folderNames(projects))
    if (std::string p = projects + "/" + key + "/" + file; isFile(p)) return p;
  return "";
}

base::Error acctMoveSessionFiles(const std::string& transcript, const std::string& from, const std::string& to,
                                 const std::string& sid) {
  if (transcript.empty()) return base::newError("no transcript");
  if (base::Error err = claudeCopySession(transcript, to)) return err;
  if (from.empty() || sid.empty()) return {};
  // The session id names a folder and files here: only an id that cannot climb out counts.
  if (!validAcctName(sid)) return {};
  fs::path src = fs::path(from) / "file-history" / sid, dst = fs::path(to) / "file-history" / sid;
  std::error_code ec;
  // The status of the link itself is asked for, so a history folder that is a symbolic link is not
  // entered.
  if (fs::is_directory(fs::symlink_status(src, ec)))
    for (auto it = fs::recursive_directory_iterator(src, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
      fs::path target = dst / fs::relative(it->path(), src, ec);
      if (ec) break;
      // A file already at the destination is kept, and so is a link there, even one that leads
      // nowhere.
      if (fs::exists(fs::symlink_status(target, ec))) continue;
      if (copyFileTo(it->path().string(), target.string())) break;
    }
  std::string todos = homePath(from, "todos");
  for (const auto& name : folderNames(todos))
    if (base::hasPrefix(name, sid) && base::hasSuffix(name, ".json") && isFile(todos + "/" + name))
      (void)copyFileTo(todos + "/" + name, homePath(to, "todos") + "/" + name);
  return {};
}

}  // namespace vxm
