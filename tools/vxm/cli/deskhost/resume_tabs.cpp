// What a Claude transcript's end says to the tab half of a resume sweep: a turn cut off by a
// restart or a network drop, or a network-error reply an idle session was left on.
#include "base/json.h"
#include "deskhost/resume.h"

namespace vxm {

namespace {

// Calls `fn` on each line of the text from the last that begins with "{" and parses as an
// object, until it returns true.
template <class F>
void fromLast(const std::string& text, F&& fn) {
  size_t end = text.size();
  while (end > 0) {
    size_t nl = text.rfind('\n', end - 1);
    size_t from = nl == std::string::npos ? 0 : nl + 1;
    std::string_view line(text.data() + from, end - from);
    end = nl == std::string::npos ? 0 : nl;
    if (line.empty() || line[0] != '{') continue;
    auto j = base::jsonParse(line);
    if (!j || !j->is_object()) continue;
    if (fn(*j)) return;
  }
}

std::string str(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

bool flag(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

const nlohmann::json& message(const nlohmann::json& j) {
  static const nlohmann::json none = nlohmann::json::object();
  auto it = j.find("message");
  return it != j.end() && it->is_object() ? *it : none;
}

std::string rawContent(const nlohmann::json& msg) {
  auto it = msg.find("content");
  return it == msg.end() ? "" : base::jsonEncode(*it);
}

}  // namespace

std::pair<bool, std::string> claudeTurnCut(const std::string& transcript) {
  if (transcript.empty()) return {false, ""};
  std::pair<bool, std::string> out{false, ""};
  fromLast(resumeTail(transcript, 1 << 20), [&](const nlohmann::json& j) {
    std::string type = str(j, "type");
    if (type == "user") {
      if (flag(j, "isMeta")) return false;
      std::string raw = rawContent(message(j));
      if (raw.find("[Request interrupted by user") == std::string::npos &&
          raw.find("<local-command") == std::string::npos && raw.find("<command-name>") == std::string::npos)
        out = {true, "the last entry is a prompt or tool result with no answer"};
      return true;
    }
    if (type != "assistant") return false;
    const auto& msg = message(j);
    if (str(msg, "model") == "<synthetic>" || flag(j, "isApiErrorMessage")) {
      if (!resumeNetWords(rawContent(msg)).empty()) out = {true, "the last turn ended on a network or server error"};
    } else if (str(msg, "stop_reason") == "tool_use") {
      out = {true, "the last tool call has no result"};
    }
    return true;
  });
  return out;
}

std::optional<std::pair<std::string, int64_t>> claudeLastNetError(const std::string& transcript) {
  if (transcript.empty()) return std::nullopt;
  std::optional<std::pair<std::string, int64_t>> out;
  fromLast(resumeTail(transcript, 256 << 10), [&](const nlohmann::json& j) {
    std::string type = str(j, "type");
    if ((type != "user" && type != "assistant") || flag(j, "isMeta")) return false;
    const auto& msg = message(j);
    if (type == "assistant" && str(msg, "model") == "<synthetic>" && !resumeNetWords(rawContent(msg)).empty()) {
      int64_t at = resumeUnix(str(j, "timestamp"));
      out = std::make_pair(str(j, "uuid"), at < 0 ? 0 : at);
    }
    return true;
  });
  return out;
}

}  // namespace vxm
