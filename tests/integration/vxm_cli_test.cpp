// The vxm program as a person runs it: dispatch, exit codes, help, version and the firmware
// helper, through the real binary.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "base/json.h"
#include "harness/harness.h"

namespace {

using vxmtest::lines;

namespace fs = std::filesystem;
using vxmtest::TestEnv;

std::unique_ptr<TestEnv> newEnv() {
  auto env = TestEnv::create();
  EXPECT_TRUE(env) << env.error().text();
  return std::move(*env);
}

void writeExecutable(const fs::path& p, const std::string& body) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << body;
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

TEST(VxmCli, ExitCodesTable) {
  auto env = newEnv();
  for (const char* topic : {"exit-codes", "exit", "codes"}) {
    auto r = env->vxm({"help", topic});
    EXPECT_EQ(r.exit.code, 0);
    auto l = lines(r.out);
    ASSERT_EQ(l.size(), 15u) << r.out;
    EXPECT_EQ(l[0], "vxm exit codes (the same for every command):");
    EXPECT_EQ(l[4], "    3  not_signed_in   not signed in, the login ended, or a token was refused (vxm login)");
    EXPECT_EQ(l[12].substr(0, 23), "  130  interrupted     ");
    EXPECT_EQ(l[13], "vxm remote run and vxm ssh pass the remote program's own code through.");
  }
}

TEST(VxmCli, UnknownCommandsAndSuggestions) {
  auto env = newEnv();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"gi"},
       "vxm: unknown command \"gi\"\nDid you mean: vxm git-setup, vxm git-credential, vxm github\n"
       "vxm help lists every command.\n"},
      {{"x"}, "vxm: unknown command \"x\"\nvxm help lists every command.\n"},
      {{"--config-dir"}, "vxm: unknown command \"--config-dir\"\nvxm help lists every command.\n"},
      {{"--config-dir="}, "vxm: unknown command \"--config-dir=\"\nvxm help lists every command.\n"},
  };
  for (const auto& c : cases) {
    auto r = env->vxm(c.args);
    EXPECT_EQ(r.exit.code, 2) << c.args[0];
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST(VxmCli, RelayWithoutSocketPrintsTheUsage) {
  auto env = newEnv();
  auto r = env->vxm({"relay"});
  EXPECT_EQ(r.exit.code, 2);
  EXPECT_EQ(r.err.rfind("vxm - the Vexmoor terminal client\n", 0), 0u);
  EXPECT_EQ(r.err, env->vxm({"help"}).out);
}

// Every command of the help is in this build: the help names none as missing, and the chat's
// ways in need a login first (pipes, not a terminal: the line UI).
TEST(VxmCli, EveryCommandIsBuiltAndTheChatNeedsALogin) {
  auto env = newEnv();
  auto help = env->vxm({"help"});
  EXPECT_EQ(help.out.find("Not in this build yet"), std::string::npos) << help.out;
  for (const auto& args : {std::vector<std::string>{"-p", "hello"}, {"-v", "-p", "hello"}, {}}) {
    auto r = env->vxm(args);
    EXPECT_EQ(r.exit.code, 3) << r.err;
    EXPECT_EQ(r.err, "vxm: not signed in; run: vxm login\n");
  }
}

TEST(VxmCli, PipeTTYModeAndTerminalsChooseTheConsole) {
  auto env = newEnv();
  env->set("VXM_PIPE_TTY", "abc");  // any value turns the mode on
  auto piped = env->vxm({});        // the console, which first offers the sign-in (the input ends: declined)
  EXPECT_EQ(piped.exit.code, 1);
  EXPECT_EQ(piped.err, "vxm: not signed in; run: vxm login\n");
  EXPECT_NE(piped.out.find("\r\n  This computer is not signed in yet.\r\n"), std::string::npos) << piped.out;
  EXPECT_EQ(env->vxm({"--host"}).err, "vxm: not signed in; run: vxm login\n");  // the line UI
  env->unset("VXM_PIPE_TTY");
  auto pipes = env->vxm({});  // plain pipes: the line UI, which first needs a login
  EXPECT_EQ(pipes.exit.code, 3);
  EXPECT_EQ(pipes.err, "vxm: not signed in; run: vxm login\n");

  auto pty = env->startPty(vxmtest::binPath("vxm"), {});
  ASSERT_TRUE(pty);
  ASSERT_TRUE((*pty)->waitOut("vxm login does the same.)", std::chrono::seconds(10))) << (*pty)->out();
  ASSERT_FALSE((*pty)->write("q\r"));  // the terminal is not raw yet: keys come a line at a time
  auto ex = (*pty)->wait(std::chrono::seconds(10));
  EXPECT_EQ(ex.code, 1);
  EXPECT_NE((*pty)->out().find("vxm: not signed in; run: vxm login"), std::string::npos) << (*pty)->out();
}

TEST(VxmCli, VersionRecordAndOtherCopies) {
  auto env = newEnv();
  auto r = env->vxm({"version", "--json"});
  ASSERT_EQ(r.exit.code, 0);
  auto j = base::jsonParseOrdered(r.out);
  ASSERT_TRUE(j) << r.out;
  std::vector<std::string> keys;
  for (auto it = j->begin(); it != j->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "path", "built", "os", "arch", "others"}));
  EXPECT_EQ((*j)["os"], "linux");
  EXPECT_EQ((*j)["others"], nlohmann::ordered_json::array());
  EXPECT_EQ(r.out.substr(0, 14), "{\n \"version\": ");

  // A different file named vxm on PATH gets the note; a twin is listed as the same build.
  fs::path other = fs::path(env->root()) / "other";
  writeExecutable(other / "vxm", "#!/bin/sh\necho old\n");
  fs::path twin = fs::path(env->root()) / "twin";
  fs::create_directories(twin);
  fs::copy_file(vxmtest::binPath("vxm"), twin / "vxm");
  // A folder named vxm is no copy; a folder spelt with a closing slash is the same folder.
  fs::path nested = fs::path(env->root()) / "nested";
  fs::create_directories(nested / "vxm");
  env->set("PATH", other.string() + ":" + nested.string() + ":" + twin.string() + ":" + twin.string() +
                       "/:" + twin.string() + ":/usr/bin:/bin");
  auto text = env->vxm({"version"});
  EXPECT_EQ(text.exit.code, 0);
  EXPECT_EQ(text.out.rfind("vxm ", 0), 0u);
  EXPECT_EQ(text.err,
            "note: another vxm, a different build, is at " + (other / "vxm").string() + " (vxm version --json)\n");
  auto js = base::jsonParse(env->vxm({"version", "--json"}).out);
  ASSERT_TRUE(js);
  ASSERT_EQ((*js)["others"].size(), 2u);  // the twin's folder listed thrice is looked at once
  EXPECT_EQ((*js)["others"][0]["same"], false);
  EXPECT_EQ((*js)["others"][1]["same"], true);
  EXPECT_EQ((*js)["others"][1]["path"], (twin / "vxm").string());

  auto dashdash = env->vxm({"version", "--", "--json"});
  EXPECT_EQ(dashdash.out.rfind("vxm ", 0), 0u);
  EXPECT_EQ(env->vxm({"-v"}).out, env->vxm({"--version"}).out);

  // A version that could not be written is no success, in either form.
  for (const char* form : {"version", "version --json"}) {
    auto full =
        env->run("/bin/sh", {"-c", std::string("exec \"$0\" ") + form + " >/dev/full", vxmtest::binPath("vxm")});
    EXPECT_NE(full.exit.code, 0) << form;
    EXPECT_NE(full.err.find("vxm: "), std::string::npos) << form << ": " << full.err;
  }
}

