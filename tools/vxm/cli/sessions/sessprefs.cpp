// Session keys and the desk state folder's preference files: the locked store every file goes
// through, the person's own preferences, the parent links and the catalogue of closed sessions.
#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

#include "agents/record.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "plat/fs.h"
#include "plat/nofollow.h"
#include "sessions/facts.h"

namespace vxm {

namespace {

using json = nlohmann::ordered_json;

int64_t nowSec() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The 120 limit counts bytes, not characters. "." and ".." are refused because they name folders,
// so an accepted id can serve as one path element once the caller forbids separators.
bool goodId(const std::string& id, const char* forbidden) {
  if (id.empty() || id.size() > 120 || id == "." || id == "..") return false;
  // A separate test is needed for a zero byte: forbidden is a C string, which ends at its own zero
  // byte and so cannot list one.
  if (id.find('\0') != std::string::npos) return false;
  return id.find_first_of(forbidden) == std::string::npos;
}

// One lock per lock name in this process; the lock file stands for it between processes.
std::mutex& processLock(const std::string& name) {
  // guard covers just the lookup in the map. Entries are not erased, so the returned reference
  // stays valid after guard is released, and the caller does the locking of the named mutex
  // itself.
  static std::mutex guard;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard lk(guard);
  auto& m = locks[name];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

// What edit does depends on this: a bad file is moved aside before the new one is written, while a
// missing one simply starts as an empty object.
enum class docState { missing, good, bad };

// The file's object; a missing file is empty, anything that is not an object is bad.
docState readDoc(const std::string& path, json& out, std::string* raw = nullptr) {
  // Set before anything can fail, so that each return leaves the caller an object it can iterate,
  // whatever the state is.
  out = json::object();
  auto body = base::readRegularFile(path, kPrefFileLimit);
  // A file that exists but cannot be read within the limit counts as bad, not as missing;
  // otherwise the next write would replace it as if it had held nothing.
  if (!body) return base::isNotExist(body.error()) ? docState::missing : docState::bad;
  auto parsed = base::jsonParseOrdered(*body);
  // A document that is just null passes as good and leaves out as the empty object.
  if (!parsed || !(parsed->is_object() || parsed->is_null())) return docState::bad;
  if (parsed->is_object()) out = std::move(*parsed);
  // The text is handed over for a good file alone, as edit needs it only to keep a copy of a file
  // it could parse.
  if (raw) *raw = std::move(*body);
  return docState::good;
}

// Takes what is usable and reports the rest: ["a", 3, "b"] gives a and b and sets lossy. Null
// counts as an empty list with nothing lost. lossy is raised here and not cleared, so one flag can
// gather the results of many calls.
std::vector<std::string> keyList(const json& v, bool& lossy) {
  std::vector<std::string> out;
  if (v.is_null()) return out;
  if (!v.is_array()) {
    lossy = true;
    return out;
  }
  for (const auto& k : v) {
    if (k.is_string()) out.push_back(k.get<std::string>());
    else lossy = true;
  }
  return out;
}

bool listed(const std::vector<std::string>& v, const std::string& key) {
  return std::find(v.begin(), v.end(), key) != v.end();
}

}  // namespace

// ---- keys

std::string sessKey(const std::string& provider, const std::string& sid) { return provider + ":" + sid; }

// The agent programs whose sessions can be listed. validRef accepts "vxm" besides these, so that
// name is valid as a link end but not as a session's provider.
bool sessProvider(const std::string& p) {
  return p == "claude" || p == "codex" || p == "grok" || p == "agy" || p == "gemini";
}

// With both kinds of slash forbidden and ".." refused by goodId, the id cannot lead out of a
// folder when it becomes part of a file name.
bool validSess(const std::string& provider, const std::string& sid) {
  return sessProvider(provider) && goodId(sid, "/\\");
}

// Splits at the first colon, so the id may hold more of them: "claude:a:b" is provider claude with
// id "a:b". Spaces, tabs and line ends are refused here, though validSess lets them pass.
bool validRef(const std::string& ref) {
  size_t cut = ref.find(':');
  if (cut == std::string::npos) return false;
  std::string provider = ref.substr(0, cut);
  if (provider != "vxm" && !sessProvider(provider)) return false;
  return goodId(ref.substr(cut + 1), "/\\ \t\n\r");
}

// ---- the store

json prefFile::read() const {
  json doc;
  (void)readDoc(path(), doc);
  // A missing or bad file reads as an empty object. No lock is taken, which lets code already
  // inside locked call this without waiting on itself.
  return doc;
}

// Runs fn while holding two locks: first the mutex for threads of this process, then the first
// byte of the lock file for other processes. The mutex is not recursive, so fn must not call
// locked or edit on a store with the same folder and lock name, or it waits forever.
void prefFile::locked(const std::function<void()>& fn, bool make) {
  std::lock_guard lk(processLock(dir_ + "/" + lock_));
  // A reader finds no folder when nothing was ever written: there is nothing to guard then, and
  // a rename makes every write appear whole anyway.
  if (make) (void)plat::makeFolders(dir_, 0700);
  std::optional<plat::Fd> held;
  auto fd =
      plat::openFd(dir_ + "/" + lock_, plat::oflags::readWrite | plat::oflags::create | plat::oflags::noFollow, 0600);
  // lockFirstByte returns an error value, so a false result means the lock is held. When the file
  // cannot be opened or locked, held stays empty and fn still runs, ordered by the process mutex
  // alone.
  if (fd && !plat::lockFirstByte(fd->get(), true)) held = std::move(*fd);
  fn();
  // Released before lk goes out of scope, so the next thread of this process finds the file lock
  // free.
  if (held) (void)plat::unlockFirstByte(held->get());
}

// Reads, changes and writes the file in one hold of the lock, so two editors cannot lose each
// other's changes. fn gets the parsed object, may set its second argument when it had to drop
// something, and returns false to leave the file unwritten; the result is then no error.
base::Error prefFile::edit(const std::function<bool(json&, bool&)>& fn, bool indent) {
  base::Error err;
  locked(
      [&] {
        json doc;
        std::string raw;
        docState st = readDoc(path(), doc, &raw);
        std::string aside = path() + ".bad-" + std::to_string(nowSec());
        plat::FileInfo seen;
        // statPath gives no error when the name exists, so the loop moves on while names are
        // taken: "x.json.bad-1000", then "x.json.bad-1000-2", then "-3". Several files set aside
        // within one second thus keep separate names.
        for (int n = 2; !plat::statPath(aside, false, seen) && n < 100; n++)
          aside = path() + ".bad-" + std::to_string(nowSec()) + "-" + std::to_string(n);
        // Kept for the person rather than overwritten, and renamed, not read, so a link in the
        // file's place is moved aside itself and never followed.
        if (st == docState::bad) (void)plat::renamePath(path(), aside);
        bool lossy = false;
        // A declined edit stops here, before any write. A bad file has been moved aside by then
        // all the same.
        if (!fn(doc, lossy)) return;
        // The new document lacks what fn could not represent, so the old text is saved first,
        // before the write below replaces it. A bad file was already renamed and a missing one has
        // no text, hence the test for good.
        if (lossy && st == docState::good) (void)base::writeFileAtomic(aside, raw, 0600);
        // locked ignores the result of creating the folder; this second attempt is the one whose
        // failure reaches the caller.
        if (base::Error e = base::makeDirs(dir_, 0700)) {
          err = e;
          return;
        }
        // The atomic write is what permits read to work without the lock: a reader meets the old
        // file or the new one, not half of either.
        err = base::writeFileAtomic(path(), base::jsonEncode(doc, indent), 0600);
      },
      true);
  return err;
}

// ---- session preferences

namespace {

// Shares its lock name with parentsStore, so a callback running inside an edit of one of these two
// stores must not start an edit of the other: the process mutex would block on itself.
prefFile prefsStore(const std::string& dir) { return prefFile(dir, "session-prefs.json", ".prefs.lock"); }

// Turns the file into one set per account. A value of the wrong type is skipped and raises lossy,
// which makes edit keep the old text beside the rewritten file; an absent or null member is an
// empty one and raises nothing.
std::map<std::string, sessPrefSet> prefsOf(const json& doc, bool& lossy) {
  std::map<std::string, sessPrefSet> all;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const json& v = it.value();
    if (!v.is_object()) {
      lossy = true;
      continue;
    }
    sessPrefSet s;
    if (auto p = v.find("pins"); p != v.end()) s.pins = keyList(*p, lossy);
    if (auto p = v.find("archived"); p != v.end()) s.archived = keyList(*p, lossy);
    if (auto p = v.find("collapsed"); p != v.end()) s.collapsed = keyList(*p, lossy);
    if (auto p = v.find("names"); p != v.end()) {
      if (p->is_object()) {
        for (auto n = p->begin(); n != p->end(); ++n) {
          // An empty name counts as lost too, since the sets hold no empty names: {"claude:1": ""}
          // yields no entry and sets lossy.
          if (n.value().is_string() && !n.value().get<std::string>().empty())
            s.names[n.key()] = n.value().get<std::string>();
          else lossy = true;
        }
      } else if (!p->is_null()) {
        lossy = true;
      }
    }
    all[it.key()] = std::move(s);
  }
  return all;
}

json prefsDoc(const std::map<std::string, sessPrefSet>& all) {
  json doc = json::object();
  for (const auto& [account, s] : all) {
    // The file's members in their documented order: an ordered record inside a map of accounts.
    json set;
    set["pins"] = s.pins;
    // Made an object up front, so an account without names gets {} here instead of lacking the
    // member.
    set["names"] = json::object();
    for (const auto& [k, v] : s.names) set["names"][k] = v;
    set["archived"] = s.archived;
    // Written only when there is something in it, whereas pins, names and archived appear even
    // when empty. Reading the file back gives the same set either way.
    if (!s.collapsed.empty()) set["collapsed"] = s.collapsed;
    doc[account] = std::move(set);
  }
  return doc;
}

}  // namespace

// Reads without the lock. When lossy is given it is overwritten with this call's result, not
// combined with an earlier value.
std::map<std::string, sessPrefSet> loadSessPrefsAll(const std::string& dir, bool* lossy) {
  bool l = false;
  auto all = prefsOf(prefsStore(dir).read(), l);
  if (lossy) *lossy = l;
  return all;
}

sessPrefSet sessPrefsFor(const std::string& dir, const std::string& account) {
  sessPrefSet s;
  // Taking the lock makes the read wait for an edit in progress. loadSessPrefsAll takes none
  // itself, so the nested call does not block. An account that is not in the file gets an empty
  // set.
  prefsStore(dir).locked([&] {
    auto all = loadSessPrefsAll(dir);
    if (auto it = all.find(account); it != all.end()) s = it->second;
  });
  return s;
}

base::Error editSessPrefs(const std::string& dir, const std::string& account,
                          const std::function<void(sessPrefSet&)>& edit) {
  return prefsStore(dir).edit([&](json& doc, bool& lossy) {
    auto all = prefsOf(doc, lossy);
    // The index creates an empty set for an account seen for the first time, so the callback need
    // not care whether one existed. The account is then written out even if the callback leaves
    // its set empty.
    edit(all[account]);
    doc = prefsDoc(all);
    return true;
  });
}

// Merges the names of all accounts by session key. Accounts come in sorted order and a later one
// overwrites: if "a" and "b" both name claude:1, the name from "b" is returned.
std::map<std::string, std::string> deskSessNames(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& [account, s] : loadSessPrefsAll(dir))
    for (const auto& [k, v] : s.names) out[k] = v;
  return out;
}

