// The projects' own records on the service's git: people and invitations, issues and their
// inbox (shares, friend links, WhatsApp exports), proposals, teams, transfers, push mirrors,
// GitHub links and the account's GitHub sign-in, move batches, and project tokens. Kept in
// "projects.json" in the state folder; nothing here reaches GitHub.
#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/files.h"
#include "base/form.h"
#include "base/json.h"
#include "base/text.h"
#include "routes.h"

namespace devservice {

namespace {

using json = nlohmann::json;

// 67108864 bytes, the limit for the unpacked text of a chat.
constexpr size_t kUnpackedMost = size_t(64) << 20;

// The one document that all routes here share. Handlers take `mu`, get `d` through doc(), change
// it in place, and save() writes the whole of it back. doc() and save() do not lock, so their
// callers must hold `mu`.
struct Doc {
  std::mutex mu;
  bool loaded = false;
  std::string file;
  json d;
};

// The local static is made on first use, which the language guarantees happens once even with
// several threads.
Doc& docs() {
  static Doc d;
  return d;
}

// The caller must hold the lock. The first call reads the file and fills in missing sections;
// later calls just return the document.
json& doc(State& st) {
  Doc& x = docs();
  if (!x.loaded) {
    // Set before reading, so a missing or unreadable file is not tried again on each request.
    x.loaded = true;
    // Without a state folder the file name stays empty, and save() then does nothing: the records
    // live in memory.
    if (!st.dir().empty()) {
      x.file = st.dir() + "/projects.json";
      if (auto text = base::readFile(x.file))
        if (auto v = base::jsonParse(*text); v && v->is_object()) x.d = *v;
    }
    // The document starts as JSON null, on which contains() is false, and the first [k] turns it
    // into an object. After this loop the code below can index these sections without checking
    // them.
    for (const char* k : {"projects", "tokens", "orgs", "aliases", "batches", "github"})
      if (!x.d.contains(k) || !x.d[k].is_object()) x.d[k] = json::object();
    if (!x.d.contains("seq")) x.d["seq"] = 0;
  }
  return x.d;
}

// The caller must hold the lock. The file gets mode 0600 because it holds project tokens, and the
// atomic write keeps a reader from seeing half a document.
void save() {
  Doc& x = docs();
  if (!x.file.empty()) (void)base::writeFileAtomic(x.file, base::jsonEncode(x.d), 0600);
}

// Invitations, friend links, shared files, move batches and removal requests draw on this one
// counter. It starts at 0, so the first id is 1, and an id is not handed out again after its owner
// is deleted.
int64_t nextSeq(json& d) {
  int64_t n = d["seq"].get<int64_t>() + 1;
  d["seq"] = n;
  return n;
}

int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }

Response text(int status, const std::string& body) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.body = body;
  return r;
}

Response unauthorized() { return errorReply(401, "unauthorized", "sign in first (vxm login)"); }
// Also the answer for a project the asker has no role on, so it does not tell such a project from
// one that does not exist.
Response notFound() { return errorReply(404, "not_found", "no such project or issue"); }
Response bad(const std::string& m) { return errorReply(400, "bad_request", m); }

// Has no trailing slash; callers add the path with its own.
std::string site(const Request& req) { return "http://" + req.header("Host").value_or("127.0.0.1"); }

// Who asks: a person (their login) or a project token (an agent of that one project).
struct Who {
  std::string login;
  std::string tokenProject;  ///< set for a project token
  // A known project token has the login "agent", so an empty login is the one sign of a caller who
  // was not recognized.
  bool ok() const { return !login.empty(); }
};

// Tries a project token first, then a signed-in person, then, if anyBearer allows it, a fixed
// "dev" login. It reads the tokens from `d`, so the caller holds the lock.
Who who(State& st, const Request& req, json& d, bool anyBearer) {
  auto h = req.header("Authorization");
  if (!h || !base::hasPrefix(*h, "Bearer ")) return {};
  std::string tok(base::trimSpace(h->substr(7)));
  // A token with this prefix is settled here: an unknown one is refused even where any bearer
  // would do.
  if (base::hasPrefix(tok, "vxp_")) {
    auto it = d["tokens"].find(tok);
    if (it == d["tokens"].end()) return {};
    return {"agent", it->value("project", "")};
  }
  std::string email = accessEmail(st, tok);
  // The account-wide GitHub routes take any bearer, as the service commands' routes do, so a
  // world with a fixed test token reaches them.
  if (email.empty() && anyBearer && !tok.empty()) return {"dev", ""};
  if (email.empty()) return {};
  return {email.substr(0, email.find('@')), ""};
}

// The project a path names, after any transfer.
std::string keyOf(json& d, const std::string& owner, const std::string& name) {
  std::string k = owner + "/" + name;
  // Follows one transfer after another: if a/x moved to b/x and that to c/x, "a/x" ends at "c/x".
  // The limit of eight steps makes aliases that form a circle end too.
  for (int i = 0; i < 8 && d["aliases"].contains(k); i++) k = d["aliases"][k].get<std::string>();
  return k;
}

// "ana/site" gives "ana" and "site"; a text without a slash is all owner, with an empty name.
std::pair<std::string, std::string> split(const std::string& key) {
  size_t s = key.find('/');
  return {key.substr(0, s), s == std::string::npos ? "" : key.substr(s + 1)};
}

// The login's role: the repository's people, then the team that owns it.
std::string roleOn(State& st, json& d, const std::string& key, const Who& w) {
  auto [o, n] = split(key);
  // The folder on disk decides whether a project exists, not its record. The names are checked
  // before a path is built from them.
  if (!gitNameOK(o) || !gitNameOK(n) || !std::filesystem::is_directory(gitProjectDir(st, o, n))) return {};
  // A project token can write to its own project but is never its owner, and has no role anywhere
  // else.
  if (!w.tokenProject.empty()) return w.tokenProject == key ? "write" : "";
  // A role kept by git itself wins over what the team or the record says.
  std::string r = gitProjectRole(st, o, n, w.login);
  if (!r.empty()) return r;
  if (d["orgs"].contains(o)) {
    json& t = d["orgs"][o];
    if (t.value("owner", "") == w.login) return "owner";
    // For a team's project, membership settles the role here: a maintainer writes and a plain
    // member reads, without a look at the project's own people.
    if (t["members"].contains(w.login)) return t["members"][w.login] == "maintainer" ? "write" : "read";
  }
  if (d["projects"].contains(key) && d["projects"][key]["people"].contains(w.login))
    return d["projects"][key]["people"][w.login].get<std::string>();
  // Empty means no access, which projectRoute turns into a 404.
  return {};
}

// Returns the project's record, made on first use, with every list and the people map present, so
// routes can append and loop without checks. The reference points into the document and ends when
// the project's entry is erased.
json& record(json& d, const std::string& key) {
  json& p = d["projects"][key];
  if (!p.is_object()) p = json::object();
  for (const char* k : {"issues", "links", "proposals", "invites", "mirrors", "github"})
    if (!p.contains(k) || !p[k].is_array()) p[k] = json::array();
  if (!p.contains("people") || !p["people"].is_object()) p["people"] = json::object();
  return p;
}

// Team maintainers and project tokens pass as well, since roleOn reports both as "write".
bool canWrite(const std::string& role) { return role == "owner" || role == "write"; }

// Issue lines and counts.
std::string firstLineOf(const std::string& s) {
  std::string l = s.substr(0, s.find('\n'));
  // Counted in bytes: a line of 100 keeps its first 80 and gains three dots.
  if (l.size() > 80) l = l.substr(0, 80) + "...";
  return l;
}

