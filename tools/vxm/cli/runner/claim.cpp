// The claim loop: hello, then one job at a time, each in its own folder inside the sandbox,
// its output streamed to the service, its files uploaded and its exit status reported.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/http.h"
#include "base/json.h"
#include "base/text.h"
#include "core/client.h"
#include "core/exitcode.h"
#include "core/procs.h"
#include "core/service.h"
#include "core/settings.h"
#include "core/version.h"
#include "service/service.h"
#include "hosttools/contain.h"
#include "hosttools/hosttools.h"
#include "hosttools/judge.h"
#include "hosttools/toolplaces.h"
#include "internal.h"
#include "plat/fd.h"
#include "plat/fs.h"
#include "plat/nofollow.h"
#include "plat/proc.h"

namespace vxm {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr uint64_t kKeepFile = 8u << 20;
constexpr uint64_t kKeepJob = 32u << 20;
constexpr size_t kBackToBack = 1u << 20;

void say(client& c, const std::string& line) { (void)c.stderr_->write(line); }

}  // namespace

// ---- the output buffer

size_t pieceEnd(std::string_view s, size_t max) {
  if (s.size() <= max) return s.size();
  size_t end = max;
  // Back over the continuation bytes of a character cut at the end; a run of them longer than
  // a character can hold is not text and is cut where it falls.
  size_t back = 0;
  while (back < 3 && end > back && (static_cast<unsigned char>(s[end - back - 1]) & 0xC0) == 0x80) back++;
  if (end > back) {
    unsigned char lead = static_cast<unsigned char>(s[end - back - 1]);
    size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (len > 1 && len > back + 1 && end - back - 1 > 0) return end - back - 1;
  }
  return end;
}

void runnerLog::write(std::string_view s) {
  std::lock_guard lk(mu_);
  if (buf_.size() + s.size() > kPendingCap) {
    // The newest output is the one a person looks for: what does not fit is counted and said.
    dropped_ += s.size();
    return;
  }
  if (dropped_) {
    buf_ += fmt::format("[runner] {} bytes of output dropped\n", dropped_);
    dropped_ = 0;
  }
  buf_.append(s);
}

std::string runnerLog::take(size_t max) {
  std::lock_guard lk(mu_);
  if (buf_.empty() && dropped_) {
    buf_ = fmt::format("[runner] {} bytes of output dropped\n", dropped_);
    dropped_ = 0;
  }
  size_t n = pieceEnd(buf_, max);
  std::string out = buf_.substr(0, n);
  buf_.erase(0, n);
  return out;
}

size_t runnerLog::pending() {
  std::lock_guard lk(mu_);
  return buf_.size();
}

void runnerLog::unsent(size_t n) {
  std::lock_guard lk(mu_);
  buf_.insert(0, fmt::format("[runner] {} bytes of output could not be sent\n", n));
}

// ---- the environment and the folders

std::vector<std::string> runnerBaseEnv(const std::vector<std::string>& env) {
  static const char* kPrefixes[] = {"ANTHROPIC_", "OPENAI_", "CLAUDE_",  "CODEX_", "GROK_",
                                    "XAI_",       "GEMINI_", "VEXMOOR_", "VXM_"};
  static const char* kNames[] = {"SSH_AUTH_SOCK", "GITHUB_TOKEN", "GH_TOKEN"};
  std::vector<std::string> out;
  for (const auto& e : env) {
    std::string name = e.substr(0, e.find('='));
    for (char& ch : name)
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    bool drop = std::any_of(std::begin(kPrefixes), std::end(kPrefixes),
                            [&](const char* p) { return base::hasPrefix(name, p); }) ||
                std::any_of(std::begin(kNames), std::end(kNames), [&](const char* n) { return name == n; });
    if (!drop) out.push_back(e);
  }
  return out;
}

