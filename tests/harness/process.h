// Child processes for integration tests: a real program with its standard handles on pipes
// or on a pseudo terminal, its output collected as it arrives.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vxmtest {

/// How a child ended.
struct ExitInfo {
  int code = -1;          ///< exit code; 128+N when signal N ended it
  int signal = 0;         ///< the signal that ended it, 0 when it exited
  bool timedOut = false;  ///< the harness killed it at the time-out
};

/// What to start: the program (a path, or a name looked up on PATH), its arguments, the whole
/// environment (NAME=VALUE) and the working folder (empty keeps ours).
struct Command {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::string cwd;
};

class Child {
 public:
  /// Starts a program in its own process group with stdin, stdout and stderr on pipes.
  static base::Result<std::unique_ptr<Child>> start(const Command& cmd);
  /// Starts a program on a new pseudo terminal of `cols`×`rows` (its controlling terminal, all
  /// three handles on it). `out()` is then every byte the terminal showed; `err()` stays empty.
  static base::Result<std::unique_ptr<Child>> startPty(const Command& cmd, int cols = 80, int rows = 24);

  /// Kills the whole process group when it is still running, and reaps it.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int pid() const;
  bool isPty() const;

  /// Writes to the child's stdin (keys, on a pty). Fails once the input is closed or the
  /// child has gone.
  base::Error write(std::string_view data);
  /// Ends stdin (end of input). On a pty nothing happens: send "\x04" instead.
  void closeStdin();
  /// Sets the pseudo terminal's size (SIGWINCH for the child); an error without a pty.
  base::Error resize(int cols, int rows);
  /// Sends a signal to the child's process group.
  void signal(int sig);

  /// Everything read so far from stdout (or the terminal) and from stderr.
  std::string out() const;
  std::string err() const;
  /// What stdout brought from byte `at` on: a reader of a long stream takes only what is new.
  std::string outFrom(size_t at) const;
  /// Waits until `text` appears in out() (err() when `fromErr`); false when `timeout` passes
  /// or the output ends without it.
  bool waitOut(std::string_view text, std::chrono::milliseconds timeout);
  bool waitErr(std::string_view text, std::chrono::milliseconds timeout);

  /// Waits for the child to exit and its output to end. At `timeout` it kills the process
  /// group (SIGKILL) and says so in `timedOut`. Later calls return the same result.
  ExitInfo wait(std::chrono::milliseconds timeout);

  struct Impl;

 private:
  explicit Child(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

/// The lines of a program's output, without their newlines (a last line without one counts).
std::vector<std::string> lines(const std::string& s);

/// The outcome of a whole run.
struct RunResult {
  ExitInfo exit;
  std::string out, err;
};

/// Runs a program to its end with `input` on stdin (then end of input), killing it at
/// `timeout`. A program that cannot start gives code -1 and the reason in `err`.
RunResult run(const Command& cmd, std::string_view input = {},
              std::chrono::milliseconds timeout = std::chrono::seconds(20));

/// Holds a process stopped (SIGSTOP) while the object lives and lets it go on (SIGCONT) when it
/// goes, also when the test fails on the way: a program under test that stands still.
class StoppedProcess {
 public:
  explicit StoppedProcess(int pid) : pid_(pid), stopped_(send("-STOP")) {}
  ~StoppedProcess() {
    if (stopped_) (void)send("-CONT");
  }
  StoppedProcess(const StoppedProcess&) = delete;
  StoppedProcess& operator=(const StoppedProcess&) = delete;
  bool stopped() const { return stopped_; }

 private:
  bool send(const char* sig) const {
    return run({"kill", {sig, std::to_string(pid_)}, {"PATH=/usr/bin:/bin"}, ""}).exit.code == 0;
  }
  int pid_;
  bool stopped_;
};

}  // namespace vxmtest
