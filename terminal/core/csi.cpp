// Control sequences: cursor movement, erasing, scrolling, insert and delete, tab stops, the
// ANSI and DEC private modes, character rendition and the reports a program may ask for.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "screen_internal.h"
#include "term/env.h"
#include "term/term.h"

namespace {

constexpr const char* kVersionAnswer = "\033P>|Vexmoor(0.1.0)\033\\";
constexpr const char* kDeviceAttributes = "\033[?62;22c";

// An absent parameter and an explicit 0 read the same.
int param(const Term* t, int i) { return i < t->nparams ? t->params[i] : 0; }
// A count: the parameter with 0 or absence meaning 1.
int count(const Term* t, int i) {
  int v = param(t, i);
  return v ? v : 1;
}

void reply_fmt(Term* t, const char* fmt, int a, int b) {
  char buf[64];
  int n = snprintf(buf, sizeof buf, fmt, a, b);
  // snprintf returns the length it wanted to write, so the size is capped at the 63 characters the
  // buffer can hold.
  if (n > 0) term_reply(t, buf, static_cast<size_t>(std::min<int>(n, sizeof buf - 1)));
}

// `r` counts from 1. In origin mode it counts from the top margin and cannot pass the bottom one:
// with top 4, r = 3 gives row 6.
void cursor_row(Term* t, int r) {
  int y = r - 1 + (t->origin ? t->top : 0);
  y = std::min(y, t->rows - 1);
  if (t->origin) y = std::min(y, t->bottom);
  t->cy = std::max(y, 0);
}

// Modes 0 and 1 both include the cursor's cell; the end column of a span is exclusive, hence cx +
// 1. Mode 2 also clears the screen's images. Mode 3 drops only the history, and does nothing on
// the alternate screen.
void erase_display(Term* t, int mode) {
  switch (mode) {
    case 0:
      clear_span(t, t->cy, t->cx, t->cols);
      clear_rows(t, t->cy + 1, t->rows);
      break;
    case 1:
      clear_rows(t, 0, t->cy);
      clear_span(t, t->cy, 0, t->cx + 1);
      break;
    case 2:
      clear_rows(t, 0, t->rows);
      kitty_clear_screen(&t->gfx, t->alt, t->base_line, t->rows);
      break;
    case 3:
      if (!t->alt) hist_clear(t);
      break;
    default: break;
  }
}

void erase_line(Term* t, int mode) {
  if (mode == 0) clear_span(t, t->cy, t->cx, t->cols);
  if (mode == 1) clear_span(t, t->cy, 0, t->cx + 1);
  if (mode == 2) clear_span(t, t->cy, 0, t->cols);
}

void delete_chars(Term* t, int n) {
  Cell* r = t->grid[t->alt][t->cy];
  const int cols = t->cols;
  const int x = t->cx;
  Cell blank = erase_blank(t);
  // Deleting from the right half of a wide character would leave its left half alone, so that is
  // blanked first.
  if (x > 0 && r[x].wide == WIDE_RIGHT) r[x - 1] = blank;
  // With 80 columns, the cursor at 78 and n = 5, m is 2: nothing is left to move and the last two
  // cells are blanked.
  int m = std::min(n, cols - x);
  memmove(r + x, r + x + m, sizeof(Cell) * static_cast<size_t>(cols - x - m));
  std::fill(r + cols - m, r + cols, blank);
  // If the deleted span ended inside a wide character, its right half has now landed at the
  // cursor.
  if (r[x].wide == WIDE_RIGHT) r[x] = blank;
  // A wrap filler only means something in the last column; moved inward it is a plain blank.
  if (m > 0 && cols - 1 - m >= x && r[cols - 1 - m].wide == WIDE_FILL) r[cols - 1 - m] = blank;
  // Blanks with a background colour are not default blanks, and term_check allows those only below
  // `used`.
  if (t->pen.bg != 0) t->used[t->alt][t->cy] = static_cast<uint16_t>(cols);
}

bool in_region(const Term* t) { return t->top <= t->cy && t->cy <= t->bottom; }

// Modes that are known but have no effect here: DECRQM reports them reset.
bool ignored_mode(int m) {
  static const int kList[] = {3, 4, 5, 8, 12, 18, 19, 42, 45, 60, 61, 64, 66, 67, 69, 95};
  return std::find(std::begin(kList), std::end(kList), m) != std::end(kList);
}

void dec_mode(Term* t, int m, bool on) {
  switch (m) {
    case 1: t->app_cursor = on; break;
    // Switching origin mode either way also sends the cursor home, to the top margin or to row 0.
    case 6:
      t->origin = on;
      t->cy = on ? t->top : 0;
      t->cx = 0;
      break;
    case 7: t->autowrap = on; break;
    case 9:
    case 1000:
    case 1002:
    // The tracking modes share one field: the last one set wins, and resetting any of them turns
    // tracking off, even if another was set.
    case 1003: t->mouse = on ? m : 0; break;
    case 25: t->cursor_on = on; break;
    case 47: set_alt(t, on, 0); break;
    case 1004: t->focus_events = on; break;
    case 1006: t->mouse_sgr = on; break;
    case 1047: set_alt(t, on, on ? 0 : 1); break;
    case 1048:
      if (on) {
        save_cursor(t);
      } else {
        restore_cursor(t);
      }
      break;
    case 1049:
      // A repeated set while the alternate screen is shown does nothing, so the cursor saved on
      // entry is not overwritten. The copy gives the alternate screen a saved cursor of its own to
      // start from.
      if (on && !t->alt) {
        save_cursor(t);
        set_alt(t, 1, 1);
        t->saved[1] = t->saved[0];
      } else if (!on && t->alt) {
        // Saved cursors are kept per screen, so alt goes back to 0 before the restore.
        t->alt = 0;
        t->view = 0;
        restore_cursor(t);
      }
      break;
    case 2004: t->bracketed = on; break;
    case 2026:
      // Only the start of a synchronized update is stamped; setting the mode again does not renew
      // the tick.
      if (on && !t->sync) t->sync_tick = term_tick();
      t->sync = on;
      break;
    case 2031: t->theme_notify = on; break;
    default: break;
  }
}

// Answers for DECRQM: 1 is set, 2 is reset, 0 is not recognised. Of the tracking modes only the
// one in force reads as set. 1048 is an action without a state, so it gives 0.
int dec_mode_state(const Term* t, int m) {
  auto b = [](int v) { return v ? 1 : 2; };
  switch (m) {
    case 1: return b(t->app_cursor);
    case 6: return b(t->origin);
    case 7: return b(t->autowrap);
    case 9:
    case 1000:
    case 1002:
    case 1003: return t->mouse == m ? 1 : 2;
    case 25: return b(t->cursor_on);
    case 47:
    case 1047:
    case 1049: return b(t->alt);
    case 1004: return b(t->focus_events);
    case 1006: return b(t->mouse_sgr);
    case 1048: return 0;
    case 2004: return b(t->bracketed);
    case 2026: return b(t->sync);
    case 2031: return b(t->theme_notify);
    default: return ignored_mode(m) ? 2 : 0;
  }
}

// Resets modes, pen, margins and character sets but leaves cells, cursor position, tab stops and
// history alone. Only the active screen's saved cursor is cleared.
void soft_reset(Term* t) {
  t->pen = Cell{32, 0, 0, 0, 0, 0};
  t->top = 0;
  t->bottom = t->rows - 1;
  t->cursor_on = 1;
  t->autowrap = 1;
  t->lnm = 0;
  t->origin = 0;
  t->insert = 0;
  t->g0_line = 0;
  t->g1_line = 0;
  t->shift_g1 = 0;
  t->cursor_shape = 0;
  t->wrap_next = 0;
  t->app_cursor = 0;
  t->bracketed = 0;
  t->mouse = 0;
  t->mouse_sgr = 0;
  t->focus_events = 0;
  t->sync = 0;
  memset(&t->saved[t->alt], 0, sizeof(SavedCursor));
}

bool readback_allowed() { return engineState().g_allow_readback || term::termEnv().allow_readback; }

void checksum_rect(Term* t) {
  // When neither setting allows readback the request gets no reply at all, not an empty one.
  if (!readback_allowed()) return;
  int id = param(t, 0);
  int off = t->origin ? t->top : 0;
  // The rectangle is 1-based and inclusive, and its rows shift with the top margin in origin mode.
  // A missing bottom or right edge means the edge of the screen.
  int pt = count(t, 2) + off;
  int pl = count(t, 3);
  int pb = param(t, 4) ? param(t, 4) + off : t->rows;
  int pr = param(t, 5) ? param(t, 5) : t->cols;
  pb = std::min(pb, t->rows);
  pr = std::min(pr, t->cols);
  uint16_t sum = 0;
  for (int y = pt - 1; y < pb; y++) {
    const Cell* r = t->grid[t->alt][y];
    for (int x = pl - 1; x < pr; x++) {
      // A wide character is counted once, at its left half. The sum wraps at 16 bits.
      sum = static_cast<uint16_t>(sum + (r[x].wide == WIDE_RIGHT ? 0 : r[x].cp));
    }
  }
  char buf[64];
  // The reply carries the negated sum: one cell holding "A" (0x41) gives FFBF.
  snprintf(buf, sizeof buf, "\033P%d!~%04X\033\\", id, static_cast<unsigned>(static_cast<uint16_t>(-sum)));
  term_reply(t, buf);
}

void plain(Term* t, int f) {
  // The finals listed here keep a pending wrap, so a colour change between two characters at the
  // right edge does not lose it. Every other final cancels it before acting.
  if (!strchr("STbmhlnctqpgI", f)) t->wrap_next = 0;
  // REP repeats a character only when nothing else came in between; 'b' itself keeps last_cp, so
  // it can be repeated.
  if (f != 'b') t->last_cp = 0;
  const int n = count(t, 0);
  switch (f) {
    case '@': insert_blanks(t, n); break;
    // The margin stops the cursor only if it starts at or below it. With top 5, moving up 10 from
    // row 8 ends at 5, but from row 3 it ends at 0. 'B' mirrors this at the bottom margin.
    case 'A': t->cy = std::max(t->cy - n, t->cy >= t->top ? t->top : 0); break;
    case 'B': t->cy = std::min(t->cy + n, t->cy <= t->bottom ? t->bottom : t->rows - 1); break;
    case 'C':
    case 'a': t->cx = std::min(t->cx + n, t->cols - 1); break;
    case 'D': t->cx = std::max(t->cx - n, 0); break;
    case 'E':
      t->cy = std::min(t->cy + n, t->cy <= t->bottom ? t->bottom : t->rows - 1);
      t->cx = 0;
      break;
    case 'F':
      t->cy = std::max(t->cy - n, t->cy >= t->top ? t->top : 0);
      t->cx = 0;
      break;
    case 'G':
    case '`': t->cx = std::min(n, t->cols) - 1; break;
    case 'H':
    case 'f':
      cursor_row(t, n);
      t->cx = std::min(count(t, 1), t->cols) - 1;
      break;
    case 'I': tab_forward(t, n); break;
    case 'J': erase_display(t, param(t, 0)); break;
    case 'K': erase_line(t, param(t, 0)); break;
    case 'L':
      // Outside the scroll region, inserting and deleting lines does nothing and the column stays.
      if (in_region(t)) {
        scroll_down(t, t->cy, t->bottom, n);
        t->cx = 0;
      }
      break;
    case 'M':
      if (in_region(t)) {
        scroll_up(t, t->cy, t->bottom, n, 0);
        t->cx = 0;
      }
      break;
    case 'P': delete_chars(t, n); break;
    case 'S': scroll_up(t, t->top, t->bottom, n, 1); break;
    case 'T': scroll_down(t, t->top, t->bottom, n); break;
    case 'X': clear_span(t, t->cy, t->cx, t->cx + n); break;
    case 'Z': tab_back(t, n); break;
    case 'b':
      if (t->last_cp) {
        uint32_t cp = t->last_cp;
        // Capped at one screenful, 1920 for 24 by 80, so a huge count cannot hold up the loop.
        int64_t times = std::min<int64_t>(n, static_cast<int64_t>(t->rows) * t->cols);
        for (int64_t i = 0; i < times; i++) term_put(t, cp);
      }
      break;
    case 'c':
      if (param(t, 0) == 0) term_reply(t, kDeviceAttributes);
      break;
    case 'd': cursor_row(t, n); break;
    // Unlike 'B', this ignores the bottom margin and stops only at the last row.
    case 'e': t->cy = std::min(t->cy + n, t->rows - 1); break;
    case 'g':
      if (param(t, 0) == 0) t->tabstops[t->cx] = 0;
      if (param(t, 0) == 3) memset(t->tabstops, 0, static_cast<size_t>(t->cols));
      break;
    case 'h':
    case 'l':
      for (int i = 0; i < t->nparams; i++) {
        if (t->params[i] == 4) t->insert = f == 'h';
        if (t->params[i] == 20) t->lnm = f == 'h';
      }
      break;
    case 'm': sgr(t); break;
    case 'n':
      if (param(t, 0) == 5) term_reply(t, "\033[0n");
      // The row is relative to the top margin in origin mode, the inverse of cursor_row, so a
      // program can send the report back with 'H'.
      if (param(t, 0) == 6) reply_fmt(t, "\033[%d;%dR", t->cy + 1 - (t->origin ? t->top : 0), t->cx + 1);
      break;
    case 'r': {
      int top = n;
      int bot = param(t, 1) ? param(t, 1) : t->rows;
      bot = std::min(bot, t->rows);
      // A region needs at least two rows. Otherwise the request is dropped whole and the cursor
      // does not move home either.
      if (top < bot) {
        t->top = top - 1;
        t->bottom = bot - 1;
        t->cx = 0;
        t->cy = t->origin ? t->top : 0;
      }
      break;
    }
    case 's': save_cursor(t); break;
    case 't': {
      // At least 1, so that no size is reported as zero or negative. The replies give height
      // before width.
      int cw = std::max(engineState().g_term_look.cell_w, 1), ch = std::max(engineState().g_term_look.cell_h, 1);
      int p = param(t, 0);
      if (p == 14) reply_fmt(t, "\033[4;%d;%dt", t->rows * ch, t->cols * cw);
      if (p == 16) reply_fmt(t, "\033[6;%d;%dt", ch, cw);
      if (p == 18) reply_fmt(t, "\033[8;%d;%dt", t->rows, t->cols);
      break;
    }
    case 'u': restore_cursor(t); break;
    default: break;
  }
}

void with_intermediate(Term* t, int f) {
  const int n = count(t, 0);
  // Intermediate and final byte form one key, so both are matched in a single switch.
  switch (t->inter << 8 | f) {
    case ' ' << 8 | 'q': {
      int p = param(t, 0);
      // Styles that differ only in blinking share a shape: 0 to 2 give 0, 3 and 4 give 1, higher
      // ones give 2.
      t->cursor_shape = p <= 2 ? 0 : p <= 4 ? 1 : 2;
      break;
    }
    case '!' << 8 | 'p': soft_reset(t); break;
    case '$' << 8 | 'p': {
      int m = param(t, 0);
      // Only modes 4 and 20 have a state here. The others up to 19 are reported as reset, and the
      // rest as not recognised.
      int st = m == 4 ? (t->insert ? 1 : 2) : m == 20 ? (t->lnm ? 1 : 2) : (m >= 1 && m <= 19) ? 2 : 0;
      reply_fmt(t, "\033[%d;%d$y", m, st);
      break;
    }
    case '*' << 8 | 'y': checksum_rect(t); break;
    case '\'' << 8 | '}':
      // The sign of the count gives the direction. The column commands shift from the cursor, the
      // two below from column 0.
      if (in_region(t)) shift_columns(t, t->cx, n);
      break;
    case '\'' << 8 | '~':
      if (in_region(t)) shift_columns(t, t->cx, -n);
      break;
    case ' ' << 8 | '@':
      if (in_region(t)) shift_columns(t, 0, -n);
      break;
    case ' ' << 8 | 'A':
      if (in_region(t)) shift_columns(t, 0, n);
      break;
    default: break;
  }
}

}  // namespace

