#include "termapp/window_link.h"

namespace {

WindowLink s_none;
// Constant-initialized, so it holds a link before any static constructor runs.
WindowLink* s_link = nullptr;

}  // namespace

WindowLink& windowLink() { return s_link ? *s_link : s_none; }

void set_window_link(WindowLink* link) { s_link = link; }
