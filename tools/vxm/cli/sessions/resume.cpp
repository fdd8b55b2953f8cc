// The resume store's files: entries under one lock between processes, the supervisor's state,
// the event log, marks, notes and requests, and the readers of a lane's own folder. Every
// folder here is written by other processes too, so each reader takes what does not read as
// its empty case and never opens anything but a regular file.
#include "sessions/resume.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "agents/claudecopy.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "plat/fs.h"
#include "plat/nofollow.h"
#include "plat/sysinfo.h"

namespace vxm {

namespace {

using ojson = nlohmann::ordered_json;

// Byte limits given to readRegularFile: 1 << 20 is 1048576 for one lane entry or one onresume
// text, 16 << 20 is 16777216 for state.json, which keeps every run in a single file.
constexpr size_t kEntryLimit = 1 << 20;
constexpr size_t kStateLimit = 16 << 20;

int64_t nowSec() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// An open regular file (never a link, pipe or device) and what stat said of it.
struct opened {
  plat::Fd fd;
  plat::FileInfo info;
};

// The open must not block, because opening a FIFO with no writer would otherwise hang the caller.
// The type is asked of the descriptor and not of the path, so the file that was checked is the
// file that gets read even if the path is replaced in between.
std::optional<opened> openRegular(const std::string& path) {
  auto fd = plat::openFd(path, plat::oflags::read | plat::oflags::noFollow | plat::nfflags::nonBlock);
  if (!fd) return std::nullopt;
  opened o{std::move(*fd), {}};
  if (plat::statFd(o.fd.get(), o.info) || o.info.type != plat::FileType::regular) return std::nullopt;
  return o;
}

// Reads the half-open range from `from` to `to`. An error or an early end of file stops the loop
// and keeps the bytes so far, so a file that shrank gives a shorter text.
std::string readRange(int fd, uint64_t from, uint64_t to) {
  std::string out;
  char buf[65536];
  while (from < to) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buf, to - from));
    auto r = plat::readAt(fd, std::span<char>(buf, want), from);
    if (r.err || r.n == 0) break;
    out.append(buf, r.n);
    from += r.n;
  }
  return out;
}

// Calls `fn` on each line of a regular file, in order, until it returns false. A line longer
// than `limit` ends the walk; what came before it counts.
void eachLine(const std::string& path, size_t limit, const std::function<bool(std::string_view)>& fn) {
  auto f = openRegular(path);
  if (!f) return;
  std::string line;
  char buf[65536];
  uint64_t off = 0;
  for (;;) {
    auto r = plat::readAt(f->fd.get(), std::span<char>(buf, sizeof buf), off);
    if (r.err || r.n == 0) break;
    off += r.n;
    std::string_view chunk(buf, r.n);
    // One 64 KiB chunk can hold many lines, and one line can span chunks: `line` carries the
    // unfinished part over to the next read.
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        line.append(chunk);
        chunk = {};
      } else {
        line.append(chunk.substr(0, nl));
        chunk.remove_prefix(nl + 1);
        if (line.size() > limit || !fn(line)) return;
        line.clear();
      }
      // The unfinished part is measured too, so a file without newlines cannot grow `line` by more
      // than one chunk past the limit.
      if (line.size() > limit) return;
    }
  }
  // A last line without its newline still counts.
  if (!line.empty() && line.size() <= limit) fn(line);
}

