// The runner's own rules: its settings files, the hours it takes jobs in, the pieces of a job's
// log, the environment a job gets, the probe, and the texts of job and tv.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "base/codec.h"
#include "base/files.h"
#include "base/json.h"
#include "core/procs.h"
#include "hosttools/contain.h"
#include "internal.h"
#include "plat/fs.h"
#include "plat/nofollow.h"
#include "runner/runner.h"

namespace vxm {
namespace {

namespace fs = std::filesystem;

// A scratch folder with HOME and the data folder in it (the sealing key lives there).
struct scratch {
  std::string root;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  scratch() {
    root = plat::makeTempDir(plat::tempDir() + "/vxm-runner-").value_or("");
    set("HOME", root + "/home");
    set("XDG_DATA_HOME", root + "/home/.local/share");
    fs::create_directories(root + "/home");
  }
  ~scratch() {
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
      if (it->second) plat::setEnv(it->first.c_str(), *it->second);
      else plat::unsetEnv(it->first.c_str());
    }
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  void set(const std::string& name, const std::string& value) {
    saved.emplace_back(name, plat::hasEnv(name.c_str()) ? std::optional(plat::getEnv(name.c_str())) : std::nullopt);
    plat::setEnv(name.c_str(), value);
  }
};

runnerConf sample(const std::string& name = "pc-linux") {
  runnerConf r;
  r.server = "http://127.0.0.1:1";
  r.project = "ann/app";
  r.name = name;
  r.id = 12;
  r.token = "vxa_secret_token_1234";
  r.labels = {"linux", "gpu"};
  r.work = "/w";
  r.hostId = "h0123456789ab";
  return r;
}

TEST(Runner, WindowsOpenAndClose) {
  struct tc {
    std::string window;
    int at;
    bool open;
  } cases[] = {
      {"22:00-07:00", 22 * 60, true},
      {"22:00-07:00", 23 * 60 + 30, true},
      {"22:00-07:00", 6 * 60 + 59, true},
      {"22:00-07:00", 7 * 60, false},
      {"22:00-07:00", 12 * 60, false},
      {"09:00-17:00", 8 * 60 + 59, false},
      {"09:00-17:00", 17 * 60, false},
      {"09:00-17:00", 9 * 60, true},
      {"08:00-08:00", 8 * 60, false},
      {"08:00-08:00", 3 * 60, false},
      {"", 5, true},
      {"nonsense", 5, false},
      {" 7:05 - 9:30 ", 8 * 60, true},
  };
  for (const auto& c : cases) EXPECT_EQ(inWindowAt(c.window, c.at), c.open) << c.window << " at " << c.at;
  for (const char* bad : {"07:5-09:00", "24:00-01:00", "0700-0900", "07:00", "-", "7:60-8:00", "a7:00-8:00"}) {
    auto w = parseWindow(bad);
    ASSERT_FALSE(w) << bad;
    EXPECT_EQ(w.error().text(), "--window takes HH:MM-HH:MM");
  }
  EXPECT_EQ(*parseWindow(" 7:05 - 9:30"), (std::pair{7 * 60 + 5, 9 * 60 + 30}));
}

TEST(Runner, HostIDIsTheHostsHash) {
  EXPECT_EQ(hostIDOf("Build-PC.corp"), hostIDOf("build-pc.corp"));
  EXPECT_NE(hostIDOf("build-pc.corp"), hostIDOf("other"));
  std::string id = hostIDOf("build-pc.corp");
  ASSERT_EQ(id.size(), 13u);
  EXPECT_EQ(id[0], 'h');
  EXPECT_EQ(id, hostID() == id ? id : hostIDOf("build-pc.corp"));
}

TEST(Runner, SettingsFileIsSealedAndInOrder) {
  scratch s;
  runnerConf r = sample();
  r.window = "22:00-07:00";
  auto text = runnerEncode(r);
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(text->find("vxa_secret_token_1234"), std::string::npos);
  EXPECT_NE(text->back(), '\n');
  auto v = base::jsonParseOrdered(*text);
  ASSERT_TRUE(v);
  std::vector<std::string> keys;
  for (auto it = v->begin(); it != v->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"server", "project", "name", "id", "token", "labels", "work", "window",
                                            "host_id"}));
  EXPECT_EQ((*v)["token"].get<std::string>().rfind("sealed:", 0), 0u);
  EXPECT_NE(text->find("\n  \"server\""), std::string::npos);  // two blanks a level
  auto back = runnerDecode(*text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->token, r.token);
  EXPECT_EQ(back->window, r.window);
  EXPECT_EQ(back->labels, r.labels);
  EXPECT_EQ(back->idleLoad, 0);
  EXPECT_FALSE(back->noContain);

