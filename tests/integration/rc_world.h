// The world of the remote-control tests: the devservice, devices as processes with their own
// config folders, logins and machine ids driven by rc-probe, and the Python peer written from
// the wire formats.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "harness/harness.h"
#include "harness/outside.h"

namespace rcworld {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vxmtest::binPath;
using vxmtest::RunResult;

struct Dev {
  std::string dir, machine;
};

class RemoteTest : public ::testing::Test {
 protected:
  /// The test's folders lie outside the shared temporary folders (see harness/outside.h).
  bool outsideSharedTemp = false;
  void SetUp() override {
    auto e = outsideSharedTemp ? vxmtest::createOutsideSharedTemp() : vxmtest::TestEnv::create();
    ASSERT_TRUE(e) << e.error().text();
    env = std::move(*e);
    auto s = env->startDevService();
    ASSERT_TRUE(s) << s.error().text();
    svc = std::move(*s);
    env->set("VXM_LOGIN_NO_READY", "1");
    env->set("VXM_NO_GIT_SETUP", "1");
    env->set("VXM_NO_BROWSER", "1");
  }

  Dev device(const std::string& name, bool signIn = true) {
    Dev d{env->root() + "/" + name, "machine-" + name};
    if (signIn) login(d);
    return d;
  }

  void login(const Dev& d) {
    auto child = env->start(binPath("vxm"), {"--config-dir", d.dir, "login", "--device", "--json", "--no-remote"});
    ASSERT_TRUE(child) << child.error().text();
    vxmtest::Child& c = **child;
    ASSERT_TRUE(c.waitOut("\n", 20s)) << c.err();
    auto first = base::jsonParse(c.out().substr(0, c.out().find('\n')));
    ASSERT_TRUE(first && first->contains("user_code")) << c.out();
    auto r = svc->post("/_dev/device/approve", nlohmann::json{{"user_code", (*first)["user_code"]}}.dump());
    ASSERT_TRUE(r && r->status == 200);
    auto x = c.wait(30s);
    ASSERT_EQ(x.code, 0) << c.err();
  }

  RunResult probe(const Dev& d, std::vector<std::string> args) {
    env->set("VXM_MACHINE_ID", d.machine);
    args.insert(args.begin(), {"--config-dir", d.dir});
    return env->run(binPath("rc-probe"), args, {}, 60s);
  }

  nlohmann::json ok(const Dev& d, std::vector<std::string> args) {
    RunResult r = probe(d, args);
    EXPECT_EQ(r.exit.code, 0) << args[0] << ": " << r.err;
    auto v = base::jsonParse(base::trimSpace(r.out));
    EXPECT_TRUE(v) << r.out;
    return v ? *v : nlohmann::json();
  }

  // The error line of a probe that must fail.
  std::string fails(const Dev& d, std::vector<std::string> args) {
    RunResult r = probe(d, args);
    EXPECT_EQ(r.exit.code, 1) << args[0] << ": " << r.out;
    EXPECT_TRUE(base::hasPrefix(r.err, "rc-probe: ")) << r.err;
    return std::string(base::trimSpace(r.err.substr(std::min<size_t>(r.err.size(), 10))));
  }

  std::string folder(const Dev& d) {
    return d.dir + "/remote/" + base::encodeHex(base::sha256(svc->url()).substr(0, 4));
  }

  RunResult peer(std::vector<std::string> args) {
    args.insert(args.begin(), VXM_RC_PEER);
    return env->run("python3", args, {}, 60s);
  }

  // A genesis on A, then B (and optionally more) added by A and entered.
  void groupOf(const Dev& a, std::initializer_list<const Dev*> others) {
    ok(a, {"keys", "--new"});
    ok(a, {"genesis", "alpha", "cli"});
    const char* names[] = {"beta", "gamma", "delta"};
    size_t i = 0;
    for (const Dev* o : others) {
      ok(*o, {"keys", "--new"});
      auto join = ok(*o, {"join", names[i++ % 3], "cli"});
      ok(a, {"add", join.dump()});
      ok(*o, {"enter"});
    }
  }

  int countLogged(const std::string& method, const std::string& path) {
    auto log = svc->log();
    EXPECT_TRUE(log);
    int n = 0;
    for (const auto& e : *log)
      if (e["method"] == method && e["path"] == path) n++;
    return n;
  }

  void fail(const std::string& path, const std::string& method, int status, int times) {
    nlohmann::json b{{"path", path}, {"status", status}, {"times", times}};
    if (!method.empty()) b["method"] = method;
    auto r = svc->post("/_dev/fail", b.dump());
    ASSERT_TRUE(r && r->status == 200);
  }