std::string cleanSessName(const std::string& text) {
  std::string s;
  // The cast matters where char is signed: bytes of a multi-byte UTF-8 letter would be negative
  // there, fall below 0x20 and turn into spaces. Replacing comes before trimming so that a line
  // end at the edge disappears: "a\tb\n" becomes "a b".
  for (char ch : text) s.push_back(static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f ? ' ' : ch);
  s = std::string(base::trimSpace(s));
  size_t i = 0, runes = 0;
  while (i < s.size() && runes < 120) {
    // Advances by whole characters so the cut cannot split one: 130 two-byte letters end at i =
    // 240. The minimum of 1 guarantees progress even if the decoder reports a length of 0.
    i += std::max<size_t>(1, base::decodeRune(std::string_view(s).substr(i)).second);
    runes++;
  }
  return s.substr(0, i);
}

// Marks each row from the person's set and returns pinned rows first, in the order of set.pins,
// then the others in the order they came.
std::vector<otherSession> applySessPrefs(std::vector<otherSession> rows, const sessPrefSet& set) {
  std::map<std::string, size_t> pinAt;
  // A key pinned twice keeps its last position: for the pins x, y, x the row y comes before x.
  for (size_t i = 0; i < set.pins.size(); i++) pinAt[set.pins[i]] = i;
  std::vector<std::pair<size_t, otherSession>> pinned;
  std::vector<otherSession> rest;
  for (auto& r : rows) {
    std::string key = sessKey(r.Provider, r.ID);
    if (auto n = set.names.find(key); n != set.names.end() && !n->second.empty()) {
      // Was keeps the program's own title, and only when the chosen name differs. It has to be set
      // before the next line overwrites Title.
      if (n->second != r.Title) r.Was = r.Title;
      r.Name = r.Title = n->second;
    }
    r.Archived = listed(set.archived, key);
    r.Collapsed = listed(set.collapsed, key);
    auto p = pinAt.find(key);
    // Archived beats pinned: such a row stays among the rest and Pinned is not set here. A row
    // without an id is left out as well, as its key would be just the provider and a colon.
    if (p != pinAt.end() && !r.Archived && !r.ID.empty()) {
      r.Pinned = true;
      pinned.emplace_back(p->second, std::move(r));
    } else {
      rest.push_back(std::move(r));
    }
  }
  // Stable, so two rows with the same key share a position and keep the order they arrived in.
  std::stable_sort(pinned.begin(), pinned.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<otherSession> out;
  out.reserve(rows.size());
  for (auto& [_, r] : pinned) out.push_back(std::move(r));
  for (auto& r : rest) out.push_back(std::move(r));
  return out;
}

// ---- parents

namespace {

// The parent links share the preferences' lock: one writer of either file at a time.
prefFile parentsStore(const std::string& dir) { return prefFile(dir, "session-parents.json", ".prefs.lock"); }

// Entries that are not objects are skipped. Within an entry, a text field of the wrong type reads
// as empty, and a time that is not an integer leaves the record's default.
std::map<std::string, sessParent> parentsOf(const json& doc) {
  std::map<std::string, sessParent> out;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const json& v = it.value();
    if (!v.is_object()) continue;
    sessParent p;
    auto str = [&](const char* k) {
      auto f = v.find(k);
      return f != v.end() && f->is_string() ? f->get<std::string>() : std::string();
    };
    p.parent = str("parent");
    p.how = str("how");
    p.by = str("by");
    p.lane = str("lane");
    if (auto f = v.find("at"); f != v.end() && f->is_number_integer()) p.at = f->get<int64_t>();
    out[it.key()] = std::move(p);
  }
  return out;
}

json parentJSON(const sessParent& p) {
  json v;
  // Written even when empty, because an empty parent is meaningful: it is what markTop stores. The
  // optional fields below are left out instead and read back as empty.
  v["parent"] = p.parent;
  v["at"] = p.at;
  if (!p.how.empty()) v["how"] = p.how;
  if (!p.by.empty()) v["by"] = p.by;
  if (!p.lane.empty()) v["lane"] = p.lane;
  return v;
}

json parentsDoc(const std::map<std::string, sessParent>& all) {
  json doc = json::object();
  for (const auto& [k, p] : all) doc[k] = parentJSON(p);
  return doc;
}

}  // namespace

