/*
 * Reads whole files up to a size limit and replaces files in one step. A write goes to a temporary
 * file beside the target, is synced, then renamed over it, so a reader sees the old contents or
 * the new, not a mixture. Failures come back as PathError, which keeps the system error for
 * isNotExist to test even after wrapping.
 */
#include "base/files.h"

#include <filesystem>

#include "plat/fd.h"
#include "plat/fs.h"
#include "plat/nofollow.h"
#include "plat/proc.h"

namespace base {

std::string PathError::text() const { return op + " " + path + ": " + err.text(); }

bool isNotExist(const Error& e) {
  auto* p = as<PathError>(e);
  return p && p->err.is(plat::errNotFound);
}

static Error pathErr(const char* op, const std::string& path, plat::SysError err) {
  return makeError<PathError>(op, path, err);
}

namespace {

// "PID.N", the part of a temporary file's name after ".tmp"; the pid, or -1 for another name.
long long tempOwner(std::string_view rest) {
  size_t dot = rest.find('.');
  if (dot == 0 || dot == std::string_view::npos || dot + 1 == rest.size()) return -1;
  auto digits = [](std::string_view s) { return s.find_first_not_of("0123456789") == std::string_view::npos; };
  // 18 digits always fit a long long, so stoll cannot throw for a name somebody else chose.
  if (!digits(rest.substr(0, dot)) || !digits(rest.substr(dot + 1)) || dot > 18) return -1;
  return std::stoll(std::string(rest.substr(0, dot)));
}

}  // namespace

void removeStaleTemps(const std::string& path) {
  namespace fs = std::filesystem;
  fs::path p(path);
  std::string dir = p.parent_path().string(), prefix = p.filename().string() + ".tmp";
  std::error_code ec;
  fs::directory_iterator it(dir.empty() ? "." : dir, ec), end;
  // Best effort: a folder that cannot be listed just ends the loop, and a failed remove is
  // ignored.
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    long long pid = tempOwner(std::string_view(name).substr(prefix.size()));
    // A writer that still runs may be about to rename its file; only a dead one's is left over.
    if (pid <= 0 || pid == plat::currentPid() || plat::pidRunning(pid)) continue;
    std::error_code rm;
    fs::remove(it->path(), rm);
  }
}

Error writeFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  namespace fs = std::filesystem;
  std::string dir = fs::path(path).parent_path().string();
  std::string tmp;
  plat::SysResult<plat::Fd> opened = std::unexpected(plat::SysError(plat::errExists));
  // The exclusive create never opens a file that is already there. If "conf.tmp42.0" exists,
  // "conf.tmp42.1" is tried next, up to 100 names; any other error ends the search at once.
  for (int i = 0; i < 100 && !opened; i++) {
    tmp = path + ".tmp" + std::to_string(plat::currentPid()) + "." + std::to_string(i);
    opened = plat::openFd(tmp, plat::oflags::write | plat::oflags::create | plat::oflags::exclusive, mode);
    if (!opened && !opened.error().is(plat::errExists)) return pathErr("open", tmp, opened.error());
  }
  if (!opened) return pathErr("open", tmp, opened.error());
  plat::Fd own = std::move(*opened);
  int fd = own.get();
  if (auto w = plat::writeAll(fd, data); w.err) {
    ::std::filesystem::remove(tmp);
    return pathErr("write", tmp, w.err);
  }
  // The data must reach the disk before the rename, or a crash could leave the new name on an
  // empty or partial file.
  if (plat::SysError e = plat::syncFd(fd)) {
    std::filesystem::remove(tmp);
    return pathErr("sync", tmp, e);
  }
  own.reset();
  if (plat::SysError e = plat::renamePath(tmp, path)) {
    std::filesystem::remove(tmp);
    return pathErr("rename", path, e);
  }
  // Makes the rename itself last through a crash. Its result is not used, since the new file is
  // already in place.
  plat::syncDir(dir);
  // A writer killed between its create and its rename leaves its temporary file behind.
  removeStaleTemps(path);
  return {};
}

namespace {

Result<std::string> readAll(int fd, const std::string& path, size_t limit) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    auto r = plat::readSome(fd, buf);
    if (r.err) return std::unexpected(pathErr("read", path, r.err));
    if (r.n == 0) return out;
    // Checked before the append, so out never exceeds the limit; a file of exactly `limit` bytes
    // is accepted.
    if (out.size() + static_cast<size_t>(r.n) > limit)
      return std::unexpected(errorf("{}: larger than {} bytes", path, limit));
    out.append(buf, static_cast<size_t>(r.n));
  }
}

}  // namespace

std::string NotRegularError::text() const { return path + ": not a regular file"; }

bool isNotRegular(const Error& e) { return as<NotRegularError>(e) != nullptr; }

Result<std::string> readFile(const std::string& path, size_t limit) {
  auto opened = plat::openFd(path, plat::oflags::read);
  if (!opened) return std::unexpected(pathErr("open", path, opened.error()));
  return readAll(opened->get(), path, limit);
}

Result<std::string> readRegularFile(const std::string& path, size_t limit) {
  // noFollow refuses a symbolic link as the last part of the path, which shows up as errLoop
  // below. nonBlock keeps the open from waiting on a FIFO that has no writer.
  auto opened = plat::openFd(path, plat::oflags::read | plat::oflags::noFollow | plat::nfflags::nonBlock);
  if (!opened) {
    if (opened.error().is(plat::errLoop)) return std::unexpected(makeError<NotRegularError>(path));
    return std::unexpected(pathErr("open", path, opened.error()));
  }
  plat::FileInfo st;
  // Asks the open descriptor and not the path, so the file checked is the one that is read, even
  // if the name is replaced in between.
  if (plat::SysError e = plat::statFd(opened->get(), st)) return std::unexpected(pathErr("stat", path, e));
  if (st.type != plat::FileType::regular) return std::unexpected(makeError<NotRegularError>(path));
  return readAll(opened->get(), path, limit);
}

Error makeDirs(const std::string& path, unsigned mode) {
  if (plat::SysError e = plat::makeFolders(path, mode)) return pathErr("mkdir", path, e);
  return {};
}

}  // namespace base
