// Terminals for other devices: the broker's sessions (a program on a pseudo terminal with the
// newest 256 KiB of its output and its viewers) and the "term" service that starts one or
// attaches a viewer, then carries typed frames both ways.
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/xdcall.h"
#include "base/json.h"
#include "base/text.h"
#include "connector/broker.h"
#include "connector/grants.h"
#include "core/client.h"
#include "core/procs.h"
#include "core/settings.h"
#include "hosttools/contain.h"
#include "hosttools/hosttools.h"
#include "plat/fd.h"
#include "plat/fs.h"
#include "plat/nofollow.h"
#include "plat/proc.h"

namespace vxm {

using namespace std::chrono_literals;

namespace {

constexpr size_t kRingMax = 262144;
constexpr size_t kReadPiece = 16384;
constexpr size_t kReplayFrame = 65536;
constexpr size_t kDirectMax = 4096;
// Typed input of at most this size waits a moment for its answer; a paste goes straight on.
constexpr size_t kKeyMax = 64;
constexpr int kAnswerWaitMs = 2;
constexpr int kShareSessions = 8;

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

int64_t unixOf(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string baseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool isFolder(const std::string& path) {
  plat::FileInfo fi;
  return !plat::statPath(path, true, fi) && fi.type == plat::FileType::directory;
}

// A number of a size frame; names are matched without regard to case.
std::optional<int64_t> sizeField(const nlohmann::json& v, std::string_view name) {
  for (auto it = v.begin(); it != v.end(); ++it)
    if (base::lower(it.key()) == name && it->is_number_integer()) return it->get<int64_t>();
  return std::nullopt;
}

// The end of a request's wait for its input task: the task ends when the viewer's stream does.
struct inputTask {
  base::Chan<int> ended{1};
  std::jthread t;
};

}  // namespace

std::pair<int, int> rcStartSize(int64_t rows, int64_t cols) {
  if (rows < 1 || rows > 1000 || cols < 1 || cols > 1000) return {24, 80};
  return {static_cast<int>(rows), static_cast<int>(cols)};
}

int64_t rcTermFrames(base::Reader& r, rcTermSink& sink) {
  int64_t in = 0;
  for (;;) {
    auto f = readTyped(r);
    if (!f) return in;
    auto& [type, payload] = *f;
    switch (type) {
      case 'd':
        in += static_cast<int64_t>(payload.size());
        sink.typed(std::move(payload));
        break;
      case 'i': sink.interrupt(); break;
      case 'w': {
        auto v = base::jsonParse(payload);
        if (!v || !v->is_object()) break;
        auto rows = sizeField(*v, "rows"), cols = sizeField(*v, "cols");
        if (!rows || !cols || *rows < 1 || *rows > 999 || *cols < 1 || *cols > 999) break;
        sink.sized(static_cast<int>(*rows), static_cast<int>(*cols));
        break;
      }
      default: break;
    }
  }
}

void rcEndStream(noiseConn& conn, base::Chan<int>& inputEnded) {
  (void)conn.CloseWrite();
  (void)inputEnded.recvFor(5s);
  if (!inputEnded.closed()) (void)conn.Close();
}

// ---- the broker

rcBroker::~rcBroker() {
  closeAll();
  tasks_.stop();
}

base::Result<rcPtySessionPtr> rcBroker::start(const std::vector<std::string>& argvIn, const rcRequest& req,
                                              std::shared_ptr<xdAgent> agent) {
  if (argvIn.empty()) return std::unexpected(base::newError("nothing to run"));
  std::string dir = !req.Grant.empty() && !req.Home.empty() ? req.Home : req.cwd.empty() ? plat::homeDir() : req.cwd;
  auto [rows, cols] = rcStartSize(req.rows, req.cols);
  bool outside = req.origin == "agent" || !req.Grant.empty();
  std::vector<std::string> env;
  for (auto& e : withSettings(runEnvironment(), d_.c.settings))
    // Someone else's device, or a model, never gets this client's token or the providers' keys.
    if (!outside || !hostDroppedVar(std::string_view(e).substr(0, e.find('=')))) env.push_back(e);
  env = envSet(env, {"TERM=xterm-256color", "VEXMOOR_DRIVEN=1", "COLORTERM=truecolor"});
  env = envSet(env, req.Env);
  std::vector<std::string> argv = argvIn;
  if (outside) {
    auto wrapped = containArgv(argv);
    if (!wrapped) return std::unexpected(wrapped.error());
    argv = std::move(*wrapped);
    // Another person's share gets a temporary folder of its own, never the owner's commands',
    // and sees none of the owner's home folders, tool places neither.
    env = envSet(env, containEnv(req.Grant));
    // A share's terminal starts in the share's home, its HOME.
    if (!req.Grant.empty()) {
      auto at = grantFolder(req.Grant, "", configDirOf(d_.c.settings));
      if (!at) return std::unexpected(at.error());
      dir = *at;
      env = containShareEnv(env, req.Grant, dir, configDirOf(d_.c.settings));
    }
  }
  if (req.NoHost) {
    if (req.Home.empty()) return std::unexpected(base::newError("this share has no room for a session"));
    dir = req.Home;
    std::vector<std::string> fixed = {"TERM=xterm-256color",      "VEXMOOR_DRIVEN=1",
                                      "COLORTERM=truecolor",      "VXM_NO_HOST_TOOLS=1",
                                      "VEXMOOR_CREDENTIALS=file", "VXM_NO_BROWSER=1",
                                      "HOME=" + req.Home,         "VEXMOOR_CONFIG_DIR=" + req.Home + "/config"};
    // The temporary folder the person chose holds its sandbox's scratch folder too.
    for (const char* name : {"PATH", "LANG", "LC_ALL", "TMPDIR", "VEXMOOR_URL"})
      if (plat::hasEnv(name)) fixed.push_back(std::string(name) + "=" + plat::getEnv(name));
    // Its sandbox is laid out from the share's home: the owner's secret places and protected
    // folders are named to it, so they stay hidden too.
    if (outside) {
      auto owner = containOwnerEnv(configDirOf(d_.c.settings), req.Grant);
      fixed.insert(fixed.end(), owner.begin(), owner.end());
    }
    env = std::move(fixed);
  }
  if (!isFolder(dir)) return std::unexpected(base::errorf("no such folder on this device: {}", dir));
  auto p = ptyStart(argv, dir, env, rows, cols);
  if (!p) return std::unexpected(p.error());
  auto s = std::make_shared<rcPtySession>();
  {
    std::unique_lock lk(mu_);
    if (closed_) {
      lk.unlock();
      (void)(*p)->Close();
      return std::unexpected(base::newError("remote control is going off"));
    }
    if (!req.Grant.empty()) {
      int running = 0;
      for (const auto& [id, other] : byID_) {
        std::lock_guard lk2(other->mu);
        running += other->grant == req.Grant && !other->exited;
      }
      if (running >= kShareSessions) {
        lk.unlock();
        (void)(*p)->Close();
        return std::unexpected(base::errorf("this share already has {} sessions here", running));
      }
    }
    s->id = "p" + std::to_string(++next_);
    s->grant = req.Grant;
    s->owner = req.Peer;
    s->ownerName = req.PeerName;
    s->title = rcClean(req.title);
    if (s->title.empty()) s->title = baseName(argvIn[0]);
    s->cwd = dir;
    if (req.meta.is_object())
      if (auto it = req.meta.find("cloud"); it != req.meta.end() && it->is_string()) s->cloud = it->get<std::string>();
    s->argv = argvIn;
    s->created = std::chrono::system_clock::now();
    s->last.store(unixNow());
    s->p = *p;
    s->agent = std::move(agent);
    // What the agent's screen shows is read off the screen itself, not off replayed bytes.
    if (s->agent) s->grid = std::make_unique<termGrid>(cols, rows, 0);
    byID_[s->id] = s;
  }
  if (!tasks_.go([this, s](const base::Context&) { output(s); })) {
    (void)s->p->Close();
    return std::unexpected(base::newError("remote control is going off"));
  }
  return s;
}

void rcPtySession::resize(int rows, int cols) {
  (void)p->Resize(rows, cols);
  if (!grid) return;
  std::lock_guard g(gridMu);
  grid->resize(cols, rows);
}

namespace {

// A piece of the program's output to the session's ring, screen and viewers; under readMu.
void deliverOutput(rcPtySession& s, std::string chunk) {
  s.last.store(unixNow());
  if (s.agent) s.agent->output(xdClock::now());
  if (s.grid) {
    std::lock_guard g(s.gridMu);
    s.grid->write(chunk);
  }
  std::lock_guard lk(s.mu);
  s.ring.append(chunk);
  if (s.ring.size() > kRingMax) {
    // The dropped bytes stay until they outgrow the kept ones, so each byte is moved at most
    // once more: a 4 KiB read of a busy program no longer moves the whole 256 KiB.
    s.ring.start = s.ring.buf.size() - kRingMax;
    if (s.ring.start > s.ring.buf.size() - s.ring.start) {
      s.ring.buf.erase(0, s.ring.start);
      s.ring.start = 0;
    }
  }
  // A key's answer goes straight out to the viewer who typed it when its pump has nothing
  // in hand: the pump's wake-up would be the longest wait on the key's way. The others keep
  // their pumps, so one that stopped reading never holds this task.
  const bool keyed = chunk.size() <= kDirectMax && s.keys.recent(std::chrono::steady_clock::now());
  for (auto it = s.clients.begin(); it != s.clients.end();) {
    ptyClient& v = **it;
    if (keyed && s.typist == *it && v.queued.load() == 0) {
      std::unique_lock dl(v.directMu, std::try_to_lock);
      if (dl.owns_lock() && v.direct && v.queued.load() == 0 && v.direct(chunk)) {
        ++it;
        continue;
      }
    }
    v.queued += chunk.size();
    // A viewer that cannot keep up is let go; the program and the others go on.
    if ((*it)->ch.trySend(chunk)) {
      ++it;
    } else {
      (*it)->ch.close();
      if (s.typist == *it) s.typist.reset();
      it = s.clients.erase(it);
    }
  }
}

}  // namespace

void rcBroker::output(const rcPtySessionPtr& s) {
  std::string buf(kReadPiece, '\0');
  for (;;) {
    std::unique_lock rl(s->readMu);
    auto n = s->p->ReadReady(std::span<char>(buf.data(), buf.size()));
    if (!n) break;
    if (*n > 0) {
      deliverOutput(*s, std::string(buf.data(), *n));
      continue;
    }
    rl.unlock();
    (void)s->p->WaitOutput(-1);
  }
  int code = s->p->Done().recv(base::Context::background()).value_or(1);
  {
    std::lock_guard lk(s->mu);
    s->exited = true;
    s->exitCode = code;
    s->exitAt = std::chrono::system_clock::now();
    for (auto& v : s->clients) v->ch.close();
    s->clients.clear();
    s->typist.reset();
  }
  if (s->agent) s->agent->setState("exited");
  d_.auditLine("session-exit", "", "", "term", s->id + " code=" + std::to_string(code), 0, 0, 0);
  d_.writeActive();
  s->done.close();
}

std::vector<rcPtySessionPtr> rcBroker::all() {
  std::lock_guard lk(mu_);
  // Ended sessions stay attachable for a while, then they are gone.
  auto cutoff = std::chrono::system_clock::now() - kKeepExited;
  for (auto it = byID_.begin(); it != byID_.end();) {
    bool gone;
    {
      std::lock_guard lk2(it->second->mu);
      gone = it->second->exited && it->second->exitAt < cutoff;
    }
    it = gone ? byID_.erase(it) : std::next(it);
  }
  std::vector<rcPtySessionPtr> out;
  for (auto& [id, s] : byID_) out.push_back(s);
  return out;
}

rcPtySessionPtr rcBroker::get(const std::string& id) {
  for (auto& s : all())
    if (s->id == id) return s;
  return nullptr;
}

std::vector<rcSessionInfo> rcBroker::infos() {
  std::vector<rcSessionInfo> out;
  for (auto& s : all()) {
    rcSessionInfo row;
    row.ID = s->id;
    row.Kind = "pty";
    row.Title = s->title;
    row.Cwd = s->cwd;
    row.Cloud = s->cloud;
    row.Last = s->last.load();
    if (s->agent) {
      // The record takes its owner's locks to read the screen: it is asked before ours is held.
      xdAgentInfo info = s->agent->Info(xdClock::now());
      row.Provider = s->agent->Provider;
      row.Sid = s->agent->Sid;
      row.StatusLine = info.StatusLine;
      row.CostUSD = info.CostUSD;
      row.Agent = nlohmann::json::parse(xdAgentInfoJSON(info).dump());
    }
    std::lock_guard lk(s->mu);
    row.State = s->exited ? "exited" : "running";
    row.Attached = static_cast<int64_t>(s->clients.size());
    out.push_back(std::move(row));
  }
  return out;
}

std::vector<rcSessionInfo> rcBroker::infosOf(const std::string& grant) {
  std::set<std::string> ids;
  for (auto& s : all())
    if (s->grant == grant) ids.insert(s->id);
  std::vector<rcSessionInfo> out;
  for (auto& row : infos())
    if (ids.count(row.ID)) out.push_back(std::move(row));
  return out;
}

void rcBroker::killNonMembers(const std::function<bool(const std::string&)>& member) {
  for (auto& s : all()) {
    bool running;
    {
      std::lock_guard lk(s->mu);
      running = !s->exited;
    }
    if (running && s->grant.empty() && !s->owner.empty() && !member(s->owner)) (void)s->p->Close();
  }
}

void rcBroker::killGrant(const std::string& grant) {
  for (auto& s : all()) {
    std::unique_lock lk(s->mu);
    bool hit = s->grant == grant && !s->exited;
    lk.unlock();
    if (hit) (void)s->p->Close();
  }
}

std::vector<rcActive> rcBroker::leftRunning() {
  std::vector<rcActive> out;
  for (auto& s : all()) {
    std::lock_guard lk(s->mu);
    if (s->owner.empty() || s->exited || !s->clients.empty()) continue;
    rcActive a;
    a.Conn = "session-" + s->id;
    a.Peer = s->owner;
    a.PeerName = s->ownerName;
    a.Svc = "session";
    a.Detail = s->id + " " + s->title + " (left running)";
    a.Since = unixOf(s->created);
    a.Detached = true;
    out.push_back(std::move(a));
  }
  return out;
}

void rcBroker::closeAll() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  auto sessions = all();
  for (auto& s : sessions) (void)s->p->Close();
  // Their records are written before the connector's last ones.
  for (auto& s : sessions) (void)s->done.recvFor(5s);
}

// ---- the term service

std::vector<std::string> newSessionArgv(const rcRequest& req) {
  if (!req.argv.empty()) return req.argv;
  if (req.cmd == "shell") {
    std::string shell = plat::getEnv("SHELL");
    return {shell.empty() ? "/bin/sh" : shell, "-l"};
  }
  std::string self = plat::executablePath();
  std::vector<std::string> argv = {self.empty() ? "vxm" : self};
  if (req.NoHost) argv.push_back("--new");
  return argv;
}

namespace {

// What one viewer's frames do to its session.
class viewerSink final : public rcTermSink {
 public:
  viewerSink(rcPtySession& s, ptyClientPtr v) : s_(s), v_(std::move(v)) {}

