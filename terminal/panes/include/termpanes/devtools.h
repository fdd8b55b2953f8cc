// A window's one link to the browser host: the host's socket, the reader thread that cuts it
// into messages, the commands sent with their replies matched by id, and the events handed on.
// Everything but the reading happens on the window's thread, which takes what the reader
// queued when it is woken (one wake-up waits at a time, however much is queued).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "plat/fd.h"

namespace panes {

/// What a window's link is told of its host and its window.
struct LinkOptions {
  /// The host's socket.
  std::string socket;
  /// Starts a host, detached; false when it could not be started.
  std::function<bool()> start_host;
  /// Called from the reader when something waits to be taken by `pump`.
  std::function<void()> wake;
  /// How long a command may go unanswered before its callback hears "Chrome didn't answer.".
  std::chrono::milliseconds reply_wait{30000};
  /// How often, and how far apart, a host that was just started is tried.
  int polls = 200;
  std::chrono::milliseconds poll_gap{100};
};

/// A command's answer: its "result" (null when there is none) and no error; or no result and
/// the error (the reply's "error"."message", "" when it has none, or why it never came). The
/// values live only for the call.
using Reply = std::function<void(const nlohmann::json* result, const std::string* error)>;
/// A page waiting for the link: no error once it is up, else why it is not.
using Waiter = std::function<void(const std::string* error)>;

/// The link's state.
enum : int { LINK_DOWN = 0, LINK_STARTING = 1, LINK_UP = 2 };

class DevToolsLink {
 public:
  explicit DevToolsLink(LinkOptions opts);
  ~DevToolsLink();
  DevToolsLink(const DevToolsLink&) = delete;
  DevToolsLink& operator=(const DevToolsLink&) = delete;

  int state() const { return state_; }
  /// Ids of every command sent so far; they are never used twice in one process.
  int last_id() const { return last_id_; }
  size_t pending() const { return pending_.size(); }

  /// Calls `w` once the link is up (at once when it is), starting it when it is down. At most
  /// 64 wait; a further one hears "Chrome isn't connected." at once.
  void when_up(Waiter w);

  /// Sends one command: `session` empty for the browser's own, `params` a JSON object's text
  /// (empty: {}). The id (1 or more), or 0 when it did not go out, the callback having heard why.
  int send(std::string_view session, std::string_view method, std::string_view params, Reply cb);

  /// Takes what the reader queued and answers it: replies to their callbacks, events to
  /// `on_event`, the link's coming up or ending. Callbacks of commands unanswered for too long
  /// hear "Chrome didn't answer.".
  void pump();
  /// Milliseconds until the oldest command's answer is overdue (`pump` is due then); -1 when
  /// none is pending.
  int ms_to_deadline() const;
  /// Waits at most `ms` for something queued, then pumps (the window's end, which answers
  /// nothing else meanwhile).
  void wait_and_pump(int ms);

  /// Ends the link (the window ends): every callback still due hears why.
  void close();

  /// An event: its "method", "params" (null when absent) and "sessionId" ("" for the
  /// browser's own). The values live only for the call.
  std::function<void(const std::string& method, const nlohmann::json* params, const std::string& session)> on_event;
  /// The link ended after it was up or while it started: pages reset, hearing `reason`.
  std::function<void(const std::string& reason)> on_lost;

 private:
  enum : int { NOTE_MESSAGE = 0, NOTE_UP = 1, NOTE_FAILED = 2, NOTE_ENDED = 3 };
  struct Note {
    int kind;
    std::string text;
  };
  struct Pending {
    int id;
    Reply cb;
    std::chrono::steady_clock::time_point sent;
  };

  void start();
  void run();  // the reader thread
  // One connection to a host: ended by the window, hung up on before the host's first word, or
  // over (its end, or the host's failure, told).
  enum class Talk { stopped, hung_up, done };
  Talk talk();
  void post(int kind, std::string text);
  void down(const std::string& reason);
  void expire();
  void message(const std::string& text);

  LinkOptions opts_;
  int state_ = LINK_DOWN;
  int last_id_ = 0;
  int gen_ = 0;                   // counts the starts: notes of an earlier start are stale
  std::vector<Pending> pending_;  // in the order sent
  std::vector<Waiter> waiting_;

  plat::Fd conn_;       // written by the reader until it posts NOTE_UP, then sent on by the window
  plat::Event stop_;    // ends the reader
  plat::Event queued_;  // signalled with every note, for `wait_and_pump`
  std::jthread reader_;
  std::mutex mu_;  // guards `notes_`
  std::deque<Note> notes_;
  std::atomic<bool> woken_{false};
};

}  // namespace panes
