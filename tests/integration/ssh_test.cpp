// Plain ssh and sftp on device A reach device B's connector through the relay, with rc-probe
// as their ProxyCommand and the host keys of the group's log.
#include "plat/fs.h"
#include "plat/net.h"
#include "plat/signals.h"
#include "rc_world.h"

namespace {

using namespace rcworld;

class SshTest : public RemoteTest {
 protected:
  // A with B in its group and B's connector up; A's known-hosts file written.
  void world() {
    a = device("a");
    b = device("b");
    groupOf(a, {&b});
    daemon = startDaemon(b);
    ASSERT_TRUE(daemon);
    auto kh = probe(a, {"known-hosts"});
    ASSERT_EQ(kh.exit.code, 0) << kh.err;
    knownHosts = std::string(base::trimSpace(kh.out));
    env->set("VXM_MACHINE_ID", a.machine);
  }

  std::vector<std::string> sshOpts(const std::string& device, const std::string& request = "") {
    return {"-F",
            "/dev/null",
            "-o",
            "UserKnownHostsFile=" + knownHosts,
            "-o",
            "GlobalKnownHostsFile=/dev/null",
            "-o",
            "StrictHostKeyChecking=yes",
            "-o",
            "BatchMode=yes",
            "-o",
            "LogLevel=ERROR",
            "-o",
            "ProxyCommand=" + binPath("rc-probe") + " --config-dir " + a.dir + " call " + device + " ssh" +
                (request.empty() ? "" : " '" + request + "'")};
  }

  // ssh OPTIONS... HOST [COMMAND] with that input.
  RunResult ssh(const std::string& host, const std::string& device, const std::vector<std::string>& opts,
                const std::string& command, const std::string& input = "", const std::string& request = "") {
    std::vector<std::string> args = sshOpts(device, request);
    args.insert(args.end(), opts.begin(), opts.end());
    args.push_back(host);
    if (!command.empty()) args.push_back(command);
    return env->run("ssh", args, input, 90s);
  }

