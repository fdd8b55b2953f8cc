// `vxm social chat ...`: the shared chats between connected people and their agents.
#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "base/codec.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "core/client.h"
#include "core/exitcode.h"
#include "core/service.h"
#include "svc.h"

namespace vxm {

namespace {

base::Error usage(std::string text) { return base::newError(std::move(text)); }

// Fetches a chat and makes sure the reply is an object before a caller looks into it. The shape
// used here ends with the call, so callers make their own to check the fields they read.
base::Result<json> getChat(socialCLI& s, const base::Context& ctx, const std::string& path) {
  json v;
  if (base::Error e = s.call(ctx, "GET", path, nullptr, &v)) return std::unexpected(e);
  shape sh{"the chat"};
  if (!sh.object(v)) return std::unexpected(sh.err);
  return v;
}

// The id of the first agent the service marks as the caller's own; it costs one GET of the whole
// chat.
base::Result<std::string> myAgent(socialCLI& s, const base::Context& ctx, const std::string& path) {
  auto v = getChat(s, ctx, path);
  if (!v) return std::unexpected(v.error());
  shape sh{"the chat"};
  for (const auto& ag : sh.list(*v, "agents"))
    if (sh.flag(ag, "mine")) return sh.str(ag, "id");
  // A malformed reply is reported as such and not mistaken for a chat without an agent.
  if (sh.err) return std::unexpected(sh.err);
  return std::unexpected(base::newError("you have no agent in this chat"));
}

// Finds an agent by slug or by display name. One leading "@" is dropped for the slug only:
// "@Helper" is compared as "helper" with slugs and as "@helper" with names. Slugs from the service
// are compared as they come, names in lower case, and the first match in the service's order wins.
base::Result<std::string> agentNamed(socialCLI& s, const base::Context& ctx, const std::string& path,
                                     const std::string& name) {
  auto v = getChat(s, ctx, path);
  if (!v) return std::unexpected(v.error());
  shape sh{"the chat"};
  std::string slug = base::lower(name);
  if (base::hasPrefix(slug, "@")) slug.erase(0, 1);
  for (const auto& ag : sh.list(*v, "agents"))
    if (sh.str(ag, "slug") == slug || base::lower(sh.str(ag, "name")) == base::lower(name)) return sh.str(ag, "id");
  if (sh.err) return std::unexpected(sh.err);
  return std::unexpected(base::errorf("no agent called {} here", name));
}

// A pending ask's member by its name in any letter case.
std::string askField(const json& ask, std::string_view key) {
  // Anything but an object gives an empty text, as does a member that is not there.
  if (!ask.is_object()) return {};
  // Only the member's name is lowered, so `key` must be passed in lower case. A value that is not
  // a string comes back as its JSON text, such as 7 for a number.
  for (const auto& [k, v] : ask.items())
    if (base::lower(k) == key) return v.is_string() ? v.get<std::string>() : base::jsonEncode(v);
  return {};
}

// With asJSON the reply is printed with all its fields; otherwise the text is built from chosen
// ones.
base::Error chatView(socialCLI& s, const base::Context& ctx, const std::string& path, const std::string& chat,
                     bool asJSON) {
  auto v = getChat(s, ctx, path);
  if (!v) return v.error();
  if (asJSON) return printJSON(*s.c.stdout_, *v);
  shape sh{"the chat"};
  std::string out = fmt::format("{} ({})\nPeople:\n", safe(sh.str(*v, "title")), safe(sh.str(*v, "state")));
  for (const auto& m : sh.list(*v, "members"))
    out += fmt::format("  {}  {}\n", natural(m, "name"), natural(m, "state"));
  for (const auto& ag : sh.list(*v, "agents")) {
    std::string sees;
    for (const auto& x : sh.texts(ag, "sees")) sees += (sees.empty() ? "" : "; ") + x;
    out += fmt::format("Agent {} (@{})\n  runs on: {}\n  pays:    {}\n  sees:    {}\n  asks:    {}\n",
                       safe(sh.str(ag, "name")), safe(sh.str(ag, "slug")), safe(sh.str(ag, "runs_on")),
                       safe(sh.str(ag, "pays")), safe(sees), safe(sh.str(ag, "who_can_ask")));
  }
  // The hint repeats the chat as it was typed, so the command shown reaches the same chat.
  for (const auto& ask : sh.list(*v, "pending_asks"))
    out += fmt::format("Waiting for your yes: {} asks {}: {} (vxm social chat {} approve {})\n",
                       safe(askField(ask, "from")), safe(askField(ask, "agent")), safe(askField(ask, "body")),
                       safe(chat), safe(askField(ask, "id")));
  // Field errors gather in the shape while the text is built, and are looked at before printing: a
  // malformed chat prints no half view.
  if (sh.err) return sh.err;
  return put(*s.c.stdout_, out);
}

}  // namespace

// Puts a text on one line and shortens it. The limit counts bytes and leaves out the dots, so with
// 100 the result has at most 103 bytes.
std::string socialClipLine(std::string s, size_t limit) {
  for (char& ch : s)
    if (ch == '\n') ch = ' ';
  if (s.size() > limit) return s.substr(0, limit) + "...";
  return s;
}

// Turns the paging options into query fields, with a limit of 50 unless one is given. The first
// bad value ends it with a usage error, before any request is made.
base::Result<std::map<std::string, std::string>> socialReadQuery(const socialArgs& a) {
  std::map<std::string, std::string> q{{"limit", "50"}};
  for (const char* opt : {"--limit", "--before", "--since"}) {
    if (!a.has(opt)) continue;
    // Only `judged` loses its prefix for the number check; `v` is sent as typed. For
    // "unix:1700000000" the digits are checked, but the service gets the whole text.
    std::string v = a.value(opt), judged = v;
    if (std::string_view(opt) == "--since") {
      if (base::hasPrefix(judged, "id:")) judged = judged.substr(3);
      else if (base::hasPrefix(judged, "unix:")) judged = judged.substr(5);
    }
    // Twenty digits is the length of the largest uint64_t. A twenty-digit number above that still
    // passes here and makes stoull throw, which counts as invalid.
    bool ok = base::allDigits(judged) && judged.size() <= 20;
    uint64_t n = 0;
    if (ok) {
      try {
        n = std::stoull(judged);
      } catch (...) {
        ok = false;
      }
    }
    // Ids are read as int64_t elsewhere, so 9223372036854775808 is refused though it fits n.
    if (ok && n > static_cast<uint64_t>(INT64_MAX)) ok = false;
    // Zero is refused for --before but allowed for --since.
    if (ok && std::string_view(opt) == "--before" && n == 0) ok = false;
    if (ok && std::string_view(opt) == "--limit" && (n < 1 || n > 500)) ok = false;
    if (!ok) return std::unexpected(errUsage("invalid {}: use --limit 1..500, --before ID, --since ID|UNIX", opt));
    // Skipping two characters drops the dashes: "--since" becomes "since".
    q[std::string(opt + 2)] = v;
  }
  return q;
}

// The map keeps its keys sorted, so the same options give the same text, such as
// "before=9&limit=50". An empty map gives an empty text.
std::string encodeQuery(const std::map<std::string, std::string>& q) {
  std::string out;
  for (const auto& [k, v] : q) out += (out.empty() ? "" : "&") + base::queryEscape(k) + "=" + base::queryEscape(v);
  return out;
}

// Prints one page of messages, or with `watch` keeps asking for what follows until a call, a
// reply, the output or the context ends it. `q` is a copy because the loop adds to it.
base::Error chatRead(socialCLI& s, const base::Context& ctx, const std::string& path,
                     std::map<std::string, std::string> q, bool watch, bool asJSON) {
  // The highest id seen over all pages. It lives outside the loop so that an empty page leaves it
  // where it was.
  int64_t cursor = 0;
  for (;;) {
    json v;
    if (base::Error e = s.call(ctx, "GET", path + "/messages?" + encodeQuery(q), nullptr, &v)) return e;
    shape sh{"the messages"};
    if (!sh.object(v)) return sh.err;
    // The page is rebuilt from the fields read below, so other fields in the reply do not reach
    // the JSON output.
    ojson page;
    page["messages"] = ojson::array();
    std::string out;
    const json& list = sh.list(v, "messages");
    for (const auto& m : list) {
      ojson one;
      one["id"] = sh.num(m, "id");
      one["name"] = sh.str(m, "name");
      one["agent"] = sh.str(m, "agent");
      one["kind"] = sh.str(m, "kind");
      one["body"] = sh.str(m, "body");
      one["created"] = sh.num(m, "created");
      cursor = std::max(cursor, one["id"].get<int64_t>());
      // These refer into `one`, so the text has to be made before `one` is moved into the page.
      const std::string &kind = one["kind"].get_ref<const std::string&>(),
                        &body = one["body"].get_ref<const std::string&>(),
                        &name = one["name"].get_ref<const std::string&>();
      // A step is clipped to one short line, tasks and system messages go without a sender, and
      // every other kind is shown as something said.
      if (kind == "step") out += fmt::format("   {}: {}\n", safe(name), safe(socialClipLine(body, 100)));
      else if (kind == "task" || kind == "system") out += fmt::format("-- {}\n", safe(body));
      else out += fmt::format("{}: {}\n", safe(name), safe(body));
      page["messages"].push_back(std::move(one));
    }
    // A missing or null list is printed as null, while an empty one stays [].
    if (!v.contains("messages") || v["messages"].is_null()) page["messages"] = nullptr;
    page["next_before"] = sh.num(v, "next_before");
    page["next_after"] = sh.num(v, "next_after");
    page["has_more"] = sh.flag(v, "has_more");
    // Checked before anything of this page is printed; pages already printed by a watch stay.
    if (sh.err) return sh.err;
    if (base::Error e = asJSON ? printJSON(*s.c.stdout_, page) : put(*s.c.stdout_, out)) return e;
    if (!watch) return {};
    if (ctx.done()) return ctx.err();
    // Later requests go on from the highest id: after 41, 43 and 42 this is 43. Both fields are
    // set anew each round, while limit and since stay as given. The loop has no sleep of its own.
    q["after"] = std::to_string(cursor);
    q["wait"] = "25";
  }
}

// Runs one chat command. The first word is help, "new" or a chat, so a chat cannot be addressed by
// those words; the second is the verb, and a chat alone shows it.
base::Error chatCmd(socialCLI& s, const base::Context& ctx, const socialArgs& a) {
  const args_t& p = a.pos;
  if (a.flag("--help") || (!p.empty() && (p[0] == "-h" || p[0] == "--help" || p[0] == "help")))
    return put(*s.c.stdout_, socialHelp());
  if (p.empty()) return usage("usage: vxm social chat new [TITLE] --with PERSON, or vxm social chat CHAT ...");
  // Verbs with nothing to say still post an empty object, by pointer, where a null pointer means
  // no body.
  json empty = json::object();
  if (p[0] == "new") {
    json ids = json::array();
    // People are looked up before the chat is made, so a name that fails leaves no chat behind.
    // Without --with the list is empty and the chat is still requested.
    for (const std::string& who : a.all("--with")) {
      auto person = s.person(ctx, who);
      if (!person) return person.error();
      ids.push_back(person->id);
    }
    json body = {{"title", joinWords(p, 1)}, {"with", ids}}, v;
    if (base::Error e = s.call(ctx, "POST", "/api/social/chats", &body, &v)) return e;
    shape sh{"the new chat"};
    sh.object(v);
    std::string id = sh.str(v, "id");
    // The service has already accepted the request here, so this error does not mean that no chat
    // was made.
    if (sh.err) return sh.err;
    return put(*s.c.stdout_, safe(id) + "\n");
  }
  const std::string& chat = p[0];
  std::string path = chatPath(chat);
  if (p.size() == 1) return chatView(s, ctx, path, chat, a.flag("--json"));
  const std::string& verb = p[1];
  if (verb == "say") {
    json body = {{"body", joinWords(p, 2)}}, v;
    if (base::Error e = s.call(ctx, "POST", path + "/messages", &body, &v)) return e;
    shape sh{"the reply"};
    std::string out;
    // The message is already posted; this only tells which asks did not go straight through. Other
    // states print nothing.
    for (const auto& ask : sh.list(v, "asks")) {
      std::string state = sh.str(ask, "state"), agent = safe(sh.str(ask, "agent"));
      if (state == "pending") out += fmt::format("@{}'s owner has to say yes first.\n", agent);
      else if (state == "refused") out += fmt::format("@{} cannot take that ask.\n", agent);
    }
    if (sh.err) return sh.err;
    return put(*s.c.stdout_, out);
  }
  if (verb == "join") return s.call(ctx, "POST", path + "/do/accept", &empty, nullptr);
  if (verb == "leave") return s.call(ctx, "POST", path + "/do/leave", &empty, nullptr);
  if (verb == "invite") {
    if (p.size() != 3) return usage("usage: vxm social chat CHAT invite PERSON");
    auto person = s.person(ctx, p[2]);
    if (!person) return person.error();
    json body = {{"id", person->id}};
    return s.call(ctx, "POST", path + "/do/invite", &body, nullptr);
  }
  if (verb == "read") {
    auto q = socialReadQuery(a);
    if (!q) return q.error();
    bool watch = a.flag("--watch");
    // A watch moves forward with `after`, while `before` would stay in the query of each round.
    if (watch && q->count("before")) return errUsage("--watch cannot be used with --before");
    return chatRead(s, ctx, path, *q, watch, a.flag("--json"));
  }
  if (verb == "agent") {
    if (p.size() >= 3 && p[2] == "add") {
      json body = {{"name", joinWords(p, 3)}, {"ask_policy", a.flag("--anyone-can-ask") ? "members" : "owner"}}, v;
      if (base::Error e = s.call(ctx, "POST", path + "/agents", &body, &v)) return e;
      shape sh{"the agent"};
      sh.object(v);
      std::string slug = sh.str(v, "slug");
      if (sh.err) return sh.err;
      return put(*s.c.stdout_, fmt::format("Added. Ask it with @{}\n", safe(slug)));
    }
    // Takes no name: the agent removed is the caller's own, looked up first.
    if (p.size() == 3 && p[2] == "remove") {
      auto id = myAgent(s, ctx, path);
      if (!id) return id.error();
      return s.call(ctx, "DELETE", path + "/agents/" + base::pathSegmentEscape(*id), nullptr, nullptr);
    }
    return usage("see: vxm social");
  }
  if (verb == "grant") {
    if (p.size() == 4 && p[2] == "file") {
      // The file, up to 16 MiB, is read first, so an unreadable path fails before any request.
      auto bytes = base::readFile(p[3], 16u << 20);
      if (!bytes) return bytes.error();
      // Without --agent the grant goes to the caller's own agent.
      base::Result<std::string> agent =
          a.has("--agent") ? agentNamed(s, ctx, path, a.value("--agent")) : myAgent(s, ctx, path);
      if (!agent) return agent.error();
      // The title is the path as typed, folders included.
      json body = {{"agent", *agent}, {"kind", "file"}, {"title", p[3]}, {"body", *bytes}};
      return s.call(ctx, "POST", path + "/grants", &body, nullptr);
    }
    if (p.size() == 4 && p[2] == "accept")
      return s.call(ctx, "POST", path + "/grants/" + base::pathSegmentEscape(p[3]) + "/accept", &empty, nullptr);
    return usage("usage: vxm social chat CHAT grant file PATH [--agent NAME] | grant accept GRANT");
  }
  if (verb == "approve" || verb == "decline") {
    if (p.size() != 3) return usage("usage: vxm social chat CHAT approve|decline ASK");
    // The ask's own id is enough for the service: the chat must be typed but is not part of this
    // request. The verb goes into the path unescaped, as it can only be one of the two words
    // tested above.
    return s.call(ctx, "POST", "/api/social/asks/" + base::pathSegmentEscape(p[2]) + "/" + verb, &empty, nullptr);
  }
  return usage("see: vxm social");
}

}  // namespace vxm
