// Push notices: a finished turn, an open prompt or its answer told to the service, so the
// person's other devices hear of it while nothing of theirs is connected.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace vxm {

struct client;

/// One notice as the service gets it.
struct xdNotice {
  std::string session, device, deviceName, sid, title, kind, text, provider, folder;
};

/// The body of a notice made at Unix second `at` (every key present; an "ask" text split into
/// its prompt id, tool and text; the text trimmed and cut to 300 characters).
nlohmann::ordered_json xdNoticeBody(const xdNotice& n, int64_t at);
/// Whether a notice goes out now: xd on, VEXMOOR_XD_PUSH not "0", not a foreign hook run,
/// and, for "turn", none of the same device and session in the last 20 s (recorded when it goes).
bool xdPushDue(const xdNotice& n, int64_t nowMs);
/// Sends one notice within 8 s; every failure is quiet. Blocks its caller: run it on a task.
void xdPush(client* c, const xdNotice& n);
/// The name of the project a folder belongs to: the nearest folder above holding ".git",
/// else the folder's own last element; empty without a folder.
std::string xdProjectName(const std::string& folder);
/// This computer's host name without a ".local" ending; empty when unknown.
std::string xdHostName();

}  // namespace vxm
