// The person's service git account, its credential helper and the git settings in the
// environment.
#include "git/account.h"

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/tls.h"
#include "core/client.h"
#include "core/login.h"
#include "core/settings.h"
#include "plat/fs.h"
#include "plat/nofollow.h"
#include "plat/proc.h"

namespace vxm {

namespace {

std::string accountPath(const client& c) { return configDirOf(c.settings) + "/git-account.json"; }

// A value as one shell word: single-quoted unless it is plainly safe.
std::string shq(std::string s) {
  for (char& ch : s)
    if (ch == '\\') ch = '/';
  bool plain = !s.empty();
  for (char ch : s)
    plain = plain && (std::isalnum(static_cast<unsigned char>(ch)) ||
                      std::string_view("/._-:@%+=,").find(ch) != std::string_view::npos);
  if (plain) return s;
  std::string out = "'";
  for (char ch : s) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return out + "'";
}

std::string trimSlash(std::string s) {
  while (s.ends_with("/")) s.pop_back();
  return s;
}

}  // namespace

std::optional<gitAcct> gitAccountStored(const client& c) {
  auto d = base::readFile(accountPath(c), 1 << 20);
  if (!d) return std::nullopt;
  auto j = base::jsonParse(*d);
  if (!j || !j->is_object()) return std::nullopt;
  gitAcct a;
  a.Server = j->value("server", "");
  a.Base = trimSlash(j->value("base", ""));
  a.User = j->value("user", "");
  a.Name = j->value("name", "");
  a.Email = j->value("email", "");
  a.At = j->value("at", "");
  if (a.Base.empty() || a.User.empty()) return std::nullopt;
  return a;
}

base::Result<gitAcct> gitAccountAny(client& c, const base::Context& ctx) {
  if (auto a = gitAccountStored(c)) return *a;
  auto ask = [&]() -> base::Result<gitAcct> {
    account me_;
    auto r = me(c, ctx, me_);
    if (!r) return std::unexpected(r.error());
    if (me_.git_url.empty()) return std::unexpected(base::newError("this server has no Vexmoor git"));
    if (me_.git_user.empty())
      return std::unexpected(base::newError("your git account is still being made; try again in a minute"));
    return gitAcct{c.server, trimSlash(me_.git_url), me_.git_user, me_.user, me_.email, ""};
  };
  auto a = ask();
  if (!a) a = ask();  // once more: the account may just have been made
  if (!a) return a;
  nlohmann::ordered_json j;
  j["server"] = a->Server;
  j["base"] = a->Base;
  j["user"] = a->User;
  j["name"] = a->Name;
  j["email"] = a->Email;
  j["at"] = a->At;
  (void)base::writeFileAtomic(accountPath(c), j.dump(1) + "\n", 0600);
  return a;
}

std::string gitHelper(const client& c) {
  return "!VEXMOOR_URL=" + shq(c.server) + " " + shq(plat::executablePath()) + " --config-dir " +
         shq(configDirOf(c.settings)) + " git-credential";
}

std::vector<std::string> gitEnvFor(const std::string& helper, const std::vector<std::string>& env, const gitAcct& a) {
  int n = 0;
  for (const auto& e : env)
    if (e.starts_with("GIT_CONFIG_COUNT=")) n = std::atoi(e.c_str() + 17);
  if (n < 0) n = 0;
  std::vector<std::pair<std::string, std::string>> pairs = {
      {"credential." + a.Base + ".helper", ""},
      {"credential." + a.Base + ".helper", helper},
      {"url." + a.Base + "/" + a.User + "/.insteadOf", "vxm:"},
      {"url." + a.Base + "/" + a.User + "/.insteadOf", "vxm:" + a.User + "/"},
  };
  // git keeps to libcurl's built-in roots; those the person named count for the service's git
  // as they do for every other call to the service.
  base::TrustRoots roots = base::trustRootsFromEnv();
  if (!roots.file.empty()) pairs.emplace_back("http." + a.Base + "/.sslCAInfo", roots.file);
  if (!roots.dir.empty()) pairs.emplace_back("http." + a.Base + "/.sslCAPath", roots.dir);
  std::vector<std::string> out;
  for (size_t i = 0; i < pairs.size(); i++) {
    out.push_back("GIT_CONFIG_KEY_" + std::to_string(n + static_cast<int>(i)) + "=" + pairs[i].first);
    out.push_back("GIT_CONFIG_VALUE_" + std::to_string(n + static_cast<int>(i)) + "=" + pairs[i].second);
  }
  out.push_back("GIT_CONFIG_COUNT=" + std::to_string(n + static_cast<int>(pairs.size())));
  return out;
}

std::vector<std::string> deskGitEnv(const client& c, const std::vector<std::string>& env) {
  auto a = gitAccountStored(c);
  if (!a) return {};
  return gitEnvFor(gitHelper(c), env, *a);
}

std::vector<std::string> gitScopedEnv(const settings& s) {
  if (!scopedConfigOf(s) || !plat::getEnv("GIT_CONFIG_GLOBAL").empty()) return {};
  std::string file = configDirOf(s) + "/gitconfig";
  plat::FileInfo fi;
  if (plat::statPath(file, true, fi) || fi.type == plat::FileType::directory) return {};
  return {"GIT_CONFIG_GLOBAL=" + file};
}

}  // namespace vxm
