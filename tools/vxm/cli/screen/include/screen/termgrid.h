// termGrid: a headless terminal screen fed with a program's output. It keeps what an
// xterm-compatible terminal would show (main screen with history, alternate screen, cursor,
// pen, scroll region, modes, title) and gives it back as plain text, as a byte stream that
// recreates it in a fresh terminal, and as frames and frame differences for remote viewers.
//
// A termGrid has no lock: its owner serialises every call. What text, snapshot and frame
// return belongs to the caller and stays valid after later writes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vxm {

/// Attribute bits of a cell and of the pen.
inline constexpr uint8_t atBold = 0x01, atFaint = 0x02, atItalic = 0x04, atUnderline = 0x08, atInverse = 0x10;
/// Cell flags: left half of a wide character, its right half (continuation), and the wrap pad
/// (the last cell of a row left empty because a wide character went on to the next row).
inline constexpr uint8_t flWide = 0x01, flCont = 0x02, flPad = 0x04;

/// One cell. Colours: -1 default, 0..15 standard and bright, 16..255 palette, 256 and above a
/// direct colour whose low 24 bits are red, green and blue.
struct gCell {
  int32_t ch = 0x20;  ///< code point; 0x20 when blank; 0 in the right half of a wide character
  int32_t fg = -1;
  int32_t bg = -1;
  uint8_t at = 0;
  uint8_t fl = 0;
  /// The combining marks drawn over the character: 0 for none, else 1 + their place in the
  /// row's `marks`. Only a cell's own row refers to that list, so the index stays valid while
  /// cells move within the row and while the row moves as a whole.
  uint16_t mk = 0;
  friend bool operator==(const gCell&, const gCell&) = default;
};
static_assert(sizeof(gCell) == 16, "a cell stays four words");

/// One screen row. `c` never holds fewer than the grid's `cols` cells; a row keeps its extra
/// cells after the width shrank.
struct gRow {
  std::vector<gCell> c;
  int wrapped = 0;  ///< 0 when the row ends a line, else the width at which it ran on
  int rlen = 0;     ///< written length: leading cells written or erased in a colour
  /// The combining marks of the row's cells, each entry UTF-8, referred to by `gCell::mk`.
  /// Entries whose cell was written over stay until the list is compacted.
  std::vector<std::string> marks;
};

/// The combining marks over cell `c` of `row`, UTF-8; empty for none.
inline std::string_view marksOf(const gRow& row, const gCell& c) {
  return c.mk != 0 && c.mk <= row.marks.size() ? std::string_view(row.marks[c.mk - 1]) : std::string_view();
}

/// One encoded line: the unit of the history and of frames. The bytes never change once made,
/// so frames share them with the history.
struct gLine {
  std::shared_ptr<const std::string> b;  ///< the row as `encodeRow` writes it; never null
  bool wrapped = false;
  bool pad = false;
  bool empty = false;
  /// The first cell has a background colour: a terminal that reaches this line by wrapping
  /// would scroll in a row of that colour.
  bool coloured = false;
  /// Written for a terminal narrower than the line: it ends in the middle of a row and the
  /// next line goes on there, with no wrap to carry out.
  bool midRow = false;
  const std::string& bytes() const { return *b; }
};

/// The rows of one screen, top to bottom. Scrolling moves the rows' places, never their
/// cells: `ix` holds where each screen row is stored.
class gScreen {
 public:
  gRow& operator[](size_t y) { return rows_[ix_[y]]; }
  const gRow& operator[](size_t y) const { return rows_[ix_[y]]; }
  size_t size() const { return ix_.size(); }

  template <class S, class R>
  class iter {
   public:
    iter(S* s, size_t i) : s_(s), i_(i) {}
    R& operator*() const { return (*s_)[i_]; }
    iter& operator++() {
      i_++;
      return *this;
    }
    bool operator==(const iter& o) const { return i_ == o.i_; }

   private:
    S* s_;
    size_t i_;
  };
  iter<gScreen, gRow> begin() { return {this, 0}; }
  iter<gScreen, gRow> end() { return {this, size()}; }
  iter<const gScreen, const gRow> begin() const { return {this, 0}; }
  iter<const gScreen, const gRow> end() const { return {this, size()}; }

  /// n rows, each a copy of `proto`.
  void assign(size_t n, const gRow& proto);
  /// Of the rows from top to bot, the first n go to the bottom and the rest move up.
  void rotateUp(int top, int bot, int n);
  /// Of the rows from top to bot, the last n go to the top and the rest move down.
  void rotateDown(int top, int bot, int n);
  /// The rows in screen order, moved out (the screen is left empty), and back in.
  std::vector<gRow> take();
  void give(std::vector<gRow> rows);

 private:
  std::vector<gRow> rows_;
  std::vector<uint32_t> ix_;
};