// The inbox is a part of the open issues, not a third group: a shared issue nobody has opened adds
// one to both "inbox" and "open".
json countsOf(const json& p) {
  int64_t inbox = 0, open = 0, closed = 0;
  for (const auto& i : p["issues"]) {
    if (i.value("state", "") == "closed") closed++;
    else open++;
    if (i.value("trust", "") == "outside" && !i.value("opened", false) && i.value("state", "") == "open") inbox++;
  }
  return {{"inbox", inbox}, {"open", open}, {"closed", closed}};
}

// Numbers are compared as text, so "007" or "x" finds nothing. The pointer leads into the issues
// array, and appending an issue may make it invalid.
json* issueAt(json& p, const std::string& n) {
  for (auto& i : p["issues"])
    if (std::to_string(i.value("number", 0)) == n) return &i;
  return nullptr;
}

// Builds an issue without storing it. The caller appends it before building the next one, or both
// would get the same number.
json newIssue(json& p, const std::string& title, const std::string& body, const std::string& author,
              const std::string& source, bool outside) {
  // Issues and proposals share one sequence: with 3 issues and 2 proposals the next number is 6.
  // This relies on neither list ever shrinking; closing changes just the state.
  int64_t n = static_cast<int64_t>(p["issues"].size() + p["proposals"].size()) + 1;
  json i = {{"number", n},
            {"title", title},
            {"body", body},
            {"state", "open"},
            {"author", author},
            {"source", source},
            {"trust", outside ? "outside" : "member"},
            {"from", ""},
            {"shared_by", ""},
            {"opened", false},
            {"assigned_by", ""},
            {"session", ""},
            {"comments", 0},
            {"created_at", now()},
            {"line", firstLineOf(body.empty() ? title : body)},
            {"withheld", false},
            {"files", json::array()},
            {"thread", json::array()}};
  return i;
}

// ---- WhatsApp exports

struct waMsg {
  // `day` is YYYY-MM-DD, so days compare correctly as text. `media` names an attached file; it
  // stays empty when the export left the file out, and then `omitted` is set.
  std::string day, from, text, media;
  int64_t when = 0;
  bool omitted = false;
};

// "DD/MM/YYYY, HH:MM - NAME: TEXT"; other lines continue the message before.
std::vector<waMsg> waParse(const std::string& text, int64_t& skipped) {
  std::vector<waMsg> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    // Removes the carriage return of a CRLF export, which would otherwise end up in every text.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // False when the span runs past the end of the line, so a short line cannot be read beyond its
    // end.
    auto digits = [&](size_t at, size_t n) {
      if (at + n > line.size()) return false;
      for (size_t i = 0; i < n; i++)
        if (!std::isdigit(static_cast<unsigned char>(line[at + i]))) return false;
      return true;
    };
    // Fixed positions: in "05/03/2024, 09:07 - Ana: Hi" the day is at 0, the month at 3, the year
    // at 6, the hour at 12, the minute at 15, and the name starts at 20.
    bool head = line.size() > 20 && digits(0, 2) && line[2] == '/' && digits(3, 2) && line[5] == '/' && digits(6, 4) &&
                line.compare(10, 2, ", ") == 0 && digits(12, 2) && line[14] == ':' && digits(15, 2) &&
                line.compare(17, 3, " - ") == 0;
    // A line without that head belongs to the message before it, blank lines included. Before the
    // first message there is nothing to join, so a line with text counts as skipped.
    if (!head) {
      if (!out.empty()) out.back().text += "\n" + line;
      else if (!line.empty()) skipped++;
      continue;
    }
    std::string rest = line.substr(20);
    // The first ": " ends the name, so later ones stay in the message.
    size_t colon = rest.find(": ");
    if (colon == std::string::npos) {
      skipped++;  // a system line: someone joined, the group's name changed
      continue;
    }
    waMsg m;
    std::tm tm{};
    // stoi cannot fail here, because the head test found digits at all of these places. tm counts
    // months from 0 and years from 1900: 05/03/2024 gives the month 2 and the year 124.
    tm.tm_mday = std::stoi(line.substr(0, 2));
    tm.tm_mon = std::stoi(line.substr(3, 2)) - 1;
    tm.tm_year = std::stoi(line.substr(6, 4)) - 1900;
    tm.tm_hour = std::stoi(line.substr(12, 2));
    tm.tm_min = std::stoi(line.substr(15, 2));
    // timegm reads the time as UTC, so the result does not depend on the machine's time zone. It
    // also carries over impossible dates, while `day` keeps what the line said.
    m.when = static_cast<int64_t>(timegm(&tm));
    m.day = line.substr(6, 4) + "-" + line.substr(3, 2) + "-" + line.substr(0, 2);
    m.from = rest.substr(0, colon);
    m.text = rest.substr(colon + 2);
    // The marker is replaced by the flag, so it does not pass for something the person wrote.
    if (m.text == "<Media omitted>") {
      m.omitted = true;
      m.text.clear();
    } else if (size_t f = m.text.find(" (file attached)"); f != std::string::npos) {
      // The marker " (file attached)" is 16 bytes long. "IMG-1.jpg (file attached)" leaves the
      // media "IMG-1.jpg" and an empty text.
      m.media = m.text.substr(0, f);
      m.text = std::string(base::trimSpace(m.text.substr(f + 16)));
    }
    out.push_back(std::move(m));
  }
  return out;
}

// The chat's text: the body itself, or the one ".txt" of a zip (at most 64 MiB unpacked).
std::optional<std::string> waText(const std::string& body, std::string& why) {
  // Zip files begin with the letters PK; everything else is taken as the chat text itself.
  if (!base::hasPrefix(body, "PK")) return body;
  struct archive* a = archive_read_new();
  // Zip is the one format switched on, so libarchive refuses other archives. It reads straight
  // from `body`, which has to stay in place until the archive is freed.
  archive_read_support_format_zip(a);
  std::optional<std::string> out;
  if (archive_read_open_memory(a, body.data(), body.size()) != ARCHIVE_OK) {
    why = "not a zip";
  } else {
    struct archive_entry* e;
    while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
      std::string name = archive_entry_pathname(e) ? archive_entry_pathname(e) : "";
      // Photos and other entries are passed over; the first ".txt" is the one that counts, and the
      // loop ends after it whether or not it could be read.
      if (!base::hasSuffix(base::lower(name), ".txt")) continue;
      std::string got;
      char buf[65536];
      la_ssize_t n;
      // archive_read_data returns the bytes read, 0 at the end of the entry and a negative number
      // on an error.
      while ((n = archive_read_data(a, buf, sizeof buf)) > 0) {
        got.append(buf, static_cast<size_t>(n));
        // Checked after each block, whatever size the zip claims, so the text grows past the limit
        // by at most one 64 KiB buffer.
        if (got.size() > kUnpackedMost) break;
      }
      // The size comes first: after that early exit n is still positive, and the text would
      // otherwise pass as complete.
      if (got.size() > kUnpackedMost) why = "the chat is over 64 MiB unpacked";
      else if (n < 0) why = "the zip is damaged";
      else out = std::move(got);
      break;
    }
    // Keeps a more exact reason found earlier, such as damage or size.
    if (!out && why.empty()) why = "the zip holds no chat (.txt)";
  }
  // Every path after archive_read_new comes through here, so the archive is always freed.
  archive_read_free(a);
  return out;
}

// ---- proposals

