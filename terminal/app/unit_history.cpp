// The battery's history checks: what a row keeps when it scrolls into the history, the ring's
// recycling, reflow through widths, a taller screen, and terminals rebuilt from their snapshot.
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "term/term.h"
#include "termapp/unit.h"

namespace {

// Works in cells but returns UTF-8, so lengths differ: "日本" is 4 cells and 6 bytes. Trailing
// spaces are kept for the caller to trim.
std::string cells_text(const Term* t, const Cell* c, int n) {
  std::string s;
  char u8[TERM_CLUSTER_MAX * 4];
  for (int i = 0; i < n; i++) {
    // Right halves and fill cells carry no text of their own; read as spaces they would make the
    // text depend on the width.
    if (c[i].wide & (WIDE_RIGHT | WIDE_FILL)) continue;
    s.append(u8, static_cast<size_t>(term_cell_utf8(t, c[i].cp ? c[i].cp : 32, u8)));
  }
  return s;
}

// A resize may leave the older history for a later settle; the checks read the settled text.
void resize_settled(Term* t, int cols, int rows) {
  term_resize(t, cols, rows);
  if (t->reflow_pending) {
    reflow_main(t, t->cols, t->rows, 0);
    // The settle was run by hand, so its bookkeeping is done here too; otherwise the history would
    // still count as waiting.
    t->reflow_width = t->cols;
    t->reflow_pending = 0;
  }
}

// History and screen as one text: wrapped rows run on, other rows end in "|".
std::string logical_text(const Term* t) {
  // Gives the same text for the same content at any width, which is what the reflow check
  // compares. Trailing bars and spaces are cut because a taller screen ends in more empty rows.
  std::string s;
  auto add = [&](const Cell* c, int n, bool wrapped) {
    std::string row = cells_text(t, c, n);
    // A wrapped row keeps its trailing spaces, since they lie inside the line: "abcd " running on
    // into "ef" must give "abcd ef|".
    if (!wrapped) {
      while (!row.empty() && row.back() == ' ') row.pop_back();
      row += "|";
    }
    s += row;
  };
  for (int k = 0; k < t->hist_count; k++) {
    const HistLine* h = term_hist_line(t, k);
    add(h->cells, h->len, h->wrap != 0);
  }
  for (int y = 0; y < t->rows; y++) add(t->grid[t->alt][y], t->cols, t->wrapped[t->alt][y] != 0);
  while (!s.empty() && (s.back() == '|' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

int unit_scrollback(FILE* f) {
  struct Row {
    const char* input;
    int n;
    const char* text;
  };
  // `n` is the number of cells the history row keeps. Erasing with a red background keeps all 20
  // cells though no text is left, while a default erase keeps only what stands before it. The 26
  // letters wrap, so the oldest row holds the first 20.
  static const Row sb[8] = {
      {"abc\r\n", 3, "abc"},
      {"\033[41m\033[K\033[0m\r\n", 20, ""},
      {"abcdefghij\r\033[K\r\n", 0, ""},
      {"abcdefghij\033[5G\033[K\r\n", 4, "abcd"},
      {"abc\033[1G\033[2@\r\n", 5, "  abc"},
      {"abcdef\033[1G\033[2P\r\n", 4, "cdef"},
      {"日本\r\n", 4, "日本"},
      {"abcdefghijklmnopqrstuvwxyz\r\n", 20, "abcdefghijklmnopqrst"},
  };
  int failed = 0;
  Term t{};
  for (int i = 0; i < 8; i++) {
    if (!unit_term(&t, 20, 4)) return failed + 1;
    unit_feed(&t, sb[i].input);
    // From the bottom row of a 4-row screen, four line feeds push the whole screen out, so the
    // tested line becomes history row 0.
    unit_feed(&t, "\033[4H\n\n\n\n");
    // Stays -1 when nothing reached the history, a value that matches no expected length.
    int n = -1;
    std::string text;
    if (t.hist_count > 0) {
      const HistLine* h = term_hist_line(&t, 0);
      n = h->len;
      text = cells_text(&t, h->cells, h->len);
      while (!text.empty() && text.back() == ' ') text.pop_back();
    }
    bool ok = n == sb[i].n && text == sb[i].text;
    failed += ok ? 0 : 1;
    fprintf(f, "%s hist  #%d n=%d \"%s\"\n", unit_verdict(ok), i, n, text.c_str());
    term_free(&t);
  }

  if (!unit_term(&t, 20, 4)) return failed + 1;
  char line[32];
  for (int i = 0; i <= 20009; i++) {
    snprintf(line, sizeof line, "line %d\r\n", i);
    unit_feed(&t, line);
  }
  bool ok = false;
  // The count must have stopped at the ring's capacity; only then does reading the newest row test
  // the recycled slots.
  if (t.hist_count == TERM_HIST) {
    const HistLine* h = term_hist_line(&t, t.hist_count - 1);
    ok = h->len == 10 && h->cells[5].cp == '2' && h->cells[9].cp == '6' &&
         cells_text(&t, h->cells, h->len) == "line 20006";
  }
  failed += ok ? 0 : 1;
  fprintf(f, "%s hist  recycled, count %d\n", unit_verdict(ok), t.hist_count);
  term_free(&t);

  if (!unit_term(&t, 20, 4)) return failed + 1;
  // The leading "a" puts the wide characters on odd columns: at width 20 nine of them end at 19
  // cells, and the tenth has to wrap with one cell left over.
  unit_feed(&t,
            "short\r\n"
            "a line that is long enough to wrap several times at twenty columns wide\r\n"
            "日本語日本語日本語日本語 wide x\r\n"
            "\r\n"
            "a日本語日本語日本語日本語日 odd\r\n"
            "tail line one\r\n"
            "the last line also wraps around the edge of the screen");
  // Taken before the first resize and compared after each one, so damage at any width shows and
  // cannot become the new reference.
  const std::string want = logical_text(&t);
  static const int widths[7] = {13, 7, 31, 20, 9, 40, 20};
  bool same = true;
  for (int i = 0; i < 7; i++) {
    // The height alternates between 5 and 3 rows, so rows also move between screen and history
    // while the width changes.
    resize_settled(&t, widths[i], i % 2 == 0 ? 5 : 3);
    std::string got = logical_text(&t);
    if (got != want) {
      same = false;
      fprintf(f, "FAIL reflow at %d cols:\n  want %s\n  got  %s\n", widths[i], want.c_str(), got.c_str());
    }
  }
  // Each bad width has its own line above, but the whole run adds one failure.
  failed += same ? 0 : 1;
  fprintf(f, "%s reflow through %d widths, history %d rows\n", unit_verdict(same), 7, t.hist_count);
  term_free(&t);

  if (!unit_term(&t, 20, 4)) return failed + 1;
  for (int i = 0; i <= 8; i++) {
    snprintf(line, sizeof line, "L%d\r\n", i);
    unit_feed(&t, line);
  }
  // No line break follows, so ten rows exist in all and the cursor stays on the last.
  unit_feed(&t, "L9");
  // With ten rows on an 8-row screen, L0 and L1 stay in the history, L2 is on top and the cursor
  // is on row 7.
  auto grown = [&t] {
    char row[256];
    unit_row(&t, 0, row, sizeof row);
    return t.hist_count == 2 && strcmp(row, "L2") == 0 && t.cy == 7;
  };
  resize_settled(&t, 20, 8);
  bool taller = grown();
  // Shrinking and growing again must lead back to the same state, with no row lost or repeated.
  resize_settled(&t, 20, 3);
  resize_settled(&t, 20, 8);
  taller = taller && grown();
  failed += taller ? 0 : 1;
  fprintf(f, "%s reflow taller screen pulls history back (history %d, cursor row %d)\n", unit_verdict(taller),
          t.hist_count, t.cy);
  term_free(&t);

  return failed + term_snapshot_check(f);
}

namespace {

// Link numbers start at 1, and 0 means no link. A number out of range or an empty slot also gives
// "", so it compares equal to no link.
const char* link_of(const Term* t, uint16_t link) {
  if (link == 0 || link > TERM_LINKS || !t->links[link - 1]) return "";
  return t->links[link - 1];
}

// Each terminal numbers its links and clusters for itself, so equal cells may hold different
// numbers. Both are resolved to their contents before they are compared.
bool same_cell(const Term* ta, const Cell& a, const Term* tb, const Cell& b) {
  uint32_t ca[TERM_CLUSTER_MAX], cb[TERM_CLUSTER_MAX];
  int na = term_cell_cps(ta, a.cp, ca), nb = term_cell_cps(tb, b.cp, cb);
  return na == nb && memcmp(ca, cb, sizeof(uint32_t) * static_cast<size_t>(na)) == 0 && a.fg == b.fg && a.bg == b.bg &&
         a.attr == b.attr && a.wide == b.wide && strcmp(link_of(ta, a.link), link_of(tb, b.link)) == 0;
}

// Bold or dim on a space cannot be seen and is ignored; underline, inverse and strike show even
// without a glyph.
bool plain_blank(const Cell& c) {
  return c.cp == 32 && c.fg == 0 && c.bg == 0 && !(c.attr & (ATTR_UNDERLINE | ATTR_INVERSE | ATTR_STRIKE)) &&
         c.wide == 0 && c.link == 0;
}

// Trailing plain blanks do not count, so two rows that differ only in stored padding are equal. A
// wrapped row counts in full, because its end is the middle of a line.
int compared_len(const HistLine* h) {
  if (h->wrap) return h->len;
  int n = h->len;
  while (n > 0 && plain_blank(h->cells[n - 1])) n--;
  return n;
}

// Declared separately to carry the attribute, which lets the compiler check the arguments against
// the format. Results over 255 bytes are cut.
std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, f);
  vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

// The first difference between a restored terminal `r` and its source `s`, restored values first.
std::string snapshot_difference(const Term* r, const Term* s) {
  // Tested first because the loop below uses the source's count to index both histories. Both
  // terminals must also have the same size, as the screen loops rely on it.
  if (r->hist_count != s->hist_count) return fmt("history %d vs %d rows", r->hist_count, s->hist_count);
  for (int k = 0; k < s->hist_count; k++) {
    const HistLine* hr = term_hist_line(r, k);
    const HistLine* hs = term_hist_line(s, k);
    int lr = compared_len(hr), ls = compared_len(hs);
    // Equal lengths are settled here, so the cell loop can read both rows up to `ls`.
    if (lr != ls || (hr->wrap != 0) != (hs->wrap != 0))
      return fmt("history row %d: %d cells wrapped=%d vs %d cells wrapped=%d", k, lr, hr->wrap != 0, ls, hs->wrap != 0);
    for (int x = 0; x < ls; x++)
      if (!same_cell(r, hr->cells[x], s, hs->cells[x]))
        return fmt("history row %d col %d: U+%04X vs U+%04X", k, x, hr->cells[x].cp, hs->cells[x].cp);
  }
  // Both screens are compared, whichever is active: the main screen behind a full-screen program
  // must survive as well.
  for (int scr = 0; scr < 2; scr++) {
    for (int y = 0; y < s->rows; y++) {
      for (int x = 0; x < s->cols; x++) {
        const Cell& a = r->grid[scr][y][x];
        const Cell& b = s->grid[scr][y][x];
        if (!same_cell(r, a, s, b))
          return fmt("%s row %d col %d: U+%04X fg %x attr %x vs U+%04X fg %x attr %x", scr ? "alt" : "main", y, x, a.cp,
                     a.fg, a.attr, b.cp, b.fg, b.attr);
      }
      // Wrap flags are compared for the main screen only, and not for its last row.
      if (scr == 0 && y < s->rows - 1 && (r->wrapped[0][y] != 0) != (s->wrapped[0][y] != 0))
        return fmt("main row %d wrap flag", y);
    }
  }
  if (r->alt != s->alt) return "alt screen";
  if (r->cx != s->cx || r->cy != s->cy || r->wrap_next != s->wrap_next)
    return fmt("cursor %d,%d wrap %d vs %d,%d wrap %d", r->cx, r->cy, r->wrap_next, s->cx, s->cy, s->wrap_next);
  if (r->pen.fg != s->pen.fg || r->pen.bg != s->pen.bg || r->pen.attr != s->pen.attr) return "pen";
  for (int i = 0; i < 2; i++) {
    const SavedCursor& a = r->saved[i];
    const SavedCursor& b = s->saved[i];
    if (a.x != b.x || a.y != b.y || a.g0_line != b.g0_line || a.g1_line != b.g1_line || a.shift_g1 != b.shift_g1 ||
        a.origin != b.origin || a.pen.fg != b.pen.fg || a.pen.attr != b.pen.attr)
      return fmt("saved cursor %d: %d,%d vs %d,%d", i, a.x, a.y, b.x, b.y);
  }
  if (r->top != s->top || r->bottom != s->bottom)
    return fmt("scroll region %d-%d vs %d-%d", r->top, r->bottom, s->top, s->bottom);
  if (r->g0_line != s->g0_line || r->g1_line != s->g1_line || r->shift_g1 != s->shift_g1) return "charset";
  if (r->lnm != s->lnm || r->autowrap != s->autowrap || r->origin != s->origin || r->insert != s->insert ||
      r->cursor_on != s->cursor_on || r->app_cursor != s->app_cursor || r->bracketed != s->bracketed ||
      r->mouse != s->mouse || r->mouse_sgr != s->mouse_sgr || r->focus_events != s->focus_events)
    return "modes";
  if (r->cursor_shape != s->cursor_shape) return "cursor shape";
  if (memcmp(r->tabstops, s->tabstops, static_cast<size_t>(s->cols)) != 0) return "tab stops";
  return "";
}

}  // namespace

int term_snapshot_check(FILE* f) {
  struct Fixture {
    const char* name;
    const char* bytes;
  };
  // Each is played after the same history and leaves some state behind: the alternate screen with
  // its modes, custom tab stops with origin and insert mode, a wide character that ends in the
  // last column, or a selected G1 set.
  static const Fixture names[5] = {
      {"shell", "\033[5;9H\033[1;32mmid\033[0m\033[6;40HZ"},
      {"full-screen program",
       "\033[3;5H\0337\033[?1049h\033[H\033[2J\033[1;31mtitle bar\033[0m\r\n\033[7m inverse "
       "\033[0m\033[?1002h\033[?1006h\033[?2004h\033[?1h\033[?25l\033[2;10r\033[4;3H\0337\033[6;1H\033[12;30Hend of "
       "the last row:0123456789\033[1;31m"},
      {"odd modes", "\033[3g\033[1;5H\033H\033[1;13H\033H\033[3;8r\033[?6h\033[2;4H\033(0lqk\033[4h\033[6 q"},
      {"wide char in a pending wrap", "\033[12;39H日"},
      {"G1 line drawing", "\033)0\x0eqqx\033[2;2H\0337\x0f\033[5;5Hab\x0e"},
  };
  int failed = 0;
  for (const Fixture& fx : names) {
    Term s{};
    if (!unit_term(&s, 40, 12)) return failed + 1;
    char line[512];
    for (int n = 0; n < 300; n++) {
      std::string wide;
      if (n % 11 == 0) {
        wide = "x";
        for (int k = 0; k < 5; k++) wide += "日本語";
        wide += "日";
      }
      snprintf(line, sizeof line, "\033[3%dmline %d\033[0m %s%s\r\n", n % 8, n,
               n % 7 == 0 ? "a long line that wraps around the forty column edge and then some more" : "",
               wide.c_str());
      unit_feed(&s, line);
    }
    // Adds a link and a row coloured to its edge, which a snapshot of the text alone would lose.
    unit_feed(&s, "\033]8;;https://example.org\033\\link\033]8;;\033\\ \033[44m\033[K\033[0m\r\n$ ");
    unit_feed(&s, fx.bytes);
    StrBuf snap{};
    term_snapshot(&s, &snap);
    Term r{};
    std::string why;
    if (!unit_term(&r, s.cols, s.rows)) {
      why = "init";
    } else {
      // The snapshot is played back as ordinary terminal input into a fresh terminal of the same
      // size, so it must rebuild the state by itself.
      vt_feed(&r, snap.data ? snap.data : "", static_cast<size_t>(snap.len));
      why = snapshot_difference(&r, &s);
      term_free(&r);
    }
    // Freed on both paths, since the snapshot exists even when the second terminal could not be
    // made.
    sb_free(&snap);
    if (why.empty()) {
      fprintf(f, "ok   snapshot %s round trip (history %d, cursor %d,%d)\n", fx.name, s.hist_count, s.cx, s.cy);
    } else {
      fprintf(f, "FAIL snapshot %s: %s\n", fx.name, why.c_str());
      failed++;
    }
    term_free(&s);
  }
  return failed;
}
