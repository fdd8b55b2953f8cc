// The window's own caption buttons (minimise, maximise or restore, close) and the update mark.
#pragma once

namespace term {

/// Draws the update mark (while g_vu_mark_on) and the three buttons at the right end of the
/// top row of a window `width` pixels wide; nothing in an embedded window.
void render_caption_buttons(int width);

/// The caption button under a client pixel: 8 minimise, 9 maximise or restore, 20 close, 0
/// none (always 0 in an embedded window).
int caption_hit(int x, int y);
/// 1 when a client pixel lies in the top text row outside the side panel (the area that
/// drags the window); 0 elsewhere and in an embedded window.
int in_top_line(int x, int y);

}  // namespace term