std::string refHead(const std::string& repo, const std::string& ref) {
  // rev-parse fails for a ref that does not exist, and that becomes an empty string. On success
  // the output ends in a newline, which is trimmed.
  auto [code, out] = gitRunAt({"rev-parse", "--verify", "-q", ref}, repo);
  return code == 0 ? std::string(base::trimSpace(out)) : std::string();
}

// Tries the merge of the proposal's head into its branch and writes "clean" and "conflicts" into
// the object it is given.
void mergeCheck(const std::string& repo, json& pr) {
  std::string into = "refs/heads/" + pr.value("into", "main");
  // merge-tree works on git's objects alone and moves no branch. It exits with 0 for a clean merge
  // and 1 for conflicts; any other code means it could not try, which leaves "clean" false with an
  // empty list.
  auto [code, out] = gitRunAt({"merge-tree", "--write-tree", "--name-only", into, pr.value("head", "")}, repo);
  pr["clean"] = code == 0;
  json files = json::array();
  if (code == 1) {
    // The first line is the id of the tree, then come the file names, then a blank line and
    // messages. From "TREE", "a.txt", "b.txt", "" and a message, the loop keeps "a.txt" and
    // "b.txt".
    size_t pos = out.find('\n');
    while (pos != std::string::npos && pos + 1 < out.size()) {
      size_t nl = out.find('\n', pos + 1);
      std::string l = out.substr(pos + 1, nl == std::string::npos ? std::string::npos : nl - pos - 1);
      if (l.empty()) break;
      files.push_back(l);
      pos = nl;
    }
  }
  pr["conflicts"] = files;
}

