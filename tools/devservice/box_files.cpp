// The box's chat files, kept as real files: one folder per chat under a temporary folder this
// process makes (and removes when it stops). A chat's box path "/work/a.txt" is the file
// "work/a.txt" in its folder; ".." never leaves the chat's root, as on a real file system it
// never leaves "/".
#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "box.h"
#include "plat/fs.h"

namespace devservice {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kPutMax = 16 << 20;  // one file a put may bring
constexpr int64_t kGetMax = 64 << 20;  // the largest frame a client reads

struct FilesRoot {
  std::mutex mu;  ///< every file verb, so a put's check and write are one step
  std::string dir;
  ~FilesRoot() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

FilesRoot& root() {
  static FilesRoot r;
  return r;
}

// Made at first use, so a devservice that never sees a file makes no folder.
std::string rootDir() {
  FilesRoot& r = root();
  if (r.dir.empty()) {
    r.dir = plat::makeTempDir(plat::tempDir() + "/vxm-devbox-").value_or("");
  }
  return r.dir;
}

// A chat id as one folder name: plain ids stay, others are spelt in hex.
std::string chatDir(const std::string& id) {
  bool plain = !id.empty() && std::all_of(id.begin(), id.end(),
                                          [](unsigned char c) { return std::isalnum(c) || c == '_' || c == '-'; });
  std::string name = plain ? id : "x";
  if (!plain)
    for (unsigned char c : id) name += fmt::format("{:02x}", c);
  return rootDir() + "/" + name;
}

// The path's elements after "." and ".." were applied; relative paths start at /work.
std::vector<std::string> elements(const std::string& path) {
  std::vector<std::string> out;
  if (path.empty() || path[0] != '/') out = {"work"};
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string e = path.substr(i, j - i);
    if (e == "..") {
      if (!out.empty()) out.pop_back();
    } else if (!e.empty() && e != ".") {
      out.push_back(e);
    }
    i = j + 1;
  }
  return out;
}

std::string boxPath(const std::vector<std::string>& els) {
  std::string p;
  for (const std::string& e : els) p += "/" + e;
  return p.empty() ? "/" : p;
}

std::string onDisk(const std::string& chatID, const std::vector<std::string>& els) {
  std::string p = chatDir(chatID);
  for (const std::string& e : els) p += "/" + e;
  return p;
}

VFrame err(const std::string& code, const std::string& msg) {
  return VFrame{"ERR", {{"code", code}, {"msg", msg}}, {}};
}

std::string listEscape(const std::string& p) {
  std::string out;
  for (char c : p) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

int64_t mtimeMs(const fs::path& p) {
  std::error_code ec;
  auto t = fs::last_write_time(p, ec);
  if (ec) return 0;
  auto sys = std::chrono::file_clock::to_sys(t);
  return std::chrono::duration_cast<std::chrono::milliseconds>(sys.time_since_epoch()).count();
}

std::string typeOf(const fs::file_status& st) {
  if (fs::is_symlink(st)) return "l";
  if (fs::is_directory(st)) return "d";
  if (fs::is_regular_file(st)) return "f";
  return "o";
}

std::string line(const fs::path& disk, const fs::file_status& st, const std::string& box) {
  std::error_code ec;
  int64_t size = fs::is_regular_file(st) ? static_cast<int64_t>(fs::file_size(disk, ec)) : 0;
  if (ec) size = 0;
  return fmt::format("{} {} {} {}\n", typeOf(st), size, mtimeMs(disk), listEscape(box));
}

// Entries below `dir` down to `depth` levels (-1: all), in byte order of their names.
void walk(const fs::path& dir, const std::string& box, int depth, const std::vector<std::string>& prune,
          std::string& out) {
  if (depth == 0) return;
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    if (std::find(prune.begin(), prune.end(), n) != prune.end()) continue;
    fs::path p = dir / n;
    auto st = fs::symlink_status(p, ec);
    if (ec) continue;
    std::string b = (box == "/" ? "" : box) + "/" + n;
    out += line(p, st, b);
    if (fs::is_directory(st)) walk(p, b, depth < 0 ? -1 : depth - 1, prune, out);
  }
}

VFrame list(const std::string& chatID, const VFrame& req) {
  auto els = elements(req.get("path", "/work"));
  std::string box = boxPath(els);
  fs::path disk = onDisk(chatID, els);
  int depth = -1;
  bool hasDepth = std::any_of(req.keys.begin(), req.keys.end(), [](const auto& kv) { return kv.first == "depth"; });
  if (hasDepth) {
    std::string d = req.get("depth");
    if (d.empty() || d.size() > 6 || !std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return err("bad", "depth must be a whole number");
    depth = std::stoi(d);
  }
  std::vector<std::string> prune;
  std::string names = req.get("prune");
  for (size_t i = 0; i <= names.size();) {
    size_t j = std::min(names.find(',', i), names.size());
    if (j > i) prune.push_back(names.substr(i, j - i));
    i = j + 1;
  }
  std::error_code ec;
  auto st = fs::symlink_status(disk, ec);
  // The chat's root and its work folder are there from the chat's start.
  if (!fs::exists(st) && (els.empty() || els == std::vector<std::string>{"work"})) {
    fs::create_directories(disk, ec);
    st = fs::symlink_status(disk, ec);
  }
  // File-world refusals carry the code "world"; clients read it as "no such path".
  if (!fs::exists(st)) return err("world", "no such file or folder " + box);
  std::string out;
  // Depth 0 asks about the path itself, so a folder answers with its own line.
  if (!fs::is_directory(st) || depth == 0) out = line(disk, st, box);
  else walk(disk, box, depth, prune, out);
  return VFrame{"OK", {}, out};
}

VFrame get(const std::string& chatID, const VFrame& req) {
  auto els = elements(req.get("path"));
  std::string box = boxPath(els);
  fs::path disk = onDisk(chatID, els);
  std::error_code ec;
  auto st = fs::symlink_status(disk, ec);
  if (!fs::exists(st)) return err("world", "no such file " + box);
  if (fs::is_directory(st)) return err("isdir", box + " is a folder");
  auto data = base::readFile(disk.string(), kGetMax);
  if (!data) return err("toolarge", fmt::format("{} is larger than {} bytes", box, kGetMax));
  return VFrame{"OK", {}, std::move(*data)};
}

VFrame put(const std::string& chatID, const VFrame& req) {
  auto els = elements(req.get("path"));
  std::string box = boxPath(els);
  if (els.empty()) return err("isdir", "/ is a folder");
  if (static_cast<int64_t>(req.payload.size()) > kPutMax)
    return err("toolarge", fmt::format("one file is at most {} bytes (16 MiB)", kPutMax));
  fs::path disk = onDisk(chatID, els);
  std::error_code ec;
  auto st = fs::symlink_status(disk, ec);
  if (fs::is_directory(st)) return err("isdir", box + " is a folder");
  if (fs::exists(st) && req.get("replace") != "1") return err("exists", box + " already exists");
  // The folders on the way are made as needed; a file in their place refuses the put.
  std::vector<std::string> parent(els.begin(), els.end() - 1);
  for (size_t i = 1; i <= parent.size(); i++) {
    std::vector<std::string> up(parent.begin(), parent.begin() + long(i));
    auto ps = fs::symlink_status(onDisk(chatID, up), ec);
    if (fs::exists(ps) && !fs::is_directory(ps)) return err("notdir", boxPath(up) + " is not a folder");
  }
  if (base::Error e = base::makeDirs(onDisk(chatID, parent), 0755))
    return err("io", "cannot make the folder " + boxPath(parent) + ": " + e.text());
  if (base::Error e = base::writeFileAtomic(disk.string(), req.payload, 0644))
    return err("io", "cannot write " + box + ": " + e.text());
  return VFrame{"OK", {{"path", box}}, {}};
}

}  // namespace

VFrame fileVerb(const std::string& chatID, const VFrame& req) {
  std::lock_guard lk(root().mu);
  if (rootDir().empty()) return err("io", "the box has no room for files");
  if (req.verb == "FILE_LIST") return list(chatID, req);
  if (req.verb == "FILE_GET") return get(chatID, req);
  return put(chatID, req);
}

void seedChatFile(const std::string& chatID, const std::string& path, const std::string& data) {
  VFrame req{"FILE_PUT", {{"path", path}, {"replace", "1"}}, data};
  (void)fileVerb(chatID, req);
}

std::map<std::string, std::string> chatFiles(const std::string& chatID) {
  std::lock_guard lk(root().mu);
  std::map<std::string, std::string> out;
  if (root().dir.empty()) return out;
  fs::path base = chatDir(chatID);
  std::error_code ec;
  for (fs::recursive_directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    auto data = base::readFile(it->path().string(), kGetMax);
    if (data) out["/" + fs::relative(it->path(), base, ec).string()] = std::move(*data);
  }
  return out;
}

void dropChatFiles(const std::string& chatID) {
  std::lock_guard lk(root().mu);
  if (root().dir.empty()) return;
  std::error_code ec;
  fs::remove_all(chatDir(chatID), ec);
}

void dropAllChatFiles() {
  std::lock_guard lk(root().mu);
  if (root().dir.empty()) return;
  std::error_code ec;
  for (fs::directory_iterator it(rootDir(), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code rec;
    fs::remove_all(it->path(), rec);
  }
}

}  // namespace devservice
