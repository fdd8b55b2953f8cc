// Scrolling the view from the keyboard: a page at a time and from prompt mark to prompt mark.
#include "termapp/scroll.h"

#include <algorithm>
#include <cstdint>

#include "render/winstate.h"
#include "term/term.h"
#include "termapp/mouse.h"
#include "termapp/tab.h"
#include "termapp/window_link.h"

namespace {

using term::pointerState;

// A run of deferred re-cutting must happen before lines are counted; it renumbers the lines,
// so a shown selection no longer names the text it did.
void finish_reflow(Tab* t) {
  if (!t->term.reflow_pending) return;
  reflow_main(&t->term, t->term.cols, t->term.rows, 0);
  t->term.changed = 1;
  pointerState().g_sel_on = 0;
}

}  // namespace

void scroll_view(int lines) {
  Tab* t = pointer_tab();
  if (!t || t->term.alt) return;
  finish_reflow(t);
  t->term.view = std::clamp(t->term.view + lines, 0, t->term.hist_count);
  windowLink().repaint();
}

void jump_mark(int dir) {
  Tab* t = active_tab();
  if (!t) return;
  finish_reflow(t);
  Term& tm = t->term;
  int64_t top = tm.base_line - tm.view;
  if (dir > 0) {
    int64_t to = -1;
    for (int i = 0; i < tm.nmarks && tm.marks[i] >= 0; i++) {
      if (tm.marks[i] > top) {
        to = tm.marks[i];
        break;
      }
    }
    tm.view = to < 0 ? 0 : static_cast<int>(std::clamp<int64_t>(tm.base_line - to, 0, tm.hist_count));
  } else {
    int64_t oldest = tm.base_line - tm.hist_count;
    for (int i = tm.nmarks - 1; i >= 0 && tm.marks[i] >= 0; i--) {
      if (tm.marks[i] < top) {
        if (tm.marks[i] >= oldest)
          tm.view = static_cast<int>(std::clamp<int64_t>(tm.base_line - tm.marks[i], 0, tm.hist_count));
        break;
      }
    }
  }
  windowLink().repaint();
}
