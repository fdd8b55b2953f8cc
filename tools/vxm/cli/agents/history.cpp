// A record's transcript read backwards: the end of a long transcript for a first view, then
// older pages from the history bound towards the start, in windows that grow until they hold
// the events asked for.
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "agents/transcript.h"
#include "internal.h"

namespace vxm {

namespace {

// Fills an agent record's event list from the end of its transcript and extends it backwards on
// request. primeTail reads the first window and sets evHist_, the byte offset where unread history
// ends; eventsBefore answers from kept events and otherwise reads the window that ends at evHist_,
// puts its events in front and moves evHist_ down. Both release mu_ while reading the file, so
// they check the shared state again before changing it. olderCursor and histEvent tell a reader
// whether an earlier page exists.
constexpr int64_t kFirstWindow = 32 << 10;
// Eight doublings of 32 KiB give exactly 8 MiB, so a read makes at most nine passes.
constexpr int64_t kMaxWindow = 8 << 20;
/// Where numbering starts when older lines stay unread, so pages read later fit below.
constexpr int64_t kSeqBase = 1000000;

struct windowRead {
  bool ok = false;
  // Offset of the first whole line in the window, where the next older read must end. 0 means the
  // start of the file was reached.
  int64_t bound = 0;
  std::vector<xdEvent> evs;
  // Bytes after the last newline: a line that was still unfinished when it was read.
  std::string carry;
  int64_t tokens = 0;
};

// Reads windows ending at `end`, doubling from 32 KiB, until one holds `want` events, reaches
// the start of the file or is 8 MiB.
windowRead readWindows(const std::string& path, const std::string& provider, bool side, int64_t end, int64_t want) {
  windowRead out;
  std::ifstream in(path, std::ios::binary);
  if (!in) return out;
  for (int64_t size = kFirstWindow;; size *= 2) {
    // Near the start of the file the window shrinks to what is left: with `end` at 100 KiB the
    // passes read 32, 64 and then 100 KiB.
    int64_t n = std::min({size, end, kMaxWindow});
    int64_t off = end - n;
    std::string window(static_cast<size_t>(n), '\0');
    // A short read in the previous pass leaves failbit set, and seekg would then do nothing.
    in.clear();
    in.seekg(off);
    in.read(window.data(), static_cast<std::streamsize>(n));
    auto got = static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0));
    // Nothing readable: the result of the previous, smaller window stands, or ok = false on the
    // first pass.
    if (got == 0 && n > 0) return out;
    window.resize(got);
    auto [skip, bound] = xdTailBound(path, off, window);
    windowRead w;
    w.ok = true;
    w.bound = bound;
    w.evs = xdParseWindow(provider, side, window, skip, w.carry, w.tokens);
    // A wider window covers the smaller one again, so its result replaces the earlier one; adding
    // them up would count events and tokens twice.
    out = std::move(w);
    if (static_cast<int64_t>(out.evs.size()) >= want || out.bound <= 0 || n >= end || n >= kMaxWindow) return out;
  }
}

}  // namespace

std::pair<bool, int64_t> xdTailBound(const std::string& path, int64_t off, std::string_view window) {
  if (off <= 0) return {false, 0};
  char before = 0;
  std::ifstream in(path, std::ios::binary);
  if (in) {
    in.seekg(off - 1);
    in.get(before);
    if (!in) before = 0;
  }
  // The byte before the window decides whether it opens on a line start. If that byte can't be
  // read, the first line is treated as cut.
  if (before == '\n') return {false, off};
  size_t nl = window.find('\n');
  // The whole window lies inside one line, so no line starts in it and the bound is the window's
  // end.
  if (nl == std::string_view::npos) return {true, off + static_cast<int64_t>(window.size())};
  return {true, off + static_cast<int64_t>(nl) + 1};
}

std::vector<xdEvent> xdParseWindow(const std::string& provider, bool side, std::string_view window, bool skip,
                                   std::string& carry, int64_t& tokens) {
  std::vector<xdEvent> out;
  carry.clear();
  if (window.empty()) return out;
  if (skip) {
    size_t nl = window.find('\n');
    if (nl == std::string_view::npos) return out;
    window.remove_prefix(nl + 1);
  }
  size_t last = window.rfind('\n');
  if (last == std::string_view::npos) {
    carry.assign(window);
    return out;
  }
  carry.assign(window.substr(last + 1));
  // The body leaves out the last newline; otherwise the loop would see an extra empty line at the
  // end.
  std::string_view body = window.substr(0, last);
  for (size_t from = 0; from <= body.size();) {
    size_t nl = body.find('\n', from);
    if (nl == std::string_view::npos) nl = body.size();
    std::string_view line = body.substr(from, nl - from);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    for (auto& e : side ? xdParseLine(provider, unsideChain(line)) : xdParseLine(provider, line)) {
      // Usage entries only add to the token sum. They take no sequence number and don't count
      // towards the events wanted.
      if (e.T == "usage") tokens += e.Tokens;
      else out.push_back(std::move(e));
    }
    from = nl + 1;
  }
  return out;
}

