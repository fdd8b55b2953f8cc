// The window's own caption buttons (minimise, maximise or restore, close) and the update mark.
#pragma once

namespace term {

/// Draws the update mark (while g_vu_mark_on) and the three buttons at the right end of the
/// top row of a window `width` pixels wide; nothing in an embedded window.
void render_caption_buttons(int width);

}  // namespace term
