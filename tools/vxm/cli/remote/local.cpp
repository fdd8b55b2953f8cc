// The device's view: its folder, "state.json", the keys once loaded, and the one JSON call
// path to the service's remote-control API.
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "core/client.h"
#include "core/exitcode.h"
#include "core/service.h"
#include "core/settings.h"
#include "hosttools/contain.h"
#include "lockfile.h"
#include "plat/fd.h"
#include "plat/fs.h"
#include "plat/fserror.h"
#include "plat/nofollow.h"
#include "remote/remote.h"

namespace vxm {

// "on" and "agents" are written every time; empty texts and a false UserOff are left out. parse
// reads an absent key back as empty or false, so the shorter file loses nothing.
std::string rcState::json() const {
  nlohmann::ordered_json v{{"on", On}, {"agents", Agents}};
  if (!Device.empty()) v["device"] = Device;
  if (!Name.empty()) v["name"] = Name;
  if (!Kind.empty()) v["kind"] = Kind;
  if (!Fork.empty()) v["fork"] = Fork;
  if (UserOff) v["user_off"] = true;
  // The replace handler swaps invalid UTF-8 for a replacement character. With the default handler
  // dump would throw on such a name.
  return v.dump(1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Never fails: text that is not a JSON object gives a default state, and a field of the wrong type
// counts as absent. reloadState parses the text a second time to tell a broken file from one that
// holds defaults.
rcState rcState::parse(std::string_view text) {
  rcState s;
  auto v = base::jsonParse(text);
  if (!v || !v->is_object()) return s;
  auto b = [&](const char* k) { return v->contains(k) && (*v)[k].is_boolean() && (*v)[k].get<bool>(); };
  auto t = [&](const char* k) {
    return v->contains(k) && (*v)[k].is_string() ? (*v)[k].get<std::string>() : std::string();
  };
  s.On = b("on");
  s.Agents = b("agents");
  s.Device = t("device");
  // A name saved by hand or by an older build shows as the group's log shows it.
  s.Name = rcClean(t("name"));
  s.Kind = t("kind");
  s.Fork = t("fork");
  s.UserOff = b("user_off");
  return s;
}

rcLocal::rcLocal(client& c, std::string dir, std::shared_ptr<keyVault> vault)
    : c(c), dir(std::move(dir)), vault(std::move(vault)) {}

group rcLocal::grp() const {
  std::lock_guard lk(mu_);
  return g_;
}

std::string rcLocal::bad() const {
  std::lock_guard lk(mu_);
  return logBad_;
}

rcState rcLocal::st() const {
  std::lock_guard lk(mu_);
  return state_;
}

rcAnchor rcLocal::mark() const {
  std::lock_guard lk(mu_);
  return mark_;
}

void rcLocal::setGroup(group g, std::string text) {
  std::lock_guard lk(mu_);
  g_ = std::move(g);
  logBad_ = std::move(text);
}

// Loads the keys once per object; later calls return at once. readMark follows straight away
// because only then is the group read by openLocal measured against the vault's mark, and it may
// be thrown out here.
base::Error rcLocal::loadKeys() {
  if (keys) return {};
  auto k = vault->load(dir);
  if (!k) return k.error();
  keys = std::move(*k);
  readMark();
  return {};
}

base::Error rcLocal::saveState() {
  std::string text = st().json();
  return writeAtomic(dir + "/state.json", text, 0600);
}

// A file that cannot be read leaves the state in memory as it was. A file that is read but is not
// a JSON object resets the state to defaults and sets stateBad_; a good file clears stateBad_
// again.
void rcLocal::reloadState() {
  auto text = base::readFile(dir + "/state.json", 1 << 20);
  if (!text) return;
  rcState s = rcState::parse(*text);
  auto v = base::jsonParse(*text);
  std::string bad;
  if (!v || !v->is_object())
    bad = fmt::format(
        "this device's remote-control settings are unreadable ({}/state.json); run: vxm remote on to "
        "write them again",
        dir);
  std::lock_guard lk(mu_);
  state_ = std::move(s);
  stateBad_ = std::move(bad);
}

std::string rcLocal::stateBad() const {
  std::lock_guard lk(mu_);
  return stateBad_;
}

// A read, change and write under the lock file. Reloading after the lock is taken keeps what
// another process saved since this object last read the file. The change function runs with mu_
// held, and the inner block ends before saveState because that takes mu_ again through st().
base::Error rcLocal::changeState(const std::function<void(rcState&)>& change) {
  folderLock lk(dir + "/state.lock");
  if (lk.err) return base::errorf("the state's lock: {}", lk.err);
  reloadState();
  {
    std::lock_guard g(mu_);
    change(state_);
  }
  return saveState();
}

base::Error rcLocal::noteFork(const std::string& text) {
  folderLock lk(dir + "/state.lock");
  if (lk.err) return base::errorf("the state's lock: {}", lk.err);
  reloadState();
  {
    std::lock_guard g(mu_);
    // The same note again costs no write. An empty text clears the note, since rcState::json
    // leaves an empty Fork out.
    if (state_.Fork == text) return {};
    state_.Fork = text;
  }
  return saveState();
}

base::Error rcLocal::api(const base::Context& ctx, std::string_view method, const std::string& path,
                         const nlohmann::json* body, nlohmann::json* out) {
  auto token = accessToken(c, ctx, "");
  if (!token) return token.error();
  std::string full = "/vxm/v1/remote" + path;
  base::Error err = call(c, ctx, method, full, *token, body, out);
  // A 401 earns one more try: the refused token is handed to accessToken, and the call is repeated
  // with what it returns. A second 401 goes to the caller.
  if (auto* a = base::as<apiError>(err); a && a->Status == 401) {
    auto again = accessToken(c, ctx, *token);
    if (!again) return again.error();
    err = call(c, ctx, method, full, *again, body, out);
  }
  // Only a 404 on "/log" is read as remote control not being enabled; other paths keep their plain
  // error. The service's own error stays wrapped inside, so callers can still match either one.
  if (auto* a = base::as<apiError>(err); a && a->Status == 404 && path == "/log")
    return base::wrapError(errRemoteNotEnabled.text(), {errRemoteNotEnabled, err});
  return err;
}

std::string rcLocal::machine() const { return rcMachineFor(rcMachineRaw(), dir); }

base::Result<std::unique_ptr<rcLocal>> openLocal(client& c) {
  // Inside the model-command sandbox the config folder is a cover of its own: what is missing
  // there says nothing of this computer's device keys.
  if (containedHere()) return std::unexpected(errRemoteOutOfReach);
  std::string config = configDirOf(c.settings);
  std::string dir = remoteDirIn(config, c.server);
  auto r = std::make_unique<rcLocal>(c, dir, defaultVault(config, c.settings.credentials.value_or("")));
  if (plat::SysError e = plat::makeFolders(dir, 0700)) {
    // Inside the model-command sandbox the protected folders are out of reach: the folder
    // cannot be made (a read-only or refused place) or exists unseen.
    std::string parent = std::filesystem::path(dir).parent_path().string();
    plat::FileInfo fi;
    plat::SysError pe = plat::statPath(parent, true, fi);
    if (e.is(plat::errReadOnly) || e.is(plat::errAccess) || e.is(plat::errPerm) || e.is(plat::errExists) ||
        pe.is(plat::errAccess))
      return std::unexpected(errRemoteOutOfReach);
    return std::unexpected(base::errorf("create {}: {}", dir, e.text()));
  }
  if (auto text = base::readFile(dir + "/state.json", 1 << 20)) r->reloadState();
  // A log file that cannot be read comes back as an empty group with no reason, so a new device
  // takes the else branch below. Only a file that was read and found bad sends us to "log.json.1",
  // the copy pin keeps before it writes a longer log.
  auto [g, why] = readPinnedFile(dir + "/log.json");
  if (!why.empty()) {
    auto [g1, why1] = readPinnedFile(dir + "/log.json.1");
    // An absent backup also has no reason, so its records must be checked too; without that a bad
    // log would pass for a device with no log at all.
    if (why1.empty() && !g1.Records.empty()) {
      r->setGroup(std::move(g1), "");
    } else {
      r->setGroup(group{}, why);
    }
  } else {
    r->setGroup(std::move(g), "");
  }
  return r;
}

}  // namespace vxm
