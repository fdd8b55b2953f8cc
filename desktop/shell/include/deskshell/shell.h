// The desktop app's shell: what its program entry calls.
#pragma once

/// Runs the app: "--selftest" and "--rec-probe" (anywhere on the command line) run their
/// checks without a window; otherwise the one instance for the data folder opens its window.
/// Returns the process's exit code.
int desk_main(int argc, char** argv);
