// `vxm xd hook` and `vxm xd hook --status`: the commands Claude Code runs for its hook events
// and its status line. They report to the socket the session's environment names and never
// fail towards Claude Code: every problem ends the run quietly with status 0.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace vxm {

/// The most hook input that is read.
inline constexpr size_t kHookInputMax = 1048576;

/// The whole `vxm xd hook` run: standard input is the event, output the decision (if any).
/// Reads VEXMOOR_XD_HOOK and VEXMOOR_XD_KEY. Always gives no error.
base::Error xdHookCmd(base::Reader& in, base::Writer& out, bool status);
/// One request line and one reply line on a local socket, all within `limit` after connecting;
/// the reply line without its newline. A reply over `max` bytes is an error.
base::Result<std::string> xdExchange(const std::string& sock, const std::string& line, std::chrono::milliseconds limit,
                                     size_t max);
/// The status-line run on input already read.
base::Error xdStatusLine(std::string_view input, base::Writer& out, const std::string& sock, const std::string& key);
/// The person's own status-line command from their Claude settings; empty when none (or ours).
std::string xdOwnStatusCommand();
/// Runs a command line with /bin/sh, the input on its standard input: its output without
/// trailing newlines, or an error (missing shell, non-zero exit, out of time).
base::Result<std::string> runCmdStdin(std::chrono::milliseconds limit, const std::string& cmdline,
                                      std::string_view input);
/// Hook runs that are not this program's own sessions (lanes, SDK runs, runs marked so).
bool xdHookForeign();
/// Whether a prompt was put in by the system rather than typed by a person.
bool xdPromptAuto(std::string_view prompt);
/// The text of the last assistant message with text in a transcript, or empty.
std::string xdTranscriptLast(const std::string& path);
/// The last lines of a text, joined by " / ", at most `max` characters.
std::string xdLastLines(std::string_view text, size_t max);

}  // namespace vxm
