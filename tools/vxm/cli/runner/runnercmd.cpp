// `vxm runner`: registering this computer as a project's runner, the project's runners, and
// running, checking and keeping going the ones set up here.
#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include "base/codec.h"
#include "base/http.h"
#include "base/text.h"
#include "core/client.h"
#include "core/exitcode.h"
#include "core/procs.h"
#include "core/service.h"
#include "core/settings.h"
#include "core/version.h"
#include "git/project.h"
#include "hosttools/contain.h"
#include "internal.h"
#include "plat/fs.h"
#include "plat/nofollow.h"
#include "plat/sysinfo.h"
#include "service/service.h"

namespace vxm {

namespace fs = std::filesystem;

const std::string_view kRunnerHelp =
    "Usage:\n"
    "  vxm runner register --labels L[,L...] [--name NAME] [-R OWNER/PROJECT] [--work DIR] [--window HH:MM-HH:MM]\n"
    "                      [--idle-load N] [--host-id ID] [--no-contain]\n"
    "        make this computer a build runner for the project. The project's owner, signed in as themselves, gets "
    "an active\n"
    "        runner; anyone else's waits for the owner's vxm runner approve. Labels: linux, windows, macos, emulator, "
    "blender, ...\n"
    "  vxm runner run [NAME] [-R OWNER/PROJECT] [--once]   take jobs and run them, one at a time, until Ctrl-C\n"
    "  vxm runner ls [-R OWNER/PROJECT] [--json]           the project's runners, and the ones set up on this "
    "computer\n"
    "  vxm runner approve|revoke|pause|resume ID|NAME [-R OWNER/PROJECT]\n"
    "  vxm runner selftest [NAME]                          check that a job here cannot read this device's keys or "
    "the runner's token\n"
    "  vxm runner service [NAME]                           print a service file that keeps \"vxm runner run\" going "
    "(systemd, launchd)\n"
    "\n"
    "  --window 22:00-07:00   take jobs only in these local hours (the quiet window for heavy or timing work)\n"
    "  --idle-load 2.0        take a job only while the 1-minute load average is under this (Linux, macOS)\n"
    "  --no-contain           run jobs unconfined. Only a person's own jobs then: an agent's job needs a contained "
    "runner.\n"
    "\n"
    "Each job runs in its own folder, inside the boundary of docs/remote-control.md section 6a, with:\n"
    "  VXM_JOB_ID, VXM_PROJECT, VXM_ARTIFACTS (files left there are uploaded: up to 8 MB each are kept by Vexmoor "
    "for 14 days,\n"
    "  bigger ones stay on this computer and are listed with their path), VXM_TV_SHOW and VXM_JOB_TOKEN when the job "
    "was\n"
    "  submitted with --tv (then \"$VXM\" tv post ... shows progress on that show page), and VXM (this vxm).\n";

namespace {

std::vector<std::string> positionals(const args_t& a) {
  return wordsPositional(a, {"-R", "--repo", "--labels", "--name", "--work", "--window", "--idle-load", "--host-id"});
}

// The options before a lone "--".
args_t head(const args_t& a) {
  args_t out;
  for (const auto& w : a) {
    if (w == "--") break;
    out.push_back(w);
  }
  return out;
}

std::optional<std::string> opt(const args_t& a, std::string_view name) { return wordsValue(a, name); }

std::string firstPositional(const args_t& a) {
  auto p = positionals(a);
  return p.empty() ? "" : p[0];
}

std::vector<std::string> splitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t from = 0;
  for (;;) {
    size_t at = s.find(',', from);
    out.push_back(s.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) return out;
    from = at + 1;
  }
}

std::string cacheBase() {
  std::string c = plat::getEnv("XDG_CACHE_HOME");
  if (!c.empty() && c[0] == '/') return c;
  std::string h = plat::homeDir();
  return h.empty() ? "" : h + "/.cache";
}

std::string joinLabels(const json& v) {
  std::string out;
  if (v.is_array())
    for (const auto& l : v)
      if (l.is_string()) out += (out.empty() ? "" : ",") + l.get<std::string>();
  return out;
}

base::Error selftestCmd(client& c, const std::string& cfg, const args_t& a) {
  auto picked = pickRunner(cfg, firstPositional(a), "");
  runnerConf r = picked ? *picked : runnerConf{};
  selfTest t = runnerSelfTest(c, cfg, r);
  (void)c.stdout_->write(fmt::format("containment: {} (linux, {})\n", t.state, t.detail));
  if (t.state != "ok") return base::newError("jobs here would not be kept away from this device's keys");
  return {};
}

base::Error listCmd(client& c, const base::Context& ctx, const std::string& cfg, const std::string& project,
                    const std::string& P, const args_t& a) {
  socialCLI s{c};
  json v;
  if (base::Error e = s.call(ctx, "GET", P, nullptr, &v)) return issueErr(e);
  if (wordsSwitch(a, "--json")) return printJSON(*c.stdout_, v);
  std::string out;
  const json& rows = v.is_object() && v.contains("runners") && v["runners"].is_array() ? v["runners"] : json::array();
  for (const auto& r : rows) {
    if (!r.is_object()) continue;
    std::string status = r.value("state", "");
    if (r.value("paused", false)) status += ", paused";
    int64_t busy = r.contains("busy_job") && r["busy_job"].is_number_integer() ? r["busy_job"].get<int64_t>() : 0;
    status += busy >= 1 ? fmt::format(", running job {}", busy) : r.value("online", false) ? ", online" : ", offline";
    int64_t id = r.contains("id") && r["id"].is_number_integer() ? r["id"].get<int64_t>() : 0;
    // A runner that never said hello has told nobody how its jobs are kept.
    std::string contain = r.contains("contain") && r["contain"].is_string() ? r["contain"].get<std::string>() : "";
    if (contain.empty()) contain = "unknown";
    out += termClean(fmt::format("{:<4} {:<20} {:<28} {:<8} {}, containment {}, by {}\n", id, r.value("name", ""),
                                 joinLabels(r.value("labels", json::array())), r.value("os", ""), status, contain,
                                 r.value("registered_by", "")));
  }
  if (rows.empty()) out += "No runners yet: vxm runner register --labels linux -R " + project + "\n";
  for (const auto& r : loadRunners(cfg))
    if (base::lower(r.project) == base::lower(project))
      out += termClean(fmt::format("this computer: {} (work {})\n", r.name, r.work));
  return put(c, out);
}

}  // namespace

