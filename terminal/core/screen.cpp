// The screen model: creating and freeing a terminal, printing a character, erasing,
// inserting, scrolling with history, tab stops, the saved cursor and the alternate screen.
#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "base/text.h"
#include "screen_internal.h"
#include "term/term.h"

// Keeps two cell grids, the main and the alternate screen, each row with a wrapped flag and a used
// count; t->alt picks the grid most operations act on. Printing runs from term_put through
// wrap_line to term_linefeed, and at the bottom margin on to scroll_up, which can copy departing
// main-screen rows into the history ring with hist_push before rotate_rows and clear_rows recycle
// them. Cells from a row's used count onward must be default blanks, so code that writes a cell
// also raises used. A terminal needs a successful term_init first.
uint32_t term_tick() {
  if (engineState().g_term_clock) return engineState().g_term_clock();
  using namespace std::chrono;
  // The cut to 32 bits wraps after about 49.7 days, so ticks should be compared by unsigned
  // subtraction, not by size.
  return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

namespace {

// DEC Special Graphics for 0x60..0x7E (0x5F is a space).
constexpr uint32_t kDecGraphics[31] = {0x25C6, 0x2592, 0x2409, 0x240C, 0x240D, 0x240A, 0x00B0, 0x00B1,
                                       0x2424, 0x240B, 0x2518, 0x2510, 0x250C, 0x2514, 0x253C, 0x23BA,
                                       0x23BB, 0x2500, 0x23BC, 0x23BD, 0x251C, 0x2524, 0x2534, 0x252C,
                                       0x2502, 0x2264, 0x2265, 0x03C0, 0x2260, 0x00A3, 0x00B7};

// Also the limit for rows; it keeps column counts within the uint16_t used counters.
constexpr int kMaxCols = 32767;

Cell* row_of(Term* t, int y) { return t->grid[t->alt][y]; }

// The cursor moves to column 0 of the next line after marking its row wrapped.
void wrap_line(Term* t) {
  // Marked before the line feed, because at the bottom margin term_linefeed scrolls: scroll_up
  // reads this flag to store the row as continued, and afterwards cy names a different row.
  t->wrapped[t->alt][t->cy] = 1;
  t->cx = 0;
  term_linefeed(t);
}

// A combining mark joins the character before the cursor (the one under it while a wrap is
// pending); at the start of a row there is none and the mark is dropped.
void attach_mark(Term* t, uint32_t mark) {
  Cell* r = row_of(t, t->cy);
  int x = t->wrap_next ? t->cx : t->cx - 1;
  if (x >= 0 && r[x].wide == WIDE_RIGHT) x--;
  if (x < 0 || r[x].wide == WIDE_FILL) return;
  // A mark can land on a blank cell beyond the used count; without raising used, clear_rows would
  // later skip that cell.
  if (term_add_mark(t, &r[x], mark)) {
    uint16_t& used = t->used[t->alt][t->cy];
    int end = x + (r[x].wide == WIDE_LEFT ? 2 : 1);
    if (used < end) used = static_cast<uint16_t>(end);
  }
}

}  // namespace

// Copies up to n bytes, stopping early at a NUL or when only the terminator still fits. It cuts by
// bytes, so a UTF-8 sequence can be split at the end.
void copy_text(char* dst, size_t cap, const char* src, size_t n) {
  if (cap == 0) return;
  size_t k = 0;
  while (k < n && k + 1 < cap && src[k]) k++;
  if (k) memcpy(dst, src, k);
  dst[k] = 0;
}

// Copies UTF-8 while counting its length in UTF-16 units, where a code point from 0x10000 up costs
// two: with units = 2, "a" plus such a character keeps only "a". Malformed bytes become U+FFFD one
// at a time, so a cut-off E4 B8 at the end yields two of them.
void copy_utf16_limited(char* dst, size_t cap, const char* src, size_t n, int units, bool controls_to_space) {
  size_t o = 0;
  int used = 0;
  size_t i = 0;
  const auto* s = reinterpret_cast<const uint8_t*>(src);
  while (i < n && s[i]) {
    uint32_t cp;
    size_t len = 1;
    uint8_t b = s[i];
    if (b < 0x80) {
      cp = b;
    } else {
      int need = b >= 0xF0 && b <= 0xF4 ? 3 : b >= 0xE0 && b <= 0xEF ? 2 : b >= 0xC2 && b <= 0xDF ? 1 : -1;
      uint32_t minv = need == 3 ? 0x10000 : need == 2 ? 0x800 : 0x80;
      cp = need == 3 ? b & 7 : need == 2 ? b & 15 : b & 31;
      bool ok = need > 0 && i + need < n + 1;
      for (int k = 1; ok && k <= need; k++) {
        if (i + k >= n || (s[i + k] & 0xC0) != 0x80) {
          ok = false;
          break;
        }
        cp = cp << 6 | (s[i + k] & 0x3F);
      }
      // Rejects overlong forms, surrogates and values past Unicode's end; E0 80 80, for example,
      // decodes to 0, below the 0x800 minimum for three bytes.
      if (ok && (cp < minv || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
      if (ok) {
        len = static_cast<size_t>(need) + 1;
      } else {
        cp = 0xFFFD;
      }
    }
    if (controls_to_space && cp < 0x20) cp = ' ';
    int u = cp >= 0x10000 ? 2 : 1;
    if (used + u > units) break;
    char enc[4];
    size_t el = static_cast<size_t>(utf8_encode(cp, enc));
    // Stops before a character that would not fit whole together with the terminator, so the
    // output never ends in half a sequence.
    if (o + el + 1 > cap) break;
    memcpy(dst + o, enc, el);
    o += el;
    used += u;
    i += len;
  }
  if (cap > 0) dst[o] = 0;
}

// Returns 1 with rows of default blanks and zeroed flags and counts, or 0 with all three outputs
// null, which lets callers free them again without harm.
int term_alloc_screen(Cell*** grid, uint8_t** wrapped, uint16_t** used, int cols, int rows) {
  *grid = static_cast<Cell**>(calloc(static_cast<size_t>(rows), sizeof(Cell*)));
  *wrapped = static_cast<uint8_t*>(calloc(static_cast<size_t>(rows), 1));
  *used = static_cast<uint16_t*>(calloc(static_cast<size_t>(rows), sizeof(uint16_t)));
  bool ok = *grid && *wrapped && *used;
  for (int y = 0; ok && y < rows; y++) {
    Cell* r = static_cast<Cell*>(malloc(sizeof(Cell) * static_cast<size_t>(cols)));
    if (!r) {
      ok = false;
      break;
    }
    std::fill(r, r + cols, kDefaultBlank);
    (*grid)[y] = r;
  }
  if (!ok) {
    // Works on a half-built grid because calloc left the rows not yet reached null.
    term_free_screen(*grid, *wrapped, *used, rows);
    *grid = nullptr;
    *wrapped = nullptr;
    *used = nullptr;
    return 0;
  }
  return 1;
}

void term_free_screen(Cell** grid, uint8_t* wrapped, uint16_t* used, int rows) {
  if (grid) {
    for (int y = 0; y < rows; y++) free(grid[y]);
  }
  free(grid);
  free(wrapped);
  free(used);
}

int term_init(Term* t, int cols, int rows) {
  // Overwrites the whole struct without freeing anything, so t must not own memory here; sinks set
  // earlier are lost too.
  memset(t, 0, sizeof *t);
  static std::atomic<uint64_t> serials{0};
  t->serial = ++serials;
  // Two columns is the least that holds a wide character, whose right half term_put writes at x +
  // 1.
  cols = clampi(cols, 2, kMaxCols);
  rows = clampi(rows, 1, kMaxCols);
  // The size is stored before allocating because term_free uses t->rows if a later allocation
  // fails.
  t->cols = cols;
  t->rows = rows;
  bool ok = term_alloc_screen(&t->grid[0], &t->wrapped[0], &t->used[0], cols, rows) &&
            term_alloc_screen(&t->grid[1], &t->wrapped[1], &t->used[1], cols, rows);
  t->tabstops = static_cast<uint8_t*>(calloc(static_cast<size_t>(cols), 1));
  t->links = static_cast<char**>(calloc(TERM_LINKS, sizeof(char*)));
  if (!ok || !t->tabstops || !t->links) {
    term_free(t);
    return 0;
  }
  for (int x = 0; x < cols; x += 8) t->tabstops[x] = 1;
  t->bottom = rows - 1;
  t->autowrap = 1;
  t->cursor_on = 1;
  t->pen = kDefaultBlank;
  t->reflow_width = cols;
  t->ps_pct = -1;
  return 1;
}

void term_free(Term* t) {
  if (t->hist) {
    // hist_hw bounds the slots visited rather than hist_count, since slots outside the current
    // history can still own a buffer kept for reuse.
    for (int i = 0; i < t->hist_hw; i++) free(t->hist[i].cells);
  }
  free(t->hist);
  for (int s = 0; s < 2; s++) term_free_screen(t->grid[s], t->wrapped[s], t->used[s], t->rows);
  free(t->tabstops);
  if (t->links) {
    for (int i = 0; i < TERM_LINKS; i++) {
      if (t->links[i]) free(t->links[i]);
    }
  }
  free(t->links);
  free(t->osc);
  free(t->apc);
  kitty_reset(&t->gfx);
  term_free_clusters(t);
  // The reply and clipboard sinks outlive the wipe; everything else, including the size and
  // serial, becomes zero.
  TermSink rs = t->reply_sink, cs = t->clip_sink;
  void *rc = t->reply_ctx, *cc = t->clip_ctx;
  memset(t, 0, sizeof *t);
  t->reply_sink = rs;
  t->reply_ctx = rc;
  t->clip_sink = cs;
  t->clip_ctx = cc;
}

// Only a cursor exactly on the bottom margin scrolls the region; one below the margin moves down
// until the last row and then stays. The column is left alone.
void term_linefeed(Term* t) {
  if (t->cy == t->bottom) {
    scroll_up(t, t->top, t->bottom, 1, 1);
  } else if (t->cy < t->rows - 1) {
    t->cy++;
  }
}

void term_reverse_index(Term* t) {
  if (t->cy == t->top) {
    scroll_down(t, t->top, t->bottom, 1);
  } else if (t->cy > 0) {
    t->cy--;
  }
}

void term_put(Term* t, uint32_t cp) {
  if ((t->shift_g1 ? t->g1_line : t->g0_line) && cp >= 0x5F && cp <= 0x7E) {
    cp = cp == 0x5F ? 0x20 : kDecGraphics[cp - 0x60];
  }
  if (cp >= 0x80 && cp <= 0x9F) return;
  int w = cp_width(cp);
  if (w == 0) {
    if (base::isCombiningMark(cp)) attach_mark(t, cp);
    return;
  }
  // A character that filled the last column left the wrap pending; it happens only now that
  // another one arrives. With autowrap off the flag is just dropped and the last column is
  // overwritten.
  if (t->wrap_next) {
    if (t->autowrap) wrap_line(t);
    t->wrap_next = 0;
  }
  const int cols = t->cols;
  // A wide character cannot straddle rows. With 10 columns and the cursor at 9, column 9 becomes a
  // WIDE_FILL cell, the row is marked wrapped and the character goes to columns 0 and 1 below.
  // History and reflow drop the filler, so the text joins up again.
  if (w == 2 && t->cx == cols - 1) {
    if (!t->autowrap) return;
    Cell* r = row_of(t, t->cy);
    if (r[cols - 1].wide == WIDE_RIGHT) r[cols - 2] = erase_blank(t);
    r[cols - 1] = erase_blank(t);
    r[cols - 1].wide = WIDE_FILL;
    t->used[t->alt][t->cy] = static_cast<uint16_t>(cols);
    wrap_line(t);
  }
  if (t->insert) insert_blanks(t, w);
  // Fetched again after the wrap, which may have changed cy or rotated the rows.
  Cell* r = row_of(t, t->cy);
  const int x = t->cx;
  // Overwriting one half of a wide character must blank the other. A narrow character written at
  // column 5 over a pair at 4 and 5 blanks column 4. These checks read the old cells, so they come
  // before the new ones are stored.
  if (r[x].wide == WIDE_RIGHT && x > 0) r[x - 1] = erase_blank(t);
  if (r[x].wide == WIDE_LEFT && w == 1 && x + 1 < cols) r[x + 1] = erase_blank(t);
  if (w == 2 && r[x + 1].wide == WIDE_LEFT && x + 2 < cols) r[x + 2] = erase_blank(t);
  uint16_t& used = t->used[t->alt][t->cy];
  if (used < x + w) used = static_cast<uint16_t>(x + w);
  // New text in the last column ends any earlier continuation; wrap_line sets the flag again if
  // more text follows.
  if (x + w >= cols) t->wrapped[t->alt][t->cy] = 0;
  r[x] = t->pen;
  r[x].cp = cp;
  r[x].wide = w == 2 ? WIDE_LEFT : 0;
  if (w == 2) {
    r[x + 1] = t->pen;
    r[x + 1].cp = 0;
    r[x + 1].wide = WIDE_RIGHT;
  }
  t->last_cp = cp;
  t->cx = x + w;
  // The cursor never leaves the grid: after column 79 of 80 it stays at 79 with the wrap pending.
  if (t->cx >= cols) {
    t->cx = cols - 1;
    t->wrap_next = 1;
  }
}

// Clears the half-open range from..to, clipped to the row and widened by a cell where an edge
// would split a wide character.
void clear_span(Term* t, int row, int from, int to) {
  if (row < 0 || row >= t->rows) return;
  const int cols = t->cols;
  from = std::max(from, 0);
  to = std::min(to, cols);
  if (from >= to) return;
  Cell* r = row_of(t, row);
  if (to == cols) t->wrapped[t->alt][row] = 0;
  if (r[from].wide == WIDE_RIGHT && from > 0) from--;
  if (to < cols && r[to].wide == WIDE_RIGHT) to++;
  uint16_t& used = t->used[t->alt][row];
  Cell blank = erase_blank(t);
  if (t->pen.bg != 0) {
    std::fill(r + from, r + to, blank);
    if (used < to) used = static_cast<uint16_t>(to);
    return;
  }
  // The end is taken before used shrinks. With 80 columns, used 10 and a clear of 4..80, cells 4
  // to 9 are filled and used becomes 4; the rest are blank already.
  int end = std::min<int>(to, used);
  if (to >= used && used > from) used = static_cast<uint16_t>(from);
  if (from < end) std::fill(r + from, r + end, blank);
}

void clear_rows(Term* t, int from, int to) {
  from = std::max(from, 0);
  to = std::min(to, t->rows);
  const int s = t->alt;
  Cell blank = erase_blank(t);
  for (int y = from; y < to; y++) {
    Cell* r = t->grid[s][y];
    t->wrapped[s][y] = 0;
    if (t->pen.bg != 0) {
      std::fill(r, r + t->cols, blank);
      t->used[s][y] = static_cast<uint16_t>(t->cols);
    } else {
      // Without a background colour only the used cells need filling; with one, the whole row
      // changes and counts as used.
      std::fill(r, r + t->used[s][y], kDefaultBlank);
      t->used[s][y] = 0;
    }
  }
}

void insert_blanks(Term* t, int n) {
  if (n <= 0) return;
  const int cols = t->cols;
  Cell* r = row_of(t, t->cy);
  const int x = t->cx;
  Cell blank = erase_blank(t);
  // Inserting between the halves of a wide character would separate them, so both are blanked
  // first.
  if (x > 0 && r[x].wide == WIDE_RIGHT) {
    r[x] = blank;
    r[x - 1] = blank;
  }
  int m = std::min(n, cols - x);
  memmove(r + x + m, r + x, sizeof(Cell) * static_cast<size_t>(cols - x - m));
  std::fill(r + x, r + x + m, blank);
  // The shift may have pushed a right half off the row, leaving its left half in the last column.
  if (r[cols - 1].wide == WIDE_LEFT) r[cols - 1] = blank;
  t->used[t->alt][t->cy] = static_cast<uint16_t>(cols);
}

// Shifts every row between the margins at col: negative n deletes columns, positive n inserts
// them. With 10 columns, col 2 and n = -3, column 2 takes column 5 and columns 7 to 9 become
// blank. Each loop runs in the direction that reads a cell before overwriting it.
void shift_columns(Term* t, int col, int n) {
  const int cols = t->cols;
  Cell blank = erase_blank(t);
  for (int y = t->top; y <= t->bottom; y++) {
    Cell* r = row_of(t, y);
    t->used[t->alt][y] = static_cast<uint16_t>(cols);
    if (n < 0) {
      int k = -n;
      for (int x = std::max(col, 0); x < cols; x++) r[x] = x + k < cols ? r[x + k] : blank;
    } else if (n > 0 && col < cols) {
      col = std::max(col, 0);
      for (int x = cols - 1; x >= col; x--) r[x] = x - n >= col ? r[x - n] : blank;
    }
    // Halves left alone become blanks, and so does a wrap filler moved off the last column.
    for (int x = 0; x < cols; x++) {
      if (r[x].wide == WIDE_LEFT && (x == cols - 1 || r[x + 1].wide != WIDE_RIGHT)) r[x] = blank;
      if (r[x].wide == WIDE_RIGHT && (x == 0 || r[x - 1].wide != WIDE_LEFT)) r[x] = blank;
      if (r[x].wide == WIDE_FILL && x != cols - 1) r[x] = blank;
    }
  }
}

bool hist_ready(Term* t) {
  // The ring (480 KiB) is made with the first line, so terminals that never scroll (and
  // the many short-lived ones of tests and replays) do not pay for it.
  if (!t->hist) t->hist = static_cast<HistLine*>(calloc(TERM_HIST, sizeof(HistLine)));
  return t->hist != nullptr;
}

// Appends a copy of a row and returns 1 if the oldest line was dropped for it. A full ring with
// start 5 reuses slot 5 and moves the start to 6. wrap is the row's length when the line
// continues, else 0.
int hist_push(Term* t, const Cell* cells, int len, int wrap) {
  if (!hist_ready(t)) return 0;
  int slot;
  int dropped = 0;
  if (t->hist_count == TERM_HIST) {
    slot = t->hist_start;
    t->hist_start = (t->hist_start + 1) % TERM_HIST;
    dropped = 1;
  } else {
    slot = (t->hist_start + t->hist_count) % TERM_HIST;
    t->hist_count++;
  }
  hist_touch(t, slot);
  HistLine& h = t->hist[slot];
  // A recycled slot keeps its buffer when that is large enough, so a full ring mostly scrolls
  // without allocating.
  if (h.cap < len || !h.cells) {
    free(h.cells);
    int cap = std::max(len, 16);
    h.cells = static_cast<Cell*>(malloc(sizeof(Cell) * static_cast<size_t>(cap)));
    h.cap = h.cells ? cap : 0;
  }
  if (h.cells) {
    memcpy(h.cells, cells, sizeof(Cell) * static_cast<size_t>(len));
    h.len = len;
  } else {
    // Without memory the line is stored empty but still holds its place in the ring.
    h.len = 0;
  }
  h.wrap = wrap;
  return dropped;
}

void scroll_up(Term* t, int top, int bottom, int n, int to_history) {
  if (n <= 0) return;
  n = std::min(n, bottom - top + 1);
  // Only rows leaving the very top of the main screen become history; other regions and the
  // alternate screen lose them.
  if (to_history && top == 0 && !t->alt) {
    for (int i = 0; i < n; i++) {
      const Cell* r = t->grid[0][i];
      int len, wrap;
      // A continued row keeps its trailing blanks, since they lie inside the line, and drops only
      // the filler: 80 columns ending in a filler store 79. A row that ends its line loses its
      // trailing blanks instead.
      if (t->wrapped[0][i]) {
        len = t->cols;
        while (len > 1 && r[len - 1].wide == WIDE_FILL) len--;
        wrap = len;
      } else {
        len = t->used[0][i];
        while (len > 0 && blank_looking(r[len - 1])) len--;
        wrap = 0;
      }
      hist_push(t, r, len, wrap);
      // base_line is the running number of the top screen row, so it advances even when the ring
      // drops a line; base_line - hist_count numbers the oldest line kept.
      t->base_line++;
      // A view scrolled back moves along with each new line to stay on the same text, until it
      // reaches the oldest line.
      if (t->view > 0 && t->view < t->hist_count) t->view++;
    }
  }
  // The rows that left end up at the bottom, where they are cleared and reused. A one-row region
  // is not rotated, only cleared.
  rotate_rows(t, top, bottom, n);
  clear_rows(t, bottom - n + 1, bottom + 1);
}

void scroll_down(Term* t, int top, int bottom, int n) {
  if (n <= 0) return;
  n = std::min(n, bottom - top + 1);
  rotate_rows(t, top, bottom, -n);
  clear_rows(t, top, top + n);
}

void rotate_rows(Term* t, int top, int bottom, int n) {
  int count = bottom - top + 1;
  if (count <= 1 || top < 0 || bottom >= t->rows) return;
  // Turns a downward move into the equal upward one: for 5 rows, -1 becomes 4.
  n %= count;
  if (n < 0) n += count;
  if (n == 0) return;
  // std::rotate works in place, so a rotation of any size needs no temporary storage.
  const int s = t->alt;
  std::rotate(t->grid[s] + top, t->grid[s] + top + n, t->grid[s] + bottom + 1);
  std::rotate(t->wrapped[s] + top, t->wrapped[s] + top + n, t->wrapped[s] + bottom + 1);
  std::rotate(t->used[s] + top, t->used[s] + top + n, t->used[s] + bottom + 1);
}

void tab_forward(Term* t, int n) {
  for (int i = 0; i < n; i++) {
    int x = t->cx + 1;
    while (x < t->cols - 1 && !t->tabstops[x]) x++;
    // The last column stops the cursor even without a tab stop there.
    if (x >= t->cols - 1) {
      t->cx = t->cols - 1;
      break;
    }
    t->cx = x;
  }
}

void tab_back(Term* t, int n) {
  for (int i = 0; i < n && t->cx > 0; i++) {
    int x = t->cx - 1;
    while (x > 0 && !t->tabstops[x]) x--;
    t->cx = x;
  }
}

void save_cursor(Term* t) {
  // Each screen has its own slot, and set_alt neither saves nor restores, so callers must do that
  // on the right side of the switch.
  SavedCursor& s = t->saved[t->alt];
  s.x = t->cx;
  s.y = t->cy;
  s.wrap_next = t->wrap_next;
  s.g0_line = t->g0_line;
  s.g1_line = t->g1_line;
  s.shift_g1 = t->shift_g1;
  s.origin = t->origin;
  s.pen = t->pen;
}

void restore_cursor(Term* t) {
  const SavedCursor& s = t->saved[t->alt];
  t->cx = clampi(s.x, 0, t->cols - 1);
  t->cy = clampi(s.y, 0, t->rows - 1);
  t->wrap_next = 0;
  t->g0_line = s.g0_line;
  t->g1_line = s.g1_line;
  t->shift_g1 = s.shift_g1;
  t->origin = s.origin;
  t->pen = s.pen;
  // A slot never saved is still all zeros from term_init; its pen needs a space as its character.
  if (t->pen.cp == 0) t->pen.cp = 32;
}

void set_alt(Term* t, int on, int clear) {
  if (on && !t->alt) {
    // The switch comes before the clear here and after it when leaving, so in both cases the
    // alternate screen is the one erased.
    t->alt = 1;
    if (clear) clear_rows(t, 0, t->rows);
  } else if (!on && t->alt) {
    if (clear) clear_rows(t, 0, t->rows);
    t->alt = 0;
  }
  t->view = 0;
}

// Frees the line buffers but keeps the ring, its start and base_line, so line numbering carries
// on.
void hist_clear(Term* t) {
  for (int i = 0; i < t->hist_hw; i++) {
    if (!t->hist[i].cells) continue;
    free(t->hist[i].cells);
    t->hist[i] = HistLine{nullptr, 0, 0, 0};
  }
  t->hist_count = 0;
  t->view = 0;
}

// k counts from the oldest line, 0, to the newest, hist_count - 1. Nothing is checked: the ring
// must exist and k must be in range.
HistLine* term_hist_line(const Term* t, int k) { return &t->hist[(t->hist_start + k) % TERM_HIST]; }
