// The app's helper processes (bounded one-shot runs, the line-pipe helper child, a visible
// terminal run) and the one-instance lock with its "front" socket.
#include "platgtk/plat.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plat/fd.h"
#include "plat/fs.h"
#include "plat/net.h"
#include "plat/proc.h"
#include "plat/sandbox.h"
#include "workers.h"

namespace {

std::vector<std::string> env_list(const char* block) {
  std::vector<std::string> out;
  if (!block) return out;
  for (const char* p = block; *p; p += strlen(p) + 1) out.emplace_back(p);
  return out;
}

void kill_tree(int pid) {
  // The run is its own process group; descendants that left the group are found by parent.
  std::vector<int> kids = plat::descendants(pid);
  plat::killGroup(pid, SIGKILL);
  plat::killPid(pid, SIGKILL);
  for (int k : kids) plat::killPid(k, SIGKILL);
}

}  // namespace

int plat_run(const char* const* argv, const char* env, int merge_stderr, int limit_ms, char* out, size_t out_size,
             int* exit_code) {
  double t0 = plat_ms();
  if (out_size) out[0] = 0;
  if (!argv || !argv[0] || !env) return 0;
  if (platgtk::edu_run_cancelled()) return -1;
  plat::Pipe pipe;
  if (plat::makePipe(pipe)) return 0;
  auto opened = plat::openFd("/dev/null", plat::oflags::readWrite);
  if (!opened) return 0;
  plat::Fd nul = std::move(*opened);
  plat::SpawnOptions o;
  o.program = argv[0];
  for (int i = 1; argv[i]; i++) o.args.emplace_back(argv[i]);
  o.env = env_list(env);
  o.stdinFd = nul.get();
  o.stdoutFd = pipe.write.get();
  o.stderrFd = merge_stderr ? pipe.write.get() : nul.get();
  o.newProcessGroup = true;
  plat::Process proc;
  if (plat::startChild(o, proc)) return 0;
  pipe.write.reset();
  (void)plat::setNonBlocking(pipe.read.get(), true);
  size_t got = 0;
  char chunk[4096];
  bool eof = false;
  for (;;) {
    plat::ExitStatus st;
    bool ended = plat::tryWaitProcess(proc, st);
    // Read what the pipe holds; output past the buffer is read and dropped.
    while (!eof) {
      plat::IoResult r = plat::readSome(pipe.read.get(), chunk);
      if (r.n <= 0) {
        if (r.n == 0 && !r.err) eof = true;
        break;
      }
      size_t n = static_cast<size_t>(r.n);
      if (out_size && got < out_size - 1) {
        size_t take = std::min(n, out_size - 1 - got);
        memcpy(out + got, chunk, take);
        got += take;
      }
      if (plat_ms() - t0 > limit_ms) break;
    }
    if (out_size) out[got] = 0;
    if (ended) {
      if (exit_code) *exit_code = st.signal ? 128 + st.signal : st.code;
      kill_tree(proc.pid);  // what it left in its group goes with it, as a job's close does
      return 1;
    }
    if (plat_ms() - t0 > limit_ms || plat_stopping() || platgtk::edu_run_cancelled()) {
      kill_tree(proc.pid);
      for (int i = 0; i < 200; i++) {
        if (plat::tryWaitProcess(proc, st)) break;
        usleep(10000);
      }
      return -1;
    }
    struct pollfd p = {pipe.read.get(), POLLIN, 0};
    poll(&p, eof ? 0 : 1, 15);
    if (eof) usleep(15000);
  }
}

int plat_terminal_run(const char*, const char* script, char* error_out, size_t error_size) {
  if (error_size) error_out[0] = 0;
  plat::SpawnOptions o;
  o.program = "x-terminal-emulator";
  // No profile or rc file: the script's own PATH line is the one the command sees.
  o.args = {"-e", "bash", "--noprofile", "--norc", "-c", script ? script : ""};
  o.newSession = true;
  o.nullStdio = true;
  plat::Process proc;
  if (plat::SysError e = plat::startChild(o, proc)) {
    snprintf(error_out, error_size, "could not open a terminal (error %d)", e.number());
    return 0;
  }
  // Reaped by a worker so it leaves no zombie; the window lives on its own.
  platgtk::reap_later(std::move(proc), 200);
  return 1;
}

