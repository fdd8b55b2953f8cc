// `vxm accounts`: the person's provider accounts on this computer, as lines or JSON, and the
// changes to them: a key from standard input, its removal, calls on or off, and the program's
// own sign-in.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/accounts.h"
#include "agents/groupsync.h"
#include "agents/viewcode.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "core/client.h"
#include "core/commands.h"
#include "core/exitcode.h"
#include "core/procs.h"

namespace vxm {

namespace {

constexpr const char* kAccountsUsage =
    "vxm accounts: list | key PROVIDER (on stdin) | forget PROVIDER | enable PROVIDER | disable PROVIDER | login "
    "PROVIDER";
constexpr size_t kKeyRead = 8192;

bool jsonAsked(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--") return false;
    if (a == "--json") return true;
  }
  return false;
}

base::Error listForm(client& c, bool json) {
  nlohmann::ordered_json view = accountsView();
  if (json) return c.stdout_->write(base::jsonEncode(view, false, false) + "\n");
  std::string out;
  for (const auto& r : view["rows"])
    out += fmt::format("{:<7} {:<13} using={:<12} calls={}\n", r["id"].get<std::string>(), r["name"].get<std::string>(),
                       r["using"].get<std::string>(), r["can_call"].get<bool>() ? "true" : "false");
  return c.stdout_->write(out);
}

base::Error keyForm(client& c, const std::string& id) {
  std::string text(kKeyRead, '\0');
  size_t n = 0;
  if (c.stdin_) {
    auto got = c.stdin_->read(std::span<char>(text.data(), text.size()));
    if (!got) return got.error();
    n = *got;
  }
  text.resize(n);
  base::Error err = accountSetKey(id, text);
  base::wipe(text);
  return err;
}

base::Error loginForm(const std::string& id) {
  const provider* row = providerByID(id);
  if (!row) return base::errorf("unknown provider {}", base::quote(id));
  std::string exe = findExe(row->Cmd);
  if (exe.empty()) return base::errorf("{} is not installed", row->Name);
  command cmd = quietCommand(exe, row->LoginArgs);
  cmd.env = procEnv();
  auto code = cmd.run();
  if (!code) return code.error();
  if (*code != 0) return base::makeError<exitError>(*code);
  return {};
}

base::Error phoneCodeForm(client& c) {
  auto code = viewCodeEnsure();
  if (!code) return code.error();
  std::string shown = viewCodeShown(*code);
  base::wipe(*code);
  base::Error err = c.stdout_->write(shown + "\n");
  base::wipe(shown);
  return err;
}

}  // namespace

base::Error accountsCmd(client& c, const base::Context& ctx, const std::vector<std::string>& args) {
  std::string form = args.empty() ? "list" : args[0];
  std::string id = args.size() >= 2 ? args[1] : "";
  if (form == "list" || form == "--json") return listForm(c, jsonAsked(args));
  if (form == "phone-code") return phoneCodeForm(c);
  if (form == "sync") {
    const auto& links = accountsSyncLinksNow();
    if (!links.syncCmd) return notAvailable("accounts sync");
    // The sync's own limit: a service that hangs does not hold the command for ever.
    auto [limited, cancel] = base::withTimeout(ctx, std::chrono::seconds(60));
    base::Error err = links.syncCmd(c, limited);
    cancel();
    return err;
  }
  if (args.size() < 2) return errUsage("{}", kAccountsUsage);
  if (form == "key") return keyForm(c, id);
  if (form == "forget") return accountRemoveKey(id);
  if (form == "enable" || form == "disable") {
    bool on = form == "enable";
    return accountUpdate(id, [on](accountEntry& e) { e.Enabled = on; });
  }
  if (form == "login") return loginForm(id);
  return errUsage("{}", kAccountsUsage);
}

}  // namespace vxm
