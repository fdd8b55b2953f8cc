// Build runners, their jobs and show pages. A person registers runners and queues jobs with
// their login; a runner speaks with the token it got at registration, one session at a time;
// a job's show-page posts carry the job's own token. Everything is kept in memory.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "routes.h"

namespace devservice {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using namespace std::chrono_literals;

// A file a job reports. When `kept` is set its bytes are in `data`; otherwise only the link and
// the stated size and hash are held.
struct Artifact {
  std::string name, sha256, link, data;
  int64_t size = 0;
  bool kept = false;
};

// A job goes from "queued" to "running" at a claim, and from there to "done", "failed",
// "cancelled" or "lost"; a queued one can be cancelled directly. An ended state is final: a lost
// job is not queued again.
struct Job {
  int64_t id = 0;
  std::string project;
  std::vector<std::string> labels, argv;
  // `runner` is the name to show, while `runnerId` below is what ownership checks compare. `token`
  // is empty until a claim sets it.
  std::string state = "queued", runner, tv, note, submittedBy, token;
  // Times are Unix seconds, 0 while the event has not happened. Runner ids begin at 1, so
  // `runnerId` 0 means that nobody has claimed the job.
  int64_t exitCode = 0, priority = 0, attempts = 0, createdAt = 0, startedAt = 0, endedAt = 0, runnerId = 0;
  bool quiet = false, byAgent = false, cancelAsked = false;
  std::string log;
  // On the steady clock, so a change of the wall clock cannot make a job look silent. Set at the
  // claim and renewed by each accepted log post.
  std::chrono::steady_clock::time_point lastLog;
  std::vector<Artifact> artifacts;
};

// `state` is "active", "pending" or "revoked". Pausing is a separate flag, so resuming does not
// approve a pending runner. Revoked runners stay in the list and are skipped by the lookups.
struct Runner {
  int64_t id = 0;
  std::string project, name, os, host, state, contain, by, token, session;
  std::vector<std::string> labels;
  bool paused = false;
  // `busy` is the id of the job it runs, 0 for none; `lastSeen` is 0 until its token is first
  // used.
  int64_t lastSeen = 0, busy = 0;
  // The same moment as `lastSeen` on the steady clock, used to tell whether it is online.
  std::chrono::steady_clock::time_point seen;
};

// `v` is sent to clients as it stands, so the media bytes are held beside it and do not end up in
// a list of panels.
struct Panel {
  ojson v;
  std::string mediaData;
};

// `host` is the e-mail of the one account that may reach the show. `posts` holds the times of the
// posts counted in the last minute, oldest first.
struct Show {
  std::string host;
  std::vector<Panel> panels;
  std::deque<std::chrono::steady_clock::time_point> posts;
};

// One mutex guards everything here. Pointers to runners and jobs point into the vectors, so they
// are good only while the lock is held and nothing is added. `changed` wakes the log polls.
struct Runners {
  std::mutex mu;
  std::condition_variable changed;
  // Raised before use, so the first id is 1 and 0 can stand for none.
  int64_t seq = 0, jobSeq = 0;
  // Seconds a running job may go without a log post, and also how long a runner counts as online
  // after its last request.
  int64_t lostAfter = 30;
  std::vector<Runner> runners;
  std::vector<Job> jobs;
  std::map<std::string, Show> shows;
};

// One store for the whole process, not one per State; the runner's own handlers take no State and
// reach it through here.
Runners& rs() {
  static Runners r;
  return r;
}

int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Gives an empty string without a bearer token. Callers must not compare that with stored tokens,
// since an unclaimed job's token is empty too. The 7 skips "Bearer " with its space.
std::string bearer(const Request& req) {
  auto h = req.header("Authorization");
  if (!h || !base::hasPrefix(*h, "Bearer ")) return "";
  return std::string(base::trimSpace(h->substr(7)));
}

// The text that ties runners and jobs to a project: owner "ann" and project "site" give
// "ann/site". Indexing `params` can insert a key, so the request cannot be const.
std::string projectOf(Request& req) { return req.params["owner"] + "/" + req.params["project"]; }

// The part before "@" in lower case; without an "@", `find` gives npos and the whole text is
// taken.
std::string loginOf(const std::string& email) { return base::lower(email.substr(0, email.find('@'))); }

// Running jobs whose runner has not posted their log for too long are lost; the caller holds
// the lock.
void sweep(Runners& R) {
  // No timer runs this: a silent job is noticed when a list, a log poll, a claim or the admin
  // route comes by.
  auto t = std::chrono::steady_clock::now();
  for (auto& j : R.jobs) {
    // The limit itself counts as too long: at 30 s, a job last heard from 29 s ago stays and one
    // at 30 s is lost.
    if (j.state != "running" || t - j.lastLog < std::chrono::seconds(R.lostAfter)) continue;
    j.state = "lost";
    j.endedAt = now();
    // Frees the runner as well, so it is not shown as busy with a job that has ended.
    for (auto& r : R.runners)
      if (r.busy == j.id) r.busy = 0;
    R.changed.notify_all();
  }
}

// What people see of a runner. The token and the session are left out on purpose of access: they
// belong to the runner alone.
ojson runnerOut(const Runners& R, const Runner& r) {
  ojson o;
  o["id"] = r.id;
  o["name"] = r.name;
  o["labels"] = r.labels;
  o["os"] = r.os;
  o["state"] = r.state;
  o["paused"] = r.paused;
  o["contain"] = r.contain;
  // `seen` holds no real time before the first contact, so `lastSeen` is tested first.
  o["online"] = r.lastSeen > 0 && std::chrono::steady_clock::now() - r.seen < std::chrono::seconds(R.lostAfter);
  o["busy_job"] = r.busy;
  o["registered_by"] = r.by;
  o["last_seen"] = r.lastSeen;
  return o;
}

// Leaves out the job's token, which only the claim's answer carries, and the log and artifacts,
// which have routes of their own.
ojson jobOut(const Job& j) {
  ojson o;
  o["id"] = j.id;
  o["labels"] = j.labels;
  o["argv"] = j.argv;
  o["state"] = j.state;
  o["runner"] = j.runner;
  o["exit_code"] = j.exitCode;
  o["priority"] = j.priority;
  o["quiet"] = j.quiet;
  o["tv"] = j.tv;
  o["submitted_by"] = j.submittedBy;
  o["by_agent"] = j.byAgent;
  o["attempts"] = j.attempts;
  o["created_at"] = j.createdAt;
  o["started_at"] = j.startedAt;
  o["ended_at"] = j.endedAt;
  return o;
}

// Lenient: anything but an array gives an empty list, and entries that are empty or not text are
// skipped, not refused.
std::vector<std::string> textList(const json& v) {
  std::vector<std::string> out;
  if (v.is_array())
    for (const auto& e : v)
      if (e.is_string() && !e.get<std::string>().empty()) out.push_back(e.get<std::string>());
  return out;
}

// True for the states a job cannot leave. Log polls stop waiting on it, and a late finish report
// does not overwrite the result.
bool ended(const std::string& s) { return s == "done" || s == "failed" || s == "cancelled" || s == "lost"; }

// A 204 reply has no body, so the reason travels in a header.
Response noContent(const std::string& why) {
  Response r;
  r.status = 204;
  r.headers.emplace_back("X-Vexmoor-Why", why);
  return r;
}

Response unauthorized() { return errorReply(401, "unauthorized", "sign in first (vxm login)"); }

// ---- the person's side

Runner* findRunner(Runners& R, const std::string& project, const std::string& word) {
  // The word is an id in digits or a name in any case. Revoked runners are passed over, so a name
  // can be used again and an action cannot bring a revoked runner back.
  for (auto& r : R.runners)
    if (r.project == project && r.state != "revoked" &&
        (std::to_string(r.id) == word || base::lower(r.name) == base::lower(word)))
      return &r;
  return nullptr;
}

Response registerRunner(State& st, Request& req) {
  std::string email = bearerEmail(st, req);
  if (email.empty()) return unauthorized();
  auto body = base::jsonParse(req.body);
  if (!body || !body->is_object()) return errorReply(400, "bad_request", "a JSON object is expected");
  std::string name = body->value("name", "");
  if (name.empty() || name.size() > 64)
    return errorReply(400, "bad_request", "a runner needs a name of 1-64 characters");
  Runners& R = rs();
  std::lock_guard lk(R.mu);
  std::string project = projectOf(req);
  // Compares names as `findRunner` does, without regard to case, so one name cannot mean two live
  // runners of a project.
  for (auto& r : R.runners)
    if (r.project == project && r.state != "revoked" && base::lower(r.name) == base::lower(name))
      return errorReply(409, "conflict", "a runner of that name is registered; revoke it first");
  Runner r;
  r.id = ++R.seq;
  r.project = project;
  r.name = name;
  r.labels = textList(body->value("labels", json::array()));
  r.os = body->value("os", "");
  r.host = body->value("host", "");
  r.by = email;
  // For a project of "ann", ann's own runner is active at once, while one registered by "bob" is
  // pending and gets no job until ann approves it.
  r.state = loginOf(email) == base::lower(req.params["owner"]) ? "active" : "pending";
  // Sent in this reply and in no later one.
  r.token = "vxa_" + base::randomHex(24);
  ojson o;
  o["id"] = r.id;
  o["state"] = r.state;
  o["labels"] = r.labels;
  o["token"] = r.token;
  o["line"] = r.state == "active"
                  ? fmt::format("Runner {} (id {}) is registered for {} and active.", name, r.id, project)
                  : fmt::format("Runner {} (id {}) is registered for {} and waits for the owner's approval.", name,
                                r.id, project);
  // The runner is moved from here, so the reply is built first.
  R.runners.push_back(std::move(r));
  return jsonReply(200, o);
}

Response listRunners(State& st, Request& req) {
  if (bearerEmail(st, req).empty()) return unauthorized();
  Runners& R = rs();
  std::lock_guard lk(R.mu);
  // Clears lost jobs first, so `busy_job` does not name one.
  sweep(R);
  ojson list = ojson::array();
  for (const auto& r : R.runners)
    if (r.project == projectOf(req) && r.state != "revoked") list.push_back(runnerOut(R, r));
  return jsonReply(200, ojson{{"runners", list}});
}

Response runnerVerb(State& st, Request& req) {
  std::string email = bearerEmail(st, req);
  if (email.empty()) return unauthorized();
  std::string verb = req.params["verb"];
  Runners& R = rs();
  std::lock_guard lk(R.mu);
  Runner* r = findRunner(R, projectOf(req), req.params["word"]);
  if (!r) return errorReply(404, "not_found", "no such runner");
  // Worked out once for every action: approving needs the owner, while the others also accept the
  // person who registered the runner.
  bool owner = loginOf(email) == base::lower(req.params["owner"]);
  if (verb == "approve") {
    if (!owner) return errorReply(403, "forbidden", "only the project's owner approves runners");
    r->state = "active";
  } else if (verb == "revoke") {
    if (!owner && r->by != email) return errorReply(403, "forbidden", "only the owner or who registered it revokes");
    // The token is refused from now on. A job the runner still has can post no more log, so a
    // later sweep marks it lost.
    r->state = "revoked";
  } else if (verb == "pause" || verb == "resume") {
    if (!owner && r->by != email) return errorReply(403, "forbidden", "only the owner or who registered it");
    // Stops new claims only; a job already running goes on posting its log and its result.
    r->paused = verb == "pause";
  } else {
    return errorReply(404, "not_found", "no such runner action");
  }
  R.changed.notify_all();
  return jsonReply(200, runnerOut(R, *r));
}

// What the caller may do with the project's jobs: its role, or the refusal. A project the caller
// cannot see answers as if there were none; a member who only reads may look but not queue
// or cancel. The owner's login owns the project even before it has a repository.
std::optional<Response> jobsRefused(State& st, Request& req, const std::string& email, bool change) {
  if (email.empty()) return unauthorized();
  std::string login = loginOf(email);
  std::string role = login == base::lower(req.params["owner"])
                         ? "owner"
                         : gitProjectRole(st, req.params["owner"], req.params["project"], login);
  if (role.empty()) return errorReply(404, "not_found", "no such project");
  if (change && role != "owner" && role != "write")
    return errorReply(403, "forbidden", "you can read this project's jobs, but queuing or cancelling one needs write");
  // No value means go ahead; callers return the reply when there is one.
  return std::nullopt;
}

// The request is checked before the lock is taken and the id drawn, so a refused job uses up no
// number and leaves no show behind.
Response submitJob(State& st, Request& req) {
  std::string email = bearerEmail(st, req);
  if (auto refused = jobsRefused(st, req, email, true)) return *refused;
  auto body = base::jsonParse(req.body);
  if (!body || !body->is_object()) return errorReply(400, "bad_request", "a JSON object is expected");
  Job j;
  j.labels = textList(body->value("labels", json::array()));
  // Empty words are kept here, unlike in labels, because an empty argument means something to a
  // command. Entries that are not text are dropped, and a command left with no words is refused.
  if (body->contains("argv") && (*body)["argv"].is_array())
    for (const auto& w : (*body)["argv"])
      if (w.is_string()) j.argv.push_back(w.get<std::string>());
  if (j.argv.empty()) return errorReply(400, "bad_request", "a job needs a command");
  // A missing priority or one that is not an integer counts as 0; an integer outside -100 to 100
  // is refused.
  j.priority =
      body->contains("priority") && (*body)["priority"].is_number_integer() ? (*body)["priority"].get<int64_t>() : 0;
  if (j.priority < -100 || j.priority > 100)
    return errorReply(400, "bad_request", "priority is a number from -100 to 100");
  j.quiet = body->value("quiet", false);
  j.tv = body->value("tv", "");
  j.note = body->value("note", "");
  j.submittedBy = email;
  // Remembered because a runner with `contain` "off" does not take jobs from a child login.
  j.byAgent = accessIsChild(st, bearer(req));
  j.createdAt = now();
  Runners& R = rs();
  std::lock_guard lk(R.mu);
  j.id = ++R.jobSeq;
  j.project = projectOf(req);
  // The job's show exists from the submit on, with the submitter as its host, so the job's
  // token finds it; someone else's show stays theirs, and the submit says so.
  std::string showWarning;
  if (!j.tv.empty()) {
    auto it = R.shows.find(j.tv);
    if (it == R.shows.end()) {
      Show made;
      made.host = email;
      R.shows.emplace(j.tv, std::move(made));
    } else if (it->second.host != email) {
      showWarning = "the show " + j.tv + " is not yours, so the job cannot post to it";
    }
  }
  // Advice for the submitter: a job that fits no runner is queued all the same. Paused and offline
  // runners count, and a job without labels fits every active runner of the project.
  int fit = 0;
  for (const auto& r : R.runners)
    if (r.project == j.project && r.state == "active" &&
        std::all_of(j.labels.begin(), j.labels.end(), [&](const std::string& l) {
          return std::find(r.labels.begin(), r.labels.end(), l) != r.labels.end();
        }))
      fit++;
  ojson o;
  o["job"] = jobOut(j);
  o["runners_that_fit"] = fit;
  std::string warning = fit ? "" : "no runner of this project has every one of these labels yet";
  if (!showWarning.empty()) warning += (warning.empty() ? "" : "; ") + showWarning;
  o["warning"] = warning;
  // The job is moved into the list last, after the reply has been made from it.
  R.jobs.push_back(std::move(j));
  R.changed.notify_all();
  return jsonReply(200, o);
}

// Ids are compared as text, so "07" does not find job 7 and a word that is no number simply finds
// nothing. An id from another project is not found either.
Job* findJob(Runners& R, Request& req) {
  std::string id = req.params["id"];
  for (auto& j : R.jobs)
    if (j.project == projectOf(req) && std::to_string(j.id) == id) return &j;
  return nullptr;
}

Response listJobs(State& st, Request& req) {
  if (auto refused = jobsRefused(st, req, bearerEmail(st, req), false)) return *refused;
  Runners& R = rs();
  std::lock_guard lk(R.mu);
  sweep(R);
  // Compared exactly; empty lists every job, and a state no job has gives an empty list.
  std::string state = req.queryParam("state").value_or("");
  ojson list = ojson::array();
  for (const auto& j : R.jobs)
    if (j.project == projectOf(req) && (state.empty() || j.state == state)) list.push_back(jobOut(j));
  return jsonReply(200, ojson{{"jobs", list}});
}

Response showJob(State& st, Request& req) {
  if (auto refused = jobsRefused(st, req, bearerEmail(st, req), false)) return *refused;
  Runners& R = rs();
  std::lock_guard lk(R.mu);
  sweep(R);
  Job* j = findJob(R, req);
  if (!j) return errorReply(404, "not_found", "no such job");
  return jsonReply(200, jobOut(*j));
}

Response jobLog(State& st, Request& req) {
  if (auto refused = jobsRefused(st, req, bearerEmail(st, req), false)) return *refused;
  int64_t from = 0;
  // `stoll` throws both for text without a number and for a number out of range; either gives 400.
  try {
    from = std::stoll(req.queryParam("from").value_or("0"));
  } catch (...) {
    return errorReply(400, "bad_request", "from is a byte offset");
  }
  bool wait = req.queryParam("wait").value_or("") == "1";
  Runners& R = rs();
  std::unique_lock lk(R.mu);
  // Fixed before the loop, so being woken often does not stretch the poll beyond about 20 s.
  auto until = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    // Repeated on each turn, because a runner that falls silent notifies nobody; the poll itself
    // finds that the job is lost.
    sweep(R);
    // Looked up again after each wait: the lock was released meanwhile, and an added job may have
    // moved the vector.
    Job* j = findJob(R, req);
    if (!j) return errorReply(404, "not_found", "no such job");
    int64_t have = static_cast<int64_t>(j->log.size());
    // Answers at once when not asked to wait, when there is text past `from`, or when the job has
    // ended; otherwise at the deadline, perhaps with empty text.
    if (!wait || from < have || ended(j->state) || std::chrono::steady_clock::now() >= until) {
      // With 300 bytes of log, a `from` of -5 reads from 0, and one of 900 gives empty text with
      // `next` 300.
      int64_t at = std::clamp<int64_t>(from, 0, have);
      // One answer carries at most 512 KiB; the rest comes with the next ask.
      std::string text = j->log.substr(static_cast<size_t>(at), 512u << 10);
      ojson o;
      o["text"] = text;
      o["next"] = at + static_cast<int64_t>(text.size());
      o["skipped"] = 0;
      // An ended job is called "running" until its whole log has been read, so a reader that stops
      // at an end state misses nothing. For a finished job with 614400 bytes, the first answer
      // carries 524288 and says "running"; the second carries the last 90112 and the real state.
      o["state"] = at + static_cast<int64_t>(text.size()) < have && ended(j->state) ? "running" : j->state;
      o["exit_code"] = j->exitCode;
      return jsonReply(200, o);
    }
    // Releases the lock while waiting. The 1 s limit makes the loop sweep again even when nothing
    // is notified.
    R.changed.wait_for(lk, 1s);
  }
}

