// `vxm xd` toward other devices: their session lists and event streams, one input action or
// start or sign-in on a session there, the move's checks, and the waits and starts that other
// devices' and this computer's lists both serve.
#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <functional>
#include <set>
#include <future>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "agents/adopt.h"
#include "agents/record.h"
#include "agents/xdcall.h"
#include "base/tasks.h"
#include "base/text.h"
#include "connector/xdcli.h"
#include "core/client.h"
#include "core/console.h"
#include "core/exitcode.h"
#include "plat/fs.h"
#include "remote/channel.h"
#include "sessions/facts.h"
#include "xd_internal.h"

namespace vxm {

using namespace std::chrono_literals;

namespace {

// Carries out the verbs that act on another device, plus the waiting, tree printing and local
// start that the other files call. xdRemoteVerb picks the function; most of these resolve the
// device name, fill an rcRequest whose svc names the far service, and print the answer either as
// JSON or as text passed through rcClean. Answers come from another machine, so their JSON types
// are tested before use and odd values fall back to empty ones. xdWaitOn knows nothing of devices:
// it polls an xdLister, which xdWaitThere builds for a remote device and xdCmd for this computer.
const std::set<std::string> kNoValues;
// The longest event line xdEvents accepts, 1 MiB; a longer one ends the stream.
constexpr size_t kEventLine = 1 << 20;
// The row cap handed to rcSessionRows for a device's session list.
constexpr size_t kManyRows = 100000;

std::string joined(const std::vector<std::string>& words, size_t from) {
  std::string out;
  // Words from `from` on, with one space between them; a start past the end gives an empty string.
  for (size_t i = from; i < words.size(); i++) out += (i > from ? " " : "") + words[i];
  return out;
}

// The agent sessions of a device's answer: rows without a provider are plain terminals.
void agentRowsOnly(rcDeviceSessions& e) {
  std::erase_if(e.sessions, [](const rcSessionInfo& s) { return s.Provider.empty(); });
}

base::Result<std::vector<rcSessionInfo>> deviceRows(rcLocal& r, const base::Context& ctx, const groupDevice& d) {
  rcRequest req;
  req.svc = "sessions";
  nlohmann::json reply;
  // A failed call is returned as an error and never as an empty list, so callers can tell an
  // unreachable device from one without sessions.
  if (base::Error err = r.callServiceHedged(ctx, d, reply, 10s, req)) return std::unexpected(err);
  return rcSessionRows(reply.is_object() ? reply.value("sessions", nlohmann::json()) : nlohmann::json(), kManyRows);
}

base::Error xdList(rcLocal& r, const base::Context& ctx, const args_t& args) {
  rcArgs a = readArgs(args, kNoValues);
  std::vector<rcDeviceSessions> entries;
  if (!a.pos.empty()) {
    auto d = resolveDevice(r, ctx, a.pos[0]);
    if (!d) return d.error();
    // The entry starts out as online; a failed query turns it into an entry with an error instead
    // of failing the command, so one named device prints in the same way as the list of all
    // devices.
    rcDeviceSessions e{d->ID, d->Name, true, "", {}};
    if (auto rows = deviceRows(r, ctx, *d)) {
      e.sessions = std::move(*rows);
    } else {
      e.online = false;
      e.error = rows.error().text();
    }
    entries.push_back(std::move(e));
  } else {
    auto all = allSessions(r, ctx);
    if (!all) return all.error();
    entries = std::move(*all);
  }
  // Filtered before either output is made, so a device with nothing but plain terminals shows as
  // "no agent sessions".
  for (auto& e : entries) agentRowsOnly(e);
  if (a.has("--json")) {
    nlohmann::ordered_json devs = nlohmann::ordered_json::array();
    for (const auto& e : entries) devs.push_back(sessionsJSON(e));
    return printJSON(*r.c.stdout_, nlohmann::ordered_json{{"devices", devs}});
  }
  std::string out;
  for (const auto& e : entries) {
    // The error is tested first because an entry that failed is also marked as not online, and the
    // last branch would hide the reason.
    if (!e.error.empty()) {
      out += fmt::format("{}: {}\n", e.name, rcClean(e.error));
    } else if (e.online && !e.sessions.empty()) {
      out += fmt::format("{}:\n", e.name);
      for (const auto& s : e.sessions)
        out += fmt::format("  {:<5} {:<7} {:<8} {:<4} {}  {}\n", rcClean(s.ID), rcClean(s.Provider),
                           rcClean(rcShownState(s)), s.Host, rcClean(s.Title), rcClean(s.Cwd));
    } else if (e.online) {
      out += fmt::format("{}: no agent sessions\n", e.name);
    } else {
      out += fmt::format("{}: off or offline\n", e.name);
    }
  }
  say(r.c, out);
  return {};
}

std::string text(const nlohmann::json& v, const char* k) {
  // An absent key or a value that is not a string gives an empty string, so an unexpected answer
  // costs a blank and not an exception.
  auto it = v.find(k);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Without a line break find gives npos, and substr then returns the whole string.
std::string firstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

base::Error xdEvents(rcLocal& r, const base::Context& ctx, const args_t& args) {
  rcArgs a = readArgs(args, {"--tail", "--since"});
  if (a.pos.size() != 2) return base::newError("usage: vxm xd events DEVICE ID [--tail N] [--follow] [--json]");
  auto d = resolveDevice(r, ctx, a.pos[0]);
  if (!d) return d.error();
  rcRequest req;
  req.svc = "xd-events";
  req.id = a.pos[1];
  // Absent or unreadable numbers travel as 0.
  req.tail = wholeNumber(optValue(a, "--tail"));
  req.since = wholeNumber(optValue(a, "--since"));
  req.follow = a.has("--follow");
  rcReply reply;
  // Once the service is open the connection stays up, and the events follow on it as one JSON
  // object per line.
  auto conn = r.openService(ctx, *d, req, &reply);
  if (!conn) return conn.error();
  const bool asJSON = a.has("--json");
  const std::string slug = deviceSlug(d->Name);
  // A stream that breaks, a line too long or one that is no event ends the output quietly.
  for (;;) {
    nlohmann::json ev;
    if (readJSONLine(**conn, ev, kEventLine) || !ev.is_object()) break;
    // With --json the events pass through unchanged, including types that the text form does not
    // know. A failed write, such as to a closed pipe, ends the loop.
    if (asJSON) {
      if (writeJSONLine(*r.c.stdout_, ev)) break;
      continue;
    }
    const std::string t = text(ev, "t");
    // Stays empty for an event type that no branch below handles, so such an event adds nothing to
    // the text output.
    std::string line;
    if (t == "assistant") {
      line = rcClean(text(ev, "text")) + "\n";
    } else if (t == "user") {
      line = "> " + rcClean(text(ev, "text")) + "\n";
    } else if (t == "tool") {
      line = fmt::format("  [{}] {}\n", rcClean(text(ev, "name")), rcClean(text(ev, "text")));
    } else if (t == "result") {
      // Compared as JSON values: only a literal true is a failure, while an absent field, null or
      // the string "true" is not.
      bool failed = ev.value("error", nlohmann::json()) == true;
      line = fmt::format("  -> {}: {}\n", failed ? "error" : "ok", rcClean(firstLine(text(ev, "text"))));
    } else if (t == "state") {
      auto ask = ev.find("ask");
      if (ask != ev.end() && ask->is_object()) {
        // Names the command that answers the prompt, ready to copy, with the device's slug and the
        // ID exactly as it was given.
        line = fmt::format("-- asking: {} {} (vxm xd allow|deny {} {})\n", rcClean(text(*ask, "tool")),
                           rcClean(text(*ask, "text")), slug, a.pos[1]);
      } else {
        line = "-- " + rcClean(text(ev, "state")) + "\n";
      }
    }
    say(r.c, line);
  }
  (void)(*conn)->Close();
  return {};
}

// The verbs that xdRemoteVerb hands to xdInput, which sends the word itself as the request's cmd.
// A new verb that carries text also has to be named in withText there, or its words are not sent.
constexpr std::array<std::string_view, 8> kInputVerbs{"allow", "deny", "allow_session", "interrupt",
                                                      "stop",  "send", "keys",          "answer"};

base::Error xdInput(rcLocal& r, const base::Context& ctx, const std::string& verb, const args_t& args) {
  rcArgs a = readArgs(args, {"--ask"});
  const bool withText = verb == "send" || verb == "keys" || verb == "answer";
  if (a.pos.size() < (withText ? 3u : 2u))
    return base::errorf("usage: vxm xd {} DEVICE ID{}", verb, withText ? " TEXT" : "");
  auto d = resolveDevice(r, ctx, a.pos[0]);
  if (!d) return d.error();
  rcRequest req;
  req.svc = "xd-input";
  req.id = a.pos[1];
  req.cmd = verb;
  // The text of the prompt the person expects goes along, empty without --ask; the comparison is
  // made on the far side.
  req.meta = nlohmann::json{{"ask", optValue(a, "--ask")}};
  if (withText) {
    std::string t = joined(a.pos, 2);
    // Only `keys` turns escapes into control bytes. With `send`, a typed \n arrives as a backslash
    // and an n.
    req.meta["text"] = verb == "keys" ? xdUnescape(t) : t;
  }
  rcReply reply;
  auto conn = r.openService(ctx, *d, req, &reply);
  if (!conn) return conn.error();
  // Shared with the reading task below, so the connection lives for as long as either side still
  // uses it.
  std::shared_ptr<noiseConn> link(std::move(*conn));
  // For the other verbs an accepted request is the whole answer, so they do not wait for a further
  // line.
  if (verb != "send") {
    (void)link->Close();
    return {};
  }
  // The far side may say the person is typing there: its line comes within 2 s or not at all.
  auto next = std::async(std::launch::async, [link] {
    nlohmann::json v;
    // A failed read, which includes the one that Close cuts short, comes back as null, and the
    // test for an object below turns that into "not queued".
    return readJSONLine(*link, v, kReplyLineMax) ? nlohmann::json() : v;
  });
  // The order matters. Whether a line came has to be recorded before Close, since the closed
  // connection also completes the read. Close has to precede get(), which would otherwise wait on
  // a far side that sends nothing.
  bool came = next.wait_for(2s) == std::future_status::ready;
  (void)link->Close();
  nlohmann::json more = next.get();
  bool queued = came && more.is_object() && text(more, "id") == "queued";
  say(r.c, queued ? fmt::format("Queued for {} on {}: the person is typing there; it goes in as soon as their input "
                                "line is empty.\n",
                                rcClean(a.pos[1]), d->Name)
                  : fmt::format("Sent to {} on {}.\n", rcClean(a.pos[1]), d->Name));
  return {};
}

base::Error xdAgents(rcLocal& r, const base::Context& ctx, const args_t& args) {
  rcArgs a = readArgs(args, kNoValues);
  if (a.pos.size() != 1) return base::newError("usage: vxm xd agents DEVICE [--json]");
  auto d = resolveDevice(r, ctx, a.pos[0]);
  if (!d) return d.error();
  rcRequest req;
  req.svc = "xd-agents";
  nlohmann::json out;
  if (base::Error err = r.callService(ctx, *d, out, req)) return err;
  if (a.has("--json")) return printJSON(*r.c.stdout_, out);
  std::string lines;
  // An answer without an "agents" array prints no rows and still succeeds.
  if (out.is_object() && out.contains("agents") && out["agents"].is_array())
    for (const auto& row : out["agents"]) {
      if (!row.is_object()) continue;
      // A sign-in is looked at before the installation, so a row with signed_in true shows "signed
      // in" whatever its installed field says.
      bool in = row.value("signed_in", nlohmann::json()) == true;
      bool installed = row.value("installed", nlohmann::json()) == true;
      lines += fmt::format("{:<8} {}\n", rcClean(text(row, "id")),
                           in          ? "signed in"
                           : installed ? "not signed in"
                                       : "not installed");
    }
  say(r.c, lines);
  return {};
}

std::string shown(const nlohmann::json& v) {
  // Lets an ID be a string or a number: "7" and 7 both show as 7, and null shows as nothing.
  // dump() alone would put quotes around the string.
  if (v.is_string()) return v.get<std::string>();
  return v.is_null() ? "" : v.dump();
}

// Signing in can take two runs. The first opens a sign-in and prints its session, address and
// code; if that one asks for a code back, the second run passes --id and --paste to the same
// service.
base::Error xdLogin(rcLocal& r, const base::Context& ctx, const args_t& args) {
  rcArgs a = readArgs(args, {"--id", "--paste"});
  if (a.pos.size() != 2) return base::newError("usage: vxm xd login DEVICE PROVIDER [--id ID] [--paste CODE] [--json]");
  auto d = resolveDevice(r, ctx, a.pos[0]);
  if (!d) return d.error();
  rcRequest req;
  req.svc = "xd-login";
  req.id = optValue(a, "--id");
  req.meta = nlohmann::json{{"provider", a.pos[1]}, {"paste", optValue(a, "--paste")}};
  nlohmann::json out;
  if (base::Error err = r.callService(ctx, *d, out, req)) return err;
  // The reads below use value(), which throws on anything but an object, so any other answer is
  // replaced by an empty one.
  if (!out.is_object()) out = nlohmann::json::object();
  // The far side can report a failure inside an answer that arrived well; it becomes this
  // command's error before any output, with --json too.
  if (std::string e = text(out, "error"); !e.empty()) return base::newError(rcClean(e));
  if (a.has("--json")) return printJSON(*r.c.stdout_, out);
  if (out.value("signed_in", nlohmann::json()) == true) {
    say(r.c, fmt::format("{} is signed in on {}.\n", a.pos[1], d->Name));
    return {};
  }
  std::string id = rcClean(shown(out.value("id", nlohmann::json())));
  std::string lines = fmt::format("Sign-in for {} is open on {} (session {}).\n", a.pos[1], d->Name, id);
  if (std::string u = text(out, "url"); !u.empty()) lines += "Open: " + rcClean(u) + "\n";
  if (std::string code = text(out, "code"); !code.empty()) lines += "Code: " + rcClean(code) + "\n";
  if (out.value("paste", nlohmann::json()) == true)
    lines += fmt::format("It asks for a code back: vxm xd login {} {} --id {} --paste CODE\n", a.pos[0], a.pos[1], id);
  say(r.c, lines);
  return {};
}

base::Error xdStartThere(rcLocal& r, const base::Context& ctx, const args_t& args) {
  rcArgs a = readArgs(args, {"--cwd", "--resume", "--model", "--mode", "--title"});
  if (a.pos.size() != 2)
    return base::newError(
        "usage: vxm xd start DEVICE PROVIDER [--cwd D] [--resume SID] [--model M] [--mode M] [--title T]");
  auto d = resolveDevice(r, ctx, a.pos[0]);
  if (!d) return d.error();
  // The size of this terminal goes with the request as the new session's rows and columns.
  termDims dims = termSize(0);
  rcRequest req;
  req.svc = "xd-start";
  req.cwd = optValue(a, "--cwd");
  req.rows = dims.rows;
  req.cols = dims.cols;
  // Options that were not given are sent as empty strings and not left out, so the request has the
  // same keys each time.
  req.meta = nlohmann::json{{"provider", a.pos[1]},
                            {"sid", optValue(a, "--resume")},
                            {"model", optValue(a, "--model")},
                            {"mode", optValue(a, "--mode")},
                            {"title", optValue(a, "--title")}};
  nlohmann::json out;
  if (base::Error err = r.callService(ctx, *d, out, req)) return err;
  if (a.has("--json")) return printJSON(*r.c.stdout_, out);
  std::string id = rcClean(out.is_object() ? text(out, "id") : "");
  say(r.c, fmt::format("{} on {}. Open it: vxm xd attach {} {}\n", id, d->Name, deviceSlug(d->Name), id));
  return {};
}

std::vector<providerState> providerRows(const nlohmann::json& v) {
  std::vector<providerState> out;
  // The key has to be tested before it is used: operator[] on a const JSON value must not be given
  // an absent key. An answer of another shape yields no rows, and xdLoginVerdict then has nothing
  // to refuse on.
  if (!v.is_object() || !v.contains("agents") || !v["agents"].is_array()) return out;
  for (const auto& row : v["agents"]) {
    if (!row.is_object()) continue;
    providerState st;
    st.ID = rcRowText(row, "id");
    st.Name = rcRowText(row, "name");
    st.Installed = rcRowFlag(row, "installed");
    st.SignedIn = rcRowFlag(row, "signed_in");
    out.push_back(std::move(st));
  }
  return out;
}

// The target's sign-in for the session's program, asked beside the source's list that names
// the program of a running session; a target that does not answer lets the move go on.
base::Error loginCheck(rcLocal& r, const base::Context& ctx, const groupDevice& from, const groupDevice& to,
                       const std::string& id, std::string provider) {
  // Runs beside the lookup below, so the two queries cost the time of the slower one and not their
  // sum. Capturing by reference holds because get(), or the future's destructor on an early exit,
  // waits for the task before these variables go.
  auto agents = std::async(std::launch::async, [&] {
    rcRequest req;
    req.svc = "xd-agents";
    nlohmann::json v;
    base::Error err = r.callServiceHedged(ctx, to, v, 10s, req);
    return std::make_pair(!err, providerRows(v));
  });
  // Only a move by ID comes without a provider. If the source does not answer or has no such row,
  // the provider stays empty and xdLoginVerdict lets the move through.
  if (provider.empty()) {
    rcRequest req;
    req.svc = "sessions";
    nlohmann::json v;
    if (!r.callServiceHedged(ctx, from, v, 10s, req))
      for (const auto& row :
           rcSessionRows(v.is_object() ? v.value("sessions", nlohmann::json()) : nlohmann::json(), kManyRows))
        if (row.ID == id) provider = row.Provider;
  }
  auto [answered, rows] = agents.get();
  if (!answered) return {};
  return xdLoginVerdict(to.Name, deviceSlug(to.Name), provider, rows);
}

base::Error xdMove(rcLocal& r, const base::Context& ctx, const args_t& args) {
  rcArgs a = readArgs(args, {"--to", "--sid", "--provider", "--cwd", "--wait"});
  const std::string to = optValue(a, "--to"), sid = optValue(a, "--sid");
  // Two forms are accepted: a device and an ID, or a device alone with --sid. Naming both an ID
  // and --sid is refused, since it would leave open which session is meant.
  if (to.empty() || (sid.empty() && a.pos.size() != 2) || (!sid.empty() && a.pos.size() != 1))
    return base::newError(
        "usage: vxm xd move DEVICE ID --to DEVICE2 | vxm xd move DEVICE --sid SID --provider P --cwd DIR --to DEVICE2 "
        "[--no-start]");
  auto from = resolveDevice(r, ctx, a.pos[0]);
  if (!from) return from.error();
  auto target = resolveDevice(r, ctx, to);
  if (!target) return target.error();
  std::string provider;
  // "claude" is assumed only in the --sid form. In the ID form the provider stays empty, which
  // tells loginCheck to look it up in the source's list.
  if (!sid.empty()) provider = optValue(a, "--provider").empty() ? "claude" : optValue(a, "--provider");
  rcRequest req;
  req.svc = "lift-export";
  if (sid.empty()) req.id = a.pos[1];
  else req.meta = nlohmann::json{{"provider", provider}, {"sid", sid}, {"cwd", optValue(a, "--cwd")}};
  req.timeout = wholeNumber(optValue(a, "--wait"));
  // Checked before xdMoveDrive, so a refusal comes while the session is still untouched at its
  // source.
  if (!a.has("--no-login-check"))
    if (base::Error err = loginCheck(r, ctx, *from, *target, req.id, provider)) return err;
  const bool asJSON = a.has("--json");
  // Steps go to stderr in both forms, so stdout holds nothing but the result. As text, the start
  // of a step is shown only for step 1: of three steps, "1/3 ... run" appears, "2/3 ... run" does
  // not, and any other state is printed for each step.
  auto progress = [&](const xdStep& s) {
    if (asJSON) {
      (void)writeJSONLine(*r.c.stderr_, s.json());
    } else if (s.state != "run" || s.n == 1) {
      sayErr(r.c, fmt::format("vxm: {}/{} {} {} {}\n", s.n, s.of, s.step, s.state, rcClean(s.text)));
    }
  };
  // Counted from here, so the "ms" in the result leaves out resolving the devices and the login
  // check.
  const auto started = base::Clock::now();
  rcLiftResult res;
  std::vector<std::string> notes;
  if (base::Error err = r.xdMoveDrive(ctx, *from, *target, a.has("--no-start"), progress, req, res, notes)) return err;
  if (asJSON) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::now() - started).count();
    return printJSON(*r.c.stdout_, nlohmann::ordered_json{
                                       {"result", res.json()}, {"notes", notes}, {"ms", ms}, {"to", target->Name}});
  }
  // An empty ID means the session arrived but was not started, so there is nothing to attach to
  // and only its folder is named.
  std::string out = res.id.empty()
                        ? fmt::format("Moved to {}, in {} (not started)\n", target->Name, rcClean(res.cwd))
                        : fmt::format("Moved to {} as {} in {}. Open it: vxm xd attach {} {}\n", target->Name,
                                      rcClean(res.id), rcClean(res.cwd), deviceSlug(target->Name), rcClean(res.id));
  for (const auto& n : notes) out += " - " + rcClean(n) + "\n";
  say(r.c, out);
  return {};
}

base::Error xdWaitThere(rcLocal& r, const base::Context& ctx, const args_t& args) {
  rcArgs a = readArgs(args, {"--until", "--timeout"});
  // xdWaitOn makes the same test, but the device name is needed before that call.
  if (a.pos.size() < 2)
    return base::newError("usage: vxm xd wait DEVICE|local ID --until idle|ask|exit [--timeout S] [--json]");
  auto d = resolveDevice(r, ctx, a.pos[0]);
  if (!d) return d.error();
  // The lister keeps its own copy of the device, so the name is resolved once and each round of
  // the wait only asks for the rows.
  groupDevice dev = *d;
  return xdWaitOn(ctx, r.c, args, [&r, dev](const base::Context& c) -> base::Result<xdListing> {
    auto rows = deviceRows(r, c, dev);
    if (!rows) return std::unexpected(rows.error());
    // A device that answered has listed everything it has, so the listing is whole, and a row
    // absent from it means that the session is gone.
    return xdListing{std::move(*rows), true};
  });
}

}  // namespace

