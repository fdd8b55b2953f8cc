// What the end of a Claude transcript says about the sign-in it runs on (a failure, the
// person's messages it left unanswered, a later successful sign-in), the end time of a
// sign-in's credentials, and the failures kept across restarts.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace vxm {

/// What the end of one transcript says; times are Unix seconds, 0 none.
struct signScan {
  std::string ID;  ///< the latest sign-in failure message; empty = none
  int64_t At = 0;
  std::string Kept;  ///< the person's unanswered messages, oldest first, joined by a blank line
  int Images = 0;
  bool Cut = false;  ///< the failure stopped the agent in its own work
  int64_t LoginAt = 0;
  int64_t Answer = 0;  ///< without a failure: the last real answer
};
/// Scans the text of a transcript's end from its last line back.
signScan claudeSignScan(std::string_view text);
/// The scan of a transcript's last 256 KiB; empty when it cannot be read.
signScan claudeSignScanOf(const std::string& path);
/// Modification time and size of a regular file; false when it is none.
bool transcriptFacts(const std::string& path, int64_t& mod, uint64_t& size);
/// (number of "image" parts, has a "tool_result" part) of a message's "content".
std::pair<int, bool> contentKinds(const nlohmann::json& raw);
/// Unix seconds after "refreshTokenExpiresAt" in a credentials file, 0 when none. The file
/// is matched piece by piece, never decoded or kept.
int64_t claudeCredEnds(const std::string& path);

/// One failure kept in "claude-signin.json".
struct signHit {
  int64_t at = 0, ends = 0;
};
/// "claude-signin.json" in the xd folder.
std::string signHitsPath();
/// The kept failures by sign-in key; empty when missing or malformed.
std::map<std::string, signHit> signHitsLoad();
/// Writes the failures less than 30 days old; a malformed file is first set aside as
/// ".bad-UNIXTIME".
base::Error signHitsSave(const std::map<std::string, signHit>& hits, int64_t now);

}  // namespace vxm