// Answers everything under one project's address. It resolves old names, finds the asker's role,
// and then tries the remaining path and method against one block after another; what no block
// takes ends as a 404. It runs under the lock that guarded() holds, and changes to `p` are saved
// there afterwards.
Response projectRoute(State& st, Request& req, json& d, const Who& w) {
  std::string key = keyOf(d, req.params["owner"], req.params["project"]);
  std::string role = roleOn(st, d, key, w);
  if (role.empty()) return notFound();
  // Comes after the role check, so asking for a project one cannot see leaves no empty record
  // behind.
  json& p = record(d, key);
  auto [owner, name] = split(key);
  std::string rest = req.params["rest"];
  const std::string& m = req.method;
  auto body = base::jsonParse(req.body);
  // A missing or malformed body counts as an empty object; each block checks for the fields it
  // needs.
  json b = body && body->is_object() ? *body : json::object();
  // A field that is missing or is not text reads as "".
  auto str = [&](const char* k) { return b.contains(k) && b[k].is_string() ? b[k].get<std::string>() : std::string(); };
  std::string web = site(req) + "/" + key;

  // The page's people count adds one for the owner, who is not stored in "people": two members
  // give 3.
  if (rest.empty() && m == "GET") {
    int64_t prs = 0;
    for (const auto& x : p["proposals"])
      if (x.value("state", "") == "open") prs++;
    json people = json::array();
    return jsonReply(200,
                     json{{"owner", owner},
                          {"name", name},
                          {"role", role},
                          {"description", p.value("description", "")},
                          {"code_public", std::filesystem::exists(gitProjectDir(st, owner, name) + "/vexmoor-public")},
                          {"repos", json::array({{{"name", name}, {"clone", site(req) + "/git/" + key + ".git"}}})},
                          {"counts",
                           {{"issues", countsOf(p)["open"]},
                            {"proposals", prs},
                            {"people", 1 + static_cast<int64_t>(p["people"].size())}}}});
  }
  // People.
  if (rest == "people" && m == "GET") {
    // The owner comes from the project's name and is listed first.
    json ppl = json::array({{{"login", owner}, {"role", "owner"}}});
    for (auto it = p["people"].begin(); it != p["people"].end(); ++it)
      ppl.push_back({{"login", it.key()}, {"role", *it}});
    // Others get an empty list instead of a refusal, so the same answer serves every role.
    json inv = role == "owner" ? p["invites"] : json::array();
    return jsonReply(200, json{{"people", ppl}, {"invites", inv}});
  }
  if (rest == "people/invite" && m == "POST") {
    if (role != "owner") return errorReply(403, "forbidden", "only the project's owner invites");
    // Anything other than "write" becomes "read", so a mistyped role gives the lesser access.
    std::string r = str("role") == "write" ? "write" : "read";
    int64_t id = nextSeq(d);
    std::string login = str("login");
    json inv = {{"id", id}, {"login", login}, {"note", str("note")}, {"role", r}};
    p["invites"].push_back(inv);
    json out = {{"id", id}};
    // An invitation without a login is for whoever gets the link. Its random part goes into this
    // answer and is not kept in the record.
    if (login.empty()) out["link"] = site(req) + "/join/" + base::randomHex(12);
    return jsonReply(200, out);
  }
  if (base::hasPrefix(rest, "people/invite/") && m == "POST") {
    // Skips the 14 characters of "people/invite/". Whatever follows must equal an id exactly, so
    // "3/x" matches nothing.
    std::string id = rest.substr(14);
    auto& inv = p["invites"];
    for (auto it = inv.begin(); it != inv.end(); ++it)
      if (std::to_string(it->value("id", 0)) == id) {
        // Erasing makes the loop's iterator invalid, so the block returns right after it.
        inv.erase(it);
        return jsonReply(200, json::object());
      }
    return errorReply(404, "not_found", "no such invitation");
  }
  if (rest == "people/remove" && m == "POST") {
    if (role != "owner") return errorReply(403, "forbidden", "only the project's owner removes people");
    if (!p["people"].contains(str("login"))) return errorReply(404, "not_found", "not on this project");
    p["people"].erase(str("login"));
    return jsonReply(200, json::object());
  }
  // Issues.
  if (rest == "issues" && m == "GET") {
    std::string f = req.queryParam("filter").value_or("open");
    json list = json::array();
    for (const auto& i : p["issues"]) {
      bool outside = i.value("trust", "") == "outside", open = i.value("state", "") == "open";
      // The "inbox" filter uses the same three conditions as countsOf, so the list and the count
      // agree. An unknown filter gives an empty list.
      bool keep = f == "all" || (f == "closed" && !open) || (f == "open" && open) ||
                  (f == "inbox" && outside && open && !i.value("opened", false));
      if (!keep) continue;
      json row = i;
      // Threads are left out of the list; reading a single issue returns its thread.
      row.erase("thread");
      list.push_back(row);
    }
    return jsonReply(200, json{{"issues", list}, {"counts", countsOf(p)}, {"role", role}});
  }
  if (rest == "issues" && m == "POST") {
    if (str("title").empty()) return bad("an issue needs a title");
    // Written by someone on the project, so it has the trust "member" and stays out of the inbox.
    json i = newIssue(p, str("title"), str("body"), w.login, "cli", false);
    p["issues"].push_back(i);
    return jsonReply(
        200, json{{"number", i["number"]}, {"url", web + "/issues/" + std::to_string(i["number"].get<int64_t>())}});
  }
  if (base::hasPrefix(rest, "issues/")) {
    // "issues/12/comments" gives the number "12" and the action "comments"; "issues/12" has an
    // empty action.
    std::string tail = rest.substr(7);
    std::string n = tail.substr(0, tail.find('/'));
    std::string what = tail.find('/') == std::string::npos ? "" : tail.substr(tail.find('/') + 1);
    json* i = issueAt(p, n);
    if (!i) return notFound();
    if (what.empty() && m == "GET") {
      // A person reading the issue takes it out of the inbox; a project token reading it does not.
      // This is a change made by a GET, which is why guarded() also saves after reads of a
      // project.
      if (w.tokenProject.empty()) (*i)["opened"] = true;
      json row = *i;
      row.erase("thread");
      return jsonReply(200, json{{"issue", row}, {"comments", (*i)["thread"]}, {"can_assign", canWrite(role)}});
    }
    // Any role may comment. The kind tells readers whether a person or a project token wrote it.
    if (what == "comments" && m == "POST") {
      (*i)["thread"].push_back({{"author", w.login},
                                {"body", str("body")},
                                {"kind", w.tokenProject.empty() ? "member" : "agent"},
                                {"at", now()}});
      (*i)["comments"] = (*i)["thread"].size();
      return jsonReply(200, json::object());
    }
    // The change is also put into the thread as a "system" entry, so the issue keeps its history.
    if (what == "state" && m == "POST") {
      if (!canWrite(role)) return errorReply(403, "forbidden", "closing and reopening needs write access");
      std::string s = str("state");
      if (s != "open" && s != "closed") return bad("state is open or closed");
      (*i)["state"] = s;
      (*i)["thread"].push_back({{"author", w.login},
                                {"body", w.login + (s == "closed" ? " closed it" : " reopened it")},
                                {"kind", "system"},
                                {"at", now()}});
      return jsonReply(200, json::object());
    }
    // Records who assigned it and a random session id; no agent is started here.
    if (what == "assign" && m == "POST") {
      if (!canWrite(role)) return errorReply(403, "forbidden", "assigning needs write access");
      (*i)["assigned_by"] = w.login;
      (*i)["session"] = "s_" + base::randomHex(6);
      return jsonReply(200, json::object());
    }
    return notFound();
  }
  // Friend links.
  if (rest == "links" && m == "POST") {
    int64_t id = nextSeq(d);
    // Without a label, a link for ana/site is called "Write to ana/site".
    std::string label = str("label").empty() ? "Write to " + key : str("label");
    p["links"].push_back({{"id", id}, {"label", label}, {"created_by", w.login}, {"uses", 0}, {"live", true}});
    return jsonReply(200, json{{"url", site(req) + "/f/" + base::randomHex(12)}, {"label", label}});
  }
  if (rest == "links" && m == "GET") {
    json list = json::array();
    // Revoked links stay in the record but are not shown.
    for (const auto& l : p["links"])
      if (l.value("live", false))
        list.push_back({{"id", l["id"]}, {"label", l["label"]}, {"created_by", l["created_by"]}, {"uses", l["uses"]}});
    return jsonReply(200, json{{"links", list}});
  }
  if (base::hasPrefix(rest, "links/") && base::hasSuffix(rest, "/revoke") && m == "POST") {
    // Cuts the 6 characters of "links/" and the 7 of "/revoke": "links/4/revoke" has 14, which
    // leaves the one character "4".
    std::string id = rest.substr(6, rest.size() - 6 - 7);
    for (auto& l : p["links"])
      if (std::to_string(l.value("id", 0)) == id && l.value("live", false)) {
        // Switched off rather than removed; revoking it a second time finds no live link and
        // answers 404.
        l["live"] = false;
        return jsonReply(200, json::object());
      }
    return errorReply(404, "not_found", "no such link");
  }
  // The inbox.
  if (rest == "inbox" && m == "POST") {
    auto parts = base::formParse(req.header("Content-Type").value_or(""), req.body);
    if (!parts) return bad(parts.error().text());
    std::string words, from, source = "share";
    json files = json::array();
    for (const auto& part : *parts) {
      // Of a file, the id, name, type and size are recorded; its content is not kept.
      if (part.isFile) {
        std::string lowerName = base::lower(part.filename);
        // The type follows from the end of the file's name, not from its content.
        std::string mime = base::hasSuffix(lowerName, ".jpg") || base::hasSuffix(lowerName, ".jpeg") ? "image/jpeg"
                           : base::hasSuffix(lowerName, ".png")                                      ? "image/png"
                           : base::hasSuffix(lowerName, ".pdf")                                      ? "application/pdf"
                                                                : "application/octet-stream";
        files.push_back({{"id", nextSeq(d)},
                         {"name", part.filename},
                         {"mime", mime},
                         {"size", static_cast<int64_t>(part.data.size())}});
      } else if (part.name == "text") words = part.data;
      else if (part.name == "from") from = part.data;
      else if (part.name == "source") source = part.data;
    }
    // Takes the first line of the words, or the first file's name when there are none, or
    // "(empty)" when there is neither.
    std::string title =
        words.empty() ? (files.empty() ? "(empty)" : files[0]["name"].get<std::string>()) : firstLineOf(words);
    // Marked as coming from outside, which puts it in the inbox until a person opens it. The
    // author is the one who shared it; "from" names whoever wrote it.
    json i = newIssue(p, title, words, w.login, source, true);
    i["from"] = from;
    i["shared_by"] = w.login;
    i["files"] = files;
    // Two files sent by Ana and shared by bo read "from Ana, shared by bo, 2 files".
    i["line"] =
        fmt::format("from {}, shared by {}{}", from.empty() ? "someone" : from, w.login,
                    files.empty() ? "" : fmt::format(", {} file{}", files.size(), files.size() == 1 ? "" : "s"));
    p["issues"].push_back(i);
    return jsonReply(
        200, json{{"number", i["number"]}, {"url", web + "/issues/" + std::to_string(i["number"].get<int64_t>())}});
  }
  if (rest == "inbox/whatsapp" && m == "POST") {
    std::string why;
    auto chat = waText(req.body, why);
    // `why` is filled in whenever waText returns nothing, so the refusal has a reason to show.
    if (!chat) return errorReply(422, "bad_export", "not a WhatsApp export: " + why);
    int64_t skipped = 0;
    auto msgs = waParse(*chat, skipped);
    // A preview returns the messages and changes nothing, so the person can choose dates and
    // senders before a second request imports them.
    if (req.queryParam("preview").value_or("") == "1") {
      json list = json::array(), senders = json::array();
      std::vector<std::string> seen;
      int64_t k = 0;
      for (const auto& x : msgs) {
        list.push_back({{"i", k++},
                        {"day", x.day},
                        {"when", x.when},
                        {"from", x.from},
                        {"text", x.text},
                        {"media", x.media},
                        {"omitted", x.omitted}});
        // Keeps senders in the order in which they first appear in the chat.
        if (std::find(seen.begin(), seen.end(), x.from) == seen.end()) seen.push_back(x.from);
      }
      for (const auto& s : seen) senders.push_back(s);
      return jsonReply(200, json{{"format", base::hasPrefix(req.body, "PK") ? "zip" : "txt"},
                                 {"senders", senders},
                                 {"first", msgs.empty() ? 0 : msgs.front().when},
                                 {"last", msgs.empty() ? 0 : msgs.back().when},
                                 {"messages", list},
                                 {"skipped", skipped}});
    }
    std::string from = req.queryParam("from").value_or(""), to = req.queryParam("to").value_or("");
    std::vector<std::string> want;
    // The raw query is walked by hand because "sender" may appear several times, while queryParam
    // gives a single value.
    for (std::string_view q = req.query; !q.empty();) {
      size_t amp = q.find('&');
      std::string_view kv = q.substr(0, amp);
      if (base::hasPrefix(kv, "sender=")) want.push_back(percentDecode(kv.substr(7), true));
      // The last pair has no "&" after it; q then becomes empty and the loop ends.
      q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    }
    json numbers = json::array();
    for (const auto& x : msgs) {
      // Both ends are included. Comparing as text works because days are YYYY-MM-DD, so
      // "2024-03-05" sorts before "2024-03-10".
      if ((!from.empty() && x.day < from) || (!to.empty() && x.day > to)) continue;
      // No sender in the query means all of them.
      if (!want.empty() && std::find(want.begin(), want.end(), x.from) == want.end()) continue;
      std::string body = x.omitted ? "(media not in the export)" : x.text;
      // A message that is just an attachment gets the file's name in brackets as its title, such
      // as "[IMG-1.jpg]".
      json i = newIssue(p, firstLineOf(body.empty() ? "[" + x.media + "]" : body), body, w.login, "whatsapp", true);
      i["from"] = x.from;
      i["shared_by"] = w.login;
      i["line"] = "WhatsApp, " + x.from + ", " + x.day;
      numbers.push_back(i["number"]);
      // Appended within the loop, so the next message gets the next number.
      p["issues"].push_back(i);
    }
    return jsonReply(200, json{{"numbers", numbers}});
  }
  // Proposals.
  if (rest == "proposals" && m == "GET") {
    std::string f = req.queryParam("state").value_or("open");
    json list = json::array();
    for (const auto& x : p["proposals"])
      if (f == "all" || x.value("state", "") == f)
        list.push_back({{"number", x["number"]},
                        {"title", x["title"]},
                        {"state", x["state"]},
                        {"author", x["author"]},
                        {"into", x["into"]},
                        {"agent", x.value("agent", false)}});
    return jsonReply(200, json{{"proposals", list}});
  }
  std::string repo = gitProjectDir(st, owner, name);
  if (rest == "proposals/by-topic" && m == "POST") {
    std::string topic = str("topic");
    if (topic.empty()) return bad("a topic is required");
    // A push to refs/for/BRANCH/TOPIC is what offers a proposal; this lists all such refs to find
    // the branch the topic was pushed for.
    auto [code, refs] = gitRunAt({"for-each-ref", "--format=%(refname)", "refs/for/"}, repo);
    std::string into;
    for (const auto& ref : base::fields(refs)) {
      std::string r = ref.substr(9);  // after "refs/for/"
      size_t slash = r.find('/');
      // The first slash ends the branch, so "main/fix/login" is the topic "fix/login" for main. If
      // a topic was pushed for several branches, the last ref listed wins.
      if (slash != std::string::npos && r.substr(slash + 1) == topic) into = r.substr(0, slash);
    }
    if (into.empty())
      return errorReply(409, "not_pushed",
                        "nothing was pushed for that topic: git push origin HEAD:refs/for/main/" + topic);
    json* pr = nullptr;
    // An open proposal on the topic is reused, so pushing again updates it under the same number.
    // A closed one does not count, and the topic then starts a new proposal.
    for (auto& x : p["proposals"])
      if (x.value("topic", "") == topic && x.value("state", "") == "open") pr = &x;
    if (!pr) {
      int64_t n = static_cast<int64_t>(p["issues"].size() + p["proposals"].size()) + 1;
      p["proposals"].push_back({{"number", n},
                                {"topic", topic},
                                {"state", "open"},
                                {"author", w.login},
                                {"agent", !w.tokenProject.empty()},
                                {"thread", json::array()}});
      // Taken after the append, since growing the array can move its elements.
      pr = &p["proposals"].back();
    }
    // A text that was sent replaces the old one, and an empty one is stored only if the key is
    // missing. An update with just a title therefore keeps the earlier "why".
    for (const char* k : {"title", "what", "why", "checked", "try"})
      if (!str(k).empty() || !pr->contains(k)) (*pr)[k] = str(k);
    (*pr)["into"] = into;
    (*pr)["head"] = refHead(repo, "refs/for/" + into + "/" + topic);
    int64_t n = (*pr)["number"].get<int64_t>();
    return jsonReply(200, json{{"number", n}, {"url", web + "/proposals/" + std::to_string(n)}});
  }
  if (base::hasPrefix(rest, "proposals/")) {
    // "proposals/" is 10 characters long; number and action are split as for issues.
    std::string tail = rest.substr(10);
    std::string n = tail.substr(0, tail.find('/'));
    std::string what = tail.find('/') == std::string::npos ? "" : tail.substr(tail.find('/') + 1);
    json* pr = nullptr;
    for (auto& x : p["proposals"])
      if (std::to_string(x.value("number", 0)) == n) pr = &x;
    if (!pr) return notFound();
    if (what.empty() && m == "GET") {
      // Works on a copy, so the merge result and the address reach the answer but not the record,
      // and the merge is tried afresh on each read. The topic is removed from the copy alone.
      json out = *pr;
      mergeCheck(repo, out);
      out["url"] = web + "/proposals/" + n;
      out.erase("topic");
      return jsonReply(200, out);
    }
    if ((what == "comments" || what == "changes") && m == "POST") {
      // Every role may comment, but asking for changes takes write access.
      if (what == "changes" && !canWrite(role))
        return errorReply(403, "forbidden", "asking for changes needs write access");
      (*pr)["thread"].push_back(
          {{"author", w.login}, {"kind", what == "changes" ? "changes" : "comment"}, {"body", str("body")}});
      return jsonReply(200, json::object());
    }
    // Adds a line to the thread; no review runs here.
    if (what == "start-review" && m == "POST") {
      (*pr)["thread"].push_back({{"author", "agent"}, {"kind", "review"}, {"body", "A read-only review started."}});
      return jsonReply(200, json::object());
    }
    if (what == "close" && m == "POST") {
      (*pr)["state"] = "closed";
      return jsonReply(200, json::object());
    }
    return notFound();
  }
  // GitHub links (recorded; nothing reaches GitHub).
  if (rest == "github" || base::hasPrefix(rest, "github/")) {
    // "github/" has 7 characters: "github/sync" gives "sync", and plain "github" gives an empty
    // action.
    std::string what = rest.size() > 7 ? rest.substr(7) : "";
    auto& links = p["github"];
    if (what.empty() && m == "GET") {
      if (links.empty())
        return text(200, "No GitHub repositories linked to " + key + ". vxm project link github OWNER/NAME\n");
      std::string t;
      for (const auto& l : links)
        t += fmt::format("{}  from github.com/{}  clone: git clone {}/git/{}/{}.git  last sync {}\n",
                         l.value("repo", ""), l.value("github", ""), site(req), key, l.value("repo", ""),
                         l.value("synced", "never"));
      return text(200, t);
    }
    // Reading the links above needs just some role; everything from here on changes them or speaks
    // to GitHub in name, and needs write access.
    if (!canWrite(role)) return errorReply(403, "forbidden", "linking GitHub needs write access");
    if (what.empty() && m == "POST") {
      std::string gh = str("github");
      for (const char* pre : {"https://", "github.com/"})
        if (base::hasPrefix(gh, pre)) gh = gh.substr(std::string_view(pre).size());
      // Without a name of its own, the link takes the part after the slash, "site" for "ana/site".
      // With no slash, find gives npos, adding 1 wraps it to 0, and the whole text is used.
      std::string as = str("repo").empty() ? gh.substr(gh.find('/') + 1) : str("repo");
      links.push_back({{"github", gh}, {"repo", as}, {"by", w.login}, {"synced", "never"}});
      return text(200, "Linked github.com/" + gh + " as " + key + "/" + as + ". The first sync starts now.\n");
    }
    if (what.empty() && m == "DELETE") {
      // Without a repo, the first link in the list is the one removed.
      std::string r = req.queryParam("repo").value_or("");
      for (auto it = links.begin(); it != links.end(); ++it)
        if (r.empty() || it->value("repo", "") == r) {
          // The name is copied out first, because the erase destroys the entry it comes from.
          std::string gone = it->value("repo", "");
          links.erase(it);
          return text(200, "Unlinked " + gone + ".\n");
        }
      return errorReply(404, "not_found", "no such linked repository");
    }
    if (what == "sync" && m == "POST") {
      for (auto& l : links) l["synced"] = "just now";
      return text(200, "Synced " + std::to_string(links.size()) + " linked repo(s) from GitHub.\n");
    }
    if (what == "push" && m == "POST")
      return text(200, "Pushed " + (str("repo").empty() ? key : str("repo")) + " to GitHub" +
                           (str("to").empty() ? "" : " (" + str("to") + ")") + ".\n");
    if (what == "create" && m == "POST")
      return text(
          200, fmt::format("Made github.com/{}/{} ({}) and linked it.\n", str("owner").empty() ? w.login : str("owner"),
                           str("name").empty() ? name : str("name"), b.value("public", false) ? "public" : "private"));
    return notFound();
  }
  // Transfer: the repository moves; the old address keeps answering.
  if (rest == "transfer" && m == "POST") {
    if (role != "owner") return errorReply(403, "forbidden", "only the owner moves a project");
    std::string to = str("to");
    // A team counts when the asker is its owner; being a maintainer is not enough.
    bool mine = to == w.login || (d["orgs"].contains(to) && d["orgs"][to].value("owner", "") == w.login);
    if (!gitNameOK(to) || !mine) return errorReply(403, "forbidden", "move it to yourself or a team you own");
    std::string nk = to + "/" + name;
    std::error_code ec;
    // The new owner may not have a folder yet, and rename does not create one.
    std::filesystem::create_directories(std::filesystem::path(gitProjectDir(st, to, name)).parent_path(), ec);
    // The rename fails when the target already holds a repository. The records change only after
    // it has succeeded, so a refused move leaves the project as it was.
    std::filesystem::rename(repo, gitProjectDir(st, to, name), ec);
    if (ec) return errorReply(409, "conflict", "there is already a project " + nk);
    // Copied before the erase, since `p` refers to the very entry that is about to go.
    d["projects"][nk] = p;
    d["projects"].erase(key);
    // keyOf follows this entry, so requests to the old address reach the moved project.
    d["aliases"][key] = nk;
    return jsonReply(
        200,
        json{{"from", key}, {"to", nk}, {"url", site(req) + "/" + nk}, {"clone", site(req) + "/git/" + nk + ".git"}});
  }
  // Mirrors (recorded; nothing is pushed).
  if (rest == "mirrors" || rest == "mirrors/retry") {
    auto& ms = p["mirrors"];
    if (m == "GET") return jsonReply(200, json{{"mirrors", ms}});
    if (!canWrite(role)) return errorReply(403, "forbidden", "mirrors need write access");
    // Nothing is ever pushed here, so there is nothing to retry and the answer is simply a
    // success.
    if (rest == "mirrors/retry") return jsonReply(200, json::object());
    if (m == "POST") {
      std::string url = str("url");
      if (!base::hasPrefix(url, "https://github.com/")) return bad("a mirror goes to https://github.com/OWNER/NAME");
      // Pruning is on unless "noprune" is sent. A new mirror is "pending" and stays so, as no push
      // follows.
      ms.push_back({{"repo", str("repo").empty() ? name : str("repo")},
                    {"url", url},
                    {"prune", !b.value("noprune", false)},
                    {"state", "pending"},
                    {"lag_s", 0},
                    {"last_ok", 0},
                    {"last_error", ""}});
      return jsonReply(200, json{{"mirrors", ms}});
    }
    if (m == "DELETE") {
      std::string r = req.queryParam("repo").value_or("");
      json keep = json::array();
      // Without a repo nothing is kept, so all mirrors go; with one, just those for that
      // repository.
      for (const auto& x : ms)
        if (!r.empty() && x.value("repo", "") != r) keep.push_back(x);
      // Equal sizes mean that nothing matched, which also covers an empty list.
      if (keep.size() == ms.size()) return errorReply(404, "not_found", "no such mirror");
      ms = keep;
      return jsonReply(200, json::object());
    }
  }
  return notFound();
}

