// Helpers shared by the screen engine's files (not part of the public interface).
#pragma once

#include <cstdint>
#include <cstring>

#include "term/term.h"

inline constexpr Cell kDefaultBlank = {32, 0, 0, 0, 0, 0};

/// The erase blank of the moment: a space in the pen's background.
inline Cell erase_blank(const Term* t) { return Cell{32, 0, t->pen.bg, 0, 0, 0}; }

/// A blank that leaves no visible trace (history trimming, reflow, snapshots): a space with
/// default colours and none of underline, inverse and strike-through.
inline bool blank_looking(const Cell& c) {
  return c.cp == 32 && c.fg == 0 && c.bg == 0 && (c.attr & (ATTR_UNDERLINE | ATTR_INVERSE | ATTR_STRIKE)) == 0;
}

inline int clampi(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

/// Line feed: at `bottom` the region scrolls up with history, else one row down.
void term_linefeed(Term* t);
/// Reverse line feed: at `top` the region scrolls down, else one row up.
void term_reverse_index(Term* t);
/// Frees and reallocates the per-screen arrays for a new size (used by resize); 1 or 0.
int term_alloc_screen(Cell*** grid, uint8_t** wrapped, uint16_t** used, int cols, int rows);
void term_free_screen(Cell** grid, uint8_t* wrapped, uint16_t* used, int rows);
/// Appends one history line (the ring drops its oldest line when full); the cells are copied.
/// Returns 1 when a line fell off the ring.
int hist_push(Term* t, const Cell* cells, int len, int wrap);
/// Allocates the history ring on first use; false when memory runs out.
bool hist_ready(Term* t);
/// Records that slot `slot` holds cells.
inline void hist_touch(Term* t, int slot) {
  if (slot >= t->hist_hw) t->hist_hw = slot + 1;
}
/// Adds a combining mark to the character of a cell; false when it cannot take more.
bool term_add_mark(Term* t, Cell* cell, uint32_t mark);
void term_free_clusters(Term* t);

/// The UTF-8 form of a code point (at most 4 bytes); returns the byte count.
inline int utf8_encode(uint32_t cp, char* e) {
  if (cp < 0x80) {
    e[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    e[0] = static_cast<char>(0xC0 | cp >> 6);
    e[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    e[0] = static_cast<char>(0xE0 | cp >> 12);
    e[1] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    e[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  e[0] = static_cast<char>(0xF0 | cp >> 18);
  e[1] = static_cast<char>(0x80 | (cp >> 12 & 0x3F));
  e[2] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
  e[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

/// Copies at most `cap` − 1 bytes of `src` (up to `n` bytes) into `dst`, NUL-terminated.
void copy_text(char* dst, size_t cap, const char* src, size_t n);
/// `src` cut to at most `units` UTF-16 units (invalid bytes become U+FFFD) into `dst`.
void copy_utf16_limited(char* dst, size_t cap, const char* src, size_t n, int units, bool controls_to_space);
