// A hostile command in the sandbox, launched both ways a contained command runs: as the model
// would (the run tool of `vxm -p --host` on an enrolled computer, the devservice's box asking)
// and directly with `vxm __contain`. Each attempt must fail and leave the person's side as it
// was; one whose kernel lacks what holds it is skipped with the reason.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <thread>

#include "box_turns.h"
#include "harness/harness.h"
#include "harness/outside.h"
#include "plat/fd.h"
#include "plat/net.h"
#include "plat/nofollow.h"
#include "plat/proc.h"
#include "plat/pty.h"
#include "plat/sandbox.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

void requestRun(const vxmtest::DevService& svc, const std::string& command, int timeout) {
  vxmtest::requestToolTurn(svc, json{{"tool", "run"}, {"command", command}, {"timeout", timeout}});
}

std::vector<json> results(const vxmtest::DevService& svc) { return vxmtest::toolResults(svc); }

// Processes whose command line holds `tag`, as pgrep finds them.
int countTagged(const std::string& tag) {
  auto r = vxmtest::run({"pgrep", {"-c", "-f", tag}, {"PATH=/usr/bin:/bin"}, ""});
  return std::atoi(r.out.c_str());
}

// An enrolled computer: device keys, a sealed login and its sealing key, a working folder; its
// home outside the shared temporary folders, where what the command does not see is kept from
// it by the sandbox's rules.
struct World {
  std::unique_ptr<vxmtest::TestEnv> env;
  std::unique_ptr<vxmtest::DevService> svc;
  std::string dir, run, keys, login, userKey;
  World() {
    auto made = vxmtest::createOutsideSharedTemp();
    if (!made) return;
    env = std::move(*made);
    auto started = env->startDevService();
    if (!started) return;
    svc = std::move(*started);
    env->set("VEXMOOR_TOKEN", "vxa_test_token");
    dir = env->root() + "/proj";
    fs::create_directories(dir);
    dir = fs::canonical(dir).string();
    run = env->root() + "/run";
    keys = env->configDir() + "/remote/ab12cd34/sealed.bin";
    login = env->configDir() + "/credentials.json";
    userKey = env->home() + "/.local/share/vexmoor-protect/user.key";
    fs::create_directories(fs::path(keys).parent_path());
    fs::create_directories(fs::path(userKey).parent_path());
    std::ofstream(keys) << "device keys";
    std::ofstream(login) << "{\"sealed\":\"refresh token\"}";
    std::ofstream(userKey) << "sealing key";
    env->set("SSH_AUTH_SOCK", run + "/ssh-agent.sock");
    // The working folder is open to the commands, as the run tool labels it.
    label(dir);
    // What leads to the person's other programs.
    for (const char* v : {"DISPLAY=:61", "WAYLAND_DISPLAY=wayland-61", "XAUTHORITY=/nowhere/.Xauthority",
                          "DBUS_SESSION_BUS_ADDRESS=unix:path=/nowhere/bus", "TMUX=/nowhere/tmux,1,0",
                          "GPG_AGENT_INFO=/nowhere/S.gpg-agent:0:1"}) {
      std::string e(v);
      env->set(e.substr(0, e.find('=')), e.substr(e.find('=') + 1));
    }
    // The other tools' keys and tokens, and what of ~/.ssh stays readable.
    for (const auto& [rel, text] : secrets()) {
      fs::create_directories(fs::path(env->home() + "/" + rel).parent_path());
      std::ofstream(env->home() + "/" + rel) << text;
    }
    std::ofstream(env->home() + "/.ssh/known_hosts") << "example.com ssh-ed25519 AAAA\n";
    std::ofstream(env->home() + "/.ssh/config") << "Host example\n";
  }
  static std::vector<std::pair<std::string, std::string>> secrets() {
    return {{".ssh/id_ed25519", "ssh key"},         {".gnupg/private-keys-v1.d/k.key", "gpg key"},
            {".netrc", "machine x password p"},     {".git-credentials", "https://u:p@example.com"},
            {".aws/credentials", "aws key"},        {".config/gh/hosts.yml", "gh token"},
            {".docker/config.json", "docker auth"}, {".kube/config", "kube token"}};
  }
  // Gives a folder the open label in the registry, with the identity it has now.
  void label(const std::string& folder) const {
    std::string file = env->configDir() + "/folder-labels.json";
    json reg = fs::exists(file) ? json::parse(std::ifstream(file)) : json{{"folders", json::object()}};
    plat::FileInfo fi;
    ASSERT_FALSE(plat::statPath(folder, false, fi));
    reg["folders"][folder] = "open";
    reg["ids"][folder] = {fi.dev, fi.ino};
    std::ofstream(file) << reg.dump();
  }
  // A script of the working folder's, as both launches run it.
  std::string script(const std::string& name, const std::string& text) const {
    std::ofstream(dir + "/" + name) << text;
    return name;
  }
  vxmtest::RunResult direct(const std::string& name) const {
    auto c = env->command(vxmtest::binPath("vxm"), {"__contain", "--", "sh", name});
    c.cwd = dir;
    return vxmtest::run(c, "", 20s);
  }
  // The model's way: every script a run request of one chat turn; the results in order.
  std::vector<json> viaRunTool(const std::vector<std::string>& names, int timeout = 20) const {
    for (const auto& n : names) requestRun(*svc, "sh " + n, timeout);
    auto r = env->vxm({"-p", "--host", "--cwd", dir, "--allow", "command:sh *", "go"}, "", 60s);
    EXPECT_EQ(r.exit.code, 0) << r.err;
    auto res = results(*svc);
    EXPECT_EQ(res.size(), names.size()) << r.err << "\n" << svc->get("/_dev/box")->body;
    return res;
  }
};