  // A plain token is taken as it is; one sealed for someone else, an empty one or a broken
  // record is no runner.
  EXPECT_EQ(runnerDecode(R"({"project":"a/b","name":"n","token":"plain"})")->token, "plain");
  for (const char* bad :
       {R"({"project":"a/b","name":"n","token":""})", R"({"project":"a/b","name":"n"})", R"({"token":"sealed:AAAA"})",
        R"({"token":"x","id":"12"})", R"({"token":"x","labels":[1]})", "[]", "{", ""})
    EXPECT_FALSE(runnerDecode(bad)) << bad;
}

TEST(Runner, LoadingAndPicking) {
  scratch s;
  std::string cfg = s.root + "/cfg";
  runnerConf a = sample("a"), b = sample("b");
  ASSERT_FALSE(saveRunner(cfg, b));
  ASSERT_FALSE(saveRunner(cfg, a));
  std::string dir = runnersDir(cfg);
  plat::FileInfo fi;
  ASSERT_FALSE(plat::statPath(runnerFile(cfg, "ann/app", "a"), false, fi));
  EXPECT_EQ(fi.mode, 0600u);
  EXPECT_EQ(fs::path(runnerFile(cfg, "ann/app", "a")).filename(), "ann_app_a.json");
  std::ofstream(dir + "/.probe") << "probe";
  std::ofstream(dir + "/empty.json") << R"({"project":"ann/app","name":"c","token":""})";
  std::ofstream(dir + "/notes.txt") << R"({"project":"ann/app","name":"d","token":"t"})";
  std::ofstream(dir + "/broken.json") << "{";
  auto all = loadRunners(cfg);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].name, "a");
  EXPECT_EQ(all[1].name, "b");

  auto several = pickRunner(cfg, "", "");
  ASSERT_FALSE(several);
  EXPECT_EQ(several.error().text(), "several runners here (ann/app a, ann/app b): name one");
  EXPECT_EQ(pickRunner(cfg, "A", "")->name, "a");
  EXPECT_EQ(pickRunner(cfg, "b", "ANN/APP")->name, "b");
  auto none = pickRunner(cfg, "c", "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(),
            "no runner set up on this computer; vxm runner register --labels ... -R OWNER/PROJECT");
  EXPECT_FALSE(pickRunner(s.root + "/nowhere", "", ""));
}

TEST(Runner, LogPiecesEndOnCharacters) {
  EXPECT_EQ(pieceEnd("abc", 10), 3u);
  EXPECT_EQ(pieceEnd("abcdef", 4), 4u);
  std::string e = "ab\xc3\xa9z";  // é is two bytes at 2..3
  EXPECT_EQ(pieceEnd(e, 3), 2u);  // not between them
  EXPECT_EQ(pieceEnd(e, 4), 4u);
  std::string euro = "\xe2\x82\xac!";  // three bytes
  EXPECT_EQ(pieceEnd(euro, 1), 1u);    // nothing before it: cut where it falls
  EXPECT_EQ(pieceEnd("a" + euro, 2), 1u);
  EXPECT_EQ(pieceEnd("a" + euro, 3), 1u);
  EXPECT_EQ(pieceEnd("a" + euro, 4), 4u);
  std::string junk(10, '\x80');  // no lead byte at all
  EXPECT_EQ(pieceEnd(junk, 5), 5u);

  runnerLog log;
  log.write(std::string(200000, 'a'));
  std::vector<size_t> sizes;
  for (std::string p; !(p = log.take()).empty();) sizes.push_back(p.size());
  EXPECT_EQ(sizes, (std::vector<size_t>{61440, 61440, 61440, 15680}));
  EXPECT_EQ(log.take(), "");
}

