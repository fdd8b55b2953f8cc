// Signing in, tokens and signing out through the real vxm against the devservice.
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "harness/certs.h"
#include "harness/harness.h"
#include "plat/fd.h"
#include "plat/net.h"

namespace vxmtest {
namespace {

using vxmtest::lines;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The mask keeps only the nine rwx bits, so a set-uid or sticky bit does not disturb a comparison.
// A path that does not exist throws nothing: its permissions are unknown, which the mask turns
// into 0777, so a check for 0700 or 0600 still fails.
fs::perms modeOf(const std::string& p) { return fs::status(p).permissions() & fs::perms::all; }

// gtest builds a new fixture for each TEST_F, so every test starts with its own folders and its
// own devservice. Logins, crash files and request counts never carry over from one test to the
// next.
class LoginTest : public testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, which is why the tests use env and svc
  // without checking them again.
  void SetUp() override {
    auto e = TestEnv::create();
    ASSERT_TRUE(e) << e.error().text();
    env = std::move(*e);
    auto s = env->startDevService();
    ASSERT_TRUE(s) << s.error().text();
    svc = std::move(*s);
    env->set("VXM_LOGIN_NO_READY", "1");
    env->set("VXM_NO_GIT_SETUP", "1");
    env->set("VXM_NO_BROWSER", "1");
  }

  // The ASSERT macros need a function returning void, and they leave only this helper. After a
  // failed admin call the calling test is marked failed but goes on running.
  void admin(const std::string& path, const std::string& body) {
    auto r = svc->post(path, body);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->status, 200) << path << " " << r->body;
  }

  // Runs `vxm login --device --json`, approves its code through the admin route and waits.
  RunResult deviceLogin(std::vector<std::string> extra = {}, bool approve = true) {
    // The extra arguments go after the fixed ones, so a test can add options but not replace the
    // JSON output that the parsing below relies on.
    std::vector<std::string> args = {"login", "--device", "--json"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto child = env->start(binPath("vxm"), args);
    EXPECT_TRUE(child) << child.error().text();
    // ASSERT cannot be used in a function that returns a value, so the failure is recorded with
    // EXPECT and an empty result goes back to the caller.
    if (!child) return {};
    Child& c = **child;
    // The wait for a line end must come first: without it the output could be empty, and at(0)
    // would throw, or the JSON could be cut in the middle.
    EXPECT_TRUE(c.waitOut("\n", 60s)) << c.err();
    auto first = base::jsonParse(lines(c.out()).at(0));
    EXPECT_TRUE(first && first->contains("user_code")) << c.out();
    if (first && first->contains("user_code")) {
      nlohmann::json body = {{"user_code", (*first)["user_code"]}};
      // The child is still polling at this point. Approving or denying its code is what lets it
      // finish, so this has to come before the wait below.
      auto r = svc->post(approve ? "/_dev/device/approve" : "/_dev/device/deny", body.dump());
      EXPECT_TRUE(r && r->status == 200);
    }
    ExitInfo x = c.wait(20s);
    return RunResult{x, c.out(), c.err()};
  }

  // Counts every logged request with exactly this path since the devservice started, whichever
  // process sent it. A test interested in one step takes a count before it and compares the
  // difference.
  int count(const std::string& path) {
    auto log = svc->log();
    EXPECT_TRUE(log);
    int n = 0;
    for (const auto& e : *log)
      if (e["path"] == path) n++;
    return n;
  }

  // Members are destroyed in reverse order, so svc goes before the env that started it. Keep env
  // declared first.
  std::unique_ptr<TestEnv> env;
  std::unique_ptr<DevService> svc;
};

TEST_F(LoginTest, DeviceSignInWithJSONStoresTheLoginSealed) {
  RunResult r = deviceLogin();
  ASSERT_EQ(r.exit.code, 0) << r.err;
  auto l = lines(r.out);
  // Exactly two lines may reach stdout: the code at the start and the result at the end. The texts
  // meant for a person are looked for in stderr below, which keeps stdout readable for a program.
  ASSERT_EQ(l.size(), 2u) << r.out;
  auto first = base::jsonParse(l[0]), last = base::jsonParse(l[1]);
  ASSERT_TRUE(first && last);
  EXPECT_EQ((*first)["v"], 1);
  EXPECT_TRUE(first->contains("verification_url") && first->contains("expires_in"));
  EXPECT_EQ((*last)["signed_in"], true);
  EXPECT_EQ((*last)["server"], svc->url());
  EXPECT_NE(r.err.find("Your code: "), std::string::npos);
  EXPECT_NE(r.err.find("Waiting for approval...\n"), std::string::npos);
  EXPECT_NE(r.err.find("Signed in.\n"), std::string::npos);
  EXPECT_NE(r.err.find("Account: dev@vexmoor.test\n"), std::string::npos) << r.err;
  std::string cfg = env->configDir();
  // The folder must be 0700 and the file in it 0600, so no other user can list the one or read the
  // other.
  EXPECT_EQ(modeOf(cfg), fs::perms::owner_all);
  EXPECT_EQ(modeOf(cfg + "/credentials.dpapi"), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(cfg + "/credentials.json"));
  // Sealed: no token is readable in the file.
  auto sealed = base::readFile(cfg + "/credentials.dpapi");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->find("vxr_"), std::string::npos);
  // The service address must not be readable either. In the plain credentials.json it is the key
  // under which the login is stored.
  EXPECT_EQ(sealed->find(svc->url()), std::string::npos);

