// The terminal's side of the update library: the settings it fills at start, the start-up
// that may end this process before any window (a build that died at start twice is put back;
// a staged build is installed and handed the start), the healthy report after the first
// frame, the once-a-second tick with its silent swap, and the update mark in the caption.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "update/vu.h"

/// What the terminal keeps of its updates; `vexmoor_main` holds it and the window reaches it
/// through `window_run`.
struct TermUpdate {
  vu_config cfg;
  bool adopted = false;           ///< this process took its tabs over from another
  bool reported = false;          ///< the healthy report went out
  bool lock_missed = false;       ///< the start found the update lock held elsewhere for its whole wait
  bool mark_on = false;           ///< the update mark is shown
  std::string mark_version;       ///< the version the mark offers
  std::string swap_failed;        ///< a build already installed whose live swap failed: no silent retry
  uint32_t last_input = 0;        ///< tick (ms) of the person's last input
  std::vector<std::string> args;  ///< this start's arguments, for the restarts
};

/// The update start-up: fills the settings and, unless `adopting`, runs the trial start and
/// the install at start. -1 to go on starting, else the exit code of this process.
int update_startup(TermUpdate& u, const std::vector<std::string>& args, bool embed, bool adopting);
/// The settings row's mode hooks, bound to `u`.
void update_settings_bind(TermUpdate* u);

/// After the first frame was painted.
void update_first_frame(TermUpdate& u);
/// The person typed or used the mouse.
void update_input(TermUpdate& u);
/// The 1 s timer.
void update_tick(TermUpdate& u);
/// 1 install half, 2 dismiss half, 0 elsewhere (client coordinates).
int update_mark_hit(const TermUpdate& u, int x, int y);
/// The mark's install half.
void update_mark_click(TermUpdate& u);
/// The mark's dismiss half.
void update_mark_dismiss(TermUpdate& u);
/// Writes the status record for tests; 1 when written.
int update_status(const TermUpdate& u, const std::string& path);

/// The version behind this build's marker, and its update key.
std::string build_version();
std::string build_update_key();

/// `vexmoor upgrade --self`: the exit code.
int upgrade_self();
