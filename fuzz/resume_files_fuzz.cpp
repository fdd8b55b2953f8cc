// The files of the resume store and a worker lane's folder, written by other processes: a
// lane's launch log, output and note as the end of its run, its stream output's result line,
// a registered lane's entry and the supervisor's state. Whatever is read, what is saved from
// it reads back the same.
#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "fuzz_files.h"
#include "fuzz_input.h"
#include "sessions/resume.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void laneEnd(std::string_view bytes) {
  const std::string lane = fuzzin::scratchDir() + "/lane";
  std::filesystem::create_directories(lane);
  for (const char* f : {"launch.log", "run.err", "NOTE_to_root.txt"})
    fuzzin::scratchFile(std::string("lane/") + f, bytes);
  fuzzin::scratchFile("lane/run.jsonl", bytes);
  auto r = vxm::resumeLaneEnd(lane);
  auto log = vxm::deskLaneLog(lane + "/launch.log");
  check(log.exit == r.exit && log.start == r.start);
  (void)vxm::deskLaneNote(lane + "/NOTE_to_root.txt");
}

void resultText(std::string_view bytes) {
  std::string t = vxm::resumeResultText(fuzzin::scratchFile("run.jsonl", bytes));
  if (t.rfind("error: ", 0) == 0) return;
  size_t points = 0;
  for (char c : t)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) points++;
  check(points <= 300);
}

void entry(std::string_view bytes) {
  const std::string dir = fuzzin::scratchDir() + "/resume";
  std::filesystem::create_directories(dir + "/lanes");
  fuzzin::scratchFile("resume/lanes/f.json", bytes);
  (void)vxm::resumeEntries(dir);
  auto j = nlohmann::json::parse(bytes, nullptr, false);
  auto e = vxm::resumeEntryFrom(j);
  if (!e) return;
  auto again = vxm::resumeEntryFrom(nlohmann::json::parse(vxm::resumeEntryJSON(*e).dump()));
  check(again && vxm::resumeEntryJSON(*again) == vxm::resumeEntryJSON(*e));
  // An entry read is one that saves and reads back.
  e->Name = "f";
  check(!vxm::resumeSave(dir, *e));
  auto back = vxm::resumeEntryNamed(dir, "f");
  check(back && vxm::resumeEntryJSON(*back) == vxm::resumeEntryJSON(*e));
}

void state(std::string_view bytes) {
  auto st = vxm::resumeStateFrom(bytes);
  std::string text = vxm::resumeStateJSON(st);
  check(vxm::resumeStateJSON(vxm::resumeStateFrom(text)) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view bytes = fuzzin::text(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: laneEnd(bytes); break;
    case 1: resultText(bytes); break;
    case 2: entry(bytes); break;
    default: state(bytes); break;
  }
  return 0;
}
