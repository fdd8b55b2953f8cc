// The browser host: one headless chromium on the config folder's profile "Chrome", shared by
// every window of this user on that folder. A second chromium on a profile in use would only
// hand its work to the first and end, so a hidden `vexmoor --browser-host`, started detached
// by the first window needing a browser, owns it and relays its debugging pipe on the socket
// "chrome.sock" (0600) in the user's socket folder. Each message on the socket, both ways, is
// one JSON text ended by a NUL byte; the host's first message is {"vexmoor":"ready"} or
// {"vexmoor":"failed","message":M}. Chromium is closed 10 s after the last client left, and
// the host ends with it.
#pragma once

#include <string>

/// The socket of this user's browser host.
std::string browser_host_socket();
/// The line a window shows when no chromium can be found.
inline constexpr const char* kBrowserInstall =
    "Install Chromium (sudo apt-get install chromium) to browse inside vexmoor.";
/// `vexmoor --browser-host`: the exit code.
int browser_host_main();
