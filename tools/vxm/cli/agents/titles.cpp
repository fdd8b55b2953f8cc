// Session titles from the agent programs' own files: given titles, thread names, summaries,
// else the person's first real request; with the work folder, start, model, effort and
// sign-in found on the way.
#include <mutex>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "agentfiles.h"
#include "agents/providers.h"
#include "base/json.h"
#include "base/text.h"
#include "internal.h"

namespace vxm {

namespace {

// Sizes here are in bytes, except kTitleMax, which counts decoded characters, so a title of
// accented letters may take more than 90 bytes.
constexpr size_t kTitleWindow = 98304;
constexpr size_t kCodexIndexWindow = 4194304;
constexpr size_t kIndexLineMax = 1048576;
constexpr size_t kGeminiMax = 33554432;
constexpr size_t kGrokSummaryMax = 4194304;
constexpr size_t kTitleMax = 90;

// The pointer leads into j, so it holds only while j lives unchanged. Null stands for a
// non-object, a missing key or a value of another type; an empty string still gives a pointer,
// which textOr can't tell from a missing one.
const std::string* textAt(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

std::string textOr(const nlohmann::json& j, const char* key) {
  const std::string* s = textAt(j, key);
  return s ? *s : std::string();
}

// Needs no object check: find on any other JSON type gives end(). A number 1 or a string "true"
// counts as false.
bool isTrue(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

// A miss gives a shared null instead of failing, so calls can be nested, as codexSubagent does for
// two levels. The result refers into j and must not outlive it.
const nlohmann::json& member(const nlohmann::json& j, const char* key) {
  static const nlohmann::json none;
  if (!j.is_object()) return none;
  auto it = j.find(key);
  return it == j.end() ? none : *it;
}

// A line worth parsing: a JSON object.
std::optional<nlohmann::json> objectLine(std::string_view line) {
  // Looks at one byte before paying for a parse. A line with a space before its brace is turned
  // away too.
  if (line.empty() || line[0] != '{') return std::nullopt;
  auto j = base::jsonParse(line);
  if (!j || !j->is_object()) return std::nullopt;
  return std::move(*j);
}

size_t runeCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    auto [cp, len] = base::decodeRune(s);
    // At least one byte is taken each time, so the loop ends even when decodeRune gives a length
    // of 0.
    s.remove_prefix(len ? len : 1);
    n++;
  }
  return n;
}

std::string firstRunes(std::string_view s, size_t n) {
  std::string_view rest = s;
  for (size_t i = 0; i < n && !rest.empty(); i++) {
    auto [cp, len] = base::decodeRune(rest);
    rest.remove_prefix(len ? len : 1);
  }
  // The bytes used up so far are the prefix to keep, so the cut falls between characters. Text
  // shorter than n comes back whole.
  return std::string(s.substr(0, s.size() - rest.size()));
}

bool commandWord(const std::string& w) {
  static const char* const words[] = {"ls",     "cd",    "pwd",    "cat",     "git",  "npm", "npx",  "make", "vxm",
                                      "claude", "codex", "python", "python3", "node", "go",  "help", "exit", "clear"};
  for (const char* x : words)
    if (w == x) return true;
  return false;
}

}  // namespace

// Follows "content" through nested objects down to a string or an array. Of an array it gives the
// first non-empty "text" and ignores the rest: [{"text":""},{"text":"a"},{"text":"b"}] gives "a".
std::string messageText(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_object()) {
    auto it = v.find("content");
    return it == v.end() ? std::string() : messageText(*it);
  }
  if (v.is_array()) {
    for (const auto& e : v) {
      const std::string* t = textAt(e, "text");
      if (t && !t->empty()) return *t;
    }
  }
  return "";
}

// Puts the text on one line by turning each run of white space into one space. 90 characters pass
// unchanged; 91 become the first 89 and an ellipsis, 90 again.
std::string cleanTitle(const std::string& text) {
  std::string joined;
  for (const auto& w : base::fields(text)) {
    if (!joined.empty()) joined += ' ';
    joined += w;
  }
  if (runeCount(joined) <= kTitleMax) return joined;
  return firstRunes(joined, kTitleMax - 1) + "\u2026";
}

