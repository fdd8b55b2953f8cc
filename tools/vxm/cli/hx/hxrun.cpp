// The run tool of desktop chats: one shell command in the chat's project folder, after the
// guards, with its output streamed to the app as it comes, a time limit and Stop that end the
// command with everything it started, and a result cut like every host tool's.
#include <algorithm>
#include <condition_variable>
#include <thread>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/files.h"
#include "core/client.h"
#include "core/procs.h"
#include "core/settings.h"
#include "deskhost/host.h"
#include "hosttools/contain.h"
#include "hosttools/hosttools.h"
#include "hosttools/toolplaces.h"
#include "hx/hx.h"
#include "hx/open.h"
#include "git/git.h"
#include "hxcmd.h"
#include "plat/fd.h"
#include "plat/fs.h"
#include "plat/net.h"
#include "plat/nofollow.h"
#include "plat/proc.h"

namespace vxm {

namespace {

using namespace std::chrono_literals;

constexpr size_t kHead = 2000, kTailKeep = 14000, kTailMax = 28000;
constexpr size_t kPendingMax = 262144, kChunk = 32768;
constexpr int64_t kSpillMax = 8388608, kMaxTimeout = 3600;
constexpr auto kTick = 120ms;

// What the reader took from the command's pipe, shared with the run under `mu`.
struct capture {
  std::mutex mu;
  int64_t total = 0;
  std::string head, tail, pending;
  // Output left out of the stream when pending was full: the rest of its line, and of the key
  // block it opened, stay out too, so no secret's remainder goes out without its start.
  bool dropping = false, dropBlock = false;
  std::string dropLine;
  int64_t spilled = 0;
  bool done = false;
  std::condition_variable doneCv;
};

// A file of ours in a temporary folder, removed when the run ends.
struct tempFile {
  std::string path;
  plat::Fd fd;
  ~tempFile() {
    fd.reset();
    if (!path.empty()) (void)plat::removeFile(path);
  }
  bool make(const std::string& prefix, const std::string& dir = plat::tempDir()) {
    for (int i = 0; i < 8; i++) {
      std::string p = dir + "/" + prefix + base::randomHex(8);
      auto f = plat::openFd(
          p, plat::oflags::readWrite | plat::oflags::create | plat::oflags::exclusive | plat::oflags::noFollow, 0600);
      if (f) {
        path = p;
        fd = std::move(*f);
        return true;
      }
    }
    return false;
  }
};

// Folders already opened to the sandbox's commands in this process.
std::string scopeLow(const std::string& configFolder, const std::string& folder, base::Error& err) {
  static std::mutex mu;
  static std::set<std::string> opened;
  {
    std::lock_guard lk(mu);
    if (opened.count(configFolder + '\0' + folder)) return {};
  }
  auto [notice, e] = rcLabelLowChat(configFolder, folder);
  if (e || !notice.empty()) {
    err = e;
    return notice;
  }
  std::lock_guard lk(mu);
  opened.insert(configFolder + '\0' + folder);
  return {};
}

// The first line of the status file whose last field is a non-zero number: (text, code). The
// file may lie where the command writes, so a link or a pipe put in its place is not read.
std::pair<std::string, int64_t> vxmFailed(const std::string& path) {
  auto d = base::readRegularFile(path, 1 << 20);
  if (!d) return {"", 0};
  size_t pos = 0;
  while (pos < d->size()) {
    size_t nl = d->find('\n', pos);
    std::string line = d->substr(pos, (nl == std::string::npos ? d->size() : nl) - pos);
    pos = nl == std::string::npos ? d->size() : nl + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    size_t sp = line.rfind(' ');
    if (sp == std::string::npos || sp == 0) continue;
    std::string num = line.substr(sp + 1);
    bool digits = !num.empty() && num.size() < 10;
    for (size_t i = (num[0] == '-' ? 1 : 0); digits && i < num.size(); i++) digits = std::isdigit(num[i]);
    if (!digits || num == "-") continue;
    int64_t code = std::stoll(num);
    if (code != 0) return {line.substr(0, sp), code};
  }
  return {"", 0};
}

void sendOut(deskHost& h, const std::string& id, const std::string& bytes) {
  if (bytes.empty()) return;
  ojson m;
  m["t"] = "h.hx.out";
  m["id"] = id;
  m["b64"] = base::encodeBase64(hxRedact(bytes));
  h.send(std::move(m));
}

// What is due to stream: whole lines short of what waits to be hidden whole, or everything when
// final. A line longer than 64 KiB waits for its end too: cut, its tail would go out unhidden.
std::string takePending(capture& cap, bool final) {
  std::lock_guard lk(cap.mu);
  std::string out;
  if (final) {
    out.swap(cap.pending);
  } else if (size_t due = hxStreamDue(cap.pending); due > 0) {
    out = cap.pending.substr(0, due);
    cap.pending.erase(0, due);
  }
  return out;
}

bool opensBlock(std::string_view s) {
  size_t b = s.rfind("-----BEGIN ");
  return b != std::string_view::npos && s.find("-----END ", b) == std::string_view::npos;
}

// Adds a chunk to what waits to stream, under cap.mu.
void feedPending(capture& cap, std::string_view chunk) {
  while (!chunk.empty()) {
    if (cap.dropping) {
      size_t nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      if (cap.dropLine.size() < 256) cap.dropLine.append(part.substr(0, 256 - cap.dropLine.size()));
      if (nl == std::string_view::npos) return;
      chunk.remove_prefix(nl + 1);
      std::string line = hxTrim(cap.dropLine);
      if (cap.dropBlock) cap.dropBlock = !line.starts_with("-----END ");
      else cap.dropBlock = opensBlock(line);
      cap.dropLine.clear();
      cap.dropping = cap.dropBlock;
      continue;
    }
    if (cap.pending.size() >= kPendingMax) {
      size_t due = hxStreamDue(cap.pending);
      std::string_view held = std::string_view(cap.pending).substr(due);
      size_t nl = held.rfind('\n');
      cap.dropBlock = opensBlock(held.substr(0, nl == std::string_view::npos ? 0 : nl + 1));
      cap.dropLine = held.substr(nl == std::string_view::npos ? 0 : nl + 1, 256);
      cap.pending.resize(due);
      cap.dropping = true;
      continue;
    }
    cap.pending.append(chunk);
    return;
  }
}

nlohmann::json refused(const std::string& text, bool notRun) {
  nlohmann::json r = {{"ok", false}, {"refused", true}, {"error", text}};
  if (notRun) r["not_run"] = true;
  else r["exit"] = 126;
  return r;
}

// Reads a board's chip id for the flash guard with esptool's read-mac.
std::string readChip(const base::Context& ctx, const std::string& folder, const std::string& home,
                     const std::string& esptool, const std::string& port) {
  auto quote = [](const std::string& s) {
    return s.find_first_of(" \t'\"") == std::string::npos ? s : "\"" + s + "\"";
  };
  std::string cmd = quote(esptool.empty() ? "esptool" : esptool) + " --port " + quote(port) + " read-mac";
  auto argv = hxShell(cmd);
  command c = quietCommand(argv[0], {argv.begin() + 1, argv.end()});
  c.dir = folder;
  c.env = hxEnv(home);
  plat::Pipe p;
  if (plat::makePipe(p)) return {};
  c.stdoutFd = c.stderrFd = p.write.get();
  hostProcGroup(c);
  if (c.start()) return {};
  p.write.reset();
  auto [rctx, cancel] = base::withTimeout(ctx, 40s);
  std::string out;
  char buf[4096];
  for (;;) {
    int fds[] = {p.read.get(), rctx.fd()};
    int ready = plat::pollReadable(fds, -1);
    if (ready != 0) break;
    auto r = plat::readSome(p.read.get(), buf);
    if (r.err || r.n == 0) break;
    if (out.size() < 65536) out.append(buf, static_cast<size_t>(r.n));
  }
  if (rctx.done()) hostKillGroup(c);
  (void)plat::waitProcess(c.proc);
  cancel();
  return hxChipOf(out);
}

}  // namespace

int64_t hxTimeout(int64_t t) {
  if (t <= 0) t = 600;
  return std::clamp<int64_t>(t, 120, kMaxTimeout);
}

nlohmann::json hxCommand(deskHost& h, const base::Context& ctx, const std::string& id, const std::string& chat,
                         const std::string& folder, const std::string& text, int64_t timeoutAsked, int64_t outMax) {
  if (text.empty() || text.find('\0') != std::string::npos) return hostErr("command required");
  if (std::string why = hxWrongOS(text, kHxSystem); !why.empty())
    return refused("not run: " + why + " " + hxWhereFor(chat), false);
  if (std::string why = hxGuardInstall(chat, text, kHxSystem); !why.empty()) return refused(why, false);
  if (std::string why = hxGuardListen(chat, text, kHxSystem); !why.empty()) return refused(why, true);
  auto chip = [&](const std::string& esptool, const std::string& port) {
    return readChip(ctx, folder, h.home, esptool, port);
  };
  if (std::string why = hxFlashGuard(h.stateDir, folder, text, chip); !why.empty()) return refused(why, false);

  const int64_t timeout = hxTimeout(timeoutAsked);
  auto [rctx, rcancel] = base::withTimeout(ctx, std::chrono::seconds(timeout));
  struct release {
    base::CancelFunc f;
    ~release() { f(); }
  } rel{rcancel};

  auto argv = hxShell(text);
  command c = quietCommand(argv[0], {argv.begin() + 1, argv.end()});
  c.dir = folder;

  const std::string tmp = hxChatTmp(folder);
  std::string configFolder;
  std::unique_ptr<client> login;  // the chat's account, for the service's git
  {
    std::lock_guard lk(h.mu);
    configFolder = configDirOf(h.acctCli ? h.acctCli->settings : h.c.settings);
    login = (h.acctCli ? *h.acctCli : h.c).copy();
  }
  const bool contained = rcEnrolledIn(configFolder) || rcEnrolledIn(configDirOf(h.c.settings));

  // A contained command has a /tmp of its own, where a status file of the system's temporary
  // folder does not exist: there it goes in the chat's temporary folder, which the command may
  // write.
  tempFile status;
  const bool haveStatus = status.make("vxm-hx-status-", contained && !tmp.empty() ? tmp : plat::tempDir());
  status.fd.reset();
  // The relay answers code hosts from the person's own git, and inside the sandbox (where the
  // login is out of sight) the service's git from the chat's account: never for a shared chat's
  // commands.
  std::unique_ptr<hxGitCred> relay =
      hxGroupChat(chat) ? nullptr : hxGitCredStart(rctx, contained ? std::move(login) : nullptr);
  std::vector<std::string> env = hxEnv(h.home);
  env = hxGitCredApply(relay.get(), std::move(env));
  env = hxGitEnv(h, std::move(env));
  env = hxVxmEnv(h, std::move(env), haveStatus ? status.path : "");
  const std::string kid = "x" + chat.substr(0, 12);
  if (auto k = h.kidEnv(kid)) {
    env = envSet(env, *k);
    h.kidMintOnce(kid);
  }
  if (hxGroupChat(chat)) {
    env.push_back("VXM_SHARED_CHAT=1");
    // Contained, whatever the text hides: the sandbox refuses a bind beyond loopback.
    if (contained) env.push_back("VXM_CONTAIN_BIND_REFUSAL=" + hxListenRefusal("a server on `%a`"));
  }
  c.env = std::move(env);

  auto nullOpened = plat::openFd("/dev/null", plat::oflags::read);
  if (!nullOpened) return hostErr(base::errorf("open /dev/null: {}", nullOpened.error().text()));
  plat::Fd devNull = std::move(*nullOpened);
  c.stdinFd = devNull.get();

  std::string scope;
  if (contained) {
    base::Error err;
    scope = scopeLow(configFolder, folder, err);
    if (err)
      return refused("not run: this computer could not let the chat's commands write in " + folder + " (" + err.text() +
                         "), so nothing ran.",
                     true);
    if (base::Error e = containCmd(c)) return hostErr(e);
    // A group chat's commands are other people's: a circle of their own, with the chat's folder
    // and its temporary folder and nothing else of the owner's.
    if (hxGroupChat(chat)) {
      if (tmp.empty()) return hostErr("not run: the chat's folder has no temporary folder of its own");
      c.env = envSet(*c.env, {std::string(kContainOthers), "VXM_CONTAIN_TMP=" + tmp, "VXM_CONTAIN_OWN=" + folder});
    }
  }
  if (!tmp.empty()) c.env = envSet(*c.env, {"TMPDIR=" + tmp, "TEMP=" + tmp, "TMP=" + tmp});
  // Pages the command asks for are decided here, as the chat's; closed when the run ends. A group
  // chat's commands reach the broker in their own temporary folder.
  const auto opener = hxOpener(
      hxOrigin(h, chat),
      [&h](const openOrigin& o, const std::vector<std::string>& a, const std::string& w) {
        return h.openPages(o, a, w);
      },
      hxGroupChat(chat) ? tmp : "");
  if (opener) opener->apply(c);

  plat::Pipe pipe;
  if (auto e = plat::makePipe(pipe)) return hostErr(base::errorf("pipe: {}", e.text()));
  c.stdoutFd = c.stderrFd = pipe.write.get();
  hostProcGroup(c);
  if (ctx.done()) return hostErr(ctx.err());  // stopped while it was being set up
  if (base::Error e = c.start()) return hostErr(e);
  const hostGroupGuard guard(c);
  pipe.write.reset();
  const auto began = std::chrono::steady_clock::now();

  tempFile spill;
  const bool haveSpill = spill.make("vxm-hx-out-");
  capture cap;
  plat::Event stopReader, dataCame;
  std::thread reader([&] {
    std::vector<char> buf(kChunk);
    for (;;) {
      int fds[] = {pipe.read.get(), stopReader.fd()};
      if (plat::pollReadable(fds, -1) != 0) break;
      auto r = plat::readSome(pipe.read.get(), buf);
      if (r.err || r.n == 0) break;
      std::string_view chunk(buf.data(), static_cast<size_t>(r.n));
      std::lock_guard lk(cap.mu);
      cap.total += r.n;
      if (haveSpill && cap.spilled < kSpillMax) {
        auto part = chunk.substr(0, static_cast<size_t>(std::min<int64_t>(kSpillMax - cap.spilled, r.n)));
        if (!plat::writeAll(spill.fd.get(), part).err) cap.spilled += static_cast<int64_t>(part.size());
      }
      std::string_view rest = chunk;
      if (cap.head.size() < kHead) {
        size_t n = std::min(kHead - cap.head.size(), rest.size());
        cap.head.append(rest.substr(0, n));
        rest.remove_prefix(n);
      }
      cap.tail.append(rest);
      if (cap.tail.size() > kTailMax) cap.tail.erase(0, cap.tail.size() - kTailKeep);
      feedPending(cap, chunk);
      dataCame.signal();
    }
    std::lock_guard lk(cap.mu);
    cap.done = true;
    cap.doneCv.notify_all();
  });

  // Streams at most once per tick; the first output after a quiet spell goes at once.
  auto lastSent = std::chrono::steady_clock::now() - kTick;
  auto stream = [&](bool final) {
    std::string b = takePending(cap, final);
    if (b.empty()) return;
    sendOut(h, id, b);
    lastSent = std::chrono::steady_clock::now();
  };

  bool timedOut = false;
  plat::ExitStatus st;
  for (;;) {
    if (plat::tryWaitProcess(c.proc, st)) break;
    if (rctx.done()) {
      timedOut = rctx.err() == base::errDeadline && !ctx.done();
      hostKillGroup(c);
      st = plat::waitProcess(c.proc);
      break;
    }
    bool ready;  // something would stream now
    {
      std::lock_guard lk(cap.mu);
      ready = hxStreamDue(cap.pending) > 0;
    }
    auto now = std::chrono::steady_clock::now();
    if (ready && now >= lastSent + kTick) {
      stream(false);
      continue;
    }
    auto waitFor = ready ? lastSent + kTick - now : std::chrono::steady_clock::duration(kTick);
    int waitMs = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(waitFor).count()) + 1;
    if (!c.proc.pidfd.valid()) waitMs = std::min(waitMs, 20);
    std::vector<int> fds = {rctx.fd(), dataCame.fd()};
    if (c.proc.pidfd.valid()) fds.push_back(c.proc.pidfd.get());
    int woke = plat::pollReadable(fds, waitMs);
    if (woke == 1) dataCame.drain();
  }
  // The shell is reaped now: its pid may name another process, so nothing more is sent to it.
  {
    // A program the command left in the background may hold the pipe open: it does not
    // hold the run.
    std::unique_lock lk(cap.mu);
    if (!cap.doneCv.wait_for(lk, 400ms, [&] { return cap.done; })) {
      lk.unlock();
      stopReader.signal();
    }
  }
  reader.join();
  pipe.read.reset();
  stream(true);
  const int64_t seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count();

