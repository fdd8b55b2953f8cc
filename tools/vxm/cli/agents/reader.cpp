// A record's transcript reader: where the session's transcript lies, and reading what was
// appended since the last call into numbered events, keeping the newest of them.
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "agents/transcript.h"
#include "internal.h"
#include "base/text.h"
#include "plat/fs.h"

namespace vxm {

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

constexpr int64_t kMaxRead = 64 << 20;

struct fileFacts {
  bool ok = false;
  int64_t size = 0;
  fs::file_time_type mtime{};
};

fileFacts examine(const std::string& path) {
  fileFacts f;
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (ec || !fs::is_regular_file(st)) return f;
  f.size = static_cast<int64_t>(fs::file_size(path, ec));
  if (ec) return f;
  f.mtime = fs::last_write_time(path, ec);
  f.ok = !ec;
  return f;
}

int64_t unixSeconds(fs::file_time_type t) {
  auto sys = std::chrono::file_clock::to_sys(t);
  return std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
}

std::vector<std::string> sortedEntries(const std::string& dir, bool folders) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (it->is_directory(e2) == folders) out.push_back(it->path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string join(const std::string& a, const std::string& b) { return (fs::path(a) / b).string(); }

// Files named `name` one folder level below `dir`, in folder-name order.
std::vector<std::string> oneLevel(const std::string& dir, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& sub : sortedEntries(dir, true)) {
    std::string p = join(join(dir, sub), name);
    if (examine(p).ok) out.push_back(p);
  }
  return out;
}

std::string projectKey(const std::string& cwd) {
  std::string k = cwd;
  for (char& ch : k)
    if (!std::isalnum(static_cast<unsigned char>(ch)) || static_cast<unsigned char>(ch) >= 0x80) ch = '-';
  return k;
}

}  // namespace

// Marks a subagent's lines as ordinary ones: "isSidechain" <space> : <space> true.
std::string unsideChain(std::string_view line) {
  constexpr std::string_view kKey = "\"isSidechain\"";
  std::string out;
  size_t from = 0;
  for (size_t at = line.find(kKey); at != std::string_view::npos; at = line.find(kKey, from)) {
    size_t p = at + kKey.size();
    while (p < line.size() && std::isspace(static_cast<unsigned char>(line[p]))) p++;
    if (p >= line.size() || line[p] != ':') {
      out.append(line.substr(from, p - from));
      from = p;
      continue;
    }
    p++;
    while (p < line.size() && std::isspace(static_cast<unsigned char>(line[p]))) p++;
    if (line.substr(p, 4) != "true") {
      out.append(line.substr(from, p - from));
      from = p;
      continue;
    }
    out.append(line.substr(from, at - from));
    out += "\"isSidechain\":false";
    from = p + 4;
  }
  out.append(line.substr(from));
  return out;
}

std::vector<std::string> xdClaudeRoots(const std::string& first) {
  std::vector<std::string> out;
  auto add = [&](const std::string& p) {
    if (p.empty()) return;
    std::string c = fs::path(p).lexically_normal().string();
    if (c.size() > 1 && c.back() == '/') c.pop_back();
    if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
  };
  add(first);
  add(xdLoadConfig().ClaudeConfigDir);
  add(plat::getEnv("CLAUDE_CONFIG_DIR"));
  std::string home = plat::homeDir();
  if (!home.empty()) {
    add(join(home, ".claude"));
    std::string accts = join(home, ".claude-accounts");
    for (const auto& name : sortedEntries(accts, true))
      if (!base::hasPrefix(name, ".")) add(join(accts, name));
  }
  return out;
}

std::string xdClaudeNewest(const std::string& sid, const std::string& cwd, const std::vector<std::string>& roots) {
  std::string best;
  fs::file_time_type bestTime{};
  auto consider = [&](const std::string& p) {
    fileFacts f = examine(p);
    if (!f.ok) return;
    if (best.empty() || f.mtime > bestTime) {
      best = p;
      bestTime = f.mtime;
    }
  };
  if (!cwd.empty())
    for (const auto& r : roots) consider(join(join(join(r, "projects"), projectKey(cwd)), sid + ".jsonl"));
  if (best.empty())
    for (const auto& r : roots)
      for (const auto& p : oneLevel(join(r, "projects"), sid + ".jsonl")) consider(p);
  return best;
}

