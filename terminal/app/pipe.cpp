#include "termapp/pipe.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

#include "plat/fd.h"
#include "plat/fs.h"
#include "plat/net.h"
#include "plat/proc.h"
#include "plat/unixsock.h"
#include "termapp/config.h"
#include "termapp/start.h"
#include "termapp/tab.h"
#include "termapp/tasks.h"
#include "termapp/window.h"

namespace {

// An unknown code: every window answers it with 0, which is all `window_answers` asks.
constexpr uint32_t kPing = 0x54510000;

void put_le32(char* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

uint32_t get_le32(const char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; i++) v |= uint32_t(static_cast<unsigned char>(p[i])) << (8 * i);
  return v;
}

// A folder of sockets is ours only when it is a real folder (no link), owned by us and closed
// to everyone else: another user's folder could hand us their window.
bool folder_is_ours(const std::string& dir) {
  long uid = -1;
  unsigned mode = 0;
  return !plat::folderOwner(dir, uid, mode) && uid == plat::ownUid() && (mode & 077) == 0;
}

// Reads what the peer sends until it shuts its writing side; false when it sent more than a
// message may hold, failed, or stalled for `idle_ms`.
bool read_all(int fd, int stop_fd, std::string& out, size_t cap, int idle_ms) {
  char buf[8192];
  for (;;) {
    int fds[2] = {fd, stop_fd};
    int r = plat::pollReadable(std::span<const int>(fds, stop_fd >= 0 ? 2 : 1), idle_ms);
    if (r == -2) continue;
    if (r != 0) return false;
    plat::IoResult n = plat::readSome(fd, buf);
    if (n.n == 0) return true;
    if (n.n < 0) return false;
    out.append(buf, static_cast<size_t>(n.n));
    if (out.size() > cap) return false;
  }
}

struct Sock {
  int pid;
  std::string path;
  std::filesystem::file_time_type when;
};

// The sockets of the folder, newest first.
std::vector<Sock> sockets_in(const std::string& dir) {
  std::vector<Sock> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() < 6 || name.compare(name.size() - 5, 5, ".sock") != 0) continue;
    std::string digits = name.substr(0, name.size() - 5);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9) continue;
    std::error_code tec;
    auto when = std::filesystem::last_write_time(it->path(), tec);
    out.push_back({atoi(digits.c_str()), it->path().string(), when});
  }
  std::sort(out.begin(), out.end(), [](const Sock& a, const Sock& b) { return a.when > b.when; });
  return out;
}

enum class Sent { delivered, unreachable, failed };

// One message over a connection to `path`: delivered with the reply, unreachable (nobody
// listens there), or failed after the connection was made.
Sent exchange(const std::string& path, uint32_t code, const void* payload, size_t len, uint32_t* reply,
              int timeout_ms) {
  long owner = -1;
  if (plat::socketOwner(path, owner) || owner != plat::ownUid()) return Sent::unreachable;
  plat::SysResult<plat::Fd> c = plat::unixConnect(path);
  if (!c) return Sent::unreachable;
  std::string msg(4, '\0');
  put_le32(msg.data(), code);
  if (len) msg.append(static_cast<const char*>(payload), len);
  if (plat::writeAll(c->get(), msg).n < 0 || plat::shutdownWrite(c->get())) return Sent::failed;
  std::string answer;
  if (!read_all(c->get(), -1, answer, 4, timeout_ms) || answer.size() != 4) return Sent::failed;
  if (reply) *reply = get_le32(answer.data());
  return Sent::delivered;
}

// ---- the server ----

struct Pending {
  uint32_t code;
  std::string data;
  std::promise<uint32_t> done;
};

std::mutex s_mu;
std::deque<std::shared_ptr<Pending>> s_queue;
void (*s_wake)() = nullptr;
std::unique_ptr<plat::Event> s_stop;
std::jthread s_thread;
std::string s_path;

uint32_t start_window(const std::string& p) {
  // Flag, zero, folder and its NUL, arguments and their NUL, all inside the payload.
  if (p.size() < 4 || p[1] != 0) return 0;
  size_t folder_end = p.find('\0', 2);
  if (folder_end == std::string::npos) return 0;
  size_t args_end = p.find('\0', folder_end + 1);
  if (args_end == std::string::npos) return 0;
  if (p[0] == 'E' && plat::ownUid() != 0) return 0;
  std::vector<std::string> args = {"--detached"};
  for (auto& w : split_quoted(std::string_view(p).substr(folder_end + 1, args_end - folder_end - 1))) args.push_back(w);
  return start_detached(args, p.substr(2, folder_end - 2)) ? 1 : 0;
}

