// Transcript lines into session events: Claude Code's and Codex's JSON lines, the summary of a
// tool call, and the time a Claude line carries. The rules are written once over a value view:
// transcript lines are read through the quick jsonView, hook input and tests through nlohmann.
#include <nlohmann/json.hpp>

#include "agents/screens.h"
#include "agents/transcript.h"
#include "base/json.h"
#include "base/text.h"
#include "jsonview.h"

namespace vxm {

namespace {

// A nlohmann value seen the way jsonView is: a missing member is none, and reads as null.
class nlView {
 public:
  nlView() = default;
  // Keeps a pointer, not a copy, so the JSON value must outlive the view and all views taken from
  // it.
  explicit nlView(const nlohmann::json& j) : j_(&j) {}

  bool exists() const { return j_ != nullptr; }
  // True for a missing member as well as a written null. exists() tells the two apart, which
  // parseCodex needs to choose between "arguments" and "input".
  bool isNull() const { return !j_ || j_->is_null(); }
  bool isObject() const { return j_ && j_->is_object(); }
  bool isArray() const { return j_ && j_->is_array(); }
  bool isString() const { return j_ && j_->is_string(); }
  // Looking into anything but an object gives none, so chains like msg["usage"]["output_tokens"]
  // need no checks on the way.
  nlView operator[](std::string_view key) const {
    if (!isObject()) return {};
    auto it = j_->find(std::string(key));
    return it != j_->end() ? nlView(*it) : nlView();
  }
  // This and the next two give an empty string, false or 0 for a value of another type, where
  // nlohmann's own get would throw.
  std::string str() const { return isString() ? j_->get<std::string>() : std::string(); }
  bool boolean() const { return j_ && j_->is_boolean() && j_->get<bool>(); }
  double number() const { return j_ && j_->is_number() ? j_->get<double>() : 0; }
  const nlohmann::json& json() const {
    static const nlohmann::json none;
    return j_ ? *j_ : none;
  }

  class iterator {
   public:
    explicit iterator(nlohmann::json::const_iterator it) : it_(it) {}
    nlView operator*() const { return nlView(*it_); }
    iterator& operator++() {
      ++it_;
      return *this;
    }
    bool operator!=(const iterator& o) const { return it_ != o.it_; }

   private:
    nlohmann::json::const_iterator it_;
  };
  // Anything but an array is walked as an empty one. Both ends must come from the same container,
  // since nlohmann refuses to compare iterators of two, so begin and end share one static array.
  iterator begin() const { return iterator(isArray() ? j_->cbegin() : empty().cbegin()); }
  iterator end() const { return iterator(isArray() ? j_->cend() : empty().cend()); }

