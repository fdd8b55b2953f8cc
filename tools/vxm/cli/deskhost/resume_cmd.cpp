// `vxm desk resume`: what should run against what does, and the want changes, notes and wakes
// that reach the supervisor through the resume store.
#include <filesystem>

#include <fmt/format.h>

#include "agents/xdcall.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "core/client.h"
#include "core/exitcode.h"
#include "core/procs.h"
#include "deskhost/deskhost.h"
#include "deskhost/noask.h"
#include "deskhost/resume.h"
#include "plat/fs.h"
#include "sessions/facts.h"

namespace vxm {

namespace {

using ojson = nlohmann::ordered_json;

const char* const kResumeUsage =
    "vxm desk resume status [--json]         every lane and tab: want vs actual, last exit, next try\n"
    "vxm desk resume add NAME --dir D [--sid S] [--model M] [--cwd C] -- CMD...\n"
    "                                        register a worker (root's launch_detached.sh does this)\n"
    "vxm desk resume adopt [--lanes DIR]     register every lane that runs now from DIR (root-scratch/lanes)\n"
    "vxm desk resume stop NAME|SID           the person stopped it: never started again\n"
    "vxm desk resume start NAME|SID          want it running again (clears a crash loop)\n"
    "vxm desk resume done NAME               it finished\n"
    "vxm desk resume prompt SID TEXT|-       what a resumed session is told first (- clears)\n"
    "vxm desk resume wake                    act as if the computer just woke (tests)\n"
    "vxm desk resume repair [--apply] [--tab TITLE|SID]\n"
    "                                        tabs on an older copy of their conversation than another account dir "
    "holds\n"
    "                                        (dry run by default; never stops or restarts a session)\n";

int64_t nowSec() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string nanoStamp() {
  auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::string s = base::rfc3339UTC(static_cast<std::time_t>(ns / 1000000000));
  // "…:SSZ" takes its fraction before the zone.
  return s.substr(0, s.size() - 1) + fmt::format(".{:09}Z", ns % 1000000000);
}

struct resumeRow {
  std::string Key, Kind, Name, Sid, Want, Actual, Last, Next, Note;
  ojson json() const {
    ojson j;
    j["key"] = Key;
    j["kind"] = Kind;
    j["name"] = Name;
    if (!Sid.empty()) j["sid"] = Sid;
    j["want"] = Want;
    j["actual"] = Actual;
    if (!Last.empty()) j["last_exit"] = Last;
    if (!Next.empty()) j["next"] = Next;
    if (!Note.empty()) j["note"] = Note;
    return j;
  }
};

// The first `n` characters, counting code points.
std::string firstChars(const std::string& s, size_t n, size_t& count) {
  count = 0;
  size_t i = 0;
  for (; i < s.size(); i++)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == n) break;
      count++;
    }
  return s.substr(0, i);
}

std::string padRight(const std::string& s, size_t width) {
  size_t n = 0;
  firstChars(s, SIZE_MAX, n);
  return n >= width ? s : s + std::string(width - n, ' ');
}

std::pair<std::vector<resumeRow>, resumeState> statusRows(const std::string& stateDir, const std::string& dir,
                                                          const std::set<std::string>& moreSids = {}) {
  auto st = resumeLoadState(dir);
  auto live = resumeLive(resumeRealWorld().liveCmdLines());
  live.sids.insert(moreSids.begin(), moreSids.end());
  const int64_t now = nowSec();
  std::vector<resumeRow> rows;
  for (const auto& e : resumeEntries(dir)) {
    resumeRow r{"lane:" + e.Name, "lane", e.Name, e.Sid, e.Want, live.has(e.Name, e.Sid) ? "running" : "stopped"};
    if (e.Want != "running") r.Note = e.Why;
    if (auto it = st.Runs.find(r.Key); it != st.Runs.end()) {
      const auto& run = it->second;
      r.Last = run.LastReason;
      if (!run.Failed.empty()) {
        r.Actual = "failed";
        r.Note = run.Failed;
      } else if (e.Want == "running" && r.Actual != "running" && run.NextAt > 0) {
        r.Next = run.NextAt > now ? "in " + resumeDur(run.NextAt - now) : "now";
      }
    }
    rows.push_back(std::move(r));
  }
  for (const auto& t : deskTabRecs(stateDir)) {
    if (t.Sid.empty()) continue;
    std::string provider = t.Provider.empty() ? "claude" : t.Provider;
    resumeRow r{"tab:" + provider + ":" + t.Sid, "tab", t.Title, t.Sid};
    r.Want = resumeTabStopped(dir, provider, t.Sid) ? "stopped-by-person" : t.Want.empty() ? "-" : t.Want;
    r.Actual = live.sids.count(t.Sid) ? "running" : "stopped";
    if (auto it = st.Runs.find(r.Key); it != st.Runs.end()) {
      r.Last = it->second.LastReason;
      if (!it->second.Failed.empty()) {
        r.Actual = "failed";
        r.Note = it->second.Failed;
      }
    }
    if (!resumePrompt(dir, t.Sid).empty()) r.Note = std::string(base::trimSpace(r.Note + " has a resume note"));
    rows.push_back(std::move(r));
  }
  return {rows, st};
}

