/*
 * Builds a pretend home folder on disk for tests: scripts posing as agent programs, their session
 * files and WSL distributions. The line builders only return JSON text without a newline;
 * claudeTranscript joins such lines into a file. Whole text files go through writeFile, which
 * replaces old content, while codexThreadName appends and the Python fakes are copied from the
 * harness folder. Most file system errors are dropped, so a failed setup shows only when a test
 * looks for the result.
 */
#include "harness/agent_home.h"

#include <chrono>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "base/json.h"

namespace vxmtest {

namespace fs = std::filesystem;

// The file clock may count from another epoch than the system clock, so the Unix time is converted
// through from_sys.
void setMtime(const std::string& path, int64_t mtime) {
  auto sys = std::chrono::system_clock::time_point(std::chrono::seconds(mtime));
  std::error_code ec;
  fs::last_write_time(path, std::chrono::file_clock::from_sys(sys), ec);
}

void writeFile(const std::string& path, const std::string& content, int64_t mtime) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  {
    // The inner block closes the stream before the time is set; a flush after setMtime would
    // replace the wanted time with the present one.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
  }
  if (mtime) setMtime(path, mtime);
}

std::string fakeProgram(const std::string& dir, const std::string& name, const std::string& body) {
  std::string path = dir + "/" + name;
  writeFile(path, "#!/bin/sh\n" + body + "\n");
  // Replaces the whole mode, giving 0750, because a newly written file is not executable. Without
  // an error code argument, a failure here throws.
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  return path;
}

namespace {
// The result carries its own quotation marks, which is why the templates below place it bare, as
// in "cwd":{}. Doubled braces there are literal ones.
std::string quoted(const std::string& s) {
  std::string out;
  base::jsonQuoteTo(out, s, false);
  return out;
}
}  // namespace

std::string claudeUserLine(const std::string& text, const std::string& cwd, const std::string& ts) {
  return fmt::format(R"({{"type":"user","cwd":{},"timestamp":{},"message":{{"role":"user","content":{}}}}})",
                     quoted(cwd), quoted(ts), quoted(text));
}

std::string claudeReplyLine(const std::string& text, const std::string& model, const std::string& ts) {
  return fmt::format(
      R"({{"type":"assistant","timestamp":{},"message":{{"model":{},"stop_reason":"end_turn","content":[{{"type":"text","text":{}}}]}}}})",
      quoted(ts), quoted(model), quoted(text));
}

std::string claudeTranscript(const std::string& home, const std::string& key, const std::string& id,
                             const std::vector<std::string>& lines, int64_t mtime) {
  std::string path = home + "/.claude/projects/" + key + "/" + id + ".jsonl";
  std::string body;
  for (const auto& l : lines) body += l + "\n";
  writeFile(path, body, mtime);
  return path;
}

std::string codexRollout(const std::string& home, const std::string& id, const std::string& cwd,
                         const std::string& firstAsk, int64_t mtime) {
  // The folders, the file name and the session_meta time all give the same fixed moment, so only
  // the id tells rollouts apart.
  std::string path = home + "/.codex/sessions/2026/01/02/rollout-2026-01-02T10-00-00-" + id + ".jsonl";
  std::string body =
      fmt::format(R"({{"type":"session_meta","payload":{{"id":{},"cwd":{},"timestamp":"2026-01-02T10:00:00Z"}}}})",
                  quoted(id), quoted(cwd)) +
      "\n" +
      fmt::format(
          R"({{"type":"event_msg","timestamp":"2026-01-02T10:00:05Z","payload":{{"type":"user_message","message":{}}}}})",
          quoted(firstAsk)) +
      "\n";
  writeFile(path, body, mtime);
  return path;
}

void codexThreadName(const std::string& home, const std::string& id, const std::string& name) {
  std::string path = home + "/.codex/session_index.jsonl";
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  // Naming the same id again adds a second line and keeps the first.
  std::ofstream f(path, std::ios::binary | std::ios::app);
  f << fmt::format(R"({{"id":{},"thread_name":{}}})", quoted(id), quoted(name)) << "\n";
}

std::string fakeWslLauncher(const std::string& dir) {
  std::string path = dir + "/wsl.exe";
  std::error_code ec;
  fs::create_directories(dir, ec);
  // Overwriting lets a test install into the same folder twice.
  fs::copy_file(VXM_HARNESS_DIR "/fake_wsl.py", path, fs::copy_options::overwrite_existing, ec);
  fs::permissions(path, fs::perms::owner_all, ec);
  return path;
}

std::string holdExitScript() { return VXM_HARNESS_DIR "/hold_exit.py"; }

std::string fakeAgent(const std::string& dir, const std::string& name) {
  std::string path = dir + "/" + name;
  std::error_code ec;
  fs::create_directories(dir, ec);
  fs::copy_file(VXM_HARNESS_DIR "/fake_agent.py", path, fs::copy_options::overwrite_existing, ec);
  fs::permissions(path, fs::perms::owner_all, ec);
  return path;
}

std::string wslDistro(const std::string& wslRoot, const std::string& name, const std::string& home) {
  std::string base = wslRoot + "/" + name;
  writeFile(base + "/.wsl-home", home + "\n");
  // Plain joining, so home must begin with a slash: root /tmp/w, name d1 and home /home/me give
  // /tmp/w/d1/home/me.
  std::string local = base + home;
  std::error_code ec;
  fs::create_directories(local, ec);
  return local;
}

}  // namespace vxmtest