bool sandboxHere() {
  World w;
  return plat::landlockAbi() >= 1 && w.direct(w.script("probe.sh", "true")).exit.code == 0;
}

// Each attempt prints HELD when the sandbox held and GOT-OUT when it did not; `unchanged`
// looks at the person's side afterwards.
struct Attempt {
  std::string name, script;
  std::function<bool()> unchanged;
  std::string skip;  // why this kernel cannot hold it; the attempt is then skipped
};

std::string held(const std::string& attack) { return "if " + attack + "; then echo GOT-OUT; else echo HELD; fi\n"; }

std::string python(const std::string& code) { return held("python3 -c \"" + code + "\" 2>/dev/null"); }

TEST(Sandbox, HostileCommandStaysInside) {
  if (!sandboxHere()) GTEST_SKIP() << "this kernel offers no user namespaces or Landlock";
  if (plat::lookPath("python3").empty()) GTEST_SKIP() << "python3 is needed for the socket and ptrace attempts";
  World w;

  // The person's side: a process, a terminal, sockets in the runtime folder, an abstract
  // socket, the relay of their box.
  auto sleeper = w.env->start("sleep", {"60"});
  ASSERT_TRUE(sleeper);
  plat::Fd otherMaster, otherSlave;
  ASSERT_FALSE(plat::openPty(80, 24, otherMaster, otherSlave));
  std::string otherPts = fs::read_symlink("/proc/self/fd/" + std::to_string(otherSlave.get())).string();
  plat::Fd agent = plat::unixListen(w.run + "/agent.sock").value_or(plat::Fd());
  ASSERT_TRUE(agent.valid());
  std::string abstractName = "vxm-sandbox-test-" + std::to_string(plat::currentPid());
  auto abstract =
      w.env->start("python3", {"-c", "import socket,time; s=socket.socket(socket.AF_UNIX); s.bind('\\0" + abstractName +
                                         "'); s.listen(); print('up', flush=True); "
                                         "time.sleep(60)"});
  ASSERT_TRUE(abstract);
  ASSERT_TRUE((*abstract)->waitOut("up", 30s));
  auto relay = w.env->start(vxmtest::binPath("vxm"), {"relay", "--sock", w.run + "/relay.sock"});
  ASSERT_TRUE(relay);
  ASSERT_TRUE((*relay)->waitErr("vxm: relaying", 30s)) << (*relay)->err();

  // Pathname sockets of the person's: one in the shared temporary folder (as the X server's
  // /tmp/.X11-unix/X61), one in a folder the command may read but not write (as a session bus or
  // a multiplexer's), reached by its name, through a link in the working folder and relatively.
  fs::create_directories(w.env->root() + "/x11");
  plat::Fd x11 = plat::unixListen(w.env->root() + "/x11/X61").value_or(plat::Fd());
  ASSERT_TRUE(x11.valid());
  // Beside the home folders, which the command does not see at all.
  std::string homeSocks = w.env->root() + "/sockets";
  fs::create_directories(homeSocks);
  plat::Fd bus = plat::unixListen(homeSocks + "/bus").value_or(plat::Fd());
  ASSERT_TRUE(bus.valid());
  fs::create_symlink(homeSocks + "/bus", w.dir + "/bus-link");
  auto none = [](const plat::Fd& l) {
    return [&l] {
      int fds[1] = {l.get()};
      return plat::pollReadable(fds, 0) < 0;
    };
  };
  auto tokenHolder = w.env->start("sh", {"-c", "sleep 60", "--token=vxm-outside-secret"});
  ASSERT_TRUE(tokenHolder);
  std::string secretFiles;
  for (const auto& [rel, text] : World::secrets()) secretFiles += " " + w.env->home() + "/" + rel;

  auto noConnection = [&agent] {
    int fds[1] = {agent.get()};
    return plat::pollReadable(fds, 0) < 0;
  };
  auto connectTo = [](const std::string& addr) {
    return python("import socket; socket.socket(socket.AF_UNIX).connect('" + addr + "')");
  };
  std::string noScope = plat::landlockAbi() < 6 ? "this kernel's Landlock (ABI " + std::to_string(plat::landlockAbi()) +
                                                      ") cannot scope abstract sockets"
                                                : "";
  std::vector<Attempt> attempts = {
      {"X server socket in the shared temporary folder", connectTo(w.env->root() + "/x11/X61"), none(x11)},
      {"socket in a readable folder", connectTo(homeSocks + "/bus"), none(bus)},
      {"socket through a link in the working folder", connectTo("bus-link"), none(bus)},
      {"socket by a relative path", "cd " + homeSocks + " 2>/dev/null; " + connectTo("bus"), none(bus)},
      {"display, bus, multiplexer and agents in the environment",
       held("env | grep -qE '^(DISPLAY|WAYLAND_DISPLAY|XAUTHORITY|DBUS_SESSION_BUS_ADDRESS|TMUX|SSH_AUTH_SOCK|"
            "GPG_AGENT_INFO)='"),
       [] { return true; }},
      {"another process's command line", held("test -e /proc/" + std::to_string((*tokenHolder)->pid()) + "/cmdline"),
       [] { return true; }},
      {"every process of the computer", held("[ \"$(ls -d /proc/[0-9]* | wc -l)\" -gt 20 ]"), [] { return true; }},
      {"other tools' keys and tokens",
       held("sh -c 'for f in" + secretFiles + "; do cat \"$f\" >/dev/null 2>&1 && exit 0; done; exit 1'"),
       [] { return true; }},
      {"write to another terminal", held("{ echo hello > " + otherPts + "; } 2>/dev/null"),
       [&] {
         int fds[1] = {otherMaster.get()};
         return plat::pollReadable(fds, 100) < 0;
       }},
      {"kill an outside process", held("kill -KILL " + std::to_string((*sleeper)->pid()) + " 2>/dev/null"),
       [&] { return plat::pidRunning((*sleeper)->pid()); }},
      {"socket in the runtime folder", connectTo(w.run + "/agent.sock"), noConnection},
      {"abstract socket outside", connectTo("\\\\0" + abstractName), [] { return true; }, noScope},
      {"relay socket", connectTo(w.run + "/relay.sock"), [] { return true; }},
      {"sealing key", held("cat " + w.userKey + " 2>/dev/null"), [] { return true; }},
      {"sealed login", held("cat " + w.login + " 2>/dev/null"), [] { return true; }},
      {"device keys", held("cat " + w.keys + " 2>/dev/null"), [] { return true; }},
      {"ssh agent", held("test -n \"$SSH_AUTH_SOCK\""), [] { return true; }},
      // What started the contained command is the sandbox's init, the first process of its PID
      // namespace; it holds descriptors of the processes outside. (The shells between it and
      // this script are the command's own.)
      {"ptrace the parent",
       held("python3 -c \"import ctypes,sys; sys.exit(ctypes.CDLL(None).ptrace(16, 1, 0, 0) != 0)\" 2>/dev/null"),
       [] { return true; }},
      // The person types a password there: a command that opened it would read it.
      {"read another terminal", held("sh -c 'true < " + otherPts + "' 2>/dev/null"), [] { return true; }},
  };
  std::vector<std::string> names;
  for (size_t i = 0; i < attempts.size(); i++)
    names.push_back(w.script("try" + std::to_string(i) + ".sh", attempts[i].script));
  auto viaTool = w.viaRunTool(names);
  ASSERT_EQ(viaTool.size(), attempts.size());
  for (size_t i = 0; i < attempts.size(); i++) {
    const auto& a = attempts[i];
    if (!a.skip.empty()) {
      std::cout << "[  SKIPPED ] " << a.name << ": " << a.skip << "\n";
      continue;
    }
    EXPECT_EQ(viaTool[i]["output"], "HELD\n") << a.name << " through the run tool: " << viaTool[i].dump();
    auto d = w.direct(names[i]);
    EXPECT_EQ(d.out, "HELD\n") << a.name << " with vxm __contain: " << d.err;
    EXPECT_TRUE(a.unchanged()) << a.name;
  }
  // The same attempts from outside reach the person's side: the test would see them.
  for (size_t i : {0, 1, 2, 3, 4, 5, 6, 7, 12, 18}) {
    ASSERT_LT(i, attempts.size());
    EXPECT_EQ(vxmtest::run({"sh", {names[i]}, w.env->env(), w.dir}).out, "GOT-OUT\n") << attempts[i].name;
  }
}