// The views point into `line` and are good only as long as it is. Runs of blanks make no empty
// fields, and a carriage return counts as a blank, so "a  b\r" gives "a" and "b".
std::vector<std::string_view> fieldsOf(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) i++;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') j++;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// The lanes folder's lock: the byte-0 lock excludes other processes (and other descriptors of
// this one); the mutex keeps this process's own threads from each opening one and waiting on
// the lock in the kernel when they could simply queue.
std::mutex& lanesMutex() {
  static std::mutex m;
  return m;
}

// Runs `fn` with the lanes lock held. The mutex is not recursive, so `fn` must not call
// resumeSave, resumeEdit or resumeSetWant, which would wait for themselves.
template <class F>
void withLanesLock(const std::string& dir, F&& fn) {
  std::lock_guard lk(lanesMutex());
  const std::string lanes = dir + "/lanes";
  (void)plat::makeFolders(lanes, 0700);
  std::optional<plat::Fd> held;
  auto fd =
      plat::openFd(lanes + "/.lock", plat::oflags::readWrite | plat::oflags::create | plat::oflags::noFollow, 0600);
  // lockFirstByte returns something true on failure. `held` is filled only after the lock was
  // taken, so the unlock below never touches a lock this call does not own.
  if (fd && !plat::lockFirstByte(fd->get(), true)) held = std::move(*fd);
  fn();
  if (held) (void)plat::unlockFirstByte(held->get());
}

// Unreadable, not JSON and not a valid entry all give the same nullopt. resumeEdit repeats these
// steps itself because it has to say which one failed.
std::optional<resumeEntry> readEntryFile(const std::string& path) {
  auto body = base::readRegularFile(path, kEntryLimit);
  if (!body) return std::nullopt;
  auto j = base::jsonParse(*body);
  if (!j) return std::nullopt;
  return resumeEntryFrom(*j);
}

// The caller holds the lanes lock. The name is checked before it becomes part of a path, and the
// file is replaced atomically because the readers take no lock and must find either the old entry
// or the new one.
base::Error writeEntry(const std::string& dir, const resumeEntry& e) {
  if (!resumeLaneName(e.Name)) return base::errorf("bad lane name {:?}", e.Name);
  if (base::Error err = base::makeDirs(dir + "/lanes", 0700)) return err;
  return base::writeFileAtomic(resumeEntryPath(dir, e.Name), base::jsonEncode(resumeEntryJSON(e), true) + "\n", 0600);
}

// Best effort: a failure is dropped, since a lost log line must not stop the caller's work.
// Opening without blocking keeps a FIFO at this path from hanging the writer.
void appendTo(const std::string& path, const std::string& text) {
  auto fd = plat::openFd(path,
                         plat::oflags::write | plat::oflags::create | plat::oflags::append | plat::oflags::noFollow |
                             plat::nfflags::nonBlock,
                         0600);
  if (!fd) return;
  plat::FileInfo fi;
  if (plat::statFd(fd->get(), fi) || fi.type != plat::FileType::regular) return;
  (void)plat::writeAll(fd->get(), text);
}

// The empty path is refused here, so a lane entry without a folder does not lead resumeReport to
// write "/RESUME_FAILED.txt" at the root.
bool isFolder(const std::string& path) {
  plat::FileInfo fi;
  return !path.empty() && !plat::statPath(path, true, fi) && fi.type == plat::FileType::directory;
}

// A missing key or a value of the wrong type leaves `out` as it was, so the field's default
// stands. Only whole numbers count for the integer fields: 2 is taken, 2.0 is not.
template <class T>
void take(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end()) return;
  if constexpr (std::is_same_v<T, std::string>) {
    if (it->is_string()) out = it->get<std::string>();
  } else {
    if (it->is_number_integer()) out = it->get<T>();
  }
}

// A run's members in the order they are written; each is a text or a count.
struct runField {
  const char* key;
  // Each row sets exactly one of the two member pointers; the loops test which one before using
  // it.
  std::string resumeRun::*text;
  int64_t resumeRun::*count;
};
// Both resumeStateJSON and resumeStateFrom walk this table, so a new run member needs one row here
// to be saved and loaded alike.
constexpr runField kRunFields[] = {{"handled", &resumeRun::Handled, nullptr},
                                   {"tries", nullptr, &resumeRun::Tries},
                                   {"quick", nullptr, &resumeRun::Quick},
                                   {"next_at", nullptr, &resumeRun::NextAt},
                                   {"last_start", nullptr, &resumeRun::LastStart},
                                   {"last_exit", nullptr, &resumeRun::LastExit},
                                   {"last_reason", &resumeRun::LastReason, nullptr},
                                   {"class", &resumeRun::Class, nullptr},
                                   {"failed", &resumeRun::Failed, nullptr},
                                   {"nudged", &resumeRun::Nudged, nullptr}};

}  // namespace

// A non-empty variable replaces the whole path; "/resume" is added only to the state folder.
std::string resumeDir(const std::string& stateDir) {
  std::string dir = plat::getEnv("VEXMOOR_RESUME_DIR");
  return dir.empty() ? stateDir + "/resume" : dir;
}

