// `vxm ask`: approval cards. The service holds the cards and decides everything about them;
// this command builds the requests, waits for answers by long polling and prints the cards.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "ask.h"
#include "base/codec.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "core/client.h"
#include "core/exitcode.h"
#include "core/service.h"
#include "plat/fs.h"

namespace vxm {

// Turns `vxm ask` command lines into approval-card requests, sends them to the service and reports
// the card that comes back. askCmd strips --json and picks a handler. Each request goes through
// askText, and a reply that is shown as a card goes through decodeCard into an askCard. createCard
// and waitOrShow share askWaitWhile, which polls until the card leaves a given state or the time
// is up. Handlers return an exit code with an error: 2 for arguments that can't be used, 1 for a
// failed request or reply, while waits add 3 and 4.
const std::string_view kAskUsage =
    "Usage:\n"
    "  vxm ask \"QUESTION\" [--do TEXT]... [--reach TEXT] [--undo LABEL | --no-undo] [--careful] [--approve LABEL]\n"
    "          [--choice 'KEY=LABEL:REC:v1=Label one|v2=Label two']... [--choices-json FILE]\n"
    "          [--form signin|guide] [--step 'TEXT|NOTE|LINK|you']... [--check] [--why TEXT] [--link https://...]\n"
    "          [--source NAME] [--key KEY] [--contact EMAIL]... [--expires 7d] [--no-push] [--wait [DURATION]] "
    "[--json]\n"
    "                          put an approval card on your phone and Today. Prints its id, or with --wait the "
    "answer.\n"
    "                          QUESTION: a question under 70 characters naming the thing (\"Send the March invoices "
    "to Acme?\").\n"
    "                          --do: what Vexmoor will do (1 to 3); --reach: who gets it; --undo: how it can be put "
    "back;\n"
    "                          --careful: can't be undone or reaches people (no Approve on the lock screen).\n"
    "                          The recommendation (REC) is pre-chosen: Approve takes it; Change lets you pick "
    "another.\n"
    "                          --key: one open card per key. Asking again with the same words is that card (no second "
    "push);\n"
    "                          with other words the old card is cancelled and a new one asked (an open card never "
    "changes).\n"
    "                          A no holds a week. --contact: an address the yes reaches; the site refuses the ask (and "
    "the\n"
    "                          yes) when it belongs to someone marked never contact. The card says \"Asked by an "
    "agent\".\n"
    "  vxm ask wait ID [DURATION] [--while done] [--json]   wait for the answer (default 10m); --while done waits for "
    "an "
    "Undo\n"
    "  vxm ask show ID [--json]\n"
    "  vxm ask list [--all] [--json]\n"
    "  vxm ask progress ID TEXT [--head H]   the working line while you do it (--head: \"Sending Android 12730 ...\")\n"
    "  vxm ask done ID [TEXT] [--head DONE_HEAD] [--see 'LABEL=https://...'] [--undo-until 24h] [--failed] [--reopen]\n"
    "                                        what you did after the yes (or after an Undo); --reopen: a failed check "
    "asks again\n"
    "  vxm ask cancel ID\n"
    "  vxm ask admin ACTION [--param K=V]...  an admin action the site words and does itself on the yes\n"
    "                          e.g. vxm ask admin reservation.clear-never-contact --param "
    "handles=ana@example.com,bo@example.com\n"
    "\n"
    "--wait exit codes: 0 approved (or, with --while done, undoing), 3 not approved (no, cancelled, expired), 4 still "
    "waiting.\n";

namespace {

using namespace std::chrono_literals;
using result = std::pair<int, base::Error>;

// Used both for `--wait` with no duration after it and for `vxm ask wait ID` with none.
constexpr auto kDefaultWait = 10min;

// Exit code 2 marks a command line that was refused before a request was sent.
result usageFail(const std::string& text) { return {2, base::newError(text)}; }

// The reply of one request, as bytes and as JSON.
base::Error askText(client& c, const base::Context& ctx, std::string_view method, const std::string& path,
                    const json* body, std::string& raw) {
  // The token is asked for on each request, so a long wait made of many polls does not hang on the
  // one it began with.
  auto tok = accessToken(c, ctx, "");
  if (!tok) return tok.error();
  return callText(c, ctx, method, path, *tok, body, &raw);
}

// Overwrites only the fields the reply carries, because decodeCard leaves the others as they were.
// The poll loop relies on this when it reads reply after reply into one card.
base::Error readCard(askCard& card, const std::string& raw) {
  auto v = base::jsonParse(raw);
  if (!v) return base::errorf("decode the card: {}", v.error());
  return decodeCard(card, *v);
}

// With --json the service's own bytes are printed, trimmed and ended by one newline, so fields
// that askCard doesn't know still reach the caller.
base::Error printCardLine(client& c, const askCard& card, const std::string& raw, bool asJSON) {
  if (asJSON) return put(*c.stdout_, std::string(base::trimSpace(raw)) + "\n");
  return put(*c.stdout_, cardText(card));
}

// Maps the state a wait ended in to the exit code scripts test. Waiting on "open" asks whether the
// answer was yes: "done" and "failed" count as approved, since the work follows a yes. "open"
// gives 4, and any other state, such as a no or a cancelled card, gives 3.
int waitExit(const std::string& whileState, const std::string& state) {
  if (whileState == "open") {
    if (state == "approved" || state == "done" || state == "failed") return 0;
    return state == "open" ? 4 : 3;
  }
  // For any other awaited state only leaving it matters: with `--while done`, a card still "done"
  // gives 4 and one that moved to "undoing" gives 0.
  return state == whileState ? 4 : 0;
}

}  // namespace

// Reads a card field by field, touching only those present, so a short reply keeps what the card
// already held. Type errors gather in the shape and come back at the end; by then the card may be
// partly filled, so callers must drop it on an error.
base::Error decodeCard(askCard& card, const json& v) {
  shape s{"the card"};
  if (!s.object(v)) return s.err;
  auto has = [&](const char* k) { return v.contains(k); };
  if (has("id")) card.ID = s.str(v, "id");
  if (has("state")) card.State = s.str(v, "state");
  if (has("head")) card.Head = s.str(v, "head");
  if (has("lines")) card.Lines = s.texts(v, "lines");
  if (has("choices")) {
    // The lists are emptied first because the same card is decoded again on each poll; without
    // this the choices would double with every reply.
    card.Choices.clear();
    for (const auto& ch : s.list(v, "choices")) {
      auto one = decodeChoice(ch);
      if (!one) return one.error();
      card.Choices.push_back(*one);
    }
  }
  if (has("answer")) {
    const json& a = s.obj(v, "answer");
    // An empty object still counts as an answer: a card without choices or a comment can be
    // answered too.
    card.HasAnswer = !a.empty() || v["answer"].is_object();
    card.Answer.Choices.clear();
    card.Answer.Changed.clear();
    for (const auto& [k, val] : s.obj(a, "choices").items()) {
      // A choice that isn't text is recorded as an error and skipped, since get<std::string> would
      // throw on it.
      if (!val.is_string()) s.wrong("answer.choices", "an object of texts");
      else card.Answer.Choices.emplace_back(k, val.get<std::string>());
    }
    card.Answer.Changed = s.texts(a, "changed");
    card.Answer.Comment = s.str(a, "comment");
  }
  if (has("result")) card.Result = s.str(v, "result");
  if (has("via")) card.Via = s.str(v, "via");
  if (has("asker")) card.Asker = s.str(v, "asker");
  if (has("existing")) card.Exist = s.flag(v, "existing");
  return s.err;
}

// Serves both the service's replies and the entries of a --choices-json file, so a hand-written
// file is held to the same field types as a reply.
base::Result<askChoice> decodeChoice(const json& v) {
  shape s{"a choice"};
  askChoice ch;
  if (!s.object(v)) return std::unexpected(s.err);
  ch.Key = s.str(v, "key");
  ch.Label = s.str(v, "label");
  ch.Rec = s.str(v, "rec");
  for (const auto& o : s.list(v, "options")) {
    // Stops at the first option that isn't an object; the error is then in the shape and the check
    // below the loop returns it.
    if (!s.object(o)) break;
    ch.Options.push_back({s.str(o, "v"), s.str(o, "label"), s.str(o, "note")});
  }
  if (s.err) return std::unexpected(s.err);
  return ch;
}

// The request form of a choice, the counterpart of decodeChoice. The note is left out when empty,
// which is the case for every option typed with --choice, as that syntax has no place for one.
ojson choiceJSON(const askChoice& ch) {
  ojson o;
  o["key"] = ch.Key;
  o["label"] = ch.Label;
  o["rec"] = ch.Rec;
  o["options"] = ojson::array();
  for (const auto& opt : ch.Options) {
    ojson x;
    x["v"] = opt.V;
    x["label"] = opt.Label;
    if (!opt.Note.empty()) x["note"] = opt.Note;
    o["options"].push_back(std::move(x));
  }
  return o;
}

// Plain text for people: a line with id, state and head, then indented lines for each choice, the
// comment and the result where there are any. A choice the person altered reads like `day=tue
// (changed)`. The texts come from the service and go through safe() before they are printed.
std::string cardText(const askCard& card) {
  std::string out = fmt::format("{}  {}  {}\n", safe(card.ID), safe(card.State), safe(card.Head));
  if (card.HasAnswer) {
    for (const auto& [k, v] : card.Answer.Choices) {
      bool changed = std::find(card.Answer.Changed.begin(), card.Answer.Changed.end(), k) != card.Answer.Changed.end();
      out += fmt::format("  {}={}{}\n", safe(k), safe(v), changed ? " (changed)" : "");
    }
    if (!card.Answer.Comment.empty()) out += fmt::format("  comment: {}\n", safe(card.Answer.Comment));
  }
  if (!card.Result.empty()) out += fmt::format("  result: {}\n", safe(card.Result));
  return out;
}

// Splits at the first '=', then at the next two ':'. So "day=Day:mon:mon=Monday|tue=Tuesday" gives
// key "day", label "Day", recommendation "mon" and two options. The label and the recommendation
// can't contain ':', but option labels can, because nothing after the third separator is split at
// a colon.
base::Result<askChoice> parseAskChoice(const std::string& value) {
  auto bad = [&] {
    return std::unexpected(
        base::newError(fmt::format("--choice {}: KEY=LABEL:REC:v1=Label|v2=Label", base::quote(value))));
  };
  size_t eq = value.find('=');
  if (eq == std::string::npos) return bad();
  std::string key = value.substr(0, eq), rest = value.substr(eq + 1);
  size_t c1 = rest.find(':');
  if (c1 == std::string::npos) return bad();
  size_t c2 = rest.find(':', c1 + 1);
  if (c2 == std::string::npos) return bad();
  askChoice ch;
  ch.Key = std::string(base::trimSpace(key));
  ch.Label = std::string(base::trimSpace(rest.substr(0, c1)));
  ch.Rec = std::string(base::trimSpace(rest.substr(c1 + 1, c2 - c1 - 1)));
  std::string opts = rest.substr(c2 + 1);
  for (size_t start = 0;;) {
    size_t bar = opts.find('|', start);
    std::string piece = opts.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
    size_t peq = piece.find('=');
    // Without '=' the position is npos, so substr takes the whole piece as the value and the value
    // doubles as its label: "mon|tue" gives options labelled "mon" and "tue".
    std::string v(base::trimSpace(piece.substr(0, peq)));
    std::string label = peq == std::string::npos ? std::string() : std::string(base::trimSpace(piece.substr(peq + 1)));
    // Pieces with an empty value are dropped, so a doubled or trailing '|' adds no option and does
    // not count towards the two required below.
    if (!v.empty()) ch.Options.push_back({v, label.empty() ? v : label, ""});
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  if (ch.Options.size() < 2) return std::unexpected(base::errorf("--choice {}: at least two options", ch.Key));
  return ch;
}

// Accepts three forms, tried in order: whole days ("7d" is 168 hours), a bare number taken as
// seconds ("90" is 90 seconds), and numbers with units that add up ("1h30m" is 3600 + 1800
// seconds). A leading sign is allowed in each. Days come first because the unit table has no "d".
base::Result<std::chrono::nanoseconds> parseAskDuration(const std::string& v) {
  using ns = std::chrono::nanoseconds;
  auto bad = [&] { return std::unexpected(base::errorf("time: invalid duration {}", base::quote(v))); };
  if (!v.empty() && v.back() == 'd') {
    std::string n = v.substr(0, v.size() - 1);
    std::string digits = !n.empty() && (n[0] == '-' || n[0] == '+') ? n.substr(1) : n;
    if (!base::allDigits(digits) || digits.size() > 6) return bad();
    int64_t days = std::stoll(n);
    return ns(std::chrono::hours(24 * days));
  }
  {
    std::string digits = !v.empty() && (v[0] == '-' || v[0] == '+') ? v.substr(1) : v;
    if (base::allDigits(digits) && digits.size() <= 12) return ns(std::chrono::seconds(std::stoll(v)));
  }
  // A duration of numbers with units: 90m, 1h30m, 2.5h.
  std::string_view s = v;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return bad();
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    std::string num;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) num += s[i++];
    // Rejects a unit with no number, a lone dot and a second dot, so stold below gets text it can
    // read in full.
    if (num.empty() || num == "." || std::count(num.begin(), num.end(), '.') > 1) return bad();
    s.remove_prefix(i);
    // Nanoseconds per unit. The two escaped entries are the micro sign and the Greek letter mu,
    // which look alike but differ in UTF-8. "ms" stands before "m", so "5ms" is not read as five
    // minutes with an "s" left over.
    static const std::pair<std::string_view, long double> units[] = {
        {"ns", 1},   {"us", 1e3}, {"\xc2\xb5s", 1e3}, {"\xce\xbcs", 1e3},
        {"ms", 1e6}, {"s", 1e9},  {"m", 60e9},        {"h", 3600e9},
    };
    bool found = false;
    for (const auto& [u, mult] : units) {
      if (s.substr(0, u.size()) == u && !(u == "m" && s.substr(0, 2) == "ms")) {
        total += std::stold(num) * mult;
        s.remove_prefix(u.size());
        found = true;
        break;
      }
    }
    if (!found) return bad();
  }
  // Compared before the sign is applied, so the bound holds for negative values too; it lies just
  // under the largest 64-bit nanosecond count.
  if (total > 9.2e18L) return bad();
  return ns(static_cast<int64_t>(neg ? -total : total));
}

