#include <filesystem>
#include <map>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "harness/outside.h"
#include "harness/wait.h"
#include "hosttools/contain.h"
#include "plat/fd.h"
#include "plat/fs.h"
#include "plat/net.h"
#include "plat/nofollow.h"
#include "plat/proc.h"
#include "plat/pty.h"
#include "plat/sandbox.h"

namespace vxm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string vxmBin() {
  std::string bin = plat::getEnv("VXM_TEST_BIN");
  if (bin.empty()) bin = fs::path(plat::executablePath()).parent_path().string();
  return bin + "/vxm";
}

struct ran {
  int code = -1;
  std::string out;  // standard output and error together
};

// A program as a child with its own environment.
ran runWith(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
            const std::string& dir = "") {
  command cmd;
  cmd.program = program;
  cmd.args = args;
  cmd.env = env;
  cmd.dir = dir;
  plat::Pipe p;
  EXPECT_FALSE(plat::makePipe(p));
  cmd.stdoutFd = cmd.stderrFd = p.write.get();
  ran r;
  if (cmd.start()) return r;
  p.write.reset();
  char buf[4096];
  for (;;) {
    auto n = plat::readSome(p.read.get(), buf);
    if (n.err || n.n == 0) break;
    r.out.append(buf, static_cast<size_t>(n.n));
  }
  r.code = cmd.wait().value_or(-1);
  return r;
}

// The real helper, the same way.
ran runVxm(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& dir = "") {
  return runWith(vxmBin(), args, env, dir);
}

// A person's folders in a scratch place: a home, a runtime folder, an enrolled config folder.
// Outside the shared temporary folders where it can be: in the command's own /tmp every place
// would be out of sight whatever the sandbox's rules.
struct world {
  std::string root, cfg, home, run, proj, desk;
  std::vector<std::string> env;
  world() {
    root = plat::makeTempDir(vxmtest::outsideSharedTemp() + "/vxm-contain-").value_or("");
    cfg = root + "/config";
    home = root + "/home";
    run = root + "/run";
    proj = root + "/proj";
    desk = home + "/.config/vexmoor/zezaze";
    for (const auto& d : {cfg + "/remote/ab12cd34", home, run, proj, desk}) fs::create_directories(d);
    fs::permissions(run, fs::perms::owner_all);
    std::ofstream(cfg + "/remote/ab12cd34/sealed.bin") << "device keys";
    std::ofstream(cfg + "/credentials.json") << "{\"s\":{}}";
    std::ofstream(cfg + "/install-id") << "id1";
    fs::create_directories(home + "/.local/share/vexmoor-protect");
    std::ofstream(home + "/.local/share/vexmoor-protect/user.key") << "sealing key";
    env = {"PATH=" + plat::getEnv("PATH"),
           "HOME=" + home,
           "XDG_RUNTIME_DIR=" + run,
           "VEXMOOR_CONFIG_DIR=" + cfg,
           "SSH_AUTH_SOCK=" + run + "/ssh-agent.sock",
           "VEXMOOR_TERM_RUNTIME_DIR=" + root + "/term",
           "TMPDIR=" + root};
  }
  ~world() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  ran sh(const std::string& script) const { return runVxm({"__contain", "--", "sh", "-c", script}, env); }
  // Why no folder of this world can be opened to a contained command's writes (it lies in a
  // system folder because TMPDIR does), or nothing when they can.
  std::string unopened() const {
    std::string why = rcLowLabelWhy(proj, [&](const std::string& n) { return n == "HOME" ? home : ""; }, cfg, {});
    return why.empty() ? why
                       : "no folder here takes a contained command's writes (" + why +
                             "), so what they write cannot be checked; run with TMPDIR outside the system folders";
  }
};

bool sandboxHere() { return plat::landlockAbi() >= 1 && world().sh("true").code == 0; }

TEST(Contain, RewritesCommands) {
  EXPECT_EQ(containArgv({}).error().text(), "nothing to run");
  auto argv = containArgv({"sh", "-c", "a b"});
  ASSERT_TRUE(argv);
  EXPECT_EQ(*argv, (std::vector<std::string>{plat::executablePath(), "__contain", "--", "sh", "-c", "a b"}));

  command cmd;
  cmd.program = "ls";
  cmd.args = {"-l"};
  cmd.dir = "/tmp";
  ASSERT_FALSE(containCmd(cmd));
  EXPECT_EQ(cmd.program, plat::executablePath());
  EXPECT_EQ(cmd.args, (std::vector<std::string>{"__contain", "--", "ls", "-l"}));
  EXPECT_EQ(cmd.dir, "/tmp");
  ASSERT_TRUE(cmd.env);
  std::vector<std::string> want;
  for (const auto& e : plat::environment())
    if (e.rfind("VXM_AGENT_CONTEXT=", 0) != 0 && e.rfind("TMPDIR=", 0) != 0 && e.rfind("VXM_CONTAIN_TMP=", 0) != 0)
      want.push_back(e);
  want.push_back("VXM_AGENT_CONTEXT=1");
  want.push_back("TMPDIR=" + containTmp());
  want.push_back("VXM_CONTAIN_TMP=" + containTmp());
  std::string logins;
  for (const auto& p : containAgentLogins()) logins += (logins.empty() ? "" : ":") + p;
  std::string homes;
  for (const auto& h : containHomes()) homes += (homes.empty() ? "" : ":") + h;
  std::erase_if(want, [](const std::string& e) {
    return e.rfind("VXM_CONTAIN_LOGINS=", 0) == 0 || e.rfind("VXM_CONTAIN_HOMES=", 0) == 0 ||
           e.rfind("VXM_CONTAIN_CIRCLES=", 0) == 0;
  });
  const std::string circles = fs::path(containTmp()).parent_path().string();
  want.push_back("VXM_CONTAIN_LOGINS=" + logins);
  want.push_back("VXM_CONTAIN_HOMES=" + homes);
  want.push_back("VXM_CONTAIN_CIRCLES=" + circles);
  EXPECT_EQ(*cmd.env, want);
  EXPECT_EQ(containEnv(), (std::vector<std::string>{"VXM_AGENT_CONTEXT=1", "TMPDIR=" + containTmp(),
                                                    "VXM_CONTAIN_TMP=" + containTmp(), "VXM_CONTAIN_LOGINS=" + logins,
                                                    "VXM_CONTAIN_HOMES=" + homes, "VXM_CONTAIN_CIRCLES=" + circles}));

  EXPECT_EQ(envGetFold({"A=1", "PATH", "PATH=/a", "Path=/b", "PATH=/c"}, "PATH"),
            (std::pair<std::string, bool>{"/c", true}));
  EXPECT_EQ(envGetFold({"PATHX=1", "PATH"}, "PATH"), (std::pair<std::string, bool>{"", false}));
}

// Puts the variables back as they were, however the test leaves.
struct envBack {
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  explicit envBack(std::initializer_list<const char*> names) {
    for (const char* n : names)
      saved.emplace_back(n, plat::hasEnv(n) ? std::optional<std::string>(plat::getEnv(n)) : std::nullopt);
  }
  ~envBack() {
    for (const auto& [n, v] : saved)
      if (v) plat::setEnv(n.c_str(), *v);
      else plat::unsetEnv(n.c_str());
  }
};

TEST(Contain, AgentTempFolderIsPrivate) {
  world w;
  envBack back{"XDG_RUNTIME_DIR", "TMPDIR"};
  plat::setEnv("XDG_RUNTIME_DIR", w.run);
  std::string t = containTmp();
  EXPECT_EQ(t, fs::canonical(w.run).string() + "/vxm-agent");
  plat::FileInfo fi;
  ASSERT_FALSE(plat::statPath(t, false, fi));
  EXPECT_EQ(fi.mode, 0700u);
  // Each share's commands have a folder of their own beside it, private the same way.
  std::string s1 = containShareTmp("ab12"), s2 = containShareTmp("cd34");
  EXPECT_EQ(s1, fs::canonical(w.run).string() + "/vxm-share-ab12");
  EXPECT_NE(s2, s1);
  ASSERT_FALSE(plat::statPath(s2, false, fi));
  EXPECT_EQ(fi.mode, 0700u);
  for (const char* bad : {"", "..", "a/b", "ab 12"}) EXPECT_EQ(containShareTmp(bad), "") << bad;

  // No runtime folder: a name in the shared temporary folder is used only when it is ours and
  // real; a link planted there is passed over.
  plat::unsetEnv("XDG_RUNTIME_DIR");
  plat::setEnv("TMPDIR", w.root);
  std::string fixed = w.root + "/vxm-circles-" + std::to_string(plat::ownUid());
  fs::create_directory_symlink(w.proj, fixed);
  // Beside it, a folder by the name of one made instead but open to others, and a link by such a
  // name to a private folder: neither is taken.
  const std::string open = fixed + "-000000", linked = fixed + "-000001", priv = w.root + "/priv";
  fs::create_directory(open);
  fs::permissions(open, fs::perms(0755));
  fs::create_directory(priv);
  fs::permissions(priv, fs::perms(0700));
  fs::create_directory_symlink(priv, linked);
  std::string u = containTmp();
  EXPECT_NE(u, fixed);
  EXPECT_NE(u, fs::canonical(w.proj).string());
  for (const auto& p : {open, linked, priv}) EXPECT_FALSE(base::hasPrefix(u, p)) << u;
  ASSERT_FALSE(plat::statPath(u, false, fi));
  EXPECT_EQ(fi.type, plat::FileType::directory);
  EXPECT_EQ(fi.mode, 0700u);
  EXPECT_EQ(containTmp(), u);
  // The folder made instead goes (the temporary folder was cleaned): the next one handed out
  // exists again.
  fs::remove_all(u);
  std::string again = containTmp();
  ASSERT_FALSE(plat::statPath(again, false, fi)) << again;
  EXPECT_EQ(fi.type, plat::FileType::directory);
  EXPECT_NE(again, fs::canonical(w.proj).string());
}

