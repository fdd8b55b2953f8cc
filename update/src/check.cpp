// Checking the feed, downloading and staging a version.
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/crypto.h"
#include "base/files.h"
#include "base/http.h"
#include "plat/fs.h"
#include "plat/nofollow.h"
#include "update/vu.h"
#include "vu_private.h"

namespace {

// Fetches the signed feed manifest, verifies it, and downloads the build it names into a staging
// folder for a later install. A check sends the saved ETag, re-reads the stored manifest on a 304,
// records serial, hold and version bounds in the state file, then stages if version, policy and
// failure count permit. State on disk is changed under vu_lock, which is released while files
// download; c.run is written under run_mu. The busy flag is claimed by vu_check_begin and released
// by vu_check_run, so the two belong together.
int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void remove_file(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

// Lock, load, change, save; a step that cannot take the lock writes nothing.
template <typename F>
void change_state(vu_config& c, F&& change) {
  // The state is loaded only after the lock is held, so a change saved by another process in the
  // meantime is kept rather than overwritten by an older copy.
  vu_lock lock(c);
  if (!lock.held()) return;
  vu_state s = vu_state_load(c);
  change(s);
  vu_state_save(c, s);
}

std::string clip60(std::string_view s) { return std::string(s.substr(0, 60)); }

// The digest and the length of a file, read in 64 KiB pieces; false when it cannot be read.
bool digest_file(const std::string& path, std::string& hex, uint64_t& length, std::string& head) {
  auto fd = plat::openNoLinks(path, plat::oflags::read);
  if (!fd) return false;
  base::Sha256 h;
  std::string buf(1 << 16, '\0');
  length = 0;
  while (true) {
    plat::IoResult r = plat::readSome(fd->get(), buf);
    if (r.err) return false;
    if (r.n <= 0) break;
    std::string_view piece(buf.data(), static_cast<size_t>(r.n));
    // A read may return fewer than four bytes, so the head is gathered across pieces: one byte
    // from the first read leaves room for three from the next.
    if (head.size() < 4) head += piece.substr(0, 4 - head.size());
    h.update(piece);
    length += static_cast<uint64_t>(r.n);
  }
  hex = h.hexSum();
  return true;
}

void set_part_path(vu_config& c, const std::string& p) {
  std::lock_guard<std::mutex> g(c.run_mu);
  c.run.part_path = p;
}

}  // namespace

// Returns false with an empty error when the stage lock is not obtained, and with a text for every
// other failure; vu_check_now relies on that difference to decide whether to count a failure.
// Files are collected in a temporary folder and get the version's name only at the end.
bool vu_stage(vu_config& c, const vu_manifest& m, const base::Context& ctx, std::string& error) {
  error.clear();
  const std::string staged = vu_path(c, "staged");
  const std::string work = staged + "/.tmp-" + std::to_string(static_cast<int32_t>(unix_now()));
  const std::string final_dir = staged + "/" + m.version;
  // One staging at a time across the processes that share the folder: a second one would
  // delete the first one's files under it.
  auto guard = plat::openNoLinks(vu_path(c, "stage.lock"), plat::oflags::write | plat::oflags::create, 0600);
  if (!guard || plat::lockFirstByte(guard->get(), false)) return false;

  auto fail = [&](std::string why) {
    set_part_path(c, "");
    vu_rm_tree(work);
    error = why.substr(0, 159);
    return false;
  };
  // This comes after the lock and before any download, so even a failed staging leaves no earlier
  // build behind. The caller clears avail to match.
  vu_rm_tree(staged);
  if (plat::makeFolders(work, 0700)) return fail("cannot stage");
  c.done_bytes = 0;
  c.total_bytes = 0;
  const std::string no_build = "no build for " + c.platform;
  if (m.files.empty()) return fail(no_build);
  int64_t total = 0;
  // Only files for this platform count towards the total, and it is set before the first download
  // so that progress has its full size from the start.
  for (const auto& f : m.files)
    if (f.platform == c.platform) total += f.size;
  c.total_bytes = total;
  bool any = false;
  for (const auto& f : m.files) {
    if (f.platform != c.platform) continue;
    any = true;
    const bool self = f.name == "@self";
    // The program itself is stored under the target's own name: with a target of /opt/bin/vexmoor,
    // "@self" is written as "vexmoor", the name vu_install later looks for in the program folder.
    std::string disk = self && c.target.find('/') != std::string::npos ? vu_base_name(c.target) : f.name;
    const std::string path = work + "/" + disk;
    set_part_path(c, path + ".part");
    base::HttpFileRequest req;
    req.url = f.url;
    req.path = path;
    // The limit is one byte above the declared size; the length comparison after the download
    // still demands the exact size.
    req.maxBytes = static_cast<uint64_t>(f.size) + 1;
    base::HttpFileReply r = base::httpGetToFile(ctx, req);
    if (r.status != 200) return fail("download failed: " + clip60(f.name));
    set_part_path(c, "");
    c.done_bytes += f.size;
    std::string hex, head;
    uint64_t length = 0;
    if (!digest_file(path, hex, length, head) || hex != f.sha256 || length != static_cast<uint64_t>(f.size))
      return fail("sha256 mismatch: " + clip60(f.name));
    // The literal is split because "E" is a hex digit and would otherwise be read as part of the
    // \x7f escape.
    const bool elf = head.starts_with(
        "\x7f"
        "ELF");
    if (self && !elf) return fail("not an executable: " + clip60(f.name));
    // Programs and scripts keep their execute bit; everything else is a plain file.
    if (plat::chmodPath(path, elf || head.starts_with("#!") ? 0755 : 0644)) return fail("cannot stage");
  }
  if (!any) return fail(no_build);
  // The rename publishes the whole set in one step, so a folder named after a version holds files
  // that have all passed the digest check.
  if (plat::renamePath(work, final_dir)) return fail("cannot stage");
  return true;
}

void vu_progress_clear(vu_config& c) {
  c.done_bytes = 0;
  c.total_bytes = 0;
  set_part_path(c, "");
}

void vu_check_now(vu_config& c, const base::Context& ctx) {
  // The progress shown is this check's: the last one's finished download is not.
  vu_progress_clear(c);
  const std::string manifest = vu_path(c, "manifest"), fresh = manifest + ".new";
  const vu_state before = vu_state_load(c);

  base::HttpFileRequest req;
  req.url = c.feed;
  req.path = fresh;
  req.etag = before.etag;
  req.maxBytes = 65535;
  base::HttpFileReply got = base::httpGetToFile(ctx, req);
  if (got.status != 200 && got.status != 304) {
    // A failed fetch changes nothing but last_error, for example "feed: 404"; the stored manifest
    // and its ETag stay in use.
    change_state(c, [&](vu_state& s) { s.last_error = "feed: " + std::to_string(got.status); });
    return;
  }
  const bool full = got.status == 200;
  auto text = base::readRegularFile(full ? fresh : manifest, 65535);
  if (!text || text->empty()) {
    remove_file(fresh);
    // The server says nothing changed, but the local copy is unreadable or empty. Dropping the
    // ETag makes the next request unconditional, so the full manifest is sent again.
    if (!full) change_state(c, [](vu_state& s) { s.etag.clear(); });
    return;
  }
  vu_manifest m;
  std::string error;
  // The stored copy is verified again after a 304 too, so the signature is checked on every path
  // that goes on to use the manifest.
  bool ok = vu_manifest_parse(*text, c.pub, m, error);
  if (ok && m.product != c.product) {
    ok = false;
    error = "manifest for another product";
  } else if (ok && full && m.serial < before.serial) {
    ok = false;
    error = "an older manifest than one already seen";
  }
  if (!ok) {
    remove_file(fresh);
    change_state(c, [&](vu_state& s) { s.last_error = error.substr(0, 159); });
    return;
  }
  // The new text replaces the stored one only after passing the checks. If the rename fails, the
  // saved ETag is still the old one and the next check fetches again.
  if (full && plat::renamePath(fresh, manifest)) {
    remove_file(fresh);
    return;
  }
  {
    std::lock_guard<std::mutex> g(c.run_mu);
    c.run.latest = m.version;
    c.run.notes = m.notes;
    c.run.released = m.released;
  }
  vu_state s;
  {
    vu_lock lock(c);
    if (!lock.held()) return;
    s = vu_state_load(c);
    s.serial = m.serial;
    s.hold = m.hold;
    s.min_v = m.min_version.substr(0, 47);
    s.max_v = m.max_version.substr(0, 47);
    if (full) s.etag = got.etag.substr(0, 127);
    s.last_error.clear();
    // Failures are counted per version: three failures of 9.9.9 do not hold back 9.9.10.
    if (s.fail_v != m.version) {
      s.fail_n = 0;
      s.fail_v.clear();
    }
    if (!vu_state_save(c, s)) return;
  }
  if (s.mode == "off") return;
  // The candidate must be newer than both the running build and the installed one, which differ
  // while an installed update waits for a restart.
  if (!vu_newer(m.version, c.version) || !vu_newer(m.version, s.installed)) return;
  if (!vu_policy_allows(s, c.version, m.version)) return;
  if (s.fail_n >= 3 && !c.force) return;
  if (s.avail == m.version || s.attempted == m.version) return;

  bool staged = vu_stage(c, m, ctx, error);
  if (!staged && error.empty()) return;  // another process is staging
  // The state is loaded afresh here, since the copy in s dates from before the download and may be
  // out of date.
  change_state(c, [&](vu_state& st) {
    if (staged) {
      st.avail = m.version;
      st.last_error.clear();
    } else {
      // The staging began by clearing "staged": nothing is left to install.
      st.avail.clear();
      st.fail_v = m.version;
      st.fail_n++;
      st.last_error = error;
    }
  });
}

bool vu_check_begin(vu_config& c) { return c.busy.exchange(1) == 0; }

void vu_check_run(vu_config& c, const base::Context& ctx) {
  vu_check_now(c, ctx);
  c.busy.exchange(0);
}

// Waits at most 600 times 200 ms, two minutes, for a running check, or until the context is done.
// The force flag lifts the limit of three failures for this one check.
void vu_check_asked(vu_config& c, const base::Context& ctx, bool force) {
  for (int i = 0; i < 600 && c.busy.exchange(1) != 0 && !ctx.done(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  change_state(c, [](vu_state& s) { s.last_check = unix_now(); });
  {
    std::lock_guard<std::mutex> g(c.run_mu);
    // Cleared first, so a version found here afterwards comes from a manifest accepted since this
    // point.
    c.run.latest.clear();
  }
  c.force = force;
  vu_check_now(c, ctx);
  c.force = false;
  c.busy.exchange(0);
}

// With check_s at 600 and a last check at 1000, a check is due at 1600 but not at 1599; a
// last_check of 0 means none was made and is due at once.
bool vu_check_due(const vu_config& c, const vu_state& s, int64_t now) {
  if (s.mode == "off") return false;
  // A time in the future (a clock set back) would otherwise stop the checks until it passed.
  return s.last_check == 0 || now < s.last_check || static_cast<double>(now - s.last_check) >= c.check_s;
}