base::Error runnerCmd(client& c, const base::Context& ctx, const args_t& given) {
  args_t args = given;
  std::string sub = "ls";
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h" || args[0].empty() || args[0][0] != '-')) {
    sub = args[0];
    args.erase(args.begin());
  }
  std::string cfg = configDirOf(c.settings);
  if (sub == "help" || sub == "--help" || sub == "-h") return put(c, std::string(kRunnerHelp));
  args_t h = head(args);
  if (sub == "run" || sub == "service") {
    auto r = pickRunner(cfg, firstPositional(h), opt(h, "-R").value_or(""));
    if (!r) return r.error();
    if (sub == "service") return put(c, runnerService(*r, vxmExe()));
    return runnerRun(c, ctx, cfg, wordsSwitch(h, "--once"), *r);
  }
  if (sub == "selftest") return selftestCmd(c, cfg, h);

  auto picked = issueProject(c, ctx, args);
  if (!picked) return picked.error();
  const std::string& project = picked->project;
  args = head(picked->words);
  std::string P = projectBase(project) + "/runners";
  socialCLI s{c};

  if (sub == "ls" || sub == "list") return listCmd(c, ctx, cfg, project, P, args);
  if (sub == "approve" || sub == "revoke" || sub == "pause" || sub == "resume") {
    std::string word = firstPositional(args);
    if (word.empty()) return errUsage("vxm runner {} ID|NAME", sub);
    json body = json::object(), v;
    if (base::Error e = s.call(ctx, "POST", P + "/" + base::pathSegmentEscape(word) + "/" + sub, &body, &v))
      return issueErr(e);
    bool paused = v.is_object() && v.contains("paused") && v["paused"].is_boolean() && v["paused"].get<bool>();
    base::Error e = put(c, termClean(fmt::format("runner {}: {}{}\n", naturalOf(v, "name"), naturalOf(v, "state"),
                                                 paused ? ", paused" : "")));
    if (sub == "revoke")
      for (const auto& r : loadRunners(cfg))
        if (base::lower(r.project) == base::lower(project) &&
            (base::lower(r.name) == base::lower(word) || std::to_string(r.id) == word)) {
          std::error_code ec;
          fs::remove(runnerFile(cfg, r.project, r.name), ec);
        }
    return e;
  }
  if (sub == "register") {
    std::vector<std::string> labels;
    for (auto& l : splitComma(opt(args, "--labels").value_or("")))
      if (!l.empty()) labels.push_back(l);
    std::string host = plat::hostName();
    std::string name = opt(args, "--name").value_or(base::lower(host.substr(0, host.find('.'))) + "-linux");
    std::string window = opt(args, "--window").value_or("");
    if (opt(args, "--window"))
      if (auto w = parseWindow(window); !w) return coded(2, w.error());
    double idle = 0;
    if (auto il = opt(args, "--idle-load")) {
      char* end = nullptr;
      std::string t(base::trimSpace(*il));
      idle = t.empty() ? 0 : std::strtod(t.c_str(), &end);
      if (t.empty() || !end || *end || !std::isfinite(idle) || idle <= 0)
        return errUsage("--idle-load takes a number, e.g. 2.0");
    }
    std::string hid = opt(args, "--host-id").value_or(hostID());
    bool noContain = wordsSwitch(args, "--no-contain");
    std::string work = opt(args, "--work").value_or("");
    std::string key = project;
    std::replace(key.begin(), key.end(), '/', '_');
    const std::string runnerFolder = "/vexmoor/runner/" + key + "_" + name;
    const std::string defaultWork = cacheBase() + runnerFolder;
    const bool workGiven = !work.empty();
    if (!workGiven) work = defaultWork;
    std::error_code ec;
    fs::path abs = fs::absolute(work, ec);
    if (ec) return base::errorf("--work {}: {}", work, ec.message());
    work = abs.lexically_normal().string();
    while (work.size() > 1 && work.back() == '/') work.pop_back();
    ojson body;
    body["name"] = name;
    body["labels"] = labels;
    body["host"] = hid;
    body["os"] = fmt::format("{}/{}", base::httpOSName(), base::httpArchName());
    body["version"] = buildID;
    json v;
    json jb = json::parse(body.dump());
    if (base::Error e = s.call(ctx, "POST", P, &jb, &v)) return issueErr(e);
    runnerConf r;
    r.server = c.server;
    r.project = project;
    r.name = name;
    r.id = v.is_object() && v.contains("id") && v["id"].is_number_integer() ? v["id"].get<int64_t>() : 0;
    r.token = v.is_object() ? v.value("token", "") : "";
    if (v.is_object() && v.contains("labels") && v["labels"].is_array())
      for (const auto& l : v["labels"])
        if (l.is_string() && !l.get<std::string>().empty()) r.labels.push_back(l.get<std::string>());
    r.work = work;
    r.window = window;
    r.idleLoad = idle;
    r.hostId = hid;
    r.noContain = noContain;
    base::Error saved = r.token.empty() ? base::newError("the server gave no token") : saveRunner(cfg, r);
    if (saved) {
      // A runner whose token is lost can never run: it is taken back at once.
      json empty = json::object();
      if (r.id > 0 && !r.token.empty())
        (void)s.call(ctx, "POST", P + "/" + std::to_string(r.id) + "/revoke", &empty, nullptr);
      return base::errorf("the runner was registered (id {}) but its token could not be saved: {}", r.id, saved.text());
    }
    std::string out = termClean(v.is_object() ? v.value("line", "") : "") + "\n";
    (void)put(c, out);
    selfTest t = runnerSelfTest(c, cfg, r);
    out = termClean(fmt::format("containment here: {} ({})\n", t.state, t.detail));
    if (t.state != "ok" && !noContain)
      out +=
          "Jobs will not run until containment works here (or the runner is registered with --no-contain for your "
          "own jobs).\n";
    if (!noContain) {
      auto env = [](const std::string& n) { return plat::getEnv(n.c_str()); };
      auto refused = [&](const std::string& dir) { return rcLowLabelWhy(dir + "/1", env, cfg, rcProductPlaces(cfg)); };
      if (std::string why = refused(work); !why.empty()) {
        // The advice names a folder that takes the jobs' writes here: the default one, or the
        // runner folder of the home's own cache when the cache folder lies elsewhere.
        std::string advice = "; register with a --work folder of its own";
        const std::string home = plat::homeDir();
        if (workGiven && refused(defaultWork).empty()) advice += " (or leave --work out)";
        else if (const std::string other = home + "/.cache" + runnerFolder;
                 !home.empty() && home[0] == '/' && other != work && refused(other).empty())
          advice += ", such as " + other;
        else advice += " outside those folders";
        out += "Jobs cannot write in their folders here: " + termClean(why) + termClean(advice) + "\n";
      }
    }
    out += fmt::format("Start it: vxm runner run {} -R {}\n", name, project);
    return put(c, out);
  }
  (void)c.stderr_->write(kRunnerHelp);
  return base::errorf("unknown: vxm runner {}", sub);
}

base::Error put(client& c, const std::string& text) { return c.stdout_->write(text); }

std::string naturalOf(const json& o, const char* key) {
  if (!o.is_object() || !o.contains(key)) return "<nil>";
  const json& v = o[key];
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "<nil>";
  if (v.is_number_float()) return fmt::format("{}", v.get<double>());
  return v.dump();
}

std::string safeText(std::string_view s) { return termClean(s); }

}  // namespace vxm
