// The person's terminal as every command sees it: whether a standard handle is a terminal, raw
// input, the size, and pipe-TTY mode (a terminal program that runs vxm over plain pipes and
// announces its size in VXM_PIPE_TTY and in-band escapes).
#pragma once

#include <functional>
#include <utility>

#include "base/error.h"

namespace vxm {

/// True when standard handle `n` (0 input, 1 output, 2 error) is a terminal; in pipe-TTY mode
/// every standard handle counts as one.
bool isTerminal(int n);
/// Reads VXM_PIPE_TTY once per process; later calls do nothing.
void pipeTTYInit();
/// Whether pipe-TTY mode is on.
bool pipeTTYOn();
/// The pipe-TTY size (rows, columns): the announced size, 24 by 80 until one is known.
std::pair<int, int> pipeTTYSize();
/// Stores the pipe-TTY size and calls every registered watcher when it changed.
void pipeTTYResize(int rows, int cols);
/// Adds a watcher of pipe-TTY size changes; it lives as long as the process.
void pipeTTYWatch(std::function<void()> changed);

/// A terminal's size in cells; the pixel sizes are 0 when unknown.
struct termDims {
  int rows = 24, cols = 80, pxW = 0, pxH = 0;
};
/// Raw input on terminal `n` (callers pass 0): the function that puts everything back. In
/// pipe-TTY mode nothing changes and the function does nothing.
base::Result<std::function<void()>> makeRaw(int n);
/// Key mode on terminal `n` for a one-key question: each key arrives at once, and Ctrl+C and
/// Ctrl+D arrive as bytes rather than a signal or the end of input. Gives the function that
/// puts everything back. In pipe-TTY mode, or when `n` is no terminal, nothing changes.
base::Result<std::function<void()>> makeKeyMode(int n);
/// The size of terminal `n`; 24 by 80 when it is unknown. Never fails.
termDims termSize(int n);

}  // namespace vxm
