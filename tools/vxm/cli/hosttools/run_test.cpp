#include <filesystem>
#include <thread>

#include "base/text.h"
#include "core/procs.h"
#include "files.h"
#include "toolfolder_test.h"

namespace vxm {
namespace {

namespace fs = std::filesystem;
using HostRun = testing::ToolFolder;

hostResult runArgs(const std::string& cmd, int timeout = 10) {
  return {{"tool", "run"}, {"command", cmd}, {"timeout", timeout}};
}

TEST_F(HostRun, RunsInTheWorkingFolderWithSh) {
  auto r = call(runArgs("pwd; printf '%s\\n' \"a  b\" >&2; echo \"$VXM_AGENT_CONTEXT\""));
  EXPECT_EQ(
      r, (hostResult{
             {"ok", true}, {"exit", 0}, {"timed_out", false}, {"truncated", false}, {"output", root + "\na  b\n1\n"}}));
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0], "Run in " + root +
                            " (10 s):\npwd; printf '%s\\n' \"a  b\" >&2; echo \"$VXM_AGENT_CONTEXT\"\n"
                            "This command has your OS permissions. It can access files outside this directory.");
  r = call(runArgs("echo out; exit 3"));
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["exit"], 3);
  EXPECT_EQ(r["output"], "out\n");
  EXPECT_FALSE(r.contains("error"));
  EXPECT_EQ(call(runArgs("cat"))["output"], "") << "standard input is empty";
}

TEST_F(HostRun, EnvironmentLosesTokensAndKeys) {
  plat::setEnv("VEXMOOR_TOKEN", "tok");
  plat::setEnv("VEXMOOR_TOKEN_FILE", "/x");
  plat::setEnv("OPENAI_API_KEY", "sk");
  plat::setEnv("VEXMOOR_CREDENTIALS", "file");
  plat::setEnv("VXM_AGENT_CONTEXT", "0");
  auto r = call(runArgs("env | grep -E '^(VEXMOOR_|OPENAI_|VXM_AGENT)' | sort"));
  for (const char* v :
       {"VEXMOOR_TOKEN", "VEXMOOR_TOKEN_FILE", "OPENAI_API_KEY", "VEXMOOR_CREDENTIALS", "VXM_AGENT_CONTEXT"})
    plat::unsetEnv(v);
  std::string out = r["output"];
  EXPECT_EQ(out.find("TOKEN"), std::string::npos) << out;
  EXPECT_EQ(out.find("OPENAI"), std::string::npos) << out;
  EXPECT_NE(out.find("VEXMOOR_CREDENTIALS=file\n"), std::string::npos) << out;
  EXPECT_NE(out.find("VXM_AGENT_CONTEXT=1\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("VXM_AGENT_CONTEXT=0"), std::string::npos) << out;
}

TEST_F(HostRun, RefusedBeforeAsking) {
  struct Case {
    std::string cmd;
    int timeout;
    std::string error;
  } cases[] = {
      {"", 10, "command required; timeout must be 1..120 seconds"},
      {"ls", 0, "command required; timeout must be 1..120 seconds"},
      {"ls", 121, "command required; timeout must be 1..120 seconds"},
      {std::string("ls\0x", 4), 10, "command required; timeout must be 1..120 seconds"},
      {"cat ~/.ssh/config", 10,
       "use read for an explicit credential file request; commands cannot request credentials"},
      {"security find-generic-password -s KeyChain", 10,
       "use read for an explicit credential file request; commands cannot request credentials"},
      {"echo 'see .envrc'", 10,
       "use read for an explicit credential file request; commands cannot request credentials"},
      {"openssl x509 -in server.pem", 10,
       "use read for an explicit credential file request; commands cannot request credentials"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(runArgs(c.cmd, c.timeout))["error"], c.error) << base::quote(c.cmd);
  EXPECT_TRUE(prompts.empty());
  answer = "deny";
  EXPECT_EQ(call(runArgs("echo hi")), (hostResult{{"ok", false}, {"error", "user denied command"}}));
}

TEST_F(HostRun, LongOutputIsCutAndSpilled) {
  auto r = call(runArgs("head -c 40000 /dev/zero | tr '\\0' x"));
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["truncated"], true);
  EXPECT_EQ(r["output_bytes"], 40000);
  std::string file = r["output_file"];
  EXPECT_TRUE(file.starts_with(".vxm-tmp/out-") && file.ends_with("-run.txt")) << file;
  EXPECT_EQ(get(file), std::string(40000, 'x'));
  EXPECT_LT(r["output"].get<std::string>().size(), 16200u);

  // Only the first 8 MiB of a 12 MiB output are read back and kept.
  r = call(runArgs("head -c 12582912 /dev/zero | tr '\\0' y"));
  EXPECT_EQ(r["output_bytes"], 12582912);
  EXPECT_EQ(fs::file_size(root + "/" + r["output_file"].get<std::string>()), 8388608u);
  EXPECT_TRUE(r["note_cut"].get<std::string>().ends_with(" That file holds its first 8388608 bytes."));
}

TEST_F(HostRun, TimeOutEndsEverythingItStarted) {
  auto started = std::chrono::steady_clock::now();
  // Besides a plain background child, a double fork into a session of its own: it leaves the
  // shell's group and tree, and would write a file after the time-out.
  auto r =
      call(runArgs("sleep 100 & echo $! > bg.pid; echo $$ > sh.pid; "
                   "(setsid sh -c 'echo $$ > esc.pid; sleep 2; echo late > late' > /dev/null 2>&1 &); sleep 100",
                   1));
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["timed_out"], true);
  EXPECT_EQ(r["exit"], 137);
  EXPECT_EQ(r["note"],
            "the command ran past its timeout and was stopped with everything it started. run waits for a command to "
            "end; to leave a server running, start it in the background with its output in a file: nohup CMD > "
            "server.log 2>&1 &");
  for (const char* f : {"bg.pid", "sh.pid", "esc.pid"}) {
    long long pid = std::stoll(get(f));
    // The killed processes are reaped by their parent or by init; give that a moment.
    for (int i = 0; i < 100 && processAlive(pid); i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(processAlive(pid)) << f;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  EXPECT_FALSE(fs::exists(root + "/late"));
}

TEST_F(HostRun, CancelledTurnStopsTheCommandWithoutATimeOut) {
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel();
  });
  auto r = tools->execute(ctx, runArgs("sleep 30", 60));
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["timed_out"], false);
  EXPECT_FALSE(r.contains("note"));
}

