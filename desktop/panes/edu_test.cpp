// The RED UVE pane's parts against real children: the visible run's script under bash.
#include <gtest/gtest.h>

#include <string>

#include "edu_shell.h"
#include "platgtk/plat.h"

namespace {

struct shell_run {
  std::string out;
  int code = -1;
};

// The script as the terminal runs it, with standard input at its end so the last read returns.
shell_run run_script(const std::string& command, const std::string& path) {
  std::string script = desk_edu_shell(command, path);
  const char* argv[] = {"/bin/bash", "--noprofile", "--norc", "-c", script.c_str(), nullptr};
  static const char env[] = "PATH=/usr/bin:/bin\0HOME=/tmp\0";
  shell_run r;
  char out[8192];
  EXPECT_EQ(plat_run(argv, env, 1, 20000, out, sizeof out, &r.code), 1);
  r.out = out;
  return r;
}

TEST(EduShell, SaysHowTheCommandEnded) {
  struct row {
    const char* command;
    const char* says;
    const char* never;
  } rows[] = {
      {"true", "Finished. You can close this window.", "It stopped"},
      {"false\necho af\"\"ter", "It stopped with an error (exit 1). You can close this window.", "after"},
      {"echo one; exit 3", "It stopped with an error (exit 3).", "Finished"},
      {"false | true\necho af\"\"ter", "It stopped with an error (exit 1).", "after"},
      {"if false; then :; fi\nfalse && true\necho next", "Finished.", "It stopped"},
      {"sh -c 'exit 7' || exit $?", "(exit 7)", "Finished"},
  };
  for (const row& r : rows) {
    shell_run got = run_script(r.command, "/usr/bin:/bin");
    EXPECT_NE(got.out.find(r.says), std::string::npos) << r.command << "\n" << got.out;
    EXPECT_EQ(got.out.find(r.never), std::string::npos) << r.command << "\n" << got.out;
  }
}

TEST(EduShell, ShowsTheCommandQuotedAndRunsItVerbatim) {
  std::string s = desk_edu_shell("echo 'a' b", "p");
  EXPECT_NE(s.find("printf '%s\\n' '  echo '\\''a'\\'' b'\n"), std::string::npos) << s;
  EXPECT_NE(s.find("\necho 'a' b\n"), std::string::npos) << s;
  shell_run got = run_script("echo 'a' b", "/usr/bin:/bin");
  EXPECT_NE(got.out.find("Running:\n\n  echo 'a' b\n\na b\n"), std::string::npos) << got.out;
  // A path with a quote reaches the command as it was, and a shown "$(...)" is never run.
  got = run_script("printf '%s\\n' \"$PATH\"", "/usr/bin:/it's $(touch /tmp/edu-never):/bin");
  EXPECT_NE(got.out.find("\n/usr/bin:/it's $(touch /tmp/edu-never):/bin\n"), std::string::npos) << got.out;
  EXPECT_FALSE(plat_path_exists("/tmp/edu-never"));
}

}  // namespace

#include "edu.h"

namespace {

TEST(EduMessages, MalformedAreRefusedWithoutEffect) {
  edu::edu_state& s = edu::state();
  s.g_test = true;
  s.g_home = "/h/me";
  s.g_desktop = "/h/me/Desktop";
  for (const char* c : edu::kEduMalformed) {
    if (c == edu::kEduMalformed[20]) break;
    s.g_test_reply.clear();
    s.g_test_effect.clear();
    desk_edu_message(c);
    EXPECT_EQ(s.g_test_reply, "{\"t\":\"edu.refused\",\"what\":\"\",\"error\":\"malformed\"}") << c;
    EXPECT_EQ(s.g_test_effect, "") << c;
  }
  s.g_test_reply.clear();
  desk_edu_message("{\"t\":\"edu.copy\",\"text\":\"\xff\"}");
  EXPECT_EQ(s.g_test_reply, "{\"t\":\"edu.refused\",\"what\":\"edu.copy\",\"error\":\"text too long\"}");
  s.g_test = false;
  s.g_home.clear();
  s.g_desktop.clear();
}

}  // namespace

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/json.h"
#include "deskshell/desk.h"
#include "plat/fs.h"

