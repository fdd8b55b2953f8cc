// The person's provider accounts, peer calls, the setup check and the usage cards through the
// real `vxm` and desk host: fake agent programs in Python that record what they were given,
// Debian's Python for the usage reader and the devservice's usage stand-ins.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "desk_fixture.h"
#include "harness/agent_home.h"
#include "harness/harness.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using vxmtest::TestEnv;

// A fake agent program: it writes its arguments and environment to "peer-call.json" in its
// home folder and prints the events of a Codex or Claude stream for one task.
const char* const kFakeAgent = R"(#!/usr/bin/python3
import json, os, sys
with open(os.path.join(os.environ["HOME"], "peer-call.json"), "w") as f:
    json.dump({"argv": sys.argv[1:], "env": dict(os.environ)}, f)
if sys.argv[1:2] == ["exec"]:
    print(json.dumps({"type": "thread.started", "thread_id": "th-77"}))
    print(json.dumps({"type": "item.completed", "item": {"type": "agent_message", "text": "hi there"}}))
    print(json.dumps({"type": "turn.completed", "usage": {"input_tokens": 12, "output_tokens": 30}}))
elif "-p" in sys.argv:
    print(json.dumps({"type": "result", "result": "done", "session_id": "s-1", "total_cost_usd": 0.01}))
else:
    print("fake 1.2.3")
)";

// The fixed PATH replaces the runner's own, so an agent program installed outside these two
// folders does not change what a test sees.
std::unique_ptr<TestEnv> newEnv(const std::string& path = "/usr/bin:/bin") {
  auto env = TestEnv::create();
  EXPECT_TRUE(env) << env.error().text();
  (*env)->set("PATH", path);
  return std::move(*env);
}

// This folder is not on the PATH that newEnv sets, yet the tests expect vxm to find agent programs
// here.
std::string agentBin(TestEnv& env) { return env.home() + "/.local/bin"; }

// One script serves under whatever name it is given, because it chooses its output by its
// arguments: "exec" gives the Codex events, "-p" the Claude result, anything else a version line.
void fakeAgent(TestEnv& env, const std::string& name) {
  vxmtest::writeExecutable(agentBin(env) + "/" + name, kFakeAgent);
}

// Uses EXPECT because gtest's ASSERT works only in functions returning void. Output that does not
// parse gives a null value, and the test goes on with the failure recorded.
json onlyLine(const vxmtest::RunResult& r) {
  auto l = vxmtest::lines(r.out);
  EXPECT_EQ(l.size(), 1u) << r.out << r.err;
  auto j = base::jsonParse(l.empty() ? "" : l[0]);
  EXPECT_TRUE(j) << r.out;
  return j ? *j : json();
}

// A row that is not there comes back as null. Looking up a field in that gives null again, so the
// caller's comparison fails with a readable message.
json rowOf(const json& view, const std::string& id) {
  for (const auto& r : view["rows"])
    if (r["id"] == id) return r;
  return {};
}

// Lies under the home's .config folder, not in env.configDir(), which is a separate folder beside
// the home.
std::string stateDir(TestEnv& env) { return env.home() + "/.config/vexmoor/zezaze"; }

