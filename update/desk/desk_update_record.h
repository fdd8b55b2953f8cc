// The record the desktop app's updates keep for the life of the process, shared by the
// module's files (docs/updates.md says why it is one record reached through `du()`).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "deskupdate/desk_update.h"
#include "update/vu.h"

constexpr const char* kPhaseName[] = {"idle", "checking", "swapping", "uptodate", "ready", "updated", "error"};

// The Update-now record of this process (UI thread).
struct UpdateNow {
  int phase = 0;
  bool now = false, alerts = false, alerted = false;
  std::string from, to, line, req;
  double until = 0;
};

// Everything the app's updates keep for the life of the process. The start-up fills it once,
// before any thread, so that the workers may read the configuration without a lock.
struct DeskUpdate {
  vu_config cfg;
  bool booted = false;
  UpdateNow un;
  // An unreadable request is answered once, by the next "status": 1 while its line waits to be
  // read, 2 once a status request was given it; the state it stood in front of is `un_before`,
  // and the next status request gets that back. Any other change of `un` ends it.
  int unread = 0;
  UpdateNow un_before;
  std::string last_json;
  std::string sent = "-";  // the last "next" posted to the page
  bool ready_once = false, adopted = false, tick_on = false;
  base::Context ctx = base::Context::background();
  // The update mark: the version it offers (recomputed every tick) and whether it shows.
  std::string mark_version;
  bool mark_on = false;
  // Old copies: the shared list (filled once before it is read), the last question's subject.
  std::vector<cp_entry> copies;
  bool copies_filled = false, cp_self = false, cp_checked = false;
  std::string cp_seen;  // the seen text of the last question about older copies
};

DeskUpdate& du();
/// A file of the desktop data folder.
std::string du_file(const char* name);
int64_t du_now();
std::string du_cut(std::string s, size_t n);
/// Appends "== KIND\nTEXT\n" to VEXMOOR_DESK_PANE_LOG when it names a file.
void du_pane_log(const char* kind, const std::string& text);
/// The sheet's waits for its check: twice 200 ms, then up to 38 more while a check runs.
void un_pane_wait();
