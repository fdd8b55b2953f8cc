// Kept-running servers: the owner of a server published on the service turns its idle stop off
// or back on. The service does the work; this sends the switch and reports the answer.
#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "core/client.h"
#include "core/exitcode.h"
#include "core/service.h"
#include "git/git.h"

namespace vxm {

namespace {

bool lowerAlnum(char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9'); }

}  // namespace

extern constexpr std::string_view kServerHelp =
    "vxm server keep NAME on|off [--json]\n"
    "  Keep a published server running when nobody visits it (owner only).\n"
    "  NAME can be USER/NAME. This changes the idle-stop rule; it does not start a stopped server.\n";
// "my-app" passes; "-app", "App" and "a_b" do not. The empty name is refused first because front()
// and back() need at least one character.
bool serverNameOK(std::string_view name) {
  if (name.empty() || name.size() > 40) return false;
  if (!lowerAlnum(name.front()) || !lowerAlnum(name.back())) return false;
  for (char ch : name)
    if (!lowerAlnum(ch) && ch != '-') return false;
  return true;
}

base::Error serverCmd(client& c, const base::Context& ctx, const std::vector<std::string>& args) {
  // The empty test comes first, so args[0] is read only when there is one; a bare command prints
  // the help.
  bool help = args.empty() || args[0] == "-h" || args[0] == "--help" || args[0] == "help";
  bool json = false;
  for (const auto& a : args) {
    if (a == "--") break;
    if (a == "--help" || a == "-h") help = true;
    if (a == "--json") json = true;
  }
  if (help) return c.stdout_->write(kServerHelp);
  std::vector<std::string> words;
  for (const auto& a : args)
    if (a != "--json") words.push_back(a);
  // The words are counted with --json already taken out, so the flag may stand anywhere among
  // them.
  if (words.size() != 3 || words[0] != "keep" || (words[2] != "on" && words[2] != "off"))
    return jsonOr(c, json, errUsage("usage: vxm server keep NAME on|off [--json]"));
  const std::string& given = words[1];
  std::string owner, name = given;
  // Cut at the first slash: "u/app" gives owner "u" and name "app". In "u/a/b" the name becomes
  // "a/b", which serverNameOK refuses for its slash. Without a slash the owner stays empty and is
  // sent that way.
  if (size_t slash = given.find('/'); slash != std::string::npos) {
    owner = given.substr(0, slash);
    name = given.substr(slash + 1);
    if (owner.empty()) return jsonOr(c, json, errUsage("NAME must be a server name or USER/NAME"));
  }
  if (!serverNameOK(name))
    return jsonOr(c, json, errUsage("a server name is 1-40 lower-case letters, digits and dashes"));
  const bool keep = words[2] == "on";
  // Keys in byte order, which is the order the service expects: "keep", then "owner".
  const nlohmann::json sent = {{"keep", keep}, {"owner", owner}};
  nlohmann::json answer;
  socialCLI sc{c};
  if (base::Error err = sc.call(ctx, "POST", "/api/servers/" + base::pathSegmentEscape(name) + "/keep", &sent, &answer))
    return jsonOr(c, json, err);
  // Setting "v" below needs an object: a string key on a JSON array or number throws.
  if (!answer.is_object()) answer = nlohmann::json::object();
  if (json) {
    answer["v"] = 1;
    return writeJSON(*c.stdout_, answer);
  }
  std::string out = given + ": Keep running is " + words[2] + "\n";
  // The type is tested before get<std::string>(), which throws on a value that is not a string.
  if (auto it = answer.find("auto_stop"); it != answer.end() && it->is_string() && !it->get<std::string>().empty())
    out += it->get<std::string>() + "\n";
  return c.stdout_->write(out);
}

}  // namespace vxm
