// Temporary definitions of the host tools' parts that are still being written, each answering
// as unavailable (or finding nothing) so that the program links and the rest can be used.
// Whoever lands the real definition of an entry deletes that entry from this file in the same
// commit.
#include "hosttools/hosttools.h"

namespace vxm {

// ---- file transfer with the box and the turn checks

hostResult hostTools::toWorld(const std::string&, const std::string&, const hostResult&) {
  return hostErr("world transfer unavailable");
}
hostResult hostTools::fromWorld(const std::string&, const std::string&, const hostResult&) {
  return hostErr("world transfer unavailable");
}
hostResult hostTools::dirToWorld(const std::string&, const std::string&, const std::string&) {
  return hostErr("world transfer unavailable");
}
hostStat hostTools::statNamed(const std::string&, bool) { return {}; }
void hostWireWorld(hostTools&, chatConn&) {}
std::pair<std::string, bool> hostTurn::shRepeatCheck(const std::string&, int64_t) { return {"", false}; }
void hostTurn::snap(hostTools&, const std::string&) {}
void hostTurn::snapCopies(hostTools&, const std::string&) {}
std::vector<hostFinding> hostTurn::copyFindings(hostTools&) { return {}; }
std::vector<hostFinding> hostTurn::namedFindings(hostTools&) { return {}; }
std::string hostCheckTurn(const std::string&, const std::string&, hostTools&, hostTurn&) { return ""; }
bool hostBoxAsked(const std::string&) { return false; }

}  // namespace vxm
