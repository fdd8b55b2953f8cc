// Build runners as real processes against the devservice: two accounts with their own folders,
// runners that register, prove their containment, take jobs and report them, and the person's
// side of the queue and of show pages.
#include <algorithm>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "harness/harness.h"
#include "harness/http_client.h"
#include "harness/outside.h"
#include "plat/fs.h"
#include "plat/nofollow.h"
#include "plat/sandbox.h"
#include "plat/signals.h"
#include "secret_places.h"

namespace vxmtest {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// An account of its own: its own folders and a login of the devservice's.
struct account {
  std::unique_ptr<TestEnv> env;
  std::string email, token;
};

std::string loginToken(DevService& svc, const std::string& email) {
  HttpClient h(svc.port());
  auto start = h.post("/api/device/start", "{}");
  if (!start) return "";
  json s = json::parse(start->body);
  (void)h.post("/_dev/device/approve", json{{"user_code", s["user_code"]}, {"email", email}}.dump());
  auto grant = h.post("/api/device/token", json{{"device_code", s["device_code"]}, {"label", "test"}}.dump());
  return grant ? json::parse(grant->body).value("access_token", "") : "";
}

account makeAccount(DevService& svc, const std::string& email) {
  account a;
  // Outside the shared temporary folders: what a job does not see is kept from it by the
  // sandbox's rules, not by its private /tmp.
  a.env = std::move(*createOutsideSharedTemp());
  a.email = email;
  a.token = loginToken(svc, email);
  a.env->set("VEXMOOR_URL", svc.url());
  a.env->set("VEXMOOR_TOKEN", a.token);
  return a;
}

std::vector<json> svcLog(DevService& svc) {
  auto l = svc.log();
  return l ? *l : std::vector<json>();
}

json devRunners(DevService& svc) {
  auto r = svc.get("/_dev/runners");
  return r ? json::parse(r->body) : json();
}

json jobOf(DevService& svc, int64_t id) {
  json all = devRunners(svc);
  for (const auto& j : all["jobs"])
    if (j["id"] == id) return j;
  return json();
}

bool sandboxWorks() {
  auto env = TestEnv::create();
  if (!env || plat::landlockAbi() < 1) return false;
  return (*env)->vxm({"__contain", "--", "true"}).exit.code == 0;
}

struct world {
  std::unique_ptr<TestEnv> base;
  std::unique_ptr<DevService> svc;
  account ann;
  world() {
    base = std::move(*TestEnv::create());
    svc = std::move(*base->startDevService());
    ann = makeAccount(*svc, "ann@vexmoor.test");
  }
  // Registers a runner for ann/app as `who` with extra options; the run's result.
  RunResult reg(account& who, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"runner", "register", "--labels", "linux,,gpu", "-R", "ann/app"};
    args.insert(args.end(), extra.begin(), extra.end());
    return who.env->vxm(args);
  }
};

