// The readers of the agent programs' files: Claude and Codex transcripts (titles and activity),
// the Codex thread index, Grok and Gemini session files, a lane's launch log, the Antigravity
// index query's output, the WSL launcher's listing, and the hand-over sentence. The first byte
// chooses the reader; the rest is the file. A reader may find nothing, never crash or hang.
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "fuzz_files.h"
#include "fuzz_input.h"
#include "internal.h"
#include "plat/fs.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The readers look in the home folder: it is the scratch folder, never the real one.
  plat::setEnv("HOME", fuzzin::scratchDir());
  plat::unsetEnv("CODEX_HOME");
  plat::unsetEnv("CLAUDE_CONFIG_DIR");
  plat::setEnv("VEXMOOR_NO_WSL", "1");
  return 0;
}

namespace {

vxm::otherSession rowFor(const std::string& provider, const std::string& path) {
  vxm::otherSession r;
  r.ID = "fuzz-session";
  r.Provider = provider;
  r.path = path;
  r.Last = 1767340800;
  return r;
}

void checkTitle(const vxm::otherSession& r) {
  if (r.Title.find('\n') != std::string::npos) {
    std::fprintf(stderr, "a title holds a line break\n");
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in = fuzzin::text(data + 1, size - 1);
  const std::string& home = fuzzin::scratchDir();
  switch (data[0] % 9) {
    case 0: {
      auto r = rowFor("claude", fuzzin::scratchFile("claude.jsonl", in));
      vxm::sessActivity(r);
      vxm::claudeTitle(r);
      r.Title = vxm::cleanTitle(r.Title);
      checkTitle(r);
      break;
    }
    case 1: {
      auto r = rowFor("codex", fuzzin::scratchFile("rollout.jsonl", in));
      vxm::sessActivity(r);
      vxm::codexTitle(r);
      break;
    }
    case 2: {
      std::filesystem::create_directories(home + "/.codex");
      fuzzin::scratchFile(".codex/session_index.jsonl", in);
      (void)vxm::codexIndex(home);
      std::filesystem::remove(home + "/.codex/session_index.jsonl");
      break;
    }
    case 3: {
      auto r = rowFor("grok", fuzzin::scratchFile("summary.json", in));
      fuzzin::scratchFile("events.jsonl", in);
      fuzzin::scratchFile("chat_history.jsonl", in);
      vxm::sessActivity(r);
      vxm::grokTitle(r);
      break;
    }
    case 4: {
      auto r = rowFor("gemini", fuzzin::scratchFile("session-x.json", in));
      vxm::geminiTitle(r);
      break;
    }
    case 5: {
      std::filesystem::create_directories(home + "/lane");
      fuzzin::scratchFile("lane/launch.log", in);
      (void)vxm::laneMeta(home + "/lane");
      break;
    }
    case 6: (void)vxm::agyIndexParse(in); break;
    case 7: (void)vxm::wslDistroNames(vxm::wslDecode(std::string(in))); break;
    default:
      (void)vxm::contOf(in, "claude", "fuzz-session");
      (void)vxm::codexSubagent(in);
      (void)vxm::vagueAsk(std::string(in));
      checkTitle({.Title = vxm::cleanTitle(std::string(in))});
      break;
  }
  return 0;
}
