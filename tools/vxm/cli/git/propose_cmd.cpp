// `vxm propose`: a change offered to a project straight from this checkout, and the
// proposals' list, conversation and states.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "core/client.h"
#include "core/exitcode.h"
#include "core/settings.h"
#include "git/account.h"
#include "git/project.h"
#include "git/projects.h"
#include "gitrun.h"
#include "projcmd.h"

namespace vxm {

namespace {

using json = nlohmann::json;
using words_t = std::vector<std::string>;

// The column is counted from 1, so the line is padded to col - 1 characters. "vxm propose changes
// N TEXT" with its indent takes 28, is padded to 35, and its description starts in column 36.
// Without a description col is not used, which is what lets it default to 0.
std::string entry(std::string_view syn, size_t col = 0, std::string_view desc = {}) {
  std::string line = "  " + std::string(syn);
  if (!desc.empty()) {
    line = padRight(line, col - 1);
    // An unchanged length means the syntax already reached the column; one space then keeps it
    // apart from the description.
    if (line.size() == 2 + syn.size()) line += ' ';
    line += desc;
  }
  return line + "\n";
}

// A further description line, aligned with entry's column. The column must be at least 1, because
// the subtraction is unsigned and would wrap at 0.
std::string cont(size_t col, std::string_view text) { return std::string(col - 1, ' ') + std::string(text) + "\n"; }

const std::string& proposeHelp() {
  static const std::string text =
      "Usage:\n" +
      entry("vxm propose TITLE [--what T] [--why T] [--checked T] [--try URL] [--into BRANCH] [--name NAME]") +
      cont(36, "push this HEAD to refs/for/BRANCH/NAME and open a proposal; no fork needed.") +
      cont(36, "NAME defaults to this branch; pushing to it again moves the proposal") +
      entry("vxm propose list [--all|--merged|--closed] [--json]") +
      entry("vxm propose view N [--json]", 36, "its words, whether it merges, and the conversation") +
      entry("vxm propose comment N TEXT") +
      entry("vxm propose changes N TEXT", 36, "Ask for changes (needs write access)") +
      entry("vxm propose review N", 36, "Have my agent review: a read-only session with no secrets") +
      entry("vxm propose close N") + "\n" +
      "Accept is on the proposal's page: a person presses it there. OWNER/PROJECT comes from -R, then VXM_PROJECT, "
      "then this directory's git remote.\n";
  return text;
}

// The value after the first occurrence of the flag that has a word after it, over all the words.
std::optional<std::string> flagAny(const words_t& words, std::string_view flag) {
  // The bound i + 1 passes over a flag in last place and keeps an empty list out of the loop. The
  // next word is taken as it is, and unlike wordsValue the scan does not stop at a lone --.
  for (size_t i = 0; i + 1 < words.size(); i++)
    if (words[i] == flag) return words[i + 1];
  return std::nullopt;
}

// Reads the first positional word as a number in plain form: "#007" gives "7". The result becomes
// part of a request path, so nothing but digits may get through.
base::Result<std::string> proposalNumber(const std::string& sub, const words_t& rest) {
  auto pos = wordsPositional(rest, {"-R"});
  if (pos.empty()) return std::unexpected(base::errorf("vxm propose {} N", sub));
  std::string_view n = pos[0];
  if (base::hasPrefix(n, "#")) n.remove_prefix(1);
  while (n.size() > 1 && n[0] == '0') n.remove_prefix(1);
  // Leading zeros are gone by now, so "000" has become "0" and is refused here, as is a lone "#".
  // Eighteen digits still fit a signed 64-bit integer.
  if (n.empty() || n.size() > 18 || !base::allDigits(n) || n == "0")
    return std::unexpected(base::errorf("not a proposal number: {}", base::quote(pos[0])));
  // The view points into pos, which ends with this function, so the caller gets a copy.
  return std::string(n);
}

// The remote the proposal goes to: "origin" when it is the project's own, else the project on
// the service's git.
std::string pushTarget(const std::string& project, const std::string& originURL, const gitAcct* acct) {
  // With no account there is no service address to build from, so origin is the answer whatever
  // project it names.
  std::string of = issueProjectOf(originURL, acct ? acct->Base : "");
  if (of == project || !acct) return "origin";
  // Slashes at the end of the base are removed so that exactly one stands between it and the
  // project.
  std::string b = acct->Base;
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b + "/" + project + ".git";
}

// Pushes the commits first and only then asks the service for the proposal, so a refused push
// leaves no proposal request behind.
base::Error create(client& c, const base::Context& ctx, const std::string& project, const std::string& P,
                   const words_t& words) {
  // Each flag that takes a value has to be listed here, or its value would end up in the title.
  // "Fix login --into dev" leaves "Fix login".
  auto pos = wordsPositional(words, {"-R", "--what", "--why", "--checked", "--try", "--into", "--name"});
  std::string title = joinWords(pos);
  if (title.empty()) {
    (void)projSay(c, proposeHelp());
    // The help has been printed, but the command still has to end as a failure, because nothing
    // was proposed.
    return base::newError("a proposal needs a title");
  }
  std::string into = flagAny(words, "--into").value_or("");
  // This also covers an --into given with an empty value.
  if (into.empty()) into = "main";
  auto env0 = runEnvironment();
  // On a detached checkout git prints HEAD here, and a failure gives an empty branch; proposeTopic
  // then falls back to the title for both.
  gitOut br = gitRunIn(ctx, "git", {"rev-parse", "--abbrev-ref", "HEAD"}, env0, "", "", false);
  std::string branch = br.err ? std::string() : br.out;
  std::string topic = proposeTopic(flagAny(words, "--name").value_or(""), branch, into, title);
  gitOut origin = gitRunIn(ctx, "git", {"remote", "get-url", "origin"}, env0, "", "", false);
  auto acct = gitAccountAny(c, ctx);
  // Only the push gets the account's environment. The two local git questions above run with the
  // plain one.
  std::vector<std::string> env = acct ? gitCommandEnv(c, env0, *acct) : env0;
  for (const auto& e : gitScopedEnv(c.settings)) env.push_back(e);
  std::string remote = pushTarget(project, origin.err ? "" : origin.out, acct ? &*acct : nullptr);
  // For the branch feature/login into main the refspec is HEAD:refs/for/main/feature/login. Git's
  // own output goes to the user's streams, so the error adds only a short line.
  if (auto e =
          gitRunShown(ctx, "git", {"push", remote, "HEAD:refs/for/" + into + "/" + topic}, env, *c.stdout_, *c.stderr_))
    return base::errorf("the push was refused: {}", e);
  // The topic must be the same one that was just pushed, since the request goes to /by-topic.
  // Flags that were not given are sent as empty strings.
  json body = {{"topic", topic},
               {"title", title},
               {"what", flagAny(words, "--what").value_or("")},
               {"why", flagAny(words, "--why").value_or("")},
               {"checked", flagAny(words, "--checked").value_or("")},
               {"try", flagAny(words, "--try").value_or("")}};
  json out;
  if (auto e = projCall(c, ctx, "POST", P + "/by-topic", &body, &out)) return issueErr(e);
  return projSay(c, shown(fmt::format("Proposal {}: {}", intCI(out, "number"), textCI(out, "url"))) + "\n");
}

base::Error view(client& c, const base::Context& ctx, const std::string& P, const std::string& n, const words_t& rest) {
  json out;
  if (auto e = projCall(c, ctx, "GET", P + "/" + n, nullptr, &out)) return issueErr(e);
  if (wordsSwitch(rest, "--json")) return printJSON(*c.stdout_, out);
  // Gives a null pointer for a missing field or an answer that is no object. Testing with contains
  // first matters, because [] on a json that is not const would insert the key.
  auto v = [&](const char* k) { return out.is_object() && out.contains(k) ? &out[k] : nullptr; };
  std::string head = plainValue(v("head"));
  std::string text =
      fmt::format("#{} {}  [{}]\n{} into {}, head {}\n", plainValue(v("number")), plainValue(v("title")),
                  plainValue(v("state")), plainValue(v("author")), plainValue(v("into")), head.substr(0, 10));
  // Optional parts are left out altogether when they are missing, empty or not a string, so no
  // bare label is printed.
  for (const char* k : {"what", "why", "checked", "try"})
    if (const json* x = v(k); x && x->is_string() && !x->get<std::string>().empty())
      text += fmt::format("{}: {}\n", k, x->get<std::string>());
  // Three outcomes: true, false with the conflicts, or no line at all when the answer does not
  // carry a boolean.
  if (const json* clean = v("clean"); clean && clean->is_boolean())
    text +=
        clean->get<bool>() ? std::string("Can merge.\n") : fmt::format("Conflicts: {}\n", plainValue(v("conflicts")));
  if (const json* th = v("thread"); th && th->is_array())
    for (const auto& t : *th) {
      // The same guarded lookup for one thread item, so an item that is not an object cannot
      // throw.
      auto m = [&](const char* k) { return t.is_object() && t.contains(k) ? &t.at(k) : nullptr; };
      text += fmt::format("\n{} ({}):\n{}\n", plainValue(m("author")), plainValue(m("kind")), plainValue(m("body")));
    }
  text += fmt::format("\nAccept on its page: {}\n", plainValue(v("url")));
  return projSay(c, shown(text));
}

base::Error list(client& c, const base::Context& ctx, const std::string& P, const words_t& rest) {
  std::string filter;
  // The loop does not stop at a match, so with several flags the later one in this list wins:
  // --all --closed asks for closed. Without a flag no state is sent.
  for (const char* s : {"all", "merged", "closed"})
    if (wordsSwitch(rest, std::string("--") + s)) filter = std::string("?state=") + s;
  json out;
  if (auto e = projCall(c, ctx, "GET", P + filter, nullptr, &out)) return issueErr(e);
  auto rows = listCI(out, "proposals");
  if (wordsSwitch(rest, "--json")) {
    // Builds its own objects with a fixed set of keys, where view prints the service's answer as
    // it came. This runs before the test for no rows, so an empty list is still valid JSON and not
    // a sentence.
    json list = json::array();
    for (const auto& r : rows)
      list.push_back({{"Number", intCI(r, "number")},
                      {"Title", textCI(r, "title")},
                      {"State", textCI(r, "state")},
                      {"Author", textCI(r, "author")},
                      {"Into", textCI(r, "into")},
                      {"Agent", flagCI(r, "agent")}});
    return printJSON(*c.stdout_, json{{"proposals", list}});
  }
  if (rows.empty()) return projSay(c, "No proposals here.\n");
  std::string text;
  for (const auto& r : rows) {
    std::string author = textCI(r, "author");
    if (flagCI(r, "agent")) author = "agent for " + author;
    text += shown(fmt::format("#{} {:<8} {} ({}, into {})", intCI(r, "number"), textCI(r, "state"), textCI(r, "title"),
                              author, textCI(r, "into"))) +
            "\n";
  }
  return projSay(c, text);
}

}  // namespace

std::string proposeTopic(const std::string& name, const std::string& branch, const std::string& into,
                         const std::string& title) {
  if (!name.empty()) return name;
  if (!branch.empty() && branch != "HEAD" && branch != into && branch != "master") return branch;
  std::string slug;
  bool dash = false;
  // A run of other characters only sets dash, and the hyphen is written when the next letter or
  // digit arrives. So a run gives one hyphen and none lands at either end: "Fix the login form!"
  // gives fix-the-login-form. Bytes outside ASCII count as separators too.
  for (char ch : base::lower(title)) {
    if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) {
      if (dash && !slug.empty()) slug += '-';
      dash = false;
      slug += ch;
    } else {
      dash = true;
    }
  }
  // The cut can fall right after a hyphen, so trimming has to follow it: 39 letters, a hyphen and
  // one more letter become 40 characters, then 39.
  if (slug.size() > 40) slug.resize(40);
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  while (!slug.empty() && slug.front() == '-') slug.erase(0, 1);
  // A title with no ASCII letter or digit, such as "?!", still needs a usable topic.
  return slug.empty() ? "change" : slug;
}