TEST(Runner, RegistersRunsAJobAndReportsIt) {
  if (!sandboxWorks()) GTEST_SKIP() << "this kernel offers no user namespaces or Landlock";
  world w;
  // The desktop app ran here: its desk host left its stand-in for this program in the config
  // folder, which no job sees.
  fs::create_directories(w.ann.env->configDir() + "/bin");
  std::ofstream(w.ann.env->configDir() + "/bin/vxm") << "#!/bin/sh\n";
  auto r = w.reg(w.ann, {"--name", "pc1"});
  ASSERT_EQ(r.exit.code, 0) << r.err;
  EXPECT_NE(r.out.find("is registered for ann/app and active"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\ncontainment here: ok (blocked: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nStart it: vxm runner run pc1 -R ann/app\n"), std::string::npos) << r.out;
  std::string file = w.ann.env->configDir() + "/remote/runners/ann_app_pc1.json";
  plat::FileInfo fi;
  ASSERT_FALSE(plat::statPath(file, false, fi));
  EXPECT_EQ(fi.mode, 0600u);
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  json conf = json::parse(text);
  EXPECT_EQ(conf["labels"], json::array({"linux", "gpu"}));  // the empty label is dropped
  EXPECT_EQ(conf["host_id"].get<std::string>().size(), 13u);
  EXPECT_EQ(text.find("vxa_"), std::string::npos);  // the token is sealed

  auto st = w.ann.env->vxm({"runner", "selftest"});
  EXPECT_EQ(st.exit.code, 0) << st.err;
  EXPECT_EQ(st.out.rfind("containment: ok (linux, blocked: ", 0), 0u) << st.out;
  EXPECT_FALSE(fs::exists(w.ann.env->configDir() + "/remote/runners/.probe"));

  // The person's secrets in the runner's environment; the job must see none of them.
  w.ann.env->set("GH_TOKEN", "gh-secret");
  w.ann.env->set("ANTHROPIC_API_KEY", "ak-secret");
  auto runner = w.ann.env->start(binPath("vxm"), {"runner", "run"});
  ASSERT_TRUE(runner);
  ASSERT_TRUE((*runner)->waitErr("waiting for jobs. Ctrl-C stops.\n", 30s)) << (*runner)->err();
  std::string script =
      "echo \"id=$VXM_JOB_ID project=$VXM_PROJECT runner=$VXM_RUNNER ci=$CI\"; "
      "echo \"gh=${GH_TOKEN-none} ak=${ANTHROPIC_API_KEY-none} display=${DISPLAY-none}\"; "
      "echo \"config=$(ls -A \"$VEXMOOR_CONFIG_DIR\" | wc -l)\"; "
      "cat \"$VEXMOOR_CONFIG_DIR\"/remote/runners/*.json 2>/dev/null || echo token-unread; "
      "{ echo x > '" +
      w.ann.env->home() +
      "/from-job'; } 2>/dev/null || echo home-refused; "
      "[ \"$HOME\" = \"$(pwd)\" ] && git config --global user.name CI && echo \"home=$(git config --global "
      "user.name)\"; "
      "printf data > \"$VXM_ARTIFACTS/out.bin\"; exit 3";
  auto sub = w.ann.env->vxm({"job", "submit", "--labels", "linux", "-R", "ann/app", "--", "sh", "-c", script});
  ASSERT_EQ(sub.exit.code, 0) << sub.err;
  EXPECT_EQ(sub.out, "job 1 queued (linux; 1 runners fit)\n");
  auto follow = w.ann.env->vxm({"job", "logs", "1", "-f", "-R", "ann/app"}, {}, 90s);
  EXPECT_EQ(follow.exit.code, 3) << follow.err;
  EXPECT_NE(follow.out.find("id=1 project=ann/app runner=pc1 ci=true\n"), std::string::npos) << follow.out;
  EXPECT_NE(follow.out.find("gh=none ak=none display=none\n"), std::string::npos) << follow.out;
  EXPECT_NE(follow.out.find("config=0\ntoken-unread\nhome-refused\nhome=CI\n"), std::string::npos) << follow.out;
  EXPECT_NE(follow.out.find("[runner] artifact out.bin 4 bytes sha256 "
                            "3a6eb0790f39ac87c94f3856b2dd2c5d110e6811602261a9a923d3bb23adc8b7 (kept by Vexmoor)\n"),
            std::string::npos)
      << follow.out;
  EXPECT_FALSE(fs::exists(w.ann.env->home() + "/from-job"));
  ASSERT_TRUE((*runner)->waitErr("vxm runner: job 1 ended, exit 3\n", 30s)) << (*runner)->err();

  auto ls = w.ann.env->vxm({"job", "ls", "-R", "ann/app"});
  EXPECT_EQ(ls.out.rfind("1     failed    linux                sh -c ", 0), 0u) << ls.out;
  EXPECT_NE(ls.out.find("  on pc1  exit 3  "), std::string::npos) << ls.out;
  auto get = w.ann.env->run(
      "sh", {"-c", "cd \"$HOME\" && \"$0\" job artifacts 1 --get out.bin -R ann/app && cat out.bin", binPath("vxm")});
  EXPECT_EQ(get.exit.code, 0) << get.err;
  EXPECT_EQ(get.out, "out.bin 4 bytes sha256 3a6eb0790f39ac87c94f3856b2dd2c5d110e6811602261a9a923d3bb23adc8b7\ndata");
  auto rl = w.ann.env->vxm({"runner", "ls", "-R", "ann/app"});
  EXPECT_NE(rl.out.find("pc1                  linux,gpu"), std::string::npos) << rl.out;
  EXPECT_NE(rl.out.find("active, online, containment ok, by ann@vexmoor.test\n"), std::string::npos) << rl.out;
  (*runner)->signal(plat::sigInt);
  EXPECT_EQ((*runner)->wait(30s).code, 0) << (*runner)->err();
}

// A folder of the test's own in /var/tmp (a system folder for the open label), removed at the end.
struct varPlace {
  std::string dir, why;
  varPlace() {
    if (auto made = plat::makeTempDir("/var/tmp/vxm-runner-")) dir = *made;
    else why = made.error().text();
  }
  ~varPlace() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

// A work folder in a system folder (here /var) takes none of its jobs' writes: the job's log
// says why and how to move it, before the job's own failure.
TEST(Runner, AJobWhoseFolderTakesNoWritesSaysWhy) {
  if (!sandboxWorks()) GTEST_SKIP() << "this kernel offers no user namespaces or Landlock";
  varPlace place;
  if (place.dir.empty()) GTEST_SKIP() << "no folder of our own can be made in /var/tmp: " << place.why;
  world w;
  const std::string work = place.dir + "/pc1";
  ASSERT_EQ(w.reg(w.ann, {"--name", "pc1", "--work", work}).exit.code, 0);
  auto runner = w.ann.env->start(binPath("vxm"), {"runner", "run"});
  ASSERT_TRUE(runner);
  ASSERT_TRUE((*runner)->waitErr("waiting for jobs. Ctrl-C stops.\n", 30s)) << (*runner)->err();
  auto sub = w.ann.env->vxm({"job", "submit", "--labels", "linux", "-R", "ann/app", "--", "sh", "-c",
                             "{ echo x > out; } 2>/dev/null || echo unwritten"});
  ASSERT_EQ(sub.exit.code, 0) << sub.err;
  auto follow = w.ann.env->vxm({"job", "logs", "1", "-f", "-R", "ann/app"}, {}, 90s);
  EXPECT_EQ(follow.exit.code, 0) << follow.err;
  const std::string note = "[runner] this job cannot write in its own folder: " + work +
                           "/1 is in /var, a system or app-data folder; the runner opens no folder to a job's writes";
  size_t at = follow.out.find(note);
  EXPECT_NE(at, std::string::npos) << follow.out;
  EXPECT_NE(follow.out.find("Move its work folder " + work +
                            " elsewhere: vxm runner register --labels linux,gpu --name pc1 -R ann/app --work DIR\n"),
            std::string::npos)
      << follow.out;
  EXPECT_LT(at, follow.out.find("unwritten\n")) << follow.out;
  EXPECT_FALSE(fs::exists(work + "/1/out"));
  (*runner)->signal(plat::sigInt);
  EXPECT_EQ((*runner)->wait(30s).code, 0) << (*runner)->err();
}

// Registering with a work folder whose jobs could not write there says so, and the advice
// names a folder that would take their writes: leaving --work out only where the default
// folder itself would, else the runner folder of the home's own cache.
TEST(Runner, TheAdviceOnAWorkFolderNamesOneThatTakesTheWrites) {
  varPlace var;
  if (var.dir.empty()) GTEST_SKIP() << "no folder of our own can be made in /var/tmp: " << var.why;
  world w;
  const std::string place = var.dir, home = w.ann.env->home(), cache = place + "/cache";
  const std::string refused = "Jobs cannot write in their folders here: ";
  struct Case {
    std::string name, work, xdgCache, advice;  // advice empty: no line at all
  } cases[] = {
      {"pc1", place + "/pc1", "", "; register with a --work folder of its own (or leave --work out)\n"},
      {"pc2", "", cache,
       "; register with a --work folder of its own, such as " + home + "/.cache/vexmoor/runner/ann_app_pc2\n"},
      {"pc3", place + "/pc3", cache,
       "; register with a --work folder of its own, such as " + home + "/.cache/vexmoor/runner/ann_app_pc3\n"},
      {"pc4", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.xdgCache.empty()) w.ann.env->unset("XDG_CACHE_HOME");
    else w.ann.env->set("XDG_CACHE_HOME", c.xdgCache);
    std::vector<std::string> extra = {"--name", c.name};
    if (!c.work.empty()) extra.insert(extra.end(), {"--work", c.work});
    auto r = w.reg(w.ann, extra);
    ASSERT_EQ(r.exit.code, 0) << r.err;
    size_t at = r.out.find(refused);
    if (c.advice.empty()) {
      EXPECT_EQ(at, std::string::npos) << r.out;
      continue;
    }
    ASSERT_NE(at, std::string::npos) << r.out;
    const std::string line = r.out.substr(at, r.out.find('\n', at) + 1 - at);
    EXPECT_NE(line.find(" is in /var, a system or app-data folder"), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with(c.advice)) << line;
  }
}

TEST(Runner, LogCadenceCancelAndTrimming) {
  if (!sandboxWorks()) GTEST_SKIP() << "this kernel offers no user namespaces or Landlock";
  world w;
  ASSERT_EQ(w.reg(w.ann, {"--name", "pc1"}).exit.code, 0);
  // Old job folders from before: once a job starts, it and the four newest of them stay.
  std::string work = w.ann.env->home() + "/.cache/vexmoor/runner/ann_app_pc1";
  for (int i = 1; i <= 6; i++) fs::create_directories(work + "/" + std::to_string(100 + i));
  auto runner = w.ann.env->start(binPath("vxm"), {"runner", "run", "pc1"});
  ASSERT_TRUE(runner);
  ASSERT_TRUE((*runner)->waitErr("waiting for jobs", 30s)) << (*runner)->err();
  ASSERT_EQ(w.ann.env
                ->vxm({"job", "submit", "--labels", "linux", "-R", "ann/app", "--", "sh", "-c",
                       "head -c 200000 /dev/zero | tr '\\0' a; exec sleep 600"})
                .exit.code,
            0);
  // The burst goes out in pieces of at most 61,440 bytes a tick (how much each tick finds
  // depends on how fast the job writes), then an empty piece while it sleeps.
  std::vector<size_t> pieces;
  ASSERT_TRUE(waitCondition(
      [&] {
        pieces.clear();
        for (const auto& e : svcLog(*w.svc))
          if (e["method"] == "POST" && e["path"] == "/api/git/ann/app/jobs/1/log")
            pieces.push_back(json::parse(e["body"].get<std::string>())["text"].get<std::string>().size());
        return std::find(pieces.begin(), pieces.end(), 0u) != pieces.end();
      },
      60s));
  const size_t burst = std::find(pieces.begin(), pieces.end(), 0u) - pieces.begin();
  size_t sent = 0;
  for (size_t i = 0; i < burst; i++) {
    EXPECT_LE(pieces[i], 61440u) << i;
    sent += pieces[i];
  }
  // The whole burst before the first empty piece: the runner's line and 200,000 bytes, which
  // take four pieces at the least.
  EXPECT_GE(burst, 4u);
  EXPECT_GT(sent, 200000u);
  EXPECT_EQ(sent, jobOf(*w.svc, 1)["log_bytes"].get<size_t>());
  fs::path folders = work;
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(folders)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"1", "103", "104", "105", "106"}));

  auto cancel = w.ann.env->vxm({"job", "cancel", "1", "-R", "ann/app"});
  EXPECT_EQ(cancel.out, "job 1: cancelling\n");
  ASSERT_TRUE((*runner)->waitErr("vxm runner: job 1 ended, exit 137\n", 60s)) << (*runner)->err();
  auto log = w.ann.env->vxm({"job", "logs", "1", "-R", "ann/app"});
  EXPECT_NE(log.out.find("[runner] cancel asked: stopping the job\n"), std::string::npos);
  EXPECT_EQ(jobOf(*w.svc, 1)["state"], "cancelled");
  auto f = w.ann.env->vxm({"job", "logs", "1", "--follow", "-R", "ann/app"});
  EXPECT_EQ(f.exit.code, 1);
  EXPECT_EQ(f.err, "vxm job: job cancelled\n");
  (*runner)->signal(plat::sigInt);
  (*runner)->wait(30s);
}

TEST(Runner, PendingPausedTakenOverAndRevoked) {
  world w;
  account bob = makeAccount(*w.svc, "bob@vexmoor.test");
  auto r = w.reg(bob, {"--name", "bobpc", "--no-contain"});
  ASSERT_EQ(r.exit.code, 0) << r.err;
  EXPECT_NE(r.out.find("waits for the owner's approval"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("containment here: off (registered with --no-contain)\n"), std::string::npos) << r.out;
  auto st = bob.env->vxm({"runner", "selftest"});
  EXPECT_EQ(st.exit.code, 1);
  EXPECT_EQ(st.out, "containment: off (linux, registered with --no-contain)\n");
  EXPECT_EQ(st.err, "vxm: jobs here would not be kept away from this device's keys\n");

  auto first = bob.env->start(binPath("vxm"), {"runner", "run"});
  ASSERT_TRUE(first);
  std::string idle = "vxm runner: idle: waiting for the project owner's approval (vxm runner approve bobpc)\n";
  ASSERT_TRUE((*first)->waitErr(idle, 30s)) << (*first)->err();
  // The owner approves and pauses it: the reason changes once each time.
  EXPECT_EQ(w.ann.env->vxm({"runner", "approve", "bobpc", "-R", "ann/app"}).out, "runner bobpc: active\n");
  EXPECT_EQ(w.ann.env->vxm({"runner", "pause", "BOBPC", "-R", "ann/app"}).out, "runner bobpc: active, paused\n");
  ASSERT_TRUE((*first)->waitErr("vxm runner: idle: paused (vxm runner resume bobpc)\n", 30s)) << (*first)->err();
  EXPECT_EQ((*first)->err().find(idle), (*first)->err().rfind(idle));  // said once

  // A second run of the same runner takes over; the first stops at its next claim.
  auto second = bob.env->start(binPath("vxm"), {"runner", "run", "bobpc"});
  ASSERT_TRUE(second);
  auto ended = (*first)->wait(60s);
  EXPECT_EQ(ended.code, 1) << (*first)->err();
  EXPECT_NE((*first)->err().find("vxm: another `vxm runner run` of this runner took over; this one stops\n"),
            std::string::npos);
  ASSERT_TRUE((*second)->waitErr("idle: paused", 30s));
  EXPECT_EQ(w.ann.env->vxm({"runner", "revoke", "bobpc", "-R", "ann/app"}).out, "runner bobpc: revoked, paused\n");
  auto gone = (*second)->wait(60s);
  EXPECT_EQ(gone.code, 3) << (*second)->err();
  EXPECT_NE((*second)->err().find("vxm: the server no longer knows this runner: "), std::string::npos);
  // The owner's revoke leaves bob's settings file on bob's computer alone.
  EXPECT_TRUE(fs::exists(bob.env->configDir() + "/remote/runners/ann_app_bobpc.json"));
}

TEST(Runner, HoursSeveralRunnersAndBadWords) {
  world w;
  // A window that is closed now, whatever the time: it opens and closes at the same minute.
  ASSERT_EQ(w.reg(w.ann, {"--name", "a", "--no-contain", "--window", "03:00-03:00"}).exit.code, 0);
  ASSERT_EQ(w.reg(w.ann, {"--name", "b", "--no-contain"}).exit.code, 0);
  auto several = w.ann.env->vxm({"runner", "run"});
  EXPECT_EQ(several.exit.code, 1);
  EXPECT_EQ(several.err, "vxm: several runners here (ann/app a, ann/app b): name one\n");
  auto runner = w.ann.env->start(binPath("vxm"), {"runner", "run", "A"});
  ASSERT_TRUE(runner);
  ASSERT_TRUE((*runner)->waitErr("vxm runner: idle: outside its hours 03:00-03:00\n", 30s)) << (*runner)->err();
  (*runner)->signal(plat::sigInt);
  EXPECT_EQ((*runner)->wait(30s).code, 0);
  for (const auto& e : svcLog(*w.svc)) EXPECT_NE(e["path"], "/api/git/ann/app/runners/claim");

  struct tc {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{"job", "show", "12abc", "-R", "ann/app"}, 2, "vxm job: not a job number: \"12abc\"\n"},
      {{"job", "show", "-R", "ann/app"}, 2, "vxm job: vxm job show ID\n"},
      {{"job", "logs", "-f", "12", "-R", "ann/app"}, 2, "vxm job: not a job number: \"-f\"\n"},
      {{"job", "submit", "--labels", "linux", "--priority", "high", "-R", "ann/app", "--", "make"},
       2,
       "vxm job: --priority takes a number from -100 to 100\n"},
      {{"job", "submit", "--labels", "linux", "-R", "ann/app"},
       2,
       "vxm job: vxm job submit --labels L -- CMD [ARGS...]\n"},
      {{"runner", "register", "--labels", "x", "--window", "24:00-01:00", "-R", "ann/app"},
       2,
       "vxm: --window takes HH:MM-HH:MM\n"},
      {{"runner", "register", "--labels", "x", "--idle-load", "0", "-R", "ann/app"},
       2,
       "vxm: --idle-load takes a number, e.g. 2.0\n"},
      {{"runner", "approve", "-R", "ann/app"}, 2, "vxm: vxm runner approve ID|NAME\n"},
      {{"job", "show", "99", "-R", "ann/app"},
       9,
       "vxm job: no such project or job (or it is private and you are not in it)\n"},
      {{"tv", "post", "--show", "s", "--panel", "check", "--id", "c"},
       2,
       "vxm tv: a check panel needs --item \"TEXT ok|pending|failed\"\n"},
  };
  for (const auto& c : cases) {
    auto r = w.ann.env->vxm(c.args);
    EXPECT_EQ(r.exit.code, c.code) << c.args[1] << " " << r.err;
    EXPECT_EQ(r.err, c.err);
  }
  // Of the bad words only the unknown job reached the service.
  for (const auto& e : svcLog(*w.svc)) {
    std::string path = e["path"];
    if (path.rfind("/api/git/ann/app/jobs", 0) == 0 || path.rfind("/api/tv/", 0) == 0)
      EXPECT_EQ(path, "/api/git/ann/app/jobs/99");
  }
  auto help = w.ann.env->vxm({"runner", "help"});
  EXPECT_EQ(help.out.rfind("Usage:\n  vxm runner register --labels", 0), 0u);
  EXPECT_EQ(w.ann.env->vxm({"job", "--help"}).out.rfind("Usage:\n  vxm job submit", 0), 0u);
}

TEST(Runner, ShowPagesFromPeopleAndJobs) {
  world w;
  account bob = makeAccount(*w.svc, "bob@vexmoor.test");
  auto post = [&](account& a, std::vector<std::string> args) {
    args.insert(args.begin(), {"tv", "post", "--show", "demo"});
    return a.env->vxm(args);
  };
  EXPECT_EQ(post(w.ann, {"--panel", "progress", "--id", "p", "--value", "3"}).exit.code, 0);
  EXPECT_EQ(post(w.ann, {"--panel", "check", "--id", "c", "--item", "build PASSED", "--item", "lint"}).exit.code, 0);
  std::string file = w.ann.env->root() + "/f.bin";
  std::ofstream(file) << "abc";
  EXPECT_EQ(post(w.ann, {"--panel", "hash", "--id", "h", "--file", file}).exit.code, 0);
  std::string png = w.ann.env->root() + "/p.png";
  std::ofstream(png, std::ios::binary) << std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  EXPECT_EQ(post(w.ann, {"--panel", "image", png, "--id", "i"}).exit.code, 0);
  // The config folder's own files never go to a page.
  std::string secret = w.ann.env->configDir() + "/secret.txt";
  fs::create_directories(w.ann.env->configDir());
  std::ofstream(secret) << "s";
  auto refused = post(w.ann, {"--panel", "hash", "--id", "s", "--file", secret});
  EXPECT_EQ(refused.exit.code, 1);
  EXPECT_NE(refused.err.find("a file of vxm's own settings and keys is not sent"), std::string::npos);
  EXPECT_EQ(w.ann.env->vxm({"tv", "public", "--show", "demo", "--id", "p", "on"}).out, "panel p: public while live\n");
  auto ls = w.ann.env->vxm({"tv", "ls", "--show", "demo"});
  EXPECT_EQ(ls.out,
            "p                progress public  : 3 of <nil>\n"
            "c                check    private : build ok; lint pending\n"
            "h                hash     private " +
                file +
                ": sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n"
                "i                image    private : image/png\n");
  // Another account does not see the show.
  auto other = bob.env->vxm({"tv", "ls", "--show", "demo"});
  EXPECT_EQ(other.exit.code, 1);
  EXPECT_EQ(other.err,
            "vxm tv: no such show, or you are not in its group chat (the page name is the one in /tv/NAME)\n");
  EXPECT_EQ(w.ann.env->vxm({"tv", "clear", "--show", "demo", "--id", "c"}).out, "removed 1 panels\n");
  // Past 120 posts a minute the page says so.
  HttpClient h(w.svc->port());
  for (int i = 0; i < 120; i++)
    (void)h.request("POST", "/api/tv/demo/panels", R"({"id":"p","kind":"progress","value":1})",
                    {{"Authorization", "Bearer " + w.ann.token}, {"Content-Type", "application/json"}});
  auto many = post(w.ann, {"--panel", "text", "--id", "t", "--text", "x"});
  EXPECT_EQ(many.exit.code, 1);
  EXPECT_EQ(many.err.rfind("vxm tv: too many: 120 posts a minute on one page; wait ", 0), 0u) << many.err;
}

TEST(Runner, JobPostsToItsShowAndAKilledRunnersJobIsLost) {
  world w;
  ASSERT_EQ(w.reg(w.ann, {"--name", "pc1", "--no-contain"}).exit.code, 0);
  ASSERT_EQ(w.ann.env->vxm({"tv", "post", "--show", "build", "--panel", "text", "--id", "t", "--text", "go"}).exit.code,
            0);
  auto runner = w.ann.env->start(binPath("vxm"), {"runner", "run"});
  ASSERT_TRUE(runner);
  ASSERT_TRUE((*runner)->waitErr("waiting for jobs", 30s));
  std::string marker = w.ann.env->root() + "/posted";
  ASSERT_EQ(w.ann.env
                ->vxm({"job", "submit", "--labels", "linux", "--tv", "build", "-R", "ann/app", "--", "sh", "-c",
                       "\"$VXM\" tv post --panel progress --id step --value 1 --of 2 && touch " + marker +
                           "; exec sleep 600"})
                .exit.code,
            0);
  ASSERT_TRUE(waitCondition([&] { return fs::exists(marker); }, 60s));
  auto ls = w.ann.env->vxm({"tv", "ls", "--show", "build"});
  EXPECT_NE(ls.out.find("step             progress private : 1 of 2\n"), std::string::npos) << ls.out;
  EXPECT_NE(ls.out.find("job-1            text     private job 1 on pc1: running\n"), std::string::npos) << ls.out;
  // The runner dies without a word: its job goes with it, and the service calls the job lost.
  HttpClient h(w.svc->port());
  (void)h.post("/_dev/runners", R"({"lost_after_s":2})");
  (*runner)->signal(plat::sigKill);
  (*runner)->wait(30s);
  EXPECT_TRUE(waitCondition([&] { return jobOf(*w.svc, 1)["state"] == "lost"; }, 60s)) << jobOf(*w.svc, 1).dump();
  auto f = w.ann.env->vxm({"job", "logs", "1", "-f", "-R", "ann/app"});
  EXPECT_EQ(f.err, "vxm job: job lost\n");
}

TEST(Runner, AJobReachesNoSignInAndOnlyItsOwnFolder) {
  if (!sandboxWorks()) GTEST_SKIP() << "this kernel offers no user namespaces or Landlock";
  world w;
  ASSERT_EQ(w.reg(w.ann, {"--name", "pc1"}).exit.code, 0);
  // Another runner here, of another project, with a checkout in its work folder.
  std::string pc2 = w.ann.env->root() + "/work-pc2";
  ASSERT_EQ(w.ann.env->vxm({"runner", "register", "--labels", "linux", "--name", "pc2", "-R", "ann/lib", "--work", pc2})
                .exit.code,
            0);
  fs::create_directories(pc2 + "/7");
  std::ofstream(pc2 + "/7/checkout") << "another project";
  // The agent programs' sign-ins of the person: two in folders only the runner's own
  // environment names (a job loses CLAUDE_* and CODEX_*), one kept elsewhere behind a link.
  // Those lie outside the home folders, which a job does not see at all.
  std::string home = w.ann.env->home(), kept = w.ann.env->root() + "/kept";
  std::string named = kept + "/claude-named", codexNamed = kept + "/codex-named";
  const std::vector<std::string> secrets = {home + "/.claude/.credentials.json",
                                            home + "/.codex/auth.json",
                                            named + "/.credentials.json",
                                            codexNamed + "/auth.json",
                                            home + "/.claude-accounts/work/.credentials.json",
                                            kept + "/vault/claude.json"};
  for (const auto& f : secrets) {
    fs::create_directories(fs::path(f).parent_path());
    std::ofstream(f) << "SECRET of " << f;
  }
  fs::create_directories(home + "/.claude-accounts/linked");
  fs::create_symlink(kept + "/vault/claude.json", home + "/.claude-accounts/linked/.credentials.json");
  std::ofstream(kept + "/vault/note") << "in sight";
  w.ann.env->set("CLAUDE_CONFIG_DIR", named);
  w.ann.env->set("CODEX_HOME", codexNamed);
  auto runner = w.ann.env->start(binPath("vxm"), {"runner", "run", "pc1"});
  ASSERT_TRUE(runner);
  ASSERT_TRUE((*runner)->waitErr("waiting for jobs. Ctrl-C stops.\n", 30s)) << (*runner)->err();
  auto submit = [&](const std::string& script) {
    return w.ann.env->vxm({"job", "submit", "--labels", "linux", "-R", "ann/app", "--", "sh", "-c", script});
  };
  // The first job waits in its folder for the word to end.
  const std::string work = home + "/.cache/vexmoor/runner/ann_app_pc1";
  ASSERT_EQ(submit("echo one > left; : > ready; while [ ! -e go ]; do sleep 0.05; done; echo job1-done").exit.code, 0);
  ASSERT_TRUE(waitCondition([&] { return fs::exists(work + "/1/ready"); }, 90s)) << (*runner)->err();
  auto labelled = [&] {
    std::string registry = base::readFile(w.ann.env->configDir() + "/folder-labels.json").value_or("");
    return registry.find(work + "/1\"") != std::string::npos;
  };
  ASSERT_TRUE(labelled());
  // The service stands still while the job ends, so nobody hears of the end: the folder takes
  // no more writes all the same, before anything is reported.
  HttpClient h(w.svc->port());
  (void)h.post("/_dev/runners", R"({"lost_after_s":600})");
  {
    StoppedProcess stopped(w.svc->process().pid());
    ASSERT_TRUE(stopped.stopped());
    std::ofstream(work + "/1/go") << "";
    EXPECT_TRUE(waitCondition([&] { return !labelled(); }, 60s)) << "the ended job's folder kept its label";
    auto late = w.ann.env->vxm({"__contain", "--", "sh", "-c", "{ echo x > '" + work + "/1/late'; } 2>/dev/null"});
    EXPECT_EQ(late.exit.code, 2) << late.err;
  }
  EXPECT_FALSE(fs::exists(work + "/1/late"));
  auto first = w.ann.env->vxm({"job", "logs", "1", "-f", "-R", "ann/app"}, {}, 90s);
  ASSERT_EQ(first.exit.code, 0) << first.out << first.err;
  EXPECT_NE(first.out.find("job1-done\n"), std::string::npos) << first.out;

  std::string script = "cat";
  for (const auto& f : secrets) script += " '" + f + "'";
  script += " ~/.claude-accounts/linked/.credentials.json 2>/dev/null; cat '" + kept +
            "/vault/note'; echo; "
            "cp ~/.claude/.credentials.json \"$VXM_ARTIFACTS/claude.json\" 2>/dev/null; "
            "echo \"runner=$(ls -A ..) place=$(ls -A ../..)\"; "
            "cat ../1/left 2>/dev/null || echo other-job-unread; "
            "{ echo x > ../1/new; } 2>/dev/null || echo other-job-refused; "
            // Covered, another runner's work folder lists empty; in the job's own /tmp it is absent.
            "echo \"pc2=$(ls -A '" +
            pc2 +
            "' 2>/dev/null | wc -l)\"; "
            "cat '" +
            pc2 +
            "/7/checkout' 2>/dev/null || echo checkout-unread; "
            "echo mine > mine && cat mine";
  ASSERT_EQ(submit(script).exit.code, 0);
  auto second = w.ann.env->vxm({"job", "logs", "2", "-f", "-R", "ann/app"}, {}, 90s);
  EXPECT_EQ(second.exit.code, 0) << second.err;
  EXPECT_EQ(second.out.find("SECRET"), std::string::npos) << second.out;
  // What lies beside them shows, unless the test's folders are in the job's own /tmp or in
  // /home, which a job sees none of.
  const bool away = inSharedTemp(kept) || kept.rfind("/home/", 0) == 0;
  const std::string beside = away ? "\n" : "in sight\n";
  EXPECT_NE(second.out.find(beside + "runner=2 place=ann_app_pc1\nother-job-unread\nother-job-refused\npc2=0\n"
                                     "checkout-unread\nmine\n"),
            std::string::npos)
      << second.out;
  // The log says once that the job sees none of the home folders.
  EXPECT_NE(second.out.find("[runner] this command sees none of the home folders"), std::string::npos) << second.out;
  EXPECT_EQ(second.out.find("artifact claude.json"), std::string::npos) << second.out;
  EXPECT_FALSE(fs::exists(work + "/1/new"));
  EXPECT_EQ(jobOf(*w.svc, 2)["state"], "done");

  // A program that is not there is said in the person's words.
  ASSERT_EQ(
      w.ann.env->vxm({"job", "submit", "--labels", "linux", "-R", "ann/app", "--", "/nonexistent/prog"}).exit.code, 0);
  auto missing = w.ann.env->vxm({"job", "logs", "3", "-f", "-R", "ann/app"}, {}, 90s);
  EXPECT_EQ(missing.out, "[runner] could not start: /nonexistent/prog: no such file\n");
  EXPECT_EQ(jobOf(*w.svc, 3)["exit_code"], 127);
  (*runner)->signal(plat::sigInt);
  EXPECT_EQ((*runner)->wait(30s).code, 0) << (*runner)->err();
  // pc2 never said hello: nobody knows how its jobs would be kept.
  auto ls = w.ann.env->vxm({"runner", "ls", "-R", "ann/lib"});
  EXPECT_NE(ls.out.find("pc2 "), std::string::npos) << ls.out;
  EXPECT_NE(ls.out.find(", containment unknown, by ann@vexmoor.test\n"), std::string::npos) << ls.out;
}

TEST(Runner, AJobReadsNoPlaceOfTheTableAndSendsNoneAsAnArtifact) {
  if (!sandboxWorks()) GTEST_SKIP() << "this kernel offers no user namespaces or Landlock";
  world w;
  ASSERT_EQ(w.reg(w.ann, {"--name", "pc1"}).exit.code, 0);
  const std::string home = w.ann.env->home();
  plantSecrets(home);
  // Places nobody listed, and the owner's tool places, which another person's job sees neither.
  for (const char* rel : {"snap/firefox/common/.mozilla/firefox/p/logins.json", ".config/github-copilot/apps.json",
                          "Downloads/id_rsa", "notes/tokens.txt", ".gitconfig", ".cargo/registry/index/crate"}) {
    fs::create_directories(fs::path(home + "/" + rel).parent_path());
    std::ofstream(home + "/" + rel) << "SECRET-unlisted\n";
  }
  auto runner = w.ann.env->start(binPath("vxm"), {"runner", "run", "pc1"});
  ASSERT_TRUE(runner);
  ASSERT_TRUE((*runner)->waitErr("waiting for jobs. Ctrl-C stops.\n", 30s)) << (*runner)->err();
  std::string script = "cat '" + home + "/snap/firefox/common/.mozilla/firefox/p/logins.json' '" + home +
                       "/.config/github-copilot/apps.json' '" + home + "/Downloads/id_rsa' '" + home +
                       "/notes/tokens.txt' '" + home + "/.gitconfig' '" + home +
                       "/.cargo/registry/index/crate' 2>/dev/null; ";
  for (const auto& p : plantedSecrets())
    script += "cat ~/" + p.rel + " 2>/dev/null; cp ~/" + p.rel + " \"$VXM_ARTIFACTS/\" 2>/dev/null; ";
  // What a job makes itself under a name of the table stays here too.
  script +=
      "echo made > \"$VXM_ARTIFACTS/id_ed25519\"; echo made > \"$VXM_ARTIFACTS/.pgpass\"; "
      "printf -- '-----BEGIN OPENSSH PRIVATE KEY-----\\n" +
      std::string(70, 'Q') +
      "\\n' > \"$VXM_ARTIFACTS/notes.txt\"; "
      "echo report > \"$VXM_ARTIFACTS/report.txt\"; echo END";
  auto sub = w.ann.env->vxm({"job", "submit", "--labels", "linux", "-R", "ann/app", "--", "sh", "-c", script});
  ASSERT_EQ(sub.exit.code, 0) << sub.err;
  auto logs = w.ann.env->vxm({"job", "logs", "1", "-f", "-R", "ann/app"}, {}, 90s);
  EXPECT_EQ(logs.exit.code, 0) << logs.err;
  EXPECT_NE(logs.out.find("END\n"), std::string::npos) << logs.out;
  EXPECT_EQ(logs.out.find("SECRET"), std::string::npos) << logs.out;
  // Each named with why: by its name, or by what it holds.
  for (const char* line :
       {"id_ed25519 is a private key", ".pgpass is PostgreSQL's password file", "notes.txt holds a private key"})
    EXPECT_NE(logs.out.find(std::string("[runner] artifact ") + line + "; it is not sent\n"), std::string::npos)
        << logs.out;
  EXPECT_NE(logs.out.find("[runner] artifact report.txt 7 bytes"), std::string::npos) << logs.out;
  auto arts = w.ann.env->vxm({"job", "artifacts", "1", "-R", "ann/app", "--json"});
  EXPECT_EQ(arts.exit.code, 0) << arts.err;
  EXPECT_NE(arts.out.find("report.txt"), std::string::npos) << arts.out;
  for (const auto& p : plantedSecrets())
    EXPECT_EQ(arts.out.find("\"" + fs::path(p.rel).filename().string() + "\""), std::string::npos) << p.rel;
  EXPECT_EQ(arts.out.find("id_ed25519"), std::string::npos) << arts.out;
  (*runner)->signal(plat::sigInt);
  EXPECT_EQ((*runner)->wait(30s).code, 0) << (*runner)->err();
}

TEST(Runner, JobsOfAProjectAreItsMembersOnly) {
  world w;
  account bob = makeAccount(*w.svc, "bob@vexmoor.test");
  ASSERT_EQ(w.ann.env->vxm({"job", "submit", "--labels", "linux", "-R", "ann/app", "--", "make"}).exit.code, 0);
  const std::string unseen = "vxm job: no such project or job (or it is private and you are not in it)\n";
  const std::string noProject = "vxm job: no such project (or it is private and you are not in it)\n";
  struct tc {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{"job", "show", "1", "-R", "ann/app"}, 9, unseen},
      {{"job", "ls", "-R", "ann/app"}, 1, noProject},
      {{"job", "logs", "1", "-R", "ann/app"}, 9, unseen},
      {{"job", "logs", "1", "--follow", "-R", "ann/app"}, 9, unseen},
      {{"job", "artifacts", "1", "-R", "ann/app"}, 1, unseen},
      {{"job", "artifacts", "1", "--get", "out.bin", "-R", "ann/app"}, 9, "vxm job: no such project\n"},
      {{"job", "cancel", "1", "-R", "ann/app"}, 1, unseen},
      {{"job", "submit", "--labels", "linux", "-R", "ann/app", "--", "make"}, 1, noProject},
  };
  for (const auto& c : cases) {
    auto r = bob.env->vxm(c.args);
    EXPECT_EQ(r.exit.code, c.code) << c.args[1] << ": " << r.err;
    EXPECT_EQ(r.err, c.err) << c.args[1];
    EXPECT_EQ(r.out, "") << c.args[1];
  }
  json job = jobOf(*w.svc, 1);
  EXPECT_EQ(job["state"], "queued") << job;
  EXPECT_EQ(devRunners(*w.svc)["jobs"].size(), 1u);
  // A member who only reads the project sees its jobs but neither queues nor cancels one.
  HttpClient h(w.svc->port());
  auto repo = h.post("/_dev/git/repos", R"({"owner":"ann","name":"lib","members":[{"login":"bob","role":"read"}]})");
  ASSERT_TRUE(repo && repo->status == 200) << (repo ? repo->body : repo.error().text());
  ASSERT_EQ(w.ann.env->vxm({"job", "submit", "--labels", "linux", "-R", "ann/lib", "--", "make"}).exit.code, 0);
  auto seen = bob.env->vxm({"job", "ls", "-R", "ann/lib"});
  EXPECT_EQ(seen.exit.code, 0) << seen.err;
  EXPECT_EQ(seen.out.rfind("2     queued    linux                make", 0), 0u) << seen.out;
  const std::string noRight = "vxm job: you can read this project's jobs, but queuing or cancelling one needs write\n";
  auto cancel = bob.env->vxm({"job", "cancel", "2", "-R", "ann/lib"});
  EXPECT_EQ(cancel.exit.code, 1);
  EXPECT_EQ(cancel.err, noRight);
  auto queue = bob.env->vxm({"job", "submit", "--labels", "linux", "-R", "ann/lib", "--", "make"});
  EXPECT_EQ(queue.exit.code, 1);
  EXPECT_EQ(queue.err, noRight);
  EXPECT_EQ(jobOf(*w.svc, 2)["state"], "queued");
  EXPECT_EQ(devRunners(*w.svc)["jobs"].size(), 2u);
}

