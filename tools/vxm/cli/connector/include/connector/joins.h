// What a joining device, a member and the service send each other about joins: the join
// request, the pairing reply, the service's ticket and its list of waiting requests, read as
// strictly as outside input must be.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "remote/remote.h"

namespace vxm {

/// A join request as sent over the pairing channel and posted to the service.
struct rcJoinReq {
  std::string id, noise, ssh, name, kind, pop, machine;  // noise, ssh, pop raw bytes
  nlohmann::ordered_json json() const;
  /// A request from JSON; an error for a field of the wrong type or bad base64.
  static base::Result<rcJoinReq> parse(const nlohmann::json& v);
};
/// The pairing reply: exactly one of "error" and "entries".
struct rcJoinReply {
  std::string error;
  std::vector<logRecord> entries;
  static base::Result<rcJoinReply> parse(const nlohmann::json& v);
};
/// The service's ticket for a posted join request.
struct rcJoinTicket {
  std::string req, state, error;
  int64_t expires = 0;
  bool autoOn = false;
  static base::Result<rcJoinTicket> parse(const nlohmann::json& v);
};
/// One request that waits, as GET "/join" lists it.
struct rcPending {
  std::string req, id, noise, ssh, name, kind, pop, ip, agent, machine, where;
  int64_t created = 0, expires = 0;
  bool autoOn = false;
};
/// The "pending" part of a join list; rows that are not objects, or whose fields have the
/// wrong type, are left out.
std::vector<rcPending> readPendingList(const nlohmann::json& list);
/// Request ids the service hands out: letters, digits, "_" and "-", 1 to 80 of them.
bool validRequestID(std::string_view id);
/// Whether `pop` is the identity key's signature over the request's keys, name and kind.
bool popValid(const std::string& id, const std::string& noise, const std::string& ssh, const std::string& name,
              const std::string& kind, const std::string& pop);

}  // namespace vxm
