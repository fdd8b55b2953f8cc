// Turning a Term into bytes: the snapshot stream that rebuilds it, the coloured dump of the
// last lines, plain text, and selection text.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "screen_internal.h"
#include "term/term.h"

// Appends bytes and keeps the buffer NUL-terminated. A zero-length append to an empty buffer still
// allocates, which sel_text uses to get a valid empty string. When memory runs out the new bytes
// are dropped and the earlier content stays.
void sb_append(StrBuf* b, const char* data, size_t n) {
  if (n == 0 && b->data) return;
  if (b->len + n + 1 > b->cap) {
    // Doubling the needed size keeps many small appends cheap: 5 bytes into an empty buffer give a
    // capacity of 12, NUL included.
    uint64_t nc = (b->len + n + 1) * 2;
    char* nd = static_cast<char*>(realloc(b->data, nc));
    if (!nd) return;
    b->data = nd;
    b->cap = nc;
  }
  if (n) memcpy(b->data + b->len, data, n);
  b->len += n;
  b->data[b->len] = 0;
}

void sb_putc(StrBuf* b, char c) { sb_append(b, &c, 1); }
void sb_puts(StrBuf* b, const char* s) { sb_append(b, s, strlen(s)); }

void sb_printf(StrBuf* b, const char* fmt, ...) {
  char scratch[1200];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(scratch, sizeof scratch, fmt, ap);
  va_end(ap);
  if (n <= 0) return;
  // vsnprintf returns the length the full text would have had, so the count is capped at the 1199
  // bytes that fit in the scratch buffer.
  sb_append(b, scratch, std::min<size_t>(static_cast<size_t>(n), sizeof scratch - 1));
}

// Leaves an empty buffer that can be filled again.
void sb_free(StrBuf* b) {
  free(b->data);
  *b = StrBuf{nullptr, 0, 0};
}

