// The update library: keeps one GUI program current from a signed manifest. It checks a feed,
// stages a newer build in the program's update folder, installs it by moving files beside
// the program, and puts the previous build back when the new one does not report healthy.
// docs/updates.md describes the folder, the state file and how a program drives the steps.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "plat/fd.h"

/// One program's update settings and the progress of its running check. The program holds
/// one, fills it at start (`vu_configure`) and passes it to every step.
struct vu_config {
  bool configured = false;
  bool enabled = false;  ///< the key, feed, target and folder all passed
  std::string product;   ///< "desk" or "term"; a manifest must name the same
  std::string version;   ///< the running build's version
  std::string platform = "linux-amd64";
  std::string target;      ///< the executable the library replaces
  std::string dir;         ///< the update folder
  std::string feed;        ///< the manifest's URL
  std::string pub;         ///< 32 bytes: the Ed25519 key that verifies manifests
  double idle_s = 120;     ///< idle time before a running program swaps by itself
  double check_s = 14400;  ///< how often the feed is checked
  std::string off;         ///< why updates are off: "source", "feed", "dir"; empty when on

  /// A check runs in this process (taken by exchange before the worker starts).
  std::atomic<int> busy{0};
  /// The running check was asked for by the person: the failure limit does not stop it.
  std::atomic<bool> force{false};
  std::atomic<int64_t> done_bytes{0}, total_bytes{0};

  /// What the last verified manifest offered, and the download under way; written by the
  /// check's worker, read by the UI through `vu_progress_get`.
  struct run_facts {
    std::string latest, notes, part_path;
    int64_t released = 0;
  };
  mutable std::mutex run_mu;
  run_facts run;
};

/// The state file "state" of the update folder, in memory. Texts are cut to their widths.
struct vu_state {
  std::string mode = "auto";  ///< "auto", "ask", "off"
  std::string etag, avail, installed, prev_version, trial, healthy, fresh_ok, attempted, dismissed;
  std::string min_v, max_v, fail_v, bad, last_error;
  int64_t serial = 0, last_check = 0;
  int32_t hold = 0, fail_n = 0;
};

/// One downloadable file of a manifest.
struct vu_manifest_file {
  std::string platform, name, sha256, url;
  int64_t size = 0;
};

/// A verified manifest.
struct vu_manifest {
  std::string product, version, commit, min_version, max_version, notes;
  int64_t serial = 0, released = 0;
  int32_t hold = 0, notarized = 0;
  std::vector<vu_manifest_file> files;
};

/// Six numbers; parts a text does not give are 0.
using vu_version = std::array<int64_t, 6>;

// ---- Configuration ------------------------------------------------------------------------

/// What a program gives `vu_configure`.
struct vu_setup {
  std::string product;
  std::string version;  ///< from the program's version marker
  std::string key_hex;  ///< from the program's key marker: 64 lower-case hex digits
  std::string target;   ///< the running program's path; empty keeps updates off ("feed")
  std::string feed;     ///< empty: the default download base + "update-PRODUCT.txt"
  std::string dir;      ///< empty: the target's folder + "/update-PRODUCT"
  double idle_s = 120, check_s = 14400;
};

/// Fills the configuration and decides whether updates are on. Off "source" for a key that
/// is not 64 lower-case hex digits or is all zeros; "feed" for a feed `vu_url_allowed`
/// refuses or an empty target; "dir" when the folder lies in a system place (/usr, /bin,
/// /sbin, /lib, /opt, /snap), cannot be made, is not this user's, is writable by others, or
/// its lock file cannot be opened.
void vu_configure(vu_config& c, const vu_setup& s);

/// The default download base of the feed (ends in "/dl/").
inline constexpr std::string_view kVuDownloadBase = "https://dl.vexmoor.com/dl/";

/// The text behind a marker in a constant of the program: read a byte at a time through a
/// volatile pointer, so a copy patched on disk reports what the patch wrote, not what the
/// compiler saw. At most `cap` bytes, up to the first zero byte.
std::string vu_marker_text(const volatile char* blob, size_t marker_len, size_t cap);

/// The run-time facts of the last check, copied under their lock.
vu_config::run_facts vu_progress_get(const vu_config& c);
/// Forgets the last check's download (its byte counts and ".part" file), as every check does
/// when it begins; a request that is about to check calls it so its first line is its own.
void vu_progress_clear(vu_config& c);

// ---- State, lock, versions ----------------------------------------------------------------

/// Reads a state file's text; unknown keys, lines without a blank and garbage are skipped.
vu_state vu_state_parse(std::string_view text);
/// The state file's text: 19 lines in a fixed order.
std::string vu_state_format(const vu_state& s);
/// Loads "state" (defaults when missing or unreadable).
vu_state vu_state_load(const vu_config& c);
/// Replaces "state" whole; false when it could not.
bool vu_state_save(const vu_config& c, const vu_state& s);
/// Replaces a file whole (temporary file, sync, rename).
bool vu_write_atomic(const std::string& path, std::string_view data);