/// The lines that scrolled off the main screen, oldest first. They are kept as cells in a
/// ring whose slots are reused, and a line is encoded only when a snapshot, a frame or a
/// reader first asks for it; its bytes are kept from then on.
class gHistory {
 public:
  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  /// Line i, 0 the oldest, as `lineOf` makes it.
  const gLine& operator[](size_t i) const;
  const gLine& back() const { return (*this)[len_ - 1]; }
  /// The cells of line i.
  const gRow& row(size_t i) const { return slot(i).row; }

  class iterator {
   public:
    iterator(const gHistory* h, size_t i) : h_(h), i_(i) {}
    const gLine& operator*() const { return (*h_)[i_]; }
    iterator& operator++() {
      i_++;
      return *this;
    }
    bool operator==(const iterator& o) const { return i_ == o.i_; }

   private:
    const gHistory* h_;
    size_t i_;
  };
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, len_}; }

  /// Empties the history; the slots stay for reuse.
  void clear() { len_ = 0; }
  /// The limit of `termGrid::maxHist`; the ring never holds more than the length at which
  /// a trim happens, less one.
  void setLimit(int maxHist);
  /// Appends a line, taking the row's cells (as many as `width`) and handing back the cells
  /// of a slot that left, for the caller to make blank; trims as `termGrid::pushHist` says.
  void push(gRow& row, int width);
  /// Appends a copy of the row without trimming; the caller keeps the length in bounds.
  void pushCopy(const gRow& row, int width);
  /// Forgets the k oldest lines.
  void dropOldest(size_t k);

 private:
  struct slotT {
    gRow row;
    mutable gLine enc;  // empty until asked for
  };
  slotT& slot(size_t i) { return ring_[(start_ + i) % cap_]; }
  const slotT& slot(size_t i) const { return ring_[(start_ + i) % cap_]; }
  slotT& next();

  std::vector<slotT> ring_;
  size_t start_ = 0, len_ = 0, cap_ = 1, max_ = 0;
};

/// A cursor saved by ESC 7 (each screen has its own). A slot never written holds the home
/// position with the default pen, which is what restoring it gives.
struct gSaved {
  int cx = 0, cy = 0;
  int32_t fg = -1, bg = -1;
  uint8_t at = 0;
  bool origin = false;      ///< origin mode was on
  bool g0Graphics = false;  ///< G0 held the line-drawing set
  friend bool operator==(const gSaved&, const gSaved&) = default;
};

/// One screen as a frame, in memory only (see frameSince and frameDiff).
struct gFrame {
  int cols = 0, rows = 0;
  bool alt = false;
  std::vector<std::string> lines;  ///< one per row of the screen shown, encoded as unwrapped
  std::string tail;                ///< the grid's state suffix
  int64_t pushed = 0;
  std::vector<gLine> hist;  ///< history lines added since the earlier frame, oldest first
  std::vector<gLine> main;  ///< `lineOf` of every main-screen row, filled together with hist
  int64_t skipped = 0;      ///< lines added since the earlier frame that are not in hist
};

/// How every replay stream starts: rendition reset, whole-screen region, auto-wrap on, cursor
/// home, screen cleared.
inline constexpr std::string_view gReplayStart = "\x1b[0m\x1b[r\x1b[?7h\x1b[H\x1b[2J";

/// The headless screen. Fields are public for reading (the desk host and viewers read `cols`,
/// `rows`, `alt`, `cy`, `ver` and the cells of the screen shown directly); only the grid's own
/// operations change them.
class termGrid {
 public:
  /// Sizes of 0 or less become 80 × 24; sizes are kept below 10000 each way. A history limit
  /// of 0 or less keeps no history.
  termGrid(int cols, int rows, int maxHist);

  /// Feeds program output; any chunk boundary is fine (state waits in the grid). Never fails.
  void write(std::string_view p);
  /// Changes the size; ignored for sizes of 0 or less and for the current size. Nothing is
  /// reflowed.
  void resize(int cols, int rows);
  /// The screen shown as plain text, wrapped rows joined, no trailing line feeds.
  std::string text() const;

  /// A stream that recreates the whole state in a fresh terminal of the same size, with the
  /// newest n history lines (all when n < 0).
  std::string snapshot(int n) const;
  /// As snapshot, with as many of the newest history lines as fit into `budget` bytes beside
  /// the rest of the stream (all of them when budget <= 0). The result may exceed the budget.
  std::string snapshotBudget(int budget) const;
  /// Appends the state suffix: region, cursor, pen, modes and title.
  void tail(std::string& buf) const;

  /// The screen shown as a frame without history.
  gFrame frame() const;
  /// A frame with the history lines added since `prev` (at most 400; the rest are counted in
  /// `skipped`) when they can be related to it: same size, main screen on both.
  gFrame frameSince(const gFrame* prev) const;

  /// The screen shown.
  const gScreen& screen() const { return alt ? altB : main; }

