// The side panel's automatic placement: while nobody uses the mouse or keyboard and the
// output stands still, the panel moves by itself (fading out, moving, fading in) to the side
// and dock row where it hides the least agent output, chosen by scoring candidate places on
// the shown screen.
#pragma once

#include <cstdint>
#include <vector>

struct Term;
struct Cell;

namespace term {

struct ChromeMotion {
  int started = 0;
  int state = 0;  ///< 0 still, 1 fading out, 2 fading in
  int searched = 0;
  int side = 0, dock = 0;
  int target_side = 0, target_dock = 0;
  float alpha = 1;
  uint32_t change_time = 0, state_time = 0, search_time = 0, hold = 0;
  int searches = 0, moves = 0;
  uint64_t content_hash = 0, layout_hash = 0;
};
/// The panel's motion.
struct MotionState {
  ChromeMotion g_chrome_motion{};
};
inline MotionState& motionState() {
  static MotionState s;
  return s;
}

struct MotionScore {
  int side = 0, dock = 0;
  int covered_rows = 0, covered_cells = 0;
  int moved_rows = 0, moved_cells = 0;
  int crowding = 0, distance = 0, side_change = 0;
};

/// Scores a placement of the panel (dock row `dock`) over terminal rows [top, top + height) on
/// `side` (1 right, 2 left); `cursor` is the cursor's cell index or -1. With a source map every
/// row is scanned and cells the layout moved are counted; without one only the panel's rows.
void chrome_motion_score(MotionScore* out, const Cell* cells, const uint32_t* map, int cols, int rows, int side,
                         int top, int height, int current_side, int current_dock, int cursor, int dock);

/// One prepared frame with motion on, given the frame's snapshot and pinned rows: may start,
/// step or finish a move. 1 when the panel's place changed (lay the panel out again).
int chrome_motion_frame(const Term* t, const std::vector<Cell>& snapshot, const std::vector<uint8_t>& pinned);
/// Back to rest without a move (counters kept).
void chrome_motion_reset();
/// The placement search on its own: 1 when it decided on a move (target in g_chrome_motion).
int chrome_motion_search(const Term* t, const std::vector<Cell>& snapshot, const std::vector<uint8_t>& pinned);

}  // namespace term
