// The RED UVE checklist's check of this computer: 15 tools on the probe PATH, one of which
// never answers, probed six at a time. The floor is the hung tool's own limit (5 s): goal, every
// answer within 1.2x of it.
//
//   bench_edu_probes [ROUNDS]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "deskshell/desk.h"
#include "edu.h"
#include "platgtk/plat.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
  fs::path dir = fs::temp_directory_path() / ("edubench." + std::to_string(::getpid()));
  fs::create_directories(dir / "home");
  const char* names[] = {"git",    "gh",   "node",          "npm",   "python3",
                         "rg",     "jq",   "claude",        "codex", "agy",
                         "gemini", "grok", "google-chrome", "code",  "claude-desktop"};
  for (const char* n : names) {
    std::ofstream f(dir / n);
    // The sleep outlasts any round, so rg never answers by itself; its full path works whatever
    // PATH the probe sets, and exec leaves no shell waiting on a child.
    f << "#!/bin/sh\n" << (std::string(n) == "rg" ? "exec /bin/sleep 300\n" : "echo 1.0\n");
    f.close();
    fs::permissions(dir / n, fs::perms::owner_all);
  }
  plat_setenv("VEXMOOR_DESK_TEST_HOOKS", "1");
  plat_setenv("VEXMOOR_DESK_EDU_TEST_PATH", dir.c_str());
  desk_env_reload();
  int answers = 0;
  edu::edu_state& s = edu::state();
  s.g_home = (dir / "home").string();
  s.g_desktop = s.g_home + "/Desktop";
  s.sink = [&](const std::string& m) {
    if (m.find("\"edu.probed\"") != std::string::npos) answers++;
  };
  // Ids differ from program names in places (ripgrep is rg, vscode is code); their count must
  // match the 15 awaited below.
  const char* msg =
      "{\"t\":\"edu.probe\",\"ids\":[\"git\",\"gh\",\"node\",\"npm\",\"python3\",\"ripgrep\",\"jq\",\"claude\","
      "\"codex\",\"agy\",\"gemini\",\"grok\",\"chrome\",\"vscode\",\"claude-desktop\"]}";
  std::vector<double> took;
  for (int r = 0; r < rounds; r++) {
    answers = 0;
    double t0 = plat_ms();
    desk_edu_message(msg);
    while (answers < 15 && plat_ms() - t0 < 60000) plat_ui_pump(5);
    took.push_back(plat_ms() - t0);
  }
  std::sort(took.begin(), took.end());
  // With an even count this is the upper middle: 4 rounds take the third smallest.
  double median = took[took.size() / 2];
  printf(
      "edu probes: 15 tools, one hung: median %.0f ms over %d rounds (best %.0f, worst %.0f); floor 5000 ms; %.2fx "
      "(goal at most 1.2x)\n",
      median, rounds, took.front(), took.back(), median / 5000.0);
  desk_edu_stop();
  // The sink holds a reference to the local answers, so it must not outlive main.
  s.sink = nullptr;
  fs::remove_all(dir);
  // 6000 ms is 1.2 times the 5000 ms floor.
  return median <= 6000 ? 0 : 1;
}
