// A home folder with the agent programs' traces in it: fake agent programs (small scripts that
// print a status and exit), their transcripts and session files where the real programs keep
// them, and a fake WSL launcher whose distributions are folders of the test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vxmtest {

/// Writes `content` to `path`, making its folders; `mtime` (Unix seconds) when not 0.
void writeFile(const std::string& path, const std::string& content, int64_t mtime = 0);
/// Sets a file's modification time (Unix seconds).
void setMtime(const std::string& path, int64_t mtime);
/// Writes an executable shell script `dir`/`name` whose body (after "#!/bin/sh") is `body`.
std::string fakeProgram(const std::string& dir, const std::string& name, const std::string& body);

/// One JSON line of a Claude Code transcript: a person's message or a finished reply.
std::string claudeUserLine(const std::string& text, const std::string& cwd, const std::string& ts);
std::string claudeReplyLine(const std::string& text, const std::string& model, const std::string& ts);
/// Writes a Claude Code transcript home/.claude/projects/KEY/ID.jsonl from JSON lines; its path.
std::string claudeTranscript(const std::string& home, const std::string& key, const std::string& id,
                             const std::vector<std::string>& lines, int64_t mtime = 0);
/// Writes a Codex rollout under home/.codex/sessions/2026/01/02/ for the session id; its path.
std::string codexRollout(const std::string& home, const std::string& id, const std::string& cwd,
                         const std::string& firstAsk, int64_t mtime = 0);
/// Appends a thread name to home/.codex/session_index.jsonl.
void codexThreadName(const std::string& home, const std::string& id, const std::string& name);

/// Installs the fake agent program (fake_agent.py: records its argv and environment, draws an
/// input box, runs the settings file's hooks, writes a transcript) as `dir`/`name` ("claude" or
/// "codex"); its path. FAKE_AGENT_LOG names the folder it records into.
std::string fakeAgent(const std::string& dir, const std::string& name);

/// The path of hold_exit.py: run with a process id, it makes that process one that does not end
/// when it is killed, as far as its parent can see, until a line comes on the script's input.
std::string holdExitScript();

/// Installs the fake WSL launcher as `dir`/wsl.exe; its path. Point VEXMOOR_WSL_ROOT at a folder
/// whose sub-folders are the distributions (see wslDistro) and VEXMOOR_WSL_EXE at the path.
std::string fakeWslLauncher(const std::string& dir);
/// Makes a running distribution `name` under `wslRoot` with its Linux home folder `home`;
/// returns the local folder that stands for that home.
std::string wslDistro(const std::string& wslRoot, const std::string& name, const std::string& home = "/home/me");

}  // namespace vxmtest