  RunResult who = env->vxm({"whoami"});
  EXPECT_EQ(who.exit.code, 0) << who.err;
  EXPECT_NE(who.out.find("Stored:  " + cfg + "/credentials.dpapi (sealed for this user)\n"), std::string::npos)
      << who.out;
  RunResult js = env->vxm({"whoami", "--json"});
  auto obj = base::jsonParse(js.out);
  ASSERT_TRUE(obj) << js.out;
  EXPECT_EQ((*obj)["signed_in"], true);
  EXPECT_EQ((*obj)["email"], "dev@vexmoor.test");
  EXPECT_EQ((*obj)["v"], 1);
}

TEST_F(LoginTest, DeniedAndBadOptions) {
  RunResult denied = deviceLogin({}, false);
  EXPECT_EQ(denied.exit.code, 1);
  EXPECT_NE(denied.err.find("vxm: login was denied in the browser\n"), std::string::npos) << denied.err;

  // The baseline is taken after the denied sign-in, which has made requests of its own. The check
  // after the loop then shows that a bad option is rejected before a device code is asked for.
  int before = count("/api/device/start");
  // A lone "--" gets the same refusal as a made-up option; login does not take it as the end of
  // the options.
  for (const char* bad : {"--bogus", "--"}) {
    RunResult r = env->vxm({"login", bad});
    EXPECT_EQ(r.exit.code, 1);
    EXPECT_EQ(r.err, std::string("vxm: vxm login: unknown option ") + bad + " (vxm login --help)\n");
  }
  EXPECT_EQ(count("/api/device/start"), before);

  RunResult who = env->vxm({"whoami", "--json"});
  // Signed out is exit code 3, yet --json still prints one complete object on stdout, so a script
  // can read the error code from there. It also shows that the denied sign-in stored no login.
  EXPECT_EQ(who.exit.code, 3);
  ASSERT_EQ(lines(who.out).size(), 1u);
  auto obj = base::jsonParse(who.out);
  ASSERT_TRUE(obj);
  EXPECT_EQ((*obj)["signed_in"], false);
  EXPECT_EQ((*obj)["error"]["code"], "not_signed_in");
}

TEST_F(LoginTest, EightTokensAtOnceRefreshOnce) {
  // With a lifetime of 30 seconds vxm already treats the stored token as expired, so the next run
  // that needs one must refresh. That saves the test from waiting for a real expiry.
  admin("/_dev/tokens", R"({"access_ttl_s":30})");
  ASSERT_EQ(deviceLogin().exit.code, 0);
  // Raised before the eight children start, so the token from their refresh is long-lived. At 30
  // seconds each child would find even the new token expired and refresh again.
  admin("/_dev/tokens", R"({"access_ttl_s":3600})");
  int before = count("/api/cli/refresh");  // the sign-in's own account check refreshed too
  std::vector<std::unique_ptr<Child>> kids;
  // All eight are started before the first wait, so they overlap and compete for the same stored
  // login. Waiting inside this loop would run them one after another and test nothing about
  // sharing.
  for (int i = 0; i < 8; i++) {
    auto c = env->start(binPath("vxm"), {"token"});
    ASSERT_TRUE(c) << c.error().text();
    kids.push_back(std::move(*c));
  }
  std::set<std::string> tokens;
  for (auto& k : kids) {
    ExitInfo x = k->wait(20s);
    EXPECT_EQ(x.code, 0) << k->err();
    // The set folds equal outputs together: eight children printing the same token leave one
    // entry, while a single child with a token of its own would make it two.
    tokens.insert(k->out());
  }
  EXPECT_EQ(tokens.size(), 1u);
  // One refresh serves all eight processes: one of them renews the login and the other seven must
  // pick up the stored result instead of sending their own request.
  EXPECT_EQ(count("/api/cli/refresh"), before + 1);
  // The refreshed token lives long enough: the next run uses it without a refresh.
  RunResult again = env->vxm({"token"});
  EXPECT_EQ(again.out, *tokens.begin());
  EXPECT_EQ(count("/api/cli/refresh"), before + 1);
}

