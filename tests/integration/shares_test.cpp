// Lending a computer to someone else's device: two accounts on the devservice, the person's
// devices A and B (B's connector running) and the friend's device D, each a process with its
// own folders. A makes the share, D takes it, B enforces it and ends it.
#include <ctime>
#include <regex>

#include "plat/fs.h"
#include "plat/proc.h"
#include "plat/signals.h"
#include "rc_world.h"
#include "secret_places.h"

namespace {

using namespace rcworld;
using json = nlohmann::json;

constexpr const char* kFriend = "friend@vexmoor.test";

class SharesTest : public ConnectorWorld {
 protected:
  void SetUp() override {
    // What a share's programs do not see of the owner's home is kept from them by the sandbox's
    // rules, not by a private /tmp.
    outsideSharedTemp = true;
    ConnectorWorld::SetUp();
    env->set("VEXMOOR_KEYCHAIN_NONE", "1");
    env->set("VEXMOOR_REMOTE_NO_POPUP", "1");
    env->set("TZ", "UTC");
    a = device("a");
    b = device("b");
    groupOf(a, {&b});
    d = device("d", false);
    loginAs(d, kFriend);
    bDaemon = connector(b);
    ASSERT_TRUE(bDaemon);
  }

  void loginAs(const Dev& dev, const std::string& email) {
    auto child = env->start(binPath("vxm"), {"--config-dir", dev.dir, "login", "--device", "--json", "--no-remote"});
    ASSERT_TRUE(child) << child.error().text();
    vxmtest::Child& c = **child;
    ASSERT_TRUE(c.waitOut("\n", 20s)) << c.err();
    auto first = base::jsonParse(c.out().substr(0, c.out().find('\n')));
    ASSERT_TRUE(first && first->contains("user_code")) << c.out();
    auto r = svc->post("/_dev/device/approve", json{{"user_code", (*first)["user_code"]}, {"email", email}}.dump());
    ASSERT_TRUE(r && r->status == 200);
    ASSERT_EQ(c.wait(30s).code, 0) << c.err();
  }

  RunResult vxmOn(const Dev& dev, std::vector<std::string> args, const std::string& input = "") {
    env->set("VXM_MACHINE_ID", dev.machine);
    args.insert(args.begin(), {"--config-dir", dev.dir});
    return env->run(binPath("vxm"), args, input, 120s);
  }

  std::unique_ptr<vxmtest::Child> startOn(const Dev& dev, std::vector<std::string> args) {
    env->set("VXM_MACHINE_ID", dev.machine);
    args.insert(args.begin(), {"--config-dir", dev.dir});
    auto child = env->start(binPath("vxm"), args);
    EXPECT_TRUE(child) << child.error().text();
    return child ? std::move(*child) : nullptr;
  }

  // The code a running `grant new --json` (or `share --json`) shows first.
  static std::string codeOf(vxmtest::Child& c) {
    std::string code;
    bool shown = eventually(
        [&] {
          std::smatch m;
          std::string out = c.out();
          // Shown as the person reads it: four groups of four.
          static const std::regex re("\"code\": \"([2-9A-HJKMNP-TV-Z]{4}(-[2-9A-HJKMNP-TV-Z]{4}){3})\"");
          if (!std::regex_search(out, m, re)) return false;
          code = m[1];
          return true;
        },
        60s);
    EXPECT_TRUE(shown) << c.out() << c.err();
    return code;
  }

  // The JSON documents a command printed, one after another (each printed indented).
  static std::vector<json> docs(const std::string& out) {
    std::vector<json> all;
    size_t at = 0;
    while ((at = out.find('{', at)) != std::string::npos) {
      int depth = 0;
      size_t end = at;
      bool inText = false;
      for (; end < out.size(); end++) {
        char ch = out[end];
        if (inText) {
          if (ch == '\\') end++;
          else if (ch == '"') inText = false;
        } else if (ch == '"') {
          inText = true;
        } else if (ch == '{') {
          depth++;
        } else if (ch == '}' && --depth == 0) {
          break;
        }
      }
      if (auto v = base::jsonParse(out.substr(at, end - at + 1))) all.push_back(*v);
      at = end + 1;
    }
    return all;
  }

  // A's share of beta with D, taken by D: the granter's result.
  json shareBeta(const std::string& scope, const std::string& life, std::string* acceptOut = nullptr) {
    auto granter = startOn(a, {"remote", "grant", "new", "beta", "--scope", scope, "--for", life, "--yes", "--json"});
    if (!granter) return {};
    std::string code = codeOf(*granter);
    RunResult took = vxmOn(d, {"remote", "grant", "accept", code});
    EXPECT_EQ(took.exit.code, 0) << took.err;
    if (acceptOut) *acceptOut = took.out;
    auto x = granter->wait(60s);
    EXPECT_EQ(x.code, 0) << granter->err();
    auto all = docs(granter->out());
    return all.size() >= 2 ? all[1] : json();
  }

  std::vector<json> grantsOf(const Dev& dev) {
    auto v = base::jsonParse(fileText(folder(dev) + "/grants.json"));
    std::vector<json> out;
    if (v && v->is_array())
      for (const auto& g : *v) out.push_back(g);
    return out;
  }

  json deviceRow(const json& sessions, const std::string& name) {
    for (const auto& e : sessions["devices"])
      if (e["name"] == name) return e;
    return {};
  }

  // Beta's sessions as a device lists them.
  json betaRows(const Dev& dev) {
    RunResult list = vxmOn(dev, {"remote", "sessions", "--json"});
    auto v = base::jsonParse(list.out);
    EXPECT_TRUE(v) << list.out << list.err;
    return v ? deviceRow(*v, "beta")["sessions"] : json();
  }