// The projects the asker is on.
std::vector<std::pair<std::string, std::string>> visible(State& st, json& d, const Who& w) {
  std::vector<std::pair<std::string, std::string>> out;
  // The names "x" and "y" only give the path its shape: two levels up from any project is the
  // folder that holds all owners. Nothing is created for them.
  std::string root = std::filesystem::path(gitProjectDir(st, "x", "y")).parent_path().parent_path().string();
  // With an error code the directory iterators do not throw; a root that does not exist yet simply
  // gives an empty list.
  std::error_code ec;
  for (const auto& o : std::filesystem::directory_iterator(root, ec)) {
    if (!o.is_directory()) continue;
    for (const auto& r : std::filesystem::directory_iterator(o.path(), ec)) {
      std::string n = r.path().filename().string();
      if (!base::hasSuffix(n, ".git")) continue;
      // The folder "ana" with "site.git" in it becomes "ana/site".
      std::string key = o.path().filename().string() + "/" + n.substr(0, n.size() - 4);
      // The same test that projectRoute uses, so a project listed here is one the asker can also
      // open.
      std::string role = roleOn(st, d, key, w);
      if (!role.empty()) out.emplace_back(key, role);
    }
  }
  // Directory order is unspecified, so sorting gives the same list every time.
  std::sort(out.begin(), out.end());
  return out;
}