// Sequences without a prefix or intermediate go to plain(); the rest are sorted by prefix first,
// and unmatched ones are ignored without a reply.
void csi_dispatch(Term* t, int f) {
  if (t->priv == 0 && t->inter == 0) {
    plain(t, f);
    return;
  }
  // plain() does this for its own sequences. Without it here, a REP after a mode change would
  // still repeat the character before it.
  t->last_cp = 0;
  if (t->priv == '?') {
    if (t->inter == 0 && (f == 'h' || f == 'l')) {
      for (int i = 0; i < t->nparams; i++) dec_mode(t, t->params[i], f == 'h');
    } else if (t->inter == '$' && f == 'p') {
      int m = param(t, 0);
      char buf[48];
      snprintf(buf, sizeof buf, "\033[?%d;%d$y", m, dec_mode_state(t, m));
      term_reply(t, buf);
    } else if (t->inter == 0 && (f == 'J' || f == 'K')) {
      // The selective erases are carried out as ordinary ones.
      t->priv = 0;
      plain(t, f);
    } else if (t->inter == 0 && f == 'n' && param(t, 0) == 996) {
      term_scheme_report(t);
    }
  } else if (t->priv == '>' && t->inter == 0) {
    if (f == 'q' && param(t, 0) == 0) term_reply(t, kVersionAnswer);
    if (f == 'c') term_reply(t, "\033[>0;10;1c");
  } else if (t->priv == 0) {
    with_intermediate(t, f);
  }
}

