// A project's releases: records named after git tags with their files, uploaded in parts of
// a session the service keeps (found again by the client's key, so a new run carries on) and
// checked by SHA-256 when the last part arrives; downloads by a signed link that answers
// ranges. The admin route sets the part size and the quota and switches on the failures a
// link has: dropped transfers, failed parts, a lost answer, bytes gone bad, ranges ignored.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "plat/fd.h"
#include "plat/fs.h"
#include "plat/nofollow.h"
#include "routes.h"

namespace devservice {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// The bytes lie in the service's folder under `id`, not `name`, so files of the same name in
// different releases never meet on disk, and a replacement can be in place before the old one
// goes.
struct RelFile {
  std::string id, name, kind = "file";
  int64_t size = 0;
  std::string sha256;
  int64_t downloads = 0;
};

// Held in memory only; nothing here reads releases back from the folder at start. `commit` stays
// empty when the tag did not resolve as the release was made, and the release then lists no source
// archives.
struct Release {
  std::string tag, title, notes, commit, author;
  bool draft = false;
  int64_t created = 0;
  std::vector<RelFile> files;
};

// One upload, from its opening to its last part. `received` is both the length of the partial file
// and the one offset the next part may start at, and it never passes `size`. A finished session
// stays in the map so that its result can still be asked for.
struct Session {
  std::string id, project, tag, name, mime, sha256, client;
  int64_t size = 0, received = 0;
  bool done = false;
  // Filled when `done` turns true and meaningless before. It is a copy taken at that moment, so
  // its download count stays 0 while the release's own record counts on.
  RelFile file;
  /// The hash of the bytes received so far, kept as they come, so the last part costs no more
  /// than any other.
  std::shared_ptr<base::Sha256> hash = std::make_shared<base::Sha256>();
};

// All the state the release routes share. The handlers own it jointly through a shared_ptr, and
// each takes `mu` before reading or changing anything here that can change after start-up.
struct Releases {
  std::mutex mu;
  std::string dir;                                        ///< where the files' bytes are kept
  std::string secret;                                     ///< signs the download links
  std::map<std::string, std::vector<Release>> byProject;  ///< "OWNER/PROJECT"
  std::map<std::string, Session> sessions;                ///< by id
  // Tells a download, whose path names no project, which project's releases to search. Deleting a
  // file leaves its entry, so a hit here does not prove that the file still exists.
  std::map<std::string, std::string> fileProject;         ///< file id -> project
  // Read afresh for each part, so a change applies to uploads already open as well.
  int64_t partSize = 8388608;
  int64_t quota = int64_t(10) << 30;
  // Shared by uploads and downloads: whichever transfer first crosses the mark uses it up and sets
  // it back to 0, which means off.
  int64_t dropAfter = 0;  ///< the next transfer past this many bytes of a file is cut (once)
  // Counts down by one for each part refused. `loseAnswer` likewise clears itself after one use,
  // while `corrupt` and `ignoreRange` stay on until they are switched off.
  int64_t fail = 0;       ///< the next parts answer 503
  bool loseAnswer = false;
  bool corrupt = false;
  bool ignoreRange = false;
  int64_t next = 0;
  bool temporary = false;  ///< `dir` belongs to this run and goes with it

  // Runs when the last handler holding the state is gone. The error_code form keeps a failed
  // removal from throwing out of a destructor, and a folder under the service's own directory is
  // left alone.
  ~Releases() {
    std::error_code ec;
    if (temporary) std::filesystem::remove_all(dir, ec);
  }

  // The counter keeps ids apart within a run; the random tail keeps them apart from files an
  // earlier run left in the same folder, where the counter began at 0 too.
  std::string nextID(const char* prefix) { return prefix + std::to_string(++next) + base::randomHex(4); }

