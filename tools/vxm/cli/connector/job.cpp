// Jobs: one command line another device runs here without a terminal, its output and errors
// streamed back as they come and its exit code last; and the caller's reading of that stream.
#include <charconv>
#include <thread>

#include <fmt/format.h>

#include "base/chan.h"
#include "base/text.h"
#include "connector/broker.h"
#include "connector/connector.h"
#include "connector/grants.h"
#include "connector/sessions.h"
#include "core/client.h"
#include "core/procs.h"
#include "core/settings.h"
#include "hosttools/contain.h"
#include "hosttools/hosttools.h"
#include "plat/fd.h"
#include "plat/fs.h"
#include "plat/nofollow.h"
#include "plat/tabio.h"

namespace vxm {

using namespace std::chrono_literals;

namespace {

// A piece and its head fill one frame of the channel exactly, so every typed frame is one
// sealed frame and a read's pieces go to the relay in one system call (the channel sends up
// to 16 frames in one).
constexpr size_t kJobPiece = kChannelChunk - kTypedHead;
constexpr size_t kJobPiecesPerRead = 16;
// A pipe this large lets a busy command run ahead of the channel instead of waking it for
// every 64 KiB, and lets one read take a whole batch.
constexpr int kJobPipeBytes = 1 << 20;
constexpr auto kJobLimit = std::chrono::seconds(7200);

}  // namespace

void rcDaemon::serveJob(noiseConn& conn, const groupDevice& d, const rcReplyFn& reply, rcRequest& req) {
  if (auto err = checkAgent(req)) {
    reply(err);
    return;
  }
  if (req.cmd.empty()) {
    reply(base::newError("no command"));
    return;
  }
  if (req.cmd.find('\0') != std::string::npos || req.cwd.find('\0') != std::string::npos) {
    reply(base::newError("a command or folder holds a NUL character"));
    return;
  }
  std::string dir = req.cwd.empty() ? plat::homeDir() : req.cwd;
  // A share's job works in the share's home, or in a folder it names that is not the owner's.
  if (!d.Grant.empty()) {
    auto at = grantFolder(d.Grant, req.cwd, configDirOf(c.settings));
    if (!at) {
      reply(at.error());
      return;
    }
    dir = *at;
  }
  plat::FileInfo fi;
  if (plat::statPath(dir, true, fi) || fi.type != plat::FileType::directory) {
    reply(base::errorf("no such folder on this device: {}", dir));
    return;
  }
  bool outside = req.origin == "agent" || !d.Grant.empty();
  std::vector<std::string> env;
  for (auto& e : withSettings(runEnvironment(), c.settings))
    if (!outside || !hostDroppedVar(std::string_view(e).substr(0, e.find('=')))) env.push_back(e);
  command cmd;
  cmd.program = "/bin/sh";
  cmd.args = {"-c", req.cmd};
  cmd.dir = dir;
  cmd.env = envSet(env, {"VEXMOOR_DRIVEN=1"});
  if (outside) {
    if (auto err = containCmd(cmd, d.Grant)) {
      reply(err);
      return;
    }
    if (!d.Grant.empty()) cmd.env = containShareEnv(*cmd.env, d.Grant, grantHome(d.Grant), configDirOf(c.settings));
  }
  plat::Pipe outP, errP;
  auto devnull = plat::openFd("/dev/null", plat::oflags::read);
  if (plat::makePipe(outP) || plat::makePipe(errP) || !devnull) {
    reply(base::newError("could not make the job's pipes"));
    return;
  }
  jobProc(cmd);
  cmd.stdinFd = devnull->get();
  cmd.stdoutFd = outP.write.get();
  cmd.stderrFd = errP.write.get();
  if (auto err = cmd.start()) {
    reply(err);
    return;
  }
  outP.write.reset();
  errP.write.reset();
  devnull->reset();
  std::atomic<int64_t> sent{0};
  auto end = begin(d, req.cmd, true, req);
  if (!reply({})) {
    jobKill(cmd);
    (void)cmd.wait();
    end(0, 0);
    return;
  }

  jobTree tree(cmd);
  auto kill = [&] { tree.kill(); };
  auto limit = req.timeout > 0 ? std::chrono::seconds(req.timeout) : kJobLimit;
  auto [watchCtx, stopWatch] = base::withTimeout(ctx, limit);
  std::atomic<bool> finished{false}, timedOut{false};
  base::Chan<int> readerEnded{1};
  std::jthread reader([&, stop = stopWatch] {
    char buf[4096];
    for (;;) {
      auto n = conn.read(std::span<char>(buf, sizeof buf));
      if (n && *n > 0) continue;
      // A frame that fails authentication (a copy, junk, an empty one) ends the job's stream,
      // and the caller hears why.
      if (!n && rcAuthFailed(n.error())) {
        logf("job " + req.cmd.substr(0, 80) + ": " + n.error().text() + "; the stream is ended");
        (void)writeTyped(conn, 'e', "vxm: a message failed authentication; the job's stream was ended\n");
      }
      break;
    }
    readerEnded.close();
    // The caller's end is its cancel.
    stop();
  });
  std::jthread watch([&, w = watchCtx] {
    while (!w.waitFor(1h)) {
    }
    if (finished.load()) return;
    // The caller closing its end is a cancel it knows of; only the limit needs saying.
    if (base::is(w.err(), base::errDeadline)) timedOut.store(true);
    kill();
  });
  // A read takes what the pipe holds, up to sixteen pieces; each piece is one frame, and a
  // read's frames go out in one write (whole and in order, so the other pipe's frames never
  // come between them).
  auto pump = [&](int fd, char type) {
    (void)plat::setPipeSize(fd, kJobPipeBytes);
    // Left unfilled: a job that prints a line touches one page, not the whole batch.
    constexpr size_t kRead = kJobPiece * kJobPiecesPerRead;
    auto buf = std::make_unique_for_overwrite<char[]>(kRead);
    std::string frames;
    frames.reserve(kChannelChunk * kJobPiecesPerRead);
    bool failed = false;
    for (;;) {
      plat::IoResult n = plat::readSome(fd, std::span<char>(buf.get(), kRead));
      if (n.err || n.n <= 0) return;
      if (failed) continue;
      sent += n.n;
      std::string_view got(buf.get(), static_cast<size_t>(n.n));
      frames.clear();
      for (size_t at = 0; at < got.size(); at += kJobPiece) appendTyped(frames, type, got.substr(at, kJobPiece));
      if (conn.write(frames)) {
        // Reading goes on so the job never blocks on a full pipe.
        failed = true;
        kill();
      }
    }
  };
  {
    std::jthread errTask([&] { pump(errP.read.get(), 'e'); });
    pump(outP.read.get(), 'o');
  }
  auto waitedCode = tree.wait();
  finished.store(true);
  stopWatch();
  watch.join();
  int code = waitedCode ? *waitedCode : 1;
  // A killed job's code alone reads like a crash; the person is told it was the limit.
  if (timedOut.load())
    (void)writeTyped(conn, 'e',
                     fmt::format("vxm: the job was ended at its time limit ({} s)\n",
                                 std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
  (void)writeTyped(conn, 'x', std::to_string(code));
  rcEndStream(conn, readerEnded);
  reader.join();
  end(0, sent.load());
}

rcJobResult runJobStream(base::Reader& r, size_t keep, const std::function<void(char, std::string_view)>& chunk) {
  rcJobResult res;
  for (;;) {
    auto f = readTyped(r);
    if (!f) {
      res.code = -1;
      res.err = rcAuthFailed(f.error())
                    ? base::newError("a message failed authentication; the job's stream was ended")
                    : base::newError("the connection to the device was lost before the job finished");
      return res;
    }
    auto& [type, payload] = *f;
    if (type == 'o' || type == 'e') {
      res.total += static_cast<int64_t>(payload.size());
      if (chunk) chunk(type, payload);
      res.kept += payload;
      if (res.kept.size() > keep) {
        res.kept.erase(0, res.kept.size() - keep);
        res.cut = true;
      }
    } else if (type == 'x') {
      int code = 0;
      auto [at, ec] = std::from_chars(payload.data(), payload.data() + payload.size(), code);
      res.code = ec == std::errc() && at == payload.data() + payload.size() ? code : 0;
      return res;
    }
  }
}

}  // namespace vxm