  Dev a, b, d;
  std::unique_ptr<vxmtest::Child> bDaemon;
};

TEST_F(SharesTest, ACodeLendsBetaAndARevokeEndsEverything) {
  std::string accepted;
  json made = shareBeta("sessions", "2h", &accepted);
  ASSERT_TRUE(made.is_object()) << made;
  EXPECT_EQ(made["scope"], "sessions");
  EXPECT_EQ(made["device"], "beta");
  std::string id = made.value("grant", "");
  ASSERT_EQ(id.size(), 24u);
  EXPECT_TRUE(std::regex_search(
      accepted, std::regex("^beta is shared with you until .+ \\(sessions\\)\\. Try: vxm remote sessions beta\n$")))
      << accepted;

  // B keeps it, shows it and told the person at it.
  auto held = grantsOf(b);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0]["id"], id);
  EXPECT_EQ(held[0]["scope"], "sessions");
  EXPECT_EQ(modeOf(folder(b) + "/grants.json"), 0600u);
  RunResult st = vxmOn(b, {"remote", "status", "--json"});
  auto status = base::jsonParse(st.out);
  ASSERT_TRUE(status) << st.out;
  ASSERT_EQ((*status)["shares"].size(), 1u) << st.out;
  EXPECT_EQ((*status)["shares"][0]["id"], id);
  EXPECT_TRUE((*status)["shares"][0].contains("noise") && (*status)["shares"][0]["noise"].is_null()) << st.out;
  // The text form names the share, who made it and how to end it (the clock is UTC here).
  auto mine = base::jsonParse(vxmOn(a, {"remote", "status", "--json"}).out);
  ASSERT_TRUE(mine && mine->contains("fingerprint"));
  std::time_t until = (*status)["shares"][0]["expires"].get<int64_t>();
  std::tm tm{};
  gmtime_r(&until, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M", &tm);
  RunResult text = vxmOn(b, {"remote", "status"});
  EXPECT_NE(text.out.find("Shared with " + (*status)["shares"][0]["name"].get<std::string>() + " (sessions) until " +
                          when + "; made by device " + (*mine)["fingerprint"].get<std::string>() +
                          ". End it: vxm remote grant revoke this " + id + "\n"),
            std::string::npos)
      << text.out;
  EXPECT_NE(fileText(folder(b) + "/notify.log").find("Vexmoor: this computer is shared"), std::string::npos);

  // D reaches beta within what the share allows.
  RunResult list = vxmOn(d, {"remote", "sessions", "--json"});
  ASSERT_EQ(list.exit.code, 0) << list.err;
  auto sessions = base::jsonParse(list.out);
  ASSERT_TRUE(sessions) << list.out;
  json beta = deviceRow(*sessions, "beta");
  EXPECT_EQ(beta["online"], true) << list.out;
  EXPECT_FALSE(beta.contains("error")) << list.out;
  RunResult run = vxmOn(d, {"remote", "run", "beta", "--", "true"});
  EXPECT_NE(run.exit.code, 0);
  EXPECT_NE(run.err.find("this share does not allow that"), std::string::npos) << run.err;
  env->set("VXM_AGENT_CONTEXT", "1");
  RunResult model = vxmOn(d, {"remote", "sessions", "--json"});
  env->unset("VXM_AGENT_CONTEXT");
  auto modelList = base::jsonParse(model.out);
  ASSERT_TRUE(modelList) << model.out << model.err;
  EXPECT_NE(deviceRow(*modelList, "beta").value("error", "").find("an agent cannot use a shared device"),
            std::string::npos)
      << model.out;

  // A's revoke ends it on B, on the service and for D.
  RunResult revoked = vxmOn(a, {"remote", "grant", "revoke", "beta", id});
  EXPECT_EQ(revoked.exit.code, 0) << revoked.err;
  EXPECT_EQ(revoked.out, "Revoked. Their connections and the sessions they started on that device have ended.\n");
  EXPECT_TRUE(grantsOf(b).empty());
  RunResult after = vxmOn(d, {"remote", "sessions", "--json"});
  auto afterList = base::jsonParse(after.out);
  ASSERT_TRUE(afterList) << after.out << after.err;
  EXPECT_NE(deviceRow(*afterList, "beta")["online"], true) << after.out;
  EXPECT_TRUE(audited(b, "grant-add"));
  EXPECT_TRUE(audited(b, "grant-revoked", "d (shared)") || audited(b, "grant-revoked"))
      << fileText(folder(b) + "/audit.log");
  RunResult log = vxmOn(a, {"remote", "log", "beta"});
  EXPECT_EQ(log.exit.code, 0) << log.err;
  EXPECT_NE(log.out.find("grant-add"), std::string::npos) << log.out;
  EXPECT_NE(log.out.find("grant-revoked"), std::string::npos) << log.out;
}

TEST_F(SharesTest, AShortShareEndsByItself) {
  json made = shareBeta("shell", "3s");
  std::string id = made.value("grant", "");
  ASSERT_FALSE(id.empty()) << made;
  int64_t expires = made.value("expires", int64_t{0});
  bool ended = eventually([&] { return audited(b, "grant-expired"); }, 30s);
  ASSERT_TRUE(ended) << fileText(folder(b) + "/audit.log");
  int64_t at = 0;
  for (const auto& l : audit(b))
    if (l["ev"] == "grant-expired" && l["detail"] == id) at = l["ts"];
  EXPECT_GE(at, expires);
  EXPECT_LE(at, expires + 2);
  EXPECT_TRUE(grantsOf(b).empty());
}

TEST_F(SharesTest, BadLivesAndAModelAreRefusedBeforeAnyCode) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"remote", "grant", "new", "beta", "--scope", "sessions", "--for", "721h"},
       "--for takes a time such as 90m, 2h or 3d, at most 30 days"},
      {{"remote", "grant", "new", "beta", "--scope", "root", "--for", "1h"},
       "usage: vxm remote grant new DEVICE --scope sessions|shell --for 2h"},
      {{"remote", "share", "beta", "--with", kFriend, "--for", "1h", "--until", "2030-01-01"},
       "say how long: --for 1h, --for 1d, or --until 2026-11-30. A share always ends"},
      {{"remote", "share", "beta", "--with", kFriend},
       "say how long: --for 1h, --for 1d, or --until 2026-11-30. A share always ends"},
      {{"remote", "share", "beta", "--with", kFriend, "--until", "2001-01-01"}, "--until is in the past"},
      {{"remote", "share", "beta", "--with", kFriend, "--until", "soon"}, "--until: try 2026-11-30"},
      {{"remote", "grant", "bogus"}, "usage: vxm remote grant new|accept|list|revoke|drop"},
      {{"remote", "grant", "accept", "ABCD-EFGH-JKMN"}, "16"},
  };
  for (const auto& c : cases) {
    RunResult r = vxmOn(a, c.args);
    EXPECT_EQ(r.exit.code, 1) << c.args.back();
    EXPECT_NE(r.err.find(c.error), std::string::npos) << c.args.back() << ": " << r.err;
    EXPECT_EQ(r.out.find("code"), std::string::npos) << r.out;
  }
  env->set("VXM_AGENT_CONTEXT", "1");
  for (auto args : {std::vector<std::string>{"remote", "grant", "new", "beta", "--scope", "sessions", "--for", "1h"},
                    std::vector<std::string>{"remote", "share", "beta", "--with", kFriend, "--for", "1h"},
                    std::vector<std::string>{"remote", "unshare", "0123456789abcdef01234567"}}) {
    RunResult r = vxmOn(a, args);
    EXPECT_EQ(r.exit.code, 1) << args[1];
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_FALSE(r.err.empty());
  }
  env->unset("VXM_AGENT_CONTEXT");
  EXPECT_TRUE(grantsOf(b).empty());
}