namespace {

void put_utf8(StrBuf* b, uint32_t cp) {
  char e[4];
  sb_append(b, e, static_cast<size_t>(utf8_encode(cp, e)));
}

// A cell's character with its combining marks.
void put_cell(StrBuf* b, const Term* t, uint32_t cp) {
  char e[TERM_CLUSTER_MAX * 4];
  sb_append(b, e, static_cast<size_t>(term_cell_utf8(t, cp, e)));
}

// Stricter than blank_looking: a blank that carries a link must be written, or the rebuilt
// terminal would lose the link on that cell.
bool snap_blank(const Cell& c) { return blank_looking(c) && c.link == 0; }

// Appends one colour to an open SGR sequence; base is 38 for foreground and 48 for background.
// Zero is the default colour and needs no code, because attrs_seq starts from a reset.
// TERM_PALETTE + 200 with base 48 gives ";48;5;200"; otherwise the low three bytes are red, green
// and blue.
void colour(StrBuf* b, int base, uint32_t c) {
  if (c == 0) return;
  if ((c & 0xFF000000u) == TERM_PALETTE) {
    sb_printf(b, ";%d;5;%u", base, c & 255);
  } else {
    sb_printf(b, ";%d;2;%u;%u;%u", base, c >> 16 & 255, c >> 8 & 255, c & 255);
  }
}

// Builds a complete sequence that starts with 0, so the result does not depend on what was set
// before. Bold with palette colour 2 gives ESC [0;1;38;5;2m.
void attrs_seq(StrBuf* b, uint32_t fg, uint32_t bg, uint8_t attr) {
  sb_puts(b, "\033[0");
  static const struct {
    uint8_t bit;
    const char* code;
  } kBits[] = {{ATTR_BOLD, ";1"},  {ATTR_DIM, ";2"},     {ATTR_ITALIC, ";3"}, {ATTR_UNDERLINE, ";4"},
               {ATTR_BLINK, ";5"}, {ATTR_INVERSE, ";7"}, {ATTR_HIDDEN, ";8"}, {ATTR_STRIKE, ";9"}};
  for (const auto& k : kBits) {
    if (attr & k.bit) sb_puts(b, k.code);
  }
  colour(b, 38, fg);
  colour(b, 48, bg);
  sb_putc(b, 'm');
}

// Goes through snap_sgr, so it writes nothing when the receiver is already at the defaults, and it
// also closes an open link.
void reset(StrBuf* b, const Term* t, SnapState* st) { snap_sgr(b, t, st, 0, 0, 0, 0); }

// Selects line drawing (0) or ASCII (B) for G0 and G1, then makes G1 active with SO or G0 with SI.
void charsets(StrBuf* b, int g0, int g1, int shift) {
  sb_puts(b, g0 ? "\033(0" : "\033(B");
  sb_puts(b, g1 ? "\033)0" : "\033)B");
  sb_putc(b, shift ? 0x0E : 0x0F);
}

// Width of a row without its trailing wrap fillers, at least 1. Four columns holding "abc" and a
// filler give 3.
int screen_row_width(const Term* t, int s, int y) {
  int w = t->cols;
  const Cell* r = t->grid[s][y];
  while (w > 1 && r[w - 1].wide == WIDE_FILL) w--;
  return w;
}

// The columns snap_cells covers for an unwrapped line (trailing blanks are not written).
int written_cols(const Cell* cells, int n) {
  while (n > 0 && snap_blank(cells[n - 1])) n--;
  return n;
}

// After a wrapped line of `n` cells: makes the receiving terminal wrap where this one did.
// Its own wrap needs a character, so when the next line writes nothing a blank forces the
// wrap (and a carriage return goes back to the new row's start). A row that ended early in
// wrap padding (a wide character moved down) but whose next row no longer starts with a
// wide character is rebuilt the way it came about: a wide blank at the last column pads
// and wraps, and the next row's text overwrites it (or an erase removes it). True when the
// wrap has happened here, with default attributes.
bool join_next(StrBuf* out, const Term* t, SnapState* st, int n, const Cell* next, int nn, bool next_wrapped) {
  // A wrapped next line is written in full, blanks included, so it surely prints something that
  // triggers the wrap.
  bool next_writes = next_wrapped || written_cols(next, nn) > 0;
  bool padded = n < t->cols;
  // When a wide character does come next, printing it at the last column makes the receiver pad
  // and wrap by itself.
  if (padded && !(nn > 0 && next[0].wide == WIDE_LEFT)) {
    reset(out, t, st);
    // The ideographic space is two columns wide. On 5 columns with 4 written it does not fit at
    // column 4, so the receiver leaves a filler there and wraps; the carriage return then goes
    // back to column 0 of the new row.
    sb_puts(out, "\xe3\x80\x80\r");  // U+3000
    if (!next_writes) sb_puts(out, "\033[K");
    return true;
  }
  if (!next_writes) {
    reset(out, t, st);
    sb_puts(out, " \r");
    return true;
  }
  return false;
}

bool same_saved(const SavedCursor& a, const SavedCursor& b) {
  return a.x == b.x && a.y == b.y && a.g0_line == b.g0_line && a.g1_line == b.g1_line && a.shift_g1 == b.shift_g1 &&
         a.origin == b.origin && a.pen.fg == b.pen.fg && a.pen.bg == b.pen.bg && a.pen.attr == b.pen.attr &&
         a.pen.link == b.pen.link;
}

}  // namespace

// Writes just what differs from st, which mirrors the receiver's pen. Output that changes colours
// or links must come through here, or st goes stale and later changes are skipped.
void snap_sgr(StrBuf* out, const Term* t, SnapState* st, uint32_t fg, uint32_t bg, uint8_t attr, uint32_t link) {
  if (fg != st->fg || bg != st->bg || attr != st->attr) {
    attrs_seq(out, fg, bg, attr);
    st->fg = fg;
    st->bg = bg;
    st->attr = attr;
  }
  // Links are tracked apart from the colours because an SGR reset does not close a hyperlink.
  // Numbers start at 1; zero or a slot without text sends an empty address, which ends the link.
  if (link != st->link) {
    sb_puts(out, "\033]8;;");
    if (link >= 1 && link <= TERM_LINKS && t->links && t->links[link - 1]) sb_puts(out, t->links[link - 1]);
    sb_puts(out, "\033\\");
    st->link = link;
  }
}

