#include "core/version.h"

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string_view>

#include "base/crypto.h"
#include "base/http.h"
#include "base/text.h"
#include "core/client.h"
#include "core/commands.h"
#include "core/exitcode.h"
#include "plat/fd.h"
#include "plat/fs.h"
#include "plat/nofollow.h"
#include "plat/proc.h"

#ifndef VXM_BUILD_ID
#define VXM_BUILD_ID "dev"
#endif

namespace vxm {

namespace fs = std::filesystem;

const char* const buildID = VXM_BUILD_ID;

std::string fileSHA(const std::string& path) {
  auto opened = plat::openFd(path, plat::oflags::read);
  if (!opened) return {};
  plat::Fd own = std::move(*opened);
  int fd = own.get();
  base::Sha256 sum;
  std::vector<char> buf(1 << 16);
  for (;;) {
    auto r = plat::readSome(fd, buf);
    if (r.err) return {};
    if (r.n == 0) break;
    sum.update(std::string_view(buf.data(), static_cast<size_t>(r.n)));
  }
  return sum.hexSum();
}

static std::string resolved(const std::string& p) {
  std::error_code ec;
  fs::path r = fs::canonical(p, ec);
  return ec ? p : r.string();
}

static std::string mtimeText(const fs::path& p, std::error_code& ec) {
  auto t = fs::last_write_time(p, ec);
  if (ec) return {};
  auto sys = std::chrono::file_clock::to_sys(t);
  return base::rfc3339UTC(std::chrono::system_clock::to_time_t(sys));
}

namespace {

// The kernel's name for the running program is already absolute and free of links, so it is
// taken as it is: resolving it again cost a readlink per folder of the path.
std::string ownPath() { return plat::executablePath(); }

// The size of a regular file, or nothing for a missing file or one of another kind.
std::optional<uint64_t> regularSize(const std::string& path) {
  plat::FileInfo st;
  if (plat::statPath(path, true, st) || st.type != plat::FileType::regular) return std::nullopt;
  return st.size;
}

// Other files named vxm on PATH and in the install folders. Only a name that is there is
// resolved, so a look costs one stat per folder; with details, each gets its size and time.
std::vector<vxmOther> otherCopies(const std::string& own, bool details) {
  // Each folder once (PATH often names one twice), as a view of the text that holds it.
  std::string path = plat::getEnv("PATH");
  std::string data = plat::dataHome(), home = plat::homeDir();
  if (!data.empty()) data += "/vexmoor/bin";
  if (!home.empty()) home += "/.local/bin";
  std::vector<std::string_view> dirs;
  auto look = [&dirs](std::string_view dir) {
    if (!dir.empty() && std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(dir);
  };
  for (size_t start = 0;;) {
    size_t end = path.find(':', start);
    look(std::string_view(path).substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  look(data);
  look(home);

  // Paths compare exactly: on this system two spellings are two files. Names are joined as
  // text in one buffer and looked at with one stat: a path object per folder cost more than
  // the look.
  std::set<std::string> seen{own};
  std::string ownSum;
  std::optional<std::optional<uint64_t>> ownBytes;  // looked at with the first copy found
  std::vector<vxmOther> out;
  std::string name;
  for (std::string_view dir : dirs) {
    name.assign(dir);
    if (name.back() != '/') name += '/';
    name += "vxm";
    plat::FileInfo st;
    if (plat::statPath(name, true, st) || st.type == plat::FileType::directory) continue;
    std::string cand = resolved(name);
    if (!seen.insert(cand).second) continue;
    vxmOther o;
    o.Path = cand;
    std::optional<uint64_t> bytes = regularSize(cand);
    if (!own.empty()) {
      if (!ownBytes) ownBytes = regularSize(own);
      // Files of different sizes are different builds: only a copy of the same size is read.
      if (!*ownBytes || !bytes || *bytes == **ownBytes) {
        if (ownSum.empty()) ownSum = fileSHA(own);
        o.Same = !ownSum.empty() && fileSHA(cand) == ownSum;
      }
    }
    if (details) {
      std::error_code ec;
      o.Bytes = bytes ? static_cast<int64_t>(*bytes) : -1;
      o.Mtime = mtimeText(cand, ec);
    }
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace

vxmVersion vxmVersionInfo() {
  vxmVersion v;
  v.Version = buildID;
  v.OS = "linux";
  v.Arch = std::string(base::httpArchName());
  v.Path = ownPath();
  if (!v.Path.empty()) {
    std::error_code ec;
    std::string built = mtimeText(v.Path, ec);
    if (!ec) v.Built = built;
  }
  v.Others = otherCopies(v.Path, true);
  return v;
}

base::Error versionCmd(client& c, const std::vector<std::string>& rest) {
  bool json = false;
  for (const auto& a : rest) {
    if (a == "--") break;
    if (a == "--json") json = true;
  }
  if (json) {
    vxmVersion v = vxmVersionInfo();
    nlohmann::ordered_json j;
    j["version"] = v.Version;
    j["path"] = v.Path;
    if (!v.Built.empty()) j["built"] = v.Built;
    j["os"] = v.OS;
    j["arch"] = v.Arch;
    j["others"] = nlohmann::ordered_json::array();
    for (const auto& o : v.Others)
      j["others"].push_back({{"path", o.Path}, {"same", o.Same}, {"bytes", o.Bytes}, {"mtime", o.Mtime}});
    return printJSON(*c.stdout_, j);
  }
  if (auto e = c.stdout_->write(fmt::format("vxm {}\n", buildID))) return e;
  for (const auto& o : otherCopies(ownPath(), false))
    if (!o.Same)
      (void)c.stderr_->write(
          fmt::format("note: another vxm, a different build, is at {} (vxm version --json)\n", o.Path));
  return {};
}

}  // namespace vxm
