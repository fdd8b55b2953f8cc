/*
 * Looks for broken invariants in one terminal's state and for differences between two terminals.
 * Both entry points stop at the first problem and return a text that names it, or an empty string
 * when they find none. Cells are compared by what they stand for: characters with marks and links
 * are resolved through their own Term first, because their numbers have no meaning in another one.
 * Neither entry point changes a Term.
 */
#include "term/check.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "screen_internal.h"

namespace {

// The arguments are passed on as long long, so a format may use only ll conversions, three at
// most; longer messages are joined from several calls. Spare arguments are ignored and the text is
// cut at 159 characters.
std::string say(const char* f, long long a = 0, long long b = 0, long long c = 0) {
  char buf[160];
  snprintf(buf, sizeof buf, f, a, b, c);
  return buf;
}

// Link numbers start at 1 and 0 means no link. A number out of range or an empty slot also reads
// as "", so the result can go straight to strcmp.
const char* link_target(const Term* t, uint16_t link) {
  if (link == 0 || link > TERM_LINKS || !t->links[link - 1]) return "";
  return t->links[link - 1];
}

// Characters with combining marks have their own numbering in each Term.
bool same_char(const Term* ta, uint32_t a, const Term* tb, uint32_t b) {
  // Below TERM_CLUSTER the value is the code point itself. If either side is a table entry, both
  // are expanded to their code points and those are compared.
  if (a < TERM_CLUSTER && b < TERM_CLUSTER) return a == b;
  uint32_t ca[TERM_CLUSTER_MAX], cb[TERM_CLUSTER_MAX];
  int na = term_cell_cps(ta, a, ca), nb = term_cell_cps(tb, b, cb);
  return na == nb && std::equal(ca, ca + na, cb);
}

bool same_cell(const Term* ta, const Cell& a, const Term* tb, const Cell& b) {
  return same_char(ta, a.cp, tb, b.cp) && a.fg == b.fg && a.bg == b.bg && a.attr == b.attr && a.wide == b.wide &&
         strcmp(link_target(ta, a.link), link_target(tb, b.link)) == 0;
}

// Stops at the first cell from the right that shows something or is part of a wide character, so
// rows that differ only in trailing blanks compare as equal.
int trimmed(const Cell* c, int n) {
  while (n > 0 && blank_looking(c[n - 1]) && c[n - 1].wide == 0) n--;
  return n;
}

std::string compare_cells(const Term* ta, const Cell* a, int na, const Term* tb, const Cell* b, int nb,
                          const std::string& where) {
  na = trimmed(a, na);
  nb = trimmed(b, nb);
  for (int i = 0; i < std::max(na, nb); i++) {
    // The shorter row is continued with default-coloured spaces: with lengths 3 and 5, columns 3
    // and 4 of the first are compared as spaces.
    Cell ca = i < na ? a[i] : Cell{32, 0, 0, 0, 0, 0};
    Cell cb = i < nb ? b[i] : Cell{32, 0, 0, 0, 0, 0};
    if (!same_cell(ta, ca, tb, cb)) {
      return where + say(" column %lld: U+%04llX fg %llx", i, ca.cp, ca.fg) +
             say(" vs U+%04llX fg %llx attr %lld", cb.cp, cb.fg, cb.attr) +
             say(", bg %llx vs %llx, mark %lld", ca.bg, cb.bg, ca.wide) + say(" vs %lld", cb.wide);
    }
  }
  return "";
}

// `which` only labels the message; the caller picks the two cursors.
std::string compare_saved(const Term* ta, const SavedCursor& a, const Term* tb, const SavedCursor& b, int which) {
  std::string w = say("saved cursor %lld", which);
  if (a.x != b.x || a.y != b.y) return w + say(": at %lld,%lld", a.y, a.x) + say(" vs %lld,%lld", b.y, b.x);
  if (a.g0_line != b.g0_line || a.g1_line != b.g1_line || a.shift_g1 != b.shift_g1) return w + ": character sets";
  if (a.origin != b.origin) return w + ": origin mode";
  if (a.pen.fg != b.pen.fg || a.pen.bg != b.pen.bg || a.pen.attr != b.pen.attr ||
      strcmp(link_target(ta, a.pen.link), link_target(tb, b.pen.link)) != 0) {
    return w + ": attributes";
  }
  return "";
}

}  // namespace

