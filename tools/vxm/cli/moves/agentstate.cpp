// An agent session's own files (its conversation) as a plain tar on the source, installed on
// the target under that device's state folder: every name is confined to that folder, the
// folders the agent programs name after the work folder are renamed, and the folder recorded
// in the transcripts follows the session to its new place.
#include <algorithm>
#include <cctype>
#include <map>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <set>

#include "agents/record.h"
#include "base/files.h"
#include "base/json.h"
#include "base/tar.h"
#include "base/text.h"
#include "moves/agentmove.h"
#include "moves/moves.h"
#include "plat/fd.h"
#include "plat/fs.h"
#include "plat/nofollow.h"

namespace vxm {

namespace {

// Shared by packing and installing, so both ends refuse an oversized session in the same words.
const char kTooLarge[] = "the session's files are larger than a move carries";
// First path parts that may be symbolic links on the target. Installing opens the folder behind
// such a link as a confined folder of its own; a link at another first part gets no such
// treatment.
const char* const kFollowed[] = {"projects", "todos", "sessions", ".grok", ".gemini"};

// A failed listing is not reported, so callers go on with whatever was collected. Sorting makes
// the result independent of the order the file system gives.
std::vector<plat::DirEntry> sortedDir(const std::string& dir) {
  std::vector<plat::DirEntry> out;
  (void)plat::listDir(dir, out);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

// Every regular file at or below `path`, folders in name order, links never followed.
void walkFiles(const std::string& path, std::vector<std::string>& out) {
  plat::FileInfo fi;
  // The plat calls return an error value that tests true on failure, so a path that cannot be
  // examined adds nothing and the walk goes on.
  if (plat::statPath(path, false, fi)) return;
  if (fi.type == plat::FileType::regular) {
    out.push_back(path);
    return;
  }
  // A symbolic link has neither type and ends here, which also keeps a link pointing back up the
  // tree from making the recursion endless.
  if (fi.type != plat::FileType::directory) return;
  for (const auto& e : sortedDir(path)) walkFiles(path + "/" + e.name, out);
}

bool isRegular(const std::string& path) {
  plat::FileInfo fi;
  return !plat::statPath(path, false, fi) && fi.type == plat::FileType::regular;
}

// The path under `root`, or empty when it is not below it.
std::string relUnder(const std::string& root, const std::string& full) {
  // The paths are compared as given first, then with both sides resolved, so a root reached
  // through a link still matches a file named by its real location.
  for (const auto& [r, f] : {std::pair{root, full}, std::pair{xdRealPath(root), xdRealPath(full)}}) {
    std::string rel = std::filesystem::path(f).lexically_relative(r).generic_string();
    // With root /a/b, the file /a/c/x comes out as "../c/x" and is refused, while a name such as
    // "..notes" passes because no slash follows the dots.
    if (!rel.empty() && rel != "." && rel != ".." && !base::hasPrefix(rel, "../")) return rel;
  }
  return "";
}

// A folder as a JSON encoder writes it inside a string, without the quotes: the standard
// form writes "<", ">" and "&" as \u escapes, other programs leave them alone.
std::string jsonText(std::string_view s, bool htmlEscape) {
  std::string enc = base::jsonEncode(nlohmann::json(std::string(s)), false, htmlEscape);
  return enc.size() >= 2 ? enc.substr(1, enc.size() - 2) : enc;
}

// The search resumes after the inserted text, so turning "a" into "aa" ends instead of matching
// its own output.
void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  // An empty search text matches at each position, so the loop would never finish.
  if (from.empty()) return;
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

// /w/my_app becomes -w-my-app. The mapping loses information: /w/my-app gives the same key, so a
// key cannot be turned back into a folder.
std::string claudeKey(const std::string& dir) {
  std::string out = dir;
  for (auto& c : out)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  return out;
}

// Percent-encodes a whole path into one folder name: /w/my app becomes %2Fw%2Fmy%20app. The slash
// has to be encoded too, or the result would split into several folders.
std::string pathSegment(const std::string& dir) {
  std::string out;
  for (unsigned char c : dir) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      // Room for the percent sign, two hex digits and the closing null.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

std::string lastPart(const std::string& name) {
  size_t cut = name.rfind('/');
  return cut == std::string::npos ? name : name.substr(cut + 1);
}

base::Result<std::string> readConfined(plat::ConfinedDir& dir, const std::string& name, size_t limit) {
  auto fd = dir.openRead(name);
  if (!fd) return std::unexpected(base::newError(fd.error().text()));
  base::FdReader r(fd->get());
  return base::readAll(r, limit);
}

// The bytes go to a temporary name beside the target and are renamed over it at the end, so a
// failure on the way leaves the old file as it was. Each failing step after the creation removes
// the temporary file.
base::Error writeConfined(plat::ConfinedDir& dir, const std::string& name, std::string_view bytes) {
  std::string tmp = name + ".xd-tmp";
  (void)dir.remove(tmp);
  auto fd = dir.createFile(tmp, 0600);
  if (!fd) return base::newError(name + ": " + fd.error().text());
  base::FdWriter w(fd->get());
  if (auto err = w.write(bytes)) {
    (void)dir.remove(tmp);
    return err;
  }
  // Synced before the rename; otherwise a crash could leave the final name on a file whose
  // contents never reached the disk.
  if (auto err = plat::syncFd(fd->get())) {
    (void)dir.remove(tmp);
    return base::newError(name + ": " + err.text());
  }
  fd->reset();
  if (auto err = dir.rename(tmp, name)) {
    (void)dir.remove(tmp);
    return base::newError(name + ": " + err.text());
  }
  return {};
}

// A static inside a function is built on first use, and C++ makes that safe between threads. It
// guards the read-change-write in xdLiftedSave.
std::mutex& liftedMu() {
  static std::mutex mu;
  return mu;
}

std::string liftedPath() { return xdDir() + "/lifted.json"; }

}  // namespace

// Fails when the session's main file or folder is not found, while side files are added if
// present. The root differs in meaning by provider: claude files sit directly below it, grok and
// agy files below a dot folder inside it.
base::Result<std::vector<xdStateFile>> xdStateFiles(const std::string& provider, const std::string& root,
                                                    const std::string& sid, const std::string& cwd) {
  std::vector<std::string> found;
  if (provider == "claude") {
    std::string t = xdAgent("claude", sid, cwd, root, xdClock::now()).transcriptPath();
    if (t.empty() || !isRegular(t))
      return std::unexpected(base::errorf("no transcript for session {} under {}", sid, root));
    found.push_back(t);
    // Dropping the six characters of ".jsonl" turns s1.jsonl into s1, the folder beside the
    // transcript. Without that suffix the name stays equal to the transcript and no folder is
    // looked for.
    std::string side = t.substr(0, t.size() - (base::hasSuffix(t, ".jsonl") ? 6 : 0));
    plat::FileInfo fi;
    if (side != t && !plat::statPath(side, false, fi) && fi.type == plat::FileType::directory) walkFiles(side, found);
    // The dash after the session id matters: without it, session "ab" would also pick up the files
    // of session "abc".
    for (const auto& e : sortedDir(root + "/todos"))
      if (base::hasPrefix(e.name, sid + "-") && base::hasSuffix(e.name, ".json") &&
          isRegular(root + "/todos/" + e.name))
        found.push_back(root + "/todos/" + e.name);
  } else if (provider == "codex") {
    std::string t = xdAgent("codex", sid, cwd, root, xdClock::now()).transcriptPath();
    if (t.empty() || !isRegular(t))
      return std::unexpected(base::errorf("no rollout for session {} under {}", sid, root));
    found.push_back(t);
  } else if (provider == "grok") {
    std::string sessions = root + "/.grok/sessions";
    // The session folder lies under a folder named for the work folder, so each one is tried in
    // name order and the first that holds this id is taken.
    for (const auto& e : sortedDir(sessions)) {
      std::string at = sessions + "/" + e.name + "/" + sid;
      plat::FileInfo fi;
      if (e.type == plat::FileType::directory && !plat::statPath(at, false, fi)) {
        walkFiles(at, found);
        break;
      }
    }
    // This also covers a session folder that exists but holds no regular file.
    if (found.empty()) return std::unexpected(base::errorf("no grok session {}", sid));
  } else if (provider == "agy") {
    std::string db = root + "/.gemini/antigravity-cli/conversations/" + sid + ".db";
    if (!isRegular(db)) return std::unexpected(base::errorf("no agy conversation {}", sid));
    found.push_back(db);
    // SQLite keeps recent commits in the -wal file until a checkpoint, so the database alone could
    // lack the latest writes.
    for (const char* extra : {"-wal", "-shm"})
      if (isRegular(db + extra)) found.push_back(db + extra);
  } else {
    return std::unexpected(base::errorf("a {} session cannot be moved this way", provider));
  }
  std::vector<xdStateFile> out;
  // The relative path becomes the name in the archive; a file that is not below the root even
  // after resolving links is left out.
  for (const auto& f : found)
    if (std::string rel = relUnder(root, f); !rel.empty()) out.push_back({rel, f});
  return out;
}

base::Error xdWriteStateTar(base::Writer& w, const std::vector<xdStateFile>& files) {
  base::TarWriter tw(w, false);
  int64_t total = 0;
  for (const auto& f : files) {
    plat::FileInfo fi;
    // A file that vanished or changed type since it was listed is skipped and does not fail the
    // move.
    if (plat::statPath(f.full, false, fi) || fi.type != plat::FileType::regular) continue;
    total += static_cast<int64_t>(fi.size);
    // Added up before reading, so an oversized session is refused without loading the file that
    // crosses the limit.
    if (total > kXdStateMax) return base::newError(kTooLarge);
    auto bytes = base::readFile(f.full, static_cast<size_t>(kXdStateMax) + 1);
    if (!bytes) return bytes.error();
    // The size comes from the bytes read, not from the earlier stat, because a live transcript may
    // grow in between and a tar header must match the data after it.
    base::TarEntry e{.name = f.rel,
                     .type = base::TarType::file,
                     .size = static_cast<int64_t>(bytes->size()),
                     .mode = 0600,
                     .mtime = fi.mtimeNs / 1000000000};
    if (auto err = tw.add(e)) return err;
    if (auto err = tw.data(*bytes)) return err;
  }
  return tw.close();
}

// Works on the text without parsing it, so other bytes, including incomplete lines, stay as they
// were. Moving /w/app to /srv/app turns "cwd":"/w/app/src" into "cwd":"/srv/app/src".
std::string xdRewriteCwd(std::string_view bytes, const std::string& oldDir, const std::string& newDir) {
  std::string out(bytes);
  if (oldDir.empty() || newDir.empty() || oldDir == newDir) return out;
  std::vector<std::pair<std::string, std::string>> encodings = {{jsonText(oldDir, true), jsonText(newDir, true)}};
  // The second spelling is needed just when the folder holds a character the two forms write
  // differently, such as "&".
  if (std::string p = jsonText(oldDir, false); p != encodings[0].first)
    encodings.emplace_back(p, jsonText(newDir, false));
  // The text after the folder must be a closing quote, a slash or a JSON-escaped backslash, so
  // /w/app does not match inside /w/app2.
  for (const auto& [o, n] : encodings)
    for (const char* key : {"\"cwd\":\"", "\"cwd\": \""})
      for (const char* end : {"\"", "/", "\\\\"}) replaceAll(out, key + o + end, key + n + end);
  return out;
}

// Entries are handled one at a time in archive order. The first error stops the work; files
// installed before it stay, and the notes gathered so far are returned with the error.
xdInstalled xdInstallState(const xdLiftInfo& info, const std::string& archive, const std::string& root,
                           const std::string& newTop, const std::string& newDir) {
  xdInstalled res;
  auto fail = [&](base::Error err) {
    res.err = std::move(err);
    return res;
  };
  auto fd = plat::openFd(archive, plat::oflags::read);
  if (!fd) return fail(base::newError(archive + ": " + fd.error().text()));
  base::FdReader in(fd->get());
  base::TarReader tr(in);
  if (auto err = plat::makeFolders(root, 0700)) return fail(base::newError(root + ": " + err.text()));
  auto top = plat::ConfinedDir::open(root);
  if (!top) return fail(base::newError(root + ": " + top.error().text()));
  std::map<std::string, plat::ConfinedDir> followed;
  // With a known top folder, the old top is swapped for the new one and paths below it keep their
  // tail. Otherwise the session's own folder is swapped for newDir.
  std::string oldDir = info.Root.empty() ? info.Cwd : info.Root, nowDir = info.Root.empty() ? newDir : newTop;
  std::set<std::string> written;
  for (;;) {
    auto next = tr.next();
    if (!next) return fail(next.error());
    if (!*next) break;
    const base::TarEntry& e = **next;
    // Normalising comes before the checks, so "a/../../x" is seen as "../x" and skipped.
    std::string name = std::filesystem::path(e.name).lexically_normal().generic_string();
    if (e.type != base::TarType::file || name.empty() || name == "." || name[0] == '/' || name == ".." ||
        base::hasPrefix(name, "../") || name.find("/../") != std::string::npos || base::hasSuffix(name, "/"))
      continue;
    std::vector<std::string> parts;
    for (size_t pos = 0; pos <= name.size();) {
      size_t cut = name.find('/', pos);
      if (cut == std::string::npos) cut = name.size();
      parts.push_back(name.substr(pos, cut - pos));
      pos = cut + 1;
    }
    // The minimum part counts ensure that the part being renamed is a folder with something below
    // it, not the file itself. For newDir /srv/app, projects/-w-app/s.jsonl becomes
    // projects/-srv-app/s.jsonl.
    if (info.Provider == "grok" && parts.size() >= 4 && parts[0] == ".grok" && parts[1] == "sessions")
      parts[2] = pathSegment(newDir);
    else if (info.Provider == "claude" && parts.size() >= 3 && parts[0] == "projects") parts[1] = claudeKey(newDir);
    name.clear();
    for (const auto& p : parts) name += (name.empty() ? "" : "/") + p;
    // One archive names each file once; a second entry of a name is not let overwrite the first.
    if (!written.insert(name).second) continue;
    // Tested before the buffer is sized, since the size comes from the archive's header.
    if (e.size > kXdStateMax) return fail(base::newError(kTooLarge));
    std::string bytes;
    bytes.resize(static_cast<size_t>(e.size));
    size_t got = 0;
    while (got < bytes.size()) {
      auto n = tr.read(std::span<char>(bytes.data() + got, bytes.size() - got));
      if (!n) return fail(n.error());
      if (*n == 0) break;
      got += *n;
    }
    bytes.resize(got);
    // Other files are copied byte for byte; a path of another length would shift the contents of a
    // database.
    if (base::hasSuffix(name, ".jsonl") || base::hasSuffix(name, ".json")) bytes = xdRewriteCwd(bytes, oldDir, nowDir);

    plat::ConfinedDir* dir = &*top;
    std::string rel = name;
    if (parts.size() > 1 && std::find(std::begin(kFollowed), std::end(kFollowed), parts[0]) != std::end(kFollowed)) {
      std::string link = root + "/" + parts[0];
      plat::FileInfo fi;
      if (!plat::statPath(link, false, fi) && fi.type == plat::FileType::symlink) {
        auto it = followed.find(parts[0]);
        if (it == followed.end()) {
          plat::FileInfo to;
          // This stat follows the link, so a dangling link or one to a file stops the install.
          if (plat::statPath(link, true, to) || to.type != plat::FileType::directory)
            return fail(base::newError(link + " is a link to something that is not a folder"));
          auto opened = plat::ConfinedDir::open(link);
          if (!opened) return fail(base::newError(link + ": " + opened.error().text()));
          it = followed.emplace(parts[0], std::move(*opened)).first;
        }
        // Elements of a std::map do not move when others are added, so the pointer stays valid,
        // and later entries reuse the folder opened first.
        dir = &it->second;
        // The opened folder already stands for the first part: projects/k/s.jsonl is written as
        // k/s.jsonl inside it.
        rel = name.substr(parts[0].size() + 1);
      }
    }
    if (size_t cut = rel.rfind('/'); cut != std::string::npos)
      if (auto err = dir->makeDirs(rel.substr(0, cut), 0700)) return fail(base::newError(rel + ": " + err.text()));
    plat::FileInfo here;
    if (!dir->stat(rel, here)) {
      // A folder or link in the file's place is the person's own arrangement, never replaced.
      if (here.type != plat::FileType::regular) return fail(base::newError(rel + " here is not a file"));
      // One byte beyond the new length is enough to tell that the existing file is longer.
      auto old = readConfined(*dir, rel, bytes.size() + 1);
      if (old && *old == bytes) continue;
      // If the old contents are the beginning of the new, the session merely went on and replacing
      // loses nothing. A file that differs or cannot be read is renamed aside first.
      bool grew = old && base::hasPrefix(bytes, *old);
      if (!grew) {
        std::string backup = rel + ".before-xd-" + std::to_string(std::time(nullptr));
        if (auto err = dir->rename(rel, backup)) return fail(base::newError(rel + ": " + err.text()));
        res.notes.push_back("a different " + lastPart(rel) + " was already here; kept as " + lastPart(backup));
      }
    }
    if (auto err = writeConfined(*dir, rel, bytes)) return fail(err);
    // Set after the writing, which would otherwise leave the time of the install; a failure here
    // does not matter to the result.
    if (e.mtime > 0) (void)dir->setTime(rel, e.mtime);
  }
  return res;
}

// Takes no lock, because xdLiftedSave calls it while holding the mutex and std::mutex cannot be
// locked twice by one thread.
std::map<std::string, xdLifted> xdLiftedLoad() {
  std::map<std::string, xdLifted> out;
  auto text = base::readFile(liftedPath(), 64 << 20);
  if (!text) return out;
  // Parsing without exceptions yields a discarded value for bad text, which is not an object, so a
  // damaged file reads as no records.
  auto v = nlohmann::json::parse(*text, nullptr, false);
  if (!v.is_object()) return out;
  for (const auto& [sid, e] : v.items()) {
    if (!e.is_object()) continue;
    xdLifted l;
    // A missing field or one of another type reads as empty text, so an entry with gaps is still
    // loaded.
    auto str = [&](const char* k) { return e.contains(k) && e[k].is_string() ? e[k].get<std::string>() : ""; };
    l.Path = str("path");
    l.Tree = str("tree");
    l.To = str("to");
    l.At = e.contains("at") && e["at"].is_number_integer() ? e["at"].get<int64_t>() : 0;
    out[sid] = l;
  }
  return out;
}

// Sessions recorded without a destination are left out.
std::map<std::string, int64_t> xdMovedAwayAt() {
  std::map<std::string, int64_t> out;
  for (const auto& [sid, l] : xdLiftedLoad())
    if (!l.To.empty()) out[sid] = l.At;
  return out;
}

void xdLiftedSave(const std::string& sid, const std::string& path, const std::string& tree, const std::string& to,
                  int64_t at) {
  // Held from the load to the write, so two threads saving different sessions cannot drop each
  // other's entry.
  std::lock_guard lk(liftedMu());
  auto all = xdLiftedLoad();
  // Replaces the whole entry: an empty destination passed here clears an earlier one.
  all[sid] = xdLifted{path, tree, to, at};
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  for (const auto& [k, l] : all) {
    nlohmann::ordered_json e;
    e["path"] = l.Path;
    e["tree"] = l.Tree;
    // Left out when empty, which xdLiftedLoad reads back as the same empty text.
    if (!l.To.empty()) e["to"] = l.To;
    e["at"] = l.At;
    o[k] = e;
  }
  (void)plat::makeFolders(xdDir(), 0700);
  (void)base::writeFileAtomic(liftedPath(), o.dump(2) + "\n", 0600);
}

}  // namespace vxm