base::Error xdRemoteVerb(rcLocal& r, const base::Context& ctx, const std::string& verb, const args_t& args) {
  if (verb == "ls" || verb == "list") return xdList(r, ctx, args);
  if (verb == "move") return xdMove(r, ctx, args);
  if (verb == "wait") return xdWaitThere(r, ctx, args);
  // Attaching is the same for agent sessions and plain terminals, so the existing member verb is
  // reused with the same arguments.
  if (verb == "attach") return memberVerbs().at("attach").run(r, ctx, args);
  if (verb == "events") return xdEvents(r, ctx, args);
  if (verb == "agents") return xdAgents(r, ctx, args);
  if (verb == "login") return xdLogin(r, ctx, args);
  if (verb == "start") return xdStartThere(r, ctx, args);
  if (std::ranges::find(kInputVerbs, verb) != kInputVerbs.end()) return xdInput(r, ctx, verb, args);
  return base::errorf("unknown: vxm xd {}\n{}", verb, xdHelp);
}

std::string xdUnescape(std::string_view s) {
  auto hex = [](char ch) -> int {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    // A backslash at the very end has nothing to escape and is kept as it is.
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char n = s[++i];
    switch (n) {
      case 'e': out += '\x1b'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'x':
        // Here i stands on the x, and both digits must exist and be hexadecimal: \x41 gives 4 * 16
        // + 1 = 65, the letter A. The result is one raw byte, so \xff is not encoded as UTF-8.
        // With \x4 at the end, \x is written back and the loop then copies the 4, leaving the text
        // as typed.
        if (i + 2 < s.size() + 0 && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
          out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
          i += 2;
        } else {
          out += "\\x";
        }
        break;
      default: out += n;
    }
  }
  return out;
}

