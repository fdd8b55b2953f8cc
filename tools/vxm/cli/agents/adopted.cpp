// The record of adopted projects ("adopted-projects.json" in the config folder) and the
// sessions it brings into the session lists: every transcript of an adopted project's folder,
// in every Claude login here and in the running distributions.
#include <algorithm>
#include <ctime>

#include <nlohmann/json.hpp>

#include "agentfiles.h"
#include "agents/projects.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "core/settings.h"
#include "internal.h"
#include "plat/fs.h"

namespace vxm {

namespace {

constexpr size_t kMergeMost = 300;

// A missing key and a value of another type both read as empty, so an odd entry does not make the
// JSON library throw.
std::string textAt(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : "";
}

// The record as it stands, and whether the file held something that is no record: such a
// file is kept aside before the next save rather than overwritten with what could be read.
std::vector<adoptedProject> readRecord(bool& malformed) {
  malformed = false;
  auto d = base::readRegularFile(adoptedPath(), 16 << 20);
  // Before the first save there is no file: that is an empty record, not a malformed one.
  if (!d) return {};
  auto j = base::jsonParse(*d);
  if (!j || !j->is_array()) {
    malformed = true;
    return {};
  }
  std::vector<adoptedProject> out;
  for (const auto& e : *j) {
    // One bad entry marks the whole file but does not lose the rest: [{"path":"/a"}, 5] gives one
    // project and sets malformed.
    if (!e.is_object()) {
      malformed = true;
      continue;
    }
    adoptedProject a;
    a.Name = textAt(e, "name");
    a.Path = textAt(e, "path");
    a.PathIn = textAt(e, "path_in");
    a.Distro = textAt(e, "distro");
    a.Cloud = textAt(e, "cloud");
    auto at = e.find("at");
    if (at != e.end() && at->is_number_integer()) a.At = at->get<int64_t>();
    // The path is what saveAdopted matches entries by, so an entry without one cannot be kept.
    if (a.Path.empty()) {
      malformed = true;
      continue;
    }
    out.push_back(std::move(a));
  }
  return out;
}

// Fills in only what the file's name, time and source tell. Title and working folder are not read
// from the transcript here; adoptedLocate has titleSession do more for the one row it needs.
otherSession adoptedRow(const std::string& id, int64_t last, const std::string& path, const cpSrc& src) {
  otherSession o;
  o.ID = id;
  o.Provider = "claude";
  o.Last = last;
  o.path = path;
  if (!src.Distro.empty()) {
    o.Where = "WSL " + src.Distro;
    o.wsl = src.Distro;
  }
  return o;
}

}  // namespace

std::string adoptedPath() { return configDirOf(runSettings()) + "/adopted-projects.json"; }

std::vector<adoptedProject> loadAdopted() {
  bool malformed = false;
  return readRecord(malformed);
}

// Rewrites the whole record: entries with the same cpKey as the new path are dropped and the new
// one goes to the end, so saving a project twice leaves one entry.
base::Error saveAdopted(const std::string& name, const std::string& path, const std::string& pathIn,
                        const std::string& distro, int64_t at, const std::string& cloud) {
  bool malformed = false;
  std::vector<adoptedProject> old = readRecord(malformed);
  const std::string key = cpKey(path);
  std::vector<adoptedProject> kept;
  std::string keptCloud = cloud;
  for (adoptedProject& a : old) {
    if (cpKey(a.Path) != key) {
      kept.push_back(std::move(a));
    } else if (keptCloud.empty() && !a.Cloud.empty()) {
      keptCloud = a.Cloud;
    }
  }
  kept.push_back({name, path, pathIn, distro, at, keptCloud});

  std::string dir = configDirOf(runSettings());
  if (base::Error e = base::makeDirs(dir, 0700)) return e;
  // Has to come before the write below, which puts the new record under the same name. The time in
  // seconds keeps files set aside at different moments apart.
  if (malformed) {
    std::string aside = adoptedPath() + ".bad-" + std::to_string(static_cast<int64_t>(std::time(nullptr)));
    (void)plat::renamePath(adoptedPath(), aside);
  }
  // The ordered type writes keys in the order they are set. Empty optional fields are left out and
  // read back as empty through textAt.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const adoptedProject& a : kept) {
    nlohmann::ordered_json o;
    o["name"] = a.Name;
    o["path"] = a.Path;
    if (!a.PathIn.empty()) o["path_in"] = a.PathIn;
    if (!a.Distro.empty()) o["distro"] = a.Distro;
    o["at"] = a.At;
    if (!a.Cloud.empty()) o["cloud"] = a.Cloud;
    list.push_back(std::move(o));
  }
  return base::writeFileAtomic(adoptedPath(), list.dump(2) + "\n", 0600);
}

