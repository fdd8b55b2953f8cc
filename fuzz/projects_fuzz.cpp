// The project finder's readers: a transcript's work folder and asks, a git folder's HEAD and
// settings with the origin's credentials cut, process listings with their elapsed times, and
// which command lines run a script. The first byte chooses the reader; the rest is the input.
// A reader may find nothing, never crash or hang, and what it shows is one line.
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "agents/projects.h"
#include "fuzz_files.h"
#include "fuzz_input.h"
#include "internal.h"
#include "plat/fs.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  plat::setEnv("HOME", fuzzin::scratchDir());
  plat::setEnv("VEXMOOR_NO_WSL", "1");
  return 0;
}

namespace {

void noBreak(const std::string& s, const char* what) {
  if (s.find('\n') != std::string::npos) {
    std::fprintf(stderr, "%s holds a line break: %s\n", what, s.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0: {
      auto lines = vxm::cutLines(in);
      (void)vxm::cpCwdOf(lines, lines);
      vxm::cpAskSet a = vxm::cpAsksOf(lines, {});
      noBreak(a.first, "an ask");
      noBreak(a.last, "an ask");
      noBreak(a.said, "a reply");
      for (const std::string& c : vxm::cpBgCommandsOf(in)) (void)vxm::cpScripts(c);
      break;
    }
    case 1: {
      // HEAD and settings of one git folder, split at the first NUL.
      const std::string dir = fuzzin::scratchDir() + "/repo";
      std::filesystem::create_directories(dir + "/.git");
      size_t cut = in.find('\0');
      fuzzin::scratchFile("repo/.git/HEAD", in.substr(0, cut));
      fuzzin::scratchFile("repo/.git/config", cut == std::string::npos ? "" : in.substr(cut + 1));
      auto [branch, origin] = vxm::cpGit(dir);
      noBreak(branch, "a branch");
      noBreak(origin, "an origin");
      (void)vxm::cpCutCreds(in);
      break;
    }
    case 2:
      for (const vxm::cpProc& p : vxm::cpPsParse(in, 1767340800)) (void)vxm::cpRunsScript(p.Args, "jobs/run.sh");
      (void)vxm::cpEtime(in);
      break;
    case 3:
      noBreak(vxm::cpLine(in, 10000), "a display line");
      (void)vxm::cpClaudePrompt(in);
      break;
    default:
      (void)vxm::cpRunsScript(in, in.substr(0, in.size() / 2));
      (void)vxm::cpScripts(in);
      break;
  }
  return 0;
}
