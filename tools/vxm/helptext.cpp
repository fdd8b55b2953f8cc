// The long help texts. Their command lines and tables are what people and scripts read;
// the general usage text's command lines also feed the unknown-command suggestions, so every
// line that starts with "vxm" there names a command word, in the order the suggestions keep.
#include "helptext.h"

namespace vxm::helptext {

// Continuation lines are indented and never begin with "vxm".
extern constexpr std::string_view general = R"txt(vxm - the Vexmoor terminal client
Usage:
  vxm
                              the console of your box on a terminal, else the line UI
  vxm tui                     the full-screen client; arrows, Tab, Enter, Space and Esc drive all of it
  vxm chat [--new] [--project NAME] [--carry SID] [--host]
                              the line UI: talk to your box line by line
  vxm -p [TEXT | -] [--output-format text|json|stream-json] [--resume ID | --session-id NAME]
         [--attach FILE] [--timeout S] [--max-turns N] [--quiet] [--verbose]
                              one turn for scripts and agents (vxm -p --help has every option)
  vxm -c -p TEXT              the same, in your newest chat
  vxm chat ls [--json]        your chats on the box, newest first
  vxm chat show ID [--json] [--since TURN]
                              one chat's turns (export, rename, rm, move, projects: vxm chat --help)
  vxm files ls|get|put ID ... a chat's files on the box: list, copy here, copy there
  vxm pages ls|publish|promote|unpublish|rm|trash|restore
                              the web pages you publish from files on this computer
  vxm server keep NAME on|off keep a published server running without visits (owner only)
  vxm --carry SID             a new chat that starts with a summary of chat SID and its files
  vxm --host                  the line UI with tools on this computer (read, write, run);
                              --host-yes allows them for the whole chat without asking
  vxm login [--no-browser] [--browser] [--no-remote] [--device]
                              sign this terminal in
  vxm ready                   wait until your box can take a request, saying what it prepares
  vxm whoami [--json]         who is signed in: account, plan, box, git user (also: status)
  vxm logout                  sign this terminal out; its login is revoked on the service
  vxm git-setup               set git up for your Vexmoor git with vxm:NAME remotes (login runs it)
  vxm git-credential get|store|erase
                              the credential helper git runs for your Vexmoor git
  vxm github [status|login|logout|switch] [--json]
                              the GitHub sign-in of your account
  vxm narration [status|full|minimal]
                              how much of the live lines you see while your box works
  vxm theme [list|ID] [auto|day|night]
                              the colours of every app on your account (vxm theme list)
  vxm token                   print a fresh access token on stdout for other tools
  vxm pipe [--proto vxmd1|pty1]
                              join standard input and output to your box
  vxm relay --sock PATH [--proto vxmd1|pty1]
                              serve your box's session daemon on a local socket
  vxm version [--json]        this client's version and where it runs from
  vxm wsl ls|install          vxm inside each running WSL distribution

  vxm desk reload             reload the running desktop app
  vxm desk status             what the running desktop app is doing (also parent, session,
                              update, helper, sidebar, log)
  vxm remote on|off|status|pending|approve|devices ...
                              remote control of this computer (vxm remote lists every verb)
  vxm ssh DEVICE [ssh args]   ssh to one of your devices through the relay (remote control on)
  vxm ask "QUESTION" [--wait] an approval card on your phone and Today; with --wait the answer
                              is the exit code (0 approved, 3 not approved, 4 still waiting)
  vxm release ls|view|create|upload|download
                              a project's releases and their files
  vxm org ls|create|add|view|rm
                              teams that share projects
  vxm device set NAME remote-control on|off
                              change a setting on one of your computers (it asks you there first)
  vxm xd on|off|status|ls|attach|send|move ...
                              agent sessions on this computer and your other devices
  vxm issue list|view|new|comment|link ...
                              a project's issues; also propose TITLE (send your work for review)
                              and project view|list|github (the project itself)
  vxm social me|people|accept|decline
                              the people you are connected with; room new|add|say for group chats
  vxm others list|providers|call PROVIDER TASK|usage|setup
                              other agent programs on this computer; accounts list|key|login
                              for their accounts
  vxm bug [--kind bug|feature] TITLE...
                              report a bug or ask for a feature, as the apps' bug button does
  vxm sidebar [--all] [--json]
                              your chats as the apps' sidebar draws them
  vxm usage [--json]          this month's use on your account; attention TEXT asks you to look
  vxm mcp                     an MCP server on stdio that gives agent programs Vexmoor as tools
  vxm runner register ...     make this computer a build runner of a project
  vxm job submit ...          run a job on a runner, follow its log, fetch its artifacts
  vxm tv post ...             panels on a show page (tv public shows it to everyone)

  vxm help exit-codes | env | json | agents
                              the shared tables: exit codes, environment, JSON output, scripts

Every command answers --help (and vxm help COMMAND). --config-dir DIR, first on the line,
uses another login folder; --account NAME picks one of your signed-in accounts. With
neither, commands that read or file something for you run as the account signed in to the
desktop app on this computer, and say which.

)txt";