std::map<std::string, sessParent> loadSessParents(const std::string& dir) {
  return parentsOf(parentsStore(dir).read());
}

base::Error recordParent(const std::string& dir, const std::string& child, const std::string& parent,
                         const std::string& how) {
  if (!validRef(child) || !validRef(parent))
    return base::errorf("a session is PROVIDER:ID (claude:3f2a...), got {} -> {}", base::quote(child),
                        base::quote(parent));
  // A session linked to itself is ignored without an error, and the file is not touched.
  if (child == parent) return {};
  base::Error refused;
  base::Error err = parentsStore(dir).edit([&](json& doc, bool&) {
    auto all = parentsOf(doc);
    std::string at = parent;
    // Climbs from the intended parent to see whether the child is above it. With C under B and B
    // under A, linking A to parent C visits C, B, A and is refused, since it would close a loop.
    // The limit of 64 steps ends the climb if the file already holds a loop.
    for (int step = 0; step < 64 && !at.empty(); step++) {
      if (at == child) {
        refused = base::errorf("{} is already an ancestor of {}", child, parent);
        return false;
      }
      auto it = all.find(at);
      if (it == all.end()) break;
      at = it->second.parent;
    }
    if (auto it = all.find(child); it != all.end()) {
      // An unchanged link is not rewritten, so its time stays that of the first recording. A
      // session marked top keeps that mark unless the new link comes with how "cli".
      if (it->second.parent == parent || (it->second.how == "top" && how != "cli")) return false;
    }
    // Replaces the whole record: by and lane of an earlier link are not carried over.
    all[child] = {.parent = parent, .at = nowSec(), .how = how};
    doc = parentsDoc(all);
    return true;
  });
  // The callback can only answer yes or no, and a declined edit returns no error, so the refusal
  // travels in its own variable.
  return refused ? refused : err;
}