// Cuts to whole seconds first, so parts of a second don't show in the text.
std::string askWaitText(std::chrono::nanoseconds d) {
  return base::durationText(std::chrono::duration_cast<std::chrono::seconds>(d));
}

// Seconds the service may hold one poll open, kept between 1 and 25. With 40 seconds left the
// first poll asks for 25 and a following one for about 15. Time that has run out still gives 1,
// which is how a zero wait makes its single request.
int64_t askServerWait(std::chrono::nanoseconds left) {
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(left).count();
  if (secs >= 25) return 25;
  return secs < 1 ? 1 : secs;
}

// Repeats a long poll until the card's state differs from whileState or the deadline has passed.
// The time is checked only after a reply has been read, so there is at least one request even with
// a zero wait. Returns the raw text of the last reply, for --json, while card holds the same reply
// decoded.
base::Result<std::string> askWaitWhile(client& c, const base::Context& ctx, askCard& card, const std::string& id,
                                       std::chrono::nanoseconds wait, const std::string& whileState) {
  auto now = [] { return std::chrono::steady_clock::now(); };
  auto deadline = now() + wait;
  for (;;) {
    int64_t secs = askServerWait(deadline - now());
    std::string path = fmt::format("/api/approvals/{}?wait={}&while={}", base::pathSegmentEscape(id), secs,
                                   base::queryEscape(whileState));
    std::string raw;
    base::Error err = askText(c, ctx, "GET", path, nullptr, raw);
    if (err) {
      const apiError* api = base::as<apiError>(err);
      // Only a 5xx reply is tried again, and only while time is left and the command isn't being
      // stopped. A 4xx reply, a failure that isn't an apiError, or any error under a zero wait
      // ends the loop at once.
      if (api && api->Status >= 500 && now() < deadline && !ctx.done()) {
        // The pause ends with the command: a person pressing Ctrl-C is not kept waiting.
        if (base::Error e = c.sleep(ctx, 3s)) return std::unexpected(e);
        continue;
      }
      return std::unexpected(err);
    }
    if (base::Error e = readCard(card, raw)) return std::unexpected(e);
    // Running out of time is not an error: the card is returned still in whileState, and waitExit
    // turns that into 4.
    if (card.State != whileState || now() >= deadline) return raw;
  }
}

