// Live hand-over: a window passes its running shell tabs, with their terminals, histories and
// programs, to a new process of (usually) a newer build, which takes the window's place; the
// old process then ends. The new process inherits each tab's descriptors (the pty master, the
// pty host's status pipe, the host's pidfd) and reads a text record of the tabs on its
// standard input; it answers "ok" on its standard output after its first frame.
#pragma once

#include <string>

#include "termapp/session.h"

struct Tab;

/// The old window's side: 1 when the new process took over and its window answers; else 0
/// and the reason.
int reload_into(const std::string& program, std::string& reason);
/// Whether a tab's pseudo terminal can be passed on: a pty master and a live host.
bool hpcon_parts(const Tab* t);

/// At start-up: with `VEXMOOR_TERM_ADOPT` set, takes the record from standard input (the
/// variable is removed). True when this process is adopting a window.
bool adopt_begin();
/// Whether a hand-over is under way in this process.
bool adopting();
/// The record's window placement (not valid without one).
Placement adopt_placement();
/// The new process's side: rebuilds the tabs of the record; how many.
int adopt_tabs();
/// After the first frame: answers the old window and lets go of the standard handles.
void adopt_done();
/// The old window's process id (whose end frees the session lock); 0 when not adopting.
int adopt_parent();