TEST_F(SharesTest, BadGrantsAreRefusedAndNothingIsStored) {
  std::string aID = ok(a, {"keys"})["id"];
  std::string bID = ok(b, {"keys"})["id"];
  std::string dID = ok(d, {"keys", "--new"})["id"];
  std::string noise = base::encodeBase64(std::string(32, '\x07'));
  int64_t now = std::time(nullptr);
  json good{{"id", "0123456789abcdef01234567"},
            {"key", dID},
            {"noise", noise},
            {"name", "d"},
            {"scope", "sessions"},
            {"expires", now + 3600},
            {"by", aID},
            {"created", now}};
  auto with = [&](const char* key, const json& value) {
    json g = good;
    g[key] = value;
    return g;
  };
  // A member's own Noise key.
  std::string memberNoise = ok(b, {"keys"})["noise"];
  struct Case {
    json meta;
    std::string error;
  } cases[] = {
      {with("by", bID), "bad grant"},
      {with("id", "0123456789abcdef0123456"), "bad grant"},
      {with("id", "0123456789ABCDEF01234567"), "bad grant"},
      {with("expires", now + 30 * 86400 + 3600 + 120), "bad grant"},
      {with("noise", base::encodeBase64(std::string(31, '\x07'))), "bad grant"},
      {with("scope", "root"), "bad grant"},
      {json("not a grant"), "bad grant"},
      {with("noise", memberNoise), "that key is already in the group"},
  };
  for (const auto& c : cases) {
    RunResult r = call(a, {"beta", "grant-add", json{{"meta", c.meta}}.dump()});
    json reply = replyOf(r);
    EXPECT_EQ(reply["ok"], false) << c.meta;
    EXPECT_EQ(reply.value("error", ""), c.error) << c.meta;
  }
  EXPECT_TRUE(grantsOf(b).empty());
  // The same grant, well formed, is stored; a model's is not.
  json fine = replyOf(call(a, {"beta", "grant-add", json{{"meta", good}}.dump()}));
  EXPECT_EQ(fine["ok"], true) << fine;
  EXPECT_EQ(grantsOf(b).size(), 1u);
  json model = replyOf(call(
      a, {"beta", "grant-add", json{{"meta", with("id", "89abcdef0123456789abcdef")}, {"origin", "agent"}}.dump()}));
  EXPECT_EQ(model.value("error", ""), "a model cannot change who may use this device");
  EXPECT_EQ(grantsOf(b).size(), 1u);
  // A damaged file holds no share, and the next stored one replaces it.
  ASSERT_FALSE(base::writeFileAtomic(folder(b) + "/grants.json", "[{\"id\":"));
  RunResult list = vxmOn(a, {"remote", "grant", "list", "beta"});
  ASSERT_EQ(list.exit.code, 0) << list.err;
  auto v = base::jsonParse(list.out);
  ASSERT_TRUE(v) << list.out;
  EXPECT_TRUE((*v)["grants"].empty()) << list.out;
  EXPECT_TRUE((*v)["shared_with_me"].empty()) << list.out;
}

TEST_F(SharesTest, AShareHoldsFourStreamsAndItsScope) {
  json made = shareBeta("sessions", "1h");
  std::string id = made.value("grant", "");
  ASSERT_FALSE(id.empty()) << made;
  env->set("VXM_MACHINE_ID", d.machine);
  std::vector<std::unique_ptr<vxmtest::Child>> held;
  for (int i = 0; i < 4; i++) {
    auto c = env->start(binPath("rc-probe"), {"--config-dir", d.dir, "call", "beta", "ping"});
    ASSERT_TRUE(c) << c.error().text();
    ASSERT_TRUE((*c)->waitErr("\"ok\":true", 60s)) << (*c)->err();
    held.push_back(std::move(*c));
  }
  // The fifth is closed with no answer at all.
  RunResult fifth = call(d, {"beta", "ping"});
  EXPECT_EQ(fifth.exit.code, 1) << fifth.err;
  EXPECT_EQ(fifth.err.find("\"ok\""), std::string::npos) << fifth.err;
  held[0]->closeStdin();
  EXPECT_EQ(held[0]->wait(60s).code, 0) << held[0]->err();
  EXPECT_TRUE(eventually([&] { return call(d, {"beta", "ping"}).exit.code == 0; }, 60s));
  for (auto& c : held) c->closeStdin();
  for (auto& c : held) (void)c->wait(60s);

  // A share holder's request line is at most 64 KiB; a member's may be longer.
  std::string big = json{{"cmd", std::string(70000, 'x')}}.dump();
  RunResult long1 = call(d, {"beta", "ping", big});
  EXPECT_EQ(long1.exit.code, 1);
  EXPECT_EQ(long1.err.find("\"ok\""), std::string::npos) << long1.err;
  EXPECT_EQ(replyOf(call(a, {"beta", "ping", big}))["ok"], true);

  // A model is refused whatever it asks; the scope refuses what it does not allow.
  for (const char* svc : {"ping", "sessions", "term", "job"}) {
    json reply = replyOf(call(d, {"beta", svc, json{{"origin", "agent"}}.dump()}));
    EXPECT_EQ(reply.value("error", ""), "an agent cannot use a shared device") << svc;
  }
  for (const char* svc : {"job", "ssh", "caps", "vxmd", "audit", "grant-list"}) {
    json reply = replyOf(call(d, {"beta", svc}));
    EXPECT_EQ(reply.value("error", ""), "this share does not allow that") << svc;
  }

  // Refusals are answered every time but written down at most ten times a minute.
  for (int i = 0; i < 4; i++) EXPECT_EQ(replyOf(call(d, {"beta", "vxmd"}))["ok"], false);
  std::string dID = ok(d, {"keys"})["id"];
  int refusals = 0;
  for (const auto& l : audit(b)) refusals += l["ev"] == "refused" && l["peer"] == dID;
  EXPECT_EQ(refusals, 10);

  // A member's session is not the share's; the share's own runs in its home, whatever it asked.
  json mine = replyOf(call(a, {"beta", "term", json{{"new", true}, {"argv", {"/bin/sleep", "60"}}}.dump()}));
  ASSERT_EQ(mine["ok"], true) << mine;
  json other = replyOf(call(d, {"beta", "term", json{{"id", mine["id"]}}.dump()}));
  EXPECT_EQ(other.value("error", ""), "that session is not shared with you");
  json own =
      replyOf(call(d, {"beta", "term", json{{"new", true}, {"argv", {"/bin/sleep", "60"}}, {"cwd", "/tmp"}}.dump()}));
  ASSERT_EQ(own["ok"], true) << own;
  RunResult list = vxmOn(d, {"remote", "sessions", "--json"});
  auto v = base::jsonParse(list.out);
  ASSERT_TRUE(v) << list.out << list.err;
  json rows = deviceRow(*v, "beta")["sessions"];
  ASSERT_EQ(rows.size(), 1u) << list.out;
  EXPECT_EQ(rows[0]["id"], own["id"]);
  std::string home = env->home() + "/.local/state/vexmoor/grant-home/" + id;
  EXPECT_EQ(rows[0].value("cwd", ""), home) << rows[0];
  EXPECT_TRUE(exists(home + "/config"));
  // It runs in the command sandbox: the program that started in the share's home is the
  // sandbox's wrapper.
  std::string wrapped;
  bool seen = eventually(
      [&] {
        for (const auto& p : fs::directory_iterator("/proc")) {
          std::error_code ec;
          if (fs::read_symlink(p.path() / "cwd", ec) != home || ec) continue;
          std::string cmd = fileText((p.path() / "cmdline").string());
          std::replace(cmd.begin(), cmd.end(), '\0', ' ');
          if (cmd.find("__contain") != std::string::npos) {
            wrapped = cmd;
            return true;
          }
        }
        return false;
      },
      20s);
  EXPECT_TRUE(seen) << rows[0];
  // Ending the share removes its home.
  ASSERT_EQ(vxmOn(a, {"remote", "grant", "revoke", "beta", id}).exit.code, 0);
  EXPECT_FALSE(exists(home));
}

