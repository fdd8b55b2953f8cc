// The `vxm remote` row: "daemon" runs the connector; the other verbs open this device's view
// and go to their handlers.
#include <set>

#include "base/text.h"
#include "connector/connector.h"
#include "connector/xdcli.h"
#include "core/client.h"
#include "core/exitcode.h"
#include "core/loginstore.h"
#include "member.h"
#include "plat/fs.h"

namespace vxm {

namespace {

using args_t = std::vector<std::string>;

// Verbs that change who may use the person's devices, refused for a model's command before
// anything is touched (also those whose handlers live elsewhere or are not in this build).
const std::set<std::string>& refusedForModel() {
  static const std::set<std::string> s = [] {
    std::set<std::string> out{"call", "seal", "grant", "inbox", "unlock"};
    for (const auto& [verb, row] : memberVerbs())
      if (row.refusedForModel) out.insert(verb);
    return out;
  }();
  return s;
}

commandResult daemonCmd(client& c, const base::Context& ctx, const args_t& rest) {
  std::optional<std::string> dir;
  for (size_t i = 1; i < rest.size() && rest[i] != "--"; i++) {
    if (rest[i] == "--config-dir" && i + 1 < rest.size()) {
      dir = rest[++i];
    } else if (base::hasPrefix(rest[i], "--config-dir=")) {
      dir = rest[i].substr(13);
    }
  }
  // The run's own settings name the folder; the process environment stays as it was.
  std::unique_ptr<client> scoped;
  client* run = &c;
  if (dir && !dir->empty()) {
    scoped = c.copy();
    scoped->settings.configDir = *dir;
    scoped->store = storeOf(scoped->settings);
    run = scoped.get();
  }
  if (auto err = expectAccount(*run, ctx)) return {1, err};
  base::Error err = runDaemon(*run, ctx);
  return {err ? 1 : 0, err};
}

commandResult remoteCmd(client& c, const base::Context& ctx, const args_t& rest) {
  if (rest.empty()) {
    say(c, remoteHelp);
    return {0, {}};
  }
  const std::string& word = rest[0];
  if (word == "daemon") return daemonCmd(c, ctx, rest);
  // Help asked for anywhere before a command's own words starts nothing: a session begun, a
  // device changed or a session ended for a person who only wanted to read the options would
  // be a surprise.
  for (size_t i = 1; i < rest.size() && rest[i] != "--"; i++)
    if (rest[i] == "--help" || rest[i] == "-h") {
      say(c, remoteHelp);
      return {0, {}};
    }
  if (auto err = expectAccount(c, ctx)) return {1, err};
  auto opened = openLocal(c);
  if (!opened) return {1, opened.error()};
  if (!plat::getEnv("VXM_AGENT_CONTEXT").empty() && refusedForModel().count(word))
    return {1, base::newError(kModelRefusal)};
  if (word == "lock" || word == "unlock") {
    auto [code, err] = deviceCmd(c, ctx, rest);
    return {code == 0 && err ? 1 : code, err};
  }
  auto it = memberVerbs().find(word);
  if (it == memberVerbs().end()) {
    sayErr(c, remoteHelp);
    return {1, base::newError("unknown: vxm remote " + word)};
  }
  base::Error err = it->second.run(**opened, ctx, args_t(rest.begin() + 1, rest.end()));
  if (!err) return {0, {}};
  return {exitCodeOf(err).first, err};
}

// `vxm ssh` needs no account check: the channel authenticates both ends.
commandResult sshCmd(client& c, const base::Context& ctx, const args_t& rest) {
  auto opened = openLocal(c);
  if (!opened) return {1, opened.error()};
  base::Error err = cmdSSH(**opened, ctx, rest);
  if (!err) return {0, {}};
  return {exitCodeOf(err).first, err};
}

}  // namespace

commandSet connectorCommands() {
  return {.rows = {{{"remote"}, remoteCmd}, {{"ssh"}, sshCmd}, {{"device"}, deviceCmd, false, "vxm device:"}, xdRow()},
          .usage = {{"remote", remoteHelp}, {"device", deviceHelp}, {"xd", xdHelp}}};
}

}  // namespace vxm