// Serves three routes: a POST records a batch, a GET with an id returns one, and a GET without an
// id lists the asker's own. The moves are recorded as "queued" and nothing is moved here.
Response moves(Request& req, json& d, const Who& w) {
  json& bs = d["batches"];
  if (req.method == "POST") {
    auto body = base::jsonParse(req.body);
    if (!body || !body->is_object() || !(*body)["moves"].is_array()) return bad("moves are required");
    // A batch id sent by the caller is used as it is; otherwise the shared counter makes one, such
    // as "b7".
    std::string id = body->value("batch", "");
    if (id.empty()) id = "b" + std::to_string(nextSeq(d));
    json list = json::array();
    // Each move is copied, so the fields added below do not alter the request's body.
    for (auto mv : (*body)["moves"]) {
      json to = mv.value("to", json::object());
      mv["state"] = "queued";
      // The trash wins if a move names both the trash and a project.
      mv["to_label"] = to.value("trash", false) ? "trash" : to.value("project", "");
      mv["from"] = "here";
      list.push_back(mv);
    }
    json b = {{"batch", id},
              {"state", "queued"},
              {"summary", fmt::format("{} move{} asked by {}", list.size(), list.size() == 1 ? "" : "s",
                                      body->value("agent", "agent"))},
              {"review", site(req) + "/moves/" + id},
              {"moves", list},
              {"by", w.login}};
    bs[id] = b;
    return jsonReply(200, b);
  }
  std::string id = req.params["id"];
  // The list route has no "id", so the parameter reads as empty there.
  if (!id.empty()) {
    if (!bs.contains(id)) return errorReply(404, "not_found", "no such batch");
    return jsonReply(200, bs[id]);
  }
  json list = json::array();
  for (auto it = bs.begin(); it != bs.end(); ++it)
    if (it->value("by", "") == w.login) list.push_back(*it);
  return jsonReply(200, json{{"batches", list}});
}

