// The reading side of the display reflow: what kind of text each visible row holds, so that
// only text that may safely flow is laid out again beside the side panel, and the few
// multi-row shapes agent programs print (command records with trees, status records,
// footers, process tables, numbered diffs, the input box, right-aligned labels and the
// back-to-bottom badge). Pure functions of rows of cells and a few flags.
#pragma once

#include <cstdint>

struct Cell;

namespace term {

/// The class of one visible row.
struct LineRecord {
  int32_t kind = 0;    ///< 0 blank, 1 prose, 2 fixed, 3 record (hanging indent)
  int32_t mark = 0;    ///< fixed: 0 plain, 1 list item, 2 styled or pinned, 3 only a float; records 1
  int32_t indent = 0;  ///< first non-blank column
  int32_t text_col = 0;
  int32_t end = 0;     ///< last non-blank column + 1
  int32_t words = 0;   ///< prose: words (+1 when bulleted)
  int32_t bullet = 0;  ///< begins "•", a blank and a non-blank
  int32_t shape = 0;   ///< 0 plain, 1 code/table, 2 path/link, 3 tree, 4 command, 5 footer, 6 continuation, 7 status
  int32_t join = 0;    ///< a continuation with no blank row before it
};

/// The agent's input box: a shaded run of rows whose first text row begins with a prompt mark.
struct ComposerBox {
  int top = 0, end = 0;  ///< rows [top, end)
  int first_text = 0, last_text = 0;
  int text_col = 0;
  uint32_t background = 0;
};

/// A blank cell: code point 0 or 32.
bool cr_blank(const Cell& c);
/// The cell's effective background (look colours, palette, reverse).
uint32_t cr_background(const Cell& c);

/// Classifies one row of `cols` cells. `tree_col` is the text column of an open tree item
/// above, or -1.
void cr_classify(LineRecord* rec, const Cell* row, int cols, int pinned, int in_fence, int tree_col);
/// The pass over all rows that sees shapes spanning rows (hyphen joins, process tables,
/// wrapped diff lines); rewrites the records in place.
void cr_classify_records(LineRecord* recs, const Cell* cells, int cols, int rows, const uint8_t* pinned);
/// Classifies every row of a screen as the layout reads it: the fence flag toggled after
/// each fence line, the open tree's column carried over its items, then the context pass.
void cr_classify_all(LineRecord* recs, const Cell* cells, int cols, int rows, const uint8_t* pinned);
/// 1 when the cells from `column` spell `text` (UTF-8) and at least its length fits before `end`.
int cr_starts(const Cell* row, int column, int end, const char* text);
/// 1 when the span [start, end) spells exactly `word`.
int cr_word_is(const Cell* row, int start, int end, const char* word);
/// 1 when the cells begin an address ("https://", "http://", "file://").
int cr_url_start(const Cell* row, int column, int end);
/// 1 when the span begins with two words of letters (and ' , : U+2019) separated by blanks.
int cr_sentence_lead(const Cell* row, int start, int end);
/// 1 when a tree item's pipes are literal text (a search or command, or "||" beside code).
int cr_tree_literal_pipes(const Cell* row, const LineRecord& rec);
/// The effective background of the row's first cell; 1 when every cell shares it.
int cp_row_background(const Cell* cells, int cols, int row, uint32_t* out);
/// The next input box at or below row *position; advances *position past the rows looked at.
int cp_next(const Cell* cells, int cols, int rows, int* position, uint32_t default_bg, ComposerBox* out);
/// 1 with the columns of a back-to-bottom badge on the row.
int chrome_badge_span(const Cell* cells, int cols, int row, int* start, int* end);
/// 1 with the columns of the row's right-aligned label.
int chrome_float_span(const Cell* cells, int cols, int row, int* start, int* end);
/// 1 when a row is a fence line (three backticks or tildes at its indent).
int cr_fence_line(const Cell* row, int cols);

}  // namespace term
