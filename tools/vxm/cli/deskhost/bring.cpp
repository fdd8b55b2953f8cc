// The newest conversation copy at a Claude tab's start, and the resume event that records it.
#include <fmt/format.h>

#include "agents/claudecopy.h"
#include "base/files.h"
#include "base/text.h"
#include "deskhost/noask.h"
#include "sessions/resume.h"

namespace vxm {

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
    resumeEvent(resumeDir(stateDir), "newest", "tab:claude:" + sid,
                fmt::format("brought the newest copy from {} ({} ahead), kept {} ({})",
                            claudeRootLabel(res.Newest.Root), claudeDur(res.Behind), kept, title));
  }
  return out;
}

}  // namespace vxm