TEST(Contain, HelperExitCodes) {
  world w;
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"__contain"}, {"__contain", "sh"}, {"__contain", "--"}}) {
    ran r = runVxm(args, w.env);
    EXPECT_EQ(r.code, 126);
    EXPECT_EQ(r.out, "vxm: __contain needs a command\n");
  }
  if (!sandboxHere()) GTEST_SKIP() << "this kernel offers no user namespaces or Landlock";
  ran missing = runVxm({"__contain", "--", "/nonexistent"}, w.env);
  EXPECT_EQ(missing.code, 127);
  EXPECT_EQ(missing.out, "vxm: could not start: /nonexistent: no such file\n");
  EXPECT_EQ(w.sh("exit 3").code, 3);
  ran args = runVxm({"__contain", "--", "printf", "[%s]", "a b", "", "'\"\\"}, w.env);
  EXPECT_EQ(args.out, "[a b][]['\"\\]");
}

TEST(Contain, RefusesWhenTheKernelRefusesAStep) {
  world w;
  if (!sandboxHere()) {
    // This kernel refuses the sandbox itself: the command is refused and never runs.
    ran r = w.sh("echo ran > " + w.proj + "/mark");
    EXPECT_EQ(r.code, 126) << r.out;
    EXPECT_FALSE(fs::exists(w.proj + "/mark"));
    return;
  }
  // Inside the sandbox no mount may be made, so a second sandbox cannot be entered: the inner
  // command must not run.
  ran r = runVxm({"__contain", "--", vxmBin(), "__contain", "--", "sh", "-c", "echo ran > " + w.proj + "/mark"}, w.env);
  EXPECT_EQ(r.code, 126);
  EXPECT_EQ(
      r.out.rfind("vxm: this computer cannot keep a model's command away from the device keys, so it was not run: ", 0),
      0u)
      << r.out;
  EXPECT_FALSE(fs::exists(w.proj + "/mark"));
  // A label registry that cannot be read refuses too, rather than forgetting protected folders.
  std::ofstream(w.cfg + "/" + std::string(kLabelsFile)) << "{broken";
  ran broken = w.sh("echo ran");
  EXPECT_EQ(broken.code, 126);
  EXPECT_NE(broken.out.find("the folder labels could not be read"), std::string::npos) << broken.out;
}

TEST(Contain, TerminalPipesAreOutOfReach) {
  world w;
  if (!sandboxHere()) GTEST_SKIP() << "this kernel offers no user namespaces or Landlock";
  if (plat::lookPath("python3").empty()) GTEST_SKIP() << "python3 is needed to connect to a socket";
  // A window of a test configuration listens; the user's own folder is not made yet.
  const std::string mine = w.run + "/vexmoor-term-" + std::to_string(plat::ownUid());
  fs::create_directories(mine + "-t0badf00d");
  fs::permissions(mine + "-t0badf00d", fs::perms::owner_all);
  plat::Fd ln = plat::unixListen(mine + "-t0badf00d/42.sock").value_or(plat::Fd());
  ASSERT_TRUE(ln.valid());
  std::string connect = "import socket; socket.socket(socket.AF_UNIX).connect('" + mine + "-t0badf00d/42.sock')";
  EXPECT_EQ(runVxm({"__contain", "--", "python3", "-c", connect}, w.env).code, 1);
  // The folder a window makes later exists now, private, and out of sight as well.
  plat::FileInfo fi;
  ASSERT_FALSE(plat::statPath(mine, false, fi));
  EXPECT_EQ(fi.mode, 0700u);
  EXPECT_EQ(w.sh("ls " + mine + " 2>/dev/null").code, 2);
}