  void typed(std::string bytes) override {
    s_.last.store(unixNow());
    int rows = 0, cols = 0;
    {
      std::lock_guard lk(s_.mu);
      if (s_.typist != v_ && v_->rows > 0 && v_->cols > 0) {
        rows = v_->rows;
        cols = v_->cols;
      }
      s_.typist = v_;
    }
    if (rows > 0) s_.resize(rows, cols);
    s_.keys.mark();
    std::string_view rest = bytes;
    if (bytes.size() <= kKeyMax) {
      // The answer to a key is read and sent by this task, which the program's echo wakes
      // where it went to sleep: the output task's wake-up, most often on another processor,
      // was the longest wait on the key's way back. The lock is taken before the key goes,
      // so the output task, woken by the same echo, waits and takes whatever comes later;
      // a key the terminal cannot take at once is written without it, so a program that
      // reads no keys until its output is read never holds the output task.
      std::unique_lock rl(s_.readMu);
      auto n = s_.p->WriteReady(rest);
      if (!n) return;
      rest.remove_prefix(*n);
      if (rest.empty()) return answer();
    }
    (void)s_.p->Write(rest);
  }
  void interrupt() override { (void)s_.p->Write("\x03"); }
  void sized(int rows, int cols) override {
    bool apply;
    {
      std::lock_guard lk(s_.mu);
      v_->rows = rows;
      v_->cols = cols;
      apply = s_.typist == v_ || !s_.typist || s_.clients.size() < 2;
    }
    if (apply) s_.resize(rows, cols);
  }

