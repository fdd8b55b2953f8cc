// The lift services: "lift-export" describes a session of this device and streams what it
// needs, "lift-import" makes the session again here from such a stream. The driver on
// whichever device asked for the lift relays between them.
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/codec.h"
#include "base/text.h"
#include "box/box.h"
#include "box/bufread.h"
#include "connector/broker.h"
#include "connector/sessions.h"
#include "moves/lift.h"
#include "moves_internal.h"
#include "plat/fs.h"
#include "plat/proc.h"
#include "plat/procinfo.h"
#include "plat/net.h"
#include "plat/nofollow.h"
#include "remote/lift.h"

namespace vxm {

using namespace std::chrono_literals;

namespace {

constexpr size_t kScrollbackMax = 65536;
constexpr size_t kTranscriptMax = 4194304;
constexpr size_t kWorldMax = 67108864;
constexpr size_t kDaemonFrameMax = 64 << 20;

const char kAdopted[] =
    "this session runs in a terminal Vexmoor did not start: text can be sent to it (vxm xd send), but keys, answers "
    "to its prompts, stop and its terminal stay in that terminal";
const char kHomeRefused[] = "the session's folder is the home folder, so no files moved; lift from a project folder";
const char kScrollbackFile[] = ".vexmoor-lifted-scrollback.txt";
const char kTranscriptPath[] = "/lifted-transcript.md";

// A pipe with no buffer: a write returns once the reader took all of it, so the frame reader
// waits for the unpacker and holds one frame at most.
class handPipe final : public base::Reader, public base::Writer {
 public:
  base::Error write(std::string_view data) override {
    std::unique_lock lk(mu_);
    if (readClosed_) return readErr_;
    pending_ = data;
    cv_.notify_all();
    cv_.wait(lk, [&] { return pending_.empty() || readClosed_; });
    if (!pending_.empty()) {
      pending_ = {};
      return readErr_;
    }
    return {};
  }
  base::Result<size_t> read(std::span<char> buf) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !pending_.empty() || writeClosed_; });
    if (pending_.empty()) {
      if (writeErr_) return std::unexpected(writeErr_);
      return 0;
    }
    size_t n = std::min(buf.size(), pending_.size());
    std::copy_n(pending_.data(), n, buf.data());
    pending_.remove_prefix(n);
    if (pending_.empty()) cv_.notify_all();
    return n;
  }
  /// The writing end: the reader sees the end of input, or `err` when given.
  void closeWrite(base::Error err = {}) {
    std::lock_guard lk(mu_);
    writeClosed_ = true;
    writeErr_ = std::move(err);
    cv_.notify_all();
  }
  /// The reading end, with what ended it (never empty: a later write fails with it).
  void closeRead(base::Error err) {
    std::lock_guard lk(mu_);
    readClosed_ = true;
    readErr_ = err ? std::move(err) : base::newError("the unpacking ended before the archive did");
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string_view pending_;
  bool readClosed_ = false, writeClosed_ = false;
  base::Error readErr_, writeErr_;
};

