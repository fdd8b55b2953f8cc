// Whether a session's agent works on it now or only waits for something it started, when its
// last real turn was, and which session it continues.
#include <chrono>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "agents/activity.h"
#include "agents/claudecopy.h"
#include "agentfiles.h"
#include "base/json.h"
#include "base/text.h"
#include "internal.h"

namespace vxm {

namespace {

constexpr int64_t kActiveWindow = 600;
constexpr int64_t kTurnAhead = 60;
constexpr size_t kTranscriptTail = 196608;
constexpr size_t kGrokEventsTail = 262144;
constexpr size_t kGrokHistoryTail = 65536;
constexpr size_t kContHead = 32768;

int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::vector<std::string> lastLines(const std::string& path, size_t n) {
  auto [head, tail] = headTail(path, n);
  return tail.empty() ? head : tail;
}

const nlohmann::json& at(const nlohmann::json& j, const char* key) {
  static const nlohmann::json none;
  if (!j.is_object()) return none;
  auto it = j.find(key);
  return it == j.end() ? none : *it;
}

std::string str(const nlohmann::json& j, const char* key) {
  const nlohmann::json& v = at(j, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// The JSON text of a value that is present, as a raw message would give it.
std::string raw(const nlohmann::json& j, const char* key) {
  const nlohmann::json& v = at(j, key);
  if (!j.is_object() || !j.contains(key)) return "";
  return base::jsonEncode(v);
}

std::optional<nlohmann::json> parseObject(std::string_view line) {
  auto j = base::jsonParse(line);
  if (!j || !j->is_object()) return std::nullopt;
  return std::move(*j);
}

void scanClaude(otherSession& row, int64_t& e, bool& w) {
  for (const std::string& line : lastLines(row.path, kTranscriptTail)) {
    if (line.empty() || line[0] != '{') continue;
    auto j = parseObject(line);
    if (!j) continue;
    const nlohmann::json& side = at(*j, "isSidechain");
    if (side.is_boolean() && side.get<bool>()) continue;
    int64_t h = parseTS(at(*j, "timestamp"));
    std::string type = str(*j, "type");
    const nlohmann::json& msg = at(*j, "message");
    const nlohmann::json& content = at(msg, "content");
    if (type == "user") {
      std::string text = content.is_string() ? std::string(base::trimSpace(content.get<std::string>())) : "";
      if (content.is_array())
        for (const auto& p : content)
          if (str(p, "type") == "text") text += str(p, "text");
      const nlohmann::json& meta = at(*j, "isMeta");
      bool isMeta = meta.is_boolean() && meta.get<bool>();
      if (!isMeta && !text.empty() && !base::hasPrefix(base::trimSpace(text), "<") && h > 0) e = h;
    } else if (type == "assistant" && content.is_array()) {
      bool endTurn = str(msg, "stop_reason") == "end_turn";
      for (const auto& p : content) {
        std::string pt = str(p, "type");
        if (pt == "tool_use") {
          w = isWaitTool(str(p, "name"), str(at(p, "input"), "command"));
        } else if (pt == "text" && !base::trimSpace(str(p, "text")).empty() && endTurn && h > 0) {
          w = false;
          e = h;
        }
      }
    }
  }
}

void scanCodex(otherSession& row, int64_t& e, bool& w) {
  for (const std::string& line : lastLines(row.path, kTranscriptTail)) {
    if (line.empty() || line[0] != '{') continue;
    auto j = parseObject(line);
    if (!j) continue;
    std::string type = str(*j, "type");
    const nlohmann::json& payload = at(*j, "payload");
    std::string pt = str(payload, "type");
    if (type == "event_msg" && (pt == "user_message" || pt == "task_complete")) {
      if (int64_t t = parseTS(at(*j, "timestamp")); t > 0) {
        e = t;
        w = false;
      }
    } else if (type == "response_item" &&
               (pt == "function_call" || pt == "custom_tool_call" || pt == "local_shell_call")) {
      w = isWaitTool(str(payload, "name"), str(payload, "arguments") + raw(payload, "command"));
    }
  }
}

void scanGrok(otherSession& row, int64_t& e, bool& w) {
  std::string dir =
      row.path.substr(0, row.path.find_last_of('/') == std::string::npos ? 0 : row.path.find_last_of('/'));
  std::string events = homePath(dir, "events.jsonl"), history = homePath(dir, "chat_history.jsonl");
  for (const std::string& line : lastLines(events, kGrokEventsTail)) {
    if (line.find("\"turn_started\"") == std::string::npos && line.find("\"streaming_text\"") == std::string::npos)
      continue;
    auto j = parseObject(line);
    if (!j) continue;
    if (int64_t t = parseTS(at(*j, "ts")); t > 0) e = t;
  }
  for (const std::string& line : lastLines(history, kGrokHistoryTail)) {
    auto j = parseObject(line);
    if (!j || str(*j, "type") != "assistant") continue;
    const nlohmann::json& calls = at(*j, "tool_calls");
    if (!calls.is_array()) continue;
    for (const auto& c : calls) {
      const nlohmann::json& fn = at(c, "function");
      w = isWaitTool(str(c, "name") + str(fn, "name"), str(fn, "arguments") + raw(c, "arguments"));
    }
  }
  int64_t mtime = 0;
  uint64_t size = 0;
  if (fileFacts(events, mtime, size) && mtime > row.Active) row.Active = mtime;
}

}  // namespace

int64_t parseTSText(std::string_view s) {
  auto ns = parseRFC3339Ns(s);
  return ns ? *ns / 1000000000 : 0;
}

int64_t parseTS(const nlohmann::json& v) { return v.is_string() ? parseTSText(v.get<std::string>()) : 0; }
int64_t parseRunTime(const nlohmann::json& v) { return parseTS(v); }

bool isWaitTool(const std::string& name, const std::string& text) {
  for (const char* n : {"Monitor", "BashOutput", "TaskOutput", "ScheduleWakeup", "get_command_or_subagent_output"})
    if (name == n) return true;
  static const RE2 waiting(R"(lane_wait\.sh|(^|[\s;&|(])sleep\s+\d|until .*; *do *sleep|tail -f|wait_for)");
  return !text.empty() && RE2::PartialMatch(text, waiting);
}

void activityNow(otherSession& row) {
  row.Activity.clear();
  if (row.Active > 0 && nowUnix() - row.Active < kActiveWindow) row.Activity = row.waitTool ? "waiting" : "working";
}

void sessActivity(otherSession& row) {
  row.Active = row.Last;
  int64_t e = 0;
  bool w = false;
  if (row.Provider == "grok") scanGrok(row, e, w);
  else if (row.Provider == "codex") scanCodex(row, e, w);
  else if (row.Provider == "claude") scanClaude(row, e, w);
  if (e > 0 && e <= row.Active + kTurnAhead) row.Last = e;
  row.waitTool = w;
}

std::string contOf(std::string_view bytes, const std::string& provider, const std::string& id) {
  static const RE2 handOver(
      R"re("# Hand-over: you are continuing a session that ran in (claude|codex|grok|agy|gemini) \([^()"]*, session ([0-9A-Za-z][0-9A-Za-z._-]{5,80})\))re");
  re2::StringPiece m[3];
  if (!handOver.Match(re2::StringPiece(bytes.data(), bytes.size()), 0, bytes.size(), RE2::UNANCHORED, m, 3)) return "";
  size_t start = static_cast<size_t>(m[0].data() - bytes.data());
  std::string_view before = bytes.substr(0, start);
  for (std::string_view marker : {"\"tool_result\"", "\"function_call_output\"", "\"tool_use\"", "\"function_call\""})
    if (before.find(marker) != std::string_view::npos) return "";
  std::string p(m[1].data(), m[1].size()), sid(m[2].data(), m[2].size());
  if (p == provider && sid == id) return "";
  return p + ":" + sid;
}

std::string sessionCont(const std::string& path, const std::string& provider, const std::string& id) {
  if (path.empty()) return "";
  std::string head;
  if (!readPrefix(path, kContHead, head)) return "";
  return contOf(head, provider, id);
}

}  // namespace vxm
