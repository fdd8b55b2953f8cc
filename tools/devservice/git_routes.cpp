// The service's git: smart HTTP through `git http-backend`, with the service's own access
// control in front of it, and the admin route that makes a project repository.
#include <filesystem>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "plat/fd.h"
#include "plat/fs.h"
#include "plat/proc.h"
#include "routes.h"

namespace devservice {

namespace {

bool nameOK(const std::string& s) {
  if (s.empty() || s.size() > 100 || s[0] == '.' || s[0] == '-') return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-')) return false;
  return true;
}

// The repositories' folder: in the state folder when there is one, else a folder of this run.
std::string gitRoot(State& st) {
  static std::once_flag once;
  static std::string root;
  std::call_once(once, [&] {
    if (!st.dir().empty()) {
      root = st.dir() + "/git";
      (void)base::makeDirs(root, 0700);
    } else {
      root = plat::makeTempDir(plat::tempDir() + "/devservice-git-").value_or("");
    }
  });
  return root;
}

// Runs a program to its end with the input on its standard input; (exit code, output).
std::pair<int, std::string> runWith(const std::string& program, const std::vector<std::string>& args,
                                    const std::vector<std::string>& env, const std::string& cwd,
                                    const std::string& input) {
  plat::Pipe in, out;
  if (plat::makePipe(in) || plat::makePipe(out)) return {-1, ""};
  plat::SpawnOptions o;
  o.program = program;
  o.args = args;
  o.env = env;
  o.cwd = cwd;
  o.stdinFd = in.read.get();
  o.stdoutFd = out.write.get();
  plat::Process p;
  if (plat::startChild(o, p)) return {-1, ""};
  in.read.reset();
  out.write.reset();
  // The input goes on a thread of its own: the program may answer before it has read it all.
  std::thread feed([&] {
    (void)plat::writeAll(in.write.get(), input);
    in.write.reset();
  });
  std::string got;
  char buf[65536];
  for (;;) {
    auto r = plat::readSome(out.read.get(), buf);
    if (r.err || r.n == 0) break;
    got.append(buf, static_cast<size_t>(r.n));
  }
  feed.join();
  plat::ExitStatus s = plat::waitProcess(p);
  return {s.signal ? 128 + s.signal : s.code, got};
}

std::vector<std::string> gitEnv(std::vector<std::string> extra) {
  std::vector<std::string> env;
  for (const char* k : {"PATH", "HOME", "LANG"})
    if (std::string v = plat::getEnv(k); !v.empty()) env.push_back(std::string(k) + "=" + v);
  env.push_back("GIT_CONFIG_NOSYSTEM=1");
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

Response unauthorized() {
  Response r = errorReply(401, "unauthorized", "sign in to use this repository");
  r.headers.emplace_back("WWW-Authenticate", "Basic realm=\"Vexmoor git\"");
  return r;
}

// The account's user name for Basic credentials whose password is a live access token or the
// login's git token.
std::string basicUser(State& st, const Request& req) {
  auto h = req.header("Authorization");
  if (!h || !base::hasPrefix(*h, "Basic ")) return {};
  auto dec = base::decodeBase64(h->substr(6));
  if (!dec) return {};
  size_t colon = dec->find(':');
  if (colon == std::string::npos) return {};
  std::string pass = dec->substr(colon + 1), email = accessEmail(st, pass);
  if (email.empty()) email = gitTokenEmail(st, pass);
  return email.empty() ? std::string() : email.substr(0, email.find('@'));
}

Response backend(State& st, Request& req) {
  std::string rest = req.params["rest"];
  // OWNER/NAME(.git)/... : the repository is the first two segments.
  size_t a = rest.find('/'), b = a == std::string::npos ? a : rest.find('/', a + 1);
  if (b == std::string::npos) return errorReply(404, "not_found", "no such repository");
  std::string owner = rest.substr(0, a), name = rest.substr(a + 1, b - a - 1);
  if (!name.ends_with(".git")) name += ".git";
  if (!nameOK(owner) || !nameOK(name)) return errorReply(404, "not_found", "no such repository");
  // The rest names a file of that repository: no step may lead out of it.
  for (std::string_view step : {"/../", "/./", "//"})
    if ((rest.substr(b) + "/").find(step) != std::string::npos)
      return errorReply(404, "not_found", "no such repository");
  std::string repo = gitRoot(st) + "/" + owner + "/" + name;
  bool push = req.queryParam("service").value_or("") == "git-receive-pack" || rest.ends_with("/git-receive-pack");
  bool exists = std::filesystem::is_directory(repo);
  if (!exists && !push) return errorReply(404, "not_found", "no such repository");
  bool open = exists && std::filesystem::exists(repo + "/vexmoor-public");
  std::string user = basicUser(st, req);
  if ((push || !open) && user.empty()) return unauthorized();
  // Only the owner writes to a repository, and reads one that is not published.
  if ((push || !open) && user != owner) return errorReply(403, "forbidden", "this repository is not yours");
  // The owner's push to a name that does not exist yet makes the repository, as the service does.
  if (!exists) {
    std::error_code ec;
    std::filesystem::create_directories(repo, ec);
    if (ec || runWith("git", {"init", "-q", "--bare", "-b", "main", "."}, gitEnv({}), repo, "").first != 0)
      return errorReply(500, "git_failed", "could not make the repository");
  }
  std::vector<std::string> env = gitEnv(
      {"GIT_PROJECT_ROOT=" + gitRoot(st), "GIT_HTTP_EXPORT_ALL=1", "PATH_INFO=/" + owner + "/" + name + rest.substr(b),
       "REQUEST_METHOD=" + req.method, "QUERY_STRING=" + req.query,
       "CONTENT_TYPE=" + req.header("Content-Type").value_or(""), "CONTENT_LENGTH=" + std::to_string(req.body.size())});
  if (!user.empty()) env.push_back("REMOTE_USER=" + user);
  if (auto g = req.header("Git-Protocol")) env.push_back("GIT_PROTOCOL=" + *g);
  if (auto e = req.header("Content-Encoding")) env.push_back("HTTP_CONTENT_ENCODING=" + *e);
  auto [code, out] = runWith("git", {"http-backend"}, env, repo, req.body);
  if (code != 0 && out.empty()) return errorReply(500, "git_failed", "git http-backend failed");
  size_t end = out.find("\r\n\r\n");
  size_t skip = 4;
  if (end == std::string::npos) {
    end = out.find("\n\n");
    skip = 2;
  }
  if (end == std::string::npos) return errorReply(502, "git_failed", "git http-backend answered no headers");
  Response r;
  std::string heads = out.substr(0, end);
  for (size_t pos = 0; pos < heads.size();) {
    size_t nl = heads.find('\n', pos);
    std::string l = heads.substr(pos, (nl == std::string::npos ? heads.size() : nl) - pos);
    pos = nl == std::string::npos ? heads.size() : nl + 1;
    if (!l.empty() && l.back() == '\r') l.pop_back();
    size_t c = l.find(':');
    if (c == std::string::npos) continue;
    std::string k = l.substr(0, c), v = l.substr(c + 1);
    while (!v.empty() && v[0] == ' ') v.erase(0, 1);
    if (k == "Status") r.status = std::atoi(v.c_str());
    else r.headers.emplace_back(k, v);
  }
  r.body = out.substr(end + skip);
  return r;
}

// POST /_dev/git/repos {"owner","name","public","files":{path: text}}: a bare repository,
// with one commit of the files when any are given.
Response makeRepo(State& st, Request& req) {
  auto body = base::jsonParse(req.body);
  if (!body || !body->is_object()) return errorReply(400, "bad_request", "a JSON object is expected");
  std::string owner = body->value("owner", ""), name = body->value("name", "");
  if (!nameOK(owner) || !nameOK(name)) return errorReply(400, "bad_request", "owner and name are required");
  std::string repo = gitRoot(st) + "/" + owner + "/" + name + ".git";
  std::error_code ec;
  std::filesystem::remove_all(repo, ec);
  std::filesystem::create_directories(repo, ec);
  auto env = gitEnv({"GIT_AUTHOR_NAME=dev", "GIT_AUTHOR_EMAIL=dev@vexmoor.test", "GIT_COMMITTER_NAME=dev",
                     "GIT_COMMITTER_EMAIL=dev@vexmoor.test"});
  if (runWith("git", {"init", "-q", "--bare", "-b", "main", "."}, env, repo, "").first != 0)
    return errorReply(500, "git_failed", "git init failed");
  auto files = body->find("files");
  std::string head;
  if (files != body->end() && files->is_object() && !files->empty()) {
    std::string work = repo + ".work";
    std::filesystem::remove_all(work, ec);
    std::filesystem::create_directories(work, ec);
    for (auto it = files->begin(); it != files->end(); ++it) {
      if (!it.value().is_string() || it.key().find("..") != std::string::npos) continue;
      std::filesystem::path p = std::filesystem::path(work) / it.key();
      std::filesystem::create_directories(p.parent_path(), ec);
      (void)base::writeFileAtomic(p.string(), it.value().get<std::string>(), 0644);
    }
    bool ok = runWith("git", {"init", "-q", "-b", "main", "."}, env, work, "").first == 0 &&
              runWith("git", {"add", "-A"}, env, work, "").first == 0 &&
              runWith("git", {"commit", "-q", "-m", "start"}, env, work, "").first == 0 &&
              runWith("git", {"push", "-q", repo, "main"}, env, work, "").first == 0;
    head = std::string(base::trimSpace(runWith("git", {"rev-parse", "HEAD"}, env, work, "").second));
    std::filesystem::remove_all(work, ec);
    if (!ok) return errorReply(500, "git_failed", "the first commit failed");
  }
  if (body->value("public", false)) (void)base::writeFileAtomic(repo + "/vexmoor-public", "", 0644);
  nlohmann::ordered_json v;
  v["repo"] = owner + "/" + name;
  v["head"] = head;
  return jsonReply(200, v);
}

}  // namespace

void addGitRoutes(Router& r, State& st) {
  r.add("GET", "/git/{rest...}", [&st](Request& req) { return backend(st, req); });
  r.add("POST", "/git/{rest...}", [&st](Request& req) { return backend(st, req); });
  r.add("POST", "/_dev/git/repos", [&st](Request& req) { return makeRepo(st, req); });
}

}  // namespace devservice
