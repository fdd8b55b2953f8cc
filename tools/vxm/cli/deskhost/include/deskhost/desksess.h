// `vxm desk session`: the agent tabs of the desk host on this computer as a script or an agent
// sees them through "xd.sock" (list, pick, pin, name, promote, account, new, send), and the
// session operations the service asks this computer for, with the end of a session's
// transcript.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"

namespace vxm {

struct client;

/// One row of the listing.
struct deskSess {
  std::string ID, Provider, Sid, Name, Title, State, Cwd, Parent, Project;
  /// PROVIDER:SID, empty without a session id.
  std::string key() const;
  nlohmann::ordered_json json() const;
};

/// The agent part of a listed row, as much as typing into it needs.
struct deskSessAgentInfo {
  std::string State;
  bool Asking = false;
  std::string AskTool, AskText;
  int64_t Tokens = 0, Ms = 0, Seq = 0;
};

/// What every part of the command reads of where it runs.
struct deskSessEnv {
  std::string stateDir, home;
};
deskSessEnv deskSessEnvOf(const client& c);

/// `vxm desk session ARGS...`; every failure ends the command with code 1.
base::Error deskSessionCmd(client& c, const base::Context& ctx, const std::vector<std::string>& args);
/// The error shown when "xd.sock" does not answer.
base::Error deskNotServing(const base::Error& err);
base::Result<std::vector<deskSess>> deskSessList(const deskSessEnv& e);
/// Picks the one row the text names: an id or key, a session id prefix, a name, part of a name.
base::Result<deskSess> deskSessPick(const std::vector<deskSess>& rows, const std::string& text);
base::Result<deskSess> deskSessFind(const deskSessEnv& e, const std::string& text);
/// The envelope that tells the session who typed the turn.
std::string deskSessEnvelope(const deskSessEnv& e, const std::string& from, const std::string& text);
/// The agent part of the row with that id, when the host reads its transcript.
std::optional<deskSessAgentInfo> deskSessAgent(const std::string& id);
/// Types a turn into the row's session, waking it first when it ended and trying again while
/// it is busy until `wait` has passed; true when the turn was queued behind the person's typing.
base::Result<bool> deskSessType(const base::Context& ctx, const std::string& text, std::chrono::milliseconds wait,
                                const deskSess& row);

/// One operation the service asked this computer for.
struct sessOpDue {
  std::string ID, Op, Ref, Text, Title, Label, Provider, Cwd, From, Card;
  bool NoAsk = false;
  /// The fields of an object; a member of the wrong type reads as empty.
  static sessOpDue from(const nlohmann::json& v);
};
/// Runs a claimed and allowed operation against the desk host's tabs: (ok, text for the person).
std::pair<bool, std::string> sessOpRun(const base::Context& ctx, const deskSessEnv& e, const sessOpDue& op);

/// The last `n` conversation lines ("person: ", "assistant: ") and the files the session
/// changed, of the transcript at `path`.
struct sessTailOut {
  std::vector<std::string> lines, files;
};
base::Result<sessTailOut> sessTailFile(const std::string& provider, const std::string& path, size_t n);
/// The same for a session of this computer, found by its id.
base::Result<sessTailOut> sessTail(const deskSessEnv& e, const std::string& provider, const std::string& sid, size_t n);
/// Both lists written for a person, the home folder shortened to "~".
std::string sessTailWords(const sessTailOut& t, const std::string& home);

}  // namespace vxm
