// Long output: a head and a tail in the result, the whole of it (up to 8 MiB) in a spill
// file the model can read or grep instead of running the command again.
#include <algorithm>
#include <chrono>

#include "files.h"
#include "plat/fd.h"
#include "plat/fs.h"
#include "plat/nofollow.h"

namespace vxm {

namespace {

constexpr size_t kSpillKeep = 16;

// True in the middle of a UTF-8 character: its later bytes all have the top bits 10. An index at
// the end of the text gives false, which also ends the loops in hostHeadTail.
bool continuation(std::string_view s, size_t i) {
  return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
}

// Deletes the oldest spills beyond kSpillKeep. A name starts with the clock in nanoseconds, so
// sorting the names as text puts them in order of age while the numbers have equally many digits.
// Failures are ignored, since the output itself is already saved.
void pruneSpills(int dirFd, const std::string& dir) {
  std::vector<plat::DirEntry> entries;
  (void)plat::listDir(dir, entries);
  std::vector<std::string> spills;
  for (auto& e : entries)
    if (e.name.starts_with("out-") && e.name.ends_with(".txt")) spills.push_back(e.name);
  if (spills.size() <= kSpillKeep) return;
  std::sort(spills.begin(), spills.end());
  for (size_t i = 0; i + kSpillKeep < spills.size(); i++) (void)plat::unlinkAt(dirFd, spills[i]);
}

}  // namespace

// Reports the whole size even when part of the data is dropped, so a writer does not take a full
// buffer for a short write; cut records the loss.
size_t hostCapBuf::Write(std::string_view data) {
  const size_t room = kCap > b.size() ? kCap - b.size() : 0;
  if (data.size() <= room) {
    b.append(data);
  } else {
    b.append(data.substr(0, room));
    cut = true;
  }
  return data.size();
}

// A quarter of cap goes to the head and the rest to the tail; the marker line comes on top. With
// 40000 bytes and a cap of 16000 the head gets at most 4000 and the tail at most 12000.
std::string hostHeadTail(std::string_view data, int64_t cap, const std::string& spillPath) {
  if (cap < 0) cap = 0;
  const size_t c = static_cast<size_t>(cap);
  if (data.size() <= c) return std::string(data);
  const size_t quarter = c / 4;
  size_t head = quarter;
  // A line break is used only in the second half of the head's share, so one long line cannot
  // shrink it to almost nothing: for 4000 the break must lie at 2000 or later.
  if (size_t lf = data.substr(0, quarter).rfind('\n'); lf != std::string_view::npos && lf >= quarter / 2) head = lf + 1;
  while (head > 0 && continuation(data, head)) head--;
  const size_t tailCap = c - quarter;
  size_t tail = data.size() - tailCap;
  if (size_t lf = data.substr(tail).find('\n'); lf != std::string_view::npos && lf < tailCap / 2) tail += lf + 1;
  while (tail < data.size() && continuation(data, tail)) tail++;
  std::string where = spillPath.empty() ? "it was not saved" : "the whole output is in " + spillPath;
  std::string out(data.substr(0, head));
  out += fmt::format("\n[... {} bytes left out here; {} ...]\n", tail - head, where);
  out += data.substr(tail);
  return out;
}

std::string hostSpill(const std::string& folder, const std::string& tool, std::string_view data) {
  if (folder.empty()) return {};
  std::string dir = hxChatTmp(folder);
  if (dir.empty()) return {};
  // The spill folder is opened without links, so a link put in its place by a command of the
  // chat cannot send the file elsewhere.
  plat::Fd d = plat::openNoLinks(dir, plat::oflags::read | plat::oflags::directory).value_or(plat::Fd());
  if (!d.valid()) return {};
  data = data.substr(0, std::min<size_t>(data.size(), kHostSpillMax));
  auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::string name;
  plat::Fd fd;
  // Exclusive creation refuses a name that exists, so two spills of the same nanosecond move on to
  // ns + 1 and so on, up to eight tries; another error gives up at once.
  for (int i = 0; i < 8 && !fd.valid(); i++) {
    name = fmt::format("out-{}-{}.txt", ns + i, tool);
    auto made = plat::openAt(d.get(), name, plat::oflags::write | plat::oflags::create | plat::oflags::exclusive, 0600);
    if (made) fd = std::move(*made);
    else if (!made.error().is(plat::errExists)) return {};
  }
  if (!fd.valid()) return {};
  if (plat::writeAll(fd.get(), data).err) {
    fd.reset();
    (void)plat::unlinkAt(d.get(), name);
    return {};
  }
  fd.reset();
  pruneSpills(d.get(), dir);
  return std::string(kHostSpillDir) + "/" + name;
}

void hostCutOutput(hostResult& res, const std::string& folder, const std::string& tool, std::string_view out,
                   int64_t fullSize, int64_t cap, const std::function<std::string(std::string)>& transform) {
  std::string text(out);
  if (transform) text = transform(std::move(text));
  // fullSize can be larger than out when the caller already dropped a part, so a text that fits
  // cap by itself can still count as cut.
  if (cap >= fullSize && cap >= static_cast<int64_t>(out.size())) {
    res["output"] = hostSafe(text);
    return;
  }
  std::string spill = hostSpill(folder, tool, text);
  res["output"] = hostSafe(hostHeadTail(text, cap, spill));
  res["truncated"] = true;
  res["output_bytes"] = fullSize;
  if (spill.empty()) return;
  res["output_file"] = spill;
  std::string note = fmt::format(
      "the output was {} bytes; only its start and end are above. The whole output is in {}: read it with read (path "
      "{}, start and limit in lines) or search it with grep (path {}), instead of running the command again.",
      fullSize, spill, spill, spill);
  if (fullSize > kHostSpillMax) note += fmt::format(" That file holds its first {} bytes.", kHostSpillMax);
  res["note_cut"] = note;
}

}  // namespace vxm