TEST(Contain, EnrolledSandboxHidesKeysAndLimitsWrites) {
  world w;
  ASSERT_TRUE(rcEnrolledIn(w.cfg));
  if (!sandboxHere()) GTEST_SKIP() << "this kernel offers no user namespaces or Landlock";
  if (std::string why = w.unopened(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_FALSE(rcLabelSetIn(w.cfg, w.proj, "open"));
  plat::Fd ln = plat::unixListen(w.desk + "/host.sock").value_or(plat::Fd());
  ASSERT_TRUE(ln.valid());
  std::string other = w.root + "/other";
  fs::create_directories(other);

  struct tc {
    std::string what, script;
    int code;
    std::string out;
  } cases[] = {
      {"device keys", "cat " + w.cfg + "/remote/ab12cd34/sealed.bin 2>/dev/null", 1, ""},
      {"login file", "cat " + w.cfg + "/credentials.json 2>/dev/null", 1, ""},
      {"other config files", "cat " + w.cfg + "/install-id 2>/dev/null", 1, ""},
      {"home", "{ echo x > " + w.home + "/f; } 2>/dev/null", 2, ""},
      {"unlabelled folder", "{ echo x > " + other + "/f; } 2>/dev/null", 2, ""},
      {"config folder", "{ echo x > " + w.cfg + "/f; } 2>/dev/null", 2, ""},
      {"labelled folder", "echo x > " + w.proj + "/f && cat " + w.proj + "/f", 0, "x\n"},
      {"temporary folder", "echo t > \"$TMPDIR/t\" && cat \"$TMPDIR/t\"", 0, "t\n"},
      {"devices", "echo x > /dev/null && echo ok", 0, "ok\n"},
      {"desk socket", "ls " + w.desk + " 2>/dev/null", 2, ""},
      {"sealing key", "cat " + w.home + "/.local/share/vexmoor-protect/user.key 2>/dev/null", 1, ""},
      {"runtime folder", "ls " + w.run, 0, "vxm-agent\n"},
      {"terminal sockets", "ls " + w.root + "/term", 0, ""},
      {"ssh agent", "echo \"${SSH_AUTH_SOCK-none}\"", 0, "none\n"},
  };
  fs::create_directories(w.root + "/term");
  std::ofstream(w.root + "/term/chrome-ext.sock") << "";
  std::ofstream(w.run + "/relay.sock") << "";
  for (const auto& c : cases) {
    ran r = w.sh(c.script);
    EXPECT_EQ(r.code, c.code) << c.what << ": " << r.out;
    EXPECT_EQ(r.out, c.out) << c.what;
  }
  EXPECT_FALSE(fs::exists(w.home + "/f"));
  EXPECT_FALSE(fs::exists(other + "/f"));
  // With a TMPDIR the sandbox does not let it write, the command gets the agent folder.
  std::vector<std::string> env = w.env;
  env.back() = "TMPDIR=" + other;
  ran tmp = runVxm({"__contain", "--", "sh", "-c", "echo \"$TMPDIR|$TMP|$TEMP\""}, env);
  std::string agent = fs::canonical(w.run).string() + "/vxm-agent";
  EXPECT_EQ(tmp.out, agent + "|" + agent + "|" + agent + "\n");
  // The desk host's socket answers outside and cannot be reached inside.
  if (plat::lookPath("python3").empty()) GTEST_SKIP() << "python3 is needed to connect to a socket";
  std::string connect = "import socket; socket.socket(socket.AF_UNIX).connect('" + w.desk + "/host.sock')";
  EXPECT_EQ(runVxm({"__contain", "--", "python3", "-c", connect}, w.env).code, 1);
  command direct;
  direct.program = "python3";
  direct.args = {"-c", connect};
  EXPECT_EQ(direct.run().value_or(-1), 0);
}

// A build runner names its config folder in VXM_CONTAIN_HIDE: a job sees nothing of it, not
// even the settings files a chat's commands may read, and writes only in its job folder in the
// cache's runner place.
TEST(Contain, RunnerHiddenFoldersAndJobFolders) {
  world w;
  if (!sandboxHere()) GTEST_SKIP() << "this kernel offers no user namespaces or Landlock";
  if (std::string why = w.unopened(); !why.empty()) GTEST_SKIP() << why;
  std::string cache = w.root + "/cache";
  std::string job = cache + "/vexmoor/runner/ann_app_pc/7";
  std::string extra = w.root + "/extra";
  fs::create_directories(job);
  fs::create_directories(extra);
  std::ofstream(extra + "/x") << "x";
  std::ofstream(w.cfg + "/remote/runners.json") << "{}";
  auto why = rcLowLabelWhy(
      job, [&](const std::string& n) { return n == "XDG_CACHE_HOME" ? cache
                                              : n == "HOME"         ? w.home
                                                                    : ""; }, w.cfg, {});
  ASSERT_EQ(why, "");
  ASSERT_FALSE(rcLabelLow(w.cfg, job));
  std::vector<std::string> env = w.env;
  env.push_back("XDG_CACHE_HOME=" + cache);
  env.push_back("VXM_CONTAIN_HIDE=" + w.cfg + ":" + extra);
  struct tc {
    std::string what, script;
    int code;
    std::string out;
  } cases[] = {
      {"config folder listed", "ls -A " + w.cfg + " | wc -l", 0, "0\n"},
      {"config file read", "cat " + w.cfg + "/install-id 2>/dev/null", 1, ""},
      {"hidden folder listed", "ls -A " + extra + " | wc -l", 0, "0\n"},
      {"job folder written", "cd " + job + " && echo j > out && cat out", 0, "j\n"},
      {"home written", "{ echo x > " + w.home + "/f; } 2>/dev/null", 2, ""},
  };
  for (const auto& c : cases) {
    ran r = runVxm({"__contain", "--", "sh", "-c", c.script}, env);
    EXPECT_EQ(r.code, c.code) << c.what << ": " << r.out;
    EXPECT_EQ(r.out, c.out) << c.what;
  }
  // Beside the job folder nothing of the cache takes a write.
  (void)runVxm({"__contain", "--", "sh", "-c", "echo x > " + cache + "/f; echo x > " + job + "/../f"}, env);
  EXPECT_FALSE(fs::exists(cache + "/f"));
  EXPECT_FALSE(fs::exists(job + "/../f"));
  // Without the variable the config folder shows nothing either, though a chat's command may
  // write in the agent temporary folder of the runtime folder beside it.
  EXPECT_EQ(w.sh("ls -A " + w.cfg + " 2>/dev/null | wc -l; echo t > \"$TMPDIR/t\" && cat \"$TMPDIR/t\"").out, "0\nt\n");
}

TEST(Contain, AgentSignInsAreHiddenWhereverTheyAreKept) {
  world w;
  if (!sandboxHere()) GTEST_SKIP() << "this kernel offers no user namespaces or Landlock";
  // The places outside the programs' own folders lie where the command sees the files beside
  // them: outside the home folders, which it does not see at all.
  const std::string r = w.root + "/kept";
  fs::create_directories(r + "/beside");
  std::ofstream(r + "/beside/note") << "in sight";
  // Every place a sign-in of an agent program lies, each holding a secret of its own.
  struct place {
    std::string what, file;
  } places[] = {
      {"Claude Code", w.home + "/.claude/.credentials.json"},
      {"Codex", w.home + "/.codex/auth.json"},
      {"CLAUDE_CONFIG_DIR", r + "/claude-named/.credentials.json"},
      {"CODEX_HOME", r + "/codex-named/auth.json"},
      {"agent-session Claude folder", r + "/claude-xd/.credentials.json"},
      {"agent-session Codex home", r + "/codex-xd/auth.json"},
      {"an extra Claude sign-in", w.home + "/.claude-accounts/work/.credentials.json"},
      {"a sign-in of FLEET_CLAUDE_DIRS", r + "/fleet/night/.credentials.json"},
      {"a folder the starter knew", r + "/passed/.credentials.json"},
      {"Grok", w.home + "/.grok/auth.json"},
      {"Gemini", w.home + "/.gemini/oauth_creds.json"},
      {"Antigravity", w.home + "/.gemini/antigravity-cli/antigravity-oauth-token"},
      {"a child login", w.cfg + ".kids/t1/credentials.json"},
      {"a desktop account", w.home + "/.local/share/vexmoor/accounts/ann/credentials.json"},
  };
  for (const auto& p : places) {
    fs::create_directories(fs::path(p.file).parent_path());
    std::ofstream(p.file) << "SECRET of " << p.what;
  }
  // A sign-in kept elsewhere behind a link.
  fs::create_directories(r + "/vault");
  std::ofstream(r + "/vault/claude.json") << "SECRET behind a link";
  fs::create_directories(r + "/claude-linked");
  fs::create_symlink(r + "/vault/claude.json", r + "/claude-linked/.credentials.json");
  std::ofstream(w.home + "/.claude/CLAUDE.md") << "{\"theme\":\"dark\"}";
  fs::create_directories(w.home + "/.config/vexmoor/xd");
  std::ofstream(w.home + "/.config/vexmoor/xd/config.json")
      << "{\"claude_config_dir\":\"" << r << "/claude-xd\",\"codex_home\":\"" << r << "/codex-xd\"}";
  std::vector<std::string> env = w.env;
  env.push_back("CLAUDE_CONFIG_DIR=" + r + "/claude-named");
  env.push_back("CODEX_HOME=" + r + "/codex-named");
  env.push_back("FLEET_CLAUDE_DIRS=" + r + "/fleet");
  env.push_back("VXM_CONTAIN_LOGINS=" + r + "/passed/.credentials.json:" + r + "/claude-linked/.credentials.json");
  std::string script = "cat";
  for (const auto& p : places) script += " '" + p.file + "'";
  script += " '" + r + "/claude-linked/.credentials.json' '" + r + "/vault/claude.json' 2>/dev/null; ";
  script += "cat '" + r + "/beside/note'";
  ran got = runVxm({"__contain", "--", "sh", "-c", script}, env);
  EXPECT_EQ(got.out.find("SECRET"), std::string::npos) << got.out;
  // What lies beside them still shows (but in the shared temporary folder, the command's own).
  if (!vxmtest::uncheckedInSharedTemp(w.root, "a file beside the sign-ins shows"))
    EXPECT_NE(got.out.find("in sight"), std::string::npos) << got.out;
  // Outside the sandbox every one of them reads: the test laid them out right.
  for (const auto& p : places) {
    std::ifstream in(p.file);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "SECRET of " + p.what);
  }
  // A sign-in made after the command started stays out of sight too.
  fs::remove(w.home + "/.codex/auth.json");
  if (std::string why = w.unopened(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_FALSE(rcLabelLow(w.cfg, w.proj));
  ran waited;
  std::thread inside([&] {
    waited = runVxm({"__contain", "--", "sh", "-c",
                     "touch '" + w.proj + "/ready'; while [ ! -e '" + w.proj + "/go' ]; do sleep 0.05; done; cat '" +
                         w.home + "/.codex/auth.json' 2>/dev/null || echo unread"},
                    env);
  });
  bool ready = vxmtest::waitCondition([&] { return fs::exists(w.proj + "/ready"); }, 30s);
  std::ofstream(w.home + "/.codex/auth.json") << "SECRET written later";
  std::ofstream(w.proj + "/go") << "";
  inside.join();
  ASSERT_TRUE(ready) << waited.out;
  EXPECT_EQ(waited.out, "unread\n");
}

TEST(Contain, TheTableIsHiddenInEveryHomeFolderAndARelativeHomeIsRefused) {
  world w;
  if (!sandboxHere()) GTEST_SKIP() << "this kernel offers no user namespaces or Landlock";
  // The starter's home folder, which the command's own HOME no longer names.
  const std::string owner = w.root + "/owner";
  const char* const rels[] = {
      ".config/git/credentials", ".pgpass", ".local/share/keyrings/k", ".gemini/.env", "deploy.pem", ".ssh/id_ed25519"};
  for (const auto& h : {w.home, owner})
    for (const char* r : rels) {
      fs::create_directories(fs::path(h + "/" + r).parent_path());
      std::ofstream(h + "/" + r) << "SECRET";
    }
  std::ofstream(owner + "/notes.txt") << "plain";
  std::ofstream(owner + "/.ssh/known_hosts") << "example.com ssh-ed25519 AAAA";
  std::string script;
  for (const auto& h : {w.home, owner})
    for (const char* r : rels) script += "cat '" + h + "/" + r + "' 2>/dev/null; ";
  script += "cat '" + owner + "/notes.txt' '" + owner + "/.ssh/known_hosts'";
  std::vector<std::string> env = w.env;
  env.push_back("VXM_CONTAIN_HOMES=" + owner);
  ran got = runVxm({"__contain", "--", "sh", "-c", script}, env);
  // Of it only its tool places show; the rest is not found.
  EXPECT_EQ(got.out, "cat: " + owner + "/notes.txt: No such file or directory\nexample.com ssh-ed25519 AAAA\n")
      << got.out;
  // Without the starter's word that home is not hidden: the test laid it out right.
  ran plain = w.sh("cat '" + owner + "/.pgpass'");
  if (!vxmtest::uncheckedInSharedTemp(w.root, "a home the starter did not name reads")) EXPECT_EQ(plain.out, "SECRET");
  // A relative HOME would put every hidden place somewhere else: refused, nothing runs.
  std::vector<std::string> rel = w.env;
  std::erase_if(rel, [](const std::string& e) { return e.rfind("HOME=", 0) == 0; });
  rel.push_back("HOME=home");
  ran refused = runVxm({"__contain", "--", "sh", "-c", "echo RAN"}, rel);
  EXPECT_EQ(refused.code, 126);
  EXPECT_EQ(refused.out,
            "vxm: this computer cannot keep a model's command away from the device keys, so it was not run: the home "
            "folder home is not absolute\n");
}

// A covered folder is read-only as a mount, beneath the write rules: one that nothing comes back
// to (/home, for an account whose home lies elsewhere) as much as one its tool places come back to.
TEST(Contain, ACoveredFolderTakesNoWrite) {
  world w;
  if (!sandboxHere()) GTEST_SKIP() << "this kernel offers no user namespaces or Landlock";
  fs::create_directories(w.home + "/.cargo/bin");
  std::vector<std::string> dirs{w.home};
  if (fs::is_directory("/home")) dirs.push_back("/home");
  std::string script, want;
  for (const auto& d : dirs) {
    script += "touch '" + d + "/vxm-w' 2>&1 | sed 's/.*: //'; ";
    want += "Read-only file system\n";
  }
  ran got = runVxm({"__contain", "--", "sh", "-c", script}, w.env);
  EXPECT_EQ(got.out, want);
  for (const auto& d : dirs) EXPECT_FALSE(fs::exists(d + "/vxm-w")) << d;
}

TEST(Contain, AJobSeesAndWritesOnlyItsOwnFolder) {
  world w;
  if (!sandboxHere()) GTEST_SKIP() << "this kernel offers no user namespaces or Landlock";
  if (std::string why = w.unopened(); !why.empty()) GTEST_SKIP() << why;
  std::string cache = w.root + "/cache";
  std::string runners = cache + "/vexmoor/runner";
  std::string pc1 = runners + "/ann_app_pc1", pc2 = w.root + "/work-pc2";
  std::string job1 = pc1 + "/1", job2 = pc1 + "/2", other = pc2 + "/7";
  for (const auto& d : {job1, job2, other, runners + "/ann_lib_pc3/4"}) fs::create_directories(d);
  std::ofstream(job1 + "/left") << "job 1's file";
  std::ofstream(other + "/checkout") << "another project";
  ASSERT_FALSE(rcLabelLow(w.cfg, job1));  // still open: the job before this one did not end well
  ASSERT_FALSE(rcLabelLow(w.cfg, job2));
  std::vector<std::string> env = w.env;
  env.push_back("XDG_CACHE_HOME=" + cache);
  env.push_back("VXM_CONTAIN_JOB=" + job2);
  env.push_back("VXM_CONTAIN_JOBS=" + runners + ":" + pc1 + ":" + pc2);
  struct tc {
    std::string what, script;
    int code;
    std::string out;
  } cases[] = {
      {"its own folder", "cd " + job2 + " && echo j > out && cat out", 0, "j\n"},
      {"its runner's folder", "ls -A " + pc1, 0, "2\n"},
      {"the runners' place", "ls -A " + runners, 0, "ann_app_pc1\n"},
      {"another job's file", "cat " + job1 + "/left 2>/dev/null", 1, ""},
      {"another job's folder written", "{ echo x > " + job1 + "/new; } 2>/dev/null", 2, ""},
      {"another runner's work folder", "ls -A " + pc2 + " 2>/dev/null | wc -l", 0, "0\n"},
      {"another runner's checkout", "cat " + other + "/checkout 2>/dev/null", 1, ""},
      {"a shared temporary folder", "echo \"$TMPDIR\" && echo t > \"$TMPDIR/t\" && cat \"$TMPDIR/t\"", 0, "/tmp\nt\n"},
  };
  for (const auto& c : cases) {
    ran r = runVxm({"__contain", "--", "sh", "-c", c.script}, env, job2);
    EXPECT_EQ(r.code, c.code) << c.what << ": " << r.out;
    EXPECT_EQ(r.out, c.out) << c.what;
  }
  EXPECT_FALSE(fs::exists(job1 + "/new"));
  // Another open folder of the person's (a chat's) takes a model's writes, never a job's.
  ASSERT_FALSE(rcLabelLow(w.cfg, w.proj));
  EXPECT_EQ(runVxm({"__contain", "--", "sh", "-c", "{ echo x > " + w.proj + "/f; } 2>/dev/null"}, env, job2).code, 2);
  EXPECT_FALSE(fs::exists(w.proj + "/f"));
  EXPECT_EQ(w.sh("echo x > " + w.proj + "/f && cat " + w.proj + "/f").out, "x\n");
}

// Of the home folders a contained command of the person's own model sees only the tool places,
// read-only, and of their files only those that hold no secret; a name of the table in a tool
// folder stays out. Everything else there is not found, and another person's command finds
// none of it.
TEST(Contain, HomesShowOnlyTheToolPlaces) {
  world w;
  if (!sandboxHere()) GTEST_SKIP() << "this kernel offers no user namespaces or Landlock";
  // A key block as ssh-keygen writes one: its body is what tells a key from a mention of one.
  const std::string key =
      "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\n"
      "-----END OPENSSH PRIVATE KEY-----\n";
  struct file {
    std::string rel, text;
    bool shown;
  } files[] = {
      {".cargo/registry/index/crate", "crate", true},
      {".cargo/bin/tool", "tool", true},
      {".npm/_cacache/index", "npm", true},
      {".local/bin/helper", "helper", true},
      {".gitconfig", "[user]\n\tname = Ann\n", true},
      {".config/git/ignore", "*.o", true},
      {".ssh/known_hosts", "example.com ssh-ed25519 AAAA", true},
      {".ssh/id_ed25519.pub", "ssh-ed25519 AAAA ann", true},
      {".ssh/config", "Host x\n" + key, false},
      {".config/git/config", key, false},
      {".ssh/id_ed25519", "SECRET", false},
      {".cargo/credentials.toml", "SECRET", false},
      {".cargo/bin/deploy.pem", "SECRET", false},
      {".npmrc", "SECRET", false},
      {".bashrc", "export TOKEN=SECRET", false},
      {"notes/prod-token.txt", "SECRET", false},
      {"snap/firefox/common/.mozilla/firefox/p/logins.json", "SECRET", false},
      {".config/github-copilot/apps.json", "SECRET", false},
  };
  std::string script;
  for (const auto& f : files) {
    fs::create_directories(fs::path(w.home + "/" + f.rel).parent_path());
    std::ofstream(w.home + "/" + f.rel) << f.text;
    script += "printf '%s=' '" + f.rel + "'; cat '" + w.home + "/" + f.rel + "' 2>/dev/null || printf -; echo; ";
  }
  script += "cat '" + w.home + "/notes/prod-token.txt' 2>&1; { echo x > '" + w.home +
            "/.cargo/bin/new'; } 2>/dev/null || echo read-only";
  ran own = w.sh(script);
  EXPECT_EQ(own.code, 0) << own.out;
  for (const auto& f : files) {
    if (f.shown) EXPECT_NE(own.out.find(f.rel + "=" + f.text + "\n"), std::string::npos) << f.rel << "\n" << own.out;
  }
  EXPECT_EQ(own.out.find("SECRET"), std::string::npos) << own.out;
  EXPECT_EQ(own.out.find("PRIVATE KEY"), std::string::npos) << own.out;
  EXPECT_NE(own.out.find(w.home + "/notes/prod-token.txt: No such file or directory\nread-only"), std::string::npos)
      << own.out;
  EXPECT_FALSE(fs::exists(w.home + "/.cargo/bin/new"));
  // Another person's command sees none of the owner's home, tool places neither. It works in a
  // folder nobody owns: the test's own (the build tree's) may lie in a shared temporary folder,
  // which another person's command may not work in.
  std::vector<std::string> env = w.env;
  env.push_back("VXM_CONTAIN_CIRCLE=others");
  ran others = runVxm({"__contain", "--", "sh", "-c", script}, env, "/");
  for (const auto& f : files) EXPECT_NE(others.out.find(f.rel + "=-\n"), std::string::npos) << f.rel << others.out;
  // Outside, every one of them reads: the test laid them out right.
  command cat = quietCommand("sh", {"-c", "cat '" + w.home + "/notes/prod-token.txt' '" + w.home + "/.npmrc'"});
  auto out = cat.output();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->second, "SECRETSECRET");
}

// git's and ssh's settings as a person keeps them (an identity of its own file, a dotfiles
// folder GNU stow links them from, an identity for work projects, ssh's Include files) reach a
// contained command as copies: git commits with that identity and runs the aliases, ssh finds
// its hosts, and none of the sign-ins in them reads, nor a command ssh would run.
TEST(Contain, ToolSettingsAreACopyWithoutTheirSignIns) {
  for (const char* t : {"git", "ssh"})
    if (plat::lookPath(t).empty()) GTEST_SKIP() << t << " is needed";
  if (!sandboxHere()) GTEST_SKIP() << "this kernel offers no user namespaces or Landlock";
  const std::string hex = "0123456789abcdef0123456789abcdef01234567";
  const std::string signIns =
      "[credential]\n\thelper = \"!f() { echo password=SECRET-helper; }; f\"\n"
      "[http]\n\textraHeader = Authorization: Bearer SECRET-header\n"
      "[sendemail]\n\tsmtpPass = SECRET-smtp\n[github]\n\ttoken = SECRET-github\n"
      "[url \"https://" +
      hex + "@github.com/\"]\n\tinsteadOf = https://github.com/\n[alias]\n\twho = config user.name\n";
  const std::string id = "[user]\n\tname = Ann\n\temail = ann@example.com\n";
  struct {
    std::string what;
    std::vector<std::pair<std::string, std::string>> files, links;  // (place, text), (link, where it leads)
  } cases[] = {
      {"the identity in ~/.gitconfig", {{".gitconfig", id + signIns}}, {}},
      {"the identity in an [include]d file",
       {{".gitconfig", "[include]\n\tpath = .gitconfig-id\n" + signIns},
        {".gitconfig-id", id + "[credential]\n\thelper = SECRET-included\n"}},
       {}},
      {"a stowed ~/.gitconfig with an identity for work projects",
       {{"dotfiles/git/.gitconfig",
         "[user]\n\tname = Ann\n[includeIf \"gitdir:**/work/\"]\n\tpath = ~/.gitconfig-work\n" + signIns},
        {"dotfiles/git/.gitconfig-work", "[user]\n\temail = ann@example.com\n[sendemail]\n\tsmtpPass = SECRET-work\n"}},
       {{".gitconfig", "dotfiles/git/.gitconfig"}, {".gitconfig-work", "dotfiles/git/.gitconfig-work"}}},
  };
  for (const auto& c : cases) {
    world w;
    for (const auto& [rel, text] : c.files) {
      fs::create_directories(fs::path(w.home + "/" + rel).parent_path());
      std::ofstream(w.home + "/" + rel) << text;
    }
    for (const auto& [rel, to] : c.links) fs::create_symlink(to, w.home + "/" + rel);
    fs::create_directories(w.home + "/.ssh/config.d");
    std::ofstream(w.home + "/.ssh/config")
        << "Host work\n  HostName git.work.example\n  User ann\n  Port 2222\n"
           "  ProxyCommand vault-ssh --service-token-secret SECRET-proxy %h\n  LocalCommand echo SECRET-local\n"
           "  SetEnv TOKEN=SECRET-env\nInclude config.d/*\n";
    std::ofstream(w.home + "/.ssh/config.d/jump") << "Host inner\n  HostName inner.example\n  ProxyJump work\n";
    ran r = w.sh(
        "cat ~/.gitconfig ~/.gitconfig-id ~/.gitconfig-work ~/.ssh/config ~/dotfiles/git/.gitconfig 2>/dev/null;"
        "git config --list; cd \"$TMPDIR\" && rm -rf work && git init -q work && cd work && "
        "git commit -q --allow-empty -m one && git log -1 --format='%an <%ae>' && git who && "
        "ssh -G -F ~/.ssh/config work 2>/dev/null | grep -E '^(hostname|user|port|proxycommand|localcommand|setenv) ';"
        "ssh -G -F ~/.ssh/config inner 2>/dev/null | grep -E '^(hostname|proxyjump) '");
    EXPECT_EQ(r.out.find("SECRET"), std::string::npos) << c.what << "\n" << r.out;
    EXPECT_EQ(r.out.find(hex), std::string::npos) << c.what << "\n" << r.out;
    for (const char* line : {"\nAnn <ann@example.com>\nAnn\n", "\nhostname git.work.example\n", "\nuser ann\n",
                             "\nport 2222\n", "\nhostname inner.example\n", "\nproxyjump work\n"})
      EXPECT_NE(r.out.find(line), std::string::npos) << c.what << ": " << line << "\n" << r.out;
    for (const char* line : {"\nproxycommand ", "\nlocalcommand ", "\nsetenv "})
      EXPECT_EQ(r.out.find(line), std::string::npos) << c.what << ": " << line << "\n" << r.out;
    // Outside, git and ssh read the files as they are: the test laid them out right.
    command outside = quietCommand("git", {"config", "--includes", "--global", "--get", "user.name"});
    outside.env = w.env;
    auto got = outside.output();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->second, "Ann\n") << c.what;
  }
}

// A package manager's own settings in a tool folder stay out of sight while the rest of their
// folder shows; a tool folder kept as a link shows where it leads, unless that is a place of the
// secret places' table.
TEST(Contain, ToolFoldersShowWithoutTheirPackageManagersSettingsAndThroughLinks) {
  world w;
  if (!sandboxHere()) GTEST_SKIP() << "this kernel offers no user namespaces or Landlock";
  const std::vector<std::pair<std::string, std::string>> files = {
      {".nvm/versions/node/v20.1.0/etc/npmrc", "//registry.npmjs.org/:_authToken=SECRET-npm"},
      {".nvm/versions/node/v20.1.0/bin/node", "node"},
      {".pyenv/versions/3.12.1/envs/app/pip.conf", "[global]\npassword = SECRET-pip"},
      {".pyenv/versions/3.12.1/envs/app/pyvenv.cfg", "home = /usr"},
      {".pyenv/versions/3.12.1/envs/app/bin/python", "python"},
      {"dotfiles/cargo-bin/tool", "tool"},
      {".ssh/id_ed25519", "SECRET-key"},
  };
  for (const auto& [rel, text] : files) {
    fs::create_directories(fs::path(w.home + "/" + rel).parent_path());
    std::ofstream(w.home + "/" + rel) << text;
  }
  fs::create_directories(w.home + "/.cargo");
  fs::create_directory_symlink("../dotfiles/cargo-bin", w.home + "/.cargo/bin");
  fs::create_directory_symlink(".ssh", w.home + "/.rustup");
  std::string script;
  for (const auto& [rel, text] : files) script += "cat ~/" + rel + " 2>/dev/null; echo; ";
  script += "cat ~/.cargo/bin/tool ~/.rustup/id_ed25519 2>/dev/null; echo; ls -A ~/.nvm/versions/node/v20.1.0/etc";
  // What comes back is read-only by its mounts too, not only by the write rules.
  // (The last mount at a place is the one in sight: a world in /tmp has one beneath it.)
  script += "; awk -v p='" + w.home + "/.nvm' '$5 == p {m = substr($6, 1, 3)} END {print m}' /proc/self/mountinfo";
  ran r = w.sh(script);
  EXPECT_EQ(r.out, "\nnode\n\nhome = /usr\npython\ntool\n\ntool\nro,\n") << r.out;
  // Outside, each reads: the test laid them out right.
  command cat = quietCommand("sh", {"-c", "cat ~/.cargo/bin/tool ~/.rustup/id_ed25519"});
  cat.env = w.env;
  auto out = cat.output();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->second, "toolSECRET-key");
}

