// The help text of `vxm remote`: what `vxm remote`, `vxm remote --help` and `vxm help remote` print.
#include "member.h"

namespace vxm {

extern constexpr std::string_view remoteHelp =
    R"txt(vxm remote: this device in your account's device group. Off by default. docs/remote-control.md

  vxm remote on [--name NAME] [--kind cli|desktop] [--auto] [--no-wait] [--keep]   join or start your device group and switch on
                                     without a code, a device in your group approves this one
                                     --code CODE (or --code-file FILE, --code-stdin): the older two-way code
                                     --wait SECS or VXM_JOIN_WAIT: how long to ask (30 min; 240 s under an agent)
                                     each step is also written to VXM_EVENTS as a JSON line
                                     --keep asks again until approved, while the app that asked runs
  vxm remote pending [--json] [--wait SECS]   devices asking to join
  vxm remote approve REQ|--all [--expect FINGERPRINT] [--wait SECS]   let one in (or all that ask)
                                     --expect refuses unless the new device shows that fingerprint
  vxm remote deny REQ                say no to one
  vxm remote off                     stop at once: drop every connection, end every driven session
  vxm remote status [--json]         the switch, this device, who is driving it now
  vxm remote add [--yes]             show a code that adds a new device
  vxm remote devices [--json]        every device in your group, and who is online
  vxm remote check [--push] [--json] does your phone see this computer? --push: tell the phone so
  vxm remote revoke DEVICE [--yes]   remove a device; it can no longer reach yours
  vxm remote rekey                   new keys for this device, signed by the old ones
  vxm remote forget                  leave the group and delete this device's keys
  vxm remote agents on|off|status    whether agents may run jobs on this device
  vxm remote report-inbox [DIR [--session NAME] | off]   bug reports typed into a session go to DIR
                                     (admin accounts; the service's admin page lists bug reports)
  vxm remote log [DEVICE] [--tail N] [--json]   who did what, and when
  vxm remote lock|unlock SETTING     the same as vxm device lock and unlock
  vxm remote sessions [--json]       every device's sessions
  vxm remote new DEVICE [--shell] [--cloud ID] [--title T] [--cwd DIR] [-- CMD ARGS]   start a session there and drive it
  vxm remote attach DEVICE ID        open a session there (ctrl-] leaves it running)
  vxm remote kill DEVICE ID          end a session there
  vxm remote lift DEVICE ID --to DEVICE [--files] [--keep]   move a session to another device
  vxm remote run DEVICE [--cwd DIR] [--timeout S] -- COMMAND   one command there; its exit code is passed on
  vxm remote caps DEVICE [--json]    what that device can do
  vxm remote ping DEVICE [--n N]     round trips through the relay, and how long they take
  vxm ssh DEVICE [ssh args]          the system ssh through the relay
  vxm remote ssh-config              Host blocks for your ssh configuration
  vxm remote proxy DEVICE            the ProxyCommand those blocks use

For features built on the group:
  vxm remote group --json            the verified group
  vxm remote share DEVICE --with PERSON --for 1h|1d | --until DATE [--scope sessions|shell]   share with one of your connections
  vxm remote shares [--json]         shares made and received
  vxm remote unshare ID              end a share
  vxm remote grant new DEVICE --scope sessions|shell --for 2h [--json]   a one-time code that lends a device
  vxm remote grant accept CODE [--json]   take a lent device
  vxm remote grant list [DEVICE]     the lent devices
  vxm remote grant revoke DEVICE GRANT   end a loan
  vxm remote seal --topic T [--to DEVICE|all]   a sealed message from stdin to your devices
  vxm remote inbox [--topic T] [--take] --json   open the sealed messages that arrived
  vxm remote call DEVICE NAME        a live channel to a service there

Danger: vxm remote reset-group
  vxm remote reset-group             wipe the service's copy of your group when every device is lost
)txt";

}  // namespace vxm
