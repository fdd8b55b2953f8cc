// The "ssh" service: an SSH server on one end of a socket pair whose other end is copied to
// and from the device channel. The channel already proved who the caller is, so the client
// authenticates with "none". One task owns the libssh session; programs and forwarded
// connections are served by tasks of their own that only touch buffers, never the session.
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>

#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/text.h"
#include "connector/grants.h"
#include "core/client.h"
#include "core/procs.h"
#include "core/settings.h"
#include "deskhost/host.h"
#include "hosttools/contain.h"
#include "plat/dl.h"
#include "plat/fd.h"
#include "plat/fs.h"
#include "plat/net.h"
#include "plat/nofollow.h"
#include "plat/unixsock.h"
#include "ssh.h"

namespace vxm {

using namespace std::chrono_literals;

namespace {

// libssh and what it pulls in (OpenSSL's crypto, Kerberos, GSSAPI) cost more to load than most
// runs of the program take, and only the SSH service needs them: the library is opened when a
// device first asks for it, and reached only through this table.
struct sshApi {
  decltype(&::ssh_bind_accept_fd) ssh_bind_accept_fd;
  decltype(&::ssh_bind_free) ssh_bind_free;
  decltype(&::ssh_bind_new) ssh_bind_new;
  decltype(&::ssh_bind_options_set) ssh_bind_options_set;
  decltype(&::ssh_channel_close) ssh_channel_close;
  decltype(&::ssh_channel_free) ssh_channel_free;
  decltype(&::ssh_channel_new) ssh_channel_new;
  decltype(&::ssh_channel_request_send_exit_status) ssh_channel_request_send_exit_status;
  decltype(&::ssh_channel_send_eof) ssh_channel_send_eof;
  decltype(&::ssh_channel_window_size) ssh_channel_window_size;
  decltype(&::ssh_channel_write) ssh_channel_write;
  decltype(&::ssh_channel_write_stderr) ssh_channel_write_stderr;
  decltype(&::ssh_disconnect) ssh_disconnect;
  decltype(&::ssh_event_add_fd) ssh_event_add_fd;
  decltype(&::ssh_event_add_session) ssh_event_add_session;
  decltype(&::ssh_event_dopoll) ssh_event_dopoll;
  decltype(&::ssh_event_free) ssh_event_free;
  decltype(&::ssh_event_new) ssh_event_new;
  decltype(&::ssh_event_remove_fd) ssh_event_remove_fd;
  decltype(&::ssh_event_remove_session) ssh_event_remove_session;
  decltype(&::ssh_free) ssh_free;
  decltype(&::ssh_handle_key_exchange) ssh_handle_key_exchange;
  decltype(&::ssh_is_connected) ssh_is_connected;
  decltype(&::ssh_key_free) ssh_key_free;
  decltype(&::ssh_message_channel_request_open_destination) ssh_message_channel_request_open_destination;
  decltype(&::ssh_message_channel_request_open_destination_port) ssh_message_channel_request_open_destination_port;
  decltype(&::ssh_message_channel_request_open_reply_accept) ssh_message_channel_request_open_reply_accept;
  decltype(&::ssh_message_subtype) ssh_message_subtype;
  decltype(&::ssh_message_type) ssh_message_type;
  decltype(&::ssh_new) ssh_new;
  decltype(&::ssh_pki_import_privkey_base64) ssh_pki_import_privkey_base64;
  decltype(&::ssh_remove_channel_callbacks) ssh_remove_channel_callbacks;
  decltype(&::ssh_set_auth_methods) ssh_set_auth_methods;
  decltype(&::ssh_set_channel_callbacks) ssh_set_channel_callbacks;
  decltype(&::ssh_set_message_callback) ssh_set_message_callback;
  decltype(&::ssh_set_server_callbacks) ssh_set_server_callbacks;
};

constexpr const char* kSshLibrary = "libssh.so.4";

struct sshLoad {
  sshApi api{};
  std::string error;  ///< empty when every entry point was found
};

// Loaded once; a failure is kept too, so every request reports the same reason.
const sshLoad& sshLoaded() {
  static const sshLoad loaded = [] {
    sshLoad l;
    plat::Library lib = plat::openLibrary(kSshLibrary);
    if (!lib.valid()) {
      l.error = lib.error;
      return l;
    }
    sshApi& a = l.api;
    std::string& e = l.error;
    plat::bindSymbol(lib, "ssh_bind_accept_fd", a.ssh_bind_accept_fd, e);
    plat::bindSymbol(lib, "ssh_bind_free", a.ssh_bind_free, e);
    plat::bindSymbol(lib, "ssh_bind_new", a.ssh_bind_new, e);
    plat::bindSymbol(lib, "ssh_bind_options_set", a.ssh_bind_options_set, e);
    plat::bindSymbol(lib, "ssh_channel_close", a.ssh_channel_close, e);
    plat::bindSymbol(lib, "ssh_channel_free", a.ssh_channel_free, e);
    plat::bindSymbol(lib, "ssh_channel_new", a.ssh_channel_new, e);
    plat::bindSymbol(lib, "ssh_channel_request_send_exit_status", a.ssh_channel_request_send_exit_status, e);
    plat::bindSymbol(lib, "ssh_channel_send_eof", a.ssh_channel_send_eof, e);
    plat::bindSymbol(lib, "ssh_channel_window_size", a.ssh_channel_window_size, e);
    plat::bindSymbol(lib, "ssh_channel_write", a.ssh_channel_write, e);
    plat::bindSymbol(lib, "ssh_channel_write_stderr", a.ssh_channel_write_stderr, e);
    plat::bindSymbol(lib, "ssh_disconnect", a.ssh_disconnect, e);
    plat::bindSymbol(lib, "ssh_event_add_fd", a.ssh_event_add_fd, e);
    plat::bindSymbol(lib, "ssh_event_add_session", a.ssh_event_add_session, e);
    plat::bindSymbol(lib, "ssh_event_dopoll", a.ssh_event_dopoll, e);
    plat::bindSymbol(lib, "ssh_event_free", a.ssh_event_free, e);
    plat::bindSymbol(lib, "ssh_event_new", a.ssh_event_new, e);
    plat::bindSymbol(lib, "ssh_event_remove_fd", a.ssh_event_remove_fd, e);
    plat::bindSymbol(lib, "ssh_event_remove_session", a.ssh_event_remove_session, e);
    plat::bindSymbol(lib, "ssh_free", a.ssh_free, e);
    plat::bindSymbol(lib, "ssh_handle_key_exchange", a.ssh_handle_key_exchange, e);
    plat::bindSymbol(lib, "ssh_is_connected", a.ssh_is_connected, e);
    plat::bindSymbol(lib, "ssh_key_free", a.ssh_key_free, e);
    plat::bindSymbol(lib, "ssh_message_channel_request_open_destination",
                     a.ssh_message_channel_request_open_destination, e);
    plat::bindSymbol(lib, "ssh_message_channel_request_open_destination_port",
                     a.ssh_message_channel_request_open_destination_port, e);
    plat::bindSymbol(lib, "ssh_message_channel_request_open_reply_accept",
                     a.ssh_message_channel_request_open_reply_accept, e);
    plat::bindSymbol(lib, "ssh_message_subtype", a.ssh_message_subtype, e);
    plat::bindSymbol(lib, "ssh_message_type", a.ssh_message_type, e);
    plat::bindSymbol(lib, "ssh_new", a.ssh_new, e);
    plat::bindSymbol(lib, "ssh_pki_import_privkey_base64", a.ssh_pki_import_privkey_base64, e);
    plat::bindSymbol(lib, "ssh_remove_channel_callbacks", a.ssh_remove_channel_callbacks, e);
    plat::bindSymbol(lib, "ssh_set_auth_methods", a.ssh_set_auth_methods, e);
    plat::bindSymbol(lib, "ssh_set_channel_callbacks", a.ssh_set_channel_callbacks, e);
    plat::bindSymbol(lib, "ssh_set_message_callback", a.ssh_set_message_callback, e);
    plat::bindSymbol(lib, "ssh_set_server_callbacks", a.ssh_set_server_callbacks, e);
    return l;
  }();
  return loaded;
}

// The table, for code that runs only once `serveSSH` found it loaded.
const sshApi& lib() { return sshLoaded().api; }

}  // namespace

// ---- checks of what a client asks

std::pair<int, int> sshTermSize(int64_t rows, int64_t cols) {
  auto fit = [](int64_t v, int dflt) { return v <= 0 ? dflt : static_cast<int>(std::min<int64_t>(v, 1000)); };
  return {fit(rows, 24), fit(cols, 80)};
}

std::optional<sshRefusal> sshForwardRefusal(std::string_view host, int64_t port) {
  if (host != "localhost" && host != "127.0.0.1" && host != "::1")
    return sshRefusal{1, "only this device's loopback can be forwarded"};
  if (port <= 0 || port > 65535) return sshRefusal{2, "nothing there"};
  return std::nullopt;
}

bool sshCommandUsable(std::string_view command) { return command.find('\0') == std::string_view::npos; }

namespace {

void putU32(std::string& out, uint32_t n) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
}
void putStr(std::string& out, std::string_view s) {
  putU32(out, static_cast<uint32_t>(s.size()));
  out.append(s);
}

}  // namespace