// The name becomes a file name, so the first character must be a letter or digit: that keeps out
// "../x" and ".lock", and no slash is allowed anywhere. Letters are compared as ASCII, so the
// locale has no say. "w1" and "a.b-2" pass; "-x" and a name of 81 characters do not.
bool resumeLaneName(const std::string& name) {
  if (name.empty() || name.size() > 80) return false;
  auto alnum = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(name[0])) return false;
  return std::all_of(name.begin() + 1, name.end(),
                     [&](char c) { return alnum(c) || c == '_' || c == '.' || c == '-'; });
}

// Finds the first 8-4-4-4-12 group of lower-case hex digits anywhere in the text. What stands
// around it is not looked at: "x-0a1b2c3d-0000-4000-8000-00000000000a" gives the 36 characters
// from index 2. Upper-case digits do not match.
std::string resumeFirstUUID(const std::string& text) {
  static constexpr int kGroups[] = {8, 4, 4, 4, 12};
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  // 32 digits and 4 dashes make 36. Adding to `i` instead of subtracting from the size keeps a
  // text shorter than 36 from wrapping around.
  for (size_t i = 0; i + 36 <= text.size(); i++) {
    size_t p = i;
    bool ok = true;
    for (int g = 0; g < 5 && ok; g++) {
      for (int k = 0; k < kGroups[g] && ok; k++) ok = hex(text[p++]);
      if (ok && g < 4) ok = text[p++] == '-';
    }
    if (ok) return text.substr(i, 36);
  }
  return "";
}

std::string resumeEntryPath(const std::string& dir, const std::string& name) {
  return dir + "/lanes/" + name + ".json";
}

// The ordered JSON type writes members in the order they are set here. Empty members are left out,
// but kind, name, argv and want are written in any case. A new member has to go in here and in
// resumeEntryFrom, or the next resumeEdit drops it from the file.
ojson resumeEntryJSON(const resumeEntry& e) {
  ojson j;
  j["kind"] = e.Kind.empty() ? "lane" : e.Kind;
  j["name"] = e.Name;
  if (!e.Sid.empty()) j["sid"] = e.Sid;
  if (!e.Dir.empty()) j["dir"] = e.Dir;
  j["argv"] = e.Argv;
  if (!e.Cwd.empty()) j["cwd"] = e.Cwd;
  if (!e.Env.empty()) {
    ojson env = ojson::object();
    for (const auto& [k, v] : e.Env) env[k] = v;
    j["env"] = env;
  }
  if (!e.Model.empty()) j["model"] = e.Model;
  j["want"] = e.Want;
  if (!e.Why.empty()) j["why"] = e.Why;
  if (e.Added != 0) j["added"] = e.Added;
  return j;
}

// All or nothing: one known member of the wrong type rejects the whole entry, so a lane never runs
// from half-read settings.
std::optional<resumeEntry> resumeEntryFrom(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  resumeEntry e;
  // `take` would pass over a wrong type in silence, so the types are checked first.
  for (const char* k : {"kind", "name", "sid", "dir", "cwd", "model", "want", "why"})
    if (j.contains(k) && !j[k].is_string()) return std::nullopt;
  take(j, "kind", e.Kind);
  take(j, "name", e.Name);
  take(j, "sid", e.Sid);
  take(j, "dir", e.Dir);
  take(j, "cwd", e.Cwd);
  take(j, "model", e.Model);
  take(j, "want", e.Want);
  take(j, "why", e.Why);
  if (j.contains("added")) {
    if (!j["added"].is_number_integer()) return std::nullopt;
    e.Added = j["added"].get<int64_t>();
  }
  auto argv = j.find("argv");
  if (argv == j.end() || !argv->is_array()) return std::nullopt;
  for (const auto& a : *argv) {
    if (!a.is_string()) return std::nullopt;
    e.Argv.push_back(a.get<std::string>());
  }
  if (auto env = j.find("env"); env != j.end()) {
    if (!env->is_object()) return std::nullopt;
    for (const auto& [k, v] : env->items()) {
      if (!v.is_string()) return std::nullopt;
      e.Env[k] = v.get<std::string>();
    }
  }
  // A usable entry needs a valid name and at least one argument; want, dir and the rest may be
  // missing.
  if (!resumeLaneName(e.Name) || e.Argv.empty()) return std::nullopt;
  return e;
}

