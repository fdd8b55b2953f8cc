#include "base/text.h"
#include "core/console.h"
#include "core/client.h"
#include "core/procs.h"
#include "plat/fs.h"

namespace vxm {

base::Error openBrowser(const std::string& url) {
  std::string browser = plat::getEnv("BROWSER");
  if (plat::getEnv("VXM_NO_BROWSER") == "1" || browser == "none") return base::newError("browser disabled");
  if (!plat::getEnv("SSH_CONNECTION").empty() || !plat::getEnv("SSH_TTY").empty())
    return base::newError("signed in over ssh");
  std::string_view b = base::trimSpace(browser);
  if (!b.empty()) {
    auto f = base::fields(b.substr(0, b.find(':')));
    if (!f.empty()) {
      std::vector<std::string> args(f.begin() + 1, f.end());
      args.push_back(url);
      command cmd = quietCommand(f[0], args);
      return cmd.start();
    }
  }
  if (!isTerminal(0) && !isTerminal(2) && plat::getEnv("VXM_OPEN_BROWSER") != "1")
    return base::newError("no terminal: not opening a browser for a script");
  command cmd = quietCommand("xdg-open", {url});
  return cmd.start();
}

}  // namespace vxm