 private:
  // Under readMu: the first output within a moment of the key, to the session's viewers.
  void answer() {
    if (!s_.p->WaitOutput(kAnswerWaitMs)) return;
    if (buf_.empty()) buf_.resize(kReadPiece);
    auto n = s_.p->ReadReady(std::span<char>(buf_.data(), buf_.size()));
    if (n && *n > 0) deliverOutput(s_, std::string(buf_.data(), *n));
  }

  rcPtySession& s_;
  ptyClientPtr v_;
  std::string buf_;
};

bool hasNul(const std::vector<std::string>& argv) {
  for (const auto& a : argv)
    if (a.find('\0') != std::string::npos) return true;
  return false;
}

}  // namespace

void rcDaemon::serveTerm(noiseConn& conn, const groupDevice& d, const rcReplyFn& reply, rcRequest& req) {
  if (auto err = checkAgent(req)) {
    reply(err);
    return;
  }
  rcPtySessionPtr s;
  if (!req.New) {
    if (base::hasPrefix(req.id, "t")) {
      serveTabTerm(conn, d, reply, req);
      return;
    }
    if (base::hasPrefix(req.id, "a:")) {
      reply(base::newError(
          "this session runs in a terminal Vexmoor did not start: text can be sent to it (vxm xd send), but keys, "
          "answers to its prompts, stop and its terminal stay in that terminal"));
      return;
    }
    s = broker->get(req.id);
    if (!s) {
      reply(base::errorf("no session {} on this device", base::quote(req.id)));
      return;
    }
  } else {
    req.Grant = d.Grant;
    if (hasNul(req.argv) || req.cmd.find('\0') != std::string::npos || req.cwd.find('\0') != std::string::npos) {
      reply(base::newError("a command or folder holds a NUL character"));
      return;
    }
    if (req.NoHost) (void)plat::makeFolders(req.Home + "/config", 0700);
    else if (!req.Home.empty()) (void)plat::makeFolders(req.Home, 0700);
    auto started = broker->start(newSessionArgv(req), req);
    if (!started) {
      reply(started.error());
      return;
    }
    s = *started;
    // A share that ended while its session started must not keep one.
    if (!d.Grant.empty() && !grantPeer(d.Noise)) {
      (void)s->p->Close();
      reply(base::newError("this share has ended"));
      return;
    }
  }

  std::string detail = s->id;
  for (const auto& a : s->argv) detail += " " + a;
  auto end = begin(d, detail, true, req);
  auto v = std::make_shared<ptyClient>();
  v->rows = req.rows >= 1 && req.rows <= 999 ? static_cast<int>(req.rows) : 0;
  v->cols = req.cols >= 1 && req.cols <= 999 ? static_cast<int>(req.cols) : 0;
  std::string tail;
  bool exited;
  int code;
  {
    std::lock_guard lk(s->mu);
    tail = xdReplayTail(s->ring.view(), req.replay > 0 ? static_cast<size_t>(req.replay) : 0);
    exited = s->exited;
    code = s->exitCode;
    if (!exited) s->clients.insert(v);
  }
  std::atomic<int64_t> in{0}, out{0};
  auto leave = [&] {
    std::lock_guard lk(s->mu);
    if (s->clients.erase(v)) v->ch.close();
    if (s->typist == v) s->typist.reset();
  };
  writeActive();
  rcReply ok;
  ok.ok = true;
  ok.id = s->id;
  bool sent = !writeJSONLine(conn, ok.json());
  for (size_t at = 0; sent && at < tail.size(); at += kReplayFrame) {
    std::string_view piece = std::string_view(tail).substr(at, kReplayFrame);
    sent = !writeTyped(conn, 'd', piece);
    out += static_cast<int64_t>(piece.size());
  }
  if (!sent || exited) {
    if (sent) (void)writeTyped(conn, 'x', std::to_string(code));
    leave();
    writeActive();
    end(in.load(), out.load());
    return;
  }

  inputTask input;
  input.t = std::jthread([&] {
    viewerSink sink(*s, v);
    in.store(rcTermFrames(conn, sink));
    leave();
    input.ended.close();
  });
  {
    std::lock_guard dl(v->directMu);
    v->direct = [&](std::string_view b) {
      out += static_cast<int64_t>(b.size());
      return !writeTyped(conn, 'd', b);
    };
  }
  base::Error err = xdPump(
      v->ch,
      [&](std::string_view b) {
        out += static_cast<int64_t>(b.size());
        base::Error e = writeTyped(conn, 'd', b);
        v->queued -= b.size();
        return e;
      },
      &s->keys);
  {
    // Before anything else is written and before the stream goes: no key's answer after this.
    std::lock_guard dl(v->directMu);
    v->direct = nullptr;
  }
  if (!err) {
    std::lock_guard lk(s->mu);
    exited = s->exited;
    code = s->exitCode;
  }
  if (!err && exited) (void)writeTyped(conn, 'x', std::to_string(code));
  // The viewer's side ends once it has read the end; one that never does is cut off.
  rcEndStream(conn, input.ended);
  input.t.join();
  leave();
  writeActive();
  end(in.load(), out.load());
}

// A desktop tab's terminal through the desk host's agent-session socket.
void rcDaemon::serveTabTerm(noiseConn& conn, const groupDevice& d, const rcReplyFn& reply, rcRequest& req) {
  if (!xdEnabled()) {
    reply(base::newError("agent sessions across devices are off on this device; turn them on with `vxm xd on`"));
    return;
  }
  // The desktop's tabs are the person's own: a share sees none of them.
  if (!d.Grant.empty()) {
    reply(base::newError("this share does not allow that"));
    return;
  }
  nlohmann::json ask{{"op", "attach"},   {"id", req.id},         {"rows", req.rows},
                     {"cols", req.cols}, {"replay", req.replay}, {"frames", req.frames}};
  auto link = xdDial(5s, ask);
  if (!link) {
    reply(base::newError("the desktop app is not running on this device"));
    return;
  }
  auto first = (*link)->readLine(kReplyLineMax);
  auto answer = first ? base::jsonParse(*first) : std::unexpected(first.error());
  if (!answer || !answer->is_object() || answer->value("ok", nlohmann::json(false)) != true) {
    std::string why = answer && answer->is_object() && (*answer)["error"].is_string()
                          ? (*answer)["error"].get<std::string>()
                          : std::string("the desktop app did not answer");
    reply(base::newError(why));
    return;
  }
  (*link)->noLimit();
  auto end = begin(d, req.id, true, req);
  rcReply ok;
  ok.ok = true;
  ok.id = req.id;
  if (writeJSONLine(conn, ok.json())) {
    end(0, 0);
    return;
  }
  std::atomic<int64_t> in{0}, out{0};
  xdLink& x = **link;
  // The socket's size frames name their fields in lower case.
  struct tabSink final : rcTermSink {
    xdLink& x;
    explicit tabSink(xdLink& l) : x(l) {}
    void frame(char t, std::string_view p) {
      std::string b(1, t);
      auto n = static_cast<uint32_t>(p.size());
      for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<char>((n >> shift) & 0xff));
      b.append(p);
      (void)x.writeAll(b);
    }
    void typed(std::string bytes) override { frame('d', bytes); }
    void interrupt() override { frame('i', ""); }
    void sized(int rows, int cols) override { frame('w', fmt::format("{{\"rows\":{},\"cols\":{}}}", rows, cols)); }
  };
  inputTask input;
  input.t = std::jthread([&] {
    tabSink sink(x);
    in.store(rcTermFrames(conn, sink));
    plat::shutdownBoth(x.fd());
    input.ended.close();
  });
  std::string buf(32768, '\0');
  for (;;) {
    auto n = x.read(std::span<char>(buf.data(), buf.size()));
    if (!n || *n == 0) break;
    out += static_cast<int64_t>(*n);
    if (conn.write(std::string_view(buf.data(), *n))) break;
  }
  rcEndStream(conn, input.ended);
  input.t.join();
  end(in.load(), out.load());
}

}  // namespace vxm
