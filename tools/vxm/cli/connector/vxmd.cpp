// The local session daemon: its sessions in the device's list (one short HELLO and LIST
// conversation), and the "vxmd" service that joins a caller's stream to a fresh connection.
#include <thread>

#include "base/chan.h"
#include "base/text.h"
#include "box/box.h"
#include "box/bufread.h"
#include "connector/broker.h"
#include "connector/connector.h"
#include "connector/sessions.h"
#include "plat/fd.h"
#include "plat/fs.h"
#include "plat/net.h"
#include "plat/unixsock.h"

namespace vxm {

using namespace std::chrono_literals;

namespace {

// Gives callers two ways to a session daemon's unix socket: a list of its sessions, and a raw byte
// pipe for a remote stream. vxmdList connects and wraps the socket in a deadlineFd, so that the
// reads of the whole conversation share one end time; vxmdListFrom then speaks the frames over
// plain reader and writer interfaces and needs no socket itself. serveVxmd opens its own
// connection and does no framing: it copies bytes both ways on two threads.
constexpr size_t kAnswerMax = 1 << 20;
constexpr long long kListMax = 1000;

int64_t numberOr0(const std::string& s) {
  // At most 18 digits keep stoll from throwing, since 999999999999999999 still fits in 64 bits. An
  // empty or longer value counts as 0.
  if (s.empty() || s.size() > 18 || !base::allDigits(s)) return 0;
  return std::stoll(s);
}

// One frame of the daemon's answer, at most 1 MiB of payload.
base::Result<frame> answerFrame(bufReader& br) { return readFrame(br, kAnswerMax); }

}  // namespace

base::Result<size_t> deadlineFd::read(std::span<char> buf) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until_ - std::chrono::steady_clock::now());
  int fds[1] = {fd_};
  // The end time is fixed, so each read gets only what is left: 2.9 s into a 3 s limit that is 100
  // ms. Polling first keeps readSome from blocking past it.
  if (left.count() <= 0 || plat::pollReadable(fds, static_cast<int>(left.count())) != 0)
    return std::unexpected(base::newError("the local vxmd did not answer in time"));
  plat::IoResult n = plat::readSome(fd_, buf);
  if (n.err) return std::unexpected(base::newError(n.err.text()));
  return static_cast<size_t>(n.n);
}

base::Error deadlineFd::write(std::string_view data) {
  plat::IoResult n = plat::writeAll(fd_, data);
  return n.err ? base::newError(n.err.text()) : base::Error();
}

std::string vxmdSocket() {
  std::string env = plat::getEnv("VXMD_SOCK");
  if (!env.empty()) return env;
  std::string home = plat::homeDir();
  return home.empty() ? "" : home + "/.cache/vexmoor/vxmd.sock";
}

std::vector<rcSessionInfo> vxmdListFrom(base::Reader& r, base::Writer& w) {
  std::vector<rcSessionInfo> rows;
  bufReader br([&r](std::span<char> b) { return r.read(b); }, 4096);
  if (writeFrame(w, "HELLO", {}, {"proto", "1", "client", "vxm-remote"})) return rows;
  auto hello = answerFrame(br);
  if (!hello || hello->verb != "OK") return rows;
  if (writeFrame(w, "LIST", {}, {})) return rows;
  auto list = answerFrame(br);
  if (!list || list->verb != "OK") return rows;
  long long n = numberOr0(keyOr(list->keys, "n"));
  // A claimed count above the limit gives no rows at all, while a list that breaks off midway
  // keeps the rows read so far.
  if (n > kListMax) return rows;
  for (long long i = 0; i < n; i++) {
    auto f = answerFrame(br);
    if (!f) break;
    rcSessionInfo row;
    row.ID = keyOr(f->keys, "id");
    row.Kind = "vxmd";
    row.Title = rcClean(keyOr(f->keys, "title"));
    if (row.Title.empty()) row.Title = rcClean(keyOr(f->keys, "name"));
    row.State = keyOr(f->keys, "state");
    row.Last = numberOr0(keyOr(f->keys, "last"));
    row.Attached = numberOr0(keyOr(f->keys, "attached"));
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<rcSessionInfo> vxmdList() {
  std::string path = vxmdSocket();
  if (path.empty()) return {};
  auto fd = plat::unixConnect(path, 500);
  if (!fd) return {};
  // io only borrows the descriptor, so fd has to live until the list is read.
  deadlineFd io(fd->get(), std::chrono::steady_clock::now() + 3s);
  return vxmdListFrom(io, io);
}

void rcDaemon::serveVxmd(noiseConn& conn, const groupDevice& d, const rcReplyFn& reply, rcRequest& req) {
  if (auto err = checkAgent(req)) {
    reply(err);
    return;
  }
  std::string path = vxmdSocket();
  auto fd =
      path.empty() ? plat::SysResult<plat::Fd>(std::unexpected(plat::errNotFound)) : plat::unixConnect(path, 2000);
  if (!fd) {
    reply(base::newError("this device has no local vxmd running"));
    return;
  }
  // After this reply the stream carries raw bytes, so the agent check and the connect come before
  // it, while a refusal can still be sent as an answer.
  if (!reply({})) return;
  auto end = begin(d, "local vxmd", true, req);
  std::atomic<int64_t> in{0}, out{0};
  base::Chan<int> inputEnded{1};
  int sock = fd->get();
  std::jthread input([&] {
    char buf[32768];
    for (;;) {
      auto n = conn.read(std::span<char>(buf, sizeof buf));
      if (!n || *n == 0) break;
      in += static_cast<int64_t>(*n);
      if (plat::writeAll(sock, std::string_view(buf, *n)).err) break;
    }
    // Only the writing half: the daemon still answers what it was sent.
    (void)plat::shutdownWrite(sock);
    inputEnded.close();
  });
  char buf[32768];
  for (;;) {
    plat::IoResult n = plat::readSome(sock, buf);
    if (n.err || n.n <= 0) break;
    out += n.n;
    if (conn.write(std::string_view(buf, static_cast<size_t>(n.n)))) break;
  }
  rcEndStream(conn, inputEnded);
  // Joined before the counts are read, so that `in` holds its final value, and before the socket
  // and channel that the thread uses go away.
  input.join();
  end(in.load(), out.load());
}

}  // namespace vxm
