// The bytes a tab sends its program: keys, pastes, reports and replies are queued on the UI
// thread and written in order by the tab's writer thread.
#pragma once

#include <cstddef>
#include <stop_token>

struct Tab;

/// Queues bytes for the program; never blocks.
void tab_write(Tab* t, const char* data, size_t len);
/// The writer: the queue's bytes to the program in order; a full program input waits here.
void write_loop(Tab* t, std::stop_token st);
