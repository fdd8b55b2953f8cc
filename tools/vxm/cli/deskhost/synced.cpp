// Session preferences from the account's other devices: this computer's edit stamps, the
// values the app reports, and the merge that lets the newer of the two win.
#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <regex>

#include "base/json.h"
#include "base/text.h"
#include "sessions/facts.h"

namespace vxm {

namespace {

using json = nlohmann::json;

// Wall-clock time, because the stamps are compared with times set on other devices. It can jump
// back, which noteLocalEdit allows for.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The first limit is how many sessions one report may fill; the second is the number of stamped
// sessions per account at which noteLocalEdit drops the older ones.
constexpr size_t kSyncedKeys = 5000;
constexpr size_t kStampedKeys = 2000;

// The file is read once per state folder; after that the value in memory is the truth and
// every change writes it whole. The desk host is its only writer.
struct syncedState {
  std::mutex mu;
  std::string path;
  bool loaded = false;
  // Each map is const once stored, and a new report replaces the pointer. A reader that took the
  // pointer under the lock can go on using its map after letting go.
  std::map<std::string, std::shared_ptr<const syncedMap>> prefs;
  std::map<std::string, std::map<std::string, sessEdits>> edits;
  // What the app last reported per account, before times were held back to this computer's
  // clock: the same report again changes nothing.
  std::map<std::string, std::string> lastReport;
  // The file held members this value could not keep: the next write copies it aside first.
  bool lossy = false;
};

prefFile syncedStore(const std::string& dir) { return prefFile(dir, "session-synced.json", ".synced.lock"); }

// One state for the whole process, holding one folder at a time: a call with another folder makes
// loadLocked drop it and read again.
syncedState& synced() {
  static syncedState s;
  return s;
}

// The members of a synced preference in the order they are written; each is one of a text,
// a flag or a time.
struct prefMember {
  // One of the three member pointers is set in each row; readPref and prefJSON choose the JSON
  // type by which one it is.
  const char* name;
  std::string syncedPref::*text = nullptr;
  bool syncedPref::*flag = nullptr;
  int64_t syncedPref::*time = nullptr;
};
const prefMember kPrefMembers[] = {
    {"name", &syncedPref::name},
    {"name_at", nullptr, nullptr, &syncedPref::nameAt},
    {"pin", nullptr, &syncedPref::pin},
    {"pin_at", nullptr, nullptr, &syncedPref::pinAt},
    {"archived", nullptr, &syncedPref::archived},
    {"archived_at", nullptr, nullptr, &syncedPref::archivedAt},
    {"collapsed", nullptr, &syncedPref::collapsed},
    {"collapsed_at", nullptr, nullptr, &syncedPref::collapsedAt},
    {"parent", &syncedPref::parent},
    {"parent_how", &syncedPref::parentHow},
    {"parent_at", nullptr, nullptr, &syncedPref::parentAt},
    {"project", &syncedPref::project},
    {"project_at", nullptr, nullptr, &syncedPref::projectAt},
};

// False when the value is not an object or a member has the wrong type; unknown members are
// ignored.
template <class J>
bool readPref(const J& v, syncedPref& p) {
  // Stops at the first member of a wrong type and may leave p half filled, so callers must drop p
  // on false. A missing member keeps its default.
  if (!v.is_object()) return false;
  for (const auto& m : kPrefMembers) {
    auto f = v.find(m.name);
    if (f == v.end()) continue;
    if (m.text && f->is_string()) p.*m.text = f->template get<std::string>();
    else if (m.flag && f->is_boolean()) p.*m.flag = f->template get<bool>();
    else if (m.time && f->is_number_unsigned())
      p.*m.time = f->template get<uint64_t>() > INT64_MAX ? INT64_MAX : f->template get<int64_t>();
    else if (m.time && f->is_number_integer()) p.*m.time = f->template get<int64_t>();
    else return false;
  }
  return true;
}

// Leaves out empty texts, false flags and zero times, which readPref restores as defaults. An
// unpinned session is thus just "pin_at" with no "pin".
nlohmann::ordered_json prefJSON(const syncedPref& p) {
  nlohmann::ordered_json v = nlohmann::ordered_json::object();
  for (const auto& m : kPrefMembers) {
    if (m.text && !(p.*m.text).empty()) v[m.name] = p.*m.text;
    if (m.flag && p.*m.flag) v[m.name] = true;
    if (m.time && p.*m.time != 0) v[m.name] = p.*m.time;
  }
  return v;
}

// Besides being what saveLocked writes, this text is how setSynced tells whether two sets of
// preferences are equal.
std::string mapText(const syncedMap& m) {
  nlohmann::ordered_json v = nlohmann::ordered_json::object();
  for (const auto& [k, p] : m) v[k] = prefJSON(p);
  return base::jsonEncode(v);
}

// Splits at the first colon: "claude:abc" is checked as provider "claude" and id "abc". A key
// without a colon is refused.
bool syncedAgentKey(const std::string& key) {
  size_t cut = key.find(':');
  return cut != std::string::npos && validSess(key.substr(0, cut), key.substr(cut + 1));
}

// The caller must hold s.mu. The state counts as loaded before the read, so a file that reads as
// empty is not read again for the same folder.
void loadLocked(syncedState& s, const std::string& dir) {
  std::string path = dir + "/session-synced.json";
  if (s.loaded && s.path == path) return;
  s.loaded = true;
  s.path = path;
  s.prefs.clear();
  s.edits.clear();
  s.lastReport.clear();
  s.lossy = false;
  // A file that is no object (or a link, or too big) reads as empty and is set aside by the
  // first write; members of the wrong type are skipped and the rest kept.
  nlohmann::ordered_json doc = syncedStore(dir).read();
  bool& lossy = s.lossy;
  // Saving writes only "prefs" and "edits", so any other member would be lost and has to mark the
  // file as lossy.
  for (auto it = doc.begin(); it != doc.end(); ++it)
    if (it.key() != "prefs" && it.key() != "edits") lossy = true;
  if (auto p = doc.find("prefs"); p != doc.end()) {
    if (!p->is_object()) lossy = true;
    for (auto a = p->begin(); p->is_object() && a != p->end(); ++a) {
      if (!a.value().is_object()) {
        lossy = true;
        continue;
      }
      auto m = std::make_shared<syncedMap>();
      for (auto e = a.value().begin(); e != a.value().end(); ++e) {
        syncedPref sp;
        // One bad session entry is dropped alone; its neighbours in the account are still kept.
        if (syncedAgentKey(e.key()) && readPref(e.value(), sp)) (*m)[e.key()] = sp;
        else lossy = true;
      }
      s.prefs[a.key()] = std::move(m);
    }
  }
  if (auto p = doc.find("edits"); p != doc.end()) {
    if (!p->is_object()) lossy = true;
    for (auto a = p->begin(); p->is_object() && a != p->end(); ++a) {
      if (!a.value().is_object()) {
        lossy = true;
        continue;
      }
      auto& acct = s.edits[a.key()];
      for (auto e = a.value().begin(); e != a.value().end(); ++e) {
        if (!e.value().is_object()) {
          lossy = true;
          continue;
        }
        for (auto f = e.value().begin(); f != e.value().end(); ++f) {
          if (f.value().is_number_integer()) acct[e.key()][f.key()] = f.value().get<int64_t>();
          else lossy = true;
        }
      }
    }
  }
}

// The caller must hold s.mu and have loaded this folder, since the whole file is replaced by what
// is in memory.
void saveLocked(syncedState& s, const std::string& dir) {
  nlohmann::ordered_json doc;
  doc["prefs"] = nlohmann::ordered_json::object();
  for (const auto& [a, m] : s.prefs) doc["prefs"][a] = nlohmann::ordered_json::parse(mapText(*m));
  doc["edits"] = nlohmann::ordered_json::object();
  for (const auto& [a, keys] : s.edits) {
    nlohmann::ordered_json acct = nlohmann::ordered_json::object();
    for (const auto& [k, fields] : keys) {
      nlohmann::ordered_json f = nlohmann::ordered_json::object();
      for (const auto& [n, t] : fields) f[n] = t;
      acct[k] = std::move(f);
    }
    doc["edits"][a] = std::move(acct);
  }
  // The stamps only steer the merge: a failed write leaves the value in memory as it is.
  (void)syncedStore(dir).edit(
      [&](nlohmann::ordered_json& file, bool& lossy) {
        file = std::move(doc);
        // Hands on what loadLocked noticed, so the old file is set aside before its unreadable
        // members disappear.
        lossy = s.lossy;
        return true;
      },
      false);
  s.lossy = false;
}

int64_t largest(const sessEdits& e) {
  int64_t m = 0;
  for (const auto& [_, t] : e) m = std::max(m, t);
  return m;
}

// A missing stamp reads as 0, meaning never edited here, so a synced value with any positive time
// wins over it.
int64_t field(const sessEdits* e, const char* name) {
  if (!e) return 0;
  auto it = e->find(name);
  return it == e->end() ? 0 : it->second;
}

}  // namespace

void noteLocalEdit(const std::string& dir, const std::string& account, const std::string& key,
                   const std::vector<std::string>& fields) {
  if (fields.empty()) return;
  auto& s = synced();
  std::lock_guard lk(s.mu);
  loadLocked(s, dir);
  auto& acct = s.edits[account];
  // At the limit the older half goes: the cutoff is the middle of the sorted newest stamps. With
  // 10, 20, 30 and 40 it is 30, so 10 and 20 are dropped. Sessions equal to the cutoff stay, so
  // ties can leave more than half.
  if (acct.size() >= kStampedKeys) {
    std::vector<int64_t> maxima;
    for (const auto& [_, e] : acct) maxima.push_back(largest(e));
    std::sort(maxima.begin(), maxima.end());
    int64_t cutoff = maxima[maxima.size() / 2];
    std::erase_if(acct, [&](const auto& kv) { return largest(kv.second) < cutoff; });
  }
  // Looked up after the trimming, which may have erased this very session's entry.
  auto& e = acct[key];
  int64_t stamp = nowMs();
  // One session's stamps never repeat or go back, even within one millisecond.
  if (int64_t last = largest(e); last >= stamp) stamp = last + 1;
  for (const auto& f : fields) e[f] = stamp;
  saveLocked(s, dir);
}

// Checks and cleans the report, then stores it if it differs from what is held. True means the
// stored preferences changed, so a caller can skip its own update on false.
bool setSynced(const std::string& dir, const std::string& account, const nlohmann::json& sessions, int64_t now) {
  std::vector<std::string> keys;
  for (auto it = sessions.begin(); it != sessions.end(); ++it)
    if (syncedAgentKey(it.key())) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  syncedMap fresh;
  for (const auto& k : keys) {
    // Counts the sessions kept, not those looked at; refused entries do not use up the limit.
    if (fresh.size() >= kSyncedKeys) break;
    syncedPref p;
    if (!readPref(sessions.at(k), p)) continue;
    p.name = cleanSessName(p.name);
    p.project = cleanSessName(p.project);
    // An unusable parent loses its time too, or the emptied value would win the merge and detach
    // the session. A parent that arrives empty keeps its time, because it stands for a real
    // removal.
    if (!p.parent.empty() && !validRef(p.parent)) {
      p.parent.clear();
      p.parentAt = 0;
    }
    if (p.parentHow != "top") p.parentHow.clear();
    // Without any time no member could win a merge, so there is nothing to keep.
    if (!p.nameAt && !p.pinAt && !p.archivedAt && !p.collapsedAt && !p.parentAt && !p.projectAt) continue;
    fresh[k] = p;
  }
  // Taken before the times are limited. The limit moves with now, so a time far ahead would come
  // out different on every call and the same report would look new.
  std::string report = mapText(fresh);
  // Another device's clock (or a forged report) must not win over every later edit here:
  // times ahead of this computer's clock are held back to it, negative ones count as never.
  for (auto& [_, p] : fresh) {
    for (int64_t* t : {&p.nameAt, &p.pinAt, &p.archivedAt, &p.collapsedAt, &p.parentAt, &p.projectAt})
      *t = std::clamp<int64_t>(*t, 0, now + kSyncedAheadMs);
  }
  auto& s = synced();
  std::lock_guard lk(s.mu);
  loadLocked(s, dir);
  if (auto it = s.lastReport.find(account); it != s.lastReport.end() && it->second == report) return false;
  s.lastReport[account] = report;
  auto old = s.prefs.find(account);
  std::string was = old == s.prefs.end() ? mapText({}) : mapText(*old->second);
  // Catches an equal report when lastReport is empty, as after a fresh load, and saves writing the
  // file. An account with nothing stored compares as an empty map.
  if (was == mapText(fresh)) return false;
  s.prefs[account] = std::make_shared<const syncedMap>(std::move(fresh));
  saveLocked(s, dir);
  return true;
}

// Returns a snapshot: the preferences as a shared pointer, null for an unknown account, and the
// edits as a copy. Callers can merge without holding the lock.
std::pair<std::shared_ptr<const syncedMap>, std::map<std::string, sessEdits>> syncedFor(const std::string& dir,
                                                                                        const std::string& account) {
  auto& s = synced();
  std::lock_guard lk(s.mu);
  loadLocked(s, dir);
  std::shared_ptr<const syncedMap> prefs;
  if (auto it = s.prefs.find(account); it != s.prefs.end()) prefs = it->second;
  std::map<std::string, sessEdits> edits;
  if (auto it = s.edits.find(account); it != s.edits.end()) edits = it->second;
  return {prefs, edits};
}

// No value means the local name stands, also when both times are equal. An empty text is
// different: the name was cleared elsewhere, and more recently.
std::optional<std::string> syncedName(const std::string& dir, const std::string& account, const std::string& key) {
  auto [prefs, edits] = syncedFor(dir, account);
  if (!prefs) return std::nullopt;
  auto p = prefs->find(key);
  if (p == prefs->end()) return std::nullopt;
  auto e = edits.find(key);
  if (field(e == edits.end() ? nullptr : &e->second, "name") < p->second.nameAt) return p->second.name;
  return std::nullopt;
}

// Collects from every account without comparing local stamps; a name may be empty and its time 0.
std::vector<std::pair<std::string, int64_t>> syncedNamesOf(const std::string& dir, const std::string& key) {
  std::vector<std::pair<std::string, int64_t>> out;
  auto& s = synced();
  std::lock_guard lk(s.mu);
  loadLocked(s, dir);
  for (const auto& [_, m] : s.prefs)
    if (auto it = m->find(key); it != m->end()) out.emplace_back(it->second.name, it->second.nameAt);
  return out;
}

// Merges member by member: a synced value is used only if its time is later than the local stamp,
// so on a tie this computer's value stays.
std::vector<otherSession> applySynced(std::vector<otherSession> rows, const std::string& dir,
                                      const std::string& account) {
  auto [prefs, edits] = syncedFor(dir, account);
  for (auto& r : rows) {
    if (r.ID.empty()) continue;
    // Done before the early return below, so rows carry their local stamps even when the account
    // has no synced preferences.
    if (auto e = edits.find(sessKey(r.Provider, r.ID)); e != edits.end()) r.Edits = e->second;
  }
  if (!prefs || prefs->empty()) return rows;
  bool pinChanged = false, pinTimes = false;
  std::vector<int64_t> pinTime(rows.size(), 0);
  for (size_t i = 0; i < rows.size(); i++) {
    auto& r = rows[i];
    if (r.ID.empty()) continue;
    std::string key = sessKey(r.Provider, r.ID);
    auto it = prefs->find(key);
    if (it == prefs->end()) continue;
    const syncedPref& p = it->second;
    auto ei = edits.find(key);
    const sessEdits* e = ei == edits.end() ? nullptr : &ei->second;
    if (field(e, "name") < p.nameAt) {
      // The title the session had without a given name. If a row titled "Fix build" is named
      // "Deploy" elsewhere, Was becomes "Fix build", and clearing the name later puts that title
      // back.
      std::string before = !r.Name.empty() && !r.Was.empty() ? r.Was : r.Title;
      if (!p.name.empty()) {
        r.Name = r.Title = p.name;
        r.Was = before != p.name ? before : "";
      } else if (!r.Name.empty()) {
        r.Name.clear();
        r.Title = before;
        r.Was.clear();
      }
    }
    if (field(e, "archived") < p.archivedAt) r.Archived = p.archived;
    // A pin set before the last archive change is out of date: with pin_at 10 and archived_at 20
    // it is not applied.
    if (field(e, "pin") < p.pinAt && p.pinAt >= p.archivedAt) {
      if (r.Pinned != p.pin) pinChanged = true;
      r.Pinned = p.pin;
      if (p.pin) {
        pinTime[i] = p.pinAt;
        pinTimes = true;
      }
    }
    // Archived beats pinned, whichever side each came from.
    if (r.Archived && r.Pinned) {
      r.Pinned = false;
      pinChanged = true;
    }
    if (field(e, "collapsed") < p.collapsedAt) r.Collapsed = p.collapsed;
    // The local time of the parent is on the row itself, not among the edit stamps.
    if (r.ParentAt < p.parentAt) {
      // A session cannot be its own parent; such a value leaves the parent as it was.
      if (p.parent != key) r.Parent = p.parent;
      r.ParentHow = p.parentHow;
      r.ParentAt = p.parentAt;
    }
    if (field(e, "project") < p.projectAt) {
      r.Project = p.project;
      // Dir is the folder guessed from the working directory and is filled only while no project
      // is set.
      r.Dir = p.project.empty() ? folderOfSessionCwd(r.Cwd, "") : "";
    }
  }
  if (!pinChanged && !pinTimes) return rows;
  std::vector<size_t> order(rows.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = i;
  // Pinned rows come first, the latest synced pin leading. Pins without a synced time count as 0
  // and follow: 0, 50, 90 becomes 90, 50, 0. The stable sort keeps the order of all other rows.
  // Indexes are sorted because pinTime is lined up with the rows as they were.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (rows[a].Pinned != rows[b].Pinned) return rows[a].Pinned;
    if (rows[a].Pinned) return pinTime[a] > pinTime[b];
    return false;
  });
  std::vector<otherSession> out;
  out.reserve(rows.size());
  for (size_t i : order) out.push_back(std::move(rows[i]));
  return out;
}

