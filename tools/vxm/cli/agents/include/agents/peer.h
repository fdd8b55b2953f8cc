// One task for one of the other agent programs on this computer, run without a screen in a
// folder with a time limit: its answer, session, cost and time. `vxm others call`, `vxm
// others allowed` and the box model's host tool "peer" come here.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agents/providers.h"
#include "base/context.h"
#include "base/error.h"
#include "hosttools/hosttools.h"

namespace vxm {

struct client;

/// The outcome of one peer call.
struct peerResult {
  bool OK = false;
  std::string Provider;  ///< the id the caller gave
  std::string Reply;
  std::string Session;
  std::optional<double> CostUSD;
  std::string CostNote;
  int64_t TokensIn = 0, TokensOut = 0;
  double Secs = 0;
  std::string Error;
};
/// The record in its field order: "ok", "provider", "reply", "session", "cost_usd" (null when
/// none), "cost_note", "tokens_in", "tokens_out", "secs", "error" (empty texts and zero counts
/// left out).
nlohmann::ordered_json peerResultJSON(const peerResult& r);

/// What to run: the task in a folder, with a model (empty: the program's own) and a limit.
struct peerRequest {
  std::string Provider;  ///< the id the caller gave
  std::string Task;
  std::string Dir;
  std::string Model;
  bool Write = false;  ///< the program may change files
  int64_t Secs = 0;    ///< 0 or less: 600
  std::function<void(const std::string& step)> Step;
};

/// The provider's row when the person allows calls to it and it can run here; else the
/// sentence that says why not.
base::Result<const provider*> peerCheck(std::string_view id);
/// The program's arguments for the request; each is one argument, no shell reads them.
std::vector<std::string> peerArgv(const provider& row, const peerRequest& req);
/// Our environment cut to the base names and the provider's own prefixes, the built search
/// path, then the saved key when the provider has no sign-in of its own.
std::vector<std::string> peerEnv(const provider& row);
/// Runs the call; never fails as a whole (failures are in Error). The program and whatever it
/// started are killed at the limit or when `ctx` ends.
peerResult peerRun(const base::Context& ctx, const provider& row, const peerRequest& req);
/// White space runs as one blank; more than 100 bytes become 97 and "...".
std::string trimStep(std::string_view text);
/// Takes what one JSON event of the program's output says into the result; the step it
/// names (empty for none).
std::string peerEvent(const nlohmann::json& ev, peerResult& r);

/// `vxm others call PROVIDER [--write] [--cwd DIR] [--model M] [--secs N] TASK`.
base::Error othersCall(client& c, const std::vector<std::string>& args);
/// `vxm others allowed PROVIDER`: silent success, or the refusal.
base::Error othersAllowed(const std::string& id);
/// The host tool "peer" for the tools of one chat (installed as their `hostPeer`).
hostResult peerToolRun(hostTools& t, const base::Context& ctx, const hostResult& args);

}  // namespace vxm