std::vector<std::string> jobEnv(const std::vector<std::string>& ours, const runnerConf& r, const claimedJob& j,
                                const std::string& dir, const std::string& hide, const std::string& configFolder) {
  std::vector<std::string> add = {"VXM_JOB_ID=" + std::to_string(j.id),
                                  "VXM_PROJECT=" + r.project,
                                  "VXM_ARTIFACTS=" + dir + "/artifacts",
                                  "VXM=" + vxmExe(),
                                  "VEXMOOR_URL=" + r.server,
                                  "VXM_RUNNER=" + r.name,
                                  "CI=true"};
  if (!j.tv.empty()) {
    add.push_back("VXM_TV_SHOW=" + j.tv);
    add.push_back("VXM_JOB_TOKEN=" + j.token);
  }
  add.push_back("VXM_CONTAIN_HIDE=" + hide);
  add.push_back("VEXMOOR_CONFIG_DIR=" + configFolder);
  // The sandbox leaves the job its own folder of all the folders that hold jobs: the runners'
  // work folders here, and the place they are made in.
  std::vector<std::string> places;
  auto place = [&](const std::string& p) {
    if (!p.empty() && p[0] == '/' && std::find(places.begin(), places.end(), p) == places.end()) places.push_back(p);
  };
  if (std::string c = plat::getEnv("XDG_CACHE_HOME"); !c.empty() && c[0] == '/') place(c + "/vexmoor/runner");
  if (std::string h = plat::homeDir(); !h.empty()) place(h + "/.cache/vexmoor/runner");
  place(r.work);
  for (const auto& other : loadRunners(configFolder)) place(other.work);
  std::string jobs;
  for (const auto& p : places) jobs += (jobs.empty() ? "" : ":") + p;
  add.push_back("VXM_CONTAIN_JOB=" + dir);
  add.push_back("VXM_CONTAIN_JOBS=" + jobs);
  return envSet(runnerBaseEnv(ours), add);
}

