// The runner's settings files: one sealed JSON record per runner in the config folder's
// "remote/runners", the choice of one, the host id and the hours a runner takes jobs in.
#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "core/protect.h"
#include "hosttools/contain.h"
#include "internal.h"
#include "plat/fs.h"
#include "plat/nofollow.h"
#include "plat/sysinfo.h"

namespace vxm {

namespace fs = std::filesystem;

namespace {

// Keeps each runner's settings as one JSON file whose token is sealed, and answers the questions
// the claim loop asks of them. saveRunner goes through runnerEncode to the file; loadRunners goes
// back through runnerDecode, and pickRunner narrows that list to one. In memory the token is
// plain, so sealing and unsealing happen just at these two ends. The time window stays text in the
// record and is parsed again at each check.
constexpr std::string_view kSealed = "sealed:";

// A project is written OWNER/PROJECT, and the slash would otherwise name a subfolder: "ann/tool"
// becomes "ann_tool".
std::string fileKey(std::string project) {
  std::replace(project.begin(), project.end(), '/', '_');
  return project;
}

}  // namespace

std::string runnersDir(const std::string& configFolder) { return configFolder + "/remote/runners"; }

std::string runnerFile(const std::string& configFolder, const std::string& project, const std::string& name) {
  return runnersDir(configFolder) + "/" + fileKey(project) + "_" + name + ".json";
}

// Sealing comes first, so a token that cannot be sealed yields an error and no text at all.
base::Result<std::string> runnerEncode(const runnerConf& r) {
  auto sealed = protectData(r.token);
  if (!sealed) return std::unexpected(sealed.error());
  ojson v;
  v["server"] = r.server;
  v["project"] = r.project;
  v["name"] = r.name;
  v["id"] = r.id;
  v["token"] = std::string(kSealed) + base::encodeBase64(*sealed);
  v["labels"] = r.labels;
  v["work"] = r.work;
  // Optional settings are left out at their defaults; runnerDecode then leaves the field at that
  // same default, so a round trip changes nothing.
  if (!r.window.empty()) v["window"] = r.window;
  if (r.idleLoad != 0) v["idle_load"] = r.idleLoad;
  v["host_id"] = r.hostId;
  if (r.noContain) v["no_contain"] = true;
  // With the library's default handler, dump throws on bytes that are not UTF-8; replace writes a
  // substitute character instead.
  return v.dump(2, ' ', false, ojson::error_handler_t::replace);
}

base::Result<runnerConf> runnerDecode(std::string_view text) {
  auto v = base::jsonParse(text);
  if (!v || !v->is_object()) return std::unexpected(base::newError("not a runner's settings"));
  runnerConf r;
  // A missing or null key keeps the field's default and counts as fine; a value of another type
  // rejects the record.
  auto str = [&](const char* k, std::string& out) {
    auto it = v->find(k);
    if (it == v->end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  bool ok = str("server", r.server) && str("project", r.project) && str("name", r.name) && str("work", r.work) &&
            str("window", r.window) && str("host_id", r.hostId) && str("token", r.token);
  // Each later block tests ok first, so once one key has the wrong type no further field is filled
  // in.
  if (auto it = v->find("id"); ok && it != v->end() && !it->is_null()) {
    ok = it->is_number_integer();
    if (ok) r.id = it->get<int64_t>();
  }
  if (auto it = v->find("idle_load"); ok && it != v->end() && !it->is_null()) {
    ok = it->is_number();
    if (ok) r.idleLoad = it->get<double>();
  }
  if (auto it = v->find("no_contain"); ok && it != v->end() && !it->is_null()) {
    ok = it->is_boolean();
    if (ok) r.noContain = it->get<bool>();
  }
  // One label that is not a string rejects the whole record rather than being dropped, so a runner
  // never loads with fewer labels than its file lists.
  if (auto it = v->find("labels"); ok && it != v->end() && !it->is_null()) {
    ok = it->is_array();
    for (const auto& l : *it)
      if (ok && (ok = l.is_string())) r.labels.push_back(l.get<std::string>());
  }
  if (!ok) return std::unexpected(base::newError("not a runner's settings"));
  // The prefix marks a sealed token: the rest is base64 of the protected bytes. A token without it
  // is taken as it stands.
  if (base::hasPrefix(r.token, kSealed)) {
    auto blob = base::decodeBase64(std::string_view(r.token).substr(kSealed.size()));
    if (!blob) return std::unexpected(base::newError("the runner's token does not open"));
    auto plain = unprotectData(*blob);
    if (!plain) return std::unexpected(base::errorf("the runner's token does not open: {}", plain.error()));
    r.token = *plain;
  }
  // Tested after unsealing, so it catches both a missing token and a sealed empty one.
  if (r.token.empty()) return std::unexpected(base::newError("the runner has no token"));
  return r;
}

std::vector<runnerConf> loadRunners(const std::string& configFolder) {
  std::vector<runnerConf> out;
  std::vector<plat::DirEntry> entries;
  std::string dir = runnersDir(configFolder);
  // A folder that cannot be listed, such as one not made yet, counts as no runners.
  if (plat::listDir(dir, entries)) return out;
  for (const auto& e : entries) {
    if (!base::hasSuffix(e.name, ".json") || e.type != plat::FileType::regular) continue;
    auto text = base::readFile(dir + "/" + e.name, 1 << 20);
    if (!text) continue;
    // Files that do not decode are passed over without a message, so one damaged record does not
    // hide the others.
    if (auto r = runnerDecode(*text)) out.push_back(std::move(*r));
  }
  std::sort(out.begin(), out.end(),
            [](const runnerConf& a, const runnerConf& b) { return a.project + a.name < b.project + b.name; });
  return out;
}

// The folder is made for its owner alone, and so is the file. The text is complete before the
// write begins, so a failure to seal leaves an earlier file for this runner untouched.
base::Error saveRunner(const std::string& configFolder, const runnerConf& r) {
  if (base::Error e = base::makeDirs(runnersDir(configFolder), 0700)) return e;
  (void)rcLabelDir(configFolder, configFolder + "/remote");
  auto text = runnerEncode(r);
  if (!text) return text.error();
  return base::writeFileAtomic(runnerFile(configFolder, r.project, r.name), *text, 0600);
}

// Names and projects compare without regard to case, and an empty one matches everything. Exactly
// one match must be left: none and several are separate errors, the latter listing the candidates.
base::Result<runnerConf> pickRunner(const std::string& configFolder, const std::string& name,
                                    const std::string& project) {
  std::vector<runnerConf> left;
  for (auto& r : loadRunners(configFolder))
    if ((name.empty() || base::lower(r.name) == base::lower(name)) &&
        (project.empty() || base::lower(r.project) == base::lower(project)))
      left.push_back(std::move(r));
  if (left.size() == 1) return left[0];
  if (left.empty())
    return std::unexpected(
        base::newError("no runner set up on this computer; vxm runner register --labels ... -R OWNER/PROJECT"));
  std::string list;
  for (const auto& r : left) list += (list.empty() ? "" : ", ") + r.project + " " + r.name;
  return std::unexpected(base::errorf("several runners here ({}): name one", list));
}

// Lowering the name first gives "Build-1" and "build-1" the same id.
std::string hostIDOf(const std::string& host) {
  return "h" + base::encodeHex(base::sha256(base::lower(host)).substr(0, 6));
}

std::string hostID() { return hostIDOf(plat::hostName()); }

// Gives minutes since midnight: "8:30-17:00" becomes 510 and 1020. Blanks around either time are
// allowed, and the start may be later than the end.
base::Result<std::pair<int, int>> parseWindow(std::string_view w) {
  auto bad = [] { return std::unexpected(base::newError("--window takes HH:MM-HH:MM")); };
  size_t dash = w.find('-');
  if (dash == std::string_view::npos) return bad();
  auto side = [](std::string_view s) -> int {
    s = base::trimSpace(s);
    size_t colon = s.find(':');
    // One or two digits before the colon and exactly two after it, so "8:30" passes and "8:3" does
    // not.
    if (colon == std::string_view::npos || colon == 0 || colon > 2 || s.size() != colon + 3) return -1;
    // With nothing but digits left, and at most two a side, the stoi calls below cannot throw.
    for (size_t i = 0; i < s.size(); i++)
      if (i != colon && (s[i] < '0' || s[i] > '9')) return -1;
    int h = std::stoi(std::string(s.substr(0, colon)));
    int m = std::stoi(std::string(s.substr(colon + 1)));
    if (h > 23 || m > 59) return -1;
    return h * 60 + m;
  };
  int a = side(w.substr(0, dash)), b = side(w.substr(dash + 1));
  if (a < 0 || b < 0) return bad();
  return std::pair{a, b};
}

bool inWindowAt(std::string_view window, int now) {
  if (window.empty()) return true;
  auto w = parseWindow(window);
  // A window that does not parse takes no jobs, whereas an empty one takes them at any hour.
  if (!w) return false;
  auto [start, end] = *w;
  // The end minute is outside the window. A start after the end runs over midnight: "22:00-06:00"
  // is 1320 and 360, so 23:00 (1380) and 05:59 (359) are in and 06:00 (360) is out.
  if (start <= end) return start <= now && now < end;
  return now >= start || now < end;
}

bool inWindow(std::string_view window, std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm lt{};
  localtime_r(&tt, &lt);
  return inWindowAt(window, lt.tm_hour * 60 + lt.tm_min);
}

std::string runnerService(const runnerConf& r, const std::string& exe) {
  // systemd splits ExecStart at blanks and reads quotes and backslashes: each word is quoted.
  auto word = [](const std::string& w) {
    std::string out = "\"";
    for (char ch : w) {
      if (ch == '"' || ch == '\\') out += '\\';
      // systemd expands % specifiers in ExecStart, so a literal one is doubled.
      if (ch == '%') out += '%';
      out += ch;
    }
    return out + "\"";
  };
  // on-failure restarts the runner after an error exit, ten seconds later, but leaves it down
  // after a clean one.
  return fmt::format(
      "# ~/.config/systemd/user/vexmoor-runner-{}.service; then: systemctl --user enable --now "
      "vexmoor-runner-{}\n"
      "[Unit]\nDescription=Vexmoor runner {}\n\n"
      "[Service]\nExecStart={} runner run {} -R {}\nRestart=on-failure\nRestartSec=10\n\n"
      "[Install]\nWantedBy=default.target\n",
      r.name, r.name, r.name, word(exe), word(r.name), word(r.project));
}

double loadAvg() {
  double l[1] = {0};
  // getloadavg returns how many samples it filled in, or -1. A result of 0 can therefore mean an
  // idle system or no reading.
  return getloadavg(l, 1) == 1 ? l[0] : 0;
}

}  // namespace vxm
