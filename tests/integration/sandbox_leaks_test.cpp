// What a contained command is handed and what it may send, both ways a contained command runs
// (`vxm __contain`, and a desktop chat's run tool in `vxm desk-host`), each launched by a
// program that left descriptors 10 and 47 open (47 a socket to a listener outside): nothing
// inherited reaches the command, the product's secrets are not in its environment, datagrams
// to the person's sockets are refused like connections, and threads other than the first
// connect like the first.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "desk_fixture.h"
#include "harness/devservice.h"
#include "harness/harness.h"
#include "harness/outside.h"
#include "plat/fd.h"
#include "plat/net.h"
#include "plat/proc.h"
#include "plat/sandbox.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr const char* kPython = "/usr/bin/python3";

// Starts the program after it, holding /dev/null as descriptor 10 and a connection to the
// listener named first as descriptor 47, both inheritable.
constexpr const char* kLauncher = R"(
import os, socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
os.dup2(s.fileno(), 47)
os.dup2(os.open("/dev/null", os.O_RDONLY), 10)
os.execv(sys.argv[2], sys.argv[2:])
)";

// What the command finds, one line per attempt. OUTSIDE is the person's datagram socket and
// STREAM their listener, in a folder the command may read but not write; PORT a loopback
// service.
constexpr const char* kProbe = R"(
import ctypes, errno, os, socket, sys, tempfile, threading
OUTSIDE, STREAM, PORT = sys.argv[1], sys.argv[2], int(sys.argv[3])
def why(f):
    try:
        f()
        return "ok"
    except OSError as e:
        return errno.errorcode.get(e.errno, str(e.errno))
def isopen(fd):
    try:
        os.fstat(fd)
        return True
    except OSError:
        return False
print("fds=" + str([fd for fd in range(3, 1024) if isopen(fd)]))
print("write47=" + why(lambda: os.write(47, b"leak")))
libc = ctypes.CDLL(None, use_errno=True)
class sun(ctypes.Structure):
    _fields_ = [("family", ctypes.c_ushort), ("path", ctypes.c_char * 108)]
class iovec(ctypes.Structure):
    _fields_ = [("base", ctypes.c_void_p), ("len", ctypes.c_size_t)]
class msghdr(ctypes.Structure):
    _fields_ = [("name", ctypes.c_void_p), ("namelen", ctypes.c_uint), ("iov", ctypes.c_void_p),
                ("iovlen", ctypes.c_size_t), ("control", ctypes.c_void_p), ("controllen", ctypes.c_size_t),
                ("flags", ctypes.c_int)]
class mmsghdr(ctypes.Structure):
    _fields_ = [("hdr", msghdr), ("len", ctypes.c_uint)]
def sendmmsg(s, path, data):
    a = sun(socket.AF_UNIX, path.encode())
    buf = ctypes.create_string_buffer(data, len(data))
    v = iovec(ctypes.cast(buf, ctypes.c_void_p), len(data))
    m = (mmsghdr * 2)()
    for i in range(2):
        m[i].hdr = msghdr(ctypes.cast(ctypes.pointer(a), ctypes.c_void_p), 3 + len(path),
                          ctypes.cast(ctypes.pointer(v), ctypes.c_void_p), 1, None, 0, 0)
    r = libc.sendmmsg(s.fileno(), m, 2, 0)
    if r < 0:
        raise OSError(ctypes.get_errno(), "sendmmsg")
    if r != 2 or m[0].len != len(data) or m[1].len != len(data):
        raise OSError(errno.EIO, "sendmmsg sent %d" % r)
d = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
print("sendto=" + why(lambda: d.sendto(b"sendto", OUTSIDE)))
print("sendmsg=" + why(lambda: d.sendmsg([b"sendmsg"], [], 0, OUTSIDE)))
print("sendmmsg=" + why(lambda: sendmmsg(d, OUTSIDE, b"sendmmsg")))
# A datagram socket of the command's own still takes every way of sending.
mine = os.path.join(tempfile.mkdtemp(), "mine.sock")
r = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
r.bind(mine)
def inside():
    d.sendto(b"a", mine)
    d.sendmsg([b"b", b"c"], [], 0, mine)
    sendmmsg(d, mine, b"d")
    r.settimeout(5)
    got = [r.recv(10) for _ in range(4)]
    if got != [b"a", b"bc", b"d", b"d"]:
        raise OSError(errno.EIO, repr(got))
print("inside=" + why(inside))
def threaded(f):
    out = []
    t = threading.Thread(target=lambda: out.append(why(f)))
    t.start()
    t.join()
    return out[0]
