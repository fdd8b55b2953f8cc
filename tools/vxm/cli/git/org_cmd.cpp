// `vxm org` (teams), and a project's transfer to another owner and its GitHub push mirrors.
#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/http.h"
#include "base/text.h"
#include "core/client.h"
#include "core/exitcode.h"
#include "git/project.h"
#include "git/projects.h"
#include "projcmd.h"

namespace vxm {

namespace {

using json = nlohmann::json;
using words_t = std::vector<std::string>;

// A std::string, since the usage texts join it to literals with +, which two plain literals do not
// allow.
const std::string kGitHubExample = "https://github.com/X/Y";

}  // namespace

// Returned, not written, because orgCmd sends it to stdout when help is asked for and to stderr
// after an unknown word.
std::string orgHelpText() {
  auto e = [](std::string_view syn, std::string_view desc) {
    // The two leading blanks count toward the 56 columns. The longest syntax, that of add, takes
    // 51 with them, which leaves five before its description.
    return padRight("  " + std::string(syn), 56) + std::string(desc) + "\n";
  };
  return "Usage:\n" + e("vxm org ls [--json]", "your teams and your role in each") +
         e("vxm org create HANDLE", "a team handle you own (projects go under HANDLE/...)") +
         e("vxm org view HANDLE [--json]", "its people") +
         e("vxm org add HANDLE LOGIN --role maintainer|member",
           "maintainers write every team project; members read them") +
         e("vxm org rm HANDLE LOGIN", "remove someone (or yourself: leave)") +
         "Move a project in: vxm project transfer OWNER/NAME HANDLE\n";
}

namespace {

// OWNER/NAME first, else the project the rules pick.
base::Result<projectPick> projectOwnerArg(client& c, const base::Context& ctx, const words_t& words) {
  if (!words.empty()) {
    const std::string& w = words[0];
    // Exactly one slash, no colon and no leading dash: that keeps flags, web addresses and
    // host:path forms from being taken for a project. With "ann/tool team", the project is
    // ann/tool and "team" stays in the words.
    if (std::count(w.begin(), w.end(), '/') == 1 && w.find(':') == std::string::npos && !base::hasPrefix(w, "-")) {
      // A word like "team/" has its one slash but no name behind it; the trim leaves "team" for
      // projectNameOK to judge.
      std::string_view t = w;
      while (!t.empty() && t.front() == '/') t.remove_prefix(1);
      while (!t.empty() && t.back() == '/') t.remove_suffix(1);
      // A word of this shape that fails the check ends the command. Falling through to
      // issueProject instead could act on a project the person did not name. The message quotes
      // the word as typed, before the trim.
      if (!projectNameOK(t)) return std::unexpected(base::errorf("{} is not OWNER/PROJECT", base::quote(w)));
      // The project word is dropped, so callers count their own positionals from what is left.
      return projectPick{std::string(t), words_t(words.begin() + 1, words.end())};
    }
  }
  return issueProject(c, ctx, words);
}

// Takes seconds since 1970 and drops the odd seconds: 86399 gives 1970-01-01 23:59Z.
std::string utcMoment(int64_t at) {
  std::time_t t = static_cast<std::time_t>(at);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min);
}

// Serves both the status listing and the reply to add, so both answers need a "mirrors" list. The
// words are read only for --json.
base::Error printMirrors(client& c, const json& out, const words_t& words) {
  auto rows = listCI(out, "mirrors");
  if (wordsSwitch(words, "--json")) {
    // Rebuilt field by field, so a further field in the service's answer does not reach the
    // output. Here last_ok stays a raw number, while the text form below turns it into a date.
    json list = json::array();
    for (const auto& m : rows)
      list.push_back({{"repo", textCI(m, "repo")},
                      {"url", textCI(m, "url")},
                      {"prune", flagCI(m, "prune")},
                      {"state", textCI(m, "state")},
                      {"lag_s", intCI(m, "lag_s")},
                      {"last_ok", intCI(m, "last_ok")},
                      {"last_error", textCI(m, "last_error")}});
    return printJSON(*c.stdout_, json{{"mirrors", list}});
  }
  if (rows.empty()) return projSay(c, "No mirrors: vxm project mirror add " + kGitHubExample + "\n");
  std::string text;
  for (const auto& m : rows) {
    // A last_ok of 0 or less means no good push yet and prints as "never", not as a moment in
    // 1970.
    int64_t ok = intCI(m, "last_ok");
    text += fmt::format("{} -> {}  {}  lag {}s  last ok {}\n", textCI(m, "repo"), textCI(m, "url"), textCI(m, "state"),
                        intCI(m, "lag_s"), ok <= 0 ? std::string("never") : utcMoment(ok));
    // The error gets an indented line of its own under its mirror, and mirrors without one stay on
    // a single line.
    if (std::string e = textCI(m, "last_error"); !e.empty()) text += "  error: " + e + "\n";
  }
  return projSay(c, shown(text));
}

}  // namespace

