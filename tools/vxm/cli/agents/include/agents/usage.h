// The usage cards: for each agent provider and account, how much of its usage windows is used,
// read by the usage reader (two Python programs carried in this program and written out to
// the desk state folder), kept in "usage.json" and always saying where a number came from.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/providers.h"
#include "base/error.h"

namespace vxm {

/// The last reading: "generated" (Unix seconds), "cards" and "runner" ("ai", "ai failed",
/// "no python", or empty when the reader's output did not parse).
struct usageDoc {
  int64_t Generated = 0;
  nlohmann::ordered_json Cards = nlohmann::ordered_json::array();
  std::string Runner;
};
nlohmann::ordered_json usageJSON(const usageDoc& d);
/// The document of a text; a malformed one gives the zero document.
usageDoc usageParse(std::string_view text);

/// The reader folder ("ai" in the desk state folder) with both programs as this build carries
/// them (0700); the first write error.
base::Result<std::string> aiDir();
/// The same in the desk state folder `stateDir`.
base::Result<std::string> aiDir(const std::string& stateDir);
/// The first of "python3", "python", "py" on the built search path, or empty.
std::string findPython();
/// A short run with procEnv plus `extra`.
shortRun runShortEnv(const std::string& program, const std::vector<std::string>& args, std::chrono::milliseconds limit,
                     const std::vector<std::string>& extra);
/// "usage.json" in the desk state folder.
std::string usageCachePath();
/// The kept document; the zero document when missing or malformed.
usageDoc usageCached();
/// A new reading (up to 150 s), kept in "usage.json" (a failed write is ignored).
usageDoc usageCards(bool refresh);

}  // namespace vxm
