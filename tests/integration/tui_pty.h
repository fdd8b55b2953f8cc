// What the tests of `vxm tui` on a pseudo terminal share: waiting for a condition, the screen a
// terminal shows after some bytes, and the devservice's log of one route.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "harness/devservice.h"
#include "screen/termgrid.h"

namespace tuipty {

using namespace std::chrono_literals;

inline constexpr auto kWait = std::chrono::milliseconds(30s);

/// Waits for a condition, looking again every 20 ms, at most `limit`.
inline bool waitUntil(const std::function<bool()>& ok, std::chrono::milliseconds limit = kWait) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!ok()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

/// What the terminal shows after `bytes`.
inline std::string screenOf(std::string_view bytes, int cols, int rows) {
  vxm::termGrid g(cols, rows, 0);
  g.write(bytes);
  return g.text();
}

/// Waits until the terminal shows every text of `texts` and none of `absent`: the last screen,
/// empty once it did.
inline std::string waitShown(const std::function<std::string()>& bytes, int cols, int rows,
                             const std::vector<std::string>& texts, const std::vector<std::string>& absent = {}) {
  std::string last;
  bool ok = waitUntil([&] {
    last = screenOf(bytes(), cols, rows);
    for (const auto& t : texts)
      if (last.find(t) == std::string::npos) return false;
    for (const auto& t : absent)
      if (last.find(t) != std::string::npos) return false;
    return true;
  });
  return ok ? std::string() : "screen:\n" + last;
}

/// The requests the devservice answered on one method and path, oldest first.
inline std::vector<nlohmann::json> logOf(vxmtest::DevService& svc, const std::string& method, const std::string& path) {
  std::vector<nlohmann::json> out;
  auto log = svc.log();
  if (!log) return out;
  for (const auto& e : *log)
    if (e["method"] == method && e["path"] == path) out.push_back(e);
  return out;
}

}  // namespace tuipty
