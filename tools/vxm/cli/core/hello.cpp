#include "core/hello.h"

#include <filesystem>
#include <mutex>

#include "base/crypto.h"
#include "base/files.h"
#include "base/http.h"
#include "base/text.h"
#include "core/client.h"
#include "core/loginstore.h"
#include "core/version.h"
#include "plat/sysinfo.h"
#include "plat/fs.h"

namespace vxm {

namespace {

std::string bounded(std::string v) {
  return v.size() > 127 ? std::string() : v;  // the same bound the firmware strings had to fit
}

}  // namespace

std::string formEncode(const std::map<std::string, std::string>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (v.empty()) continue;
    if (!out.empty()) out += '&';
    out += base::formEscape(k) + "=" + base::formEscape(v);
  }
  return out;
}

std::string installID(const client& c) {
  std::string dir = configDirOf(c.settings), path = dir + "/install-id";
  if (auto b = base::readFile(path, 4096)) {
    std::string_view v = base::trimSpace(*b);
    if (v.size() >= 8 && v.size() <= 64) return std::string(v);
  }
  if (!base::cryptoReady()) return {};
  std::string id = base::randomHex(12);
  if (plat::makeFolders(dir, 0700)) return {};
  if (base::writeFileAtomic(path, id + "\n", 0600)) return {};
  return id;
}

std::string firstEnv(const std::vector<std::string>& names) {
  for (const auto& n : names) {
    std::string v = plat::getEnv(n.c_str());
    if (!v.empty()) return v.substr(0, v.find('.'));
  }
  return {};
}

std::string zoneName() {
  std::string tz = plat::getEnv("TZ");
  if (!tz.empty()) return tz;
  std::error_code ec;
  std::string target = std::filesystem::read_symlink("/etc/localtime", ec).string();
  if (ec) return {};
  size_t at = target.find("zoneinfo/");
  return at == std::string::npos ? std::string() : target.substr(at + 9);
}

std::string modelFrom(const std::string& manufacturer, const std::string& productIn, const std::string& family) {
  std::string product = productIn;
  if (product.empty() || base::lower(product).find("to be filled") != std::string::npos ||
      base::lower(product) == "system product name")
    return {};
  if (base::lower(manufacturer) == "lenovo" && !family.empty()) product = family;
  if (!manufacturer.empty() && base::lower(manufacturer) != "microsoft corporation") {
    std::string firstWord = manufacturer.substr(0, manufacturer.find(' '));
    if (!base::hasPrefix(base::lower(product), base::lower(firstWord))) return firstWord + " " + product;
  }
  return product;
}

std::string windowsModel() {
  plat::machineFacts m = plat::machine();
  return modelFrom(bounded(m.vendor), bounded(m.product), bounded(m.family));
}

std::tuple<std::string, std::string, std::string> machineInfo() {
  // The kernel's release stands for the system's version numbers: major.minor.patch.
  std::string rel = bounded(plat::kernelRelease());
  int a = 0, b = 0, c = 0;
  std::string osv;
  if (std::sscanf(rel.c_str(), "%d.%d.%d", &a, &b, &c) >= 2) osv = fmt::format("{}.{}.{}", a, b, c & 0xffff);
  return {std::string(base::httpOSName()), osv, windowsModel()};
}

std::string helloValue(const client& c) {
  // The machine's facts are read once; the install id belongs to the config folder, so a
  // process serving clients of several folders sends each its own.
  static std::once_flag once;
  static std::map<std::string, std::string> facts;
  std::call_once(once, [] {
    std::string prog = plat::getEnv("TERM_PROGRAM");
    std::string kind = (base::lower(prog) == "vexmoor" || base::lower(prog) == "vexmoor-here") ? "term" : "cli";
    auto [os, osv, model] = machineInfo();
    facts = {
        {"arch", std::string(base::httpArchName())},
        {"kind", kind},
        {"locale", firstEnv({"LC_ALL", "LC_MESSAGES", "LANG"})},
        {"model", model},
        {"os", os},
        {"osv", osv},
        {"term", plat::getEnv("TERM")},
        {"term_prog", prog},
        {"tz", zoneName()},
        {"ver", buildID},
    };
  });
  static std::mutex mu;
  static std::map<std::string, std::string> byFolder;
  std::string dir = configDirOf(c.settings);
  std::lock_guard lk(mu);
  auto it = byFolder.find(dir);
  if (it != byFolder.end()) return it->second;
  std::map<std::string, std::string> f = facts;
  f["id"] = installID(c);
  return byFolder[dir] = formEncode(f);
}

std::string panicLine(const std::string& contents) {
  size_t start = 0;
  while (start < contents.size()) {
    size_t end = contents.find('\n', start);
    if (end == std::string::npos) end = contents.size();
    std::string_view line = base::trimSpace(std::string_view(contents).substr(start, end - start));
    start = end + 1;
    if (line.empty()) continue;
    // The heading of the stack listing the crash handler writes after the statement.
    if (line == "stack:" || base::hasPrefix(line, "goroutine ")) continue;
    return std::string(line);
  }
  return {};
}

}  // namespace vxm