// A queued job ends here. A running one is only flagged: its runner reads the flag in the answer
// to its next log post, and the job ends when the runner reports back. A job that has ended is
// left alone and its state is returned.
Response cancelJob(State& st, Request& req) {
  if (auto refused = jobsRefused(st, req, bearerEmail(st, req), true)) return *refused;
  Runners& R = rs();
  std::lock_guard lk(R.mu);
  Job* j = findJob(R, req);
  if (!j) return errorReply(404, "not_found", "no such job");
  if (j->state == "queued") {
    j->state = "cancelled";
    j->endedAt = now();
  } else if (j->state == "running") {
    j->cancelAsked = true;
  }
  R.changed.notify_all();
  // "cancelling" exists only in this answer; the stored state stays "running".
  return jsonReply(200,
                   ojson{{"id", j->id}, {"state", j->cancelAsked && j->state == "running" ? "cancelling" : j->state}});
}

Response listArtifacts(State& st, Request& req) {
  if (auto refused = jobsRefused(st, req, bearerEmail(st, req), false)) return *refused;
  Runners& R = rs();
  std::lock_guard lk(R.mu);
  Job* j = findJob(R, req);
  if (!j) return errorReply(404, "not_found", "no such job");
  ojson list = ojson::array();
  // Includes files known only by their link, with `kept` false.
  for (const auto& a : j->artifacts)
    list.push_back(ojson{{"name", a.name}, {"size", a.size}, {"sha256", a.sha256}, {"link", a.link}, {"kept", a.kept}});
  return jsonReply(200, ojson{{"artifacts", list}});
}

