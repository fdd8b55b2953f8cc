// A sign-in screen of 1 MB read for its address and code: 10 000 addresses, lines the
// terminal wrapped, escapes between them. Prints the median of 20 reads in ms; the goal is
// under 20 ms.
//
//   bench_xd_scrape
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "moves/moves.h"

int main() {
  using clock = std::chrono::steady_clock;
  std::string screen;
  for (int i = 0; screen.size() < (1u << 20); i++) {
    screen +=
        "\x1b[2mvisit\x1b[0m https://auth.example.test/device/" + std::string(40, static_cast<char>('a' + i % 26));
    screen += "\n" + std::string(20, 'w') + "\n code WXYZ-" + std::to_string(1000 + i % 9000) + "\r\n";
  }
  std::vector<double> runs;
  size_t found = 0;
  for (int i = 0; i < 20; i++) {
    auto t = clock::now();
    found += vxm::xdLoginScrape(screen).url.size();
    runs.push_back(std::chrono::duration<double, std::milli>(clock::now() - t).count());
  }
  std::nth_element(runs.begin(), runs.begin() + 10, runs.end());
  std::printf("bytes %zu\nfound %zu\nscrape_ms %.2f\n", screen.size(), found, runs[10]);
  std::printf("bench-row: the address and code read off a 1 MB sign-in screen (goal 20 ms) | %.2f ms | 20 ms | %.2fx\n",
              runs[10], 20 / runs[10]);
  return 0;
}
