// The service's git: smart HTTP through `git http-backend`, with the service's own access
// control in front of it, and the admin route that makes a project repository.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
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

// A name becomes one step of a path and part of git's arguments. With no slash and no leading dot
// it cannot be "..", and with no leading dash it cannot be taken for an option.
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
  // The folder is settled on the first call and kept from then on. If no temporary folder can be
  // made, the root is an empty string.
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
  // -1 with no output means the program did not start, which callers treat like a non-zero exit.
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
  // The parent's copies of the child's pipe ends must be closed here. While out.write stayed open
  // in this process, the read loop below would not see the end of the output.
  in.read.reset();
  out.write.reset();
  // The input goes on a thread of its own: the program may answer before it has read it all.
  std::thread feed([&] {
    (void)plat::writeAll(in.write.get(), input);
    // Closing the pipe is what tells the program its input is over; one that reads to the end
    // would otherwise wait for ever.
    in.write.reset();
  });
  std::string got;
  char buf[65536];
  // Output is drained before the process is waited for, because a child that has filled the pipe
  // blocks and would not exit. A read error ends the loop just as the end of the output does.
  for (;;) {
    auto r = plat::readSome(out.read.get(), buf);
    if (r.err || r.n == 0) break;
    got.append(buf, static_cast<size_t>(r.n));
  }
  // The thread uses in and input by reference, so it has to finish before this function returns.
  feed.join();
  plat::ExitStatus s = plat::waitProcess(p);
  // Death by a signal is reported the way shells do it: signal 9 gives 137.
  return {s.signal ? 128 + s.signal : s.code, got};
}

// The list is built from nothing rather than copied, so a GIT_DIR or similar set for the service
// itself is not in it. GIT_CONFIG_NOSYSTEM makes git skip the machine-wide configuration, which
// could otherwise change results from one computer to the next.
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
  // This header is what makes a git client look up or ask for credentials and repeat the request
  // with them.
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

// The people of a repository: its owner and the "members" of its "vexmoor-members.json".
std::string memberRole(const std::string& repo, const std::string& owner, const std::string& user) {
  if (user.empty()) return {};
  // The owner needs no entry in the file. For others the first entry with their login decides, and
  // a missing, unreadable or malformed file means no role.
  if (user == owner) return "owner";
  auto text = base::readFile(repo + "/vexmoor-members.json", 1 << 20);
  if (!text) return {};
  auto list = base::jsonParse(*text);
  if (!list || !list->is_array()) return {};
  for (const auto& m : *list)
    if (m.is_object() && m.value("login", "") == user) {
      std::string role = m.value("role", "");
      // Roles other than "write" count as read, so an unexpected word in the file cannot grant
      // more.
      return role == "write" ? "write" : "read";
    }
  return {};
}

// "site" and "site.git" lead to the same folder. The names are not checked here, so those taken
// from a request must pass nameOK first.
std::string repoDir(State& st, const std::string& owner, const std::string& name) {
  std::string n = name.ends_with(".git") ? name : name + ".git";
  return gitRoot(st) + "/" + owner + "/" + n;
}