TEST_F(LoginTest, UnreachableServiceKeepsTheLogin) {
  // The file store keeps the login in credentials.json as plain JSON, so the test knows which file
  // to compare before and after the failed run.
  env->set("VEXMOOR_CREDENTIALS", "file");
  admin("/_dev/tokens", R"({"access_ttl_s":30})");
  ASSERT_EQ(deviceLogin().exit.code, 0);
  std::string file = env->configDir() + "/credentials.json";
  auto before = base::readFile(file);
  ASSERT_TRUE(before);

  // The stored token counts as expired, so this run must refresh and cannot.
  svc->stop();
  RunResult down = env->vxm({"token"});
  EXPECT_EQ(down.exit.code, 8) << down.err;
  EXPECT_NE(down.err.find("vxm: could not reach "), std::string::npos) << down.err;
  // The file must be the same byte for byte. An unreachable service says nothing about whether the
  // login is still good, unlike a refusal, which removes it in the next test.
  EXPECT_EQ(*base::readFile(file), *before);
}

TEST_F(LoginTest, RevokedRefreshTokenEndsTheLogin) {
  env->set("VEXMOOR_CREDENTIALS", "file");
  admin("/_dev/tokens", R"({"access_ttl_s":30})");
  ASSERT_EQ(deviceLogin().exit.code, 0);
  std::string file = env->configDir() + "/credentials.json";
  auto v = base::jsonParse(*base::readFile(file));
  ASSERT_TRUE(v);
  // The file maps each service address to its login, so the token is looked up under this
  // devservice's own URL.
  std::string refresh = (*v)[svc->url()]["refresh_token"];
  // Only the service learns of the revocation; the local file still looks valid. Because the
  // access token counts as expired, the next run has to refresh and meets the refusal there.
  admin("/_dev/revoke", nlohmann::json{{"refresh_token", refresh}}.dump());
  RunResult r = env->vxm({"token"});
  EXPECT_EQ(r.exit.code, 3);
  EXPECT_EQ(r.err, "vxm: the service refused this terminal's login (signed out, revoked or expired); run: vxm login\n");
  EXPECT_FALSE(fs::exists(file));
  // The ended login is kept (sealed) for a later phone approval.
  auto ended = base::readFile(env->configDir() + "/ended-login.json");
  ASSERT_TRUE(ended);
  // Ended or not, the refresh token must not be readable in the file that is kept.
  EXPECT_EQ(ended->find(refresh), std::string::npos);
}

TEST_F(LoginTest, TokenWithAccountAndServiceDown) {
  env->set("VEXMOOR_TOKEN", "abc");
  RunResult r = env->vxm({"--account", "a@b.c", "whoami"});
  EXPECT_EQ(r.exit.code, 2);
  EXPECT_EQ(r.err, "vxm: --account and VEXMOOR_TOKEN both name an account; use one\n");
  // The clash between the option and the variable is found before any account request, so the
  // token "abc" is never tried against /api/me.
  EXPECT_EQ(count("/api/me"), 0);
  env->unset("VEXMOOR_TOKEN");

  // setState gives back something that tests true on failure, hence ASSERT_FALSE for a change that
  // worked.
  ASSERT_FALSE(svc->setState("down"));
  RunResult down = env->vxm({"login", "--device"});
  EXPECT_EQ(down.exit.code, 8);
  EXPECT_EQ(down.err, "vxm: Vexmoor is down. Try again in a few minutes (https://status.vexmoor.com).\n");
  // The message ends in a full stop and two spaces on purpose. The expected text has one stop and
  // one space before "Try again", so vxm must trim the message and not add a second stop.
  ASSERT_FALSE(svc->setState("down", "Planned work until 14:00.  "));
  down = env->vxm({"login"});
  EXPECT_EQ(down.exit.code, 8);
  EXPECT_EQ(down.err, "vxm: Planned work until 14:00. Try again in a few minutes (https://status.vexmoor.com).\n");
  // Both sign-ins stopped at the down state, so neither went as far as asking for a device code.
  EXPECT_EQ(count("/api/device/start"), 0);
}