  // Adds up the files already in releases, drafts included. An upload in progress counts only once
  // its last part has put it into a release. Asking about an unknown project adds an empty list
  // for it and gives 0.
  int64_t used(const std::string& project) {
    int64_t n = 0;
    for (const auto& r : byProject[project])
      for (const auto& f : r.files) n += f.size;
    return n;
  }
  // The pointer goes into the project's vector, so it holds only while the lock is kept and no
  // release is added to or erased from that project.
  Release* find(const std::string& project, const std::string& tag) {
    for (auto& r : byProject[project])
      if (r.tag == tag) return &r;
    return nullptr;
  }
};

// Links are built on the address the client itself used, so they work from wherever it reached the
// service.
std::string host(const Request& req) { return req.header("Host").value_or("127.0.0.1"); }

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Names that could step out of a folder or cut a path short are refused. The explicit length 3
// matters: without it the string would end before its NUL and that character would not be searched
// for.
bool plainName(const std::string& n) {
  return !n.empty() && n != "." && n != ".." && n.find_first_of(std::string("/\\\0", 3)) == std::string::npos &&
         n.size() <= 255;
}

// Lower case only, because the value is later compared as text with the computed hash.
bool hex64(const std::string& s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The signature covers both id and expiry, so a link cannot be moved to another file or given a
// later end without failing the check. The newline keeps the two apart: id "f1" with expiry 23 and
// id "f12" with expiry 3 sign different texts.
std::string sign(const Releases& R, const std::string& id, int64_t exp) {
  return base::encodeHex(base::hmacSha256(R.secret, id + "\n" + std::to_string(exp)));
}

ojson fileJSON(const Releases& R, const Request& req, const std::string& project, const std::string& tag,
               const RelFile& f) {
  // Each answer carries a fresh link good for one hour, so the same file shows a different
  // `download_url` from one second to the next.
  const int64_t exp = unixNow() + 3600;
  const std::string base = "http://" + host(req);
  ojson j;
  j["id"] = f.id;
  j["name"] = f.name;
  j["kind"] = f.kind;
  j["size"] = f.size;
  j["sha256"] = f.sha256;
  j["downloads"] = f.downloads;
  j["url"] = base + "/" + project + "/releases/download/" + base::pathSegmentEscape(tag) + "/" +
             base::pathSegmentEscape(f.name);
  j["download_url"] = base + "/dl/releases/" + f.id + "?exp=" + std::to_string(exp) + "&sig=" + sign(R, f.id, exp);
  return j;
}

ojson releaseJSON(const Releases& R, const Request& req, const std::string& project, const Release& r) {
  const std::string base = "http://" + host(req) + "/" + project;
  ojson j;
  j["tag"] = r.tag;
  j["title"] = r.title;
  j["notes"] = r.notes;
  j["draft"] = r.draft;
  j["commit"] = r.commit;
  j["author"] = r.author;
  j["created_at"] = r.created;
  ojson files = ojson::array();
  for (const auto& f : r.files) files.push_back(fileJSON(R, req, project, r.tag, f));
  // Source archives are listed beside the uploaded files but have no stored bytes here, hence size
  // 0, an empty hash and no signed link. For tag "v1.2" the first entry has id "src.tar.gz" and
  // name "v1.2.tar.gz".
  if (!r.commit.empty()) {
    for (const char* ext : {".tar.gz", ".zip"}) {
      ojson s;
      s["id"] = "src" + std::string(ext);
      s["name"] = r.tag + ext;
      s["kind"] = "source";
      s["size"] = 0;
      s["sha256"] = "";
      s["downloads"] = 0;
      s["url"] = base + "/archive/" + base::pathSegmentEscape(r.tag) + ext;
      s["download_url"] = "";
      files.push_back(s);
    }
  }
  j["files"] = files;
  j["page_url"] = base + "/releases/" + base::pathSegmentEscape(r.tag);
  j["source_tar_gz"] = r.commit.empty() ? "" : base + "/archive/" + base::pathSegmentEscape(r.tag) + ".tar.gz";
  j["source_zip"] = r.commit.empty() ? "" : base + "/archive/" + base::pathSegmentEscape(r.tag) + ".zip";
  return j;
}

// `received` is where the client should carry on. `file` is present only when the upload has
// finished, so its presence tells the client that nothing is left to send.
ojson sessionJSON(const Releases& R, const Request& req, const Session& s) {
  ojson j;
  j["id"] = s.id;
  j["part_size"] = R.partSize;
  j["received"] = s.received;
  j["size"] = s.size;
  if (s.done) j["file"] = fileJSON(R, req, s.project, s.tag, s.file);
  return j;
}

}  // namespace

// The handlers keep a reference to `st`, so it must outlive the router; the release state is kept
// alive by the handlers themselves.
void addReleaseRoutes(Router& r, State& st) {
  auto R = std::make_shared<Releases>();
  // Made anew at each start, so download links from an earlier run no longer verify.
  R->secret = base::randomHex(32);
  // With a service directory the bytes stay there after the run; without one they go to a
  // temporary folder that the destructor removes. A folder that could not be made shows up later,
  // as 507 when an upload is opened.
  if (!st.dir().empty()) {
    R->dir = st.dir() + "/releases";
    (void)plat::makeFolders(R->dir, 0700);
  } else if (auto d = plat::makeTempDir(plat::tempDir() + "/vxm-devservice-releases-")) {
    R->dir = *d;
    R->temporary = true;
  }

  // Who asks and what they may do with the project: "owner", "write", "read" or "" (nothing,
  // answered as if there were no such project).
  auto roleFor = [&st](const Request& req, const std::string& owner, const std::string& project,
                       std::string& user) -> std::string {
    const std::string email = bearerEmail(st, req);
    if (!email.empty()) {
      user = email.substr(0, email.find('@'));
      return gitProjectRole(st, owner, project, user);
    }
    auto h = req.header("Authorization");
    if (h && base::hasPrefix(*h, "Bearer ")) {
      const std::string token(base::trimSpace(h->substr(7)));
      // A project token counts only for the project it was issued for and only if its kind is
      // "releases" or "agent". It gives "write", never "owner", and the user becomes
      // "releases-token" or "agent-token", which is then the author of any release it creates.
      auto [proj, kind] = projectTokenOf(st, token);
      if (proj == owner + "/" + project && (kind == "releases" || kind == "agent")) {
        user = kind + "-token";
        return "write";
      }
    }
    // Neither an account nor a fitting token. This is kept apart from the empty role so that the
    // wrapper can answer 401 here and 404 there.
    return "unauthorized";
  };

  // Every release route: who asks, then the handler under the lock with the project's key.
  using Fn = std::function<Response(Request&, Releases&, const std::string& project, const std::string& role,
                                    const std::string& user)>;
  // Wraps a handler so that it runs only for a caller with some role. Reading needs no more than
  // that; handlers that change something must still check `writer` themselves.
  auto route = [R, roleFor](Fn fn) {
    return [R, roleFor, fn = std::move(fn)](Request& req) {
      const std::string owner = req.params["owner"], proj = req.params["project"];
      std::string user;
      const std::string role = roleFor(req, owner, proj, user);
      if (role == "unauthorized") return errorReply(401, "unauthorized", "sign in first (vxm login)");
      if (role.empty()) return errorReply(404, "not_found", "not found");
      // Taken after the role lookup, then held for the whole handler, file writes included.
      // Release requests therefore run one at a time, and handlers may keep pointers and iterators
      // into the maps until they return. A handler must not lock `mu` again.
      std::lock_guard lk(R->mu);
      return fn(req, *R, owner + "/" + proj, role, user);
    };
  };
  auto writer = [](const std::string& role) { return role == "owner" || role == "write"; };
  auto forbidden = [] {
    return errorReply(403, "forbidden", "you can read this project's releases but not change them");
  };

  const std::string base = "/api/releases/{owner}/{project}";

  r.add("GET", base,
        route([](Request& req, Releases& R, const std::string& project, const std::string&, const std::string&) {
          ojson list = ojson::array();
          for (const auto& rel : R.byProject[project]) list.push_back(releaseJSON(R, req, project, rel));
          ojson j;
          j["releases"] = list;
          j["used"] = R.used(project);
          j["quota"] = R.quota;
          return jsonReply(200, j);
        }));

  r.add("POST", base,
        route([&st, writer, forbidden](Request& req, Releases& R, const std::string& project, const std::string& role,
                                       const std::string& user) {
          if (!writer(role)) return forbidden();
          auto body = base::jsonParse(req.body);
          if (!body || !body->is_object()) return errorReply(400, "bad_request", "body must be a JSON object");
          Release rel;
          rel.tag = body->value("tag", "");
          if (rel.tag.empty() || rel.tag.size() > 200 || rel.tag.find('\0') != std::string::npos)
            return errorReply(400, "bad_request", "a release needs its tag");
          // The tag is the release's key within its project, and every other route finds the
          // release by it, so a second one with the same tag is refused.
          if (R.find(project, rel.tag)) return errorReply(409, "conflict", "release " + rel.tag + " exists already");
          rel.title = body->value("title", rel.tag);
          rel.notes = body->value("notes", "");
          rel.draft = body->value("draft", false);
          const size_t slash = project.find('/');
          // The "refs/tags/" prefix keeps a branch of the same name from matching, and "^{commit}"
          // follows an annotated tag to the commit it points at. A missing tag is no error: the
          // commit stays empty. It is looked up only here, so moving or creating the tag later
          // does not change the release.
          auto [code, out] = gitRunAt({"rev-parse", "--verify", "--quiet", "refs/tags/" + rel.tag + "^{commit}"},
                                      gitProjectDir(st, project.substr(0, slash), project.substr(slash + 1)));
          if (code == 0) rel.commit = std::string(base::trimSpace(out));
          rel.author = user;
          rel.created = unixNow();
          R.byProject[project].push_back(rel);
          return jsonReply(201, releaseJSON(R, req, project, rel));
        }));

  r.add("GET", base + "/{tag}",
        route([](Request& req, Releases& R, const std::string& project, const std::string&, const std::string&) {
          Release* rel = R.find(project, req.params["tag"]);
          if (!rel) return errorReply(404, "not_found", "no release " + req.params["tag"]);
          return jsonReply(200, releaseJSON(R, req, project, *rel));
        }));

  r.add("POST", base + "/{tag}/edit",
        route([writer, forbidden](Request& req, Releases& R, const std::string& project, const std::string& role,
                                  const std::string&) {
          if (!writer(role)) return forbidden();
          Release* rel = R.find(project, req.params["tag"]);
          if (!rel) return errorReply(404, "not_found", "no release " + req.params["tag"]);
          auto body = base::jsonParse(req.body);
          if (!body || !body->is_object()) return errorReply(400, "bad_request", "body must be a JSON object");
          // Only fields that are present with the right type change; others are passed over
          // without an error. Sending just {"draft": false} publishes a draft and leaves its title
          // and notes alone. Tag and commit cannot be edited.
          if (auto it = body->find("draft"); it != body->end() && it->is_boolean()) rel->draft = it->get<bool>();
          if (auto it = body->find("title"); it != body->end() && it->is_string()) rel->title = it->get<std::string>();
          if (auto it = body->find("notes"); it != body->end() && it->is_string()) rel->notes = it->get<std::string>();
          return jsonReply(200, releaseJSON(R, req, project, *rel));
        }));

  r.add("DELETE", base + "/{tag}",
        route([writer, forbidden](Request& req, Releases& R, const std::string& project, const std::string& role,
                                  const std::string&) {
          if (!writer(role)) return forbidden();
          auto& list = R.byProject[project];
          auto it =
              std::find_if(list.begin(), list.end(), [&](const Release& x) { return x.tag == req.params["tag"]; });
          if (it == list.end()) return errorReply(404, "not_found", "no release " + req.params["tag"]);
          std::error_code ec;
          // The bytes go first, while the record still lists their ids. The error is ignored, so a
          // file already missing does not keep the release from being deleted.
          for (const auto& f : it->files) std::filesystem::remove(R.dir + "/" + f.id, ec);
          list.erase(it);
          return jsonReply(200, json{{"deleted", req.params["tag"]}});
        }));

  r.add("DELETE", base + "/{tag}/files/{name}",
        route([writer, forbidden](Request& req, Releases& R, const std::string& project, const std::string& role,
                                  const std::string&) {
          if (!writer(role)) return forbidden();
          Release* rel = R.find(project, req.params["tag"]);
          if (!rel) return errorReply(404, "not_found", "no release " + req.params["tag"]);
          auto it = std::find_if(rel->files.begin(), rel->files.end(),
                                 [&](const RelFile& f) { return f.name == req.params["name"]; });
          if (it == rel->files.end()) return errorReply(404, "not_found", "no file " + req.params["name"]);
          std::error_code ec;
          std::filesystem::remove(R.dir + "/" + it->id, ec);
          rel->files.erase(it);
          return jsonReply(200, json{{"deleted", req.params["name"]}});
        }));

  r.add("POST", base + "/{tag}/uploads",
        route([writer, forbidden](Request& req, Releases& R, const std::string& project, const std::string& role,
                                  const std::string&) {
          if (!writer(role)) return forbidden();
          // Checked here so that no bytes are sent for nothing, and once more at the last part,
          // since the release can be deleted in between.
          if (!R.find(project, req.params["tag"]))
            return errorReply(404, "not_found", "no release " + req.params["tag"]);
          auto body = base::jsonParse(req.body);
          if (!body || !body->is_object()) return errorReply(400, "bad_request", "body must be a JSON object");
          Session s;
          s.project = project;
          s.tag = req.params["tag"];
          s.name = body->value("name", "");
          s.mime = body->value("mime", "");
          s.sha256 = body->value("sha256", "");
          s.client = body->value("client", "");
          // A missing or non-integer size becomes -1 and is refused below, which keeps it apart
          // from 0, a valid empty file. That one finishes with a single empty part at offset 0.
          if (auto it = body->find("size"); it != body->end() && it->is_number_integer()) s.size = it->get<int64_t>();
          else s.size = -1;
          if (!plainName(s.name)) return errorReply(400, "bad_request", "a file name is a plain name");
          if (s.size < 0 || !hex64(s.sha256)) return errorReply(400, "bad_request", "size and sha256 are needed");
          if (R.used(project) + s.size > R.quota)
            return errorReply(413, "over_quota", "over the project's quota for releases");
          // An unfinished session with the same client key, place, size and hash is handed back
          // with its `received`, so the client carries on from there. Any difference, or an empty
          // key, opens a new session, because the bytes already held might belong to other
          // content.
          for (auto& [id, old] : R.sessions)
            if (!old.done && !s.client.empty() && old.client == s.client && old.project == project &&
                old.tag == s.tag && old.name == s.name && old.size == s.size && old.sha256 == s.sha256)
              return jsonReply(200, sessionJSON(R, req, old));
          s.id = R.nextID("up_");
          // Creates the empty partial file now, since parts are appended without the create flag.
          // It comes before the session is recorded, so a failed open leaves no session behind.
          auto fd =
              plat::openFd(R.dir + "/" + s.id, plat::oflags::write | plat::oflags::create | plat::oflags::truncate);
          if (!fd) return errorReply(507, "no_space", "the service cannot keep the file");
          // The copy in the map shares its running hash with `s` through the shared_ptr; `s` is
          // used afterwards only to build the answer.
          R.sessions[s.id] = s;
          return jsonReply(201, sessionJSON(R, req, s));
        }));

  r.add("GET", base + "/{tag}/uploads/{id}",
        route([](Request& req, Releases& R, const std::string& project, const std::string&, const std::string&) {
          // Finished sessions are found too, so a client that lost the answer to its last part can
          // learn here that the file arrived. A session of another project is answered as if it
          // did not exist.
          auto it = R.sessions.find(req.params["id"]);
          if (it == R.sessions.end() || it->second.project != project)
            return errorReply(404, "not_found", "no such upload");
          return jsonReply(200, sessionJSON(R, req, it->second));
        }));

  r.add("PUT", base + "/{tag}/uploads/{id}",
        route([writer, forbidden](Request& req, Releases& R, const std::string& project, const std::string& role,
                                  const std::string&) {
          if (!writer(role)) return forbidden();
          auto it = R.sessions.find(req.params["id"]);
          if (it == R.sessions.end() || it->second.project != project || it->second.done)
            return errorReply(404, "not_found", "no such upload (a finished one is in the release)");
          Session& s = it->second;
          const std::string at = req.queryParam("at").value_or("");
          // At most 18 digits always fit in 64 bits, so the stoll below cannot overflow.
          if (at.empty() || at.size() > 18 || !base::allDigits(at)) return errorReply(400, "bad_request", "?at=OFFSET");
          // Parts must come in order and without gaps or repeats. If a part of 8388608 bytes at
          // offset 0 was stored but its answer got lost, sending it again with at=0 gets 409
          // naming 8388608, and the client goes on from there instead of storing the part twice.
          if (std::stoll(at) != s.received) {
            Response resp = errorReply(409, "conflict",
                                       "the upload holds " + std::to_string(s.received) + " bytes; send from there");
            return resp;
          }
          const int64_t len = static_cast<int64_t>(req.body.size());
          if (len > R.partSize || s.received + len > s.size)
            return errorReply(400, "bad_request", "a part is at most part_size bytes and ends within the file");
          // The switched-on failures come after the request's own checks, so a malformed part does
          // not use one up, and before the write, so the same part can be sent again at the same
          // offset.
          if (R.fail > 0) {
            R.fail--;
            return errorReply(503, "unavailable", "the service is busy; try again");
          }
          // Only a part that crosses the mark is dropped. With the mark at 100 and 80 bytes held,
          // a part of 50 is cut and the session stays at 80; a part of 20 ends exactly on the mark
          // and passes.
          if (R.dropAfter > 0 && s.received < R.dropAfter && s.received + len > R.dropAfter) {
            R.dropAfter = 0;
            Response resp;
            resp.drop = true;
            return resp;
          }
          auto fd = plat::openFd(R.dir + "/" + s.id, plat::oflags::write | plat::oflags::append);
          if (!fd) return errorReply(507, "no_space", "the service cannot keep the file");
          // The file holds exactly the bytes received, so the part goes at its end.
          if (plat::writeAll(fd->get(), req.body).err)
            return errorReply(507, "no_space", "the service is short of space");
          // Count and hash move on only after the write succeeded, and together, so the hash
          // always covers exactly the first `received` bytes.
          s.received += len;
          s.hash->update(req.body);
          if (s.received == s.size) {
            base::Result<std::string> sum = s.hash->hexSum();
            // A mismatch cannot be mended by sending more, as nothing tells which part was bad.
            // The partial file and the session both go, and the client has to open a new upload.
            if (!sum || *sum != s.sha256) {
              std::error_code ec;
              std::filesystem::remove(R.dir + "/" + s.id, ec);
              const std::string got = sum ? *sum : "unreadable";
              // This destroys the session `s` refers to, so `s` must not be used after it; the
              // text for the answer was taken beforehand.
              R.sessions.erase(it);
              return errorReply(422, "checksum", "the uploaded bytes hash to " + got + ", not the sha256 sent");
            }
            Release* rel = R.find(project, s.tag);
            if (!rel) return errorReply(404, "not_found", "no release " + s.tag);
            s.done = true;
            // Swaps the three characters of "up_" for "f", keeping the unique rest: "up_7ab12"
            // becomes "f7ab12". A change to the prefix given to `nextID` must be matched here.
            s.file = RelFile{"f" + s.id.substr(3), s.name, "file", s.size, s.sha256, 0};
            std::error_code ec;
            std::filesystem::rename(R.dir + "/" + s.id, R.dir + "/" + s.file.id, ec);
            // A release holds one file per name. The new bytes already lie under their own id, so
            // removing the old file cannot touch them. The new record goes to the end of the list
            // with its download count at 0.
            for (auto f = rel->files.begin(); f != rel->files.end();)
              if (f->name == s.name) {
                std::filesystem::remove(R.dir + "/" + f->id, ec);
                f = rel->files.erase(f);
              } else {
                ++f;
              }
            rel->files.push_back(s.file);
            R.fileProject[s.file.id] = project;
            // Tested only after the file is in the release, so the client hears nothing although
            // the upload succeeded, and has to find that out by asking.
            if (R.loseAnswer) {
              R.loseAnswer = false;
              Response resp;
              resp.drop = true;
              return resp;
            }
          }
          return jsonReply(200, sessionJSON(R, req, s));
        }));

  // Does not go through `route`: the signature in the link stands in for a sign-in, so a plain
  // HTTP client can fetch the file.
  r.add("GET", "/dl/releases/{id}", [R](Request& req) {
    std::unique_lock lk(R->mu);
    const std::string id = req.params["id"];
    const std::string exp = req.queryParam("exp").value_or(""), sig = req.queryParam("sig").value_or("");
    // The order matters: stoll runs only once the text is known to be 1 to 18 digits. A link still
    // works in the very second it expires.
    if (exp.empty() || exp.size() > 18 || !base::allDigits(exp) || std::stoll(exp) < unixNow() ||
        sig != sign(*R, id, std::stoll(exp)))
      return errorReply(403, "forbidden", "this download link is not signed or has expired");
    auto p = R->fileProject.find(id);
    RelFile* file = nullptr;
    // The index gives only the project; the file must still be listed in one of its releases, so a
    // signed link to a deleted file ends in 404.
    if (p != R->fileProject.end())
      for (auto& rel : R->byProject[p->second])
        for (auto& f : rel.files)
          if (f.id == id) file = &f;
    if (!file) return errorReply(404, "not_found", "no such file");
    int64_t from = 0;
    const std::string range = req.header("Range").value_or("");
    // Only the open-ended form is honoured. "bytes=500-" has 10 characters, so the 3 from position
    // 6 give "500". Any other form, such as "bytes=0-99", is ignored and the whole file is sent.
    if (!R->ignoreRange && base::hasPrefix(range, "bytes=") && base::hasSuffix(range, "-")) {
      const std::string digits = range.substr(6, range.size() - 7);
      if (!digits.empty() && digits.size() < 19 && base::allDigits(digits)) from = std::stoll(digits);
      if (from >= file->size && file->size > 0) {
        Response resp = errorReply(416, "range_not_satisfiable", "the file is shorter");
        resp.headers.emplace_back("Content-Range", "bytes */" + std::to_string(file->size));
        return resp;
      }
    }
    // Counted per request before any byte is sent, so a download that breaks and is resumed counts
    // twice.
    file->downloads++;
    const int64_t size = file->size;
    // Uses up the mark if it falls inside what this request would send. For a file of 5000 bytes
    // and a mark of 1000, bytes 0 to 999 go out and the link drops; a resume from 1000 then runs
    // to the end.
    int64_t cut = -1;
    if (R->dropAfter > 0 && from < R->dropAfter && R->dropAfter < size) {
      cut = R->dropAfter;
      R->dropAfter = 0;
    }
    const bool corrupt = R->corrupt;
    const std::string path = R->dir + "/" + id;
    Response resp;
    // A request for "bytes=0-" counts as the whole file and gets 200. From 400 in a file of 1000
    // the answer is 206 with "bytes 400-999/1000" and a length of 600.
    resp.status = from > 0 ? 206 : 200;
    resp.headers.emplace_back("Content-Type", "application/octet-stream");
    resp.headers.emplace_back("Accept-Ranges", "bytes");
    if (from > 0)
      resp.headers.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(size - 1) +
                                                     "/" + std::to_string(size));
    resp.streamLength = static_cast<uint64_t>(size - from);
    // Runs after the handler has returned and let go of the lock, so it captures copies and no
    // pointer into the releases. If the file is deleted before it is opened, the transfer simply
    // fails.
    resp.stream = [path, from, size, cut, corrupt](int fd) {
      auto in = plat::openFd(path, plat::oflags::read);
      if (!in) return false;
      std::string buf(1 << 20, '\0');
      for (int64_t at = from; at < size;) {
        const int64_t stop = cut >= 0 ? cut : size;
        if (at >= stop) return false;  // the link drops here
        // Reads at most 1 MiB at a time and never past the stopping point, so a cut falls on the
        // exact byte.
        const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), stop - at));
        auto rd = plat::readAt(in->get(), std::span<char>(buf.data(), want), static_cast<uint64_t>(at));
        if (rd.err || rd.n <= 0) return false;
        std::string_view piece(buf.data(), static_cast<size_t>(rd.n));
        // Alters the file's first byte in what is sent, not on disk; `piece` looks into `buf`, so
        // it sees the change. A resumed download that starts later is not affected.
        if (corrupt && at == 0) buf[0] = static_cast<char>(buf[0] ^ 0x55);
        if (plat::writeAll(fd, piece).err) return false;
        at += rd.n;
      }
      return true;
    };
    return resp;
  });

  r.add("POST", "/_dev/releases", [R](Request& req) {
    auto body = base::jsonParse(req.body);
    if (!body || !body->is_object()) return errorReply(400, "bad_request", "body must be a JSON object");
    std::lock_guard lk(R->mu);
    // A missing field or one of the wrong type leaves the setting as it was, so one switch can be
    // set without naming the others. An empty object changes nothing and just reads the settings
    // back.
    auto num = [&](const char* k, int64_t& out) {
      if (auto it = body->find(k); it != body->end() && it->is_number_integer()) out = it->get<int64_t>();
    };
    auto flag = [&](const char* k, bool& out) {
      if (auto it = body->find(k); it != body->end() && it->is_boolean()) out = it->get<bool>();
    };
    num("part_size", R->partSize);
    num("quota", R->quota);
    num("drop_after", R->dropAfter);
    num("fail", R->fail);
    flag("lose_answer", R->loseAnswer);
    flag("corrupt", R->corrupt);
    flag("ignore_range", R->ignoreRange);
    return jsonReply(200, json{{"part_size", R->partSize},
                               {"quota", R->quota},
                               {"drop_after", R->dropAfter},
                               {"fail", R->fail},
                               {"lose_answer", R->loseAnswer},
                               {"corrupt", R->corrupt},
                               {"ignore_range", R->ignoreRange}});
  });

  r.add("GET", "/_dev/releases", [R](Request&) {
    std::lock_guard lk(R->mu);
    json list = json::array();
    // Lists finished sessions as well as open ones, so a test can check how far an upload came and
    // whether a second run carried on with the same session.
    for (const auto& [id, s] : R->sessions)
      list.push_back({{"id", id},
                      {"project", s.project},
                      {"tag", s.tag},
                      {"name", s.name},
                      {"client", s.client},
                      {"mime", s.mime},
                      {"received", s.received},
                      {"size", s.size},
                      {"done", s.done}});
    return jsonReply(200, json{{"sessions", list}, {"part_size", R->partSize}, {"quota", R->quota}});
  });
}

}  // namespace devservice
