// One adoption scan over the Claude config folder in CLAUDE_CONFIG_DIR: the first in this
// process (nothing cached, every kept transcript titled), then the median of 1000 scans within
// the cache's 5 s. Prints "cold MS" and "cached MS"; xd_adopt.sh makes the folder and runs it.
//
//   bench_xd_adopt
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "agents/adopt.h"

int main() {
  using clock = std::chrono::steady_clock;
  auto ms = [](clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  auto t0 = clock::now();
  size_t rows = vxm::xdAdoptScan().size();
  double cold = ms(clock::now() - t0);
  std::vector<double> cached;
  for (int i = 0; i < 1000; i++) {
    auto t = clock::now();
    (void)vxm::xdAdoptScan();
    cached.push_back(ms(clock::now() - t));
  }
  std::nth_element(cached.begin(), cached.begin() + 500, cached.end());
  std::printf("rows %zu\ncold %.2f\ncached %.4f\n", rows, cold, cached[500]);
  return 0;
}
