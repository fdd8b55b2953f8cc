// The desktop app's updates (docs/updates.md): what the shell calls and what the tests and
// fuzz targets reach of the files' forms.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

/// The update start-up, right after the instance claim and before any window: 0 when this
/// process must end now (exit code 0), -1 when the start goes on.
int desk_update_boot();
/// This build's version (the version marker's).
const char* desk_update_version();
/// Starts the program at the target path again with this start's arguments, after letting
/// go of the data folder; true when it started.
bool plat_update_spawn_self();
/// Starts the installed build and waits for it to report healthy and answer from its window;
/// true when it took over (this process ends), false when it was ended and rolled back.
bool plat_update_handover(const std::string& version);
int desk_update_now_busy();
size_t desk_update_status(char* buf, size_t size);

/// What "update-now.json" and the Updates sheet tell about the versions.
struct un_facts_rec {
  std::string running, latest, released, notes, error;
  int verdict = 0;  ///< 0 unknown, 1 uptodate, 2 available, 3 error
};
un_facts_rec un_facts();
void un_set(int phase, const std::string& line);
void un_write();
/// A JSON value's escape, stopping once `cap` bytes are written (an escape is never cut).
std::string un_escape(std::string_view s, size_t cap);
/// The text of "update-now.json" from its parts.
std::string un_json(const un_facts_rec& f, int phase, const std::string& from, const std::string& to,
                    const std::string& line, const std::string& req, const std::string& copies, long pid);
/// "update-now.req": a verb and an id (plain characters only, else empty).
bool un_parse_req(std::string_view text, std::string& verb, std::string& id);
/// Takes one of the small files another process leaves in the data folder: 0 when nothing is
/// there; 1 when it was read into `text` (at most `limit` bytes) and removed; 2 when it was
/// over `limit` or not a regular file (a link is not followed) and was removed unread.
int un_take_file(const std::string& path, size_t limit, std::string& text);
/// "update-now.last": the two versions, the time and the request id ("-" reads as none).
bool un_parse_last(std::string_view text, std::string& from, std::string& to, long long& when, std::string& req);

// ---- the Updates sheet and the update mark

/// Help, Updates...: the sheet (UI thread; blocks while it is open and while it waits for
/// a check of at most 8 s).
void desk_update_menu();
/// One sheet titled "Updates": the pressed button's index (-1 closed). In test mode the
/// text goes to the pane log and the answer comes from the log's ".press" file.
int un_pane(const std::string& text, const char* const* buttons, int count);
/// The sheet's "Last checked" text for a check `ago` seconds back (0 or less: "not yet").
std::string un_last_checked(long long last_check, long long now);
/// The mark's halves: install the offered version now, or not this version.
void desk_update_mark_click();
void desk_update_mark_dismiss();

// ---- the swap decision (no live swap on Linux: the decision is kept with its self-test)

struct desk_autoswap_input {
  int installed = 0, swapping = 0, frontmost = 0, busy = 0, chat_command = 0;
  double input_age = 0, idle = 0, grace = 0, now = 0, backoff_until = 0;
};
/// 0 nothing to swap, 1 wait, 2 swap now; `why` gets the reason.
int desk_autoswap_decide(const desk_autoswap_input& in, std::string* why);
double desk_autoswap_backoff(int failures, double base);
bool desk_autoswap_soft(const char* refusal);
/// The "PASS autoswap: ..." lines; the count of failing cases.
int desk_autoswap_selftest(char* buffer, size_t size);
size_t desk_autoswap_status(char* buf, size_t size);
int desk_hotswap_request(const char* target, const char* unused, char* buf, size_t size);

// ---- old copies of the app

struct cp_entry {
  std::string path, version;
  bool running = false, not_checked = false;
  int relation = 0;  ///< -1 older, 0 the same, 1 newer than this build
};
/// The copies of the app on this computer with their relation to this build (at most 8).
std::vector<cp_entry> cp_list();
/// The copies as the sheet and "update-now.json" show them (lists them first when never listed).
std::string desk_copies_text();
std::string cp_text(const std::vector<cp_entry>& list);
/// The start-up check, a few seconds after the first page loaded.
void cp_start();
