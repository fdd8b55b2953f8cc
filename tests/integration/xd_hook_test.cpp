// `vxm xd hook` and `vxm xd hook --status` as Claude Code runs them: the event on standard
// input, the session's socket and key in the environment. A throwaway local-socket listener in
// this process stands for the desktop app's socket and answers (or does not) as each case says.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "harness/harness.h"
#include "plat/fd.h"
#include "plat/net.h"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;
using vxmtest::TestEnv;

const std::string kKey = "0123456789abcdef01234567";

// Accepts connections, reads one line from each, then answers as told after a delay (or never).
class standIn {
 public:
  struct answer {
    std::string reply;  // written as it is after `delay`
    std::chrono::milliseconds delay{0};
    bool silent = false;  // read, then wait for the client to go
  };
  standIn(const std::string& path, answer a) : a_(std::move(a)) {
    auto fd = plat::unixListen(path);
    EXPECT_TRUE(fd) << path;
    if (fd) listener_ = std::move(*fd);
    thread_ = std::jthread([this](std::stop_token st) { loop(st); });
  }
  ~standIn() {
    thread_.request_stop();
    plat::shutdownBoth(listener_.get());
    thread_.join();
  }
  std::vector<std::string> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  int connections() const { return connections_; }
  // How long each client stayed after connecting, until it closed its end.
  std::vector<std::chrono::milliseconds> stays() {
    std::lock_guard lk(mu_);
    return stays_;
  }

 private:
  void loop(std::stop_token st) {
    while (!st.stop_requested()) {
      auto c = plat::unixAccept(listener_.get());
      if (!c) return;
      connections_++;
      auto start = steady::now();
      std::string got;
      char buf[4096];
      while (got.find('\n') == std::string::npos) {
        auto r = plat::readSome(c->get(), buf);
        if (r.err || r.n == 0) break;
        got.append(buf, static_cast<size_t>(r.n));
      }
      {
        std::lock_guard lk(mu_);
        lines_.push_back(got.substr(0, got.find('\n')));
      }
      if (!a_.silent) {
        std::this_thread::sleep_for(a_.delay);
        (void)plat::writeAll(c->get(), a_.reply);
      }
      // Wait for the client to close (end of input), so its stay can be measured.
      while (true) {
        auto r = plat::readSome(c->get(), buf);
        if (r.err || r.n == 0) break;
      }
      std::lock_guard lk(mu_);
      stays_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - start));
    }
  }
  answer a_;
  plat::Fd listener_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<std::chrono::milliseconds> stays_;
  std::atomic<int> connections_{0};
  std::jthread thread_;
};

std::unique_ptr<TestEnv> hookEnv(const std::string& sock, bool withKey = true) {
  auto env = TestEnv::create();
  EXPECT_TRUE(env) << env.error().text();
  (*env)->set("VEXMOOR_XD_HOOK", sock);
  if (withKey) (*env)->set("VEXMOOR_XD_KEY", kKey);
  return std::move(*env);
}

const std::string kPreBash =
    R"({"hook_event_name":"PreToolUse","session_id":"s1","tool_name":"Bash","tool_input":{"command":"ls -l","description":"list"},"cwd":"/x"})";
const std::string kAllow = R"({"ok":true,"allow":"why"})"
                           "\n";

TEST(XdHook, AllowedToolCall) {
  auto probe = TestEnv::create();
  ASSERT_TRUE(probe);
  std::string sock = (*probe)->root() + "/xd.sock";
  standIn s(sock, {.reply = kAllow});
  auto env = hookEnv(sock);
  auto r = env->vxm({"xd", "hook"}, kPreBash);
  EXPECT_EQ(r.exit.code, 0) << r.err;
  EXPECT_EQ(
      r.out,
      R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow","permissionDecisionReason":"why"}})"
      "\n");
  EXPECT_EQ(r.err, "");
  auto lines = s.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(
      lines[0],
      R"({"ev":{"hook_event_name":"PreToolUse","session_id":"s1","tool_input":{"command":"ls -l"},"tool_name":"Bash"},"key":")" +
          kKey + R"(","op":"hook"})");

  // The same answer to another event decides nothing.
  r = env->vxm({"xd", "hook"}, R"({"hook_event_name":"PostToolUse","tool_name":"Bash"})");
  EXPECT_EQ(r.exit.code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(s.connections(), 2);
}

TEST(XdHook, EventsCarryWhatTheRecordNeeds) {
  auto probe = TestEnv::create();
  ASSERT_TRUE(probe);
  std::string sock = (*probe)->root() + "/xd.sock";
  standIn s(sock, {.reply = "{\"ok\":true}\n"});
  auto env = hookEnv(sock);
  std::string transcript = env->root() + "/t.jsonl";
  vxmtest::writeFile(transcript,
                     vxmtest::claudeReplyLine("## Result\n| a | b |\nAll **tests** pass in `make test`\n| x | y |", "m",
                                              "2026-01-02T03:04:05Z") +
                         "\n");
  ASSERT_EQ(env->vxm({"xd", "hook"}, R"({"hook_event_name":"Stop","transcript_path":")" + transcript + "\"}").exit.code,
            0);
  ASSERT_EQ(
      env->vxm({"xd", "hook"}, R"({"hook_event_name":"UserPromptSubmit","prompt":"  <system-reminder> go"})").exit.code,
      0);
  ASSERT_EQ(env->vxm({"xd", "hook"}, R"({"hook_event_name":"UserPromptSubmit","prompt":"fix <command-x>"})").exit.code,
            0);
  auto lines = s.lines();
  ASSERT_EQ(lines.size(), 3u);
  auto ev = [&](size_t i) { return base::jsonParse(lines[i]).value_or(nlohmann::json())["ev"]; };
  EXPECT_EQ(ev(0)["last"], "Result / All tests pass in make test");
  EXPECT_EQ(ev(1)["prompt_auto"], true);
  EXPECT_EQ(ev(2)["prompt_auto"], false);
  EXPECT_FALSE(ev(2).contains("prompt"));
}