base::Error statusCmd(client& c, const std::string& stateDir, const std::string& dir, bool asJSON) {
  // The desk host's own running tabs count as well: a tab's program need not name its session
  // on its command line (a new one learns its id only later).
  nlohmann::json listed;
  std::set<std::string> hostSids;
  if (!xdCall(&listed, std::chrono::seconds(2), nlohmann::json{{"op", "list"}})) hostSids = resumeHostSids(listed);
  auto [rows, st] = statusRows(stateDir, dir, hostSids);
  if (asJSON) {
    ojson out;
    if (rows.empty()) out["rows"] = nullptr;
    else {
      out["rows"] = ojson::array();
      for (const auto& r : rows) out["rows"].push_back(r.json());
    }
    auto sup = base::jsonParse(resumeStateJSON(st));
    out["supervisor"] = sup ? ojson(*sup) : ojson::object();
    return printJSON(*c.stdout_, out);
  }
  std::string text = "resume supervisor: ";
  if (st.At == 0) text += "no desk host has swept yet (Vexmoor Desktop not opened since this was installed?)\n";
  else
    text += fmt::format("desk host {}{}, last sweep {} ago, network {}\n", st.Pid,
                        processAlive(st.Pid) ? ", running" : ", NOT running", resumeDur(nowSec() - st.At), st.Net);
  int marked = 0;
  std::set<std::string> liveTabs;
  for (const auto& r : rows) {
    bool mark = r.Want == "running" && r.Actual != "running";
    marked += mark;
    if (r.Kind == "tab" && r.Actual == "running") liveTabs.insert(r.Sid);
    size_t n = 0;
    std::string name = firstChars(r.Name, 34, n);
    if (name.size() < r.Name.size()) name = firstChars(r.Name, 33, n) + "…";
    std::string line = fmt::format("{}{} {} {} want {} {}", mark ? "! " : "  ", padRight(r.Kind, 4), padRight(name, 34),
                                   padRight(r.Sid.substr(0, 8), 8), padRight(r.Want, 17), padRight(r.Actual, 8));
    if (!r.Last.empty()) line += "  last: " + r.Last;
    if (!r.Next.empty()) line += "  next: " + r.Next;
    if (!r.Note.empty()) line += "  (" + r.Note + ")";
    text += line + "\n";
  }
  text += fmt::format("{} entries, {} want running but are not\n", rows.size(), marked);
  for (const auto& chk : claudeTabChecks(stateDir, liveTabs))
    if (std::string v = chk.line(chk.Title + " (" + chk.Sid.substr(0, 8) + ")"); !v.empty()) text += "! " + v + "\n";
  (void)c.stdout_->write(text);
  return {};
}

