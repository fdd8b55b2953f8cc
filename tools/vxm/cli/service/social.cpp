// `vxm social`: the person's name, connections, invites, blocks, notifications and shared
// projects. Every request goes through the social client, which retries a refused token once.
#include <algorithm>
#include <functional>
#include <fmt/format.h>

#include "base/codec.h"
#include "base/json.h"
#include "base/text.h"
#include "core/client.h"
#include "core/exitcode.h"
#include "core/service.h"
#include "svc.h"

namespace vxm {

// Turns a `vxm social` command line into service requests and prints the replies as text or JSON.
// socialCmd wraps socialRun, which parses the arguments, picks a handler by the first word and
// gives it the one socialCLI built for the run. Commands that name a person look up the ID first
// and then send the change. Handlers that read fields from a reply do so through a shape and test
// its err before printing them. An empty Error means success throughout.
std::string_view socialHelp() {
  // Static because the function returns a view into this string; with a plain local the view would
  // dangle.
  static const std::string text =
      "vxm social: your connections, shared chats and projects. docs/social.md\n\n" +
      helpColumns(
          "  ", 44,
          {
              {"vxm social me [--name NAME]", "your name as others see it"},
              {"vxm social people [--json]", "connections, invites waiting, people you blocked"},
              {"vxm social invite [EMAIL]", "make an invite link; an address with an account also sees it in the app"},
              {"vxm social accept LINK|ID", "accept an invite; decline ID; cancel ID"},
              {"vxm social remove PERSON", "end a connection, and every share and 1:1 chat with it"},
              {"vxm social block PERSON | unblock PERSON", ""},
              {"vxm social notifications [--watch]", "invites, mentions, grants"},
              {"vxm social chats [--json]", "your chats"},
              {"vxm social chat new [TITLE] --with PERSON [--with PERSON...]", ""},
              {"vxm social chat CHAT",
               "who is in it, and each agent: where it runs, who pays, what it can see, who can ask"},
              {"vxm social chat CHAT join|leave", ""},
              {"vxm social chat CHAT read [--limit N] [--before ID] [--since ID|UNIX] [--json] [--watch]", ""},
          }) +
      "    newest 50 messages, oldest to newest; --limit 1..500\n"
      "    --before ID: older messages; --since ID|UNIX: only newer messages\n"
      "    UNIX is seconds (numbers >= 1000000000); id:N or unix:N makes the type explicit\n"
      "    JSON: next_before and has_more for older pages; --watch follows new messages\n" +
      helpColumns("  ", 44,
                  {
                      {"vxm social chat CHAT say TEXT", "say something; @name asks that agent or tells that person"},
                      {"vxm social chat CHAT agent add [NAME] [--anyone-can-ask]",
                       "add your agent; others' asks wait for your yes unless you say so"},
                      {"vxm social chat CHAT agent remove", ""},
                      {"vxm social chat CHAT grant file PATH [--agent NAME]",
                       "hand an agent a text file. Anyone it answers can reach what it holds"},
                      {"vxm social chat CHAT approve|decline ASK", "your answer to someone asking your agent"},
                      {"vxm social projects [--json]", ""},
                      {"vxm social project new NAME [--repo OWNER/REPO]", ""},
                      {"vxm social project PROJECT", "members, commits, what its agents did"},
                      {"vxm social project PROJECT join|leave", ""},
                      {"vxm social project PROJECT invite PERSON read|write", ""},
                      {"vxm social project PROJECT role PERSON read|write", ""},
                      {"vxm social project PROJECT remove PERSON", ""},
                  }) +
      "\nSharing a device: vxm remote share. See vxm remote.\n";
  return text;
}

namespace {

// The service's invite tokens begin with this.
constexpr std::string_view kInvitePrefix = "vxi_";

base::Error usage(std::string text) { return base::newError(std::move(text)); }

// The escaping keeps whatever the user typed within one path segment, so a slash in it can't reach
// another route.
std::string projPath(const std::string& p) { return "/api/social/projects/" + base::pathSegmentEscape(p); }

// A fixed-shape reply printed from its shape: the listed keys in order, missing lists as null.
ojson pick(const json& reply, std::initializer_list<const char*> keys) {
  ojson out = ojson::object();
  for (const char* k : keys) {
    auto it = reply.find(k);
    // The value goes through text to get from json to ojson. A key that the reply lacks becomes
    // null, so the output has the same keys each time.
    out[k] = it == reply.end() ? ojson(nullptr) : ojson::parse(base::jsonEncode(*it));
  }
  return out;
}

// Makes one request and prints four lists. The reply is checked while the text is built, and the
// JSON form is made only after that.
base::Error people(socialCLI& s, const base::Context& ctx, bool asJSON) {
  json v;
  if (base::Error e = s.call(ctx, "GET", "/api/social/connections", nullptr, &v)) return e;
  shape sh{"the connections"};
  if (!sh.object(v)) return sh.err;
  const json &conns = sh.list(v, "connections"), &in = sh.list(v, "incoming"), &outg = sh.list(v, "outgoing"),
             &blocked = sh.list(v, "blocked");
  // This text is built for --json as well, because reading the fields through sh is what checks
  // them. Skipping the loops in JSON mode would leave sh.err without those checks.
  std::string out = "Connections:\n";
  for (const auto& p : conns) out += fmt::format("  {}  {}\n", safe(sh.str(p, "name")), safe(sh.str(p, "email")));
  // The Connections heading is printed even with nobody under it, but this list and the next two
  // appear only when they have rows.
  if (!in.empty()) {
    out += "Wanting to connect (vxm social accept ID, decline ID):\n";
    for (const auto& i : in) {
      const json& from = sh.obj(i, "from");
      out +=
          fmt::format("  {}  {} {}\n", safe(sh.str(i, "id")), safe(sh.str(from, "name")), safe(sh.str(from, "email")));
    }
  }
  if (!outg.empty()) {
    out += "Invites you sent:\n";
    for (const auto& o : outg) out += fmt::format("  {}  {}\n", safe(sh.str(o, "id")), safe(sh.str(o, "to_email")));
  }
  if (!blocked.empty()) {
    out += "Blocked:\n";
    for (const auto& p : blocked) out += fmt::format("  {}\n", safe(sh.str(p, "name")));
  }
  // Tested ahead of both kinds of output, so a reply that doesn't read prints nothing at all.
  if (sh.err) return sh.err;
  if (asJSON) {
    // Each person as the fixed shape, whatever else the service put in it.
    auto person = [](const json& p) {
      ojson o = ojson::object();
      for (const char* k : {"id", "name", "email"}) {
        auto it = p.find(k);
        // A missing or null field becomes an empty string here, unlike in pick, where it becomes
        // null.
        o[k] = it == p.end() || it->is_null() ? ojson("") : ojson::parse(base::jsonEncode(*it));
      }
      return o;
    };
    auto listOf = [&](const char* key, const std::function<ojson(const json&)>& one) {
      auto it = v.find(key);
      // Keeps a list that wasn't sent (null) apart from one that is empty ([]).
      if (it == v.end() || it->is_null()) return ojson(nullptr);
      ojson l = ojson::array();
      for (const auto& e : *it) l.push_back(one(e));
      return l;
    };
    ojson out = ojson::object();
    out["connections"] = listOf("connections", person);
    // The same id and from were already read in the text loop, before sh.err was tested, so these
    // reads need no second test.
    out["incoming"] = listOf("incoming", [&](const json& i) {
      ojson o = ojson::object();
      o["id"] = sh.str(i, "id");
      o["from"] = person(sh.obj(i, "from"));
      return o;
    });
    out["outgoing"] = listOf("outgoing", [&](const json& o) {
      ojson r = ojson::object();
      r["id"] = sh.str(o, "id");
      r["to_email"] = sh.str(o, "to_email");
      return r;
    });
    out["blocked"] = listOf("blocked", person);
    return printJSON(*s.c.stdout_, out);
  }
  return put(*s.c.stdout_, out);
}

// Takes the positionals without the word "invite", so pos[0] is the address. With no address the
// body is {}, not absent.
base::Error invite(socialCLI& s, const base::Context& ctx, const socialArgs& a) {
  json body = json::object();
  if (!a.pos.empty()) body["email"] = a.pos[0];
  json v;
  if (base::Error e = s.call(ctx, "POST", "/api/social/invites", &body, &v)) return e;
  shape sh{"the invite"};
  if (!sh.object(v)) return sh.err;
  std::string link = sh.str(v, "link");
  int64_t expires = sh.num(v, "expires");
  // The text form doesn't show the id; it is read so that the check below also covers it, since
  // --json prints it.
  sh.str(v, "id");
  if (sh.err) return sh.err;
  if (a.flag("--json")) return printJSON(*s.c.stdout_, pick(v, {"id", "link", "expires"}));
  return put(
      *s.c.stdout_,
      fmt::format("Invite made. No email is sent. Pass this link on yourself; it works once, until {}:\n\n  {}\n",
                  localMonthDay(expires), safe(link)));
}

// Accepts a link, a bare token or an ID. A token is first exchanged for the invite's ID, because
// the final request has the ID in its path.
base::Error answerInvite(socialCLI& s, const base::Context& ctx, const std::string& verb, const socialArgs& a) {
  if (a.pos.size() != 1) return usage("usage: vxm social " + verb + " LINK|ID");
  const std::string& arg = a.pos[0];
  std::string token, id = arg;
  // The 7 is the length of "invite=": an argument ending in "?invite=vxi_ab" gives the token
  // "vxi_ab". An argument that starts with the prefix is the token itself, and anything else is
  // taken as an ID.
  if (size_t at = arg.find("invite="); at != std::string::npos) token = arg.substr(at + 7);
  else if (base::hasPrefix(arg, kInvitePrefix)) token = arg;
  std::string out;
  // Runs for links and tokens, whatever the verb: it looks up the ID and shows who the invite is
  // from before the answer is sent. With a plain ID no sender is shown.
  if (!token.empty()) {
    json body = {{"token", token}}, v;
    if (base::Error e = s.call(ctx, "POST", "/api/social/invites/look", &body, &v)) return e;
    shape sh{"the invite"};
    if (!sh.object(v)) return sh.err;
    const json& from = sh.obj(v, "from");
    id = sh.str(v, "id");
    std::string line = fmt::format("From {} {}\n", safe(sh.str(from, "name")), safe(sh.str(from, "email")));
    if (sh.err) return sh.err;
    // If the sender can't be printed, the command stops here and the invite is left unanswered.
    if (base::Error e = put(*s.c.stdout_, line)) return e;
  }
  // For a plain ID the token goes out as an empty string, so the body has the same key either way.
  json body = {{"token", token}};
  std::string path = "/api/social/invites/" + base::pathSegmentEscape(id) + "/" + verb;
  if (base::Error e = s.call(ctx, "POST", path, &body, nullptr)) return e;
  return put(*s.c.stdout_, "Done.\n");
}

// The person is resolved before any change, so a name that doesn't resolve ends the command with
// nothing sent.
base::Error personCall(socialCLI& s, const base::Context& ctx, const std::string& verb, const socialArgs& a) {
  if (a.pos.size() != 1) return usage("usage: vxm social " + verb + " PERSON");
  auto p = s.person(ctx, a.pos[0]);
  if (!p) return p.error();
  base::Error e;
  if (verb == "remove") {
    e = s.call(ctx, "DELETE", "/api/social/connections/" + base::pathSegmentEscape(p->id), nullptr, nullptr);
  } else if (verb == "block") {
    json body = {{"id", p->id}};
    e = s.call(ctx, "POST", "/api/social/blocks", &body, nullptr);
  } else {
    // Only unblock is left here, as socialRun passes no verb besides remove, block and unblock.
    e = s.call(ctx, "DELETE", "/api/social/blocks/" + base::pathSegmentEscape(p->id), nullptr, nullptr);
  }
  if (e) return e;
  return put(*s.c.stdout_, "Done.\n");
}

// Reads once, or keeps asking with --watch. --watch takes precedence over --json, so a watched
// list is always text.
base::Error notifications(socialCLI& s, const base::Context& ctx, const socialArgs& a) {
  bool watch = a.flag("--watch"), asJSON = a.flag("--json") && !watch;
  // The highest ID seen so far, sent as "after" in the next request so that a watch asks only for
  // what follows it.
  int64_t cursor = 0;
  for (;;) {
    std::string path = fmt::format("/api/social/notifications?after={}", cursor);
    if (watch) path += "&wait=25";
    json v;
    if (base::Error e = s.call(ctx, "GET", path, nullptr, &v)) return e;
    shape sh{"the notifications"};
    if (!sh.object(v)) return sh.err;
    const json& list = sh.list(v, "notifications");
    std::string out;
    // Prints from the back of the reply to the front. The cursor takes the maximum and doesn't
    // rely on that order: IDs 7, 9, 8 leave it at 9.
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
      int64_t id = sh.num(*it, "id");
      out += fmt::format("{}  {}  ({})\n", localMonthDayTime(sh.num(*it, "created")), safe(sh.str(*it, "text")),
                         safe(sh.str(*it, "ref")));
      cursor = std::max(cursor, id);
    }
    if (sh.err) return sh.err;
    if (asJSON) {
      ojson page;
      page["notifications"] = ojson::array();
      for (const auto& n : list) page["notifications"].push_back(pick(n, {"id", "kind", "text", "ref", "created"}));
      // Returns from inside the loop, so a --json read sends no "upto" request.
      return printJSON(*s.c.stdout_, page);
    }
    if (base::Error e = put(*s.c.stdout_, out)) return e;
    if (!watch) break;
    // Checked after the page is printed, so a cancelled watch still shows what it had already
    // received.
    if (ctx.done()) return ctx.err();
  }
  // Only a plain text read gets here: --json has returned, and a watch ends only through an error.
  // With nothing listed the cursor is still 0 and there is nothing to report.
  if (cursor > 0) {
    // "upto" is the highest ID printed. The result of the call is dropped, so a failure here
    // doesn't turn a list that was already shown into an error.
    json body = {{"upto", cursor}};
    (void)s.call(ctx, "POST", "/api/social/notifications", &body, nullptr);
  }
  return {};
}

// sh checks only that the reply is an object with a proper list. The rows are formatted by natural
// in text mode and passed on as received in JSON mode.
base::Error projects(socialCLI& s, const base::Context& ctx, bool asJSON) {
  json v;
  if (base::Error e = s.call(ctx, "GET", "/api/social/projects", nullptr, &v)) return e;
  shape sh{"the projects"};
  if (!sh.object(v)) return sh.err;
  const json& list = sh.list(v, "projects");
  if (sh.err) return sh.err;
  if (asJSON) {
    json out = {{"projects", v.contains("projects") ? v["projects"] : json(nullptr)}};
    return printJSON(*s.c.stdout_, out);
  }
  std::string out;
  for (const auto& p : list)
    out +=
        fmt::format("{}  {}  {}  {}\n", natural(p, "id"), natural(p, "name"), natural(p, "role"), natural(p, "state"));
  return put(*s.c.stdout_, out);
}

// Dispatches on the second and third positionals. The size checks count "project" itself, and the
// membership changes print nothing on success.
base::Error project(socialCLI& s, const base::Context& ctx, const socialArgs& a) {
  const args_t& p = a.pos;  // p[0] is "project"
  if (p.size() < 2) return usage("usage: vxm social project new NAME, or vxm social project PROJECT ...");
  // "new" is tested before a project is addressed, so it is always read as the create command.
  if (p[1] == "new") {
    if (p.size() != 3) return usage("usage: vxm social project new NAME [--repo OWNER/REPO]");
    // repo is part of the body whether or not --repo was given.
    json body = {{"name", p[2]}, {"repo", a.value("--repo")}}, v;
    if (base::Error e = s.call(ctx, "POST", "/api/social/projects", &body, &v)) return e;
    return printJSON(*s.c.stdout_, v);
  }
  std::string base = projPath(p[1]);
  if (p.size() == 2) {
    json v;
    if (base::Error e = s.call(ctx, "GET", base, nullptr, &v)) return e;
    return printJSON(*s.c.stdout_, v);
  }
  const std::string& verb = p[2];
  // join and leave have nothing to say but still send {} as their body; "join" goes to the route
  // named accept.
  json empty = json::object();
  if (verb == "join") return s.call(ctx, "POST", base + "/accept", &empty, nullptr);
  if (verb == "leave") return s.call(ctx, "POST", base + "/leave", &empty, nullptr);
  if (verb == "invite" || verb == "role") {
    // Five positionals: project, PROJECT, the verb, PERSON and the role. Both verbs share the code
    // because the verb is also the last part of the route.
    if (p.size() != 5) return usage("usage: vxm social project PROJECT " + verb + " PERSON read|write");
    auto person = s.person(ctx, p[3]);
    if (!person) return person.error();
    json body = {{"id", person->id}, {"role", p[4]}};
    return s.call(ctx, "POST", base + "/" + verb, &body, nullptr);
  }
  if (verb == "remove") {
    if (p.size() != 4) return usage("usage: vxm social project PROJECT remove PERSON");
    auto person = s.person(ctx, p[3]);
    if (!person) return person.error();
    json body = {{"id", person->id}};
    return s.call(ctx, "POST", base + "/remove", &body, nullptr);
  }
  return usage("see: vxm social");
}

base::Error chats(socialCLI& s, const base::Context& ctx, bool asJSON) {
  json v;
  if (base::Error e = s.call(ctx, "GET", "/api/social/chats", nullptr, &v)) return e;
  shape sh{"the chats"};
  if (!sh.object(v)) return sh.err;
  const json& list = sh.list(v, "chats");
  if (sh.err) return sh.err;
  // The list is passed on as received, with null when the reply has none.
  if (asJSON) {
    json out = {{"chats", v.contains("chats") ? v["chats"] : json(nullptr)}};
    return printJSON(*s.c.stdout_, out);
  }
  std::string out;
  for (const auto& ch : list)
    out += fmt::format("{}  {}  {}  unread {}\n", natural(ch, "id"), natural(ch, "title"), natural(ch, "state"),
                       natural(ch, "unread"));
  return put(*s.c.stdout_, out);
}

}  // namespace

