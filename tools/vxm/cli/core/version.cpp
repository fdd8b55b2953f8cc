#include "core/version.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "base/crypto.h"
#include "base/http.h"
#include "base/text.h"
#include "core/client.h"
#include "core/commands.h"
#include "core/exitcode.h"
#include "plat/fd.h"
#include "plat/fs.h"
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

vxmVersion vxmVersionInfo() {
  vxmVersion v;
  v.Version = buildID;
  v.OS = "linux";
  v.Arch = std::string(base::httpArchName());
  std::string exe = plat::executablePath();
  if (!exe.empty()) {
    v.Path = resolved(exe);
    std::error_code ec;
    std::string built = mtimeText(v.Path, ec);
    if (!ec) v.Built = built;
  }

  std::vector<std::string> dirs;
  std::string path = plat::getEnv("PATH");
  for (size_t start = 0;;) {
    size_t end = path.find(':', start);
    dirs.push_back(path.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (std::string data = plat::dataHome(); !data.empty()) dirs.push_back(data + "/vexmoor/bin");
  if (std::string home = plat::homeDir(); !home.empty()) dirs.push_back(home + "/.local/bin");

  // Paths compare exactly: on this system two spellings are two files.
  std::set<std::string> seen{v.Path};
  std::string ownSum;
  for (const std::string& dir : dirs) {
    if (dir.empty()) continue;
    std::string cand = resolved((fs::path(dir) / "vxm").string());
    if (!seen.insert(cand).second) continue;
    std::error_code ec;
    auto st = fs::status(cand, ec);
    if (ec || !fs::exists(st) || fs::is_directory(st)) continue;
    vxmOther o;
    o.Path = cand;
    if (ownSum.empty() && !v.Path.empty()) ownSum = fileSHA(v.Path);
    o.Same = !ownSum.empty() && fileSHA(cand) == ownSum;
    o.Bytes = static_cast<int64_t>(fs::file_size(cand, ec));
    o.Mtime = mtimeText(cand, ec);
    v.Others.push_back(std::move(o));
  }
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
  (void)c.stdout_->write(fmt::format("vxm {}\n", buildID));
  for (const auto& o : vxmVersionInfo().Others)
    if (!o.Same)
      (void)c.stderr_->write(
          fmt::format("note: another vxm, a different build, is at {} (vxm version --json)\n", o.Path));
  return {};
}

}  // namespace vxm
