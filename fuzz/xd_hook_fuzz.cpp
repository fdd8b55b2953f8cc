// The hook command's input as Claude Code hands it over, read in pieces the input chooses: it
// is decoded, reduced to the event the socket gets (no socket answers here), and the same
// object is applied to an agent record whose state and row are then read. The status line's
// input goes through its decoding. Nothing may crash, hang or print a decision.
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "agents/agents.h"
#include "agents/hook.h"
#include "agents/transcript.h"
#include "base/json.h"
#include "fuzz_files.h"
#include "fuzz_input.h"
#include "plat/fs.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  plat::setEnv("HOME", fuzzin::scratchDir());
  plat::unsetEnv("CLAUDE_CONFIG_DIR");
  plat::unsetEnv("LANE_NAME");
  plat::unsetEnv("CLAUDE_CODE_ENTRYPOINT");
  plat::setEnv("VEXMOOR_XD_HOOK", fuzzin::scratchDir() + "/nobody.sock");
  plat::setEnv("VEXMOOR_XD_KEY", "0123456789abcdef01234567");
  plat::setEnv("VEXMOOR_NO_WSL", "1");
  return 0;
}

namespace {

class captureWriter final : public base::Writer {
 public:
  base::Error write(std::string_view d) override {
    out += d;
    return {};
  }
  std::string out;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  bool status = data[0] & 0x80;
  fuzzin::pieceReader in(fuzzin::pieces(data, size));
  captureWriter out;
  (void)vxm::xdHookCmd(in, out, status);
  if (!status && !out.out.empty()) {
    std::fprintf(stderr, "a decision without an answer: %s\n", out.out.c_str());
    std::abort();
  }
  auto ev = base::jsonParse(fuzzin::text(data + 1, size - 1));
  if (ev) {
    auto r = vxm::newXDAgent("claude", "", "", "");
    r->screen = [&] { return std::string(fuzzin::text(data + 1, size - 1)); };
    r->hook(*ev, vxm::xdClock::now());
    (void)vxm::xdAgentInfoJSON(r->Info(vxm::xdClock::now()));
    (void)vxm::xdToolSummary("AskUserQuestion", *ev);
  }
  return 0;
}
