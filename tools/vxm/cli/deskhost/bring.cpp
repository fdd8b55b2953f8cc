// The newest conversation copy at a Claude tab's start, and the resume event that records it.
#include <fmt/format.h>

#include "agents/claudecopy.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "deskhost/noask.h"
#include "plat/fd.h"
#include "plat/fs.h"

namespace vxm {

void resumeEvent(const std::string& stateDir, const std::string& kind, const std::string& key,
                 const std::string& what) {
  std::string dir = plat::getEnv("VEXMOOR_RESUME_DIR");
  if (dir.empty()) dir = stateDir + "/resume";
  if (base::makeDirs(dir, 0700)) return;
  nlohmann::ordered_json ev;
  ev["key"] = key;
  ev["kind"] = kind;
  ev["ts"] = localStamp();
  ev["what"] = what;
  auto fd =
      plat::openFd(dir + "/events.jsonl", plat::oflags::write | plat::oflags::create | plat::oflags::append, 0600);
  if (!fd) return;
  (void)plat::writeAll(fd->get(), base::jsonEncode(ev) + "\n");
}

deskBringOutcome deskBringNewest(const std::string& stateDir, const std::string& sid, const std::string& cwd,
                                 const std::string& folder, const std::string& place, const std::string& title) {
  deskBringOutcome out;
  auto run = claudeRunRoot(folder, place);
  if (!run) return out;
  auto [res, err] = claudeBringNewest(sid, cwd, run->first, run->second);
  for (const auto& [path, why] : res.Skipped)
    out.left.push_back(fmt::format("left out {} when looking for the newest copy of the conversation: {}", path, why));
  if (err) {
    if (res.Had && res.Behind.count() > 0)
      out.why = fmt::format(
          "Its newest conversation is in {} and could not be copied to {} ({}), so it did not start on the older copy "
          "there.",
          claudeRootLabel(res.Newest.Root), claudeRootLabel(run->first), err.text());
    else out.note = fmt::format("could not copy the conversation to {}: {}", claudeRootLabel(run->first), err.text());
    return out;
  }
  if (res.Copied) {
    std::string kept;
    for (const auto& b : res.Backups) kept += (kept.empty() ? "" : ", ") + b;
    resumeEvent(stateDir, "newest", "tab:claude:" + sid,
                fmt::format("brought the newest copy from {} ({} ahead), kept {} ({})",
                            claudeRootLabel(res.Newest.Root), claudeDur(res.Behind), kept, title));
  }
  return out;
}

}  // namespace vxm