// Every byte other than an ASCII letter or digit becomes a hyphen, so /home/p/work gives
// -home-p-work. It works on bytes: a two-byte UTF-8 letter gives two hyphens.
std::string cpFolderName(const std::string& folder) {
  std::string out = folder;
  for (char& ch : out)
    if (!std::isalnum(static_cast<unsigned char>(ch)) || static_cast<unsigned char>(ch) >= 0x80) ch = '-';
  return out;
}

std::set<std::string> adoptedKeys() {
  std::set<std::string> out;
  // PathIn wins over Path when it is set. As this is a set, projects that lead to the same folder
  // name have that folder read once.
  for (const adoptedProject& a : loadAdopted()) out.insert(cpFolderName(a.PathIn.empty() ? a.Path : a.PathIn));
  return out;
}

std::vector<adoptedSess> adoptedSessions() {
  std::set<std::string> keys = adoptedKeys();
  std::vector<adoptedSess> out;
  // With nothing adopted the sources are not even asked for.
  if (keys.empty()) return out;
  for (const cpSrc& src : cpSourcesFn()) {
    std::string dir = src.Distro.empty() ? src.Dir : wslLocal(src.Dir);
    for (const std::string& key : keys) {
      std::string folder = dir + "/projects/" + key;
      for (const std::string& name : folderNames(folder)) {
        if (!base::hasSuffix(name, ".jsonl")) continue;
        int64_t mtime = 0;
        uint64_t size = 0;
        std::string path = folder + "/" + name;
        // A transcript of zero bytes has no session to show.
        if (!fileFacts(path, mtime, size) || size == 0) continue;
        // The 6 cut off is the length of ".jsonl", leaving the session id: abc.jsonl gives abc.
        out.push_back({adoptedRow(name.substr(0, name.size() - 6), mtime, path, src), src});
      }
    }
  }
  return out;
}

// Rows already in the list win over adopted ones with the same id. Taking the adopted list by
// value lets it be sorted and its rows moved out.
void adoptedMergeFrom(std::vector<otherSession>& rows, std::vector<adoptedSess> adopted) {
  if (adopted.empty()) return;
  std::set<std::string> seen;
  // Only Claude ids can clash with adopted rows, as adoptedRow gives each of them that provider.
  for (const otherSession& r : rows)
    if (r.Provider == "claude") seen.insert(r.ID);
  // Newest first serves two ends: the cut below drops the oldest, and when two logins hold the
  // same id the newer copy is the one that stays.
  std::stable_sort(adopted.begin(), adopted.end(),
                   [](const adoptedSess& a, const adoptedSess& b) { return a.s.Last > b.s.Last; });
  // The cut comes before the check for duplicates, so it bounds the candidates: if 50 of the
  // newest 300 are already listed, 250 are added.
  if (adopted.size() > kMergeMost) adopted.resize(kMergeMost);
  for (adoptedSess& a : adopted)
    if (seen.insert(a.s.ID).second) rows.push_back(std::move(a.s));
}

void adoptedMerge(std::vector<otherSession>& rows) { adoptedMergeFrom(rows, adoptedSessions()); }

sessionPlace adoptedLocate(const std::string& sid) {
  for (adoptedSess& a : adoptedSessions()) {
    if (a.s.ID != sid) continue;
    // Must run before Cwd is read below, since adoptedRow leaves that field unset.
    titleSession(a.s);
    sessionPlace p;
    p.found = true;
    p.distro = a.src.Distro;
    // A distribution's default login is left to Claude Code's own default there.
    p.cfg = !a.src.Distro.empty() && a.src.Account == "default" ? "" : a.src.In;
    p.cwd = a.s.Cwd;
    p.transcript = a.s.path;
    return p;
  }
  return {};
}

}  // namespace vxm