Response getArtifact(State& st, Request& req) {
  if (auto refused = jobsRefused(st, req, bearerEmail(st, req), false)) return *refused;
  Runners& R = rs();
  std::lock_guard lk(R.mu);
  Job* j = findJob(R, req);
  if (!j) return errorReply(404, "not_found", "no such job");
  // A file that has only a link counts as not found, since there are no bytes to send.
  for (const auto& a : j->artifacts)
    if (a.name == req.params["name"] && a.kept) {
      Response r;
      r.headers = {{"Content-Type", "application/octet-stream"}, {"X-Content-SHA256", a.sha256}};
      r.body = a.data;
      return r;
    }
  return errorReply(404, "not_found", "no such file kept for this job");
}

// ---- the runner's side

// The runner of the request's token, or the reply that refuses it; the caller holds the lock.
Runner* runnerOfToken(Runners& R, Request& req, Response& refused) {
  std::string tok = bearer(req);
  // The token must belong to a runner of the project in the path. An empty token is ruled out
  // first.
  for (auto& r : R.runners)
    if (!tok.empty() && r.token == tok && r.project == projectOf(req)) {
      if (r.state == "revoked") break;
      // Each request with a good token, whatever it asks for, counts as a sign of life. It does
      // not renew the job's `lastLog`.
      r.lastSeen = now();
      r.seen = std::chrono::steady_clock::now();
      return &r;
    }
  refused = errorReply(401, "unauthorized", "this runner is not known here (revoked?)");
  return nullptr;
}

