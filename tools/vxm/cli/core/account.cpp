#include "core/account.h"

#include "base/text.h"
#include "plat/fs.h"

namespace vxm {

std::pair<std::string, std::vector<std::string>> takeAccount(std::vector<std::string> args) {
  std::string name;
  bool given = false;
  std::vector<std::string> out;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a == "--") {
      out.insert(out.end(), args.begin() + static_cast<long>(i), args.end());
      break;
    }
    if (a == "--account" && i + 1 < args.size()) {
      name = args[++i];
      given = true;
      continue;
    }
    if (base::hasPrefix(a, "--account=") && a.size() > 10) {
      name = a.substr(10);
      given = true;
      continue;
    }
    out.push_back(a);
  }
  if (!given) name = plat::getEnv("VEXMOOR_ACCOUNT");
  return {std::string(base::trimSpace(name)), out};
}

base::Error pickAccount(const std::string&, const std::string& account, const std::string&) {
  // Desktop accounts arrive with the login stores; until then only the terminal's own login
  // can be used, and naming another account must not silently use it.
  if (!account.empty()) return base::newError("--account is not available in this build");
  return {};
}

}  // namespace vxm
