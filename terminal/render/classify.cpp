/*
 * Sorts the rows of a terminal screen into blank (kind 0), prose (1), fixed (2) and record (3),
 * and finds the shaded input box and floating labels. cr_classify_all runs cr_classify from top to
 * bottom, carrying the fence state and the open tree's column from row to row. cr_classify_records
 * then goes over the results with neighbouring rows in view and turns joined words, process tables
 * and wrapped diff lines into records. The cp_ and chrome_ functions work straight from the cells
 * and need no records.
 */
#include "render/classify.h"

#include <algorithm>
#include <cstring>

#include "render/frame.h"
#include "render/look.h"
#include "term/term.h"

namespace term {

namespace {

constexpr uint32_t kBullet = 0x2022, kTree = 0x2514, kCaret = 0x2303, kEllipsis = 0x2026;

const char* const kStatusWords[] = {"Started", "Completed",    "Interacted with",  "Explored",
                                    "Edited",  "Viewed image", "Finished waiting", "Context compacted"};
const char* const kCodeWords[] = {"const",  "let",    "var",    "function", "class", "def",   "import",
                                  "from",   "return", "export", "if",       "else",  "for",   "while",
                                  "switch", "case",   "try",    "catch",    "throw", "print", "printf"};
const char* const kSmallWords[] = {"a", "an", "and", "or", "the", "of", "to", "for", "in", "with"};
// TPGID is the one optional heading: a header of six words skips it, one of seven must have it.
const char* const kTableHead[] = {"PID", "PPID", "PGID", "TPGID", "TTY", "STARTED", "COMMAND"};

bool is_digit(uint32_t cp) { return cp >= '0' && cp <= '9'; }
bool is_upper(uint32_t cp) { return cp >= 'A' && cp <= 'Z'; }
bool latin_letter(uint32_t cp) { return cp >= 0xC0 && cp <= 0xFF && cp != 0xD7 && cp != 0xF7; }
bool is_letter(uint32_t cp) { return is_upper(cp) || (cp >= 'a' && cp <= 'z') || latin_letter(cp); }
// The test for zero matters: strchr also finds the string's terminator, so an empty cell would
// count as punctuation.
bool code_punct(uint32_t cp) { return cp < 128 && cp && std::strchr("();{}=", int(cp)); }

// Printable ASCII, blanks, dashes, quotes, Latin-1 letters, the ellipsis and the bullet.
bool plain_cp(uint32_t cp) {
  if (cp == 0 || (cp >= 0x20 && cp <= 0x7E)) return true;
  if ((cp >= 0x2010 && cp <= 0x2015) || (cp >= 0x2018 && cp <= 0x201F)) return true;
  return latin_letter(cp) || cp == kEllipsis || cp == kBullet;
}

bool plain_cell(const Cell& c) { return !(c.attr & (ATTR_BLINK | ATTR_HIDDEN)) && c.wide == 0 && plain_cp(c.cp); }

// Decodes the next code point of a UTF-8 text.
uint32_t next_cp(const char*& s) {
  // Moves the caller's pointer, so it must not be called at the terminator. The bytes of U+2193,
  // E2 86 93, give n = 2 and mask 0x0F, then 2, 0x86 and 0x2193. The test of *s stops a cut
  // sequence at the end of the text.
  auto b = static_cast<unsigned char>(*s++);
  if (b < 0x80) return b;
  int n = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : 1;
  uint32_t cp = b & (0x3F >> n);
  for (int i = 0; i < n && *s; i++) cp = cp << 6 | (static_cast<unsigned char>(*s++) & 0x3F);
  return cp;
}

// Counts code points, which cr_starts matches one to a cell, so the result is also a width in
// cells.
int utf8_len(const char* s) {
  int n = 0;
  while (*s) next_cp(s), n++;
  return n;
}

// Gives end, not -1, when the rest is blank; callers compare the result with end.
int first_nonblank(const Cell* row, int from, int end) {
  for (int c = from; c < end; c++)
    if (!cr_blank(row[c])) return c;
  return end;
}

int word_end(const Cell* row, int from, int end) {
  while (from < end && !cr_blank(row[from])) from++;
  return from;
}

bool any_word(const Cell* row, int start, int end, const char* const* words, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (cr_word_is(row, start, end, words[i])) return true;
  return false;
}

// Step 9 (and 10 for trees): a plain row becomes a record, anything else stays fixed.
void shape_set(LineRecord* r, const Cell* row, int cols, bool tree) {
  // Needs indent, shape and text_col set beforehand. A row that fails keeps its shape and text_col
  // but stays kind 2 with mark 2, so shape alone does not make a record.
  bool plain = true, pipe = false;
  for (int c = 0; c < cols && plain; c++) {
    const Cell& x = row[c];
    if (x.cp == '|') pipe = true;
    if (plain_cell(x)) continue;
    // Two glyphs outside the plain set pass: the tree corner at the indent, and the caret in shape
    // 5. The same caret in a "+ 12 lines (" row, shape 3, leaves that row fixed.
    bool ok = !(x.attr & (ATTR_BLINK | ATTR_HIDDEN)) && x.wide == 0 &&
              ((x.cp == kTree && c == r->indent) || (x.cp == kCaret && r->shape == 5));
    if (!ok) plain = false;
  }
  if (plain && tree && pipe && !cr_tree_literal_pipes(row, *r)) plain = false;
  if (plain) {
    r->kind = 3;
    r->mark = 1;
  } else {
    r->mark = 2;
  }
}

// The source location of a compiler or grep line: a name with "." or "/", ":", digits, ":".
bool source_location(const Cell* row, int start, int end) {
  // Looks at the first word alone. In "src/a.c:12: error" the slash sets named, the colon is
  // followed by 12 and another colon, and the row matches; "12:30:" has no dot or slash and does
  // not.
  int we = word_end(row, start, end);
  bool named = false;
  for (int c = start; c < we; c++) {
    uint32_t cp = row[c].cp;
    if (cp == '.' || cp == '/') named = true;
    if (cp == ':' && named) {
      int d = c + 1;
      while (d < we && is_digit(row[d].cp)) d++;
      if (d > c + 1 && d < we && row[d].cp == ':') return true;
    }
  }
  return false;
}

// Step 11: prose, a heading or another fixed row.
void prose_test(LineRecord* r, const Cell* row, int cols) {
  // Kind is still 2 on entry, so an early return means "fixed". The scan runs over the full width,
  // past end too, so a coloured blank tail also fixes the row.
  for (int c = 0; c < cols; c++) {
    const Cell& x = row[c];
    bool coloured = x.bg != 0 && cr_background(x) != lookState().g_look.background;
    bool odd_cp = !plain_cp(x.cp);
    if (coloured || (x.attr & 0xF8) || x.link || x.wide || odd_cp) {
      r->mark = 2;
      return;
    }
  }
  // Comes after the colour scan, so a blank row with a coloured background stays fixed and does
  // not become kind 0.
  if (r->end == 0) {
    r->kind = 0;
    r->indent = r->text_col = 0;
    return;
  }
  const int tc = r->text_col, end = r->end;
  auto at = [&](int c) { return c < end ? row[c].cp : uint32_t(' '); };
  uint32_t f = at(tc);
  // f can't be zero here, since text_col is on a nonblank cell; strchr would otherwise match its
  // terminator.
  if (f < 128 && std::strchr("!#$%>", int(f))) return;
  if ((f == '*' || f == '+' || f == '-') && tc + 1 < cols && cr_blank(row[tc + 1])) {
    r->mark = 1;
    return;
  }
  if (f == '[' && (at(tc + 1) == ' ' || at(tc + 1) == 'x' || at(tc + 1) == 'X') && at(tc + 2) == ']' &&
      (tc + 3 >= end || cr_blank(row[tc + 3]))) {
    r->mark = 1;
    return;
  }
  // "12. numbered" and "12) numbered" are list items; a number followed by anything else goes on
  // to the tests below.
  if (is_digit(f)) {
    int d = tc;
    while (d < end && is_digit(row[d].cp)) d++;
    if ((at(d) == '.' || at(d) == ')') && (d + 1 >= end || cr_blank(row[d + 1]))) {
      r->mark = 1;
      return;
    }
  }
  // cr_classify tests for paths at the indent, where a bulleted row has its bullet. This catches
  // paths that follow a bullet.
  if (f == '/' || cr_starts(row, tc, end, "~/") || cr_starts(row, tc, end, "./") || cr_starts(row, tc, end, "../") ||
      cr_starts(row, tc, end, "console."))
    return;
  if (row[end - 1].cp == ';') return;
  int fw = word_end(row, tc, end);
  if (any_word(row, tc, fw, kCodeWords, std::size(kCodeWords))) return;
  // Two clean opening words make the symbol tests below more lenient: "Fix the parser_state bug"
  // may hold an underscore, while "call(x) then go" fails on its first word and is then fixed by
  // the bracket.
  const bool sentence = cr_sentence_lead(row, tc, end);
  for (int c = tc; c < end; c++) {
    uint32_t cp = row[c].cp;
    // Two blanks in a row suggest aligned columns, which reflowing as prose would destroy.
    if (c + 1 < end && cr_blank(row[c]) && cr_blank(row[c + 1])) return;
    if (c > tc && (cp == '|' || cp == kBullet)) return;
    if (cp == ':' && at(c + 1) == ':') return;
    if (cp == ':' && at(c + 1) == '/' && at(c + 2) == '/') return;
    if (!sentence) {
      if (cp < 128 && std::strchr("<=>\\_`{}", int(cp))) return;
      if (cp == '(' && c > 0 && !cr_blank(row[c - 1])) return;
    }
    if (c < fw && cp < 128 && std::strchr("#$%@", int(cp))) return;
  }
  int words = 0, lettered = 0, title_words = 0;
  bool title = true;
  for (int c = tc; c < end;) {
    c = first_nonblank(row, c, end);
    if (c >= end) break;
    int e = word_end(row, c, end);
    words++;
    bool letter = false, only = true;
    for (int k = c; k < e; k++) {
      uint32_t cp = row[k].cp;
      if (is_letter(cp)) letter = true;
      else if (cp != '\'' && cp != '-') only = false;
    }
    if (letter) lettered++;
    // Small words neither help nor spoil a title; another word must begin with an ASCII capital
    // and hold nothing but letters, apostrophes and hyphens.
    if (!any_word(row, c, e, kSmallWords, std::size(kSmallWords))) {
      title_words++;
      if (!is_upper(row[c].cp) || !only) title = false;
    }
    c = e;
  }
  // At least three fifths of the words need a letter: with five words, two lettered ones give 10 <
  // 15 and the row stays fixed, three give 15 and pass.
  if (lettered == 0 || lettered * 5 < words * 3) return;
  title = title && title_words > 0;
  bool colon = row[end - 1].cp == ':';
  // A title or a row ending in a colon counts as a heading and stays fixed, unless it has more
  // than 8 words or 60 columns. "Build Results Summary" is fixed; a lower-case sentence is prose
  // at any length.
  if (words > 8 || end - tc > 60 || (!title && !colon)) {
    r->kind = 1;
    r->words = words + r->bullet;
  }
}

bool is_number_word(const Cell* row, int s, int e, bool dash_ok) {
  if (s >= e) return false;
  if (dash_ok && e - s == 1 && row[s].cp == '-') return true;
  for (int c = s; c < e; c++)
    if (!is_digit(row[c].cp)) return false;
  return true;
}

// The plain test of the context pass.
bool row_plain(const Cell* row, int cols) {
  // Unlike shape_set, accepts the tree corner in any column, so that tree rows can take part in
  // the context pass.
  for (int c = 0; c < cols; c++) {
    const Cell& x = row[c];
    if (x.wide || (x.attr & (ATTR_BLINK | ATTR_HIDDEN))) return false;
    if (!plain_cp(x.cp) && x.cp != kTree) return false;
  }
  return true;
}

// A diff line's head: digits, blanks, a sign, on one non-zero background word from the indent.
bool diff_head(const Cell* row, const LineRecord& r) {
  // Relies on the first pass having set shape 1. Numbered code rows share that shape, so the sign
  // and the single background are checked again here.
  if (r.kind != 3 || r.shape != 1 || r.end <= r.indent) return false;
  int c = r.indent;
  while (c < r.end && is_digit(row[c].cp)) c++;
  if (c == r.indent) return false;
  int d = first_nonblank(row, c, r.end);
  if (d == c || d >= r.end || (row[d].cp != '+' && row[d].cp != '-')) return false;
  uint32_t bg = row[r.indent].bg;
  if (bg == 0) return false;
  for (int k = r.indent; k < r.end; k++)
    if (row[k].bg != bg) return false;
  return true;
}

}  // namespace

// Clearing bit 32 leaves zero for just two values, 0 (an empty cell) and 32 (a space). Colour,
// underline and links play no part; shows_ink looks at the last two.
bool cr_blank(const Cell& c) { return (c.cp & ~32u) == 0; }

uint32_t cr_background(const Cell& c) {
  uint32_t fg, bg;
  cell_colors(c, &fg, &bg);
  return bg;
}

int cr_starts(const Cell* row, int column, int end, const char* text) {
  // The loop below has no bound of its own, so this length test is what keeps it from reading past
  // end.
  if (end - column < utf8_len(text)) return 0;
  const char* s = text;
  for (int c = column; *s; c++)
    if (row[c].cp != next_cp(s)) return 0;
  return 1;
}

int cr_word_is(const Cell* row, int start, int end, const char* word) {
  return end - start == utf8_len(word) && cr_starts(row, start, end, word);
}

int cr_url_start(const Cell* row, int column, int end) {
  if (end - column > 7 && cr_starts(row, column, end, "https://")) return 1;
  return cr_starts(row, column, end, "http://") || cr_starts(row, column, end, "file://");
}

// True when the row opens with two words made of letters, apostrophes, commas and colons, with at
// least one letter in each. "Note: this" passes, "a.c is" does not, and a single word fails
// because nothing follows it.
int cr_sentence_lead(const Cell* row, int start, int end) {
  auto word = [&](int s, int* e) {
    int c = s;
    bool letter = false;
    while (c < end && !cr_blank(row[c])) {
      uint32_t cp = row[c].cp;
      if (is_letter(cp)) letter = true;
      else if (cp != '\'' && cp != ',' && cp != ':' && cp != 0x2019) return false;
      c++;
    }
    *e = c;
    return letter;
  };
  int e1 = 0, e2 = 0;
  if (start >= end || cr_blank(row[start]) || !word(start, &e1) || e1 >= end) return 0;
  int s2 = first_nonblank(row, e1, end);
  if (s2 >= end || !word(s2, &e2)) return 0;
  return 1;
}

// Tells whether pipes belong to the text. After "Search " or "Ran " they do; elsewhere each must
// touch another pipe and code punctuation must be present. "if (a || b) { x(); }" gives 1, "grep
// -n foo | wc -l" gives 0. Without a pipe the answer is also 0, so shape_set asks only after
// seeing one.
int cr_tree_literal_pipes(const Cell* row, const LineRecord& rec) {
  const int tc = rec.text_col, end = rec.end;
  if ((end - tc > 6 && cr_starts(row, tc, end, "Search ")) || cr_starts(row, tc, end, "Ran ")) return 1;
  bool pipe = false, punct = false;
  for (int c = tc; c < end; c++) {
    uint32_t cp = row[c].cp;
    if (cp == '|') {
      pipe = true;
      bool beside = (c > tc && row[c - 1].cp == '|') || (c + 1 < end && row[c + 1].cp == '|');
      if (!beside) return 0;
    }
    if (code_punct(cp)) punct = true;
  }
  return pipe && punct ? 1 : 0;
}

// Whatever follows the three marks is ignored, so a fence with a language name toggles the state
// just like a bare one.
int cr_fence_line(const Cell* row, int cols) {
  int indent = first_nonblank(row, 0, cols);
  if (cols - indent < 3) return 0;
  return cr_starts(row, indent, cols, "```") || cr_starts(row, indent, cols, "~~~");
}

void cr_classify(LineRecord* r, const Cell* row, int cols, int pinned, int in_fence, int tree_col) {
  *r = LineRecord{};
  // Fixed is the fallback: the early returns below that set no other kind leave the row as it is
  // on screen. The order of tests matters, as the first match decides the shape.
  r->kind = 2;
  int end = cols;
  while (end > 0 && cr_blank(row[end - 1])) end--;
  int indent = end > 0 ? first_nonblank(row, 0, end) : 0;
  r->end = end;
  r->indent = r->text_col = indent;
  if (indent + 2 < end && row[indent].cp == kBullet && cr_blank(row[indent + 1]) && !cr_blank(row[indent + 2])) {
    r->bullet = 1;
    r->mark = 1;
    r->text_col = indent + 2;
  }
  // Placed after the measurements, so a pinned row still has valid end, indent and bullet fields;
  // its mark replaces the one the bullet set.
  if (pinned) {
    r->mark = 2;
    return;
  }
  if (in_fence || cr_fence_line(row, cols)) return;
  auto at = [&](int c) { return c >= 0 && c < end ? row[c].cp : uint32_t(' '); };
  if (end > 0) {
    int k = indent;
    while (k < end && is_digit(row[k].cp)) k++;
    if (k > indent) {
      int s = first_nonblank(row, k, end);
      if (s > k && s < end && (row[s].cp == '+' || row[s].cp == '-')) {
        int text = first_nonblank(row, s + 1, end);
        bool shared = row[indent].bg != 0;
        for (int c = indent; c < end && shared; c++) shared = row[c].bg == row[indent].bg;
        // The sign needs a blank after it, unless the row has one non-zero background from indent
        // to end. "12 + added line" has its sign at 3 and text_col 5; "12 +added" matches only
        // when shaded.
        if (text < end && (cr_blank(row[s + 1]) || shared)) {
          r->shape = 1;
          r->text_col = text;
          shape_set(r, row, cols, false);
          return;
        }
      }
      // Numbered code without a sign: at least two blanks after the number, then code punctuation.
      // "12  int main() {" has k = 2 and s = 4, so text_col is 4.
      if (s >= k + 2 && s < end) {
        bool punct = false;
        for (int c = s; c < end && !punct; c++) punct = code_punct(row[c].cp);
        if (punct) {
          r->shape = 1;
          r->text_col = s;
          shape_set(r, row, cols, false);
          return;
        }
      }
    }
  }
  if (end > 0 && row[indent].cp == kTree && indent + 1 < cols && cr_blank(row[indent + 1])) {
    r->shape = 3;
    r->text_col = first_nonblank(row, indent + 1, end);
    shape_set(r, row, cols, true);
    return;
  }
  const int tc = r->text_col;
  if (r->bullet) {
    int shape = 0;
    if (cr_starts(row, tc, end, "Ran ") && end - tc > 3) shape = 4;
    else if (end - tc > 7 && cr_starts(row, tc, end, "You ran ")) shape = 4;
    else if (end - tc > 12 && cr_starts(row, tc, end, "Failed (exit ")) shape = 4;
    if (!shape) {
      for (const char* w : kStatusWords) {
        int n = utf8_len(w);
        // The status word must end at a blank or at the row's end, so a longer word that merely
        // begins with it does not match.
        if (cr_starts(row, tc, end, w) && (tc + n >= end || cr_blank(row[tc + n]))) {
          shape = 7;
          break;
        }
      }
    }
    if (!shape && cr_starts(row, tc, end, "Opened ") && cr_url_start(row, tc + 7, end)) shape = 2;
    if (shape) {
      r->shape = shape;
      shape_set(r, row, cols, false);
      return;
    }
  }
  if (end - tc > 9 && cr_starts(row, tc, end, "Saved to: ") && cr_url_start(row, tc + 10, end)) {
    r->shape = 2;
    shape_set(r, row, cols, false);
    return;
  }
  if (end > 0) {
    uint32_t f = row[indent].cp;
    bool path = f == '/' || (f == '~' && at(indent + 1) == '/') || cr_starts(row, indent, end, "./") ||
                cr_starts(row, indent, end, "../") || cr_url_start(row, indent, end) ||
                source_location(row, indent, end);
    if (path) {
      r->shape = 2;
      // Not the start of a word but a fixed step of two past the indent: "/usr/lib" at column 0
      // gets text_col 2.
      r->text_col = indent + 2;
      shape_set(r, row, cols, false);
      return;
    }
    if (f == '+' && at(indent + 1) == ' ') {
      if (cr_starts(row, indent + 2, end, "Show details")) {
        // Must be set before shape_set, which reads the shape to decide whether the caret is
        // allowed.
        r->shape = 5;
        shape_set(r, row, cols, false);
        return;
      }
      int d = indent + 2;
      while (d < end && is_digit(row[d].cp)) d++;
      if (d > indent + 2 && (cr_starts(row, d, end, " line (") || cr_starts(row, d, end, " lines ("))) {
        r->shape = 3;
        r->text_col = indent;
        shape_set(r, row, cols, true);
        return;
      }
    }
  }
  // Reached when no other shape matched: an unbulleted row at or right of the open tree's column
  // continues that tree. A tree_col of -1 means no tree is open.
  if (!r->bullet && end > 0 && tree_col >= 0 && indent >= tree_col) {
    r->shape = 3;
    r->text_col = indent;
    shape_set(r, row, cols, true);
    return;
  }
  prose_test(r, row, cols);
}

// Expects recs as cr_classify left them, and cells as one row-major array, since it steps back a
// row by subtracting cols.
void cr_classify_records(LineRecord* recs, const Cell* cells, int cols, int rows, const uint8_t* pinned) {
  bool fence = false;
  int command_col = -1, numeric = 3;
  int head = -1;  // the row of the last wrapped-diff head
  for (int y = 0; y < rows; y++) {
    const Cell* row = cells + size_t(y) * size_t(cols);
    LineRecord& r = recs[y];
    const bool fence_line = cr_fence_line(row, cols);
    const bool plain = !(pinned && pinned[y]) && !fence && !fence_line && row_plain(row, cols);
    // Toggled before the first continue below, or a skipped row would lose the change. plain was
    // computed from the old state and excludes the fence line itself.
    if (fence_line) fence = !fence;
    // Hyphen join.
    if (y > 0 && plain && r.kind == 1 && !r.bullet && recs[y - 1].kind == 1) {
      LineRecord& u = recs[y - 1];
      const Cell* up = row - cols;
      int ue = u.end;
      // The upper row may stop one column short: at 80 columns, an end of 79 or 80 counts.
      bool reaches = ue >= cols - 1;
      bool hyphen = ue >= 2 && up[ue - 1].cp == '-' && (is_letter(up[ue - 2].cp) || is_digit(up[ue - 2].cp));
      int utc = u.bullet ? u.text_col : u.indent;
      // The lower row starts at the upper row's text column, or at column 0 if the upper row fills
      // the full width, as a terminal's own wrap leaves it.
      bool lines_up = r.indent == utc || (r.indent == 0 && ue == cols);
      if (reaches && hyphen && is_letter(row[r.indent].cp) && lines_up && ue - u.text_col > 1) {
        // Both rows leave kind 1, so a third row can't join onto this pair; a join spans exactly
        // two rows.
        u.kind = 3, u.mark = 1, u.shape = 2;
        r.kind = 3, r.mark = 1, r.shape = 6, r.join = 1, r.text_col = u.text_col;
        continue;
      }
    }
    // Process table.
    int words[8][2];
    int nw = 0;
    if (plain) {
      int c = r.indent;
      if (r.end > 0 && row[c].cp == kTree) c = first_nonblank(row, c + 1, r.end);
      while (c < r.end && nw < 8) {
        int e = word_end(row, c, r.end);
        words[nw][0] = c, words[nw][1] = e, nw++;
        c = first_nonblank(row, e, r.end);
      }
      // The array holds 8 words. Setting 9 rules the row out as a header but still lets it pass as
      // a table row, whose command may have many words.
      if (c < r.end) nw = 9;  // more words than any table row we read
    }
    bool header = false;
    if (plain && (nw == 6 || nw == 7)) {
      int k = 0;
      header = true;
      for (const char* w : kTableHead) {
        if (std::strcmp(w, "TPGID") == 0 && nw == 6) continue;
        if (k >= nw || !cr_word_is(row, words[k][0], words[k][1], w)) {
          header = false;
          break;
        }
        k++;
      }
      header = header && k == nw && words[nw - 1][1] == r.end;
    }
    if (header) {
      if (r.kind != 3) {
        r.text_col = r.indent + 2;
        r.shape = 1;
      }
      r.kind = 3, r.mark = 1;
      // Rows below are matched by this column. In "PID PPID PGID TTY STARTED COMMAND" it is 26,
      // which becomes their text_col.
      command_col = words[nw - 1][0];
      numeric = nw == 7 ? 4 : 3;
      head = -1;
      continue;
    }
    if (command_col >= 0) {
      // The command must start exactly under its heading, with a blank before it, and the leading
      // words must be numbers. A lone dash is accepted in the fourth, the TPGID column.
      bool ok = plain && nw >= numeric && command_col < cols && !cr_blank(row[command_col]) && command_col > 0 &&
                cr_blank(row[command_col - 1]);
      for (int k = 0; ok && k < numeric; k++) ok = is_number_word(row, words[k][0], words[k][1], k == 3);
      if (ok) {
        r.kind = 3, r.mark = 1, r.shape = 1, r.text_col = command_col;
        continue;
      }
      // The first row that doesn't fit closes the table, then goes on to the diff tests as an
      // ordinary row.
      command_col = -1;
    }
    // Wrapped diff lines.
    if (diff_head(row, r)) {
      head = y;
      continue;
    }
    // A wrapped line must follow a row filled to the last column. Continuations leave head in
    // place, so a long line can run over several rows.
    if (head >= 0 && plain && y > 0 && recs[y - 1].end == cols) {
      const Cell* hr = cells + size_t(head) * size_t(cols);
      const LineRecord& h = recs[head];
      bool ok = r.end > r.indent && r.indent == h.text_col;
      // Colours are compared column by column with the head row, and an uncoloured cell ends the
      // match.
      for (int c = r.indent; ok && c < r.end; c++) ok = row[c].bg == hr[std::min(c, cols - 1)].bg && row[c].bg != 0;
      if (ok) {
        r.kind = 3, r.mark = 1, r.shape = 6, r.join = 1, r.text_col = r.indent;
        continue;
      }
    }
    head = -1;
  }
}

void cr_classify_all(LineRecord* recs, const Cell* cells, int cols, int rows, const uint8_t* pinned) {
  bool fence = false;
  int tree = -1;
  for (int y = 0; y < rows; y++) {
    const Cell* row = cells + size_t(y) * size_t(cols);
    LineRecord& r = recs[y];
    cr_classify(&r, row, cols, pinned ? pinned[y] : 0, fence, tree);
    // Toggled after the call, so cr_classify sees the state from before this row; it recognises
    // the fence line by itself.
    if (cr_fence_line(row, cols)) fence = !fence;
    if (r.kind == 3 && r.shape == 3) {
      // The first tree row fixes the column, and deeper items keep it. Other records at least that
      // deep, except shape 5, leave the tree open; blank, prose and fixed rows close it.
      if (tree < 0) tree = r.text_col;
    } else if (!(r.kind == 3 && r.shape != 5 && tree >= 0 && r.indent >= tree)) {
      tree = -1;
    }
  }
  cr_classify_records(recs, cells, cols, rows, pinned);
}

// Needs at least one column. *out receives the first cell's colour even when the row turns out to
// be mixed and the result is 0.
int cp_row_background(const Cell* cells, int cols, int row, uint32_t* out) {
  const Cell* r = cells + size_t(row) * size_t(cols);
  *out = cr_background(r[0]);
  for (int c = 1; c < cols; c++)
    if (cr_background(r[c]) != *out) return 0;
  return 1;
}

namespace {

// Underlined, struck or linked blanks count as ink, because they matter on screen though cr_blank
// calls them blank.
bool shows_ink(const Cell& c) {
  if (c.wide == WIDE_RIGHT || c.link || (c.attr & (ATTR_UNDERLINE | ATTR_STRIKE))) return true;
  return !cr_blank(c) && c.wide != WIDE_FILL;
}

bool prompt_mark(uint32_t cp) { return cp == 0xBB || cp == 0x203A || cp == 0x276F; }

int first_ink(const Cell* row, int cols) {
  for (int c = 0; c < cols; c++)
    if (shows_ink(row[c])) return c;
  return -1;
}

// Also requires both halves of a wide character to be side by side, so a pair cut at either edge
// fails.
bool row_sound(const Cell* row, int cols) {
  for (int c = 0; c < cols; c++) {
    const Cell& x = row[c];
    if (x.attr & (ATTR_BLINK | ATTR_HIDDEN)) return false;
    if (x.wide == WIDE_LEFT && (c + 1 >= cols || row[c + 1].wide != WIDE_RIGHT)) return false;
    if (x.wide == WIDE_RIGHT && (c == 0 || row[c - 1].wide != WIDE_LEFT)) return false;
  }
  return true;
}

}  // namespace

// Call repeatedly with the same position until it returns 0: a hit leaves position on the row
// after the box, a miss sets it to rows.
int cp_next(const Cell* cells, int cols, int rows, int* position, uint32_t default_bg, ComposerBox* out) {
  int y = std::max(*position, 0);
  while (y < rows) {
    uint32_t bg = 0;
    if (!cp_row_background(cells, cols, y, &bg) || bg == default_bg) {
      y++;
      continue;
    }
    int top = y, end = y + 1;
    uint32_t b2 = 0;
    while (end < rows && cp_row_background(cells, cols, end, &b2) && b2 == bg) end++;
    *position = y = end;
    auto first_bg = [&](int row) { return cr_background(cells[size_t(row) * size_t(cols)]); };
    // If a neighbouring row starts in the same colour, the band is part of a larger shape and is
    // skipped. So is a band entered midway through position.
    if ((end < rows && first_bg(end) == bg) || (top > 0 && first_bg(top - 1) == bg)) continue;
    int first = -1, last = -1;
    for (int r = top; r < end; r++) {
      if (first_ink(cells + size_t(r) * size_t(cols), cols) >= 0) {
        if (first < 0) first = r;
        last = r;
      }
    }
    if (first < 0) continue;
    const Cell* fr = cells + size_t(first) * size_t(cols);
    int m = first_ink(fr, cols);
    // The mark sits in columns 0 to 2, with no ink right after it. The test against cols keeps m +
    // 1 and the text column m + 2 inside the row.
    if (m > 2 || m >= cols - 2 || !prompt_mark(fr[m].cp) || shows_ink(fr[m + 1])) continue;
    bool ok = true;
    for (int r = top; r < end && ok; r++) {
      const Cell* row = cells + size_t(r) * size_t(cols);
      int fi = first_ink(row, cols);
      if (r >= first && r <= last) {
        ok = row_sound(row, cols);
        // Later text must line up with the first row's: with the mark at 1, text at column 3
        // passes and text at column 1 rejects the box. Blank rows between are fine.
        if (ok && r > first && fi >= 0) ok = fi >= m + 2 && !prompt_mark(row[fi].cp);
      } else {
        for (int c = 0; c < cols && ok; c++) ok = !(row[c].attr & (ATTR_BLINK | ATTR_HIDDEN));
      }
    }
    if (!ok) continue;
    *out = ComposerBox{top, end, first, last, m + 2, bg};
    return 1;
  }
  *position = rows;
  return 0;
}

int chrome_badge_span(const Cell* cells, int cols, int row, int* start, int* end) {
  const Cell* r = cells + size_t(row) * size_t(cols);
  int e = cols;
  while (e > 0 && cr_blank(r[e - 1])) e--;
  if (e == 0) return 0;
  int s = first_nonblank(r, 0, e);
  for (int c = 0; c < cols; c++)
    if (r[c].wide || (r[c].attr & (ATTR_BLINK | ATTR_HIDDEN))) return 0;
  // Leaves at least four columns free on the left and two on the right: at 80 columns a badge
  // ending at 78 passes, one ending at 80 does not.
  if (s <= 3 || e > cols - 2 || e - s <= 19) return 0;
  int c = s;
  auto blanks = [&]() {
    int from = c;
    while (c < e && cr_blank(r[c])) c++;
    return c > from;
  };
  auto take = [&](const char* t) {
    if (!cr_starts(r, c, e, t)) return false;
    c += utf8_len(t);
    return true;
  };
  // The order is essential, since each step moves c past what it matched. Gaps may be wider than
  // one blank, but nothing may follow "esc".
  if (!take("\u2193") || !blanks() || !take("Back to bottom") || !blanks() || !take("\u00b7") || !blanks() ||
      !take("esc") || c != e)
    return 0;
  *start = s;
  *end = e;
  return 1;
}

int chrome_float_span(const Cell* cells, int cols, int row, int* start, int* end) {
  const Cell* r = cells + size_t(row) * size_t(cols);
  auto lead_blank = [](const Cell& x) { return cr_blank(x) && x.wide == 0 && x.link == 0 && x.attr <= 7; };
  int lead = 0;
  while (lead < cols && lead_blank(r[lead])) lead++;
  if (lead < 6 || lead >= cols) return 0;
  int s = lead, e = cols;
  while (e > s && cr_blank(r[e - 1])) e--;
  int bs = 0, be = 0;
  const bool badge = chrome_badge_span(cells, cols, row, &bs, &be);
  if (!badge) {
    // A label that is no badge must hug the right edge: at 80 columns it starts at 20 or later and
    // ends at 77 or later.
    if (e - s < 4 || e < cols - 3 || s < cols / 4) return 0;
    uint32_t f = r[s].cp;
    if ((f < 128 && std::strchr("#$%@", int(f))) || r[e - 1].cp == ':') return 0;
  }
  const Cell& first = r[0];
  if (first.attr & (ATTR_BLINK | ATTR_HIDDEN)) return 0;
  if (cols < 2) return 0;
  bool letter = false;
  for (int c = 0; c < cols; c++) {
    const Cell& x = r[c];
    if ((x.attr & (ATTR_BLINK | ATTR_HIDDEN))) return 0;
    if (x.wide == WIDE_LEFT && (c + 1 >= cols || r[c + 1].wide != WIDE_RIGHT)) return 0;
    if (x.wide == WIDE_RIGHT && (c == 0 || r[c - 1].wide != WIDE_LEFT)) return 0;
    if (c < s || c >= e) continue;
    uint32_t cp = x.cp;
    // Box-drawing and block glyphs, tabs and code punctuation point to a frame, table or code
    // rather than a label.
    if ((cp >= 0x2500 && cp <= 0x259F) || cp == '\t' || (cp < 128 && cp && std::strchr("|{}[]=;`", int(cp)))) return 0;
    if (!badge && c + 1 < e && cr_blank(x) && cr_blank(r[c + 1])) return 0;
    if (is_upper(cp) || (cp >= 'a' && cp <= 'z') || (cp >= 0xC0 && cp != kBullet)) letter = true;
  }
  if (!letter) return 0;
  // Coloured padding around the label belongs to it.
  const uint32_t bg = first.bg;
  while (s > 0 && cr_blank(r[s - 1]) && r[s - 1].bg != bg) s--;
  while (e < cols && cr_blank(r[e]) && r[e].bg != bg) e++;
  // The padding may have moved s left, so the margin is checked again.
  if (s < 4) return 0;
  // Outside the label the row must keep the first cell's background.
  for (int c = 0; c < cols; c++)
    if ((c < s || c >= e) && r[c].bg != bg) return 0;
  *start = s;
  *end = e;
  return 1;
}

}  // namespace term