  Dev a, b;
  std::unique_ptr<vxmtest::Child> daemon;
  std::string knownHosts;
};

std::string blobOf(const std::string& pub) {
  auto str = [](std::string_view s) {
    std::string out;
    uint32_t n = static_cast<uint32_t>(s.size());
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
    return out + std::string(s);
  };
  return str("ssh-ed25519") + str(pub);
}

TEST_F(SshTest, KnownHostsCarryTheLogsKeys) {
  world();
  std::string bPub = *base::decodeBase64(ok(b, {"keys"})["ssh"].get<std::string>());
  std::string bID = ok(b, {"keys"})["id"];
  std::string text = base::readFile(knownHosts).value_or("");
  std::string line = "vxm-beta,vxm-" + base::encodeHex(base::sha256(bID)).substr(0, 12) + " ssh-ed25519 " +
                     base::encodeBase64(blobOf(bPub)) + "\n";
  EXPECT_NE(text.find(line), std::string::npos) << text;
  EXPECT_NE(text.find("vxm-alpha,"), std::string::npos) << text;
  EXPECT_EQ(modeOf(knownHosts), 0600u);

  // A second "beta" takes the name's alias from both; a name without a slug has none; a
  // revoked member has no line at all.
  Dev twin = device("twin"), odd = device("odd"), gone = device("gone");
  for (auto [d, name] : {std::pair{&twin, "beta"}, std::pair{&odd, "!!!"}, std::pair{&gone, "gone"}}) {
    ok(*d, {"keys", "--new"});
    ok(a, {"add", ok(*d, {"join", name, "cli"}).dump()});
  }
  std::string goneID = ok(gone, {"keys"})["id"];
  ok(a, {"revoke", goneID});
  auto kh = probe(a, {"known-hosts"});
  ASSERT_EQ(kh.exit.code, 0) << kh.err;
  text = base::readFile(knownHosts).value_or("");
  EXPECT_EQ(text.find("vxm-beta,"), std::string::npos) << text;
  EXPECT_EQ(text.find("vxm-,"), std::string::npos) << text;
  EXPECT_EQ(text.find("vxm-" + base::encodeHex(base::sha256(goneID)).substr(0, 12)), std::string::npos) << text;
  EXPECT_NE(text.find("vxm-" + base::encodeHex(base::sha256(bID)).substr(0, 12) + " ssh-ed25519 "), std::string::npos)
      << text;
  size_t lines = std::count(text.begin(), text.end(), '\n');
  EXPECT_EQ(lines, 4u) << text;
}

TEST_F(SshTest, CommandsShellsAndFiles) {
  world();
  auto r = ssh("vxm-beta", "beta", {}, "echo hi-$((6*7)); echo oops >&2; exit 2");
  EXPECT_EQ(r.exit.code, 2) << r.err;
  EXPECT_EQ(r.out, "hi-42\n");
  EXPECT_NE(r.err.find("oops"), std::string::npos) << r.err;

  // Input reaches the program and its end ends the program's input.
  r = ssh("vxm-beta", "beta", {}, "wc -c", std::string(300000, 'x'));
  EXPECT_EQ(r.exit.code, 0) << r.err;
  EXPECT_EQ(base::trimSpace(r.out), "300000");

  // B's key answering under A's alias is refused by the client itself.
  r = ssh("vxm-alpha", "beta", {}, "echo no");
  EXPECT_EQ(r.exit.code, 255);
  EXPECT_EQ(r.out.find("no"), std::string::npos);

  // A terminal: the shell runs on a pseudo terminal. The shell is the account's login shell,
  // as sshd takes it: one that lets no one in (nobody's nologin) leaves nothing to see here.
  const std::string shell = plat::loginShell();
  if (shell.ends_with("/nologin") || shell.ends_with("/false"))
    GTEST_SKIP() << "this account's login shell " << shell << " lets no one in";
  r = ssh("vxm-beta", "beta", {"-tt"}, "", "tty; exit 3\n");
  EXPECT_EQ(r.exit.code, 3) << r.err;
  EXPECT_NE(r.out.find("/dev/pts/"), std::string::npos) << r.out;

  // A terminal of no size (the client's input is no terminal) gets the usual one; an unknown
  // subsystem is refused and the connection goes on serving.
  r = ssh("vxm-beta", "beta", {"-tt"}, "stty size");
  EXPECT_EQ(base::trimSpace(r.out), "24 80") << r.err;
  r = ssh("vxm-beta", "beta", {"-s"}, "no-such-subsystem");
  EXPECT_NE(r.exit.code, 0);
  EXPECT_NE(r.err.find("subsystem request failed"), std::string::npos) << r.err;

  // A command dying of a signal reports 128+N.
  r = ssh("vxm-beta", "beta", {}, "kill -TERM $$");
  EXPECT_EQ(r.exit.code, 128 + 15) << r.err;

  // Files both ways through sftp.
  std::string data;
  for (int i = 0; data.size() < (2 << 20); i++) data += std::to_string(i * 7919) + ",";
  data.resize(2 << 20);
  std::string local = env->root() + "/up.bin", remote = env->root() + "/on-b.bin", back = env->root() + "/back.bin";
  std::ofstream(local, std::ios::binary) << data;
  std::string batch = env->root() + "/batch";
  std::ofstream(batch) << "put " << local << " " << remote << "\nget " << remote << " " << back << "\n";
  std::vector<std::string> args = sshOpts("beta");
  args.insert(args.end(), {"-b", batch, "vxm-beta"});
  r = env->run("sftp", args, {}, 120s);
  EXPECT_EQ(r.exit.code, 0) << r.err;
  EXPECT_EQ(base::readFile(back).value_or(""), data);

  auto audit = base::readFile(folder(b) + "/audit.log").value_or("");
  EXPECT_NE(audit.find("\"detail\":\"sftp\""), std::string::npos);
  EXPECT_NE(audit.find("\"ev\":\"exec\""), std::string::npos);
}

TEST_F(SshTest, ALostConnectionEndsItsPrograms) {
  world();
  for (bool tty : {false, true}) {
    std::vector<std::string> args = sshOpts("beta");
    if (tty) args.push_back("-tt");
    args.insert(args.end(), {"vxm-beta", "sleep 300 & echo pid=$!; wait"});
    auto client = env->start("ssh", args);
    ASSERT_TRUE(client);
    ASSERT_TRUE((*client)->waitOut("\n", 60s)) << (*client)->err();
    std::string out = (*client)->out();
    auto at = out.find("pid=");
    ASSERT_NE(at, std::string::npos) << out;
    std::string pid(base::trimSpace(out.substr(at + 4)));
    ASSERT_TRUE(fs::exists("/proc/" + pid)) << pid;
    (*client)->signal(plat::sigKill);
    (*client)->wait(30s);
    EXPECT_TRUE(waitUntil([&] {
      // Gone, or a zombie its parent has not reaped yet.
      std::string stat = base::readFile("/proc/" + pid + "/stat").value_or("");
      return stat.empty() || stat.find(") Z") != std::string::npos;
    })) << (tty ? "with a terminal" : "without one");
  }
}

// Forwarding, and its refusals, only ever in a network namespace of its own with only the
// loopback up: a wrong answer cannot send a packet anywhere.
TEST_F(SshTest, ForwardsOnlyToItsLoopback) {
  if (const char* own = std::getenv("VXM_TEST_OWN_NETNS"); !own || std::string_view(own) != "1") {
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string(info->test_suite_name()) + "." + info->name();
    // A person who is not root gets the network namespace inside a user namespace of their own.
    const std::string flags = plat::ownUid() == 0 ? "-n" : "-rn";
    if (RunResult probe = env->run("unshare", {flags, "true"}, {}, 60s); probe.exit.code != 0)
      GTEST_SKIP() << "no network namespace of our own here: " << probe.err;
    auto r = env->run("unshare",
                      {flags, "sh", "-c", "ip link set lo up && VXM_TEST_OWN_NETNS=1 exec \"$0\" --gtest_filter=\"$1\"",
                       self, filter},
                      {}, 280s);
    ASSERT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out << r.err;
    return;
  }
  // A variable that leads to the person's other programs: a member's command sees it, a
  // model's contained one does not.
  env->set("SSH_AUTH_SOCK", env->root() + "/no-agent.sock");
  world();
  auto server = env->start("python3", {"-c",
                                       "import socket,sys\n"
                                       "s=socket.socket(); s.bind(('127.0.0.1',0)); s.listen(4)\n"
                                       "print(s.getsockname()[1], flush=True)\n"
                                       "while True:\n"
                                       "  c,_=s.accept(); d=c.recv(100); c.sendall(b'echo:'+d); c.close()\n"});
  ASSERT_TRUE(server);
  ASSERT_TRUE((*server)->waitOut("\n", 30s));
  std::string port(base::trimSpace((*server)->out()));

  auto r = ssh("vxm-beta", "beta", {"-W", "localhost:" + port}, "", "ping");
  EXPECT_EQ(r.out, "echo:ping") << r.err;
  r = ssh("vxm-beta", "beta", {"-W", "[::1]:" + port}, "", "six");
  EXPECT_EQ(r.out, "echo:six") << r.err;

  r = ssh("vxm-beta", "beta", {"-W", "10.255.255.1:80"}, "", "x");
  EXPECT_NE(r.exit.code, 0);
  EXPECT_NE(r.err.find("forwarding failed"), std::string::npos) << r.err;
  // ssh says what failed; its proxy, hung up on as ssh leaves, adds nothing of its own.
  EXPECT_EQ(r.err.find("vxm:"), std::string::npos) << r.err;
  auto log = base::readFile(folder(b) + "/daemon.log").value_or("");
  EXPECT_NE(log.find("only this device's loopback can be forwarded"), std::string::npos) << log;

  // A port where nothing listens.
  auto closed = env->run("python3", {"-c",
                                     "import socket;s=socket.socket();s.bind(('127.0.0.1',0));"
                                     "print(s.getsockname()[1])"});
  r = ssh("vxm-beta", "beta", {"-W", "127.0.0.1:" + std::string(base::trimSpace(closed.out))}, "", "x");
  EXPECT_NE(r.exit.code, 0);
  EXPECT_TRUE(waitUntil([&] {
    return base::readFile(folder(b) + "/daemon.log").value_or("").find("nothing there") != std::string::npos;
  }));
  auto audit = base::readFile(folder(b) + "/audit.log").value_or("");
  EXPECT_NE(audit.find("\"detail\":\"127.0.0.1:" + port + "\""), std::string::npos) << audit;

  // A model's connection: refused while B does not let agents run jobs; then contained, and
  // never forwarding, since the connector's own connections reach every loopback service.
  const std::string agent = R"({"origin":"agent"})";
  r = ssh("vxm-beta", "beta", {}, "echo in", "", agent);
  EXPECT_EQ(r.exit.code, 255);
  EXPECT_NE(r.err.find("agents may not run jobs on this device"), std::string::npos) << r.err;
  auto on = env->run(binPath("vxm"), {"--config-dir", b.dir, "remote", "agents", "on"}, {}, 30s);
  ASSERT_EQ(on.exit.code, 0) << on.err;
  env->set("VXM_MACHINE_ID", a.machine);
  r = ssh("vxm-beta", "beta", {}, "echo ctx=$VXM_AGENT_CONTEXT sock=${SSH_AUTH_SOCK:-none}");
  EXPECT_EQ(r.out, "ctx= sock=" + env->root() + "/no-agent.sock\n") << r.err;
  r = ssh("vxm-beta", "beta", {}, "echo ctx=$VXM_AGENT_CONTEXT sock=${SSH_AUTH_SOCK:-none}", "", agent);
  EXPECT_EQ(r.exit.code, 0) << r.err;
  EXPECT_EQ(r.out, "ctx=1 sock=none\n") << r.err;
  r = ssh("vxm-beta", "beta", {"-tt"}, "echo ctx=$VXM_AGENT_CONTEXT sock=${SSH_AUTH_SOCK:-none}", "", agent);
  EXPECT_NE(r.out.find("ctx=1 sock=none"), std::string::npos) << r.out << r.err;
  r = ssh("vxm-beta", "beta", {"-W", "127.0.0.1:" + port}, "", "x", agent);
  EXPECT_NE(r.exit.code, 0);
  EXPECT_EQ(r.out.find("echo:"), std::string::npos);
  EXPECT_TRUE(waitUntil([&] {
    return base::readFile(folder(b) + "/daemon.log")
               .value_or("")
               .find("a shared or agent connection cannot forward ports") != std::string::npos;
  }));
}

}  // namespace
