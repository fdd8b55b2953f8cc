#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "core/account.h"
#include "core/client.h"
#include "core/exitcode.h"
#include "core/service.h"
#include "core/settings.h"
#include "hx/hx.h"
#include "hx/open.h"
#include "plat/fs.h"

namespace vxm {

namespace fs = std::filesystem;

namespace {

std::string absClean(const std::string& p, bool& ok) {
  // Every run takes this for its store: a path already absolute skips the path object.
  if (!p.empty() && p[0] == '/') {
    ok = true;
    return cleanPath(p);
  }
  std::error_code ec;
  fs::path a = fs::absolute(p, ec);
  ok = !ec;
  return ok ? cleanPath(a.string()) : std::string();
}

}  // namespace

base::Result<credMap> dpapiStore::all() const {
  auto body = base::readFile(path_, 16 << 20);
  if (!body) {
    if (base::isNotExist(body.error())) return credMap{};
    return std::unexpected(body.error());
  }
  auto plain = unprotectData(*body);
  if (!plain) return std::unexpected(base::errorf("could not open {}: {}", path_, plain.error()));
  return parseCredMap(*plain);
}

base::Result<credentials> dpapiStore::load(const std::string& server) {
  auto m = all();
  if (!m) return std::unexpected(errNotSignedIn);
  auto it = m->find(server);
  if (it == m->end() || it->second.RefreshToken.empty()) return std::unexpected(errNotSignedIn);
  return it->second;
}

base::Error dpapiStore::write(const credMap& m) const {
  if (m.empty()) {
    std::error_code ec;
    fs::remove(path_, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return base::errorf("remove {}: {}", path_, ec.message());
    return {};
  }
  std::string dir = fs::path(path_).parent_path().string();
  if (!dir.empty()) {
    if (plat::SysError e = plat::makeFolders(dir, 0700)) return base::errorf("create {}: {}", dir, e.text());
  }
  std::string text = credMapJSON(m).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto sealed = protectData(text);
  if (!sealed) return sealed.error();
  return base::writeFileAtomic(path_, *sealed, 0600);
}

base::Error dpapiStore::save(const credentials& c) {
  auto m = all();
  credMap map;
  if (m) {
    map = std::move(*m);
  } else {
    // A file that does not open is kept aside rather than overwritten: the logins in it may
    // still open for the user (a key restored from a backup, say).
    moveAside(path_);
  }
  map[c.Server] = c;
  return write(map);
}

base::Error dpapiStore::remove(const std::string& server) {
  auto m = all();
  if (!m) {
    std::error_code ec;
    fs::remove(path_, ec);
    return {};
  }
  m->erase(server);
  return write(*m);
}

base::Result<credentials> movingStore::load(const std::string& server) {
  if (auto c = sec->load(server)) return c;
  auto plain = legacy->loadNow(server);
  if (!plain) return std::unexpected(errNotSignedIn);
  if (!sec->save(*plain)) (void)legacy->remove(server);
  return plain;
}

base::Error movingStore::save(const credentials& c) {
  if (base::Error e = sec->save(c)) return e;
  (void)legacy->remove(c.Server);
  return {};
}

base::Error movingStore::remove(const std::string& server) {
  base::Error a = sec->remove(server);
  base::Error b = legacy->remove(server);
  return a ? a : b;
}

bool isDeskAccountDir(const std::string& folder) {
  std::string desk = deskDataDir();
  if (desk.empty() || folder.empty()) return false;
  bool ok1 = false, ok2 = false;
  std::string dir = absClean(folder, ok1);
  std::string accounts = absClean(desk + "/accounts", ok2);
  if (!ok1 || !ok2) return false;
  // Exact comparison: on this system two spellings of a path are two folders.
  return cleanPath(fs::path(dir).parent_path().string()) == accounts;
}

std::shared_ptr<credStore> deskStoreFor(const std::string& folder, const settings& s) {
  auto legacy = std::make_shared<fileStore>(folder + "/credentials.json");
  if (s.credentials == "file") return legacy;
  bool ok = false;
  std::string abs = absClean(folder, ok);
  if (!ok) return legacy;
  return std::make_shared<movingStore>(std::make_shared<dpapiStore>(abs + "/credentials.dpapi"), legacy);
}

namespace {

struct hxLogins : deskLogins {
  bool isDeskAccountDir(const std::string& folder) override { return vxm::isDeskAccountDir(folder); }
  std::shared_ptr<credStore> storeFor(const std::string& folder, const settings& s) override {
    return deskStoreFor(folder, s);
  }
  void markLent(const client& c, bool on) override { lendMarkLent(configDirOf(c.settings), on); }
  void keepEnded(const client& c, const credentials& login, int64_t at) override { lendKeepEnded(c, login, at); }
  bool lend(client& c, const base::Context& ctx, bool stillSignedIn, const std::string& host,
            std::function<void()> openPage, const deviceStart& start, const credentials& stored) override {
    return loginLend(c, ctx, stillSignedIn, host, std::move(openPage), start, stored);
  }
};

}  // namespace

deskLogins& hxDeskLogins() {
  static hxLogins l;
  return l;
}

namespace {

base::Error deskSecure(client& c, const std::string& dir) {
  auto store = deskStoreFor(dir, c.settings);
  auto login = store->load(c.server);
  if (!login) return coded(3, base::newError("no login in this folder"));
  std::error_code ec;
  if (fs::exists(dir + "/credentials.json", ec) || ec) return base::newError("the login is still in a plain file");
  nlohmann::json out = {{"store", store->name()}};
  return writeJSON(*c.stdout_, out);
}

bool signInTrouble(const base::Error& e) { return exitCodeOf(e).first == 3 || base::is(e, errNotSignedIn); }

base::Error deskWebTicket(client& c, const base::Context& ctx) {
  auto say = [&](const char* what) { return writeJSON(*c.stdout_, nlohmann::json{{"error", what}}); };
  auto tok = accessToken(c, ctx, "");
  if (!tok) return say(signInTrouble(tok.error()) ? "signin" : "later");
  for (int attempt = 0;; attempt++) {
    nlohmann::json reply;
    base::Error err = call(c, ctx, "POST", "/api/app/webticket", *tok, nullptr, &reply);
    if (!err) {
      std::string ticket;
      if (auto it = reply.find("web_ticket"); it != reply.end() && it->is_string()) ticket = it->get<std::string>();
      if (!ticket.empty()) return writeJSON(*c.stdout_, nlohmann::json{{"web_ticket", ticket}});
      return say("later");
    }
    const apiError* api = base::as<apiError>(err);
    if (api && api->Status == 401 && attempt == 0) {
      tok = accessToken(c, ctx, *tok);
      if (!tok) return say(signInTrouble(tok.error()) ? "signin" : "later");
      continue;
    }
    if (api && (api->Status == 401 || api->Status == 403 || api->Status == 404)) return say("signin");
    return say("later");
  }
}

base::Error deskForget(client& c, const std::string& dir) {
  base::Error err = deskStoreFor(dir, c.settings)->remove(c.server);
  std::error_code ec;
  fs::remove(dir + "/credentials.json", ec);
  fs::remove(dir + "/credentials.dpapi", ec);
  if (err) return err;
  return writeJSON(*c.stdout_, nlohmann::json{{"forgot", true}});
}

}  // namespace

base::Error deskLoginCmd(client& c, const base::Context& ctx, const std::vector<std::string>& rest) {
  std::string dir = configDirOf(c.settings);
  if (!isDeskAccountDir(dir)) return base::errorf("vxm desk-login: {} is not a Desktop account folder", dir);
  if (rest.size() != 1 || (rest[0] != "secure" && rest[0] != "webticket" && rest[0] != "forget"))
    return errUsage("vxm desk-login secure|webticket|forget (the Vexmoor app runs these)");
  if (rest[0] == "secure") return deskSecure(c, dir);
  if (rest[0] == "webticket") return deskWebTicket(c, ctx);
  return deskForget(c, dir);
}

}  // namespace vxm

namespace vxm {

commandSet hxCommands() {
  return {.rows = {{{"desk-login"},
                    [](client& c, const base::Context& ctx, const std::vector<std::string>& rest) {
                      return commandResult{0, deskLoginCmd(c, ctx, rest)};
                    }},
                   {{"open-url"},
                    [](client& c, const base::Context&, const std::vector<std::string>& rest) {
                      return commandResult{0, openURLCmd(c, rest)};
                    }}},
          .usage = {{"open-url", kOpenURLHelp}}};
}

}  // namespace vxm