// Trailing blanks are dropped from an unwrapped line but kept in a wrapped one, where the
// receiver's cursor has to reach the edge before it can wrap.
void snap_cells(StrBuf* out, const Term* t, SnapState* st, const Cell* cells, int count, int wrapped) {
  if (!wrapped) {
    while (count > 0 && snap_blank(cells[count - 1])) count--;
  }
  for (int i = 0; i < count; i++) {
    const Cell& c = cells[i];
    // The receiver creates right halves and fillers itself when it prints a wide character;
    // writing them too would shift the rest of the line.
    if (c.wide == WIDE_RIGHT || c.wide == WIDE_FILL) continue;
    snap_sgr(out, t, st, c.fg, c.bg, c.attr, c.link);
    put_cell(out, t, c.cp);
  }
}

// Writes a byte stream that rebuilds the terminal when fed to a new one of the same size. The
// order matters: content comes first, while the receiver still has autowrap, a full-screen region
// and absolute addressing, then saved cursors, tab stops, modes, the live cursor and at last the
// pen.
void term_snapshot(Term* t, StrBuf* out) {
  // A postponed reflow must be carried out first, so that the main rows fit the current width.
  if (t->reflow_pending) reflow_main(t, t->cols, t->rows, 0);
  SnapState st{};
  sb_puts(out, "\033[0m");
  // Main screen content: history, then the main rows.
  const int total = t->hist_count + t->rows;
  // Numbers history and main rows as one list, oldest first, and returns whether line k runs on
  // into k + 1. The last line is reported as unwrapped because nothing follows it.
  auto main_line = [&](int k, const Cell** cells, int* n) {
    if (k < t->hist_count) {
      const HistLine* h = term_hist_line(t, k);
      *cells = h->cells;
      *n = h->len;
      return h->wrap != 0 && k != total - 1;
    }
    int y = k - t->hist_count;
    bool wrapped = t->wrapped[0][y] && k != total - 1;
    *cells = t->grid[0][y];
    *n = wrapped ? screen_row_width(t, 0, y) : t->cols;
    return wrapped;
  };
  // The receiver wraps a line when its next line's first character comes, in that
  // character's colours; a scroll then fills the new row with its background, which the rest
  // of an unwrapped continuation must not keep.
  bool wrap_in_colour = false;
  for (int k = 0; k < total; k++) {
    bool last = k == total - 1;
    const Cell* cells;
    int n;
    bool wrapped = main_line(k, &cells, &n);
    bool stale_fill = wrap_in_colour && n > 0 && cells[0].bg != 0;
    snap_cells(out, t, &st, cells, n, wrapped);
    // On 10 columns, twelve blue letters put two on the second row. If the wrap scrolled, the
    // other eight cells were filled with blue, so they are erased in default colours. A
    // continuation that fills its row needs no erase.
    if (stale_fill && !wrapped && written_cols(cells, n) < t->cols) {
      reset(out, t, &st);
      sb_puts(out, "\033[K");
    }
    wrap_in_colour = false;
    if (wrapped) {
      const Cell* next;
      int nn;
      bool next_wrapped = main_line(k + 1, &next, &nn);
      // When join_next wrote nothing, the wrap is still to come and will happen in the next line's
      // first colour.
      wrap_in_colour = !join_next(out, t, &st, n, next, nn, next_wrapped);
    }
    if (!wrapped && !last) {
      // Defaults are restored before the line break so that a scroll fills the new row with the
      // default background.
      reset(out, t, &st);
      sb_puts(out, "\r\n");
    }
  }
  reset(out, t, &st);
  const SavedCursor* next = &t->saved[t->alt];
  if (t->alt) {
    // Entering the alternate screen saves the main cursor, so its position, pen and character sets
    // are put in place just before the switch. Afterwards the sets return to ASCII, or the
    // screen's text could come out as line drawing.
    const SavedCursor& m = t->saved[0];
    sb_printf(out, "\033[%d;%dH", m.y + 1, m.x + 1);
    snap_sgr(out, t, &st, m.pen.fg, m.pen.bg, m.pen.attr, m.pen.link);
    charsets(out, m.g0_line, m.g1_line, m.shift_g1);
    sb_puts(out, "\033[?1049h\033(B\033)B\x0f");
    reset(out, t, &st);
    sb_puts(out, "\033[H");
    for (int y = 0; y < t->rows; y++) {
      bool last = y == t->rows - 1;
      bool wrapped = t->wrapped[1][y] && !last;
      // Cells beyond the used length need no output; a wrapped row is taken at its full width so
      // that the receiver reaches the edge.
      int w = std::min<int>(t->used[1][y], t->cols);
      if (wrapped) w = screen_row_width(t, 1, y);
      snap_cells(out, t, &st, t->grid[1][y], w, wrapped);
      if (wrapped) {
        join_next(out, t, &st, w, t->grid[1][y + 1], std::min<int>(t->used[1][y + 1], t->cols),
                  t->wrapped[1][y + 1] && y + 1 < t->rows - 1);
      }
      if (!wrapped && !last) {
        reset(out, t, &st);
        sb_puts(out, "\r\n");
      }
    }
    reset(out, t, &st);
    if (same_saved(t->saved[1], t->saved[0])) next = nullptr;
  }
  if (next) {
    // Origin mode is switched on before ESC 7 because it is part of what is saved. The scroll
    // region is not set yet, so row numbers still count from the top of the screen. It is switched
    // off again for the absolute moves that follow.
    if (next->origin) sb_puts(out, "\033[?6h");
    sb_printf(out, "\033[%d;%dH", next->y + 1, next->x + 1);
    snap_sgr(out, t, &st, next->pen.fg, next->pen.bg, next->pen.attr, next->pen.link);
    charsets(out, next->g0_line, next->g1_line, next->shift_g1);
    sb_puts(out, "\0337");
    if (next->origin) sb_puts(out, "\033[?6l");
    sb_puts(out, "\033(B\033)B\x0f");
  }
  // Tab stops, only when they differ from every eighth column.
  bool custom = false;
  for (int x = 0; x < t->cols; x++) custom |= (t->tabstops[x] != 0) != (x % 8 == 0);
  if (custom) {
    // Clears every stop, then sets each one by moving the cursor there, which is why this comes
    // before the final cursor position.
    sb_puts(out, "\033[3g");
    for (int x = 0; x < t->cols; x++) {
      if (t->tabstops[x]) sb_printf(out, "\033[1;%dH\033H", x + 1);
    }
  }
  // Modes.
  auto mode = [&](int m, int on) { sb_printf(out, "\033[?%d%c", m, on ? 'h' : 'l'); };
  mode(1, t->app_cursor);
  mode(25, t->cursor_on);
  mode(1004, t->focus_events);
  mode(1006, t->mouse_sgr);
  mode(2004, t->bracketed);
  // The field holds the mode number itself; zero means no mouse reporting.
  if (t->mouse) sb_printf(out, "\033[?%dh", t->mouse);
  sb_puts(out, t->cursor_shape == 1 ? "\033[4 q" : t->cursor_shape == 2 ? "\033[6 q" : "\033[2 q");
  // Setting the region sends the cursor home, so the cursor is placed later. Turning autowrap off
  // also had to wait until the wrapped lines were written.
  if (t->top != 0 || t->bottom != t->rows - 1) sb_printf(out, "\033[%d;%dr", t->top + 1, t->bottom + 1);
  if (!t->autowrap) sb_puts(out, "\033[?7l");
  if (t->origin) sb_puts(out, "\033[?6h");
  sb_puts(out, t->g0_line ? "\033(0" : "\033(B");
  sb_puts(out, t->g1_line ? "\033)0" : "\033)B");
  // Cursor, rebuilding a pending wrap by printing the last character again.
  int row = t->cy - (t->origin ? t->top : 0) + 1;
  // In origin mode rows count from the region's top: a cursor on row 4 with top 2 is addressed as
  // 3. A cursor above the region is held at 1.
  row = std::max(row, 1);
  // A cursor move cannot create a pending wrap, just printing in the last column can. A wide
  // character is reprinted from its left half, one column earlier.
  if (t->wrap_next && t->cx == t->cols - 1 && t->autowrap) {
    int x = t->cx;
    const Cell* r = t->grid[t->alt][t->cy];
    if (r[x].wide == WIDE_RIGHT && x > 0) x--;
    sb_printf(out, "\033[%d;%dH", row, x + 1);
    snap_sgr(out, t, &st, r[x].fg, r[x].bg, r[x].attr, r[x].link);
    // The cell already holds the final character, so G0 is set to ASCII for this one print to keep
    // it from being translated into line drawing.
    if (t->g0_line) sb_puts(out, "\033(B");
    put_cell(out, t, r[x].cp < 33 ? ' ' : r[x].cp);
    if (t->g0_line) sb_puts(out, "\033(0");
  } else {
    sb_printf(out, "\033[%d;%dH", row, t->cx + 1);
  }
  // These follow the reprint on purpose: with G1 active the character could be translated, and in
  // insert mode it would push cells aside.
  if (t->shift_g1) sb_putc(out, 0x0E);
  if (t->insert) sb_puts(out, "\033[4h");
  if (t->lnm) sb_puts(out, "\033[20h");
  snap_sgr(out, t, &st, t->pen.fg, t->pen.bg, t->pen.attr, t->pen.link);
}

