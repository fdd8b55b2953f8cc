// Where a job's folder may take the job's writes.
#include <fmt/format.h>

#include "hosttools/contain.h"
#include "hosttools/hosttools.h"
#include "internal.h"
#include "plat/fs.h"
#include "service/service.h"

namespace vxm {

std::string jobFolderNote(const std::string& configFolder, const runnerConf& r, const std::string& dir) {
  auto env = [](const std::string& n) { return plat::getEnv(n.c_str()); };
  std::string why = rcLowLabelWhy(dir, env, configFolder, rcProductPlaces(configFolder));
  if (why.empty()) return "";
  // The sandbox gives no write rule to a folder the open label may not have, so the job's own
  // writes fail there with nothing but "Permission denied" to go by.
  return termClean(fmt::format(
      "[runner] this job cannot write in its own folder: {}; the runner opens no folder to a job's writes in a "
      "system folder (/bin, /boot, /dev, /etc, /lib, /lib32, /lib64, /opt, /proc, /run, /sbin, /srv, /sys, /usr, "
      "/var), an app-data folder (~/.config, ~/.local, ~/.cache but for its own ~/.cache/vexmoor/runner) or "
      "Vexmoor's settings. Move its work folder {} elsewhere: vxm runner register --labels {} --name {} -R {} "
      "--work DIR\n",
      why, r.work, fmt::join(r.labels, ","), r.name, r.project));
}

}  // namespace vxm