// Tells whether a request says too little to serve as a title. "refactor" is one word of at most
// 14 characters and "git status" is a short command, so both are vague; "git status then push it"
// has five words and is not.
bool vagueAsk(const std::string& text) {
  std::string_view t = base::trimSpace(text);
  for (bool cut = true; cut;) {
    cut = false;
    if (base::hasSuffix(t, "\u2026")) {
      // The ellipsis is three bytes in UTF-8. The loop goes on until neither ending is left, so
      // mixed endings such as "ok.…" come down to "ok".
      t.remove_suffix(3);
      cut = true;
    } else if (base::hasSuffix(t, ".")) {
      t.remove_suffix(1);
      cut = true;
    }
  }
  t = base::trimSpace(t);
  // The whole text must be one path without spaces: "/etc/hosts" is vague, "/etc/hosts is wrong"
  // is not.
  static const RE2 barePath(R"(^(?:~?/|\./|\.\./|[A-Za-z]:\\)\S*$)");
  if (t.empty() || base::hasPrefix(t, "-") || base::hasPrefix(t, "\u2014") || base::hasPrefix(t, "\u2013") ||
      RE2::FullMatch(t, barePath))
    return true;
  auto words = base::fields(t);
  if (words.size() == 1 && runeCount(t) <= 14) return true;
  if (words.size() > 3) return false;
  // The empty text was answered above, so there is a first word to test.
  return commandWord(words[0]);
}

// Both passes fill the same variables, the start of the file before its end. The order matters:
// folder, start time, request and reply keep the first value found, while custom title, AI title,
// model and effort keep the last.
void claudeTitle(otherSession& row) {
  auto [head, tail] = headTail(row.path, kTitleWindow);
  std::string custom, ai, real, first, reply;
  auto pass = [&](const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
      auto j = objectLine(line);
      if (!j) continue;
      if (const std::string* cwd = textAt(*j, "cwd"); cwd && row.Cwd.empty()) row.Cwd = *cwd;
      // 0 means not known yet, so later lines are tried until one gives a time.
      if (row.Started == 0) row.Started = parseRunTime(member(*j, "timestamp"));
      std::string type = textOr(*j, "type");
      if (type == "ai-title") {
        if (std::string t = textOr(*j, "aiTitle"); !t.empty()) ai = t;
      } else if (type == "summary") {
        // A summary only fills a gap. It can't replace an AI title, but a later AI title replaces
        // it.
        if (std::string t = textOr(*j, "summary"); !t.empty() && ai.empty()) ai = t;
      } else if (type == "custom-title") {
        if (std::string t = textOr(*j, "customTitle"); !t.empty()) custom = t;
      } else if (type == "user") {
        // Once a real request is known, later user lines are not looked at.
        if (!real.empty() || isTrue(*j, "isSidechain") || isTrue(*j, "isMeta")) continue;
        std::string t = messageText(member(*j, "message"));
        if (t.empty() || t[0] == '<') continue;
        // "hi" followed by "fix the login page" leaves "hi" in first and the second text in real;
        // first is used if every request was vague.
        if (first.empty()) first = t;
        if (!vagueAsk(t)) real = t;
      } else if (type == "assistant" && !isTrue(*j, "isSidechain")) {
        const nlohmann::json& msg = member(*j, "message");
        // The "<synthetic>" marker is no model name, so the one read before it stays.
        if (std::string m = textOr(msg, "model"); !m.empty() && m != "<synthetic>") row.Model = m;
        if (std::string e = textOr(*j, "effort"); !e.empty()) row.Effort = e;
        if (reply.empty()) reply = std::string(base::trimSpace(messageText(msg)));
      }
    }
  };
  pass(head);
  pass(tail);
  row.Account = claudeAccountOf(row.path);
  // The first non-empty one wins, in this order; with none, row.Title stays as it came.
  for (const std::string* t : {&custom, &ai, &real, &first}) {
    if (!t->empty()) {
      row.Title = *t;
      break;
    }
  }
  // An empty title counts as vague too. The reply is trimmed already, so its first line has text
  // in it.
  if (vagueAsk(row.Title) && !reply.empty()) row.Gist = cleanTitle(reply.substr(0, reply.find_first_of("\r\n")));
}

// Returns the parent thread and a label, or two empty strings if the source names no usable
// parent. Path "/root/fix_login/" with nickname "scout" gives "scout: fix login": the last slash
// goes, the last part is taken and its underscore becomes a space.
std::pair<std::string, std::string> codexSubagent(std::string_view source) {
  if (source.empty() || source[0] != '{') return {};
  auto j = base::jsonParse(source);
  if (!j) return {};
  const nlohmann::json& spawn = member(member(*j, "subagent"), "thread_spawn");
  std::string parent = textOr(spawn, "parent_thread_id");
  if (parent.empty() || parent.find_first_of("/\\ \t\n") != std::string::npos) return {};
  std::string path = textOr(spawn, "agent_path");
  while (!path.empty() && path.back() == '/') path.pop_back();
  std::string label = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
  for (char& ch : label)
    if (ch == '_' || ch == '-') ch = ' ';
  label = std::string(base::trimSpace(label));
  // These names tell nothing about the work, so the nickname alone is left as label, if there is
  // one.
  if (label == "." || label == "/" || label == "root") label.clear();
  if (std::string nick = textOr(spawn, "agent_nickname"); !nick.empty())
    label = label.empty() ? nick : nick + ": " + label;
  return {parent, label};
}