uint32_t to_window(uint32_t code, std::string data) {
  auto p = std::make_shared<Pending>();
  p->code = code;
  p->data = std::move(data);
  std::future<uint32_t> f = p->done.get_future();
  void (*wake)() = nullptr;
  {
    std::lock_guard lk(s_mu);
    wake = s_wake;
    if (!wake) return 0;
    s_queue.push_back(p);
  }
  wake();
  // A window that does not answer within 20 s counts as a refusal.
  if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return 0;
  return f.get();
}

void serve_one(int fd, int stop_fd) {
  // Another user's process gets no answer at all.
  if (plat::peerUid(fd) != plat::ownUid()) return;
  std::string msg;
  // A client that stops sending without ending its message must not hold the pipe.
  if (!read_all(fd, stop_fd, msg, kPipeMaxMessage, 5000) || msg.size() < 4) return;
  const uint32_t code = get_le32(msg.data());
  std::string payload = msg.substr(4);
  uint32_t reply = code == kPipeStartWindow ? start_window(payload) : to_window(code, std::move(payload));
  char out[4];
  put_le32(out, reply);
  (void)plat::writeAll(fd, std::string_view(out, 4));
}

// Refuses what waits for the window and wakes the thread: the window goes.
void stop_serving() {
  {
    std::lock_guard lk(s_mu);
    s_wake = nullptr;
    for (auto& p : s_queue) p->done.set_value(0);
    s_queue.clear();
  }
  if (s_stop) s_stop->signal();
}

void serve(std::stop_token st) {
  // A stop asked by anyone, the thread's destructor at exit included, wakes the waits below.
  std::stop_callback wake_on_stop(st, stop_serving);
  const std::string dir = pipe_folder();
  plat::Fd listener;
  while (!st.stop_requested()) {
    if (!listener.valid()) {
      (void)plat::makeFolders(dir, 0700);
      if (folder_is_ours(dir)) {
        (void)plat::removeFile(s_path);
        if (auto l = plat::unixListen(s_path)) listener = std::move(*l);
      }
      if (!listener.valid()) {
        // Tried again every 5 s, as long as the process lives.
        int sfd = s_stop->fd();
        if (plat::pollReadable(std::span<const int>(&sfd, 1), 5000) == 0) return;
        continue;
      }
    }
    int fds[2] = {listener.get(), s_stop->fd()};
    int r = plat::pollReadable(std::span<const int>(fds, 2), -1);
    if (r == -2) continue;
    if (r != 0) return;
    plat::SysResult<plat::Fd> c = plat::unixAccept(listener.get());
    if (c) serve_one(c->get(), s_stop->fd());
  }
}

}  // namespace

uint32_t pipe_hash(std::string_view text) {
  uint32_t h = 0x811C9DC5u;
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    h = (h ^ c) * 16777619u;
  }
  return h;
}

std::string pipe_folder() { return plat::termSocketFolder(); }

std::string pipe_path(int pid) { return pipe_folder() + "/" + std::to_string(pid) + ".sock"; }

int pipe_send(uint32_t code, const void* payload, size_t len, uint32_t* reply) {
  if (len > kPipeMaxPayload) return 0;
  const std::string dir = pipe_folder();
  if (!folder_is_ours(dir)) return 0;
  for (const Sock& s : sockets_in(dir)) {
    Sent r = exchange(s.path, code, payload, len, reply, 25000);
    if (r == Sent::delivered) return 1;
    if (r == Sent::failed) return 0;
    // Nobody listens there: a window that ended without removing its socket.
    if (!plat::pidRunning(s.pid)) (void)plat::removeFile(s.path);
  }
  return 0;
}

int pipe_send_to(int pid, uint32_t code, const void* payload, size_t len, uint32_t* reply, int timeout_ms) {
  if (len > kPipeMaxPayload || !folder_is_ours(pipe_folder())) return 0;
  return exchange(pipe_path(pid), code, payload, len, reply, timeout_ms) == Sent::delivered ? 1 : 0;
}