 private:
  static const nlohmann::json& empty() {
    static const nlohmann::json none = nlohmann::json::array();
    return none;
  }
  const nlohmann::json* j_ = nullptr;
};

bool startsAngle(std::string_view s) { return base::hasPrefix(base::trimSpace(s), "<"); }

// An event of that kind with its text trimmed and cut at `n` characters; a text that needs
// neither, as most do, is taken over without a copy.
xdEvent textEvent(const std::string& kind, std::string text, size_t n) {
  xdEvent e{.T = kind};
  // A view into text, so text may be moved only where t is no longer used. Equal sizes mean
  // nothing was trimmed, and a text of at most n bytes can't hold more than n characters, so the
  // quick path needs no counting.
  std::string_view t = base::trimSpace(text);
  if (t.size() == text.size() && text.size() <= n) e.Text = std::move(text);
  else e.Text = xdCut(t, n, &e.Cut);
  return e;
}

xdEvent resultEvent(std::string toolID, std::string text) {
  xdEvent e = textEvent("result", std::move(text), 600);
  e.ToolID = std::move(toolID);
  return e;
}

bool hexOrDash(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
}
bool digit(char c) { return c >= '0' && c <= '9'; }

// The id-and-time pair Claude Code writes: "uuid":"<36>","timestamp":"20YY-MM-DDT<5 to 30>".
std::string_view pairedTime(std::string_view line) {
  constexpr std::string_view kUUID = "\"uuid\":\"", kTS = "\",\"timestamp\":\"";
  // Tries each "uuid" key in turn, since one may belong to a nested object or lack the time right
  // after it.
  for (size_t at = line.find(kUUID); at != std::string_view::npos; at = line.find(kUUID, at + 1)) {
    size_t p = at + kUUID.size();
    // Later matches have even less room left, so the search ends here.
    if (p + 36 > line.size()) break;
    bool ok = true;
    // Only the kind of character is checked, not where the dashes stand.
    for (size_t i = 0; i < 36 && ok; i++) ok = hexOrDash(line[p + i]);
    if (!ok) continue;
    p += 36;
    if (line.substr(p, kTS.size()) != kTS) continue;
    p += kTS.size();
    std::string_view v = line.substr(p);
    // The length test comes first, since it covers the indexes up to 10 that follow.
    if (v.size() < 11 || v[0] != '2' || v[1] != '0' || !digit(v[2]) || !digit(v[3]) || v[4] != '-' || !digit(v[5]) ||
        !digit(v[6]) || v[7] != '-' || !digit(v[8]) || !digit(v[9]) || v[10] != 'T')
      continue;
    size_t end = v.find('"', 11);
    if (end == std::string_view::npos) continue;
    // Counts what follows the T: "2026-01-02T03:04:05.678Z" ends at 24, which makes 13.
    size_t run = end - 11;
    if (run < 5 || run > 30) continue;
    return v.substr(0, end);
  }
  return {};
}

}  // namespace

xdEvent xdText(const std::string& kind, std::string_view text) {
  xdEvent e{.T = kind};
  e.Text = xdCut(base::trimSpace(text), 4000, &e.Cut);
  return e;
}

// Recognises text put into the conversation by a program by its opening tag and makes a "bg" event
// of it. Nullopt means the text is something else, and the caller goes on with its own rules.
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

namespace {

// Joins the parts with nothing between them: a text "bad" followed by an image gives "bad[image]".
// A "text" string wins over the element's type.
template <class V>
std::string resultText(V content) {
  if (content.isString()) return content.str();
  std::string out;
  for (V el : content) {
    if (!el.isObject()) continue;
    if (V t = el["text"]; t.isString()) out += t.str();
    else if (el["type"].str() == "image") out += "[image]";
  }
  return out;
}

// Picks the one input value that best tells what the call does. The first listed key holding a
// string or an array decides, even if it is empty: {"command":"","description":"d"} gives "".
// Without such a key the whole input is shown as JSON, cut at 200.
template <class V>
std::string toolSummary(const std::string& tool, V input) {
  if (tool == "AskUserQuestion") {
    std::string joined;
    // If no question comes out of the input, the general rules below apply to this tool too.
    for (const auto& q : xdParseQuestions(tool, input.json())) joined += (joined.empty() ? "" : "\n") + q.Question;
    if (!joined.empty()) return xdCut(joined, 1200);
  }
  if (input.isObject()) {
    // The order of this list is the order of preference; the order within the input has no say.
    for (const char* k : {"command", "cmd", "file_path", "path", "pattern", "url", "query", "description", "prompt"}) {
      V v = input[k];
      if (v.isString()) return xdCut(v.str(), 400);
      if (v.isArray()) {
        std::string joined;
        bool first = true;
        for (V e : v) {
          // Entries that aren't strings are left out along with their space: ["git","status",3]
          // gives "git status".
          if (!e.isString()) continue;
          if (!first) joined += ' ';
          joined += e.str();
          first = false;
        }
        return xdCut(joined, 400);
      }
    }
  }
  // Without this, a call with no input would be summed up as the word "null".
  if (input.isNull()) return "";
  return xdCut(base::jsonEncode(input.json()), 200);
}

// A line can give several events: the token count first, then the content parts in their order.
// Side chains are dropped before anything else, while the isMeta test comes after the attachments
// and so doesn't touch them.
template <class V>
std::vector<xdEvent> parseClaude(V line) {
  std::vector<xdEvent> out;
  if (line["isSidechain"].boolean()) return out;
  std::string type = line["type"].str();
  if (type == "attachment") {
    V at = line["attachment"];
    std::string kind = at["type"].str();
    if (kind == "queued_command") {
      V origin = at["origin"];
      // A missing origin or command mode counts as a person's prompt; one that is present must say
      // so.
      if (origin.isObject() && origin["kind"].str() != "human") return out;
      V mode = at["commandMode"];
      if (mode.isString() && mode.str() != "prompt") return out;
      std::string prompt = at["prompt"].str();
      if (base::trimSpace(prompt).empty() || startsAngle(prompt)) return out;
      out.push_back(xdText("user", prompt));
      return out;
    }
    std::string text;
    if (kind == "hook_additional_context") {
      V c = at["content"];
      if (c.isString()) text = c.str();
      else
        for (V e : c)
          if (e.isString()) text += e.str() + "\n";
    } else if (kind == "silent_turn_reminder") {
      text = at["text"].str();
    } else {
      return out;
    }
    if (base::trimSpace(text).empty()) return out;
    xdEvent e = xdText("bg", text);
    // The full text is searched, so a marker beyond the 4000 characters kept still counts.
    bool note = text.find("NOTE_from_root") != std::string::npos || text.find("NOTE from root") != std::string::npos;
    e.Source = note ? "note" : "lane";
    out.push_back(std::move(e));
    return out;
  }
  if (line["isMeta"].boolean()) return out;
  if (type != "user" && type != "assistant") return out;
  V msg = line["message"];
  if (!msg.isObject()) return out;
  bool user = type == "user";
  if (!user) {
    V tokens = msg["usage"]["output_tokens"];
    // The cast drops the fraction: 12.7 tokens become 12. A count of 0 or none gives no event.
    if (tokens.number() > 0) out.push_back(xdEvent{.T = "usage", .Tokens = static_cast<int64_t>(tokens.number())});
  }
  V content = msg["content"];
  if (content.isArray()) {
    for (V el : content) {
      if (!el.isObject()) continue;
      std::string et = el["type"].str();
      if (et == "text") {
        std::string text = el["text"].str();
        if (user)
          if (auto inj = xdInjected(text)) {
            out.push_back(std::move(*inj));
            continue;
          }
        if (base::trimSpace(text).empty() || (user && startsAngle(text))) continue;
        out.push_back(textEvent(type, std::move(text), 4000));
      } else if (et == "tool_use") {
        std::string name = el["name"].str();
        out.push_back(
            xdEvent{.T = "tool", .Text = toolSummary(name, el["input"]), .Name = name, .ToolID = el["id"].str()});
      } else if (et == "tool_result") {
        xdEvent e = resultEvent(el["tool_use_id"].str(), resultText(el["content"]));
        e.Error = el["is_error"].boolean();
        out.push_back(std::move(e));
      }
    }
  } else if (content.isString() && user) {
    std::string text = content.str();
    if (auto inj = xdInjected(text)) out.push_back(std::move(*inj));
    else if (!base::trimSpace(text).empty() && !startsAngle(text)) out.push_back(xdText("user", text));
  }
  return out;
}

// Takes "response_item" lines alone; lines of other types give no events, even if their payload
// looks like a message.
template <class V>
std::vector<xdEvent> parseCodex(V line) {
  std::vector<xdEvent> out;
  if (line["type"].str() != "response_item") return out;
  V p = line["payload"];
  if (!p.isObject()) return out;
  std::string pt = p["type"].str();
  if (pt == "message") {
    std::string role = p["role"].str();
    if (role != "user" && role != "assistant") return out;
    std::string text;
    // The pieces of a message are joined without a space, so "he" and "llo " become "hello" after
    // trimming.
    for (V el : p["content"]) text += el["text"].str();
    std::string_view t = base::trimSpace(text);
    // The "<" rule holds for users only; an assistant's answer may begin with a tag.
    if (t.empty() || (role == "user" && base::hasPrefix(t, "<"))) return out;
    out.push_back(xdText(role, t));
  } else if (pt == "function_call" || pt == "custom_tool_call") {
    std::string name = p["name"].str(), summary;
    V args = p["arguments"];
    // Arguments written as a JSON text inside a string are read as the object they hold.
    std::optional<nlohmann::json> decoded;
    if (args.isString())
      if (auto d = base::jsonParse(args.str()); d && d->is_object()) decoded = std::move(*d);
    // The view points into decoded, which lives until the event is built. Arguments that don't
    // parse to an object are summed up as a JSON string, opening quote included.
    if (decoded) summary = toolSummary(name, nlView(*decoded));
    else summary = toolSummary(name, args.exists() ? args : p["input"]);
    out.push_back(xdEvent{.T = "tool", .Text = summary, .Name = name, .ToolID = p["call_id"].str()});
  } else if (pt == "function_call_output" || pt == "custom_tool_call_output") {
    V o = p["output"];
    std::string text;
    // An output may be an object with "content", plain text, or text that is itself JSON with an
    // "output" string. If the last doesn't fit, the text stays as written.
    if (o.isObject()) {
      text = o["content"].str();
    } else if (o.isString()) {
      text = o.str();
      auto decoded = base::jsonParse(text);
      if (decoded && decoded->is_object())
        if (nlView inner = nlView(*decoded)["output"]; inner.isString()) text = inner.str();
    }
    out.push_back(resultEvent(p["call_id"].str(), std::move(text)));
  }
  return out;
}

}  // namespace

std::string xdResultText(const nlohmann::json& content) { return resultText(nlView(content)); }

std::string xdToolSummary(const std::string& tool, const nlohmann::json& input) {
  return toolSummary(tool, nlView(input));
}

std::string xdLineTime(std::string_view line) { return std::string(xdLineTimeIn(line)); }

// Returns a view into line, so line must outlive it; xdLineTime gives a copy instead. The
// id-and-time pair is tried first, and else the last "timestamp" key is used under a stricter
// length: a time of 19 characters passes within the pair but not alone.
std::string_view xdLineTimeIn(std::string_view line) {
  std::string_view t = pairedTime(line);
  if (!t.empty()) return t;
  constexpr std::string_view kKey = "\"timestamp\":\"";
  size_t at = line.rfind(kKey);
  if (at == std::string_view::npos) return {};
  size_t start = at + kKey.size();
  size_t end = line.find('"', start);
  if (end == std::string_view::npos) return {};
  std::string_view v = line.substr(start, end - start);
  if (v.size() < 20 || v.size() > 40 || !base::hasPrefix(v, "20") || v[10] != 'T') return {};
  return v;
}

std::vector<xdEvent> xdParseClaude(const nlohmann::json& line) { return parseClaude(nlView(line)); }

std::vector<xdEvent> xdParseCodex(const nlohmann::json& line) { return parseCodex(nlView(line)); }

std::vector<xdEvent> xdParseLine(const std::string& provider, std::string_view line) {
  // Turns away lines that can't be an object without touching the document, a line with leading
  // space among them.
  if (!base::hasPrefix(line, "{")) return {};
  // One document per thread: a transcript's lines are read one after another, and each reuses
  // the index storage of the last.
  thread_local jsonDoc doc;
  if (!doc.parse(line)) return {};
  // The view reads from doc, which the next line on this thread overwrites. The events returned
  // hold strings of their own, so they stay good after that.
  jsonView root = doc.root();
  if (!root.isObject()) return {};
  // Every provider but "codex" is read by the Claude rules.
  return provider == "codex" ? parseCodex(root) : parseClaude(root);
}

}  // namespace vxm