// ---- the helper child

struct plat_child {
  plat::Process proc;
  plat::Fd in;
  plat::Fd outRead;
  int pid = 0;
  plat_line_fn fn = nullptr;
  void* arg = nullptr;
  std::mutex mu;
};

std::shared_ptr<plat_child> plat_child_start(const char* const* argv, plat_line_fn fn, void* arg) {
  if (!argv || !argv[0]) return nullptr;
  plat::Pipe inPipe, outPipe;
  if (plat::makePipe(inPipe) || plat::makePipe(outPipe)) return nullptr;
  plat::SpawnOptions o;
  o.program = argv[0];
  for (const char* const* a = argv + 1; *a; a++) o.args.emplace_back(*a);
  o.stdinFd = inPipe.read.get();
  o.stdoutFd = outPipe.write.get();
  auto c = std::make_shared<plat_child>();
  if (plat::startChild(o, c->proc)) return nullptr;
  c->pid = c->proc.pid;
  c->in = std::move(inPipe.write);
  c->outRead = std::move(outPipe.read);
  c->fn = fn;
  c->arg = arg;
  // The reader keeps its own share: the child's record outlives whoever forgot it first.
  auto held = std::make_unique<std::shared_ptr<plat_child>>(c);
  if (!plat_thread(
          [](void* a) {
            std::unique_ptr<std::shared_ptr<plat_child>> own(static_cast<std::shared_ptr<plat_child>*>(a));
            plat_child* ch = own->get();
            std::string buf;
            buf.reserve(256 * 1024);
            char chunk[65536];
            for (;;) {
              struct pollfd p = {ch->outRead.get(), POLLIN, 0};
              if (poll(&p, 1, 200) == 0) {
                if (plat_stopping()) break;
                continue;
              }
              plat::IoResult r = plat::readSome(ch->outRead.get(), chunk);
              if (r.n <= 0) break;
              buf.append(chunk, static_cast<size_t>(r.n));
              size_t start = 0, nl;
              while ((nl = buf.find('\n', start)) != std::string::npos) {
                char* line = static_cast<char*>(malloc(nl - start + 1));
                if (line) {
                  memcpy(line, buf.data() + start, nl - start);
                  line[nl - start] = 0;
                  if (ch->fn) ch->fn(line, ch->arg);
                  else free(line);
                }
                start = nl + 1;
              }
              buf.erase(0, start);
            }
            // A replaced helper may still be finishing its work; it is reaped, never killed.
            platgtk::reap_later(std::move(ch->proc), 200);
          },
          held.get()))
    return nullptr;
  held.release();
  return c;
}

int plat_child_write(plat_child* c, const char* bytes, size_t n) {
  if (!c) return 0;
  std::lock_guard lk(c->mu);
  if (!c->in.valid()) return 0;
  plat::IoResult r = plat::writeAll(c->in.get(), std::string_view(bytes, n));
  return r.err ? 0 : 1;
}

void plat_child_stop(plat_child* c) {
  if (!c) return;
  std::lock_guard lk(c->mu);
  c->in.reset();
}

int plat_child_pid(plat_child* c) { return c ? c->pid : 0; }

// ---- one instance per data folder