// The first word picks the branch, and every branch returns, so the end of the function is reached
// only by an unknown word. Each branch that needs positionals checks their number before it calls
// the service.
base::Error orgCmd(client& c, const base::Context& ctx, const std::vector<std::string>& words) {
  if (words.empty() || words[0] == "help" || words[0] == "--help" || words[0] == "-h") return projSay(c, orgHelpText());
  const std::string sub = words[0];
  words_t rest(words.begin() + 1, words.end());
  // Naming --role here keeps its value out of the positionals: "team ann --role member" leaves
  // team and ann.
  auto pos = wordsPositional(rest, {"--role"});
  // Escapes one path segment at a time, so a slash or question mark in a typed handle or login
  // cannot change which address is called.
  auto seg = [](const std::string& s) { return base::pathSegmentEscape(s); };
  if (sub == "ls" || sub == "list") {
    json out;
    if (auto e = projCall(c, ctx, "GET", "/api/git-orgs", nullptr, &out)) return issueErr(e);
    auto orgs = listCI(out, "orgs");
    if (wordsSwitch(rest, "--json")) {
      json list = json::array();
      for (const auto& o : orgs) list.push_back({{"Handle", textCI(o, "handle")}, {"Role", textCI(o, "role")}});
      return printJSON(*c.stdout_, json{{"orgs", list}});
    }
    // Comes after the --json branch, so a script gets an empty "orgs" list and never this
    // sentence.
    if (orgs.empty()) return projSay(c, "No teams yet: vxm org create HANDLE\n");
    std::string text;
    for (const auto& o : orgs) text += fmt::format("{}\t{}\n", textCI(o, "handle"), textCI(o, "role"));
    return projSay(c, shown(text));
  }
  if (sub == "create" || sub == "new") {
    if (pos.size() != 1) return base::newError("vxm org create HANDLE");
    json body = {{"handle", pos[0]}}, out;
    if (auto e = projCall(c, ctx, "POST", "/api/git-orgs", &body, &out)) return issueErr(e);
    return projSay(c, shown(fmt::format("Made the team {}: {}\n", plainValue(memberCI(out, "handle")),
                                        plainValue(memberCI(out, "url")))));
  }
  if (sub == "view" || sub == "show") {
    if (pos.size() != 1) return base::newError("vxm org view HANDLE");
    json out;
    if (auto e = projCall(c, ctx, "GET", "/api/git-orgs/" + seg(pos[0]), nullptr, &out)) return issueErr(e);
    auto members = listCI(out, "members");
    if (wordsSwitch(rest, "--json")) {
      json list = json::array();
      for (const auto& m : members) list.push_back({{"Login", textCI(m, "login")}, {"Role", textCI(m, "role")}});
      return printJSON(*c.stdout_, json{{"handle", textCI(out, "handle")}, {"members", list}});
    }
    std::string text;
    for (const auto& m : members) text += fmt::format("{}\t{}\n", textCI(m, "login"), textCI(m, "role"));
    return projSay(c, shown(text));
  }
  if (sub == "add") {
    std::string role = wordsValue(rest, "--role").value_or("");
    // A missing --role has become an empty string, which matches neither name, so the flag is
    // required and there is no default role.
    if (pos.size() != 2 || (role != "maintainer" && role != "member"))
      return base::newError("vxm org add HANDLE LOGIN --role maintainer|member");
    json body = {{"login", pos[1]}, {"role", role}};
    if (auto e = projCall(c, ctx, "POST", "/api/git-orgs/" + seg(pos[0]) + "/members", &body, nullptr))
      return issueErr(e);
    // No answer is asked for, so the sentence is built from the words as typed.
    return projSay(c, shown(fmt::format("{} is a {} of {}.\n", pos[1], role, pos[0])));
  }
  if (sub == "rm" || sub == "remove" || sub == "leave") {
    // Holds for "leave" as well: it needs the team and a login, your own in that case.
    if (pos.size() != 2) return base::newError("vxm org rm HANDLE LOGIN");
    if (auto e =
            projCall(c, ctx, "DELETE", "/api/git-orgs/" + seg(pos[0]) + "/members/" + seg(pos[1]), nullptr, nullptr))
      return issueErr(e);
    return projSay(c, shown(fmt::format("{} is off {}.\n", pos[1], pos[0])));
  }
  (void)c.stderr_->write(orgHelpText());
  // The usage went to stderr, so stdout stays empty, and the error carries 2 as the exit code.
  return base::makeError<exitError>(2);
}

