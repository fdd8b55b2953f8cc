// Other copies of the desktop app on this computer: where people keep downloaded builds, the
// version each one carries (read from its version marker) and whether it runs; and the move of
// an old copy to the trash.
#include "env.h"
#include "platgtk/plat.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "plat/fs.h"
#include "plat/proc.h"
#include "plat/trash.h"

namespace {

constexpr size_t kMost = 8;
constexpr size_t kPiece = 1 << 20;
constexpr size_t kOverlap = 64;

bool lower_eq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool lower_starts(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && lower_eq(s.substr(0, prefix.size()), prefix);
}

bool has_control(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

struct Walk {
  std::string self;
  std::vector<plat_app_copy> found;
  std::vector<std::string> exes;  // the executable behind each entry, for the running check
};

// A folder whose name begins with "vexmoor" and that holds one release and nothing else (the
// app, the command line, the terminal, their update folders) is what the person unpacked:
// showing and moving the folder keeps the release whole. Anything else there is the person's,
// and so is an app file without a version marker: such a folder is never moved whole.
bool release_folder(const std::string& folder) {
  std::string name = std::filesystem::path(folder).filename().string();
  if (!lower_starts(name, "vexmoor")) return false;
  DIR* d = opendir(folder.c_str());
  if (!d) return false;
  bool alone = true;
  while (dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    if (plat_app_name(n) && !plat_copy_version(folder + "/" + std::string(n)).empty()) continue;
    if (n == "vxm" || n == "vexmoor" || lower_starts(n, "update-")) continue;
    alone = false;
    break;
  }
  closedir(d);
  return alone;
}

void add_copy(Walk& w, const std::string& exe) {
  if (exe == w.self || has_control(exe)) return;
  plat_app_copy c;
  c.version = plat_copy_version(exe);
  std::string folder = std::filesystem::path(exe).parent_path().string();
  c.path = release_folder(folder) ? folder : exe;
  if (c.path.size() > 1023) return;
  w.found.push_back(c);
  w.exes.push_back(exe);
}

void walk(Walk& w, const std::string& folder, int mode) {
  DIR* d = opendir(folder.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    if (w.found.size() >= kMost) return;
    std::string p = folder + "/" + n;
    if (has_control(p)) continue;
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) continue;  // links are neither entered nor read
    if (S_ISDIR(st.st_mode)) {
      if (mode == 3) continue;
      if (mode == 0 ? lower_starts(n, "vexmoor") : !lower_starts(n, "update-")) walk(w, p, mode + 1);
    } else if (S_ISREG(st.st_mode) && plat_app_name(n)) {
      add_copy(w, p);
    }
  }
}

// XDG_DESKTOP_DIR and the like from user-dirs.dirs: "$HOME/Desktop" or an absolute path.
std::string user_dir(const std::string& key, const std::string& fallback) {
  const auto& e = platgtk::env();
  std::string conf = !e.config_home.empty() ? e.config_home : e.home.empty() ? "" : e.home + "/.config";
  if (!conf.empty()) {
    char buf[8192];
    size_t n = plat_read_file((conf + "/user-dirs.dirs").c_str(), buf, sizeof buf);
    std::string_view all(buf, n);
    size_t at = 0;
    while (at < all.size()) {
      size_t nl = all.find('\n', at);
      std::string_view line = all.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
      at = nl == std::string_view::npos ? all.size() : nl + 1;
      if (!line.starts_with(key + "=\"") || !line.ends_with("\"")) continue;
      std::string_view v = line.substr(key.size() + 2, line.size() - key.size() - 3);
      if (v.starts_with("$HOME/") && !e.home.empty()) return e.home + std::string(v.substr(5));
      if (v.starts_with("/")) return std::string(v);
    }
  }
  return e.home.empty() ? "" : e.home + "/" + fallback;
}

// The processes whose executable is one of the entries (other than this one).
void mark_running(Walk& w) {
  DIR* d = opendir("/proc");
  if (!d) return;
  const std::string me = std::to_string(getpid());
  while (dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    if (n.empty() || n.find_first_not_of("0123456789") != std::string_view::npos || n == me) continue;
    char target[4096];
    std::string link = "/proc/" + std::string(n) + "/exe";
    ssize_t k = readlink(link.c_str(), target, sizeof target - 1);
    if (k <= 0) continue;
    std::string exe(target, static_cast<size_t>(k));
    if (!plat_app_name(std::filesystem::path(exe).filename().string())) continue;
    for (size_t i = 0; i < w.exes.size(); i++)
      if (w.exes[i] == exe) w.found[i].running = true;
  }
  closedir(d);
}

}  // namespace