namespace {

// Runs one command and returns its error unworded; socialCmd does the wording, so handlers can
// return errors as they get them.
base::Error socialRun(client& c, const base::Context& ctx, const args_t& args) {
  if (args.empty() || args[0] == "-h" || args[0] == "--help" || args[0] == "help") return put(*c.stdout_, socialHelp());
  const std::string& word = args[0];
  // Positionals keep the sub-command word first, as the project and chat rules count them.
  socialArgs a = parseSocialArgs(args);
  socialArgs rest = a;
  rest.pos.erase(rest.pos.begin());
  socialCLI s{c};
  if (word == "me") {
    json v;
    std::string name = a.value("--name");
    base::Error e;
    // An empty name counts as not given, so it reads the profile instead of changing it. Both
    // requests fill v, and the reply is printed the same way.
    if (!name.empty()) {
      json body = {{"name", name}};
      e = s.call(ctx, "PATCH", "/api/social/me", &body, &v);
    } else {
      e = s.call(ctx, "GET", "/api/social/me", nullptr, &v);
    }
    if (e) return e;
    return printJSON(*c.stdout_, v);
  }
  if (word == "people") return people(s, ctx, a.flag("--json"));
  if (word == "invite") return invite(s, ctx, rest);
  if (word == "accept" || word == "decline" || word == "cancel") return answerInvite(s, ctx, word, rest);
  if (word == "remove" || word == "block" || word == "unblock") return personCall(s, ctx, word, rest);
  if (word == "notifications") return notifications(s, ctx, a);
  if (word == "projects") return projects(s, ctx, a.flag("--json"));
  // project gets the full positionals, with its own word at index 0, while the handlers given rest
  // count from the argument after it.
  if (word == "project") return project(s, ctx, a);
  if (word == "chats") return chats(s, ctx, a.flag("--json"));
  if (word == "chat") return chatCmd(s, ctx, rest);
  // An unknown word prints the help on stdout, and the command's result is that of the write.
  return put(*c.stdout_, socialHelp());
}

}  // namespace

// The one place where errors are put in plain words; it is passed the result on success too, when
// the error is empty.
base::Error socialCmd(client& c, const base::Context& ctx, const args_t& args) {
  return inPlainWords(ctx, socialRun(c, ctx, args));
}

}  // namespace vxm
