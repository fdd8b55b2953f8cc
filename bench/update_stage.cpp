// One check of the update library against a feed: fetch, verify, download, digest and stage
// what it offers. Prints the seconds the check took. Used by bench/update_stage.sh.
// Usage: bench_update_stage FEED_URL KEY_HEX PROGRAM_FOLDER
#include <chrono>
#include <cstdio>
#include <fstream>

#include "update/vu.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_update_stage FEED_URL KEY_HEX PROGRAM_FOLDER\n");
    return 2;
  }
  const std::string target = std::string(argv[3]) + "/vexmoor";
  std::ofstream(target) << "\x7f"
                           "ELF";
  vu_config c;
  vu_setup s;
  s.product = "term";
  s.version = "1.0.0";
  s.key_hex = argv[2];
  s.target = target;
  s.feed = argv[1];
  vu_configure(c, s);
  if (!c.enabled) {
    std::fprintf(stderr, "updates off: %s\n", c.off.c_str());
    return 1;
  }
  auto t0 = std::chrono::steady_clock::now();
  vu_check_now(c, base::Context::background());
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  vu_state st = vu_state_load(c);
  if (st.avail.empty()) {
    std::fprintf(stderr, "nothing staged: %s\n", st.last_error.c_str());
    return 1;
  }
  std::printf("%.3f\n", took);
  return 0;
}