// Writes up to 3000 lines of the main screen and its history with colours but without links.
// Soft-wrapped rows are joined. While the alternate screen is shown, the main cursor is taken from
// its saved position.
void term_dump(const Term* t, StrBuf* out) {
  // The last line: the lower of the main cursor's row and the last row with text.
  int cur = t->alt ? t->saved[0].y : t->cy;
  int last_text = -1;
  for (int y = 0; y < t->rows; y++) {
    const Cell* r = t->grid[0][y];
    for (int x = 0; x < t->used[0][y]; x++) {
      if (!blank_looking(r[x])) {
        last_text = y;
        break;
      }
    }
  }
  int last_row = std::min(std::max(cur, 0), t->rows - 1);
  // The smaller row number wins: with the cursor on row 2 and text down to row 8 the dump ends at
  // row 2. A screen without text ends at the cursor's row.
  if (last_text >= 0) last_row = std::min(last_row, last_text);
  int64_t last = static_cast<int64_t>(t->hist_count) + last_row;
  int64_t first = std::max<int64_t>(0, last - 2999);
  uint32_t fg = 0, bg = 0;
  uint8_t attr = 0;
  bool set = false;
  // The colour state lives outside the lambda, so it carries over from a wrapped row to its
  // continuation and a sequence is written just where the look changes.
  auto cells = [&](const Cell* c, int n) {
    for (int i = 0; i < n; i++) {
      if (c[i].wide == WIDE_RIGHT || c[i].wide == WIDE_FILL) continue;
      if (c[i].fg != fg || c[i].bg != bg || c[i].attr != attr) {
        attrs_seq(out, c[i].fg, c[i].bg, c[i].attr);
        fg = c[i].fg;
        bg = c[i].bg;
        attr = c[i].attr;
        set = true;
      }
      put_cell(out, t, c[i].cp);
    }
  };
  for (int64_t k = first; k <= last; k++) {
    bool wrapped;
    if (k < t->hist_count) {
      const HistLine* h = term_hist_line(t, static_cast<int>(k));
      wrapped = h->wrap != 0;
      int n = h->len;
      if (!wrapped) {
        while (n > 0 && blank_looking(h->cells[n - 1])) n--;
      }
      cells(h->cells, n);
    } else {
      int y = static_cast<int>(k - t->hist_count);
      const Cell* r = t->grid[0][y];
      wrapped = t->wrapped[0][y] && t->cols > 1;
      int n = wrapped ? t->cols : t->used[0][y];
      if (!wrapped) {
        while (n > 0 && blank_looking(r[n - 1])) n--;
      }
      cells(r, n);
    }
    if (!wrapped || k == last) {
      // The reset is sent only if the line set a colour, and the tracked state returns to defaults
      // with it, so each logical line stands on its own.
      sb_puts(out, set ? "\033[0m\r\n" : "\r\n");
      fg = bg = 0;
      attr = 0;
      set = false;
    }
  }
}

