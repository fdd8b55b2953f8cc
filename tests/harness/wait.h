// Waiting for a condition instead of a fixed time: the machine running the tests may be loaded.
#pragma once

#include <chrono>
#include <thread>

namespace vxmtest {

/// Polls `ok` until it holds or `within` passes; its last answer. The deadline should be
/// generous: a condition that holds returns at once, so a long one costs nothing.
template <class F>
bool waitCondition(F&& ok, std::chrono::milliseconds within = std::chrono::seconds(30)) {
  auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ok();
}

}  // namespace vxmtest
