// The commands on the service's shared projects: issues and their inbox, proposals, the
// project command and its words, teams, transfers and mirrors, the moves queue, the GitHub
// link and the account's GitHub sign-in.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "core/commands.h"

namespace vxm {

struct client;

/// The rows and usage texts of issue, propose, project, org and github.
commandSet projectCommands();

/// What the project command reaches of the folders above it (the local agent programs'
/// projects); installed once at start.
struct gitProjectLinks {
  std::function<base::Error(client&, const base::Context&, const std::vector<std::string>&)> find;
  std::function<base::Error(client&, const base::Context&, const std::vector<std::string>&)> adopt;
};
void installGitProjectLinks(gitProjectLinks l);

// ---- issues and the inbox

/// `vxm issue ...` (the words after the command word).
base::Error issueCmd(client& c, const base::Context& ctx, const std::vector<std::string>& words);
/// The text on one line (each line feed " / "), at most `n` code points and "..." past them.
std::string issueOneLine(std::string_view text, size_t n);
/// One message of a chat export as the service read it.
struct waMessage {
  int64_t i = 0;
  std::string day, from, text, media;
  int64_t when = 0;
  bool omitted = false;
};
/// The service's reading of a chat export.
struct waPreview {
  std::string format;
  std::vector<std::string> senders;
  std::vector<waMessage> messages;
};
/// The preview answer read (keys of the senders in any letter case); members missing are empty.
waPreview waDecode(const nlohmann::json& v);
/// The lines of the messages kept by the day window and the senders (none: everyone), and how
/// many were kept.
std::pair<std::string, size_t> waLines(const waPreview& p, const std::string& fromDay, const std::string& toDay,
                                       const std::vector<std::string>& senders);

// ---- proposals

/// `vxm propose ...`.
base::Error proposeCmd(client& c, const base::Context& ctx, const std::vector<std::string>& words);
/// The name a proposal is filed under: the name, else the branch when it is a topic branch,
/// else a slug of the title ("change" when empty).
std::string proposeTopic(const std::string& name, const std::string& branch, const std::string& into,
                         const std::string& title);

// ---- the project command

/// The project command's usage: its first `lines` lines (16: the short usage shown for an
/// unknown word).
std::string projectHelpText(size_t lines);
/// `vxm issue help`.
std::string_view issueHelpText();
/// `vxm project ...`.
base::Error projectCmd(client& c, const base::Context& ctx, const std::vector<std::string>& words);
/// `vxm project github|gh ...` and the link, unlink and sync words.
base::Error projectGitHubCmd(client& c, const base::Context& ctx, const std::vector<std::string>& words);
/// `vxm project queue ...`.
base::Error projectQueueCmd(client& c, const base::Context& ctx, const std::vector<std::string>& words);
/// `vxm project moves ...`.
base::Error projectMovesCmd(client& c, const base::Context& ctx, const std::vector<std::string>& words);
/// KIND:ID[=TITLE] as a thing to move: {"kind","id"[,"title"]}.
base::Result<nlohmann::json> pmParseThing(std::string_view text);
/// The agent program this runs under, from its environment ("agent" when none is known).
std::string pmAgentGuess();

// ---- teams, transfers, mirrors

/// `vxm org help`.
std::string orgHelpText();
/// `vxm org ...`.
base::Error orgCmd(client& c, const base::Context& ctx, const std::vector<std::string>& words);
/// `vxm project transfer ...`.
base::Error projectTransferCmd(client& c, const base::Context& ctx, const std::vector<std::string>& words);
/// `vxm project mirror ...`.
base::Error projectMirrorCmd(client& c, const base::Context& ctx, const std::vector<std::string>& words);

// ---- GitHub sign-in

/// `vxm github ...` and the chat's "/github" line, writing to `out`.
base::Error githubCmd(client& c, const base::Context& ctx, const std::vector<std::string>& words, base::Writer& out);
/// The words after "/github" when the line's first word is exactly that; none otherwise.
std::pair<std::vector<std::string>, bool> isGithubLine(std::string_view line);
/// Reads or sets the narration: (the setting, its sentence).
using narrationFn = std::function<base::Result<std::pair<std::string, std::string>>(const std::string& value)>;
/// One GitHub request of the box console (the payload after "Q;"), answered with OSC 7713
/// sequences through `reply`.
void githubTUI(client& c, const base::Context& ctx, const std::string& request,
               const std::function<void(std::string)>& reply, const narrationFn& narration);
/// One OSC 7713 answer of the keys and values in order (";" and control characters in values
/// become blanks).
std::string githubOSC(const std::vector<std::pair<std::string, std::string>>& kv);

}  // namespace vxm