std::string xdWSLTranscript(const std::string& folder, const std::string& sid) {
  if (sid.empty()) return "";
  std::vector<wslHome> homes = wslHomes();
  if (homes.empty()) return "";
  auto firstIn = [&](const std::string& unc) -> std::string {
    std::string local = wslLocal(unc);
    if (local.empty()) return "";
    auto found = oneLevel(join(local, "projects"), sid + ".jsonl");
    return found.empty() ? "" : found.front();
  };
  if (base::hasPrefix(folder, "/")) {
    for (const auto& h : homes) {
      std::string unc = "\\\\wsl.localhost\\" + h.Distro + folder;
      std::replace(unc.begin() + 2, unc.end(), '/', '\\');
      if (std::string p = firstIn(unc); !p.empty()) return p;
    }
  }
  for (const auto& h : homes)
    for (const auto& d : wslClaudeFolders(h))
      if (std::string p = firstIn(d.Unc); !p.empty()) return p;
  return "";
}

std::string xdAgent::transcriptFor(const std::string& sid) const {
  if (sid.empty()) return "";
  std::string root = xdProviderRoot(Provider, Cfg);
  if (Provider == "codex") {
    std::string last;
    std::string sessions = join(root, "sessions");
    for (const auto& y : sortedEntries(sessions, true))
      for (const auto& m : sortedEntries(join(sessions, y), true))
        for (const auto& d : sortedEntries(join(join(sessions, y), m), true))
          for (const auto& f : sortedEntries(join(join(join(sessions, y), m), d), false))
            if (base::hasPrefix(f, "rollout-") && base::hasSuffix(f, "-" + sid + ".jsonl"))
              last = join(join(join(join(sessions, y), m), d), f);
    return last;
  }
  if (Provider == "claude") {
    std::string p = xdClaudeNewest(sid, Cwd, xdClaudeRoots(root));
    return p.empty() ? xdWSLTranscript(root, sid) : p;
  }
  return "";
}

std::string xdAgent::transcriptPath() const {
  std::string sid;
  {
    std::lock_guard lk(mu_);
    sid = Sid;
  }
  return transcriptFor(sid);
}

void xdAgent::setTranscript(const std::string& path, bool side) {
  std::lock_guard lk(mu_);
  evPath_ = path;
  evAuto_ = false;
  side_ = side;
}

xdAgent::readerFacts xdAgent::reader() const {
  std::lock_guard lk(mu_);
  return {evSeq_, evHist_, evOff_, turnTokens_, evPath_};
}