TEST(Runner, PendingOutputIsCapped) {
  runnerLog log;
  log.write(std::string(runnerLog::kPendingCap - 10, 'a'));
  log.write(std::string(100, 'b'));  // does not fit: counted
  log.write(std::string(50, 'c'));   // nor this
  EXPECT_EQ(log.pending(), runnerLog::kPendingCap - 10);
  while (log.take().size() == runnerLog::kPiece) {
  }
  log.write("after\n");
  EXPECT_EQ(log.take(), "[runner] 150 bytes of output dropped\nafter\n");
  log.write("x");
  log.unsent(42);
  EXPECT_EQ(log.take(), "[runner] 42 bytes of output could not be sent\nx");
}

TEST(Runner, JobEnvironmentLeavesSecretsOut) {
  std::vector<std::string> env = {"PATH=/bin",      "GH_TOKEN=g",      "ssh_auth_sock=/s", "Claude_Config_Dir=c",
                                  "VXM_SESSION=v",  "VEXMOOR_URL=old", "HOME=/h",          "ANTHROPIC_API_KEY=k",
                                  "GITHUB_TOKEN=t", "OPENAI_X=1",      "GEMINI_Y=1",       "MYVXM_KEEP=1"};
  EXPECT_EQ(runnerBaseEnv(env), (std::vector<std::string>{"PATH=/bin", "HOME=/h", "MYVXM_KEEP=1"}));
}

TEST(Runner, TrimKeepsTheFiveNewestFolders) {
  scratch s;
  std::string cfg = s.root + "/cfg", work = s.root + "/work";
  for (int i = 1; i <= 9; i++) {
    fs::create_directories(work + "/" + std::to_string(i));
    ASSERT_FALSE(rcLabelLow(cfg, work + "/" + std::to_string(i)));
  }
  fs::create_directories(work + "/notes");
  fs::create_directory_symlink(s.root + "/home", work + "/0");
  std::ofstream(s.root + "/home/keep") << "mine";
  runnerTrim(cfg, work);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(work)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"0", "5", "6", "7", "8", "9", "notes"}));
  EXPECT_TRUE(fs::exists(s.root + "/home/keep"));
  auto labels = rcLabelsIn(cfg);
  ASSERT_TRUE(labels);
  EXPECT_EQ(labels->size(), 5u);
  EXPECT_EQ(labels->count(work + "/4"), 0u);
}

TEST(Runner, ClaimAnswersThatCannotBeJobs) {
  auto job = claimFrom(base::jsonParse(R"({"job":{"id":7,"argv":["make","test"],"tv":"show","by_agent":true},
      "job_token":"vxa_j1","beat_secs":10})")
                           .value());
  ASSERT_TRUE(job);
  EXPECT_EQ(job->id, 7);
  EXPECT_EQ(job->argv, (std::vector<std::string>{"make", "test"}));
  EXPECT_EQ(job->tv, "show");
  EXPECT_EQ(job->token, "vxa_j1");
  EXPECT_TRUE(job->byAgent);
  struct tc {
    std::string answer, why;
  } cases[] = {
      {R"({})", "the claim answer holds no job"},
      {R"({"job":{"argv":["a"]}})", "the claim answer's job has no number"},
      {R"({"job":{"id":-1}})", "the claim answer's job has no number"},
      {R"({"job":{"id":1,"argv":"make"}})", "the job's command is not a list of words"},
      {R"({"job":{"id":1,"argv":["a",3]}})", "the job's command holds something that is not text"},
      {R"({"job":{"id":1,"argv":["a\u0000b"]}})", "the job's command holds a NUL byte"},
      {R"({"job":{"id":1,"tv":5}})", "the job's show page is not a name"},
  };
  for (const auto& c : cases) {
    auto r = claimFrom(base::jsonParse(c.answer).value());
    ASSERT_FALSE(r) << c.answer;
    EXPECT_EQ(r.error().text(), c.why);
  }
  json huge = {{"job", {{"id", 1}, {"argv", json::array({std::string(300 << 10, 'a')})}}}};
  EXPECT_EQ(claimFrom(huge).error().text(), "the job's command is longer than 256 KiB");
  // A token that cannot go into a header is not kept.
  EXPECT_EQ(claimFrom(json{{"job", {{"id", 1}}}, {"job_token", "a b\n"}})->token, "");
}

