// What the devservice knows: the announced service state and the log of requests, shared by
// every connection's thread under one lock. Later scenarios add their own parts here.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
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

/// A device code the sign-in polls with.
struct DeviceCode {
  std::string userCode;
  int64_t expiresAt = 0;           ///< Unix seconds
  int64_t interval = 1;            ///< seconds the client is asked to wait between polls
  std::string status = "pending";  ///< "pending", "approved", "denied", "done"
  std::string email;               ///< who approved it
  double lastPoll = 0;             ///< Unix seconds, with fractions
  std::vector<double> recentPolls;
};

/// One login family: the rotating access and refresh tokens of one sign-in. Tokens are kept
/// only as their `tokenKey`: the state folder never holds one a client could sign in with.
struct TokenFamily {
  std::string email;
  std::string label;
  std::string refresh;  ///< the live refresh token's key
  std::string access;   ///< the live access token's key
  int64_t accessExpires = 0;
  std::string ended;  ///< why it ended ("signed_out", "revoked"); empty while live
  /// The refresh token rotated away last, accepted again until `previousUntil` (Unix seconds)
  /// unless a token issued after it was used: a client killed before it stored a grant keeps it.
  std::string previous;
  int64_t previousUntil = 0;
  std::string git;       ///< the key of the git token of POST /api/cli/git-credential, made on first ask
  std::string gitToken;  ///< that token itself, while this process runs (never stored)
};

/// What a token is kept as: its SHA-256 in hex.
std::string tokenKey(std::string_view token);

/// How long a rotated-away refresh token stays good for one more refresh.
inline constexpr int64_t kRefreshGraceSeconds = 60;

/// Sign-in and account state.
struct AuthState {
  bool autoApprove = false;
  int64_t accessTTL = 3600;
  int64_t deviceInterval = 1;
  int64_t deviceTTL = 600;
  std::map<std::string, DeviceCode> devices;  ///< by device code
  std::vector<TokenFamily> families;
  std::map<std::string, size_t> byRefresh;        ///< every refresh token's key ever issued -> family
  std::map<std::string, size_t> byAccess;         ///< every access token's key ever issued -> family
  std::vector<std::string> events;                ///< client events, as JSON texts
  std::map<std::string, std::string> webTickets;  ///< web tickets not yet spent -> e-mail
  /// Child logins minted for the app's tabs: family id -> (the child's login family, the
  /// family of the login that asked for it).
  std::map<std::string, std::pair<size_t, size_t>> children;
  std::map<std::string, size_t> byGit;  ///< git tokens' keys -> family
  /// "127.0.0.1:PORT" of the HTTPS front when it runs: the service's git is then given out at
  /// that address (https), whichever listener the asking request came in by.
  std::string httpsHost;
};

class State {
 public:
  /// The log keeps the newest `maxLog` requests.
  explicit State(std::string dir, size_t maxLog = 10000);

  /// The folder of persistent state; empty when the service keeps everything in memory.
  const std::string& dir() const { return dir_; }

  ServiceState service() const;
  void setService(ServiceState s);

  /// Runs `f` on the sign-in state under the state's lock.
  template <class F>
  auto withAuth(F&& f) {
    std::lock_guard lk(mu_);
    return f(auth_);
  }

  /// Where what must outlive the process is written (null: nowhere). The owner of the store
  /// sets it before serving; `persist` writes what changed, taking the parts' locks itself.
  void setPersist(std::function<void()> persist) { persist_ = std::move(persist); }
  void persist() const {
    if (persist_) persist_();
  }

  void logRequest(const Request& req);
  /// The logged requests, oldest first.
  std::vector<LoggedRequest> requests() const;

 private:
  mutable std::mutex mu_;
  std::string dir_;
  size_t maxLog_;
  ServiceState service_;
  AuthState auth_;
  std::deque<LoggedRequest> log_;
  std::function<void()> persist_;
};

}  // namespace devservice