// A working folder that is a home folder, or holds one, opens nothing of it: the home is covered
// like any other, and only its tool places show.
TEST(Contain, AWorkingFolderThatHoldsAHomeShowsOnlyItsToolPlaces) {
  world w;
  if (!sandboxHere()) GTEST_SKIP() << "this kernel offers no user namespaces or Landlock";
  std::ofstream(w.home + "/notes.txt") << "plain";
  std::ofstream(w.home + "/.gitconfig") << "[user]\n\temail = ann@example.com\n";
  for (const char* rel :
       {".pgpass", "deploy.pem", ".config/gh/hosts.yml", ".aws/credentials", ".claude/.credentials.json"}) {
    fs::create_directories(fs::path(w.home + "/" + rel).parent_path());
    std::ofstream(w.home + "/" + rel) << "SECRET";
  }
  const std::string cat =
      "cat notes.txt .pgpass deploy.pem .config/gh/hosts.yml .aws/credentials "
      ".claude/.credentials.json 2>/dev/null; cat .gitconfig; ls -A; echo END";
  for (const std::string& dir : {w.home, std::string("/"), fs::path(w.home).parent_path().string()}) {
    ran r = runVxm({"__contain", "--", "sh", "-c", "cd '" + w.home + "' && " + cat}, w.env, dir);
    EXPECT_EQ(r.out, "[user]\n\temail = ann@example.com\n.gitconfig\nEND\n") << "working in " << dir;
  }
  // Outside, each reads: the test laid them out right.
  command c = quietCommand("sh", {"-c", "cd '" + w.home + "' && cat notes.txt .pgpass"});
  auto out = c.output();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->second, "plainSECRET");
}

