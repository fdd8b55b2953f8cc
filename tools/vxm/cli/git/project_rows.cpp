// The command rows of the project commands and their usage texts.
#include <string>
#include <vector>

#include "core/client.h"
#include "core/commands.h"
#include "core/exitcode.h"
#include "git/projects.h"

namespace vxm {

namespace {

using args_t = std::vector<std::string>;

// A literal lasts for the whole run, so the usage row can hold a plain view of it. The longer
// texts are built at run time and are given as functions instead.
constexpr std::string_view kGithubUsage =
    "vxm github [status|login|logout|switch] [--json]   your account's GitHub sign-in (all sessions use it)\n";

// The static string is built on the first call and kept, because the returned view points into it.
// With an ordinary local the view would dangle as soon as the function returned.
std::string_view projectUsage() {
  static const std::string text = projectHelpText(SIZE_MAX);
  return text;
}

std::string_view orgUsage() {
  static const std::string text = orgHelpText();
  return text;
}

// A command's error as the row's result: an exit status it names passes through.
commandResult done(base::Error err) { return {0, std::move(err)}; }

}  // namespace

// Any word in a row's first list names that command. A usage row gives either its text or an empty
// text followed by a function that makes it.
commandSet projectCommands() {
  return {
      .rows = {{{"github"},
                [](client& c, const base::Context& ctx, const args_t& rest) {
                  // githubCmd takes its output stream as an argument; the other commands get only
                  // the client, the context and the words.
                  return done(githubCmd(c, ctx, rest, *c.stdout_));
                }},
               {{"issue", "issues"},
                [](client& c, const base::Context& ctx, const args_t& rest) { return done(issueCmd(c, ctx, rest)); }},
               {{"org", "orgs", "team"},
                [](client& c, const base::Context& ctx, const args_t& rest) { return done(orgCmd(c, ctx, rest)); }},
               {{"propose", "proposal", "proposals"},
                [](client& c, const base::Context& ctx, const args_t& rest) { return done(proposeCmd(c, ctx, rest)); }},
               {{"project"},
                [](client& c, const base::Context& ctx, const args_t& rest) {
                  return done(projectCmd(c, ctx, rest));
                }}},
      .usage = {{"github", kGithubUsage},
                {"issue", {}, [] { return issueHelpText(); }},
                {"issues", {}, [] { return issueHelpText(); }},
                {"project", {}, projectUsage},
                {"org", {}, orgUsage}}};
}

}  // namespace vxm