// Reads without the lock, and leaves out files that are not valid entries. The order is that of
// the file names, not of the names inside the entries, and two files that carry the same name both
// appear.
std::vector<resumeEntry> resumeEntries(const std::string& dir) {
  std::vector<plat::DirEntry> list;
  std::vector<resumeEntry> out;
  if (plat::listDir(dir + "/lanes", list)) return out;
  std::vector<std::string> names;
  for (const auto& d : list)
    if (d.name.size() > 5 && d.name.ends_with(".json") && d.name[0] != '.') names.push_back(d.name);
  std::sort(names.begin(), names.end());
  for (const auto& n : names)
    if (auto e = readEntryFile(dir + "/lanes/" + n)) out.push_back(std::move(*e));
  return out;
}

// Gives what the plain reader gives, but parses a file again only when its device, inode, size or
// modification time has changed.
std::vector<resumeEntry> resumeEntries(const std::string& dir, resumeEntryCache& cache) {
  std::vector<plat::DirEntry> list;
  std::vector<resumeEntry> out;
  if (plat::listDir(dir + "/lanes", list)) {
    cache.files.clear();
    return out;
  }
  std::vector<std::string> names;
  for (const auto& d : list)
    if (d.name.size() > 5 && d.name.ends_with(".json") && d.name[0] != '.') names.push_back(d.name);
  std::sort(names.begin(), names.end());
  std::map<std::string, resumeEntryCache::seen> kept;
  for (const auto& n : names) {
    const std::string path = dir + "/lanes/" + n;
    plat::FileInfo fi;
    if (plat::statPath(path, false, fi) || fi.type != plat::FileType::regular) continue;
    // The stat comes before the read. If a writer replaces the file in between, the older stamp is
    // kept with the newer entry, and the next call sees a difference and reads again.
    resumeEntryCache::seen s{fi.dev, fi.ino, fi.size, fi.mtimeNs, std::nullopt};
    auto it = cache.files.find(n);
    if (it != cache.files.end() && it->second.dev == s.dev && it->second.ino == s.ino && it->second.size == s.size &&
        it->second.mtimeNs == s.mtimeNs)
      s.entry = std::move(it->second.entry);
    else s.entry = readEntryFile(path);
    // A copy goes out, because the cache keeps its own. A bad file is kept as well, with no entry,
    // so it is not parsed again until it changes.
    if (s.entry) out.push_back(*s.entry);
    kept.emplace(n, std::move(s));
  }
  // The map is replaced as a whole, which forgets files that are no longer in the folder.
  cache.files = std::move(kept);
  return out;
}

std::optional<resumeEntry> resumeEntryNamed(const std::string& dir, const std::string& name) {
  if (!resumeLaneName(name)) return std::nullopt;
  return readEntryFile(resumeEntryPath(dir, name));
}

// Replaces whatever entry had this name without reading it. To change part of an entry use
// resumeEdit, which keeps the changes of other writers.
base::Error resumeSave(const std::string& dir, const resumeEntry& e) {
  base::Error err;
  withLanesLock(dir, [&] { err = writeEntry(dir, e); });
  return err;
}

// Reads, changes and writes within one hold of the lock, so no other edit can slip in between and
// be overwritten. When `fn` returns false nothing is written and no error is returned.
base::Error resumeEdit(const std::string& dir, const std::string& name, const std::function<bool(resumeEntry&)>& fn) {
  if (!resumeLaneName(name)) return base::errorf("bad lane name {:?}", name);
  base::Error err;
  withLanesLock(dir, [&] {
    const std::string path = resumeEntryPath(dir, name);
    auto body = base::readRegularFile(path, kEntryLimit);
    if (!body) {
      err = base::errorf("read lane {}: {}", name, body.error());
      return;
    }
    auto j = base::jsonParse(*body);
    if (!j) {
      err = base::errorf("read lane {}: {}", name, j.error());
      return;
    }
    auto e = resumeEntryFrom(*j);
    if (!e) {
      err = base::errorf("read lane {}: not a lane entry", name);
      return;
    }
    if (!fn(*e)) return;
    // The file is the one the caller named, whatever name the entry inside it carries.
    e->Name = name;
    err = writeEntry(dir, *e);
  });
  return err;
}