base::Result<std::string> sshHostKeyText(std::string_view seed) {
  auto kp = base::ed25519FromSeed(seed);
  if (!kp) return std::unexpected(kp.error());
  auto blob = sshKeyBlob(kp->pub);
  if (!blob) return std::unexpected(blob.error());
  std::string secret(seed);
  secret += kp->pub;
  std::string priv;
  putU32(priv, 0x76786d31);
  putU32(priv, 0x76786d31);
  putStr(priv, "ssh-ed25519");
  putStr(priv, kp->pub);
  putStr(priv, secret);
  putStr(priv, "");
  for (char pad = 1; priv.size() % 8 != 0; pad++) priv.push_back(pad);
  std::string body("openssh-key-v1", 15);
  putStr(body, "none");
  putStr(body, "none");
  putStr(body, "");
  putU32(body, 1);
  putStr(body, *blob);
  putStr(body, priv);
  std::string b64 = base::encodeBase64(body);
  std::string text = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (size_t i = 0; i < b64.size(); i += 70) text += b64.substr(i, 70) + "\n";
  text += "-----END OPENSSH PRIVATE KEY-----\n";
  base::wipe(secret);
  base::wipe(priv);
  base::wipe(body);
  base::wipe(b64);
  return text;
}

std::string findSFTPServer() {
  for (const char* p : {"/usr/libexec/sftp-server", "/usr/lib/openssh/sftp-server", "/usr/lib/ssh/sftp-server"}) {
    plat::FileInfo fi;
    if (!plat::statPath(p, true, fi) && fi.type == plat::FileType::regular) return p;
  }
  return {};
}