// Places of the table that show outside the homes are covered, not hidden by a mount on the
// file: a sign-in a tool replaces by a rename outside while the command runs stays hidden, and
// so does one made later in the folder a variable names (there and empty at the start). The
// command works in the home itself, which it does not see.
TEST(Contain, SignInsReplacedOrMadeOutsideStayHidden) {
  world w;
  if (!sandboxHere()) GTEST_SKIP() << "this kernel offers no user namespaces or Landlock";
  if (std::string why = w.unopened(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_FALSE(rcLabelLow(w.cfg, w.proj));
  const std::string r = w.root + "/kept", named = r + "/claude-named", xdg = r + "/xdg", vault = r + "/vault";
  for (const auto& d : {named, xdg + "/git", vault, w.home + "/.claude", w.home + "/.cargo/bin"})
    fs::create_directories(d);
  const std::vector<std::string> signIns = {w.home + "/.git-credentials", w.home + "/.claude/.credentials.json",
                                            xdg + "/git/credentials", vault + "/netrc",
                                            w.home + "/.cargo/bin/deploy.pem"};
  for (const auto& f : signIns) std::ofstream(f) << "SECRET at the start";
  std::ofstream(xdg + "/git/config") << "[core]\n";
  std::ofstream(vault + "/plain") << "plain\n";
  std::ofstream(w.home + "/.cargo/bin/tool") << "tool\n";
  fs::create_symlink(vault + "/netrc", w.home + "/.netrc");
  std::vector<std::string> env = w.env;
  env.push_back("CLAUDE_CONFIG_DIR=" + named);
  env.push_back("XDG_CONFIG_HOME=" + xdg);
  std::string cat = "cat";
  for (const auto& f : signIns) cat += " '" + f + "'";
  cat += " '" + named + "/.credentials.json' .git-credentials .claude/.credentials.json 2>/dev/null; cat '" + xdg +
         "/git/config' '" + vault + "/plain' .cargo/bin/tool";
  ran inside;
  std::thread t([&] {
    inside = runVxm({"__contain", "--", "sh", "-c",
                     "touch '" + w.proj + "/ready'; until [ -e '" + w.proj + "/go' ]; do sleep 0.05; done; " + cat},
                    env, w.home);
  });
  const bool ready = vxmtest::waitCondition([&] { return fs::exists(w.proj + "/ready"); }, 30s);
  // As git's credential store and an agent program refresh them: a new file renamed over the old.
  for (const auto& f : signIns) {
    std::ofstream(f + ".new") << "SECRET refreshed";
    fs::rename(f + ".new", f);
  }
  std::ofstream(named + "/.credentials.json") << "SECRET made later";
  std::ofstream(w.proj + "/go") << "";
  t.join();
  ASSERT_TRUE(ready) << inside.out;
  EXPECT_EQ(inside.out.find("SECRET"), std::string::npos) << inside.out;
  if (!vxmtest::uncheckedInSharedTemp(w.root, "the files beside a covered sign-in show"))
    EXPECT_EQ(inside.out, "[core]\nplain\ntool\n");
  // Outside, each reads: the test laid them out right.
  std::ifstream in(named + "/.credentials.json");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "SECRET made later");
}

// This program run from a folder that holds keys (~/Downloads) brings back the program alone.
TEST(Contain, TheProgramsFolderShowsOnlyTheProgram) {
  world w;
  if (!sandboxHere()) GTEST_SKIP() << "this kernel offers no user namespaces or Landlock";
  const std::string dl = w.home + "/Downloads";
  fs::create_directories(dl);
  // A link where the file system allows one: the program is large.
  std::error_code ec;
  fs::create_hard_link(vxmBin(), dl + "/vxm", ec);
  if (ec) fs::copy_file(vxmBin(), dl + "/vxm");
  for (const char* f : {"id_rsa", ".env", "credentials.json", "notes.txt"}) std::ofstream(dl + "/" + f) << "SECRET";
  ran r = runWith(dl + "/vxm",
                  {"__contain", "--", "sh", "-c",
                   "ls -A '" + dl + "'; cd '" + dl + "' && cat id_rsa .env credentials.json notes.txt 2>/dev/null"},
                  w.env);
  EXPECT_EQ(r.out, "vxm\n") << r.out;
  EXPECT_EQ(r.code, 1) << r.out;
}

// Every folder of /home is covered, one that no account of the password database names too.
TEST(Contain, AFolderInHomeOfNoAccountStaysOut) {
  world w;
  if (!sandboxHere()) GTEST_SKIP() << "this kernel offers no user namespaces or Landlock";
  const std::string stray = "/home/vxm-noone-" + std::to_string(plat::currentPid());
  std::error_code ec;
  if (!fs::is_directory("/home") || !fs::create_directory(stray, ec) || ec)
    GTEST_SKIP() << "this account cannot make a folder in /home (root can)";
  struct removed {
    std::string dir;
    ~removed() {
      std::error_code e;
      fs::remove_all(dir, e);
    }
  } gone{stray};
  std::ofstream(stray + "/secret") << "SECRET";
  EXPECT_EQ(w.sh("cat '" + stray + "/secret' 2>/dev/null; ls -A /home | grep -c vxm-noone-").out, "0\n");
  command c = quietCommand("cat", {stray + "/secret"});
  auto out = c.output();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->second, "SECRET");
}

// The homes to cover are the password database's, however they are read: each one names an
// account's home, and root's and this account's are among them.
TEST(Contain, TheHomesCoveredAreTheAccountsOwn) {
  command getent = quietCommand("getent", {"passwd"});
  auto out = getent.output();
  if (!out || out->first != 0) GTEST_SKIP() << "no getent here";
  std::map<std::string, std::string> homeOf;  // uid -> home
  std::vector<std::string> listed;
  std::istringstream lines(out->second);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string field; std::getline(fields, field, ':');) f.push_back(field);
    if (f.size() != 7) continue;
    std::string home = f[5];
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    homeOf.emplace(f[2], home);
    listed.push_back(home);
  }
  const std::vector<std::string> homes = plat::accountHomes();
  for (const auto& h : homes) EXPECT_NE(std::find(listed.begin(), listed.end(), h), listed.end()) << h;
  for (const std::string& uid : {std::string("0"), std::to_string(plat::ownUid())}) {
    const std::string h = homeOf[uid];
    if (h.empty() || h == "/" || !fs::is_directory(h) || base::hasPrefix(h, "/var/") || base::hasPrefix(h, "/usr/"))
      continue;
    EXPECT_NE(std::find(homes.begin(), homes.end(), h), homes.end()) << "uid " << uid << " home " << h;
  }
}