// The reason is replaced together with the wish; an empty `why` removes the old reason from the
// file.
base::Error resumeSetWant(const std::string& dir, const std::string& name, const std::string& want,
                          const std::string& why) {
  return resumeEdit(dir, name, [&](resumeEntry& e) {
    e.Want = want;
    e.Why = why;
    return true;
  });
}

// Zero counts and empty texts are left out, but a run with nothing set still appears as {}, so its
// key survives a save and a load.
std::string resumeStateJSON(const resumeState& st) {
  ojson j;
  j["at"] = st.At;
  j["pid"] = st.Pid;
  j["net"] = st.Net;
  j["wake"] = st.Wake;
  ojson runs = ojson::object();
  for (const auto& [key, r] : st.Runs) {
    ojson o = ojson::object();
    for (const auto& f : kRunFields) {
      if (f.text && !(r.*f.text).empty()) o[f.key] = r.*f.text;
      if (f.count && r.*f.count != 0) o[f.key] = r.*f.count;
    }
    runs[key] = o;
  }
  j["runs"] = runs;
  return base::jsonEncode(j, true);
}

// Unlike a lane entry, the state is read leniently: a field of the wrong type keeps its default, a
// run that is not an object is skipped, and the rest stands. `{"pid":"x","runs":[]}` gives the
// default pid and no runs.
resumeState resumeStateFrom(std::string_view text) {
  resumeState st;
  auto j = base::jsonParse(text);
  if (!j || !j->is_object()) return st;
  take(*j, "at", st.At);
  take(*j, "pid", st.Pid);
  take(*j, "net", st.Net);
  take(*j, "wake", st.Wake);
  auto runs = j->find("runs");
  if (runs == j->end() || !runs->is_object()) return st;
  for (const auto& [key, o] : runs->items()) {
    if (!o.is_object()) continue;
    resumeRun r;
    for (const auto& f : kRunFields) {
      if (f.text) take(o, f.key, r.*f.text);
      if (f.count) take(o, f.key, r.*f.count);
    }
    st.Runs[key] = r;
  }
  return st;
}

// A missing or unreadable file gives the same result as a state that was never saved.
resumeState resumeLoadState(const std::string& dir) {
  auto body = base::readRegularFile(dir + "/state.json", kStateLimit);
  if (!body) return {};
  return resumeStateFrom(*body);
}

base::Error resumeSaveState(const std::string& dir, const resumeState& st) {
  if (base::Error err = base::makeDirs(dir, 0700)) return err;
  return base::writeFileAtomic(dir + "/state.json", resumeStateJSON(st), 0600);
}

// The members are set in alphabetical order, which is the order they have on the line. If the
// folder cannot be made the event is dropped.
void resumeEvent(const std::string& dir, const std::string& kind, const std::string& key, const std::string& what) {
  if (base::makeDirs(dir, 0700)) return;
  ojson ev;
  ev["key"] = key;
  ev["kind"] = kind;
  ev["ts"] = localStamp();
  ev["what"] = what;
  // One write of one whole line, so lines of several writers never interleave.
  appendTo(dir + "/events.jsonl", base::jsonEncode(ev) + "\n");
}

std::string resumeStoppedFile(const std::string& dir, const std::string& provider, const std::string& sid) {
  return dir + "/stopped/" + provider + "_" + sid;
}

// The mark is the mere existence of a file; its content is not read. Two spellings count,
// "claude_ID" as resumeStoppedFile builds it and "claude:ID".
bool resumeTabStopped(const std::string& dir, const std::string& provider, const std::string& sid) {
  // Both parts go into a file name, so a slash, a dot name or an empty part means not stopped, and
  // no path is looked up.
  auto plain = [](const std::string& s) {
    return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos;
  };
  if (!plain(provider) || !plain(sid)) return false;
  plat::FileInfo fi;
  return !plat::statPath(resumeStoppedFile(dir, provider, sid), false, fi) ||
         !plat::statPath(dir + "/stopped/" + provider + ":" + sid, false, fi);
}

