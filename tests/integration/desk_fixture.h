// What the desk host's tests share: fake programs on a PATH of the test's own, and the
// host's JSON messages read off a program's output.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness/process.h"

namespace vxmtest {

/// Writes a script at `p` (its folders made) that its owner may run.
inline void writeExecutable(const std::filesystem::path& p, const std::string& body) {
  namespace fs = std::filesystem;
  fs::create_directories(p.parent_path());
  std::ofstream(p) << body;
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

/// The JSON messages among the output's lines, in order; other lines are skipped.
inline std::vector<nlohmann::json> jsonMessages(const std::string& out) {
  std::vector<nlohmann::json> v;
  for (const auto& l : lines(out)) {
    auto m = nlohmann::json::parse(l, nullptr, false);
    if (!m.is_discarded()) v.push_back(std::move(m));
  }
  return v;
}

/// Waits up to `limit` for a message that fits among those from index `from` on of what
/// `out` gives each time it is asked.
inline std::optional<nlohmann::json> waitMessage(const std::function<std::string()>& out,
                                                 const std::function<bool(const nlohmann::json&)>& fits,
                                                 std::chrono::milliseconds limit, size_t from = 0) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto all = jsonMessages(out());
    for (size_t i = from; i < all.size(); i++)
      if (fits(all[i])) return all[i];
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace vxmtest
