// The terminal window's services to the rest of the program: repaint, beeps, the question box,
// the clipboard and paste. The window procedure itself lives behind `window_run`.
#pragma once

#include <cstddef>

/// Asks for a repaint of the whole window (nothing without a window).
void invalidate();
/// The warning beep (a refused link, no free view slot).
void win_beep();
/// Asks OK/Cancel in a box titled "Vexmoor" with a question icon; 1 for OK, 0 otherwise
/// (also without a display).
int win_ask(const char* text);
/// Puts UTF-8 text on the clipboard (OSC 52 writes and copies).
void set_clipboard_utf8(const char* text, size_t len);
/// Pastes the clipboard into the input tab: a file list, else text, else a picture.
void paste();