bool plat_app_name(std::string_view name) {
  if (lower_eq(name, "vexmoor-app") || lower_eq(name, "vexmoor-app-amd64") || lower_eq(name, "vexmoor-app-arm64"))
    return true;
  return lower_starts(name, "vexmoor-app-linux-") && name.size() > 18;
}

std::string plat_marker_scan(const std::function<size_t(char*, size_t)>& read, size_t piece) {
  // Held in two pieces, so that this program's own constants hold the marker once only.
  static const std::string marker = std::string("VEXMOOR-UPDATE-") + "VERSION=";
  if (piece < marker.size() + 48) piece = marker.size() + 48;
  std::string window;
  std::vector<char> buf(piece);
  bool ended = false;
  while (!ended) {
    size_t n = read(buf.data(), buf.size());
    if (n == 0) ended = true;
    window.append(buf.data(), n);
    size_t at = window.find(marker);
    if (at != std::string::npos) {
      size_t v = at + marker.size();
      // The version may run on into the next piece: wait for its end unless the file ended.
      size_t end = v;
      while (end < window.size() && static_cast<unsigned char>(window[end]) > 0x20 && end - v < 47) end++;
      if (end < window.size() || end - v >= 47 || ended) return window.substr(v, end - v);
      continue;
    }
    if (window.size() > kOverlap) window.erase(0, window.size() - kOverlap);
  }
  return "";
}

std::string plat_copy_version(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return "";
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return "";
  }
  // Never past the size it had when opened: a file that grows meanwhile is not chased.
  size_t left = static_cast<size_t>(st.st_size);
  auto read_piece = [&](char* out, size_t size) -> size_t {
    if (!left) return 0;
    ssize_t k;
    do k = ::read(fd, out, size < left ? size : left);
    while (k < 0 && errno == EINTR);
    if (k <= 0) {
      left = 0;
      return 0;
    }
    left -= static_cast<size_t>(k);
    return static_cast<size_t>(k);
  };
  std::string v = plat_marker_scan(read_piece, kPiece);
  close(fd);
  return v;
}

std::vector<plat_app_copy> plat_app_copies(int most) {
  Walk w;
  w.self = plat::executablePath();
  const auto& e = platgtk::env();
  size_t cap = most < 0 ? 0 : static_cast<size_t>(most) < kMost ? static_cast<size_t>(most) : kMost;
  std::vector<std::pair<std::string, int>> roots;
  if (e.copies_dirs_set) {
    std::string_view all = e.copies_dirs;
    size_t at = 0;
    while (at <= all.size()) {
      size_t semi = all.find(';', at);
      std::string_view one = all.substr(at, semi == std::string_view::npos ? std::string_view::npos : semi - at);
      if (!one.empty()) roots.emplace_back(std::string(one), 1);
      if (semi == std::string_view::npos) break;
      at = semi + 1;
    }
  } else if (!e.home.empty()) {
    std::string data = !e.data_home.empty() ? e.data_home : e.home + "/.local/share";
    roots = {{data + "/vexmoor/bin", 3},
             {e.home + "/.local/bin", 3},
             {e.home + "/Applications", 0},
             {user_dir("XDG_DESKTOP_DIR", "Desktop"), 0},
             {user_dir("XDG_DOWNLOAD_DIR", "Downloads"), 0}};
  }
  for (const auto& [folder, mode] : roots) {
    if (w.found.size() >= cap) break;
    if (folder.empty()) continue;
    struct stat st;
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    walk(w, folder, mode);
  }
  if (w.found.size() > cap) {
    w.found.resize(cap);
    w.exes.resize(cap);
  }
  if (!w.found.empty()) mark_running(w);
  return w.found;
}

int plat_trash(const char* path) {
  if (!path || !*path) return 0;
  const std::string& into = platgtk::env().trash_dir;
  if (into.empty()) return plat::moveToTrash(path) ? 0 : 1;
  std::string name = std::filesystem::path(path).filename().string();
  std::string dest = into + "/" + name;
  struct stat st;
  for (int i = 2; i < 100 && lstat(dest.c_str(), &st) == 0; i++) dest = into + "/" + name + "." + std::to_string(i);
  plat::SysError moved = plat::renameNoReplace(path, dest);
  if (!moved) return 1;
  if (moved.is(plat::errExists)) return 0;
  // Another file system: copied whole first, and the original removed only then.
  std::error_code ec;
  std::filesystem::copy(path, dest,
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks, ec);
  if (ec) {
    std::filesystem::remove_all(dest, ec);
    return 0;
  }
  std::filesystem::remove_all(path, ec);
  return ec ? 0 : 1;
}