  // Polls until `ok` holds; the machine may be loaded, so the deadline is generous.
  static bool waitUntil(const std::function<bool()>& ok, std::chrono::milliseconds within = 30s) {
    auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
      if (ok()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return ok();
  }

  // A device's connector, started as the person's starter would, once linked to the relay.
  std::unique_ptr<vxmtest::Child> startDaemon(const Dev& d) {
    env->set("VXM_MACHINE_ID", d.machine);
    auto child = env->start(binPath("vxm"), {"--config-dir", d.dir, "remote", "daemon"});
    EXPECT_TRUE(child) << child.error().text();
    if (!child) return nullptr;
    std::string id = ok(d, {"keys"})["id"];
    bool linked = waitUntil([&] {
      auto r = svc->get("/_dev/remote/relay");
      if (!r || r->status != 200) return false;
      auto v = base::jsonParse(r->body);
      return v && (*v)["devices"].contains(id) && (*v)["devices"][id]["connected"] == true;
    });
    EXPECT_TRUE(linked) << (*child)->err();
    return std::move(*child);
  }

  static unsigned modeOf(const std::string& p) {
    return static_cast<unsigned>(fs::status(p).permissions() & fs::perms::all);
  }

  std::unique_ptr<vxmtest::TestEnv> env;
  std::unique_ptr<vxmtest::DevService> svc;
};

// A world with B's connector running: how it starts, how A calls it, and what B records.
class ConnectorWorld : public RemoteTest {
 protected:
  // Polls until `ok` holds; the machine may be loaded, so the deadline is generous.
  static bool eventually(const std::function<bool()>& ok, std::chrono::milliseconds within = 30s) {
    auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
      if (ok()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return ok();
  }

  static std::string fileText(const std::string& path) { return base::readFile(path).value_or(""); }
  static bool exists(const std::string& path) { return fs::exists(path); }

  std::vector<nlohmann::json> audit(const Dev& d) {
    std::vector<nlohmann::json> out;
    std::istringstream in(fileText(folder(d) + "/audit.log"));
    for (std::string line; std::getline(in, line);)
      if (auto v = base::jsonParse(line)) out.push_back(*v);
    return out;
  }

  bool audited(const Dev& d, const std::string& ev, const std::string& peerName = "") {
    for (const auto& l : audit(d))
      if (l["ev"] == ev && (peerName.empty() || l["peer_name"] == peerName)) return true;
    return false;
  }

  // B's connector, started as the person's starter would, up and linked to the relay.
  std::unique_ptr<vxmtest::Child> connector(const Dev& d, bool waitLinked = true) {
    env->set("VXM_MACHINE_ID", d.machine);
    auto child = env->start(binPath("vxm"), {"--config-dir", d.dir, "remote", "daemon"});
    EXPECT_TRUE(child) << child.error().text();
    if (!child) return nullptr;
    std::string id = ok(d, {"keys"})["id"];
    if (waitLinked) {
      bool linked = eventually([&] {
        auto r = svc->get("/_dev/remote/relay");
        if (!r || r->status != 200) return false;
        auto v = base::jsonParse(r->body);
        return v && (*v)["devices"].contains(id) && (*v)["devices"][id]["connected"] == true;
      });
      EXPECT_TRUE(linked) << (*child)->err();
    }
    return std::move(*child);
  }

  RunResult call(const Dev& from, const std::vector<std::string>& words, const std::string& input = "") {
    env->set("VXM_MACHINE_ID", from.machine);
    std::vector<std::string> args = {"--config-dir", from.dir, "call"};
    args.insert(args.end(), words.begin(), words.end());
    return env->run(binPath("rc-probe"), args, input, 60s);
  }

  nlohmann::json replyOf(const RunResult& r) {
    auto line = r.err.substr(0, r.err.find('\n'));
    auto v = base::jsonParse(line);
    EXPECT_TRUE(v) << r.err;
    return v ? *v : nlohmann::json();
  }

  void relay(const nlohmann::json& body) {
    auto r = svc->post("/_dev/remote/relay", body.dump());
    ASSERT_TRUE(r && r->status == 200) << (r ? r->body : r.error().text());
  }

  // A member written from the wire format: its key file and its join request.
  std::pair<std::string, nlohmann::json> pyMember(const Dev& a, const std::string& name) {
    std::string key = env->root() + "/" + name + ".key";
    RunResult j = peer({"new", key, name, "cli"});
    EXPECT_EQ(j.exit.code, 0) << j.err;
    auto req = base::jsonParse(base::trimSpace(j.out));
    ok(a, {"add", std::string(base::trimSpace(j.out))});
    return {key, req ? *req : nlohmann::json()};
  }

  std::unique_ptr<vxmtest::Child> pyStart(const std::vector<std::string>& args) {
    std::vector<std::string> full = {VXM_RC_PEER};
    full.insert(full.end(), args.begin(), args.end());
    auto child = env->start("python3", full);
    EXPECT_TRUE(child) << child.error().text();
    return child ? std::move(*child) : nullptr;
  }
};

}  // namespace rcworld