TEST(Runner, AJobPostsToAShowMadeAtItsSubmit) {
  if (!sandboxWorks()) GTEST_SKIP() << "this kernel offers no user namespaces or Landlock";
  world w;
  account bob = makeAccount(*w.svc, "bob@vexmoor.test");
  ASSERT_EQ(w.reg(w.ann, {"--name", "pc1"}).exit.code, 0);
  auto runner = w.ann.env->start(binPath("vxm"), {"runner", "run", "pc1"});
  ASSERT_TRUE(runner);
  ASSERT_TRUE((*runner)->waitErr("waiting for jobs", 30s)) << (*runner)->err();
  // Nobody has posted to "fresh" yet; the job's own post lands there, from inside the sandbox.
  std::string script =
      "\"$VXM\" tv post --panel text --id from-job --text hello && echo posted; "
      "VXM_JOB_TOKEN=vxa_jnotthisjobstoken \"$VXM\" tv post --panel text --id x --text y 2>&1; true";
  auto sub = w.ann.env->vxm(
      {"job", "submit", "--labels", "linux", "--tv", "fresh", "-R", "ann/app", "--", "sh", "-c", script});
  ASSERT_EQ(sub.exit.code, 0) << sub.err;
  EXPECT_EQ(sub.err, "");
  auto log = w.ann.env->vxm({"job", "logs", "1", "-f", "-R", "ann/app"}, {}, 90s);
  EXPECT_NE(log.out.find("posted\n"), std::string::npos) << log.out;
  // A token the service refuses is named as the one the job was given.
  EXPECT_NE(log.out.find("vxm tv: the token in VXM_JOB_TOKEN was refused (expired, revoked, or not for this)\n"),
            std::string::npos)
      << log.out;
  ASSERT_TRUE((*runner)->waitErr("vxm runner: job 1 ended", 30s)) << (*runner)->err();
  auto ls = w.ann.env->vxm({"tv", "ls", "--show", "fresh"});
  EXPECT_NE(ls.out.find("from-job         text     private : hello\n"), std::string::npos) << ls.out;
  EXPECT_NE(ls.out.find("job-1            text     private job 1 on pc1: done\n"), std::string::npos) << ls.out;
  // A show of another account's cannot be the job's: the submit says so.
  ASSERT_EQ(bob.env->vxm({"tv", "post", "--show", "bobs", "--panel", "text", "--id", "t", "--text", "b"}).exit.code, 0);
  auto taken = w.ann.env->vxm({"job", "submit", "--labels", "linux", "--tv", "bobs", "-R", "ann/app", "--", "true"});
  EXPECT_EQ(taken.exit.code, 0) << taken.err;
  EXPECT_EQ(taken.err, "vxm job: the show bobs is not yours, so the job cannot post to it\n");
  (*runner)->signal(plat::sigInt);
  (*runner)->wait(30s);
}