// Opens a session for the runner, which must send its id with later claims and job posts.
Response hello(Request& req) {
  Runners& R = rs();
  std::lock_guard lk(R.mu);
  Response refused;
  Runner* r = runnerOfToken(R, req, refused);
  if (!r) return refused;
  auto body = base::jsonParse(req.body);
  // The body is optional. A missing "os" keeps the registered one, while a missing "contain"
  // resets it to empty.
  if (body && body->is_object()) {
    r->os = body->value("os", r->os);
    r->contain = body->value("contain", "");
  }
  // Replaces the earlier session, so another process still using the old id gets 409 on its next
  // claim or post.
  r->session = "rs_" + base::randomHex(12);
  return jsonReply(200, ojson{{"session", r->session}});
}

bool sessionOK(const Runner& r, const Request& req) {
  return req.header("X-Vexmoor-Runner-Session").value_or("") == r.session;
}

// Hands the runner its next job. The order matters: refusals and pauses first, then the runner's
// old job is closed, then the load on its computer is measured, and only then is a job chosen and
// marked under the same lock, so two runners cannot get the same one.
Response claim(Request& req) {
  Runners& R = rs();
  std::lock_guard lk(R.mu);
  sweep(R);
  Response refused;
  Runner* r = runnerOfToken(R, req, refused);
  if (!r) return refused;
  if (!sessionOK(*r, req)) return errorReply(409, "conflict", "another session of this runner took over");
  // Pending and paused runners get a 204 with the reason. These returns come before the old job is
  // given up, so a poll while paused does not lose a running job.
  if (r->state == "pending")
    return noContent("waiting for the project owner's approval (vxm runner approve " + r->name + ")");
  if (r->paused) return noContent("paused (vxm runner resume " + r->name + ")");
  if (r->busy) {
    for (auto& j : R.jobs)
      if (j.id == r->busy && j.state == "running") {
        // A runner that claims again has given its job up.
        j.state = "lost";
        j.endedAt = now();
      }
    // A late log post for the old job now gets 409, as the job is no longer running.
    r->busy = 0;
  }
  // What runs on this computer now: a quiet job holds it alone.
  bool hostBusy = false, hostQuiet = false;
  // Runners are taken to share a computer when their host text is equal, in whatever project they
  // are. This runner's own `busy` is 0 by now, so it does not count itself.
  for (const auto& other : R.runners)
    if (other.host == r->host && other.busy)
      for (const auto& j : R.jobs)
        if (j.id == other.busy && j.state == "running") {
          hostBusy = true;
          hostQuiet = hostQuiet || j.quiet;
        }
  // Points into `R.jobs`, which does not grow while the lock is held.
  Job* best = nullptr;
  bool heldBack = false;
  for (auto& j : R.jobs) {
    if (j.project != r->project || j.state != "queued") continue;
    // The runner must have every label of the job; extra labels on the runner do no harm, and a
    // job without labels fits.
    if (!std::all_of(j.labels.begin(), j.labels.end(), [&](const std::string& l) {
          return std::find(r->labels.begin(), r->labels.end(), l) != r->labels.end();
        }))
      continue;
    // With `contain` "off", a runner takes only jobs its registrant submitted, and none sent
    // through a child login.
    if (r->contain == "off" && (j.submittedBy != r->by || j.byAgent)) continue;
    // While a quiet job runs on the computer, nothing else starts. While an ordinary one runs,
    // more ordinary jobs may start but a quiet one waits.
    if (hostQuiet || (j.quiet && hostBusy)) {
      heldBack = true;
      continue;
    }
    // Highest priority first, then the lowest id: of job 4 at priority 0 and jobs 7 and 9 at
    // priority 5, job 7 is taken.
    if (!best || j.priority > best->priority || (j.priority == best->priority && j.id < best->id)) best = &j;
  }
  if (!best) return noContent(heldBack ? "a quiet job holds this computer" : "no job for its labels");
  // The job records its runner and the runner its job in the same step; the sweep, the next claim
  // and the finish report rely on the two agreeing.
  best->state = "running";
  best->runner = r->name;
  best->runnerId = r->id;
  best->startedAt = now();
  best->attempts++;
  // Starts the silence count at the claim. Without it, the next sweep could take a job that has
  // not posted yet for lost.
  best->lastLog = std::chrono::steady_clock::now();
  // Drawn afresh at the claim and accepted for show pages only while the job is running.
  best->token = "vxa_j" + base::randomHex(20);
  r->busy = best->id;
  R.changed.notify_all();
  ojson job;
  job["id"] = best->id;
  job["labels"] = best->labels;
  job["argv"] = best->argv;
  job["tv"] = best->tv;
  job["by_agent"] = best->byAgent;
  job["quiet"] = best->quiet;
  job["note"] = best->note;
  // The interval is a fixed 10 and does not follow `lostAfter` when the admin route changes that.
  return jsonReply(200, ojson{{"job", job}, {"job_token", best->token}, {"beat_secs", 10}});
}

