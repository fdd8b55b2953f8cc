// `vxm project github`: the project's links to GitHub repositories, kept by the service.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/http.h"
#include "base/text.h"
#include "core/client.h"
#include "core/exitcode.h"
#include "git/project.h"
#include "git/projects.h"
#include "projcmd.h"

namespace vxm {

base::Error projectGitHubCmd(client& c, const base::Context& ctx, const std::vector<std::string>& words) {
  using json = nlohmann::json;
  std::string as, branch, owner, name;
  bool isPublic = false;
  std::vector<std::string> kept;
  for (size_t i = 0; i < words.size(); i++) {
    const std::string& w = words[i];
    bool more = i + 1 < words.size();
    if (w == "--public") {
      isPublic = true;
    } else if (more && (w == "--as" || w == "--branch" || w == "--to" || w == "--owner" || w == "--name")) {
      std::string& slot = w == "--as" ? as : (w == "--owner" ? owner : (w == "--name" ? name : branch));
      slot = words[++i];
    } else if (more && w == "--project") {
      kept.push_back("-R");
      kept.push_back(words[++i]);
    } else {
      kept.push_back(w);
    }
  }
  auto pick = issueProject(c, ctx, kept);
  if (!pick) return pick.error();
  std::vector<std::string> pos;
  for (const auto& w : pick->words) {
    if (w == "--") break;
    if (!base::hasPrefix(w, "--")) pos.push_back(w);
  }
  std::string sub = pos.empty() ? "ls" : pos[0];
  std::string arg = pos.size() > 1 ? pos[1] : "";
  if (sub == "-h" || sub == "help") return projSay(c, projectHelpText(SIZE_MAX).substr(0));
  const std::string G = projectBase(pick->project) + "/github";
  std::string method = "POST", path;
  json body;
  bool hasBody = true;
  if (sub == "ls" || sub == "list" || sub == "status") {
    method = "GET";
    path = G + "?format=text";
    hasBody = false;
  } else if (sub == "link") {
    std::string_view r = arg;
    if (base::hasPrefix(r, "https://")) r.remove_prefix(8);
    if (base::hasPrefix(r, "github.com/")) r.remove_prefix(11);
    size_t slash = r.find('/');
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == r.size() ||
        r.find('/', slash + 1) != std::string_view::npos)
      return base::newError("usage: vxm project link github OWNER/NAME [--as NAME] [-R OWNER/PROJECT]");
    path = G + "?format=text";
    body = {{"github", arg}, {"repo", as}};
  } else if (sub == "sync") {
    path = G + "/sync?format=text";
    body = {{"repo", arg}};
  } else if (sub == "push") {
    path = G + "/push?format=text";
    body = {{"repo", arg}, {"to", branch}};
  } else if (sub == "create" || sub == "put") {
    path = G + "/create?format=text";
    body = {{"owner", owner}, {"name", name}, {"public", isPublic}};
  } else if (sub == "unlink") {
    method = "DELETE";
    path = G + "?format=text&repo=" + base::formEscape(arg);
    hasBody = false;
  } else {
    return base::errorf("vxm project github {}? (ls, link, sync, push, create, unlink)", sub);
  }
  std::string text;
  if (auto e = projCallText(c, ctx, method, path, hasBody ? &body : nullptr, &text)) {
    const auto* api = base::as<apiError>(e);
    if (api && api->Status == 404 && sub == "ls")
      return base::errorf("{} is not a project you are on (vxm project repos lists yours)", pick->project);
    return e;
  }
  return projSay(c, shown(text));
}

}  // namespace vxm