// Every file under a folder holds none of the secret's bytes.
void expectNowhere(const std::string& dir, const std::string& secret) {
  // With the error code a folder that cannot be opened gives the end iterator and nothing is
  // compared, so call this only once the folder has been made.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file()) continue;
    // Read whole and in binary, so that a secret is also found in a file with NUL bytes or without
    // line breaks. A failure prints the path, not the content.
    std::ifstream f(it->path(), std::ios::binary);
    std::string body((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(body.find(secret), std::string::npos) << it->path();
  }
}

TEST(Accounts, ListKeyAndRefusals) {
  auto env = newEnv();
  auto r = env->vxm({"accounts"});
  EXPECT_EQ(r.exit.code, 0) << r.err;
  // The whole text is compared, so the column widths and the order of the providers are part of
  // what is tested.
  EXPECT_EQ(r.out,
            "claude  Claude        using=none         calls=false\n"
            "codex   Codex         using=none         calls=false\n"
            "grok    Grok          using=none         calls=false\n"
            "agy     Antigravity   using=none         calls=false\n"
            "gemini  Gemini        using=none         calls=false\n");

  // The space before the key and the space and line feed after it must be trimmed: had they been
  // kept, the tail checked below would not be "5678".
  r = env->vxm({"accounts", "key", "codex"}, " sk-bars-12345678 \n");
  EXPECT_EQ(r.exit.code, 0) << r.err;
  std::string key = stateDir(*env) + "/keys/codex.key";
  ASSERT_TRUE(fs::exists(key));
  // Masking with perms::all and comparing for equality demands exactly 0600: a further bit for the
  // group or for others fails as surely as a missing one.
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The search covers codex.key itself, so the key may not stand in its own file as plain text
  // either. The short prefix also catches a key that was written only in part.
  expectNowhere(env->root(), "sk-bars");

  auto view = onlyLine(env->vxm({"accounts", "--json"}));
  auto codex = rowOf(view, "codex");
  EXPECT_EQ(codex["has_key"], true);
  EXPECT_EQ(codex["here_key"], true);
  EXPECT_EQ(codex["key_tail"], "5678");
  EXPECT_EQ(codex["using"], "api key");
  EXPECT_EQ(codex["signed_by"], "api key");
  EXPECT_EQ(view["unofficial"], false);

  // Each row is a command, its input and a piece of the error it must print. The keys refused are
  // one with a space inside, an empty one and one of 9216 characters; the unknown provider comes
  // with a key of ordinary form, so the name alone is at fault.
  struct Bad {
    std::vector<std::string> args;
    std::string input, err;
  } bad[] = {
      {{"accounts", "key", "nope"}, "sk-1234567890", "unknown provider \"nope\""},
      {{"accounts", "key", "codex"}, "a b", "that does not look like an API key"},
      {{"accounts", "key", "codex"}, "", "that does not look like an API key"},
      {{"accounts", "key", "codex"}, std::string(9 * 1024, 'k'), "that does not look like an API key"},
      {{"accounts", "bogus"}, "", "vxm accounts: list | key PROVIDER (on stdin)"},
  };
  for (const auto& b : bad) {
    r = env->vxm(b.args, b.input);
    EXPECT_NE(r.exit.code, 0) << b.err;
    EXPECT_NE(r.err.find(b.err), std::string::npos) << r.err;
  }
  // The usage names what a person types; the verbs the app and the sync use stay out of it.
  r = env->vxm({"accounts", "bogus"});
  // The line feed in the pattern requires "login PROVIDER" to be the last verb on its line.
  EXPECT_NE(r.err.find("| login PROVIDER\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("sync"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("phone-code"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(stateDir(*env) + "/keys/nope.key"));
  // The refused keys were all aimed at codex or at an unknown provider, so the old tail shows that
  // a refusal leaves the saved key as it was.
  EXPECT_EQ(rowOf(onlyLine(env->vxm({"accounts", "--json"})), "codex")["key_tail"], "5678");

  r = env->vxm({"accounts", "forget", "codex"});
  EXPECT_EQ(r.exit.code, 0) << r.err;
  EXPECT_FALSE(fs::exists(key));
  EXPECT_EQ(rowOf(onlyLine(env->vxm({"accounts", "--json"})), "codex")["using"], "none");
}

// Follows one provider from refused to allowed to called. The fake agent's record file tells
// whether a program was run at all, and with which arguments and environment.
TEST(Accounts, CallCodexWithItsSavedKey) {
  auto env = newEnv();
  fakeAgent(*env, "codex");
  std::string record = env->home() + "/peer-call.json";
  // These two reach vxm itself but must not reach the agent it starts; the loop over the recorded
  // environment looks for their prefixes.
  env->set("FAKE_MARK", "ours");
  env->set("VEXMOOR_SOMETHING", "ours");
  ASSERT_EQ(env->vxm({"accounts", "key", "codex"}, "sk-bars-12345678").exit.code, 0);

  // A saved key alone does not permit calls. The refusal still arrives as one JSON line on
  // standard output, with exit code 1, and the absent record shows that the agent was not started.
  auto r = env->vxm({"others", "call", "codex", "x"});
  EXPECT_EQ(r.exit.code, 1);
  auto res = onlyLine(r);
  EXPECT_EQ(res["ok"], false);
  EXPECT_EQ(res["error"], "calls to Codex are off: turn them on in Settings > Accounts");
  EXPECT_FALSE(fs::exists(record));
  // "allowed" has to agree with "call" in both states: it fails with the same wording here and
  // succeeds once the provider is enabled.
  r = env->vxm({"others", "allowed", "codex"});
  EXPECT_NE(r.exit.code, 0);
  EXPECT_NE(r.err.find("calls to Codex are off"), std::string::npos) << r.err;

  ASSERT_EQ(env->vxm({"accounts", "enable", "codex"}).exit.code, 0);
  EXPECT_EQ(env->vxm({"others", "allowed", "codex"}).exit.code, 0);
  r = env->vxm({"others", "call", "codex", "--model", "m1", "say hi"});
  EXPECT_EQ(r.exit.code, 0) << r.err;
  res = onlyLine(r);
  // The values come from the fake's three events: the thread id becomes the session, the message
  // text the reply, and the token counts 12 and 30 the cost note. The stream names no price, so
  // the cost in money has to be null, not zero.
  EXPECT_EQ(res["ok"], true);
  EXPECT_EQ(res["reply"], "hi there");
  EXPECT_EQ(res["session"], "th-77");
  EXPECT_EQ(res["cost_note"], "unknown in money: Codex reports 12 tokens in, 30 out");
  EXPECT_TRUE(res["cost_usd"].is_null());
  EXPECT_NE(r.err.find("Codex started"), std::string::npos) << r.err;

  std::ifstream f(record);
  // With exceptions turned off, a missing or broken record parses to a discarded value, which is
  // no object, so the assertion below ends the test before any field is read.
  json got = json::parse(f, nullptr, false);
  ASSERT_TRUE(got.is_object());
  // The exact list fixes the read-only sandbox and puts the task last, after the options. It also
  // shows that the key is not passed as an argument, where a process listing would reveal it.
  EXPECT_EQ(got["argv"],
            json({"exec", "--json", "--skip-git-repo-check", "--sandbox", "read-only", "--model", "m1", "say hi"}));
  EXPECT_EQ(got["env"]["OPENAI_API_KEY"], "sk-bars-12345678");
  EXPECT_EQ(got["env"]["CODEX_API_KEY"], "sk-bars-12345678");
  // XDG_ names are looked for too, because TestEnv gives them to vxm. HOME does have to be passed
  // on, as the fake writes its record there.
  for (const auto& [name, v] : got["env"].items()) {
    EXPECT_FALSE(base::hasPrefix(name, "VEXMOOR_")) << name;
    EXPECT_FALSE(base::hasPrefix(name, "FAKE_")) << name;
    EXPECT_FALSE(base::hasPrefix(name, "XDG_")) << name;
  }

  // A task after "--" that reads as an option is refused before anything runs.
  fs::remove(record);
  r = env->vxm({"others", "call", "codex", "--", "--help"});
  EXPECT_NE(r.exit.code, 0);
  EXPECT_NE(r.err.find("a task may not begin with \"-\""), std::string::npos) << r.err;
  // The earlier record was removed before this call, so a file found here could only come from a
  // new run.
  EXPECT_FALSE(fs::exists(record));
  // An unknown option exits with 2, which keeps wrong usage apart from a refused call, which exits
  // with 1.
  r = env->vxm({"others", "call", "codex", "--bogus", "x"});
  EXPECT_EQ(r.exit.code, 2);
  // Calls to Grok were not enabled either, yet the error must name the missing program, which is
  // the first thing a person has to put right.
  r = env->vxm({"others", "call", "grok", "x"});
  EXPECT_NE(onlyLine(r)["error"].get<std::string>().find("Grok is not installed on this computer"), std::string::npos);
}

TEST(Accounts, SetupRows) {
  auto env = newEnv();
  std::string bin = env->root() + "/bin";
  // The four fakes cover the forms a version answer can take: a number joined to the name, a
  // number among other words, no number at all, and a program that fails.
  vxmtest::fakeProgram(bin, "jq", "echo jq-1.7.1");
  vxmtest::fakeProgram(bin, "rg", "echo 'ripgrep 14.1.0 (rev abc)'");
  vxmtest::fakeProgram(bin, "gh", "echo no version here");
  vxmtest::fakeProgram(bin, "node", "exit 1");
  // The fakes' folder comes first, so they win over programs of the same name in the system's
  // folders.
  env->set("PATH", bin + ":/usr/bin:/bin");
  auto doc = onlyLine(env->vxm({"others", "setup"}));
  std::vector<std::string> ids;
  std::map<std::string, json> by;
  for (const auto& t : doc["tools"]) {
    ids.push_back(t["id"]);
    by[t["id"]] = t;
  }
  // The order is compared as well. Ripgrep is listed under its full name although the program
  // looked for is "rg".
  EXPECT_EQ(ids, (std::vector<std::string>{"git", "gh", "node", "npm", "python3", "ripgrep", "jq", "claude", "codex",
                                           "agy", "gemini", "grok"}));
  EXPECT_EQ(by["git"]["found"], true);
  // Git is the machine's own here, so only a dot is expected in its version, not a certain number.
  EXPECT_NE(by["git"]["version"].get<std::string>().find('.'), std::string::npos);
  EXPECT_EQ(by["jq"]["version"], "1.7.1");
  EXPECT_EQ(by["ripgrep"]["version"], "14.1.0");
  // A program that runs but prints no number counts as found, just without a version. One that
  // exits with an error, like node below, counts as not found, though its path is still reported.
  EXPECT_EQ(by["gh"]["found"], true);
  EXPECT_FALSE(by["gh"].contains("version"));
  EXPECT_EQ(by["node"]["found"], false);
  EXPECT_EQ(by["node"]["path"], bin + "/node");
  EXPECT_EQ(by["agy"]["found"], false);
  // For a program that is nowhere on the machine the path is left out, not sent empty; the same
  // holds for the command when there is none to offer.
  EXPECT_FALSE(by["agy"].contains("path"));
  EXPECT_FALSE(by["agy"].contains("command"));
  EXPECT_EQ(by["gemini"]["command"], "npm install -g @google/gemini-cli@0.70.0");
  EXPECT_EQ(by["python3"]["found"], true);
}

TEST(Accounts, UsageWithoutPython) {
  auto env = newEnv();
  std::string bin = env->root() + "/bin";
  vxmtest::fakeProgram(bin, "true", "exit 0");
  // The PATH is this one folder, holding nothing but a fake "true", so no python3 can be found
  // even on a machine that has one.
  env->set("PATH", bin);
  auto doc = onlyLine(env->vxm({"others", "usage"}));
  EXPECT_EQ(doc["runner"], "no python");
  ASSERT_EQ(doc["cards"].size(), 5u);
  for (const auto& c : doc["cards"]) {
    EXPECT_EQ(c["state"], "unknown");
    EXPECT_EQ(c["note"], "Reading usage needs Python: install it under Setup");
    EXPECT_EQ(c["windows"], json::array());
  }
  // The answer is stored even though no provider could be read.
  EXPECT_TRUE(fs::exists(stateDir(*env) + "/usage.json"));
}

TEST(Accounts, UsageReadsClaudeThroughTheStandIn) {
  auto env = newEnv();
  auto svc = env->startDevService();
  ASSERT_TRUE(svc) << svc.error().text();
  const std::string token = "tok-claude-secret-4242";
  vxmtest::fakeProgram(agentBin(*env), "claude", "echo 2.0.0");
  // The expiry is in milliseconds and far ahead, so this sign-in is still good and no agent turn
  // is needed to get a reading.
  vxmtest::writeFile(env->home() + "/.claude/.credentials.json",
                     json{{"claudeAiOauth", {{"accessToken", token}, {"expiresAt", 4102444800000}}}}.dump());
  vxmtest::writeFile(env->home() + "/.claude.json", R"({"oauthAccount":{"emailAddress":"me@example.com"}})");
  env->set("AI_USAGE_URL", (*svc)->url() + "/ai-usage");
  // Whole seconds, one hour ahead: the window has not reset yet, and the same number can be
  // compared with the card's "resets_at" without rounding.
  int64_t later =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
      3600;
  // The endpoint gives utilization in percent, so 42.0 must arrive on the card as 42.0. The
  // agent's own event in the next test gives a fraction instead.
  json reading = {{"claude",
                   {{"five_hour", {{"utilization", 42.0}, {"resets_at", later}}},
                    {"seven_day", {{"utilization", 10.5}, {"resets_at", later + 86400}}}}}};
  auto set = (*svc)->post("/_dev/ai-usage", reading.dump());
  ASSERT_TRUE(set && set->status == 200);

  // Without unofficial readings allowed nothing is asked of the endpoint.
  auto r = env->vxm({"others", "usage"}, {}, 60s);
  auto doc = onlyLine(r);
  EXPECT_EQ(doc["runner"], "ai") << r.out;
  // The devservice lists the requests it received under "seen". An empty list proves that no
  // request was made, which the card alone could not show.
  auto seen = base::jsonParse((*svc)->get("/_dev/ai-usage")->body);
  EXPECT_TRUE((*seen)["seen"].empty());

  vxmtest::writeFile(stateDir(*env) + "/accounts.json", R"({"entries":{},"unofficial":true})");
  r = env->vxm({"others", "usage", "--refresh"}, {}, 60s);
  doc = onlyLine(r);
  EXPECT_EQ(doc["runner"], "ai");
  json claude;
  for (const auto& c : doc["cards"])
    if (c["provider"] == "claude") claude = c;
  EXPECT_EQ(claude["state"], "ok") << claude.dump();
  // The address comes from .claude.json, while the token comes from the credentials file, so a
  // full card shows that both were read.
  EXPECT_EQ(claude["account"], "me@example.com");
  EXPECT_EQ(claude["trust"], "undocumented_endpoint");
  ASSERT_FALSE(claude["windows"].empty());
  EXPECT_EQ(claude["windows"][0]["label"], "5h");
  EXPECT_EQ(claude["windows"][0]["used_pct"], 42.0);
  EXPECT_EQ(claude["windows"][0]["resets_at"], later);
  seen = base::jsonParse((*svc)->get("/_dev/ai-usage")->body);
  // Exactly one request, carrying the token from the credentials file, is what a single refresh
  // may cost.
  ASSERT_EQ((*seen)["seen"].size(), 1u);
  EXPECT_EQ((*seen)["seen"][0]["bearer"], token);
  EXPECT_EQ(r.out.find(token), std::string::npos);
  EXPECT_EQ(r.err.find(token), std::string::npos);
  // Only the state folder is searched, because the credentials file elsewhere in the home rightly
  // holds the token.
  expectNowhere(stateDir(*env), token);
  // The providers it could not read still get a card each.
  EXPECT_EQ(doc["cards"].size(), 5u);
}

// The token has expired and the endpoint is unreachable, so the one remaining source is the limit
// event a real agent turn prints. A turn uses up the person's allowance, hence the count of turns
// after each step.
TEST(Accounts, AnExpiredSignInWithNoReadingSpendsOneTurnOnlyWhenRefreshed) {
  auto env = newEnv();
  std::string ai = env->root() + "/ai", log = env->root() + "/turns";
  env->set("AI_STATE_DIR", ai);
  int64_t later =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
      3600;
  // Here utilization is a fraction of one and the reset field is spelled "resetsAt", unlike the
  // endpoint's reading; the cards have to come out in the same form from both.
  json event = {{"type", "rate_limit_event"},
                {"rate_limit_info",
                 {{"status", "allowed"},
                  {"five_hour", {{"utilization", 0.375}, {"resetsAt", later}}},
                  {"seven_day", {{"utilization", 0.1}, {"resetsAt", later + 86400}}}}}};
  // Each run appends one line to the log: its arguments, a bar, and CLAUDE_CONFIG_DIR or "none"
  // when that is unset. It then prints three JSON lines with the limit event in the middle, so the
  // reader has to pick it out.
  vxmtest::fakeProgram(agentBin(*env), "claude",
                       "echo \"$*|${CLAUDE_CONFIG_DIR-none}\" >> '" + log + "'\necho '{\"type\":\"system\"}'\necho '" +
                           event.dump() + "'\necho '{\"type\":\"result\"}'");
  vxmtest::writeFile(env->home() + "/.claude/.credentials.json",
                     json{{"claudeAiOauth", {{"accessToken", "tok-old"}, {"expiresAt", 1000000000000}}}}.dump());
  vxmtest::writeFile(env->home() + "/.claude.json", R"({"oauthAccount":{"emailAddress":"me@example.com"}})");
  vxmtest::writeFile(stateDir(*env) + "/accounts.json", R"({"entries":{},"unofficial":true})");
  // Nothing listens there: the live read fails.
  env->set("AI_USAGE_URL", "http://127.0.0.1:9/ai-usage");
  auto claudeOf = [](const json& doc) {
    for (const auto& c : doc["cards"])
      if (c["provider"] == "claude") return c;
    return json();
  };

  json plain = claudeOf(onlyLine(env->vxm({"others", "usage"}, {}, 60s)));
  EXPECT_EQ(plain["state"], "error") << plain.dump();
  EXPECT_FALSE(fs::exists(log)) << "no turn without a refresh";

  json c = claudeOf(onlyLine(env->vxm({"others", "usage", "--refresh"}, {}, 120s)));
  EXPECT_EQ(c["state"], "ok") << c.dump();
  EXPECT_EQ(c["source"], "rate_limit_event in claude -p output");
  EXPECT_EQ(c["trust"], "undocumented_output");
  EXPECT_FALSE(c.contains("stale"));
  ASSERT_EQ(c["windows"].size(), 2u) << c.dump();
  // 0.375 of the window becomes 37.5 percent, and 0.1 becomes 10.
  EXPECT_EQ(c["windows"][0]["used_pct"], 37.5);
  EXPECT_EQ(c["windows"][0]["resets_at"], later);
  EXPECT_EQ(c["windows"][1]["used_pct"], 10.0);
  std::string turns = base::readFile(log).value_or("");
  // One line per run makes the number of line feeds the number of turns.
  EXPECT_EQ(std::count(turns.begin(), turns.end(), '\n'), 1) << turns;
  EXPECT_NE(turns.find("-p "), std::string::npos) << turns;
  EXPECT_NE(turns.find("|none"), std::string::npos) << "the default sign-in runs without a config folder: " << turns;
  auto kept = base::jsonParse(base::readFile(ai + "/acct-usage/default.json").value_or(""));
  ASSERT_TRUE(kept && kept->is_object());
  EXPECT_EQ((*kept)["status"], "allowed");
  // The kept file holds the fraction as the agent printed it; the conversion to percent belongs to
  // the card.
  EXPECT_EQ((*kept)["five_hour"]["utilization"], 0.375);

  // The kept reading serves the next refresh: no second turn.
  c = claudeOf(onlyLine(env->vxm({"others", "usage", "--refresh"}, {}, 120s)));
  EXPECT_EQ(c["state"], "ok");
  turns = base::readFile(log).value_or("");
  EXPECT_EQ(std::count(turns.begin(), turns.end(), '\n'), 1) << turns;
}

// Three faulty or noisy readers in turn. In the cases where the cards are counted there must be
// five, whatever the reader printed.
TEST(Accounts, UsageReaderThatFailsOrPrintsJunk) {
  auto env = newEnv();
  std::string bin = env->root() + "/bin";
  // A "python3" that is no Python: the reader's output is junk, or it fails.
  vxmtest::fakeProgram(bin, "python3", "echo 'warning: x' >&2; echo '{not json'");
  env->set("PATH", bin + ":/bin");
  auto doc = onlyLine(env->vxm({"others", "usage"}));
  EXPECT_EQ(doc["runner"], "");
  EXPECT_EQ(doc["cards"].size(), 5u);
  vxmtest::fakeProgram(bin, "python3", "echo '{\"cards\":[]}'; exit 3");
  doc = onlyLine(env->vxm({"others", "usage"}));
  // The output is valid JSON this time, so it is the exit code 3 alone that makes the run a
  // failure.
  EXPECT_EQ(doc["runner"], "ai failed");
  // A warning on the error output does not void the cards.
  vxmtest::fakeProgram(bin, "python3",
                       "echo 'DeprecationWarning' >&2; echo '{\"cards\":[{\"provider\":\"grok\",\"state\":\"ok\","
                       "\"windows\":[],\"source\":\"s\",\"trust\":\"none\"}]}'");
  doc = onlyLine(env->vxm({"others", "usage"}));
  EXPECT_EQ(doc["runner"], "ai");
  // The reader gave a card for Grok only; the other four are filled in around it, which puts Grok
  // third, at index 2.
  ASSERT_EQ(doc["cards"].size(), 5u);
  EXPECT_EQ(doc["cards"][2]["provider"], "grok");  // the table's order
  EXPECT_EQ(doc["cards"][2]["state"], "ok");
  EXPECT_EQ(doc["cards"][2]["source"], "s");
}

TEST(Accounts, DeskHostKeysSetupAndUsage) {
  auto env = newEnv();
  env->set("VEXMOOR_DESK_NO_KEEP", "1");
  auto c = env->start(vxmtest::binPath("vxm"), {"desk-host"});
  ASSERT_TRUE(c) << c.error().text();
  vxmtest::deskDriver d(std::move(*c), [](const json&) { return std::optional<bool>(false); });
  d.send(R"({"t":"h.hello"})");
  auto st = d.waitMsg([](const json& m) { return m.value("t", "") == "h.state"; });
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)["accounts"]["rows"].size(), 5u);
  EXPECT_EQ((*st)["providers"].size(), 5u);

  // Cached usage before any reading says nothing; the next message is answered first.
  d.send(R"({"t":"h.usage","cached":true})");
  d.send(R"({"t":"h.setup"})");
  auto setup = d.waitMsg([](const json& m) { return m.value("t", "") == "h.setup"; }, 30s);
  ASSERT_TRUE(setup);
  EXPECT_EQ((*setup)["tools"].size(), 12u);
  // The setup reply marks the point up to which a usage reply is looked for; silence could not be
  // tested without some later message to wait for.
  for (const auto& m : d.msgs()) EXPECT_NE(m.value("t", ""), "h.usage");

  const std::string secret = "xai-secret-99887766";
  // The count is taken before sending, so the wait looks only at messages that came after this
  // request and cannot be satisfied by an older one of the same type.
  size_t from = d.msgs().size();
  d.send(json{{"t", "h.key.set"}, {"provider", "grok"}, {"key", secret}}.dump());
  auto acc = d.waitMsg([](const json& m) { return m.value("t", "") == "h.accounts"; }, 60s, from);
  ASSERT_TRUE(acc);
  json grok;
  for (const auto& r : (*acc)["accounts"]["rows"])
    if (r["id"] == "grok") grok = r;
  EXPECT_EQ(grok["key_tail"], "7766");
  EXPECT_EQ((*acc)["providers"].size(), 5u);

  // Empty, 4097 characters long, with a space inside, and with a NUL byte. The explicit length 3
  // is needed for the last, since a plain literal would end at the NUL and leave just "a".
  struct Bad {
    json key;
  } bad[] = {{""}, {std::string(4097, 'k')}, {"a b"}, {std::string("a\0b", 3)}};
  for (const auto& b : bad) {
    from = d.msgs().size();
    d.send(json{{"t", "h.key.set"}, {"provider", "codex"}, {"key", b.key}}.dump());
    auto err = d.waitMsg([](const json& m) { return m.value("t", "") == "h.error"; }, 60s, from);
    ASSERT_TRUE(err);
    EXPECT_EQ((*err)["error"], "that does not look like an API key");
    // A refusal brings the list of accounts as well as the error. Both waits start from the same
    // index, so either may come first.
    EXPECT_TRUE(d.waitMsg([](const json& m) { return m.value("t", "") == "h.accounts"; }, 60s, from));
  }

  from = d.msgs().size();
  d.send(R"({"t":"h.unofficial","on":true})");
  // The key saved above also started a sync, whose list of accounts may come in between.
  acc =
      d.waitMsg([](const json& m) { return m.value("t", "") == "h.accounts" && !m.contains("providers"); }, 60s, from);
  ASSERT_TRUE(acc);
  EXPECT_EQ((*acc)["accounts"]["unofficial"], true);
  EXPECT_FALSE(acc->contains("providers"));

  from = d.msgs().size();
  d.send(R"({"t":"h.usage"})");
  auto usage = d.waitMsg([](const json& m) { return m.value("t", "") == "h.usage"; }, 60s, from);
  ASSERT_TRUE(usage);
  EXPECT_EQ((*usage)["usage"]["cards"].size(), 5u);
  from = d.msgs().size();
  d.send(R"({"t":"h.usage","cached":true})");
  auto cached = d.waitMsg([](const json& m) { return m.value("t", "") == "h.usage"; }, 60s, from);
  ASSERT_TRUE(cached);
  // The same "generated" value shows that the cached request returned the reading just made and
  // did not start another.
  EXPECT_EQ((*cached)["usage"]["generated"], (*usage)["usage"]["generated"]);

  // Closing the input and waiting gives the host time to finish writing, so the searches below
  // cover its output to the end.
  d.child().closeStdin();
  (void)d.child().wait(20s);
  EXPECT_EQ(d.child().out().find(secret), std::string::npos);
  EXPECT_EQ(d.child().err().find(secret), std::string::npos);
  expectNowhere(env->root(), secret);
}

}  // namespace