void xdAgent::refresh(xdTime now) {
  if (Provider != "claude" && Provider != "codex") return;
  std::unique_lock lk(mu_);
  const bool claude = Provider == "claude";
  if (evPath_.empty()) {
    if (evLook_ != xdTime{} && now - evLook_ < 5s) return;
    evLook_ = now;
    std::string sid = Sid;
    lk.unlock();
    std::string found = transcriptFor(sid);
    lk.lock();
    if (found.empty() || !evPath_.empty()) return;
    evPath_ = found;
    evAuto_ = true;
    evCheck_ = now;
  }
  fileFacts cur = examine(evPath_);
  bool nothingNew = !cur.ok || evOff_ >= cur.size;
  bool quiet = !cur.ok || now - std::chrono::file_clock::to_sys(cur.mtime) >= 5s;
  if (evAuto_ && !side_ && claude && nothingNew && now - evCheck_ >= 5s && quiet) {
    evCheck_ = now;
    std::string sid = Sid, looked = evPath_;
    lk.unlock();
    std::string found = transcriptFor(sid);
    lk.lock();
    fileFacts nf = found.empty() ? fileFacts{} : examine(found);
    if (!found.empty() && found != looked && evPath_ == looked && nf.ok && (!cur.ok || nf.mtime > cur.mtime)) {
      // A newer file of the same session (a resumed conversation): read on there, after the
      // last line already seen.
      evPath_ = found;
      evOff_ = 0;
      evCarry_.clear();
      evSkip_ = false;
      evAfter_ = evLastTS_;
      evHist_ = 0;
      if (nf.size > kXdFirstRead) {
        evOff_ = nf.size - kXdFirstRead;
        evSkip_ = true;
        evHist_ = evOff_;
      }
      cur = nf;
    }
  }
  if (!cur.ok || evOff_ >= cur.size) return;
  if (evOff_ == 0 && cur.size > kXdFirstRead) {
    evOff_ = cur.size - kXdFirstRead;
    evCarry_.clear();
    evSkip_ = true;
    evHist_ = evOff_;
  }
  std::ifstream in(evPath_, std::ios::binary);
  if (!in) return;
  in.seekg(evOff_);
  if (!in) return;
  if (evSeq_ == 0 && evHist_ > 0) evSeq_ = 1000000;
  const int64_t before = evSeq_;
  // Once full, the kept events are a ring: a new event takes the oldest one's place, so a first
  // read of megabytes touches no more memory than the kept events need. `oldest` is where the
  // ring starts; the list is put back in order after the read.
  if (cur.size - evOff_ > (1 << 20)) evs_.reserve(kXdKeptEvents);
  size_t oldest = 0;
  auto keep = [&](xdEvent&& e) {
    // Older events paged in front may have made the list longer than it keeps.
    if (evs_.size() > kXdKeptEvents) evs_.erase(evs_.begin(), evs_.end() - kXdKeptEvents);
    if (evs_.size() < kXdKeptEvents) {
      evs_.push_back(std::move(e));
      return;
    }
    evs_[oldest] = std::move(e);
    if (++oldest == evs_.size()) oldest = 0;
  };
  auto take = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (claude) {
      std::string_view ts = xdLineTimeIn(line);
      if (!ts.empty()) {
        if (!evAfter_.empty() && ts <= evAfter_) return;
        evAfter_.clear();
        if (ts > evLastTS_) evLastTS_ = ts;
      } else if (!evAfter_.empty()) {
        return;
      }
    }
    std::vector<xdEvent> evs = side_ ? xdParseLine(Provider, unsideChain(line)) : xdParseLine(Provider, line);
    for (auto& e : evs) {
      if (e.T == "usage") {
        turnTokens_ += e.Tokens;
        continue;
      }
      e.Seq = ++evSeq_;
      keep(std::move(e));
    }
  };
  // Read in pieces through one small buffer: a first read of megabytes then touches only the
  // piece's pages, and a piece this size comes from the heap's reused memory, not fresh pages.
  constexpr size_t kPiece = 64 << 10;
  std::string piece(static_cast<size_t>(std::min<int64_t>(cur.size - evOff_, kPiece)), '\0');
  for (int64_t left = std::min(cur.size - evOff_, kMaxRead); left > 0;) {
    in.read(piece.data(), static_cast<std::streamsize>(std::min<int64_t>(left, static_cast<int64_t>(piece.size()))));
    if (in.bad()) break;
    const auto got = static_cast<size_t>(in.gcount());
    if (got == 0) break;
    left -= static_cast<int64_t>(got);
    evOff_ += static_cast<int64_t>(got);
    std::string_view fresh(piece.data(), got);
    if (evSkip_) {
      // The read began inside a line: everything up to its end belongs to older history.
      size_t nl = fresh.find('\n');
      if (nl == std::string_view::npos) continue;
      evSkip_ = false;
      fresh.remove_prefix(nl + 1);
    }
    // The bytes after the last newline wait for the rest of their line, so a line (or a UTF-8
    // character) cut by the end of a read is parsed whole by a later one.
    size_t lastNL = fresh.rfind('\n');
    if (lastNL == std::string_view::npos) {
      evCarry_.append(fresh);
      continue;
    }
    size_t from = 0;
    if (!evCarry_.empty()) {
      size_t nl = fresh.find('\n');
      evCarry_.append(fresh.substr(0, nl));
      take(evCarry_);
      evCarry_.clear();
      from = nl + 1;
    }
    while (from <= lastNL) {
      size_t nl = fresh.find('\n', from);
      take(fresh.substr(from, nl - from));
      from = nl + 1;
    }
    evCarry_.assign(fresh.substr(lastNL + 1));
  }
  std::rotate(evs_.begin(), evs_.begin() + static_cast<std::ptrdiff_t>(oldest), evs_.end());
  if (evs_.size() > kXdKeptEvents) evs_.erase(evs_.begin(), evs_.end() - kXdKeptEvents);
  if (evSeq_ != before) bump();
}

std::vector<xdEvent> xdAgent::eventsAfter(int64_t since, int limit, xdTime now) {
  refresh(now);
  std::lock_guard lk(mu_);
  auto it = std::upper_bound(evs_.begin(), evs_.end(), since, [](int64_t s, const xdEvent& e) { return s < e.Seq; });
  std::vector<xdEvent> out(it, evs_.end());
  if (limit > 0 && static_cast<size_t>(limit) < out.size()) out.erase(out.begin(), out.end() - limit);
  return out;
}

int64_t xdAgent::lastActive(xdTime now) {
  if (Provider != "claude" && Provider != "codex") return 0;
  std::unique_lock lk(mu_);
  bool look = actPath_.empty() ? (actCheck_ == xdTime{} || now - actCheck_ > 5s) : now - actCheck_ > 30s;
  if (look) {
    actCheck_ = now;
    std::string sid = Sid;
    lk.unlock();
    std::string found = transcriptFor(sid);
    lk.lock();
    if (!found.empty()) actPath_ = found;
  }
  if (actPath_.empty()) return 0;
  fileFacts f = examine(actPath_);
  return f.ok ? unixSeconds(f.mtime) : 0;
}

}  // namespace vxm