namespace {

// What createCard gathers from the flags. Single-valued fields go straight into body; flags that
// may repeat collect in lists of their own, added at the end so that an empty list is not sent.
struct askOptions {
  ojson body = ojson::object();
  bool admin = false;
  std::string head;
  args_t lines, doList, contacts;
  ojson steps = ojson::array();
  std::vector<askChoice> choices;
  ojson params = ojson::object();
  bool wait = false;
  std::chrono::nanoseconds waitFor = kDefaultWait;
};

// Reads the flags, posts the card and, with --wait, stays until it is answered. The one positional
// argument is the question, or the action name when admin is set. For flags that write a single
// field the last one wins, and --undo and --no-undo write the same field.
result createCard(client& c, const base::Context& ctx, const args_t& args, bool admin, bool asJSON) {
  askOptions o;
  args_t pos;
  static const std::vector<std::string_view> valueOpts = {
      "--do",  "--line", "--step", "--choice", "--choices-json", "--undo",  "--expires", "--contact",
      "--key", "--why",  "--form", "--link",   "--source",       "--reach", "--approve", "--param",
  };
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a == "--no-undo") {
      o.body["undo"] = ojson{{"none", true}};
    } else if (a == "--careful") {
      o.body["weight"] = "careful";
    } else if (a == "--check") {
      o.body["check"] = true;
    } else if (a == "--no-push") {
      o.body["push"] = false;
    } else if (a == "--wait") {
      o.wait = true;
      o.waitFor = kDefaultWait;
      // The duration is optional, so the next argument is consumed only if it parses as one. In
      // `vxm ask --wait "Send it?"` the question fails to parse, stays positional, and the default
      // wait applies.
      if (i + 1 < args.size() && !base::hasPrefix(args[i + 1], "--")) {
        if (auto d = parseAskDuration(args[i + 1])) {
          o.waitFor = *d;
          i++;
        }
      }
    } else if (std::find(valueOpts.begin(), valueOpts.end(), a) != valueOpts.end()) {
      if (i + 1 >= args.size()) return usageFail(a + " needs a value");
      const std::string& v = args[++i];
      if (a == "--do") {
        o.doList.push_back(v);
      } else if (a == "--line") {
        o.lines.push_back(v);
      } else if (a == "--step") {
        std::vector<std::string> parts;
        for (size_t start = 0;;) {
          // Once three parts are held, the search for '|' stops, so the fourth takes the rest,
          // bars included. There are thus at most four parts, which keeps the index into names
          // within its three entries.
          size_t bar = parts.size() < 3 ? v.find('|', start) : std::string::npos;
          parts.push_back(v.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
          if (bar == std::string::npos) break;
          start = bar + 1;
        }
        ojson step;
        step["text"] = parts[0];
        const char* names[] = {"note", "link", "who"};
        // Empty parts are skipped, so a place can be left blank: "Sign in|Use the work login||you"
        // sets text, note and who, and no link.
        for (size_t k = 1; k < parts.size(); k++)
          if (!parts[k].empty()) step[names[k - 1]] = parts[k];
        o.steps.push_back(std::move(step));
      } else if (a == "--choice") {
        auto ch = parseAskChoice(v);
        if (!ch) return {2, ch.error()};
        o.choices.push_back(*ch);
      } else if (a == "--choices-json") {
        auto text = base::readFile(v, 16 << 20);
        if (!text) return {2, text.error()};
        auto parsed = base::jsonParse(*text);
        if (!parsed) return {2, base::errorf("{}: {}", v, parsed.error())};
        if (!parsed->is_array()) return {2, base::errorf("{}: not a JSON array of choices", v)};
        for (const auto& one : *parsed) {
          auto ch = decodeChoice(one);
          if (!ch) return {2, base::errorf("{}: {}", v, ch.error())};
          o.choices.push_back(*ch);
        }
      } else if (a == "--undo") {
        o.body["undo"] = ojson{{"label", v}};
      } else if (a == "--expires") {
        auto d = parseAskDuration(v);
        if (!d) return {2, d.error()};
        o.body["expires_in"] = std::chrono::duration_cast<std::chrono::seconds>(*d).count();
      } else if (a == "--contact") {
        o.contacts.push_back(v);
      } else if (a == "--param") {
        size_t eq = v.find('=');
        if (eq == std::string::npos) return usageFail("--param K=V");
        std::string k = v.substr(0, eq), val = v.substr(eq + 1);
        // "handles" is the one parameter sent as a list, even for a single entry: "ana,bo" becomes
        // two elements and "ana" one. Other parameters stay plain text, commas included.
        if (k == "handles") {
          ojson list = ojson::array();
          for (size_t start = 0;;) {
            size_t comma = val.find(',', start);
            list.push_back(val.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
            if (comma == std::string::npos) break;
            start = comma + 1;
          }
          o.params[k] = std::move(list);
        } else {
          o.params[k] = val;
        }
      } else {
        // The remaining value flags are sent under their own name without the dashes, so --reach
        // fills "reach". A flag added to valueOpts without a branch above ends up here, under
        // whatever its name spells.
        o.body[a.substr(2)] = v;
      }
    } else if (a.size() >= 2 && base::hasPrefix(a, "--")) {
      // Checked after the known flags, so a mistyped flag stops the command before a card is made.
      // An argument with a single dash is not caught here and counts as positional.
      return usageFail("unknown flag " + a + "\n" + std::string(kAskUsage));
    } else {
      pos.push_back(a);
    }
  }
  // Exactly one is required, so a question typed without quotes is refused instead of being cut to
  // its first word.
  if (pos.size() != 1) return usageFail(std::string(kAskUsage));
  // An explicit --source wins; the environment only fills the gap.
  if (!o.body.contains("source")) {
    std::string lane = plat::getEnv("LANE_NAME");
    if (!lane.empty()) o.body["source"] = lane;
  }
  if (!o.contacts.empty()) o.body["contacts"] = o.contacts;
  // The two forms send different fields. An admin card carries only the action and its params,
  // since the site words it; lines, choices, do and steps belong to a question card.
  if (admin) {
    o.body["action"] = pos[0];
    o.body["params"] = o.params;
  } else {
    o.body["head"] = pos[0];
    if (!o.lines.empty()) o.body["lines"] = o.lines;
    if (!o.choices.empty()) {
      ojson list = ojson::array();
      for (const auto& ch : o.choices) list.push_back(choiceJSON(ch));
      o.body["choices"] = std::move(list);
    }
    if (!o.doList.empty()) o.body["do"] = o.doList;
    if (!o.steps.empty()) o.body["steps"] = o.steps;
  }
  // The body is built as ojson while askText takes json, so it is converted by encoding and
  // parsing it again.
  json body = json::parse(base::jsonEncode(o.body));
  std::string raw;
  if (base::Error e = askText(c, ctx, "POST", "/api/approvals", &body, raw)) return {1, e};
  askCard card;
  if (base::Error e = readCard(card, raw)) return {1, e};
  // `--wait 0` behaves as if --wait was not given: the card is printed with the command to wait
  // for it later, and the exit code is 0 although nothing is answered yet.
  if (!o.wait || o.waitFor.count() == 0) {
    if (asJSON) return {0, put(*c.stdout_, std::string(base::trimSpace(raw)) + "\n")};
    std::string text =
        fmt::format("{}  waiting for your yes{}: {}\n  vxm ask wait {}\n", safe(card.ID),
                    card.Exist ? " (the same card, already waiting)" : "", safe(card.Head), safe(card.ID));
    return {0, put(*c.stdout_, text)};
  }
  (void)put(*c.stderr_, fmt::format("vxm ask: {} is on your phone and Today; waiting up to {}\n", safe(card.ID),
                                    askWaitText(o.waitFor)));
  // The notice before this went to stderr, so stdout carries nothing but the answer and can be
  // piped.
  auto last = askWaitWhile(c, ctx, card, card.ID, o.waitFor, "open");
  if (!last) return {1, last.error()};
  if (base::Error e = printCardLine(c, card, *last, asJSON)) return {1, e};
  return {waitExit("open", card.State), {}};
}

// `show` is a wait of zero length: one request, then the card is printed whatever its state. Only
// `wait` turns that state into an exit code; `show` gives 0 whenever the card could be read.
result waitOrShow(client& c, const base::Context& ctx, const std::string& word, const args_t& args, bool asJSON) {
  if (args.empty() || base::hasPrefix(args[0], "--")) return usageFail("vxm ask " + word + " ID");
  const std::string& id = args[0];
  std::chrono::nanoseconds wait{0};
  if (word == "wait") {
    wait = kDefaultWait;
    if (args.size() > 1 && !base::hasPrefix(args[1], "--")) {
      auto d = parseAskDuration(args[1]);
      if (!d) return {2, d.error()};
      wait = *d;
    }
  }
  std::string whileState = flagValue(args, "--while", "open");
  askCard card;
  auto last = askWaitWhile(c, ctx, card, id, wait, whileState);
  if (!last) return {1, last.error()};
  if (base::Error e = printCardLine(c, card, *last, asJSON)) return {1, e};
  return {word == "wait" ? waitExit(whileState, card.State) : 0, {}};
}

// Builds the whole output before printing, so a card that can't be decoded gives an error and no
// partial list. --all counts only as the first argument. An empty list prints a sentence for
// people but nothing with --json, so a script reads zero cards.
result listCards(client& c, const base::Context& ctx, const args_t& args, bool asJSON) {
  std::string path = "/api/approvals";
  if (!args.empty() && args[0] == "--all") path += "?state=all";
  std::string raw;
  if (base::Error e = askText(c, ctx, "GET", path, nullptr, raw)) return {1, e};
  auto v = base::jsonParse(raw);
  if (!v) return {1, base::errorf("decode the cards: {}", v.error())};
  shape s{"the cards"};
  if (!s.object(*v)) return {1, s.err};
  const json& list = s.list(*v, "approvals");
  if (s.err) return {1, s.err};
  std::string out;
  for (const auto& one : list) {
    askCard card;
    if (base::Error e = decodeCard(card, one)) return {1, e};
    out += asJSON ? base::jsonEncode(one) + "\n" : cardText(card);
  }
  if (list.empty() && !asJSON) out = "nothing is waiting\n";
  return {0, put(*c.stdout_, out)};
}

// The code in the returned pair is 1 even when the request went well. Callers must look at the
// error alone and return the pair only when it is set.
result postTo(client& c, const base::Context& ctx, const std::string& id, const char* verb, const ojson& body,
              std::string& raw) {
  json b = json::parse(base::jsonEncode(body));
  std::string path = "/api/approvals/" + base::pathSegmentEscape(id) + "/" + verb;
  return {1, askText(c, ctx, "POST", path, &b, raw)};
}

// Reports the outcome of the work. Flags and words may be mixed: whatever isn't a flag is joined
// into the text. The command exits 0 once the report is accepted, also for --failed, because the
// code tells about the report and not about the work.
result doneCard(client& c, const base::Context& ctx, const args_t& args, bool asJSON) {
  if (args.empty()) return usageFail("vxm ask done ID [TEXT] [--failed]");
  ojson body;
  body["ok"] = true;
  args_t words;
  // Optional, so that a flag that was not given sends no field at all, while one given an empty
  // head still sends it.
  std::optional<std::string> head, see, until;
  bool failed = false, reopen = false;
  for (size_t i = 1; i < args.size(); i++) {
    const std::string& a = args[i];
    auto next = [&] { return i + 1 < args.size() ? args[++i] : std::string(); };
    if (a == "--see") see = next();
    else if (a == "--head") head = next();
    else if (a == "--undo-until") until = next();
    else if (a == "--failed") failed = true;
    else if (a == "--reopen") reopen = true;
    else words.push_back(a);
  }
  // --reopen implies failure, so it needs no --failed beside it.
  if (failed || reopen) body["ok"] = false;
  body["text"] = std::string(base::trimSpace(joinWords(words)));
  if (head) body["done_head"] = *head;
  if (see) {
    // Splits at the first '=', so a link whose query contains '=' stays whole.
    size_t eq = see->find('=');
    if (eq == std::string::npos) return usageFail("--see 'LABEL=https://...'");
    body["see"] = ojson{{"label", see->substr(0, eq)}, {"url", see->substr(eq + 1)}};
  }
  if (until) {
    auto d = parseAskDuration(*until);
    if (!d) return {2, d.error()};
    // The service gets an absolute Unix time, not a length: at time 1000, "24h" sends 1000 + 86400
    // = 87400. c.now replaces the system clock when it is set.
    auto now = std::chrono::system_clock::to_time_t(c.now ? c.now() : std::chrono::system_clock::now());
    body["undo_until"] = static_cast<int64_t>(now) + std::chrono::duration_cast<std::chrono::seconds>(*d).count();
  }
  if (reopen) body["reopen"] = true;
  std::string raw;
  if (auto r = postTo(c, ctx, args[0], "result", body, raw); r.second) return r;
  askCard card;
  if (base::Error e = readCard(card, raw)) return {1, e};
  if (base::Error e = printCardLine(c, card, raw, asJSON)) return {1, e};
  return {0, {}};
}

// Posts the working line and prints nothing on success. A --head in last place has no value to
// take, so it becomes part of the text.
result progressCard(client& c, const base::Context& ctx, const args_t& args) {
  if (args.size() < 2) return usageFail("vxm ask progress ID TEXT");
  args_t words;
  std::optional<std::string> head;
  for (size_t i = 1; i < args.size(); i++) {
    if (args[i] == "--head" && i + 1 < args.size()) head = args[++i];
    else words.push_back(args[i]);
  }
  ojson body;
  body["text"] = joinWords(words);
  if (head) body["head"] = *head;
  std::string raw;
  if (auto r = postTo(c, ctx, args[0], "progress", body, raw); r.second) return r;
  return {0, {}};
}

// Prints the id as it was typed, and only after the service accepted the request.
result cancelCard(client& c, const base::Context& ctx, const args_t& args) {
  if (args.empty()) return usageFail("vxm ask cancel ID");
  std::string raw;
  if (auto r = postTo(c, ctx, args[0], "cancel", ojson::object(), raw); r.second) return r;
  return {0, put(*c.stdout_, args[0] + " cancelled\n")};
}

}  // namespace

