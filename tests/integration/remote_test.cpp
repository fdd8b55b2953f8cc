// Remote control's lower half end to end: each device is its own process with its own config
// folder, login and machine id, driven by rc-probe against the devservice; a peer written in
// Python from the wire formats signs and seals what our code would never make.
#include "harness/outside.h"
#include "rc_world.h"

namespace {

using namespace rcworld;

TEST_F(RemoteTest, KeysLiveSealedInTheProtectedFolder) {
  Dev a = device("a", false), c = device("c", false), d = device("d", false);
  EXPECT_EQ(fails(a, {"keys"}), "no device keys");
  auto k = ok(a, {"keys", "--new"});
  std::string id = k["id"];
  EXPECT_EQ(id.size(), 43u);
  std::string b = base::encodeBase64(base::sha256(id)), fp;
  for (char ch : b)
    if (ch != '+' && ch != '/' && ch != '=') fp += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(k["fingerprint"], fp.substr(0, 4) + "-" + fp.substr(4, 4));
  EXPECT_EQ(k["vault"], "sealed credential store of this user, sealed file in the protected folder");
  EXPECT_EQ(modeOf(folder(a)), 0700u);
  EXPECT_EQ(modeOf(folder(a) + "/sealed.bin"), 0600u);
  std::string credman;
  for (const auto& kv : env->env())
    if (base::hasPrefix(kv, "XDG_DATA_HOME=")) credman = kv.substr(14) + "/vexmoor/credman";
  int items = 0;
  for (const auto& e : fs::directory_iterator(credman)) {
    items++;
    EXPECT_EQ(modeOf(e.path().string()), 0600u);
  }
  EXPECT_EQ(items, 1);
  EXPECT_EQ(modeOf(credman), 0700u);
  // The same keys load again; the seeds appear nowhere in what is printed.
  EXPECT_EQ(ok(a, {"keys"})["id"], id);

  // A's sealed file in C's folder does not open there.
  ok(c, {"keys", "--new"});
  fs::copy_file(folder(a) + "/sealed.bin", folder(c) + "/sealed.bin", fs::copy_options::overwrite_existing);
  EXPECT_EQ(fails(c, {"keys"}), "no device keys");

  // VEXMOOR_CREDENTIALS=file: the keys move to a "wrap-" file on first use.
  std::string did = ok(d, {"keys", "--new"})["id"];
  env->set("VEXMOOR_CREDENTIALS", "file");
  auto moved = ok(d, {"keys"});
  env->unset("VEXMOOR_CREDENTIALS");
  EXPECT_EQ(moved["id"], did);
  EXPECT_TRUE(base::hasPrefix(moved["vault"].get<std::string>(), "file, mode 0600 (no OS keychain here): "));
  int wraps = 0;
  for (const auto& e : fs::directory_iterator(d.dir + "/remote"))
    if (base::hasPrefix(e.path().filename().string(), "wrap-")) {
      wraps++;
      EXPECT_EQ(modeOf(e.path().string()), 0600u);
    }
  EXPECT_EQ(wraps, 1);
}

TEST_F(RemoteTest, OutOfReachInsideTheSandbox) {
  Dev a = device("a", false);
  ok(a, {"keys", "--new"});
  env->set("VXM_MACHINE_ID", a.machine);
  // The sandbox's role is the program's first word, so its settings come from the environment.
  env->set("VEXMOOR_CONFIG_DIR", a.dir);
  // A build in a shared temporary folder is out of the command's sight (it gets an empty one of
  // its own, and of the build only vxm itself comes back): the probe runs from a copy outside.
  std::string probe = binPath("rc-probe");
  std::string copied;
  struct gone {
    std::string& dir;
    ~gone() {
      if (!dir.empty()) fs::remove_all(dir);
    }
  } cleanup{copied};
  if (vxmtest::inSharedTemp(probe)) {
    copied = plat::makeTempDir(vxmtest::outsideSharedTemp() + "/rc-probe-").value_or("");
    if (copied.empty() || vxmtest::inSharedTemp(copied))
      GTEST_SKIP() << "the build lies in a shared temporary folder and no folder outside one takes a copy of the probe";
    fs::copy_file(probe, copied + "/rc-probe");
    probe = copied + "/rc-probe";
  }
  RunResult r = env->run(binPath("vxm"), {"__contain", "--", probe, "--config-dir", a.dir, "keys"});
  env->unset("VEXMOOR_CONFIG_DIR");
  EXPECT_EQ(r.exit.code, 1) << r.out;
  EXPECT_NE(r.err.find("rc-probe: remote control is out of reach here: this command runs inside the boundary that "
                       "keeps a model's commands away from the device keys"),
            std::string::npos)
      << r.err;
}

TEST_F(RemoteTest, TwoDevicesShareOneHead) {
  Dev a = device("a"), b = device("b");
  ok(a, {"keys", "--new"});
  ok(a, {"genesis", "alpha", "cli"});
  // Alone in the group: sealing to all sends nothing.
  EXPECT_EQ(ok(a, {"seal", "all", "t", "x"}), 0);
  ok(b, {"keys", "--new"});
  ok(a, {"add", ok(b, {"join", "beta", "cli"}).dump()});
  ok(b, {"enter"});
  auto ga = ok(a, {"group"}), gb = ok(b, {"group"});
  EXPECT_EQ(ga["len"], 2);
  EXPECT_EQ(ga["head"], gb["head"]);
  EXPECT_EQ(gb["bad"], "");
  auto state = base::jsonParse(*base::readFile(folder(b) + "/state.json"));
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["on"], true);
  EXPECT_EQ((*state)["name"], "beta");
  EXPECT_EQ(modeOf(folder(b) + "/state.json"), 0600u);
  EXPECT_EQ(ok(a, {"seal", "all", "t", "x"}), 1);
}

