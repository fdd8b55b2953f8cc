// Listing the copies of the desktop app in the folders of VEXMOOR_DESK_COPIES_DIRS, each read
// up to its version marker: prints the best wall time of N rounds in seconds and the count.
// bench/desk_copies.sh holds it against `grep -m1` finding the marker in the same files.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "platgtk/plat.h"

int main(int argc, char** argv) {
  int rounds = argc > 1 ? atoi(argv[1]) : 5;
  double best = 1e9;
  size_t count = 0;
  for (int i = 0; i < rounds; i++) {
    auto t0 = std::chrono::steady_clock::now();
    auto list = plat_app_copies(8);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    count = list.size();
    for (const auto& c : list)
      if (c.version.empty()) return fprintf(stderr, "no version in %s\n", c.path.c_str()), 1;
    if (s < best) best = s;
  }
  printf("%.6f %zu\n", best, count);
  return 0;
}
