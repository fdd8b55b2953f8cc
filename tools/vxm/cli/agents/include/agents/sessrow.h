// One row of a device's session list, as the connector serves it to the person's other devices
// and as this computer's own lists (adopted sessions among them) fill it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace vxm {

/// One row of a device's session list.
struct rcSessionInfo {
  std::string ID, Kind, Title, State, Cwd, Cloud;
  int64_t Last = 0;
  int64_t Attached = 0;
  std::string Provider, Sid, Host;
  nlohmann::json Agent;  ///< null when none
  std::string StatusLine;
  double CostUSD = 0;
  std::string Parent;
  bool ReadOnly = false;
  std::string Wsl, Lane, Box, Gist, Project;
  bool ProjectSet = false, Blank = false;

  nlohmann::ordered_json json() const;
  /// A row from JSON; fields of the wrong type are left empty, a row that is no object fails.
  static base::Result<rcSessionInfo> parse(const nlohmann::json& v);
};

/// The rows of a JSON array; rows of the wrong shape are skipped, at most `max` kept.
std::vector<rcSessionInfo> rcSessionRows(const nlohmann::json& list, size_t max);

/// A member of a row's JSON object read leniently: the empty text, 0 or false when it is absent
/// or of another type.
std::string rcRowText(const nlohmann::json& v, const char* k);
int64_t rcRowInt(const nlohmann::json& v, const char* k);
bool rcRowFlag(const nlohmann::json& v, const char* k);

/// The state a row shows: its agent part's state when it has one, else its own.
std::string rcShownState(const rcSessionInfo& r);

}  // namespace vxm
