// Folder labels and the protected folders. A label is an entry of the config folder's label
// registry: "open" folders take contained commands' writes, "protect" folders look empty to
// them. The protected folders also decide which paths the file tools refuse and whether this
// computer holds device keys at all.
#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/text.h"
#include "core/loginstore.h"
#include "hosttools/contain.h"
#include "hosttools/hosttools.h"
#include "plat/fd.h"
#include "plat/fs.h"
#include "plat/nofollow.h"

namespace vxm {

namespace fs = std::filesystem;

namespace {

std::string realOr(const std::string& dir) {
  std::error_code ec;
  fs::path r = fs::canonical(dir, ec);
  return ec ? dir : r.string();
}

bool inside(const std::string& path, const std::string& dir) {
  std::string rel = fs::path(winNorm(path)).lexically_relative(dir).string();
  if (rel.empty()) return false;
  return rel == "." || (rel != ".." && !base::hasPrefix(rel, "../"));
}

// N lies in F (or is F).
bool within(const std::string& n, const std::string& f) { return n == f || base::hasPrefix(n, f == "/" ? f : f + "/"); }

// The registry is changed by several processes; this lock orders their read-modify-write.
class labelsLock {
 public:
  explicit labelsLock(const std::string& file) {
    auto opened = plat::openFd(file + ".lock", plat::oflags::readWrite | plat::oflags::create, 0600);
    if (!opened) {
      err_ = opened.error();
      return;
    }
    fd_ = std::move(*opened);
    err_ = plat::lockFirstByte(fd_.get(), true);
  }
  ~labelsLock() {
    if (fd_.valid() && !err_) (void)plat::unlockFirstByte(fd_.get());
  }
  const plat::SysError& err() const { return err_; }