TEST_F(SharesTest, AShellShareReachesOnlyWhatItStarted) {
  json made = shareBeta("shell", "1h");
  std::string id = made.value("grant", "");
  ASSERT_FALSE(id.empty()) << made;
  // The owner's own terminals on beta, started from alpha.
  for (int i = 0; i < 2; i++) {
    json mine = replyOf(call(
        a, {"beta", "term", json{{"new", true}, {"argv", {"/bin/sh", "-c", "echo OWNER-SCREEN; sleep 60"}}}.dump()}));
    ASSERT_EQ(mine["ok"], true) << mine;
  }
  for (int i = 1; i <= 9; i++) {
    std::string sid = "p" + std::to_string(i);
    RunResult r = call(d, {"beta", "term", json{{"id", sid}, {"replay", 65536}}.dump()});
    EXPECT_EQ(replyOf(r).value("error", ""), "that session is not shared with you") << sid;
    EXPECT_EQ(r.out.find("OWNER-SCREEN"), std::string::npos) << sid;
  }
  bool logged = eventually([&] {
    for (const auto& l : audit(b))
      if (l["ev"] == "refused" && l.value("detail", "") == "p1 not shared") return true;
    return false;
  });
  EXPECT_TRUE(logged) << fileText(folder(b) + "/audit.log");

  // Its own session starts in the share's home whatever folder it names, in the sandbox.
  std::string home = env->home() + "/.local/state/vexmoor/grant-home/" + id;
  json own =
      replyOf(call(d, {"beta", "term", json{{"new", true}, {"argv", {"/bin/sleep", "60"}}, {"cwd", "/root"}}.dump()}));
  ASSERT_EQ(own["ok"], true) << own;
  bool inHome = eventually(
      [&] {
        for (const auto& p : fs::directory_iterator("/proc")) {
          std::error_code ec;
          if (fs::read_symlink(p.path() / "cwd", ec) != home || ec) continue;
          if (fileText((p.path() / "cmdline").string()).find("sleep") != std::string::npos) return true;
        }
        return false;
      },
      20s);
  EXPECT_TRUE(inHome);
  // Its list holds its own session only.
  json rows = betaRows(d);
  ASSERT_EQ(rows.size(), 1u) << rows;
  EXPECT_EQ(rows[0]["id"], own["id"]);
  EXPECT_EQ(rows[0].value("cwd", ""), home);
  // And it attaches to that one.
  RunResult again = call(d, {"beta", "term", json{{"id", own["id"]}}.dump()});
  EXPECT_EQ(replyOf(again)["ok"], true) << again.err;
}