// Gives nullopt if the index can't be read, and an empty map if it was read but names nothing;
// codexTitle treats the two differently. The map is parsed again once the file's time changes, and
// callers get a copy they can use without the lock.
std::optional<std::map<std::string, std::string>> codexIndex(const std::string& home) {
  static std::mutex mu;
  static std::optional<std::map<std::string, std::string>> cached;
  static int64_t cachedAt = 0;
  std::string path = homePath(codexHome(home), "session_index.jsonl");
  int64_t mtime = 0;
  uint64_t size = 0;
  // The time is taken before the reading. A write in between leaves the older time in the cache,
  // so the next call reads again.
  if (!fileFacts(path, mtime, size)) return std::nullopt;
  std::lock_guard lock(mu);
  if (cached && cachedAt == mtime) return cached;
  std::string text;
  if (!readSuffix(path, kCodexIndexWindow, text)) return std::nullopt;
  std::map<std::string, std::string> names;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end - start > kIndexLineMax) break;  // a line this long ends the reading
    auto j = base::jsonParse(std::string_view(text).substr(start, end - start));
    start = end + 1;
    // If the window begins inside a line, what is left of that line is no JSON object and is
    // passed over here.
    if (!j || !j->is_object()) continue;
    std::string id = textOr(*j, "id");
    // A later line for the same id replaces the earlier name, even with an empty one.
    if (!id.empty()) names[id] = textOr(*j, "thread_name");
  }
  cached = std::move(names);
  cachedAt = mtime;
  return cached;
}

void codexTitle(otherSession& row) {
  if (auto idx = codexIndex(othersHome())) {
    auto it = idx->find(row.ID);
    // A readable index decides the title, and an id it lacks clears it so the fallbacks below
    // apply. Without an index the incoming title stays.
    row.Title = it == idx->end() ? std::string() : it->second;
  }
  auto [head, tail] = headTail(row.path, kTitleWindow);
  std::string firstAsk, subLabel;
  bool askSeen = false;
  for (const std::string& line : head) {
    auto j = objectLine(line);
    if (!j) continue;
    const nlohmann::json& payload = member(*j, "payload");
    if (!j->contains("type") || !payload.is_object()) continue;
    if (std::string cwd = textOr(payload, "cwd"); !cwd.empty() && row.Cwd.empty()) row.Cwd = cwd;
    std::string type = textOr(*j, "type");
    if (type == "session_meta") {
      if (std::string id = textOr(payload, "id"); !id.empty()) row.ID = id;
      if (row.Started == 0) row.Started = parseRunTime(member(payload, "timestamp"));
      const nlohmann::json& src = member(payload, "source");
      std::string raw = src.is_null() ? std::string() : base::jsonEncode(src);
      // A source that is a plain string encodes with a quote in front, not a brace, and so gives
      // no parent.
      auto [parent, label] = codexSubagent(raw);
      if (!parent.empty()) {
        if (row.Parent.empty()) row.Parent = "codex:" + parent;
        subLabel = label;
      }
    } else if (type == "turn_context") {
      if (std::string m = textOr(payload, "model"); !m.empty()) {
        row.Model = m;
        if (std::string e = textOr(payload, "effort"); !e.empty()) row.Effort = e;
      }
    } else if (type == "event_msg" && !askSeen && textOr(payload, "type") == "user_message") {
      // Set even if the message is empty, so later messages are not taken for the first one.
      askSeen = true;
      firstAsk = textOr(payload, "message");
    }
  }
  row.Account = codexAccount();
  if (row.Title.empty()) row.Title = subLabel;
  if (row.Title.empty()) row.Title = firstAsk;
}

// A file that can't be read or parsed leaves the row alone; one that parses replaces the title,
// even with an empty one.
void grokTitle(otherSession& row) {
  std::string text;
  if (!readSmallFile(row.path, kGrokSummaryMax, text)) return;
  auto j = base::jsonParse(text);
  if (!j || !j->is_object()) return;
  row.Title = textOr(*j, "generated_title");
  if (row.Title.empty()) row.Title = textOr(*j, "session_summary");
}

// The session is one JSON document, so it must be read whole before any of it can be parsed. If no
// user message has text, the title stays as it was.
void geminiTitle(otherSession& row) {
  std::string text;
  if (!readSmallFile(row.path, kGeminiMax, text)) return;
  auto j = base::jsonParse(text);
  if (!j || !j->is_object()) return;
  if (std::string id = textOr(*j, "sessionId"); !id.empty()) row.ID = id;
  const nlohmann::json& msgs = member(*j, "messages");
  if (!msgs.is_array()) return;
  for (const auto& m : msgs) {
    if (textOr(m, "type") != "user") continue;
    std::string t = messageText(member(m, "content"));
    if (!t.empty()) {
      row.Title = t;
      return;
    }
  }
}

}  // namespace vxm