 private:
  plat::Fd fd_;
  plat::SysError err_;
};

base::Error label(const std::string& configFolder, const std::string& folder, const std::string& kind) {
  std::error_code ec;
  fs::path abs = fs::absolute(folder, ec);
  if (ec || folder.empty()) return base::errorf("{}: not a folder path", folder);
  return rcLabelSetIn(configFolder, abs.lexically_normal().string(), kind);
}

}  // namespace

std::vector<std::string> splitPathList(std::string_view list) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t end = list.find(':', start);
    out.emplace_back(list.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

std::string winNorm(std::string_view path) {
  std::string_view t = base::trimSpace(path);
  if (t.empty()) return std::string();
  // Most paths are normal already (a contained command's start names hundreds): no "//", "."
  // or ".." step to take out, no trailing slash. Told without a copy.
  bool normal = t[0] == '/' && t.back() != '/';
  for (size_t i = 0; normal && i < t.size(); i++) {
    if (t[i] != '/') continue;
    // What follows this slash: another slash, or a "." or ".." step.
    std::string_view next = t.substr(i + 1, 3);
    normal =
        !next.starts_with('/') && next != "." && next != ".." && !next.starts_with("./") && !next.starts_with("../");
  }
  if (normal) return std::string(t);
  std::string s(t);
  std::string out = fs::path(s).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

bool winIsRoot(const std::string& norm) { return norm.empty() || norm == "/"; }

std::vector<std::string> rcContainedDirs(const std::string& configFolder) {
  std::vector<std::string> out{configFolder + "/remote"};
  for (const auto& e : splitPathList(plat::getEnv("VXM_CONTAIN_HIDE"))) {
    std::string el(base::trimSpace(e));
    if (!el.empty() && el[0] == '/') out.push_back(winNorm(el));
  }
  return out;
}

bool rcProtectedPath(const std::string& configFolder, const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  for (const auto& d : rcContainedDirs(configFolder)) {
    // The folder as named and its real place both count: a link to either reaches the keys.
    if (inside(path, winNorm(realOr(d))) || inside(path, winNorm(d))) return true;
  }
  return false;
}

bool rcProtectedFile(const std::string& configFolder, uint64_t dev, uint64_t ino) {
  for (const auto& d : rcContainedDirs(configFolder)) {
    plat::FileInfo fi;
    if (plat::statPath(d, false, fi)) continue;
    if (fi.dev == dev && fi.ino == ino) return true;
    if (fi.type != plat::FileType::directory) continue;
    std::error_code ec;
    fs::recursive_directory_iterator it(d, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      if (!plat::statPath(it->path().string(), false, fi) && fi.dev == dev && fi.ino == ino) return true;
    }
  }
  return false;
}

bool rcEnrolledIn(const std::string& configFolder) {
  std::string remote = configFolder + "/remote";
  std::vector<plat::DirEntry> entries;
  if (plat::SysError rc = plat::listDir(remote, entries); rc) return rc.is(plat::errAccess) || rc.is(plat::errPerm);
  for (const auto& e : entries) {
    plat::FileInfo fi;
    if (e.type == plat::FileType::directory && !plat::statPath(remote + "/" + e.name + "/sealed.bin", false, fi))
      return true;
  }
  return false;
}

namespace {

base::Result<nlohmann::json> readRegistry(const std::string& configFolder) {
  std::string file = configFolder + "/" + std::string(kLabelsFile);
  auto text = base::readFile(file, 4 << 20);
  if (!text) {
    if (base::isNotExist(text.error())) return nlohmann::json{{"folders", nlohmann::json::object()}};
    return std::unexpected(text.error());
  }
  nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("folders") || !j["folders"].is_object())
    return std::unexpected(base::errorf("{}: not a label registry", file));
  return j;
}

}  // namespace

base::Result<std::map<std::string, std::string>> rcLabelsIn(const std::string& configFolder) {
  auto j = readRegistry(configFolder);
  if (!j) return std::unexpected(j.error());
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : (*j)["folders"].items())
    if (v.is_string()) out[k] = v.get<std::string>();
  return out;
}

base::Result<std::map<std::string, std::pair<uint64_t, uint64_t>>> rcLabelIdsIn(const std::string& configFolder) {
  auto j = readRegistry(configFolder);
  if (!j) return std::unexpected(j.error());
  std::map<std::string, std::pair<uint64_t, uint64_t>> out;
  if (!j->contains("ids") || !(*j)["ids"].is_object()) return out;
  for (const auto& [k, v] : (*j)["ids"].items())
    if (v.is_array() && v.size() == 2 && v[0].is_number_unsigned() && v[1].is_number_unsigned())
      out[k] = {v[0].get<uint64_t>(), v[1].get<uint64_t>()};
  return out;
}

base::Error rcLabelSetIn(const std::string& configFolder, const std::string& folder, const std::string& label) {
  if (base::Error e = base::makeDirs(configFolder, 0700)) return e;
  std::string file = configFolder + "/" + std::string(kLabelsFile);
  labelsLock lock(file);
  if (lock.err()) return base::errorf("lock {}: {}", file, lock.err().text());
  auto j = readRegistry(configFolder);
  if (!j) return j.error();
  // The folder is recorded as the one it is now: a contained command that later puts a link
  // or another folder in its place does not inherit the label.
  nlohmann::json id;
  plat::FileInfo fi;
  if (!plat::statPath(folder, false, fi) && fi.type == plat::FileType::directory) id = {fi.dev, fi.ino};
  nlohmann::json& folders = (*j)["folders"];
  if (!j->contains("ids") || !(*j)["ids"].is_object()) (*j)["ids"] = nlohmann::json::object();
  nlohmann::json& ids = (*j)["ids"];
  bool same = folders.contains(folder) && folders[folder] == label;
  bool sameId = id.is_null() ? !ids.contains(folder) : ids.contains(folder) && ids[folder] == id;
  if (same && sameId) return {};
  folders[folder] = label;
  if (id.is_null()) {
    ids.erase(folder);
  } else {
    ids[folder] = id;
  }
  return base::writeFileAtomic(file, j->dump(1) + "\n", 0600);
}

base::Error rcLabelDir(const std::string& configFolder, const std::string& folder) {
  return label(configFolder, folder, "protect");
}
base::Error rcLabelLow(const std::string& configFolder, const std::string& folder) {
  return label(configFolder, folder, "open");
}

base::Error rcLabelDrop(const std::string& configFolder, const std::string& folder) {
  std::error_code ec;
  fs::path abs = fs::absolute(folder, ec);
  if (ec || folder.empty()) return base::errorf("{}: not a folder path", folder);
  std::string key = abs.lexically_normal().string();
  std::string file = configFolder + "/" + std::string(kLabelsFile);
  plat::FileInfo fi;
  if (plat::statPath(file, false, fi)) return {};
  labelsLock lock(file);
  if (lock.err()) return base::errorf("lock {}: {}", file, lock.err().text());
  auto j = readRegistry(configFolder);
  if (!j) return j.error();
  bool had = (*j)["folders"].erase(key) > 0;
  if (j->contains("ids") && (*j)["ids"].is_object()) had = (*j)["ids"].erase(key) > 0 || had;
  if (!had) return {};
  return base::writeFileAtomic(file, j->dump(1) + "\n", 0600);
}

std::string rcLowLabelWhy(const std::string& path, const std::function<std::string(const std::string&)>& getenv,
                          const std::string& configFolder, const std::vector<std::string>& extra) {
  std::string n = winNorm(path);
  auto holds = [&](const std::string& f) { return f == n || base::hasPrefix(f, n == "/" ? n : n + "/"); };
  if (winIsRoot(n)) return path + " is a drive's root";
  std::string h = winNorm(getenv("HOME"));
  if (!h.empty() && holds(h)) return path + " is the user folder or holds it";

  std::vector<std::pair<std::string, std::string>> sys;  // (folder, name in the message)
  for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) {
    std::string val = winNorm(getenv(v));
    if (!val.empty()) sys.emplace_back(val, std::string("%") + v + "%");
  }
  if (!h.empty())
    for (const char* d : {".config", ".local", ".cache"}) sys.emplace_back(h + "/" + d, std::string("~/") + d);
  for (const char* d : {"/bin", "/boot", "/dev", "/etc", "/lib", "/lib32", "/lib64", "/opt", "/proc", "/run", "/sbin",
                        "/srv", "/sys", "/usr", "/var"})
    sys.emplace_back(d, d);
  // A build runner's job folders live in the cache folder's "vexmoor/runner" (a job writes only
  // there); the runner folder itself and anything above it stay refused.
  std::vector<std::string> runnerRoots;
  if (std::string c = winNorm(getenv("XDG_CACHE_HOME")); !c.empty() && c[0] == '/') runnerRoots.push_back(c);
  if (!h.empty()) runnerRoots.push_back(h + "/.cache");
  bool runnerJob = std::any_of(runnerRoots.begin(), runnerRoots.end(),
                               [&](const std::string& c) { return base::hasPrefix(n, c + "/vexmoor/runner/"); });
  for (const auto& [f, name] : sys) {
    bool runnerCache = runnerJob && std::find(runnerRoots.begin(), runnerRoots.end(), f) != runnerRoots.end();
    if (within(n, f) && !runnerCache) return path + " is in " + name + ", a system or app-data folder";
    if (holds(f)) return path + " holds " + name + ", a system or app-data folder";
  }