TEST_F(SharesTest, AShellShareReadsNoneOfTheAgentSignIns) {
  json made = shareBeta("shell", "1h");
  ASSERT_FALSE(made.value("grant", "").empty()) << made;
  // The person's sign-ins on beta, and a file beside them that is no secret.
  std::string home = env->home();
  for (const auto& f : {home + "/.claude/.credentials.json", home + "/.codex/auth.json",
                        home + "/.claude-accounts/work/.credentials.json"}) {
    fs::create_directories(fs::path(f).parent_path());
    std::ofstream(f) << "SECRET";
  }
  std::ofstream(home + "/.claude/CLAUDE.md") << "plain";
  // And one member of every group of the secret places' table.
  vxmtest::plantSecrets(home);
  std::string cat = "cat " + home + "/.claude/.credentials.json " + home + "/.codex/auth.json " + home +
                    "/.claude-accounts/work/.credentials.json ";
  for (const auto& p : vxmtest::plantedSecrets()) cat += "'" + home + "/" + p.rel + "' ";
  cat += home + "/.claude/CLAUDE.md 2>/dev/null; echo END";
  // A job of the share.
  RunResult job = vxmOn(d, {"remote", "run", "beta", "--", cat});
  // None of the owner's home shows to another person's command, the plain file neither.
  EXPECT_EQ(job.out, "END\n") << job.err;
  // Its own terminal, read back from its screen.
  json term =
      replyOf(call(d, {"beta", "term", json{{"new", true}, {"argv", {"/bin/sh", "-c", cat + "; sleep 60"}}}.dump()}));
  ASSERT_EQ(term["ok"], true) << term;
  std::string screen;
  bool ended = eventually(
      [&] {
        screen = call(d, {"beta", "term", json{{"id", term["id"]}, {"replay", 65536}}.dump()}).out;
        return screen.find("END") != std::string::npos;
      },
      60s);
  EXPECT_TRUE(ended) << screen;
  EXPECT_EQ(screen.find("SECRET"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("plain"), std::string::npos) << screen;
}

TEST_F(SharesTest, ASignInMadeWhileAShellSharesTerminalRunsStaysHidden) {
  json made = shareBeta("shell", "1h");
  std::string id = made.value("grant", "");
  ASSERT_FALSE(id.empty()) << made;
  const std::string home = env->home(), own = home + "/.local/state/vexmoor/grant-home/" + id;
  const std::vector<std::string> later = {home + "/.codex/auth.json", home + "/.gemini/oauth_creds.json",
                                          home + "/.config/gh/hosts.yml"};
  std::string script = "echo STARTED; while [ ! -e go ]; do sleep 0.05; done; for f in";
  for (const auto& l : later) script += " '" + l + "'";
  script += "; do printf 'LATE:'; cat \"$f\" 2>/dev/null || echo unread; done; sleep 60";
  json term = replyOf(call(d, {"beta", "term", json{{"new", true}, {"argv", {"/bin/sh", "-c", script}}}.dump()}));
  ASSERT_EQ(term["ok"], true) << term;
  auto screen = [&] { return call(d, {"beta", "term", json{{"id", term["id"]}, {"replay", 65536}}.dump()}).out; };
  ASSERT_TRUE(eventually([&] { return screen().find("STARTED") != std::string::npos; }, 60s)) << screen();
  for (const auto& l : later) {
    fs::create_directories(fs::path(l).parent_path());
    std::ofstream(l) << "{\"OPENAI_API_KEY\":\"LATE\"}";
  }
  std::ofstream(own + "/go") << "";
  std::string seen;
  bool read = eventually(
      [&] {
        seen = screen();
        size_t n = 0;
        for (size_t at = seen.find("LATE:unread"); at != std::string::npos; at = seen.find("LATE:unread", at + 1)) n++;
        return n == later.size();
      },
      60s);
  EXPECT_TRUE(read) << seen;
  EXPECT_EQ(seen.find("OPENAI_API_KEY"), std::string::npos) << seen;
}

TEST_F(SharesTest, ASessionsSharesProgramSeesNoneOfTheOwnersPlaces) {
  json made = shareBeta("sessions", "1h");
  std::string id = made.value("grant", "");
  ASSERT_FALSE(id.empty()) << made;
  const std::string home = env->home(), own = home + "/.local/state/vexmoor/grant-home/" + id;
  vxmtest::plantSecrets(home);
  for (const auto& f : {home + "/.claude/.credentials.json", home + "/.ssh/id_ed25519"}) {
    fs::create_directories(fs::path(f).parent_path());
    std::ofstream(f) << "SECRET";
  }
  std::ofstream(home + "/notes.txt") << "plain";
  std::ofstream(home + "/.gitconfig") << "[user]\n\tname = Owner\n";
  json term = replyOf(call(d, {"beta", "term", json{{"new", true}}.dump()}));
  ASSERT_EQ(term["ok"], true) << term;
  // The share's program runs with the share's own home: its view of the owner's folders is
  // read through its own root, in the sandbox's mount namespace.
  std::string root;
  const fs::path ours = fs::read_symlink("/proc/self/ns/mnt");
  bool found = eventually(
      [&] {
        for (const auto& p : fs::directory_iterator("/proc")) {
          std::error_code ec;
          if (fs::read_symlink(p.path() / "cwd", ec) != own || ec) continue;
          if (fileText((p.path() / "cmdline").string()).find("--new") == std::string::npos) continue;
          if (fs::read_symlink(p.path() / "ns" / "mnt", ec) == ours || ec) continue;
          if (!fs::exists(p.path() / "root" / own.substr(1), ec)) continue;
          root = (p.path() / "root").string();
          return true;
        }
        return false;
      },
      60s);
  ASSERT_TRUE(found) << "no program of the share found";
  // None of the owner's home shows, not even its tool places; the share's own home does.
  std::vector<std::string> places = {
      home + "/notes.txt",       home + "/.gitconfig",      home + "/.claude/.credentials.json",
      home + "/.ssh/id_ed25519", folder(b) + "/sealed.bin", home + "/.local/share/vexmoor-protect/user.key"};
  for (const auto& p : vxmtest::plantedSecrets()) places.push_back(home + "/" + p.rel);
  for (const auto& p : places) {
    std::error_code ec;
    EXPECT_FALSE(fs::exists(root + p, ec)) << p;
  }
  std::ofstream(own + "/mine.txt") << "the share's own";
  EXPECT_EQ(fileText(root + own + "/mine.txt"), "the share's own");
}

// A shell share's jobs and the owner's model's jobs on the same computer each plant a mark in
// their temporary folder: neither reads the other's, and the share's goes when the share ends.
TEST_F(SharesTest, AShareAndTheOwnersModelKeepTheirTemporaryFoldersApart) {
  json made = shareBeta("shell", "1h");
  std::string id = made.value("grant", "");
  ASSERT_FALSE(id.empty()) << made;
  ASSERT_EQ(vxmOn(b, {"remote", "agents", "on"}).exit.code, 0);
  auto tmpOf = [](const std::string& out) {
    size_t at = out.find("T=");
    return at == std::string::npos ? std::string() : out.substr(at + 2, out.find('\n', at) - at - 2);
  };
  const std::string plant = "echo \"T=$TMPDIR\"; echo planted > \"$TMPDIR/mark\"; ";
  RunResult shared = vxmOn(d, {"remote", "run", "beta", "--", plant + "true"});
  const std::string shareTmp = tmpOf(shared.out);
  ASSERT_FALSE(shareTmp.empty()) << shared.out << shared.err;
  env->set("VXM_AGENT_CONTEXT", "1");
  RunResult owners =
      vxmOn(a, {"remote", "run", "beta", "--", plant + "cat '" + shareTmp + "/mark' 2>/dev/null || echo UNSEEN"});
  env->unset("VXM_AGENT_CONTEXT");
  const std::string ownTmp = tmpOf(owners.out);
  ASSERT_FALSE(ownTmp.empty()) << owners.out << owners.err;
  EXPECT_NE(ownTmp, shareTmp);
  EXPECT_TRUE(owners.out.ends_with("UNSEEN\n")) << owners.out;
  RunResult back = vxmOn(
      d, {"remote", "run", "beta", "--", "cat '" + ownTmp + "/mark' 2>/dev/null || echo UNSEEN; cat \"$TMPDIR/mark\""});
  EXPECT_EQ(back.out, "UNSEEN\nplanted\n") << back.err;
  EXPECT_EQ(fileText(shareTmp + "/mark"), "planted\n");
  EXPECT_EQ(fileText(ownTmp + "/mark"), "planted\n");
  ASSERT_EQ(vxmOn(a, {"remote", "grant", "revoke", "beta", id}).exit.code, 0);
  EXPECT_TRUE(eventually([&] { return !fs::exists(shareTmp); })) << shareTmp;
  EXPECT_TRUE(fs::exists(ownTmp + "/mark"));
}

// A shell share works in a home of its own, its HOME, and reaches nothing of the owner's: not a
// project the owner's chats opened, not a folder it names, not the owner's temporary folders.
// git and npm keep their settings in its home, and ssh reaches the lent computer.
TEST_F(SharesTest, AShellShareWorksInItsOwnHomeAndReachesNothingOfTheOwners) {
  json made = shareBeta("shell", "1h");
  std::string id = made.value("grant", "");
  ASSERT_FALSE(id.empty()) << made;
  const std::string home = env->home(), own = home + "/.local/state/vexmoor/grant-home/" + id;
  const std::string work = home + "/work1", docs = home + "/Documents";
  fs::create_directories(work + "/.git/hooks");
  fs::create_directories(docs);
  std::ofstream(work + "/.env.local") << "DB_PASSWORD=owner-only-value\n";
  std::ofstream(docs + "/taxes.txt") << "the owner's taxes\n";
  // The owner's chats opened the project to their commands' writes.
  std::error_code ec;
  const fs::path real = fs::canonical(work, ec);
  plat::FileInfo fi;
  ASSERT_FALSE(plat::statPath(real.string(), false, fi));
  std::ofstream(b.dir + "/folder-labels.json")
      << json{{"folders", {{real.string(), "open"}}}, {"ids", {{real.string(), {fi.dev, fi.ino}}}}}.dump();
  const std::string probe = "pwd; echo \"H=$HOME\"; cat '" + work + "/.env.local' 2>/dev/null; { echo x > '" + work +
                            "/.git/hooks/pre-commit'; } 2>/dev/null && echo WROTE; ls -A \"$XDG_RUNTIME_DIR\"; ";
  // With no folder named, a job starts in the share's home.
  RunResult job = vxmOn(d, {"remote", "run", "beta", "--",
                            probe + "git config --global user.name Friend && git config --global user.name && "
                                    "npm config get cache"});
  EXPECT_EQ(job.exit.code, 0) << job.err;
  EXPECT_EQ(job.out, own + "\nH=" + own + "\nvxm-share-" + id + "\nFriend\n" + own + "/.npm\n") << job.err;
  EXPECT_NE(fileText(own + "/.gitconfig").find("Friend"), std::string::npos);
  EXPECT_FALSE(exists(work + "/.git/hooks/pre-commit"));
  // A folder of the owner's is refused in words that say so; one of its own /tmp is its own.
  for (const std::string& dir : {docs, work, home}) {
    RunResult r = vxmOn(d, {"remote", "run", "beta", "--cwd", dir, "--", "cat taxes.txt .env.local; echo ran"});
    EXPECT_NE(r.exit.code, 0) << dir << ": " << r.out;
    EXPECT_EQ(r.out.find("ran"), std::string::npos) << dir << ": " << r.out;
    EXPECT_NE(r.err.find(dir + " is the owner's folder; a share works in its own"), std::string::npos) << r.err;
  }
  RunResult tmp = vxmOn(d, {"remote", "run", "beta", "--cwd", "/tmp", "--", probe + "true"});
  EXPECT_EQ(tmp.exit.code, 0) << tmp.err;
  EXPECT_EQ(tmp.out, "/tmp\nH=" + own + "\nvxm-share-" + id + "\n") << tmp.err;
  // Its terminal the same, read back from its screen.
  json term = replyOf(
      call(d, {"beta", "term", json{{"new", true}, {"argv", {"/bin/sh", "-c", probe + "echo END; sleep 60"}}}.dump()}));
  ASSERT_EQ(term["ok"], true) << term;
  std::string screen;
  EXPECT_TRUE(eventually(
      [&] {
        screen = call(d, {"beta", "term", json{{"id", term["id"]}, {"replay", 65536}}.dump()}).out;
        return screen.find("END") != std::string::npos;
      },
      60s))
      << screen;
  EXPECT_NE(screen.find("H=" + own), std::string::npos) << screen;
  EXPECT_EQ(screen.find("owner-only-value"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("WROTE"), std::string::npos) << screen;
  // ssh to the lent computer, its host key known as for the person's own.
  if (!plat::lookPath("ssh").empty()) {
    RunResult ssh = vxmOn(d, {"ssh", "beta", probe + "echo SSH-END"});
    EXPECT_EQ(ssh.exit.code, 0) << ssh.err;
    EXPECT_EQ(ssh.out, own + "\nH=" + own + "\nvxm-share-" + id + "\nSSH-END\n") << ssh.err;
  }
  EXPECT_FALSE(exists(work + "/.git/hooks/pre-commit"));
}

TEST_F(SharesTest, AShareEndsWhenItsMakerLeavesTheGroup) {
  json made = shareBeta("shell", "1h");
  std::string id = made.value("grant", "");
  ASSERT_FALSE(id.empty()) << made;
  std::string aID = ok(a, {"keys"})["id"];
  ok(b, {"revoke", aID});
  ASSERT_TRUE(eventually([&] { return audited(b, "grant-maker-revoked"); }, 60s)) << fileText(folder(b) + "/audit.log");
  EXPECT_TRUE(grantsOf(b).empty());
  RunResult gone = call(d, {"beta", "ping"});
  EXPECT_EQ(gone.exit.code, 1) << gone.err;
}

TEST_F(SharesTest, GranteesThatMisbehaveAreRefusedAndTheCodeStillWorks) {
  std::string keyfile = env->root() + "/peer.key";
  ASSERT_EQ(peer({"new", keyfile, "peer", "cli"}).exit.code, 0);
  auto granter = startOn(a, {"remote", "grant", "new", "beta", "--scope", "shell", "--for", "1h", "--yes", "--json"});
  ASSERT_TRUE(granter);
  std::string code = codeOf(*granter);
  auto last = [](const RunResult& r) {
    auto lines = base::trimSpace(r.out);
    auto v = base::jsonParse(lines.substr(lines.rfind('\n') == std::string_view::npos ? 0 : lines.rfind('\n') + 1));
    return v ? *v : json();
  };
  for (const char* mode : {"other-key", "bad-pop"}) {
    RunResult r = peer({"grant", svc->url(), keyfile, code, mode});
    EXPECT_EQ(last(r)["reply"]["error"], "bad proof of keys") << mode << ": " << r.out << r.err;
  }
  RunResult longLine = peer({"grant", svc->url(), keyfile, code, "long-line"});
  EXPECT_TRUE(last(longLine).contains("ended")) << longLine.out << longLine.err;
  EXPECT_TRUE(grantsOf(b).empty());
  // Each counted as one attempt; the real grantee still gets in with the same code.
  RunResult took = vxmOn(d, {"remote", "grant", "accept", code});
  EXPECT_EQ(took.exit.code, 0) << took.err;
  EXPECT_EQ(granter->wait(60s).code, 0) << granter->err();
  EXPECT_EQ(grantsOf(b).size(), 1u);
}

TEST_F(SharesTest, ADeclinedGranteeHearsWhy) {
  auto granter = startOn(
      a, {"remote", "grant", "new", "beta", "--scope", "shell", "--for", "1h", "--expect", "XXXX-XXXX", "--json"});
  ASSERT_TRUE(granter);
  std::string code = codeOf(*granter);
  RunResult took = vxmOn(d, {"remote", "grant", "accept", code});
  EXPECT_EQ(took.exit.code, 1);
  EXPECT_NE(took.err.find("vxm: the person sharing said no"), std::string::npos) << took.err;
  auto x = granter->wait(60s);
  EXPECT_EQ(x.code, 1);
  EXPECT_NE(granter->err().find("not added"), std::string::npos) << granter->err();
  EXPECT_TRUE(grantsOf(b).empty());
  RunResult list = vxmOn(d, {"remote", "grant", "list"});
  auto v = base::jsonParse(list.out);
  ASSERT_TRUE(v) << list.out << list.err;
  EXPECT_TRUE((*v)["shared_with_me"].empty());
}

TEST_F(SharesTest, WhatHappenedWhileTheConnectorWasOffIsAppliedAtItsStart) {
  json ended = shareBeta("sessions", "1h");
  // Long enough to be listed below even on a slow machine, where each vxm run takes a second.
  json expiring = shareBeta("sessions", "20s");
  std::string endedID = ended.value("grant", ""), expiringID = expiring.value("grant", "");
  ASSERT_FALSE(endedID.empty() || expiringID.empty());
  bDaemon->signal(plat::sigTerm);
  ASSERT_EQ(bDaemon->wait(30s).code, 0) << bDaemon->err();
  // The grantee ends one on the service while beta is off; it forgets it at once.
  RunResult un = vxmOn(d, {"remote", "unshare", endedID});
  EXPECT_EQ(un.exit.code, 0) << un.err;
  EXPECT_EQ(un.out, "Share ended.\n");
  auto list = base::jsonParse(vxmOn(d, {"remote", "grant", "list"}).out);
  ASSERT_TRUE(list);
  ASSERT_EQ((*list)["shared_with_me"].size(), 1u) << *list;
  EXPECT_EQ((*list)["shared_with_me"][0]["grant"], expiringID);
  // The other runs out meanwhile.
  ASSERT_TRUE(eventually([&] { return std::time(nullptr) > expiring.value("expires", int64_t{0}); }, 60s));
  EXPECT_EQ(grantsOf(b).size(), 2u);
  bDaemon = connector(b);
  ASSERT_TRUE(bDaemon);
  EXPECT_TRUE(eventually([&] { return grantsOf(b).empty(); }, 30s)) << fileText(folder(b) + "/grants.json");
  // A share leaves grants.json before its audit line is written: wait for both lines.
  std::string endedHow, expiredHow;
  eventually(
      [&] {
        for (const auto& l : audit(b)) {
          if (l["detail"] == endedID) endedHow = l["ev"];
          if (l["detail"] == expiringID) expiredHow = l["ev"];
        }
        return !endedHow.empty() && !expiredHow.empty();
      },
      30s);
  EXPECT_EQ(endedHow, "grant-revoked");
  EXPECT_EQ(expiredHow, "grant-expired");
}

TEST_F(SharesTest, ADamagedListOfSharedComputersHoldsNone) {
  json made = shareBeta("shell", "1h");
  ASSERT_FALSE(made.value("grant", "").empty()) << made;
  ASSERT_FALSE(base::writeFileAtomic(folder(d) + "/shared.json", "[{\"grant\":"));
  RunResult list = vxmOn(d, {"remote", "grant", "list"});
  auto v = base::jsonParse(list.out);
  ASSERT_TRUE(v) << list.out << list.err;
  EXPECT_TRUE((*v)["shared_with_me"].empty()) << list.out;
  RunResult run = vxmOn(d, {"remote", "ping", "beta"});
  EXPECT_NE(run.exit.code, 0) << run.out;
}

TEST_F(SharesTest, ARevokeForAnOfflineDeviceWaitsInItsMail) {
  json made = shareBeta("shell", "1h");
  std::string id = made.value("grant", "");
  ASSERT_FALSE(id.empty()) << made;
  bDaemon->signal(plat::sigTerm);
  ASSERT_EQ(bDaemon->wait(30s).code, 0) << bDaemon->err();
  RunResult r = vxmOn(a, {"remote", "grant", "revoke", "beta", id});
  EXPECT_EQ(r.exit.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "beta did not answer. It will hear when it next comes on, and the server has stopped routing the grant.\n");
  // The service routes the grantee's dials no more.
  RunResult dial = call(d, {"beta", "ping"});
  EXPECT_EQ(dial.exit.code, 1);
  EXPECT_NE(dial.err.find("no such share"), std::string::npos) << dial.err;
  // D forgets the ended share, so a call by the name can no longer pick it.
  auto mine = base::jsonParse(vxmOn(d, {"remote", "grant", "list"}).out);
  ASSERT_TRUE(mine);
  EXPECT_TRUE((*mine)["shared_with_me"].empty()) << *mine;
  bDaemon = connector(b);
  ASSERT_TRUE(bDaemon);
  EXPECT_TRUE(eventually([&] { return grantsOf(b).empty(); }, 60s)) << fileText(folder(b) + "/daemon.log");
  EXPECT_TRUE(eventually([&] { return audited(b, "grant-revoked"); }, 30s)) << fileText(folder(b) + "/audit.log");
}

TEST_F(SharesTest, ASealedRevokeEndsTheShareItNames) {
  json made = shareBeta("sessions", "1h");
  std::string id = made.value("grant", "");
  ASSERT_FALSE(id.empty()) << made;
  std::string bID = ok(b, {"keys"})["id"];
  // The content ends in a line feed; the id is read from it whatever the topic says.
  ok(a, {"seal", bID, "rc.grant-revoke.x", id + "\n"});
  ASSERT_TRUE(eventually([&] { return grantsOf(b).empty(); }, 60s)) << fileText(folder(b) + "/daemon.log");
  EXPECT_TRUE(eventually([&] { return audited(b, "grant-revoked"); }, 30s)) << fileText(folder(b) + "/audit.log");
}

TEST_F(SharesTest, AConnectionsShareCarriesTheirNameAndUnshareEndsIt) {
  json people{{"connections", {{{"id", "p_friend"}, {"name", "Friend"}, {"email", kFriend}}}},
              {"incoming", json::array()},
              {"outgoing", json::array()},
              {"blocked", json::array()}};
  auto seeded = svc->post("/_dev/service-cmds", json{{"people", people}}.dump());
  ASSERT_TRUE(seeded && seeded->status == 200);
  auto granter =
      startOn(a, {"remote", "share", "beta", "--with", "FRIEND@VEXMOOR.TEST", "--for", "1h", "--yes", "--json"});
  ASSERT_TRUE(granter);
  std::string code = codeOf(*granter);
  RunResult took = vxmOn(d, {"remote", "grant", "accept", code, "--name", "someone else"});
  EXPECT_EQ(took.exit.code, 0) << took.err;
  ASSERT_EQ(granter->wait(60s).code, 0) << granter->err();
  auto all = docs(granter->out());
  ASSERT_EQ(all.size(), 2u) << granter->out();
  EXPECT_EQ(all[1]["name"], "Friend");
  std::string id = all[1]["grant"];
  auto held = grantsOf(b);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0]["name"], "Friend");

  RunResult shares = vxmOn(a, {"remote", "shares", "--json"});
  ASSERT_EQ(shares.exit.code, 0) << shares.err;
  auto v = base::jsonParse(shares.out);
  ASSERT_TRUE(v && (*v)["mine"].size() == 1u) << shares.out;
  EXPECT_EQ((*v)["mine"][0]["id"], id);
  EXPECT_EQ((*v)["mine"][0]["state"], "active");
  EXPECT_EQ((*v)["mine"][0]["with"]["name"], "Friend");
  RunResult theirs = vxmOn(d, {"remote", "shares", "--json"});
  auto t = base::jsonParse(theirs.out);
  ASSERT_TRUE(t && (*t)["to_me"].size() == 1u) << theirs.out;

  RunResult ended = vxmOn(a, {"remote", "unshare", id});
  EXPECT_EQ(ended.exit.code, 0) << ended.err;
  EXPECT_EQ(ended.out, "Share ended.\n");
  EXPECT_TRUE(eventually([&] { return grantsOf(b).empty(); }));
  RunResult later = vxmOn(a, {"remote", "shares", "--json"});
  auto l = base::jsonParse(later.out);
  ASSERT_TRUE(l) << later.out;
  EXPECT_EQ((*l)["mine"][0]["state"], "revoked");
}