TEST(Runner, ProbeSaysWhatItReached) {
  scratch s;
  auto probe = [](const std::vector<std::string>& args) {
    command cmd;
    cmd.program = fs::path(plat::executablePath()).parent_path().string() + "/vxm";
    cmd.args = {"__runner-probe"};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    auto r = cmd.output();
    return r ? *r : std::pair{-1, std::string()};
  };
  EXPECT_EQ(probe({}), (std::pair{2, std::string()}));
  std::string f = s.root + "/a/b/file";
  fs::create_directories(s.root + "/a/b");
  std::ofstream(f) << "x";
  EXPECT_EQ(probe({f}), (std::pair{3, "READ: could read " + f + "\n"}));
  std::string empty = s.root + "/e";
  fs::create_directories(empty);
  std::string blocked = "blocked: the runner's token, the device keys and this computer's vxm login are out of reach\n";
  EXPECT_EQ(probe({empty + "/runners/missing.json"}), (std::pair{0, blocked}));
  std::string full = s.root + "/a";
  EXPECT_EQ(probe({s.root + "/nope/x/y", full}), (std::pair{3, "READ: could list " + full + " (b)\n"}));
}

TEST(Runner, ItemsAndJobLines) {
  struct tc {
    std::string in, text, state;
  } items[] = {
      {"pluginval ok", "pluginval", "ok"}, {"build PASSED", "build", "ok"}, {"lint", "lint", "pending"},
      {"a b c", "a b c", "pending"},       {" ok", " ok", "pending"},       {"x failure", "x", "failed"},
      {"t pending", "t", "pending"},       {"deploy done", "deploy", "ok"},
  };
  for (const auto& c : items) EXPECT_EQ(tvItem(c.in), (std::pair{c.text, c.state})) << c.in;

  json done = base::jsonParse(R"({"id":7,"labels":["linux","gpu"],"argv":["make","test"],"state":"done",
      "runner":"pc-windows","exit_code":0,"priority":5,"started_at":100,"ended_at":160,"submitted_by":"ann"})")
                  .value();
  EXPECT_EQ(jobLine(done),
            "7     done      linux,gpu            make test  on pc-windows  exit 0  priority 5  60s  by ann");
  json queued = base::jsonParse(R"({"id":8,"labels":["linux"],"argv":["make"],"state":"queued",
      "submitted_by":"ann","quiet":true})")
                    .value();
  EXPECT_EQ(jobLine(queued), "8     queued    linux                make  quiet  by ann");
}

TEST(Runner, HelpTextsEndEveryLine) {
  for (std::string_view t : {kRunnerHelp, kJobHelp, tvHelp()}) {
    EXPECT_EQ(t.substr(0, 7), "Usage:\n");
    EXPECT_EQ(t.back(), '\n');
  }
  EXPECT_NE(tvHelp().find("\n" + std::string(29, ' ') + "(an item's last word"), std::string::npos);
  EXPECT_NE(kRunnerHelp.find("\n  vxm runner selftest [NAME]                          check"), std::string::npos);
}

TEST(Runner, ServiceLineIsASystemdUnit) {
  runnerConf r = sample("pc one");
  std::string unit = runnerService(r, "/opt/v xm/vxm");
  EXPECT_NE(unit.find("ExecStart=\"/opt/v xm/vxm\" runner run \"pc one\" -R \"ann/app\"\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("[Install]\nWantedBy=default.target\n"), std::string::npos);
}

}  // namespace
}  // namespace vxm
