// Temporary definitions of the host tools' parts that are still being written, each answering
// as unavailable (or finding nothing) so that the program links and the rest can be used.
// Whoever lands the real definition of an entry deletes that entry from this file in the same
// commit.
#include "hosttools/hosttools.h"

namespace vxm {

namespace {
hostResult unavailable(const char* what) { return hostErr(std::string(what) + " is unavailable in this build"); }
}  // namespace

// ---- list, glob, grep, run

hostResult hostTools::search(const std::string& tool, const hostResult&) { return unavailable(tool.c_str()); }
hostResult hostTools::command(const base::Context&, const std::string&, int64_t) { return unavailable("run"); }

// ---- read, edit, write and their file primitives

hostResult hostTools::readTool(const std::string&, const hostResult&) { return unavailable("read"); }
hostResult hostTools::editTool(const std::string&, const std::string&, const hostResult&) {
  return unavailable("edit");
}
hostResult hostTools::writeTool(const std::string&, const std::string&, const hostResult&) {
  return unavailable("write");
}
void hostCutOutput(hostResult& res, const std::string&, const std::string&, std::string_view out, int64_t, int64_t cap,
                   const std::function<std::string(std::string)>& transform) {
  std::string text(out.substr(0, static_cast<size_t>(std::max<int64_t>(cap, 0))));
  if (transform) text = transform(std::move(text));
  res["output"] = hostSafe(text);
}
base::Result<std::string> hostReadFile(const std::string&) {
  return std::unexpected(base::newError("file read failed or file too large"));
}
base::Error hostWriteFile(const std::string&, std::string_view) { return base::newError("file write failed"); }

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
