// The terminal program's start: the command-line modes, the settings, the environment its tabs'
// programs start from, the pty host mode, the self-test and the resize benchmark.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

/// The whole program: the exit code.
int vexmoor_main(int argc, char** argv);

/// The hidden mode under which each pty tab's program runs: `vexmoor --pty-host -- PROGRAM
/// ARGS...`. It starts the program on its own terminal, waits for it, and writes its exit code
/// (256 + the signal for a killed program) and a line feed to its status pipe.
int pty_host_main(int argc, char** argv);

/// Writes rc.bash, files.py and the sh start file into the config folder and makes the
/// environment tabs' programs start from (`g_child_env`) out of `base` (NAME=VALUE entries).
void startup_files_and_env(const std::vector<std::string>& base);

/// Prints a command-line message (at most 1023 bytes) to standard output.
void cli(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
/// Appends a start-up milestone to the trace file when `VEXMOOR_TERM_TRACE` opened one.
void trace(const char* text);
/// Whether a start folder exists.
bool dir_exists(const char* path);
/// The first tab's kind from the arguments and the environment: 1 a chat, 0 a shell.
int app_mode_pick(int argc, const char* const* argv, int def);
/// The free GiB of the disk the shells live on; -1: none to watch here.
double check_disk();

/// `--selftest OUT`: one shell tab without a window; 0, 1, 2 or 3.
int selftest_run(const char* out);
/// `--bench-resize OUT`: 0, or 3 when OUT cannot be written.
int bench_resize(const char* out);

struct Term;
/// Feeds `lines` lines of the fixed filler text.
void bench_fill(Term* t, int lines);
/// Finishes a deferred reflow of the whole history.
void bench_settle(Term* t);
/// Whether the tail reflow plus the settle equals a full reflow after 60 resizes; `kept`
/// receives how many more old lines the tail path kept.
int reflow_check(int lines, int* kept);
/// Whether 60 resizes and back give the text of a never-resized terminal.
int reflow_roundtrip();
/// Resizes the first `n` terminals along `steps` and prints the timing line.
void bench_series(FILE* out, const char* label, Term* terms, int n, const int (*steps)[2], int count);