  int64_t code = st.signal ? 137 : st.code;
  if (code < 0) code = 127;
  std::string failedCmd;
  if (code == 0 && !timedOut && haveStatus) {
    auto [what, failed] = vxmFailed(status.path);
    if (failed) {
      code = failed;
      failedCmd = what;
    }
  }

  std::string output;
  bool truncated;
  int64_t total;
  {
    std::lock_guard lk(cap.mu);
    total = cap.total;
    truncated = cap.tail.size() > kTailKeep || static_cast<int64_t>(cap.head.size() + cap.tail.size()) < cap.total;
    if (!truncated) {
      output = cap.head + cap.tail;
    } else {
      size_t keep = std::min(cap.tail.size(), kTailKeep);
      int64_t left = cap.total - static_cast<int64_t>(cap.head.size()) - static_cast<int64_t>(keep);
      output =
          cap.head + fmt::format("\n[... {} bytes left out ...]\n", left) + cap.tail.substr(cap.tail.size() - keep);
    }
  }
  nlohmann::json res = {{"ok", !timedOut && code == 0},
                        {"exit", code},
                        {"timed_out", timedOut},
                        {"truncated", truncated},
                        {"seconds", seconds}};
  res["output"] = hostSafe(hxRedact(output));
  const int64_t limit = outMax >= 1 && outMax <= 16000 ? outMax : 16000;
  if ((truncated || static_cast<int64_t>(output.size()) > limit) && haveSpill) {
    std::string all(static_cast<size_t>(std::min<int64_t>(total, kSpillMax)), '\0');
    size_t got = 0;
    while (got < all.size()) {
      auto r =
          plat::readAt(spill.fd.get(), std::span<char>(all.data() + got, all.size() - got), static_cast<uint64_t>(got));
      if (r.err || r.n == 0) break;
      got += static_cast<size_t>(r.n);
    }
    all.resize(got);
    hostCutOutput(res, folder, "run", all, total, limit, [](std::string s) { return hxRedact(s); });
  }
  if (!failedCmd.empty())
    res["note"] = fmt::format(
        "`{}` failed (exit {}) inside this command; the pipe after it reported 0. Run it again without | tail or | "
        "head to see why.",
        failedCmd, code);
  if (!scope.empty()) res["scope"] = hostSafe(scope);
  // The first contained result of a chat says which home places its commands see, and how the
  // person shows another: a command that finds no file where one is would otherwise mislead.
  if (contained) {
    bool first = false;
    {
      std::lock_guard lk(h.mu);
      first = h.homeToldChats.insert(chat).second;
    }
    if (first) res["note_home"] = hostSafe(containHomesNote(folder));
  }
  hxNoteBackup(h.stateDir, folder, text, res, std::chrono::system_clock::now(), h.home);
  if (timedOut)
    res["note"] = fmt::format(
        "the command ran past its timeout ({} s) and was stopped with everything it started. Give run a longer "
        "timeout (up to {}) for installs and builds, or start a server in the background with its output in a file.",
        timeout, kMaxTimeout);
  return res;
}

}  // namespace vxm