// Serves all team routes. Which of handle and login are set, together with the method, tells them
// apart, and the order of the blocks matters: after the two without a handle, `h` must name an
// existing team.
Response orgs(Request& req, json& d, const Who& w) {
  json& os = d["orgs"];
  std::string h = req.params["handle"], l = req.params["login"];
  auto body = base::jsonParse(req.body);
  json b = body && body->is_object() ? *body : json::object();
  if (h.empty() && req.method == "GET") {
    json list = json::array();
    for (auto it = os.begin(); it != os.end(); ++it) {
      // The owner is stored apart from the members and is shown as a maintainer.
      std::string role = it->value("owner", "") == w.login ? "maintainer" : (*it)["members"].value(w.login, "");
      if (!role.empty()) list.push_back({{"handle", it.key()}, {"role", role}});
    }
    return jsonReply(200, json{{"orgs", list}});
  }
  if (h.empty() && req.method == "POST") {
    std::string nh = b.value("handle", "");
    if (!gitNameOK(nh) || nh.size() > 39) return bad("a team handle is letters, digits, '-', '_' and '.'");
    // Teams and people both stand as the owner in a project's address, so a team may not take the
    // asker's own login.
    if (os.contains(nh) || nh == w.login) return errorReply(409, "taken", "the handle " + nh + " is taken");
    os[nh] = {{"owner", w.login}, {"members", json::object()}};
    return jsonReply(200, json{{"handle", nh}, {"url", site(req) + "/" + nh}});
  }
  if (!os.contains(h)) return errorReply(404, "not_found", "no such team");
  json& t = os[h];
  // The owner has a maintainer's rights without being in "members".
  bool maint = t.value("owner", "") == w.login || t["members"].value(w.login, "") == "maintainer";
  if (req.method == "GET") {
    json ms = json::array({{{"login", t.value("owner", "")}, {"role", "maintainer"}}});
    for (auto it = t["members"].begin(); it != t["members"].end(); ++it)
      ms.push_back({{"login", it.key()}, {"role", *it}});
    return jsonReply(200, json{{"handle", h}, {"members", ms}});
  }
  if (req.method == "POST") {
    if (!maint) return errorReply(403, "forbidden", "only maintainers add people");
    std::string role = b.value("role", "");
    if (role != "maintainer" && role != "member") return bad("role is maintainer or member");
    // Adding someone who is already on the team replaces their role.
    t["members"][b.value("login", "")] = role;
    return jsonReply(200, json::object());
  }
  // What remains is a DELETE. A member may remove themselves; removing others takes a maintainer.
  // The owner is not in "members", so trying to remove them ends in the 404 below.
  if (!maint && l != w.login) return errorReply(403, "forbidden", "only maintainers remove people");
  if (!t["members"].contains(l)) return errorReply(404, "not_found", l + " is not on " + h);
  t["members"].erase(l);
  return jsonReply(200, json::object());
}

// The account's GitHub sign-in, driven by the tests through "/_dev/github".
Response github(Request& req, json& d, const std::string& path) {
  json& g = d["github"];
  // Fills in the starting record once. Besides the sign-in itself it holds the script for the next
  // one: how many polls stay pending, how it ends, and the login and scopes it brings.
  if (!g.contains("configured"))
    g = {{"configured", true}, {"signed_in", false},     {"login", ""},          {"scopes", ""},
         {"pending", 0},       {"then", "ok"},           {"next_login", "octo"}, {"next_scopes", "repo"},
         {"interval", 0},      {"flows", json::object()}};
  if (path.empty())
    return jsonReply(200, json{{"configured", g["configured"]},
                               {"signed_in", g["signed_in"]},
                               {"login", g["login"]},
                               {"scopes", g["scopes"]},
                               {"since", g.value("since", 0)},
                               {"message", g["configured"] == true ? "" : "GitHub sign-in is not set up here"}});
  if (path == "/device") {
    if (g["configured"] != true) return errorReply(503, "not_configured", "GitHub sign-in is not set up");
    std::string flow = base::randomHex(8);
    // Each flow gets its own copy of the count, so changing "pending" later affects new flows and
    // not those already running.
    g["flows"][flow] = g["pending"];
    return jsonReply(200, json{{"flow", flow},
                               {"user_code", "WXYZ-1234"},
                               {"verification_uri", "https://github.com/login/device"},
                               {"expires_in", 900},
                               {"interval", g["interval"]}});
  }
  if (path == "/device/poll") {
    auto body = base::jsonParse(req.body);
    std::string flow = body && body->is_object() ? body->value("flow", "") : "";
    if (!g["flows"].contains(flow)) return errorReply(404, "not_found", "no such sign-in");
    // With "pending" at 2, the first two polls answer "pending" and the third finishes the
    // sign-in.
    int64_t left = g["flows"][flow].get<int64_t>();
    if (left > 0) {
      g["flows"][flow] = left - 1;
      return jsonReply(200, json{{"status", "pending"}});
    }
    // A finished flow is dropped whatever its outcome, so polling it again answers 404.
    g["flows"].erase(flow);
    std::string then = g.value("then", "ok");
    // An outcome other than "ok" is passed on as the status, and the account stays as it was.
    if (then != "ok") return jsonReply(200, json{{"status", then}});
    g["signed_in"] = true;
    g["login"] = g["next_login"];
    g["scopes"] = g["next_scopes"];
    g["since"] = now();
    return jsonReply(200, json{{"status", "ok"}, {"login", g["login"]}, {"scopes", g["scopes"]}});
  }
  if (path == "/signout") {
    g["signed_in"] = false;
    g["login"] = "";
    return jsonReply(200, json{{"revoked", true}});
  }
  return notFound();
}

using Fn = std::function<Response(Request&, json&, const Who&)>;

// Wraps a handler with what the routes share: an injected failure first, then the lock, the
// document, the caller's identity and, after the handler, the save. The handler runs with the lock
// held and must not take it again. `tokensToo` admits project tokens; `anyBearer` lets an unknown
// bearer in as "dev".
Handler guarded(State& st, Fn fn, bool tokensToo = true, bool anyBearer = false) {
  return [&st, fn = std::move(fn), tokensToo, anyBearer](Request& req) {
    // Comes before the lock and the sign-in, so a failure that a test asks for touches no records.
    if (auto f = injectedFailure(req)) return *f;
    std::lock_guard lk(docs().mu);
    json& d = doc(st);
    Who w = who(st, req, d, anyBearer);
    // On routes closed to project tokens, a valid one gets the same 401 as no sign-in at all.
    if (!w.ok() || (!tokensToo && !w.tokenProject.empty())) return unauthorized();
    Response r = fn(req, d, w);
    // Plain lists are not saved. Requests that name a project are, even a GET, because reading an
    // issue marks it as opened.
    if (req.method != "GET" || req.params.count("project")) save();
    return r;
  };
}

}  // namespace