TEST_F(LoginTest, LogoutWithAnExpiredTokenRevokesWithAFreshOne) {
  admin("/_dev/tokens", R"({"access_ttl_s":30})");
  ASSERT_EQ(deviceLogin().exit.code, 0);
  // A refresh now stores a token the service already counts as expired.
  admin("/_dev/tokens", R"({"access_ttl_s":0})");
  ASSERT_EQ(env->vxm({"token"}).exit.code, 0);
  // This has to be raised again before the logout. With a lifetime of 0 the token that logout
  // fetches would be expired on arrival, and the revocation could not succeed.
  admin("/_dev/tokens", R"({"access_ttl_s":3600})");
  RunResult r = env->vxm({"logout"});
  EXPECT_EQ(r.exit.code, 0) << r.err;
  EXPECT_EQ(r.out, "Signed out.\n");
  // The first logout request carries the expired token and is refused; the second carries a fresh
  // one. The three refreshes are the sign-in's account check, the token command and this logout.
  EXPECT_EQ(count("/api/cli/logout"), 2);
  EXPECT_EQ(count("/api/cli/refresh"), 3);
  EXPECT_FALSE(fs::exists(env->configDir() + "/credentials.dpapi"));
  RunResult again = env->vxm({"logout"});
  EXPECT_EQ(again.out, "Not signed in.\n");
  RunResult tok = env->vxm({"token"});
  EXPECT_EQ(tok.exit.code, 3);
  EXPECT_EQ(tok.err, "vxm: not signed in; run: vxm login\n");
}

TEST_F(LoginTest, CrashOfThePreviousRunIsReportedOnce) {
  ASSERT_EQ(deviceLogin().exit.code, 0);
  std::string crash = env->home() + "/.vexmoor/last-crash.txt";
  fs::create_directories(fs::path(crash).parent_path());
  // The text opens with an empty line and has a stack below. The event expected further down holds
  // only the "fatal error" line, so blank lines are skipped and the stack stays out of the report.
  std::ofstream(crash) << "\nfatal error: SIGSEGV: segmentation violation\n\nstack:\n#0 0x1 main\n";
  // A sign-in runs long enough (it polls) for the report sent beside it to finish.
  ASSERT_EQ(deviceLogin().exit.code, 0);
  EXPECT_FALSE(fs::exists(crash));
  ASSERT_EQ(deviceLogin().exit.code, 0);
  auto ev = svc->get("/_dev/events");
  ASSERT_TRUE(ev);
  auto v = base::jsonParse(ev->body);
  ASSERT_TRUE(v);
  // Two sign-ins ran after the crash file was written, and still there is one event: the first
  // sent the report and removed the file, so the second had nothing to send.
  ASSERT_EQ((*v)["events"].size(), 1u) << ev->body;
  EXPECT_EQ((*v)["events"][0],
            (nlohmann::json{{"type", "crash"}, {"detail", "fatal error: SIGSEGV: segmentation violation"}}));
  auto log = svc->log();
  ASSERT_TRUE(log);
  for (const auto& e : *log) {
    if (e["path"] != "/api/client-event") continue;
    std::string hello = e["headers"]["vxm-hello"];
    EXPECT_NE(hello.find("kind=cli"), std::string::npos) << hello;
    EXPECT_NE(hello.find("os=linux"), std::string::npos) << hello;
    // rfind with position 0 can match only at the very start, so this is a prefix test: the header
    // must begin with "arch=".
    EXPECT_EQ(hello.rfind("arch=", 0), 0u) << hello;
    EXPECT_NE(std::string(e["headers"]["user-agent"]).find("(linux/"), std::string::npos);
  }
  // The install id was made once and kept.
  auto id = base::readFile(env->configDir() + "/install-id");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 25u);
}