void xdPrintTree(base::Writer& w, const std::vector<rcSessionInfo>& rows, bool all) {
  std::map<std::string, size_t> byID;
  // emplace keeps the first row of an ID that occurs twice, so children hang under that one.
  for (size_t i = 0; i < rows.size(); i++) byID.emplace(rows[i].ID, i);
  std::vector<long> up(rows.size(), -1);
  for (size_t i = 0; i < rows.size(); i++) {
    if (rows[i].Parent.empty()) continue;
    // A parent that is not in the list, or a row that names itself, leaves -1, and the row is
    // printed at the top.
    if (auto it = byID.find(rows[i].Parent); it != byID.end() && it->second != i) up[i] = static_cast<long>(it->second);
  }
  // Rows whose parents lead back to themselves would never be printed: they stand at the top.
  std::vector<bool> inCycle(rows.size(), false);
  for (size_t i = 0; i < rows.size(); i++) {
    long at = up[i];
    // The step limit ends walks that enter a loop without being part of it. With A under B, B
    // under A and C under A, the walk from A returns to A and the one from B to B, so both are
    // marked. The walk from C circles between A and B until the limit and C stays unmarked.
    for (size_t steps = 0; at >= 0 && steps <= rows.size(); steps++) {
      if (static_cast<size_t>(at) == i) {
        inCycle[i] = true;
        break;
      }
      at = up[static_cast<size_t>(at)];
    }
  }
  std::vector<std::vector<size_t>> kids(rows.size());
  std::vector<size_t> tops;
  for (size_t i = 0; i < rows.size(); i++) {
    // Taking the marked rows out of the links cuts each loop, so the two recursive functions below
    // come to an end. In the example A and B are tops, and C is still printed under A.
    if (up[i] >= 0 && !inCycle[i]) kids[static_cast<size_t>(up[i])].push_back(i);
    else tops.push_back(i);
  }
  // Counts all descendants, not only direct children: a row with two children, one of which has a
  // child of its own, gives (1 + 1) + (1 + 0) = 3. It is a std::function because the lambda has to
  // call itself by name.
  std::function<size_t(size_t)> below = [&](size_t i) {
    size_t n = 0;
    for (size_t k : kids[i]) n += 1 + below(k);
    return n;
  };
  std::string out;
  std::function<void(size_t, int)> print = [&](size_t i, int depth) {
    const rcSessionInfo& r = rows[i];
    std::string indent;
    for (int d = 0; d < depth; d++) indent += "    ";
    size_t n = below(i);
    out += fmt::format("{}{:<8} {:<8} {}{}{}\n", indent, rcClean(rcShownState(r)), rcClean(r.ID), rcClean(r.Title),
                       r.ReadOnly ? " (read only)" : "", !all && n > 0 ? fmt::format("  [+{} under it]", n) : "");
    // Without --all only the top rows are printed, and the count of hidden rows at the end of the
    // line stands in for the children.
    if (all)
      for (size_t k : kids[i]) print(k, depth + 1);
  };
  for (size_t t : tops) print(t, 0);
  (void)w.write(out);
}