namespace {

struct Instance {
  plat::Fd lock;
  plat::Fd sock;
  plat::Event wake;
  std::jthread server;
  void (*front)() = nullptr;
  std::string dir;  // the data folder of the claim, for a claim taken again
  // A start that ends early (no display) never reaches the workers' join: the listener
  // is woken here so that the process can exit.
  ~Instance() {
    wake.signal();
    if (server.joinable()) server.join();
  }
};

Instance& inst() {
  static Instance i;
  return i;
}

// "ping" is answered by the main loop once the window is mapped, so a build that is taking
// over shows the one handing over that it both runs its loop and shows its window.
struct Ping {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false, mapped = false;
};

void answer_ping(plat::Fd conn) {
  auto p = std::make_shared<Ping>();
  auto* held = new std::shared_ptr<Ping>(p);
  if (!plat_post_to_ui(
          [](void* a) {
            auto* sp = static_cast<std::shared_ptr<Ping>*>(a);
            bool m = plat_window_mapped() != 0;
            {
              std::lock_guard lk((*sp)->mu);
              (*sp)->done = true;
              (*sp)->mapped = m;
            }
            (*sp)->cv.notify_all();
            delete sp;
          },
          held)) {
    delete held;
    return;
  }
  std::unique_lock lk(p->mu);
  if (!p->cv.wait_for(lk, std::chrono::milliseconds(3000), [&] { return p->done; })) return;
  if (p->mapped) plat::writeAll(conn.get(), "pong\n");
}

void serve_front() {
  Instance& in = inst();
  for (;;) {
    int fds[2] = {in.sock.get(), in.wake.fd()};
    int ready = plat::pollReadable(fds, -1);
    if (ready != 0) return;
    auto accepted = plat::unixAccept(in.sock.get());
    if (!accepted) continue;
    plat::Fd conn = std::move(*accepted);
    // Only this user's own programs may bring the window forward.
    if (plat::peerUid(conn.get()) != plat::ownUid()) continue;
    if (plat::waitIO(conn.get(), false, in.wake.fd(), 2000) != plat::Wake::ready) continue;
    char buf[16];
    plat::IoResult r = plat::readSome(conn.get(), buf);
    if (r.n >= 5 && !memcmp(buf, "front", 5) && in.front) plat_post_to_ui([](void*) { inst().front(); }, nullptr);
    if (r.n >= 4 && !memcmp(buf, "ping", 4)) answer_ping(std::move(conn));
  }
}

}  // namespace

void plat_instance_on_front(void (*fn)()) { inst().front = fn; }

int plat_instance_claim(const char* data_dir) {
  Instance& in = inst();
  std::string dir = data_dir;
  // The socket goes only into a folder that is ours alone (looked at after making it): in one
  // another user could enter, they could put their own socket in its place.
  if (plat::ensurePrivateDir(dir)) return -1;
  auto opened = plat::openFd(dir + "/app.lock", plat::oflags::readWrite | plat::oflags::create, 0600);
  if (!opened) return -1;
  plat::Fd lock = std::move(*opened);
  plat::SysError r = plat::lockFirstByte(lock.get(), false);
  std::string sockPath = dir + "/app.sock";
  if (r.is(plat::errWouldBlock)) {
    if (auto c = plat::unixConnect(sockPath)) plat::writeAll(c->get(), "front\n");
    return 0;
  }
  if (r) return -1;
  in.lock = std::move(lock);
  in.dir = dir;
  // We hold the lock, so a socket left there is a dead instance's.
  if (plat::pathKind(sockPath) == plat::PathKind::socket) (void)plat::removeFile(sockPath);
  mode_t old = umask(0177);
  auto listening = plat::unixListen(sockPath);
  if (listening) in.sock = std::move(*listening);
  umask(old);
  if (!in.sock.valid()) return 1;
  chmod(sockPath.c_str(), 0600);
  in.wake.drain();
  in.server = std::jthread([] { serve_front(); });
  static bool stop_hooked = false;
  if (!stop_hooked) {
    stop_hooked = true;
    platgtk::workers().onStop.push_back([] {
      inst().wake.signal();
      if (inst().server.joinable()) inst().server.join();
    });
  }
  return 1;
}

void plat_instance_release() {
  Instance& in = inst();
  in.wake.signal();
  if (in.server.joinable()) in.server.join();
  in.sock.reset();
  in.lock.reset();
}

int plat_instance_retake() {
  Instance& in = inst();
  if (in.lock.valid() || in.dir.empty()) return 1;
  std::string dir = in.dir;
  return plat_instance_claim(dir.c_str());
}

int plat_instance_ping(const char* data_dir, int pid, int timeout_ms) {
  auto c = plat::unixConnect(std::string(data_dir) + "/app.sock");
  if (!c) return 0;
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (getsockopt(c->get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid != pid) return 0;
  if (plat::writeAll(c->get(), "ping\n").err) return 0;
  plat::Event never;
  if (plat::waitIO(c->get(), false, never.fd(), timeout_ms) != plat::Wake::ready) return 0;
  char buf[8];
  plat::IoResult r = plat::readSome(c->get(), buf);
  return r.n >= 4 && !memcmp(buf, "pong", 4) ? 1 : 0;
}
