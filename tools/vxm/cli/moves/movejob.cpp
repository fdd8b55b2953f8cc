// The move job object, its saved file and the readers of the moves folder and of the
// target's lines: the parts of a move that hold no connection.
#include <ctime>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "moves/movejob.h"
#include "moves_internal.h"
#include "plat/fs.h"
#include "plat/net.h"
#include "plat/nofollow.h"
#include "remote/lift.h"
#include "remote/remote.h"

namespace vxm {

namespace {

// Holds a move's progress as JSON lines that client streams read while the move's task adds more,
// and mirrors it in a record file from which a restarted connector can go on. Lines enter through
// add, which under the job's lock stores the line, saves the record and wakes the readers; from
// hands out a snapshot with the signal for what comes next. The emitter turns step and failure
// calls into such lines. At a start the scan reads the records back, and the recovery plan turns a
// saved phase into what to do. Methods named Locked need the caller to hold the job's lock.
int64_t unixSecs() { return static_cast<int64_t>(std::time(nullptr)); }

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A member that must be a string when present: false for another type.
bool textMember(const nlohmann::json& v, const char* k, std::string& out, bool required) {
  auto it = v.find(k);
  // A null counts as absent: an optional member then passes and `out` keeps what it held.
  if (it == v.end() || it->is_null()) return !required;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// An absent member fails here like one of another type. A number written as 100.0 fails too, since
// the JSON library reads it as a float.
bool intMember(const nlohmann::json& v, const char* k, int64_t& out) {
  auto it = v.find(k);
  if (it == v.end() || !it->is_number_integer()) return false;
  out = it->get<int64_t>();
  return true;
}

std::string baseName(const std::string& p) {
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string parentOf(const std::string& p) {
  auto slash = p.rfind('/');
  return slash == std::string::npos || slash == 0 ? "/" : p.substr(0, slash);
}

std::string trimSlashes(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

}  // namespace

xdMoveTimes& xdMoveTimers() {
  static xdMoveTimes t;
  return t;
}

// Guards the map of jobs. Where a job's own mu is needed as well, this one is taken first; the
// reverse order could deadlock with xdMoveUnderWayLocked.
std::mutex& xdMoveMu() {
  static std::mutex mu;
  return mu;
}

// The id becomes a file name in the moves folder, so hex digits alone pass and no slash or dot can
// lead out of it.
bool validMoveID(std::string_view id) {
  if (id.size() < 16 || id.size() > 64 || id.size() % 2) return false;
  for (char c : id)
    if (!isHex(c)) return false;
  return true;
}

// ---- the saved record

nlohmann::ordered_json xdMoveRec::json() const {
  nlohmann::ordered_json o;
  o["job"] = job;
  o["phase"] = phase;
  o["peer"] = peer;
  o["to"] = to;
  o["to_name"] = toName;
  if (!origin.empty()) o["origin"] = origin;
  if (!reqID.empty()) o["req_id"] = reqID;
  if (exp.is_object()) o["exp"] = exp;
  if (sess.is_object()) o["sess"] = sess;
  if (lines.empty()) {
    o["lines"] = nullptr;
  } else {
    o["lines"] = nlohmann::ordered_json::array();
    for (const auto& l : lines) o["lines"].push_back(l);
  }
  o["at"] = at;
  o["started"] = started;
  return o;
}

base::Result<xdMoveRec> xdMoveRec::parse(std::string_view text) {
  auto bad = [](const char* what) -> base::Result<xdMoveRec> {
    return std::unexpected(base::errorf("bad move record: {}", what));
  };
  auto v = base::jsonParseOrdered(text);
  if (!v || !v->is_object()) return bad("not a JSON object");
  xdMoveRec r;
  if (!textMember(*v, "job", r.job, true) || !validMoveID(r.job)) return bad("job");
  if (!textMember(*v, "phase", r.phase, true)) return bad("phase");
  if (r.phase != "stop" && r.phase != "send" && r.phase != "went" && r.phase != "done") return bad("phase");
  if (!textMember(*v, "peer", r.peer, true) || !textMember(*v, "to", r.to, true) ||
      !textMember(*v, "to_name", r.toName, true))
    return bad("devices");
  if (!textMember(*v, "origin", r.origin, false) || !textMember(*v, "req_id", r.reqID, false)) return bad("request");
  for (const char* k : {"exp", "sess"}) {
    auto it = v->find(k);
    if (it == v->end() || it->is_null()) continue;
    if (!it->is_object()) return bad(k);
    (std::string_view(k) == "exp" ? r.exp : r.sess) = *it;
  }
  if (auto it = v->find("lines"); it != v->end() && !it->is_null()) {
    if (!it->is_array()) return bad("lines");
    for (const auto& l : *it) {
      if (!l.is_object()) return bad("lines");
      r.lines.push_back(l);
    }
  }
  if (!intMember(*v, "at", r.at) || !intMember(*v, "started", r.started)) return bad("times");
  return r;
}

// Deletes while it reads, temporary files included, so it has to run before a job starts to save
// there; xdMoveLoad calls it ahead of its recovery tasks. A folder that cannot be listed gives an
// empty list.
std::vector<xdMoveSaved> xdMoveScan(const std::string& dir, int64_t now, int64_t keepSecs) {
  std::vector<xdMoveSaved> kept;
  std::vector<plat::DirEntry> entries;
  if (plat::listDir(dir, entries)) return kept;
  for (const auto& e : entries) {
    std::string path = dir + "/" + e.name;
    std::optional<xdMoveRec> rec;
    if (e.type == plat::FileType::regular && base::hasSuffix(e.name, ".json")) {
      if (auto text = base::readFile(path, 64 << 20))
        if (auto r = xdMoveRec::parse(*text); r && e.name == r->job + ".json") rec = std::move(*r);
    }
    // A finished job past its time, a file of another job's name, a half-written temporary
    // file or anything that does not read as a job: nothing may act on it.
    if (!rec || (rec->phase == "done" && now - rec->at > keepSecs)) {
      if (e.type != plat::FileType::directory) (void)plat::removeFile(path);
      continue;
    }
    kept.push_back({path, std::move(*rec)});
  }
  return kept;
}

// The paths come from a saved file and are later read and deleted, so they must have the exact
// form an export gives them. With the root "/tmp", "/tmp/vxm-xd-out-1/" is trimmed and passes,
// while "/tmp/a/vxm-xd-out-1" fails because its parent is "/tmp/a".
bool xdExportPathsOK(const std::string& tmpIn, const std::string& state, const std::string& bundle,
                     const std::string& tempRoot) {
  std::string tmp = trimSlashes(tmpIn), root = trimSlashes(tempRoot);
  if (tmp.empty() || tmp[0] != '/' || root.empty()) return false;
  if (tmp.find("/../") != std::string::npos || tmp.find("/./") != std::string::npos || base::hasSuffix(tmp, "/.."))
    return false;
  if (parentOf(tmp) != root || !base::hasPrefix(baseName(tmp), "vxm-xd-out-")) return false;
  if (state != tmp + "/state.tar") return false;
  return bundle.empty() || bundle == tmp + "/work.bundle";
}

xdRecoverWay xdRecoverPlan(const std::string& phase, bool haveExport, bool haveTarget, bool filesThere) {
  // The phase "went" is saved before the target is told to start, so the session may be running
  // there, and starting it here could give two.
  if (phase == "went") return haveExport && haveTarget ? xdRecoverWay::askTarget : xdRecoverWay::stoppedThere;
  if (phase == "send" && haveExport && haveTarget && filesThere) return xdRecoverWay::sendAgain;
  return xdRecoverWay::rollBack;
}

// ---- the target's lines

xdHandLine xdHandParse(const nlohmann::json& v) {
  xdHandLine h;
  if (!v.is_object()) return h;
  // Nothing but a JSON true counts: "yes" or 1 reads as false, so a malformed line cannot pass for
  // a success.
  auto flag = [&](const char* k) {
    auto it = v.find(k);
    return it != v.end() && it->is_boolean() && it->get<bool>();
  };
  auto text = [](const nlohmann::json& o, const char* k) {
    auto it = o.find(k);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  h.ok = flag("ok");
  h.placed = flag("placed");
  h.error = text(v, "error");
  if (auto it = v.find("result"); it != v.end() && it->is_object()) h.result = *it;
  if (auto it = v.find("progress"); it != v.end() && it->is_object()) {
    h.progress = true;
    h.step = text(*it, "step");
    h.text = text(*it, "text");
  }
  return h;
}

// An error means that the line could not be read. A readable line of the wrong shape gives an
// empty xdHandLine instead, which the callers take as a refusal because ok is false.
base::Result<xdHandLine> xdHandRead(base::Reader& r) {
  nlohmann::json v;
  if (auto err = readJSONLine(r, v, kXdHandLineMax)) return std::unexpected(err);
  return xdHandParse(v);
}

std::string xdShortDur(std::chrono::milliseconds d) {
  // Adding half a second rounds to the nearest one: 12600 ms gives 13100 / 1000 = 13, and 12400 ms
  // gives 12.
  int64_t s = (d.count() + 500) / 1000;
  if (s < 0) s = 0;
  int64_t h = s / 3600, m = s / 60 % 60, sec = s % 60;
  if (h) return std::to_string(h) + "h" + std::to_string(m) + "m" + std::to_string(sec) + "s";
  if (m) return std::to_string(m) + "m" + std::to_string(sec) + "s";
  return std::to_string(sec) + "s";
}

// ---- the job

void xdMoveJob::add(const nlohmann::ordered_json& v, bool final) {
  std::string line = base::jsonEncode(v);
  std::lock_guard lk(mu);
  // The final line closes the job: a step reported later is dropped, so a reader never sees one
  // after the end.
  if (done) return;
  lines.push_back(std::move(line));
  at = unixSecs();
  done = final;
  if (final) phaseLocked("done", nullptr);
  else saveLocked();
  // Readers hold the old signal from their snapshot, so it is closed once the line is stored, and
  // a new one takes its place for the next wait. The swap happens under mu, so no line can fall
  // between a snapshot and its signal.
  auto fired = std::move(wake);
  wake = std::make_shared<xdSignal>();
  fired->close();
}

xdMoveJob::Lines xdMoveJob::from(size_t index) {
  std::lock_guard lk(mu);
  Lines out;
  index = std::min(index, lines.size());
  out.lines.assign(lines.begin() + static_cast<std::ptrdiff_t>(index), lines.end());
  out.done = done;
  out.wake = wake;
  return out;
}

void xdMoveJob::phase(const std::string& name, const nlohmann::ordered_json* exp) {
  std::lock_guard lk(mu);
  phaseLocked(name, exp);
}

void xdMoveJob::phaseLocked(const std::string& name, const nlohmann::ordered_json* exp) {
  if (!rec) return;
  rec->phase = name;
  if (exp) rec->exp = *exp;
  saveLocked();
}

void xdMoveJob::saveLocked() {
  if (!rec || path.empty()) return;
  // The record's lines are rebuilt from the strings at each save, so a change belongs in `lines`.
  // A string that does not parse is left out of the file.
  rec->lines.clear();
  for (const auto& l : lines)
    if (auto v = base::jsonParseOrdered(l)) rec->lines.push_back(std::move(*v));
  rec->at = unixSecs();
  (void)writeAtomic(path, base::jsonEncode(rec->json()), 0600);
}

// The functions keep a plain pointer to the job, so it must outlive them; copies of the emitter
// share one last step. `lastStep` seeds it after a restart, so that a failure before any new step
// still names the one that was under way.
xdEmitter xdMoveJob::emitter(const std::string& to, const std::string& lastStep) {
  auto last = std::make_shared<std::string>(lastStep);
  auto lastMu = std::make_shared<std::mutex>();
  xdEmitter e;
  auto stepLine = [this, to](const std::string& name, const std::string& state, const std::string& text,
                             int64_t bytes) {
    xdStep s;
    s.step = name;
    s.n = liftStepNumber(name);
    s.state = state;
    s.to = to;
    s.text = text;
    s.bytes = bytes;
    add(nlohmann::ordered_json{{"step", s.json()}}, false);
  };
  e.step = [stepLine, last, lastMu](const std::string& name, const std::string& state, const std::string& text,
                                    int64_t bytes) {
    {
      std::lock_guard lk(*lastMu);
      *last = name;
    }
    stepLine(name, state, text, bytes);
  };
  e.fail = [this, stepLine, last, lastMu](const base::Error& err) {
    std::string name;
    {
      std::lock_guard lk(*lastMu);
      name = *last;
    }
    // With no step reported yet there is nothing to mark as failed, and the final line goes out
    // alone.
    if (!name.empty()) stepLine(name, "fail", "", 0);
    nlohmann::ordered_json o;
    o["done"] = true;
    o["ok"] = false;
    o["error"] = err.text();
    add(o, true);
  };
  return e;
}

// Searches from the end and passes over lines without a step object, such as the final one.
std::string xdLastStep(const std::vector<std::string>& lines) {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    auto v = base::jsonParse(*it);
    if (!v || !v->is_object()) continue;
    auto s = v->find("step");
    if (s == v->end() || !s->is_object()) continue;
    auto n = s->find("step");
    if (n != s->end() && n->is_string()) return n->get<std::string>();
  }
  return "";
}

}  // namespace vxm