// Applies the parameters to the pen from left to right, so later ones win. A set bit in sub_mask
// ties a parameter to the one before it, as in 4:3; such groups are handled apart from the
// semicolon forms.
void sgr(Term* t) {
  Cell& pen = t->pen;
  const int np = t->nparams;
  const int32_t* p = t->params;
  int i = 0;
  while (i < np) {
    int v = p[i];
    if (i + 1 < np && (t->sub_mask >> (i + 1) & 1)) {
      int j = i + 1;
      while (j < np && (t->sub_mask >> j & 1)) j++;
      const int32_t* sub = p + i + 1;
      int nsub = j - i - 1;
      if (v == 4) {
        // 4:0 turns the underline off; any other style, such as 4:3, becomes the one underline
        // there is.
        if (sub[0]) {
          pen.attr |= ATTR_UNDERLINE;
        } else {
          pen.attr &= static_cast<uint8_t>(~ATTR_UNDERLINE);
        }
      } else if ((v == 38 || v == 48) && nsub >= 2) {
        uint32_t c = 0;
        bool ok = false;
        if (sub[0] == 5) {
          c = TERM_PALETTE + (static_cast<uint32_t>(sub[1]) & 255);
          // Taking the last three values covers both 38:2:r:g:b and the form with a colour space,
          // 38:2::r:g:b.
          ok = true;
        } else if (sub[0] == 2 && nsub >= 4) {
          c = TERM_RGB | (static_cast<uint32_t>(sub[nsub - 3]) & 255) << 16 |
              (static_cast<uint32_t>(sub[nsub - 2]) & 255) << 8 | (static_cast<uint32_t>(sub[nsub - 1]) & 255);
          ok = true;
        }
        if (ok) (v == 38 ? pen.fg : pen.bg) = c;
      }
      // The whole group is skipped even when it was not understood, so its values are not read as
      // attributes of their own.
      i = j;
      continue;
    }
    switch (v) {
      case 0:
        pen.attr = 0;
        pen.fg = 0;
        pen.bg = 0;
        break;
      case 1: pen.attr |= ATTR_BOLD; break;
      case 2: pen.attr |= ATTR_DIM; break;
      case 3: pen.attr |= ATTR_ITALIC; break;
      case 4:
      case 21: pen.attr |= ATTR_UNDERLINE; break;
      case 5:
      case 6: pen.attr |= ATTR_BLINK; break;
      case 7: pen.attr |= ATTR_INVERSE; break;
      case 8: pen.attr |= ATTR_HIDDEN; break;
      case 9: pen.attr |= ATTR_STRIKE; break;
      // Bold and dim share this one code for switching off.
      case 22: pen.attr &= static_cast<uint8_t>(~(ATTR_BOLD | ATTR_DIM)); break;
      case 23: pen.attr &= static_cast<uint8_t>(~ATTR_ITALIC); break;
      case 24: pen.attr &= static_cast<uint8_t>(~ATTR_UNDERLINE); break;
      case 25: pen.attr &= static_cast<uint8_t>(~ATTR_BLINK); break;
      case 27: pen.attr &= static_cast<uint8_t>(~ATTR_INVERSE); break;
      case 28: pen.attr &= static_cast<uint8_t>(~ATTR_HIDDEN); break;
      case 29: pen.attr &= static_cast<uint8_t>(~ATTR_STRIKE); break;
      case 39: pen.fg = 0; break;
      case 49: pen.bg = 0; break;
      case 38:
      case 48:
      // 58 sets no colour, but its arguments must be consumed: otherwise the 5 and 1 of 58;5;1
      // would turn on blink and bold.
      case 58: {
        int kind = i + 1 < np ? p[i + 1] : -1;
        uint32_t c;
        if (kind == 5 && i + 2 < np) {
          c = TERM_PALETTE + (static_cast<uint32_t>(p[i + 2]) & 255);
          i += 3;
        } else if (kind == 2 && i + 4 < np) {
          c = TERM_RGB | (static_cast<uint32_t>(p[i + 2]) & 255) << 16 | (static_cast<uint32_t>(p[i + 3]) & 255) << 8 |
              (static_cast<uint32_t>(p[i + 4]) & 255);
          i += 5;
        } else {
          // With an incomplete or unknown colour form, the length of its arguments is unclear, so
          // the rest is dropped. What was applied before it stays.
          return;
        }
        if (v == 38) pen.fg = c;
        if (v == 48) pen.bg = c;
        continue;
      }
      default:
        if (v >= 30 && v <= 37) pen.fg = TERM_PALETTE + static_cast<uint32_t>(v - 30);
        // The bright colours are palette entries 8 to 15, so 91 selects entry 9.
        if (v >= 90 && v <= 97) pen.fg = TERM_PALETTE + static_cast<uint32_t>(v - 90 + 8);
        if (v >= 40 && v <= 47) pen.bg = TERM_PALETTE + static_cast<uint32_t>(v - 40);
        if (v >= 100 && v <= 107) pen.bg = TERM_PALETTE + static_cast<uint32_t>(v - 100 + 8);
        break;
    }
    i++;
  }
}

void term_scheme_report(Term* t) {
  uint32_t bg = engineState().g_term_look.background;
  int64_t r = bg >> 16 & 255, g = bg >> 8 & 255, b = bg & 255;
  // The brightness weights add up to 10000, which makes the limit equal to grey level 118: grey
  // 118 is light and 117 is dark. Pure red gives 542130 and counts as dark.
  bool light = 2126 * r + 7152 * g + 722 * b >= 1180000;
  term_reply(t, light ? "\033[?997;2n" : "\033[?997;1n");
}
