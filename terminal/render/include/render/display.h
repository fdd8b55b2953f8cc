// The displayed screen: a per-frame copy of the shown tab's visible rows in which prose,
// command records and right-aligned labels that would run under the side panel are laid out
// again beside it. Every displayed cell names the cell of the tab it shows, so selection,
// the mouse and the chrome drawn over text read the tab's own cells back through it. The
// tab's screen and history are never changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "term/term.h"

namespace term {

struct DisplayScreen {
  std::vector<Cell> cells;     ///< cols x rows, row-major
  std::vector<uint32_t> src;   ///< per cell: the index of the snapshot cell it shows
  std::vector<int32_t> marks;  ///< per row: -1, or the blank column just before moved text
  int cols = 0, rows = 0;
  int layouts = 0;  ///< paragraphs, records, labels and boxes laid out; 0: equals the snapshot
  int cursor = -1;  ///< the displayed index of the cursor after the input-box pass
};

/// The display screen of agent output.
struct DisplayState {
  /// The display of this frame (none: the renderer draws the tab's own rows), the Term it was
  /// built from and that Term's view offset and history count then.
  std::unique_ptr<DisplayScreen> g_display{};
  int g_display_view = 0, g_display_hcount = 0;
  /// Layouts dropped because they would have lost, doubled or changed a cell of ink (a fault
  /// of the layout; a debug build stops on it).
  int g_display_rejects = 0;
  const Term* g_display_term = nullptr;
};
inline DisplayState& displayState() {
  static DisplayState s;
  return s;
}

/// 1 when g_display was built from `t` as it stands now.
bool display_valid_for(const Term* t);
/// The tab cell a displayed cell shows (the cell itself without a valid display).
void display_source_cell(const Term* t, int* col, int* row);

/// Builds the frame's display for `t` with the panel over terminal columns from `panel_col`
/// (28 wide) and rows [top, top + height); frees the previous one first.
void chrome_prepare_display_internal(const Term* t, int panel_col, int top, int height, int motion);
/// The visible rows of `t` (history included, as scrolled) as cols x rows cells.
std::vector<Cell> display_snapshot(const Term* t);
/// The same into a buffer kept from frame to frame.
void display_snapshot_into(const Term* t, std::vector<Cell>* into);
/// The rows that must stay as they stand (words cut by a soft wrap, the cursor's row, the
/// input box).
std::vector<uint8_t> display_pinned(const Term* t, const std::vector<Cell>& snapshot);
/// The cursor's index in the snapshot of `t`, -1 when it is hidden or the view scrolled back.
int display_cursor_index(const Term* t);
/// The display of `t` around the side panel: the layout passes and then the input box, the
/// cursor placed. 1 on success.
int chrome_display_build(DisplayScreen* d, const Cell* snapshot, const Term* t, const uint8_t* pinned, int side,
                         int panel_col, int top, int height);
/// The three layout passes over a snapshot: 1 on success (also when nothing needed a layout),
/// 0 with the display cleared on a bad size.
int chrome_reflow_build_checked(DisplayScreen* d, const Cell* snapshot, int cols, int rows, const uint8_t* pinned,
                                int side, int panel_col, int top, int width, int height);
/// The input-box pass; `cursor` is the snapshot's cursor index or -1, `out_cursor` receives
/// the displayed one.
int chrome_panel_reflow_apply_checked(DisplayScreen* d, const Cell* snapshot, int cols, int rows, int cursor, int side,
                                      int panel_col, int top, int width, int height, uint32_t default_bg,
                                      int* out_cursor, const uint8_t* pinned);
/// 1 when a row of [first, end) inside the panel's rows holds a non-blank cell in the panel's
/// columns widened by 2 on the text side.
int cr_needs_layout(const Cell* snapshot, int cols, int first, int end, int side, int panel_col, int top, int width,
                    int height);
/// 1 when the cell shows something floating chrome must not cover.
bool cell_covers_chrome(const Cell& c);
/// The columns [start, end) of displayed row `row` that show ink (and the cursor), clipped to
/// [first_col, first_col + 28); 0 when none or the row lies outside [top, end_row).
int chrome_intrusion_span_at(int row, int first_col, int top, int end_row, int* start, int* end);
/// Checks a layout against the copy it was made from: every new ink cell maps to an identical
/// old cell, none twice, every old ink cell is shown, and the cursor kept. Empty: sound;
/// otherwise what broke.
const char* display_check(const Cell* from, int cols, int rows, const DisplayScreen& to, int from_cursor,
                          int to_cursor);

/// Makes `to` a copy of `from`, keeping `to`'s storage.
void display_copy(DisplayScreen* to, const DisplayScreen& from);

/// The last layout a build made and everything it was made from: a frame whose text, colours
/// and places are those of the frame before takes that layout again instead of building and
/// checking it anew. The inputs are compared byte for byte, so a hit gives exactly the display
/// the build would give.
class LayoutMemo {
 public:
  /// Starts reading this frame's inputs.
  void begin() { at_ = 0, same_ = true; }
  /// One more input, in the same order every frame.
  void add(const void* p, size_t n);
  template <class T>
  void add(const std::vector<T>& v) {
    add_value(v.size());
    add(v.data(), v.size() * sizeof(T));
  }
  template <class T>
  void add_value(const T& v) {
    add(&v, sizeof v);
  }
  /// The colours that decide which cells show ink.
  void add_colors();
  /// True when the inputs read since begin() are those of the remembered layout.
  bool hit();
  /// Remembers what the build gave for the inputs read since begin().
  void store(int outcome, const DisplayScreen* d);
  int outcome() const { return outcome_; }
  const DisplayScreen& display() const { return display_; }

 private:
  std::vector<uint8_t> key_;
  size_t at_ = 0;
  bool same_ = true, valid_ = false;
  int outcome_ = 0;
  DisplayScreen display_;
};

}  // namespace term
