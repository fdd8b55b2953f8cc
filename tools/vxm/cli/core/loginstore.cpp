/*
 * Keeps sign-ins in one JSON file keyed by server and picks the store a run uses. Reading goes
 * from file text through parseCredMap to credFromJSON; writing goes back through credJSON. A
 * change loads the whole map, edits one entry and replaces or deletes the file. save and remove
 * take no lock themselves, and withLockIn runs a caller's step under a lock file. storeOf returns
 * either this file store or one supplied by the desk link.
 */
#include "core/loginstore.h"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "core/kids.h"
#include "core/links.h"
#include "plat/fd.h"
#include "plat/fs.h"

namespace vxm {

namespace fs = std::filesystem;

// load recognises this error with base::is and starts waiting for it alone.
const base::Error errNotSignedIn = base::newError("not signed in");

nlohmann::json credJSON(const credentials& c) {
  nlohmann::json j = nlohmann::json::object();
  j["server"] = c.Server;
  j["refresh_token"] = c.RefreshToken;
  j["access_token"] = c.AccessToken;
  j["access_expires"] = c.AccessExpires;
  // An empty email is left out; reading it back leaves Email empty, so the round trip loses
  // nothing.
  if (!c.Email.empty()) j["email"] = c.Email;
  return j;
}

// A missing or null field keeps the member's default, but a wrong type fails the entry:
// {"server":null} passes and {"server":5} does not.
base::Result<credentials> credFromJSON(const nlohmann::json& v) {
  if (!v.is_object()) return std::unexpected(base::newError("a login is not a JSON object"));
  credentials c;
  auto text = [&](const char* key, std::string& out) -> base::Error {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return {};
    if (!it->is_string()) return base::errorf("login field \"{}\" is not text", key);
    out = it->get<std::string>();
    return {};
  };
  if (base::Error e = text("server", c.Server)) return std::unexpected(e);
  if (base::Error e = text("refresh_token", c.RefreshToken)) return std::unexpected(e);
  if (base::Error e = text("access_token", c.AccessToken)) return std::unexpected(e);
  if (base::Error e = text("email", c.Email)) return std::unexpected(e);
  if (auto it = v.find("access_expires"); it != v.end() && !it->is_null()) {
    // Refuses 1000.0 and "1000" alike: get would quietly convert the first and throw on the
    // second.
    if (!it->is_number_integer())
      return std::unexpected(base::newError("login field \"access_expires\" is not an integer"));
    c.AccessExpires = it->get<int64_t>();
  }
  return c;
}

nlohmann::json credMapJSON(const credMap& m) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, v] : m) j[k] = credJSON(v);
  return j;
}

// One bad entry fails the whole text instead of being skipped. The text null counts as an empty
// map.
base::Result<credMap> parseCredMap(std::string_view text) {
  auto v = base::jsonParse(text);
  if (!v) return std::unexpected(v.error());
  credMap m;
  if (v->is_null()) return m;
  if (!v->is_object()) return std::unexpected(base::newError("the login file is not a JSON object"));
  for (const auto& [k, item] : v->items()) {
    auto c = credFromJSON(item);
    if (!c) return std::unexpected(c.error());
    m[k] = std::move(*c);
  }
  return m;
}

// Best effort: a failed rename is ignored and save still goes on to write at path.
void moveAside(const std::string& path) { (void)plat::renamePath(path, path + ".bad"); }

// A file that exists but cannot be parsed is told apart from one that cannot be read at all:
// only the first may be set aside and started afresh.
namespace {
struct readOutcome {
  base::Result<credMap> map;
  bool badContent = false;
};

readOutcome readMap(const std::string& path) {
  auto body = base::readFile(path, 16 << 20);
  if (!body) {
    // A missing file reads as an empty map, so the first save needs no special case.
    if (base::isNotExist(body.error())) return {credMap{}, false};
    return {std::unexpected(body.error()), false};
  }
  auto m = parseCredMap(*body);
  if (!m) return {std::unexpected(base::errorf("{}: {}", path, m.error())), true};
  return {std::move(*m), false};
}
}  // namespace

