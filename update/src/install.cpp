// Installing a staged version, the start markers of a build on trial, and rolling back.
#include <atomic>
#include <chrono>
#include <filesystem>

#include "base/files.h"
#include "plat/fs.h"
#include "plat/nofollow.h"
#include "plat/proc.h"
#include "update/vu.h"
#include "vu_private.h"

namespace {

std::atomic<int> g_aside_counter{0};

std::vector<std::string> entries(const std::string& dir, bool& listed) {
  std::vector<plat::DirEntry> list;
  std::vector<std::string> out;
  listed = !plat::listDir(dir, list);
  for (const auto& e : list)
    if (!e.name.empty() && e.name[0] != '.') out.push_back(e.name);
  return out;
}

uint64_t tick_ms() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

}  // namespace

std::string vu_parent(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string vu_base_name(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool vu_exists(const std::string& path) {
  plat::FileInfo fi;
  return !plat::statPath(path, false, fi);
}

bool vu_rm_tree(const std::string& path) {
  plat::FileInfo fi;
  if (plat::statPath(path, false, fi)) return true;
  std::error_code ec;
  if (fi.type == plat::FileType::directory) {
    std::vector<plat::DirEntry> list;
    (void)plat::listDir(path, list);
    for (const auto& e : list) {
      const std::string child = path + "/" + e.name;
      // The listing's type is taken as it stands: a link is an entry to remove, not a folder.
      if (e.type == plat::FileType::directory) vu_rm_tree(child);
      else std::filesystem::remove(child, ec);
    }
  }
  std::filesystem::remove(path, ec);
  return !vu_exists(path);
}

bool vu_own_folder(const std::string& path) {
  plat::FileInfo fi;
  if (!plat::statPath(path, false, fi) && fi.type != plat::FileType::directory) {
    // A link here would carry the moves into the folder it names: it goes, whatever it names.
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
  (void)plat::makeFolder(path, 0700);
  return !plat::statPath(path, false, fi) && fi.type == plat::FileType::directory;
}

bool vu_aside(const vu_config& c, const std::string& path) {
  if (!vu_exists(path)) return false;
  const std::string trash = vu_path(c, "trash");
  if (!vu_own_folder(trash)) return false;
  const std::string name = std::to_string(plat::currentPid()) + "-" + std::to_string(tick_ms()) + "-" +
                           std::to_string(g_aside_counter.fetch_add(1));
  return !plat::renamePath(path, trash + "/" + name);
}

int vu_decide(const vu_state& s, std::string_view running) {
  if (s.mode == "off") return 0;
  if (!s.installed.empty() && vu_newer(s.installed, running))
    return vu_policy_allows(s, running, s.installed) && s.healthy == s.installed ? 2 : 0;
  if (s.avail.empty() || !vu_newer(s.avail, running)) return 0;
  if (s.attempted == s.avail) return 0;
  return vu_policy_allows(s, running, s.avail) ? 1 : 0;
}

bool vu_install(vu_config& c) {
  if (!c.enabled) return false;
  vu_lock lock(c);
  if (!lock.held()) return false;
  vu_state s = vu_state_load(c);
  if (vu_decide(s, c.version) != 1) return false;
  const std::string v = s.avail;
  s.attempted = v;
  // Saved before any file moves: an install that ends the process is never tried again.
  if (!vu_state_save(c, s)) return false;

  const std::string src = vu_path(c, "staged") + "/" + v;
  const std::string prog = vu_parent(c.target);
  const std::string previous = vu_path(c, "previous");
  vu_rm_tree(vu_path(c, "trash"));
  bool listed = false;
  // Each folder of the update folder is taken only as the folder it is: a link in its place
  // is removed (and a staged build behind one is not ours to install).
  bool ok = vu_own_folder(previous);
  if (ok)
    for (const auto& name : entries(previous, listed)) vu_aside(c, previous + "/" + name);
  for (const std::string& d : {vu_path(c, "staged"), src}) {
    plat::FileInfo fi;
    if (plat::statPath(d, false, fi) || fi.type != plat::FileType::directory) {
      if (fi.type == plat::FileType::symlink) vu_rm_tree(d);
      ok = false;
    }
  }

  // Every move made, so that a failure part-way puts each one back.
  struct move {
    std::string from, to;
  };
  std::vector<move> done;
  std::vector<std::string> names;
  if (ok) names = entries(src, listed);
  if (!listed || names.empty()) ok = false;
  for (const auto& name : names) {
    if (!ok) break;
    const std::string in_prog = prog + "/" + name;
    if (vu_exists(in_prog)) {
      if (plat::renamePath(in_prog, previous + "/" + name)) {
        ok = false;
        break;
      }
      done.push_back({in_prog, previous + "/" + name});
    }
    if (plat::renamePath(src + "/" + name, in_prog)) {
      ok = false;
      break;
    }
    done.push_back({src + "/" + name, in_prog});
  }
  if (ok) {
    s.prev_version = s.installed;
    s.installed = v;
    s.trial = v;
    s.avail.clear();
    s.fresh_ok.clear();
  } else {
    // The program folder goes back to the build it held, whole.
    for (auto it = done.rbegin(); it != done.rend(); ++it) (void)plat::renamePath(it->to, it->from);
    s.last_error = "could not install the new build";
  }
  vu_state_save(c, s);
  if (ok) vu_rm_tree(vu_path(c, "staged"));
  return ok;
}

bool vu_rollback(vu_config& c, std::string_view version, std::string_view reason) {
  if (!c.enabled) return false;
  vu_lock lock(c);
  if (!lock.held()) return false;
  vu_state s = vu_state_load(c);
  if (!vu_in_list(s.bad, version) && !version.empty()) {
    std::string bad = s.bad.empty() ? std::string(version) : s.bad + " " + std::string(version);
    s.bad = bad.substr(0, 511);
  }
  bool restored = false;
  if (s.installed == version && !s.prev_version.empty()) {
    const std::string previous = vu_path(c, "previous"), prog = vu_parent(c.target);
    bool listed = false;
    int back = 0;
    plat::FileInfo fi;
    // A link in the place of "previous" names nothing of ours to put back: it goes.
    if (!plat::statPath(previous, false, fi) && fi.type == plat::FileType::symlink) vu_rm_tree(previous);
    for (const auto& name : entries(previous, listed)) {
      vu_aside(c, prog + "/" + name);
      if (!plat::renamePath(previous + "/" + name, prog + "/" + name)) back++;
    }
    if (back > 0) {
      s.installed = s.prev_version;
      s.prev_version.clear();
      restored = true;
    } else {
      s.last_error = "could not restore the previous build";
    }
  }
  if (s.trial == version) s.trial.clear();
  if (s.avail == version) s.avail.clear();
  if (!reason.empty()) s.last_error = std::string(reason.substr(0, 159));
  vu_state_save(c, s);
  return restored;
}

bool vu_marker_create(const vu_config& c) {
  const int pid = plat::currentPid();
  // The start time tells this process from a later one that is given the same number.
  return vu_write_atomic(vu_path(c, "start-" + std::to_string(pid)), std::to_string(plat::processStartTime(pid)));
}

int vu_count_dead_markers(const vu_config& c, bool remove) {
  std::vector<plat::DirEntry> list;
  if (plat::listDir(c.dir, list)) return 0;
  int dead = 0;
  for (const auto& e : list) {
    if (e.name.compare(0, 6, "start-") != 0 || e.name.find(".tmp") != std::string::npos) continue;
    const std::string path = vu_path(c, e.name);
    if (remove) {
      std::error_code ec;
      std::filesystem::remove(path, ec);
      continue;
    }
    long long pid = atoll(e.name.c_str() + 6);
    auto text = base::readRegularFile(path, 64);
    uint64_t started = text ? strtoull(text->c_str(), nullptr, 10) : 0;
    bool alive = pid > 0 && plat::pidRunning(pid) && plat::processStartTime(pid) == started;
    if (!alive) dead++;
  }
  return remove ? 0 : dead;
}