std::string term_check(const Term* t) {
  // Sizes, cursor and region are checked before the cells, since the loops below rely on rows,
  // cols and hist_count being sound.
  if (t->cols < 2 || t->rows < 1) return "size";
  if (t->cx < 0 || t->cx >= t->cols || t->cy < 0 || t->cy >= t->rows) return say("cursor %lld,%lld", t->cy, t->cx);
  if (t->top < 0 || t->top > t->bottom || t->bottom >= t->rows) return say("region %lld..%lld", t->top, t->bottom);
  if (t->hist_count < 0 || t->hist_count > TERM_HIST) return "history count";
  if (t->view < 0 || t->view > t->hist_count) return "view";
  for (int s = 0; s < 2; s++) {
    for (int y = 0; y < t->rows; y++) {
      const Cell* r = t->grid[s][y];
      int used = t->used[s][y];
      if (used > t->cols) return say("screen %lld row %lld: used %lld", s, y, used);
      for (int x = 0; x < t->cols; x++) {
        const Cell& c = r[x];
        // A wide character takes two neighbouring cells. Testing from both sides finds a left half
        // in the last column as well as a right half in column 0.
        if (c.wide == WIDE_LEFT && (x + 1 >= t->cols || r[x + 1].wide != WIDE_RIGHT)) {
          return say("screen %lld row %lld col %lld: left half alone", s, y, x);
        }
        if (c.wide == WIDE_RIGHT && (x == 0 || r[x - 1].wide != WIDE_LEFT)) {
          return say("screen %lld row %lld col %lld: right half alone", s, y, x);
        }
        // `used` bounds the cells that may differ from the default blank: with 80 columns and used
        // 10, columns 10 to 79 must equal kDefaultBlank byte for byte. A blank with a background
        // colour therefore has to lie below `used`.
        if (x >= used && memcmp(&c, &kDefaultBlank, sizeof c) != 0) {
          return say("screen %lld row %lld col %lld: not blank beyond used", s, y, x);
        }
      }
    }
  }
  for (int k = 0; k < t->hist_count; k++) {
    const HistLine* h = term_hist_line(t, k);
    if (h->len < 0 || h->len > h->cap) return say("history line %lld: len %lld", k, h->len);
  }
  return "";
}

std::string term_compare(const Term* a, const Term* b) {
  // Equal sizes and history counts come first because the loops below index both terminals with
  // a's bounds.
  if (a->cols != b->cols || a->rows != b->rows) return "size";
  if (a->hist_count != b->hist_count) return say("history lines %lld vs %lld", a->hist_count, b->hist_count);
  for (int k = 0; k < a->hist_count; k++) {
    const HistLine* ha = term_hist_line(a, k);
    const HistLine* hb = term_hist_line(b, k);
    if ((ha->wrap != 0) != (hb->wrap != 0)) return say("history line %lld: wrap %lld vs %lld", k, ha->wrap, hb->wrap);
    std::string d = compare_cells(a, ha->cells, ha->len, b, hb->cells, hb->len, say("history line %lld", k));
    if (!d.empty()) return d;
  }
  // The alternate screen's cells count only while it is shown.
  for (int s = 0; s < (a->alt ? 2 : 1); s++) {
    for (int y = 0; y < a->rows; y++) {
      // The last row has no row below it to run on into, so its flag is not compared.
      if (y < a->rows - 1 && a->wrapped[s][y] != b->wrapped[s][y]) {
        return say("screen %lld row %lld: wrap flag %lld", s, y, a->wrapped[s][y]);
      }
      std::string d =
          compare_cells(a, a->grid[s][y], a->cols, b, b->grid[s][y], b->cols, say("screen %lld row %lld", s, y));
      if (!d.empty()) return d;
    }
  }
  if (a->alt != b->alt) return "active screen";
  if (a->cx != b->cx || a->cy != b->cy)
    return say("cursor %lld,%lld", a->cy, a->cx) + say(" vs %lld,%lld", b->cy, b->cx);
  // A snapshot rebuilds a pending wrap only while autowrap is on (without it the flag only
  // matters once autowrap comes back).
  if (a->autowrap && a->wrap_next != b->wrap_next) return "pending wrap";
  // Both terminals show the same screen by now, so the same slot is read from each. The main
  // screen's slot is added below while the alternate screen is shown; the alternate's slot is left
  // out while the main one is.
  std::string d = compare_saved(a, a->saved[a->alt], b, b->saved[b->alt], a->alt);
  if (!d.empty()) return d;
  if (a->alt) {
    d = compare_saved(a, a->saved[0], b, b->saved[0], 0);
    if (!d.empty()) return d;
  }
  if (memcmp(a->tabstops, b->tabstops, static_cast<size_t>(a->cols)) != 0) return "tab stops";
  if (a->top != b->top || a->bottom != b->bottom) return "scroll region";
  if (a->g0_line != b->g0_line || a->g1_line != b->g1_line || a->shift_g1 != b->shift_g1) return "character sets";
  // Widening every mode to int32_t lets one loop compare flags and numbered modes alike and name
  // the one that differs.
  struct {
    const char* name;
    int32_t va, vb;
  } modes[] = {{"application cursor", a->app_cursor, b->app_cursor},
               {"cursor shown", a->cursor_on, b->cursor_on},
               {"focus reports", a->focus_events, b->focus_events},
               {"SGR mouse", a->mouse_sgr, b->mouse_sgr},
               {"bracketed paste", a->bracketed, b->bracketed},
               {"mouse tracking", a->mouse, b->mouse},
               {"cursor shape", a->cursor_shape, b->cursor_shape},
               {"autowrap", a->autowrap, b->autowrap},
               {"origin", a->origin, b->origin},
               {"insert", a->insert, b->insert},
               {"new line", a->lnm, b->lnm}};
  for (const auto& m : modes) {
    if (m.va != m.vb) return std::string("mode ") + m.name;
  }
  // Only the colours, attributes and link of the pen count; its character and wide mark are not
  // compared.
  if (a->pen.fg != b->pen.fg || a->pen.bg != b->pen.bg || a->pen.attr != b->pen.attr ||
      strcmp(link_target(a, a->pen.link), link_target(b, b->pen.link)) != 0) {
    return "pen";
  }
  return "";
}
