// For the tests: the far end of the Chrome bridge, written from the frames alone (a 4-byte
// big-endian length, one JSON object). It accepts one connection at a time on a real socket,
// keeps every request it read and answers each through the test's handler.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "plat/fd.h"
#include "plat/net.h"

namespace vxm::bridgetest {

using json = nlohmann::json;
using namespace std::chrono_literals;

inline std::string frame(std::string_view body) {
  std::string f;
  uint32_t n = static_cast<uint32_t>(body.size());
  f.push_back(static_cast<char>(n >> 24));
  f.push_back(static_cast<char>(n >> 16));
  f.push_back(static_cast<char>(n >> 8));
  f.push_back(static_cast<char>(n));
  f.append(body);
  return f;
}

inline bool waitUntil(const std::function<bool()>& holds, std::chrono::milliseconds limit = 60s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (holds()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return holds();
}

class bridgeEnd {
 public:
  /// The result (raw JSON) to answer a request with, or "!" and an error's message; none
  /// leaves it unanswered.
  using handler = std::function<std::optional<std::string>(const json& req)>;

  explicit bridgeEnd(const std::string& path, handler h = nullptr) : path_(path), answer_(std::move(h)) {
    auto l = plat::unixListen(path);
    if (!l) return;
    lfd_ = std::move(*l);
    (void)plat::setNonBlocking(lfd_.get(), true);
    thread_ = std::thread([this] { serve(); });
  }
  ~bridgeEnd() {
    stop_.signal();
    if (thread_.joinable()) thread_.join();
  }
  bool listening() const { return lfd_.get() >= 0; }

  /// Every request read so far, in order, on every connection.
  std::vector<json> got() {
    std::lock_guard lk(mu_);
    return got_;
  }
  std::optional<json> waitFor(const std::function<bool(const json&)>& fits, std::chrono::milliseconds limit = 60s) {
    std::optional<json> found;
    waitUntil(
        [&] {
          for (auto& r : got())
            if (fits(r)) {
              found = r;
              return true;
            }
          return false;
        },
        limit);
    return found;
  }
  std::optional<json> waitMethod(const std::string& m, std::chrono::milliseconds limit = 60s) {
    return waitFor([&](const json& r) { return r.value("method", "") == m; }, limit);
  }
  int accepted() const { return accepted_.load(); }
  /// Writes bytes to the connection now open; false when none is.
  bool sendRaw(const std::string& bytes) {
    std::lock_guard lk(wmu_);
    if (conn_ < 0) return false;
    (void)plat::setNonBlocking(conn_, false);
    auto r = plat::writeAll(conn_, bytes);
    (void)plat::setNonBlocking(conn_, true);
    return !r.err;
  }
  bool send(const json& msg) { return sendRaw(frame(msg.dump())); }
  /// Hangs up the connection now open.
  void hangUp() {
    std::lock_guard lk(wmu_);
    if (conn_ >= 0) plat::shutdownBoth(conn_);
  }

 private:
  void serve() {
    for (;;) {
      auto w = plat::waitIO(lfd_.get(), false, -1, -1, stop_.fd());
      if (!w || *w != plat::Wake::ready) return;
      auto c = plat::unixAccept(lfd_.get());
      if (!c) continue;
      accepted_++;
      (void)plat::setNonBlocking(c->get(), true);
      {
        std::lock_guard lk(wmu_);
        conn_ = c->get();
      }
      talk(c->get());
      {
        std::lock_guard lk(wmu_);
        conn_ = -1;
      }
    }
  }
  void talk(int fd) {
    std::string buf;
    char chunk[65536];
    for (;;) {
      while (buf.size() >= 4) {
        auto* b = reinterpret_cast<const unsigned char*>(buf.data());
        size_t n = (size_t{b[0]} << 24) | (size_t{b[1]} << 16) | (size_t{b[2]} << 8) | size_t{b[3]};
        if (buf.size() < 4 + n) break;
        json req = json::parse(buf.substr(4, n), nullptr, false);
        buf.erase(0, 4 + n);
        {
          std::lock_guard lk(mu_);
          got_.push_back(req);
        }
        if (!answer_ || !req.is_object()) continue;
        auto res = answer_(req);
        if (!res) continue;
        std::string id = std::to_string(req.value("id", 0));
        if (res->starts_with("!"))
          sendRaw(frame("{\"id\":" + id + ",\"error\":{\"message\":" + json(res->substr(1)).dump() + "}}"));
        else sendRaw(frame("{\"id\":" + id + ",\"result\":" + *res + "}"));
      }
      auto w = plat::waitIO(fd, false, -1, -1, stop_.fd());
      if (!w || *w != plat::Wake::ready) return;
      auto n = plat::recvSome(fd, chunk, sizeof chunk);
      if (n.err && n.err.is(plat::errWouldBlock)) continue;
      if (n.err || n.n <= 0) return;
      buf.append(chunk, static_cast<size_t>(n.n));
    }
  }

  std::string path_;
  handler answer_;
  plat::Fd lfd_;
  plat::Event stop_;
  std::thread thread_;
  std::mutex mu_, wmu_;
  std::vector<json> got_;
  int conn_ = -1;
  std::atomic<int> accepted_{0};
};

}  // namespace vxm::bridgetest