base::Result<credMap> fileStore::all() const { return readMap(path_).map; }

base::Result<credentials> fileStore::loadNow(const std::string& server) const {
  auto m = all();
  if (!m) return std::unexpected(m.error());
  auto it = m->find(server);
  // An entry without a refresh token counts as signed out, even if it holds an access token.
  if (it == m->end() || it->second.RefreshToken.empty()) return std::unexpected(errNotSignedIn);
  return it->second;
}

base::Result<credentials> fileStore::load(const std::string& server) {
  auto c = loadNow(server);
  if (!c && base::is(c.error(), errNotSignedIn)) return kidWaitCreds(path_, server);
  return c;
}

base::Error fileStore::write(const credMap& m) const {
  std::string dir = fs::path(path_).parent_path().string();
  // A bare file name has an empty parent, so there is no folder to make.
  if (!dir.empty()) {
    if (plat::SysError e = plat::makeFolders(dir, 0700)) return base::errorf("create {}: {}", dir, e.text());
  }
  // Two-space indentation is the file's own layout; invalid UTF-8 is replaced, never thrown.
  std::string text = credMapJSON(m).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  return base::writeFileAtomic(path_, text, 0600);
}

base::Error fileStore::save(const credentials& c) {
  readOutcome r = readMap(path_);
  credMap m;
  if (r.map) {
    m = std::move(*r.map);
  } else if (r.badContent) {
    moveAside(path_);
  } else {
    // The file may hold logins that could not be read, so writing a one-entry map here would wipe
    // them.
    return r.map.error();
  }
  m[c.Server] = c;
  return write(m);
}

// Erasing an unknown server is no error. Content that cannot be parsed is an error here and stays
// in place, unlike in save.
base::Error fileStore::remove(const std::string& server) {
  auto m = all();
  if (!m) return m.error();
  m->erase(server);
  if (!m->empty()) return write(*m);
  std::error_code ec;
  fs::remove(path_, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return base::errorf("remove {}: {}", path_, ec.message());
  return {};
}

// Works on the text alone, without following links: "/a/b/../c//" becomes "/a/c". Empty stays
// empty, and "/" keeps its slash.
std::string cleanPath(const std::string& p) {
  if (p.empty()) return p;
  std::string s = fs::path(p).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

std::string defaultConfigDir() {
  std::string home = plat::homeDir();
  if (home.empty()) return ".vexmoor";
  return home + "/.config/vexmoor";
}

std::shared_ptr<credStore> storeOf(const settings& s) {
  std::string dir = configDirOf(s);
  auto* desk = links().desk;
  // Tested before the "file" setting, so a scoped desk account folder uses the desk's store even
  // when credentials is "file".
  if (desk && scopedConfigOf(s) && desk->isDeskAccountDir(dir)) return desk->storeFor(dir, s);
  if (!desk || s.credentials == "file") return std::make_shared<fileStore>(dir + "/credentials.json");
  return desk->storeFor(dir, s);
}

base::Error lockFile(int fd) {
  if (plat::SysError e = plat::lockFirstByte(fd, true)) return base::newError("lock: " + e.text());
  return {};
}

base::Error unlockFile(int fd) {
  if (plat::SysError e = plat::unlockFirstByte(fd)) return base::newError("unlock: " + e.text());
  return {};
}

// The lock has a file of its own because remove can delete credentials.json. If locking fails,
// step never runs; otherwise its error is the result and a failed unlock is ignored.
base::Error withLockIn(const std::string& folder, const std::function<base::Error()>& step) {
  if (plat::SysError e = plat::makeFolders(folder, 0700)) return base::errorf("create {}: {}", folder, e.text());
  std::string path = folder + "/.credentials.lock";
  auto owned = plat::openFd(path, plat::oflags::readWrite | plat::oflags::create, 0600);
  if (!owned) return base::errorf("open {}: {}", path, owned.error().text());
  int fd = owned->get();
  if (base::Error e = lockFile(fd)) return e;
  base::Error result = step();
  (void)unlockFile(fd);
  return result;
}

}  // namespace vxm
