// The help text of `vxm xd`.
#include "connector/xdcli.h"

namespace vxm {

// Holds the one usage text, which xdCmd prints when no verb is given and xdRemoteVerb appends to
// its error for an unknown verb. It is a raw string, so \r and \e[B appear as the person must type
// them, and only )txt" ends it. xdRemoteVerb passes it as a format argument and not as the format,
// so the braces of the JSON example need no doubling. The header has to stay included: a const at
// namespace scope is private to its file unless an earlier declaration makes it extern. Verbs and
// options are repeated in the usage errors of the functions that serve them, so a change belongs
// in both places.
const std::string_view xdHelp = R"txt(vxm xd: agent sessions (Claude Code, Codex, Grok, agy) across your devices.
  vxm xd on                        let your other devices see, drive and move the agent sessions
                                   on this computer (remote control must be on too)
  vxm xd off                       stop that
  vxm xd status [--json]           the switch, the desktop app, the Claude login sessions use
  vxm xd join [--name NAME] [--wait SECS] [--no-wait]
                                   join your devices; waits 30 minutes for an approval on
                                   another device unless told otherwise
  vxm xd config claude-dir PATH    the Claude config folder that sessions moved here run under
  vxm xd checkout [ls]             the folders sessions may be checked out in
  vxm xd checkout add|rm PATH      add or remove one
  vxm xd hook [--status]           the hook agent programs call with their events
  vxm xd start here PROVIDER --cwd D [--resume SID] [--mode M] [--pin]
                                   start a session in this computer's desktop app
  vxm xd ls local [--all] [--json] this computer's sessions as other devices see them, children
                                   under their parent
  vxm xd ls here [--json]          the desktop app's tabs
  vxm xd send local a:SID TEXT... [--from WHO]
                                   text into a session adopted here (or a note for its lane)
  vxm xd events local a:SID [--tail N] [--json]
                                   that session's events
  vxm xd wait local ID --until idle|ask|exit [--timeout S] [--json]
                                   returns when the session gets there: exit 0, or 5 at the timeout
  vxm xd ls [DEVICE] [--json]      sessions on a device; without one, on all online devices
  vxm xd attach DEVICE ID          drive a session there; ctrl-] leaves and it keeps running
  vxm xd events DEVICE ID [--tail N] [--since N] [--follow] [--json]
                                   a session's events
  vxm xd wait DEVICE ID --until idle|ask|exit [--timeout S] [--json]
                                   returns when the session gets there: exit 0, or 5 at the timeout
  vxm xd move DEVICE ID --to DEVICE2
  vxm xd move DEVICE --sid SID --provider P --cwd DIR --to DEVICE2 [--no-start]
                                   move a session to another device
  vxm xd agents DEVICE [--json]    the agent programs on a device
  vxm xd login DEVICE PROVIDER [--id ID] [--paste CODE]
                                   sign an agent program in there
  vxm xd start DEVICE PROVIDER [--cwd D] [--resume SID] [--model M] [--mode M] [--title T]
                                   start a session there
  vxm xd allow|deny|allow_session|interrupt|stop DEVICE ID [--ask TEXT]
                                   answer a pending tool call, interrupt the turn or stop it
  vxm xd send DEVICE ID TEXT... [--ask TEXT]
                                   send a turn
  vxm xd keys DEVICE ID TEXT...    type raw keys (\r for Enter, \e[B for Down)
  vxm xd answer DEVICE ID JSON...  answer a question, as {"answers":[{"pick":[2]}]}
  --ask TEXT makes the far side refuse when the open prompt is not TEXT.
)txt";

}  // namespace vxm
