// Debian's chromium as a program both GUI-less and GUI programs drive: finding it, starting it
// headless on a private profile with the DevTools protocol on a pipe (never a port), and the
// pipe's framing (every message one JSON text ended by a NUL byte).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "plat/fd.h"
#include "plat/proc.h"

namespace chromium {

/// The most one DevTools message may hold; a longer one ends the link.
inline constexpr size_t kMaxMessage = 64u << 20;

/// The program to start: `overridePath` when it is not empty (empty again when that file is no
/// executable: a named program that is missing is never replaced by another), else the first of
/// chromium, chromium-browser, google-chrome-stable and google-chrome on PATH; empty when none.
std::string findProgram(std::string_view overridePath);

/// The arguments after the program's name: headless (unless `headless` is false: a window the
/// person sees), the profile, the debugging pipe, no first-run screens and about:blank;
/// "--no-sandbox" only for root, whom chromium refuses to run sandboxed; `extra` flags go before
/// the first page.
std::vector<std::string> launchArgs(const std::string& profile, bool root, bool headless = true,
                                    const std::vector<std::string>& extra = {});

/// A started chromium and the two ends of its debugging pipe.
struct Browser {
  plat::Process process;
  plat::Fd toBrowser;    ///< its descriptor 3: what it reads commands from
  plat::Fd fromBrowser;  ///< its descriptor 4: where it writes replies and events
};

/// Starts `program` on `profile` (made first, with its parents) with its own process group and
/// its standard handles on /dev/null; `parentDeathSignal` (0: none) reaches it when we end.
plat::SysError start(const std::string& program, const std::string& profile, bool root, Browser& out,
                     bool headless = true, int parentDeathSignal = 0, const std::vector<std::string>& extra = {});

/// Sends one message (the NUL is added).
bool sendMessage(int fd, std::string_view json);

/// Cuts a byte stream into NUL-ended messages.
class MessageReader {
 public:
  /// Adds bytes; whole messages are appended to `out`. False once a message grew past
  /// kMaxMessage: the stream cannot be trusted any more.
  bool feed(std::string_view bytes, std::vector<std::string>& out);

 private:
  std::string partial_;
  bool broken_ = false;
};

}  // namespace chromium