std::string lowerWord(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// One request to the session daemon: its answer, skipping events; ERR gives "verb: msg".
struct daemonLink {
  plat::Fd fd;
  deadlineFd io;
  bufReader br;
  daemonLink(plat::Fd f, std::chrono::steady_clock::duration limit)
      : fd(std::move(f)),
        io(fd.get(), std::chrono::steady_clock::now() + limit),
        br([this](std::span<char> b) { return io.read(b); }, 64 << 10) {}
  /// With `firstOnly` the first frame is the answer; otherwise frames before OK or ERR are skipped.
  base::Result<frame> ask(const std::string& verb, std::string_view payload, const std::vector<std::string>& kv,
                          bool firstOnly = false) {
    if (auto err = writeFrame(io, verb, payload, kv)) return std::unexpected(err);
    for (;;) {
      auto f = readFrame(br, kDaemonFrameMax);
      if (!f) return std::unexpected(f.error());
      if (f->verb == "OK") return f;
      if (f->verb == "ERR") return std::unexpected(base::newError(lowerWord(verb) + ": " + keyOr(f->keys, "msg")));
      if (firstOnly) return std::unexpected(base::newError(lowerWord(verb) + ": no answer"));
    }
  }
};

base::Result<plat::Fd> daemonConnect() {
  std::string path = vxmdSocket();
  if (path.empty()) return std::unexpected(base::newError("no socket"));
  auto fd = plat::unixConnect(path, 2000);
  if (!fd) return std::unexpected(base::newError(fd.error().text()));
  return std::move(*fd);
}

bool goodCloud(const std::string& c) {
  if (c.empty() || c.size() > 64 || c[0] == '-') return false;
  for (unsigned char ch : c)
    if (!std::isalnum(ch) && ch != '_' && ch != '-') return false;
  return true;
}

std::string lastComponent(const std::string& p) {
  size_t cut = p.find_last_of("/\\");
  return cut == std::string::npos ? p : p.substr(cut + 1);
}

// A fresh folder under "Vexmoor Lifted": a name already taken gets "-2", "-3" … so two lifts
// in one second never share one.
base::Result<std::string> makeLiftedFolder(const std::string& home, const std::string& name) {
  std::string top = home + "/Vexmoor Lifted";
  if (auto err = plat::makeFolders(top, 0700)) return std::unexpected(base::newError(err.text()));
  for (int i = 1; i < 1000; i++) {
    std::string dir = top + "/" + name + (i == 1 ? "" : "-" + std::to_string(i));
    auto err = plat::makeFolder(dir, 0700);
    if (!err) return dir;
    if (!err.is(plat::errExists)) return std::unexpected(base::newError(err.text()));
  }
  return std::unexpected(base::newError("no free name for the lifted folder"));
}

// The unpacking goes into a hidden folder beside the lifted ones, and only a whole archive is
// renamed into place: a refused or broken one, or a stream the peer dropped, leaves nothing.
struct stagedFolder {
  std::string path;
  ~stagedFolder() {
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

base::Result<std::string> makeStagingFolder(const std::string& home, const std::string& name) {
  static std::atomic<int> next{0};
  std::string top = home + "/Vexmoor Lifted";
  if (auto err = plat::makeFolders(top, 0700)) return std::unexpected(base::newError(err.text()));
  for (int i = 0; i < 1000; i++) {
    std::string dir = top + "/." + name + ".part-" + std::to_string(plat::currentPid()) + "-" + std::to_string(++next);
    auto err = plat::makeFolder(dir, 0700);
    if (!err) return dir;
    if (!err.is(plat::errExists)) return std::unexpected(base::newError(err.text()));
  }
  return std::unexpected(base::newError("no free name for the lifted folder"));
}

// The staged folder under its own name: a name already taken gets "-2", "-3" ….
base::Result<std::string> placeLiftedFolder(const std::string& staged, const std::string& home,
                                            const std::string& name) {
  std::string top = home + "/Vexmoor Lifted";
  for (int i = 1; i < 1000; i++) {
    std::string dir = top + "/" + name + (i == 1 ? "" : "-" + std::to_string(i));
    auto err = plat::renameNoReplace(staged, dir);
    if (!err) return dir;
    if (!err.is(plat::errExists)) return std::unexpected(base::newError(err.text()));
  }
  return std::unexpected(base::newError("no free name for the lifted folder"));
}

void finalLine(noiseConn& conn, const std::string& error) {
  nlohmann::ordered_json o;
  o["ok"] = false;
  o["error"] = error;
  (void)writeJSONLine(conn, o);
}

}  // namespace

bool liveConnectorOfOurs(long long pid) {
  if (pid == plat::currentPid()) return true;
  if (!plat::pidRunning(pid) || plat::processUid(pid) != plat::ownUid()) return false;
  // A connector's command line ends "remote daemon" whatever options came before.
  std::vector<std::string> argv = plat::procArgv(pid);
  return argv.size() >= 3 && argv[argv.size() - 2] == "remote" && argv.back() == "daemon";
}

int sweepLiftStaging(const std::string& home) {
  std::string top = home + "/Vexmoor Lifted";
  std::vector<plat::DirEntry> entries;
  if (plat::listDir(top, entries)) return 0;
  int removed = 0;
  for (const auto& e : entries) {
    // ".NAME.part-PID-N": the PID is the connector that was unpacking into it.
    size_t part = e.name.rfind(".part-");
    if (e.name.size() < 2 || e.name[0] != '.' || part == std::string::npos || part == 0) continue;
    std::string tail = e.name.substr(part + 6);
    size_t dash = tail.find('-');
    if (dash == std::string::npos || dash == 0 || dash > 18 || !base::allDigits(tail.substr(0, dash)) ||
        !base::allDigits(tail.substr(dash + 1)))
      continue;
    std::string path = top + "/" + e.name;
    plat::FileInfo fi;
    if (plat::statPath(path, false, fi) || fi.type != plat::FileType::directory ||
        fi.uid != static_cast<uint32_t>(plat::ownUid()) || liveConnectorOfOurs(std::stoll(tail.substr(0, dash))))
      continue;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    removed += !ec;
  }
  return removed;
}

base::Result<vxmdLifted> vxmdExport(const std::string& id) {
  auto fd = daemonConnect();
  if (!fd) return std::unexpected(base::newError("this device has no local vxmd running"));
  daemonLink l(std::move(*fd), 300s);
  if (!l.ask("HELLO", {}, {"proto", "1", "client", "vxm-remote"}, true))
    return std::unexpected(base::newError("vxmd did not answer"));
  if (!l.ask("ATTACH", {}, {"id", id, "observe", "1"}, true))
    return std::unexpected(base::errorf("no session {} in this device's vxmd", base::quote(id)));
  std::string text;
  for (;;) {
    auto f = readFrame(l.br, kDaemonFrameMax);
    if (!f) return std::unexpected(f.error());
    if (f->verb != "EVENT") continue;
    std::string kind = keyOr(f->keys, "kind");
    if (kind == "text") text += f->payload;
    else if (kind == "turn-begin") text += "\n\n## You\n\n" + f->payload + "\n\n## Vxm\n\n";
    else if (kind == "replay-end") break;
  }
  if (!l.ask("DETACH", {}, {"id", id})) return std::unexpected(base::newError("vxmd did not detach"));
  vxmdLifted out;
  if (auto err = writeFrame(l.io, "WORLD_GET", {}, {"id", id})) return std::unexpected(err);
  for (;;) {
    auto f = readFrame(l.br, kDaemonFrameMax);
    if (!f) return std::unexpected(f.error());
    if (f->verb == "EVENT") continue;
    if (f->verb == "OK") out.world = std::move(f->payload);
    break;
  }
  out.transcript = stripTermEscapes(text);
  return out;
}

base::Result<std::string> vxmdImport(const std::string& transcriptBase64, const std::string& world) {
  auto fd = daemonConnect();
  if (!fd)
    return std::unexpected(
        base::newError("the target has no local vxmd running, so a local session cannot land there"));
  daemonLink l(std::move(*fd), 600s);
  if (auto r = l.ask("HELLO", {}, {"proto", "1", "client", "vxm-remote"}); !r) return std::unexpected(r.error());
  auto made = l.ask("NEW", {}, {"name", "lifted", "kv", "own", "world", "own"});
  if (!made) return std::unexpected(made.error());
  std::string id = keyOr(made->keys, "id");
  if (!world.empty())
    if (auto r = l.ask("WORLD_PUT", world, {"id", id}); !r) return std::unexpected(r.error());
  if (auto text = base::decodeBase64(transcriptBase64); text && !text->empty())
    if (auto r = l.ask("FILE_PUT", *text, {"id", id, "path", kTranscriptPath}); !r) return std::unexpected(r.error());
  return id;
}

void serveLiftExport(rcDaemon& d, noiseConn& conn, const groupDevice& dev, const rcReplyFn& reply, rcRequest& req) {
  if (auto err = d.checkAgent(req)) {
    reply(err);
    return;
  }
  if (base::hasPrefix(req.id, "a:")) {
    reply(base::newError(kAdopted));
    return;
  }
  if (xdIsAgentLift(d, req)) return serveAgentExport(d, conn, dev, reply, req);
  rcPtySessionPtr s = d.broker ? d.broker->get(req.id) : nullptr;
  rcLiftManifest m;
  m.id = req.id;
  std::string world;
  if (s) {
    {
      std::lock_guard lk(s->mu);
      std::string_view ring = s->ring.view();
      if (ring.size() > kScrollbackMax) ring = ring.substr(ring.size() - kScrollbackMax);
      m.scrollback = base::encodeBase64(ring);
    }
    m.kind = "pty";
    m.title = s->title;
    m.cloud = s->cloud;
    m.cwd = s->cwd;
    m.argv = s->argv;
  } else {
    auto got = vxmdExport(req.id);
    if (!got) {
      reply(base::errorf("no session {} on this device", base::quote(req.id)));
      return;
    }
    std::string text = std::move(got->transcript);
    if (text.size() > kTranscriptMax)
      text = "(the start of this transcript did not fit)\n" + text.substr(text.size() - kTranscriptMax);
    m.kind = "vxmd";
    m.title = req.id;
    m.transcript = base::encodeBase64(text);
    world = std::move(got->world);
    m.world = !world.empty();
  }
  m.files = req.files && !m.cwd.empty();
  if (m.files && liftCoversHome(m.cwd)) {
    m.files = false;
    m.refused = kHomeRefused;
  }
  auto end = d.begin(dev, "lift " + req.id, true, req);
  struct ender {
    std::function<void(int64_t, int64_t)>& fn;
    ~ender() { fn(0, 0); }
  } ended{end};
  if (!reply({})) return;
  if (writeJSONLine(conn, m.json())) return;
  if (m.world) {
    typedWriter w(conn, kLiftWorld);
    if (w.write(world)) return;
  }
  nlohmann::ordered_json last;
  last["skipped"] = nullptr;
  if (m.files) {
    typedWriter f(conn, kLiftFiles);
    auto skipped = writeLiftTar(f, m.cwd);
    if (!skipped) {
      (void)writeTyped(conn, kLiftEnd, skipped.error().text());
      return;
    }
    if (!skipped->empty()) last["skipped"] = *skipped;
  }
  typedWriter z(conn, kLiftEnd);
  (void)writeJSONLine(z, last);
}

void serveLiftImport(rcDaemon& d, noiseConn& conn, const groupDevice& dev, const rcReplyFn& reply, rcRequest& req) {
  if (auto err = d.checkAgent(req)) {
    reply(err);
    return;
  }
  auto man = rcLiftManifest::parse(req.meta);
  if (!man) {
    reply(man.error());
    return;
  }
  if (man->kind == "agent") return serveAgentImport(d, conn, dev, reply, req);
  man->title = rcClean(man->title);
  auto end = d.begin(dev, "lift into this device: " + man->title, true, req);
  struct ender {
    std::function<void(int64_t, int64_t)>& fn;
    ~ender() { fn(0, 0); }
  } ended{end};
  std::string home = plat::homeDir();
  std::string name = liftFolderName(man->title, static_cast<int64_t>(std::time(nullptr)));
  std::string lifted, cwd = home;
  // Declared before the unpacking task's stopper, so the task has ended before it is removed.
  stagedFolder staged;
  if (man->files) {
    auto made = makeStagingFolder(home, name);
    if (!made) {
      reply(made.error());
      return;
    }
    staged.path = lifted = *made;
  }
  if (!reply({})) return;

  handPipe pipe;
  base::Error unpacked;  // written by the unpacking task before it ends
  std::jthread unpacker;
  if (man->files)
    unpacker = std::jthread([&] {
      base::Error err = extractLiftTar(pipe, lifted);
      // The archive's end may come before the last bytes of its stream (the gzip trailer):
      // those are read and dropped, so the frames that carry them are not refused.
      if (!err) {
        std::string rest(kLiftFrameMax, '\0');
        for (;;) {
          auto n = pipe.read(std::span<char>(rest.data(), rest.size()));
          if (!n || *n == 0) break;
        }
      }
      pipe.closeRead(err);
      unpacked = err;
    });
  // Whatever way the reading ends, the unpacking task is told and waited for.
  struct stopper {
    handPipe& p;
    std::jthread& t;
    ~stopper() {
      p.closeWrite(base::newError("the lift ended"));
      if (t.joinable()) t.join();
    }
  } stop{pipe, unpacker};

  std::string world;
  for (;;) {
    auto f = readTyped(conn);
    if (!f) {
      pipe.closeWrite(f.error());
      return;
    }
    if (f->first == kLiftEnd) break;
    if (f->first == kLiftWorld) {
      if (world.size() + f->second.size() > kWorldMax)
        return finalLine(conn, "the world is larger than a lift carries");
      world += f->second;
    } else if (f->first == kLiftFiles && man->files) {
      if (auto err = pipe.write(f->second)) return finalLine(conn, "could not unpack: " + err.text());
    }
  }
  if (man->files) {
    pipe.closeWrite();
    unpacker.join();
    if (unpacked) return finalLine(conn, "could not unpack: " + unpacked.text());
    auto placed = placeLiftedFolder(staged.path, home, name);
    if (!placed) return finalLine(conn, "could not place the lifted folder: " + placed.error().text());
    staged.path.clear();
    lifted = cwd = *placed;
  }

  rcLiftResult res;
  res.kind = man->kind;
  if (man->kind == "pty") {
    res.cwd = cwd;
    if (auto text = base::decodeBase64(man->scrollback); !man->scrollback.empty() && text) {
      if (lifted.empty()) {
        auto made = makeLiftedFolder(home, name);
        if (made) lifted = *made;
      }
      if (!lifted.empty() && !writeInside(lifted, kScrollbackFile, stripTermEscapes(*text)))
        res.notes.push_back("the old terminal's last output is in " + lifted + "/" + kScrollbackFile);
    }
    std::string cloud = goodCloud(man->cloud) ? man->cloud : "";
    std::vector<std::string> argv;
    if (!cloud.empty()) {
      argv = {plat::executablePath(), "--resume", cloud};
    } else {
      std::string shell = plat::getEnv("SHELL");
      argv = {shell.empty() ? "/bin/sh" : shell};
      if (!man->argv.empty() && !man->argv[0].empty() && lastComponent(man->argv[0]) != "vxm")
        res.notes.push_back("the program it ran was not moved; this is a new shell. It ran: " + rcClean(man->argv[0]));
    }
    rcRequest start;
    start.svc = "term";
    start.origin = req.origin;
    start.Grant = req.Grant;
    start.Peer = req.Peer;
    start.PeerName = req.PeerName;
    start.title = man->title;
    start.cwd = cwd;
    start.meta = nlohmann::json{{"cloud", cloud}};
    auto s = d.broker->start(argv, start);
    if (!s) return finalLine(conn, s.error().text());
    std::string words;
    for (const auto& a : argv) words += (words.empty() ? "" : " ") + a;
    d.auditLine("lift-start", dev.ID, dev.Name, "term", (*s)->id + " " + words, 0, 0, 0);
    res.id = (*s)->id;
  } else if (man->kind == "vxmd") {
    auto id = vxmdImport(man->transcript, world);
    if (!id) return finalLine(conn, id.error().text());
    res.id = *id;
    res.cwd = cwd;
    res.notes.push_back(
        "the transcript is in the session's world at /lifted-transcript.md; the model starts without it in context "
        "until you tell it to read that file");
  } else {
    return finalLine(conn, "unknown kind of session");
  }
  nlohmann::ordered_json o;
  o["ok"] = true;
  o["result"] = res.json();
  (void)writeJSONLine(conn, o);
}

}  // namespace vxm
