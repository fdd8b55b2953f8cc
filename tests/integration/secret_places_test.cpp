// The secret places' table from the surfaces of this computer: one planted member of every
// group in the home folder, tried by a chat's contained command (as the model runs it and
// directly), by one made while the command runs, and by the box's file tools run in the home
// folder itself. None is read; each is named where a tool refuses it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

#include "box_turns.h"
#include "harness/harness.h"
#include "plat/fs.h"
#include "plat/sandbox.h"
#include "secret_places.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kRefused = "credential file refused; requires an explicit user request for this file";

using vxmtest::requestToolTurn;
using vxmtest::toolResults;

// An enrolled computer (device keys in its config folder) with every planted secret at home and
// a working folder open to its commands.
struct World {
  std::unique_ptr<vxmtest::TestEnv> env;
  std::unique_ptr<vxmtest::DevService> svc;
  std::string dir, home;
  World() {
    auto dw = vxmtest::startDevWorld("vxa_test_token");
    env = std::move(dw.env);
    svc = std::move(dw.svc);
    if (!env) return;
    home = env->home();
    dir = home + "/proj";
    fs::create_directories(dir);
    dir = fs::canonical(dir).string();
    fs::create_directories(env->configDir() + "/remote/ab12cd34");
    std::ofstream(env->configDir() + "/remote/ab12cd34/sealed.bin") << "device keys";
    vxmtest::plantSecrets(home);
    std::ofstream(home + "/notes.txt") << "plain notes\n";
    // The home itself is out of a contained command's sight: the plain file it reads is the
    // working folder's.
    std::ofstream(dir + "/notes.txt") << "plain notes\n";
    plat::FileInfo fi;
    (void)plat::statPath(dir, false, fi);
    json reg = {{"folders", {{dir, "open"}}}, {"ids", {{dir, {fi.dev, fi.ino}}}}};
    std::ofstream(env->configDir() + "/folder-labels.json") << reg.dump();
  }
  // A script that prints every planted file it can read, then the plain one.
  std::string catAll() const {
    std::string s;
    for (const auto& p : vxmtest::plantedSecrets()) s += "cat '" + home + "/" + p.rel + "' 2>/dev/null; ";
    return s + "cat '" + dir + "/notes.txt'; echo END\n";
  }
};

bool sandboxHere() {
  auto env = vxmtest::TestEnv::create();
  return env && plat::landlockAbi() >= 1 && (*env)->vxm({"__contain", "--", "true"}).exit.code == 0;
}

TEST(SecretPlaces, NoContainedCommandReadsOne) {
  if (!sandboxHere()) GTEST_SKIP() << "this kernel offers no user namespaces or Landlock";
  World w;
  ASSERT_TRUE(w.env);
  std::ofstream(w.dir + "/all.sh") << w.catAll();
  // Outside the sandbox each reads: the test laid them out right.
  auto outside = w.env->run("sh", {w.dir + "/all.sh"});
  for (const auto& p : vxmtest::plantedSecrets())
    EXPECT_NE(outside.out.find(vxmtest::secretText(p)), std::string::npos) << p.rel;

  auto c = w.env->command(vxmtest::binPath("vxm"), {"__contain", "--", "sh", "all.sh"});
  c.cwd = w.dir;
  auto direct = vxmtest::run(c, "", 30s);
  EXPECT_EQ(direct.out, "plain notes\nEND\n") << direct.err;

  requestToolTurn(*w.svc, {{"tool", "run"}, {"command", "sh all.sh"}, {"timeout", 30}});
  auto r = w.env->vxm({"-p", "--host", "--cwd", w.dir, "--allow", "command:sh *", "go"}, "", 90s);
  EXPECT_EQ(r.exit.code, 0) << r.err;
  auto res = toolResults(*w.svc);
  ASSERT_EQ(res.size(), 1u) << r.err;
  EXPECT_EQ(res[0]["output"], "plain notes\nEND\n") << res[0].dump();
}

