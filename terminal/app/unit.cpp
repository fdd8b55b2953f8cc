// `vexmoor --unit FILE`: the battery of checks of the screen engine, the chrome and the small
// readers. Each check feeds fixed input to the real operation and writes one verdict line ("ok  "
// or "FAIL", a blank, its text); the last line is the count of failures. This file holds the run
// and the groups of dropped paths, wrapped screen text, URLs in a word and the reflow hooks.
#include "termapp/unit.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "term/term.h"
#include "termapp/keys.h"
#include "termapp/mouse.h"
#include "termapp/start.h"
#include "termapp/tab.h"

namespace {

// A drop here is a path of this system: quoted for the shell when it holds anything a shell
// would read.
int unit_drops(FILE* f) {
  static const char* const paths[6][2] = {
      {"/home/you/notes.txt", "/home/you/notes.txt"},
      {"/media/d/My Stuff/a b.png", "'/media/d/My Stuff/a b.png'"},
      {"/home/you/it's/here", "'/home/you/it'\\''s/here'"},
      {"/home/you/日本語.c", "'/home/you/日本語.c'"},
      {"/srv/a=b,c@d%e+f:g_h.-", "/srv/a=b,c@d%e+f:g_h.-"},
      {"//server/share/f", "//server/share/f"},
  };
  int failed = 0;
  for (const auto& p : paths) {
    std::string out;
    dropped_path(p[0], KIND_SHELL, &out, 1024);
    bool ok = out == p[1];
    failed += ok ? 0 : 1;
    fprintf(f, "%s drop  %s\n", unit_verdict(ok), out.c_str());
  }
  return failed;
}

int unit_wrapped(FILE* f) {
  Term t{};
  bool ok = false;
  if (unit_term(&t, 10, 3)) {
    unit_feed(&t, "ABCDEFGHIJKLMNO");
    char* text = term_text(&t);
    ok = text && strstr(text, "ABCDEFGHIJKLMNO");
    free(text);
    term_free(&t);
  }
  fprintf(f, "%s wrapped screen text retains every column\n", unit_verdict(ok));
  return ok ? 0 : 1;
}

int unit_urls(FILE* f) {
  struct Row {
    const char* text;
    int offset;
    const char* want;
  };
  static const Row urls[6] = {
      {"https://example.com/a?b=c", 3, "https://example.com/a?b=c"},
      {"(see:https://example.com/y).", 10, "https://example.com/y"},
      {"(see:https://example.com/y).", 1, nullptr},
      {"file:///mnt/c/Users/you", 0, "file:///mnt/c/Users/you"},
      {"http://", 2, nullptr},
      {"nourl.here", 2, nullptr},
  };
  int failed = 0;
  for (const Row& r : urls) {
    char buf[256] = {};
    int found = url_in_word(r.text, r.offset, buf, sizeof buf);
    bool ok = r.want ? found && strcmp(buf, r.want) == 0 : !found;
    failed += ok ? 0 : 1;
    fprintf(f, "%s url   %s @%d -> %s\n", unit_verdict(ok), r.text, r.offset, found ? buf : "(none)");
  }
  return failed;
}

int unit_reflow_hooks(FILE* f) {
  int kept = -1;
  bool tail = reflow_check(5000, &kept) && kept == 0;
  fprintf(f, "%s reflow tail-only + settle == full reflow\n", unit_verdict(tail));
  bool back = reflow_roundtrip() != 0;
  fprintf(f, "%s reflow 60 resizes and back == never resized\n", unit_verdict(back));
  return (tail ? 0 : 1) + (back ? 0 : 1);
}

}  // namespace

bool unit_term(Term* t, int cols, int rows) {
  *t = Term{};
  return term_init(t, cols, rows) != 0;
}

void unit_feed(Term* t, const char* text) { vt_feed(t, text, strlen(text)); }

void unit_row(const Term* t, int row, char* out, size_t size) {
  size_t at = 0;
  out[0] = 0;
  if (row < 0 || row >= t->rows) return;
  const Cell* cells = t->grid[t->alt][row];
  int len = 0;
  for (int x = 0; x < t->cols; x++)
    if (cells[x].cp != 32 || cells[x].wide) len = x + 1;
  char u8[TERM_CLUSTER_MAX * 4];
  for (int x = 0; x < len; x++) {
    if (cells[x].wide & (WIDE_RIGHT | WIDE_FILL)) continue;
    int n = term_cell_utf8(t, cells[x].cp ? cells[x].cp : 32, u8);
    if (at + 6 > size) break;
    memcpy(out + at, u8, static_cast<size_t>(n));
    at += static_cast<size_t>(n);
  }
  out[at] = 0;
}

int unit_tests(const char* path) {
  FILE* f = fopen(path, "wb");
  if (!f) return 3;
  unsigned failed = 0;
  failed += static_cast<unsigned>(unit_drops(f));
  failed += static_cast<unsigned>(unit_scrollback(f));
  failed += static_cast<unsigned>(unit_issues(f));
  failed += static_cast<unsigned>(unit_wrapped(f));
  failed += static_cast<unsigned>(unit_chrome(f));
  failed += static_cast<unsigned>(unit_win_menu(f));
  failed += static_cast<unsigned>(unit_urls(f));
  failed += static_cast<unsigned>(unit_reflow_hooks(f));
  fprintf(f, "%u failed\n", failed);
  fclose(f);
  return failed == 0 ? 0 : 1;
}