// Takes --json out wherever it stands before looking at the first word, so `vxm ask --json list`
// works and the handlers never see the flag. A first word that names no subcommand is not an
// error: it starts a new card, with all the arguments passed on to createCard.
std::pair<int, base::Error> askCmd(client& c, const base::Context& ctx, const args_t& given) {
  auto help = [&]() -> result { return {0, put(*c.stdout_, kAskUsage)}; };
  if (given.empty() || given[0] == "-h" || given[0] == "--help" || given[0] == "help") return help();
  bool asJSON = false;
  args_t args;
  for (const auto& a : given) {
    if (a == "--json") asJSON = true;
    else args.push_back(a);
  }
  if (args.empty()) return help();
  const std::string word = args[0];
  args_t rest(args.begin() + 1, args.end());
  if (word == "show" || word == "wait") return waitOrShow(c, ctx, word, rest, asJSON);
  if (word == "done") return doneCard(c, ctx, rest, asJSON);
  if (word == "list") return listCards(c, ctx, rest, asJSON);
  if (word == "cancel") return cancelCard(c, ctx, rest);
  if (word == "progress") return progressCard(c, ctx, rest);
  if (word == "admin") {
    if (rest.empty()) return usageFail("vxm ask admin ACTION [--param K=V]...");
    return createCard(c, ctx, rest, true, asJSON);
  }
  return createCard(c, ctx, args, false, asJSON);
}

}  // namespace vxm