TEST(VxmCli, FirmwareHelperWriteOutAndExitCodes) {
  auto env = newEnv();
  fs::path script = fs::path(env->home()) / ".cache/vexmoor/fw.py";

  auto usage = env->vxm({"fw"});
  EXPECT_EQ(usage.exit.code, 0) << usage.err;
  EXPECT_NE(usage.out.find("usage"), std::string::npos);
  ASSERT_TRUE(fs::exists(script));
  EXPECT_EQ(fs::status(script).permissions() & fs::perms::all, fs::perms(0755));
  auto embedded = base::readFile(script.string());
  ASSERT_TRUE(embedded);

  // Unchanged: left alone. Changed or truncated: replaced before the run.
  auto before = fs::last_write_time(script);
  EXPECT_EQ(env->vxm({"fw", "boards"}).exit.code, 0);
  EXPECT_EQ(fs::last_write_time(script), before);
  std::ofstream(script, std::ios::trunc) << "import sys; sys.exit(9)\n";
  auto pins = env->vxm({"fw", "pins", "libs"});
  EXPECT_EQ(pins.exit.code, 0);
  EXPECT_NE(pins.out.find("M5Cardputer@1.1.1"), std::string::npos);
  EXPECT_EQ(*base::readFile(script.string()), *embedded);

  // The script's own failure codes pass through, and one status line is appended.
  fs::path status = fs::path(env->root()) / "hx-status";
  std::ofstream(status).close();
  env->set("VXM_HX_STATUS", status.string());
  auto bad = env->vxm({"fw", "no-such-command"});
  EXPECT_EQ(bad.exit.code, 2);
  EXPECT_EQ(bad.err.rfind("fw: ", 0), 0u);
  auto build = env->vxm({"fw", "build", env->root() + "/no-sketch-here"});
  EXPECT_EQ(build.exit.code, 2);
  EXPECT_EQ(env->vxm({"fw", "where"}).exit.code, 0);
  EXPECT_EQ(*base::readFile(status.string()), "vxm fw no-such-command 2\nvxm fw build 2\n");

  // A status file that does not exist is never created.
  env->set("VXM_HX_STATUS", env->root() + "/missing-status");
  EXPECT_EQ(env->vxm({"fw", "nope"}).exit.code, 2);
  EXPECT_FALSE(fs::exists(env->root() + "/missing-status"));

  // No interpreter at all.
  fs::path empty = fs::path(env->root()) / "empty-bin";
  fs::create_directories(empty);
  env->set("PATH", empty.string());
  auto nopy = env->vxm({"fw", "boards"});
  EXPECT_EQ(nopy.exit.code, 1);
  EXPECT_EQ(nopy.err,
            "vxm: vxm fw needs Python 3 (macOS: xcode-select --install; Windows: winget install Python.Python.3.12)\n");
}

