// What other folders may call of the box link, the chat and the console.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vxm {

struct client;

/// The box offers no terminal console (compared by identity).
extern const base::Error errNoTermConsole;

/// True when standard handle `n` (0 input, 1 output, 2 error) is a terminal; in pipe-TTY mode
/// every standard handle counts as one.
bool isTerminal(int n);
/// Reads VXM_PIPE_TTY once per process; later calls do nothing.
void pipeTTYInit();
/// Whether pipe-TTY mode is on.
bool pipeTTYOn();
/// The pipe-TTY size (rows, columns): the announced size, 24 by 80 until one is known.
std::pair<int, int> pipeTTYSize();

/// `vxm term` and the box console on a terminal: (exit code, error).
std::pair<int, base::Error> term(client& c, const base::Context& ctx, const std::vector<std::string>& args);
/// The chat line UI and headless `vxm -p`.
base::Error chat(client& c, const base::Context& ctx, const std::vector<std::string>& args);

}  // namespace vxm