int window_answers(int pid) {
  // A window that just drew may not listen yet: it has the whole 3 s.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  if (!folder_is_ours(pipe_folder())) return 0;
  while (std::chrono::steady_clock::now() < end) {
    uint32_t reply = 0;
    int left =
        int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    Sent r = exchange(pipe_path(pid), kPing, nullptr, 0, &reply, std::max(left, 1));
    if (r == Sent::delivered) return 1;
    if (r == Sent::failed || !plat::pidRunning(pid)) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

void pipe_thread_start(void (*wake)()) {
  if (s_thread.joinable()) return;
  {
    std::lock_guard lk(s_mu);
    s_wake = wake;
  }
  s_stop = std::make_unique<plat::Event>();
  s_path = pipe_path(plat::currentPid());
  s_thread = std::jthread(serve);
}

void pipe_thread_stop() {
  if (!s_thread.joinable()) {
    stop_serving();
    return;
  }
  s_thread.request_stop();
  s_thread.join();
  (void)plat::removeFile(s_path);
}

void pipe_serve_pending(int (*handler)(uint32_t code, const void* data, size_t len)) {
  for (;;) {
    std::shared_ptr<Pending> p;
    {
      std::lock_guard lk(s_mu);
      if (s_queue.empty()) return;
      p = s_queue.front();
      s_queue.pop_front();
    }
    p->done.set_value(static_cast<uint32_t>(handler(p->code, p->data.data(), p->data.size())));
  }
}

bool start_detached(const std::vector<std::string>& args, const std::string& cwd, plat::Process* keep) {
  plat::SpawnOptions o;
  o.program = launchCfg().g_self_exe.empty() ? plat::executablePath() : launchCfg().g_self_exe;
  o.args = args;
  o.cwd = cwd;
  o.newSession = true;
  o.nullStdio = true;
  std::vector<std::string> env = plat::environment();
  std::erase_if(env, [](const std::string& e) { return e.compare(0, 22, "VEXMOOR_TERM_DETACHED=") == 0; });
  env.emplace_back("VEXMOOR_TERM_DETACHED=1");
  o.env = std::move(env);
  plat::Process child;
  if (plat::startChild(o, child)) return false;
  if (keep) {
    *keep = std::move(child);
    return true;
  }
  // The new window lives on by itself; a task reaps it when it ends first. When this program
  // ends first, the task leaves it running: the system's init reaps it then.
  auto c = std::make_shared<plat::Process>(std::move(child));
  (void)app_task([c](const base::Context& ctx) {
    plat::ExitStatus st;
    if (!c->pidfd.valid()) {
      // A kernel without pidfds: asked once a second.
      while (!plat::tryWaitProcess(*c, st) && !ctx.waitFor(std::chrono::seconds(1))) {
      }
      return;
    }
    const int fds[2] = {c->pidfd.get(), ctx.fd()};
    (void)plat::pollReadable(fds, -1);
    (void)plat::tryWaitProcess(*c, st);
  });
  return true;
}

std::vector<std::string> split_quoted(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) i++;
    if (i >= text.size()) break;
    std::string word;
    bool quoted = false;
    for (; i < text.size(); i++) {
      char c = text[i];
      if (c == '"') quoted = !quoted;
      else if (!quoted && (c == ' ' || c == '\t')) break;
      else word += c;
    }
    out.push_back(std::move(word));
  }
  return out;
}

int tab_request(int argc, char** argv, int first) {
  int k = first;
  if (k < argc && strcmp(argv[k], "--") == 0) k++;
  std::string command;
  for (; k < argc; k++) command += (command.empty() ? "" : " ") + std::string(argv[k]);
  if (command.size() > 3999) command.resize(3999);
  std::string run = "run " + command;
  uint32_t reply = 0;
  if (pipe_send(kCopyCommand, run.data(), run.size(), &reply)) {
    cli(reply ? "vexmoor: tab opened\n" : "vexmoor: the window did not open the tab\n");
    return reply ? 0 : 1;
  }
  // No window: one is started in this folder, and the command goes to its first tab, which
  // must be a shell: a window started to run a command is in terminal mode.
  std::error_code ec;
  std::string here = std::filesystem::current_path(ec).string();
  plat::Process window;
  if (!start_detached({"--detached", "--terminal", "--cd", here}, "", &window)) {
    cli("vexmoor: could not start a window\n");
    return 1;
  }
  const std::string runhere = "runhere " + command;
  for (int i = 0; i < 1200; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (pipe_send(kCopyCommand, runhere.data(), runhere.size(), &reply)) {
      cli(reply ? "vexmoor: window started\n" : "vexmoor: the new window did not take the command\n");
      return reply ? 0 : 1;
    }
    // A window that ended before it answered (no display) will not answer: no 2-minute wait.
    plat::ExitStatus st;
    if (plat::tryWaitProcess(window, st)) {
      cli("vexmoor: could not start a window\n");
      return 1;
    }
  }
  cli("vexmoor: no window answered in 2 minutes\n");
  return 1;
}

int ensure_request(const char* name, const char* command) {
  char msg[600];
  int n = snprintf(msg, sizeof msg, "ensure %s %s", name, command);
  size_t len = std::min<size_t>(static_cast<size_t>(std::max(n, 0)), sizeof msg - 1);
  uint32_t reply = 0;
  if (!pipe_send(kCopyCommand, msg, len, &reply)) return -1;
  if (reply) cli("vexmoor: the %s tab is open\n", name);
  else cli("vexmoor: the running window did not open the %s tab\n", name);
  return reply ? 0 : 1;
}
