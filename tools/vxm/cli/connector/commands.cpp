// The `vxm remote` row: "daemon" runs the connector; the membership verbs arrive later.
#include "base/text.h"
#include "connector/connector.h"
#include "core/client.h"
#include "core/loginstore.h"

namespace vxm {

namespace {

using args_t = std::vector<std::string>;

commandResult remoteCmd(client& c, const base::Context& ctx, const args_t& rest) {
  std::string word = rest.empty() ? "" : rest[0];
  // The shell would name only "remote" for a row it does not carry; this row names the verb.
  if (word != "daemon")
    return {1, base::newError((word.empty() ? "remote" : "remote " + word) + " is not available in this build")};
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
  if (dir) {
    scoped = c.copy();
    scoped->settings.configDir = *dir;
    scoped->store = storeOf(scoped->settings);
    run = scoped.get();
  }
  if (auto err = expectAccount(*run, ctx)) return {1, err};
  base::Error err = runDaemon(*run, ctx);
  return {err ? 1 : 0, err};
}

}  // namespace

commandSet connectorCommands() { return {.rows = {{{"remote"}, remoteCmd}}}; }

}  // namespace vxm