// A format string, unlike the other texts here: the one "{}" is replaced by the default server,
// and any literal brace added would have to be doubled. It follows general, which already ends in
// a blank line, so a newline at the start here would make two blank lines and fail the test on
// spacing. Both lines begin with an upper-case name, so the scan for lines that start with "vxm"
// takes no command word from them. The test looks for "(default ...)" with the server filled in,
// so that wording has to stay.
extern constexpr std::string_view generalClosing = R"txt(VEXMOOR_URL sets the server (default {}).
VXM_STATS=1 prints bytes and time per turn on stderr.
)txt";

// Has to be printed as it stands: its braces are JSON, and a formatting call would read them as
// fields. The raw literal ends only at the closing bracket followed by txt and a quote, so the
// many quotes and brackets need no escapes. A test pins the output of vxm help json at 872 bytes,
// so an edit that changes the length also needs a new number there. The lines that start with
// "vxm" are examples and feed no suggestions, since those are read from the general usage text
// alone.
extern constexpr std::string_view json =
    R"txt(JSON output (--json): every object carries "v":1; lists are [] and never null.
vxm -p --output-format json: one result object {"type":"result","subtype","is_error",
  "exit_code","num_turns","tool_calls","text","duration_ms","usage","error",...}.
stream-json: one event per line, with "type", "seq", "session_id" and "t_ms": system/init,
  user, assistant, tool_use, tool_result, notice, agents, superseded, turn_stats, result.
vxm whoami --json: signed in {"signed_in":true,"server","user","email","plan","box",...};
  signed out {"signed_in":false,"error":{"code":"not_signed_in",...}}, exit 3.
vxm chat ls --json: {"v":1,"chats":[{"id","name","title","state","turns",...}]}
vxm chat show ID --json: {"v":1,"id","turns":[{"turn","user","reply","status"}]}
Errors: {"v":1,"error":{"code","exit_code","message","retryable"}}; the exit codes are
under vxm help exit-codes.
)txt";

// The verbs stand twice, in the first line and as rows below it, so a new one has to be added in
// both places. In the general usage text accounts appears only on a continuation line under
// others. It is therefore not among the suggested words, although the command table has a row for
// it. The key row tells people to give the key on standard input; no argument for it is shown.
extern constexpr std::string_view accounts =
    R"txt(vxm accounts list|key|forget|enable|disable|login PROVIDER   a provider's accounts
  list      how each provider is used here and whether other agents may call it (--json)
  key       save an API key for a provider, read from standard input (sealed for this user)
  forget    remove the provider's saved API key
  enable    let other agents call the provider (vxm others call)
  disable   stop other agents calling it
  login     sign in with the provider's own program
)txt";

// The meanings start at column 35. The reload form is 49 characters long, so its meaning goes on a
// line of its own, indented by 35 spaces; "vxm desk update now|check|status" has 32 and fits with
// three spaces after it. A longer form added here should break in the same way to keep the column
// straight. The same seven subcommands stand in deskLine, so a change to one text belongs in the
// other too.
extern constexpr std::string_view desk = R"txt(vxm desk reload [--app PATH] [--pid PID] [--json]
                                   reload the running desktop app (pick one with --pid)
vxm desk parent CHILD PARENT|-     show one tab under another in the sidebar, or on its own
vxm desk session ...               the desktop app's sessions
vxm desk update now|check|status   the desktop app's updates
vxm desk helper status|restart     its helper process
vxm desk sidebar [--json]          its sidebar as it draws it
vxm desk log [--tail N]            its log
)txt";

// Ordinary literals that the compiler joins, so the breaks in the source do not show in the
// output: only the two "\n" end a line. The pieces split in the middle of a command, as in "vxm "
// and "desk update", so the space at the end of a piece has to stay or two words run together. The
// bars with spaces around them part whole commands, while those without spaces part the choices of
// one argument.
extern constexpr std::string_view deskLine =
    "vxm desk reload [--app PATH] [--pid PID] [--json] | vxm desk parent CHILD PARENT|- | vxm desk session ... | vxm "
    "desk update now|check|status | vxm desk helper status|restart | vxm desk sidebar [--json] | vxm desk log [--tail "
    "N]\n  the running Vexmoor Desktop (sidebar, log: what it draws and why, its logs; read only)\n";

// Names a condition that one computer alone cannot meet: remote control has to be on at both ends,
// here and on DEVICE. The synopsis also shows that a command may follow the device, which the
// shorter line in the general usage text leaves out.
extern constexpr std::string_view ssh =
    R"txt(vxm ssh DEVICE [ssh args | command]   ssh to one of your devices through the relay
  Remote control must be on, here and there (vxm remote on).
)txt";

// The tool names are written by hand, so a tool that is added or renamed has to be changed here as
// well. An underscore stands for the space in the command: chat_ls is vxm chat ls --json, whose
// output vxm help json describes. In the example the "--" ends the other program's own options, so
// that "vxm mcp" is taken as the command to start.
extern constexpr std::string_view mcp =
    R"txt(vxm mcp   an MCP server on stdio: your Vexmoor account as tools for agent programs
  Add it to an agent program, for example: claude mcp add vexmoor -- vxm mcp
  tools: chat_run, chat_ls, chat_show, social_chat_read, whoami, xd_ls, issue_list,
         issue_view, project_move_queue, project_adopt, project_moves
         (each runs the vxm command of the same name with --json)
)txt";

}  // namespace vxm::helptext
