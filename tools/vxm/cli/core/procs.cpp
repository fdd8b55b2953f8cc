/*
 * Runs child processes and holds small helpers for pids, environment lists, shell words and the
 * trash. A command is filled in, started once and then waited for; run and output do both steps in
 * one call. The quiet and job helpers set creation flags beforehand, and start turns some of them
 * into spawn options. jobKill relies on the pid that start stored.
 */
#include "core/procs.h"

#include <cctype>
#include <filesystem>
#include <set>

#include "base/text.h"
#include "core/settings.h"
#include "plat/signals.h"
#include "plat/fd.h"
#include "plat/fs.h"
#include "plat/term.h"
#include "plat/trash.h"

namespace vxm {

namespace fs = std::filesystem;

base::Error command::start() {
  if (started) return base::newError("exec: already started");
  plat::SpawnOptions o;
  o.program = program;
  o.args = args;
  // A child without a list of its own starts from the run's settings, not the ones the
  // process was started with.
  o.env = env ? env : std::optional(runEnvironment());
  o.cwd = dir;
  o.stdinFd = stdinFd;
  o.stdoutFd = stdoutFd;
  o.stderrFd = stderrFd;
  if (attrs) {
    // Detached wins over a new group, since a new session already brings its own group. Null
    // streams are used only if none of the three was given: with stdoutFd set, nullStdio stays
    // off.
    if (attrs->creationFlags & spawnDetached) {
      o.newSession = true;
      o.nullStdio = stdinFd < 0 && stdoutFd < 0 && stderrFd < 0;
    } else if (attrs->creationFlags & spawnNewGroup) {
      o.newProcessGroup = true;
    }
  }
  if (attrs && (attrs->creationFlags & spawnParentDeath)) o.parentDeathSignal = plat::sigKill;
  // Last check before the spawn, so a context that is already done never starts a child.
  if (ctx && ctx->done()) return ctx->err();
  plat::SysError rc = plat::startChild(o, proc);
  if (rc.is(plat::errNotFound))
    return base::errorf("exec: {}: executable file not found in $PATH", base::quote(program));
  if (rc) return base::errorf("fork/exec {}: {}", program, rc.text());
  // Set only on success: a failed start may be tried again, a successful one may not.
  started = true;
  return {};
}

// Without a context or a valid pidfd this simply blocks until the child ends.
base::Result<int> command::wait() {
  if (!started) return std::unexpected(base::newError("exec: not started"));
  if (ctx && proc.pidfd.valid()) {
    int fds[] = {proc.pidfd.get(), ctx->fd()};
    // Waits without a time limit on the child and the context together. A result of 1 is taken to
    // mean the context, second in the list.
    if (plat::pollReadable(fds, -1) == 1) {
      plat::killPid(proc.pid, plat::sigKill);
      // The killed child is still waited for, so that it does not stay behind as a zombie.
      plat::waitProcess(proc);
      return std::unexpected(ctx->err());
    }
  }
  plat::ExitStatus st = plat::waitProcess(proc);
  return st.code;
}

base::Result<int> command::run() {
  if (base::Error e = start()) return std::unexpected(e);
  return wait();
}

base::Result<std::pair<int, std::string>> command::output() {
  plat::Pipe p;
  if (plat::SysError rc = plat::makePipe(p); rc) return std::unexpected(base::errorf("pipe: {}", rc.text()));
  stdoutFd = p.write.get();
  base::Error e = start();
  stdoutFd = -1;
  // The parent's write end must close before reading, or the loop would never see end of file. It
  // closes ahead of the error check so that both outcomes release it.
  p.write.reset();
  if (e) return std::unexpected(e);
  std::string out;
  char buf[16384];
  // Drains the pipe before waiting: a child that fills it blocks on its write and would never
  // exit.
  for (;;) {
    auto r = plat::readSome(p.read.get(), buf);
    if (r.err || r.n == 0) break;
    out.append(buf, static_cast<size_t>(r.n));
  }
  auto code = wait();
  if (!code) return std::unexpected(code.error());
  return std::pair{*code, out};
}

bool ownConsoleWindow() { return plat::isTty(0) || plat::isTty(1) || plat::isTty(2); }

// With a terminal on any standard stream nothing changes. Otherwise the quiet flag joins the flags
// already set, except on a detached command.
void quietProc(command& cmd) {
  if (ownConsoleWindow()) return;
  if (!cmd.attrs) cmd.attrs = procAttrs{};
  if (cmd.attrs->creationFlags & spawnDetached) return;
  cmd.attrs->creationFlags |= spawnQuiet;
}

command quietCommand(std::string program, std::vector<std::string> args) {
  command c;
  c.program = std::move(program);
  c.args = std::move(args);
  quietProc(c);
  return c;
}

command quietCommandContext(const base::Context& ctx, std::string program, std::vector<std::string> args) {
  command c = quietCommand(std::move(program), std::move(args));
  c.ctx = ctx;
  return c;
}

// Replaces earlier attributes outright. The new group takes the child's pid as its id, which is
// what jobKill hands to killGroup.
void jobProc(command& cmd) { cmd.attrs = procAttrs{spawnQuiet | spawnNewGroup}; }

void jobKill(command& cmd) {
  if (!cmd.started || cmd.proc.pid <= 0) return;
  // The whole tree, as a forced tree kill does: descendants that left the group are found
  // through their parents before the group goes.
  std::vector<int> tree = plat::descendants(cmd.proc.pid);
  plat::killGroup(cmd.proc.pid, plat::sigKill);
  // Covers a child that does not lead a group of its own, which the group kill would miss.
  plat::killPid(cmd.proc.pid, plat::sigKill);
  for (int pid : tree) plat::killPid(pid, plat::sigKill);
}

bool processAlive(long long pid) { return pid > 0 && plat::pidRunning(pid); }

// Zero and negative pids are refused because POSIX kill reads them as whole groups of processes.
void forceStop(long long pid) {
  if (pid > 0) plat::killPid(static_cast<int>(pid), plat::sigKill);
}

// Entries replace variables of the same name and go last: {"A=1","B=2"} with {"A=3"} gives
// {"B=2","A=3"}. Text without "=" counts as a name in full.
std::vector<std::string> envSet(const std::vector<std::string>& base, const std::vector<std::string>& entries) {
  auto nameOf = [](const std::string& e) { return e.substr(0, e.find('=')); };
  std::set<std::string> names;
  for (const auto& e : entries) names.insert(nameOf(e));
  std::vector<std::string> out;
  for (const auto& e : base)
    if (!names.count(nameOf(e))) out.push_back(e);
  out.insert(out.end(), entries.begin(), entries.end());
  return out;
}

std::string shQuote(const std::string& word) {
  // An empty word stays a word: a command line must not lose it.
  bool plain = !word.empty();
  // Unsigned, because isalnum is undefined for negative values other than EOF.
  for (unsigned char ch : word)
    plain = plain &&
            (std::isalnum(ch) || std::string_view("/._-+:@").find(static_cast<char>(ch)) != std::string_view::npos);
  if (plain) return word;
  std::string out = "'";
  // A quote inside the word closes the string, adds an escaped quote and reopens it: it's becomes
  // 'it'\''s'.
  for (char ch : word) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return out + "'";
}

// Follows links to the real file, falls back to the unresolved path, and gives the bare name if
// the path is unknown.
std::string vxmExe() {
  std::string exe = plat::executablePath();
  if (exe.empty()) return "vxm";
  std::error_code ec;
  auto real = fs::canonical(exe, ec);
  return ec ? exe : real.string();
}

// The bool is true on every return here, failures included, so the error alone tells the outcome.
std::pair<bool, base::Error> recycleBin(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return {true, base::errorf("{}: {}", path, ec.message())};
  // C path calls stop at a NUL byte, so such a name could reach a different file.
  if (path.find('\0') != std::string::npos) return {true, base::newError("invalid argument")};
  if (plat::SysError e = plat::moveToTrash(abs.lexically_normal().string()))
    return {true, base::errorf("the Recycle Bin refused it (code {:#x})", e.number())};
  // symlink_status looks at the link itself, so a dangling link that was left behind still counts
  // as present.
  if (fs::symlink_status(abs, ec).type() != fs::file_type::not_found && !ec)
    return {true, base::newError("it is still there after the move to the Recycle Bin")};
  return {true, {}};
}

}  // namespace vxm