TEST_F(LoginTest, DesktopAccountFolderLogins) {
  // Signing in with the file store is a way to get a login in plain JSON. The variable is unset
  // straight afterwards so that the desk-login runs below use the sealed store.
  env->set("VEXMOOR_CREDENTIALS", "file");
  ASSERT_EQ(deviceLogin().exit.code, 0);
  env->unset("VEXMOOR_CREDENTIALS");
  std::string desk = env->root() + "/desk", acct = desk + "/accounts/dev@vexmoor.test";
  env->set("VEXMOOR_DESK_DIR", desk);
  fs::create_directories(acct);
  // The desktop app writes its login plain and compact; vxm moves it into the sealed file.
  auto plain = base::readFile(env->configDir() + "/credentials.json");
  ASSERT_TRUE(plain);
  std::ofstream(acct + "/credentials.json") << base::jsonEncode(*base::jsonParse(*plain)) << "\n";

  RunResult secure = env->vxm({"--config-dir", acct, "desk-login", "secure"});
  EXPECT_EQ(secure.exit.code, 0) << secure.err;
  EXPECT_EQ(secure.out,
            base::jsonEncode(nlohmann::json{{"store", acct + "/credentials.dpapi (sealed for this user)"}}) + "\n");
  EXPECT_FALSE(fs::exists(acct + "/credentials.json"));
  EXPECT_TRUE(fs::exists(acct + "/credentials.dpapi"));

  // This run finds only the sealed file, since the plain one is gone, so it also proves that the
  // moved login can be opened and used.
  RunResult ticket = env->vxm({"--config-dir", acct, "desk-login", "webticket"});
  EXPECT_EQ(ticket.exit.code, 0) << ticket.err;
  auto t = base::jsonParse(ticket.out);
  ASSERT_TRUE(t) << ticket.out;
  EXPECT_EQ(std::string((*t)["web_ticket"]).rfind("vxw_", 0), 0u) << ticket.out;

  RunResult usage = env->vxm({"--config-dir", acct, "desk-login", "bogus"});
  EXPECT_EQ(usage.exit.code, 2);
  EXPECT_EQ(usage.err, "vxm: vxm desk-login secure|webticket|forget (the Vexmoor app runs these)\n");
  // Without --config-dir the command works on the test's normal config folder, which is not under
  // desk/accounts, and must refuse it even though VEXMOOR_DESK_DIR is set.
  RunResult notDesk = env->vxm({"desk-login", "secure"});
  EXPECT_EQ(notDesk.exit.code, 1);
  EXPECT_EQ(notDesk.err, "vxm: vxm desk-login: " + env->configDir() + " is not a Desktop account folder\n");

  RunResult forget = env->vxm({"--config-dir", acct, "desk-login", "forget"});
  EXPECT_EQ(forget.out, "{\"forgot\":true}\n");
  EXPECT_FALSE(fs::exists(acct + "/credentials.dpapi"));
  // With the login gone, webticket answers in JSON on stdout, while secure below reports the same
  // state as an error text with exit code 3.
  RunResult after = env->vxm({"--config-dir", acct, "desk-login", "webticket"});
  EXPECT_EQ(after.out, "{\"error\":\"signin\"}\n");
  RunResult none = env->vxm({"--config-dir", acct, "desk-login", "secure"});
  EXPECT_EQ(none.exit.code, 3);
  EXPECT_EQ(none.err, "vxm: no login in this folder\n");
}

// Starts `vxm login` (asking elsewhere first), waits for `marker`, approves the code, waits.
RunResult lentLogin(LoginTest& t, TestEnv& env, DevService& svc, const std::string& marker) {
  auto child = env.start(binPath("vxm"), {"login"});
  EXPECT_TRUE(child);
  if (!child) return {};
  Child& c = **child;
  // Both waits must pass before the output is read: the marker proves which way vxm asked, and the
  // waiting line means the code has been printed. Output is kept, so the order in which the two
  // texts appear does not matter.
  EXPECT_TRUE(c.waitOut(marker, 60s)) << c.out() << c.err();
  EXPECT_TRUE(c.waitOut("Waiting for approval...", 60s)) << c.out();
  std::string out = c.out();
  // "Your code: " is 11 characters long. If it is found at offset 40, the code starts at 51 and
  // runs up to the next line end.
  size_t at = out.find("Your code: ") + 11;
  std::string code = out.substr(at, out.find('\n', at) - at);
  // The test approves the code itself every time, also when a pretend app has answered "approved".
  // That app never talks to the devservice, so without this call the sign-in would not complete.
  auto r = svc.post("/_dev/device/approve", nlohmann::json{{"user_code", code}}.dump());
  EXPECT_TRUE(r && r->status == 200) << code;
  ExitInfo x = c.wait(20s);
  (void)t;
  return RunResult{x, c.out(), c.err()};
}

