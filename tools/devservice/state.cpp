/*
 * Keeps the announced service state and a bounded request log behind one mutex, handing out copies
 * so that callers hold no reference into guarded data.
 */
#include "state.h"

#include "base/crypto.h"

namespace devservice {

std::string tokenKey(std::string_view token) { return base::sha256Hex(token); }

// A limit of 0 becomes 1, so the newest request is kept.
State::State(std::string dir, size_t maxLog) : dir_(std::move(dir)), maxLog_(maxLog ? maxLog : 1) {}

ServiceState State::service() const {
  std::lock_guard lk(mu_);
  return service_;
}

void State::setService(ServiceState s) {
  std::lock_guard lk(mu_);
  service_ = std::move(s);
}

void State::logRequest(const Request& req) {
  LoggedRequest e{req.method, req.target, req.headers, req.body};
  std::lock_guard lk(mu_);
  log_.push_back(std::move(e));
  while (log_.size() > maxLog_) log_.pop_front();
}

std::vector<LoggedRequest> State::requests() const {
  std::lock_guard lk(mu_);
  return {log_.begin(), log_.end()};
}

}  // namespace devservice
