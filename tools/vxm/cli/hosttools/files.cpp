// read, write and edit, and the checked primitives under them. Every open goes through a
// path without symbolic links (the path was resolved and checked before), and what was opened
// is looked at on its descriptor: a link or another file swapped in after the checks makes
// the open fail or the identity differ, so it can never redirect a read or a write.
#include <algorithm>
#include <cctype>
#include <optional>
#include <filesystem>

#include "base/crypto.h"
#include "base/text.h"
#include "files.h"
#include "plat/fd.h"
#include "plat/fs.h"
#include "plat/nofollow.h"

namespace vxm {

namespace {

constexpr const char* kNeedRegularRead =
    "requires a regular file with one link, at most 16 MiB (split a bigger one: tar or split it, copy the parts, "
    "join them with cat)";
// The same text covers a failed open, a file swapped since the look, a protected file, a read
// error and one that grew past the limit, so the caller can't tell these apart.
constexpr const char* kReadFailed = "file read failed or file too large";
constexpr const char* kNeedRegular = "requires a regular file with one link";
constexpr const char* kCannotOpen = "cannot open file";
constexpr const char* kProtected = "remote control's folder is not open to any tool";
constexpr const char* kChanged = "file changed during approval; read again";
constexpr const char* kDeniedWrite = "user denied write";
// The buffer for hashing; files are summed piece by piece, so memory use stays the same whatever
// the file's size.
constexpr int64_t kPiece = 1024 * 1024;
// Counted in bytes and used for the prompt of writeTool; editTool shows its old and new text
// whole.
constexpr size_t kPromptShow = 4000;

bool isProtected(const std::string& configFolder, const plat::FileInfo& fi) {
  // The question is put by device and inode, taken from an open descriptor, so the answer concerns
  // the file really opened and not the name it was reached by.
  return rcProtectedFile(configFolder, fi.dev, fi.ino);
}

// The path's own state, links not followed.
bool lookAt(const std::string& path, plat::FileInfo& fi) { return !plat::statPath(path, false, fi); }

// Opens the path for reading and checks that the descriptor is the file looked at.
plat::Fd openSame(const std::string& path, const plat::FileInfo& looked, int flags, plat::FileInfo& opened) {
  // Without nonBlock, a FIFO put at the path after the look would make the open wait for a writer.
  // An open error becomes an invalid Fd, which is all the callers test for.
  plat::Fd fd = plat::openNoLinks(path, flags | plat::nfflags::nonBlock).value_or(plat::Fd());
  if (!fd.valid()) return {};
  if (plat::statFd(fd.get(), opened) || !plat::sameFile(opened, looked)) return {};
  return fd;
}

// Sums the bytes of an open file from `offset` on; -1 lines on a read error.
std::pair<std::string, bool> sumFrom(int fd, int64_t offset) {
  base::Sha256 h;
  std::string buf(static_cast<size_t>(kPiece), '\0');
  // The position is passed with each read, so the sum starts at `offset` even when the descriptor
  // has just been written to and stands at the end.
  for (uint64_t at = static_cast<uint64_t>(offset);;) {
    plat::IoResult r = plat::readAt(fd, buf, at);
    // A read error is told by the false in the pair, with an empty sum beside it.
    if (r.err) return {"", false};
    if (r.n == 0) break;
    h.update(std::string_view(buf.data(), static_cast<size_t>(r.n)));
    at += static_cast<uint64_t>(r.n);
  }
  return {h.hexSum(), true};
}

// `size` is that of the whole file, while `hex` covers only the bytes from `offset` to the end.
// After adding 20 bytes to a file of 100, the call is offset 100, size 120 and the sum of those 20
// bytes.
base::Error checkFd(int fd, int64_t offset, int64_t size, const std::string& hex) {
  plat::FileInfo fi;
  if (plat::SysError rc = plat::statFd(fd, fi); rc) return base::errorf("stat: {}", rc.text());
  if (static_cast<int64_t>(fi.size) != size) return base::errorf("{} bytes on disk, {} expected", fi.size, size);
  auto [sum, ok] = sumFrom(fd, offset);
  if (!ok) return base::newError("read back failed");
  if (sum != hex) return base::newError("the bytes on disk differ from the text sent");
  return {};
}

std::string dirOf(const std::string& path) {
  // "/a/b.txt" gives "/a". A bare name such as "b.txt" has no parent and gives "/", so callers
  // must pass absolute paths.
  std::string d = std::filesystem::path(path).parent_path().string();
  return d.empty() ? "/" : d;
}

// The name is used relative to the descriptor of the folder from dirOf. A path ending in a slash
// would give an empty name.
std::string baseOf(const std::string& path) { return std::filesystem::path(path).filename().string(); }

}  // namespace

std::string hostUnique() { return base::randomHex(8); }

namespace {

// This counts newline bytes, not lines: "a\nb" gives 1. readTool adds the unfinished last line
// itself, while hostFileSum reports the plain count.
int64_t countLF(std::string_view s) { return static_cast<int64_t>(std::count(s.begin(), s.end(), '\n')); }

// Occurrences without overlap; an empty needle counts the places between characters.
int64_t occurrences(std::string_view hay, std::string_view needle) {
  if (needle.empty()) {
    int64_t n = 1;
    // The step is one character, and at least one byte so the loop moves on even if the decoder
    // reports a width of zero. For "ab" n goes 1, 2, 3.
    for (size_t i = 0; i < hay.size(); n++) i += std::max<size_t>(base::decodeRune(hay.substr(i)).second, 1);
    return n;
  }
  int64_t n = 0;
  // The search resumes behind the match: "aa" in "aaa" is found at 0, then looked for from 2, so
  // the count is 1. The needle isn't empty here, so the position moves on each time.
  for (size_t p = hay.find(needle); p != std::string_view::npos; p = hay.find(needle, p + needle.size())) n++;
  return n;
}

// The content of a file for edit: none when the path does not exist.
base::Result<std::optional<std::string>> currentContent(const std::string& configFolder, const std::string& path) {
  plat::FileInfo fi;
  // A missing file is kept apart from an empty one, so editTool notices a file that appears or
  // vanishes during approval. Other stat errors fall through to hostReadFile, which reports them.
  if (plat::statPath(path, false, fi).is(plat::errNotFound)) return std::optional<std::string>{};
  auto data = hostReadFile(configFolder, path);
  if (!data) return std::unexpected(data.error());
  return std::optional<std::string>{std::move(*data)};
}

}  // namespace

base::Result<std::string> hostReadFile(const std::string& configFolder, const std::string& path) {
  plat::FileInfo looked, opened;
  if (!lookAt(path, looked)) return std::unexpected(base::newError(kCannotOpen));
  // The look doesn't follow links, so a symbolic link, folder, device or FIFO is refused here
  // before anything is opened.
  if (looked.type != plat::FileType::regular || static_cast<int64_t>(looked.size) > kHostReadMax)
    return std::unexpected(base::newError(kNeedRegularRead));
  plat::Fd fd = openSame(path, looked, plat::oflags::read, opened);
  if (!fd.valid() || opened.type != plat::FileType::regular || isProtected(configFolder, opened))
    return std::unexpected(base::newError(kReadFailed));
  // The bytes are read straight into the string's room, which is not filled with zeros first:
  // for a folder of small files that fill cost as much as the reading.
  std::string out;
  // The extra byte lets one read prove the end: for a file of 100 bytes the room is 101, the read
  // returns 100, and the loop stops. An empty file asks for 1 byte and gets 0.
  size_t room = static_cast<size_t>(std::min<uint64_t>(opened.size, kHostReadMax)) + 1, got = 0;
  bool failed = false, ended = false;
  while (!ended) {
    if (got == room) {
      // A full buffer means the file grew after the stat. The room doubles up to one byte over the
      // limit, and filling that last byte proves the file is too large.
      if (static_cast<int64_t>(got) > kHostReadMax) return std::unexpected(base::newError(kReadFailed));
      room = std::min<size_t>(room * 2, kHostReadMax + 1);
    }
    // Growing keeps the `got` bytes already in the string, and the value returned becomes its new
    // length. The operation must not throw, so a read error leaves it through `failed`.
    out.resize_and_overwrite(room, [&](char* p, size_t n) {
      const size_t want = n - got;
      plat::IoResult r = plat::readSome(fd.get(), std::span<char>(p + got, want));
      if (r.err) failed = true;
      else got += static_cast<size_t>(r.n);
      // A regular file reads short only at its end, so no second read is needed to see it.
      ended = failed || static_cast<size_t>(r.n) < want;
      return got;
    });
  }
  if (failed || static_cast<int64_t>(got) > kHostReadMax) return std::unexpected(base::newError(kReadFailed));
  return out;
}

// Reads in pieces and keeps only size, sum and newline count, so it also serves files too big for
// hostReadFile. writeTool uses the result as a fingerprint before and after the approval, and as
// the report at the end.
base::Result<hostSum> hostFileSum(const std::string& configFolder, const std::string& path) {
  plat::FileInfo looked, opened;
  if (!lookAt(path, looked)) return std::unexpected(base::newError(kCannotOpen));
  if (looked.type != plat::FileType::regular) return std::unexpected(base::newError(kNeedRegular));
  if (static_cast<int64_t>(looked.size) > kHostWriteMax)
    return std::unexpected(base::errorf("the file is {} bytes, over the 64 MiB a write can handle", looked.size));
  plat::Fd fd = plat::openNoLinks(path, plat::oflags::read | plat::nfflags::nonBlock).value_or(plat::Fd());
  if (!fd.valid()) return std::unexpected(base::newError(kCannotOpen));
  // A descriptor whose stat fails can't be identified, so it is refused with the same answer as a
  // protected file.
  if (plat::statFd(fd.get(), opened) || isProtected(configFolder, opened))
    return std::unexpected(base::newError(kProtected));
  if (!plat::sameFile(opened, looked) || opened.type != plat::FileType::regular)
    return std::unexpected(base::newError(kNeedRegular));
  base::Sha256 h;
  hostSum s;
  std::string buf(static_cast<size_t>(kPiece), '\0');
  for (;;) {
    plat::IoResult r = plat::readSome(fd.get(), buf);
    if (r.err) return std::unexpected(base::newError("file read failed"));
    if (r.n == 0) break;
    std::string_view piece(buf.data(), static_cast<size_t>(r.n));
    s.size += r.n;
    // The size was checked on the path before the open; this running count holds the limit if the
    // file grows during the loop.
    if (s.size > kHostWriteMax) return std::unexpected(base::newError("the file grew past 64 MiB while it was read"));
    h.update(piece);
    // Counts of pieces can be added up because a newline is a single byte and can't be split
    // between two of them.
    s.lines += countLF(piece);
  }
  s.hex = h.hexSum();
  return s;
}

// Opens the path anew and applies checkFd, with the same meaning of the arguments: `size` for the
// whole file, `hex` for the part from `offset` on.
base::Error hostCheckFile(const std::string& path, int64_t offset, int64_t size, const std::string& hex) {
  auto fd = plat::openNoLinks(path, plat::oflags::read | plat::nfflags::nonBlock);
  if (!fd) return base::errorf("open {}: {}", path, fd.error().text());
  return checkFd(fd->get(), offset, size, hex);
}

// The new content is written to a temporary file beside the target, synced, read back, given its
// mode and only then renamed, so a reader of the path finds the old content or the new, not a
// half. Whether the old content is still the approved one isn't checked here; editTool and
// writeTool compare it before they call.
base::Error hostWriteFile(const std::string& configFolder, const std::string& path, std::string_view data) {
  if (static_cast<int64_t>(data.size()) > kHostWriteMax)
    return base::newError("file too large (64 MiB maximum; a Vxm OS transfer is at most 16 MiB)");
  plat::FileInfo old;
  unsigned mode = 0644;
  if (lookAt(path, old)) {
    // A rename would replace a link itself and not what it points to, so anything but a regular
    // file is refused. The mode of an existing file is carried over to its replacement.
    if (old.type != plat::FileType::regular) return base::newError(kNeedRegular);
    mode = old.mode;
  }
  // The temporary file and the rename both go through the folder's own descriptor, so the
  // bytes land in the folder that was checked even if its path changes meanwhile.
  const base::Error noTemp = base::newError("cannot create temporary file in destination directory");
  plat::Fd dir = plat::openNoLinks(dirOf(path), plat::oflags::read | plat::oflags::directory).value_or(plat::Fd());
  if (!dir.valid()) return noTemp;
  std::string name = baseOf(path);
  std::string tmp;
  plat::Fd fd;
  for (int i = 0; i < 8 && !fd.valid(); i++) {
    tmp = name + ".vxm-" + hostUnique();
    // Exclusive creation fails on a name that exists, so no other file is opened or emptied. Mode
    // 0600 keeps the unfinished content to the owner until the final mode is set.
    auto made =
        plat::openAt(dir.get(), tmp, plat::oflags::readWrite | plat::oflags::create | plat::oflags::exclusive, 0600);
    // Only a name already taken is worth another random suffix; other errors would come back, so
    // they end the loop at once.
    if (made) fd = std::move(*made);
    else if (!made.error().is(plat::errExists)) break;
  }
  if (!fd.valid()) return noTemp;
  // Once the temporary file exists, a failure has to pass through here, or the file would stay
  // behind in the folder.
  auto fail = [&] {
    fd.reset();
    (void)plat::unlinkAt(dir.get(), tmp);
    return base::newError("file write failed");
  };
  plat::FileInfo fi;
  if (plat::statFd(fd.get(), fi) || isProtected(configFolder, fi)) return fail();
  // The sync comes before the rename; otherwise a crash could leave the target's name on content
  // that never reached the disk.
  if (plat::writeAll(fd.get(), data).err || plat::syncFd(fd.get())) return fail();
  if (checkFd(fd.get(), 0, static_cast<int64_t>(data.size()), base::sha256Hex(data))) return fail();
  if (plat::chmodFd(fd.get(), mode)) return fail();
  fd.reset();
  if (plat::renameAt(dir.get(), tmp, name)) {
    (void)plat::unlinkAt(dir.get(), tmp);
    return base::newError("file write failed");
  }
  (void)plat::syncFd(dir.get());
  return {};
}

// Adds to the file in place, unlike hostWriteFile, so a failure can leave a partial tail;
// `approvedSize` is both the size the file must still have and the point to cut back to.
base::Error hostAppendFile(const std::string& configFolder, const std::string& path, std::string_view data,
                           int64_t approvedSize) {
  plat::FileInfo looked, opened;
  if (!lookAt(path, looked) || looked.type != plat::FileType::regular) return base::newError(kNeedRegular);
  // Append mode puts the bytes at the end of the file, and reading is needed too because checkFd
  // reads them back through this descriptor.
  plat::Fd fd = plat::openNoLinks(path, plat::oflags::readWrite | plat::oflags::append | plat::nfflags::nonBlock)
                    .value_or(plat::Fd());
  if (!fd.valid()) return base::newError("cannot open the file to add to it");
  if (plat::statFd(fd.get(), opened) || isProtected(configFolder, opened)) return base::newError(kProtected);
  if (opened.type != plat::FileType::regular) return base::newError(kNeedRegular);
  if (static_cast<int64_t>(opened.size) != approvedSize) return base::newError(kChanged);
  // Holds the failure, if there is one: it stays empty when write, sync and read back all succeed.
  // Only the added bytes are summed, not the old part.
  base::Error landed;
  if (plat::IoResult r = plat::writeAll(fd.get(), data); r.err) landed = base::errorf("write: {}", r.err.text());
  else if (plat::SysError rc = plat::syncFd(fd.get()); rc) landed = base::errorf("sync: {}", rc.text());
  else
    landed = checkFd(fd.get(), approvedSize, approvedSize + static_cast<int64_t>(data.size()), base::sha256Hex(data));
  if (!landed) return {};
  (void)plat::truncateFd(fd.get(), static_cast<uint64_t>(approvedSize));
  (void)plat::syncFd(fd.get());
  return base::errorf("the part did not land whole ({}); the file is back to its {} bytes from before this call",
                      landed.text(), approvedSize);
}

hostResult hostReadBytes(std::string_view data, int64_t offset, int64_t cap) {
  const int64_t size = static_cast<int64_t>(data.size());
  // An offset equal to the size is allowed and gives empty output with `truncated` false, so a
  // reader that continues from the last next_offset ends cleanly.
  if (offset < 0 || offset > size) return hostErr(fmt::format("offset 0..{} (the file's size)", size));
  auto cont = [&](int64_t i) {
    // In UTF-8 the bytes of the form 10xxxxxx continue a character. Both ends of the range move
    // back off them, so a character isn't split between two parts. For "aé" (3 bytes) with a cap
    // of 2, the end moves from 2 to 1, and the next part starts at 1 with the whole "é".
    return i < size && (static_cast<unsigned char>(data[static_cast<size_t>(i)]) & 0xC0) == 0x80;
  };
  while (offset > 0 && cont(offset)) offset--;
  int64_t end = std::min(size, offset + cap);
  while (end > offset && cont(end)) end--;
  hostResult r{{"ok", true},
               {"output", hostSafe(data.substr(static_cast<size_t>(offset), static_cast<size_t>(end - offset)))},
               {"offset", offset},
               {"next_offset", end},
               {"bytes", size},
               {"truncated", end < size}};
  if (end < size)
    r["note_cut"] =
        fmt::format("bytes {}-{} of {} shown; read again with offset {} for the next part", offset, end, size, end);
  return r;
}

std::string hostReadNote(std::string_view data, int64_t lines, int64_t start, int64_t next, bool nothingShown) {
  if (nothingShown && next >= 1 && next <= lines) {
    // Find where line `next` begins and how long it is.
    size_t at = 0;
    for (int64_t n = 1; n < next; n++) at = data.find('\n', at) + 1;
    size_t lf = data.find('\n', at);
    size_t len = (lf == std::string_view::npos ? data.size() : lf + 1) - at;
    return fmt::format(
        "line {} alone is {} bytes, longer than one result: read it in parts with offset (offset {} is where it "
        "begins; the file is {} bytes)",
        next, len, at, data.size());
  }
  return fmt::format("lines {}-{} of {} shown; read again with start {} for the next part", start, next - 1, lines,
                     next);
}

hostResult hostTools::readTool(const std::string& path, const hostResult& args) {
  auto data = hostReadFile(configFolder(), path);
  if (!data) return hostErr(data.error());
  // The mere presence of "offset" selects reading by bytes; start and limit are then ignored.
  if (args.is_object() && args.contains("offset")) return hostReadBytes(*data, num(args, "offset", 0), cap());
  const std::string_view text = *data;
  const int64_t start = num(args, "start", 1), limit = num(args, "limit", 200), max = cap();
  // Text after the last newline counts as a line: "a\nb" has 2 lines, "a\n" has 1 and an empty
  // file has 0.
  const int64_t lines = countLF(text) + (text.empty() || text.back() == '\n' ? 0 : 1);
  std::string out;
  int64_t n = 1, shown = 0;
  bool stopped = false;
  // n numbers the line at `at` from 1 and also counts the lines skipped before `start`, so the
  // printed numbers are those of the file.
  for (size_t at = 0; at < text.size(); n++) {
    size_t lf = text.find('\n', at);
    size_t next = lf == std::string_view::npos ? text.size() : lf + 1;
    std::string_view line = text.substr(at, next - at);
    if (n >= start) {
      // Tested before the line is added, so a line is shown whole or not at all. If the first
      // wanted line is already too long, `shown` stays 0 and hostReadNote points to reading by
      // offset.
      if (n >= start + limit || static_cast<int64_t>(out.size() + line.size()) > max) {
        stopped = true;
        break;
      }
      // The newline is taken off and put back below, so a last line without one still ends its row
      // in the output.
      if (line.ends_with('\n')) line.remove_suffix(1);
      out += fmt::format("{}: ", n);
      out += line;
      out += '\n';
      shown++;
    }
    at = next;
  }
  // After a stop this is the first line not shown; otherwise it is the number of the last line, so
  // `truncated` is what tells whether more follows.
  const int64_t nextLine = stopped ? n : lines;
  hostResult r{
      {"ok", true}, {"output", hostSafe(out)}, {"truncated", stopped}, {"next_line", nextLine}, {"lines", lines}};
  if (stopped) r["note_cut"] = hostReadNote(text, lines, start, nextLine, shown == 0);
  return r;
}

hostResult hostTools::editTool(const std::string& path, const std::string& rel, const hostResult& args) {
  const std::string oldText = str(args, "old"), newText = str(args, "new");
  auto before = currentContent(configFolder(), path);
  if (!before) return hostErr(before.error());
  const std::string content = before->value_or("");
  // A missing file counts as empty content, so edit can't create one. The separate test for empty
  // old text is needed because an empty needle occurs once in empty content.
  if (int64_t n = occurrences(content, oldText); n != 1 || oldText.empty())
    return hostErr(fmt::format("old text must occur exactly once (it occurs {} times)", n));
  std::string updated = content;
  updated.replace(updated.find(oldText), oldText.size(), newText);
  if (!ask("write", rel, "edit " + path + "\nold:\n" + oldText + "\nnew:\n" + newText, false))
    return hostResult{{"ok", false}, {"error", kDeniedWrite}};
  // The approval may take any length of time, so the file is read again and compared in full.
  // `updated` was built from the earlier content and would undo a change made meanwhile.
  auto now = currentContent(configFolder(), path);
  if (!now) return hostErr(now.error());
  if (*now != *before) return hostErr(kChanged);
  if (base::Error e = hostWriteFile(configFolder(), path, updated)) return hostErr(e);
  return hostResult{{"ok", true}, {"path", rel}, {"bytes", updated.size()}};
}

hostResult hostTools::writeTool(const std::string& path, const std::string& rel, const hostResult& args) {
  if (!args.is_object() || !args.contains("text") || !args["text"].is_string()) return hostErr("write needs text");
  const std::string& text = args["text"].get_ref<const std::string&>();
  // Only a real boolean true appends; a string "true" leaves this a write that replaces the file.
  const bool append = args.contains("append") && args["append"].is_boolean() && args["append"].get<bool>();
  const int64_t len = static_cast<int64_t>(text.size());

  std::vector<std::string> problems;
  // The sender's length and sum are optional, and both are checked before reporting, so one answer
  // names every mismatch.
  if (args.contains("text_bytes") && args["text_bytes"].is_number()) {
    int64_t sent = num(args, "text_bytes", len);
    if (sent != len) problems.push_back(fmt::format("{} bytes were sent, {} arrived", sent, len));
  }
  if (std::string want = str(args, "text_sha256"); !want.empty()) {
    // The comparison is by characters, so a sum sent in capitals is lowered first. The unsigned
    // char matters: tolower is undefined for negative values other than EOF.
    std::transform(want.begin(), want.end(), want.begin(), [](unsigned char c) { return std::tolower(c); });
    if (want != base::sha256Hex(text)) problems.emplace_back("its sha256 differs from the sender's");
  }
  if (!problems.empty()) {
    std::string joined;
    for (const auto& p : problems) joined += (joined.empty() ? "" : "; ") + p;
    return hostErr(fmt::format(
        "the text arrived cut or changed ({}); nothing was written. Send it again, or in parts of a few hundred lines "
        "with \"append\": true",
        joined));
  }

  plat::FileInfo fi;
  // True for whatever is at the path, folders and links included; hostFileSum then refuses those
  // that aren't regular files.
  const bool existed = lookAt(path, fi);
  hostSum before;
  if (existed) {
    auto s = hostFileSum(configFolder(), path);
    if (!s) return hostErr(s.error());
    before = *s;
  }
  // Appending 5 MiB to a file of 60 gives 65 and is refused before the user is asked. Otherwise
  // the old size plays no part, since the content is replaced.
  const int64_t would = append && existed && before.size > 0 ? before.size + len : len;
  if (would > kHostWriteMax)
    return hostErr(fmt::format("the file would be {} bytes, over the 64 MiB limit of a write", would));

  std::string shown = text.size() > kPromptShow
                          ? text.substr(0, kPromptShow) + fmt::format("\n... ({} bytes in all)", text.size())
                          : text;
  if (!ask("write", rel, (append ? "append to " : "write ") + path + "\ntext:\n" + shown, false))
    return hostResult{{"ok", false}, {"error", kDeniedWrite}};

  // What was approved must still hold: an existing file needs the same size and sum, and a path
  // that was free must still be free.
  if (existed) {
    auto s = hostFileSum(configFolder(), path);
    if (!s || s->size != before.size || s->hex != before.hex) return hostErr(kChanged);
  } else if (lookAt(path, fi)) {
    return hostErr(kChanged);
  }
  // Folders are made only after the approval, and before the write, which has to open the parent
  // folder.
  if (plat::SysError rc = plat::makeFolders(dirOf(path), 0755))
    return hostErr(fmt::format("mkdir {}: {}", dirOf(path), rc.text()));
  // Appending to a path that doesn't exist is an ordinary write of a new file.
  base::Error e = append && existed ? hostAppendFile(configFolder(), path, text, before.size)
                                    : hostWriteFile(configFolder(), path, text);
  if (e) return hostErr(e);
  // The answer describes the file as it is read back from its path. After an append, `bytes`,
  // `lines` and `sha256` cover the whole file, and `written` only the part sent.
  auto after = hostFileSum(configFolder(), path);
  if (!after) return hostErr(after.error());
  hostResult r{{"ok", true},     {"path", rel},           {"bytes", after->size},
               {"written", len}, {"lines", after->lines}, {"sha256", after->hex}};
  if (append) r["appended"] = true;
  return r;
}

}  // namespace vxm