TEST_F(LoginTest, SignedInBeforeAsksThePhone) {
  ASSERT_EQ(deviceLogin().exit.code, 0);
  RunResult r = lentLogin(*this, *env, *svc, "Sent an Approve card");
  EXPECT_EQ(r.exit.code, 0) << r.err;
  EXPECT_NE(r.out.find("This terminal is still signed in as dev@vexmoor.test. Asking your phone to approve a new "
                       "sign-in (vxm login --browser skips the phone).\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Sent an Approve card to your phone. Check the code there and approve.\n"
                       "Or open this address in a browser and approve the code there:\n  http://"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(count("/api/device/ask"), 1);
  EXPECT_EQ(count("/api/cli/logout"), 1);  // the earlier login, revoked once the new one was stored
  // With lending off nobody is asked and the page address is printed.
  env->set("VXM_LOGIN_NO_LEND", "1");
  r = lentLogin(*this, *env, *svc, "Open this address in a browser, sign in and approve the code:\n  http://");
  EXPECT_EQ(r.exit.code, 0);
  // Still one from the first sign-in: the second run did not ask the phone, although the terminal
  // was signed in again.
  EXPECT_EQ(count("/api/device/ask"), 1);
}

TEST_F(LoginTest, TheDesktopAppApprovesOverItsSocket) {
  // The xd folder is the person's, whatever the config folder (here ROOT/config).
  std::string xd = env->home() + "/.config/vexmoor/xd";
  fs::create_directories(xd);
  // A failed listen becomes an invalid Fd that the next line catches. The socket must exist before
  // vxm starts, and the check must come before the thread, because returning with a running
  // std::thread ends the whole process.
  plat::Fd listener = plat::unixListen(xd + "/lend.sock").value_or(plat::Fd());
  ASSERT_TRUE(listener.valid());
  std::string request;
  std::thread app([&] {
    plat::Fd conn = plat::unixAccept(listener.get()).value_or(plat::Fd());
    if (!conn.valid()) return;
    char buf[4096];
    // The request is one line and may arrive in several pieces, so reading goes on until the line
    // end is there. A closed connection or an error ends the thread without an answer.
    while (request.find('\n') == std::string::npos) {
      auto r = plat::readSome(conn.get(), {buf, sizeof buf});
      if (r.n <= 0) return;
      request.append(buf, static_cast<size_t>(r.n));
    }
    (void)plat::writeAll(conn.get(), "{\"ok\":true,\"answer\":\"approved\"}\n");
  });
  RunResult r = lentLogin(*this, *env, *svc, "Signed in from the Vexmoor app on this computer.\n");
  // The thread writes to request without a lock, so the join must come before the string is read
  // below.
  app.join();
  EXPECT_EQ(r.exit.code, 0) << r.err;
  auto req = base::jsonParse(request.substr(0, request.find('\n')));
  ASSERT_TRUE(req) << request;
  EXPECT_EQ((*req)["op"], "signin");
  EXPECT_TRUE(req->contains("user_code"));
  EXPECT_TRUE(fs::exists(env->configDir() + "/lent-login"));
  EXPECT_EQ(r.out.find("Opened "), std::string::npos);
  // The next sign-in starts by removing the mark.
  fs::remove(xd + "/lend.sock");
  env->set("VXM_LOGIN_NO_LEND", "1");
  (void)lentLogin(*this, *env, *svc, "Waiting");
  EXPECT_FALSE(fs::exists(env->configDir() + "/lent-login"));
}

// The app refuses at once and closes without reading the request: the refusal is shown, also
// when writing the request failed because the app had already gone.
TEST_F(LoginTest, TheAppsRefusalIsShownEvenWhenItDidNotRead) {
  std::string xd = env->root() + "/xd";
  env->set("VEXMOOR_XD_DIR", xd);
  fs::create_directories(xd);
  plat::Fd listener = plat::unixListen(xd + "/lend.sock").value_or(plat::Fd());
  ASSERT_TRUE(listener.valid());
  std::thread app([&] {
    // One connection for each of the three sign-ins below; keep the two numbers equal, or the join
    // at the end waits for a connection that never comes. Each conn closes at the end of its turn
    // with the request unread.
    for (int i = 0; i < 3; i++) {
      plat::Fd conn = plat::unixAccept(listener.get()).value_or(plat::Fd());
      if (!conn.valid()) return;
      (void)plat::writeAll(conn.get(), "{\"ok\":false,\"error\":\"refused: not this computer's user\"}\n");
    }
  });
  // Whether vxm's write fails or still succeeds depends on timing, so the exchange is repeated.
  // The exit code of 0 shows that a refusal by the app does not end the sign-in.
  for (int i = 0; i < 3; i++) {
    RunResult r = lentLogin(*this, *env, *svc, "could not help");
    EXPECT_EQ(r.exit.code, 0) << r.err;
    EXPECT_NE(r.out.find("The Vexmoor app on this computer could not help (refused: not this computer's user).\n"),
              std::string::npos)
        << r.out;
  }
  app.join();
}

// An e-mail names one account whatever its letter case; the folder is found by its e-mail.
TEST_F(LoginTest, AccountEmailsMatchInAnyLetterCase) {
  env->set("VEXMOOR_CREDENTIALS", "file");
  ASSERT_EQ(deviceLogin().exit.code, 0);
  std::string desk = env->root() + "/desk", acct = desk + "/accounts/dev@vexmoor.test";
  env->set("VEXMOOR_DESK_DIR", desk);
  fs::create_directories(acct);
  fs::copy_file(env->configDir() + "/credentials.json", acct + "/credentials.json");
  std::ofstream(acct + "/email.txt") << "dev@vexmoor.test\n";
  // With the login in the main config folder removed, only the account folder can answer, so a
  // pass proves that --account found it.
  fs::remove(env->configDir() + "/credentials.json");
  for (const char* name : {"dev@vexmoor.test", "DEV@VEXMOOR.TEST", "Dev@Vexmoor.Test"}) {
    RunResult who = env->vxm({"--account", name, "whoami", "--json"});
    EXPECT_EQ(who.exit.code, 0) << name << ": " << who.err;
    auto v = base::jsonParse(who.out);
    ASSERT_TRUE(v) << who.out;
    EXPECT_EQ((*v)["email"], "dev@vexmoor.test") << name;
  }
  RunResult other = env->vxm({"--account", "bob@vexmoor.test", "whoami"});
  EXPECT_EQ(other.exit.code, 2);
  EXPECT_EQ(other.err, "vxm: no account bob@vexmoor.test is signed in on this computer; signed in: dev@vexmoor.test\n");
}

// A report sent beside a command that ends at once is still marked sent: one crash, one report.
TEST_F(LoginTest, CrashReportBesideAQuickCommandIsSentOnce) {
  ASSERT_EQ(deviceLogin().exit.code, 0);
  std::string crash = env->home() + "/.vexmoor/last-crash.txt";
  fs::create_directories(fs::path(crash).parent_path());
  std::ofstream(crash) << "fatal error: SIGSEGV: segmentation violation\n";
  // The version command ends almost at once, leaving little time for the report. If one run sent
  // it without marking it sent, the next would send it again and the count below would be above
  // one.
  for (int i = 0; i < 3; i++) EXPECT_EQ(env->vxm({"version"}).exit.code, 0);
  // Nothing is pending: the later runs armed an empty file for a crash of their own.
  EXPECT_TRUE(!fs::exists(crash) || fs::file_size(crash) == 0);
  auto ev = svc->get("/_dev/events");
  ASSERT_TRUE(ev);
  auto v = base::jsonParse(ev->body);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["events"].size(), 1u) << ev->body;
}

// The README's first command: a devservice that approves every code by itself.
TEST(LoginAutoApprove, SignsInWithoutASecondStep) {
  auto e = TestEnv::create();
  ASSERT_TRUE(e) << e.error().text();
  auto& env = **e;
  // Port 0 lets the system choose a free port, so the address is known only from the line the
  // service prints. "listening " is 10 characters, and cutting them off leaves the URL.
  auto svc = env.start(binPath("vxm-devservice"), {"--listen", "127.0.0.1:0", "--auto-approve"});
  ASSERT_TRUE(svc) << svc.error().text();
  ASSERT_TRUE((*svc)->waitOut("\n", 60s));
  std::string first = lines((*svc)->out()).at(0);
  ASSERT_EQ(first.rfind("listening ", 0), 0u) << first;
  env.set("VEXMOOR_URL", first.substr(10));
  env.set("VXM_LOGIN_NO_READY", "1");
  RunResult r = env.vxm({"login", "--device"});
  EXPECT_EQ(r.exit.code, 0) << r.err;
  EXPECT_NE(r.out.find("Signed in.\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Account: dev@vexmoor.test\n"), std::string::npos) << r.out;
  // The summary never advises a command this build does not have (vxm help names them last).
  EXPECT_NE(r.out.find("Git:     git push vxm:NAME / git clone vxm:NAME = " + first.substr(10) + "/git/dev/NAME"),
            std::string::npos)
      << r.out;
  // The help's closing line names what is missing; a build that lacks nothing has none.
  std::string lacking = lines(env.vxm({"help"}).out).back();
  // An empty string contains none of the names searched for below, so in a build that lacks
  // nothing the loop passes without a special case.
  if (lacking.rfind("Not in this build yet: ", 0) != 0) lacking.clear();
  for (const std::string& line : lines(r.out)) {
    auto words = base::fields(line);
    // Written as i + 2 < size so that short lines are skipped: size() - 2 would wrap round to a
    // huge number for a line of one word.
    for (size_t i = 0; i + 2 < words.size(); i++) {
      // Advice looks like "run: vxm login" or "after vxm login". For that the help line is
      // searched for " login," and " login."; the space in front and the mark behind keep a name
      // from matching inside a longer one.
      if ((words[i] != "run:" && words[i] != "after") || words[i + 1] != "vxm") continue;
      EXPECT_EQ(lacking.find(" " + words[i + 2] + ","), std::string::npos) << line;
      EXPECT_EQ(lacking.find(" " + words[i + 2] + "."), std::string::npos) << line;
    }
  }

  // Without --json nothing is JSON, and the steps of later subsystems say they are missing.
  EXPECT_EQ(r.out.find("{"), std::string::npos);
  RunResult t = env.vxm({"token"});
  EXPECT_EQ(t.exit.code, 0);
  EXPECT_EQ(t.out.rfind("vxa_", 0), 0u);
}

// A sign-in over HTTPS trusts a root the person names the way Linux programs read it, in either
// variable, and only then.
TEST(LoginTLS, TheRootsOfSSLCertFileOrCurlCABundle) {
  auto e = TestEnv::create();
  ASSERT_TRUE(e) << e.error().text();
  TestEnv& env = **e;
  const std::string certDir = makeCert(env, "ca");
  ASSERT_FALSE(certDir.empty());
  const std::string cert = certDir + "/cert.pem";
  auto svc =
      env.start(binPath("vxm-devservice"), {"--listen", "127.0.0.1:0", "--https-listen", "127.0.0.1:0", "--tls-cert",
                                            cert, "--tls-key", certDir + "/key.pem", "--auto-approve"});
  ASSERT_TRUE(svc) << svc.error().text();
  ASSERT_TRUE((*svc)->waitOut("listening https://", 60s)) << (*svc)->err();
  ASSERT_TRUE((*svc)->waitOut("\n", 60s));
  std::string out = (*svc)->out();
  size_t at = out.find("listening https://") + 10;
  const std::string url = out.substr(at, out.find('\n', at) - at);
  env.set("VEXMOOR_URL", url);
  env.set("VXM_LOGIN_NO_READY", "1");
  env.set("VXM_NO_GIT_SETUP", "1");
  env.set("VXM_NO_BROWSER", "1");
  env.set("VXM_LOGIN_NO_REMOTE", "1");

  struct {
    const char* var;
    bool trusted;
  } cases[] = {{"SSL_CERT_FILE", true}, {"CURL_CA_BUNDLE", true}, {nullptr, false}};
  for (const auto& c : cases) {
    std::string name = c.var ? c.var : "none";
    // Each case gets a config folder of its own; otherwise the login stored by the first case
    // would still be there for the later ones.
    env.set("VEXMOOR_CONFIG_DIR", env.root() + "/config-" + name);
    // The environment lasts from one turn to the next, so both variables are cleared first. Each
    // trusted case then rests on one variable alone, and the last case has neither.
    env.unset("SSL_CERT_FILE");
    env.unset("CURL_CA_BUNDLE");
    if (c.var) env.set(c.var, cert);
    RunResult login = env.vxm({"login", "--device"}, "", 60s);
    if (!c.trusted) {
      // The service and its certificate are the same as in the cases that worked, so the missing
      // root is the only difference, and the sign-in must fail.
      EXPECT_NE(login.exit.code, 0) << login.out;
      continue;
    }
    EXPECT_EQ(login.exit.code, 0) << name << ": " << login.out << login.err;
    EXPECT_NE(login.out.find("Signed in.\n"), std::string::npos) << name << ": " << login.out;
    RunResult who = env.vxm({"whoami"}, "", 60s);
    EXPECT_EQ(who.exit.code, 0) << name << ": " << who.err;
  }
}

}  // namespace
}  // namespace vxmtest