// Stores the session with an empty parent and how "top". The empty parent ends climbs through the
// links, and the mark makes recordParent turn down later links other than those with how "cli".
// Marking again changes neither the time nor by.
base::Error markTop(const std::string& dir, const std::string& ref, const std::string& by) {
  if (!validRef(ref)) return base::errorf("a session is PROVIDER:ID (claude:3f2a...), got {}", base::quote(ref));
  return parentsStore(dir).edit([&](json& doc, bool&) {
    auto all = parentsOf(doc);
    if (auto it = all.find(ref); it != all.end() && it->second.how == "top") return false;
    all[ref] = {.parent = "", .at = nowSec(), .how = "top", .by = by};
    doc = parentsDoc(all);
    return true;
  });
}

// The explicit variable wins, but only as a valid full reference; anything else there falls
// through to the second. That one holds a bare id, so "abc" becomes "claude:abc" before it is
// checked.
std::string parentFromEnv() {
  std::string named(base::trimSpace(plat::getEnv("VEXMOOR_PARENT_SESSION")));
  if (validRef(named)) return named;
  std::string claude(base::trimSpace(plat::getEnv("CLAUDE_CODE_SESSION_ID")));
  if (!claude.empty() && validRef("claude:" + claude)) return "claude:" + claude;
  return "";
}