// The projects a repository is attached to ("vexmoor-links.json": ["OWNER/PROJECT", ...]).
std::vector<std::string> linksOf(const std::string& repo) {
  std::vector<std::string> out;
  auto text = base::readFile(repo + "/vexmoor-links.json", 1 << 20);
  // A repository without the file, or with one that is not a JSON list, is simply attached to
  // nothing.
  if (!text) return out;
  auto list = base::jsonParse(*text);
  if (!list || !list->is_array()) return out;
  for (const auto& v : *list)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

// What the user may do with a repository: "owner", "write", "read" or nothing. Everyone on a
// project the repository is attached to may read it.
std::string roleOf(State& st, const std::string& owner, const std::string& name, const std::string& user) {
  std::string repo = repoDir(st, owner, name);
  // The repository's own members come first, and attached projects are looked at just when that
  // gives no role. An attachment grants read at most, even to the project's owner. Projects are
  // asked through memberRole and not through this function, so access does not pass on along a
  // chain of attachments.
  std::string role = memberRole(repo, owner, user);
  if (!role.empty() || user.empty()) return role;
  for (const auto& p : linksOf(repo)) {
    size_t slash = p.find('/');
    if (slash == std::string::npos) continue;
    std::string po = p.substr(0, slash), pn = p.substr(slash + 1);
    if (!memberRole(repoDir(st, po, pn), po, user).empty()) return "read";
  }
  return {};
}

// A reader's push may only propose (refs/for/*): the hook refuses every other ref.
constexpr const char* kPreReceive =
    "#!/bin/sh\n"
    "[ \"$VEXMOOR_ROLE\" = read ] || exit 0\n"
    "while read old new ref; do\n"
    "  case \"$ref\" in refs/for/*) ;; *) echo \"permission denied: you can read this project but not write it\" >&2; "
    "exit 1 ;; esac\n"
    "done\n";

bool makeBare(const std::string& repo) {
  std::error_code ec;
  std::filesystem::create_directories(repo, ec);
  // git init runs inside the folder that was just made; an exit code other than 0, including the
  // -1 for a git that did not start, means failure.
  if (ec || runWith("git", {"init", "-q", "--bare", "-b", "main", "."}, gitEnv({}), repo, "").first != 0) return false;
  std::filesystem::create_directories(repo + "/hooks", ec);
  // The hook has to be executable, or git ignores it. It acts on VEXMOOR_ROLE, which backend sets;
  // where the variable is unset, as in makeRepo's own push, the hook lets the push through.
  if (base::writeFileAtomic(repo + "/hooks/pre-receive", kPreReceive, 0755)) return false;
  return true;
}

Response backend(State& st, Request& req) {
  std::string rest = req.params["rest"];
  // OWNER/NAME(.git)/... : the repository is the first two segments.
  size_t a = rest.find('/'), b = a == std::string::npos ? a : rest.find('/', a + 1);
  if (b == std::string::npos) return errorReply(404, "not_found", "no such repository");
  std::string owner = rest.substr(0, a), name = rest.substr(a + 1, b - a - 1);
  // The suffix is added before the name check, so it counts towards the 100 characters.
  if (!name.ends_with(".git")) name += ".git";
  if (!nameOK(owner) || !nameOK(name)) return errorReply(404, "not_found", "no such repository");
  // The rest names a file of that repository: no step may lead out of it.
  for (std::string_view step : {"/../", "/./", "//"})
    if ((rest.substr(b) + "/").find(step) != std::string::npos)
      return errorReply(404, "not_found", "no such repository");
  std::string repo = gitRoot(st) + "/" + owner + "/" + name;
  // A push comes as two requests: a GET of info/refs that names the service in its query, then a
  // POST to /git-receive-pack. Both must be recognised, or the first would be judged as a read.
  bool push = req.queryParam("service").value_or("") == "git-receive-pack" || rest.ends_with("/git-receive-pack");
  bool exists = std::filesystem::is_directory(repo);
  if (!exists && !push) return errorReply(404, "not_found", "no such repository");
  // The empty file vexmoor-public, written by makeRepo, opens a repository to reading without a
  // sign-in. Pushing still needs a user and a role.
  bool open = exists && std::filesystem::exists(repo + "/vexmoor-public");
  std::string user = basicUser(st, req);
  // 401 comes before the role check so that git gets a chance to send credentials; a 404 at this
  // point would make it give up.
  if ((push || !open) && user.empty()) return unauthorized();
  // A repository that does not exist yet has no members file, so the single possible role is
  // owner, for the user whose name is the first step of the path.
  std::string role = exists ? roleOf(st, owner, name, user) : (user == owner ? "owner" : "");
  // The owner's push to a name that does not exist yet makes the repository, as the service
  // does; to anyone else a repository they are not on does not exist.
  if ((push || !open) && role.empty()) return errorReply(404, "not_found", "no such repository");
  if (!exists && !makeBare(repo)) return errorReply(500, "git_failed", "could not make the repository");
  // These are the CGI variables git http-backend reads. PATH_INFO is rebuilt from the checked
  // parts, with ".git" filled in, and CONTENT_LENGTH is the size of the body actually passed on.
  // GIT_HTTP_EXPORT_ALL lets it serve repositories that lack git's own export marker file; access
  // was decided above.
  std::vector<std::string> env = gitEnv(
      {"GIT_PROJECT_ROOT=" + gitRoot(st), "GIT_HTTP_EXPORT_ALL=1", "PATH_INFO=/" + owner + "/" + name + rest.substr(b),
       "REQUEST_METHOD=" + req.method, "QUERY_STRING=" + req.query,
       "CONTENT_TYPE=" + req.header("Content-Type").value_or(""), "CONTENT_LENGTH=" + std::to_string(req.body.size())});
  // Without REMOTE_USER, git http-backend refuses pushes by default.
  if (!user.empty()) env.push_back("REMOTE_USER=" + user);
  // An anonymous reader of a public repository has no role and is passed on as read, the value for
  // which the hook limits pushes.
  env.push_back("VEXMOOR_ROLE=" + (role.empty() ? std::string("read") : role));
  if (auto g = req.header("Git-Protocol")) env.push_back("GIT_PROTOCOL=" + *g);
  // git may compress a large request body, and http-backend unpacks it when it sees this variable.
  // Leaving it out would hand packed bytes to git as if they were plain.
  if (auto e = req.header("Content-Encoding")) env.push_back("HTTP_CONTENT_ENCODING=" + *e);
  auto [code, out] = runWith("git", {"http-backend"}, env, repo, req.body);
  // A non-zero exit with output is still parsed, because that output can be a proper reply with a
  // status of its own.
  if (code != 0 && out.empty()) return errorReply(500, "git_failed", "git http-backend failed");
  // The headers end at the first blank line, with CRLF or bare line feeds; skip is the length of
  // that separator, so the body starts right behind it.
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
    // CGI gives the status as a header, such as "Status: 404 Not Found"; atoi stops after the
    // digits and yields 404. Without that line the reply keeps its default status.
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
  // A repository of the same name is removed first, so a test that calls this again starts from a
  // fresh one, with the old history, members and links gone.
  std::filesystem::remove_all(repo, ec);
  std::filesystem::create_directories(repo, ec);
  // Author and committer come from the environment, so the commit below works on a machine where
  // git has no user configured.
  auto env = gitEnv({"GIT_AUTHOR_NAME=dev", "GIT_AUTHOR_EMAIL=dev@vexmoor.test", "GIT_COMMITTER_NAME=dev",
                     "GIT_COMMITTER_EMAIL=dev@vexmoor.test"});
  if (!makeBare(repo)) return errorReply(500, "git_failed", "git init failed");
  if (auto members = body->find("members"); members != body->end() && members->is_array()) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& m : *members) {
      // Entries without a usable login are passed over, not reported, and roles other than "write"
      // are stored as read.
      if (!m.is_object() || !nameOK(m.value("login", ""))) continue;
      std::string role = m.value("role", "read");
      list.push_back({{"login", m.value("login", "")}, {"role", role == "write" ? "write" : "read"}});
    }
    (void)base::writeFileAtomic(repo + "/vexmoor-members.json", list.dump(), 0644);
  }
  auto files = body->find("files");
  std::string head;
  if (files != body->end() && files->is_object() && !files->empty()) {
    // A bare repository has no working files, so the first commit is made in a scratch repository
    // beside it and pushed in. The folder is cleared beforehand in case an earlier run left one
    // behind.
    std::string work = repo + ".work";
    std::filesystem::remove_all(work, ec);
    std::filesystem::create_directories(work, ec);
    for (auto it = files->begin(); it != files->end(); ++it) {
      if (!it.value().is_string() || it.key().find("..") != std::string::npos) continue;
      std::filesystem::path p = std::filesystem::path(work) / it.key();
      std::filesystem::create_directories(p.parent_path(), ec);
      (void)base::writeFileAtomic(p.string(), it.value().get<std::string>(), 0644);
    }
    // The steps stop at the first that fails, and ok then stays false.
    bool ok = runWith("git", {"init", "-q", "-b", "main", "."}, env, work, "").first == 0 &&
              runWith("git", {"add", "-A"}, env, work, "").first == 0 &&
              runWith("git", {"commit", "-q", "-m", "start"}, env, work, "").first == 0 &&
              runWith("git", {"push", "-q", repo, "main"}, env, work, "").first == 0;
    // The commit id has to be read before the scratch folder goes. That folder is removed before
    // ok is tested, so a failure leaves nothing of it behind either. Without files, head stays
    // empty.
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

// One lock for bring and link, since both read something of a repository and then write it back.
// Pushes through backend do not take it, which is why bring also checks the branch when it moves
// it.
std::mutex& bringMu() {
  static std::mutex mu;
  return mu;
}

// A path of the bring: relative, clean, no "..", ".git" (any case), NUL, backslash or line end.
bool bringPathOK(const std::string& p) {
  if (p.empty() || p.size() > 4096 || p.front() == '/' || p.back() == '/') return false;
  // The length 4 is given because the set contains a NUL; without it the string would end there
  // and NUL would not be looked for.
  if (p.find_first_of(std::string("\\\n\r\0", 4)) != std::string::npos) return false;
  size_t from = 0;
  for (;;) {
    size_t at = p.find('/', from);
    std::string seg = p.substr(from, at == std::string::npos ? std::string::npos : at - from);
    // Each step between slashes is checked by itself: "a//b" fails on an empty step and "a/.GIT/x"
    // on the lower-cased name, which matters on file systems that ignore case.
    if (seg.empty() || seg == "." || seg == ".." || base::lower(seg) == ".git") return false;
    if (at == std::string::npos) return true;
    from = at + 1;
  }
}

// Quotes a path for git fast-import: a"b becomes "a\"b". Line ends are not escaped, so the path
// must have passed bringPathOK.
std::string cQuote(const std::string& p) {
  std::string out = "\"";
  for (char c : p) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// POST /api/git/OWNER/PROJECT/bring {"files":[{"path","content","exec"}],"folder","from"}: the
// files replace the project's FOLDER (the caller's login when empty) in one commit.
Response bring(State& st, Request& req) {
  std::string user = bearerEmail(st, req);
  if (user.empty()) return errorReply(401, "unauthorized", "sign in first");
  std::string login = user.substr(0, user.find('@'));
  std::string owner = req.params["owner"], name = req.params["project"];
  if (!nameOK(owner) || !nameOK(name)) return errorReply(404, "not_found", "no such project");
  std::string repo = repoDir(st, owner, name);
  if (!std::filesystem::is_directory(repo)) return errorReply(404, "not_found", "no such project");
  // memberRole is asked, not roleOf, so reading through an attachment does not count here. Someone
  // who is not on the project gets the same 404 as for one that does not exist, while a reader is
  // told that write is missing.
  std::string role = memberRole(repo, owner, login);
  if (role.empty()) return errorReply(404, "not_found", "no such project");
  if (role == "read")
    return jsonReply(403, nlohmann::ordered_json{{"error", "no write: you can read " + owner + "/" + name +
                                                               " but not write it (ask its owner for write)"}});
  auto body = base::jsonParse(req.body);
  if (!body || !body->is_object() || !body->contains("files") || !(*body)["files"].is_array())
    return errorReply(400, "bad_request", "a JSON object with files is expected");
  std::string folder = std::string(base::trimSpace(body->value("folder", "")));
  if (folder.empty()) folder = login;
  if (!bringPathOK(folder) || folder.find('/') != std::string::npos)
    return errorReply(400, "bad_request", "folder must be one name");
  std::string from = body->value("from", "folder");
  const auto& files = (*body)["files"];
  if (files.empty()) return errorReply(400, "bad_request", "no files");
  if (files.size() > 5000) return errorReply(413, "too_large", "over 5000 files");
  // The whole import is put together and checked before git runs, so one bad file refuses the
  // request with the repository untouched.
  std::string stream;
  std::set<std::string> seen;
  for (const auto& f : files) {
    if (!f.is_object() || !f.contains("path") || !f["path"].is_string() || !f.contains("content") ||
        !f["content"].is_string())
      return errorReply(400, "bad_request", "each file needs a path and a content");
    std::string path = f["path"].get<std::string>();
    if (!bringPathOK(path)) return errorReply(400, "bad_request", "unsafe path " + base::quote(path));
    if (!seen.insert(path).second) return errorReply(400, "bad_request", "path given twice " + base::quote(path));
    auto data = base::decodeBase64(f["content"].get<std::string>());
    if (!data) return errorReply(400, "bad_request", "content of " + base::quote(path) + " is not base64");
    bool exec = f.value("exec", false);
    // One fast-import entry per file. The byte count in front of the content lets binary data and
    // line ends through as they are: "hello" is sent as "data 5" and then the five bytes.
    stream += std::string("M ") + (exec ? "100755" : "100644") + " inline " + cQuote(folder + "/" + path) + "\n";
    stream += "data " + std::to_string(data->size()) + "\n" + *data + "\n";
  }
  // Held to the end of the function, because the temporary ref below has the same name for each
  // bring.
  std::lock_guard lk(bringMu());
  auto env = gitEnv({});
  // HEAD names the branch even before it has a commit. rev-parse then fails for such a branch, and
  // tip stays empty.
  std::string head = std::string(base::trimSpace(runWith("git", {"symbolic-ref", "HEAD"}, env, repo, "").second));
  if (head.empty()) head = "refs/heads/main";
  auto tipRun = runWith("git", {"rev-parse", "--verify", "-q", head}, env, repo, "");
  std::string tip = tipRun.first == 0 ? std::string(base::trimSpace(tipRun.second)) : "";
  // The commit is built on a ref of its own, so the branch is not touched until the update-ref at
  // the end.
  std::string temp = "refs/vexmoor/bring";
  std::string who = login + " <" + user + ">";
  std::string msg = "Bring " + from + " into " + folder + "/";
  std::string all = "commit " + temp + "\ncommitter " + who + " " +
                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count()) +
                    " +0000\ndata " + std::to_string(msg.size()) + "\n" + msg + "\n";
  // Continuing from the tip keeps the other folders of the project. In an empty repository there
  // is no parent, and this becomes the first commit.
  if (!tip.empty()) all += "from " + tip + "\n";
  // The delete must come before the files: it empties the folder, and the entries then fill it, so
  // files missing from this bring disappear. In the other order the new files would be deleted
  // too.
  all += "D " + cQuote(folder) + "\n" + stream + "\n";
  // --force lets the temporary ref be overwritten even when an earlier run left it on an unrelated
  // commit.
  auto imp = runWith("git", {"fast-import", "--quiet", "--force"}, env, repo, all);
  if (imp.first != 0) return errorReply(500, "git_failed", "could not make the commit");
  // Read before the ref is deleted in the next step; the commit itself stays in the repository and
  // can still be reached by its id.
  std::string commit = std::string(base::trimSpace(runWith("git", {"rev-parse", temp}, env, repo, "").second));
  (void)runWith("git", {"update-ref", "-d", temp}, env, repo, "");
  bool same = false;
  if (!tip.empty()) {
    // Trees are compared, not commits, because a commit's id changes with its time and parent even
    // when the files are the same. Equal trees mean the bring changed nothing, and the branch is
    // left where it is.
    std::string a = std::string(base::trimSpace(runWith("git", {"rev-parse", tip + "^{tree}"}, env, repo, "").second));
    std::string b =
        std::string(base::trimSpace(runWith("git", {"rev-parse", commit + "^{tree}"}, env, repo, "").second));
    same = a == b;
  }
  // Passing tip as the expected old value makes git refuse if a push moved the branch in the
  // meantime. An empty tip demands that the branch does not exist yet.
  if (!same && runWith("git", {"update-ref", head, commit, tip}, env, repo, "").first != 0)
    return errorReply(409, "conflict", "the project moved on; bring it again");
  nlohmann::ordered_json v;
  v["files"] = files.size();
  v["path"] = owner + "/" + name + "/" + folder + "/";
  v["commit"] = same ? "" : commit;
  v["same"] = same;
  return jsonReply(200, v);
}

// POST or DELETE /api/git/OWNER/NAME/link?format=text {"to":"OWNER/PROJECT"}: the repository,
// which the caller can write, attached to (or taken off) a project the caller is on.
Response link(State& st, Request& req) {
  std::string user = bearerEmail(st, req);
  if (user.empty()) return errorReply(401, "unauthorized", "sign in first");
  std::string login = user.substr(0, user.find('@'));
  std::string owner = req.params["owner"], name = req.params["name"];
  auto body = base::jsonParse(req.body);
  // A body that is missing or not an object gives an empty "to", which the check for a slash turns
  // into a 400.
  std::string to = body && body->is_object() ? body->value("to", "") : "";
  size_t slash = to.find('/');
  if (slash == std::string::npos) return errorReply(400, "bad_request", "to must be OWNER/PROJECT");
  // Split at the first slash, so "a/b/c" leaves "b/c" as the project, which nameOK refuses.
  std::string po = to.substr(0, slash), pn = to.substr(slash + 1);
  if (!nameOK(owner) || !nameOK(name) || !nameOK(po) || !nameOK(pn))
    return errorReply(404, "not_found", "no such repository or project");
  std::string repo = repoDir(st, owner, name);
  std::string role = std::filesystem::is_directory(repo) ? memberRole(repo, owner, login) : "";
  std::string project = repoDir(st, po, pn);
  // The caller must belong to the project through its own members file; being able to read it
  // through an attachment is not enough.
  bool onProject = std::filesystem::is_directory(project) && !memberRole(project, po, login).empty();
  if (role.empty() || !onProject) return errorReply(404, "not_found", "no such repository or project");
  if (role == "read") return errorReply(403, "forbidden", "you can read " + owner + "/" + name + " but not write it");
  // Taken before the list is read, so two calls at once cannot each write back a list that lacks
  // the other's change.
  std::lock_guard lk(bringMu());
  std::vector<std::string> links = linksOf(repo);
  // The entry is taken out in both cases and added again for POST. Attaching twice thus keeps a
  // single entry, and detaching something that was not attached still succeeds.
  links.erase(std::remove(links.begin(), links.end(), to), links.end());
  bool attach = req.method == "POST";
  if (attach) links.push_back(to);
  (void)base::writeFileAtomic(repo + "/vexmoor-links.json", nlohmann::json(links).dump(), 0644);
  std::string text = attach ? "Attached " + owner + "/" + name + " to " + to + ": everyone on " + to +
                                  " can read and clone it; write stays with you.\n"
                            : "Detached " + owner + "/" + name + " from " + to + ".\n";
  if (req.queryParam("format").value_or("") != "text")
    return jsonReply(200, nlohmann::ordered_json{{"repo", owner + "/" + name}, {"to", to}, {"attached", attach}});
  Response r;
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.body = text;
  return r;
}

}  // namespace

