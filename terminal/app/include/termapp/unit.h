// The command-line modes that measure and inspect the screen engine without a window, and the
// built-in battery of checks (`vexmoor --unit FILE`). Every mode writes its report to a file and
// nothing to the console.
#pragma once

#include <cstdio>

struct Term;

/// `--bench OUT COLS ROWS INPUT`: five timed feeds of INPUT into one terminal; 0, or 3.
int parse_bench(const char* out, const char* cols, const char* rows, const char* input);
/// `--reflow-bench OUT`: width and height sweeps over a full history; 0, or 3.
int reflow_bench(const char* out);
/// `--replay OUT COLS ROWS FILE...`: each file into a fresh terminal, its screen printed; 0, or 3.
int replay(const char* out, const char* cols, const char* rows, const char* const* files, int count);
/// `--copy OUT COLS ROWS FILE`: the plain and clean copy of everything a terminal keeps of FILE;
/// 0, 3, or 4 when the terminal cannot be made.
int copy_dump(const char* out, const char* cols, const char* rows, const char* file);

/// `--unit FILE`: the whole battery; 3 when FILE cannot be written, else 0 when every check
/// passed and 1 otherwise.
int unit_tests(const char* path);

// The battery's groups: each writes its lines to the open result file and returns how many
// failures it counts.
int unit_scrollback(FILE* f);
int term_snapshot_check(FILE* f);
int unit_issues(FILE* f);
int unit_programs(FILE* f);
int unit_chrome(FILE* f);
int unit_win_menu(FILE* f);

/// A check's verdict as its line begins: "ok  " or "FAIL".
inline const char* unit_verdict(bool ok) { return ok ? "ok  " : "FAIL"; }
/// The text of screen row `row` of the screen in use, without trailing plain blanks; at most
/// `size` - 1 bytes.
void unit_row(const Term* t, int row, char* out, size_t size);
/// Makes a fresh terminal; false when it cannot be made (it is then freed).
bool unit_term(Term* t, int cols, int rows);
/// Feeds a NUL-terminated text.
void unit_feed(Term* t, const char* text);

// The single checks of the issue group about programs, links, copying and Claude sessions, in
// the order `unit_issues` runs them; each writes its line and returns its failures.
int unit_app_sessions(FILE* f);
int unit_chat_script(FILE* f);
int unit_links(FILE* f);
int unit_ctrl_c(FILE* f);
int unit_paste(FILE* f);
int unit_claude_copy(FILE* f);
int unit_wide_copy(FILE* f);
int unit_claude_flags(FILE* f);
int unit_restored_flags(FILE* f);
int unit_resume_cmd(FILE* f);
int unit_follow_claude(FILE* f);
int unit_claude_modes(FILE* f);