// Under a home folder the first folder below it is the answer: "/home/me/work/api" gives "work",
// and the home folder itself gives an empty text. Elsewhere it is the last folder, so "/srv/app/"
// gives "app".
std::string folderOfSessionCwd(const std::string& cwd, const std::string& project) {
  if (!project.empty()) return "";
  std::string f(base::trimSpace(cwd));
  if (f.empty()) return "";
  std::replace(f.begin(), f.end(), '\\', '/');
  while (!f.empty() && f.back() == '/') f.pop_back();
  static const std::regex home(R"(^(/Users/[^/]+|/home/[^/]+|/root|[a-z]:/Users/[^/]+|/mnt/[a-z]/Users/[^/]+)(/|$))",
                               std::regex::icase);
  std::smatch m;
  std::string withSlash = f + "/";
  if (std::regex_search(withSlash, m, home)) {
    std::string rest = withSlash.substr(m[1].length());
    size_t a = rest.find_first_not_of('/'), b = rest.find_last_not_of('/');
    rest = a == std::string::npos ? "" : rest.substr(a, b - a + 1);
    std::vector<std::string> parts;
    for (size_t start = 0; !rest.empty();) {
      size_t cut = rest.find('/', start);
      parts.push_back(rest.substr(start, cut == std::string::npos ? std::string::npos : cut - start));
      if (cut == std::string::npos) break;
      start = cut + 1;
    }
    // A leading dot folder is skipped if something follows it: ".cache/x/y" gives "x", while
    // ".cache" alone stays.
    if (parts.size() >= 2 && !parts[0].empty() && parts[0][0] == '.') parts.erase(parts.begin());
    return parts.empty() ? "" : parts[0];
  }
  size_t cut = f.rfind('/');
  std::string last = cut == std::string::npos ? f : f.substr(cut + 1);
  // A bare drive such as "C:\" has become "C:" by now and names no folder; the root has become
  // empty.
  if (last.empty() || last == "." || last.back() == ':') return "";
  return last;
}

}  // namespace vxm