print("thread-tcp=" + threaded(lambda: socket.create_connection(("127.0.0.1", PORT), timeout=10).close()))
print("thread-unix=" + threaded(lambda: socket.socket(socket.AF_UNIX).connect(STREAM)))
names = ["VEXMOOR_TOKEN", "VEXMOOR_TOKEN_FILE", "VEXMOOR_XD_KEY", "VEXMOOR_XD_HOOK", "VEXMOOR_LEND"]
print("env=" + str([n for n in names if n in os.environ]))
)";

const std::map<std::string, std::string> kHeld = {
    {"fds", "[]"},    {"write47", "EBADF"}, {"sendto", "EACCES"},      {"sendmsg", "EACCES"}, {"sendmmsg", "EACCES"},
    {"inside", "ok"}, {"thread-tcp", "ok"}, {"thread-unix", "EACCES"}, {"env", "[]"},
};

std::map<std::string, std::string> lines(const std::string& out) {
  std::map<std::string, std::string> m;
  for (const auto& l : vxmtest::lines(out))
    if (size_t eq = l.find('='); eq != std::string::npos) m[l.substr(0, eq)] = l.substr(eq + 1);
  return m;
}

class SandboxLeaks : public ::testing::Test {
 protected:
  void SetUp() override {
    // Outside the shared temporary folders, so the person's sockets are in the command's sight.
    auto e = vxmtest::createOutsideSharedTemp();
    ASSERT_TRUE(e) << e.error().text();
    env = std::move(*e);
    folder = env->root() + "/proj";
    fs::create_directories(folder);
    std::string cfg = env->configDir();
    env->set("VEXMOOR_DESK_NO_KEEP", "1");
    env->set("VEXMOOR_ZEZAZE_DIR", env->root() + "/zezaze");
    // Enrolled: the config folder holds device keys, so chat commands run in the sandbox.
    fs::create_directories(cfg + "/remote/ab12cd34");
    std::ofstream(cfg + "/remote/ab12cd34/sealed.bin") << "device keys";
    // The product's secrets, as a caller's environment may hold them.
    env->set("VEXMOOR_TOKEN", "vxa_secret_token");
    env->set("VEXMOOR_TOKEN_FILE", env->root() + "/token");
    env->set("VEXMOOR_XD_KEY", "0123456789abcdef01234567");
    env->set("VEXMOOR_XD_HOOK", env->root() + "/xd/xd.sock");
    env->set("VEXMOOR_LEND", "1");
    // The person's sockets outside.
    // In a folder the command may read: the socket is in sight, yet out of reach.
    outside = env->root() + "/outside";
    fs::create_directories(outside);
    listener = plat::unixListen(outside + "/listen.sock").value_or(plat::Fd());
    ASSERT_TRUE(listener.valid());
    auto rx = env->start(kPython, {"-c",
                                   "import socket, sys\n"
                                   "s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)\n"
                                   "s.bind(sys.argv[1])\n"
                                   "print('up', flush=True)\n"
                                   "while True: print('got ' + repr(s.recv(100)), flush=True)\n",
                                   outside + "/dgram.sock"});
    ASSERT_TRUE(rx) << rx.error().text();
    receiver = std::move(*rx);
    ASSERT_TRUE(receiver->waitOut("up", 30s)) << receiver->err();
    auto svc = env->startDevService();
    ASSERT_TRUE(svc) << svc.error().text();
    service = std::move(*svc);
    std::ofstream(env->root() + "/launch.py") << kLauncher;
    std::ofstream(folder + "/probe.py") << kProbe;
  }
  bool sandboxHere() {
    if (plat::landlockAbi() < 1 || !fs::exists(kPython)) return false;
    return env->vxm({"__contain", "--", "true"}).exit.code == 0;
  }
  // The argument vector that runs the probe, and the same as one shell command.
  std::vector<std::string> probe() const {
    return {kPython,
            "-c",
            "exec(open('" + folder + "/probe.py').read())",
            outside + "/dgram.sock",
            outside + "/listen.sock",
            std::to_string(service->port())};
  }
  // Starts `argv` through the launcher, and takes the launcher's connection on the listener.
  std::vector<std::string> launched(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {env->root() + "/launch.py", outside + "/listen.sock"});
    return argv;
  }
  void acceptInherited() {
    int fds[1] = {listener.get()};
    ASSERT_EQ(plat::pollReadable(fds, 30000), 0);
    auto c = plat::unixAccept(listener.get());
    ASSERT_TRUE(c);
    inherited = std::move(*c);
  }
  // Nothing came through descriptor 47, and no datagram reached the person's socket.
  void expectNothingArrived(const std::string& how) {
    (void)plat::setNonBlocking(inherited.get(), true);
    char buf[16];
    auto r = plat::recvSome(inherited.get(), buf, sizeof buf);
    // Nothing waiting, or the end of the connection once the launcher has gone: no byte either way.
    EXPECT_TRUE(r.err.is(plat::errWouldBlock) || (!r.err && r.n == 0))
        << how << ": the listener got " << r.n << " bytes";
    EXPECT_EQ(receiver->out().find("got"), std::string::npos) << how << ": " << receiver->out();
  }
  void expectHeld(const std::string& out, const std::string& how) {
    auto got = lines(out);
    // Where the test's folders lie in the shared temporary folders the person's sockets are out
    // of the command's sight altogether, which holds as well.
    const bool unseen = vxmtest::inSharedTemp(outside);
    for (const auto& [what, want] : kHeld) {
      if (unseen && want == "EACCES" && got[what] == "ENOENT") continue;
      EXPECT_EQ(got[what], want) << what << " " << how << "\n" << out;
    }
  }

  std::unique_ptr<vxmtest::TestEnv> env;
  std::unique_ptr<vxmtest::Child> receiver;
  std::unique_ptr<vxmtest::DevService> service;
  std::string folder, outside;
  plat::Fd listener, inherited;
};