// The runner's job of the request: its own, running; the caller holds the lock.
Job* runnersJob(Runners& R, Request& req, Response& refused) {
  Runner* r = runnerOfToken(R, req, refused);
  if (!r) return nullptr;
  if (!sessionOK(*r, req)) {
    refused = errorReply(409, "conflict", "another session of this runner took over");
    return nullptr;
  }
  // An unclaimed job has runner id 0, which no runner has, so it cannot be posted to. The state is
  // not tested here: log posts need a running job, while finish reports and artifacts are also
  // taken after the end.
  Job* j = findJob(R, req);
  if (!j || j->runnerId != r->id) {
    refused = errorReply(404, "not_found", "no such job of this runner");
    return nullptr;
  }
  return j;
}

// A runner's post about its job: the token, the session and the job checked under the lock,
// the JSON body read when `withBody`.
Response onRunnersJob(Request& req, bool withBody, const std::function<Response(Runners&, Job&, const json&)>& fn) {
  // `fn` runs with the lock held, so it must not lock `R.mu` again, and the job it is given must
  // not be used after it returns.
  Runners& R = rs();
  std::lock_guard lk(R.mu);
  Response refused;
  Job* j = runnersJob(R, req, refused);
  if (!j) return refused;
  // Without `withBody`, `fn` gets an empty object and the raw body is left unparsed, as an
  // artifact's bytes need not be JSON.
  json body = json::object();
  if (withBody) {
    auto b = base::jsonParse(req.body);
    if (!b || !b->is_object()) return errorReply(400, "bad_request", "a JSON object is expected");
    body = std::move(*b);
  }
  return fn(R, *j, body);
}

Response postLog(Request& req) {
  // A post with empty text still renews `lastLog`, so a job with nothing to print can stay alive.
  // The answer is also how the runner learns that a cancel was asked for.
  return onRunnersJob(req, true, [](Runners& R, Job& j, const json& body) {
    if (j.state != "running") return errorReply(409, "conflict", "the job is " + j.state);
    j.log += body.value("text", "");
    j.lastLog = std::chrono::steady_clock::now();
    R.changed.notify_all();
    return jsonReply(200, ojson{{"cancel", j.cancelAsked}});
  });
}

Response postDone(Request& req) {
  return onRunnersJob(req, true, [](Runners& R, Job& j, const json& body) {
    // The last text is added even when the job has already ended, for instance as lost; its state
    // and exit code then stay as they were.
    j.log += body.value("text", "");
    if (!ended(j.state)) {
      // A report without an integer exit code counts as 1, so the job fails rather than passing by
      // omission.
      j.exitCode =
          body.contains("exit_code") && body["exit_code"].is_number_integer() ? body["exit_code"].get<int64_t>() : 1;
      // A requested cancel outweighs the exit code: a job that ends with 0 after one is still
      // "cancelled".
      j.state = j.cancelAsked ? "cancelled" : j.exitCode == 0 ? "done" : "failed";
      j.endedAt = now();
    }
    // Matched by job id, so a runner that has since claimed another job keeps it.
    for (auto& r : R.runners)
      if (r.busy == j.id) r.busy = 0;
    R.changed.notify_all();
    return jsonReply(200, ojson{{"state", j.state}});
  });
}