void applyParents(std::vector<otherSession>& rows, const std::map<std::string, sessParent>& parents) {
  if (parents.empty()) return;
  for (auto& r : rows) {
    if (r.ID.empty()) continue;
    // A recorded link replaces the parent the row came with, even when the recorded one is empty:
    // that is how a top mark detaches a session.
    if (auto it = parents.find(sessKey(r.Provider, r.ID)); it != parents.end()) r.Parent = it->second.parent;
  }
}

// Counts descendants at every depth, not just direct children. With B under A and C under B, the
// walk from B adds 1 to A, and the walk from C adds 1 to B and 1 to A, so A ends with 2 and B with
// 1.
void kidsFromParents(std::vector<otherSession>& rows, const std::map<std::string, sessParent>& parents) {
  if (parents.empty()) return;
  std::map<std::string, int64_t> kids;
  for (const auto& [child, _] : parents) {
    // A hand-edited file may hold a loop: each walk stops at a reference it has seen.
    std::set<std::string> seen{child};
    std::string at = child;
    for (;;) {
      auto it = parents.find(at);
      if (it == parents.end() || it->second.parent.empty() || seen.count(it->second.parent)) break;
      at = it->second.parent;
      seen.insert(at);
      kids[at]++;
    }
  }
  for (auto& r : rows) {
    if (r.ID.empty()) continue;
    auto it = kids.find(sessKey(r.Provider, r.ID));
    // Rows without descendants are set to 0, replacing what they carried. With no links at all the
    // function has returned earlier and the rows keep their values.
    r.Kids = it == kids.end() ? 0 : it->second;
  }
}

