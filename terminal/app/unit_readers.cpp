// The battery's reader checks: the JSON reader of the browser's DevTools replies, the address
// bar's reading of typed addresses and the music feed's reader. This build carries none of the
// three readers, so the group writes no line; each reader's line comes with the reader.
#include "termapp/unit.h"

int unit_win_menu(FILE*) { return 0; }
