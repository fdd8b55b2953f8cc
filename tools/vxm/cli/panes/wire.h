// The pane socket's wire: request lines, the text rules of a request, and line reading with a
// size and time limit. Private to this folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "panes/panes.h"

namespace vxm {

inline constexpr const char* paneDoneWhy = "done: the person clicked Done in the browser pane";

/// One request line on the pane socket.
struct paneReq {
  std::string Op;
  int64_t Tab = 0, CTab = 0;
  std::string Text;
  bool Wait = false;
  int64_t Timeout = 0;
  std::string Where;
  std::optional<paneRect> Rect;
  bool NoPush = false;
};

/// A request line decoded; an error for anything but an object whose members have their types.
base::Result<paneReq> paneParseReq(std::string_view line);
/// The line of a request, members in their order, empty ones left out ("op" always there).
std::string paneReqLine(const paneReq& r);
/// A request's text as shown: blanks for control characters, trimmed, "The agent needs you"
/// for none, at most 240 characters.
std::string paneCleanText(std::string_view text);
/// Where to look: blanks for control characters, at most 120 characters.
std::string paneCleanWhere(std::string_view where);

/// One line from a non-blocking descriptor into `buf` (kept between calls), within `limitMs`
/// (-1: no limit) and `max` bytes; an error for an end, a failure, the time or the size.
/// A readable `stopFd` ends the wait too.
base::Result<std::string> paneReadLine(int fd, std::string& buf, size_t max, int limitMs, int stopFd);
/// Writes all of `data` to a non-blocking descriptor, waiting at most 10 s for room.
base::Error paneWriteLine(int fd, std::string_view data);

}  // namespace vxm
