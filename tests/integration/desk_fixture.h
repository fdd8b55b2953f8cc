// What the desk host's tests share: fake programs on a PATH of the test's own, and the
// host's JSON messages read off a program's output.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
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

/// The desk host on its pipes, driven as the app drives it, with a driver task that answers
/// every "native.confirm" by `rule` (yes, no, or no answer at all when it gives none).
class deskDriver {
 public:
  using confirmRule = std::function<std::optional<bool>(const nlohmann::json&)>;
  deskDriver(std::unique_ptr<Child> c, confirmRule rule) : child_(std::move(c)), rule_(std::move(rule)) {
    answerer_ = std::jthread([this](std::stop_token st) {
      size_t seen = 0;
      while (!st.stop_requested()) {
        auto all = jsonMessages(child_->out());
        for (; seen < all.size(); seen++) {
          const auto& m = all[seen];
          if (m.value("t", "") != "native.confirm") continue;
          auto yes = rule_(m);
          if (!yes) continue;
          send(R"({"t":"native.confirmed","rid":)" + std::to_string(m["rid"].get<int>()) +
               (*yes ? R"(,"ok":true})" : R"(,"ok":false})"));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  ~deskDriver() {
    answerer_.request_stop();
    answerer_ = {};
    if (child_) {
      child_->closeStdin();
      (void)child_->wait(std::chrono::seconds(20));
    }
  }
  /// One line to the host (the line feed is added).
  void send(const std::string& line) {
    std::lock_guard lk(writeMu_);
    (void)child_->write(line + "\n");
  }
  std::vector<nlohmann::json> msgs() const { return jsonMessages(child_->out()); }
  /// Waits for a message that fits among those from index `from` on.
  std::optional<nlohmann::json> waitMsg(const std::function<bool(const nlohmann::json&)>& fits,
                                        std::chrono::milliseconds limit = std::chrono::seconds(10), size_t from = 0) {
    return waitMessage([this] { return child_->out(); }, fits, limit, from);
  }
  Child& child() { return *child_; }

 private:
  std::unique_ptr<Child> child_;
  confirmRule rule_;
  std::mutex writeMu_;
  std::jthread answerer_;
};

}  // namespace vxmtest
