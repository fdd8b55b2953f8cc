// What `vxm xd` reads that other programs write or a person types: the key escapes of
// "keys", a lane's run log and notes for a rented box, and a subagent's meta file.
#include <cstdlib>
#include <filesystem>

#include "agents/adopt.h"
#include "connector/xdcli.h"
#include "fuzz_files.h"
#include "fuzz_input.h"
#include "xd/lanes.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void unescape(std::string_view bytes) {
  // An escape never makes the text longer.
  check(vxm::xdUnescape(bytes).size() <= bytes.size());
}

void runIDs(std::string_view bytes) {
  auto ids = vxm::laneRunIDs(fuzzin::scratchFile("run.jsonl", bytes));
  for (size_t i = 0; i < ids.size(); i++) {
    check(ids[i].size() == 36);
    for (size_t j = 0; j < i; j++) check(ids[i] != ids[j]);
  }
}

void box(std::string_view bytes) {
  const std::string lane = fuzzin::scratchDir() + "/lane";
  std::filesystem::create_directories(lane);
  fuzzin::scratchFile("lane/NOTE_to_root.txt", bytes);
  std::string b = vxm::xdLaneBox(lane);
  check(b.empty() || (b.size() == 13 && b.rfind("vast ", 0) == 0));
}

void meta(std::string_view bytes) {
  auto m = vxm::xdSubagentMeta(fuzzin::scratchFile("agent-x.meta.json", bytes));
  check(m.read || (m.description.empty() && m.model.empty() && !m.finished));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view bytes = fuzzin::text(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: unescape(bytes); break;
    case 1: runIDs(bytes); break;
    case 2: box(bytes); break;
    default: meta(bytes); break;
  }
  return 0;
}