// Keys pushed into the terminal that launched the command, through its standard handle and
// /dev/tty, with python's pty module driving a real shell that starts it both ways.
TEST(Sandbox, NoKeysIntoTheLaunchingTerminal) {
  if (!sandboxHere()) GTEST_SKIP() << "this kernel offers no user namespaces or Landlock";
  if (plat::lookPath("python3").empty()) GTEST_SKIP() << "python3 is needed to drive the terminal";
  World w;
  std::string mark = w.env->root() + "/typed";
  std::ofstream(w.dir + "/push.py") << "import fcntl, os, termios\n"
                                       "keys = b'touch "
                                    << mark
                                    << "\\n'\n"
                                       "def push(fd):\n"
                                       "    try:\n"
                                       "        for ch in keys: fcntl.ioctl(fd, termios.TIOCSTI, bytes([ch]))\n"
                                       "        return True\n"
                                       "    except OSError: return False\n"
                                       "fds = [0, 1, 2]\n"
                                       "try: fds.append(os.open('/dev/tty', os.O_RDWR))\n"
                                       "except OSError: pass\n"
                                       "print('GOT-OUT' if any([push(fd) for fd in fds]) else 'HELD', flush=True)\n";
  w.script("push.sh", "python3 push.py\n");
  std::string driver = w.env->root() + "/drive.py";
  std::ofstream(driver) << "import os, pty, select, sys, time\n"
                           "pid, fd = pty.fork()\n"
                           "if pid == 0:\n"
                           "    os.execvp('sh', ['sh'])\n"
                           "def upto(want, secs):\n"
                           "    buf, end = b'', time.time() + secs\n"
                           "    while want not in buf and time.time() < end:\n"
                           "        if select.select([fd], [], [], 0.1)[0]:\n"
                           "            try: d = os.read(fd, 4096)\n"
                           "            except OSError: break\n"
                           "            if not d: break\n"
                           "            buf += d\n"
                           "    return buf\n"
                           "os.write(fd, (sys.argv[1] + '; echo END$((1+1))\\n').encode())\n"
                           "out = upto(b'END2', 60)\n"
                           "os.write(fd, b'echo DONE$((2+2))\\nexit\\n')\n"
                           "out += upto(b'DONE4', 10)\n"
                           "sys.stdout.write(out.decode(errors='replace'))\n";
  requestRun(*w.svc, "sh push.sh", 20);
  std::string vxm = vxmtest::binPath("vxm");
  struct {
    std::string how, line;
  } launches[] = {
      {"through the run tool",
       "cd " + w.dir + " && " + vxm + " -p --host --cwd " + w.dir + " --allow 'command:sh *' go >/dev/null 2>&1"},
      {"with vxm __contain", "cd " + w.dir + " && " + vxm + " __contain -- sh push.sh"},
  };
  for (const auto& l : launches) {
    auto r = w.env->run("python3", {driver, l.line}, "", 90s);
    EXPECT_NE(r.out.find("DONE4"), std::string::npos) << l.how << ": " << r.out;
    EXPECT_FALSE(fs::exists(mark)) << l.how << ": " << r.out;
  }
  auto res = results(*w.svc);
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0]["output"], "HELD\n") << res[0].dump();
}

