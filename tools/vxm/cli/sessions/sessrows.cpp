// The session list the app shows: the sessions the agent programs left here merged with the
// agent tabs, shaped by the preference files, with projects and readable titles; and the one
// place that sends it.
#include <algorithm>
#include <filesystem>
#include <mutex>
#include <regex>
#include <unordered_map>

#include "agents/activity.h"
#include "agents/live.h"
#include "agents/record.h"
#include "agents/sessfile.h"
#include "agents/transcript.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "plat/fs.h"
#include "plat/nofollow.h"
#include "sessions/facts.h"

namespace vxm {

namespace {

namespace fs = std::filesystem;

int64_t nowSec() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Stops at one character so the root stays "/": "/a//" becomes "/a".
std::string noTrailingSlash(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

std::string lastElement(const std::string& p) {
  size_t cut = p.find_last_of('/');
  return cut == std::string::npos ? p : p.substr(cut + 1);
}

// Rewrites a folder the way the project keys are spelled: "/home/u/a.b" gives "-home-u-a-b". Each
// byte outside ASCII letters and digits becomes one dash, so different folders can share a key;
// claudeKeyPaths uses this to check its guesses.
std::string encodeKey(const std::string& folder) {
  std::string k = folder;
  for (char& ch : k)
    if (!std::isalnum(static_cast<unsigned char>(ch)) || static_cast<unsigned char>(ch) >= 0x80) ch = '-';
  return k;
}

std::string dashesToSlashes(std::string s) {
  std::replace(s.begin(), s.end(), '-', '/');
  return s;
}

// The project of a folder costs a walk up the tree: it is asked once per folder.
std::mutex projMu;
std::unordered_map<std::string, std::string> projCache;

// The Claude transcript a tab works on, looked for again after 10 s (60 s when none was found).
struct tabCopyHit {
  // Empty when the search found nothing, which is remembered too, but for longer.
  std::string path;
  int64_t at = 0;
};
std::mutex copyMu;
std::unordered_map<std::string, tabCopyHit> copyCache;

// The project of a Claude session by its transcript costs a search of every config folder:
// only found projects are kept, so a transcript written later is still found.
std::mutex sidProjMu;
std::unordered_map<std::string, std::string> sidProjCache;

// Returns -1 for a missing file or anything but a regular file. Searches start their best time at
// -1 and want a greater one, so such a path cannot be chosen.
int64_t fileMtimeNs(const std::string& path) {
  plat::FileInfo fi;
  if (plat::statPath(path, true, fi) || fi.type != plat::FileType::regular) return -1;
  return fi.mtimeNs;
}

}  // namespace

// ---- projects

std::string projectOfCwd(const std::string& folder, const std::string& home) {
  // Only absolute paths with forward slashes are looked up; "C:/work" gets no project.
  if (folder.empty() || folder[0] != '/') return "";
  std::string cacheKey = folder + '\0' + home;
  {
    // Held for the lookup and again for the store, not during the walk on disk. Two threads may
    // therefore work out the same folder at once, and they store under the same key.
    std::lock_guard lk(projMu);
    if (auto it = projCache.find(cacheKey); it != projCache.end()) return it->second;
  }
  std::string homeClean = home.empty() ? "" : noTrailingSlash(fs::path(home).lexically_normal().string());
  std::string cur = noTrailingSlash(fs::path(folder).lexically_normal().string());
  std::string project;
  // Climbs until a ".git" is found: from /home/u/app/src with /home/u/app/.git the project is
  // "app". The 40 levels bound the walk.
  for (int level = 0; level < 40; level++) {
    plat::FileInfo fi;
    // The root is special because it already ends in a slash; appending to it would give "//.git".
    std::string dotGit = (cur == "/" ? "" : cur) + "/.git";
    if (!plat::statPath(dotGit, false, fi)) {
      project = lastElement(cur);
      if (fi.type == plat::FileType::regular) {
        // A worktree names its main repository in its ".git" file.
        auto body = base::readRegularFile(dotGit, 64 << 10);
        if (body) {
          std::string g(base::trimSpace(*body));
          if (base::hasPrefix(g, "gitdir:")) g = std::string(base::trimSpace(g.substr(7)));
          // Slashes of both kinds are made alike so one search serves both styles. "gitdir:
          // /src/app/.git/worktrees/fix" becomes "\src\app\.git\worktrees\fix"; the part before
          // the match is "\src\app", so the project is "app" and not the worktree's folder name.
          std::replace(g.begin(), g.end(), '/', '\\');
          size_t at = g.find("\\.git\\worktrees\\");
          // A ".git" file that points elsewhere, such as into .git/modules, does not match and
          // keeps the name of the folder it lies in.
          if (at != std::string::npos && at > 0) {
            std::string before = g.substr(0, at);
            size_t cut = before.find_last_of('\\');
            std::string main = cut == std::string::npos ? before : before.substr(cut + 1);
            if (!main.empty() && main != "." && main != "\\") project = main;
          }
        }
      }
      break;
    }
    std::string parent = fs::path(cur).parent_path().string();
    // Tested after looking for ".git", so a repository in the home folder itself counts, but
    // folders above home are not searched from below it. Case is ignored in the comparison.
    if (base::lower(cur) == base::lower(homeClean) || cur == "/" || cur == "." || parent == cur || parent.empty())
      break;
    cur = parent;
  }
  std::lock_guard lk(projMu);
  // An empty result is stored as well, so a folder without a project does not cost the walk again.
  projCache[cacheKey] = project;
  return project;
}

// The row's own folder has priority. The tab's folder replaces it when the row has none, or when
// only the tab's folder leads to a project.
std::string sessionRowCwd(const std::string& rowCwd, const std::string& tabCwd, const std::string& home) {
  std::string row(base::trimSpace(rowCwd)), tab(base::trimSpace(tabCwd));
  if (tab.empty()) return row;
  if (row.empty()) return tab;
  if (projectOfCwd(row, home).empty() && !projectOfCwd(tab, home).empty()) return tab;
  return row;
}

// Turns a project key back into folders it may stand for. A dash can stand for many characters, so
// this reads each one as a slash and keeps a reading only if encodeKey turns it into the same key
// again. Different key shapes yield none, one or two candidates.
std::vector<std::string> claudeKeyPaths(const std::string& rawKey) {
  std::string key(base::trimSpace(rawKey));
  std::vector<std::string> out;
  if (key.empty() || key == "." || key == ".." || key == "projects") return out;
  auto add = [&](std::string c) {
    while (!c.empty() && (c.back() == '/' || c.back() == '\\')) c.pop_back();
    if (!c.empty() && std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
  };
  static const std::regex wsl(R"(^-mnt-([a-z])-(.+)$)", std::regex::icase);
  static const std::regex win(R"(^([A-Za-z])--(.+)$)");
  std::smatch m;
  // "-mnt-c-work-app" becomes "/mnt/c/work/app". A capital drive letter matches the pattern but is
  // lowered in the path, so the check against the key fails and nothing is added.
  if (std::regex_match(key, m, wsl)) {
    std::string c = "/mnt/" + base::lower(m[1].str()) + "/" + dashesToSlashes(m[2].str());
    if (encodeKey(c) == key) add(c);
  }
  // "C--work-app" stands for "C:/work/app", where colon and slash gave the two dashes. The same
  // folder as seen from inside WSL, "/mnt/c/work/app", is added after it.
  if (std::regex_match(key, m, win)) {
    std::string rest = dashesToSlashes(m[2].str());
    std::string c = m[1].str() + ":/" + rest;
    if (encodeKey(c) == key) {
      add(c);
      add("/mnt/" + base::lower(m[1].str()) + "/" + rest);
    }
  }
  // "-home-u-app" becomes "/home/u/app". Keys starting with "-mnt-" belong to the WSL case above
  // and are kept out here.
  if (key[0] == '-' && !base::hasPrefix(base::lower(key), "-mnt-")) {
    std::string c = "/" + dashesToSlashes(key.substr(1));
    if (encodeKey(c) == key) add(c);
  }
  return out;
}

std::string claudeProjectFromKey(const std::string& key, const std::string& home) {
  // Candidates are tried in order and the first with a project decides. If none has one the result
  // is empty, and sessionProject falls back to the working folder.
  for (const auto& c : claudeKeyPaths(key))
    if (std::string p = projectOfCwd(c, home); !p.empty()) return p;
  return "";
}

namespace {

std::string projKeyOf(const otherSession& row) {
  if (std::string k(base::trimSpace(row.projKey)); !k.empty()) return k;
  // Other providers get no key from their path: only for Claude is the transcript's folder name
  // taken as one.
  if (row.Provider != "claude" || row.path.empty()) return "";
  std::string k = fs::path(row.path).parent_path().filename().string();
  // A transcript lying directly in "projects" has no key folder above it, so that name is not a
  // key.
  if (k.empty() || k == "." || k == ".." || k == "\\" || k == "projects") return "";
  return k;
}

}  // namespace

std::string sessionProject(const otherSession& row, const std::string& home) {
  // The transcript's place is asked before the row's working folder, so the folder decides only
  // when the key leads to no project.
  if (std::string p = claudeProjectFromKey(projKeyOf(row), home); !p.empty()) return p;
  return projectOfCwd(row.Cwd, home);
}

std::string claudeProjectForSidCfg(const std::string& rawSid, const std::string& cwd, const std::string& cfg,
                                   const std::string& home) {
  std::string sid(base::trimSpace(rawSid));
  // The id becomes part of a file name in the searches below, so one containing a separator is
  // refused at the start.
  if (sid.empty() || sid.find_first_of("/\\") != std::string::npos) return "";
  std::string cacheKey = sid + '\0' + cfg + '\0' + home;
  {
    std::lock_guard lk(sidProjMu);
    if (auto it = sidProjCache.find(cacheKey); it != sidProjCache.end()) return it->second;
  }
  // Where the cross-device service looks for a Claude agent's transcript.
  std::string root = xdProviderRoot("claude", cfg);
  // The config folders are searched first; WSL is tried only if they hold no transcript. The lock
  // is not held meanwhile.
  std::string path = xdClaudeNewest(sid, cwd, xdClaudeRoots(root));
  if (path.empty()) path = xdWSLTranscript(root, sid);
  if (path.empty()) return "";
  std::string project = claudeProjectFromKey(fs::path(path).parent_path().filename().string(), home);
  if (project.empty()) return "";
  std::lock_guard lk(sidProjMu);
  sidProjCache[cacheKey] = project;
  return project;
}

// The second value tells whether the project is known. {"", true} means it was cleared on purpose
// and no guess should replace it; {"", false} means nothing was found.
std::pair<std::string, bool> tabProject(const std::string& dir, const std::string& account, const tabFacts& t,
                                        const std::string& home) {
  if (t.sid.empty()) return {"", false};
  // A project the person chose on another device wins, also when they cleared it there.
  if (auto [prefs, _] = syncedFor(dir, account); prefs) {
    // A projectAt of 0 means no choice was recorded, so an entry that exists for other preferences
    // does not hide the project found from the transcript.
    if (auto it = prefs->find(sessKey(t.provider, t.sid)); it != prefs->end() && it->second.projectAt > 0)
      return {it->second.project, true};
  }
  if (t.provider == "claude")
    if (std::string p = claudeProjectForSidCfg(t.sid, t.cwd, t.cfg, home); !p.empty()) return {p, true};
  return {"", false};
}

// Relies on applySessPrefs having run, because PrefsAt is given according to the pin, archive,
// collapse and name marks that it sets.
void applySyncFacts(std::vector<otherSession>& rows, const std::string& dir, const std::string& home,
                    const std::map<std::string, sessParent>& parents) {
  int64_t prefsAt = 0;
  plat::FileInfo fi;
  // From nanoseconds to milliseconds. The file has one time for all its entries, so all marked
  // rows get the same value; it stays 0 when the file is missing.
  if (!plat::statPath(dir + "/session-prefs.json", false, fi)) prefsAt = fi.mtimeNs / 1000000;
  for (auto& r : rows) {
    r.Project = sessionProject(r, home);
    // Uses the project just computed, so the two assignments must keep this order.
    r.Dir = folderOfSessionCwd(r.Cwd, r.Project);
    if (r.Pinned || r.Archived || r.Collapsed || !r.Name.empty()) r.PrefsAt = prefsAt;
    if (r.ID.empty()) continue;
    auto it = parents.find(sessKey(r.Provider, r.ID));
    if (it == parents.end() || it->second.at <= 0) continue;
    // Links are stamped in whole seconds and the row wants milliseconds: 5 becomes 5000. Links
    // without a time were skipped above.
    r.ParentAt = it->second.at * 1000;
    if (it->second.how == "top") r.ParentHow = "top";
  }
}

// ---- titles

std::string claudeTranscriptIn(const std::string& sid, const std::vector<std::string>& roots) {
  std::string best;
  int64_t bestAt = -1;
  for (const auto& root : roots) {
    std::vector<plat::DirEntry> keys;
    // listDir returns an error value; a root without a readable projects folder is passed over and
    // the others are still searched.
    if (plat::listDir(root + "/projects", keys)) continue;
    for (const auto& k : keys) {
      if (k.type != plat::FileType::directory) continue;
      std::string p = root + "/projects/" + k.name + "/" + sid + ".jsonl";
      int64_t at = fileMtimeNs(p);
      // Strictly newer, so among equally old copies the first one met is kept. A key folder
      // without this transcript reports -1 and cannot win.
      if (at > bestAt) {
        best = p;
        bestAt = at;
      }
    }
  }
  return best;
}

// A name given on this desk beats synced ones, and among those the newest wins. Names that do not
// count as real titles for the provider are passed over at both stages, so a placeholder cannot
// hide a usable name.
std::string savedSessionName(const std::string& dir, const std::string& provider, const std::string& sid) {
  if (provider.empty() || sid.empty()) return "";
  std::string key = sessKey(provider, sid);
  auto names = deskSessNames(dir);
  if (auto it = names.find(key); it != names.end()) {
    std::string local(base::trimSpace(it->second));
    if (realSessionTitle(local, provider)) return cleanTitle(local);
  }
  std::string best;
  int64_t bestAt = 0;
  for (const auto& [name, at] : syncedNamesOf(dir, key)) {
    std::string n(base::trimSpace(name));
    // The empty test lets the first usable name in even if its time is 0; after that only a later
    // time replaces it.
    if (realSessionTitle(n, provider) && (best.empty() || at > bestAt)) {
      best = n;
      bestAt = at;
    }
  }
  return best.empty() ? "" : cleanTitle(best);
}

// Tries sources from best to weakest: the given title, a saved name, the title in the Claude
// transcript, the folder, and last the agent's name followed by "session". The result is therefore
// not empty, even for a session nothing is known about.
std::string sessionReadableName(const std::string& dir, const std::string& provider, const std::string& sid,
                                const std::string& cwd, const std::vector<std::string>& claudeRoots,
                                const std::string& title) {
  if (realSessionTitle(title, provider)) return cleanTitle(title);
  if (std::string saved = savedSessionName(dir, provider, sid); !saved.empty()) return saved;
  std::string folder = cwd;
  if (provider == "claude" && !sid.empty()) {
    if (std::string path = claudeTranscriptIn(sid, claudeRoots); !path.empty()) {
      auto [t, c] = claudeFileTitle(path, sid);
      if (realSessionTitle(t, provider)) return cleanTitle(t);
      // The folder recorded in the transcript replaces the caller's one for the folder title
      // below.
      if (!c.empty()) folder = c;
    }
  }
  if (std::string f = folderSessionTitle(provider, folder); !f.empty()) return f;
  return agentLongName(provider) + " session";
}

// ---- the list

namespace {

std::vector<std::string> claudeRootsFor(const std::string& cfg, const std::string& home) {
  std::vector<std::string> roots;
  // The tab's own config folder goes first. claudeTranscriptIn keeps the first of equally new
  // copies, so this order settles ties in its favour.
  if (!cfg.empty()) roots.push_back(cfg);
  for (auto& r : claudeConfigDirs(home))
    if (std::find(roots.begin(), roots.end(), r) == roots.end()) roots.push_back(r);
  return roots;
}

// The newest copy of the conversation under one project key among the roots; a later root
// wins only when its copy is strictly newer.
std::string claudeNewestIn(const std::string& sid, const std::string& key, const std::vector<std::string>& roots) {
  std::string best;
  int64_t bestAt = -1;
  for (const auto& root : roots) {
    std::string p = root + "/projects/" + key + "/" + sid + ".jsonl";
    if (int64_t at = fileMtimeNs(p); at > bestAt) {
      best = p;
      bestAt = at;
    }
  }
  return best;
}

}  // namespace

// The copy of its conversation a Claude tab works on: where it was last found, else the
// newest by the tab's folder or anywhere in the config folders, else one inside WSL.
std::string tabTranscript(const tabFacts& t) {
  // Only Claude tabs with a session id have a copy to look for; others leave before the cache is
  // touched.
  if (t.provider != "claude" || t.sid.empty()) return "";
  std::string key = t.sid + '\0' + t.cfg + '\0' + t.cwd;
  int64_t now = nowSec();
  std::string before;
  {
    std::lock_guard lk(copyMu);
    if (auto it = copyCache.find(key); it != copyCache.end()) {
      int64_t age = now - it->second.at;
      // A path found 15 s ago is looked for again, while a failed search of the same age still
      // answers with nothing.
      if (age < 10 || (it->second.path.empty() && age < 60)) return it->second.path;
      before = it->second.path;
    }
  }
  std::string root = xdProviderRoot("claude", t.cfg);
  std::vector<std::string> roots = xdClaudeRoots(root);
  std::string found;
  // Starts with the project key of the previous hit, looked up in each root. This costs one check
  // per root and also notices a newer copy under another root; the wider searches run only if it
  // finds nothing.
  if (!before.empty()) found = claudeNewestIn(t.sid, fs::path(before).parent_path().filename().string(), roots);
  if (found.empty()) found = xdClaudeNewest(t.sid, t.cwd, roots);
  if (found.empty()) found = xdWSLTranscript(root, t.sid);
  std::lock_guard lk(copyMu);
  // Stamped with the time taken before the search, so the age includes the time the search took.
  copyCache[key] = {found, now};
  return found;
}

// Adds or refreshes Claude rows for the given tabs, so that each tab's row describes the copy it
// works on. Replaced rows keep their position and new ones go to the end.
std::vector<otherSession> tabNewestCopies(std::vector<otherSession> rows, const std::vector<tabFacts>& tabs) {
  // Indexes stay valid when rows grows, which pointers would not. emplace keeps the first of
  // several rows with the same id.
  std::unordered_map<std::string, size_t> byId;
  for (size_t i = 0; i < rows.size(); i++)
    if (rows[i].Provider == "claude") byId.emplace(rows[i].ID, i);
  for (const auto& t : tabs) {
    if (t.kind != "agent" || t.provider != "claude" || t.sid.empty()) continue;
    std::string path = tabTranscript(t);
    if (path.empty()) continue;
    int64_t tabAt = fileMtimeNs(path);
    // The path may come from the cache, and the file can have gone since then.
    if (tabAt < 0) continue;
    auto at = byId.find(t.sid);
    if (at != byId.end()) {
      const otherSession& row = rows[at->second];
      // Left alone if the row already shows this file or one at least as new. A listed file that
      // no longer exists counts as -1, so the tab's copy takes over.
      if (row.path == path || fileMtimeNs(row.path) >= tabAt) continue;
    }
    otherSession fresh;
    fresh.Provider = "claude";
    fresh.ID = t.sid;
    fresh.Last = tabAt / 1000000000;
    fresh.path = path;
    fresh.projKey = fs::path(path).parent_path().filename().string();
    // This call and the next receive nothing but the row, so the id, path and key are filled in
    // first.
    titleSession(fresh);
    activityNow(fresh);
    if (at == byId.end()) {
      // The size before the push is the index of the new row. Recording it lets a second tab on
      // the same session find this row instead of adding another.
      byId.emplace(t.sid, rows.size());
      rows.push_back(std::move(fresh));
      continue;
    }
    otherSession& row = rows[at->second];
    // The tab's file does not supply these three, so they are carried over before the old row is
    // overwritten.
    fresh.Series = row.Series;
    fresh.Bg = row.Bg;
    fresh.Where = row.Where;
    row = std::move(fresh);
  }
  return rows;
}

namespace {

tabFacts factsOf(const tabSnap& t) {
  return {.kind = t.kind, .provider = t.provider, .sid = t.sid, .cwd = t.cwd, .cfg = t.cfg};
}

}  // namespace

std::vector<otherSession> deskSessionList(std::vector<otherSession> rows, const std::vector<tabSnap>& snaps,
                                          const std::string& stateDir, const std::string& home,
                                          const std::string& account) {
  // Maps a session to the index of its tab. If two agent tabs hold the same session, the later one
  // in snaps is kept.
  std::map<std::pair<std::string, std::string>, size_t> bySess;
  for (size_t i = 0; i < snaps.size(); i++)
    if (snaps[i].kind == "agent" && !snaps[i].sid.empty()) bySess[{snaps[i].provider, snaps[i].sid}] = i;

  // A tab may work on a newer copy of a Claude conversation than the one listed.
  {
    std::vector<tabFacts> copies;
    for (const auto& [k, i] : bySess) copies.push_back(factsOf(snaps[i]));
    rows = tabNewestCopies(std::move(rows), copies);
  }

  // Indexes of tabs that found their listed row. The loop over snaps below turns the remaining
  // agent tabs into rows of their own, so a tab without a session id is listed too.
  std::set<size_t> matched;
  for (auto& r : rows) {
    auto it = bySess.find({r.Provider, r.ID});
    if (it == bySess.end()) continue;
    const tabSnap& t = snaps[it->second];
    r.Tab = t.id;
    r.State = t.state;
    r.Mode = t.mode;
    r.Need = t.need;
    // The tab supplies its folder only where the row has none or leads to no project; the other
    // fields above come from the tab as they are.
    r.Cwd = sessionRowCwd(r.Cwd, t.cwd, home);
    matched.insert(it->second);
  }
  std::vector<otherSession> all;
  for (size_t i = 0; i < snaps.size(); i++) {
    const tabSnap& t = snaps[i];
    if (t.kind != "agent" || matched.count(i)) continue;
    otherSession r;
    r.ID = t.sid;
    r.Provider = t.provider;
    r.Cwd = t.cwd;
    r.Last = t.last;
    r.State = t.state;
    r.Tab = t.id;
    r.Parent = t.parent;
    r.Mode = t.mode;
    r.Need = t.need;
    // Blank means the tab has a session id but no conversation was found for it: it matched no
    // listed row, and for Claude there is no transcript either.
    r.Blank = !t.sid.empty() && (t.provider != "claude" || tabTranscript(factsOf(t)).empty());
    // An earlier title, when the tab has one, is used in place of its current title.
    std::string title = t.was.empty() ? t.title : t.was;
    if (hashSessionTitle(title, t.provider))
      title = sessionReadableName(stateDir, t.provider, t.sid, t.cwd, claudeRootsFor(t.cfg, home), "");
    else if (r.Blank && bareAgentTitle(title, t.provider)) title = "New " + agentShortName(t.provider) + " tab";
    r.Title = title;
    all.push_back(std::move(r));
  }
  // A listed session whose program gave it only a placeholder gets a name a person can read.
  for (auto& r : rows)
    if (hashSessionTitle(r.Title, r.Provider))
      r.Title = sessionReadableName(stateDir, r.Provider, r.ID, r.Cwd, claudeRootsFor("", home), "");
  // Tabs without a listed session come first, then the listed rows in the order they had. Later
  // steps that do not sort keep this order.
  std::move(rows.begin(), rows.end(), std::back_inserter(all));

  // A Claude Code that runs in a terminal of its own still makes its session live here.
  std::map<std::string, std::string> running;
  for (const auto& p : claudeLiveAll()) running.emplace(p.Sid, p.Status);
  for (auto& r : all) {
    if (r.Provider != "claude") continue;
    auto it = running.find(r.ID);
    if (it == running.end()) continue;
    // A tab with a state of its own knows better than the process list. Only an empty, closed or
    // exited state, or a row without a tab, is replaced.
    if (r.Tab > 0 && !r.State.empty() && r.State != "closed" && r.State != "exited") continue;
    // "busy" becomes "working", "waiting" stays as it is and any other status becomes "idle".
    r.State = it->second == "busy" ? "working" : it->second == "waiting" ? "waiting" : "idle";
  }
  // A row is live if a running Claude holds its session, in a tab or not, or if its tab is among
  // the snaps and marked live. dropClosed keeps live rows even when they were closed earlier.
  auto live = [&](const otherSession& r) {
    if (r.Provider == "claude" && running.count(r.ID)) return true;
    if (r.Tab <= 0) return false;
    return std::any_of(snaps.begin(), snaps.end(), [&](const tabSnap& t) { return t.id == r.Tab && t.live; });
  };
  all = dropClosed(std::move(all), loadDeskClosed(stateDir), live);
  auto parents = loadSessParents(stateDir);
  applyParents(all, parents);
  // Counts come from the links and not from the rows, so a descendant that dropClosed has just
  // hidden still counts.
  kidsFromParents(all, parents);
  // Must come before applySyncFacts, which reads the marks set here, and after dropClosed, so that
  // hidden sessions are not pinned.
  all = applySessPrefs(std::move(all), sessPrefsFor(stateDir, account));
  applySyncFacts(all, stateDir, home, parents);
  all = applySynced(std::move(all), stateDir, account);
  if (all.size() > 100) {
    // Group 0 is pinned and not archived, 1 has a tab, 2 is the rest. Above 100 rows this brings
    // the important ones to the front; the stable sort keeps the order inside each group, and no
    // row is removed here.
    auto group = [](const otherSession& r) { return r.Pinned && !r.Archived ? 0 : (r.Tab >= 1 ? 1 : 2); };
    std::stable_sort(all.begin(), all.end(),
                     [&](const otherSession& a, const otherSession& b) { return group(a) < group(b); });
  }

  return all;
}

}  // namespace vxm
