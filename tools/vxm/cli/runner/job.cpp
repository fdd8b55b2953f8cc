// `vxm job`: the person's side of a project's build queue: queue, list, show, follow, cancel
// and fetch the files a job left.
#include <filesystem>

#include <fmt/format.h>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/http.h"
#include "base/json.h"
#include "base/text.h"
#include "core/client.h"
#include "core/exitcode.h"
#include "core/service.h"
#include "git/project.h"
#include "internal.h"
#include "plat/fd.h"
#include "plat/fs.h"
#include "service/service.h"

namespace vxm {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Turns the words of `vxm job` into service calls under the project's /jobs path, and gives back
// an exit code paired with an error. jobCmd splits off the job's own command, finds the project,
// then runs one subcommand. Both `logs --follow` and `submit --follow` end in jobFollow, which
// asks for the log piece by piece until the job is over. jobArtifactGet makes its own HTTP
// request, because it needs the raw body and a response header.
const std::string_view kJobHelp =
    "Usage:\n"
    "  vxm job submit --labels L[,L...] [-R OWNER/PROJECT] [--priority N] [--quiet] [--tv SLUG] [--note TEXT] "
    "[--follow] -- CMD [ARGS...]\n"
    "        queue a job; a runner with every label takes it. --priority -100..100 (higher first). --quiet: a timing "
    "job that\n"
    "        starts only when nothing else runs on that computer, and holds it. --tv: the runner and the job post to "
    "that page.\n"
    "  vxm job ls [-R OWNER/PROJECT] [--state queued|running|done|failed|cancelled|lost] [--json]\n"
    "  vxm job show ID [--json]\n"
    "  vxm job logs ID [--follow]          --follow streams until the job ends; the exit status is the job's\n"
    "  vxm job cancel ID\n"
    "  vxm job artifacts ID [--get NAME [--out FILE]] [--json]\n";

namespace {

using result = std::pair<int, base::Error>;

// Anything but an array gives an empty text, and elements that are not strings are skipped.
std::string joinTexts(const json& v, const char* sep) {
  std::string out;
  if (v.is_array())
    for (const auto& w : v)
      if (w.is_string()) out += (out.empty() ? "" : sep) + w.get<std::string>();
  return out;
}

// A missing key, another type or a fraction all read as 0, so callers treat 0 as "not given" and
// test for > 0 where that matters.
int64_t num(const json& o, const char* k) {
  return o.is_object() && o.contains(k) && o[k].is_number_integer() ? o[k].get<int64_t>() : 0;
}
std::string str(const json& o, const char* k) {
  return o.is_object() && o.contains(k) && o[k].is_string() ? o[k].get<std::string>() : "";
}

// The exit code of a failed read of a job: 3 when the login was refused, 8 when the service
// did not answer, else the given one.
int readCode(const base::Error& e, int otherwise) {
  // An error that is not an apiError has no status and ends in the given code.
  const apiError* api = base::as<apiError>(e);
  if (api && api->Status == 401) return 3;
  if (api && api->Status >= 502 && api->Status <= 504) return 8;
  return otherwise;
}

// A service error in the words of the job commands: a 404 is a project the caller cannot see, or
// (when the command names one) a job the project does not have.
base::Error jobErr(const base::Error& e, bool namesJob = true) {
  // namesJob is false for ls and submit, where no job number was given and a 404 can only concern
  // the project.
  const apiError* api = base::as<apiError>(e);
  if (api && api->Status == 404)
    return base::newError(namesJob ? "no such project or job (or it is private and you are not in it)"
                                   : "no such project (or it is private and you are not in it)");
  return issueErr(e);
}

// Each round asks for the log from offset `from` and prints what comes back. The exit code tells
// how it ended: 0 for done, the job's own code for failed, 1 with an error for any other end, 130
// when interrupted, and 3 or 9 when the service refuses.
result jobFollow(client& c, const base::Context& ctx, const std::string& path) {
  socialCLI s{c};
  int64_t from = 0;
  while (!ctx.done()) {
    json v;
    base::Error e = s.call(ctx, "GET", fmt::format("{}/log?from={}&wait=1", path, from), nullptr, &v);
    if (e) {
      // An interrupt also makes the call fail; testing for it first avoids a misleading "trying
      // again" and leads to the 130 below.
      if (ctx.done()) break;
      // 408 (timeout) and 429 (too many requests) may pass, so they are retried like server errors
      // and errors without a status.
      const apiError* api = base::as<apiError>(e);
      // A refusal that will not change by asking again ends the follow.
      if (api && api->Status >= 400 && api->Status < 500 && api->Status != 408 && api->Status != 429)
        return {api->Status == 401 ? 3 : 9, jobErr(e)};
      (void)c.stderr_->write("vxm job: the server did not answer; trying again: " + jobErr(e).text() + "\n");
      // `from` has not moved, so the retry asks for the same piece and no output is lost.
      if (base::sleepContext(ctx, 3s)) break;
      continue;
    }
    if (int64_t sk = num(v, "skipped"); sk > 0) (void)c.stdout_->write(fmt::format("[... {} bytes not kept]\n", sk));
    (void)c.stdout_->write(termClean(str(v, "text")));
    // Looked at only after the text is written, so the last piece of a finished job is still
    // printed.
    std::string state = str(v, "state");
    if (state == "queued" || state == "running") {
      int64_t next = num(v, "next");
      // The offset only moves forward. If "next" were missing, num would give 0; taking that over
      // would print the whole log again.
      if (next > from) from = next;
      continue;
    }
    if (state == "done") return {0, {}};
    if (state == "failed") {
      int64_t code = num(v, "exit_code");
      // A code of 7 is passed on as 7. Codes outside 1..125, such as 137, become 1, and so does a
      // missing one (read as 0), so a failed job never exits as a success.
      return {code >= 1 && code <= 125 ? static_cast<int>(code) : 1, {}};
    }
    // Reached for cancelled and lost, and also for an answer without a state, which would
    // otherwise keep the loop going.
    return {1, base::errorf("job {}", termClean(state))};
  }
  // 130 is the shell's usual code for a command stopped by Ctrl-C (128 + signal 2).
  return {130, ctx.err() ? ctx.err() : base::newError("interrupted")};
}

// Fetches one artifact into memory, checks its digest and then writes it. Codes: 3 without a login
// token, 8 when the request itself fails, 9 for any status but 200, 1 for a digest mismatch or a
// failed write.
result jobArtifactGet(client& c, const base::Context& ctx, const std::string& project, const std::string& id,
                      const std::string& name, const std::string& outPath) {
  auto tok = accessToken(c, ctx, "");
  if (!tok) return {3, tok.error()};
  base::HttpRequest rq;
  // The name is escaped as a single segment, so a slash in it cannot change the path. The id goes
  // in as it is because needID has already limited it to digits and a sign.
  rq.url = c.server + projectBase(project) + "/jobs/" + id + "/artifacts/" + base::pathSegmentEscape(name);
  rq.headers = {{"Authorization", "Bearer " + *tok}};
  auto r = base::httpDo(ctx, rq, std::chrono::seconds(c.http ? c.http->timeout : 30s), 64u << 20);
  if (!r) return {8, r.error()};
  if (r->status != 200) {
    return {9, apiErrorOf(*r)};
  }
  std::string path = outPath;
  if (path.empty()) {
    // Only the last part of the artifact's name is used, so "out/app.zip" lands as "app.zip" in
    // the current folder. "out/" has no last part and ".." is no file name; both become
    // "artifact". An --out path is used as given.
    path = fs::path(name).filename().string();
    if (path.empty() || path == "." || path == "..") path = "artifact";
  }
  std::string sum = base::sha256Hex(r->body);
  // When the service sends no digest there is nothing to compare, and the sum printed at the end
  // is just the local one.
  std::string said = r->header("X-Content-SHA256");
  // The file takes its name only once its bytes are the ones the service vouches for.
  if (!said.empty() && said != sum) {
    // The mismatched bytes are kept beside the target for a look: "app.zip.part" is written, and
    // an existing "app.zip" stays as it was.
    std::string part = path + ".part";
    (void)base::writeFileAtomic(part, r->body, 0644);
    return {1, base::errorf("{}: sha256 {}, the server says {}", part, sum, termClean(said))};
  }
  if (base::Error e = base::writeFileAtomic(path, r->body, 0644)) return {1, e};
  (void)c.stdout_->write(fmt::format("{} {} bytes sha256 {}\n", path, r->body.size(), sum));
  return {0, {}};
}

}  // namespace

// The one-line form shared by ls and show. Column widths are minimums, so a long label list pushes
// the rest to the right instead of being cut.
std::string jobLine(const json& j) {
  std::string state = str(j, "state");
  std::string out = fmt::format("{:<5} {:<9} {:<20} {}", num(j, "id"), state, joinTexts(j.value("labels", json()), ","),
                                joinTexts(j.value("argv", json()), " "));
  if (std::string r = str(j, "runner"); !r.empty()) out += "  on " + r;
  // Shown for ended jobs only: a queued job has no exit code, and num would make it look like
  // "exit 0".
  if (state == "done" || state == "failed") out += fmt::format("  exit {}", num(j, "exit_code"));
  if (j.is_object() && j.value("quiet", false)) out += "  quiet";
  if (int64_t p = num(j, "priority"); p != 0) out += fmt::format("  priority {}", p);
  int64_t st = num(j, "started_at"), en = num(j, "ended_at");
  // Needs both times: started at 100 and ended at 160 gives "60s", while a running job shows no
  // duration.
  if (st > 0 && en > 0) out += fmt::format("  {}s", en - st);
  out += "  by " + str(j, "submitted_by");
  // Cleaned as a whole, since the command, labels and names in it all come from the service.
  return termClean(out);
}

// Returns 2 for wrong usage, before any job request is sent; the other codes depend on the
// subcommand.
std::pair<int, base::Error> jobCmd(client& c, const base::Context& ctx, const args_t& given) {
  args_t args = given;
  std::string sub = "ls";
  // Without a subcommand, or with an option first, the command is ls: `vxm job --json` lists as
  // JSON.
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h" || args[0].empty() || args[0][0] != '-')) {
    sub = args[0];
    args.erase(args.begin());
  }
  // Answered before the project is looked up, so help also works outside a project.
  if (sub == "help" || sub == "--help" || sub == "-h") return {0, put(c, std::string(kJobHelp))};
  args_t opts, cmdWords;
  bool dashes = false;
  for (const auto& a : args) {
    // Only the first "--" separates. Later ones belong to the job: "-- sh -- x" queues the three
    // words sh, -- and x, and a --follow after the separator is the job's as well.
    if (!dashes && a == "--") {
      dashes = true;
      continue;
    }
    (dashes ? cmdWords : opts).push_back(a);
  }
  // Gets only the words before "--", so a -R in the job's own command is not mistaken for the
  // project.
  auto picked = issueProject(c, ctx, opts);
  if (!picked) return {2, picked.error()};
  const std::string project = picked->project;
  opts = picked->words;
  std::string P = projectBase(project) + "/jobs";
  socialCLI s{c};
  auto idWord = [&]() -> std::optional<std::string> {
    for (size_t i = 0; i < opts.size(); i++) {
      const std::string& a = opts[i];
      // These options take the next word as their value, so it must be skipped: "--get app.zip 42"
      // gives 42. A new value option for the commands that take an ID belongs in this list, or its
      // value would be read as the ID.
      if (a == "-R" || a == "--get" || a == "--out" || a == "--state") {
        i++;
        continue;
      }
      if (base::hasPrefix(a, "--")) continue;
      return a;
    }
    return std::nullopt;
  };
  // Checks the number but returns it as typed, since it is only ever put into a path. A sign is
  // allowed in first place, if digits follow.
  auto needID = [&]() -> base::Result<std::string> {
    auto w = idWord();
    if (!w) return std::unexpected(base::errorf("vxm job {} ID", sub));
    const std::string& t = *w;
    // Twenty characters hold the longest 64-bit value, -9223372036854775808.
    bool ok = !t.empty() && t.size() <= 20;
    for (size_t i = 0; ok && i < t.size(); i++)
      ok = (t[i] >= '0' && t[i] <= '9') || (i == 0 && (t[i] == '-' || t[i] == '+') && t.size() > 1);
    if (ok) {
      // strtoll sets errno only on failure, so an old value must be cleared first. This step
      // catches numbers such as 9223372036854775808, which are all digits but one too large.
      errno = 0;
      (void)std::strtoll(t.c_str(), nullptr, 10);
      ok = errno != ERANGE;
    }
    if (!ok) return std::unexpected(base::errorf("not a job number: {}", base::quote(t)));
    return t;
  };
  bool asJSON = wordsSwitch(opts, "--json");
  if (sub == "ls" || sub == "list") {
    std::string path = P;
    if (auto st = wordsValue(opts, "--state")) path += "?state=" + base::queryEscape(*st);
    json v;
    if (base::Error e = s.call(ctx, "GET", path, nullptr, &v)) return {1, jobErr(e, false)};
    if (asJSON) return {0, printJSON(*c.stdout_, v)};
    std::string out;
    if (v.is_object() && v.contains("jobs") && v["jobs"].is_array())
      for (const auto& j : v["jobs"]) out += jobLine(j) + "\n";
    // Also what a --state filter that matches nothing prints.
    if (out.empty()) out = "No jobs yet.\n";
    return {0, put(c, out)};
  }
  if (sub == "show" || sub == "log" || sub == "logs" || sub == "cancel" || sub == "artifacts") {
    auto id = needID();
    if (!id) return {2, id.error()};
    std::string jp = P + "/" + *id;
    if (sub == "show") {
      json v;
      if (base::Error e = s.call(ctx, "GET", jp, nullptr, &v)) return {readCode(e, 9), jobErr(e)};
      if (asJSON) {
        // The output has these keys in this order, with null for the ones the answer lacks, so
        // scripts see a fixed shape. Values pass through text because json and ojson are different
        // types.
        static const char* kKeys[] = {"id",        "labels",   "argv",       "state",      "runner",
                                      "exit_code", "priority", "quiet",      "tv",         "submitted_by",
                                      "by_agent",  "attempts", "created_at", "started_at", "ended_at"};
        ojson o;
        for (const char* k : kKeys) o[k] = v.is_object() && v.contains(k) ? ojson::parse(v[k].dump()) : ojson();
        return {0, printJSON(*c.stdout_, o)};
      }
      return {0, put(c, jobLine(v) + "\n")};
    }
    if (sub == "log" || sub == "logs") {
      if (wordsSwitch(opts, "--follow") || wordsSwitch(opts, "-f")) return jobFollow(c, ctx, jp);
      json v;
      // One request from the start of the log: prints what is there now, whatever the job's state,
      // and does not wait for more.
      if (base::Error e = s.call(ctx, "GET", jp + "/log?from=0", nullptr, &v)) return {readCode(e, 9), jobErr(e)};
      std::string out;
      if (int64_t sk = num(v, "skipped"); sk > 0) out += fmt::format("[... {} earlier bytes are not kept]\n", sk);
      out += termClean(str(v, "text"));
      return {0, put(c, out)};
    }
    if (sub == "cancel") {
      json body = json::object(), v;
      if (base::Error e = s.call(ctx, "POST", jp + "/cancel", &body, &v)) return {1, jobErr(e)};
      return {0, put(c, termClean(fmt::format("job {}: {}\n", *id, naturalOf(v, "state"))))};
    }
    if (auto name = wordsValue(opts, "--get"))
      return jobArtifactGet(c, ctx, project, *id, *name, wordsValue(opts, "--out").value_or(""));
    json v;
    if (base::Error e = s.call(ctx, "GET", jp + "/artifacts", nullptr, &v)) return {1, jobErr(e)};
    if (asJSON) return {0, printJSON(*c.stdout_, v)};
    std::string out;
    if (v.is_object() && v.contains("artifacts") && v["artifacts"].is_array())
      for (const auto& a : v["artifacts"]) {
        std::string name = str(a, "name");
        // A kept file is shown with the command that fetches it; any other shows its link, or
        // nothing if it has none.
        std::string where =
            a.value("kept", false) ? "kept: vxm job artifacts " + *id + " --get " + name : str(a, "link");
        out += fmt::format("{:<32} {:>10}  {}  {}\n", name, num(a, "size"), str(a, "sha256").substr(0, 12), where);
      }
    if (out.empty()) out = "No artifacts.\n";
    return {0, put(c, termClean(out))};
  }
  if (sub == "submit") {
    if (cmdWords.empty()) return {2, base::newError("vxm job submit --labels L -- CMD [ARGS...]")};
    int64_t prio = 0;
    if (auto p = wordsValue(opts, "--priority")) {
      char* end = nullptr;
      errno = 0;
      prio = std::strtoll(p->c_str(), &end, 10);
      // "5x" stops at the x and is refused. An empty value would parse as 0 without complaint, so
      // it is tested separately.
      if (p->empty() || *end || errno == ERANGE)
        return {2, base::newError("--priority takes a number from -100 to 100")};
    }
    std::vector<std::string> labels;
    std::string lv = wordsValue(opts, "--labels").value_or("");
    // Empty parts are dropped: "linux,,gpu," gives linux and gpu.
    for (size_t from = 0;;) {
      size_t at = lv.find(',', from);
      std::string l = lv.substr(from, at == std::string::npos ? std::string::npos : at - from);
      if (!l.empty()) labels.push_back(l);
      if (at == std::string::npos) break;
      from = at + 1;
    }
    // Options not given are sent as empty text, false or 0, so the body has the same six keys each
    // time.
    json body = {{"labels", labels},
                 {"argv", cmdWords},
                 {"priority", prio},
                 {"quiet", wordsSwitch(opts, "--quiet")},
                 {"tv", wordsValue(opts, "--tv").value_or("")},
                 {"note", wordsValue(opts, "--note").value_or("")}};
    json v;
    if (base::Error e = s.call(ctx, "POST", P, &body, &v)) return {1, jobErr(e, false)};
    if (asJSON) return {0, printJSON(*c.stdout_, v)};
    // The conditional mixes an element of v with a temporary, so its result is a new value;
    // binding it to a const reference keeps it alive to the end of the block.
    const json& job = v.is_object() && v.contains("job") ? v["job"] : json::object();
    (void)put(c, termClean(fmt::format("job {} queued ({}; {} runners fit)\n", num(job, "id"),
                                       joinTexts(job.value("labels", json()), ","), num(v, "runners_that_fit"))));
    // Goes to standard error, so standard output holds just the line about the queued job and,
    // with --follow, its log.
    if (std::string w = str(v, "warning"); !w.empty()) (void)c.stderr_->write("vxm job: " + termClean(w) + "\n");
    if (wordsSwitch(opts, "--follow")) return jobFollow(c, ctx, P + "/" + std::to_string(num(job, "id")));
    return {0, {}};
  }
  (void)c.stderr_->write(kJobHelp);
  return {2, base::errorf("unknown: vxm job {}", sub)};
}

}  // namespace vxm
