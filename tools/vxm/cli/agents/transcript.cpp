// Transcript lines into session events: Claude Code's and Codex's JSON lines, the summary of a
// tool call, and the time a Claude line carries.
#include <nlohmann/json.hpp>

#include "agents/screens.h"
#include "agents/transcript.h"
#include "base/json.h"
#include "base/text.h"

namespace vxm {

namespace {

const nlohmann::json& member(const nlohmann::json& obj, const char* key) {
  static const nlohmann::json none;
  if (!obj.is_object()) return none;
  auto it = obj.find(key);
  return it != obj.end() ? *it : none;
}

std::string textOf(const nlohmann::json& obj, const char* key) {
  const nlohmann::json& v = member(obj, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

bool isTrue(const nlohmann::json& obj, const char* key) {
  const nlohmann::json& v = member(obj, key);
  return v.is_boolean() && v.get<bool>();
}

bool startsAngle(std::string_view s) { return base::hasPrefix(base::trimSpace(s), "<"); }

xdEvent resultEvent(std::string toolID, std::string_view text) {
  xdEvent e{.T = "result", .ToolID = std::move(toolID)};
  e.Text = xdCut(base::trimSpace(text), 600, &e.Cut);
  return e;
}

bool hexOrDash(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
}
bool digit(char c) { return c >= '0' && c <= '9'; }

// The id-and-time pair Claude Code writes: "uuid":"<36>","timestamp":"20YY-MM-DDT<5 to 30>".
std::string pairedTime(std::string_view line) {
  constexpr std::string_view kUUID = "\"uuid\":\"", kTS = "\",\"timestamp\":\"";
  for (size_t at = line.find(kUUID); at != std::string_view::npos; at = line.find(kUUID, at + 1)) {
    size_t p = at + kUUID.size();
    if (p + 36 > line.size()) break;
    bool ok = true;
    for (size_t i = 0; i < 36 && ok; i++) ok = hexOrDash(line[p + i]);
    if (!ok) continue;
    p += 36;
    if (line.substr(p, kTS.size()) != kTS) continue;
    p += kTS.size();
    std::string_view v = line.substr(p);
    if (v.size() < 11 || v[0] != '2' || v[1] != '0' || !digit(v[2]) || !digit(v[3]) || v[4] != '-' || !digit(v[5]) ||
        !digit(v[6]) || v[7] != '-' || !digit(v[8]) || !digit(v[9]) || v[10] != 'T')
      continue;
    size_t end = v.find('"', 11);
    if (end == std::string_view::npos) continue;
    size_t run = end - 11;
    if (run < 5 || run > 30) continue;
    return std::string(v.substr(0, end));
  }
  return "";
}

}  // namespace

xdEvent xdText(const std::string& kind, std::string_view text) {
  xdEvent e{.T = kind};
  e.Text = xdCut(base::trimSpace(text), 4000, &e.Cut);
  return e;
}

std::optional<xdEvent> xdInjected(std::string_view text) {
  std::string_view t = base::trimSpace(text);
  std::string source;
  if (base::hasPrefix(t, "<task-notification")) source = "monitor";
  else if (base::hasPrefix(t, "<system-reminder"))
    source = t.find("NOTE_from_root") != std::string_view::npos ? "note" : "lane";
  else return std::nullopt;
  xdEvent e = xdText("bg", t);
  e.Source = source;
  return e;
}

std::string xdResultText(const nlohmann::json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (!content.is_array()) return out;
  for (const auto& el : content) {
    if (!el.is_object()) continue;
    const nlohmann::json& t = member(el, "text");
    if (t.is_string()) out += t.get<std::string>();
    else if (textOf(el, "type") == "image") out += "[image]";
  }
  return out;
}

std::string xdToolSummary(const std::string& tool, const nlohmann::json& input) {
  if (tool == "AskUserQuestion") {
    std::string joined;
    for (const auto& q : xdParseQuestions(tool, input)) joined += (joined.empty() ? "" : "\n") + q.Question;
    if (!joined.empty()) return xdCut(joined, 1200);
  }
  if (input.is_object()) {
    for (const char* k : {"command", "cmd", "file_path", "path", "pattern", "url", "query", "description", "prompt"}) {
      const nlohmann::json& v = member(input, k);
      if (v.is_string()) return xdCut(v.get<std::string>(), 400);
      if (v.is_array()) {
        std::string joined;
        bool first = true;
        for (const auto& e : v) {
          if (!e.is_string()) continue;
          joined += (first ? "" : " ") + e.get<std::string>();
          first = false;
        }
        return xdCut(joined, 400);
      }
    }
  }
  if (input.is_null()) return "";
  return xdCut(base::jsonEncode(input), 200);
}

std::string xdLineTime(std::string_view line) {
  std::string t = pairedTime(line);
  if (!t.empty()) return t;
  constexpr std::string_view kKey = "\"timestamp\":\"";
  size_t at = line.rfind(kKey);
  if (at == std::string_view::npos) return "";
  size_t start = at + kKey.size();
  size_t end = line.find('"', start);
  if (end == std::string_view::npos) return "";
  std::string_view v = line.substr(start, end - start);
  if (v.size() < 20 || v.size() > 40 || !base::hasPrefix(v, "20") || v[10] != 'T') return "";
  return std::string(v);
}

std::vector<xdEvent> xdParseClaude(const nlohmann::json& line) {
  std::vector<xdEvent> out;
  if (isTrue(line, "isSidechain")) return out;
  std::string type = textOf(line, "type");
  if (type == "attachment") {
    const nlohmann::json& at = member(line, "attachment");
    std::string kind = textOf(at, "type");
    if (kind == "queued_command") {
      const nlohmann::json& origin = member(at, "origin");
      if (origin.is_object() && textOf(origin, "kind") != "human") return out;
      const nlohmann::json& mode = member(at, "commandMode");
      if (mode.is_string() && mode.get<std::string>() != "prompt") return out;
      std::string prompt = textOf(at, "prompt");
      if (base::trimSpace(prompt).empty() || startsAngle(prompt)) return out;
      out.push_back(xdText("user", prompt));
      return out;
    }
    std::string text;
    if (kind == "hook_additional_context") {
      const nlohmann::json& c = member(at, "content");
      if (c.is_string()) text = c.get<std::string>();
      else if (c.is_array())
        for (const auto& e : c)
          if (e.is_string()) text += e.get<std::string>() + "\n";
    } else if (kind == "silent_turn_reminder") {
      text = textOf(at, "text");
    } else {
      return out;
    }
    if (base::trimSpace(text).empty()) return out;
    xdEvent e = xdText("bg", text);
    bool note = text.find("NOTE_from_root") != std::string::npos || text.find("NOTE from root") != std::string::npos;
    e.Source = note ? "note" : "lane";
    out.push_back(std::move(e));
    return out;
  }
  if (isTrue(line, "isMeta")) return out;
  if (type != "user" && type != "assistant") return out;
  const nlohmann::json& msg = member(line, "message");
  if (!msg.is_object()) return out;
  bool user = type == "user";
  if (!user) {
    const nlohmann::json& tokens = member(member(msg, "usage"), "output_tokens");
    if (tokens.is_number() && tokens.get<double>() > 0)
      out.push_back(xdEvent{.T = "usage", .Tokens = static_cast<int64_t>(tokens.get<double>())});
  }
  const nlohmann::json& content = member(msg, "content");
  if (content.is_array()) {
    for (const auto& el : content) {
      if (!el.is_object()) continue;
      std::string et = textOf(el, "type");
      if (et == "text") {
        std::string text = textOf(el, "text");
        if (user)
          if (auto inj = xdInjected(text)) {
            out.push_back(std::move(*inj));
            continue;
          }
        if (base::trimSpace(text).empty() || (user && startsAngle(text))) continue;
        out.push_back(xdText(type, text));
      } else if (et == "tool_use") {
        std::string name = textOf(el, "name");
        out.push_back(xdEvent{
            .T = "tool", .Text = xdToolSummary(name, member(el, "input")), .Name = name, .ToolID = textOf(el, "id")});
      } else if (et == "tool_result") {
        xdEvent e = resultEvent(textOf(el, "tool_use_id"), xdResultText(member(el, "content")));
        e.Error = isTrue(el, "is_error");
        out.push_back(std::move(e));
      }
    }
  } else if (content.is_string() && user) {
    std::string text = content.get<std::string>();
    if (auto inj = xdInjected(text)) out.push_back(std::move(*inj));
    else if (!base::trimSpace(text).empty() && !startsAngle(text)) out.push_back(xdText("user", text));
  }
  return out;
}

std::vector<xdEvent> xdParseCodex(const nlohmann::json& line) {
  std::vector<xdEvent> out;
  if (textOf(line, "type") != "response_item") return out;
  const nlohmann::json& p = member(line, "payload");
  if (!p.is_object()) return out;
  std::string pt = textOf(p, "type");
  if (pt == "message") {
    std::string role = textOf(p, "role");
    if (role != "user" && role != "assistant") return out;
    std::string text;
    const nlohmann::json& content = member(p, "content");
    if (content.is_array())
      for (const auto& el : content) text += textOf(el, "text");
    std::string_view t = base::trimSpace(text);
    if (t.empty() || (role == "user" && base::hasPrefix(t, "<"))) return out;
    out.push_back(xdText(role, t));
  } else if (pt == "function_call" || pt == "custom_tool_call") {
    nlohmann::json input;
    auto args = p.find("arguments");
    if (args != p.end()) {
      input = *args;
      if (args->is_string()) {
        auto decoded = base::jsonParse(args->get<std::string>());
        if (decoded && decoded->is_object()) input = std::move(*decoded);
      }
    } else {
      input = member(p, "input");
    }
    std::string name = textOf(p, "name");
    out.push_back(
        xdEvent{.T = "tool", .Text = xdToolSummary(name, input), .Name = name, .ToolID = textOf(p, "call_id")});
  } else if (pt == "function_call_output" || pt == "custom_tool_call_output") {
    const nlohmann::json& o = member(p, "output");
    std::string text;
    if (o.is_object()) {
      text = textOf(o, "content");
    } else if (o.is_string()) {
      text = o.get<std::string>();
      auto decoded = base::jsonParse(text);
      if (decoded && decoded->is_object() && member(*decoded, "output").is_string())
        text = member(*decoded, "output").get<std::string>();
    }
    out.push_back(resultEvent(textOf(p, "call_id"), text));
  }
  return out;
}

std::vector<xdEvent> xdParseLine(const std::string& provider, std::string_view line) {
  if (!base::hasPrefix(line, "{")) return {};
  auto j = base::jsonParse(line);
  if (!j || !j->is_object()) return {};
  return provider == "codex" ? xdParseCodex(*j) : xdParseClaude(*j);
}

}  // namespace vxm
