// Bug reports: what `vxm bug` and the console's path share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "svc.h"

namespace vxm {

extern const std::string_view kBugHelp;

/// `vxm bug ...`: (exit code, error).
std::pair<int, base::Error> bugCmd(client& c, const base::Context& ctx, const args_t& args);

/// The draft id made of the kind, title and details: the same command twice files once.
std::string bugDraftDefault(const std::string& kind, const std::string& title, const std::string& details);
/// The image type of the first bytes by the MIME sniffing rules ("image/png", "image/gif"...,
/// "text/plain; charset=utf-8" or "application/octet-stream" for the rest).
std::string sniffImage(std::string_view head);
/// The report's "system" object; `filedBy` adds "filed_by" and, when one is known, "agent".
ojson bugSystem(bool filedBy);
/// The tokens of the login in use (and the fixed token when asked) that never leave in a report.
std::vector<std::string> knownTokens(client& c, bool withFixed);

/// The offline queue's folder.
std::string bugDir();
/// The report body for the service, made from the console's report text.
base::Result<std::string> bugBody(client& c, const std::string& report, const std::string& box);
struct bugPosted {
  std::string id, url;
};
base::Result<bugPosted> postBug(client& c, const base::Context& ctx, const std::string& body);
/// Queues a body; its path.
base::Result<std::string> saveBug(const std::string& body);
/// The OSC 7712 field value: ";" and controls as blanks.
std::string answerValue(std::string_view s);

/// A flush: how many queued reports were posted, and an error naming the queue files that
/// are not reports (they stay where they are).
struct bugFlush {
  int posted = 0;
  base::Error err;
};
bugFlush flushBugQueue(client& c, const base::Context& ctx);

}  // namespace vxm
