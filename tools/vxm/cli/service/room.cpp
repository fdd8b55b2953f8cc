// `vxm room`: agent rooms, shared chats in which several people's agents take turns on a
// repository's task list.
#include <algorithm>
#include <fmt/format.h>

#include "base/codec.h"
#include "base/json.h"
#include "base/text.h"
#include "core/client.h"
#include "core/exitcode.h"
#include "core/service.h"
#include "svc.h"

namespace vxm {

// The text is built on the first call and kept for the life of the program, which keeps the
// returned view valid.
std::string_view roomHelp() {
  static const std::string text =
      "Usage:\n" +
      helpColumns(
          "  ", 45,
          {
              {"vxm room new NAME [--with WHO[:read]...]",
               "a repo, a room, your agent as builder. WHO: an email or a connection's name"},
              {"vxm room yes|no ID", "answer your assistant asking to set one up"},
              {"vxm room ROOM [--json]", "whose turn it is, the preview, the tasks"},
              {"vxm room ROOM watch", "follow the room as it goes"},
              {"vxm room ROOM say TEXT", "say something; a line starting with + goes on the task list"},
              {"vxm room ROOM add TITLE", "add a task"},
              {"vxm room ROOM take N | again N | done N | drop N",
               "take a note, retry a stuck task, finish or drop a task"},
              {"vxm room ROOM trust N", "take every note from whoever wrote #N (the project's owner)"},
              {"vxm room ROOM pause | resume", "stop the agents starting turns, or let them carry on"},
              {"vxm room ROOM role builder|reviewer|quiet", "what your agent does here; your plan pays for its turns"},
          }) +
      "\nROOM is the room's name or id. The agents keep the task list with the room command inside their own world: "
      "/lib/vxm/collab.md.\n";
  return text;
}

namespace {

base::Error usage(std::string text) { return base::newError(std::move(text)); }

// An empty agent means nobody is working, and a task of 0 means no task is named; both are also
// the defaults when the service leaves the floor out.
struct roomFloor {
  std::string agent;
  int64_t task = 0, since = 0;
  args_t queue;
};
// `reviewer` is filled only for tasks that came from a reviewer's note; `trust` depends on it.
struct roomTask {
  int64_t num = 0;
  std::string title, state, asker, said, reviewer;
};
// `mine` is a text, not a boolean: the role command compares it with "true".
struct roomAgent {
  std::string id, name, role, mine;
};
struct roomStateOut {
  int64_t rev = 0;
  std::string preview, line;
  bool paused = false, waiting = false;
  roomFloor floor;
  std::vector<roomTask> tasks;
  std::vector<roomAgent> agents;
};

// Reads every field first and checks the error once, since shape keeps the first mismatch. Missing
// fields keep their defaults, but one field of the wrong type fails the whole room.
base::Result<roomStateOut> decodeRoom(const json& v) {
  shape s{"the room"};
  roomStateOut r;
  if (!s.object(v)) return std::unexpected(s.err);
  r.rev = s.num(v, "rev");
  r.preview = s.str(v, "preview");
  r.line = s.str(v, "line");
  r.paused = s.flag(v, "paused");
  r.waiting = s.flag(v, "waiting");
  // `f` refers into `v` or to a static empty object, so it stays valid through the reads below.
  const json& f = s.obj(v, "floor");
  r.floor.agent = s.str(f, "agent");
  r.floor.task = s.num(f, "task");
  r.floor.since = s.num(f, "since");
  r.floor.queue = s.texts(f, "queue");
  for (const auto& t : s.list(v, "tasks"))
    r.tasks.push_back({s.num(t, "num"), s.str(t, "title"), s.str(t, "state"), s.str(t, "asker"), s.str(t, "said"),
                       s.str(t, "reviewer")});
  for (const auto& a : s.list(v, "agents"))
    r.agents.push_back({s.str(a, "id"), s.str(a, "name"), s.str(a, "role"), s.str(a, "mine")});
  if (s.err) return std::unexpected(s.err);
  return r;
}

base::Result<roomStateOut> getRoom(socialCLI& s, const base::Context& ctx, const std::string& path) {
  json v;
  if (base::Error e = s.call(ctx, "GET", path, nullptr, &v)) return std::unexpected(e);
  return decodeRoom(v);
}

// Gives one line for each person: an invite link to pass on, or the error for that person. A reply
// without a list of links adds nothing, so callers can append the result as it is.
std::string links(const json& reply) {
  std::string out;
  auto it = reply.find("links");
  if (it == reply.end() || !it->is_array()) return out;
  for (const auto& l : *it) {
    if (!l.is_object()) continue;
    if (l.contains("link") && l["link"].is_string())
      out += fmt::format("Send {} this invite link: {}\n", natural(l, "who"), safe(l["link"].get<std::string>()));
    else out += fmt::format("{}: {}\n", natural(l, "who"), natural(l, "error"));
  }
  return out;
}

// Matches the id exactly or the title in any case, and the first match in the service's order
// wins. A mismatch in the reply is reported only when no room matched, ahead of the "no room
// called" message.
base::Result<std::string> roomID(socialCLI& s, const base::Context& ctx, const std::string& room) {
  json v;
  if (base::Error e = s.call(ctx, "GET", "/api/social/chats", nullptr, &v)) return std::unexpected(e);
  shape sh{"the chats"};
  if (!sh.object(v)) return std::unexpected(sh.err);
  for (const auto& ch : sh.list(v, "chats")) {
    std::string id = sh.str(ch, "id");
    if (id == room || base::lower(sh.str(ch, "title")) == base::lower(room)) return id;
  }
  if (sh.err) return std::unexpected(sh.err);
  return std::unexpected(base::errorf("no room called {} among your chats", base::quote(room)));
}

// The one-line form for watch, which compares it with the previous one to see a change. For
// example: "helper is working on #3: writing tests". Cleaning happens once, on the finished line.
std::string statusText(const roomStateOut& r) {
  std::string t;
  if (!r.floor.agent.empty()) {
    t = r.floor.agent + " is working";
    if (r.floor.task > 0) t += fmt::format(" on #{}", r.floor.task);
  } else {
    t = r.paused ? "paused" : "nobody is working";
  }
  if (!r.line.empty()) t += ": " + r.line;
  return safe(t);
}

// The first fact that applies decides the opening sentence: a working agent, then paused, then
// waiting. A room that is paused while an agent still works therefore shows the agent.
std::string roomText(const roomStateOut& r) {
  std::string out;
  if (!r.floor.agent.empty()) {
    out = safe(r.floor.agent) + " is working";
    if (r.floor.task > 0) out += fmt::format(" on #{}", r.floor.task);
    if (!r.floor.queue.empty()) {
      std::string q;
      for (const auto& a : r.floor.queue) q += (q.empty() ? "" : ", ") + a;
      out += ". Next: " + safe(q);
    }
    out += ".\n";
  } else if (r.paused) {
    out = "The agents are paused.\n";
  } else if (r.waiting) {
    out = "The agents are waiting for someone to say something.\n";
  } else {
    out = "Nobody is working.\n";
  }
  if (!r.line.empty()) out += "  " + safe(r.line) + "\n";
  if (!r.preview.empty()) out += "Preview: " + safe(r.preview) + "\n";
  int finished = 0;
  for (const auto& t : r.tasks) {
    // Finished and dropped tasks are only counted, so the list shows what is still to be done.
    if (t.state == "done" || t.state == "dropped") {
      finished++;
      continue;
    }
    // The padding lines up the columns: task 7 gives "#7   open    Fix login (ann)". The five
    // blanks below put the remark under the state.
    out += fmt::format("#{:<3} {:<7} {} ({})\n", t.num, safe(t.state), safe(t.title), safe(t.asker));
    if (!t.said.empty()) out += "     " + safe(t.said) + "\n";
  }
  if (finished > 0) out += fmt::format("{} finished or dropped.\n", finished);
  return out;
}

// Each round asks for the room's state, then for the messages after the cursor, and prints what is
// new. `rev` and `cursor` start at 0 and carry over, so each request tells the service what has
// been seen. Any failed request, misread reply or failed write ends the watch.
base::Error roomWatch(socialCLI& s, const base::Context& ctx, const std::string& id, const std::string& path) {
  int64_t rev = 0, cursor = 0;
  std::string last;
  while (!ctx.done()) {
    json v;
    if (base::Error e = s.call(ctx, "GET", fmt::format("{}?rev={}&wait=5", path, rev), nullptr, &v)) return e;
    auto r = decodeRoom(v);
    if (!r) return r.error();
    rev = r->rev;
    std::string status = statusText(*r);
    // A new revision can leave the status line as it was, for instance when only a task changed;
    // it is then not printed again.
    if (status != last) {
      // The client's own clock is used when it has one, which lets a caller fix the time shown.
      auto now = std::chrono::system_clock::to_time_t(s.c.now ? s.c.now() : std::chrono::system_clock::now());
      if (base::Error e = put(*s.c.stdout_, fmt::format("[{}] {}\n", localClock(now), status))) return e;
      last = status;
    }
    json m;
    std::string mpath = fmt::format("/api/social/chats/{}/messages?after={}", base::pathSegmentEscape(id), cursor);
    if (base::Error e = s.call(ctx, "GET", mpath, nullptr, &m)) return e;
    shape sh{"the messages"};
    if (!sh.object(m)) return sh.err;
    std::string out;
    for (const auto& msg : sh.list(m, "messages")) {
      std::string kind = sh.str(msg, "kind"), body = sh.str(msg, "body");
      // Messages of kind "step" print nothing, but they still move the cursor, so they are not
      // fetched again.
      if (kind == "task" || kind == "system") out += "-- " + safe(body) + "\n";
      else if (kind != "step") out += safe(sh.str(msg, "name")) + ": " + safe(body) + "\n";
      // Taking the highest id means that the order within a reply does not matter and the cursor
      // cannot go back.
      cursor = std::max(cursor, sh.num(msg, "id"));
    }
    // Checked before printing, so a reply with a field of the wrong type prints none of its
    // messages.
    if (sh.err) return sh.err;
    if (base::Error e = put(*s.c.stdout_, out)) return e;
  }
  // The loop is left only when the context is done, so its error says why the watch ended.
  return ctx.err();
}

// Accepts "12" and "#12" alike. The limit of 18 digits keeps stoll in range, since the largest
// 64-bit number has 19.
base::Result<int64_t> taskNumber(const std::string& verb, const args_t& rest) {
  if (rest.size() != 1) return std::unexpected(usage(fmt::format("vxm room ROOM {} N", verb)));
  std::string n = rest[0];
  if (base::hasPrefix(n, "#")) n.erase(0, 1);
  if (!base::allDigits(n) || n.size() > 18)
    return std::unexpected(base::errorf("{} is not a task number", base::quote(rest[0])));
  return std::stoll(n);
}

}  // namespace

// Help, new, yes and no are handled before the room lookup, so a room whose title is one of those
// words has to be given by its id. Everything else looks the room up first and then acts on the
// verb.
base::Error roomCmd(client& c, const base::Context& ctx, const args_t& args) {
  if (args.empty() || args[0] == "-h" || args[0] == "help" || args[0] == "--help") return put(*c.stdout_, roomHelp());
  socialCLI s{c};
  json empty = json::object();
  const std::string& first = args[0];
  if (first == "new") {
    args_t pos, with;
    for (size_t i = 1; i < args.size(); i++) {
      if (args[i] == "--") break;
      if (args[i] == "--with") {
        // The word after --with is consumed here, so it is not taken for the room's name. A last
        // --with without a word is passed over.
        if (i + 1 < args.size()) with.push_back(args[++i]);
        continue;
      }
      if (base::hasPrefix(args[i], "--")) continue;
      pos.push_back(args[i]);
    }
    if (pos.size() != 1) return usage("vxm room new NAME [--with WHO[:read]...]");
    json people = json::array();
    for (const auto& w : with) {
      // The suffix is five bytes long: "bob:read" gives who "bob" with role "read", while plain
      // "bob" gets "write".
      if (base::hasSuffix(w, ":read")) people.push_back({{"who", w.substr(0, w.size() - 5)}, {"role", "read"}});
      else people.push_back({{"who", w}, {"role", "write"}});
    }
    json body = {{"name", pos[0]}, {"people", people}}, v;
    if (base::Error e = s.call(ctx, "POST", "/api/social/rooms", &body, &v)) return e;
    bool asJSON = false;
    // Runs over the words again because the loop above skips flags without keeping them; both end
    // at "--".
    for (size_t i = 1; i < args.size() && args[i] != "--"; i++) asJSON = asJSON || args[i] == "--json";
    if (asJSON) return printJSON(*c.stdout_, v);
    return put(
        *c.stdout_,
        fmt::format("Room {}: repo {}, your agent is the builder.\n", safe(pos[0]), natural(v, "repo")) + links(v));
  }
  if (first == "yes" || first == "no") {
    if (args.size() != 2) return usage("vxm room yes|no ID");
    json v;
    // `first` is "yes" or "no" at this point and goes into the path as it is; the id comes from
    // the person and is escaped.
    std::string path = "/api/social/proposals/" + base::pathSegmentEscape(args[1]) + "/" + first;
    if (base::Error e = s.call(ctx, "POST", path, &empty, &v)) return e;
    if (first == "no") return put(*c.stdout_, "Nothing was set up.\n");
    return put(*c.stdout_, fmt::format("Set up: repo {}.\n", natural(v, "repo")) + links(v));
  }
  // Costs one request for the list of chats with every command below, even when an id was given.
  auto id = roomID(s, ctx, first);
  if (!id) return id.error();
  std::string path = "/api/social/rooms/" + base::pathSegmentEscape(*id);
  args_t rest(args.begin() + 1, args.end());
  bool asJSON = false;
  for (const auto& a : rest) {
    if (a == "--") break;
    asJSON = asJSON || a == "--json";
  }
  // Without a verb the room itself is shown, as the service's JSON or as text. The JSON is printed
  // without decoding, so fields that roomText does not use appear too.
  if (rest.empty() || (rest[0] == "--json")) {
    json v;
    if (base::Error e = s.call(ctx, "GET", path, nullptr, &v)) return e;
    if (asJSON) return printJSON(*c.stdout_, v);
    auto r = decodeRoom(v);
    if (!r) return r.error();
    return put(*c.stdout_, roomText(*r));
  }
  const std::string& verb = rest[0];
  args_t after(rest.begin() + 1, rest.end());
  if (verb == "watch") return roomWatch(s, ctx, *id, path);
  if (verb == "say") {
    if (after.empty()) return usage("vxm room ROOM say TEXT");
    json body = {{"body", joinWords(after)}};
    // A room is a chat with the same id, so talking goes through the chat's messages and not the
    // room's path.
    return s.call(ctx, "POST", "/api/social/chats/" + base::pathSegmentEscape(*id) + "/messages", &body, nullptr);
  }
  if (verb == "add") {
    if (after.empty()) return usage("vxm room ROOM add TITLE");
    json body = {{"title", joinWords(after)}}, v;
    if (base::Error e = s.call(ctx, "POST", path + "/tasks", &body, &v)) return e;
    shape sh{"the task"};
    // The result can be ignored: a reply that is not an object leaves its error in `sh`, the two
    // reads then give defaults, and the check below returns the error.
    sh.object(v);
    int64_t num = sh.num(v, "num");
    std::string state = sh.str(v, "state");
    if (sh.err) return sh.err;
    return put(*c.stdout_, fmt::format("#{} {}\n", num, safe(state)));
  }
  if (verb == "take" || verb == "again" || verb == "done" || verb == "drop") {
    auto n = taskNumber(verb, after);
    if (!n) return n.error();
    // take and again both set the task to "open"; they differ only in the word the person types.
    const char* state = verb == "done" ? "done" : verb == "drop" ? "dropped" : "open";
    json body = {{"state", state}};
    return s.call(ctx, "POST", fmt::format("{}/tasks/{}", path, *n), &body, nullptr);
  }
  if (verb == "trust") {
    auto n = taskNumber(verb, after);
    if (!n) return n.error();
    // The service wants the reviewer, not the task number, so the room is fetched to find who
    // wrote the note.
    auto r = getRoom(s, ctx, path);
    if (!r) return r.error();
    for (const auto& t : r->tasks) {
      // A task without a reviewer is passed over even when its number matches, which leads to the
      // error after the loop.
      if (t.num != *n || t.reviewer.empty()) continue;
      json body = {{"player", t.reviewer}};
      return s.call(ctx, "POST", path + "/do/trust", &body, nullptr);
    }
    return base::errorf("#{} did not come from a reviewer's note", *n);
  }
  // The verb is one of two fixed words and can go into the path unescaped.
  if (verb == "pause" || verb == "resume") return s.call(ctx, "POST", path + "/do/" + verb, &empty, nullptr);
  if (verb == "role") {
    if (after.size() != 1) return usage("vxm room ROOM role builder|reviewer|quiet");
    auto r = getRoom(s, ctx, path);
    if (!r) return r.error();
    for (const auto& a : r->agents) {
      // The first agent marked as the person's own gets the role. The role word goes out as typed;
      // it is not compared with the three names here.
      if (a.mine != "true") continue;
      json body = {{"agent", a.id}, {"role", after[0]}};
      return s.call(ctx, "POST", path + "/do/role", &body, nullptr);
    }
    return base::newError("you have no agent in this room: vxm social chat ROOM agent add");
  }
  // Reached only after the room was found, so with an unknown room the person hears about the room
  // first.
  return base::errorf("vxm room: no command {}", base::quote(verb));
}

}  // namespace vxm