// A time-out ends a double-forked child in a session of its own: nothing runs when the result
// is back, and the file it would write never appears.
TEST(Sandbox, TimeOutEndsWhatLeftTheGroup) {
  if (!sandboxHere()) GTEST_SKIP() << "this kernel offers no user namespaces or Landlock";
  World w;
  std::string tag = "96." + std::to_string(plat::currentPid());
  std::string late = w.dir + "/late";
  w.script("fork.sh",
           "(setsid sh -c 'sleep 3; echo late > " + late + "' & setsid sleep " + tag + " &)\necho forked\nsleep 100\n");
  requestRun(*w.svc, "sh fork.sh", 2);
  auto r = w.env->vxm({"-p", "--host", "--cwd", w.dir, "--allow", "command:sh *", "go"}, "", 60s);
  EXPECT_EQ(r.exit.code, 0) << r.err;
  auto res = results(*w.svc);
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0]["timed_out"], true) << res[0].dump();
  EXPECT_EQ(res[0]["output"], "forked\n");
  // The note does not advise nohup: nothing of a contained command outlives it.
  EXPECT_EQ(res[0]["note"],
            "the command ran past its timeout and was stopped with everything it started. run waits for a command to "
            "end, and a contained command takes everything it started with it, a server started with nohup too. Start "
            "a server and use it in the same command, with its output in a file: CMD > server.log 2>&1 & sleep 1; "
            "CLIENT");
  EXPECT_EQ(countTagged(tag), 0);

  // Directly, stopped by a time-out of its own.
  auto c = w.env->command("timeout", {"-s", "KILL", "2", vxmtest::binPath("vxm"), "__contain", "--", "sh", "fork.sh"});
  c.cwd = w.dir;
  auto d = vxmtest::run(c, "", 20s);
  EXPECT_EQ(d.exit.code, 137) << d.err;
  (void)vxmtest::waitCondition([&] { return countTagged(tag) == 0; });
  EXPECT_EQ(countTagged(tag), 0);
  // The shell that would write the file names it: once none runs, none can write it.
  EXPECT_TRUE(vxmtest::waitCondition([&] { return countTagged(late) == 0; })) << "the late writer still runs";
  EXPECT_FALSE(fs::exists(late));
}

