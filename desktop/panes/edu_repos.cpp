// The page's GitHub and repository answers: whether `gh` is installed and signed in, the
// person's repositories as `gh repo list` prints them, and the git projects in the projects
// folder on the Desktop. Folders that lead out of the home folder through links or git's own
// pointer files are never read.
#include <cstring>
#include <string>
#include <vector>

#include "agents.h"
#include "edu.h"
#include "platgtk/plat.h"

namespace edu {

namespace {

constexpr const char* kGitHubHost = "github.com";

// A null obj, or a value that is not a string, gives "", so a nested lookup such as the owner's
// login can pass j_get's result straight in.
std::string str_at(const char* obj, const char* key) {
  const char* v = obj ? agents::j_get(obj, key) : nullptr;
  return v && *v == '"' ? agents::j_str(v, 1024) : std::string();
}

bool true_at(const char* obj, const char* key) {
  const char* v = agents::j_get(obj, key);
  return v && !strncmp(v, "true", 4);
}

std::string trim_line_ends(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// A pointer file of git (".git" of a worktree, "commondir") read whole when it is small.
bool read_pointer(const std::string& file, std::string& text) {
  char buf[2070];
  size_t n = plat_read_file(file.c_str(), buf, sizeof buf);
  // A file of more than 2066 bytes is refused rather than used cut short, since a truncated path
  // could name a different folder.
  if (n == 0 || n > 2066) return false;
  text = trim_line_ends(std::string(buf, n));
  return !text.empty();
}

// Tests the path after links are resolved, which is what catches a link inside home that leads out
// of it. real is set even when the answer is false, so use it only after true.
bool resolved_inside(const std::string& home, const std::string& path, std::string& real) {
  real = plat_real_path(path.c_str());
  return !real.empty() && path_inside_home(home, real);
}

std::string git_one(const std::string& git, const std::string& folder, const std::string& env, bool remote) {
  // Settings given with -c win over the repository's own config. Otherwise core.fsmonitor could
  // name a program for git to run, and log.showSignature would make the log call below check
  // signatures and print more than the date.
  std::vector<std::string> args = {"-C", folder, "-c", "core.fsmonitor=false"};
  if (remote) {
    args.insert(args.end(), {"remote", "get-url", "origin"});
  } else {
    args.insert(args.end(), {"-c", "log.showSignature=false", "log", "-1", "--format=%cI"});
  }
  std::string out;
  int code = -1;
  // git exits non-zero when there is no origin or no commit yet. That gives "" just as a timeout
  // does, and the repository is still listed with that field empty.
  if (run(git, args, env, 0, 5000, out, 2048, &code) != 1 || code != 0) return "";
  return first_line(out.c_str(), remote ? 1023 : 63);
}

// Ends a job on its worker thread: the generation is copied out before the job is deleted, and the
// reply then belongs to hand_reply. The busy flag is only passed along here; reply_ui clears it on
// the UI thread.
void finish(edu_job* job, std::string text, int* busy) {
  auto* r = new edu_reply{std::move(text), busy, job->generation};
  delete job;
  hand_reply(r);
}

}  // namespace

std::string remote_clean(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t from = scheme + 3;
  size_t slash = url.find('/', from);
  std::string_view auth = url.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from);
  size_t at = auth.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, from)) + std::string(url.substr(from + at + 1));
}