// The chat command's usage: the line UI's two lines, then one line per chat subcommand, the
// sidebar and the headless run; `vxm help chat` and `vxm chat --help` print the same.
TEST(VxmCli, ChatUsageText) {
  auto env = newEnv();
  // clang-format off
  const std::string want =
      "vxm chat [--new] [--project NAME] [--carry SID] [--host]\n"
      "  the line UI: your Vxm OS session (resumes the last one; --new starts another)\n"
      "vxm chat ls [--json] [--all]               your chats on your box, newest first\n"
      "vxm chat show ID [--json] [--since TURN]   one chat's transcript\n"
      "vxm chat export ID [--format md|json]      one chat as Markdown or JSON\n"
      "vxm chat rename ID NAME                    its name on every device\n"
      "vxm chat rm ID --yes                       delete it: its computer and files are removed for good (the app's Delete chat)\n"
      "vxm chat move ID NAME | --out ID           put chat ID in project NAME, or take it out\n"
      "vxm chat projects [--json]                 list the projects (sidebar folders), saying which account\n"
      "vxm sidebar [--json]                       the whole sidebar as the apps draw it (read only)\n"
      "vxm -p TEXT ...                            one turn for a script or an agent (vxm -p --help)\n";
  // clang-format on
  for (std::vector<std::string> args : {std::vector<std::string>{"chat", "--help"}, {"help", "chat"}, {"chat", "-h"}}) {
    auto r = env->vxm(args);
    EXPECT_EQ(r.exit.code, 0) << r.err;
    EXPECT_EQ(r.out, want) << args[0] << " " << args[1];
    EXPECT_EQ(lines(r.out).size(), 11u);
  }
}

}  // namespace