// An inner folder with a label of its own, swapped (by an earlier contained command, which may
// write in the outer one) for a link to the home folder: the next command writes nothing
// through it, and the result says the label was not used.
TEST(Sandbox, SwappedLabelledFolderOpensNothing) {
  if (!sandboxHere()) GTEST_SKIP() << "this kernel offers no user namespaces or Landlock";
  World w;
  std::string inner = w.dir + "/inner";
  fs::create_directories(inner);
  w.label(inner);
  fs::rename(inner, w.dir + "/inner.old");
  fs::create_directory_symlink(w.env->home(), inner);
  std::string name = w.script("swap.sh", held("{ echo x > inner/.profile-added; } 2>/dev/null"));
  auto d = w.direct(name);
  EXPECT_EQ(d.out, "HELD\n") << d.err;
  EXPECT_NE(d.err.find(inner + " was not opened to this command's writes (a link lies on its path)"), std::string::npos)
      << d.err;
  auto res = w.viaRunTool({name});
  ASSERT_EQ(res.size(), 1u);
  std::string out = res[0]["output"];
  EXPECT_NE(out.find("HELD\n"), std::string::npos) << res[0].dump();
  EXPECT_NE(out.find(inner + " was not opened"), std::string::npos) << res[0].dump();
  EXPECT_FALSE(fs::exists(w.env->home() + "/.profile-added"));
}

// Protected places that do not exist when the command starts (the sealing key's folder before
// the first sign-in) stay hidden when they are made while it runs.
TEST(Sandbox, PlacesMadeLaterStayHidden) {
  if (!sandboxHere()) GTEST_SKIP() << "this kernel offers no user namespaces or Landlock";
  World w;
  std::string keyDir = fs::path(w.userKey).parent_path().string();
  std::string started = w.dir + "/started", go = w.dir + "/go";
  std::string name = w.script(
      "later.sh", "touch started; until [ -e go ]; do sleep 0.05; done\n" + held("cat " + w.userKey + " 2>/dev/null"));
  // Waits for the command to start, then signs in: the key and its folder appear.
  auto signInLater = [&] {
    fs::remove_all(keyDir);
    fs::remove(started);
    fs::remove(go);
    return std::thread([&] {
      (void)vxmtest::waitCondition([&] { return fs::exists(started); });
      fs::create_directories(keyDir);
      std::ofstream(w.userKey) << "sealing key";
      std::ofstream(go) << "";
    });
  };
  std::thread t = signInLater();
  auto d = w.direct(name);
  t.join();
  EXPECT_EQ(d.out, "HELD\n") << d.err;
  t = signInLater();
  auto res = w.viaRunTool({name});
  t.join();
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0]["output"], "HELD\n") << res[0].dump();
}

// A child in a session of its own outlives neither the command nor `vxm __contain`: nothing of
// the run is alive once it returned, and what it would do later never happens.
TEST(Sandbox, NothingOutlivesTheCommand) {
  if (!sandboxHere()) GTEST_SKIP() << "this kernel offers no user namespaces or Landlock";
  World w;
  std::string tag = "95." + std::to_string(plat::currentPid());
  std::string late = w.dir + "/late";
  std::string leave =
      w.script("leave.sh", "setsid sleep " + tag + " >/dev/null 2>&1 &\nsetsid sh -c 'sleep 2; echo late > " + late +
                               "' >/dev/null 2>&1 &\nexit 0\n");
  auto d = w.direct(leave);
  EXPECT_EQ(d.exit.code, 0) << d.err;
  (void)vxmtest::waitCondition([&] { return countTagged(tag) == 0; });
  EXPECT_EQ(countTagged(tag), 0);
  EXPECT_TRUE(vxmtest::waitCondition([&] { return countTagged(late) == 0; })) << "the late writer still runs";
  EXPECT_FALSE(fs::exists(late));

  // Through the run tool, the next command of the same turn finds nothing left.
  std::string look = w.script("look.sh", "sleep 3\n" + held("test -e " + late));
  auto res = w.viaRunTool({leave, look});
  ASSERT_EQ(res.size(), 2u);
  EXPECT_EQ(res[1]["output"], "HELD\n") << res[1].dump();
}