// The id must contain a UUID and no slash before it goes into a path. A missing file and one with
// only blanks both give "".
std::string resumePrompt(const std::string& dir, const std::string& sid) {
  if (resumeFirstUUID(sid).empty() || sid.find('/') != std::string::npos) return "";
  auto body = base::readRegularFile(dir + "/onresume/" + sid + ".txt", kEntryLimit);
  if (!body) return "";
  return std::string(base::trimSpace(*body));
}

// "tab:claude:ID" becomes clear/tab_claude_ID. The change cannot be undone from the name, since
// the key may have held "_" itself; that is why resumeClearFailed writes the full key into the
// file.
std::string resumeClearFile(const std::string& dir, const std::string& key) {
  std::string name = key;
  std::replace(name.begin(), name.end(), ':', '_');
  return dir + "/clear/" + name;
}

void resumeClearFailed(const std::string& dir, const std::string& key) {
  if (key.empty() || key.find('/') != std::string::npos || key == "." || key == "..") return;
  if (base::makeDirs(dir + "/clear", 0700)) return;
  (void)base::writeFileAtomic(resumeClearFile(dir, key), key + "\n", 0600);
}

// At most the last `n` bytes, measured by the size at opening, so text appended later is not
// included. The cut falls on a byte: the first line may be partial and a multibyte character
// split.
std::string resumeTail(const std::string& path, size_t n) {
  auto f = openRegular(path);
  if (!f) return "";
  uint64_t size = f->info.size;
  return readRange(f->fd.get(), size > n ? size - n : 0, size);
}

// Goes through the last 512 KiB line by line from the end, so the latest result wins.
std::string resumeResultText(const std::string& path) {
  std::string tail = resumeTail(path, 512 << 10);
  size_t end = tail.size();
  while (end > 0) {
    // `end` is the index of the newline that closes the line, or the size at first. For "a\nb\n"
    // the lines seen are "", "b" and "a"; then `end` is 0 and the loop stops.
    size_t start = tail.rfind('\n', end - 1);
    size_t from = start == std::string::npos ? 0 : start + 1;
    std::string_view line(tail.data() + from, end - from);
    end = start == std::string::npos ? 0 : start;
    // A cheap text search spares parsing the other lines. It wants this exact spelling, so
    // `{"type": "result"}` with a blank is passed over.
    if (line.find("\"type\":\"result\"") == std::string_view::npos) continue;
    auto j = base::jsonParse(line);
    if (!j || !j->is_object()) continue;
    std::string result;
    take(*j, "result", result);
    auto err = j->find("is_error");
    // An error text is returned whole; only the text of a success is cut below.
    if (err != j->end() && err->is_boolean() && err->get<bool>()) return "error: " + result;
    // The last 300 code points: count the bytes that start one.
    size_t cut = result.size();
    int points = 0;
    // Stepping back over bytes of the form 10xxxxxx does not count, so the loop stops on the first
    // byte of a character and the cut never splits one.
    while (cut > 0 && points < 300) {
      cut--;
      if ((static_cast<unsigned char>(result[cut]) & 0xC0) != 0x80) points++;
    }
    return result.substr(cut);
  }
  return "";
}

// -1 means the stamp did not parse; the log walk keeps 0 for a line that was never seen.
int64_t resumeUnix(std::string_view stamp) {
  auto ns = parseRFC3339Ns(stamp);
  if (!ns) return -1;
  return *ns / 1000000000;
}

namespace {

// `exit` is empty while no end was logged for the last start, "?" when the end had no rc= field,
// and otherwise the text after "rc=".
struct laneLogWalk {
  int64_t start = 0, done = 0;
  std::string exit, word;
};

// Reads lines such as "STAMP start on WORD" and "STAMP done on WORD rc=0"; others are skipped. A
// start clears the earlier end, so the result describes the last run only.
laneLogWalk walkLaneLog(const std::string& path) {
  laneLogWalk w;
  eachLine(path, kLaneLogLine, [&](std::string_view line) {
    auto f = fieldsOf(line);
    if (f.size() < 4 || f[2] != "on") return true;
    if (f[1] == "start") {
      w.start = resumeUnix(f[0]);
      w.done = 0;
      w.exit.clear();
      w.word = std::string(f[3]);
    } else if (f[1] == "done") {
      w.done = resumeUnix(f[0]);
      // "?" stands until an rc= field is found, and the last one wins: "rc=2 rc=3" gives "3".
      w.exit = "?";
      for (size_t i = 3; i < f.size(); i++)
        if (f[i].starts_with("rc=")) w.exit = std::string(f[i].substr(3));
    }
    return true;
  });
  return w;
}

}  // namespace

