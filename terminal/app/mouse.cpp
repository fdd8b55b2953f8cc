// Placeholder mouse handlers until the mouse lands.
#include "termapp/mouse.h"

#include "termapp/tab.h"

void mouse_down(int, int, int, int, int) {}
void mouse_up(int, int, int, int) {}
void mouse_move(int, int, int, int) {}
void mouse_wheel(int, int, int, int) {}
void mouse_capture_lost() {}
void mouse_left_window() {}
Tab* pointer_tab() { return g_ntabs > 0 && g_active >= 0 ? g_tabs[g_active] : nullptr; }
int term_ox() { return 0; }
int term_oy() { return 0; }
void mouse_cell(int, int, int* col, int* row) { *col = *row = 0; }
int mouse_report(int, int, int, int, int, int) { return 0; }
void select_word(int, int) {}
void sel_copy() {}
void scrollbar_set(int) {}
void scroll_view(int) {}
void jump_mark(int) {}
void jump_to_attention() {}
Pointer win_pointer_cursor_at(int, int, int) { return Pointer::IBeam; }
int link_at(int, int, char*) { return 0; }
int url_in_word(const char*, int, char*, size_t) { return 0; }
int link_action(const char*) { return 0; }
void open_url(const char*) {}