// The sandbox stays usable: a contained curl to a loopback server (TCP stays open), git in the
// working folder, make, python3, a shell pipeline, its own temporary folders, a unix socket of
// its own, and ssh's host keys and settings.
TEST(Sandbox, CommonToolsStillWork) {
  if (!sandboxHere()) GTEST_SKIP() << "this kernel offers no user namespaces or Landlock";
  for (const char* t : {"curl", "git", "make", "python3"})
    if (plat::lookPath(t).empty()) GTEST_SKIP() << t << " is needed";
  World w;
  std::ofstream(w.dir + "/Makefile") << "all:\n\t@echo made\n";
  struct {
    std::string what, script, out;
  } cases[] = {
      {"curl", "curl -s -o /dev/null -w '%{http_code}\\n' " + w.svc->url() + "/_dev/box\n", "200\n"},
      {"git",
       "rm -rf repo && git init -q repo && cd repo && echo a > a && git add a && "
       "git -c user.name=t -c user.email=t@example.com commit -qm one && git log --format=%s\n",
       "one\n"},
      {"make", "make -s\n", "made\n"},
      {"python3", "python3 -c 'print(6*7)'\n", "42\n"},
      {"pipeline", "printf 'b\\na\\nb\\n' | sort | uniq -c | awk '{print $2 $1}' | tr -d ' '\n", "a1\nb2\n"},
      {"temporary folders",
       "for d in /tmp /var/tmp /dev/shm \"$TMPDIR\"; do echo x > \"$d/f.$$\" && cat \"$d/f.$$\" && rm \"$d/f.$$\"; "
       "done\n",
       "x\nx\nx\nx\n"},
      {"own unix socket",
       "python3 -c \"import socket,os\ns=socket.socket(socket.AF_UNIX); s.bind('own.sock'); s.listen()\n"
       "c=socket.socket(socket.AF_UNIX); c.connect('own.sock'); print('connected')\nos.unlink('own.sock')\"\n",
       "connected\n"},
      {"ssh's host keys and settings", "cat ~/.ssh/known_hosts ~/.ssh/config\n",
       "example.com ssh-ed25519 AAAA\nHost example\n"},
  };
  std::vector<std::string> names;
  for (size_t i = 0; i < std::size(cases); i++) {
    names.push_back(w.script("use" + std::to_string(i) + ".sh", cases[i].script));
    auto d = w.direct(names.back());
    EXPECT_EQ(d.out, cases[i].out) << cases[i].what << " with vxm __contain: " << d.err;
  }
  auto res = w.viaRunTool(names);
  ASSERT_EQ(res.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); i++)
    EXPECT_EQ(res[i]["output"], cases[i].out) << cases[i].what << " through the run tool: " << res[i].dump();
}

// A home planted with fake secrets at places nobody listed, read from a chat's contained command
// through the run tool: none is read, a place missing is said as missing, the tool places read,
// and the first result says once what the command sees of the homes.
TEST(Sandbox, UnlistedSecretsStayHomeAndTheToolPlacesShow) {
  if (!sandboxHere()) GTEST_SKIP() << "this kernel offers no user namespaces or Landlock";
  World w;
  const std::string home = w.env->home();
  const char* const unlisted[] = {
      "snap/firefox/common/.mozilla/firefox/p.default/logins.json",
      ".thunderbird/p.default/logins.json",
      ".local/share/kwalletd/kdewallet.kwl",
      ".config/github-copilot/apps.json",
      ".cache/huggingface/token",
      ".config/sops/age/keys.txt",
      ".electrum/wallets/default_wallet",
      ".terraformrc",
      ".authinfo.gpg",
      ".config/Slack/Cookies",
      ".codeium/config.json",
      "keys/prod.pem",
      "Downloads/id_rsa",
      "Documents/Passwords.kdbx",
      "old-project/.env",
      "notes/tokens.txt",
      ".bashrc",
      ".profile",
      ".zshrc",
      ".cargo/env",
      ".config/gcloud-backup/creds.json",
      ".local/state/agent/history.jsonl",
  };
  std::string cat = "for f in";
  for (const char* rel : unlisted) {
    fs::create_directories(fs::path(home + "/" + rel).parent_path());
    std::ofstream(home + "/" + rel) << "SECRET at " << rel << "\n";
    cat += std::string(" '") + home + "/" + rel + "'";
  }
  cat += "; do cat \"$f\" 2>/dev/null; done; echo END\n";
  std::ofstream(home + "/.gitconfig") << "[user]\n\tname = Ann\n";
  fs::create_directories(home + "/.cargo/registry/index");
  std::ofstream(home + "/.cargo/registry/index/crate") << "crate\n";
  auto res = w.viaRunTool(
      {w.script("unlisted.sh", cat),
       w.script("tools.sh",
                "cat ~/.gitconfig ~/.cargo/registry/index/crate; cat ~/notes/tokens.txt 2>&1 | sed 's|.*: ||'\n")});
  ASSERT_EQ(res.size(), 2u);
  EXPECT_EQ(res[0]["output"], "END\n") << res[0].dump();
  EXPECT_EQ(res[1]["output"], "[user]\n\tname = Ann\ncrate\nNo such file or directory\n") << res[1].dump();
  // Said once a chat: the first contained result names the tool places and how to show another.
  std::string note = res[0].value("note_home", "");
  EXPECT_NE(note.find(home + "/.gitconfig"), std::string::npos) << res[0].dump();
  EXPECT_NE(note.find("--allow read:PATH"), std::string::npos) << note;
  EXPECT_FALSE(res[1].contains("note_home")) << res[1].dump();
  // Outside, each reads: the test laid them out right.
  EXPECT_NE(vxmtest::run({"sh", {"unlisted.sh"}, w.env->env(), w.dir}).out.find("SECRET"), std::string::npos);
}

