// The shares of this computer as its connector keeps them: one record per share in
// "grants.json" in the device folder, read whole at every use and rewritten whole.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "remote/channel.h"
#include "remote/remote.h"

namespace vxm {

/// One share of this computer.
struct rcGrant {
  std::string ID;       ///< "id": 24 lower-case hex digits
  std::string Key;      ///< "key": the grantee's device id
  std::string Noise;    ///< "noise": the grantee's X25519 key (raw; base64 in JSON)
  std::string Name;     ///< "name": the grantee's name
  std::string Scope;    ///< "scope": "sessions" or "shell"
  int64_t Expires = 0;  ///< "expires": Unix seconds
  std::string By;       ///< "by": the member that made it
  int64_t Created = 0;  ///< "created": Unix seconds

  nlohmann::ordered_json json() const;
  /// A record from JSON; an error for a field of the wrong type or bad base64.
  static base::Result<rcGrant> parse(const nlohmann::json& v);
};

/// The records of a "grants.json" text; a text that is no JSON array gives none, and a record
/// of the wrong shape is left out.
std::vector<rcGrant> parseGrants(std::string_view text);
/// The file's records; none on any failure.
std::vector<rcGrant> readGrants(const rcLocal& local);
/// The shares ending after `now`, oldest first.
std::vector<rcGrant> liveGrants(std::vector<rcGrant> list, int64_t now);
/// Whether an id is one a share can have (24 lower-case hex digits).
bool grantIDValid(std::string_view id);
/// The private home folder of a share's sessions.
std::string grantHome(const std::string& id);
/// Where a share's program (a job, a terminal, an ssh session) works: the share's home, made
/// private when missing, when it names no folder; else the folder it names, unless that is one
/// of the owner's ("DIR is the owner's folder; a share works in its own").
base::Result<std::string> grantFolder(const std::string& id, const std::string& asked, const std::string& ownerConfig);

/// What a share holder may ask, by the share's scope; a "sessions" share's new session is
/// rewritten to run in the share's home. `sessionGrant` names the share that started a
/// session of this computer (empty for a member's, none for no such session).
base::Error grantRule(const groupDevice& d, rcRequest& req,
                      const std::function<std::optional<std::string>(const std::string&)>& sessionGrant);

/// A share life: "90m", "2h" or "1.5d" (days read as hours times 24); more than zero and at
/// most 30 days, else the life message.
base::Result<std::chrono::seconds> parseGrantLife(std::string_view text);
/// The life `share` passes on: exactly one of `forText` and `untilText`; a date means its last
/// second in local time.
base::Result<std::string> parseShareLife(std::chrono::system_clock::time_point now, const std::string& forText,
                                         const std::string& untilText, bool hasFor, bool hasUntil);

}  // namespace vxm