resumeLaneRun resumeLaneEnd(const std::string& laneDir) {
  resumeLaneRun r;
  auto w = walkLaneLog(laneDir + "/launch.log");
  r.start = w.start;
  r.done = w.done;
  r.exit = w.exit;
  // The newline between the two parts is there even when both are empty.
  r.output = resumeResultText(laneDir + "/run.jsonl") + "\n" + resumeTail(laneDir + "/run.err", 4096);
  const std::string note = laneDir + "/NOTE_to_root.txt";
  // A note older than the start belongs to an earlier run and does not count. Both times are in
  // whole seconds, so a note from the same second does. With an unreadable start stamp (-1) no
  // note counts.
  plat::FileInfo fi;
  if (!plat::statPath(note, false, fi) && fi.type == plat::FileType::regular && fi.mtimeNs / 1000000000 >= r.start &&
      r.start >= 0)
    r.reportReady = deskLaneNote(note).find("REPORT READY") != std::string::npos;
  return r;
}

deskLaneLogInfo deskLaneLog(const std::string& path) {
  auto w = walkLaneLog(path);
  return {w.start, w.word, w.exit};
}

// The last line with text in the file's final 64 KiB, trimmed and held to 160 code points.
std::string deskLaneNote(const std::string& path) {
  std::string body = resumeTail(path, 65536);
  std::string_view t = base::trimSpace(body);
  while (!t.empty()) {
    size_t nl = t.rfind('\n');
    std::string_view last = base::trimSpace(nl == std::string_view::npos ? t : t.substr(nl + 1));
    t = nl == std::string_view::npos ? std::string_view{} : t.substr(0, nl);
    if (last.empty()) continue;
    // Counted in code points, so the cut never splits one.
    size_t points = 0, cut = 0;
    for (size_t i = 0; i < last.size(); i++)
      if ((static_cast<unsigned char>(last[i]) & 0xC0) != 0x80) {
        // This is the first byte of the 160th code point, so `cut` keeps 159. A line of 160 is
        // returned whole; one of 161 becomes 159 and "...".
        if (points == 159) cut = i;
        points++;
      }
    if (points > 160) return std::string(last.substr(0, cut)) + "...";
    return std::string(last);
  }
  return "";
}

// The lane's own folder is written first and never created, so that copy is there even if the
// store's folder cannot be made.
void resumeReport(const std::string& dir, const resumeEntry& e, const std::string& why) {
  std::string line = localStamp() + " resume: lane " + e.Name + " not restarted: " + why + "\n";
  if (isFolder(e.Dir)) appendTo(e.Dir + "/RESUME_FAILED.txt", line);
  if (base::makeDirs(dir, 0700)) return;
  appendTo(dir + "/REPORT.txt", line);
}

std::string localStamp() {
  std::time_t t = static_cast<std::time_t>(nowSec());
  std::tm tm{};
  if (!plat::localTime(t, tm)) return base::rfc3339UTC(t);
  // The local calendar time read as if it were UTC is ahead of the real time by the offset.
  std::string wall = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                 tm.tm_hour, tm.tm_min, tm.tm_sec);
  // With a zone two hours ahead, 12:00 UTC has the wall time 14:00; read as UTC that is 7200
  // seconds too many, so `off` is 120 and the zone "+02:00". If the text did not parse, the offset
  // would be 0.
  int64_t asUTC = parseRFC3339Ns(wall + "Z").value_or(static_cast<int64_t>(t) * 1000000000) / 1000000000;
  int64_t off = (asUTC - static_cast<int64_t>(t)) / 60;
  // The sign is written apart, so hours and minutes come from the absolute value: -210 gives
  // "-03:30".
  std::string zone =
      off == 0 ? "Z" : fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', std::abs(off) / 60, std::abs(off) % 60);
  return wall + zone;
}

}  // namespace vxm