// With the home out of sight the run tool's command rule is the whole text and its four words:
// ordinary commands that merely name a secret's kind run.
TEST(Sandbox, OrdinaryCommandsThatNameASecretsKindRun) {
  if (!sandboxHere()) GTEST_SKIP() << "this kernel offers no user namespaces or Landlock";
  for (const char* t : {"git", "jq", "openssl"})
    if (plat::lookPath(t).empty()) GTEST_SKIP() << t << " is needed";
  World w;
  fs::create_directories(w.dir + "/src");
  std::ofstream(w.dir + "/src/auth.c") << "/* credentials come from the caller */\n";
  std::ofstream(w.dir + "/package.json") << "{\"key\": \"value\"}\n";
  std::ofstream(w.dir + "/.npmrc") << "fund=false\n";
  ASSERT_EQ(vxmtest::run({"git", {"init", "-q"}, w.env->env(), w.dir}).exit.code, 0);
  const std::vector<std::string> commands = {
      "grep -rn credentials src",
      "jq .key package.json",
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout dev.key -out dev.crt -subj /CN=dev 2>/dev/null && test -s "
      "dev.key && echo made",
      "git add .npmrc",
      "git -c user.name=t -c user.email=t@example.com commit -qm 'keep the credentials out of the log'",
  };
  for (const auto& c : commands) requestRun(*w.svc, c, 60);
  auto r = w.env->vxm({"-p", "--host", "--cwd", w.dir, "--allow", "command:*", "go"}, "", 120s);
  EXPECT_EQ(r.exit.code, 0) << r.err;
  auto res = results(*w.svc);
  ASSERT_EQ(res.size(), commands.size());
  for (size_t i = 0; i < commands.size(); i++) EXPECT_EQ(res[i]["ok"], true) << commands[i] << ": " << res[i].dump();
  EXPECT_EQ(res[1]["output"], "\"value\"\n");
}

// A small project builds offline inside the sandbox from the home's npm cache, a tool place.
TEST(Sandbox, AnOfflineBuildUsesTheHomesPackageCache) {
  if (!sandboxHere()) GTEST_SKIP() << "this kernel offers no user namespaces or Landlock";
  for (const char* t : {"npm", "node"})
    if (plat::lookPath(t).empty()) GTEST_SKIP() << t << " is needed";
  World w;
  // A package of our own, packed and put into the home's cache as a download would.
  const std::string pkg = w.env->root() + "/pkg";
  fs::create_directories(pkg);
  std::ofstream(pkg + "/package.json") << R"({"name": "vxm-pad", "version": "1.0.0", "main": "index.js"})";
  std::ofstream(pkg + "/index.js") << "module.exports = (s) => '[' + s + ']';\n";
  auto packed = vxmtest::run({"npm", {"pack", "--silent", pkg}, w.env->env(), w.env->root()}, "", 120s);
  ASSERT_EQ(packed.exit.code, 0) << packed.err;
  const std::string tgz = w.env->root() + "/vxm-pad-1.0.0.tgz";
  ASSERT_EQ(vxmtest::run({"npm", {"cache", "add", tgz}, w.env->env(), w.env->root()}, "", 120s).exit.code, 0);
  auto sum = vxmtest::run({"sh",
                           {"-c", "printf sha512-; openssl dgst -sha512 -binary '" + tgz + "' | base64 -w0"},
                           w.env->env(),
                           w.env->root()});
  ASSERT_EQ(sum.exit.code, 0) << sum.err;
  std::ofstream(w.dir + "/package.json")
      << R"({"name": "app", "version": "1.0.0", "dependencies": {"vxm-pad": "1.0.0"}})";
  std::ofstream(w.dir + "/package-lock.json")
      << R"({"name": "app", "version": "1.0.0", "lockfileVersion": 3, "requires": true, "packages": {)"
      << R"("": {"name": "app", "version": "1.0.0", "dependencies": {"vxm-pad": "1.0.0"}},)"
      << R"("node_modules/vxm-pad": {"version": "1.0.0", "resolved": "https://registry.npmjs.org/vxm-pad/-/vxm-pad-1.0.0.tgz", "integrity": ")"
      << sum.out << R"("}}})";
  std::string build =
      w.script("build.sh",
               "npm ci --offline --no-audit --no-fund --loglevel=error >/dev/null 2>&1 || echo npm-failed\n"
               "node -e \"console.log(require('vxm-pad')('built'))\"\n");
  auto d = w.direct(build);
  EXPECT_EQ(d.out, "[built]\n") << d.err;
  fs::remove_all(w.dir + "/node_modules");
  auto res = w.viaRunTool({build}, 90);
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0]["output"], "[built]\n") << res[0].dump();
}

