// The report inbox's setting, texts and delivery, shared by the command and the connector.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "remote/remote.h"

namespace vxm {

class rcDaemon;

/// "report-inbox.json": on only when it reads and names an absolute folder.
struct rcInboxSetting {
  std::string dir, session;
  bool on = false;
};
rcInboxSetting reportInbox(const rcLocal& r);
/// "br_" and 16 lower-case hex digits.
bool rcReportIDValid(std::string_view id);
/// A text for a session: CR LF and lone CR made LF, controls and invisible characters dropped,
/// trimmed, and cut after n code points with a pointer to the report file.
std::string rcReportBody(std::string_view text, size_t n);
/// The same on one line.
std::string rcReportLine(std::string_view text, size_t n);
/// What is typed into the session for one report.
std::string rcReportText(const client& c, const std::string& id, const nlohmann::json& report,
                         const std::string& reportPath, const std::string& shotPath, const std::string& admin);
/// Saves a claimed report and types its text into the session: the note for the service.
base::Result<std::string> rcReportDeliver(const client& c, const rcInboxSetting& in, const std::string& id,
                                          const nlohmann::json& claim);
/// Delivers every waiting report, one push at a time in the process.
void pushReports(rcDaemon& d);

}  // namespace vxm