void xdAgent::primeTail(int want) {
  if (want < 1) want = 50;
  std::string path;
  bool side;
  {
    // The lock covers only the checks and copies, so a slow disk doesn't block other users of the
    // record.
    std::lock_guard lk(mu_);
    if (!evs_.empty() || evOff_ > 0 || (Provider != "claude" && Provider != "codex")) return;
    path = evPath_;
    side = side_;
  }
  if (path.empty()) path = transcriptPath();
  if (path.empty()) return;
  std::error_code ec;
  auto size = static_cast<int64_t>(std::filesystem::file_size(path, ec));
  if (ec || size <= 0) {
    // The file is empty or can't be measured: the path is remembered but evOff_ stays 0, so a
    // later call can still do the first read.
    std::lock_guard lk(mu_);
    if (evPath_.empty()) {
      evPath_ = path;
      evAuto_ = true;
      evCheck_ = xdClock::now();
    }
    return;
  }
  windowRead w = readWindows(path, Provider, side, size, want);
  if (!w.ok) return;
  std::lock_guard lk(mu_);
  // Another thread may have filled the record during the unlocked read; its events win and this
  // window is dropped.
  if (!evs_.empty() || evOff_ > 0) return;
  if (evPath_.empty()) {
    evPath_ = path;
    evAuto_ = true;
  }
  evCheck_ = xdClock::now();
  evOff_ = size;
  evHist_ = w.bound;
  evCarry_ = std::move(w.carry);
  turnTokens_ += w.tokens;
  // With unread history the first event gets 1000001, which leaves 1 to 1000000 for older pages. A
  // file read from its start counts from 1.
  if (w.bound > 0 && evSeq_ == 0) evSeq_ = kSeqBase;
  for (auto& e : w.evs) {
    e.Seq = ++evSeq_;
    evs_.push_back(std::move(e));
  }
  if (!evs_.empty()) bump();
}

std::vector<xdEvent> xdAgent::eventsBefore(int64_t before, int want) {
  if (want < 1) want = 50;
  if (before <= 1) return {};
  std::vector<xdEvent> got;
  int64_t oldest = 0, hist;
  std::string path;
  bool side;
  {
    std::lock_guard lk(mu_);
    for (const auto& e : evs_) {
      if (e.Seq > 0 && (oldest == 0 || e.Seq < oldest)) oldest = e.Seq;
      if (e.Seq > 0 && e.Seq < before) got.push_back(e);
    }
    if (static_cast<int>(got.size()) >= want) {
      // got is in ascending order, so dropping from the front keeps the newest `want` events
      // before the cursor.
      got.erase(got.begin(), got.end() - want);
      return got;
    }
    hist = evHist_;
    path = evPath_;
    side = side_;
    // With no kept events, the page is numbered to end just below the cursor, or below kSeqBase if
    // that is lower.
    if (evs_.empty()) oldest = std::min<int64_t>(before, kSeqBase);
  }
  if (hist <= 0 || path.empty() || oldest <= 1) return got;
  windowRead w = readWindows(path, Provider, side, hist, want - static_cast<int64_t>(got.size()));
  if (!w.ok || w.evs.empty()) return got;
  std::lock_guard lk(mu_);
  // A changed evHist_ means another call already paged this stretch; adding it again would
  // duplicate events.
  if (evHist_ != hist) return got;
  int64_t e = oldest;
  if (!evs_.empty()) {
    e = 0;
    for (const auto& k : evs_)
      if (k.Seq > 0 && (e == 0 || k.Seq < e)) e = k.Seq;
  }
  if (e < 2) return got;
  auto n = static_cast<int64_t>(w.evs.size());
  // Only the numbers 1 to e - 1 are free below the oldest kept event, so a larger batch loses its
  // oldest events.
  if (n >= e) {
    w.evs.erase(w.evs.begin(), w.evs.end() - (e - 1));
    n = e - 1;
  }
  std::vector<xdEvent> older;
  for (int64_t i = 0; i < n; i++) {
    // Numbers run up to e - 1: with e = 1000001 and n = 65 they are 999936 to 1000000.
    w.evs[static_cast<size_t>(i)].Seq = e - n + i;
    if (w.evs[static_cast<size_t>(i)].Seq < before) older.push_back(w.evs[static_cast<size_t>(i)]);
  }
  if (older.empty()) return got;
  // The kept list stays in number order: everything read here is older than what it held.
  std::vector<xdEvent> all = older;
  all.insert(all.end(), std::make_move_iterator(evs_.begin()), std::make_move_iterator(evs_.end()));
  evs_ = std::move(all);
  evHist_ = w.bound;
  older.insert(older.end(), got.begin(), got.end());
  if (static_cast<int>(older.size()) > want) older.erase(older.begin(), older.end() - want);
  return older;
}

int64_t xdAgent::olderCursor(int64_t before) const {
  if (before <= 1) return 0;
  std::lock_guard lk(mu_);
  for (const auto& e : evs_)
    if (e.Seq > 0 && e.Seq < before) return before;
  // No kept event is older, so the cursor stays valid only while unread bytes remain; 0 tells the
  // caller to stop paging.
  return evHist_ > 0 ? before : 0;
}

xdEvent xdAgent::histEvent(int64_t before) const {
  xdEvent h;
  h.T = "hist";
  if (before > 0) {
    // olderCursor takes mu_ itself, so it is called here without the lock held.
    h.Before = olderCursor(before);
  } else {
    std::lock_guard lk(mu_);
    h.Before = evHist_ >= 1 ? kSeqBase : 0;
  }
  return h;
}

}  // namespace vxm