namespace {

namespace fs = std::filesystem;

void write_exe(const fs::path& p, const std::string& body) {
  std::ofstream(p) << "#!/bin/sh\n" << body;
  fs::permissions(p, fs::perms::owner_all);
}

std::string slurp(const fs::path& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The pane outside test mode, its replies collected, with fake tools alone on the probe PATH.
struct live_pane {
  std::string root;
  std::vector<std::string> replies;
  live_pane() {
    root = plat::makeTempDir(plat::tempDir() + "/edutest.").value_or("");
    fs::create_directories(root + "/bin");
    fs::create_directories(root + "/home/Desktop/projects");
    plat_setenv("VEXMOOR_DESK_TEST_HOOKS", "1");
    plat_setenv("VEXMOOR_DESK_EDU_TEST_PATH", (root + "/bin").c_str());
    desk_env_reload();
    edu::edu_state& s = edu::state();
    s.g_home = root + "/home";
    s.g_desktop = root + "/home/Desktop";
    s.sink = [this](const std::string& m) { replies.push_back(m); };
  }
  ~live_pane() {
    desk_edu_stop();
    edu::edu_state& s = edu::state();
    s.sink = nullptr;
    s.g_home.clear();
    s.g_desktop.clear();
    plat_setenv("VEXMOOR_DESK_EDU_TEST_PATH", "");
    fs::remove_all(root);
  }
  int count(const std::string& part) const {
    int n = 0;
    for (const std::string& r : replies)
      if (r.find(part) != std::string::npos) n++;
    return n;
  }
  // Runs the UI thread's callbacks until `n` replies hold `part` (generous for a loaded machine).
  bool wait(const std::string& part, int n, int ms = 60000) {
    for (double end = plat_ms() + ms; plat_ms() < end;) {
      if (count(part) >= n) return true;
      plat_ui_pump(20);
    }
    return count(part) >= n;
  }
  std::string reply(const std::string& part) const {
    for (const std::string& r : replies)
      if (r.find(part) != std::string::npos) return r;
    return "";
  }
};

TEST(EduProbes, AnswersEachToolWithinBoundsAndKeepsSecretsToTheirTool) {
  live_pane p;
  std::string b = p.root + "/bin/";
  std::string log = p.root + "/log";
  // Every fake notes its start and end; the environment of some is kept.
  auto noted = [&](const char* name, const std::string& body) {
    write_exe(b + name, "echo \"start $(/bin/date +%s%N)\" >>" + log + "\n" + body +
                            "echo \"end $(/bin/date +%s%N)\" >>" + log + "\n");
  };
  noted("git", "/usr/bin/env >" + p.root + "/env-git\n/bin/sleep 0.4\necho 'git version 2.39.5'\n");
  noted("gh", "/usr/bin/env >" + p.root + "/env-gh\n/bin/sleep 0.4\necho 'gh version 2.0.0'\n");
  noted("node", "/usr/bin/env >" + p.root + "/env-node\n/bin/sleep 0.4\nprintf 'v20\\000junk'\n");
  noted("npm", "/bin/sleep 0.4\n/usr/bin/head -c 1048576 /dev/zero | /usr/bin/tr '\\000' 'x'\n");
  write_exe(b + "python3", "exit 3\n");
  for (const char* n : {"claude", "codex", "agy", "gemini", "grok"}) noted(n, "/bin/sleep 0.4\necho 1.0\n");
  write_exe(b + "google-chrome-stable", "exit 0\n");
  // A hung tool with a child of its own: both go when the probe gives up.
  write_exe(b + "rg", "/bin/sleep 300 &\necho $! >" + p.root + "/rg-child\n/bin/sleep 300\n");
  plat_setenv("GH_TOKEN", "ghp_secret");
  plat_setenv("SSH_AUTH_SOCK", "/tmp/agent.sock");
  plat_setenv("VEXMOOR_EDU_APP_ONLY", "not for tools");
  double t0 = plat_ms();
  desk_edu_message(
      "{\"t\":\"edu.probe\",\"ids\":[\"git\",\"gh\",\"node\",\"npm\",\"python3\",\"ripgrep\",\"jq\",\"claude\","
      "\"codex\",\"agy\",\"gemini\",\"grok\",\"chrome\",\"vscode\",\"claude-desktop\",\"nope\"]}");
  ASSERT_TRUE(p.wait("\"edu.probed\"", 16)) << p.replies.size();
  double took = plat_ms() - t0;
  EXPECT_GT(took, 4500);
  EXPECT_LT(took, 30000);
  EXPECT_NE(
      p.reply("\"id\":\"git\"").find("\"found\":true,\"version\":\"git version 2.39.5\",\"path\":\"" + b + "git\""),
      std::string::npos);
  EXPECT_NE(p.reply("\"id\":\"jq\"").find("\"found\":false,\"version\":\"\",\"path\":\"\"}"), std::string::npos);
  EXPECT_NE(p.reply("\"id\":\"ripgrep\"").find("\"found\":true"), std::string::npos);
  EXPECT_NE(p.reply("\"id\":\"ripgrep\"").find("\"error\":\"timed out\""), std::string::npos);
  EXPECT_NE(p.reply("\"id\":\"node\"").find("\"version\":\"v20\""), std::string::npos);
  std::string npm = p.reply("\"id\":\"npm\"");
  EXPECT_NE(npm.find("\"found\":true"), std::string::npos);
  EXPECT_LT(npm.size(), 400u);
  EXPECT_NE(p.reply("\"id\":\"python3\"").find("\"found\":false,\"version\":\"\",\"path\":\"\",\"error\":\"exit 3\""),
            std::string::npos);
  EXPECT_NE(
      p.reply("\"id\":\"chrome\"").find("\"found\":true,\"version\":\"\",\"path\":\"" + b + "google-chrome-stable"),
      std::string::npos);
  EXPECT_NE(p.reply("\"id\":\"vscode\"").find("\"found\":false"), std::string::npos);
  EXPECT_NE(p.reply("\"id\":\"nope\"").find("\"error\":\"unknown tool\""), std::string::npos);
  // The hung tool's own child went with it.
  int child = atoi(slurp(p.root + "/rg-child").c_str());
  ASSERT_GT(child, 0);
  bool gone = false;
  for (double end = plat_ms() + 10000; plat_ms() < end && !gone;) {
    gone = !fs::exists("/proc/" + std::to_string(child));
    plat_ui_pump(20);
  }
  EXPECT_TRUE(gone);
  // Never more than six at once: replay the starts and ends in time order.
  std::vector<std::pair<long long, int>> ev;
  std::istringstream in(slurp(log));
  std::string word;
  long long at;
  while (in >> word >> at) ev.push_back({at, word == "start" ? 1 : -1});
  std::sort(ev.begin(), ev.end());
  int live = 0, most = 0;
  for (auto& e : ev) most = std::max(most, live += e.second);
  EXPECT_EQ(ev.size(), 18u);
  EXPECT_LE(most, 6);
  EXPECT_GE(most, 2);
  std::string git_env = slurp(p.root + "/env-git"), gh_env = slurp(p.root + "/env-gh"),
              node_env = slurp(p.root + "/env-node");
  EXPECT_NE(gh_env.find("GH_TOKEN=ghp_secret"), std::string::npos);
  EXPECT_NE(gh_env.find("SSH_AUTH_SOCK="), std::string::npos);
  EXPECT_EQ(git_env.find("GH_TOKEN"), std::string::npos);
  EXPECT_NE(git_env.find("SSH_AUTH_SOCK="), std::string::npos);
  EXPECT_EQ(node_env.find("GH_TOKEN"), std::string::npos);
  EXPECT_EQ(node_env.find("SSH_AUTH_SOCK"), std::string::npos);
  for (const std::string* e : {&git_env, &gh_env, &node_env}) {
    EXPECT_EQ(e->find("VEXMOOR_EDU_APP_ONLY"), std::string::npos);
    EXPECT_NE(e->find("PATH=" + p.root + "/bin\n"), std::string::npos);
    EXPECT_NE(e->find("GH_PROMPT_DISABLED=1"), std::string::npos);
  }
}

TEST(EduProbes, ClosingThePaneEndsRunningProbesAndDropsTheirAnswers) {
  live_pane p;
  write_exe(p.root + "/bin/rg", "/bin/sleep 300\n");
  for (int i = 0; i < 8; i++) desk_edu_message("{\"t\":\"edu.probe\",\"ids\":[\"ripgrep\"]}");
  EXPECT_EQ(edu::probes_running(), 6);
  EXPECT_EQ(edu::probes_waiting(), 2);
  plat_ui_pump(300);
  double t0 = plat_ms();
  desk_edu_stop();
  EXPECT_LT(plat_ms() - t0, 3500);
  EXPECT_EQ(edu::probes_running(), 0);
  EXPECT_EQ(edu::probes_waiting(), 0);
  plat_ui_pump(500);
  EXPECT_EQ(p.count("edu.probed"), 0);
  // A later open starts afresh.
  write_exe(p.root + "/bin/jq", "echo jq-1.6\n");
  desk_edu_message("{\"t\":\"edu.probe\",\"ids\":[\"jq\"]}");
  ASSERT_TRUE(p.wait("\"id\":\"jq\"", 1));
  EXPECT_NE(p.reply("\"id\":\"jq\"").find("\"version\":\"jq-1.6\""), std::string::npos);
}

TEST(EduRepos, GitHubAnswersFromTheRealToolAndBadOutputIsRefused) {
  live_pane p;
  std::string b = p.root + "/bin/";
  write_exe(b + "gh",
            "case \"$1 $2\" in\n"
            "'api user') echo octo ;;\n"
            "'repo list') /bin/cat " +
                b +
                "list.json ;;\n"
                "*) exit 1 ;;\n"
                "esac\n");
  desk_edu_message("{\"t\":\"edu.gh_status\"}");
  desk_edu_message("{\"t\":\"edu.gh_status\"}");  // ignored while the first runs
  ASSERT_TRUE(p.wait("\"edu.gh_status\"", 1));
  plat_ui_pump(300);
  EXPECT_EQ(p.count("\"edu.gh_status\""), 1);
  EXPECT_EQ(p.reply("\"edu.gh_status\""),
            "{\"t\":\"edu.gh_status\",\"installed\":true,\"signed_in\":true,\"user\":\"octo\"}");
  struct row {
    std::string list;
    std::string wants;
  } rows[] = {
      {"[{\"name\":\"a\\\"<b>\",\"owner\":{\"login\":\"me\"},\"isPrivate\":true,\"description\":null,"
       "\"primaryLanguage\":{\"name\":\"Go\"},\"diskUsage\":\"x\"}]",
       "\"repos\":[{\"name\":\"a\\\"<b>\",\"description\":\"\",\"pushedAt\":\"\",\"url\":\"\",\"owner\":\"me\","
       "\"language\":\"Go\",\"private\":true,\"fork\":false,\"archived\":false,\"sizeKb\":0}]"},
      {"error: not json", "\"ok\":false,\"repos\":[],\"error\":\"could not read gh's answer\""},
      {"[" + std::string(9 << 20, ' ') + "]", "\"ok\":false,\"repos\":[],\"error\":\"could not read gh's answer\""},
      {"[]\n", "\"ok\":true,\"repos\":[]}"},
  };
  for (const row& r : rows) {
    std::ofstream(b + "list.json") << r.list;
    p.replies.clear();
    desk_edu_message("{\"t\":\"edu.gh_repos\"}");
    ASSERT_TRUE(p.wait("\"edu.gh_repos\"", 1));
    EXPECT_NE(p.replies[0].find(r.wants), std::string::npos) << p.replies[0].substr(0, 300);
  }
}

TEST(EduRepos, LocalProjectsNeverLeadOutOfHome) {
  live_pane p;
  plat_setenv("VEXMOOR_DESK_EDU_TEST_PATH", "/usr/bin:/bin");
  desk_env_reload();
  std::string proj = p.root + "/home/Desktop/projects";
  std::string out = p.root + "/outside";
  fs::create_directories(out + "/repo");
  auto sh = [](const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; };
  sh("git init -q " + out + "/repo && git init -q " + proj + "/good && git init -q " + proj + "/bare-remote");
  sh("git -C " + proj + "/good remote add origin https://me:ghp_tok@github.com/me/good.git");
  fs::create_symlink(out + "/repo", proj + "/link-out");
  fs::create_directories(proj + "/wt-out");
  std::ofstream(proj + "/wt-out/.git") << "gitdir: " << out << "/repo/.git\n";
  fs::create_directories(proj + "/common-out/.git");
  std::ofstream(proj + "/common-out/.git/commondir") << "../../../../outside/repo/.git\n";
  fs::create_directories(proj + "/big");
  std::ofstream(proj + "/big/.git") << "gitdir: " << std::string(2 << 20, 'x');
  fs::create_directories(proj + "/no-git");
  desk_edu_message("{\"t\":\"edu.local_repos\"}");
  ASSERT_TRUE(p.wait("\"edu.local_repos\"", 1));
  std::string r = p.replies[0];
  EXPECT_NE(r.find("{\"path\":\"" + proj + "/good\",\"remote\":\"https://github.com/me/good.git\""), std::string::npos)
      << r;
  EXPECT_NE(r.find("{\"path\":\"" + proj + "/bare-remote\",\"remote\":\"\""), std::string::npos) << r;
  for (const char* never : {"link-out", "wt-out", "common-out", "big", "no-git", "ghp_tok"})
    EXPECT_EQ(r.find(never), std::string::npos) << never << " in " << r;
}

TEST(EduRequests, MakeProjectsAndRevealStayInsideHome) {
  live_pane p;
  fs::remove_all(p.root + "/home/Desktop");
  std::string shown = p.root + "/shown";
  plat_setenv("VEXMOOR_DESK_EDU_REVEAL_FILE", shown.c_str());
  desk_env_reload();
  desk_edu_message("{\"t\":\"edu.make_projects\"}");
  std::string real = plat_real_path((p.root + "/home/Desktop/projects").c_str());
  ASSERT_FALSE(real.empty());
  EXPECT_EQ(p.replies.back(), "{\"t\":\"edu.made_projects\",\"path\":\"" + real + "\"}");
  EXPECT_EQ(slurp(shown), real);
  fs::create_symlink("/etc", p.root + "/home/etc-link");
  desk_edu_message(("{\"t\":\"edu.reveal\",\"path\":\"" + p.root + "/home/etc-link/passwd\"}").c_str());
  EXPECT_NE(p.replies.back().find("only paths inside your home folder"), std::string::npos);
  // A Desktop that leads out of the home folder gets no projects folder.
  edu::state().g_desktop = p.root + "/outside-desk";
  desk_edu_message("{\"t\":\"edu.make_projects\"}");
  EXPECT_NE(p.replies.back().find("the Desktop folder is outside your home folder"), std::string::npos);
  plat_setenv("VEXMOOR_DESK_EDU_REVEAL_FILE", "");
}

TEST(EduInstall, AConfirmedInstallRunsTheTablesCommandOnly) {
  live_pane p;
  std::string term = p.root + "/term";
  plat_setenv("VEXMOOR_DESK_EDU_TERMINAL_FILE", term.c_str());
  std::ofstream(p.root + "/answers") << "yes\n";
  plat_setenv("VEXMOOR_DESK_TEST_DIALOGS", (p.root + "/answers").c_str());
  desk_env_reload();
  plat_env_reload();
  desk_edu_message("{\"t\":\"edu.install\",\"id\":\"jq\",\"command\":\"rm -rf /\"}");
  // The saved PATH is read on a worker: the request returns before anything is asked or run.
  EXPECT_EQ(p.count("edu.install_started"), 0);
  EXPECT_FALSE(fs::exists(p.root + "/answers.log"));
  ASSERT_TRUE(p.wait("edu.install_started", 1));
  EXPECT_EQ(p.replies.back(), "{\"t\":\"edu.install_started\",\"id\":\"jq\",\"ok\":true}");
  EXPECT_EQ(slurp(term), "sudo apt-get install -y jq");
  // No gh on the probe PATH: the sign-in says so without asking anything.
  desk_edu_message("{\"t\":\"edu.gh_login\"}");
  ASSERT_TRUE(p.wait("edu.gh_login_started", 1));
  EXPECT_EQ(p.replies.back(), "{\"t\":\"edu.gh_login_started\",\"ok\":false,\"error\":\"gh is not installed\"}");
  std::string asked = slurp(p.root + "/answers.log");
  EXPECT_EQ(asked.find("confirm\t"), asked.rfind("confirm\t")) << asked;
  desk_edu_message("{\"t\":\"edu.install\",\"id\":\"chrome\"}");
  EXPECT_EQ(p.replies.back(),
            "{\"t\":\"edu.install_started\",\"id\":\"chrome\",\"ok\":false,\"error\":\"no install command for this "
            "system\"}");
  plat_setenv("VEXMOOR_DESK_EDU_TERMINAL_FILE", "");
  plat_setenv("VEXMOOR_DESK_TEST_DIALOGS", "");
  plat_env_reload();
}

// The page's catalogue is read by its script alone, so a card pointing at a missing drawing or
// article, or a shown install command that differs from the one the pane runs, would only
// surface as a blank or a lie on screen.
TEST(EduPage, CatalogueIsWholeAndShowsTheCommandsThePaneRuns) {
  std::string html = desk_edu_html();
  const std::string open = "<script type=\"application/json\" id=\"catalogue\">";
  size_t from = html.find(open);
  ASSERT_NE(from, std::string::npos);
  from += open.size();
  size_t to = html.find("</script>", from);
  ASSERT_NE(to, std::string::npos);
  auto parsed = base::jsonParse(std::string_view(html).substr(from, to - from));
  ASSERT_TRUE(parsed.has_value());
  const nlohmann::json& c = *parsed;

  EXPECT_EQ(c["sections"].size(), 9u);
  EXPECT_EQ(c["cards"].size(), 54u);
  EXPECT_EQ(c["tools"].size(), 20u);
  EXPECT_EQ(c["articles"].size(), 30u);
  EXPECT_EQ(c["art"].size(), 39u);

  std::map<std::string, int> kinds;
  std::set<std::string> ids, sections;
  for (const auto& s : c["sections"]) sections.insert(s["id"].get<std::string>());
  for (const auto& card : c["cards"]) {
    std::string id = card["id"].get<std::string>();
    EXPECT_TRUE(ids.insert(id).second) << id;
    kinds[card["kind"].get<std::string>()]++;
    EXPECT_TRUE(sections.count(card["section"].get<std::string>())) << id;
    EXPECT_TRUE(c["art"].contains(card["art"].get<std::string>())) << id;
    if (card.contains("article")) EXPECT_TRUE(c["articles"].contains(card["article"].get<std::string>())) << id;
  }
  const std::map<std::string, int> want = {{"article", 27}, {"video", 10},    {"link", 7},
                                           {"tool", 5},     {"checklist", 3}, {"repos", 2}};
  EXPECT_EQ(kinds, want);
  for (const auto& [key, text] : c["articles"].items()) {
    std::string body = text.get<std::string>();
    for (size_t at = body.find("{{card:"); at != std::string::npos; at = body.find("{{card:", at + 1)) {
      size_t end = body.find("}}", at);
      ASSERT_NE(end, std::string::npos) << key;
      EXPECT_TRUE(ids.count(body.substr(at + 7, end - at - 7))) << key;
    }
  }

  for (const auto& tool : c["tools"]) {
    std::string id = tool["id"].get<std::string>();
    const edu::tool_row* row = edu::find_tool(id);
    ASSERT_NE(row, nullptr) << id;
    const std::pair<const char*, const char*> systems[] = {
        {"mac", row->mac_install}, {"win", row->win_install}, {"linux", row->linux_install}};
    for (const auto& [sys, command] : systems) {
      std::string shown = tool["install"].contains(sys) ? tool["install"][sys]["command"].get<std::string>() : "";
      EXPECT_EQ(shown, command ? command : "") << id << " on " << sys;
    }
  }
}

// The page carries its fonts inside itself because its policy lets fonts come only from data
// URLs: a face left pointing at a file, cut short or dropped by the build would be refused
// without a word and the page would quietly fall back to the system's fonts.
TEST(EduPage, CarriesItsWebFontsWhole) {
  std::string html = desk_edu_html();
  size_t csp = html.find("Content-Security-Policy");
  ASSERT_NE(csp, std::string::npos);
  size_t policy_end = html.find('"', html.find("content=\"", csp) + 9);
  std::string policy = html.substr(csp, policy_end - csp);
  EXPECT_NE(policy.find("font-src data:;"), std::string::npos) << policy;
  EXPECT_NE(policy.find("default-src 'none'"), std::string::npos) << policy;

  std::set<std::string> faces;
  for (size_t at = html.find("@font-face{"); at != std::string::npos; at = html.find("@font-face{", at + 1)) {
    size_t end = html.find('}', at);
    ASSERT_NE(end, std::string::npos);
    std::string rule = html.substr(at, end - at);
    auto value = [&](const std::string& key) {
      size_t from = rule.find(key + ":");
      if (from == std::string::npos) return std::string();
      from += key.size() + 1;
      return rule.substr(from, rule.find(';', from) - from);
    };
    std::string face = value("font-family") + " " + value("font-weight");
    EXPECT_TRUE(faces.insert(face).second) << face;
    const std::string head = "src:url(\"data:font/woff2;base64,";
    size_t src = rule.find(head);
    ASSERT_NE(src, std::string::npos) << face << " is not a data URL";
    src += head.size();
    auto font = base::decodeBase64(std::string_view(rule).substr(src, rule.find('"', src) - src));
    ASSERT_TRUE(font.has_value()) << face;
    ASSERT_GE(font->size(), 12u) << face;
    EXPECT_EQ(font->substr(0, 4), "wOF2") << face;
    // woff2 states its whole length in its header: a cut file disagrees with it.
    uint32_t length = 0;
    for (int i = 8; i < 12; i++) length = length << 8 | static_cast<unsigned char>((*font)[i]);
    EXPECT_EQ(length, font->size()) << face;
  }
  const std::set<std::string> want = {"\"Space Grotesk\" 400", "\"Space Grotesk\" 600", "\"Space Grotesk\" 700",
                                      "\"IBM Plex Mono\" 400"};
  EXPECT_EQ(faces, want);
  EXPECT_NE(html.find("--text-font:\"Space Grotesk\","), std::string::npos);
  EXPECT_NE(html.find("--code-font:\"IBM Plex Mono\","), std::string::npos);
  EXPECT_EQ(html.find("url(\"fonts/"), std::string::npos);
}

}  // namespace
