// The usage reader: two Python programs carried as text, written into the desk state folder
// before each run, and the Python that runs them.
#include <array>

#include "agents/providers.h"
#include "base/files.h"
#include "deskhost/host.h"
#include "plat/fs.h"

extern const std::string_view aiReaderProgram;  // ai_reader.py, embedded at build time
extern const std::string_view acctUsageModule;  // acct_usage.py, embedded at build time

namespace vxm {

std::string findPython() {
  for (const char* name : {"python3", "python", "py"})
    if (std::string p = findExe(name); !p.empty()) return p;
  return "";
}

base::Result<std::string> aiDir(const std::string& stateDir) {
  std::string dir = stateDir + "/ai";
  if (plat::SysError e = plat::makeFolders(dir, 0700))
    return std::unexpected(base::errorf("make {}: {}", dir, e.text()));
  const std::array<std::pair<const char*, std::string_view>, 2> files = {
      std::pair<const char*, std::string_view>{"ai", aiReaderProgram}, {"acct_usage.py", acctUsageModule}};
  for (const auto& [name, text] : files) {
    std::string path = dir + "/" + name;
    auto have = base::readFile(path, text.size() + 1);
    if (have && *have == text) continue;
    if (base::Error e = base::writeFileAtomic(path, text, 0700)) return std::unexpected(e);
  }
  return dir;
}

}  // namespace vxm
