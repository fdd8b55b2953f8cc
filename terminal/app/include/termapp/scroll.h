// Scrolling the view from the keyboard: by pages and from prompt mark to prompt mark. The
// wheel and the scroll-bar drags of the mouse scroll through the same call.
#pragma once

/// Scrolls the chosen tab's view (positive: back into history).
void scroll_view(int lines);
/// -1 the previous prompt mark, +1 the next one.
void jump_mark(int dir);