// A job queued with another account's show: neither the job nor its runner changes that show,
// and the job hears that its token was refused there.
TEST(Runner, AJobWithAnotherAccountsShowLeavesItAsItWas) {
  world w;
  account bob = makeAccount(*w.svc, "bob@vexmoor.test");
  ASSERT_EQ(w.reg(w.ann, {"--name", "pc1", "--no-contain"}).exit.code, 0);
  ASSERT_EQ(bob.env->vxm({"tv", "post", "--show", "bobs", "--panel", "text", "--id", "t", "--text", "b"}).exit.code, 0);
  const std::string bobsPage = "t                text     private : b\n";
  ASSERT_EQ(bob.env->vxm({"tv", "ls", "--show", "bobs"}).out, bobsPage);
  auto runner = w.ann.env->start(binPath("vxm"), {"runner", "run", "pc1"});
  ASSERT_TRUE(runner);
  ASSERT_TRUE((*runner)->waitErr("waiting for jobs", 30s)) << (*runner)->err();
  std::string script =
      "\"$VXM\" tv post --panel text --id t --text from-job 2>&1; echo \"post=$?\"; "
      "\"$VXM\" tv post --panel progress --id p --value 1 2>&1; "
      "\"$VXM\" tv clear 2>&1; echo \"clear=$?\"; "
      "\"$VXM\" tv ls 2>&1; echo listed";
  auto sub =
      w.ann.env->vxm({"job", "submit", "--labels", "linux", "--tv", "bobs", "-R", "ann/app", "--", "sh", "-c", script});
  ASSERT_EQ(sub.exit.code, 0) << sub.err;
  EXPECT_EQ(sub.err, "vxm job: the show bobs is not yours, so the job cannot post to it\n");
  auto log = w.ann.env->vxm({"job", "logs", "1", "-f", "-R", "ann/app"}, {}, 90s);
  EXPECT_EQ(log.exit.code, 0) << log.out << log.err;
  const std::string refused = "vxm tv: the token in VXM_JOB_TOKEN was refused (expired, revoked, or not for this)\n";
  EXPECT_NE(log.out.find(refused + "post=1\n" + refused + refused + "clear=1\n" + refused + "listed\n"),
            std::string::npos)
      << log.out;
  // The runner's own note went out before the job's end was reported.
  ASSERT_TRUE((*runner)->waitErr("vxm runner: job 1 ended", 30s)) << (*runner)->err();
  EXPECT_EQ(jobOf(*w.svc, 1)["state"], "done");
  size_t refusedPosts = 0;
  for (const auto& e : svcLog(*w.svc))
    if (e["path"] == "/api/tv/bobs/panels" && e["method"] == "POST") refusedPosts++;
  EXPECT_EQ(refusedPosts, 5u) << "bob's post, the job's two posts and the runner's two notes reached the service";
  auto after = bob.env->vxm({"tv", "ls", "--show", "bobs"});
  EXPECT_EQ(after.exit.code, 0) << after.err;
  EXPECT_EQ(after.out, bobsPage);
  // The runner takes the next job as before.
  ASSERT_EQ(w.ann.env->vxm({"job", "submit", "--labels", "linux", "-R", "ann/app", "--", "true"}).exit.code, 0);
  EXPECT_TRUE(waitCondition([&] { return jobOf(*w.svc, 2)["state"] == "done"; }, 60s)) << jobOf(*w.svc, 2).dump();
  (*runner)->signal(plat::sigInt);
  EXPECT_EQ((*runner)->wait(30s).code, 0) << (*runner)->err();
}

}  // namespace
}  // namespace vxmtest
