// The desktop app's updates (docs/updates.md): what the shell calls and what the tests and
// fuzz targets reach of the files' forms.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

/// The update start-up, right after the instance claim and before any window: 0 when this
/// process must end now (exit code 0), -1 when the start goes on.
int desk_update_boot();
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
/// "update-now.last": the two versions, the time and the request id ("-" reads as none).
bool un_parse_last(std::string_view text, std::string& from, std::string& to, long long& when, std::string& req);