base::Error proposeCmd(client& c, const base::Context& ctx, const std::vector<std::string>& words) {
  // Help and the refusal below come before the project lookup, so they work outside a clone as
  // well.
  if (words.empty() || words[0] == "help" || words[0] == "--help" || words[0] == "-h") return projSay(c, proposeHelp());
  if (words[0] == "accept" || words[0] == "merge")
    return base::newError("Accept is a person's act: press it on the proposal's page");
  auto pick = issueProject(c, ctx, words);
  if (!pick) return pick.error();
  const std::string P = projectBase(pick->project) + "/proposals";
  // The words without the project flag. This is a reference into pick, which lives until the
  // function returns.
  const words_t& w = pick->words;
  std::string sub = w.empty() ? "" : w[0];
  words_t rest = w.empty() ? words_t{} : words_t(w.begin() + 1, w.end());
  if (sub == "list" || sub == "ls") return list(c, ctx, P, rest);
  if (sub == "view" || sub == "show" || sub == "comment" || sub == "changes" || sub == "review" || sub == "close") {
    // The number is checked before any request is sent, and one check serves every subcommand that
    // needs it.
    auto n = proposalNumber(sub, rest);
    if (!n) return n.error();
    if (sub == "view" || sub == "show") return view(c, ctx, P, *n, rest);
    if (sub == "comment" || sub == "changes") {
      auto pos = wordsPositional(rest, {"-R"});
      // Skipping the first word is valid because proposalNumber found at least one positional word
      // in the same list.
      std::string text = joinWords(words_t(pos.begin() + 1, pos.end()));
      if (text.empty()) return base::errorf("vxm propose {} N TEXT", sub);
      json body = {{"body", text}};
      if (auto e =
              projCall(c, ctx, "POST", P + "/" + *n + (sub == "comment" ? "/comments" : "/changes"), &body, nullptr))
        return issueErr(e);
      return {};
    }
    // Review and close have nothing to say, so they post an empty object.
    json body = json::object();
    if (sub == "review") {
      if (auto e = projCall(c, ctx, "POST", P + "/" + *n + "/start-review", &body, nullptr)) return issueErr(e);
      return projSay(c, "A read-only agent is reviewing it. Its review shows on the proposal's page.\n");
    }
    if (auto e = projCall(c, ctx, "POST", P + "/" + *n + "/close", &body, nullptr)) return issueErr(e);
    return {};
  }
  // Any other first word begins a title, so the whole list is passed on and not rest. An empty
  // list, left when only -R was given, ends in create's help and error.
  return create(c, ctx, pick->project, P, w);
}

}  // namespace vxm
