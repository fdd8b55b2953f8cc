// Takes an agent move's snapshot and bundle of a repository (`xdRepoInfo`, `xdBundle`) into a
// folder, so bench/xd_snapshot.sh can time it against git's own add, write-tree and bundle.
#include <cstdio>

#include "moves/agentmove.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_xd_snapshot REPO OUT_DIR\n");
    return 2;
  }
  vxm::xdLiftInfo f{.Provider = "claude", .Sid = "bench", .Cwd = argv[1]};
  if (auto err = vxm::xdRepoInfo(f)) {
    std::fprintf(stderr, "bench_xd_snapshot: %s\n", err.text().c_str());
    return 1;
  }
  auto b = vxm::xdBundle(f, argv[2]);
  if (!b) {
    std::fprintf(stderr, "bench_xd_snapshot: %s\n", b.error().text().c_str());
    return 1;
  }
  return 0;
}