// Polls the lister until the session reaches the wanted state or the time is up. The rows are
// looked at before the clock, so --timeout 0 still makes one full check, and a state reached in
// the last round counts as met even if the deadline has passed.
base::Error xdWaitOn(const base::Context& ctx, client& c, const std::vector<std::string>& args, const xdLister& list) {
  rcArgs a = readArgs(args, {"--until", "--timeout"});
  const std::string until = optValue(a, "--until");
  if (a.pos.size() < 2 || (until != "idle" && until != "ask" && until != "exit"))
    return base::newError("usage: vxm xd wait DEVICE|local ID --until idle|ask|exit [--timeout S] [--json]");
  double limit = 600;
  if (std::string t = optValue(a, "--timeout"); !t.empty()) {
    char* end = nullptr;
    double v = std::strtod(t.c_str(), &end);
    // Text that is no finite number of 0 or more leaves the default of 600 s. The upper bound
    // keeps the conversion from overflowing: 1e9 s are 1e18 ns, which still fits in 64 bits.
    if (end && *end == '\0' && std::isfinite(v) && v >= 0) limit = std::min(v, 1e9);
  }
  const auto deadline =
      base::Clock::now() + std::chrono::duration_cast<base::Clock::duration>(std::chrono::duration<double>(limit));
  const std::string id = a.pos[1];
  std::optional<rcSessionInfo> last;
  for (;;) {
    auto got = list(ctx);
    if (!got) return got.error();
    auto it = std::find_if(got->rows.begin(), got->rows.end(), [&](const rcSessionInfo& r) { return r.ID == id; });
    // Only a session that has never been seen is an error. Once it has been listed, its absence is
    // read as an ending further down.
    if (it == got->rows.end() && !last) return base::errorf("no session {} there (vxm xd ls)", base::quote(id));
    bool gone = false;
    // From here on `last` has a value: either the row was found now, or an earlier round stored
    // it, as the check above returns otherwise. In a round whose listing is not whole, the last
    // known row is used again.
    if (it != got->rows.end()) last = *it;
    else gone = got->whole;  // a listing that is not whole says nothing of the rows it lacks
    std::string state = gone ? "gone" : rcShownState(*last);
    bool exited = gone || last->State == "exited" || state == "exited";
    if (exited && !gone) state = "exited";
    // A session that has ended also satisfies "idle", since it does no more work. "ask" covers
    // three states in which the session needs the person: ask, setup and waiting.
    bool met = until == "idle"   ? state == "idle" || exited
               : until == "exit" ? exited
                                 : state == "ask" || state == "setup" || state == "waiting";
    bool late = base::Clock::now() >= deadline;
    if (met || late) {
      // With --json both outcomes print the same object, so a timeout shows as "met": false next
      // to the exit status.
      if (a.has("--json"))
        if (base::Error err = printJSON(
                *c.stdout_, nlohmann::ordered_json{{"id", id}, {"until", until}, {"state", state}, {"met", met}}))
          return err;
      if (met) {
        if (!a.has("--json")) say(c, fmt::format("{} is {}.\n", id, state));
        return {};
      }
      if (!a.has("--json")) sayErr(c, fmt::format("vxm: timed out: {} is still {}, not {}\n", id, state, until));
      return base::makeError<exitError>(5);
    }
    // At most 2 s between looks, and near the end just past the deadline: with 1.5 s left it waits
    // 1.51 s. The extra 10 ms make the next round find itself late, without a string of very short
    // waits in front of the deadline.
    auto wait = std::min<base::Clock::duration>(deadline + 10ms - base::Clock::now(), 2s);
    // A cancelled context ends the wait at once with the context's own error and not with the
    // timeout's status.
    if (ctx.waitFor(wait)) return ctx.err();
  }
}