/// The update folder's lock: an open-file-description lock on byte 0 of "lock", tried 400
/// times 10 ms apart. A step that does not get it ends without writing the state.
class vu_lock {
 public:
  explicit vu_lock(const vu_config& c);
  bool held() const { return fd_.valid(); }

 private:
  plat::Fd fd_;
};

/// One to six decimal numbers separated by single dots.
bool vu_vparse(std::string_view text, vu_version* out = nullptr);
/// A is newer than B in the version order (a parsed version beats one that does not parse).
bool vu_newer(std::string_view a, std::string_view b);
/// `word` is one of the space-separated words of `list`.
bool vu_in_list(std::string_view list, std::string_view word);

// ---- Manifest -----------------------------------------------------------------------------

/// Verifies (Ed25519 with `pub`) and reads a manifest. False with the reason in `error`.
bool vu_manifest_parse(std::string_view bytes, std::string_view pub, vu_manifest& m, std::string& error);
/// Reads the signed lines of a manifest (what follows the signature line), without the
/// signature; `vu_manifest_parse` calls it once the signature holds.
bool vu_manifest_read_lines(std::string_view message, vu_manifest& m, std::string& error);
/// A name that may be written into the program folder.
bool vu_name_safe(std::string_view name);
/// A URL the feed or a download may use: https, or http to 127.0.0.1 or localhost with a
/// port; never with a user part.
bool vu_url_allowed(std::string_view url);
/// The state's policy lets `running` install `candidate`.
bool vu_policy_allows(const vu_state& s, std::string_view running, std::string_view candidate);

// ---- Checking and staging -----------------------------------------------------------------

/// One whole check: fetches the feed (with the stored ETag), verifies and records the
/// manifest, and stages a newer allowed version. Everything it learns goes into the state
/// file and the run facts. The context ends the downloads.
void vu_check_now(vu_config& c, const base::Context& ctx);
/// Takes `busy`; false when a check already runs.
bool vu_check_begin(vu_config& c);
/// Runs a check that `vu_check_begin` let in, and frees `busy`.
void vu_check_run(vu_config& c, const base::Context& ctx);
/// The person's check: waits for a running one (200 ms steps, up to 2 minutes), records
/// "last_check", runs with `force` as given, and frees `busy`.
void vu_check_asked(vu_config& c, const base::Context& ctx, bool force);
/// A check is due: mode not "off" and "last_check" is 0, in the future, or `check_s` old.
bool vu_check_due(const vu_config& c, const vu_state& s, int64_t now);

/// Downloads and proves this platform's files of `m` into "staged/VERSION". False with a
/// short reason in `error`; an empty reason means another process is staging just now.
bool vu_stage(vu_config& c, const vu_manifest& m, const base::Context& ctx, std::string& error);

// ---- Installing, the trial, rolling back --------------------------------------------------

/// 0 nothing; 1 the staged version may be installed; 2 a newer build is already installed
/// and has reported healthy.
int vu_decide(const vu_state& s, std::string_view running);
/// Moves the staged version into the program folder, the replaced files into "previous".
bool vu_install(vu_config& c);
/// Puts "previous" back when `version` is installed; adds `version` to "bad" in every case.
bool vu_rollback(vu_config& c, std::string_view version, std::string_view reason);
/// Start markers whose process has ended; with `remove`, deletes every marker and gives 0.
int vu_count_dead_markers(const vu_config& c, bool remove);
/// This process's start marker ("start-PID", holding its start time).
bool vu_marker_create(const vu_config& c);
/// Moves a file or folder into "trash" under a fresh name; true when moved.
bool vu_aside(const vu_config& c, const std::string& path);
/// Records `version` healthy when it is the installed one (and fresh_ok with `fresh`).
void vu_mark_healthy(vu_config& c, std::string_view version, bool fresh);
/// The build started properly: its marker goes; unless `adopted`, it is marked healthy after
/// a fresh start and every marker goes.
void vu_report_ready(vu_config& c, bool adopted);
/// A start of the installed build that has not yet reported ready after a fresh start.
bool vu_is_trial_start(const vu_state& s, std::string_view running);
/// The record of the installed version at start: set to the running one when it is empty,
/// unparsable while the running one parses, or older. Under the lock; false when the lock was
/// held elsewhere, so a start can leave its other locked steps for a later start.
bool vu_record_installed(vu_config& c);

/// "off" while updates are off, else the state's mode.
std::string vu_mode_get(const vu_config& c);
/// Sets the mode (nothing while updates are off).
void vu_mode_set(vu_config& c, std::string_view mode);
/// Sets "dismissed" under the lock.
void vu_dismiss(vu_config& c, std::string_view version);

/// The update folder's file of that name.
std::string vu_path(const vu_config& c, std::string_view name);