base::Error addCmd(client& c, const std::string& dir, const std::vector<std::string>& args) {
  const base::Error usage =
      base::newError("usage: vxm desk resume add NAME --dir D [--sid S] [--model M] [--cwd C] -- CMD...");
  auto dash = std::find(args.begin(), args.end(), "--");
  std::vector<std::string> opts(args.begin(), dash);
  std::vector<std::string> cmd(dash == args.end() ? dash : dash + 1, args.end());
  std::vector<std::string> names;
  for (size_t i = 0; i < opts.size(); i++) {
    const auto& o = opts[i];
    if (o == "--dir" || o == "--sid" || o == "--model" || o == "--cwd") i++;
    else if (!o.starts_with("--")) names.push_back(o);
  }
  if (names.size() != 1 || !resumeLaneName(names[0]) || cmd.empty()) return usage;
  resumeEntry e;
  e.Name = names[0];
  e.Dir = flagValue(opts, "--dir", "");
  e.Sid = flagValue(opts, "--sid", "");
  e.Model = flagValue(opts, "--model", "");
  e.Cwd = flagValue(opts, "--cwd", "");
  if (e.Cwd.empty()) {
    std::error_code ec;
    e.Cwd = std::filesystem::current_path(ec).string();
  }
  e.Argv = cmd;
  e.Want = "running";
  e.Added = nowSec();
  for (const char* k : {"PATH", "VEXMOOR_ACCOUNT", "LANE_ACCOUNT", "HOME"})
    if (std::string v = plat::getEnv(k); !v.empty()) e.Env[k] = v;
  if (e.Sid.empty() && !e.Dir.empty())
    if (auto body = base::readRegularFile(e.Dir + "/session", 1 << 20)) e.Sid = resumeFirstUUID(*body);
  if (base::Error err = resumeSave(dir, e)) return err;
  (void)c.stdout_->write("registered " + e.Name + " (want running)\n");
  return {};
}

base::Error adoptCmd(client& c, const std::string& dir, const std::vector<std::string>& args) {
  std::string lanes = flagValue(args, "--lanes", deskLanesDir());
  if (lanes.empty()) return base::newError("no lanes folder (--lanes DIR)");
  const std::string parent = std::filesystem::path(lanes).parent_path().string();
  const std::string launcher = parent + "/lane_launch.sh";
  std::set<std::string> seen;
  int adopted = 0;
  for (const auto& line : resumeRealWorld().liveCmdLines()) {
    size_t at = line.find("lane_launch.sh ");
    if (at == std::string::npos || line.find("lane_wait") != std::string::npos) continue;
    std::vector<std::string> words = base::fields(line.substr(at + 15));
    if (words.size() < 2 || !resumeLaneName(words[0]) || !seen.insert(words[0]).second) continue;
    const std::string& name = words[0];
    std::string model = words.size() > 2 ? words[2] : "opus";
    std::error_code ec;
    if (!std::filesystem::is_directory(lanes + "/" + name, ec) || resumeEntryNamed(dir, name) ||
        !std::filesystem::exists(launcher, ec))
      continue;
    resumeEntry e;
    e.Name = name;
    e.Dir = lanes + "/" + name;
    e.Model = model;
    e.Cwd = parent;
    e.Want = "running";
    e.Added = nowSec();
    std::string brief = words[1].starts_with("/") ? words[1] : parent + "/" + words[1];
    e.Argv = {"/bin/bash", launcher, name, brief, model};
    e.Env["VEXMOOR_ACCOUNT"] = "terminal";
    if (std::string path = plat::getEnv("PATH"); !path.empty()) e.Env["PATH"] = path;
    e.Why = "adopted while running";
    if (auto body = base::readRegularFile(e.Dir + "/session", 1 << 20)) e.Sid = resumeFirstUUID(*body);
    if (resumeSave(dir, e)) continue;
    adopted++;
    (void)c.stdout_->write("adopted " + name + " (" + model + ")\n");
  }
  (void)c.stdout_->write(fmt::format("{} lanes adopted\n", adopted));
  return {};
}

base::Error wantCmd(client& c, const std::string& dir, const std::string& word, const std::string& target) {
  const std::string want = word == "stop" ? "stopped-by-person" : word == "start" ? "running" : "done";
  if (resumeLaneName(target) && resumeFirstUUID(target).empty()) {
    if (base::Error err = resumeSetWant(dir, target, want, "vxm desk resume " + word))
      return base::errorf("no lane {} in the registry: {}", target, err.text());
    if (word == "start") resumeClearFailed(dir, "lane:" + target);
    (void)c.stdout_->write(target + ": want " + want + "\n");
    return {};
  }
  std::string sid = resumeFirstUUID(target);
  if (sid.empty()) return base::newError("NAME (a lane) or a session id");
  size_t colon = target.find(':');
  std::string provider = colon != std::string::npos && colon > 0 ? target.substr(0, colon) : "claude";
  // The provider names a file: only a provider this build knows may do so.
  if (!sessProvider(provider)) return base::newError("NAME (a lane) or a session id");
  if (word == "start") {
    std::error_code ec;
    std::filesystem::remove(resumeStoppedFile(dir, provider, sid), ec);
    std::filesystem::remove(dir + "/stopped/" + provider + ":" + sid, ec);
    resumeClearFailed(dir, "tab:" + provider + ":" + sid);
  } else {
    if (base::Error err = base::makeDirs(dir + "/stopped", 0700)) return err;
    if (base::Error err = base::writeFileAtomic(resumeStoppedFile(dir, provider, sid), localStamp() + "\n", 0600))
      return err;
  }
  (void)c.stdout_->write(provider + ":" + sid + ": want " + want + "\n");
  return {};
}