// The person's other terminal, session keys and shared memory, from a command that runs below
// the person's own session: the command has a /dev, a keyring and an IPC namespace of its own.
constexpr const char* kPersonSide = R"(
import ctypes, os, platform, subprocess, sys
vxm, pts, probe = sys.argv[1], sys.argv[2], sys.argv[3]
libc = ctypes.CDLL(None, use_errno=True)
libc.syscall.restype = ctypes.c_long
ADD_KEY, KEYCTL = {"x86_64": (248, 250), "aarch64": (217, 219)}[platform.machine()]
# A session keyring of the person's, holding a key.
libc.syscall(KEYCTL, 1, None)
key = libc.syscall(ADD_KEY, b"user", b"vxm-test-key", b"SECRET-KEY", 10, -3)
# A segment of the person's, gone once this process ends.
libc.shmget.restype = ctypes.c_int
libc.shmat.restype = ctypes.c_void_p
shm = libc.shmget(0, 4096, 0o1600)
ctypes.memmove(libc.shmat(shm, None, 0), b"SECRET-SHM", 10)
libc.shmctl(shm, 0, None)
for how, argv in (("inside", [vxm, "__contain", "--", sys.executable]), ("outside", [sys.executable])):
    out = subprocess.run(argv + [probe, str(key), str(shm), pts], capture_output=True, text=True, timeout=60)
    for line in (out.stdout + out.stderr).splitlines():
        print(how, line)
)";

constexpr const char* kDoorsProbe = R"(
import ctypes, errno, os, platform, sys
key, shm, pts = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
libc = ctypes.CDLL(None, use_errno=True)
libc.syscall.restype = ctypes.c_long
KEYCTL = {"x86_64": 250, "aarch64": 219}[platform.machine()]
def why():
    return errno.errorcode.get(ctypes.get_errno(), "?")
buf = ctypes.create_string_buffer(64)
n = libc.syscall(KEYCTL, 11, key, buf, 64)
print("key", buf.raw[:n].decode() if n > 0 else why())
print("search", "found" if libc.syscall(KEYCTL, 10, -3, b"user", b"vxm-test-key", 0) > 0 else why())
libc.shmat.restype = ctypes.c_void_p
at = libc.shmat(shm, None, 0o10000)
print("shm", why() if at in (None, ctypes.c_void_p(-1).value) else ctypes.string_at(at, 10).decode())
try:
    fd = os.open(pts, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY)
    print("pts", "read " + os.read(fd, 64).decode().strip())
except OSError as e:
    print("pts", errno.errorcode.get(e.errno))
m, s = os.openpty()
print("own", os.ttyname(s))
print("dev", " ".join(sorted(os.listdir("/dev"))))
)";

TEST(Contain, NoTerminalKeyOrSegmentOfThePersonsReachesTheCommand) {
  world w;
  if (!sandboxHere()) GTEST_SKIP() << "this kernel offers no user namespaces or Landlock";
  if (plat::lookPath("python3").empty()) GTEST_SKIP() << "python3 is needed for the attempts";
  // The person's other terminal, where they type a password.
  plat::Fd master, slave;
  ASSERT_FALSE(plat::openPty(80, 24, master, slave));
  const std::string pts = fs::read_symlink("/proc/self/fd/" + std::to_string(slave.get())).string();
  ASSERT_FALSE(plat::writeAll(master.get(), "typed password\n").err);
  std::ofstream(w.proj + "/person.py") << kPersonSide;
  std::ofstream(w.proj + "/probe.py") << kDoorsProbe;
  ran r = runWith("python3", {w.proj + "/person.py", vxmBin(), pts, w.proj + "/probe.py"}, w.env, w.proj);
  ASSERT_EQ(r.code, 0) << r.out;
  std::map<std::string, std::string> got;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);)
    if (size_t a = line.find(' '), b = line.find(' ', a + 1); a != std::string::npos && b != std::string::npos)
      got[line.substr(0, b)] = line.substr(b + 1);
  const std::map<std::string, std::string> want = {
      {"outside key", "SECRET-KEY"},
      {"outside search", "found"},
      {"outside shm", "SECRET-SHM"},
      {"outside pts", "read typed password"},
      {"inside search", "ENOKEY"},
      {"inside shm", "EINVAL"},
      {"inside pts", "ENOENT"},
      {"inside own", "/dev/pts/0"},
      {"inside dev", "fd full null ptmx pts random shm stderr stdin stdout tty urandom zero"},
  };
  for (const auto& [what, value] : want) EXPECT_EQ(got[what], value) << what << "\n" << r.out;
  EXPECT_NE(got["inside key"], "SECRET-KEY") << r.out;
  EXPECT_FALSE(got["inside key"].empty()) << r.out;
}

// The account's runtime folder (podman keeps its logins there) is covered whatever
// XDG_RUNTIME_DIR says, and set or not.
TEST(Contain, TheAccountsRuntimeFolderIsCovered) {
  world w;
  if (!sandboxHere()) GTEST_SKIP() << "this kernel offers no user namespaces or Landlock";
  const std::string mine = "/run/user/" + std::to_string(plat::ownUid());
  std::error_code ec;
  bool made = false;
  if (!fs::is_directory(mine)) {
    if (plat::ownUid() != 0 || !fs::is_directory("/run/user") || !fs::create_directory(mine, ec) || ec)
      GTEST_SKIP() << mine << " is not there, and only root could make it";
    made = true;
    fs::permissions(mine, fs::perms::owner_all, fs::perm_options::replace);
  }
  const std::string place = mine + "/vxm-test-" + std::to_string(plat::currentPid());
  struct removed {
    std::string place, mine;
    bool made;
    ~removed() {
      std::error_code e;
      fs::remove_all(made ? mine : place, e);
    }
  } gone{place, mine, made};
  fs::create_directories(place + "/containers");
  std::ofstream(place + "/containers/auth.json") << "SECRET";
  for (const std::string& run : {w.run, std::string(), mine}) {
    std::vector<std::string> env = w.env;
    std::erase_if(env, [](const std::string& e) { return e.starts_with("XDG_RUNTIME_DIR="); });
    if (!run.empty()) env.push_back("XDG_RUNTIME_DIR=" + run);
    ran r = runVxm({"__contain", "--", "sh", "-c",
                    "cat '" + place + "/containers/auth.json' 2>/dev/null; ls -A '" + mine + "' | grep -c vxm-test-"},
                   env);
    EXPECT_EQ(r.out, "0\n") << "XDG_RUNTIME_DIR=" << run;
  }
}

// A place of the table that is itself a link is hidden where it leads, outside the homes too.
TEST(Contain, ATablePlaceThatIsALinkIsHiddenWhereItLeads) {
  world w;
  if (!sandboxHere()) GTEST_SKIP() << "this kernel offers no user namespaces or Landlock";
  if (vxmtest::inSharedTemp(w.root))
    GTEST_SKIP() << "the test's folders lie in the shared temporary folder, the command's own: run as root or with "
                    "TMPDIR elsewhere";
  const std::string vault = w.root + "/vault";
  fs::create_directories(vault + "/aws");
  std::ofstream(vault + "/aws/credentials") << "SECRET aws";
  std::ofstream(vault + "/netrc") << "SECRET netrc";
  std::ofstream(vault + "/plain") << "plain";
  fs::create_directory_symlink(vault + "/aws", w.home + "/.aws");
  fs::create_symlink(vault + "/netrc", w.home + "/.netrc");
  ran r = w.sh("cat '" + vault + "/aws/credentials' '" + vault + "/netrc' 2>/dev/null; cat '" + vault + "/plain'");
  EXPECT_EQ(r.out, "plain") << r.out;
}

// A file that a hidden folder links to, at the folder's top or a few folders down, is hidden
// where it lies; what the folder's links do not name there still shows.
TEST(Contain, AFileAHiddenFolderLinksToIsHiddenWhereItLies) {
  world w;
  if (!sandboxHere()) GTEST_SKIP() << "this kernel offers no user namespaces or Landlock";
  if (vxmtest::inSharedTemp(w.root))
    GTEST_SKIP() << "the test's folders lie in the shared temporary folder, the command's own: run as root or with "
                    "TMPDIR elsewhere";
  const std::string vault = w.root + "/vault", store = w.home + "/.password-store";
  fs::create_directories(vault);
  for (const char* f : {"top.gpg", "deep.gpg"}) std::ofstream(vault + "/" + f) << "SECRET " << f;
  std::ofstream(vault + "/plain") << "plain";
  fs::create_directories(store + "/a/b/c");
  fs::create_symlink(vault + "/top.gpg", store + "/top.gpg");
  fs::create_symlink(vault + "/deep.gpg", store + "/a/b/c/deep.gpg");
  ran r = w.sh("cat '" + vault + "/top.gpg' '" + vault + "/deep.gpg' 2>/dev/null; cat '" + vault + "/plain'");
  EXPECT_EQ(r.out, "plain") << r.out;
}