// Gives the path without checking the names or whether the folder exists; gitNameOK is there for
// the names.
std::string gitProjectDir(State& st, const std::string& owner, const std::string& name) {
  return repoDir(st, owner, name);
}

// Bad names and missing repositories give an empty role, like a user who is not on it. Attachments
// are not followed, so this can be empty for someone whom backend lets read.
std::string gitProjectRole(State& st, const std::string& owner, const std::string& name, const std::string& login) {
  if (!nameOK(owner) || !nameOK(name)) return {};
  if (!std::filesystem::is_directory(repoDir(st, owner, name))) return {};
  return memberRole(repoDir(st, owner, name), owner, login);
}

bool gitNameOK(const std::string& s) { return nameOK(s); }

// Runs git with the bare environment of gitEnv and empty input; an exit code of -1 means it did
// not start.
std::pair<int, std::string> gitRunAt(const std::vector<std::string>& args, const std::string& cwd) {
  return runWith("git", args, gitEnv({}), cwd, "");
}

void addGitRoutes(Router& r, State& st) {
  r.add("POST", "/api/git/{owner}/{project}/bring", [&st](Request& req) { return bring(st, req); });
  // POST and DELETE share one handler, which tells them apart by the request's method.
  r.add("POST", "/api/git/{owner}/{name}/link", [&st](Request& req) { return link(st, req); });
  r.add("DELETE", "/api/git/{owner}/{name}/link", [&st](Request& req) { return link(st, req); });
  r.add("GET", "/git/{rest...}", [&st](Request& req) { return backend(st, req); });
  r.add("POST", "/git/{rest...}", [&st](Request& req) { return backend(st, req); });
  r.add("POST", "/_dev/git/repos", [&st](Request& req) { return makeRepo(st, req); });
}

}  // namespace devservice