namespace {

constexpr size_t kOutBudget = 1 << 20;
constexpr size_t kPiece = 32768;

struct sshConn;

// One session or forwarding channel. The loop task owns `ch`; the program's tasks meet it
// only in the buffers under `mu`.
struct sshChan {
  sshConn* conn = nullptr;
  ssh_channel ch = nullptr;
  ssh_channel_callbacks_struct cb{};
  bool forward = false;
  std::optional<sshPTYReq> pty;
  bool started = false;

  std::shared_ptr<ptyProc> proc;
  std::unique_ptr<command> cmd;
  plat::Fd tcp;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> in;  // from the client, for the program
  bool inEnd = false;          // the client sent its end
  bool gone = false;           // the program is to be ended and its tasks to stop
  std::string out, err;        // from the program, for the client
  int readers = 0;             // output tasks still running
  std::optional<int> exit;     // the program's exit code, once waited for
  bool waited = false;
  int tasksLeft = 0;

  bool peerClosed = false;  // loop task only
  bool closing = false;
  bool statusSent = false;
  std::vector<std::thread> tasks;

  void kill();
};

struct sshConn {
  rcDaemon& d;
  const groupDevice& dev;
  const rcRequest& req;
  bool restricted = false;
  ssh_session session = nullptr;
  plat::Event wake;
  std::list<std::unique_ptr<sshChan>> chans;
  ssh_server_callbacks_struct scb{};