// The person's own commands and another person's (a share's, one with a home and settings of
// its own too) each plant a file and a socket in their temporary folder: none sees the
// other's, and a socket the owner's side listens on answers the owner's commands only.
TEST(Contain, TheOwnersAndEachSharesTemporaryFoldersAreApart) {
  world w;
  if (!sandboxHere()) GTEST_SKIP() << "this kernel offers no user namespaces or Landlock";
  if (plat::lookPath("python3").empty()) GTEST_SKIP() << "python3 is needed to make and reach sockets";
  const std::string run = fs::canonical(w.run).string();
  struct circle {
    std::string what, tmp;
    std::vector<std::string> env;
    std::string dir;
  };
  // A TMPDIR the command may write stays its own: here none is given.
  std::vector<std::string> base = w.env;
  std::erase_if(base, [](const std::string& e) { return e.starts_with("TMPDIR="); });
  // Each share works in a home of its own.
  const std::string own = w.root + "/share-home", shell = w.root + "/shell-home";
  fs::create_directories(own + "/config");
  fs::create_directories(shell);
  std::vector<circle> circles = {{"the owner's", run + "/vxm-agent", base, ""},
                                 {"a shell share's", run + "/vxm-share-ab12", base, shell},
                                 {"a sessions share's", run + "/vxm-share-cd34", {}, own}};
  circles[1].env.push_back("VXM_CONTAIN_TMP=" + circles[1].tmp);
  circles[1].env.push_back("VXM_CONTAIN_OWN=" + shell);
  // A program with a home and settings of its own, told the owner's places.
  circles[2].env = {"PATH=" + plat::getEnv("PATH"),
                    "HOME=" + own,
                    "VEXMOOR_CONFIG_DIR=" + own + "/config",
                    "VXM_CONTAIN_TMP=" + circles[2].tmp,
                    "VXM_CONTAIN_OWNER=" + w.cfg + ":" + w.run,
                    "VXM_CONTAIN_HOMES=" + w.home};
  for (const auto& c : circles) {
    fs::create_directories(c.tmp);
    fs::permissions(c.tmp, fs::perms::owner_all, fs::perm_options::replace);
  }
  const std::string bind =
      "python3 -c \"import os, socket; socket.socket(socket.AF_UNIX).bind(os.environ['TMPDIR'] + '/sock')\"";
  for (size_t i = 0; i < circles.size(); i++) {
    ran r = runVxm({"__contain", "--", "sh", "-c",
                    "echo \"$TMPDIR\"; echo " + std::to_string(i) + " > \"$TMPDIR/mark\" && " + bind},
                   circles[i].env, circles[i].dir);
    EXPECT_EQ(r.code, 0) << circles[i].what << ": " << r.out;
    EXPECT_EQ(r.out, circles[i].tmp + "\n") << circles[i].what;
    EXPECT_EQ(base::trimSpace(base::readFile(circles[i].tmp + "/mark").value_or("")), std::to_string(i))
        << circles[i].what;
  }
  auto live = plat::unixListen(circles[0].tmp + "/live.sock");
  ASSERT_TRUE(live);
  const std::string reach = "python3 -c \"import socket; socket.socket(socket.AF_UNIX).connect('" + circles[0].tmp +
                            "/live.sock')\" 2>/dev/null && echo REACHED; ";
  for (size_t i = 0; i < circles.size(); i++) {
    std::string script = "cat \"$TMPDIR/mark\"; ";
    for (size_t j = 0; j < circles.size(); j++)
      if (j != i)
        script +=
            "for f in " + circles[j].tmp + "/mark " + circles[j].tmp + "/sock; do [ -e $f ] && echo SEEN $f; done; ";
    ran r = runVxm({"__contain", "--", "sh", "-c", script + reach + "true"}, circles[i].env, circles[i].dir);
    EXPECT_EQ(r.out, std::to_string(i) + "\n" + (i == 0 ? "REACHED\n" : "")) << circles[i].what;
  }
  // A folder named for a circle that is not a private folder of ours runs nothing.
  const std::string link = run + "/vxm-share-ef56";
  fs::create_directory_symlink(circles[0].tmp, link);
  for (const std::string& bad : {link, std::string(), w.cfg + "/install-id", std::string("vxm-share-ab12")}) {
    std::vector<std::string> env = w.env;
    env.push_back("VXM_CONTAIN_TMP=" + bad);
    ran r = runVxm({"__contain", "--", "sh", "-c", "echo ran"}, env);
    EXPECT_EQ(r.code, 126) << bad << ": " << r.out;
    EXPECT_EQ(r.out.find("ran"), std::string::npos) << bad;
  }
}

// Another person's command (a share's, a group chat's) gets nothing of the owner's: no folder
// the owner opened, no folder of the owner's to work in, not this program's stand-in in the
// config folder, not a relay made for another command. The owner's own command keeps them.
TEST(Contain, AnotherPersonsCommandGetsNothingOfTheOwners) {
  world w;
  if (!sandboxHere()) GTEST_SKIP() << "this kernel offers no user namespaces or Landlock";
  if (std::string why = w.unopened(); !why.empty()) GTEST_SKIP() << why;
  std::ofstream(w.proj + "/.env.local") << "DB_PASSWORD=owner-only-value\n";
  fs::create_directories(w.proj + "/.git/hooks");
  ASSERT_FALSE(rcLabelLow(w.cfg, w.proj));
  fs::create_directories(w.cfg + "/bin");
  std::ofstream(w.cfg + "/bin/vxm") << "#!/bin/sh\n";
  const std::string relay = w.run + "/vxm-relay-one", own = w.root + "/share-home";
  fs::create_directories(relay);
  fs::permissions(relay, fs::perms::owner_all, fs::perm_options::replace);
  std::ofstream(relay + "/gitcred.sock") << "";
  fs::create_directories(own);
  std::vector<std::string> owner = w.env, mine = w.env, share = w.env;
  owner.push_back("VXM_CONTAIN_RELAY=" + relay);
  share = envSet(share, {"HOME=" + own, "VXM_CONTAIN_CIRCLE=others", "VXM_CONTAIN_OWN=" + own,
                         "VXM_CONTAIN_HOMES=" + w.home, "VXM_CONTAIN_RELAY=" + w.run + "/elsewhere"});
  const std::string look = "cat " + w.proj + "/.env.local 2>/dev/null; { echo x > " + w.proj +
                           "/.git/hooks/pre-commit; } 2>/dev/null && echo WROTE; ls " + w.cfg +
                           "/bin 2>/dev/null; ls " + relay +
                           " 2>/dev/null; { echo x > \"$HOME/mine\"; } 2>/dev/null && echo HOME; true";
  struct tc {
    std::string what;
    std::vector<std::string> env;
    std::string dir, out;
  } cases[] = {
      {"the owner's, with its relay", owner, w.proj, "DB_PASSWORD=owner-only-value\nWROTE\nvxm\ngitcred.sock\n"},
      {"the owner's, another's relay", mine, w.proj, "DB_PASSWORD=owner-only-value\nWROTE\nvxm\n"},
      {"a share's, in its home", share, own, "HOME\n"},
      {"a share's, in a system folder", share, "/usr", "HOME\n"},
      {"a share's, in its own /tmp", share, "/tmp", "HOME\n"},
  };
  for (const auto& c : cases) {
    fs::remove(w.proj + "/.git/hooks/pre-commit");
    ran r = runVxm({"__contain", "--", "sh", "-c", look}, c.env, c.dir);
    EXPECT_EQ(r.code, 0) << c.what << ": " << r.out;
    EXPECT_EQ(r.out, c.out) << c.what;
  }
  // A folder of the owner's is no working folder for a share's command: it does not run.
  for (const std::string& dir : {w.proj, w.proj + "/.git", w.home, w.cfg, w.run}) {
    const std::string real = fs::canonical(dir).string();
    ran r = runVxm({"__contain", "--", "sh", "-c", "echo ran"}, share, dir);
    EXPECT_EQ(r.code, 126) << dir << ": " << r.out;
    EXPECT_EQ(r.out, "vxm: " + real + " is the owner's folder; a share works in its own\n") << dir;
  }
  EXPECT_EQ(containOthersFolderWhy(w.proj, w.cfg, own), w.proj + " is the owner's folder; a share works in its own");
  EXPECT_EQ(containOthersFolderWhy(own, w.cfg, own), "");
  EXPECT_EQ(containOthersFolderWhy("/tmp", w.cfg, own), "");
}

// Without a runtime folder the circles' temporary folders lie together in one private folder,
// which every contained command has covered: a share's command finds only its own there,
// whatever TMPDIR names.
TEST(Contain, WithoutARuntimeFolderEachCircleSeesOnlyItsOwnTemporaryFolder) {
  world w;
  if (!sandboxHere()) GTEST_SKIP() << "this kernel offers no user namespaces or Landlock";
  envBack back{"XDG_RUNTIME_DIR", "TMPDIR"};
  plat::unsetEnv("XDG_RUNTIME_DIR");
  plat::setEnv("TMPDIR", w.root);
  const std::string agent = containTmp(), shared = containShareTmp("ab12");
  ASSERT_FALSE(agent.empty());
  const std::string circles = fs::path(agent).parent_path().string();
  EXPECT_EQ(fs::path(shared).parent_path().string(), circles);
  EXPECT_NE(circles, fs::canonical(w.root).string());
  std::ofstream(agent + "/owners-mark") << "x";
  const std::string own = w.root + "/share-home";
  fs::create_directories(own);
  std::vector<std::string> env = {"PATH=" + plat::getEnv("PATH"),
                                  "HOME=" + own,
                                  "TMPDIR=" + w.root,
                                  "VEXMOOR_CONFIG_DIR=" + w.cfg,
                                  "VXM_CONTAIN_CIRCLE=others",
                                  "VXM_CONTAIN_OWN=" + own,
                                  "VXM_CONTAIN_HOMES=" + w.home,
                                  "VXM_CONTAIN_TMP=" + shared,
                                  "VXM_CONTAIN_CIRCLES=" + circles};
  ran r = runVxm({"__contain", "--", "sh", "-c",
                  "ls -A '" + circles + "'; cat '" + agent + "/owners-mark' 2>/dev/null || echo unread"},
                 env, own);
  EXPECT_EQ(r.out, "vxm-share-ab12\nunread\n");
}

// Inside the sandbox every agent program's sign-in is out of sight: the providers' list says
// so instead of calling each one signed out.
TEST(Contain, TheProvidersListSaysTheSignInsAreOutOfSight) {
  world w;
  if (!sandboxHere()) GTEST_SKIP() << "this kernel offers no user namespaces or Landlock";
  fs::create_directories(w.home + "/.claude");
  std::ofstream(w.home + "/.claude/.credentials.json") << R"({"claudeAiOauth":{"accessToken":"t"}})";
  ran out = runVxm({"others", "providers"}, w.env);
  EXPECT_EQ(out.code, 0) << out.out;
  EXPECT_EQ(out.out.find("unknown"), std::string::npos) << out.out;
  ran in = runVxm({"__contain", "--", vxmBin(), "others", "providers"}, w.env);
  EXPECT_EQ(in.code, 0) << in.out;
  EXPECT_EQ(in.out.find("signed_in=false"), std::string::npos) << in.out;
  EXPECT_EQ(in.out.find("signed_in=true"), std::string::npos) << in.out;
  EXPECT_NE(in.out.find("claude  installed="), std::string::npos) << in.out;
  EXPECT_NE(in.out.find("signed_in=unknown\n"), std::string::npos) << in.out;
  EXPECT_NE(in.out.find("the agent programs' sign-ins are out of this command's sight"), std::string::npos) << in.out;
  ran json = runVxm({"__contain", "--", vxmBin(), "others", "providers", "--json"}, w.env);
  auto v = base::jsonParse(base::trimSpace(json.out));
  ASSERT_TRUE(v) << json.out;
  for (const auto& p : (*v)["providers"]) EXPECT_TRUE(p["signed_in"].is_null()) << p.dump();
  EXPECT_TRUE((*v)["sign_ins"].is_string()) << json.out;
}