namespace {

std::vector<int64_t> jobFolders(const std::string& work) {
  std::vector<plat::DirEntry> entries;
  std::vector<int64_t> out;
  if (plat::listDir(work, entries)) return out;
  for (const auto& e : entries) {
    if (e.type != plat::FileType::directory || e.name.empty() || e.name.size() > 18) continue;
    if (!std::all_of(e.name.begin(), e.name.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) continue;
    out.push_back(std::stoll(e.name));
  }
  std::sort(out.begin(), out.end());
  return out;
}

void removeJobFolder(const std::string& configFolder, const std::string& dir) {
  (void)rcLabelDrop(configFolder, dir);
  std::error_code ec;
  fs::remove_all(dir, ec);  // links inside are removed, never followed
}

}  // namespace

void runnerTrim(const std::string& configFolder, const std::string& work, int64_t current) {
  std::vector<int64_t> ids = jobFolders(work);
  size_t left = ids.size();
  for (size_t i = 0; i < ids.size() && left > 5; i++) {
    if (ids[i] == current) continue;
    removeJobFolder(configFolder, work + "/" + std::to_string(ids[i]));
    left--;
  }
}

// ---- the service

runnerAPI::reply runnerAPI::call(const base::Context& ctx, const std::string& path, const std::string& body,
                                 const std::string& type, json* out) {
  base::HttpRequest rq;
  rq.method = "POST";
  rq.url = conf.server + base + path;
  rq.headers = {{"Authorization", "Bearer " + conf.token}, {"User-Agent", userAgent()}};
  if (!session.empty()) rq.headers.emplace_back("X-Vexmoor-Runner-Session", session);
  rq.headers.emplace_back("Content-Type", type);
  rq.body = body;
  rq.hasBody = true;
  auto r = base::httpDo(ctx, rq, std::chrono::seconds(c.http ? c.http->timeout : 30s), 1u << 20);
  if (!r) return {0, "", r.error()};
  if (r->status == 204) return {204, r->header("X-Vexmoor-Why"), {}};
  if (r->status >= 200 && r->status < 300) {
    if (out)
      if (auto v = base::jsonParse(r->body)) *out = std::move(*v);
    return {r->status, "", {}};
  }
  return {r->status, "", apiErrorOf(*r)};
}

runnerAPI::reply runnerAPI::post(const base::Context& ctx, const std::string& path, const json& body, json* out) {
  return call(ctx, path, base::jsonEncode(body), "application/json", out);
}

namespace {

// A member by name in any letter case.
const json* memberFold(const json& o, std::string_view key) {
  if (!o.is_object()) return nullptr;
  for (auto it = o.begin(); it != o.end(); ++it)
    if (base::lower(it.key()) == base::lower(key)) return &*it;
  return nullptr;
}

}  // namespace

base::Result<claimedJob> claimFrom(const json& v) {
  auto bad = [](const std::string& why) { return std::unexpected(base::newError(why)); };
  if (!v.is_object() || !v.contains("job") || !v["job"].is_object()) return bad("the claim answer holds no job");
  const json& j = v["job"];
  claimedJob out;
  if (!j.contains("id") || !j["id"].is_number_integer() || j["id"].get<int64_t>() <= 0)
    return bad("the claim answer's job has no number");
  out.id = j["id"].get<int64_t>();
  if (auto it = j.find("argv"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return bad("the job's command is not a list of words");
    if (it->size() > 4096) return bad("the job's command has more than 4096 words");
    size_t total = 0;
    for (const auto& w : *it) {
      if (!w.is_string()) return bad("the job's command holds something that is not text");
      std::string s = w.get<std::string>();
      if (s.find('\0') != std::string::npos) return bad("the job's command holds a NUL byte");
      total += s.size();
      out.argv.push_back(std::move(s));
    }
    if (total > (256u << 10)) return bad("the job's command is longer than 256 KiB");
  }
  if (auto it = j.find("tv"); it != j.end() && !it->is_null()) {
    if (!it->is_string() || it->get<std::string>().size() > 200) return bad("the job's show page is not a name");
    out.tv = it->get<std::string>();
  }
  if (auto it = j.find("by_agent"); it != j.end() && it->is_boolean()) out.byAgent = it->get<bool>();
  if (auto it = v.find("job_token"); it != v.end() && it->is_string()) out.token = it->get<std::string>();
  if (out.token.size() > 4096 || !tokenUsable(out.token)) out.token.clear();
  return out;
}

namespace {

// The show page's panel for the job; failures are the page's, not the job's.
void tvNote(client& c, const base::Context& ctx, const runnerAPI& api, const claimedJob& j, const std::string& state) {
  if (j.tv.empty() || j.token.empty()) return;
  auto cc = c.copy();
  cc->server = api.conf.server;
  json body = {{"id", fmt::format("job-{}", j.id)},
               {"kind", "text"},
               {"label", fmt::format("job {} on {}", j.id, api.conf.name)},
               {"body", state}};
  (void)call(*cc, ctx, "POST", "/api/tv/" + base::pathSegmentEscape(j.tv) + "/panels", j.token, &body, nullptr);
}

// The closing report, on a context of its own: a stopping runner still says how the job ended.
void closingReport(runnerAPI& api, runnerLog& log, int64_t id, int code, const std::string& closing) {
  auto [ctx, cancel] = base::withTimeout(base::Context::background(), 2min);
  std::string path = fmt::format("/jobs/{}", id);
  // Everything still waiting goes out first, in pieces, so the log ends whole.
  while (log.pending() > runnerLog::kPiece) {
    std::string piece = log.take();
    if (api.post(ctx, path + "/log", {{"text", piece}}, nullptr).err) log.unsent(piece.size());
    if (ctx.done()) break;
  }
  std::string text = log.take() + closing;
  for (int i = 0; i < 5; i++) {
    if (!api.post(ctx, path + "/done", {{"exit_code", code}, {"text", text}}, nullptr).err) break;
    if (i < 4 && base::sleepContext(ctx, 2s)) break;
  }
  cancel();
}

}  // namespace

std::string runnerArtifacts(const base::Context& ctx, runnerAPI& api, int64_t job, const std::string& folder) {
  // The folder is opened without following a link and read through its descriptor: a job
  // cannot swap it, or a file in it, for a link to something of the person's.
  auto dir = plat::openNoLinks(folder, plat::oflags::read | plat::oflags::directory);
  if (!dir) return "";
  std::vector<plat::DirEntry> entries;
  if (plat::listDir("/proc/self/fd/" + std::to_string(dir->get()), entries) || entries.empty()) return "";
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  std::string out;
  uint64_t sent = 0;
  for (const auto& e : entries) {
    std::string shown = termClean(e.name);
    auto skipped = [&] {
      out += fmt::format("[runner] artifact {} skipped: only files at the top of VXM_ARTIFACTS are taken\n", shown);
    };
    if (e.type != plat::FileType::regular) {
      skipped();
      continue;
    }
    // A key or token the job left there stays here, judged by its name and place first.
    if (std::string why = keptHomePlaceWhy(folder + "/" + e.name); !why.empty()) {
      out += fmt::format("[runner] artifact {} {}; it is not sent\n", shown, why);
      continue;
    }
    auto f = plat::openAt(dir->get(), e.name, plat::oflags::read | plat::oflags::noFollow);
    if (!f) continue;
    plat::FileInfo fi;
    if (plat::statFd(f->get(), fi) || fi.type != plat::FileType::regular || fi.nlink != 1) {
      skipped();
      continue;
    }
    base::Sha256 h;
    std::string data, head;
    uint64_t size = 0;
    bool keep = fi.size > kKeepFile || sent + fi.size > kKeepJob;
    char buf[65536];
    bool failed = false;
    for (;;) {
      auto n = plat::readSome(f->get(), buf);
      if (n.err) {
        failed = true;
        break;
      }
      if (n.n == 0) break;
      h.update(std::string_view(buf, static_cast<size_t>(n.n)));
      size += static_cast<uint64_t>(n.n);
      if (!keep && size <= kKeepFile) data.append(buf, static_cast<size_t>(n.n));
      if (head.size() < kJudgedBytes) head.append(buf, std::min(static_cast<size_t>(n.n), kJudgedBytes - head.size()));
    }
    if (failed) continue;
    // Then by what it holds, as read through the one descriptor it is sent from.
    if (std::string why = secretInText(head); !why.empty()) {
      out += fmt::format("[runner] artifact {} {}; it is not sent\n", shown, why);
      continue;
    }
    // A file that grew while it was read is judged by what was read.
    keep = keep || size > kKeepFile || sent + size > kKeepJob;
    std::string sum = h.hexSum();
    std::string path = folder + "/" + e.name;
    std::map<std::string, std::string> q{{"name", e.name}, {"sha256", sum}, {"size", std::to_string(size)}};
    if (keep) q["link"] = "runner:" + api.conf.name + ":" + path;
    std::string query;
    for (const auto& [k, v] : q) query += (query.empty() ? "" : "&") + k + "=" + base::queryEscape(v);
    auto r = api.call(ctx, fmt::format("/jobs/{}/artifacts?", job) + query, keep ? "" : data,
                      "application/octet-stream", nullptr);
    if (r.err) {
      out += fmt::format("[runner] artifact {} not recorded: {}\n", shown, r.err.text());
    } else if (keep) {
      out +=
          fmt::format("[runner] artifact {} {} bytes sha256 {} (stays here: {})\n", shown, size, sum, termClean(path));
    } else {
      out += fmt::format("[runner] artifact {} {} bytes sha256 {} (kept by Vexmoor)\n", shown, size, sum);
      sent += size;
    }
  }
  return out;
}

namespace {

int runJob(client& c, const base::Context& ctx, runnerAPI& api, const std::string& configFolder, const selfTest& st,
           const claimedJob& j) {
  runnerLog log;
  const runnerConf& r = api.conf;
  auto refuse = [&](int code, const std::string& text) {
    closingReport(api, log, j.id, code, text);
    return code;
  };
  if (j.byAgent && r.noContain)
    return refuse(126, "[runner] an agent's job, and this runner runs unconfined: not run\n");
  if (j.argv.empty()) return refuse(126, "[runner] no command\n");
  std::string dir = r.work + "/" + std::to_string(j.id);
  std::string arts = dir + "/artifacts";
  removeJobFolder(configFolder, dir);
  if (base::Error e = base::makeDirs(r.work, 0700)) return refuse(126, "[runner] work folder: " + e.text() + "\n");
  for (const auto& d : {dir, arts})
    if (plat::SysError rc = plat::makeFolder(d, 0700); rc)
      return refuse(126, "[runner] work folder: " + d + ": " + rc.text() + "\n");
  if (!r.noContain) {
    (void)rcLabelLow(configFolder, dir);
    log.write(jobFolderNote(configFolder, r, dir));
  }
  // Once the job has ended its folder takes no writes: what a later contained command finds
  // there is what this job left.
  struct unlabel {
    std::string cfg, dir;
    void drop() {
      if (!dir.empty()) (void)rcLabelDrop(cfg, dir);
      dir.clear();
    }
    ~unlabel() { drop(); }
  } unlabelled{configFolder, r.noContain ? "" : dir};
  runnerTrim(configFolder, r.work, j.id);

  command cmd = quietCommand(j.argv[0], std::vector<std::string>(j.argv.begin() + 1, j.argv.end()));
  cmd.dir = dir;
  cmd.env = jobEnv(runEnvironment(), r, j, dir, st.hide, configFolder);
  // A program that is not there is said in the person's words, also when the sandbox would
  // have been the one to look for it.
  const std::string& prog = j.argv[0];
  plat::FileInfo progInfo;
  if (prog.find('/') != std::string::npos
          ? static_cast<bool>(plat::statPath(prog[0] == '/' ? prog : dir + "/" + prog, true, progInfo))
          : plat::lookPathIn(prog, envGetFold(*cmd.env, "PATH").first).empty())
    return refuse(127, "[runner] could not start: " + termClean(prog) + ": no such file\n");
  if (!r.noContain)
    if (base::Error e = containCmd(cmd)) return refuse(126, "[runner] " + e.text() + "\n");
  // Its own process group, killed with the runner: a killed runner leaves no job behind.
  cmd.attrs = procAttrs{spawnQuiet | spawnNewGroup | spawnParentDeath};
  plat::Pipe p;
  plat::Fd devnull;
  if (auto n = plat::openFd("/dev/null", plat::oflags::read)) devnull = std::move(*n);
  if (plat::makePipe(p)) return refuse(127, "[runner] could not start: no pipe\n");
  cmd.stdinFd = devnull.valid() ? devnull.get() : -1;
  cmd.stdoutFd = cmd.stderrFd = p.write.get();
  log.write(fmt::format("[runner] {} in {}\n", fmt::join(j.argv, " "), dir));
  if (!r.noContain) log.write("[runner] " + toolPlacesNote({}, true) + "\n");
  if (base::Error e = cmd.start()) return refuse(127, "[runner] could not start: " + e.text() + "\n");
  p.write.reset();
  tvNote(c, ctx, api, j, "running");

  std::mutex killMu;
  bool reaped = false;
  auto kill = [&] {
    std::lock_guard lk(killMu);
    if (!reaped) jobKill(cmd);
  };
  std::atomic<bool> ended{false};
  std::jthread copier([&] {
    char buf[65536];
    for (;;) {
      int fds[] = {p.read.get()};
      int ready = plat::pollReadable(fds, 200);
      if (ready == -2) break;
      if (ready < 0) {
        if (ended) break;
        continue;
      }
      auto n = plat::readSome(p.read.get(), buf);
      if (n.err || n.n == 0) break;
      log.write(std::string_view(buf, static_cast<size_t>(n.n)));
    }
  });
  auto [sendCtx, stopSend] = base::withCancel(base::Context::background());
  std::jthread sender([&, sendCtx = sendCtx] {
    std::string path = fmt::format("/jobs/{}/log", j.id);
    auto last = std::chrono::steady_clock::now();
    for (;;) {
      if (log.pending() <= kBackToBack && sendCtx.waitFor(1s)) return;
      if (sendCtx.done()) return;
      std::string piece = log.take();
      if (piece.empty() && std::chrono::steady_clock::now() - last < 10s) continue;
      json ans;
      auto rep = api.post(sendCtx, path, {{"text", piece}}, &ans);
      last = std::chrono::steady_clock::now();
      if (rep.err && rep.status != 409) {
        if (!piece.empty() && !sendCtx.done()) log.unsent(piece.size());
        continue;
      }
      const json* cancel = memberFold(ans, "cancel");
      if (rep.status == 409 || (cancel && cancel->is_boolean() && cancel->get<bool>())) {
        log.write("[runner] cancel asked: stopping the job\n");
        kill();
        return;
      }
    }
  });

  if (cmd.proc.pidfd.valid()) {
    int fds[] = {cmd.proc.pidfd.get(), ctx.fd()};
    // Ctrl-C (or the runner's end): the job's whole tree goes at once.
    if (plat::pollReadable(fds, -1) == 1) kill();
  }
  plat::ExitStatus es = plat::waitProcess(cmd.proc);
  {
    std::lock_guard lk(killMu);
    reaped = true;
  }
  int code = es.signal ? 128 + es.signal : es.code < 0 ? 137 : es.code;
  ended = true;
  // Before the service hears that the job ended, which is when others may look at its folder.
  unlabelled.drop();
  copier.join();
  stopSend();
  sender.join();
  std::string closing = runnerArtifacts(ctx.done() ? base::Context::background() : ctx, api, j.id, arts);
  tvNote(c, base::Context::background(), api, j, code ? fmt::format("failed, exit {}", code) : "done");
  closingReport(api, log, j.id, code, closing);
  return code;
}

}  // namespace

base::Error runnerRun(client& c, const base::Context& ctx, const std::string& configFolder, bool once,
                      const runnerConf& r) {
  selfTest st = runnerSelfTest(c, configFolder, r);
  runnerAPI api{c, r,
                "/api/git/" + base::pathSegmentEscape(r.project.substr(0, r.project.find('/'))) + "/" +
                    base::pathSegmentEscape(r.project.substr(r.project.find('/') + 1)),
                ""};
  json hello;
  auto h = api.post(ctx, "/runners/hello",
                    {{"os", fmt::format("{}/{}", base::httpOSName(), base::httpArchName())},
                     {"version", buildID},
                     {"contain", st.state}},
                    &hello);
  if (h.err) return base::errorf("the server refused this runner (revoked?): {}", h.err);
  if (const json* s = memberFold(hello, "session"); s && s->is_string()) api.session = s->get<std::string>();
  say(c, fmt::format("vxm runner {}: {}, labels {}, containment {} ({}); waiting for jobs. Ctrl-C stops.\n", r.name,
                     r.project, fmt::join(r.labels, ","), st.state, st.detail));
  if (st.state != "ok" && !r.noContain)
    return base::newError("containment does not work here, so no job may run; see vxm runner selftest");
  std::string lastReason;
  while (!ctx.done()) {
    std::string reason;
    auto now = c.now ? c.now() : std::chrono::system_clock::now();
    if (!inWindow(r.window, now)) {
      reason = "outside its hours " + r.window;
    } else if (r.idleLoad > 0) {
      if (double l = loadAvg(); l >= r.idleLoad)
        reason = fmt::format("the computer is busy (load {:.1f}, takes jobs under {:.1f})", l, r.idleLoad);
    }
    if (reason.empty()) {
      json ans;
      auto cl = api.post(ctx, "/runners/claim", json::object(), &ans);
      if (ctx.done()) return {};
      if (cl.err && (cl.status == 401 || cl.status == 403 || cl.status == 404))
        return base::errorf("the server no longer knows this runner: {}", cl.err);
      if (cl.err && cl.status == 409)
        return base::newError("another `vxm runner run` of this runner took over; this one stops");
      if (cl.err) {
        reason = "the server did not answer: " + cl.err.text();
      } else if (cl.status == 204) {
        reason = termClean(cl.why);
      } else {
        auto job = claimFrom(ans);
        if (!job) {
          say(c, "vxm runner: [runner] a job was refused: " + job.error().text() + "\n");
          if (const json* jj = memberFold(ans, "job");
              jj && jj->is_object() && jj->contains("id") && (*jj)["id"].is_number_integer()) {
            runnerLog none;
            closingReport(api, none, (*jj)["id"].get<int64_t>(), 126,
                          "[runner] the job was refused: " + job.error().text() + "\n");
          }
          continue;
        }
        say(c, termClean(fmt::format("vxm runner: job {}: {}\n", job->id, fmt::join(job->argv, " "))));
        int code = runJob(c, ctx, api, configFolder, st, *job);
        say(c, fmt::format("vxm runner: job {} ended, exit {}\n", job->id, code));
        if (once || ctx.done()) return {};
        continue;
      }
    }
    if (reason != lastReason) {
      say(c, "vxm runner: idle: " + reason + "\n");
      lastReason = reason;
    }
    if (base::sleepContext(ctx, 5s)) return {};
  }
  return {};
}

}  // namespace vxm
