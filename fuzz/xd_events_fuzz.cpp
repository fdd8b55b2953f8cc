// The transcript event reader: the input is appended to a transcript in pieces it chooses, and
// the record reads after each piece, so lines and UTF-8 characters meet every cut. The events
// must come out numbered in order, at most the kept number, and every line's parsers and the
// last-answer texts must hold on any bytes.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "agents/agents.h"
#include "agents/hook.h"
#include "agents/transcript.h"
#include "fuzz_files.h"
#include "fuzz_input.h"
#include "plat/fs.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  plat::setEnv("HOME", fuzzin::scratchDir());
  plat::setEnv("VEXMOOR_XD_DIR", fuzzin::scratchDir() + "/xd");
  plat::unsetEnv("CLAUDE_CONFIG_DIR");
  plat::setEnv("VEXMOOR_NO_WSL", "1");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string provider = data[0] & 0x80 ? "codex" : "claude";
  std::string path = fuzzin::scratchFile("events.jsonl", "");
  auto r = vxm::newXDAgent(provider, "s", "", "");
  r->setTranscript(path, (data[0] & 0x40) != 0);
  fuzzin::pieces p(data, size);
  std::string all;
  char buf[64];
  int64_t last = 0;
  auto check = [&] {
    auto evs = r->eventsAfter(0, 0, vxm::xdClock::now());
    if (evs.size() > vxm::kXdKeptEvents) std::abort();
    for (size_t i = 1; i < evs.size(); i++)
      if (evs[i].Seq != evs[i - 1].Seq + 1) std::abort();
    if (!evs.empty()) {
      if (evs.back().Seq < last) std::abort();
      last = evs.back().Seq;
    }
  };
  while (size_t n = p.next(buf)) {
    std::ofstream(path, std::ios::binary | std::ios::app).write(buf, static_cast<std::streamsize>(n));
    all.append(buf, n);
    check();
  }
  size_t start = 0;
  while (start <= all.size()) {
    size_t end = all.find('\n', start);
    if (end == std::string::npos) end = all.size();
    std::string_view line(all.data() + start, end - start);
    (void)vxm::xdParseLine(provider, line);
    (void)vxm::xdLineTime(line);
    (void)vxm::xdLastLines(line, 300);
    start = end + 1;
  }
  (void)vxm::xdTranscriptLast(path);
  std::filesystem::remove(path);
  return 0;
}