// ---- closed and moved sessions

namespace {

// Has a lock of its own, so closing a session does not wait for an edit of preferences or parent
// links.
prefFile closedStore(const std::string& dir) { return prefFile(dir, "session-closed.json", ".closed.lock"); }

deskClosed closedOf(const json& doc) {
  deskClosed out;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const json& v = it.value();
    if (!v.is_object()) continue;
    auto str = [&](const char* k) {
      auto f = v.find(k);
      return f != v.end() && f->is_string() ? f->get<std::string>() : std::string();
    };
    auto num = [&](const char* k) {
      auto f = v.find(k);
      return f != v.end() && f->is_number_integer() ? f->get<int64_t>() : int64_t{0};
    };
    out[it.key()] = {.at = num("at"),
                     .to = str("to"),
                     .tab = num("tab"),
                     .provider = str("provider"),
                     .sid = str("sid"),
                     .title = str("title"),
                     .cwd = str("cwd")};
  }
  return out;
}

// Leaves out empty texts and a tab of 0. closedOf reads an absent field as exactly those values,
// so nothing changes on a round trip; the time is written regardless.
json closedDoc(const deskClosed& all) {
  json doc = json::object();
  for (const auto& [k, r] : all) {
    json v;
    v["at"] = r.at;
    if (!r.to.empty()) v["to"] = r.to;
    if (r.tab != 0) v["tab"] = r.tab;
    if (!r.provider.empty()) v["provider"] = r.provider;
    if (!r.sid.empty()) v["sid"] = r.sid;
    if (!r.title.empty()) v["title"] = r.title;
    if (!r.cwd.empty()) v["cwd"] = r.cwd;
    doc[k] = std::move(v);
  }
  return doc;
}

}  // namespace

deskClosed loadDeskClosed(const std::string& dir) { return closedOf(closedStore(dir).read()); }