// Once the project is taken off, exactly one word must remain, the new owner. "ann/tool team"
// moves ann/tool to team; "team" alone has no slash, so issueProject picks the project.
base::Error projectTransferCmd(client& c, const base::Context& ctx, const std::vector<std::string>& words) {
  auto pick = projectOwnerArg(c, ctx, words);
  if (!pick) return pick.error();
  auto pos = wordsPositional(pick->words, {});
  if (pos.size() != 1) return base::newError("vxm project transfer [OWNER/NAME] TO");
  json body = {{"to", pos[0]}}, out;
  if (auto e = projCall(c, ctx, "POST", projectBase(pick->project) + "/transfer", &body, &out)) return issueErr(e);
  // All four values come from the answer, so the addresses shown are those the service reports
  // after the move.
  return projSay(c,
                 shown(fmt::format("Moved {} to {}: {}\nClone: {}\nThe old address keeps working (pages, clone, push, "
                                   "releases).\n",
                                   plainValue(memberCI(out, "from")), plainValue(memberCI(out, "to")),
                                   plainValue(memberCI(out, "url")), plainValue(memberCI(out, "clone")))));
}

// The order of steps matters: --name and its value come out first, then the project, and the first
// positional left is the action. That way "--name r ann/tool add URL" still has ann/tool in front
// when projectOwnerArg looks at the first word.
base::Error projectMirrorCmd(client& c, const base::Context& ctx, const std::vector<std::string>& args) {
  words_t words = args;
  // Empty when no --name was given, which rm tells apart from a given name.
  std::optional<std::string> name;
  for (size_t i = 0; i + 1 < words.size(); i++)
    if (words[i] == "--name") {
      name = words[i + 1];
      // Removes the flag and its value together; the loop bound guarantees that both exist. The
      // break must follow, since the erase shifts the later indexes.
      words.erase(words.begin() + static_cast<long>(i), words.begin() + static_cast<long>(i) + 2);
      break;
    }
  auto pick = projectOwnerArg(c, ctx, words);
  if (!pick) return pick.error();
  const std::string M = projectBase(pick->project) + "/mirrors";
  auto pos = wordsPositional(pick->words, {});
  // With no action the mirrors are listed, so "vxm project mirror ann/tool" is a status request.
  std::string sub = pos.empty() ? "ls" : pos[0];
  if (sub == "ls" || sub == "list" || sub == "status") {
    json out;
    if (auto e = projCall(c, ctx, "GET", M, nullptr, &out)) return issueErr(e);
    return printMirrors(c, out, pick->words);
  }
  if (sub == "add") {
    // The word "add" is itself in pos, so 2 means one address.
    if (pos.size() != 2)
      return base::newError("vxm project mirror [OWNER/NAME] add " + kGitHubExample + " [--name R] [--noprune]");
    json body = {{"url", pos[1]}, {"repo", name.value_or("")}, {"noprune", wordsSwitch(pick->words, "--noprune")}};
    json out;
    if (auto e = projCall(c, ctx, "POST", M, &body, &out)) return issueErr(e);
    if (auto e = projSay(c, "Mirror set; the first push starts now. It pushes with your GitHub sign-in.\n")) return e;
    return printMirrors(c, out, pick->words);
  }
  if (sub == "rm" || sub == "remove") {
    // The repo query is added only for a given name; without one the request names no repository.
    std::string path = M + (name ? "?repo=" + base::formEscape(*name) : "");
    if (auto e = projCall(c, ctx, "DELETE", path, nullptr, nullptr)) return issueErr(e);
    return projSay(c, "Mirror removed. The GitHub repository keeps what it has.\n");
  }
  if (sub == "retry") {
    // An empty object, not null, so the POST carries a JSON body.
    json body = json::object();
    if (auto e = projCall(c, ctx, "POST", M + "/retry", &body, nullptr)) return issueErr(e);
    return projSay(c, "Pushing now; vxm project mirror status shows how it went.\n");
  }
  return base::errorf("vxm project mirror {}: unknown; vxm project help", sub);
}

}  // namespace vxm