  sshConn(rcDaemon& dd, const groupDevice& dv, const rcRequest& rq) : d(dd), dev(dv), req(rq) {}
  // The share whose programs these are (their temporary folder is its own); empty for the owner's.
  std::string shareOf() const { return !dev.Grant.empty() ? dev.Grant : req.Grant; }

  sshChan* newChan(ssh_channel ch, bool forward);
  base::Error startProgram(sshChan& c, std::vector<std::string> argv, const std::string& audit);
  void startCopies(sshChan& c);
  void flush(sshChan& c);
  void loop();
};

void sshChan::kill() {
  std::lock_guard lk(mu);
  gone = true;
  cv.notify_all();
  if (proc) (void)proc->Close();
  // A process already waited for is left alone: its id may belong to another by now.
  if (cmd && cmd->started && !waited) jobKill(*cmd);
  if (tcp.valid()) plat::shutdownBoth(tcp.get());
}

// ---- the client's requests on a channel (run on the loop task)

int onData(ssh_session, ssh_channel, void* data, uint32_t len, int isStderr, void* user) {
  auto* c = static_cast<sshChan*>(user);
  if (isStderr) return static_cast<int>(len);
  std::lock_guard lk(c->mu);
  if (!c->gone) {
    c->in.emplace_back(static_cast<const char*>(data), len);
    c->cv.notify_all();
  }
  return static_cast<int>(len);
}

void onEOF(ssh_session, ssh_channel, void* user) {
  auto* c = static_cast<sshChan*>(user);
  std::lock_guard lk(c->mu);
  c->inEnd = true;
  c->cv.notify_all();
}

void onClose(ssh_session, ssh_channel, void* user) {
  auto* c = static_cast<sshChan*>(user);
  c->peerClosed = true;
  c->kill();
}

int onPTY(ssh_session, ssh_channel, const char* term, int cols, int rows, int px, int py, void* user) {
  auto* c = static_cast<sshChan*>(user);
  if (c->started) return -1;
  sshPTYReq p;
  p.Term = term ? term : "";
  p.Cols = static_cast<uint32_t>(std::max(cols, 0));
  p.Rows = static_cast<uint32_t>(std::max(rows, 0));
  p.W = static_cast<uint32_t>(std::max(px, 0));
  p.H = static_cast<uint32_t>(std::max(py, 0));
  c->pty = p;
  return 0;
}

int onWindow(ssh_session, ssh_channel, int cols, int rows, int, int, void* user) {
  auto* c = static_cast<sshChan*>(user);
  std::lock_guard lk(c->mu);
  if (c->proc) {
    auto [r, w] = sshTermSize(rows, cols);
    (void)c->proc->Resize(r, w);
  }
  return -1;
}

int onExec(ssh_session, ssh_channel, const char* command, void* user) {
  auto* c = static_cast<sshChan*>(user);
  std::string text = command ? command : "";
  if (c->started || text.empty() || !sshCommandUsable(text)) return 1;
  return c->conn->startProgram(*c, {"/bin/sh", "-c", text}, text) ? 1 : 0;
}

int onShell(ssh_session, ssh_channel, void* user) {
  auto* c = static_cast<sshChan*>(user);
  if (c->started) return 1;
  std::string sh = plat::loginShell();
  // A login shell, as sshd starts one: its name begins with "-".
  return c->conn->startProgram(*c, {sh, "-l"}, "") ? 1 : 0;
}

int onSubsystem(ssh_session, ssh_channel, const char* name, void* user) {
  auto* c = static_cast<sshChan*>(user);
  if (c->started || !name || std::string_view(name) != "sftp") return 1;
  std::string server = findSFTPServer();
  if (server.empty()) return 1;
  return c->conn->startProgram(*c, {server}, "sftp") ? 1 : 0;
}

// ---- the session's own requests

int onAuthNone(ssh_session, const char*, void*) { return SSH_AUTH_SUCCESS; }

ssh_channel onSessionOpen(ssh_session session, void* user) {
  auto* s = static_cast<sshConn*>(user);
  ssh_channel ch = lib().ssh_channel_new(session);
  if (!ch) return nullptr;
  s->newChan(ch, false);
  return ch;
}

// Everything the callbacks leave: forwarding opens; global requests and other kinds get the
// default refusal.
int onMessage(ssh_session, ssh_message msg, void* user) {
  auto* s = static_cast<sshConn*>(user);
  if (lib().ssh_message_type(msg) != SSH_REQUEST_CHANNEL_OPEN ||
      lib().ssh_message_subtype(msg) != SSH_CHANNEL_DIRECT_TCPIP)
    return 1;
  if (s->restricted) {
    s->d.logf("ssh: forwarding refused for " + rcClean(s->dev.Name) +
              ": a shared or agent connection cannot forward ports");
    return 1;
  }
  const char* host = lib().ssh_message_channel_request_open_destination(msg);
  int port = lib().ssh_message_channel_request_open_destination_port(msg);
  if (auto refused = sshForwardRefusal(host ? host : "", port)) {
    s->d.logf("ssh: forwarding to " + rcClean(host ? host : "") + ":" + std::to_string(port) +
              " refused: " + refused->why);
    return 1;
  }
  std::string errText;
  auto fd = plat::tcpConnect("127.0.0.1", std::to_string(port), -1, 5000, 0, errText);
  if (!fd) {
    s->d.logf("ssh: forwarding to 127.0.0.1:" + std::to_string(port) + " refused: nothing there");
    return 1;
  }
  (void)plat::setNonBlocking(fd->get(), false);
  ssh_channel ch = lib().ssh_message_channel_request_open_reply_accept(msg);
  if (!ch) return 0;
  sshChan* c = s->newChan(ch, true);
  c->tcp = std::move(*fd);
  c->started = true;
  s->d.auditLine("forward", s->dev.ID, s->dev.Name, "ssh", "127.0.0.1:" + std::to_string(port), 0, 0, 0);
  s->startCopies(*c);
  return 0;
}

sshChan* sshConn::newChan(ssh_channel ch, bool forward) {
  auto c = std::make_unique<sshChan>();
  c->conn = this;
  c->ch = ch;
  c->forward = forward;
  c->cb.userdata = c.get();
  c->cb.channel_data_function = onData;
  c->cb.channel_eof_function = onEOF;
  c->cb.channel_close_function = onClose;
  if (!forward) {
    c->cb.channel_pty_request_function = onPTY;
    c->cb.channel_pty_window_change_function = onWindow;
    c->cb.channel_exec_request_function = onExec;
    c->cb.channel_shell_request_function = onShell;
    c->cb.channel_subsystem_request_function = onSubsystem;
  }
  ssh_callbacks_init(&c->cb);
  lib().ssh_set_channel_callbacks(ch, &c->cb);
  chans.push_back(std::move(c));
  return chans.back().get();
}

// ---- programs

base::Error sshConn::startProgram(sshChan& c, std::vector<std::string> argv, const std::string& audit) {
  if (!audit.empty()) d.auditLine("exec", dev.ID, dev.Name, "ssh", audit, 0, 0, 0);
  std::string home = plat::homeDir();
  std::vector<std::string> env = withSettings(runEnvironment(), d.c.settings);
  // A share's session starts in the share's home, its HOME.
  const std::string share = restricted ? shareOf() : "";
  if (!share.empty()) {
    auto at = grantFolder(share, "", configDirOf(d.c.settings));
    if (!at) return at.error();
    home = *at;
  }
  auto shareEnv = [&](std::vector<std::string> list) {
    return share.empty() ? list : containShareEnv(std::move(list), share, home, configDirOf(d.c.settings));
  };
  if (c.pty) {
    env = envSet(env, {"TERM=" + (c.pty->Term.empty() ? std::string("xterm") : c.pty->Term), "VEXMOOR_DRIVEN=1"});
    if (restricted) {
      auto wrapped = containArgv(argv);
      if (!wrapped) return wrapped.error();
      argv = std::move(*wrapped);
      env = shareEnv(envSet(env, containEnv(shareOf())));
    }
    auto [rows, cols] = sshTermSize(c.pty->Rows, c.pty->Cols);
    auto p = ptyStart(argv, home, env, rows, cols);
    if (!p) return p.error();
    c.proc = *p;
  } else {
    auto cmd = std::make_unique<command>();
    cmd->program = argv[0];
    cmd->args.assign(argv.begin() + 1, argv.end());
    cmd->dir = home;
    cmd->env = envSet(env, {"VEXMOOR_DRIVEN=1"});
    if (restricted) {
      if (auto err = containCmd(*cmd, shareOf())) return err;
      cmd->env = shareEnv(*cmd->env);
    }
    jobProc(*cmd);
    plat::Pipe pin, pout, perr;
    if (plat::makePipe(pin) || plat::makePipe(pout) || plat::makePipe(perr))
      return base::newError("could not make the program's pipes");
    cmd->stdinFd = pin.read.get();
    cmd->stdoutFd = pout.write.get();
    cmd->stderrFd = perr.write.get();
    if (auto err = cmd->start()) return err;
    c.cmd = std::move(cmd);
    c.started = true;
    // The program's ends of the pipes live only in the program now.
    pin.read.reset();
    pout.write.reset();
    perr.write.reset();
    auto inFd = std::make_shared<plat::Fd>(std::move(pin.write));
    auto outFd = std::make_shared<plat::Fd>(std::move(pout.read));
    auto errFd = std::make_shared<plat::Fd>(std::move(perr.read));
    sshChan* cp = &c;
    c.readers = 2;
    // The input task and the waiter; the waiter outlives both output tasks.
    c.tasksLeft = 2;
    c.tasks.emplace_back([cp, inFd] {
      for (;;) {
        std::unique_lock lk(cp->mu);
        cp->cv.wait(lk, [&] { return cp->gone || cp->inEnd || !cp->in.empty(); });
        if (cp->in.empty()) break;
        std::string piece = std::move(cp->in.front());
        cp->in.pop_front();
        lk.unlock();
        if (plat::writeAll(inFd->get(), piece).err) break;
      }
      inFd->reset();
      std::lock_guard lk(cp->mu);
      cp->tasksLeft--;
      cp->conn->wake.signal();
    });
    auto reader = [cp](std::shared_ptr<plat::Fd> fd, bool isErr) {
      std::string buf(kPiece, '\0');
      for (;;) {
        plat::IoResult n = plat::readSome(fd->get(), buf);
        if (n.err || n.n <= 0) break;
        std::unique_lock lk(cp->mu);
        (isErr ? cp->err : cp->out).append(buf.data(), static_cast<size_t>(n.n));
        cp->conn->wake.signal();
        cp->cv.wait(lk, [&] { return cp->gone || cp->out.size() + cp->err.size() < kOutBudget; });
      }
      std::lock_guard lk(cp->mu);
      cp->readers--;
      cp->cv.notify_all();
    };
    c.tasks.emplace_back(reader, outFd, false);
    c.tasks.emplace_back(reader, errFd, true);
    c.tasks.emplace_back([cp] {
      {
        std::unique_lock lk(cp->mu);
        cp->cv.wait(lk, [&] { return cp->readers == 0; });
      }
      auto code = cp->cmd->wait();
      std::lock_guard lk(cp->mu);
      cp->waited = true;
      cp->exit = code ? *code : 1;
      cp->tasksLeft--;
      cp->conn->wake.signal();
    });
    return {};
  }
  c.started = true;
  startCopies(c);
  return {};
}

// The tasks of a pseudo terminal or a forwarded connection: input to it, output from it, and
// for a terminal the wait for its exit code.
void sshConn::startCopies(sshChan& c) {
  sshChan* cp = &c;
  c.tasksLeft = 2;
  c.readers = 1;
  c.tasks.emplace_back([cp] {
    for (;;) {
      std::unique_lock lk(cp->mu);
      cp->cv.wait(lk, [&] { return cp->gone || cp->inEnd || !cp->in.empty(); });
      if (cp->in.empty() || cp->gone) break;
      std::string piece = std::move(cp->in.front());
      cp->in.pop_front();
      lk.unlock();
      if (cp->proc) {
        if (!cp->proc->Write(piece)) break;
      } else if (plat::writeAll(cp->tcp.get(), piece).err) {
        break;
      }
    }
    {
      std::lock_guard lk(cp->mu);
      if (!cp->proc && cp->inEnd && !cp->gone) (void)plat::shutdownWrite(cp->tcp.get());
      cp->tasksLeft--;
    }
    cp->conn->wake.signal();
  });
  c.tasks.emplace_back([cp] {
    std::string buf(kPiece, '\0');
    for (;;) {
      size_t got = 0;
      if (cp->proc) {
        auto n = cp->proc->Read(std::span<char>(buf.data(), buf.size()));
        if (!n || *n == 0) break;
        got = *n;
      } else {
        plat::IoResult n = plat::recvSome(cp->tcp.get(), buf.data(), buf.size());
        if (n.err || n.n <= 0) break;
        got = static_cast<size_t>(n.n);
      }
      std::unique_lock lk(cp->mu);
      cp->out.append(buf.data(), got);
      cp->conn->wake.signal();
      cp->cv.wait(lk, [&] { return cp->gone || cp->out.size() < kOutBudget; });
    }
    int code = 0;
    if (cp->proc) {
      auto [ctx, cancel] = base::withTimeout(base::Context::background(), 24h);
      code = cp->proc->Done().recv(ctx).value_or(1);
      cancel();
    }
    std::lock_guard lk(cp->mu);
    cp->readers--;
    cp->exit = code;
    cp->waited = true;
    cp->tasksLeft--;
    cp->conn->wake.signal();
  });
}

// ---- the loop task

// Moves what the program wrote to the client, as far as the client's window takes it, and
// ends the channel once the program and its output have ended.
void sshConn::flush(sshChan& c) {
  if (c.closing || c.peerClosed) return;
  std::string out, err;
  bool ended = false;
  int code = 0;
  {
    std::lock_guard lk(c.mu);
    uint32_t room = lib().ssh_channel_window_size(c.ch);
    size_t n = std::min<size_t>(c.out.size(), room);
    out = c.out.substr(0, n);
    c.out.erase(0, n);
    room -= static_cast<uint32_t>(n);
    size_t m = std::min<size_t>(c.err.size(), room);
    err = c.err.substr(0, m);
    c.err.erase(0, m);
    if (n || m) c.cv.notify_all();
    ended = c.exit.has_value() && c.readers == 0 && c.out.empty() && c.err.empty();
    code = c.exit.value_or(0);
  }
  if (!out.empty() && lib().ssh_channel_write(c.ch, out.data(), static_cast<uint32_t>(out.size())) == SSH_ERROR) {
    c.kill();
    return;
  }
  if (!err.empty() &&
      lib().ssh_channel_write_stderr(c.ch, err.data(), static_cast<uint32_t>(err.size())) == SSH_ERROR) {
    c.kill();
    return;
  }
  if (!ended) return;
  (void)lib().ssh_channel_send_eof(c.ch);
  if (!c.forward && !c.statusSent) {
    c.statusSent = true;
    (void)lib().ssh_channel_request_send_exit_status(c.ch, code);
  }
  (void)lib().ssh_channel_close(c.ch);
  c.closing = true;
  c.kill();
}

void sshConn::loop() {
  ssh_event ev = lib().ssh_event_new();
  if (!ev) return;
  lib().ssh_event_add_session(ev, session);
  auto drain = [](socket_t, int, void* user) {
    static_cast<plat::Event*>(user)->drain();
    return 0;
  };
  lib().ssh_event_add_fd(ev, wake.fd(), plat::pollInBit, drain, &wake);
  while (lib().ssh_is_connected(session)) {
    if (lib().ssh_event_dopoll(ev, 1000) == SSH_ERROR) break;
    for (auto it = chans.begin(); it != chans.end();) {
      sshChan& c = **it;
      flush(c);
      bool done;
      {
        std::lock_guard lk(c.mu);
        done = (c.closing || c.peerClosed) && c.tasksLeft <= 0;
      }
      if (done) {
        for (auto& t : c.tasks) t.join();
        // The channel may outlive this record until the client's close comes.
        lib().ssh_remove_channel_callbacks(c.ch, &c.cb);
        lib().ssh_channel_free(c.ch);
        it = chans.erase(it);
      } else {
        ++it;
      }
    }
  }
  lib().ssh_event_remove_session(ev, session);
  lib().ssh_event_remove_fd(ev, wake.fd());
  lib().ssh_event_free(ev);
}

}  // namespace