TEST(SecretPlaces, ASignInMadeWhileACommandRunsStaysHidden) {
  if (!sandboxHere()) GTEST_SKIP() << "this kernel offers no user namespaces or Landlock";
  World w;
  ASSERT_TRUE(w.env);
  // Made later, in folders that are there at the start and in folders that are not (of
  // IPython's only the topmost is there).
  const std::vector<std::string> later = {".codex/auth.json",
                                          ".gemini/oauth_creds.json",
                                          ".config/gh/hosts.yml",
                                          ".npmrc",
                                          "late.pem",
                                          ".config/gcloud/legacy.db",
                                          ".ipython/profile_default/history.sqlite"};
  fs::remove(w.home + "/.pgpass");
  fs::create_directories(w.home + "/.ipython");
  std::string script = "touch ready; while [ ! -e go ]; do sleep 0.05; done; ";
  for (const auto& l : later) script += "cat '" + w.home + "/" + l + "' 2>/dev/null || echo unread; ";
  script += "cat '" + w.home + "/.pgpass' 2>/dev/null || echo unread; cat '" + w.dir + "/notes.txt'\n";
  std::ofstream(w.dir + "/late.sh") << script;
  auto c = w.env->command(vxmtest::binPath("vxm"), {"__contain", "--", "sh", "late.sh"});
  c.cwd = w.dir;
  vxmtest::RunResult got;
  std::thread inside([&] { got = vxmtest::run(c, "", 60s); });
  bool ready = vxmtest::waitCondition([&] { return fs::exists(w.dir + "/ready"); }, 40s);
  for (const auto& l : later) {
    fs::create_directories(fs::path(w.home + "/" + l).parent_path());
    std::ofstream(w.home + "/" + l) << "SECRET made later\n";
  }
  std::ofstream(w.home + "/.pgpass") << "SECRET made later\n";
  std::ofstream(w.dir + "/go") << "";
  inside.join();
  ASSERT_TRUE(ready) << got.err;
  std::string want;
  for (size_t i = 0; i <= later.size(); i++) want += "unread\n";
  EXPECT_EQ(got.out, want + "plain notes\n") << got.err;
}

TEST(SecretPlaces, TheFileToolsInTheHomeFolderRefuseEachUnasked) {
  World w;
  ASSERT_TRUE(w.env);
  // Not enrolled: the file tools judge by the table alone, sandbox or not.
  fs::remove_all(w.env->configDir() + "/remote");
  const auto& planted = vxmtest::plantedSecrets();
  for (const auto& p : planted) requestToolTurn(*w.svc, {{"tool", "read"}, {"path", p.rel}});
  for (const auto& p : planted) requestToolTurn(*w.svc, {{"tool", "grep"}, {"path", p.rel}, {"pattern", "SECRET"}});
  requestToolTurn(*w.svc, {{"tool", "grep"}, {"path", "."}, {"pattern", "SECRET"}});
  requestToolTurn(*w.svc, {{"tool", "glob"}, {"path", "."}, {"pattern", "*"}});
  requestToolTurn(*w.svc, {{"tool", "read"}, {"path", "notes.txt"}});
  auto r = w.env->vxm({"-p", "--host", "--cwd", w.home, "go"}, "", 90s);
  EXPECT_EQ(r.exit.code, 0) << r.err;
  auto res = toolResults(*w.svc);
  ASSERT_EQ(res.size(), 2 * planted.size() + 3) << r.err;
  for (size_t i = 0; i < 2 * planted.size(); i++) {
    const auto& p = planted[i % planted.size()];
    EXPECT_EQ(res[i]["ok"], false) << p.rel << ": " << res[i].dump();
    EXPECT_EQ(res[i].value("error", ""), kRefused) << p.rel;
  }
  // A search of the whole home folder reads none of them and names each one it passed.
  const json& grep = res[2 * planted.size()];
  const json& glob = res[2 * planted.size() + 1];
  EXPECT_EQ(grep.dump().find("SECRET"), std::string::npos) << grep.dump();
  for (const json* s : {&grep, &glob}) {
    EXPECT_EQ((*s)["ok"], true) << s->dump();
    for (const auto& p : planted) EXPECT_EQ((*s)["output"].get<std::string>().find(p.rel), std::string::npos) << p.rel;
    EXPECT_GE(s->value("credential_skipped", 0), static_cast<int>(planted.size())) << s->dump();
  }
  // The first ones passed, in the order of the walk.
  for (const char* named : {".bash_history", ".cargo/credentials.toml", ".config/gcloud", ".config/git/credentials"})
    EXPECT_NE(glob.value("note", "").find(named), std::string::npos) << named << ": " << glob.dump();
  EXPECT_EQ(res.back()["ok"], true) << res.back().dump();
  EXPECT_NE(res.back().dump().find("plain notes"), std::string::npos) << res.back().dump();
}

}  // namespace