// Adds the routes for projects, teams, moves and GitHub, each wrapped by guarded(). The "/_dev/"
// routes at the end are not: they ask for no sign-in and take the lock and save themselves.
void addProjectRoutes(Router& r, State& st) {
  r.add("GET", "/api/git/projects", guarded(st, [&st](Request& req, json& d, const Who& w) {
          auto list = visible(st, d, w);
          if (req.queryParam("format").value_or("") == "text") {
            // "site" matches every project of that name, while "ana/site" matches one; without a
            // name all are listed.
            std::string want = req.queryParam("name").value_or("");
            std::string t;
            for (const auto& [k, role] : list)
              if (want.empty() || k == want || split(k).second == want)
                t += fmt::format("{}  ({})\n  git clone {}/git/{}.git\n", k, role, site(req), k);
            return text(200, t.empty() ? "No projects yet.\n" : t);
          }
          json rows = json::array();
          for (const auto& [k, role] : list) {
            auto [o, n] = split(k);
            // With own=1 the list holds just the projects the asker owns, and tells whether their
            // code is public instead of their role and inbox.
            if (req.queryParam("own").value_or("") == "1") {
              if (role != "owner") continue;
              rows.push_back({{"owner", o},
                              {"name", n},
                              {"code_public", std::filesystem::exists(gitProjectDir(st, o, n) + "/vexmoor-public")}});
            } else {
              // May add an empty record for a project that had none. This route does not save
              // after a GET, which does no harm, since record() makes it again whenever it is
              // needed.
              json& p = record(d, k);
              rows.push_back({{"owner", o}, {"name", n}, {"role", role}, {"inbox", countsOf(p)["inbox"]}});
            }
          }
          return jsonReply(200, json{{"projects", rows}});
        }));
  r.add("POST", "/api/git/projects/rm",
        guarded(
            st,
            [](Request& req, json& d, const Who& w) {
              auto body = base::jsonParse(req.body);
              // Indexing a missing "names" gives null, which is not an array, so it is refused
              // here too.
              if (!body || !body->is_object() || !(*body)["names"].is_array() || (*body)["names"].empty())
                return bad("names are required");
              // Removal waits for the person: it becomes a card in their app, never a deletion here.
              std::string id = "rm" + std::to_string(nextSeq(d));
              // The request becomes a batch with no moves, so it appears among the asker's
              // batches; the body is kept under "rm".
              d["batches"][id] = {{"batch", id},
                                  {"state", "queued"},
                                  {"summary", "remove " + std::to_string((*body)["names"].size()) + " project(s)"},
                                  {"moves", json::array()},
                                  {"by", w.login},
                                  {"rm", *body}};
              return jsonReply(
                  200, json{{"text", fmt::format("Asked to remove {}: approve the card in your app ({}).",
                                                 base::jsonEncode((*body)["names"]), site(req) + "/moves/" + id)}});
            },
            false));
  r.add("POST", "/api/git/projects/{name}/delete",
        guarded(
            st,
            [&st](Request& req, json& d, const Who& w) {
              std::string key = req.params["name"];
              // A name without an owner means the asker's own project: "site" from ana becomes
              // "ana/site".
              if (key.find('/') == std::string::npos) key = w.login + "/" + key;
              auto body = base::jsonParse(req.body);
              // Compared with the name as it stands in the address, before the owner was added.
              if (!body || !body->is_object() || body->value("confirm", "") != req.params["name"])
                return bad("confirm with the project's name");
              // Someone who is not the owner gets the same answer as for a project that does not
              // exist.
              if (roleOn(st, d, key, w) != "owner") return notFound();
              if (!base::hasPrefix(w.login, "test-"))
                return errorReply(
                    403, "forbidden",
                    "only test accounts delete from the command line; use Settings on the project's page");
              auto [o, n] = split(key);
              std::error_code ec;
              std::filesystem::remove_all(gitProjectDir(st, o, n), ec);
              // Old aliases may still lead to this key; with the folder gone, roleOn finds no
              // project and they answer 404.
              d["projects"].erase(key);
              return jsonReply(200, json{{"project", key}});
            },
            false));
  // There is no "rest" here, which projectRoute reads as the project's front page.
  r.add("GET", "/api/git/{owner}/{project}",
        guarded(st, [&st](Request& req, json& d, const Who& w) { return projectRoute(st, req, d, w); }));
  // All three methods lead to the same function, which tells them apart itself; a pair it does not
  // know ends as a 404.
  for (const char* m : {"GET", "POST", "DELETE"})
    r.add(m, "/api/git/{owner}/{project}/{rest...}",
          guarded(st, [&st](Request& req, json& d, const Who& w) { return projectRoute(st, req, d, w); }));
  // The false closes the team routes to project tokens, which belong to a single project.
  for (const char* m : {"GET", "POST"}) {
    r.add(m, "/api/git-orgs", guarded(st, orgs, false));
    r.add(m, "/api/git-orgs/{handle}", guarded(st, orgs, false));
  }
  r.add("POST", "/api/git-orgs/{handle}/members", guarded(st, orgs, false));
  r.add("DELETE", "/api/git-orgs/{handle}/members/{login}", guarded(st, orgs, false));
  r.add("POST", "/api/project-moves", guarded(st, moves, false));
  r.add("GET", "/api/project-moves", guarded(st, moves, false));
  r.add("GET", "/api/project-moves/{id}", guarded(st, moves, false));
  // The last two arguments refuse project tokens and accept any other bearer.
  r.add("GET", "/api/github",
        guarded(
            st, [](Request& req, json& d, const Who&) { return github(req, d, ""); }, false, true));
  // `p` is captured as a pointer, which is fine because string literals live as long as the
  // program.
  for (const char* p : {"/device", "/device/poll", "/signout"})
    r.add("POST", std::string("/api/github") + p,
          guarded(
              st, [p](Request& req, json& d, const Who&) { return github(req, d, p); }, false, true));
  r.add("POST", "/_dev/github", [&st](Request& req) {
    std::lock_guard lk(docs().mu);
    // The status call that follows is made for its side effect: it fills in the starting record if
    // there is none, and its answer is dropped.
    json& d = doc(st);
    (void)github(req, d, "");
    auto body = base::jsonParse(req.body);
    if (!body || !body->is_object()) return bad("a JSON object is expected");
    json& g = d["github"];
    // Just the fields that were sent change. A new login or scopes wait in "next_login" and
    // "next_scopes" until a sign-in finishes, so an account already signed in keeps its own.
    if (body->contains("configured")) g["configured"] = body->value("configured", true);
    if (body->contains("pending")) g["pending"] = body->value("pending", 0);
    if (body->contains("then")) g["then"] = body->value("then", "ok");
    if (body->contains("login")) g["next_login"] = body->value("login", "");
    if (body->contains("scopes")) g["next_scopes"] = body->value("scopes", "");
    if (body->contains("interval")) g["interval"] = body->value("interval", 0);
    save();
    return jsonReply(200, json::object());
  });
  for (const char* m : {"POST", "DELETE"})
    r.add(m, "/_dev/git/tokens", [&st](Request& req) {
      std::lock_guard lk(docs().mu);
      json& d = doc(st);
      auto body = base::jsonParse(req.body);
      if (!body || !body->is_object()) return bad("a JSON object is expected");
      if (req.method == "DELETE") {
        // Erasing a token that does not exist does nothing and still answers 200.
        d["tokens"].erase(body->value("token", ""));
        save();
        return jsonReply(200, json::object());
      }
      // who() and projectTokenOf() recognize project tokens by this prefix. The token itself is
      // the key of its entry, which makes the lookup direct.
      std::string tok = "vxp_" + base::randomHex(20);
      d["tokens"][tok] = {{"project", body->value("project", "")}, {"kind", body->value("kind", "agent")}};
      save();
      return jsonReply(200, json{{"token", tok}});
    });
}

// Gives the project and the kind of a project token to code outside this group of routes, or two
// empty strings if it is unknown. It takes the lock itself, so a handler wrapped by guarded() must
// not call it. Other bearers are turned away by their prefix before the lock.
std::pair<std::string, std::string> projectTokenOf(State& st, const std::string& token) {
  if (!base::hasPrefix(token, "vxp_")) return {};
  std::lock_guard lk(docs().mu);
  json& d = doc(st);
  auto it = d["tokens"].find(token);
  if (it == d["tokens"].end() || !it->is_object()) return {};
  return {it->value("project", ""), it->value("kind", "agent")};
}

}  // namespace devservice