TEST(RunNotes, KernelWithoutLandlockScopes) {
  EXPECT_EQ(hostSandboxNote(6), "");
  EXPECT_EQ(hostSandboxNote(7), "");
  EXPECT_EQ(hostSandboxNote(4),
            "this computer's kernel cannot keep the contained command from abstract unix sockets (its Landlock has no "
            "scopes before version 6; it offers version 4): a program of the person's that listens on one, such as "
            "the X server, was within the command's reach. Signals stayed inside the sandbox.");
}

TEST(RunNotes, WorkFolderOfTheBox) {
  struct Case {
    const char* cmd;
    bool note;
  } cases[] = {
      {"ls /work", true},    {"cat /work/app.c", true}, {"cd '/work'", true}, {"X=/work/y make", true},
      {"(/work/run)", true}, {"ls /workspace", false},  {"ls ./work", false}, {"ls a/work", false},
      {"/work", true},       {"echo /work.", true},
  };
  for (const auto& c : cases) EXPECT_EQ(!hostWorkNote(c.cmd, false).empty(), c.note) << c.cmd;
  EXPECT_EQ(hostWorkNote("ls /work", true), "");
}

TEST(HostShell, ShellCommandAsOneArgument) {
  command c = hostShell(base::Context::background(), "echo \"a b\" 'c'");
  EXPECT_EQ(c.program, "/bin/sh");
  EXPECT_EQ(c.args, (std::vector<std::string>{"-c", "echo \"a b\" 'c'"}));
  hostProcGroup(c);
  ASSERT_TRUE(c.attrs);
  EXPECT_TRUE(c.attrs->creationFlags & spawnNewGroup);
  hostKillGroup(c);  // never started: nothing happens
}

}  // namespace
}  // namespace vxm
