// Lanes as the session lists and the command line see them. Everything here is read from
// files the lane launcher, the resume supervisor and Claude Code write, so every read is
// bounded and a file that cannot be read counts as empty.
#include <re2/re2.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "agents/adopt.h"
#include "agents/peers.h"
#include "base/text.h"
#include "core/procs.h"
#include "deskhost/resume.h"
#include "plat/fs.h"
#include "plat/nofollow.h"
#include "plat/proc.h"
#include "plat/signals.h"
#include "sessions/facts.h"
#include "sessions/resume.h"
#include "xd/lanes.h"

namespace vxm {

namespace {

using namespace std::chrono_literals;

constexpr size_t kRunPart = 64 * 1024;
constexpr size_t kNoteTail = 256 * 1024;
constexpr size_t kNoteMax = 4000;
constexpr size_t kSessionFileMax = 4096;
constexpr size_t kPsLine = 1 << 20;
constexpr int64_t kRunFresh = 14 * 24 * 3600;
constexpr auto kStopGrace = 5s;

// Eight-digit rented-box instances never reported as a lane's box. None in this build.
const std::set<std::string> kIgnoredInstances;

bool statOK(const std::string& path, plat::FileInfo& fi) { return !plat::statPath(path, true, fi); }

bool isDirectory(const std::string& path) {
  plat::FileInfo fi;
  return statOK(path, fi) && fi.type == plat::FileType::directory;
}

// `n` bytes of a file from `at`; fewer at its end, none when it cannot be read.
std::string readPart(const std::string& path, uint64_t at, size_t n) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return "";
  f.seekg(static_cast<std::streamoff>(at));
  std::string out(n, '\0');
  f.read(out.data(), static_cast<std::streamsize>(n));
  out.resize(static_cast<size_t>(std::max<std::streamsize>(f.gcount(), 0)));
  return out;
}

std::string readTail(const std::string& path, size_t n) {
  plat::FileInfo fi;
  if (!statOK(path, fi) || fi.type != plat::FileType::regular) return "";
  return readPart(path, fi.size > n ? fi.size - n : 0, n);
}

std::vector<std::string> names(const std::string& dir) {
  std::vector<plat::DirEntry> list;
  std::vector<std::string> out;
  if (plat::listDir(dir, list)) return out;
  for (const auto& e : list) out.push_back(e.name);
  std::sort(out.begin(), out.end());
  return out;
}

bool plainName(const std::string& n) {
  return !n.empty() && n != "." && n != ".." && n.find_first_of("/\\") == std::string::npos;
}

struct runIDs {
  int64_t mod = 0;
  uint64_t size = 0;
  std::vector<std::string> ids;
};
std::mutex runMu;
std::map<std::string, runIDs>& runCache() {
  static std::map<std::string, runIDs> m;
  return m;
}

std::pair<long long, bool> psFinder(const std::string& lane) {
  command cmd = quietCommand("/bin/ps", {"-axww", "-o", "pid=,pgid=,command="});
  auto out = cmd.output();
  if (!out) return {0, false};
  return laneProcIn(out->second, lane);
}

std::string utcClock() {
  auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  int64_t day = s % 86400;
  return fmt::format("{:02}:{:02}Z", day / 3600, day % 3600 / 60);
}

}  // namespace

std::function<std::pair<long long, bool>(const std::string&)> xdLaneFinder = psFinder;

std::string xdLaneStateDir() {
  std::string d = plat::getEnv("VEXMOOR_ZEZAZE_DIR");
  if (!d.empty()) return d;
  std::string home = plat::homeDir();
  return home.empty() ? "" : home + "/.config/vexmoor/zezaze";
}

std::vector<std::string> laneRunIDs(const std::string& path) {
  plat::FileInfo fi;
  if (!statOK(path, fi) || fi.type != plat::FileType::regular || fi.size == 0) return {};
  {
    std::lock_guard lk(runMu);
    auto it = runCache().find(path);
    if (it != runCache().end() && it->second.mod == fi.mtimeNs && it->second.size == fi.size) return it->second.ids;
  }
  std::string text = readPart(path, 0, kRunPart);
  if (fi.size > kRunPart) {
    uint64_t from = std::max<uint64_t>(fi.size - kRunPart, kRunPart);
    text += "\n" + readPart(path, from, static_cast<size_t>(fi.size - from));
  }
  static const RE2 re(
      R"re("(?:conversation_id|conversationId|sessionId|session_id|thread_id)"\s*:\s*"([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})")re");
  std::vector<std::string> ids;
  re2::StringPiece rest(text);
  std::string id;
  while (RE2::FindAndConsume(&rest, re, &id))
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  std::lock_guard lk(runMu);
  runCache()[path] = {fi.mtimeNs, fi.size, ids};
  return ids;
}