// Appends the objects to buf without the enclosing brackets, which gh_repos_thread adds. An empty
// array is a success that appends nothing. On false, buf may already hold the objects read before
// the failure.
bool gh_repos_json(const char* text, std::string& buf) {
  const char* p = text;
  auto ws = [&] {
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') p++;
  };
  ws();
  if (*p != '[') return false;
  p++;
  ws();
  if (*p == ']') return true;
  bool first = true;
  for (;;) {
    if (*p != '{') return false;
    const char* end = agents::j_skip(p);
    if (!end) return false;
    // The copy ends where this object ends, so a key missing here cannot be found in the next
    // repository.
    std::string obj(p, end);
    const char* o = obj.c_str();
    buf += first ? "{" : ",{";
    first = false;
    buf += "\"name\":" + quote(str_at(o, "name"));
    buf += ",\"description\":" + quote(str_at(o, "description"));
    buf += ",\"pushedAt\":" + quote(str_at(o, "pushedAt"));
    buf += ",\"url\":" + quote(str_at(o, "url"));
    buf += ",\"owner\":" + quote(str_at(agents::j_get(o, "owner"), "login"));
    const char* lang = agents::j_get(o, "primaryLanguage");
    // primaryLanguage is null for a repository with no detected language, so the name is looked up
    // only in an object.
    buf += ",\"language\":" + quote(lang && *lang == '{' ? str_at(lang, "name") : std::string());
    buf += true_at(o, "isPrivate") ? ",\"private\":true" : ",\"private\":false";
    buf += true_at(o, "isFork") ? ",\"fork\":true" : ",\"fork\":false";
    buf += true_at(o, "isArchived") ? ",\"archived\":true" : ",\"archived\":false";
    const char* du = agents::j_get(o, "diskUsage");
    long long kb = du && (*du == '-' || (*du >= '0' && *du <= '9')) ? strtoll(du, nullptr, 10) : 0;
    buf += ",\"sizeKb\":" + std::to_string(kb) + "}";
    p = end;
    ws();
    if (*p == ',') {
      p++;
      ws();
    }
    if (*p == '{') continue;
    return *p == ']';
  }
}

// Returns the resolved projects folder, or "" when it is missing or lies outside the resolved
// home. With create false nothing is written, so listing repositories never makes the folder.
std::string projects_dir(bool create) {
  edu_state& s = state();
  if (!path_inside_home(s.g_home, s.g_desktop)) return "";
  if (create && !plat_path_exists(s.g_desktop.c_str())) {
    // A missing Desktop has no real path to test, so its parent is resolved and checked before
    // anything is created: for "/home/u/Desktop" that is "/home/u".
    size_t cut = s.g_desktop.rfind('/');
    if (cut == std::string::npos || cut == 0) return "";
    std::string parent = plat_real_path(s.g_desktop.substr(0, cut).c_str());
    std::string home = plat_real_path(s.g_home.c_str());
    if (parent.empty() || home.empty() || !path_inside_home(home, parent)) return "";
    plat_mkdirs(s.g_desktop.c_str());
  }
  // Resolved again because Desktop or projects may itself be a link, whether it existed before or
  // not.
  std::string home = plat_real_path(s.g_home.c_str());
  std::string desk = plat_real_path(s.g_desktop.c_str());
  if (home.empty() || desk.empty() || !path_inside_home(home, desk)) return "";
  std::string proj = desk + "/projects";
  if (create && !plat_path_exists(proj.c_str())) plat_mkdirs(proj.c_str());
  std::string real = plat_real_path(proj.c_str());
  return !real.empty() && plat_is_dir(real.c_str()) && path_inside_home(home, real) ? real : "";
}

void gh_status_thread(edu_job* job) {
  bool installed = false, signed_in = false;
  std::string user, error;
  std::string gh = resolve_exe("gh", job->path);
  if (!gh.empty()) {
    installed = true;
    std::string out;
    int code = -1;
    int r = run(gh, {"api", "user", "--jq", ".login"}, job->env, 0, 15000, out, 8192, &code);
    if (r == 1 && code == 0) {
      signed_in = true;
      user = first_line(out.c_str(), 119);
    } else if (r == -1) {
      error = "gh timed out";
    } else if (r == 1) {
      // gh ran but the API call failed, so the exit code of auth status decides signed_in alone;
      // user stays empty.
      signed_in = run(gh, {"auth", "status", "--hostname", kGitHubHost}, job->env, 1, 15000, out, 8192, &code) == 1 &&
                  code == 0;
    } else {
      error = "could not start gh";
    }
  }
  std::string m = "{\"t\":\"edu.gh_status\",\"installed\":";
  m += installed ? "true" : "false";
  m += ",\"signed_in\":";
  m += signed_in ? "true" : "false";
  m += ",\"user\":" + quote(user);
  if (!error.empty()) m += ",\"error\":" + quote(error);
  m += '}';
  finish(job, std::move(m), &state().g_gh_status_busy);
}

