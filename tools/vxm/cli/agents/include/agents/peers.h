// Text into a Claude Code session that runs in a terminal this program did not start: a short
// one-shot Claude run (the relay) hands it over with its messaging tool, and the target's
// transcript shows whether it arrived.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/live.h"
#include "base/context.h"
#include "base/error.h"

namespace vxm {

/// The outcome of one send: "sent" (handed over) or "delivered" (seen in the transcript).
struct xdPeerResult {
  std::string Status;
  int64_t Pid = 0;
  std::string Where;  ///< "WSL " and the distribution for a target inside WSL
  int64_t Ms = 0;
};

/// Sends `text` (with a line naming `sender`; empty: "the person") to the running session.
base::Result<xdPeerResult> xdPeerSend(const base::Context& ctx, const std::string& sid, const std::string& transcript,
                                      const std::string& text, const std::string& sender);
/// Whether a line after `offset` of the transcript records `message` as a peer's.
bool xdPeerSeen(const std::string& transcript, int64_t offset, const std::string& message);
/// The relay's prompt for the target address, the message and its fresh tag.
std::string xdPeerPrompt(const std::string& target, const std::string& message, const std::string& tag);
/// The relay's command line and the variables it adds, for the target process.
base::Result<std::pair<std::vector<std::string>, std::vector<std::string>>> xdPeerArgv(const std::string& runName,
                                                                                       const claudeProc& target);
/// Runs the relay once (90 s at most).
base::Error xdPeerRelayRun(const base::Context& ctx, const std::string& message, const std::string& runName,
                           const claudeProc& target);
/// The last line of the trimmed text, trimmed.
std::string lastLine(std::string_view text);

}  // namespace vxm