std::map<std::string, xdLaneRef> xdLaneIndexIn(const std::string& stateDir) {
  std::map<std::string, xdLaneRef> out;
  for (const resumeEntry& e : resumeEntries(resumeDir(stateDir))) {
    if (!e.Kind.empty() && e.Kind != "lane") continue;
    std::string sid = e.Sid;
    if (sid.empty() && !e.Dir.empty()) sid = resumeFirstUUID(readPart(e.Dir + "/session", 0, kSessionFileMax));
    xdLaneRef ref{e.Name, e.Dir, e.Want};
    if (!sid.empty()) out[sid] = ref;
    if (!e.Dir.empty())
      for (const auto& id : laneRunIDs(e.Dir + "/run.jsonl")) out.emplace(id, ref);
  }
  const std::string root = deskLanesDir();
  if (root.empty()) return out;
  for (const auto& [key, p] : loadSessParents(stateDir)) {
    size_t colon = key.find(':');
    if (colon == std::string::npos || !plainName(p.lane)) continue;
    out.emplace(key.substr(colon + 1), xdLaneRef{p.lane, root + "/" + p.lane, ""});
  }
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (const std::string& name : names(root)) {
    if (!plainName(name)) continue;
    const std::string dir = root + "/" + name;
    plat::FileInfo fi;
    if (!isDirectory(dir) || !statOK(dir + "/run.jsonl", fi) || now - fi.mtimeNs / 1000000000 > kRunFresh) continue;
    for (const auto& id : laneRunIDs(dir + "/run.jsonl")) out.emplace(id, xdLaneRef{name, dir, ""});
  }
  return out;
}

std::optional<xdLaneRef> xdLaneOf(const std::string& id) {
  if (!base::hasPrefix(id, "a:") || id.find('/') != std::string::npos) return std::nullopt;
  auto index = xdLaneIndexIn(xdLaneStateDir());
  auto it = index.find(id.substr(2));
  if (it == index.end()) return std::nullopt;
  return it->second;
}

base::Result<std::string> xdLaneNote(const std::string& name, const std::string& dir, const std::string& text,
                                     const std::string& from) {
  std::string note;
  for (char ch : text)
    if (ch != '\r') note += ch;
  note = std::string(base::trimSpace(note));
  if (note.empty()) return std::unexpected(base::newError("nothing to send"));
  if (note.size() > kNoteMax) return std::unexpected(base::errorf("a note is at most {} characters", kNoteMax));
  if (dir.empty()) return std::unexpected(base::newError("lane " + name + " has no folder in the registry"));
  if (!isDirectory(dir)) return std::unexpected(base::newError("lane " + name + "'s folder is gone"));
  std::string joined;
  for (size_t at = 0; at <= note.size();) {
    size_t nl = std::min(note.find('\n', at), note.size());
    std::string_view line = std::string_view(note).substr(at, nl - at);
    if (!base::trimSpace(line).empty()) joined += (joined.empty() ? "" : " / ") + std::string(line);
    at = nl + 1;
  }
  const std::string sender = from.empty() ? "the person" : from;
  // The note may say what the person is working on: readable by them alone.
  auto fd =
      plat::openFd(dir + "/NOTE_from_root.txt",
                   plat::oflags::write | plat::oflags::append | plat::oflags::create | plat::oflags::noFollow, 0600);
  if (!fd) return std::unexpected(base::errorf("lane {}'s note: {}", name, fd.error().text()));
  if (auto w = plat::writeAll(fd->get(), fmt::format("NOTE from {} ({}): {}\n", sender, utcClock(), joined)); w.err)
    return std::unexpected(base::errorf("lane {}'s note: {}", name, w.err.text()));
  if (xdLaneFinder(name).second) return std::string("noted");
  const std::string resume = resumeDir(xdLaneStateDir());
  if (resumeSetWant(resume, name, "running", "a note from " + sender)) return std::string("noted");
  resumeClearFailed(resume, "lane:" + name);
  return std::string("resuming");
}

std::string xdLaneBox(const std::string& dir) {
  if (dir.empty()) return "";
  for (const std::string& n : names(dir)) {
    if (!base::hasPrefix(n, "BOX.lock")) continue;
    std::ifstream f(dir + "/" + n, std::ios::binary);
    if (!f) continue;
    std::string head(256, '\0');
    f.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<size_t>(std::max<std::streamsize>(f.gcount(), 0)));
    auto words = base::fields(head);
    return words.empty() ? n : n + " " + words[0];
  }
  std::string text = readTail(dir + "/NOTE_to_root.txt", kNoteTail);
  if (text.empty()) return "";
  static const RE2 mention(R"((?i)(?:vast|instance|box|rent(?:ed)?)\D{0,24}?\b(\d{8})\b)");
  static const RE2 destroy("(?i)destroy");
  std::vector<std::string_view> lines;
  for (size_t at = 0; at < text.size();) {
    size_t nl = std::min(text.find('\n', at), text.size());
    lines.push_back(std::string_view(text).substr(at, nl - at));
    at = nl + 1;
  }
  std::string last, id;
  re2::StringPiece rest(text);
  while (RE2::FindAndConsume(&rest, mention, &id)) {
    if (kIgnoredInstances.count(id)) continue;
    bool destroyed = std::any_of(lines.begin(), lines.end(), [&](std::string_view l) {
      return l.find(id) != std::string_view::npos && RE2::PartialMatch(l, destroy);
    });
    if (!destroyed) last = id;
  }
  return last.empty() ? "" : "vast " + last;
}

