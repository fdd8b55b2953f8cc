// `vxm narration` and the "/narration" chat line: how much the box says while it works.
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "chat.h"
#include "core/client.h"
#include "core/exitcode.h"
#include "core/service.h"

namespace vxm {

base::Result<std::string> narrationCall(client& c, const base::Context& ctx, const std::string& value) {
  auto token = accessToken(c, ctx, "");
  if (!token) return std::unexpected(token.error());
  nlohmann::json out;
  base::Error err;
  if (value.empty()) {
    err = call(c, ctx, "GET", "/api/settings", *token, nullptr, &out);
  } else {
    nlohmann::json body = {{"narration", value}};
    err = call(c, ctx, "PUT", "/api/settings", *token, &body, &out);
  }
  if (err) {
    if (auto* a = base::as<apiError>(err); a && a->Status == 404)
      return std::unexpected(base::newError(
          fmt::format("{} has no narration setting yet (the site is older than this vxm)", kServiceDomain)));
    return std::unexpected(err);
  }
  if (out.is_object()) {
    auto it = out.find("narration");
    if (it != out.end() && it->is_string() && *it == "minimal") return std::string("minimal");
  }
  return std::string("full");
}

std::string narrationLine(const std::string& value) {
  if (value == "minimal")
    return "Narration: Minimal (live lines only from what it actually runs: the file it is writing, a result, a "
           "retry)";
  return "Narration: Full (live lines about what it is doing, including short notes the model writes as it "
         "works)";
}

base::Error narrationCmd(client& c, const base::Context& ctx, const std::vector<std::string>& args, base::Writer& out) {
  bool json = false;
  std::string word;
  bool haveWord = false;
  for (const auto& a : args) {
    if (a == "--json") {
      json = true;
    } else if (!haveWord) {
      haveWord = true;
      word = a;
      for (auto& ch : word) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    }
  }
  std::string value;
  if (!haveWord || word == "status") {
  } else if (word == "full") {
    value = "full";
  } else if (word == "minimal" || word == "min") {
    value = "minimal";
  } else {
    return base::errorf("narration: full, minimal or status, not {}", base::quote(word));
  }
  auto now = narrationCall(c, ctx, value);
  if (!now) return now.error();
  if (json) return writeJSON(out, nlohmann::json{{"narration", *now}});
  std::string second = value.empty() ? "  vxm narration full | minimal    change it (also /narration in a chat)"
                                     : "Every chat on every device follows it from the next message.";
  return out.write(narrationLine(*now) + "\n" + second + "\n");
}

std::pair<std::vector<std::string>, bool> isNarrationLine(std::string_view line) {
  auto words = base::fields(line);
  if (words.empty() || words[0] != "/narration") return {{}, false};
  words.erase(words.begin());
  return {words, true};
}

}  // namespace vxm