// A share holder of another account dials beta with junk handshakes, claiming gamma's id and
// then made-up ones: only its own share's dials suffer, each refusal is written down, and
// alpha and gamma (each with its own home) are served as before.
TEST_F(SharesTest, JunkHandshakesUnderForgedNamesLockNoDeviceOut) {
  Dev c = device("c");
  ok(c, {"keys", "--new"});
  auto join = ok(c, {"join", "gamma", "cli"});
  ok(a, {"add", join.dump()});
  ok(c, {"enter"});
  json made = shareBeta("sessions", "2h");
  std::string grant = made.value("grant", "");
  ASSERT_EQ(grant.size(), 24u) << made;
  std::string betaID = ok(b, {"keys"})["id"], gammaID = ok(c, {"keys"})["id"];
  // A dial beta drops fails once the relay's accept wait is over: 5 s.
  relay({{"accept_wait_ms", 5000}});

  RunResult claimed = peer({"junk", svc->url(), kFriend, betaID, grant, gammaID, "6"});
  ASSERT_EQ(claimed.exit.code, 0) << claimed.err;
  RunResult madeUp = peer({"junk", svc->url(), kFriend, betaID, grant, "random", "21", "--together"});
  ASSERT_EQ(madeUp.exit.code, 0) << madeUp.err;

  for (const Dev* dev : {&a, &c}) {
    std::string home = dev->dir + "/home";
    fs::create_directories(home);
    env->set("HOME", home);
    RunResult r = call(*dev, {"beta", "ping"}, "still here");
    EXPECT_EQ(replyOf(r)["ok"], true) << dev->dir << ": " << r.err;
    EXPECT_EQ(r.out, "still here") << dev->dir;
  }
  env->set("HOME", env->home());

  // The share's dials past its failed handshakes were refused, named by the share and the
  // limit, and no more than ten of them in the minute.
  int failed = 0, refused = 0;
  for (const auto& l : audit(b)) {
    if (l["ev"] != "refused" || l["peer"] != "") continue;
    EXPECT_TRUE(base::hasSuffix(l["peer_name"].get<std::string>(), " (shared)")) << l;
    refused++;
    failed += l["detail"].get<std::string>().find("failed handshakes") != std::string::npos;
  }
  EXPECT_GE(failed, 1) << fileText(folder(b) + "/audit.log");
  EXPECT_LE(refused, 10) << fileText(folder(b) + "/audit.log");
}