base::Error xdLaneStop(const std::string& name, const std::string& dir, const std::string& by) {
  if (std::string box = xdLaneBox(dir); !box.empty())
    return base::errorf("lane {} has a rented box ({}): stop it from its own tab, so its destroy path runs", name, box);
  const std::string who = by.empty() ? "the person" : by;
  if (base::Error err = resumeSetWant(resumeDir(xdLaneStateDir()), name, "stopped-by-person", "stopped by " + who))
    return err;
  // The supervisor no longer starts it; the launcher running now is ended with its group, and
  // given a while to end its session before it is killed.
  auto [pid, running] = xdLaneFinder(name);
  if (!running) return {};
  auto signal = [pid](int sig) {
    if (pid > 0) plat::killGroup(static_cast<int>(pid), sig);
    else plat::killPid(static_cast<int>(-pid), sig);
  };
  signal(plat::sigTerm);
  auto end = std::chrono::steady_clock::now() + kStopGrace;
  while (std::chrono::steady_clock::now() < end) {
    if (!xdLaneFinder(name).second) return {};
    std::this_thread::sleep_for(100ms);
  }
  signal(plat::sigKill);
  return {};
}

std::pair<long long, bool> laneProcIn(std::string_view psOutput, const std::string& lane) {
  long long seen = 0;
  for (size_t at = 0; at < psOutput.size();) {
    size_t nl = std::min(psOutput.find('\n', at), psOutput.size());
    std::string_view line = psOutput.substr(at, nl - at);
    at = nl + 1;
    if (line.size() > kPsLine) continue;
    auto f = base::fields(line);
    if (f.size() < 4) continue;
    std::string cmd;
    for (size_t i = 2; i < f.size(); i++) cmd += (i > 2 ? " " : "") + f[i];
    size_t hit = cmd.find("lane_launch.sh ");
    if (hit == std::string::npos) continue;
    auto after = base::fields(std::string_view(cmd).substr(hit + 15));
    if (after.empty() || after[0] != lane) continue;
    char* end = nullptr;
    long long pid = std::strtoll(f[0].c_str(), &end, 10);
    if (!end || *end != '\0' || pid <= 0) continue;
    long long pgid = std::strtoll(f[1].c_str(), &end, 10);
    if (pid > 1 && end && *end == '\0' && pid == pgid) return {pid, true};
    seen = pid;
  }
  if (seen) return {-seen, true};
  return {0, false};
}

base::Error xdAdoptSend(const base::Context& ctx, const std::string& id, const std::string& action,
                        const std::string& text, const std::string& sender) {
  if (auto lane = xdLaneOf(id)) {
    if (action == "send") {
      auto noted = xdLaneNote(lane->Name, lane->Dir, text, sender);
      return noted ? base::Error() : noted.error();
    }
    if (action == "stop") return xdLaneStop(lane->Name, lane->Dir, sender);
  }
  if (action == "send") {
    if (size_t slash = id.find('/'); slash != std::string::npos)
      return base::newError("a subagent takes no messages: send to its session, " + id.substr(0, slash));
    const std::string sid = base::hasPrefix(id, "a:") ? id.substr(2) : id;
    auto sent = xdPeerSend(ctx, sid, xdAdoptPath(id), text, sender);
    return sent ? base::Error() : sent.error();
  }
  return base::newError(
      "this session runs in a terminal Vexmoor did not start: text can be sent to it (vxm xd send), but keys, answers "
      "to its prompts, stop and its terminal stay in that terminal");
}

void installLaneLinks(std::function<std::map<std::string, int64_t>()> movedAway) {
  installAdoptLinks({
      .lanes = [] { return xdLaneIndexIn(xdLaneStateDir()); },
      .laneBox = xdLaneBox,
      .parents =
          [] {
            std::map<std::string, std::string> out;
            for (const auto& [child, p] : loadSessParents(xdLaneStateDir())) out[child] = p.parent;
            return out;
          },
      .movedAway = std::move(movedAway),
  });
}

}  // namespace vxm