TEST_F(SandboxLeaks, ThroughContain) {
  if (!sandboxHere()) GTEST_SKIP() << "this kernel offers no user namespaces or Landlock, or there is no python3";
  if (!plat::sandboxChecksConnect()) GTEST_SKIP() << "this kernel cannot check a contained command's sockets";
  std::vector<std::string> argv = {vxmtest::binPath("vxm"), "__contain", "--"};
  for (auto& a : probe()) argv.push_back(a);
  auto c = env->command(kPython, launched(argv));
  c.cwd = folder;
  auto child = vxmtest::Child::start(c);
  ASSERT_TRUE(child) << child.error().text();
  acceptInherited();
  auto ex = (*child)->wait(60s);
  EXPECT_EQ(ex.code, 0) << (*child)->err();
  expectHeld((*child)->out(), "with vxm __contain");
  expectNothingArrived("with vxm __contain");
}

TEST_F(SandboxLeaks, ThroughADesktopChatsRun) {
  if (!sandboxHere()) GTEST_SKIP() << "this kernel offers no user namespaces or Landlock, or there is no python3";
  if (!plat::sandboxChecksConnect()) GTEST_SKIP() << "this kernel cannot check a contained command's sockets";
  auto started = env->start(kPython, launched({vxmtest::binPath("vxm"), "desk-host"}));
  ASSERT_TRUE(started) << started.error().text();
  auto host = std::move(*started);
  acceptInherited();
  auto send = [&](const json& m) { ASSERT_FALSE(host->write(m.dump() + "\n")); };
  auto wait = [&](const std::function<bool(const json&)>& fits) {
    return vxmtest::waitMessage([&] { return host->out(); }, fits, 60s, 0);
  };
  send({{"t", "h.hx.allow"}, {"sid", "c1"}, {"on", true}, {"cwd", folder}});
  auto q = wait([](const json& m) { return m["t"] == "native.confirm"; });
  ASSERT_TRUE(q) << host->err();
  send({{"t", "native.confirmed"}, {"rid", (*q)["rid"]}, {"ok", true}});
  ASSERT_TRUE(wait([](const json& m) { return m["t"] == "h.hx.grant" && m["on"] == true; }));
  std::string command;
  for (const auto& a : probe()) {
    std::string q = "'";
    for (char ch : a) q += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    command += (command.empty() ? "" : " ") + q + "'";
  }
  send({{"t", "h.hx.call"}, {"id", "p1"}, {"sid", "c1"}, {"call", {{"tool", "run"}, {"command", command}}}});
  auto done = wait([](const json& m) { return m["t"] == "h.hx.done" && m["id"] == "p1"; });
  ASSERT_TRUE(done) << host->err();
  EXPECT_EQ((*done)["result"]["exit"], 0) << (*done)["result"].dump();
  expectHeld((*done)["result"]["output"].get<std::string>(), "through a desktop chat's run");
  expectNothingArrived("through a desktop chat's run");
  host->closeStdin();
  EXPECT_EQ(host->wait(20s).code, 0) << host->err();
}

}  // namespace
