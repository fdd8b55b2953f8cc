// Typing into a mini view and the clicks it passes on: a click into a mini view gives its tab
// the keyboard and, when the tab's program asked for the mouse, reports the click there.
#pragma once

/// A left press (modifier bits 1 Shift, 2 Alt, 4 Control); 1 when a mini view took it.
int mac_cutie_click(int x, int y, int mods);
/// Sends the release a reported press is owed, then forgets the press.
void mac_cutie_release();
/// Takes the keyboard away from the focused mini view.
void mac_cutie_blur();
