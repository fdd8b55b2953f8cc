// Placeholder window services until the window procedure lands.
#include "termapp/window.h"

void invalidate() {}
void win_beep() {}
int win_ask(const char*) { return 0; }
void set_clipboard_utf8(const char*, size_t) {}
void paste() {}
