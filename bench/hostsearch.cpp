// The host tools' grep or glob over a folder, as the model's calls run them: one search of
// the whole folder with the default output cap. Prints the result's output, and on standard
// error its size, whether it was cut and the time of the search alone. bench/hostsearch.sh
// compares whole-process times with rg.
#include <chrono>
#include <cstdio>
#include <string>

#include "hosttools/hosttools.h"

int main(int argc, char** argv) {
  if (argc != 4 || (std::string(argv[1]) != "grep" && std::string(argv[1]) != "glob")) {
    std::fprintf(stderr,
                 "usage: bench_hostsearch grep|glob FOLDER PATTERN (bench/hostsearch.sh runs it on a made tree)\n");
    return argc == 1 ? 0 : 2;
  }
  // A program of its own, with no client: the settings are what its environment names.
  auto tools = vxm::newHostTools(argv[2], vxm::settingsFromEnv());
  if (!tools) {
    std::fprintf(stderr, "bench_hostsearch: %s\n", tools.error().text().c_str());
    return 1;
  }
  (*tools)->enabled = true;
  auto start = std::chrono::steady_clock::now();
  vxm::hostResult r =
      (*tools)->execute(base::Context::background(), {{"tool", argv[1]}, {"path", "."}, {"pattern", argv[3]}});
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (r.value("ok", false) != true) {
    std::fprintf(stderr, "bench_hostsearch: %s\n", r.value("error", std::string("failed")).c_str());
    return 1;
  }
  const std::string& out = r["output"].get_ref<const std::string&>();
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fprintf(stderr, "%s %s: %zu bytes of output, truncated %s, %.1f ms\n", argv[1], argv[3], out.size(),
               r["truncated"].get<bool>() ? "yes" : "no", ms);
  return 0;
}
