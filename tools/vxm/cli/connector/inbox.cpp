// The report inbox: reports the service holds for this device are claimed once, saved as files
// in the chosen folder and pointed to by a short text typed into a desk session, so that the
// agent working there picks them up.
#include <ctime>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/xdcall.h"
#include "base/codec.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "connector/connector.h"
#include "core/client.h"
#include "core/exitcode.h"
#include "inbox.h"
#include "member.h"
#include "plat/error.h"
#include "plat/fs.h"
#include "plat/net.h"

namespace vxm {

using namespace std::chrono_literals;

namespace {

std::string textIn(const nlohmann::json& v, const char* k) {
  auto it = v.find(k);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The host (with its port) of the service address: what the person knows the service by.
std::string serviceDomain(const client& c) {
  std::string s = c.server;
  if (auto at = s.find("://"); at != std::string::npos) s = s.substr(at + 3);
  if (auto slash = s.find('/'); slash != std::string::npos) s.resize(slash);
  return s;
}

std::string statusWords(const rcLocal& r, const std::string& dir, const std::string& session) {
  std::string target =
      session.empty() ? "the session set on " + serviceDomain(r.c) + "/admin/bugs" : "the session " + session;
  return fmt::format("Report inbox: {}. Your reports are written there and typed into {}.\n", dir, target);
}

bool isHex16(std::string_view s) {
  if (s.size() != 16) return false;
  for (char ch : s)
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  return true;
}

std::string mkdirs(const std::string& dir) {
  if (auto err = base::makeDirs(dir, 0700)) return err.text();
  return {};
}

}  // namespace

bool rcReportIDValid(std::string_view id) { return base::hasPrefix(id, "br_") && isHex16(id.substr(3)); }

rcInboxSetting reportInbox(const rcLocal& r) {
  rcInboxSetting s;
  auto text = base::readFile(r.dir + "/report-inbox.json", 1 << 20);
  if (!text) return s;
  auto v = base::jsonParse(*text);
  if (!v || !v->is_object()) return s;
  s.dir = textIn(*v, "dir");
  s.session = textIn(*v, "session");
  s.on = !s.dir.empty() && s.dir[0] == '/';
  if (!s.on) s = {};
  return s;
}

base::Error cmdReportInbox(rcLocal& r, const base::Context&, const std::vector<std::string>& args) {
  std::string action, session;
  bool sessionSet = false;
  for (size_t i = 0; i < args.size() && args[i] != "--"; i++) {
    if (args[i] == "--session") {
      if (i + 1 < args.size() && !sessionSet) session = args[i + 1];
      sessionSet = true;
      i++;
    } else if (base::hasPrefix(args[i], "--")) {
      continue;
    } else if (action.empty()) {
      action = args[i];
    }
  }
  if (action.empty() || action == "status") {
    rcInboxSetting s = reportInbox(r);
    say(r.c, s.on ? statusWords(r, s.dir, s.session) : "Report inbox: off.\n");
    return {};
  }
  if (!plat::getEnv("VXM_AGENT_CONTEXT").empty())
    return base::newError(
        "a model's command cannot choose what is typed into your sessions; do this yourself in a terminal");
  std::string file = r.dir + "/report-inbox.json";
  if (action == "off") {
    if (auto err = plat::removeFile(file); err && !err.is(plat::errNotFound))
      return base::errorf("remove {}: {}", file, err.text());
    say(r.c, "Report inbox: off.\n");
    return {};
  }
  std::string dir = action;
  if (dir[0] != '/') dir = plat::currentDir() + "/" + dir;
  dir = std::filesystem::path(dir).lexically_normal().string();
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (auto err = base::makeDirs(dir, 0700)) return base::errorf("make {}: {}", dir, err);
  session = std::string(base::trimSpace(session));
  nlohmann::ordered_json v{{"dir", dir}};
  if (!session.empty()) v["session"] = session;
  if (auto err = writeAtomic(file, v.dump(2) + "\n", 0600)) return err;
  say(r.c, statusWords(r, dir, session));
  return {};
}

// ---- the texts

std::string rcReportBody(std::string_view text, size_t n) {
  std::string s(text);
  for (size_t at; (at = s.find("\r\n")) != std::string::npos;) s.replace(at, 2, "\n");
  std::string out;
  std::string_view rest = s;
  while (!rest.empty()) {
    auto [cp, size] = base::decodeRune(rest);
    rest.remove_prefix(size ? size : 1);
    if (cp == '\r') cp = '\n';
    if (cp != '\t' && cp != '\n' && cp < 32) continue;
    if (cp >= 127 && cp <= 159) continue;
    if (cp == base::kRuneError || cp == 0x2028 || cp == 0x2029) continue;
    std::string_view cat = base::runeCategory(cp);
    if (cat == "Cf" || cat == "Co") continue;
    base::appendRune(out, cp);
  }
  out = std::string(base::trimSpace(out));
  size_t count = 0, cut = std::string::npos;
  for (std::string_view v = out; !v.empty(); count++) {
    if (count == n) cut = out.size() - v.size();
    auto [cp, size] = base::decodeRune(v);
    v.remove_prefix(size ? size : 1);
  }
  if (cut != std::string::npos && count > n) out = out.substr(0, cut) + " ... (the rest is in the report file)";
  return out;
}

std::string rcReportLine(std::string_view text, size_t n) {
  std::string s = rcReportBody(text, n);
  for (char& ch : s)
    if (ch == '\n') ch = ' ';
  return std::string(base::trimSpace(s));
}

std::string rcReportText(const client& c, const std::string& id, const nlohmann::json& report,
                         const std::string& reportPath, const std::string& shotPath, const std::string& admin) {
  std::string kind = "bug report";
  if (auto body = report.find("body"); body != report.end() && body->is_object()) {
    std::string k = textIn(*body, "kind");
    if (k == "feature") kind = "feature request";
    if (k == "reply") kind = "reported reply";
  }
  std::vector<std::string> details;
  // Beyond the year 9999 a time cannot be written as a date (nor held without overflow).
  if (auto at = report.find("created_at");
      at != report.end() && at->is_number() && at->get<double>() > 0 && at->get<double>() < 253402300800.0) {
    std::time_t t = static_cast<std::time_t>(at->get<double>());
    std::tm tm{};
    if (gmtime_r(&t, &tm)) {
      char buf[32];
      std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%SZ", &tm);
      details.push_back(rcReportLine(buf, 200));
    }
  }
  for (const char* k : {"build", "device"}) details.push_back(rcReportLine(textIn(report, k), 200));
  std::erase_if(details, [](const std::string& d) { return d.empty(); });
  std::string out = "[vxm report push, from " + serviceDomain(c) + "] New " + kind + " " + id;
  if (!details.empty()) {
    out += " (";
    for (size_t i = 0; i < details.size(); i++) out += (i ? ", " : "") + details[i];
    out += ")";
  }
  out += ":\n" + rcReportBody(textIn(report, "message"), 4000) + "\n";
  out += "Report: " + reportPath;
  if (!shotPath.empty()) out += "\nScreenshot: " + shotPath;
  std::string adminLine = rcReportLine(admin, 300);
  if (base::hasPrefix(adminLine, "https://") || base::hasPrefix(adminLine, "http://")) out += "\nAdmin: " + adminLine;
  return out;
}

// ---- the desk sessions

base::Result<nlohmann::json> deskSessList() {
  nlohmann::json out;
  if (auto err = xdCall(&out, 10s, {{"op", "list"}})) return std::unexpected(err);
  auto it = out.find("sessions");
  if (it == out.end() || !it->is_array()) return nlohmann::json::array();
  return *it;
}

base::Result<nlohmann::json> rcReportSession(const std::string& name) {
  auto rows = deskSessList();
  if (!rows) return std::unexpected(rows.error());
  std::vector<nlohmann::json> matches;
  for (const auto& row : *rows) {
    if (!row.is_object()) continue;
    std::string title = textIn(row, "title"), own = textIn(row, "name");
    if (base::lower(own) == base::lower(name) || (!title.empty() && base::lower(title) == base::lower(name)))
      matches.push_back(row);
  }
  if (matches.empty())
    return std::unexpected(base::errorf("no session named {} in Vexmoor Desktop on this computer", base::quote(name)));
  // The running one is the one the person works in; the first otherwise.
  for (const auto& m : matches)
    if (textIn(m, "state") == "running") return m;
  return matches.front();
}

// Types the text into the session (woken first when its program has ended); whether it waits
// behind what the person is typing.
base::Result<bool> deskSessType(const nlohmann::json& sess, const std::string& text) {
  std::string id = textIn(sess, "id");
  if (textIn(sess, "state") != "running")
    if (auto err = xdCall(nullptr, 60s, {{"op", "resume"}, {"id", id}})) return std::unexpected(err);
  nlohmann::json out;
  if (auto err = xdCall(&out, 60s, {{"op", "input"}, {"id", id}, {"cmd", "send"}, {"text", text}}))
    return std::unexpected(err);
  return textIn(out, "id") == "queued";
}

base::Result<std::string> rcReportDeliver(const client& c, const rcInboxSetting& in, const std::string& id,
                                          const nlohmann::json& claim) {
  if (std::string err = mkdirs(in.dir); !err.empty()) return std::unexpected(base::newError(err));
  auto rep = claim.find("report");
  if (rep == claim.end() || !rep->is_object())
    return std::unexpected(base::newError("the site sent a report that does not read"));
  std::string reportPath = in.dir + "/" + id + ".json";
  if (auto err = writeAtomic(reportPath, rep->dump(1) + "\n", 0600)) return std::unexpected(err);
  std::string shotPath;
  std::string shot64 = textIn(claim, "shot");
  if (!shot64.empty()) {
    auto shot = base::decodeBase64(shot64);
    if (!shot) return std::unexpected(base::newError("the site sent a screenshot that does not read"));
    shotPath = in.dir + "/" + id + (textIn(claim, "shot_type") == "image/jpeg" ? ".jpg" : ".png");
    if (auto err = writeAtomic(shotPath, *shot, 0600)) return std::unexpected(err);
  }
  std::string target = in.session.empty() ? std::string(base::trimSpace(textIn(claim, "target"))) : in.session;
  if (target.empty()) return std::unexpected(base::newError("no session to send to"));
  auto sess = rcReportSession(target);
  if (!sess) return std::unexpected(sess.error());
  auto queued = deskSessType(*sess, rcReportText(c, id, *rep, reportPath, shotPath, textIn(claim, "url")));
  if (!queued) return std::unexpected(queued.error());
  std::string name = textIn(*sess, "name");
  if (name.empty()) name = textIn(*sess, "title");
  return rcClean(name) + (*queued ? ", after the person's typing" : "");
}

// ---- pushing

namespace {

std::mutex& reportLock() {
  static std::mutex mu;
  return mu;
}

bool statusIs(const base::Error& err, int status) {
  auto* e = base::as<apiError>(err);
  return e && e->Status == status;
}

void pushReport(rcDaemon& d, const base::Context& ctx, const rcInboxSetting& in, const std::string& id) {
  std::string device = d.r->keys->id();
  nlohmann::json body = nlohmann::ordered_json{{"device", device}, {"id", id}};
  nlohmann::json claim;
  if (auto err = d.r->api(ctx, "POST", "/reports/claim", &body, &claim)) {
    if (!statusIs(err, 409)) d.logf(fmt::format("report {}: claim: {}", id, err.text()));
    return;
  }
  if (!claim.is_object()) claim = nlohmann::json::object();
  auto note = rcReportDeliver(d.c, in, id, claim);
  d.r->reloadState();
  nlohmann::json done = nlohmann::ordered_json{{"device", device},
                                               {"id", id},
                                               {"name", d.r->st().Name},
                                               {"note", note ? *note : rcClean(note.error().text())},
                                               {"ok", note.has_value()}};
  if (note) {
    d.logf(fmt::format("report {}: typed into {}", id, base::quote(*note)));
  } else {
    d.logf(fmt::format("report {}: {}", id, note.error().text()));
  }
  if (auto err = d.r->api(ctx, "POST", "/reports/done", &done, nullptr))
    d.logf(fmt::format("report {}: done: {}", id, err.text()));
}

}  // namespace

void pushReports(rcDaemon& d) {
  if (!reportInbox(*d.r).on) return;
  std::lock_guard lk(reportLock());
  // Read again under the lock: the push before may have taken minutes, and the person may
  // have switched the inbox off meanwhile.
  rcInboxSetting in = reportInbox(*d.r);
  if (!in.on || !d.r->keys) return;
  auto [ctx, cancel] = base::withTimeout(d.ctx, 5min);
  nlohmann::json list;
  base::Error err = d.r->api(ctx, "GET", "/reports?device=" + base::queryEscape(d.r->keys->id()), nullptr, &list);
  if (err) {
    if (!statusIs(err, 404)) d.logf("reports: " + err.text());
    cancel();
    return;
  }
  nlohmann::json reports = list.is_object() ? list.value("reports", nlohmann::json::array()) : nlohmann::json();
  if (reports.is_array()) {
    for (const auto& rep : reports) {
      if (!rep.is_object()) continue;
      std::string id;
      for (const auto& [k, v] : rep.items())
        if (base::lower(k) == "id" && v.is_string()) id = v.get<std::string>();
      if (rcReportIDValid(id)) pushReport(d, ctx, in, id);
    }
  }
  cancel();
}

void addInboxVerbs(std::map<std::string, rcVerbRow>& t) { t["report-inbox"] = {cmdReportInbox}; }

}  // namespace vxm
