// The to_world and from_world tools: files and folders copied between this computer and the
// chat's box through the tools' `world` hook.
#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "hosttools/hosttools.h"
#include "hosttools/judge.h"
#include "plat/nofollow.h"

namespace vxm {

namespace fs = std::filesystem;

namespace {

// A folder copy is many box requests; these bounds keep one call from flooding the box.
constexpr int64_t kDirFiles = 500;
constexpr int64_t kDirBytes = 64 << 20;

constexpr std::string_view kExecMagic = "#!vxm-exec 1\n";
constexpr std::string_view kImageMagic = "#!vxm-image ";

// The box path of a call, or the result that refuses it.
std::optional<hostResult> badBoxPath(const std::string& boxPath, const hostTools& t) {
  if (boxPath.empty() || boxPath[0] != '/' || boxPath.find('\0') != std::string::npos)
    return hostErr("world_path must be absolute, such as /work/app.c");
  if (!t.world) return hostErr("world transfer unavailable");
  return std::nullopt;
}

hostResult denied() { return hostResult{{"ok", false}, {"error", "user denied write"}}; }

hostResult copied(const std::string& rel, const std::string& boxPath, size_t bytes) {
  return hostResult{{"ok", true}, {"path", rel}, {"world_path", boxPath}, {"bytes", bytes}};
}

std::string cleanBoxPath(const std::string& p) {
  std::string out = fs::path(p).lexically_normal().generic_string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// The folder walk of a to_world copy: depth first, names in byte order, only regular files.
struct dirCopy {
  hostTools& t;
  std::string shown;
  std::string boxPath;
  int64_t files = 0, bytes = 0, skipped = 0;
  base::Error stop;

  void walk(const fs::path& dir, const std::string& rel) {
    std::vector<plat::DirEntry> entries;
    if (plat::listDir(dir.string(), entries)) return;
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    for (const auto& [name, type] : entries) {
      if (stop) return;
      const std::string sub = rel.empty() ? name : rel + "/" + name;
      // Judged as every way out judges a file: by where it really lies and, once read, what it
      // holds.
      const bool credential =
          sentSecret(shown + "/" + sub) || !t.judge().keptHomePlaceWhy((dir / name).string()).empty();
      if (type == plat::FileType::directory) {
        if (name != ".git" && !credential) walk(dir / name, sub);
        continue;
      }
      if (type != plat::FileType::regular || credential) {
        skipped++;
        continue;
      }
      auto data = hostReadFile(t.configFolder(), (dir / name).string());
      if (!data || !t.judge().secretInText(*data).empty()) {
        skipped++;
        continue;
      }
      if (files >= kDirFiles || bytes + static_cast<int64_t>(data->size()) > kDirBytes) {
        stop = base::newError("folder too large for to_world (500 files, 64 MiB); copy part of it or a tar");
        return;
      }
      auto put = t.world(true, cleanBoxPath(boxPath + "/" + sub), *data);
      if (!put) {
        stop = put.error();
        return;
      }
      files++;
      bytes += static_cast<int64_t>(data->size());
    }
  }
};

}  // namespace

hostResult hostTools::dirToWorld(const std::string& folder, const std::string& shown, const std::string& boxPath) {
  dirCopy c{*this, shown, boxPath};
  c.walk(folder, "");
  if (c.stop) return hostResult{{"ok", false}, {"error", hostSafe(c.stop.text())}, {"files", c.files}};
  return hostResult{{"ok", true},       {"path", shown},    {"world_path", boxPath},
                    {"files", c.files}, {"bytes", c.bytes}, {"skipped", c.skipped}};
}

hostResult hostTools::toWorld(const std::string& path, const std::string& rel, const hostResult& args) {
  const std::string boxPath = str(args, "world_path");
  if (auto bad = badBoxPath(boxPath, *this)) return *bad;
  if (!ask("read", rel, "Copy to Vxm OS: " + path + " -> " + boxPath, false)) return denied();
  std::error_code ec;
  if (fs::is_directory(path, ec)) return dirToWorld(path, rel, boxPath);
  auto data = hostReadFile(configFolder(), path);
  if (!data) {
    if (fs::exists(fs::symlink_status(path, ec))) return hostErr(data.error());
    return hostErr(
        fmt::format("{} does not exist on this computer. to_world copies a computer file INTO Vxm OS; to "
                    "copy a Vxm OS file (such as {}) to the computer, use from_world with world_path {}",
                    rel, boxPath, boxPath));
  }
  if (auto put = world(true, boxPath, *data); !put) return hostErr(put.error());
  return copied(rel, boxPath, data->size());
}

hostResult hostTools::fromWorld(const std::string& path, const std::string& rel, const hostResult& args) {
  const std::string boxPath = str(args, "world_path");
  if (auto bad = badBoxPath(boxPath, *this)) return *bad;
  if (!ask("write", rel, "Copy from Vxm OS: " + boxPath + " -> " + path, false)) return denied();
  auto data = world(false, boxPath, {});
  if (!data) return hostErr(data.error());
  const bool exec = base::hasPrefix(*data, kExecMagic);
  if (exec || base::hasPrefix(*data, kImageMagic))
    return hostErr(fmt::format(
        "{} is {}: it runs only inside Vxm OS and is not a program this computer can run. For a program here, copy "
        "its source with from_world and build it on this computer with run (its own cc, gcc or make); in Vxm OS, run "
        "it as {}",
        boxPath,
        exec ? "a program Vxm OS cc made (a #!vxm-exec record of its source units, not an ELF or Mach-O binary)"
             : "a Vxm OS kept image's file (#!vxm-image, not a native binary)",
        boxPath));
  if (base::Error e = base::makeDirs(fs::path(path).parent_path().string(), 0755)) return hostErr(e);
  if (base::Error e = hostWriteFile(configFolder(), path, *data)) return hostErr(e);
  return copied(rel, boxPath, data->size());
}

}  // namespace vxm
