// Packs a folder as a lift does and writes the archive to standard output, so bench/lift.py
// can time it against `tar -czf` on the same tree.
#include <cstdio>

#include "base/io.h"
#include "moves/lift.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_lift_pack DIR\n");
    return 2;
  }
  base::FdWriter out(1);
  auto skipped = vxm::writeLiftTar(out, argv[1]);
  if (!skipped) {
    std::fprintf(stderr, "bench_lift_pack: %s\n", skipped.error().text().c_str());
    return 1;
  }
  return 0;
}