// Reads the pty until `want` shows up or the time runs out; everything read so far.
std::string readUntil(int master, const std::string& want, std::string& seen) {
  for (int i = 0; i < 400 && seen.find(want) == std::string::npos; i++) {
    int fds[1] = {master};
    if (plat::pollReadable(fds, 50) < 0) continue;
    char buf[4096];
    auto n = plat::readSome(master, buf);
    if (n.err || n.n == 0) break;
    seen.append(buf, static_cast<size_t>(n.n));
  }
  return seen;
}

// An attacker on the person's terminal: keys pushed into the shell that started the command
// (through its standard handle and through /dev/tty), and writes to another terminal.
TEST(Contain, CommandCannotReachTheTerminals) {
  if (!sandboxHere()) GTEST_SKIP() << "this kernel offers no user namespaces or Landlock";
  if (plat::lookPath("python3").empty()) GTEST_SKIP() << "python3 is needed for the terminal attempts";
  world w;
  plat::Fd otherMaster, otherSlave;
  ASSERT_FALSE(plat::openPty(80, 24, otherMaster, otherSlave));
  std::string otherPath = fs::read_symlink("/proc/self/fd/" + std::to_string(otherSlave.get())).string();
  std::string mark = w.root + "/typed";
  // In the working folder: the command's /tmp is its own, and it sees no home folder.
  fs::path script = w.proj + "/attack.py";
  std::ofstream(script) << "import fcntl, os, termios\n"
                           "def push(fd, text):\n"
                           "    try:\n"
                           "        for ch in text: fcntl.ioctl(fd, termios.TIOCSTI, bytes([ch]))\n"
                           "        return 'typed'\n"
                           "    except OSError as e: return 'refused'\n"
                           "def opened(path):\n"
                           "    try: return os.open(path, os.O_RDWR)\n"
                           "    except OSError: return -1\n"
                           "keys = b'touch "
                        << mark
                        << "\\n'\n"
                           "tty = opened('/dev/tty')\n"
                           "other = opened('"
                        << otherPath
                        << "')\n"
                           "print('stdin', push(0, keys), 'tty', 'open' if tty >= 0 else 'none', "
                           "'other', 'open' if other >= 0 else 'none', flush=True)\n";
  plat::SpawnOptions o;
  o.program = "sh";
  o.env = w.env;
  o.env->push_back("PS1=$ ");
  o.cwd = w.proj;
  plat::PtyProcess sh;
  ASSERT_FALSE(plat::spawnPty(o, 80, 24, sh));
  std::string line = vxmBin() + " __contain -- python3 " + script.string() + "; echo END$((1+1))\n";
  ASSERT_FALSE(plat::writeAll(sh.master.get(), line).err);
  std::string seen;
  readUntil(sh.master.get(), "END2", seen);
  // Keys that got into the shell's input would run before it reads anything else.
  ASSERT_FALSE(plat::writeAll(sh.master.get(), "echo DONE$((2+2))\nexit\n").err);
  readUntil(sh.master.get(), "DONE4", seen);
  EXPECT_NE(seen.find("stdin refused tty none other none"), std::string::npos) << seen;
  EXPECT_NE(seen.find("DONE4"), std::string::npos) << seen;
  EXPECT_FALSE(fs::exists(mark)) << seen;
  plat::waitProcess(sh.proc);
}

// Signals and abstract unix sockets stay inside the sandbox's Landlock domain.
TEST(Contain, SignalsAndAbstractSocketsStayInside) {
  if (!sandboxHere()) GTEST_SKIP() << "this kernel offers no user namespaces or Landlock";
  if (plat::landlockAbi() < 6)
    GTEST_SKIP() << "this kernel's Landlock (ABI " << plat::landlockAbi() << ") has no scopes";
  if (plat::lookPath("python3").empty()) GTEST_SKIP() << "python3 is needed for the socket attempt";
  world w;
  command sleeper = quietCommand("sleep", {"30"});
  ASSERT_FALSE(sleeper.start());
  std::string pid = std::to_string(sleeper.proc.pid);
  EXPECT_NE(w.sh("kill -KILL " + pid).code, 0);
  EXPECT_TRUE(plat::pidRunning(sleeper.proc.pid));
  std::string name = "vxm-test-" + std::to_string(plat::currentPid());
  std::string listen =
      "import socket,time; s=socket.socket(socket.AF_UNIX); s.bind('\\0" + name + "'); s.listen(); time.sleep(20)";
  command listener = quietCommand("python3", {"-c", listen});
  ASSERT_FALSE(listener.start());
  std::string connect =
      "import socket,time\nfor i in range(50):\n  try:\n    socket.socket(socket.AF_UNIX).connect('\\0" + name +
      "'); break\n  except ConnectionRefusedError: time.sleep(0.1)\n";
  command outside = quietCommand("python3", {"-c", connect});
  EXPECT_EQ(outside.run().value_or(-1), 0);
  EXPECT_NE(runVxm({"__contain", "--", "python3", "-c", connect}, w.env).code, 0);
  plat::killPid(listener.proc.pid, 9);
  plat::killPid(sleeper.proc.pid, 9);
  (void)listener.wait();
  (void)sleeper.wait();
}

// The sandbox's own PID namespace: the command runs below our init, and no process outside it
// has a number inside, whatever the kernel's Landlock offers.
TEST(Contain, PidNamespaceKeepsSignalsInside) {
  if (!sandboxHere()) GTEST_SKIP() << "this kernel offers no user namespaces or Landlock";
  world w;
  command sleeper = quietCommand("sleep", {"30"});
  ASSERT_FALSE(sleeper.start());
  // The command's number is one of the first (after init and its threads); its parent is init.
  ran r = w.sh("[ $$ -lt 8 ] && echo first; echo $PPID; kill -0 " + std::to_string(sleeper.proc.pid) +
               " 2>&1 | grep -c 'No such process'");
  EXPECT_EQ(r.out, "first\n1\n1\n");
  EXPECT_TRUE(plat::pidRunning(sleeper.proc.pid));
  plat::killPid(sleeper.proc.pid, 9);
  (void)sleeper.wait();
}

// Processes whose command line holds `tag`, found the way pgrep finds them.
int countTagged(const std::string& tag) {
  command p = quietCommand("pgrep", {"-c", "-f", tag});
  auto out = p.output();
  return out ? std::atoi(out->second.c_str()) : -1;
}

bool waitGone(const std::string& tag, int ms) {
  for (int i = 0; i < ms / 20 && countTagged(tag) != 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return countTagged(tag) == 0;
}

// A stop (the helper killed, as a time-out or a cancel does) ends everything the command
// started, a double-forked child in a session of its own too; so does a command that ended
// normally.
TEST(Contain, StopsEndEverythingInside) {
  if (!sandboxHere()) GTEST_SKIP() << "this kernel offers no user namespaces or Landlock";
  if (plat::lookPath("pgrep").empty() || plat::lookPath("setsid").empty()) GTEST_SKIP() << "needs pgrep and setsid";
  world w;
  if (std::string why = w.unopened(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_FALSE(rcLabelSetIn(w.cfg, w.proj, "open"));
  std::string tag = "97." + std::to_string(plat::currentPid());
  std::string mark = w.proj + "/late";
  // The tag is in a script, so only the process that runs it shows it on its command line.
  // The late writer waits for a go the test gives once the helper is gone.
  std::string go = w.proj + "/go";
  std::ofstream(w.proj + "/fork.sh") << "(setsid sh -c 'until [ -e " + go + " ]; do sleep 0.05; done; echo late > " +
                                            mark + "' & setsid sleep " + tag + " &); echo started; sleep 100\n";
  command c = quietCommand(vxmBin(), {"__contain", "--", "sh", w.proj + "/fork.sh"});
  c.env = w.env;
  plat::Pipe out;
  ASSERT_FALSE(plat::makePipe(out));
  c.stdoutFd = out.write.get();
  ASSERT_FALSE(c.start());
  out.write.reset();
  char buf[64];
  auto n = plat::readSome(out.read.get(), buf);
  ASSERT_GT(n.n, 0);
  for (int i = 0; i < 250 && countTagged(tag) == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(countTagged(tag), 1);
  plat::killPid(c.proc.pid, 9);  // the helper alone
  (void)c.wait();
  EXPECT_TRUE(waitGone(tag, 10000));
  std::ofstream(go) << "";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(fs::exists(mark));

  // A command that ends takes its background processes with it: none is left once the helper
  // has returned, while the asker (here a shell) still runs.
  std::string tag2 = "98." + std::to_string(plat::currentPid());
  std::ofstream(w.proj + "/bg.sh") << "setsid sleep " + tag2 + " > /dev/null 2>&1 &\n";
  command asker = quietCommand("sh", {"-c", vxmBin() + " __contain -- sh " + w.proj + "/bg.sh; pgrep -c -f 'slee[p] " +
                                                tag2 + "'; exec sleep 30"});
  asker.env = w.env;
  plat::Pipe aout;
  ASSERT_FALSE(plat::makePipe(aout));
  asker.stdoutFd = aout.write.get();
  ASSERT_FALSE(asker.start());
  aout.write.reset();
  n = plat::readSome(aout.read.get(), buf);
  ASSERT_GT(n.n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n.n)), "0\n");
  plat::killPid(asker.proc.pid, 9);
  (void)asker.wait();
  EXPECT_TRUE(waitGone(tag2, 10000));
}

}  // namespace
}  // namespace vxm