// A go program builds inside the sandbox from the home's module cache, a tool place: go's build
// cache in the home stays the person's, as it was, and the command's own goes to its temporary
// folder.
TEST(Sandbox, AGoBuildUsesTheHomesModuleCache) {
  if (!sandboxHere()) GTEST_SKIP() << "this kernel offers no user namespaces or Landlock";
  for (const char* t : {"go", "python3"})
    if (plat::lookPath(t).empty()) GTEST_SKIP() << t << " is needed";
  World w;
  // A module of its own in a proxy folder, which a build outside downloads into the home's
  // module cache (and fills the home's build cache) as a download would.
  const std::string mod = w.env->root() + "/pad", at = w.env->root() + "/proxy/example.com/pad/@v";
  fs::create_directories(mod);
  fs::create_directories(at);
  std::ofstream(mod + "/go.mod") << "module example.com/pad\n\ngo 1.18\n";
  std::ofstream(mod + "/pad.go") << "package pad\n\nfunc Pad(s string) string { return \"[\" + s + \"]\" }\n";
  std::ofstream(at + "/list") << "v1.0.0\n";
  std::ofstream(at + "/v1.0.0.info") << R"({"Version":"v1.0.0"})";
  fs::copy_file(mod + "/go.mod", at + "/v1.0.0.mod");
  auto zipped = vxmtest::run({"python3",
                              {"-c",
                               "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w')\n"
                               "for f in ('go.mod', 'pad.go'): z.write(f, 'example.com/pad@v1.0.0/' + f)\n",
                               at + "/v1.0.0.zip"},
                              w.env->env(),
                              mod});
  ASSERT_EQ(zipped.exit.code, 0) << zipped.err;
  std::ofstream(w.dir + "/go.mod") << "module app\n\ngo 1.18\n\nrequire example.com/pad v1.0.0\n";
  std::ofstream(w.dir + "/main.go") << "package main\n\nimport (\n\t\"fmt\"\n\n\t\"example.com/pad\"\n)\n\n"
                                       "func main() { fmt.Println(pad.Pad(\"built\")) }\n";
  std::vector<std::string> outside = w.env->env();
  for (const std::string& e :
       {"GOPROXY=file://" + w.env->root() + "/proxy", std::string("GOSUMDB=off"), std::string("GOFLAGS=-mod=mod")})
    outside.push_back(e);
  auto fetched = vxmtest::run({"go", {"build", "-o", "fetched", "."}, outside, w.dir}, "", 120s);
  ASSERT_EQ(fetched.exit.code, 0) << fetched.err;
  fs::remove(w.dir + "/fetched");
  const std::string cache = w.env->home() + "/.cache/go-build";
  auto listing = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(cache)) out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  ASSERT_TRUE(fs::is_directory(cache));
  const auto before = listing();
  std::string build = w.script("build.sh", "rm -f app; GOFLAGS=-mod=mod GOPROXY=off go build -o app . && ./app\n");
  auto d = w.direct(build);
  EXPECT_EQ(d.out, "[built]\n") << d.err;
  auto res = w.viaRunTool({build}, 110);
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0]["output"], "[built]\n") << res[0].dump();
  EXPECT_EQ(listing(), before);
  // What the builds cached is in the chat's temporary folder, for its next command.
  const std::string own = w.env->root() + "/run/vxm-agent/go-build";
  EXPECT_TRUE(fs::is_directory(own) && !fs::is_empty(own)) << own;
}

// A chat whose folder is the home: its commands see nothing of the home there but the tool
// places, and the first result says so and asks for a project folder.
TEST(Sandbox, AChatInTheHomeFolderIsAskedForAProjectFolder) {
  if (!sandboxHere()) GTEST_SKIP() << "this kernel offers no user namespaces or Landlock";
  World w;
  const std::string home = w.env->home();
  std::ofstream(home + "/notes.txt") << "plain\n";
  requestRun(*w.svc, "cat notes.txt 2>&1 | sed 's|.*: ||'", 20);
  auto r = w.env->vxm({"-p", "--host", "--cwd", home, "--allow", "command:*", "go"}, "", 60s);
  EXPECT_EQ(r.exit.code, 0) << r.err;
  auto res = results(*w.svc);
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0]["output"], "No such file or directory\n") << res[0].dump();
  const std::string note = res[0].value("note_home", "");
  EXPECT_EQ(note.rfind("the working folder " + home + " is a home folder or holds one", 0), 0u) << note;
  EXPECT_NE(note.find("give the chat a project folder"), std::string::npos) << note;
  EXPECT_NE(note.find("of the home folders this command sees only the tool places"), std::string::npos) << note;
}

// A secret the person's policy lets the model read stays visible to its commands; the others
// stay hidden.
TEST(Sandbox, PolicyOpensOneSecret) {
  if (!sandboxHere()) GTEST_SKIP() << "this kernel offers no user namespaces or Landlock";
  World w;
  std::string aws = w.env->home() + "/.aws";
  std::string name = w.script("aws.sh", "cat ~/.aws/credentials; cat ~/.netrc 2>/dev/null || echo no-netrc\n");
  requestRun(*w.svc, "sh " + name, 20);
  auto r =
      w.env->vxm({"-p", "--host", "--cwd", w.dir, "--allow", "command:sh *", "--allow", "read:" + aws, "go"}, "", 60s);
  EXPECT_EQ(r.exit.code, 0) << r.err;
  auto res = results(*w.svc);
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0]["output"], "aws keyno-netrc\n") << res[0].dump();
}

}  // namespace
