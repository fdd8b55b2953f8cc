// run: one command in /bin/sh in the working folder, after the person's yes, with a time
// limit that ends the shell and everything it started; the output goes through a file and
// comes back cut, the whole of it in a spill file.
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include "core/procs.h"
#include "core/settings.h"
#include "hosttools/contain.h"
#include "hosttools/toolplaces.h"
#include "files.h"
#include "plat/fd.h"
#include "plat/fs.h"
#include "plat/nofollow.h"
#include "plat/proc.h"
#include "plat/sandbox.h"
#include "plat/signals.h"

namespace vxm {

namespace {

constexpr const char* kShell = "/bin/sh";

// Variables a command run for the model never sees: a fixed bearer token of this client and
// the providers' API keys.
constexpr const char* kDropped[] = {"VEXMOOR_TOKEN", "VEXMOOR_TOKEN_FILE", "ANTHROPIC_API_KEY", "OPENAI_API_KEY",
                                    "CODEX_API_KEY", "XAI_API_KEY",        "GEMINI_API_KEY"};

// The config folder is the one of the client the tools serve: the contain helper reads the
// labels from the folder its environment names, and the chat's folder was labelled there.
std::vector<std::string> runEnv(const std::optional<std::string>& configDir) {
  std::vector<std::string> env;
  for (auto& e : runEnvironment()) {
    std::string_view name = std::string_view(e).substr(0, e.find('='));
    bool drop = name == "VEXMOOR_CONFIG_DIR";
    drop = drop || hostDroppedVar(name);
    if (!drop) env.push_back(e);
  }
  if (configDir) env.push_back("VEXMOOR_CONFIG_DIR=" + *configDir);
  return envSet(env, {"VXM_AGENT_CONTEXT=1"});
}

bool wordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The run's output file in the system's temporary folder, removed when the run ends.
struct outFile {
  std::string path;
  plat::Fd fd;
  ~outFile() {
    fd.reset();
    if (!path.empty()) {
      std::error_code ec;
      std::filesystem::remove(path, ec);
    }
  }
};

base::Error makeOutFile(outFile& f) {
  for (int i = 0; i < 8; i++) {
    std::string name = plat::tempDir() + "/vxm-run-" + hostUnique() + ".out";
    auto opened = plat::openFd(
        name, plat::oflags::readWrite | plat::oflags::create | plat::oflags::exclusive | plat::oflags::noFollow, 0600);
    if (opened) {
      f.path = name;
      f.fd = std::move(*opened);
      return {};
    }
    if (!opened.error().is(plat::errExists)) return base::errorf("open {}: {}", name, opened.error().text());
  }
  return base::newError("cannot create the run's output file");
}

// Processes of ours that the runs left behind (orphans adopted by us as their reaper): started
// in the background, they may go on between runs, and end when this program ends.
class leftovers {
 public:
  static leftovers& get() {
    static leftovers l;
    return l;
  }
  void add(int pid) {
    std::lock_guard lock(mu_);
    procs_.emplace_back(pid, plat::processStartTime(pid));
  }
  ~leftovers() {
    std::lock_guard lock(mu_);
    for (auto [pid, start] : procs_) {
      // A pid that now names another process is left alone.
      if (start == 0 || plat::processStartTime(pid) != start) continue;
      for (int d : plat::descendants(pid)) plat::killPid(d, plat::sigKill);
      plat::killPid(pid, plat::sigKill);
    }
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<int, uint64_t>> procs_;
};

// Our descendants now, with their start times.
std::map<int, uint64_t> ourProcesses() {
  std::map<int, uint64_t> out;
  for (int pid : plat::descendants(plat::currentPid())) out[pid] = plat::processStartTime(pid);
  return out;
}

// What a run started that no longer hangs below its shell: processes below us that were not
// there before the run and started no earlier than its shell. A process that left the shell's
// group and session was adopted by us, its reaper, when its parent ended.
std::vector<int> escaped(const std::map<int, uint64_t>& before, int shell, uint64_t since) {
  std::vector<int> out;
  if (since == 0) return out;
  for (auto [pid, start] : ourProcesses()) {
    if (pid == shell || start < since) continue;
    if (auto it = before.find(pid); it != before.end() && it->second == start) continue;
    out.push_back(pid);
  }
  return out;
}

// Ends what escaped and reaps those that became our children.
void endEscaped(const std::map<int, uint64_t>& before, int shell, uint64_t since) {
  for (int pass = 0; pass < 2; pass++) {
    std::vector<int> found = escaped(before, shell, since);
    if (found.empty()) return;
    for (int pid : found) plat::killPid(pid, plat::sigKill);
    for (int pid : found) {
      plat::Process p;
      p.pid = pid;
      plat::waitProcess(p);  // returns at once for a process that is not our child
    }
  }
}

}  // namespace

bool hostDroppedVar(std::string_view name) {
  for (const char* d : kDropped)
    if (name == d) return true;
  return false;
}

std::string hostSandboxNote(int landlockAbi) {
  if (landlockAbi >= 6) return {};
  return "this computer's kernel cannot keep the contained command from abstract unix sockets (its Landlock has "
         "no scopes before version 6; it offers version " +
         std::to_string(landlockAbi) +
         "): a program of the person's that listens on one, such as the X server, was within the command's "
         "reach. Signals stayed inside the sandbox.";
}

std::string hostSocketNote(bool checked) {
  if (checked) return {};
  return "this computer's kernel cannot check the contained command's connections to unix sockets (it has no "
         "seccomp user notification with pidfd_getfd): a socket of the person's outside the shared temporary "
         "folders and the runtime folder was within the command's reach.";
}

std::string hostTimeoutNote(bool contained) {
  constexpr std::string_view stopped =
      "the command ran past its timeout and was stopped with everything it started. run waits for a command to end";
  // The sandbox's init ends whatever a contained command left behind, so there a server
  // started with nohup would be gone before the next run could reach it.
  if (contained)
    return std::string(stopped) +
           ", and a contained command takes everything it started with it, a server started with nohup too. Start a "
           "server and use it in the same command, with its output in a file: CMD > server.log 2>&1 & sleep 1; "
           "CLIENT";
  return std::string(stopped) +
         "; to leave a server running, start it in the background with its output in a file: nohup CMD > server.log "
         "2>&1 &";
}

command hostShell(const base::Context&, const std::string& text) { return quietCommand(kShell, {"-c", text}); }

void hostProcGroup(command& c) {
  if (!c.attrs) c.attrs = procAttrs{};
  c.attrs->creationFlags |= spawnNewGroup | spawnParentDeath;
}

void hostKillGroup(command& c) {
  // Twice, so a process forked while the first pass ran is caught by the second. The shell
  // is not reaped yet, so its pid (and group id) cannot have been reused.
  for (int pass = 0; pass < 2; pass++) jobKill(c);
  if (c.started && c.proc.pid > 0) plat::endGroup(c.proc.pid);
}

hostGroupGuard::hostGroupGuard(const command& c) {
  if (!c.started || c.proc.pid <= 0) return;
  pgid_ = c.proc.pid;
  keeper_ = plat::guardGroup(pgid_);
}

hostGroupGuard::~hostGroupGuard() {
  if (pgid_ <= 0) return;
  plat::unguardGroup(pgid_);
  // A keeper whose group holds nothing more goes now, not with a batch of others later.
  plat::endIdleKeepers();
}

std::string hostWorkNote(std::string_view text, bool workExists) {
  if (workExists) return {};
  for (size_t p = text.find("/work"); p != std::string_view::npos; p = text.find("/work", p + 1)) {
    bool before = p == 0 || std::string_view(" \t\n\r\v\f'\"=:(").find(text[p - 1]) != std::string_view::npos;
    size_t after = p + 5;
    bool end = after == text.size() || text[after] == '/' || !wordChar(text[after]);
    if (before && end)
      return "/work is the Vxm OS sandbox's folder; it does not exist on this computer, and this command ran on the "
             "computer. For work in the sandbox, copy files in with to_world and run commands there in [SH] blocks.";
  }
  return {};
}

hostResult hostTools::command(const base::Context& ctx, const std::string& text, int64_t timeoutSecs) {
  if (text.empty() || text.find('\0') != std::string::npos || timeoutSecs < 1 || timeoutSecs > 120)
    return hostErr("command required; timeout must be 1..120 seconds");
  if (hostCredentialCommand(text))
    return hostErr("use read for an explicit credential file request; commands cannot request credentials");
  std::string prompt = fmt::format(
      "Run in {} ({} s):\n{}\nThis command has your OS permissions. It can access files outside this directory.", root,
      timeoutSecs, text);
  if (!ask("command", text, prompt, false)) return hostResult{{"ok", false}, {"error", "user denied command"}};

  auto [tctx, cancel] = base::withTimeout(ctx, std::chrono::seconds(timeoutSecs));
  struct release {
    base::CancelFunc f;
    ~release() { f(); }
  } rel{cancel};

  vxm::command c = hostShell(tctx, text);
  c.dir = root;
  c.env = runEnv(settings.configDir);
  auto nullOpened = plat::openFd("/dev/null", plat::oflags::read);
  if (!nullOpened) return hostErr(fmt::format("open /dev/null: {}", nullOpened.error().text()));
  plat::Fd devNull = std::move(*nullOpened);
  c.stdinFd = devNull.get();

  // From the first run on we are the reaper of what the commands leave: a process that leaves
  // its group and session is still ours to find and end. Asked again at each run, which changes
  // nothing once it holds.
  (void)plat::setChildSubreaper(true);

  std::string scope;
  const bool contained = rcEnrolledIn(configFolder());
  if (contained) {
    auto [notice, err] = rcLabelLowChat(configFolder(), root);
    if (err) return hostErr(err);
    scope = notice;
    if (base::Error e = containCmd(c)) return hostErr(e);
    // A place the person's policy lets the model read (an allow rule of kind read naming it)
    // shows to its commands too.
    std::string show;
    if (policy)
      for (const auto& r : policy->allow)
        if (r.kind == "read" && !r.glob.empty() && r.glob[0] == '/' &&
            r.glob.find_first_of("*?[") == std::string::npos && policy->decide("read", r.glob, true).first == "allow")
          show += (show.empty() ? "" : ":") + r.glob;
    c.env = envSet(*c.env, {"VXM_CONTAIN_SHOW=" + show});
  }

  outFile out;
  if (base::Error e = makeOutFile(out)) return hostErr(e);
  c.stdoutFd = c.stderrFd = out.fd.get();
  hostProcGroup(c);
  // Closed when the run ends, whichever way it ends.
  const std::shared_ptr<hostOpenBroker> opener = hostOpenerFor(*this);
  if (opener) c.env = opener->env(*c.env);
  // Inside the sandbox the login is out of sight: git asks for the service's git here instead.
  const std::shared_ptr<hostOpenBroker> gitRelay = contained ? hostGitRelayFor(*this, tctx) : nullptr;
  if (gitRelay) c.env = gitRelay->env(*c.env);
  std::map<int, uint64_t> before = ourProcesses();
  if (base::Error e = c.start()) return hostErr(e);
  // Read now: once the shell is reaped its start time is gone.
  const uint64_t shellStart = plat::processStartTime(c.proc.pid);
  const hostGroupGuard guard(c);
  // The group's keeper is ours (we are its reaper), not something the command left.
  if (guard.keeper() > 0) before[guard.keeper()] = plat::processStartTime(guard.keeper());

  // Wait for the shell to end or the time to run out, whichever comes first.
  bool timedOut = false, ended = false;
  plat::ExitStatus st;
  if (c.proc.pidfd.valid()) {
    int fds[] = {c.proc.pidfd.get(), tctx.fd()};
    while (plat::pollReadable(fds, -1) == -2 && !tctx.done()) tctx.waitFor(std::chrono::milliseconds(10));
  } else {
    while (!(ended = plat::tryWaitProcess(c.proc, st)) && !tctx.waitFor(std::chrono::milliseconds(20))) {
    }
  }
  if (!ended) ended = plat::tryWaitProcess(c.proc, st);
  if (!ended) {
    // A cancelled turn stops the command too, but only a passed deadline is a time-out.
    timedOut = tctx.err() == base::errDeadline && !ctx.done();
    hostKillGroup(c);
    st = plat::waitProcess(c.proc);
    endEscaped(before, c.proc.pid, shellStart);
  } else {
    for (int pid : escaped(before, c.proc.pid, shellStart)) {
      if (plat::pidRunning(pid)) {
        leftovers::get().add(pid);
      } else {
        plat::Process p;  // one that ended already is only reaped
        p.pid = pid;
        plat::waitProcess(p);
      }
    }
  }
  int64_t code = st.signal ? 128 + st.signal : st.code;
  if (code < 0) code = 127;

  // At most the first 8 MiB come back; the full size is what the file says.
  plat::FileInfo fi;
  const bool known = !plat::statFd(out.fd.get(), fi);
  const int64_t onDisk = known ? static_cast<int64_t>(fi.size) : 0;
  std::string bytes(static_cast<size_t>(known ? std::min(onDisk, kHostSpillMax) : kHostSpillMax), '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    plat::IoResult r = plat::readAt(out.fd.get(), std::span<char>(bytes.data() + got, bytes.size() - got), got);
    if (r.err || r.n == 0) break;
    got += static_cast<size_t>(r.n);
  }
  bytes.resize(got);
  const int64_t full = std::max(static_cast<int64_t>(got), onDisk);

  hostResult res{{"ok", !timedOut && code == 0}, {"exit", code}, {"timed_out", timedOut}, {"truncated", false}};
  hostCutOutput(res, root, "run", bytes, full, cap(), nullptr);
  if (!scope.empty()) res["scope"] = hostSafe(scope);
  if (contained) {
    std::string note = hostSandboxNote(plat::landlockAbi());
    if (std::string more = hostSocketNote(plat::sandboxChecksConnect()); !more.empty())
      note += (note.empty() ? "" : " ") + more;
    if (!note.empty()) res["note_sandbox"] = note;
    if (!homeSaid) {
      homeSaid = true;
      res["note_home"] = hostSafe(containHomesNote(root));
    }
  }
  plat::FileInfo work;
  if (std::string note = hostWorkNote(text, !plat::statPath("/work", true, work)); !note.empty())
    res["note_machine"] = note;
  if (timedOut) res["note"] = hostTimeoutNote(contained);
  return res;
}

}  // namespace vxm