  std::vector<std::string> settings{configFolder};
  settings.insert(settings.end(), extra.begin(), extra.end());
  for (const auto& s : settings) {
    std::string f = winNorm(s);
    if (f.empty()) continue;
    if (holds(f)) return path + " holds Vexmoor's settings and device keys";
    if (base::hasPrefix(n, f + "/")) return path + " is inside Vexmoor's settings and device keys";
  }
  return "";
}

rcResolved rcLabelResolve(const std::string& folder) {
  rcResolved r;
  plat::FileInfo fi;
  if (plat::SysError rc = plat::statPath(folder, false, fi); rc) {
    r.err = base::newError(rc.text());
    return r;
  }
  r.link = fi.type == plat::FileType::symlink;
  std::error_code ec;
  fs::path real = fs::canonical(folder, ec);
  if (ec) {
    r.err = base::newError(ec.message());
    return r;
  }
  r.real = real.string();
  return r;
}

std::pair<std::string, base::Error> rcLabelLowChat(const std::string& configFolder, const std::string& folder) {
  auto notice = [](const std::string& text) {
    return "this folder was not opened to the chat's commands (" + text +
           "), so they write only where they could before; give the chat a project folder of its own";
  };
  rcResolved r = rcLabelResolve(folder);
  if (r.err) return {notice(folder + " could not be resolved to its real folder: " + r.err.text()), {}};
  if (r.link) return {notice(folder + " is a link or junction to another folder"), {}};
  auto env = [](const std::string& name) { return plat::getEnv(name.c_str()); };
  const std::string& cfg = configFolder;
  std::vector<std::string> extra = rcProductPlaces(cfg);
  if (std::string why = rcLowLabelWhy(folder, env, cfg, extra); !why.empty()) return {notice(why), {}};
  if (std::string why = rcLowLabelWhy(r.real, env, cfg, extra); !why.empty())
    return {notice(folder + " is really " + r.real + ": " + why), {}};
  return {"", rcLabelLow(cfg, r.real)};
}

}  // namespace vxm
