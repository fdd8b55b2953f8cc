// The command pipe over real local sockets, the session locks, and the commands that resume a
// tab's Claude session.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "harness/harness.h"
#include "plat/fs.h"
#include "plat/net.h"
#include "plat/proc.h"
#include "plat/signals.h"
#include "plat/unixsock.h"
#include "term/term.h"
#include "termapp/config.h"
#include "termapp/pipe.h"
#include "termapp/session.h"
#include "termapp/tab.h"
#include "termapp/tasks.h"

extern const std::string_view rcBashScript;

namespace {

TEST(CommandPipe, NameHashAndArgumentSplitting) {
  struct HashCase {
    const char* text;
    uint32_t hash;
  };
  // FNV-1a 32: the empty text is the offset basis; letters are lowered first.
  for (const HashCase& c : std::vector<HashCase>{
           {"", 0x811C9DC5u}, {"a", 0xE40C292Cu}, {"A", 0xE40C292Cu}, {"foobar", 0xBF9CF968u}, {"FooBar", 0xBF9CF968u}})
    EXPECT_EQ(pipe_hash(c.text), c.hash) << c.text;

  struct SplitCase {
    const char* text;
    std::vector<std::string> words;
  };
  for (const SplitCase& c : std::vector<SplitCase>{
           {"", {}},
           {"  --cd  /tmp ", {"--cd", "/tmp"}},
           {"--cd \"/a b/c\" --session w1", {"--cd", "/a b/c", "--session", "w1"}},
           {"\"\"", {""}},
           {"a\tb", {"a", "b"}},
           // No shell: what a shell would take as syntax stays a word.
           {"$(rm -rf ~) ; x", {"$(rm", "-rf", "~)", ";", "x"}},
       })
    EXPECT_EQ(split_quoted(c.text), c.words) << c.text;
}

class PipeServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e = vxmtest::TestEnv::create();
    ASSERT_TRUE(e) << e.error().text();
    env = std::move(*e);
    // The pipe's folder is this process's: its own environment names it.
    for (const char* n : {"VEXMOOR_TERM_TEST_CONFIG", "XDG_RUNTIME_DIR"})
      saved.emplace_back(n, plat::hasEnv(n) ? std::optional<std::string>(plat::getEnv(n)) : std::nullopt);
    plat::setEnv("VEXMOOR_TERM_TEST_CONFIG", env->root() + "/cfg");
    plat::setEnv("XDG_RUNTIME_DIR", env->root() + "/run");
    (void)plat::makeFolders(env->root() + "/run", 0700);
    s_seen.clear();
    s_reply = 7;
    pipe_thread_start([] { pipe_serve_pending(record); });
    // The server is up once its socket answers.
    for (int i = 0; i < 200 && !window_answers(plat::currentPid()); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  void TearDown() override {
    pipe_thread_stop();
    for (auto& [n, v] : saved) {
      if (v) plat::setEnv(n, *v);
      else plat::unsetEnv(n);
    }
  }

  static int record(uint32_t code, const void* data, size_t len) {
    s_seen.push_back({code, std::string(static_cast<const char*>(data), len)});
    return static_cast<int>(s_reply);
  }

  // A raw client: what it sends and whether (and what) the server answered.
  bool raw(const std::string& bytes, std::string* answer) {
    plat::ignoreSigpipe();
    auto c = plat::unixConnect(pipe_path(plat::currentPid()));
    if (!c) return false;
    (void)plat::writeAll(c->get(), bytes);
    (void)plat::shutdownWrite(c->get());
    answer->clear();
    char buf[16];
    for (;;) {
      plat::IoResult r = plat::readSome(c->get(), buf);
      if (r.n <= 0) break;
      answer->append(buf, static_cast<size_t>(r.n));
    }
    return true;
  }

  std::unique_ptr<vxmtest::TestEnv> env;
  std::vector<std::pair<const char*, std::optional<std::string>>> saved;
  static inline std::vector<std::pair<uint32_t, std::string>> s_seen;
  static inline uint32_t s_reply = 7;
};

TEST_F(PipeServer, MessagesReachTheWindowWholeAndTheReplyComesBack) {
  ASSERT_EQ(window_answers(plat::currentPid()), 1);
  const std::string dir = pipe_folder();
  char suffix[16];
  snprintf(suffix, sizeof suffix, "-t%08x", pipe_hash(env->root() + "/cfg"));
  EXPECT_EQ(dir, env->root() + "/run/vexmoor-term-" + std::to_string(plat::ownUid()) + suffix);
  long uid = -1;
  unsigned mode = 0;
  ASSERT_FALSE(plat::folderOwner(dir, uid, mode));
  EXPECT_EQ(mode, 0700u);

  s_seen.clear();
  uint32_t reply = 0;
  // A command longer than the window's old 4 KiB copy arrives whole.
  const std::string big = "run " + std::string(59990, 'x');
  ASSERT_EQ(pipe_send(0x54510002, big.data(), big.size(), &reply), 1);
  EXPECT_EQ(reply, 7u);
  ASSERT_EQ(s_seen.size(), 1u);
  EXPECT_EQ(s_seen[0].first, 0x54510002u);
  EXPECT_EQ(s_seen[0].second, big);

  // Over the client's limit nothing is sent.
  std::string over(60001, 'y');
  EXPECT_EQ(pipe_send(0x54510001, over.data(), over.size(), &reply), 0);
  EXPECT_EQ(s_seen.size(), 1u);

  // A refusal is delivered too: the caller tells it from an unreachable window.
  s_reply = 0;
  reply = 9;
  EXPECT_EQ(pipe_send(0x54510002, "nexttab", 7, &reply), 1);
  EXPECT_EQ(reply, 0u);
}

TEST_F(PipeServer, ShortAndMalformedMessagesGetNoReply) {
  struct Case {
    std::string bytes;
    bool answered;
    uint32_t reply;
  };
  const std::string start = std::string("\x10\x00\x51\x54", 4), code2("\x02\x00\x51\x54", 4);
  // Built in place: g++ 12 warns falsely on `std::string(...) + std::string(n, c)`.
  std::string tooLong = code2;
  tooLong.append(65532, 'z');
  const std::vector<Case> cases = {
      {"", false, 0},
      {std::string("\x02\x00", 2), false, 0},
      {std::string("\x01\x00\x51", 3), false, 0},
      {code2 + "newtab", true, 7},
      // A start-a-window message whose texts are not NUL-terminated inside it is refused.
      {start + std::string("N\0/tmp", 6), true, 0},
      {start + std::string("NX/tmp\0\0", 8), true, 0},
      {start + std::string("N\0", 2), true, 0},
      // More than a message may hold: no answer.
      {tooLong, false, 0},
  };
  for (size_t i = 0; i < cases.size(); i++) {
    std::string answer;
    ASSERT_TRUE(raw(cases[i].bytes, &answer)) << i;
    if (!cases[i].answered) {
      EXPECT_EQ(answer, "") << i;
      continue;
    }
    ASSERT_EQ(answer.size(), 4u) << i;
    uint32_t v = 0;
    memcpy(&v, answer.data(), 4);
    EXPECT_EQ(v, cases[i].reply) << i;
  }
}

TEST_F(PipeServer, ClientSkipsDeadSocketsAndRefusesForeignFolders) {
  const std::string dir = pipe_folder();
  // A socket nobody listens on any more, newer than the live one, of a process that is gone.
  const std::string stale = dir + "/999999999.sock";
  {
    auto l = plat::unixListen(stale);
    ASSERT_TRUE(l);
  }
  uint32_t reply = 0;
  EXPECT_EQ(pipe_send(0x54510002, "jump", 4, &reply), 1);
  EXPECT_EQ(reply, 7u);
  EXPECT_EQ(plat::pathKind(stale), plat::PathKind::missing);

  // A file in a socket's place is never connected to.
  std::filesystem::create_symlink(pipe_path(plat::currentPid()), dir + "/1.sock");
  EXPECT_EQ(pipe_send(0x54510002, "jump", 4, &reply), 1);
  s_seen.clear();

  // A folder others may write to could hold someone else's socket: not used.
  ASSERT_FALSE(plat::chmodPath(dir, 0777));
  EXPECT_EQ(pipe_send(0x54510002, "jump", 4, &reply), 0);
  EXPECT_EQ(window_answers(plat::currentPid()), 0);
  EXPECT_TRUE(s_seen.empty());
  ASSERT_FALSE(plat::chmodPath(dir, 0700));
}

TEST(WindowSessions, LocksAreExclusiveAndGoWithTheirHolder) {
  auto e = vxmtest::TestEnv::create();
  ASSERT_TRUE(e) << e.error().text();
  (*e)->set("VEXMOOR_TERM_TEST_CONFIG", (*e)->root() + "/cfg");
  cfgState().g_cfg_dir = (*e)->root() + "/cfg";
  plat::Fd a = session_lock_take("w1");
  ASSERT_TRUE(a.valid());
  // Another open of the same lock, even in this process, is another holder.
  EXPECT_FALSE(session_lock_take("w1").valid());
  EXPECT_TRUE(session_lock_take("w2").valid());
  // A holder that ends unlinks its lock; a lock taken on the unlinked file is none, and the
  // next taker gets the path's new file.
  (void)plat::removeFile(session_folder() + "/w1.lock");
  plat::Fd b = session_lock_take("w1");
  EXPECT_TRUE(b.valid());
  EXPECT_TRUE(plat::fdIsPath(b.get(), session_folder() + "/w1.lock"));
  // A lock taken only to look leaves no file behind, and the session is free again.
  session_lock_drop("w1", b);
  EXPECT_FALSE(b.valid());
  EXPECT_EQ(plat::pathKind(session_folder() + "/w1.lock"), plat::PathKind::missing);
  EXPECT_TRUE(session_lock_take("w1").valid());
  cfgState().g_cfg_dir.clear();
}

// A save is gathered when it is asked for and written by the saver: what the tab shows later
// is not in it. A screen file that cannot be written has the next tick write it again.
TEST(WindowSessions, ASaveKeepsWhatItGatheredAndAFailedOneIsWrittenAgain) {
  auto e = vxmtest::TestEnv::create();
  ASSERT_TRUE(e) << e.error().text();
  cfgState().g_cfg_dir = (*e)->root() + "/cfg";
  sessState().g_session_id = "wsave";
  Tab* t = tab_new_bare(80, 24);
  ASSERT_TRUE(t);
  tabReg().g_tabs[0] = t;
  tabReg().g_ntabs = 1;
  tabReg().g_active = 0;
  auto show = [&](const char* text) {
    vt_feed(&t->term, text, strlen(text));
    t->output_gen++;
  };
  const std::string dir = session_folder(), screen = dir + "/wsave-tab0.txt";
  auto read = [](const std::string& p) {
    auto r = base::readFile(p);
    return r ? *r : std::string();
  };

  show("FIRST-MARK\r\n");
  ASSERT_EQ(session_save(), 1);
  show("SECOND-MARK\r\n");
  session_save_wait();
  EXPECT_NE(read(dir + "/wsave.txt").find("text=wsave-tab0.txt"), std::string::npos);
  EXPECT_NE(read(screen).find("FIRST-MARK"), std::string::npos);
  EXPECT_EQ(read(screen).find("SECOND-MARK"), std::string::npos);

  // A folder in the screen file's place: its replacement fails.
  ASSERT_TRUE(std::filesystem::remove(screen));
  ASSERT_TRUE(std::filesystem::create_directory(screen));
  show("THIRD-MARK\r\n");
  ASSERT_EQ(session_save(), 1);
  session_save_wait();
  EXPECT_TRUE(std::filesystem::is_directory(screen));
  ASSERT_TRUE(std::filesystem::remove(screen));
  session_tick();
  session_save_wait();
  EXPECT_NE(read(screen).find("THIRD-MARK"), std::string::npos);

  tabReg().g_ntabs = 0;
  teardown_later(t);
  teardown_join_all();
  session_release();
  sessState().g_session_id.clear();
  cfgState().g_cfg_dir.clear();
}

TEST(AgentResume, RestoreCommands) {
  struct Case {
    const char* id;
    const char* args;
    int trusted;
    const char* cmd;
  };
  const std::vector<Case> cases = {
      {"", "--model x", 1, ""},
      {"?", "", 0, "claude --resume"},
      {"?", "--model x", 1, "claude --model x --resume"},
      {"0b7c-11", "--model x", 1, "claude --model x --resume 0b7c-11"},
      {"0b7c-11", "--model x ", 1, "claude --model x --resume 0b7c-11"},
      // Untrusted: only the keep-list's flags and their values, never a prompt or another id.
      {"abc", "hello --model x --resume other -p --effort=high", 0, "claude --model x --effort=high --resume abc"},
      {"abc", "--add-dir /tmp --verbose", 0, "claude --verbose --resume abc"},
      // Characters a shell would act on: no arguments at all.
      {"abc", "--model x; rm -rf ~", 1, "claude --resume abc"},
      {"abc", "--model 'x'", 1, "claude --resume abc"},
      {"abc", "--model $(id)", 0, "claude --resume abc"},
      // Ids that are not ids restore nothing.
      {"abc;ls", "", 1, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(session_resume_cmd(c.id, c.args, c.trusted), c.cmd) << c.id << " / " << c.args;
  EXPECT_EQ(session_resume_cmd(std::string(65, 'a').c_str(), "", 1), "");
  EXPECT_EQ(session_resume_cmd(std::string(64, 'b').c_str(), "", 0), "claude --resume " + std::string(64, 'b'));
  EXPECT_EQ(session_args_filter("--name my\\ chat -x"), "--name my\\ chat ");
}

TEST(AgentResume, ResyncMovesOnlyUnambiguousTabs) {
  struct Case {
    const char* id;
    const char* started;
    const char* output;
    const char* id_after;
    const char* started_after;
  };
  const std::vector<Case> cases = {
      // The conversation on screen changed since the tab reported it.
      {"aa", "", "aa bb\n", "bb", "aa"},
      {"cc", "aa", "aa bb\n", "bb", "aa"},
      // Current already; an earlier line for another process changes nothing.
      {"bb", "aa", "aa zz\naa bb\n", "bb", "aa"},
      // Two processes started with the same id: which one is this tab's is not known.
      {"aa", "", "aa bb\naa cc\n", "aa", ""},
      // Lines whose on-screen id is not an id are skipped.
      {"aa", "", "aa b;c\naa \n", "aa", ""},
      {"aa", "", "- bb\n", "aa", ""},
      // A tab without a valid id is never touched.
      {"?", "", "? bb\n", "?", ""},
  };
  for (const Case& c : cases) {
    Tab t;
    snprintf(t.term.claude_id, sizeof t.term.claude_id, "%s", c.id);
    snprintf(t.term.claude_start, sizeof t.term.claude_start, "%s", c.started);
    Tab* tabs[] = {&t};
    claude_resync(tabs, 1, c.output);
    EXPECT_STREQ(t.term.claude_id, c.id_after) << c.id << " / " << c.output;
    EXPECT_STREQ(t.term.claude_start, c.started_after) << c.id << " / " << c.output;
  }
  // Another tab already shows the id: it stays that tab's.
  Tab a, b;
  snprintf(a.term.claude_id, sizeof a.term.claude_id, "aa");
  snprintf(b.term.claude_id, sizeof b.term.claude_id, "bb");
  Tab* both[] = {&a, &b};
  EXPECT_EQ(claude_resync(both, 2, "aa bb\n"), 0);
  EXPECT_STREQ(a.term.claude_id, "aa");
}

TEST(AgentResume, ScriptListsRunningClaudes) {
  auto e = vxmtest::TestEnv::create();
  ASSERT_TRUE(e) << e.error().text();
  auto& env = *e;
  const std::string rc = env->root() + "/rc.bash", dir = env->root() + "/claude";
  ASSERT_FALSE(base::writeFileAtomic(rc, rcBashScript, 0600));
  ASSERT_FALSE(base::makeDirs(dir + "/sessions"));
  env->set("CLAUDE_CONFIG_DIR", dir);
  // A running "claude" resumed on one id that now shows another.
  plat::SpawnOptions o;
  o.program = "bash";
  o.args = {"-c", "sleep 30; :", "claude", "--resume", "abc-1"};
  // Its sleep must not hold the test's output open once it is killed.
  o.nullStdio = true;
  o.newProcessGroup = true;
  plat::Process p;
  ASSERT_FALSE(plat::startChild(o, p));
  const std::string start = std::to_string(plat::processStartTime(p.pid));
  auto put = [&](const std::string& pid, const std::string& json) {
    ASSERT_FALSE(base::writeFileAtomic(dir + "/sessions/" + pid + ".json", json, 0600));
  };
  put(std::to_string(p.pid), "{\"sessionId\": \"on-2\", \"procStart\": \"" + start + "\"}");
  // A file of a process that is gone, and one whose pid now belongs to another process.
  put("999999999", "{\"sessionId\":\"gone\"}");
  put(std::to_string(plat::currentPid()), "{\"sessionId\":\"reused\",\"procStart\":\"1\"}");
  put("notapid", "{\"sessionId\":\"x\"}");
  auto r = env->run("bash", {rc, "--claude-ids"});
  plat::killGroup(p.pid, 9);
  (void)plat::waitProcess(p);
  EXPECT_EQ(r.exit.code, 0);
  EXPECT_EQ(r.out, "abc-1 on-2\n");
}

// The resync script runs as the program's task: when the window goes, the script is ended and
// waited for, and nothing is posted to the window afterwards.
std::atomic<int> g_resync_posts{0};
bool count_post(uint32_t, std::string*) {
  g_resync_posts++;
  return false;
}

TEST(AgentResume, ResyncScriptEndsWithTheWindow) {
  auto e = vxmtest::TestEnv::create();
  ASSERT_TRUE(e) << e.error().text();
  const std::string rc = (*e)->root() + "/rc.bash", pid_file = (*e)->root() + "/pid";
  ASSERT_FALSE(base::writeFileAtomic(
      rc, "echo $$ > '" + pid_file + "'.new && mv '" + pid_file + "'.new '" + pid_file + "'\nexec sleep 60\n", 0600));
  struct Restore {
    std::vector<std::string> env = launchCfg().g_child_env;
    ~Restore() {
      tabReg().g_ntabs = 0;
      tabReg().g_tabs[0] = nullptr;
      launchCfg().g_child_env = env;
    }
  } restore;
  launchCfg().g_child_env = {"PATH=" + plat::getEnv("PATH"), "VEXMOOR_TERM_RC=" + rc};
  Tab t;
  t.has_pty = true;
  snprintf(t.term.claude_id, sizeof t.term.claude_id, "aa");
  tabReg().g_tabs[0] = &t;
  tabReg().g_ntabs = 1;
  claude_resync_start(count_post);
  std::string pid;
  for (int i = 0; i < 1000 && pid.empty(); i++) {
    auto text = base::readFile(pid_file);
    if (text) pid = *text;
    else std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(pid.empty()) << "the script did not start";
  EXPECT_EQ(app_tasks_running(), 1u);
  app_tasks_stop();
  EXPECT_EQ(app_tasks_running(), 0u);
  EXPECT_EQ(plat::processStartTime(std::stoll(pid)), 0u) << "the script outlived the window";
  EXPECT_EQ(g_resync_posts.load(), 0);
}
}  // namespace