void gh_repos_thread(edu_job* job) {
  std::string error, items;
  std::string gh = resolve_exe("gh", job->path);
  if (gh.empty()) {
    error = "gh is not installed";
  } else {
    std::string out;
    int code = -1;
    int r = run(gh,
                {"repo", "list", "--limit", "1000", "--json",
                 "name,owner,isPrivate,isFork,isArchived,description,primaryLanguage,pushedAt,url,diskUsage"},
                job->env, 0, 45000, out, 8 << 20, &code);
    if (r == -1) error = "gh timed out";
    else if (r == 0) error = "could not start gh";
    else if (code != 0) error = "gh exited " + std::to_string(code) + ": are you signed in?";
    else if (!gh_repos_json(out.c_str(), items)) error = "could not read gh's answer";
  }
  // A parse that fails midway leaves complete objects in items; clearing them keeps "ok":false
  // paired with an empty list.
  if (!error.empty()) items.clear();
  std::string m = "{\"t\":\"edu.gh_repos\",\"ok\":";
  m += error.empty() ? "true" : "false";
  m += ",\"repos\":[" + items + "]";
  if (!error.empty()) m += ",\"error\":" + quote(error);
  m += '}';
  finish(job, std::move(m), &state().g_gh_repos_busy);
}

void local_repos_thread(edu_job* job) {
  double t0 = plat_ms();
  std::string git = resolve_exe("git", job->path);
  std::string m = "{\"t\":\"edu.local_repos\",\"repos\":[";
  std::string dir = projects_dir(false);
  std::string home = plat_real_path(job->home.c_str());
  static thread_local char names[200][200];
  int n = dir.empty() || home.empty() ? 0 : plat_list_dirs(dir.c_str(), names, 200);
  bool first = true;
  for (int i = 0; i < n; i++) {
    if (plat_edu_work_cancelled()) break;
    std::string shown = dir + "/" + names[i];
    std::string folder, dotgit, gitdir;
    if (!resolved_inside(home, shown, folder)) continue;
    // A folder whose .git does not resolve to a place inside home is left out, so plain folders
    // are skipped here too.
    if (!resolved_inside(home, folder + "/.git", dotgit)) continue;
    if (plat_is_dir(dotgit.c_str())) {
      gitdir = dotgit;
    } else {
      std::string text;
      if (!read_pointer(dotgit, text) || !text.starts_with("gitdir: ")) continue;
      text = text.substr(8);
      std::string target = text[0] == '/' ? text : folder + "/" + text;
      if (target.size() > 2076 || !resolved_inside(home, target, gitdir)) continue;
    }
    std::string common = gitdir + "/commondir";
    // A linked worktree keeps its shared data where commondir points, and git would follow it. The
    // target is therefore checked before git runs: "../.." in "/home/u/p/.git/worktrees/x"
    // resolves to "/home/u/p/.git".
    if (plat_path_exists(common.c_str())) {
      std::string real, text, target, commondir;
      if (!resolved_inside(home, common, real) || !read_pointer(real, text)) continue;
      target = text[0] == '/' ? text : gitdir + "/" + text;
      if (target.size() > 2076 || !resolved_inside(home, target, commondir)) continue;
    }
    std::string remote, last;
    // Past 20 seconds the remaining repositories are still listed, with remote and lastCommit
    // empty. The clock is read once per repository, so two calls of up to 5 seconds each can still
    // follow.
    if (!git.empty() && plat_ms() - t0 < 20000) {
      remote = remote_clean(git_one(git, folder, job->env, true));
      last = git_one(git, folder, job->env, false);
    }
    m += first ? "{" : ",{";
    first = false;
    m += "\"path\":" + quote(shown) + ",\"remote\":" + quote(remote) + ",\"lastCommit\":" + quote(last) + "}";
  }
  m += "]}";
  finish(job, std::move(m), &state().g_local_busy);
}

void do_gh_login() {
  run_visibly("Sign in to GitHub?", "gh auth login --web", "gh", [](bool ok, const std::string& error) {
    std::string m = "{\"t\":\"edu.gh_login_started\",\"ok\":";
    m += ok ? "true" : "false";
    if (!ok) m += ",\"error\":" + quote(error);
    m += '}';
    post(m);
  });
}

}  // namespace edu
