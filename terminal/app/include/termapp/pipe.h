// The command pipe: every window of a user listens on a local socket of its own in a private
// folder, and a second start of the program hands its work to a running window through it
// ("vexmoor tab", --ensure-tab, test drivers). A message is a 4-byte little-endian code and a
// payload, sent until the client shuts its writing side; the answer is one 4-byte value
// (0: refused or failed). The serving thread hands every message except "start a window" to
// the UI thread and waits for its answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "plat/proc.h"

/// "Start a window": a flag byte ("E": elevated), a zero byte, the folder and the arguments
/// (both NUL-terminated). The serving thread handles it itself.
inline constexpr uint32_t kPipeStartWindow = 0x54510010;
/// The most a client sends and the most the server reads of one message.
inline constexpr size_t kPipeMaxPayload = 60000, kPipeMaxMessage = 65535;

/// The 32-bit FNV-1a of a text, its ASCII letters lowered first.
uint32_t pipe_hash(std::string_view text);
/// The folder of this user's sockets: "vexmoor-term-UID" in the runtime folder (in the config
/// folder without a usable one), "-t%08x" appended under a test config.
std::string pipe_folder();
/// The socket of the window of process `pid`.
std::string pipe_path(int pid);

/// Sends one message to the newest window that takes it: 1 and its reply, else 0.
int pipe_send(uint32_t code, const void* payload, size_t len, uint32_t* reply);
/// The same to the window of process `pid` only, waiting at most `timeout_ms` for the reply.
int pipe_send_to(int pid, uint32_t code, const void* payload, size_t len, uint32_t* reply, int timeout_ms);
/// Whether the window of process `pid` answers its pipe within 3 s (its UI thread runs).
int window_answers(int pid);

/// Starts the serving thread (`wake` tells the UI thread that a message waits).
void pipe_thread_start(void (*wake)());
/// Stops it and removes the socket.
void pipe_thread_stop();
/// On the UI thread: answers every waiting message with `handler`'s result.
void pipe_serve_pending(int (*handler)(uint32_t code, const void* data, size_t len));

/// Starts this program detached (its own session, standard handles on /dev/null) with
/// `VEXMOOR_TERM_DETACHED=1`, in `cwd` (empty: ours); false when it could not start. With
/// `keep` the caller gets the process to wait for; else it is reaped when it ends.
bool start_detached(const std::vector<std::string>& args, const std::string& cwd, plat::Process* keep = nullptr);

/// Splits an arguments text as `quote_arg` wrote it: words at blanks and tabs, a double-quoted
/// stretch kept whole without its quotes.
std::vector<std::string> split_quoted(std::string_view text);

/// "vexmoor tab [--] WORDS...": the words from `argv[first]` on; the exit code.
int tab_request(int argc, char** argv, int first);
/// --ensure-tab at start-up: asks the running window; -1 when no window answered (the start
/// goes on), else the exit code.
int ensure_request(const char* name, const char* command);
