// The credential helper git runs for the service's git address. It answers with the signed-in
// account's git token, asked from the service once and kept (sealed for this user) until git
// reports it refused or the person signs in or out. It never prompts and never fails a git run
// on its own account: with nothing to give it prints nothing and git goes on to its other means.
#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/ctxio.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "core/client.h"
#include "core/exitcode.h"
#include "core/service.h"
#include "core/settings.h"
#include "git/git.h"
#include "gitcmd.h"
#include "hosttools/contain.h"
#include "core/protect.h"
#include "plat/fs.h"
#include "plat/net.h"

namespace vxm {

namespace {

constexpr size_t kLineMax = 65536;
// A password kept sealed is this prefix and the base64 of the sealed bytes; anything else in
// the file is a plain password (still read).
constexpr std::string_view kSealed = "sealed:";

std::string credPath(const client& c) { return configDirOf(c.settings) + "/git-credential.json"; }

std::string textOf(const nlohmann::json& v, const char* k) {
  auto it = v.find(k);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The password as kept: sealed, or empty when it does not open for this user.
std::string openPassword(const std::string& kept) {
  if (!kept.starts_with(kSealed)) return kept;
  auto raw = base::decodeBase64(std::string_view(kept).substr(kSealed.size()));
  if (!raw) return {};
  auto plain = unprotectData(*raw);
  return plain ? *plain : std::string();
}

bool isAPIStatus(const base::Error& err, int status) {
  const apiError* api = base::as<apiError>(err);
  return api && api->Status == status;
}

std::string attr(const std::map<std::string, std::string>& a, const char* k) {
  auto it = a.find(k);
  return it == a.end() ? std::string() : it->second;
}

// The answer for the service's own git: "username=" and "password=" lines, or empty.
std::string credAnswer(client& c, const base::Context& ctx, const std::map<std::string, std::string>& attrs) {
  const std::string proto = attr(attrs, "protocol"), host = attr(attrs, "host"), user = attr(attrs, "username");
  // The token answers only a request for the service's own git: one that names no host or no
  // protocol could be any address git was sent to.
  if (proto.empty() || host.empty()) return {};
  auto kept = loadGitCred(c, c.server);
  // Over anything but https the token goes out only where the service's own answer said so:
  // the kept one's, or a fresh one's below.
  if (proto != "https" && kept && kept->Protocol != proto) return {};
  if (kept && host != kept->Host) return {};
  gitCred cred;
  if (!kept || (!user.empty() && user != kept->Username)) {
    auto fetched = fetchGitCred(c, ctx);
    if (!fetched) {
      (void)c.stderr_->write("vxm git-credential: " + fetched.error().text() + "\n");
      return {};
    }
    if (host != fetched->Host || (proto != "https" && proto != fetched->Protocol)) return {};
    if (base::Error e = saveGitCred(c, *fetched))
      (void)c.stderr_->write("vxm git-credential: could not keep the token: " + e.text() + "\n");
    cred = std::move(*fetched);
  } else {
    cred = std::move(*kept);
  }
  return "username=" + cred.Username + "\npassword=" + cred.Password + "\n";
}

// Inside the sandbox the login is out of the command's sight: whoever started the command asks
// for it, over the socket it holds open while the command runs.
base::Error credFromStarter(client& c, const std::map<std::string, std::string>& attrs) {
  const std::string sock = plat::getEnv("VXM_GITCRED_SOCK");
  if (sock.empty()) {
    (void)c.stderr_->write(
        "vxm git-credential: this command runs in the sandbox, where the Vexmoor login is out of its sight, and "
        "what started it answers no git sign-ins\n");
    return {};
  }
  std::string req;
  for (const char* k : {"protocol", "host", "username"})
    if (std::string v = attr(attrs, k); !v.empty()) req += std::string(k) + "=" + v + "\n";
  req += "\n";
  std::string answer = gitCredAsk(sock, req);
  return answer.empty() ? base::Error() : c.stdout_->write(answer);
}

base::Error credGet(client& c, const base::Context& ctx) {
  auto attrs = readCredAttrs(ctx, *c.stdin_);
  if (containedHere()) return credFromStarter(c, attrs);
  std::string answer = credAnswer(c, ctx, attrs);
  return answer.empty() ? base::Error() : c.stdout_->write(answer);
}

void credErase(client& c, const base::Context& ctx) {
  auto attrs = readCredAttrs(ctx, *c.stdin_);
  auto kept = loadGitCred(c, c.server);
  if (!kept) return;
  const std::string pass = attr(attrs, "password"), host = attr(attrs, "host");
  if ((pass.empty() || pass == kept->Password) && (host.empty() || host == kept->Host))
    (void)plat::removeFile(credPath(c));
}

}  // namespace

std::string gitCredAnswer(client& c, const base::Context& ctx, const std::string& request) {
  base::StringReader in(request);
  return credAnswer(c, ctx, readCredAttrs(ctx, in));
}

std::optional<gitCred> loadGitCred(const client& c, const std::string& server) {
  auto d = base::readFile(credPath(c), 1 << 20);
  if (!d) return std::nullopt;
  auto j = base::jsonParse(*d);
  if (!j || !j->is_object()) return std::nullopt;
  gitCred g{textOf(*j, "server"),
            textOf(*j, "protocol"),
            textOf(*j, "host"),
            textOf(*j, "username"),
            openPassword(textOf(*j, "password")),
            textOf(*j, "git_base")};
  if (g.Server != server || g.Password.empty()) return std::nullopt;
  return g;
}

base::Error saveGitCred(const client& c, const gitCred& cred) {
  const std::string dir = configDirOf(c.settings);
  if (plat::SysError e = plat::makeFolders(dir, 0700)) return base::errorf("create {}: {}", dir, e.text());
  auto sealed = protectData(cred.Password);
  if (!sealed) return base::errorf("seal the token: {}", sealed.error());
  nlohmann::ordered_json j;
  j["server"] = cred.Server;
  j["protocol"] = cred.Protocol;
  j["host"] = cred.Host;
  j["username"] = cred.Username;
  j["password"] = std::string(kSealed) + base::encodeBase64(*sealed);
  j["git_base"] = cred.GitBase;
  return base::writeFileAtomic(credPath(c), base::jsonEncode(j), 0600);
}

base::Result<gitCred> fetchGitCred(client& c, const base::Context& ctx) {
  const nlohmann::json body = nlohmann::json::object();
  nlohmann::json out;
  auto ask = [&](const std::string& refused) -> std::pair<std::string, base::Error> {
    auto tok = accessToken(c, ctx, refused);
    if (!tok) return {refused, tok.error()};
    out = nullptr;
    return {*tok, call(c, ctx, "POST", "/api/cli/git-credential", *tok, &body, &out)};
  };
  auto [token, err] = ask("");
  if (isAPIStatus(err, 401)) err = ask(token).second;
  if (err) return std::unexpected(err);
  if (!out.is_object()) return std::unexpected(base::newError("the server sent no git credential"));
  gitCred g{c.server,
            textOf(out, "protocol"),
            textOf(out, "host"),
            textOf(out, "username"),
            textOf(out, "password"),
            textOf(out, "git_base")};
  if (g.Password.empty() || g.Username.empty() || g.Host.empty())
    return std::unexpected(base::newError("the server sent no git credential"));
  return g;
}

std::map<std::string, std::string> readCredAttrs(const base::Context& ctx, base::Reader& in) {
  std::map<std::string, std::string> attrs;
  std::string buf, chunk(4096, '\0');
  bool eof = false;
  for (;;) {
    size_t nl = buf.find('\n');
    if (nl == std::string::npos) {
      if (buf.size() > kLineMax) return attrs;  // a line past 64 KiB ends the list
      if (!eof) {
        auto r = base::readWith(ctx, in, chunk);
        if (!r || *r == 0) eof = true;
        else buf.append(chunk.data(), *r);
        continue;
      }
      if (buf.empty()) return attrs;
      nl = buf.size();
    }
    if (nl > kLineMax) return attrs;
    std::string line = buf.substr(0, nl);
    buf.erase(0, std::min(buf.size(), nl + 1));
    if (line.ends_with('\r')) line.pop_back();
    if (line.empty()) return attrs;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key != "protocol" && key != "host" && key != "username" && key != "password") continue;
    if (value.empty()) attrs.erase(key);
    else attrs[key] = value;
  }
}

base::Error gitCredential(client& c, const base::Context& ctx, const std::vector<std::string>& args) {
  if (args.empty())
    return coded(1, base::newError("usage: vxm git-credential get|store|erase (git runs it; see vxm git-setup)"));
  const std::string& op = args[0];
  if (op == "get") return credGet(c, ctx);
  if (op == "erase") {
    credErase(c, ctx);
    return {};
  }
  if (op == "store") {
    (void)readCredAttrs(ctx, *c.stdin_);
    return {};
  }
  return coded(1, base::errorf("unknown git-credential operation {}", base::quote(op)));
}

commandSet gitCommands() {
  return {.rows = {{{"git-credential"},
                    [](client& c, const base::Context& ctx, const std::vector<std::string>& rest) {
                      return commandResult{0, gitCredential(c, ctx, rest)};
                    }},
                   {{"git-setup"},
                    [](client& c, const base::Context& ctx, const std::vector<std::string>&) {
                      return commandResult{0, gitSetup(c, ctx)};
                    }},
                   {{"git"},
                    [](client& c, const base::Context& ctx, const std::vector<std::string>& rest) {
                      return commandResult{0, gitCmd(c, ctx, rest)};
                    }},
                   {{"server"},
                    [](client& c, const base::Context& ctx, const std::vector<std::string>& rest) {
                      return commandResult{0, serverCmd(c, ctx, rest)};
                    }},
                   {{"pages"},
                    [](client& c, const base::Context& ctx, const std::vector<std::string>& rest) {
                      return commandResult{0, pagesCmd(c, ctx, rest)};
                    }},
                   {{"release", "releases"},
                    [](client& c, const base::Context& ctx, const std::vector<std::string>& rest) {
                      return commandResult{0, releaseCmd(c, ctx, rest)};
                    }}},
          .usage = {{"git-credential", kGitCredentialHelp},
                    {"git-setup", kGitSetupHelp},
                    {"git", kGitHelp},
                    {"server", kServerHelp},
                    {"pages", kPagesHelp},
                    {"release", kReleaseHelp}}};
}

}  // namespace vxm