// Returns the shown screen as plain text in a malloc'ed string the caller frees, or null if the
// first allocation fails. Unwrapped lines lose trailing blanks and end in a newline; wrapped ones
// run into the next.
char* term_text(const Term* t) {
  StrBuf b{};
  b.data = static_cast<char*>(malloc(1 << 20));
  if (!b.data) return nullptr;
  b.cap = 1 << 20;
  b.data[0] = 0;
  auto write = [&](const Cell* c, int n, int width, bool wrapped) {
    if (wrapped) {
      // Pads with spaces up to width, since a stored history line can be shorter than the columns
      // it covered.
      for (int i = 0; i < width; i++) {
        if (i < n) {
          if (c[i].wide == WIDE_RIGHT) continue;
          put_cell(&b, t, c[i].cp);
        } else {
          sb_putc(&b, ' ');
        }
      }
      return;
    }
    while (n > 0 && (c[n - 1].cp == ' ' || c[n - 1].cp == 0)) n--;
    for (int i = 0; i < n; i++) {
      if (c[i].wide == WIDE_RIGHT) continue;
      put_cell(&b, t, c[i].cp);
    }
    sb_putc(&b, '\n');
  };
  for (int k = 0; k < t->hist_count; k++) {
    // While the alternate screen is shown, history lines become empty ones, which keeps the line
    // count.
    if (t->alt) {
      sb_putc(&b, '\n');
      continue;
    }
    const HistLine* h = term_hist_line(t, k);
    write(h->cells, h->len, h->wrap, h->wrap != 0);
  }
  const int s = t->alt;
  for (int y = 0; y < t->rows; y++) {
    bool wrapped = t->wrapped[s][y] != 0;
    write(t->grid[s][y], t->cols, wrapped ? screen_row_width(t, s, y) : t->cols, wrapped);
  }
  return b.data;
}