base::Error promptCmd(client& c, const std::string& dir, const std::vector<std::string>& args) {
  std::string sid = args.empty() ? "" : resumeFirstUUID(args[0]);
  if (sid.empty() || args.size() < 2) return base::newError("usage: vxm desk resume prompt SID TEXT|-");
  const std::string path = dir + "/onresume/" + sid + ".txt";
  if (args[1] == "-") {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    (void)c.stdout_->write("resume note cleared\n");
    return {};
  }
  std::string text;
  for (size_t i = 1; i < args.size(); i++) text += (i > 1 ? " " : "") + args[i];
  if (base::Error err = base::makeDirs(dir + "/onresume", 0700)) return err;
  if (base::Error err = base::writeFileAtomic(path, text + "\n", 0600)) return err;
  (void)c.stdout_->write("resume note set: " + path + "\n");
  return {};
}

}  // namespace

std::set<std::string> resumeHostSids(const nlohmann::json& listReply) {
  std::set<std::string> out;
  if (!listReply.is_object()) return out;
  auto rows = listReply.find("sessions");
  if (rows == listReply.end() || !rows->is_array()) return out;
  for (const auto& r : *rows) {
    if (!r.is_object()) continue;
    auto state = r.find("state"), sid = r.find("sid");
    if (state == r.end() || !state->is_string() || *state != "running") continue;
    if (sid == r.end() || !sid->is_string() || sid->get_ref<const std::string&>().empty()) continue;
    out.insert(sid->get<std::string>());
  }
  return out;
}

nlohmann::ordered_json resumeSummary(const std::string& stateDir, const std::set<std::string>& liveSids) {
  auto [rows, st] = statusRows(stateDir, resumeDir(stateDir), liveSids);
  int tabs = 0, lanes = 0, failed = 0, waiting = 0;
  for (const auto& r : rows) {
    if (r.Want != "running") continue;
    (r.Kind == "tab" ? tabs : lanes)++;
    if (r.Actual == "failed") failed++;
    else if (r.Actual != "running") waiting++;
  }
  ojson j;
  j["tabs"] = tabs;
  j["lanes"] = lanes;
  j["failed"] = failed;
  j["waiting"] = waiting;
  j["net"] = st.Net;
  return j;
}

base::Error deskResumeCmd(client& c, const std::vector<std::string>& args) {
  std::string w = args.empty() ? std::string() : args[0];
  std::vector<std::string> rest(args.empty() ? args.end() : args.begin() + 1, args.end());
  if (w.empty() || w == "-h" || w == "--help" || w == "help") {
    (void)c.stdout_->write(kResumeUsage);
    return {};
  }
  if (w == "repair") return resumeRepairCmd(c, rest);
  const std::string stateDir = deskStateDir(c);
  const std::string dir = resumeDir(stateDir);
  if (w == "status" || w == "ls") {
    bool asJSON = false;
    for (const auto& a : rest) {
      if (a == "--") break;
      if (a == "--json") asJSON = true;
    }
    return statusCmd(c, stateDir, dir, asJSON);
  }
  if (w == "add") return addCmd(c, dir, rest);
  if (w == "adopt") return adoptCmd(c, dir, rest);
  if (w == "stop" || w == "start" || w == "done") {
    if (rest.size() != 1) return base::newError("usage: vxm desk resume " + w + " NAME|SID");
    return wantCmd(c, dir, w, rest[0]);
  }
  if (w == "prompt") return promptCmd(c, dir, rest);
  if (w == "wake") {
    if (base::Error err = base::makeDirs(dir, 0700)) return err;
    if (base::Error err = base::writeFileAtomic(dir + "/wake", nanoStamp() + "\n", 0600)) return err;
    (void)c.stdout_->write("wake noted; the desk host sweeps within a few seconds\n");
    return {};
  }
  return base::newError("unknown: vxm desk resume " + w + "\n" + kResumeUsage);
}

}  // namespace vxm
