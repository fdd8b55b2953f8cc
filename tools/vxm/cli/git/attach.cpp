// Attaching a repository the person can write to a shared project they are on: everyone on the
// project may then read and clone it, while write stays with its owner. The service keeps the
// attachment; this sends one request and prints the service's text answer.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "core/client.h"
#include "core/exitcode.h"
#include "core/service.h"
#include "git/git.h"

namespace vxm {

base::Error projectLinkCmd(client& c, const base::Context& ctx, const std::string& sub,
                           const std::vector<std::string>& words) {
  std::vector<std::string> positional;
  for (size_t i = 0; i < words.size(); i++) {
    if (words[i] == "--") break;
    if (words[i] == "--to") {
      i++;
      continue;
    }
    if (!words[i].starts_with("--")) positional.push_back(words[i]);
  }
  std::string to;
  for (size_t i = 0; i + 1 < words.size(); i++)
    if (words[i] == "--to") {
      to = words[i + 1];
      break;
    }
  auto oneSlash = [](const std::string& s) { return std::count(s.begin(), s.end(), '/') == 1; };
  if (positional.size() != 1 || !oneSlash(positional[0]) || !oneSlash(to))
    return coded(1, base::errorf("usage: vxm project {} OWNER/NAME --to OWNER/PROJECT (vxm project repos lists the "
                                 "projects you are on)",
                                 sub));
  const std::string& repo = positional[0];
  const nlohmann::json body = {{"to", to}};
  auto tok = accessToken(c, ctx, "");
  if (!tok) return tok.error();
  const std::string method = sub == "detach" ? "DELETE" : "POST";
  std::string out;
  base::Error err = callText(c, ctx, method, "/api/git/" + repo + "/link?format=text", *tok, &body, &out);
  if (const apiError* api = base::as<apiError>(err); api && api->Status == 401) {
    if (auto again = accessToken(c, ctx, *tok); again)
      err = callText(c, ctx, method, "/api/git/" + repo + "/link?format=text", *again, &body, &out);
  }
  if (const apiError* api = base::as<apiError>(err); api && api->Status == 404)
    return coded(1, base::errorf("{} is not a repo you can see, or {} is not a project you are on (vxm project repos "
                                 "lists yours)",
                                 repo, to));
  if (err) return err;
  return c.stdout_->write(out);
}

}  // namespace vxm