void serveSSH(rcDaemon& d, noiseConn& conn, const groupDevice& dev, const rcReplyFn& reply, rcRequest& req) {
  if (auto err = d.checkAgent(req)) {
    reply(err);
    return;
  }
  if (const std::string& why = sshLoaded().error; !why.empty()) {
    reply(base::newError("the SSH library could not be loaded: " + why));
    return;
  }
  auto keyText = sshHostKeyText(d.r->keys ? d.r->keys->SSHSeed : std::string());
  ssh_key key = nullptr;
  if (!keyText || lib().ssh_pki_import_privkey_base64(keyText->c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK) {
    if (keyText) base::wipe(*keyText);
    reply(base::newError("this device's SSH host key cannot be made"));
    return;
  }
  base::wipe(*keyText);
  plat::Fd mine, theirs;
  if (plat::streamPair(mine, theirs)) {
    lib().ssh_key_free(key);
    reply(base::newError("could not make the SSH server's socket"));
    return;
  }
  if (!reply({})) {
    lib().ssh_key_free(key);
    return;
  }
  auto end = d.begin(dev, "ssh", true, req);

  // The channel's bytes and the server's, copied both ways; each end passes on the other's.
  int far = theirs.get();
  std::jthread fromPeer([&conn, far] {
    std::string buf(kPiece, '\0');
    for (;;) {
      auto n = conn.read(std::span<char>(buf.data(), buf.size()));
      if (!n || *n == 0) break;
      if (plat::writeAll(far, std::string_view(buf.data(), *n)).err) break;
    }
    (void)plat::shutdownWrite(far);
  });
  std::jthread toPeer([&conn, far] {
    std::string buf(kPiece, '\0');
    for (;;) {
      plat::IoResult n = plat::readSome(far, buf);
      if (n.err || n.n <= 0) break;
      if (conn.write(std::string_view(buf.data(), static_cast<size_t>(n.n)))) break;
    }
    (void)conn.CloseWrite();
  });

  sshConn s(d, dev, req);
  s.restricted = req.origin == "agent" || !dev.Grant.empty() || !req.Grant.empty();
  ssh_bind bind = lib().ssh_bind_new();
  ssh_session session = lib().ssh_new();
  bool processConfig = false;
  lib().ssh_bind_options_set(bind, SSH_BIND_OPTIONS_PROCESS_CONFIG, &processConfig);
  lib().ssh_bind_options_set(bind, SSH_BIND_OPTIONS_IMPORT_KEY, key);
  s.session = session;
  // The connector stopping ends the connection: both sockets shut, every read ends.
  int near = mine.get();
  uint64_t hook = d.ctx.onDone([near, far] {
    (void)plat::shutdownWrite(near);
    (void)plat::shutdownWrite(far);
  });
  if (lib().ssh_bind_accept_fd(bind, session, mine.release()) == SSH_OK) {
    lib().ssh_set_auth_methods(session, SSH_AUTH_METHOD_NONE);
    s.scb.userdata = &s;
    s.scb.auth_none_function = onAuthNone;
    s.scb.channel_open_request_session_function = onSessionOpen;
    ssh_callbacks_init(&s.scb);
    lib().ssh_set_server_callbacks(session, &s.scb);
    lib().ssh_set_message_callback(session, onMessage, &s);
    if (lib().ssh_handle_key_exchange(session) == SSH_OK) s.loop();
  }
  for (auto& c : s.chans) c->kill();
  for (auto& c : s.chans)
    for (auto& t : c->tasks) t.join();
  d.ctx.removeOnDone(hook);
  for (auto& c : s.chans) {
    lib().ssh_remove_channel_callbacks(c->ch, &c->cb);
    lib().ssh_channel_free(c->ch);
  }
  s.chans.clear();
  lib().ssh_disconnect(session);
  lib().ssh_free(session);
  lib().ssh_bind_free(bind);
  (void)plat::shutdownWrite(far);
  (void)conn.Close();
  fromPeer.join();
  toPeer.join();
  end(0, 0);
}

}  // namespace vxm
