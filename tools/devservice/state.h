// What the devservice knows: the announced service state and the log of requests, shared by
// every connection's thread under one lock. Later scenarios add their own parts here.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "http.h"

namespace devservice {

/// The record GET "/api/service" answers.
struct ServiceState {
  std::string state = "ok";
  std::string message;
  int64_t retryIn = 0;
};

/// One request as the client sent it.
struct LoggedRequest {
  std::string method;
  std::string path;  ///< the target: path and query
  Headers headers;
  std::string body;
};

class State {
 public:
  /// The log keeps the newest `maxLog` requests.
  explicit State(std::string dir, size_t maxLog = 10000);

  /// The folder of persistent state; empty when the service keeps everything in memory.
  const std::string& dir() const { return dir_; }

  ServiceState service() const;
  void setService(ServiceState s);

  void logRequest(const Request& req);
  /// The logged requests, oldest first.
  std::vector<LoggedRequest> requests() const;

 private:
  mutable std::mutex mu_;
  std::string dir_;
  size_t maxLog_;
  ServiceState service_;
  std::deque<LoggedRequest> log_;
};

}  // namespace devservice