namespace {

// One line of a selection: its cells and whether it soft-wraps into the next.
struct SelLine {
  // Points into the terminal's own storage, so it must not be kept across a change to the
  // terminal.
  const Cell* cells;
  int len;
  bool wrapped;
  bool present;
};

SelLine sel_line(const Term* t, int64_t line) {
  int64_t first_hist = t->base_line - t->hist_count;
  if (line < first_hist) return {nullptr, 0, false, false};
  if (line < t->base_line) {
    if (t->alt) return {nullptr, 0, false, false};
    const HistLine* h = term_hist_line(t, static_cast<int>(line - first_hist));
    return {h->cells, h->len, h->wrap != 0, true};
  }
  int64_t y = line - t->base_line;
  if (y >= t->rows) return {nullptr, 0, false, false};
  int yy = static_cast<int>(y);
  return {t->grid[t->alt][yy], t->cols, t->wrapped[t->alt][yy] != 0, true};
}

}  // namespace

// Copies from column c0 of l0 through column c1 of l1, both ends included, into a malloc'ed string
// the caller frees. Lines that are no longer held are skipped.
char* sel_text(const Term* t, int64_t l0, int c0, int64_t l1, int c1, size_t* len) {
  StrBuf b{};
  sb_append(&b, "", 0);
  if (!b.data) {
    *len = 0;
    return nullptr;
  }
  for (int64_t line = l0; line <= l1; line++) {
    SelLine sl = sel_line(t, line);
    if (!sl.present) continue;
    int from = line == l0 ? std::max(c0, 0) : 0;
    int to = line == l1 ? std::min(c1, sl.len - 1) : sl.len - 1;
    // Marks where this line's text begins, so that trimming blanks cannot eat into the line
    // before.
    uint64_t start = b.len;
    for (int x = from; x <= to; x++) {
      const Cell& c = sl.cells[x];
      if (c.wide == WIDE_RIGHT || c.wide == WIDE_FILL) continue;
      if (c.wide & 0x08) {
        put_utf8(&b, c.attr == 0 ? 0xFFFC : ' ');
      } else if (c.cp == 0 || c.cp == 160) {
        // Empty cells and no-break spaces are copied as ordinary spaces, which the trimming below
        // can then remove.
        sb_putc(&b, ' ');
      } else {
        put_cell(&b, t, c.cp);
      }
    }
    bool left_early = line == l1 ? true : false;
    // A line that wraps into another selected line keeps its trailing blanks and gets no break, so
    // the text reads as one line.
    bool runs_on = sl.wrapped && !left_early && to >= sl.len - 1;
    if (!runs_on) {
      while (b.len > start && b.data[b.len - 1] == ' ') b.len--;
      b.data[b.len] = 0;
      if (line != l1) sb_puts(&b, "\r\n");
    }
  }
  *len = b.len;
  return b.data;
}