// Checks the query and the body of an artifact and keeps it with the job.
Response keepArtifact(Request& req, Job& jb);

Response postArtifact(Request& req) {
  return onRunnersJob(req, false, [&req](Runners&, Job& j, const json&) { return keepArtifact(req, j); });
}

Response keepArtifact(Request& req, Job& jb) {
  Job* j = &jb;
  Artifact a;
  a.name = req.queryParam("name").value_or("");
  a.sha256 = req.queryParam("sha256").value_or("");
  a.link = req.queryParam("link").value_or("");
  std::string size = req.queryParam("size").value_or("");
  // The name must be a plain file name; it is also the last part of the download path.
  if (a.name.empty() || a.name.find('/') != std::string::npos || a.name == "." || a.name == "..")
    return errorReply(400, "bad_request", "an artifact needs a file name");
  // The size is needed for linked files too: a missing one is empty text, on which `stoll` throws.
  try {
    a.size = std::stoll(size);
  } catch (...) {
    return errorReply(400, "bad_request", "size is a number of bytes");
  }
  // With a link and no body, the hash and size are recorded as the runner gave them. An empty body
  // without a link goes the other way and is kept as an empty file, if its size is 0 and its hash
  // fits.
  if (req.body.empty() && !a.link.empty()) {
    a.kept = false;
  } else {
    // Exactly 8388608 bytes still passes.
    if (req.body.size() > (8u << 20)) return errorReply(413, "too_large", "a kept file is at most 8 MB");
    if (base::sha256Hex(req.body) != a.sha256 || static_cast<int64_t>(req.body.size()) != a.size)
      return errorReply(400, "bad_request", "the body's sha256 or size is not the one named");
    a.kept = true;
    a.data = req.body;
  }
  // A second upload under a name replaces the first, so names are unique within a job. It comes
  // after the checks, so a refused upload leaves the earlier file in place.
  std::erase_if(j->artifacts, [&](const Artifact& o) { return o.name == a.name; });
  j->artifacts.push_back(std::move(a));
  return jsonReply(200, ojson{{"ok", true}});
}

// ---- show pages

constexpr size_t kPanels = 24, kPostsAMinute = 120, kLabel = 120, kItems = 40;

// Who posts: a person's e-mail, or the job whose token it is ("job:ID" with its show).
struct poster {
  // At most one of the two is set; when both are empty the caller is not signed in.
  std::string email, jobShow;
};

// A job's token speaks for its submitter, so it reaches its show only while the submitter hosts
// it: a show named at submit that was already another account's stays closed to the job, and its
// token is refused there as an ended job's is.
poster whoPosts(State& st, Request& req) {
  poster p;
  // A person's login is tried first, before `R.mu` is taken, so the store's lock is not held
  // during the login lookup.
  p.email = bearerEmail(st, req);
  if (!p.email.empty()) return p;
  std::string tok = bearer(req);
  Runners& R = rs();
  std::lock_guard lk(R.mu);
  for (const auto& j : R.jobs) {
    // Asking for a running job makes the token stop working when the job ends.
    if (tok.empty() || j.token != tok || j.state != "running") continue;
    auto show = R.shows.find(j.tv);
    if (show != R.shows.end() && show->second.host == j.submittedBy) p.jobShow = j.tv;
  }
  return p;
}

Response tvNotFound() { return errorReply(404, "not_found", "no such show, or you are not in its group chat"); }

// The show the poster may reach (made for a person's first post when `make`); the caller holds
// the lock.
Show* showFor(Runners& R, const poster& p, const std::string& slug, bool make) {
  // A null result covers both a show that does not exist and one hosted by someone else, so the
  // reply does not tell them apart.
  auto it = R.shows.find(slug);
  if (!p.jobShow.empty()) {
    // A job reaches only the show named at its submit, and never creates one, whatever `make`
    // says.
    if (p.jobShow != slug) return nullptr;
    if (it == R.shows.end()) return nullptr;
    return &it->second;
  }
  if (p.email.empty()) return nullptr;
  if (it == R.shows.end()) {
    if (!make) return nullptr;
    Show s;
    s.host = p.email;
    // A map keeps its elements in place, so the pointer stays good when other shows are added.
    return &R.shows.emplace(slug, std::move(s)).first->second;
  }
  return it->second.host == p.email ? &it->second : nullptr;
}

// Counts a post against the page's minute; the reply when over, else none.
std::optional<Response> rateLimited(Show& s) {
  auto t = std::chrono::steady_clock::now();
  while (!s.posts.empty() && t - s.posts.front() >= 60s) s.posts.pop_front();
  // A refused post is not recorded, so trying again early does not lengthen the wait.
  if (s.posts.size() >= kPostsAMinute) {
    // Rounded up so that a place is free by then: if the oldest post is 45.5 s old, 14.5 s remain,
    // cut to 14, plus 1 gives 15.
    auto wait = std::chrono::duration_cast<std::chrono::seconds>(60s - (t - s.posts.front())).count() + 1;
    Response r =
        errorReply(429, "too_many", fmt::format("{} posts a minute on one page; wait {} s", kPostsAMinute, wait));
    r.headers.emplace_back("Retry-After", std::to_string(wait));
    return r;
  }
  s.posts.push_back(t);
  return std::nullopt;
}

// The first match is the only one, since `putPanel` reuses the panel that has the id.
Panel* panelOf(Show& s, const std::string& id) {
  for (auto& p : s.panels)
    if (p.v.value("id", "") == id) return &p;
  return nullptr;
}

