// An agent session's lift over the device channel: the source stops it, sends its work tree
// and conversation, and either gives it up (commit) or starts it again (roll-back); the target
// refuses what it cannot take before anything travels, places and installs, and starts it
// once, at once or when the source says go.
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <thread>

#include "agents/providers.h"
#include "agents/record.h"
#include "agents/setup.h"
#include "agents/stop.h"
#include "agents/transcript.h"
#include "agents/xdcall.h"
#include "base/files.h"
#include "base/text.h"
#include "connector/broker.h"
#include "core/safetext.h"
#include "moves/lift.h"
#include "moves/movejob.h"
#include "moves/moves.h"
#include "moves_internal.h"
#include "plat/fs.h"
#include "plat/nofollow.h"
#include "plat/proc.h"
#include "remote/remote.h"
#include "sessions/facts.h"

namespace vxm {

using namespace std::chrono_literals;

namespace {

const char kOff[] = "agent sessions across devices are off on this device; turn them on with `vxm xd on`";
const char kShare[] = "this share does not allow that";
const char kBadManifest[] = "bad move manifest";
constexpr int64_t kBundleMax = 4294967296, kStateMax = 1073741824;
constexpr int64_t kRoomSlack = 64 << 20;
constexpr std::chrono::seconds kGoWait = 30s, kKeepAlive = 10s;
constexpr auto kMoveInLife = 30min;

std::string hostHere() { return osHostname(); }

// A temporary folder of a move, with an "owner" file naming this connector, so a later start
// can tell a folder of a connector that is gone from one still in use.
base::Result<std::string> moveTemp(const std::string& prefix) {
  auto dir = plat::makeTempDir(plat::tempDir() + "/" + prefix);
  if (!dir) return std::unexpected(base::newError("temporary folder: " + dir.error().text()));
  int pid = plat::currentPid();
  (void)base::writeFileAtomic(*dir + "/owner",
                              std::to_string(pid) + " " + std::to_string(plat::processStartTime(pid)) + "\n", 0600);
  return *dir;
}

void removeTree(const std::string& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

int64_t fileSize(const std::string& path) {
  plat::FileInfo fi;
  return path.empty() || plat::statPath(path, false, fi) ? 0 : static_cast<int64_t>(fi.size);
}

base::Error copyFrames(base::Writer& w, const std::string& path, char letter) {
  auto fd = plat::openFd(path, plat::oflags::read);
  if (!fd) return base::newError(path + ": " + fd.error().text());
  typedWriter tw(w, letter);
  std::string buf(kLiftFrameMax, '\0');
  for (;;) {
    auto r = plat::readSome(fd->get(), buf);
    if (r.err) return base::newError(path + ": " + r.err.text());
    if (r.n <= 0) return {};
    if (auto err = tw.write(std::string_view(buf.data(), static_cast<size_t>(r.n)))) return err;
  }
}

// The configuration folder a peer named for a stopped session, when it is one of this
// device's own: any other folder would let a peer read files outside the agent's state.
std::string ownCfg(const std::string& provider, const std::string& cfg) {
  if (cfg.empty()) return "";
  std::string real = xdRealPath(cfg);
  if (xdRealPath(xdProviderRoot(provider, "")) == real) return cfg;
  if (provider == "claude")
    for (const auto& r : xdClaudeRoots(""))
      if (xdRealPath(r) == real) return cfg;
  return "";
}

nlohmann::ordered_json failLine(const std::string& text) {
  nlohmann::ordered_json o;
  o["ok"] = false;
  o["error"] = text;
  return o;
}

// ---- incoming moves

struct xdMoveIn {
  std::mutex fmu;
  std::condition_variable fcv;
  bool fired = false;
  nlohmann::ordered_json final;
  std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now();
  std::string peer;

  std::mutex mu;  // state, start, went; held while the session starts
  std::string state;
  std::function<nlohmann::ordered_json()> start;
  nlohmann::ordered_json went;

  void fix(nlohmann::ordered_json answer) {
    std::lock_guard lk(fmu);
    if (fired) return;
    final = std::move(answer);
    fired = true;
    fcv.notify_all();
  }
  bool waitFixed(std::chrono::steady_clock::duration d) {
    std::unique_lock lk(fmu);
    return fcv.wait_for(lk, d, [&] { return fired; });
  }
  void place(std::function<nlohmann::ordered_json()> fn) {
    std::lock_guard lk(mu);
    state = "placed";
    start = std::move(fn);
  }
  bool isPlaced() {
    std::lock_guard lk(mu);
    return !state.empty();
  }
  nlohmann::ordered_json goOn() {
    std::lock_guard lk(mu);
    if (state == "placed") {
      state = "started";
      went = start();
      start = nullptr;
      return went;
    }
    if (state == "started") return went;
    return failLine("this move is not placed on " + hostHere() + " yet");
  }
};
using xdMoveInPtr = std::shared_ptr<xdMoveIn>;

// The incoming moves of this connector, by move id, under the lock of the move jobs; they
// live in memory only.
struct moveIns {
  std::map<std::string, xdMoveInPtr> byID;
};
moveIns& incoming() {
  static moveIns m;
  return m;
}

std::pair<xdMoveInPtr, bool> moveIn(const std::string& id) {
  auto& m = incoming();
  std::lock_guard lk(xdMoveMu());
  auto now = std::chrono::steady_clock::now();
  std::erase_if(m.byID, [&](const auto& kv) { return now - kv.second->at > kMoveInLife; });
  if (auto it = m.byID.find(id); it != m.byID.end()) return {it->second, false};
  auto rec = std::make_shared<xdMoveIn>();
  m.byID[id] = rec;
  return {rec, true};
}

void moveInAwaitGo(noiseConn& conn, xdMoveIn& rec, const groupDevice& dev) {
  nlohmann::json go;
  if (readJSONLineTimeout(conn, go, kGoWait)) return;
  if (!go.is_object() || go.value("go", false) != true) return;
  if (dev.ID != rec.peer) return;
  (void)writeJSONLine(conn, rec.goOn());
}

// Lines to the source while the placement runs: one writer at a time, the keep-alive among them.
struct lineOut {
  noiseConn& conn;
  std::mutex mu;
  base::Error write(const nlohmann::ordered_json& v) {
    std::lock_guard lk(mu);
    return writeJSONLine(conn, v);
  }
  base::Error progress(const std::string& step, const std::string& text) {
    nlohmann::ordered_json p;
    p["step"] = step;
    p["text"] = text;
    return write(nlohmann::ordered_json{{"progress", p}});
  }
};

// "still placing the work tree (N s)" every 10 s while it lives, so the source's stall timer
// never cuts a slow placement; a failed write does not stop the placement.
class keepAlive {
 public:
  explicit keepAlive(lineOut& out)
      : t_([this, &out](std::stop_token st) {
          auto start = std::chrono::steady_clock::now();
          std::unique_lock lk(mu_);
          while (!cv_.wait_for(lk, st, kKeepAlive, [] { return false; })) {
            if (st.stop_requested()) return;
            auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
            (void)out.progress("place", "still placing the work tree (" + std::to_string(secs.count()) + " s)");
          }
        }) {}
  ~keepAlive() {
    t_.request_stop();
    t_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::jthread t_;
};

}  // namespace

base::Error readJSONLineTimeout(noiseConn& conn, nlohmann::json& out, std::chrono::milliseconds limit) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  base::Error err;
  nlohmann::json got;
  std::jthread reader([&] {
    nlohmann::json v;
    base::Error e = readJSONLine(conn, v, 65536);
    std::lock_guard lk(mu);
    got = std::move(v);
    err = e;
    done = true;
    cv.notify_all();
  });
  std::unique_lock lk(mu);
  if (!cv.wait_for(lk, limit, [&] { return done; })) {
    lk.unlock();
    (void)conn.Close();
    reader.join();
    return base::newError("timed out");
  }
  lk.unlock();
  reader.join();
  if (err) return err;
  out = std::move(got);
  return {};
}

// ---- the export

base::Error xdExport::frames(base::Writer& w) const {
  if (!bundle.empty())
    if (auto err = copyFrames(w, bundle, kLiftBundle)) return err;
  if (auto err = copyFrames(w, state, kLiftState)) return err;
  typedWriter z(w, kLiftEnd);
  return writeJSONLine(z, nlohmann::ordered_json{{"skipped", nlohmann::ordered_json::array()}});
}

void xdExport::cleanup() {
  removeTree(tmp);
  tmp.clear();
}

nlohmann::ordered_json xdExport::rec() const {
  nlohmann::ordered_json o;
  o["info"] = info.json();
  o["man"] = man.json();
  if (!id.empty()) o["id"] = id;
  if (!bundle.empty()) o["bundle"] = bundle;
  o["state"] = state;
  o["tmp"] = tmp;
  if (!cfg.empty()) o["cfg"] = cfg;
  return o;
}

bool xdIsAgentLift(rcDaemon& d, const rcRequest& req) {
  if (req.id.empty() && req.meta.is_object() && req.meta.contains("provider") && req.meta["provider"].is_string() &&
      !req.meta["provider"].get<std::string>().empty())
    return true;
  if (base::hasPrefix(req.id, "t")) return true;
  auto s = d.broker ? d.broker->get(req.id) : nullptr;
  return s && s->agent;
}

base::Result<xdExport> xdExportPrepare(rcDaemon& d, const groupDevice& dev, const rcRequest& req) {
  if (!xdEnabled()) return std::unexpected(base::newError(kOff));
  if (!dev.Grant.empty()) return std::unexpected(base::newError(kShare));
  xdExport ex;
  ex.id = req.id;
  xdLiftInfo& f = ex.info;
  f.From = hostHere();
  std::string title;
  if (base::hasPrefix(req.id, "t")) {
    std::string tab = req.id;
    ex.resume = [tab] { (void)xdCall(nullptr, 20s, nlohmann::json{{"op", "resume"}, {"id", tab}}); };
    nlohmann::json ans;
    auto wait = std::chrono::seconds(std::max<int64_t>(req.timeout, 0));
    // The stop's answer may come after the tab stopped: whatever it says, a failure resumes it.
    if (auto err = xdCall(&ans, wait + 60s, nlohmann::json{{"op", "stop"}, {"id", tab}, {"wait", req.timeout}})) {
      ex.resume();
      return std::unexpected(err);
    }
    auto str = [&](const char* k) { return ans.contains(k) && ans[k].is_string() ? ans[k].get<std::string>() : ""; };
    f.Provider = str("provider");
    f.Sid = str("sid");
    f.Cwd = str("cwd");
    f.Model = str("model");
    f.Mode = str("mode");
    ex.cfg = str("cfg");
    title = str("title");
    f.Running = true;
    if (ans.contains("children") && ans["children"].is_array())
      for (const auto& c : ans["children"])
        if (c.is_string()) f.NotMoved.push_back("background process not moved: " + c.get<std::string>());
  } else if (!req.id.empty()) {
    auto s = d.broker ? d.broker->get(req.id) : nullptr;
    if (!s || !s->agent)
      return std::unexpected(base::errorf("no agent session {} on this device", base::quote(req.id)));
    f.Provider = s->agent->Provider;
    f.Sid = s->agent->Sid;
    f.Model = s->agent->Model;
    f.Mode = s->agent->Mode;
    ex.cfg = s->agent->Cfg;
    f.Cwd = s->cwd;
    title = s->title;
    bool exited;
    {
      std::lock_guard lk(s->mu);
      exited = s->exited;
    }
    if (!exited) {
      f.Running = true;
      if (s->p)
        for (const auto& c : xdChildren(s->p->Pid())) f.NotMoved.push_back("background process not moved: " + c);
      if (!xdStopBroker(*s)) return std::unexpected(base::newError("the session did not stop"));
    }
    rcRequest origin = req;
    bool running = f.Running;
    xdLiftInfo facts = f;
    std::string cfg = ex.cfg;
    ex.resume = [&d, dev, origin, running, facts, cfg, title] {
      if (running)
        (void)xdStartSession(d, dev, origin, facts.Provider, facts.Sid, facts.Cwd, facts.Model, facts.Mode, cfg, title);
    };
  } else {
    auto meta = [&](const char* k) {
      return req.meta.is_object() && req.meta.contains(k) && req.meta[k].is_string() ? req.meta[k].get<std::string>()
                                                                                     : "";
    };
    f.Provider = meta("provider");
    f.Sid = meta("sid");
    f.Cwd = meta("cwd");
    if (f.Provider.empty() || f.Sid.empty() || f.Cwd.empty())
      return std::unexpected(base::newError("a move of a stopped session needs provider, sid and cwd"));
    xdLiftInfo check{.Provider = f.Provider, .Sid = f.Sid};
    if (!providerByID(f.Provider) || xdCheckFacts(check) || f.Cwd[0] != '/')
      return std::unexpected(base::newError(kBadManifest));
    ex.cfg = ownCfg(f.Provider, meta("cfg"));
    if (d.broker)
      for (const auto& s : d.broker->all()) {
        if (!s->agent || s->agent->Sid != f.Sid) continue;
        std::lock_guard lk(s->mu);
        if (!s->exited)
          return std::unexpected(base::errorf("session {} is running here as {}; move that", f.Sid, s->id));
      }
    for (const auto& row : d.xdTabList())
      if (row.Sid == f.Sid && row.State == "running")
        return std::unexpected(base::errorf("session {} is running here as {}; move that", f.Sid, row.ID));
    ex.resume = [] {};
  }
  if (f.Sid.empty()) {
    ex.resume();
    return std::unexpected(base::newError("this session has no id yet (nothing was said in it); nothing to move"));
  }
  title =
      sessionReadableName(xdProviderRoot(f.Provider, ex.cfg), f.Provider, f.Sid, f.Cwd, xdClaudeRoots(ex.cfg), title);
  if (f.Provider != "claude" && f.Provider != "codex" && f.Provider != "grok" && f.Provider != "agy") {
    ex.resume();
    return std::unexpected(
        base::errorf("a {} session cannot be moved: its files are named by a hash of the folder", f.Provider));
  }
  auto fail = [&](base::Error err) -> base::Result<xdExport> {
    ex.cleanup();
    ex.resume();
    return std::unexpected(std::move(err));
  };
  auto tmp = moveTemp("vxm-xd-out-");
  if (!tmp) return fail(tmp.error());
  ex.tmp = *tmp;
  if (auto err = xdRepoInfo(f)) return fail(base::errorf("could not snapshot the work tree: {}", err));
  if (!f.Root.empty()) {
    auto b = xdBundle(f, ex.tmp);
    if (!b) return fail(base::errorf("could not bundle the work tree: {}", b.error()));
    ex.bundle = *b;
    auto st = xdGit(f.Root, {"status", "--porcelain", "--ignored", "--untracked-files=normal"});
    std::vector<std::string> ignored;
    for (const auto& line : xdOutLines(st.out))
      if (base::hasPrefix(line, "!! ") && ignored.size() < 8) ignored.push_back(line.substr(3));
    if (!ignored.empty()) {
      std::string note = "ignored files not moved (rebuild them there): ";
      for (size_t i = 0; i < ignored.size(); i++) note += (i ? ", " : "") + ignored[i];
      f.NotMoved.push_back(note);
    }
  } else {
    f.NotMoved.push_back("the folder " + f.Cwd + " is not in a git repository, so its files did not move");
  }
  std::string root = xdProviderRoot(f.Provider, ex.cfg);
  auto files = xdStateFiles(f.Provider, root, f.Sid, f.Cwd);
  if (!files) return fail(files.error());
  ex.state = ex.tmp + "/state.tar";
  {
    auto fd = plat::openFd(ex.state, plat::oflags::write | plat::oflags::create | plat::oflags::truncate, 0600);
    if (!fd) return fail(base::newError(ex.state + ": " + fd.error().text()));
    base::FdWriter w(fd->get());
    if (auto err = xdWriteStateTar(w, *files)) return fail(err);
  }
  if (f.Provider == "claude") f.NotMoved.push_back("Claude Code's file history for /rewind did not move");
  f.NotMoved.push_back("logins and keys did not move: the session runs under the other device's own sign-in");
  f.Size = fileSize(ex.bundle) + fileSize(ex.state);
  ex.man.kind = "agent";
  ex.man.id = req.id;
  ex.man.title = title;
  ex.man.cwd = f.Cwd;
  ex.man.agent = nlohmann::json::parse(f.json().dump());
  return ex;
}

void xdExportCommit(rcDaemon& d, const groupDevice& dev, xdExport& ex, const std::string& to) {
  const xdLiftInfo& f = ex.info;
  // Also for a session in no repository: the record is what keeps its transcript here from
  // being listed as a session running on this device.
  xdLiftedSave(f.Sid, f.Root, f.Tree, to, static_cast<int64_t>(std::time(nullptr)));
  if (base::hasPrefix(ex.id, "t")) {
    (void)xdCall(nullptr, 5s, nlohmann::json{{"op", "moved"}, {"id", ex.id}, {"to", to}});
  } else if (!ex.id.empty() && d.broker) {
    if (auto s = d.broker->get(ex.id); s && s->agent) s->agent->setMoved(to);
  }
  d.auditLine("moved", dev.ID, dev.Name, "xd", f.Sid + " to " + to, 0, 0, 0);
}

void xdExportRollback(rcDaemon& d, const groupDevice& dev, xdExport& ex) {
  if (ex.resume) ex.resume();
  d.auditLine("move-rolled-back", dev.ID, dev.Name, "xd", ex.info.Sid, 0, 0, 0);
}

void serveAgentExport(rcDaemon& d, noiseConn& conn, const groupDevice& dev, const rcReplyFn& reply, rcRequest& req) {
  // A session that a move job holds stopped goes only where that job takes it.
  std::string sid;
  if (auto s = d.broker ? d.broker->get(req.id) : nullptr; s && s->agent) sid = s->agent->Sid;
  if (sid.empty() && req.meta.is_object()) sid = metaText(req, "sid");
  if (auto busy = xdMoveUnderWay(req.id, sid); !busy.empty()) return (void)reply(base::newError(busy));
  auto ex = xdExportPrepare(d, dev, req);
  if (!ex) {
    reply(ex.error());
    return;
  }
  auto end = d.begin(dev, "move " + ex->info.Provider + " " + ex->info.Sid, true, req);
  xdExportEnder ended{*ex, end};
  if (!reply({}) || writeJSONLine(conn, ex->man.json()) || ex->frames(conn)) {
    ex->resume();
    return;
  }
  nlohmann::json word;
  bool commit =
      !readJSONLineTimeout(conn, word, xdMoveTimers().commit) && word.is_object() && word.value("commit", false);
  std::string to =
      word.is_object() && word.contains("to") && word["to"].is_string() ? word["to"].get<std::string>() : "";
  if (commit) xdExportCommit(d, dev, *ex, rcClean(to));
  else xdExportRollback(d, dev, *ex);
  (void)writeJSONLine(conn, nlohmann::ordered_json{{"ok", true}});
}

// ---- the import

void serveAgentImport(rcDaemon& d, noiseConn& conn, const groupDevice& dev, const rcReplyFn& reply, rcRequest& req) {
  if (!xdEnabled()) return (void)reply(base::newError(kOff));
  if (!dev.Grant.empty()) return (void)reply(base::newError(kShare));
  const nlohmann::json& meta = req.meta;
  auto facts = xdLiftInfo::parse(meta.is_object() && meta.contains("agent") ? meta["agent"] : nlohmann::json());
  if (!facts || xdCheckFacts(*facts) || !providerByID(facts->Provider) || facts->Sid.find('\\') != std::string::npos)
    return (void)reply(base::newError(kBadManifest));
  xdLiftInfo& f = *facts;
  f.Origin = xdOriginOK(f.Origin) ? f.Origin : "";
  auto flag = [&](const char* k) { return meta.contains(k) && meta[k].is_boolean() && meta[k].get<bool>(); };
  auto text = [&](const char* k) {
    return meta.contains(k) && meta[k].is_string() ? meta[k].get<std::string>() : std::string();
  };
  bool noStart = flag("no_start"), twoPhase = flag("two_phase");
  std::string moveID = text("move"), title = rcClean(text("title"));
  if (base::hasSuffix(title, " (moved)")) title.resize(title.size() - 8);
  std::string here = hostHere();

  // Refused before the reply, so that nothing travels that cannot land.
  const provider* row = providerByID(f.Provider);
  if (!noStart && (!row || findExe(row->Cmd).empty()))
    return (void)reply(base::errorf("{} is not installed on this device", f.Provider));
  uint64_t needed = static_cast<uint64_t>(std::max<int64_t>(f.Size, 0)) * 2 + kRoomSlack;
  for (const std::string& at : {plat::tempDir(), plat::homeDir()}) {
    auto free = plat::freeBytes(at);
    if (free && *free < needed)
      return (void)reply(base::errorf("there is not room on {} for this session ({} free, {} needed)", here,
                                      xdHumanBytes(static_cast<int64_t>(*free)),
                                      xdHumanBytes(static_cast<int64_t>(needed))));
  }

  auto end = d.begin(dev, "move into this device: " + f.Provider + " " + f.Sid, true, req);
  struct ender {
    std::function<void(int64_t, int64_t)>& fn;
    ~ender() { fn(0, 0); }
  } ended{end};
  auto tmp = moveTemp("vxm-xd-in-");
  if (!tmp) return (void)reply(tmp.error());
  struct remover {
    std::string dir;
    ~remover() { removeTree(dir); }
  } gone{*tmp};
  if (!reply({})) return;

  std::string bundle = *tmp + "/work.bundle", state = *tmp + "/state.tar";
  // A retry of a move this device already has takes its frames without keeping them.
  bool drain = false;
  if (validMoveID(moveID)) {
    auto& m = incoming();
    std::lock_guard lk(xdMoveMu());
    drain = m.byID.count(moveID) > 0;
  }
  {
    auto bfd = plat::openFd(bundle, plat::oflags::write | plat::oflags::create | plat::oflags::truncate, 0600);
    auto sfd = plat::openFd(state, plat::oflags::write | plat::oflags::create | plat::oflags::truncate, 0600);
    if (!bfd || !sfd) return (void)writeJSONLine(conn, failLine("could not keep the move's files here"));
    base::FdWriter bw(bfd->get()), sw(sfd->get());
    int64_t bTotal = 0, sTotal = 0;
    for (;;) {
      auto fr = readTyped(conn);
      if (!fr) return;
      if (fr->first == kLiftEnd) break;
      if (fr->first == kLiftBundle) {
        bTotal += static_cast<int64_t>(fr->second.size());
        if (bTotal > kBundleMax)
          return (void)writeJSONLine(conn, failLine("the work tree is larger than a move carries"));
        if (drain) continue;
        if (auto err = bw.write(fr->second)) return (void)writeJSONLine(conn, failLine(err.text()));
      } else if (fr->first == kLiftState) {
        sTotal += static_cast<int64_t>(fr->second.size());
        if (sTotal > kStateMax)
          return (void)writeJSONLine(conn, failLine("the session's files are larger than a move carries"));
        if (drain) continue;
        if (auto err = sw.write(fr->second)) return (void)writeJSONLine(conn, failLine(err.text()));
      }
    }
  }

  lineOut out{conn, {}};
  xdMoveInPtr rec;
  if (validMoveID(moveID)) {
    auto [r, made] = moveIn(moveID);
    if (!made) {
      if (!r->waitFixed(xdMoveTimers().earlierTry))
        return (void)out.write(failLine("an earlier try of this move is still going on " + here));
      nlohmann::ordered_json first;
      {
        std::lock_guard lk(r->fmu);
        first = r->final;
      }
      (void)out.write(first);
      if (r->isPlaced()) moveInAwaitGo(conn, *r, dev);
      return;
    }
    r->peer = dev.ID;
    rec = r;
  }
  struct firstAnswer {
    xdMoveInPtr rec;
    std::string here;
    ~firstAnswer() {
      if (rec) rec->fix(failLine("the move stopped on " + here));
    }
  } stopped{rec, here};
  auto finish = [&](const nlohmann::ordered_json& answer) {
    if (rec) rec->fix(answer);
    (void)out.write(answer);
  };

  std::string newTop, cwd;
  rcLiftResult res;
  std::vector<std::string> notes;
  {
    keepAlive alive(out);
    if (!f.Root.empty()) {
      auto placed = xdPlaceRepo(f, bundle);
      if (!placed) return finish(failLine(placed.error().text()));
      newTop = placed->dir;
      notes = placed->notes;
      (void)out.progress("place", newTop);
      std::string sub = f.Rel.empty() || f.Rel == "." ? newTop : newTop + "/" + f.Rel;
      plat::FileInfo fi;
      bool inside = f.Rel.find("..") == std::string::npos;
      cwd = inside && !plat::statPath(sub, true, fi) && fi.type == plat::FileType::directory ? sub : newTop;
    } else {
      plat::FileInfo fi;
      if (!f.Cwd.empty() && f.Cwd[0] == '/' && !plat::statPath(f.Cwd, true, fi) &&
          fi.type == plat::FileType::directory) {
        cwd = f.Cwd;
      } else {
        cwd = plat::homeDir();
        notes.push_back("the folder " + rcClean(f.Cwd) + " does not exist here; the session runs in the home folder");
      }
    }
    std::string root = xdProviderRoot(f.Provider, "");
    auto inst = xdInstallState(f, state, root, newTop, cwd);
    if (inst.err) return finish(failLine("could not write the session's files: " + inst.err.text()));
    notes.insert(notes.end(), inst.notes.begin(), inst.notes.end());
    (void)out.progress("transcript", root);
  }
  std::string cfg = f.Provider == "claude" || f.Provider == "codex" ? xdProviderRoot(f.Provider, "") : "";
  res.kind = "agent";
  res.cwd = cwd;
  res.sid = f.Sid;
  res.provider = f.Provider;
  res.notes = notes;
  for (const auto& n : f.NotMoved) res.notes.push_back(rcClean(n));

  rcRequest origin = req;
  auto start = [&d, dev, origin, f, cwd, cfg, title, res, noStart]() mutable -> nlohmann::ordered_json {
    if (!noStart) {
      auto id = xdStartSession(d, dev, origin, f.Provider, f.Sid, cwd, f.Model, f.Mode, cfg, title);
      if (!id) return failLine(id.error().text());
      res.id = *id;
    }
    d.auditLine("moved-in", dev.ID, dev.Name, "xd", f.Sid + " " + cwd, 0, 0, 0);
    nlohmann::ordered_json o;
    o["ok"] = true;
    o["result"] = res.json();
    return o;
  };
  if (twoPhase && rec) {
    rec->place(start);
    finish(nlohmann::ordered_json{{"placed", true}});
    moveInAwaitGo(conn, *rec, dev);
    return;
  }
  nlohmann::ordered_json answer = start();
  if (answer.value("ok", false) && answer.contains("result") && !answer["result"].value("id", "").empty())
    (void)out.progress("resume", answer["result"]["id"].get<std::string>());
  finish(answer);
}

void serveXDMoveGo(rcDaemon& d, noiseConn& conn, const groupDevice& dev, const rcReplyFn& reply, rcRequest& req) {
  if (auto err = d.checkAgent(req)) return (void)reply(err);
  if (!xdEnabled()) return (void)reply(base::newError(kOff));
  if (!dev.Grant.empty()) return (void)reply(base::newError(kShare));
  if (!validMoveID(req.job)) return (void)reply(base::newError("bad move id"));
  xdMoveInPtr rec;
  {
    auto& m = incoming();
    std::lock_guard lk(xdMoveMu());
    if (auto it = m.byID.find(req.job); it != m.byID.end()) rec = it->second;
  }
  if (!rec || rec->peer != dev.ID) return (void)reply(base::newError("no such move here"));
  if (reply({})) (void)writeJSONLine(conn, rec->goOn());
}

}  // namespace vxm
