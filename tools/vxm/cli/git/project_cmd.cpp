// `vxm project`: one project, the repos and projects one can see, the project's people, and
// every other project word handed on to the command that owns it.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/http.h"
#include "base/text.h"
#include "core/client.h"
#include "core/exitcode.h"
#include "core/service.h"
#include "git/git.h"
#include "git/project.h"
#include "git/projects.h"
#include "projcmd.h"

namespace vxm {

namespace {

using json = nlohmann::json;
using words_t = std::vector<std::string>;

// One set of links for the whole process, created empty on first use. Until installGitProjectLinks
// fills it, its find and adopt members test false and projectCmd answers that they are not
// available.
gitProjectLinks& projLinks() {
  static gitProjectLinks l;
  return l;
}

// Builds one help line with the description starting at column `col`, counted from 1. With col 20,
// a 10-character syntax makes a line of 12, which is padded to 19. An 18-character syntax already
// fills 20, so nothing is padded and a single blank keeps the two apart. Without a description
// `col` is not used.
std::string entry(std::string_view syn, size_t col = 0, std::string_view desc = {}) {
  std::string line = "  " + std::string(syn);
  if (!desc.empty()) {
    line = padRight(line, col - 1);
    if (line.size() == 2 + syn.size()) line += ' ';
    line += desc;
  }
  return line + "\n";
}

// A continuation line whose text starts at the same column as the description above it. `col` must
// be at least 1, because col - 1 is unsigned and would wrap around at 0.
std::string cont(size_t col, std::string_view text) { return std::string(col - 1, ' ') + std::string(text) + "\n"; }

const std::string kGitHubExample = "https://github.com/X/Y";

// Each element is exactly one printed line with its own line feed. projectHelpText cuts by element
// count, so an entry that held two lines, or a new one near the top, would change what the short
// help shows.
std::vector<std::string> helpLines() {
  const std::string agents = "https://" + std::string(kServiceDomain) + "/agents.md";
  return {
      "Usage:\n",
      entry("vxm project [view] [-R OWNER/PROJECT] [--json]", 52, "your role, its repos and clone URLs, what is open"),
      entry("vxm project list [--own] [--json]", 52,
            "every repo you can see: yours, the ones shared with you, and members'"),
      cont(52, "repos attached to a project you are on, with the clone command for each"),
      entry("vxm project repos [NAME]", 52, "each shared project you are on: its own repo and every member's repo"),
      cont(52, "attached to it, owners named, with the clone command for each"),
      entry("vxm project attach OWNER/NAME --to OWNER/PROJECT", 52,
            "attach a repo you can write to a project you are on: everyone on it can"),
      cont(52, "read and clone it (write stays yours). detach takes it off."),
      entry("vxm project save [DIR] [-m MSG] [--repo NAME] [--project OWNER/PROJECT]"),
      cont(52, "save a folder to your Vexmoor git (= vxm git save); --project attaches it"),
      entry("vxm project delete NAME --yes", 52,
            "delete one: its repos, its page, its room. The name is not used again."),
      cont(52, "Test accounts only (test-*). Others: Settings on the project's page."),
      entry("vxm project people [--json]", 52, "who is on it; for its owner, who is invited"),
      entry("vxm project invite HANDLE [--role read|write]", 52, "invite someone; they join on their own screen"),
      entry("vxm project link [--role read|write] [--note T]", 52,
            "an invite link for someone not here yet: works once"),
      entry("vxm project uninvite ID | remove HANDLE"),
      entry("vxm project transfer [OWNER/NAME] TO", 53, "move it to yourself or a team you own; old URLs keep working"),
      entry("vxm project mirror [OWNER/NAME] ls|status [--json]", 54,
            "its GitHub push mirrors: state, lag, last error"),
      entry("vxm project mirror [OWNER/NAME] add " + kGitHubExample + " [--name R] [--noprune]"),
      cont(52, "pushed with your own GitHub sign-in (vxm github login)"),
      entry("vxm project mirror [OWNER/NAME] rm [--name R] | retry"),
      entry("vxm project github [-R OWNER/PROJECT]", 52,
            "its linked GitHub repos: clone line, last sync, commits waiting"),
      entry("vxm project link github OWNER/NAME [--as NAME]", 52,
            "the project keeps a copy everyone on it clones and pushes, no GitHub login"),
      entry("vxm project sync [REPO]", 52, "Sync from GitHub now (it also runs every 15 minutes)"),
      entry("vxm project github push [REPO] [--branch B]", 52,
            "send its commits to GitHub; asks the linker if that is not you"),
      entry("vxm project github create [--owner ORG] [--name N] [--public]", 67,
            "Put this project on my GitHub (private unless --public)"),
      entry("vxm project unlink github [REPO]"),
      entry("vxm project find [WORDS] [--all] [--json]", 47,
            "Claude Code projects on this computer (and its WSL distros), every login"),
      entry("vxm project adopt PATH|NAME [--resume [SID]] [--cloud [--repo NAME]] [--json] [--no-record]"),
      cont(47, "one project's sessions, what they did, its background workers; Vexmoor"),
      cont(47, "Desktop lists all its sessions from then on (Open it again resumes one)"),
      entry("vxm project queue --to PROJECT [--leaf L] [--copy-into DIR] [--note T] KIND:ID[=TITLE]..."),
      cont(52, "queue moves into a project; nothing happens until the person approves the"),
      cont(52, "batch in their app (one click for all). KIND: claude codex gemini grok agy"),
      cont(52, "vxm chat project repo. --trash instead of --to: hide a false start"),
      entry("vxm project moves [BATCH] [--json]", 50, "queued, applied and undone batches (" + agents + ")"),
  };
}

// Unlike wordsValue, this does not stop at "--", and it takes whatever word follows the first
// match. A flag that is the last word has no value and gives nullopt.
std::optional<std::string> flagAny(const words_t& words, std::string_view flag) {
  for (size_t i = 0; i + 1 < words.size(); i++)
    if (words[i] == flag) return words[i + 1];
  return std::nullopt;
}

// A missing and an empty --role both mean "read", the lesser of the two roles. Any other text is
// sent on as typed; nothing is checked against the two names here.
std::string roleOf(const words_t& words) {
  std::string r = flagAny(words, "--role").value_or("");
  return r.empty() ? "read" : r;
}

// The project comes from issueProject, which also takes -R and its value out of the words, so
// later switches are looked up in pick->words and not in `words`. The single answer is then
// printed either as JSON or as text.
base::Error viewProject(client& c, const base::Context& ctx, const words_t& words) {
  auto pick = issueProject(c, ctx, words);
  if (!pick) return pick.error();
  json out;
  if (auto e = projCall(c, ctx, "GET", projectBase(pick->project), nullptr, &out)) return issueErr(e);
  // Points into `out`, so `out` must stay alive and unchanged for as long as `counts` and the
  // lambda below are used. Without a counts member every count reads as 0.
  const json* counts = memberCI(out, "counts");
  auto count = [&](const char* k) -> int64_t { return counts ? intCI(*counts, k) : 0; };
  auto repos = listCI(out, "repos");
  if (wordsSwitch(pick->words, "--json")) {
    json rs = json::array();
    for (const auto& r : repos) rs.push_back({{"Name", textCI(r, "name")}, {"Clone", textCI(r, "clone")}});
    json cm = json::object();
    // Only numeric members are copied, under the service's own key names. A missing or odd counts
    // member leaves an empty object, so "Counts" is present in the output either way.
    if (counts && counts->is_object())
      for (auto it = counts->begin(); it != counts->end(); ++it)
        if (it->is_number()) cm[it.key()] = *it;
    return printJSON(*c.stdout_, json{{"Owner", textCI(out, "owner")},
                                      {"Name", textCI(out, "name")},
                                      {"Role", textCI(out, "role")},
                                      {"Description", textCI(out, "description")},
                                      {"code_public", flagCI(out, "code_public")},
                                      {"Repos", rs},
                                      {"Counts", cm}});
  }
  std::string text = fmt::format("{}/{}  {}, you are {}\n", textCI(out, "owner"), textCI(out, "name"),
                                 flagCI(out, "code_public") ? "code public" : "private", textCI(out, "role"));
  if (std::string d = textCI(out, "description"); !d.empty()) text += d + "\n";
  for (const auto& r : repos) text += fmt::format("repo {}  {}\n", textCI(r, "name"), textCI(r, "clone"));
  text += fmt::format("issues {}, proposals {}, people {}\n", count("issues"), count("proposals"), count("people"));
  // The filter runs once over the finished text instead of on each field. That works because it
  // keeps the line feeds put in above.
  return projSay(c, shown(text));
}

// `E` is the path from projectBase, without a trailing slash. Both lists come from one answer, and
// a missing one reads as empty, so the JSON form still has "people" and "invites" as arrays.
base::Error people(client& c, const base::Context& ctx, const std::string& E, const words_t& words) {
  json out;
  if (auto e = projCall(c, ctx, "GET", E + "/people", nullptr, &out)) return issueErr(e);
  auto ps = listCI(out, "people");
  auto inv = listCI(out, "invites");
  if (wordsSwitch(words, "--json")) {
    json pl = json::array(), il = json::array();
    for (const auto& p : ps) pl.push_back({{"Login", textCI(p, "login")}, {"Role", textCI(p, "role")}});
    for (const auto& i : inv)
      il.push_back({{"ID", intCI(i, "id")},
                    {"Login", textCI(i, "login")},
                    {"Note", textCI(i, "note")},
                    {"Role", textCI(i, "role")}});
    return printJSON(*c.stdout_, json{{"people", pl}, {"invites", il}});
  }
  std::string text;
  for (const auto& p : ps) text += fmt::format("{}  {}\n", textCI(p, "login"), textCI(p, "role"));
  for (const auto& i : inv) {
    std::string who = textCI(i, "login");
    // An invite without a login is one made by `project link`, so its note stands in for the name:
    // id 7 with the note "design" prints as "invited #7 a link: design  read".
    if (who.empty()) who = "a link: " + textCI(i, "note");
    text += fmt::format("invited #{} {}  {}\n", intCI(i, "id"), who, textCI(i, "role"));
  }
  return projSay(c, shown(text));
}

// The subcommands that work on the picked project.
base::Error onProject(client& c, const base::Context& ctx, const std::string& sub, const words_t& words) {
  // Picking comes first because it removes -R OWNER/PROJECT from the words. Left in, its value
  // would count as a positional word and break the "exactly one" checks below.
  auto pick = issueProject(c, ctx, words);
  if (!pick) return pick.error();
  const std::string E = projectBase(pick->project);
  // A reference into `pick`, valid only while `pick` lives. Everything below reads `w`, not the
  // original words.
  const words_t& w = pick->words;
  if (sub == "people") return people(c, ctx, E, w);
  if (sub == "invite") {
    // --role is named as an option with a value so that "HANDLE --role write" yields one
    // positional word, not two.
    auto pos = wordsPositional(w, {"--role"});
    if (pos.size() != 1) return base::newError("vxm project invite HANDLE [--role read|write]");
    json body = {{"login", pos[0]}, {"role", roleOf(w)}};
    if (auto e = projCall(c, ctx, "POST", E + "/people/invite", &body, nullptr)) return issueErr(e);
    return projSay(c, shown(fmt::format("Invited {}. They join on their own screen.\n", pos[0])));
  }
  if (sub == "link") {
    // The same path as for invite, but without a login. The answer's "link" member is what gets
    // printed, so this call needs `out` where invite passes nullptr.
    json body = {{"role", roleOf(w)}, {"note", flagAny(w, "--note").value_or("")}};
    json out;
    if (auto e = projCall(c, ctx, "POST", E + "/people/invite", &body, &out)) return issueErr(e);
    return projSay(c, shown(textCI(out, "link")) + "\n");
  }
  if (sub == "uninvite") {
    auto pos = wordsPositional(w, {});
    if (pos.size() != 1) return base::newError("vxm project uninvite ID");
    // An empty object, so the request carries the body {} and not none at all.
    json body = json::object();
    // The id goes into the path as one segment, so it can name nothing else.
    if (auto e = projCall(c, ctx, "POST", E + "/people/invite/" + base::pathSegmentEscape(pos[0]), &body, nullptr))
      return issueErr(e);
    return {};
  }
  // No test for "remove" is needed: projectCmd sends five words here and the other four have
  // returned by now. A new word added to that list needs its own branch above this line, or it
  // would remove someone.
  auto pos = wordsPositional(w, {});
  if (pos.size() != 1) return base::newError("vxm project remove HANDLE");
  json body = {{"login", pos[0]}};
  if (auto e = projCall(c, ctx, "POST", E + "/people/remove", &body, nullptr)) return issueErr(e);
  return {};
}

}  // namespace

// Replaces the whole set at once. It takes no lock, so it belongs before the first projectCmd
// call.
void installGitProjectLinks(gitProjectLinks l) { projLinks() = std::move(l); }

// A limit beyond the end, such as SIZE_MAX, gives the complete help.
std::string projectHelpText(size_t lines) {
  auto all = helpLines();
  std::string out;
  for (size_t i = 0; i < all.size() && i < lines; i++) out += all[i];
  return out;
}

// Takes the first word as the subcommand and tries the tests from top to bottom, each of which
// returns. Their order matters where one word has two meanings: "link github" must be caught
// before the plain "link" that makes an invite.
base::Error projectCmd(client& c, const base::Context& ctx, const std::vector<std::string>& args) {
  words_t words = args;
  std::string sub = "view";
  // A first word starting with "-" is an option, not a subcommand, so `vxm project --json` is a
  // view with --json still in the words. No words at all is a view too.
  if (!words.empty() && !base::hasPrefix(words[0], "-")) {
    sub = words[0];
    words.erase(words.begin());
  }
  // Puts a subcommand back in front of the remaining words for commands that expect to find it
  // there: sync with [REPO] becomes [sync, REPO].
  auto with = [](std::string first, const words_t& rest) {
    words_t w = {std::move(first)};
    w.insert(w.end(), rest.begin(), rest.end());
    return w;
  };
  if (sub == "help") return projSay(c, projectHelpText(SIZE_MAX));
  if (sub == "save" || sub == "push") return gitCmd(c, ctx, with("save", words));
  if (sub == "gh" || sub == "github") return projectGitHubCmd(c, ctx, words);
  if (sub == "sync") return projectGitHubCmd(c, ctx, with("sync", words));
  // The word "github" is dropped and the verb put in its place, so "link github OWNER/NAME"
  // reaches projectGitHubCmd as [link, OWNER/NAME]. The emptiness test has to come before words[0]
  // is read.
  if ((sub == "link" || sub == "unlink") && !words.empty() && words[0] == "github")
    return projectGitHubCmd(c, ctx, with(sub, words_t(words.begin() + 1, words.end())));
  if (sub == "transfer" || sub == "move") return projectTransferCmd(c, ctx, words);
  if (sub == "mirror" || sub == "mirrors") return projectMirrorCmd(c, ctx, words);
  if (sub == "queue" || sub == "move-queue") return projectQueueCmd(c, ctx, words);
  if (sub == "moves") return projectMovesCmd(c, ctx, words);
  if (sub == "attach" || sub == "detach") return projectLinkCmd(c, ctx, sub, words);
  if (sub == "find" || sub == "adopt" || sub == "takeover" || sub == "take-over") {
    // "takeover" and "take-over" share the adopt link, since everything but "find" falls to the
    // second choice.
    const auto& fn = sub == "find" ? projLinks().find : projLinks().adopt;
    if (!fn) return base::errorf("project {} is not available in this build", sub);
    return fn(c, ctx, words);
  }
  if (sub == "view" || sub == "show") return viewProject(c, ctx, words);
  if (sub == "list" || sub == "ls") {
    // With neither switch the service lays out the list itself and its text is printed as it came.
    // Either switch asks for JSON with own=1 instead, which is then formatted here.
    if (!wordsSwitch(words, "--own") && !wordsSwitch(words, "--json")) {
      std::string text;
      if (auto e = projCallText(c, ctx, "GET", "/api/git/projects?format=text", nullptr, &text)) return e;
      return projSay(c, text);
    }
    json out;
    if (auto e = projCall(c, ctx, "GET", "/api/git/projects?own=1", nullptr, &out)) return e;
    auto list = listCI(out, "projects");
    if (wordsSwitch(words, "--json")) {
      json rows = json::array();
      for (const auto& p : list)
        rows.push_back(
            {{"owner", textCI(p, "owner")}, {"name", textCI(p, "name")}, {"code_public", flagCI(p, "code_public")}});
      return printJSON(*c.stdout_, json{{"projects", rows}});
    }
    std::string text;
    for (const auto& p : list)
      text += fmt::format("{}/{}\t{}\n", textCI(p, "owner"), textCI(p, "name"),
                          flagCI(p, "code_public") ? "public" : "private");
    return projSay(c, shown(text));
  }
  if (sub == "repos") {
    auto pos = wordsPositional(words, {});
    std::string path = "/api/git/projects?format=text&repos=1";
    // A single name narrows the answer; without one the path goes out unchanged. Escaping keeps a
    // name with "&" or "=" in it one query value.
    if (pos.size() == 1) path += "&name=" + base::formEscape(pos[0]);
    std::string text;
    if (auto e = projCallText(c, ctx, "GET", path, nullptr, &text)) return e;
    return projSay(c, text);
  }
  if (sub == "delete") {
    auto pos = wordsPositional(words, {});
    if (pos.size() != 1) return base::newError("usage: vxm project delete NAME --yes");
    // Accepts both OWNER/PROJECT and a bare NAME. A bare "demo" fails the first test for lack of a
    // slash, then passes as "x/demo", where "x" is only a filler owner. "a/b/c" fails both, having
    // more than one slash.
    if (!projectNameOK(pos[0]) && !projectNameOK("x/" + pos[0]))
      return base::errorf("{} is not OWNER/PROJECT", base::quote(pos[0]));
    // Tested after the name and before any request, so without --yes nothing is sent and the
    // message can repeat a name of valid form.
    if (!wordsSwitch(words, "--yes"))
      return base::errorf("this deletes {} for good and its name is not used again; repeat with --yes", pos[0]);
    // The name goes out twice, exactly as typed: here as the confirmation and in the path as a
    // single escaped segment, even when it holds an owner. projectBase, by contrast, makes two
    // segments of it.
    json body = {{"confirm", pos[0]}};
    json out;
    if (auto e =
            projCall(c, ctx, "POST", "/api/git/projects/" + base::pathSegmentEscape(pos[0]) + "/delete", &body, &out))
      return e;
    return projSay(c, shown(fmt::format("deleted {}\n", plainValue(memberCI(out, "project")))));
  }
  if (sub == "rm") {
    // Unlike delete, this takes several names in one request and does not ask for --yes. Option
    // words such as --json are dropped by rmArgs and do not become names.
    auto [names, why] = rmArgs(words);
    if (names.empty()) return errUsage("usage: vxm project rm NAME... [--why TEXT]");
    json body = {{"names", names}, {"why", why}, {"source", "vxm on this computer"}};
    json out;
    if (auto e = projCall(c, ctx, "POST", "/api/git/projects/rm", &body, &out)) return e;
    return projSay(c, shown(textCI(out, "text")) + "\n");
  }
  if (sub == "people" || sub == "invite" || sub == "uninvite" || sub == "remove" || sub == "link")
    return onProject(c, ctx, sub, words);
  // "unlink github" was handled above, so only an unlink of something else, or of nothing, gets
  // here.
  if (sub == "unlink")
    return base::newError("usage: vxm project unlink github OWNER/NAME [-R OWNER/PROJECT] (vxm project github help)");
  // An unknown subcommand gets the first 16 help lines, from "Usage:" to the uninvite and remove
  // entry, and counts as success unless the write fails.
  return projSay(c, projectHelpText(16));
}

}  // namespace vxm