Response putPanel(Show& s, ojson v, std::string media) {
  std::string id = v.value("id", "");
  Panel* p = panelOf(s, id);
  // The limit applies to new panels only; a full page can still update the ones it has.
  if (!p) {
    if (s.panels.size() >= kPanels) return errorReply(400, "too_many_panels", fmt::format("{} panels a page", kPanels));
    s.panels.push_back({});
    p = &s.panels.back();
    p->v["public"] = false;
  }
  // The new content replaces the whole object, so the host's choice is saved first and put back.
  // Posting again therefore neither publishes nor hides a panel.
  bool pub = p->v.value("public", false);
  p->v = std::move(v);
  p->v["public"] = pub;
  // Panels without media pass empty bytes, which drops the picture or clip the id held before.
  p->mediaData = std::move(media);
  return jsonReply(200, p->v);
}

Response postPanel(State& st, Request& req) {
  poster who = whoPosts(st, req);
  if (who.email.empty() && who.jobShow.empty()) return unauthorized();
  auto body = base::jsonParse(req.body);
  if (!body || !body->is_object()) return errorReply(400, "bad_request", "a JSON object is expected");
  std::string id = body->value("id", ""), kind = body->value("kind", ""), label = body->value("label", "");
  if (id.empty() || id.size() > 64) return errorReply(400, "bad_request", "a panel needs an id");
  if (label.size() > kLabel)
    return errorReply(400, "bad_request", fmt::format("labels are at most {} characters", kLabel));
  // Built field by field, so anything else in the request is left out of the panel.
  ojson v;
  v["id"] = id;
  v["kind"] = kind;
  v["label"] = label;
  if (kind == "progress") {
    if (!body->contains("value") || !(*body)["value"].is_number()) return errorReply(400, "bad_request", "value");
    v["value"] = (*body)["value"];
    if (body->contains("of")) v["of"] = (*body)["of"];
  } else if (kind == "check") {
    const json& items = body->value("items", json::array());
    if (!items.is_array() || items.size() > kItems)
      return errorReply(400, "bad_request", fmt::format("at most {} check items", kItems));
    // Passes through text to turn the plain JSON value into the ordered type.
    v["items"] = ojson::parse(items.dump());
  } else if (kind == "hash" || kind == "text") {
    v["body"] = body->value("body", "");
  } else {
    return errorReply(400, "bad_request", "kind is progress, check, hash or text");
  }
  Runners& R = rs();
  // Taken after the body is checked, so a malformed post creates no show and does not count
  // against the minute.
  std::lock_guard lk(R.mu);
  Show* s = showFor(R, who, req.params["slug"], true);
  if (!s) return tvNotFound();
  if (auto r = rateLimited(*s)) return *r;
  return putPanel(*s, std::move(v), "");
}

// Tells the type from the leading bytes, within the kind asked for; empty means none of the
// accepted formats.
std::string sniff(const std::string& b, const std::string& kind) {
  // `compare` stops at the end of a short body, which then just differs, so no length check is
  // needed here.
  auto starts = [&](std::string_view p) { return b.compare(0, p.size(), p) == 0; };
  if (kind == "image") {
    if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
    if (starts("\xff\xd8\xff")) return "image/jpeg";
    if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
    // WebP and WAV both begin with "RIFF"; the four bytes at offset 8 tell them apart.
    if (b.size() >= 12 && starts("RIFF") && b.compare(8, 4, "WEBP") == 0) return "image/webp";
    return "";
  }
  if (b.size() >= 12 && starts("RIFF") && b.compare(8, 4, "WAVE") == 0) return "audio/wav";
  // Either an ID3 tag or an MPEG frame, which begins with eleven set bits: after 0xFF, a second
  // byte of 0xFB passes because 0xFB & 0xE0 is 0xE0.
  if (starts("ID3") || (b.size() >= 2 && static_cast<unsigned char>(b[0]) == 0xFF && (b[1] & 0xE0) == 0xE0))
    return "audio/mpeg";
  if (starts("OggS")) return "audio/ogg";
  // The box's length takes the first four bytes, so the mark is at offset 4.
  if (b.size() >= 12 && b.compare(4, 4, "ftyp") == 0) return "audio/mp4";
  if (starts("\x1a\x45\xdf\xa3")) return "audio/webm";
  return "";
}

Response postMedia(State& st, Request& req) {
  poster who = whoPosts(st, req);
  if (who.email.empty() && who.jobShow.empty()) return unauthorized();
  std::string kind = req.queryParam("kind").value_or("");
  if (kind != "image" && kind != "audio") return errorReply(400, "bad_request", "kind is image or audio");
  // 2097152 bytes for a picture and 8388608 for a clip; exactly the limit passes.
  size_t limit = kind == "image" ? (2u << 20) : (8u << 20);
  if (req.body.size() > limit)
    return errorReply(413, "too_large", kind == "image" ? "a picture is at most 2 MB" : "a clip is at most 8 MB");
  std::string mime = sniff(req.body, kind);
  if (mime.empty())
    return errorReply(415, "unsupported",
                      kind == "image" ? "PNG, JPEG, GIF or WebP only" : "WAV, MP3, Ogg, M4A or WebM only");
  std::string caption = req.queryParam("caption").value_or("");
  if (caption.size() > kLabel)
    return errorReply(400, "bad_request", fmt::format("captions are at most {} characters", kLabel));
  ojson v;
  v["id"] = req.params["id"];
  v["kind"] = kind;
  v["label"] = caption;
  // The type comes from the bytes, not from a header of the request, and the hash is worked out
  // before the lock is taken.
  v["media"] = ojson{{"mime", mime}, {"size", req.body.size()}, {"sha256", base::sha256Hex(req.body)}};
  Runners& R = rs();
  std::lock_guard lk(R.mu);
  Show* s = showFor(R, who, req.params["slug"], true);
  if (!s) return tvNotFound();
  if (auto r = rateLimited(*s)) return *r;
  return putPanel(*s, std::move(v), req.body);
}