TEST_F(RemoteTest, VerifyNamesTheBadEntry) {
  Dev a = device("a", false);
  struct {
    const char* scenario;
    const char* want;
  } cases[] = {
      {"misplaced-genesis", "log entry 0: a misplaced genesis"},
      {"no-genesis", "the log does not start with a genesis"},
      {"bad-signature", "log entry 1 has a bad signature"},
      {"bad-prev", "log entry 1 does not follow the one before it"},
      {"unknown-op", "log entry 1: unknown op \"merge\""},
      {"bad-pop", "log entry 1: the device's own proof of its keys is bad"},
      {"readd", "log entry 3 adds a device already seen"},
      {"reuse-noise", "log entry 3 reuses a device's connection key"},
      {"revoked-signer", "log entry 3 is signed by a device that is not a member"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    RunResult p = peer({"log", c.scenario});
    ASSERT_EQ(p.exit.code, 0) << p.err;
    std::string file = env->root() + "/" + c.scenario + ".json";
    std::ofstream(file) << p.out;
    EXPECT_EQ(fails(a, {"verify", file}), c.want);
  }
  RunResult good = peer({"log", "good"});
  std::string file = env->root() + "/good.json";
  std::ofstream(file) << good.out;
  RunResult r = probe(a, {"verify", file});
  EXPECT_EQ(r.exit.code, 0) << r.err;
  EXPECT_TRUE(base::hasPrefix(r.out, "ok 3 ")) << r.out;
  EXPECT_EQ(base::trimSpace(r.out).size(), 5u + 64u);
}

TEST_F(RemoteTest, RestoredLogIsRefusedUntilPulled) {
  Dev a = device("a"), b = device("b");
  groupOf(a, {&b});
  // A's previous copy put back, as a restore would leave it.
  fs::copy_file(folder(a) + "/log.json.1", folder(a) + "/log.json", fs::copy_options::overwrite_existing);
  auto g = ok(a, {"group"});
  EXPECT_EQ(g["len"], 0);
  EXPECT_EQ(g["bad"],
            "the pinned group log is older than this device has already seen (a torn file or a restore); nothing acts "
            "on it until a device or the server supplies the rest");
  ok(a, {"pull"});
  g = ok(a, {"group"});
  EXPECT_EQ(g["len"], 2);
  EXPECT_EQ(g["bad"], "");
}

TEST_F(RemoteTest, ContradictingServiceLogIsAFork) {
  Dev a = device("a"), b = device("b");
  groupOf(a, {&b});
  std::string before = ok(a, {"group"})["head"];
  RunResult p = peer({"log", "long-4"});
  ASSERT_EQ(p.exit.code, 0) << p.err;
  auto entries = base::jsonParse(p.out);
  ASSERT_TRUE(entries);
  auto r = svc->post("/_dev/remote/log", nlohmann::json{{"entries", *entries}}.dump());
  ASSERT_TRUE(r && r->status == 200);
  EXPECT_EQ(fails(a, {"pull"}), "the group log from this source contradicts this device's copy");
  auto g = ok(a, {"group"});
  EXPECT_EQ(g["head"], before);
  EXPECT_EQ(g["fork"], "the server sent a group log that contradicts this device's copy");
  auto state = base::jsonParse(*base::readFile(folder(a) + "/state.json"));
  EXPECT_EQ((*state)["fork"], "the server sent a group log that contradicts this device's copy");
}

TEST_F(RemoteTest, ServiceErrors) {
  Dev a = device("a"), b = device("b");
  groupOf(a, {&b});
  std::string bid = ok(b, {"keys"})["id"];
  int posts = countLogged("POST", "/vxm/v1/remote/log");
  fail("/vxm/v1/remote/log", "POST", 409, 4);
  EXPECT_EQ(fails(a, {"rename", bid, "gamma"}), "switched on by the test");
  EXPECT_EQ(countLogged("POST", "/vxm/v1/remote/log") - posts, 4);

  // One 401: the token is refreshed and the call repeated once.
  fail("/vxm/v1/remote/log", "GET", 401, 1);
  ok(a, {"rename", bid, "gamma"});
  ok(b, {"pull"});
  bool renamed = false;
  auto gb = ok(b, {"group"});
  for (const auto& d : gb["devices"]) renamed = renamed || d["name"] == "gamma";
  EXPECT_TRUE(renamed);

  fail("/vxm/v1/remote/log", "GET", 404, 1);
  EXPECT_EQ(fails(a, {"pull"}), "remote control is not enabled on this server yet");
}

TEST_F(RemoteTest, MailKeepsTheNewestAndDropsWhatItMustNot) {
  Dev a = device("a"), b = device("b");
  groupOf(a, {&b});
  std::string aid = ok(a, {"keys"})["id"];
  auto bk = ok(b, {"keys"});
  std::string bid = bk["id"], bnoise = bk["noise"];
  // A peer of the wire format joins the group; another stays outside it.
  std::string pkey = env->root() + "/p.key", qkey = env->root() + "/q.key";
  RunResult pj = peer({"new", pkey, "peer", "cli"});
  ASSERT_EQ(pj.exit.code, 0) << pj.err;
  ASSERT_EQ(peer({"new", qkey, "stranger", "cli"}).exit.code, 0);
  ok(a, {"add", std::string(base::trimSpace(pj.out))});
  ok(b, {"pull"});

  EXPECT_EQ(ok(a, {"seal", "beta", "news", "first"}), 1);
  EXPECT_EQ(ok(a, {"seal", "BETA!", "news", "second"}), 1);
  int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // Each goes to B's mailbox, whatever its sealed "to" says.
  auto seal = [&](const std::string& key, const std::string& to, const std::string& topic, int64_t ver) {
    RunResult r = peer({"seal", svc->url(), key, bnoise, to, topic, std::to_string(ver), "from the peer", bid});
    ASSERT_EQ(r.exit.code, 0) << r.err;
  };
  seal(pkey, bid, "peer", now);
  seal(qkey, bid, "forged", now);
  seal(pkey, aid, "misaddressed", now);
  seal(pkey, bid, "future", now + 3600 * 1000);
  auto inbox = ok(b, {"inbox"});
  ASSERT_TRUE(inbox.is_array());
  std::vector<std::string> got;
  for (const auto& m : inbox) got.push_back(m["topic"].get<std::string>() + ":" + m["data"].get<std::string>());
  ASSERT_EQ(got.size(), 2u) << inbox.dump();
  EXPECT_EQ(inbox[0]["topic"], "news");
  EXPECT_EQ(inbox[0]["from"], aid);
  EXPECT_EQ(inbox[0]["from_name"], "alpha");
  EXPECT_EQ(inbox[0]["data"], base::encodeBase64("second"));
  EXPECT_EQ(inbox[1]["topic"], "peer");
  auto files = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(folder(b) + "/inbox")) {
      n++;
      EXPECT_EQ(modeOf(e.path().string()), 0600u);
    }
    return n;
  };
  EXPECT_EQ(files(), 3);  // both of A's kept on the first reading, the peer's one

  // The peer is revoked: its message goes at the next reading, and so does A's older one.
  std::string pid = base::jsonParse(pj.out)->at("subject");
  ok(a, {"revoke", pid});
  ok(b, {"pull"});
  inbox = ok(b, {"inbox", "news"});
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_EQ(inbox[0]["data"], base::encodeBase64("second"));
  EXPECT_EQ(files(), 1);

  EXPECT_EQ(fails(a, {"seal", "beta", "big", std::string(61440, 'x')}), "a sealed message holds at most 61440 bytes");
  EXPECT_EQ(fails(a, {"seal", "nobody", "t", "x"}), "no device called \"nobody\"");
  ok(b, {"take"});
  EXPECT_EQ(files(), 0);
}

}  // namespace
