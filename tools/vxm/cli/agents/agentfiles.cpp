/*
 * Looks up facts about paths and reads bounded pieces of files, turning each failure into false or
 * an empty result. The yes-or-no questions go through statOf, while the readers open the file with
 * openRegular and take type and size from the open descriptor, so both belong to the file being
 * read. Reads loop until the wanted bytes are in or the file ends, and the buffer is then cut to
 * what arrived. cutLines splits such text into lines, and headTail puts these pieces together for
 * both ends of a file.
 */
#include "agentfiles.h"

#include "agents/sessions.h"
#include "internal.h"

#include <algorithm>

#include "plat/fs.h"
#include "plat/nofollow.h"

namespace vxm {

std::string homePath(const std::string& home, const std::string& rel) {
  if (home.empty()) return rel;
  return home.back() == '/' ? home + rel : home + "/" + rel;
}

namespace {

// The stat call returns an error, which is true on failure, hence the negation.
bool statOf(const std::string& path, plat::FileInfo& fi) { return !path.empty() && !plat::statPath(path, true, fi); }

// Opens a regular file for reading without blocking on a fifo put in its place.
plat::Fd openRegular(const std::string& path, plat::FileInfo& fi) {
  auto fd = plat::openFd(path, plat::oflags::read | plat::nfflags::nonBlock);
  if (!fd) return {};
  if (plat::statFd(fd->get(), fi) || fi.type != plat::FileType::regular) return {};
  return std::move(*fd);
}

}  // namespace

bool fileExists(const std::string& path) {
  plat::FileInfo fi;
  return statOf(path, fi);
}

bool isFolder(const std::string& path) {
  plat::FileInfo fi;
  return statOf(path, fi) && fi.type == plat::FileType::directory;
}

bool isFile(const std::string& path) {
  plat::FileInfo fi;
  return statOf(path, fi) && fi.type == plat::FileType::regular;
}

// Any of the three execute bits (owner, group, other) is enough; whether the current user may run
// the file is not asked.
bool isExecutableFile(const std::string& path) {
  plat::FileInfo fi;
  return statOf(path, fi) && fi.type == plat::FileType::regular && (fi.mode & 0111) != 0;
}

bool fileFacts(const std::string& path, int64_t& mtime, uint64_t& size) {
  plat::FileInfo fi;
  if (!statOf(path, fi) || fi.type != plat::FileType::regular) return false;
  // Nanoseconds are cut to whole seconds, not rounded: 1999999999 gives 1. On false neither output
  // has been touched.
  mtime = fi.mtimeNs / 1000000000;
  size = fi.size;
  return true;
}

std::vector<std::string> folderNames(const std::string& path) {
  std::vector<plat::DirEntry> entries;
  std::vector<std::string> out;
  if (path.empty() || plat::listDir(path, entries)) return out;
  out.reserve(entries.size());
  for (auto& e : entries) out.push_back(std::move(e.name));
  // Folder listings come in no fixed order; sorting gives callers such as adoptedSessions the same
  // order each time.
  std::sort(out.begin(), out.end());
  return out;
}

bool readPrefix(const std::string& path, size_t limit, std::string& out) {
  plat::FileInfo fi;
  plat::Fd fd = openRegular(path, fi);
  if (!fd.valid()) return false;
  out.assign(std::min<uint64_t>(fi.size, limit), '\0');
  size_t got = 0;
  while (got < out.size()) {
    auto r = plat::readAt(fd.get(), std::span<char>(out.data() + got, out.size() - got), got);
    if (r.err) return false;
    // The file ended before its recorded size, for instance because it was shortened meanwhile;
    // the resize below removes the unused zero bytes.
    if (r.n == 0) break;
    got += static_cast<size_t>(r.n);
  }
  out.resize(got);
  return true;
}

namespace {

// The size of `out` on entry is the number of bytes wanted. True can still mean fewer, so a caller
// that needs them all has to compare sizes, as headTail does for the head.
bool readAtAll(int fd, uint64_t offset, std::string& out) {
  size_t got = 0;
  while (got < out.size()) {
    auto r = plat::readAt(fd, std::span<char>(out.data() + got, out.size() - got), offset + got);
    if (r.err) return false;
    if (r.n == 0) break;
    got += static_cast<size_t>(r.n);
  }
  out.resize(got);
  return true;
}

}  // namespace

bool readSuffix(const std::string& path, size_t n, std::string& out) {
  plat::FileInfo fi;
  plat::Fd fd = openRegular(path, fi);
  if (!fd.valid()) return false;
  uint64_t len = std::min<uint64_t>(fi.size, n);
  out.assign(len, '\0');
  // For 100 bytes and n = 30 reading starts at 70; for a file shorter than n it starts at 0. The
  // text may begin in the middle of a line.
  return readAtAll(fd.get(), fi.size - len, out);
}

std::vector<std::string> cutLines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      break;
    }
    size_t stop = end;
    // The check against start keeps an empty line from looking at the byte before it. "a\r\n\nb"
    // gives "a", "" and "b"; a final newline adds no empty line.
    if (stop > start && text[stop - 1] == '\r') stop--;
    out.emplace_back(text.substr(start, stop - start));
    start = end + 1;
  }
  return out;
}

std::pair<std::vector<std::string>, std::vector<std::string>> headTail(const std::string& path, size_t n) {
  plat::FileInfo fi;
  plat::Fd fd = openRegular(path, fi);
  if (!fd.valid()) return {};
  std::string head(std::min<uint64_t>(fi.size, n), '\0');
  size_t want = head.size();
  if (!readAtAll(fd.get(), 0, head) || head.size() < want) return {};
  std::vector<std::string> tailLines;
  // With 150 bytes and n = 100 the head covers 0 to 99 and the tail 50 to 149, so a line can
  // appear in both. A file of at most n bytes is all head.
  if (fi.size > n) {
    std::string tail(n, '\0');
    if (readAtAll(fd.get(), fi.size - n, tail)) {
      tailLines = cutLines(tail);
      // The tail usually starts inside a line, so its first piece is dropped, even when the cut
      // happens to fall on a line start.
      if (!tailLines.empty()) tailLines.erase(tailLines.begin());
    }
  }
  return {cutLines(head), std::move(tailLines)};
}

bool readSmallFile(const std::string& path, size_t limit, std::string& out) {
  plat::FileInfo fi;
  // A file over the limit is refused rather than cut short; one of exactly `limit` bytes still
  // passes.
  if (!statOf(path, fi) || fi.type != plat::FileType::regular || fi.size > limit) return false;
  return readPrefix(path, limit, out);
}

}  // namespace vxm