Response listPanels(State& st, Request& req) {
  poster who = whoPosts(st, req);
  if (who.email.empty() && who.jobShow.empty()) return unauthorized();
  Runners& R = rs();
  std::lock_guard lk(R.mu);
  // Reading does not create a show, so an unknown slug gives 404.
  Show* s = showFor(R, who, req.params["slug"], false);
  if (!s) return tvNotFound();
  ojson list = ojson::array();
  for (const auto& p : s->panels) list.push_back(p.v);
  return jsonReply(200, ojson{{"panels", list}});
}

Response clearPanels(State& st, Request& req) {
  poster who = whoPosts(st, req);
  if (who.email.empty() && who.jobShow.empty()) return unauthorized();
  Runners& R = rs();
  std::lock_guard lk(R.mu);
  Show* s = showFor(R, who, req.params["slug"], false);
  if (!s) return tvNotFound();
  size_t before = s->panels.size();
  // Serves both DELETE routes: with an id in the path one panel goes, without it all of them. The
  // show and its host stay, so the slug is not freed. An id that is not there answers 0 removed,
  // not an error.
  if (req.params.count("id")) {
    std::erase_if(s->panels, [&](const Panel& p) { return p.v.value("id", "") == req.params["id"]; });
  } else {
    s->panels.clear();
  }
  return jsonReply(200, ojson{{"removed", before - s->panels.size()}});
}

Response publicPanel(State& st, Request& req) {
  poster who = whoPosts(st, req);
  if (who.email.empty()) return unauthorized();  // a host's choice, never a job's
  auto body = base::jsonParse(req.body);
  if (!body || !body->is_object() || !body->contains("public") || !(*body)["public"].is_boolean())
    return errorReply(400, "bad_request", "{\"public\": true|false} is expected");
  Runners& R = rs();
  std::lock_guard lk(R.mu);
  Show* s = showFor(R, who, req.params["slug"], false);
  if (!s) return tvNotFound();
  Panel* p = panelOf(*s, req.params["id"]);
  if (!p) return errorReply(404, "not_found", "no such panel");
  // The one place that changes this flag on an existing panel; `putPanel` carries it over.
  p->v["public"] = (*body)["public"].get<bool>();
  return jsonReply(200, p->v);
}

// ---- admin

Response devRunners(Request& req) {
  Runners& R = rs();
  std::lock_guard lk(R.mu);
  if (req.method == "POST") {
    auto body = base::jsonParse(req.body);
    if (!body || !body->is_object()) return errorReply(400, "bad_request", "a JSON object is expected");
    // Held to at least 1, because at 0 every running job would be lost at the next sweep. Any
    // other type is ignored.
    if (body->contains("lost_after_s") && (*body)["lost_after_s"].is_number_integer())
      R.lostAfter = std::max<int64_t>(1, (*body)["lost_after_s"].get<int64_t>());
  }
  // Runs after the new limit is set, so the reply already shows the jobs it makes lost.
  sweep(R);
  ojson runners = ojson::array(), jobs = ojson::array();
  // Covers all projects and, unlike the person's list, revoked runners too.
  for (const auto& r : R.runners) {
    ojson o = runnerOut(R, r);
    o["project"] = r.project;
    o["host"] = r.host;
    runners.push_back(o);
  }
  for (const auto& j : R.jobs) {
    ojson o = jobOut(j);
    o["project"] = j.project;
    o["log_bytes"] = j.log.size();
    jobs.push_back(o);
  }
  return jsonReply(200, ojson{{"lost_after_s", R.lostAfter}, {"runners", runners}, {"jobs", jobs}});
}

}  // namespace

void addRunnerRoutes(Router& r, State& st) {
  // Checks for a switched-on failure before the handler, and so before any token is looked at.
  auto guard = [](auto h) {
    return [h](Request& req) -> Response {
      if (auto f = injectedFailure(req)) return *f;
      return h(req);
    };
  };
  // Fits a handler that needs the State into the router's form. The State is held by reference, so
  // it must outlive the routes.
  auto person = [&st, guard](Response (*f)(State&, Request&)) {
    return guard([&st, f](Request& req) { return f(st, req); });
  };
  const std::string P = "/api/git/{owner}/{project}";
  // Runner posts use `guard` alone, since their handlers check the runner's own token and not a
  // person's login.
  r.add("POST", P + "/runners/hello", guard(hello));
  r.add("POST", P + "/runners/claim", guard(claim));
  r.add("POST", P + "/runners", person(registerRunner));
  r.add("GET", P + "/runners", person(listRunners));
  r.add("POST", P + "/runners/{word}/{verb}", person(runnerVerb));
  r.add("POST", P + "/jobs", person(submitJob));
  r.add("GET", P + "/jobs", person(listJobs));
  r.add("GET", P + "/jobs/{id}", person(showJob));
  r.add("GET", P + "/jobs/{id}/log", person(jobLog));
  r.add("POST", P + "/jobs/{id}/log", guard(postLog));
  r.add("POST", P + "/jobs/{id}/done", guard(postDone));
  r.add("POST", P + "/jobs/{id}/cancel", person(cancelJob));
  r.add("GET", P + "/jobs/{id}/artifacts", person(listArtifacts));
  r.add("POST", P + "/jobs/{id}/artifacts", guard(postArtifact));
  r.add("GET", P + "/jobs/{id}/artifacts/{name}", person(getArtifact));
  r.add("POST", "/api/tv/{slug}/panels", person(postPanel));
  r.add("GET", "/api/tv/{slug}/panels", person(listPanels));
  r.add("DELETE", "/api/tv/{slug}/panels", person(clearPanels));
  r.add("DELETE", "/api/tv/{slug}/panels/{id}", person(clearPanels));
  r.add("POST", "/api/tv/{slug}/panels/{id}/public", person(publicPanel));
  r.add("POST", "/api/tv/{slug}/panels/{id}/media", person(postMedia));
  // Added bare: no token is asked for, and failure switches do not touch it.
  r.add("GET", "/_dev/runners", devRunners);
  r.add("POST", "/_dev/runners", devRunners);
}

}  // namespace devservice