void editDeskClosed(const std::string& dir, const std::function<void(deskClosed&)>& fn) {
  // The catalogue only steers what the list shows: a failed write is dropped.
  (void)closedStore(dir).edit([&](json& doc, bool&) {
    auto all = closedOf(doc);
    fn(all);
    // Trims after the callback, so its additions count towards the limit too. The record with the
    // smallest time goes first; among equal times, the one whose key sorts first.
    while (all.size() > kClosedKeep) {
      auto oldest = std::min_element(all.begin(), all.end(),
                                     [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
      all.erase(oldest);
    }
    doc = closedDoc(all);
    return true;
  });
}

void deskUnclose(const std::string& dir, const std::string& provider, const std::string& sid) {
  if (sid.empty()) return;
  std::string key = sessKey(provider, sid);
  // A cheap look without the lock spares a rewrite of the file for sessions that were not closed.
  // The edit reads the file again under the lock, so erasing a key that has gone meanwhile does
  // nothing.
  if (!loadDeskClosed(dir).count(key)) return;
  editDeskClosed(dir, [&](deskClosed& all) { all.erase(key); });
}

std::vector<otherSession> dropClosed(std::vector<otherSession> rows, const deskClosed& closed,
                                     const std::function<bool(const otherSession&)>& live) {
  std::vector<otherSession> out;
  out.reserve(rows.size());
  for (auto& r : rows) {
    bool isLive = live(r);
    if (!r.ID.empty() && !isLive) {
      // With a close at 100, a session last used at 102 stays hidden and one used at 103 is listed
      // again. Live rows skip this test and remain whatever the catalogue says.
      auto it = closed.find(sessKey(r.Provider, r.ID));
      // Used again more than 2 s after the close: the session is back.
      if (it != closed.end() && it->second.at + 2 >= std::max(r.Last, r.Active)) continue;
    }
    // Only a session that has an id and is not live can be closed from the list; without an id
    // there would be no key to record.
    r.Closable = !r.ID.empty() && !isLive;
    out.push_back(std::move(r));
  }
  return out;
}

void deskCloseMoved(const std::string& dir, const movedTab& tab, const std::string& to, int64_t now) {
  if (tab.sid.empty()) return;
  std::string title = tab.title;
  // deskMovedRows adds this ending when it shows the record. Stripping it here keeps a tab that
  // moves twice from reading "x (moved) (moved)".
  if (const std::string end = " (moved)"; base::hasSuffix(title, end)) title.resize(title.size() - end.size());
  editDeskClosed(dir, [&](deskClosed& all) {
    all[sessKey(tab.provider, tab.sid)] = {
        .at = now, .to = to, .tab = tab.id, .provider = tab.provider, .sid = tab.sid, .title = title, .cwd = tab.cwd};
  });
}

json deskMovedRows(const std::string& dir, const std::vector<movedTab>& tabs, int64_t now) {
  // Holds both tab ids such as "t7" and session keys, so a record is hidden when either its old
  // tab or its session is present among the given tabs.
  std::set<std::string> seen;
  for (const auto& t : tabs) {
    seen.insert("t" + std::to_string(t.id));
    if (!t.sid.empty()) seen.insert(sessKey(t.provider, t.sid));
  }
  std::vector<std::pair<std::string, deskClosedRec>> shown;
  for (const auto& [key, r] : loadDeskClosed(dir)) {
    std::string id = "t" + std::to_string(r.tab);
    // Shown are records with a destination, a tab number and a session id, for up to 86400
    // seconds: one exactly that old still appears. A plain close has no destination and is passed
    // over.
    if (r.to.empty() || r.tab <= 0 || r.sid.empty() || seen.count(id) || seen.count(key) || now - r.at > 86400)
      continue;
    // The row's id is built from the tab number, so a second record of the same tab is skipped to
    // keep ids unique.
    seen.insert(id);
    shown.emplace_back(id, r);
  }
  std::stable_sort(shown.begin(), shown.end(), [](const auto& a, const auto& b) { return a.second.at > b.second.at; });
  json rows = json::array();
  for (const auto& [id, r] : shown) {
    json row;
    row["id"] = id;
    row["kind"] = r.provider;
    // The title came from a tab that another program may have named: no control characters.
    std::string title;
    for (char ch : r.title + " (moved)")
      if (static_cast<unsigned char>(ch) >= 0x20 && ch != 0x7f) title.push_back(ch);
    row["title"] = title;
    row["state"] = "moved";
    if (!r.cwd.empty()) row["cwd"] = r.cwd;
    row["last"] = r.at;
    row["attached"] = 0;
    row["provider"] = r.provider;
    row["sid"] = r.sid;
    row["host"] = "tab";
    row["agent"] = xdAgentInfoJSON({.State = "moved", .To = r.to});
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace vxm
