// `vxm project queue` and `vxm project moves`: moves an agent proposes into a project, which
// wait for the person's approval in their app, and the batches so far.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/json.h"
#include "base/text.h"
#include "core/client.h"
#include "core/exitcode.h"
#include "git/project.h"
#include "git/projects.h"
#include "plat/fs.h"
#include "projcmd.h"

namespace vxm {

namespace {

using json = nlohmann::json;
using words_t = std::vector<std::string>;

// The value of the first occurrence that has a word after it, anywhere; empty counts as absent.
std::string optAny(const words_t& words, std::string_view opt) {
  for (size_t i = 0; i + 1 < words.size(); i++)
    if (words[i] == opt) return words[i + 1];
  return {};
}

// Looks the key up by its exact spelling, unlike textCI. A missing key, a null and an `o` that is
// no object all give "<nil>", so callers can pass a null json without testing it first.
std::string v(const json& o, const char* k) {
  const json* x = o.is_object() && o.contains(k) ? &o.at(k) : nullptr;
  return plainValue(x);
}

// Compact, keys in order, and "<", ">" and "&" as \u escapes, as the service's own JSON writes them.
base::Error writeCompact(client& c, const json& out) {
  std::string s = base::jsonEncode(out);
  std::string esc;
  esc.reserve(s.size());
  for (char ch : s) {
    if (ch == '<') esc += "\\u003c";
    else if (ch == '>') esc += "\\u003e";
    else if (ch == '&') esc += "\\u0026";
    else esc += ch;
  }
  return projSay(c, esc + "\n");
}

// One heading line for the batch, then one line for each move with up to two indented lines under
// it. Missing members show as "<nil>", and a batch without a moves list prints its heading alone.
std::string batchText(const json& b) {
  std::string text = fmt::format("{}  {}  ({})\n", v(b, "batch"), v(b, "state"), v(b, "summary"));
  const json* moves = b.is_object() && b.contains("moves") ? &b.at("moves") : nullptr;
  if (moves && moves->is_array())
    for (const auto& m : *moves) {
      // A copy, or null when the move names no destination; the is_object tests below then fail
      // and only the label is printed.
      const json to = m.is_object() && m.contains("to") ? m.at("to") : json();
      std::string dest;
      // Only the boolean true counts. A number or the text "true" compares unequal and takes the
      // label branch.
      if (to.is_object() && to.contains("trash") && to.at("trash") == true) {
        dest = "trash";
      } else {
        dest = v(m, "to_label");
        if (to.is_object() && to.contains("leaf") && to.at("leaf").is_string() &&
            !to.at("leaf").get<std::string>().empty())
          dest += " / " + to.at("leaf").get<std::string>();
      }
      const json what = m.is_object() && m.contains("what") ? m.at("what") : json();
      // The state is padded to eight characters, so the kind starts after 2 + 8 + 1 = 11
      // characters. The lines added below are indented by the same 11 and sit under it.
      text += fmt::format("  {:<8} {}:{}  {} -> {}\n", v(m, "state"), v(what, "kind"), v(what, "title"), v(m, "from"),
                          dest);
      for (const char* k : {"sees", "result"})
        if (m.is_object() && m.contains(k) && m.at(k).is_string() && !m.at(k).get<std::string>().empty())
          text += "           " + m.at(k).get<std::string>() + "\n";
    }
  // Filters the whole batch at once, labels and notes included, so callers print the result
  // without another pass.
  return shown(text);
}

}  // namespace

// Splits at the first ":" and then at the first "=" after it, so an id may hold more colons and a
// title more equals signs. "Claude:abc=My chat" gives kind "claude", id "abc" and title "My chat".
// "claude:" is refused, and "claude:abc=" simply has no title. The kind is lowercased but not
// checked against the list in the message.
base::Result<json> pmParseThing(std::string_view text) {
  std::string_view t = base::trimSpace(text);
  size_t colon = t.find(':');
  if (colon == std::string_view::npos || colon + 1 == t.size())
    return std::unexpected(
        base::errorf("{}: say KIND:ID (claude:SESSION, vxm:CHAT, chat:GROUP, project:NAME, "
                     "repo:OWNER/NAME)",
                     base::quote(text)));
  std::string_view rest = t.substr(colon + 1);
  size_t eq = rest.find('=');
  json thing = {{"kind", base::lower(t.substr(0, colon))}, {"id", std::string(rest.substr(0, eq))}};
  if (eq != std::string_view::npos && eq + 1 < rest.size()) thing["title"] = std::string(rest.substr(eq + 1));
  return thing;
}

// The first match wins, so with both CLAUDECODE and GEMINI_CLI set the answer is "claude". A
// variable that is set but empty counts as unset.
std::string pmAgentGuess() {
  auto set = [](const char* k) { return !plat::getEnv(k).empty(); };
  if (set("CLAUDECODE") || set("CLAUDE_CODE_ENTRYPOINT")) return "claude";
  if (set("CODEX_SANDBOX") || set("CODEX_HOME")) return "codex";
  if (set("GEMINI_CLI")) return "gemini";
  if (set("GROK_CLI")) return "grok";
  if (set("ANTIGRAVITY_AGENT")) return "agy";
  return "agent";
}

// Builds one request in one of two ways: from a ready list in --moves-json, or from KIND:ID words
// that share one destination. Every check runs before the request, so a bad word means that
// nothing is queued.
base::Error projectQueueCmd(client& c, const base::Context& ctx, const std::vector<std::string>& words) {
  json body = json::object();
  if (std::string b = optAny(words, "--batch"); !b.empty()) body["batch"] = b;
  std::string agent = optAny(words, "--agent");
  body["agent"] = agent.empty() ? pmAgentGuess() : agent;
  if (std::string n = optAny(words, "--note"); !n.empty()) body["note"] = n;
  bool found = false;
  // Presence is looked up apart from the value because optAny returns "" both for an absent option
  // and for an empty value. An empty value thus reaches the parser instead of counting as absent.
  for (size_t i = 0; i + 1 < words.size(); i++)
    if (words[i] == "--moves-json") found = true;
  if (found) {
    auto moves = base::jsonParse(optAny(words, "--moves-json"));
    if (!moves) return base::errorf("--moves-json: {}", moves.error().text());
    if (!moves->is_array()) return base::newError("--moves-json: not a list of moves");
    for (const auto& m : *moves)
      if (!m.is_object()) return base::newError("--moves-json: not a list of moves");
    // The list goes out as given; --to, --trash, --leaf, --copy-into and positional words are not
    // read in this branch.
    body["moves"] = *moves;
  } else {
    std::string to = optAny(words, "--to");
    bool trash = wordsSwitch(words, "--trash");
    // Exactly one of --to and --trash must be given. With neither the test is true == true, with
    // both it is false == false, and both cases are refused.
    if (to.empty() == !trash)
      return base::newError("usage: vxm project queue --to PROJECT KIND:ID... (or --trash KIND:ID...)");
    json dest = trash ? json{{"trash", true}} : json{{"project", to}};
    if (std::string leaf = optAny(words, "--leaf"); !trash && !leaf.empty()) dest["leaf"] = leaf;
    // Each option here that takes a value must be in this list. If --note were missing, "--note
    // later chat:GROUP" would offer "later" as a thing to move and fail for want of a colon.
    auto things =
        wordsPositional(words, {"--agent", "--note", "--batch", "--moves-json", "--to", "--leaf", "--copy-into"});
    if (things.empty())
      return base::newError("say what to move: claude:SESSION vxm:CHAT chat:GROUP project:NAME repo:OWNER/NAME");
    std::string copy = optAny(words, "--copy-into");
    json moves = json::array();
    for (const auto& t : things) {
      auto thing = pmParseThing(t);
      if (!thing) return thing.error();
      // Each thing gets its own move with the same destination and, if asked for, the same copy
      // folder.
      json m = {{"what", *thing}, {"to", dest}};
      if (!copy.empty()) m["copy"] = {{"into", copy}};
      moves.push_back(m);
    }
    body["moves"] = moves;
  }
  json out;
  if (auto e = projCall(c, ctx, "POST", "/api/project-moves", &body, &out)) return e;
  if (wordsSwitch(words, "--json")) return writeCompact(c, out);
  // batchText has already filtered its part, so only the added line with the review address needs
  // shown here.
  return projSay(
      c, batchText(out) +
             shown(fmt::format("Nothing moves until the person approves. Ask them to open: {}\n", v(out, "review"))));
}

base::Error projectMovesCmd(client& c, const base::Context& ctx, const std::vector<std::string>& words) {
  words_t ids;
  // No option of this command takes a value, so each word before "--" that does not start with two
  // dashes is a batch id.
  for (const auto& w : words) {
    if (w == "--") break;
    if (!base::hasPrefix(w, "--")) ids.push_back(w);
  }
  json out;
  // Exactly one id asks for that batch; any other number of ids asks for the list in every state.
  std::string path = ids.size() == 1 ? "/api/project-moves/" + base::pathSegmentEscape(ids[0])
                                     : std::string("/api/project-moves?state=all");
  if (auto e = projCall(c, ctx, "GET", path, nullptr, &out)) return e;
  if (wordsSwitch(words, "--json")) return writeCompact(c, out);
  if (ids.size() == 1) return projSay(c, batchText(out));
  // An answer without a proper list becomes an empty array and ends in the "No moves queued."
  // line.
  auto batches =
      out.is_object() && out.contains("batches") && out["batches"].is_array() ? out["batches"] : json::array();
  if (batches.empty()) return projSay(c, "No moves queued.\n");
  std::string text;
  for (const auto& b : batches) text += batchText(b);
  return projSay(c, text);
}

}  // namespace vxm