  // Size and history.
  int cols = 80, rows = 24;
  int maxHist = 0;
  gHistory hist;
  int64_t pushed = 0;
  gScreen main, altB;
  bool alt = false;
  // Cursor and pen.
  int cx = 0, cy = 0;
  bool pend = false;
  int32_t fg = -1, bg = -1;
  uint8_t at = 0;
  int top = 0, bot = 23;
  // Modes.
  bool awm = true, cursorOn = true, paste = false, appCursor = false;
  int mouse = 0;
  bool sgr = false, urxvt = false, altScroll = true, focus = false, sync = false;
  // Insert mode (CSI 4 h / l), honoured for programs that see TERM=xterm-256color; it is not
  // carried in snapshots or frames.
  bool insert = false;
  // Origin mode (CSI ? 6 h): cursor rows count from the top of the scroll region and stay
  // inside it.
  bool origin = false;
  // G0 holds the DEC line-drawing set (ESC ( 0): the letters from _ to ~ draw box pieces.
  bool g0Graphics = false;
  /// The saved cursors: [0] of the main screen, [1] of the alternate screen.
  gSaved saved[2];
  /// Tab stops, one per column: 1 where a stop is set (every eighth column at the start).
  std::vector<uint8_t> tabs;
  std::string title;
  // Parser state.
  int st = 0;
  char desig = 0;  ///< the character after ESC that began a character-set designation
  std::string params, inter, osc, carry;
  bool over = false;    ///< the control sequence being read exceeded its bounds
  int32_t lastCh = -1;  ///< the last printed code point, for REP; -1 before any
  uint64_t ver = 0;

  // Operations of the interpreter and encoder.
  void put(int32_t r);
  void scrollUp(int n, bool toHist = true);
  void scrollDown(int n);
  /// Appends the row to the history, taking its cells: the caller makes the row blank next.
  void pushHist(gRow& row);
  void reset();

 private:
  gScreen& shown() { return alt ? altB : main; }
  gRow blankRow(int32_t bgc) const;
  void pushHistRepeat(const gRow& row, int64_t k);
  void lineDown();
  void repeat(int n);
  void resizeScreen(gScreen& screen, bool isMain, int ncols, int nrows, int oldCy, int& droppedTop);

  // The interpreter (grid_parse.cpp, grid_act.cpp).
  void feed(int32_t r);
  size_t csiWhole(const unsigned char* b, size_t n);
  size_t putAscii(const unsigned char* b, size_t n);
  void ctl(int32_t r);
  void esc(int32_t r);
  /// A control sequence without intermediate bytes: its parameter bytes and final byte.
  void csi(std::string_view ps, int32_t final);
  void mode(int number, bool set);
  void sgrSet(const std::vector<int>& p);
  void oscDone();
  void saveCursor();
  void restoreCursor();
  void combine(int32_t r);
  void tabForward(int n);
  void tabBack(int n);
  void cursorRow(int n);
  void eraseRowWhole(gRow& row);
  void clipRow(gRow& row) const;
  void insertCells(gRow& row, int n);
  std::vector<int> ps_;  // parsed parameters, kept to reuse its storage
};

/// `newTermGrid(cols, rows, maxHist)`: a new grid in the reset state.
inline termGrid newTermGrid(int cols, int rows, int maxHist) { return termGrid(cols, rows, maxHist); }

/// True for the code points that take two cells.
bool gIsWide(int32_t r);
/// The erase primitive: cells [from, to) become blanks in background `bg`; `from` below 0 is
/// raised to 0, `to` is the caller's to limit. An erase in a colour counts as written content.
void eraseCells(gRow& row, int from, int to, int32_t bg);
/// Parses the parameter bytes of a control sequence: missing values are -1, values stop at
/// 1048576, sub-parameters after ":" are dropped.
void csiParams(std::string_view s, std::vector<int>& out);

/// Appends one SGR sequence stating the whole rendition (it starts from 0).
void sgrBytes(std::string& buf, int32_t fg, int32_t bg, uint8_t at);
/// Appends the parameters of one colour (nothing for the default).
void colorBytes(std::string& buf, int32_t c, int base, int bright, int ext);
/// Appends a cursor position; arguments are 0-based.
void cup(std::string& buf, int row, int col);
/// Appends the row's text with its rendition; it leaves the rendition reset. With
/// `asUnwrapped` the row is encoded as if its `wrapped` were 0 (as frames draw it). Only the
/// first `width` cells are taken (all of them when width < 0): cells kept past a narrowed
/// screen's edge are not on the screen.
void encodeRow(std::string& buf, const gRow& row, bool asUnwrapped = false, int width = -1);
/// The row's first `width` cells (all when width < 0) as a history line.
gLine lineOf(const gRow& row, int width = -1);
/// Appends a list of lines so that a terminal shows them as consecutive lines, wrapped lines
/// and wrap pads included.
void writeLines(std::string& buf, const std::vector<const gLine*>& lines);

/// The bytes that turn a terminal showing `prev` (none: anything) into one showing `next`.
std::string frameDiff(const gFrame* prev, const gFrame& next);

}  // namespace vxm
