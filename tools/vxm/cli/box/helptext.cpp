// The usage texts of this folder's commands; `vxm help WORD` and `vxm WORD --help` print them.
#include "helptext.h"

namespace vxm::helptext {

// Holds each usage text as a view over a string literal, so the bytes live as long as the process
// and nothing is allocated or copied to print them. A constexpr variable is const and would be
// local to this source file by default; extern, here and in the header, gives the one definition
// other files link to. Constant initialisation means no start-up order to respect. The literals
// are raw: quotes, backslashes, column spaces and the last newline print as typed, and only )txt"
// ends one. No compiler check ties the wording to the option parsers, so a changed flag, default
// or exit code must be changed here too.
extern constexpr std::string_view headless =
    R"txt(vxm -p [TEXT | -] [options]   one turn (or several) in a chat on your box, for scripts and agents
  The prompt is TEXT; with - or no TEXT it is all of stdin. A prompt that begins with -
  goes after --, as in: vxm -p -- "-x is my question".
Options:
  --output-format FMT   text (the reply on stdout), json (one result object at the end) or
                        stream-json (one event per line, the result last)
  --json                the same as --output-format json
  --input-format stream-json
                        one turn per stdin line, each {"type":"user","text":...}; give no TEXT
  --resume ID           go on in chat ID (exit 9 when the box has no such chat; VXM_SESSION
                        holds the same)
  --session-id NAME     the chat named NAME: made the first time, found again after, so a
                        retried run lands in the same chat
  -c, --continue        the newest chat
  --new                 a new chat (the default unless an option above picks one)
  --carry SID           a new chat that starts with a summary of chat SID and its files
  --project NAME        put the chat in project NAME
  --attach FILE         upload FILE to the chat's work folder first (repeatable)
  --timeout S           every turn's cap in seconds; a turn that ends at the cap exits 5
  --max-turns N         at most N tool calls; the one after them cancels the turn, exit 4
  --include-partial     tool_output and tool_progress events too
  -q, --quiet           nothing on stderr during the run
  -v, --verbose         bytes and time per turn on stderr
  --host, --host-yes, --devices-yes
                        tools on this computer for the chat's model; --host-yes allows
                        writes and commands without asking, --devices-yes lets the devices
                        tool act without asking
  --cwd DIR             the folder those tools work in
  --allow KIND:GLOB     allow rule (repeatable); KIND is read, write, command, publish,
                        devices or peer
  --deny KIND:GLOB      deny rule (repeatable); a deny wins over an allow
                        command:* allows any one-line command, pipes and redirections
                        included; a rule with words (command:git *) never covers a
                        command joined on with ; & | > < ` or $(
  --policy FILE         rules from a JSON file {"allow":[...],"deny":[...],"on_ask":...}
  --on-ask deny|fail|tty
                        what a request no rule decides gets: refused, the run ends with
                        exit 7, or a question on the console (without a console: refused)
The chat is always named: a "vxm: session ID" line on stderr in text mode, a session_id in
every JSON event. SIGINT, SIGTERM and SIGHUP cancel the turn on the box before vxm exits
(130, 143, 129). The exit codes are under vxm help exit-codes.
)txt";

// Text starts right after the opening parenthesis, since a line break there would be printed as an
// empty first line. The verbs belong to two handlers, chatSubcommand and chatSessionsCmd, each
// returning a handled flag beside its error, so a new verb needs a handler as well as a line here.
extern constexpr std::string_view chat =
    R"txt(vxm chat [--new] [--project NAME] [--carry SID] [--host]
  the line UI: your Vxm OS session (resumes the last one; --new starts another)
vxm chat ls [--json] [--all]               your chats on your box, newest first
vxm chat show ID [--json] [--since TURN]   one chat's transcript
vxm chat export ID [--format md|json]      one chat as Markdown or JSON
vxm chat rename ID NAME                    its name on every device
vxm chat rm ID --yes                       delete it: its computer and files are removed for good (the app's Delete chat)
vxm chat move ID NAME | --out ID           put chat ID in project NAME, or take it out
vxm chat projects [--json]                 list the projects (sidebar folders), saying which account
vxm sidebar [--json]                       the whole sidebar as the apps draw it (read only)
vxm -p TEXT ...                            one turn for a script or an agent (vxm -p --help)
)txt";

// The words in brackets are what a person types as the argument that narrationCmd receives; status
// is also what a bare call gives, so asking without a word changes no setting.
extern constexpr std::string_view narration =
    R"txt(vxm narration [status|full|minimal]   the live lines shown while your box works
  status    the current setting (the default)
  full      every step the box takes
  minimal   only the main ones
)txt";

// The wait has an end: ready takes a limit and fails once it has passed, while readyOnce supplies
// the progress text of each check.
extern constexpr std::string_view ready =
    R"txt(vxm ready   wait until your box can take a request, saying what it still prepares
)txt";

// The two protocol names are passed on as plain strings, through pipe to connect, so their
// spelling here has to match what the box link accepts.
extern constexpr std::string_view pipe =
    R"txt(vxm pipe [--proto vxmd1|pty1]   standard input and output joined to your box
  --proto   vxmd1 (the session daemon's frames, the default) or pty1 (the box's terminal)
)txt";

// Takes the same two protocol names as pipe, so a protocol added to one text usually belongs in
// both. Each client of the socket gets a box stream of its own.
extern constexpr std::string_view relay =
    R"txt(vxm relay --sock PATH [--proto vxmd1|pty1]   your box's session daemon on a local socket
  --sock PATH   the socket to listen on
  --proto       vxmd1 (the default) or pty1
)txt";

// The raw literal matters here: in an ordinary string the backslash of the detach key would start
// an escape sequence and need doubling.
extern constexpr std::string_view term = R"txt(vxm term [--new] [--console]   the terminal console of your box
  --new       a new console session
  --console   the console even where vxm would pick the line UI
  Ctrl-\ three times detaches; the console keeps running on the box.
)txt";

// The 16 MiB is the bound for a single put and is separate from kMaxFramePayload, which is 64 <<
// 20 bytes (64 MiB) and bounds a frame being read; changing one does not move the other.
extern constexpr std::string_view files =
    R"txt(vxm files ls ID [PATH] [--depth N] [--json]   a chat's files (PATH default /work)
vxm files get ID PATH [LOCAL | -]             copy one to this computer (- writes it to stdout)
vxm files put ID LOCAL [PATH] [--replace]     copy one to the chat (at most 16 MiB per put)
  vxm -p TEXT --attach FILE uploads files with the first turn's prompt.
)txt";

}  // namespace vxm::helptext
