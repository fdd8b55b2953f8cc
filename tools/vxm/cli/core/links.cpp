/*
 * Holds the process-wide feature links and uses them to choose a folder's login store: the
 * desktop's when it claims the folder, else the plain file.
 */
#include "core/links.h"

namespace vxm {

namespace {

featureLinks& installed() {
  static featureLinks l;
  return l;
}

}  // namespace

void installLinks(featureLinks l) { installed() = std::move(l); }

const featureLinks& links() { return installed(); }

std::shared_ptr<credStore> storeForDir(const std::string& folder, const settings& s) {
  if (auto* d = links().desk; d && d->isDeskAccountDir(folder)) return d->storeFor(folder, s);
  return std::make_shared<fileStore>(folder + "/credentials.json");
}

}  // namespace vxm