// Each of these ends quietly: status 0, nothing printed, nothing decided.
TEST(XdHook, BadInputAndSilentPeersEndQuietly) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string big =
      R"({"hook_event_name":"PreToolUse","tool_name":"Bash","pad":")" + std::string(1100000, 'x') + "\"}";
  struct Case {
    const char* name;
    std::string input;
    standIn::answer answer;
    bool key = true;
    std::vector<std::pair<std::string, std::string>> env;
    int connections;                    // the connections the stand-in must see
    std::chrono::milliseconds stay{0};  // the longest a connection may stay (0: not checked)
  } cases[] = {
      {"no key", kPreBash, {.reply = kAllow}, false, {}, 0},
      {"a lane's run", kPreBash, {.reply = kAllow}, true, {{"LANE_NAME", "x"}}, 0},
      {"an SDK run", kPreBash, {.reply = kAllow}, true, {{"CLAUDE_CODE_ENTRYPOINT", "sdk-cli"}}, 0},
      {"not JSON", "{\"hook_event_name\":", {.reply = kAllow}, true, {}, 0},
      {"deep JSON", deep, {.reply = kAllow}, true, {}, 0},
      {"more than 1 MiB", big, {.reply = kAllow}, true, {}, 0},
      {"a reply that is not JSON", kPreBash, {.reply = "allow why\n"}, true, {}, 1},
      {"a huge reply",
       kPreBash,
       {.reply = R"({"ok":true,"allow":")" + std::string(2 << 20, 'y') + "\"}\n"},
       true,
       {},
       1},
      {"a late reply", kPreBash, {.reply = kAllow, .delay = 2300ms}, true, {}, 1},
      {"a silent socket", kPreBash, {.silent = true}, true, {}, 1, 2000ms + 900ms},
      {"a silent socket after a stop", R"({"hook_event_name":"Stop"})", {.silent = true}, true, {}, 1, 300ms + 700ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto probe = TestEnv::create();
    ASSERT_TRUE(probe);
    std::string sock = (*probe)->root() + "/xd.sock";
    auto s = std::make_unique<standIn>(sock, c.answer);
    auto env = hookEnv(sock, c.key);
    for (const auto& [k, v] : c.env) env->set(k, v);
    auto r = env->vxm({"xd", "hook"}, c.input);
    EXPECT_EQ(r.exit.code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(s->connections(), c.connections);
    if (c.stay.count()) {
      // The run is over, so its connection is closed; the stand-in notes that at once.
      (void)vxmtest::waitCondition([&] { return !s->stays().empty(); });
      auto stays = s->stays();
      ASSERT_EQ(stays.size(), 1u);
      EXPECT_LT(stays[0], c.stay);
    }
  }
}

TEST(XdHook, NoListener) {
  auto env = hookEnv("/nonexistent/xd.sock");
  auto start = steady::now();
  auto r = env->vxm({"xd", "hook"}, kPreBash);
  EXPECT_EQ(r.exit.code, 0);
  EXPECT_EQ(r.out, "");
  // Nothing to wait for: the run ends at once (the bound leaves room for a busy machine).
  EXPECT_LT(steady::now() - start, 3s);
}

TEST(XdHook, StatusLine) {
  auto probe = TestEnv::create();
  ASSERT_TRUE(probe);
  std::string sock = (*probe)->root() + "/xd.sock";
  standIn s(sock, {.reply = "{\"ok\":true}\n"});
  auto env = hookEnv(sock);
  std::string cfg = env->root() + "/claude";
  vxmtest::writeFile(cfg + "/settings.json", R"({"statusLine":{"command":"printf hi"}})");
  env->set("CLAUDE_CONFIG_DIR", cfg);
  env->set("CLAUDE_CODE_ENTRYPOINT", "sdk-cli");  // foreign runs report their status all the same
  const std::string input = R"({"model":{"display_name":"Opus"},"cost":{"total_cost_usd":0.5}})";
  auto r = env->vxm({"xd", "hook", "--status"}, input);
  EXPECT_EQ(r.exit.code, 0) << r.err;
  EXPECT_EQ(r.out, "hi");
  auto lines = s.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], R"({"cost":0.5,"key":")" + kKey + R"(","line":"hi","model":"Opus","op":"status"})");

  // The command sees the status input; our own command in the settings is never run.
  vxmtest::writeFile(cfg + "/settings.local.json", R"({"statusLine":{"command":"cat; echo; echo"}})");
  r = env->vxm({"xd", "hook", "--status"}, input);
  EXPECT_EQ(r.out, input);
  vxmtest::writeFile(cfg + "/settings.local.json", R"({"statusLine":{"command":"/x/vxm xd hook --status"}})");
  vxmtest::writeFile(cfg + "/settings.json", R"({"statusLine":{"command":"exit 3"}})");
  r = env->vxm({"xd", "hook", "--status"}, "not json");
  EXPECT_EQ(r.exit.code, 0);
  EXPECT_EQ(r.out, "");
  lines = s.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], R"({"cost":0,"key":")" + kKey + R"(","line":"","model":"","op":"status"})");
  // "--status" counts only before a lone "--".
  r = env->vxm({"xd", "hook", "--", "--status"}, "{}");
  EXPECT_EQ(r.exit.code, 0);
  EXPECT_EQ(s.lines().size(), 3u);
}

}  // namespace
