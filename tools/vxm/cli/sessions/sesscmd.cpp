// `vxm sessions`: all of the person's chats and sessions as the service knows them, through
// its "/api/sessions" endpoint. The service decides what each operation means; the command
// turns the words into one request and prints the answer as it came.
#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/http.h"
#include "base/json.h"
#include "base/text.h"
#include "core/client.h"
#include "core/console.h"
#include "core/service.h"
#include "sessions/sessions.h"

namespace vxm {

namespace {

using json = nlohmann::ordered_json;
using args_t = std::vector<std::string>;

// 4 << 20 is 4,194,304 bytes. The warning in request() spells this figure out as 4 MiB, so the two
// have to change together.
constexpr size_t kAnswerLimit = 4 << 20;

// Serves the help words, the reply to an unknown verb and the usage table in sessionsCommands().
// It is fixed text, so a change to the verbs or options that run() takes has to be repeated here.
const char* const kHelp =
    "vxm sessions: all of your own chats and sessions (box chats, your computers' agent sessions, lanes, the group\n"
    "chats you are in), with the same verbs as the box's own sessions command (/lib/vxm/sessions.md).\n"
    "\n"
    "  vxm sessions [list]                 one row per session: id, state (running, waiting, idle, done), kind, "
    "title,\n"
    "                                      where, last activity\n"
    "  vxm sessions read ID [N]            the end of one (N lines, default 20) and the files it changed\n"
    "  vxm sessions send ID TEXT...        a message into it, as if typed there; it shows as sent by your assistant\n"
    "  vxm sessions create [--title T] [--on COMPUTER] [--provider P] [--cwd DIR] [--project NAME] TEXT...\n"
    "                                      a new chat on the box with that task; with --on an agent session on that\n"
    "                                      computer; with --project filed under that project\n"
    "  vxm sessions project NAME           make a project (a name only), shown in Projects on every device\n"
    "  vxm sessions move --project NAME ID...\n"
    "                                      put those sessions under that project (a new run of the same one stays "
    "there)\n"
    "  vxm sessions resume ID [TEXT...]    pick a stalled or finished one up again\n"
    "  vxm sessions stop ID                stop it\n"
    "  vxm sessions status ID              ask it for a short progress report and print the answer\n"
    "  vxm sessions update ID [--name N] [--archive|--unarchive] [--tags a,b]\n"
    "  vxm sessions result ap_ID           what happened to an ask that waited for your card\n"
    "\n"
    "--why TEXT on send, create, resume, stop, status, project and move is what the card says the operation is for.\n"
    "Send, create, resume, stop, status, project and move put a card in front of you first unless Agents never ask\n"
    "is on for your own chats and your own computers' sessions; a chat with other people always asks; read and\n"
    "update never ask.\n";

// `code` goes out unchanged in the commandResult: 1 for words the command cannot use, 3 when no
// token or no answer could be had, 4 when the service answered outside 200 to 299. An empty
// outcome means success.
struct failure {
  int code;
  std::string text;
};
using outcome = std::optional<failure>;

outcome usage(std::string text) { return failure{1, std::move(text)}; }

// The arguments before a "--" and which of them are values of `valueOpts`.
struct scanned {
  args_t pos;
  std::map<std::string, std::string> opts;
  std::set<std::string> flags;
};

// Never fails. With --why in `valueOpts`, the words S1 --why x --foo hi give pos {S1, hi}, opts
// {--why: x} and flags {--foo}. An option it does not know takes no value, and a repeated value
// option keeps its last value.
scanned scan(const args_t& args, const std::vector<std::string>& valueOpts) {
  scanned s;
  for (size_t i = 0; i < args.size() && args[i] != "--"; i++) {
    const std::string& a = args[i];
    if (std::ranges::find(valueOpts, a) != valueOpts.end()) {
      // A value option with nothing after it is left out of `opts`, so callers see it as not
      // given.
      if (i + 1 < args.size() && args[i + 1] != "--") s.opts[a] = args[++i];
      continue;
    }
    if (base::hasPrefix(a, "--")) {
      s.flags.insert(a);
      continue;
    }
    s.pos.push_back(a);
  }
  return s;
}

// A `from` at or past the end gives an empty string, which the callers read as "no text".
std::string joined(const args_t& v, size_t from) {
  std::string out;
  for (size_t i = from; i < v.size(); i++) out += (out.empty() ? "" : " ") + v[i];
  return std::string(base::trimSpace(out));
}

// What a terminal must not get from a peer: controls other than line feed and tab, C1 and ESC.
std::string forTerminal(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (size_t i = 0; i < body.size();) {
    auto [cp, n] = base::decodeRune(body.substr(i));
    // At least one byte is passed each round, so the loop ends even if the decoder reports a
    // length of zero.
    size_t len = std::max<size_t>(1, n);
    // A carriage return counts as a control here and is dropped. Only the ESC of a terminal
    // sequence goes: its printable rest, such as "[2J", stays as harmless text.
    bool c0 = cp < 0x20 && cp != '\n' && cp != '\t';
    bool c1 = cp >= 0x7F && cp <= 0x9F;
    if (!c0 && !c1) out.append(body.substr(i, len));
    i += len;
  }
  return out;
}

// `path` already carries its query, so callers must have escaped the values in it. A null `body`
// sends neither a body nor a content type.
outcome request(client& c, const base::Context& ctx, const std::string& method, const std::string& path,
                const json* body) {
  auto token = accessToken(c, ctx, "");
  if (!token) return failure{3, token.error().text()};
  if (!tokenUsable(*token)) return failure{3, "the bearer token holds spaces or control characters; it was not sent"};
  base::HttpRequest req;
  req.method = method;
  req.url = c.server + path;
  req.headers.emplace_back("Authorization", "Bearer " + *token);
  req.headers.emplace_back("User-Agent", userAgent());
  if (body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = base::jsonEncode(*body);
    req.hasBody = true;
  }
  auto timeout = c.http ? std::chrono::duration_cast<std::chrono::milliseconds>(c.http->timeout)
                        : std::chrono::milliseconds(30000);
  auto reply = base::httpDo(ctx, req, timeout, kAnswerLimit);
  if (!reply) return failure{3, reply.error().text()};
  if (reply->status >= 200 && reply->status <= 299) {
    // A pipe or a file gets the bytes unchanged, so that scripts can parse them; only a terminal
    // gets the filtered text.
    const std::string& b = reply->body;
    (void)c.stdout_->write(isTerminal(1) ? forTerminal(b) : b);
    // The answer stands as it came, but a cut one must not pass for whole.
    if (reply->truncated)
      (void)c.stderr_->write("vxm sessions: the answer was longer than 4 MiB; only its start is shown\n");
    return std::nullopt;
  }
  // A bare 404 is read as a missing endpoint, while a 404 with words is the service's own message
  // and is shown. This text is filtered even when the output is not a terminal.
  std::string said(base::trimSpace(reply->body));
  if (reply->status == 404 && said.empty()) return failure{4, "the site does not have sessions yet"};
  if (said.empty()) said = fmt::format("the site answered {}", reply->status);
  return failure{4, forTerminal(said)};
}

outcome run(client& c, const base::Context& ctx, const args_t& args) {
  std::string verb = args.empty() ? "list" : args[0];
  // The empty case needs its own branch, because begin() + 1 of an empty vector is undefined.
  args_t rest(args.empty() ? args.end() : args.begin() + 1, args.end());
  if (verb == "list" || verb == "ls") return request(c, ctx, "GET", "/api/sessions", nullptr);
  if (verb == "read") {
    scanned s = scan(rest, {});
    if (s.pos.empty()) return usage("usage: vxm sessions read ID [N]");
    // Escaping keeps an ID with "&" or "#" in it one value. N is passed on as typed, without a
    // check that it is a number.
    std::string path = "/api/sessions?read=" + base::queryEscape(s.pos[0]);
    if (s.pos.size() > 1) path += "&n=" + base::queryEscape(s.pos[1]);
    return request(c, ctx, "GET", path, nullptr);
  }
  if (verb == "result") {
    scanned s = scan(rest, {});
    if (s.pos.size() != 1) return usage("usage: vxm sessions result ap_ID");
    return request(c, ctx, "GET", "/api/sessions?card=" + base::queryEscape(s.pos[0]), nullptr);
  }
  if (verb == "project") {
    scanned s = scan(rest, {"--project", "--why"});
    std::string name = joined(s.pos, 0);
    // Plain words win; --project only supplies the name when there are none.
    if (name.empty() && s.opts.count("--project")) name = s.opts["--project"];
    if (name.empty()) return usage("usage: vxm sessions project NAME");
    json body = {{"op", "project"}, {"project", name}};
    if (s.opts.count("--why")) body["why"] = s.opts["--why"];
    return request(c, ctx, "POST", "/api/sessions", &body);
  }
  if (verb == "move") {
    scanned s = scan(rest, {"--project", "--why"});
    // operator[] adds an empty entry for an absent option, so this one test covers both a missing
    // and an empty project.
    if (s.opts["--project"].empty() || s.pos.empty()) return usage("usage: vxm sessions move --project NAME ID...");
    json body = {{"op", "move"}, {"project", s.opts["--project"]}, {"ids", s.pos}};
    if (s.opts.count("--why")) body["why"] = s.opts["--why"];
    return request(c, ctx, "POST", "/api/sessions", &body);
  }
  static const std::vector<std::string> kVerbs = {"send", "stop", "status", "resume", "update", "create", "new"};
  if (std::ranges::find(kVerbs, verb) == kVerbs.end())
    return usage(fmt::format("unknown: vxm sessions {}\n{}", verb, kHelp));
  // The remaining verbs share this list. An option missing from it would become a flag and its
  // value part of the text: without --why here, "send S1 --why x hi" would send "x hi".
  scanned s =
      scan(rest, {"--title", "--on", "--name", "--tags", "--why", "--provider", "--cwd", "--project", "--prompt"});
  const std::string op = verb == "new" ? "create" : verb;
  json body = {{"op", op}};
  size_t textFrom = 0;
  // For every verb but create the first word is the session's ID and the text starts at the
  // second.
  if (op != "create") {
    if (s.pos.empty()) return usage(fmt::format("usage: vxm sessions {} ID ...", verb));
    body["id"] = s.pos[0];
    textFrom = 1;
  }
  std::string text = joined(s.pos, textFrom);
  if (op == "create" && text.empty()) text = std::string(base::trimSpace(s.opts["--prompt"]));
  if ((op == "send" || op == "create") && text.empty())
    return usage(fmt::format("vxm sessions {}: the words to send", verb));
  if (!text.empty()) body["text"] = text;
  const std::pair<const char*, const char*> named[] = {
      {"--title", "title"}, {"--on", "where"},  {"--why", "why"},        {"--provider", "provider"},
      {"--cwd", "cwd"},     {"--name", "name"}, {"--project", "project"}};
  // An empty value is skipped, so --name "" sends no name at all. --tags below differs: its empty
  // value still sends a list.
  for (const auto& [opt, key] : named)
    if (auto it = s.opts.find(opt); it != s.opts.end() && !it->second.empty()) body[key] = it->second;
  // With neither flag the key is left out; with both, --archive wins.
  if (s.flags.count("--archive")) {
    body["archived"] = true;
  } else if (s.flags.count("--unarchive")) {
    body["archived"] = false;
  }
  if (auto it = s.opts.find("--tags"); it != s.opts.end()) {
    json tags = json::array();
    // "a, b" has size 4: the first round takes "a" and sets `at` to 2, the second takes "b" and
    // sets it to 5, which ends the loop. Empty pieces are dropped, so "a,,b" gives two tags and an
    // empty value gives [].
    for (size_t at = 0; at <= it->second.size();) {
      size_t comma = std::min(it->second.find(',', at), it->second.size());
      std::string tag(base::trimSpace(std::string_view(it->second).substr(at, comma - at)));
      if (!tag.empty()) tags.push_back(tag);
      at = comma + 1;
    }
    body["tags"] = tags;
  }
  return request(c, ctx, "POST", "/api/sessions", &body);
}

}  // namespace

commandResult sessionsCmd(client& c, const base::Context& ctx, const std::vector<std::string>& args) {
  // Answered before run(), so help needs neither a token nor the network.
  if (!args.empty() && (args[0] == "-h" || args[0] == "--help" || args[0] == "help")) {
    (void)c.stdout_->write(kHelp);
    return {0, {}};
  }
  outcome o = run(c, ctx, args);
  if (!o) return {0, {}};
  return {o->code, base::newError(o->text)};
}

commandSet sessionsCommands() {
  return {.rows = {{.words = {"sessions"}, .run = sessionsCmd, .ownPrefix = "vxm sessions:"}},
          .usage = {{"sessions", kHelp}}};
}

}  // namespace vxm