// Junk handshakes by several shares together, each no more than its own limit allows, reach
// the limit of all: a sign-in no known key came by is kept out, and alpha, whose key came by
// its sign-in before, still gets in.
TEST_F(SharesTest, PastTheLimitOfAllOnlyPathsOfKnownKeysGetIn) {
  RunResult before = call(a, {"beta", "ping"}, "before");
  ASSERT_EQ(before.out, "before") << before.err;
  std::vector<std::string> grants;
  for (int i = 0; i < 4; i++) {
    json made = shareBeta("sessions", "2h");
    grants.push_back(made.value("grant", ""));
    ASSERT_EQ(grants.back().size(), 24u) << made;
  }
  std::string betaID = ok(b, {"keys"})["id"];
  relay({{"accept_wait_ms", 5000}});
  std::vector<std::unique_ptr<vxmtest::Child>> junk;
  for (const auto& g : grants) junk.push_back(pyStart({"junk", svc->url(), kFriend, betaID, g, "random", "5"}));
  for (auto& j : junk) {
    ASSERT_TRUE(j);
    ASSERT_EQ(j->wait(120s).code, 0) << j->err();
    // Every one was let in and failed its handshake: twenty in all.
    EXPECT_EQ(base::trimSpace(j->out()), "[101, 101, 101, 101, 101]") << fileText(folder(b) + "/audit.log");
  }
  RunResult known = call(a, {"beta", "ping"}, "still here");
  EXPECT_EQ(replyOf(known)["ok"], true) << known.err << fileText(folder(b) + "/audit.log");
  EXPECT_EQ(known.out, "still here");
  // A new sign-in of the person's own is kept out: its dial is never taken.
  RunResult fresh = peer({"junk", svc->url(), "dev@vexmoor.test", betaID, "", "random", "1"});
  ASSERT_EQ(fresh.exit.code, 0) << fresh.err;
  EXPECT_EQ(base::trimSpace(fresh.out), "[503]");
  bool said = false;
  for (const auto& l : audit(b))
    said = said ||
           (l["ev"] == "refused" && l["peer"] == "" && l["detail"] == "too many failed handshakes in the last minute" &&
            base::hasPrefix(l["peer_name"].get<std::string>(), "a caller of sign-in "));
  EXPECT_TRUE(said) << fileText(folder(b) + "/audit.log");
}

}  // namespace
