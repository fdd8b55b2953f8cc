// A Claude start's state-file edit alone, as the desk host makes it: the trust of a new work
// folder and the onboarding marks in one read and one write of the sign-in's state file. The
// program's version is asked first and not timed (the start asks it beside the sign-ins'
// status). bench/claude_start.sh adds this to its cold start's floor. Prints milliseconds.
#include <chrono>
#include <cstdio>

#include "agents/claudestate.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_claude_edit CLAUDE CONFIG_DIR WORK_DIR\n");
    return 2;
  }
  (void)vxm::claudeVersion(argv[1]);
  auto t = std::chrono::steady_clock::now();
  vxm::claudeFirstRun got = vxm::claudeFirstRunFor(argv[1], argv[2], argv[3], true);
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
  if (got.trust.empty()) {
    std::fprintf(stderr, "bench_claude_edit: the folder was not marked trusted\n");
    return 1;
  }
  std::printf("%.3f\n", ms);
  return 0;
}