std::string hereCwd(const std::string& folder) {
  // An absolute path is passed on as given. A relative one is resolved here, against this
  // command's folder, because the desktop app that receives it is another process with its own. If
  // that fails, the result is empty.
  if (base::hasPrefix(folder, "/")) return folder;
  std::error_code ec;
  auto abs = std::filesystem::absolute(folder, ec);
  return ec ? "" : abs.string();
}

base::Error xdStartHere(client& c, const std::vector<std::string>& args) {
  rcArgs a = readArgs(args, {"--cwd", "--resume", "--model", "--mode", "--config-dir", "--after-pid"});
  if (a.pos.size() != 1)
    return base::newError(
        "usage: vxm xd start here PROVIDER --cwd D [--resume SID] [--config-dir D] [--after-pid PID]");
  const std::string provider = a.pos[0];
  std::string cwd = optValue(a, "--cwd");
  if (cwd.empty()) cwd = plat::currentDir();
  cwd = hereCwd(cwd);
  const int64_t after = wholeNumber(optValue(a, "--after-pid"));
  const std::string sid = optValue(a, "--resume"), mode = optValue(a, "--mode");
  // Applies only to a hand-over, where a session is resumed after a given process has exited. A
  // plain --resume or a new session has no running process to end here, and --force skips the
  // count.
  if (after > 0 && !sid.empty() && !a.has("--force")) {
    if (int n = xdLiveSubagents(sid); n > 0)
      return base::errorf(
          "refused: session {} has {} background subagent(s) at work, and a hand-over would end them. Send it text "
          "instead (vxm xd send local a:{} TEXT), or wait until they finish, or add --force",
          sid, n, sid);
  }
  // The wording for the question to the person. Each mode that can set `asked` below needs an
  // entry, because at() throws for a key it does not find.
  static const std::map<std::string, std::string> kModes{{"auto", "auto mode (Claude Code decides what to ask)"},
                                                         {"plan", "plan mode"},
                                                         {"acceptEdits", "accept file edits without asking"},
                                                         {"bypassPermissions", "skip all permission prompts"}};
  // Only new sessions are asked about, as a resumed one has a sid. For claude, auto, acceptEdits
  // and bypassPermissions need a yes; for agy, grok, codex and gemini only bypassPermissions does.
  // "plan" is in the table but never asks.
  bool asked = sid.empty() &&
               ((provider == "claude" && (mode == "auto" || mode == "acceptEdits" || mode == "bypassPermissions")) ||
                ((provider == "agy" || provider == "grok" || provider == "codex" || provider == "gemini") &&
                 mode == "bypassPermissions"));
  auto limit = 10s;
  if (asked) {
    sayErr(c, fmt::format("Asking the person on this computer to allow {} for this session...\n", kModes.at(mode)));
    // The call returns only after the person has answered, so the 10 s meant for the app alone
    // give way to 11 minutes.
    limit = 660s;
  }
  nlohmann::json req{{"op", "start"},
                     {"provider", provider},
                     {"sid", sid},
                     {"cwd", cwd},
                     {"cfg", optValue(a, "--config-dir")},
                     {"model", optValue(a, "--model")},
                     {"mode", mode},
                     {"parent", parentFromEnv()},
                     {"after", after},
                     {"pin", a.has("--pin")}};
  nlohmann::json got;
  if (base::Error err = xdCall(&got, limit, req)) {
    // Looked at only after a failure, to choose the more helpful message: sessions being switched
    // off is told apart from an app that does not answer.
    if (!xdEnabled())
      return base::newError("agent sessions are off on this computer: vxm xd on, then restart Vexmoor Desktop");
    return base::errorf(
        "Vexmoor Desktop is not serving tabs here (is it open, with a build that has agent sessions?): {}", err);
  }
  // With --after-pid the tab does not exist yet, so there is no ID to show.
  if (after > 0) say(c, fmt::format("Vexmoor Desktop will open it in a tab once process {} has exited.\n", after));
  else say(c, fmt::format("Opened in Vexmoor Desktop as {}.\n", rcClean(got.is_object() ? text(got, "id") : "")));
  return {};
}

// Decides from rows already fetched and makes no call itself. It refuses only on a row that shows
// the program as not installed or not signed in; an empty provider, "vxm" or a program the target
// did not list lets the move go on.
base::Error xdLoginVerdict(const std::string& targetName, const std::string& targetSlug, const std::string& provider,
                           const std::vector<providerState>& rows) {
  if (provider.empty() || provider == "vxm") return {};
  auto row = std::find_if(rows.begin(), rows.end(), [&](const providerState& s) { return s.ID == provider; });
  if (row == rows.end()) return {};
  // Tested before the sign-in, because a program that is not installed has to be installed first
  // and advice to sign in would not help.
  if (!row->Installed) return base::errorf("{} is not installed on {}", row->Name, targetName);
  if (!row->SignedIn)
    return base::errorf(
        "{} has no {} login yet. Sign in on {} first: vxm xd login {} {} (no login moves between devices)", targetName,
        row->Name, targetName, targetSlug, provider);
  return {};
}

}  // namespace vxm
