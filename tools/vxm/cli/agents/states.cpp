// Hook events and agent states: what Claude Code's hooks, the program's output times and its
// screen say about a session, kept in the record and derived for readers.
#include <cmath>

#include <nlohmann/json.hpp>

#include "agents/record.h"
#include "agents/screens.h"
#include "agents/transcript.h"
#include "base/text.h"

namespace vxm {

namespace {

using namespace std::chrono_literals;

// A missing key, a value that is not a string and an obj that is not an object all give "", so
// hook() can read any JSON without an exception. {"hook_event_name":7} gives "" and so matches no
// event.
std::string textOf(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The result refers into obj, or to one shared null value, so obj must outlive it. hook() keeps
// such a reference to tool_input while ev is still in scope.
const nlohmann::json& member(const nlohmann::json& obj, const char* key) {
  static const nlohmann::json none;
  if (!obj.is_object()) return none;
  auto it = obj.find(key);
  return it != obj.end() ? *it : none;
}

// A default-made time stands for "has not happened yet"; the time rules test for it before they
// subtract.
bool isSet(xdTime t) { return t != xdTime{}; }

// The last position of any of the marks in t, or -1.
long lastOfAny(const std::string& t, std::initializer_list<std::string_view> marks) {
  long best = -1;
  for (std::string_view m : marks) {
    size_t p = t.rfind(m);
    if (p != std::string::npos && static_cast<long>(p) > best) best = static_cast<long>(p);
  }
  return best;
}

// Removes the terminal escapes our normalisation knows, each replaced by `with`.
std::string stripEscapes(std::string_view s, std::string_view with) {
  // An escape that is incomplete or of another kind falls through to the last push_back: its ESC
  // byte is copied as text and the scan goes on one byte later, so the loop moves forward whatever
  // the input.
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '\x1b' || i + 1 >= s.size()) {
      out.push_back(s[i++]);
      continue;
    }
    char k = s[i + 1];
    // Parameters, then intermediate bytes, then one final byte from '@' to '~'. In "\x1b[31mred" j
    // stops at 'm', the five bytes become `with`, and the scan resumes at "red".
    if (k == '[') {
      size_t j = i + 2;
      while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == ';' || s[j] == '?')) j++;
      while (j < s.size() && s[j] >= ' ' && s[j] <= '/') j++;
      if (j < s.size() && s[j] >= '@' && s[j] <= '~') {
        out += with;
        i = j + 1;
        continue;
      }
    } else if (k == ']') {
      // A title or similar string runs up to its BEL. With no BEL in s the bytes stay.
      size_t j = s.find('\x07', i + 2);
      if (j != std::string_view::npos) {
        out += with;
        i = j + 1;
        continue;
      }
    } else if (k == '=' || k == '>' || k == '(' || k == ')') {
      size_t j = i + 2;
      if (j < s.size() && std::isalnum(static_cast<unsigned char>(s[j]))) j++;
      out += with;
      i = j;
      continue;
    }
    out.push_back(s[i++]);
  }
  return out;
}

}  // namespace

// ---- the wait signal

void xdSignal::close() {
  // Closing is for good: nothing here sets closed_ back, so a waiter that comes late still sees
  // it.
  std::lock_guard lk(m_);
  closed_ = true;
  cv_.notify_all();
}

bool xdSignal::closed() const {
  std::lock_guard lk(m_);
  return closed_;
}

bool xdSignal::waitFor(std::chrono::milliseconds d) const {
  std::unique_lock lk(m_);
  // The predicate makes this return true at once on a signal that is already closed, sleep on
  // after a spurious wakeup, and give false when d runs out.
  return cv_.wait_for(lk, d, [&] { return closed_; });
}

// Take the signal before reading the record, then wait on it. A change between the two closes the
// signal already held, so it isn't missed.
xdWait xdAgent::wait() const {
  std::lock_guard lk(mu_);
  return notified_;
}

// The caller must hold mu_, since notified_ is swapped here. Current waiters are woken through the
// old signal, and whoever calls wait() next gets a new open one.
void xdAgent::bump() {
  notified_->close();
  notified_ = std::make_shared<xdSignal>();
}

// ---- texts

std::string xdCut(std::string_view s, size_t n, bool* cut) {
  size_t count = 0, i = 0;
  // n counts characters, not bytes. The step is at least one byte even where decoding gives a
  // length of 0, so broken UTF-8 cannot stall the loop.
  while (i < s.size() && count < n) {
    // Most text is ASCII: a byte below 0x80 is a whole character.
    if (static_cast<unsigned char>(s[i]) < 0x80) i++;
    else i += std::max<size_t>(1, base::decodeRune(s.substr(i)).second);
    count++;
  }
  // Text of exactly n characters leaves i at the end, so it is not reported as cut.
  if (cut) *cut = i < s.size();
  if (i >= s.size()) return std::string(s);
  return base::sanitizeUTF8(s.substr(0, i));
}

// The tail is taken because the newest output is at the end. n counts raw bytes, escapes included,
// so the words left over may be far fewer.
std::string xdNormScreen(std::string_view bytes, size_t n) {
  if (bytes.size() > n) bytes = bytes.substr(bytes.size() - n);
  // Escapes become spaces because programs often part words by moving the cursor: "1.\x1b[3GYes"
  // must read "1. yes", not "1.yes". Runs of spaces then shrink to one, which lets the marks be
  // plain strings.
  std::string t = base::lower(stripEscapes(bytes, " "));
  std::string out;
  for (const auto& w : base::fields(t)) out += (out.empty() ? "" : " ") + w;
  return out;
}

// An empty result means the tool is no question to the person. hook() relies on that to decide
// whether a call opens an ask by itself.
std::string xdQuestionText(const std::string& tool, const nlohmann::json& input) {
  if (tool == "ExitPlanMode") return "a plan for you to approve";
  if (tool != "AskUserQuestion") return "";
  const nlohmann::json& qs = member(input, "questions");
  // The first entry of "questions" is tried first, then a top-level "question", then a fixed text.
  // A blank one counts as missing: {"questions":[{"question":""}],"question":"B"} gives "B".
  if (qs.is_array() && !qs.empty() && qs[0].is_object()) {
    std::string q(base::trimSpace(textOf(qs[0], "question")));
    if (!q.empty()) return xdCut(q, 300);
  }
  std::string q(base::trimSpace(textOf(input, "question")));
  if (!q.empty()) return xdCut(q, 300);
  return "a question for you";
}

// ---- hook events

void xdAgent::hook(const nlohmann::json& ev, xdTime now) {
  std::vector<std::pair<std::string, std::string>> notes;
  {
    std::lock_guard lk(mu_);
    hooked_ = now;
    std::string sid = textOf(ev, "session_id");
    // The first session id is kept; later events with another id do not replace it.
    if (!sid.empty() && Sid.empty()) Sid = sid;
    std::string name = textOf(ev, "hook_event_name");
    // Runs under mu_. The notice is built before `a` is moved into ask_, as the move would empty
    // its texts. askAt_ starts the five seconds that askGone() waits before it trusts the screen.
    auto openAsk = [&](std::string tool, std::string text, std::vector<xdQuestion> qs) {
      askSeq_++;
      askAt_ = now;
      xdAsk a{.ID = askSeq_, .Tool = std::move(tool), .Text = std::move(text), .Questions = std::move(qs)};
      state_ = "ask";
      notes.emplace_back("ask", std::to_string(a.ID) + "\t" + a.Tool + "\t" + a.Text);
      ask_ = std::move(a);
    };
    if (name == "Stop") {
      state_ = "idle";
      ask_.reset();
      pending_.reset();
      // A Stop with no prompt before it has no start to measure from. A prompt at 1 s and a Stop
      // at 4.5 s give 3500.
      if (isSet(turnStart_)) turnMs_ = std::chrono::duration_cast<std::chrono::milliseconds>(now - turnStart_).count();
      std::string last = textOf(ev, "last");
      if (!last.empty()) lastSay_ = last;
      // The flag is cleared after the notice, so a second Stop without a new prompt sends nothing.
      if (byPerson_) notes.emplace_back("turn", lastSay_);
      byPerson_ = false;
    } else if (name == "PreToolUse") {
      std::string tool = textOf(ev, "tool_name");
      const nlohmann::json& input = member(ev, "tool_input");
      // The call is remembered because a permission notification brings just a message. With it
      // the ask can show "ls -l" instead of "Claude needs your permission to use Bash".
      pending_ = xdAsk{.Tool = tool, .Text = xdToolSummary(tool, input)};
      std::string q = xdQuestionText(tool, input);
      // Question tools open their ask at once; other tools wait for a permission notification.
      if (!q.empty()) openAsk(tool, q, xdParseQuestions(tool, input));
    } else if (name == "PostToolUse") {
      if (ask_) notes.emplace_back("answer", "");
      ask_.reset();
      pending_.reset();
      state_ = "working";
    } else if (name == "Notification") {
      std::string message = textOf(ev, "message");
      std::string type = textOf(ev, "notification_type");
      // The message wording decides only when the event has no type; a type that is given wins
      // over the words.
      std::string low = base::lower(message);
      if (type == "permission_prompt" || (type.empty() && low.find("permission") != std::string::npos)) {
        // ExitPlanMode already opened an ask in PreToolUse, and its permission notification would
        // open a second one with a new number and notice. Null input will do here, as just the
        // emptiness of the text matters. For Bash the text is empty, so `same` is false and the
        // ask opens.
        bool same = ask_ && pending_ && ask_->Tool == pending_->Tool &&
                    !xdQuestionText(pending_->Tool, nlohmann::json()).empty();
        if (!same) {
          if (pending_) openAsk(pending_->Tool, pending_->Text, {});
          else openAsk("", message, {});
        }
      } else if (type == "idle_prompt") {
        state_ = "idle";
        ask_.reset();
        // Sent even when no ask was open, unlike the notice after PostToolUse.
        notes.emplace_back("answer", message);
      } else if (type == "elicitation_dialog" || (type.empty() && low.find("needs your input") != std::string::npos)) {
        // An open ask is kept, so a repeated message neither raises the number nor notifies again.
        if (!ask_) openAsk("question", message, {});
      }
    } else if (name == "SessionStart") {
      // A SessionStart in the middle of a turn must not turn "working" into "idle".
      if (state_ == "starting") state_ = "idle";
    } else if (name == "UserPromptSubmit") {
      // This has to look at ask_ before the reset below.
      if (ask_) notes.emplace_back("answer", "");
      state_ = "working";
      ask_.reset();
      prompted_ = true;
      nSubmit_++;
      turnStart_ = now;
      turnTokens_ = 0;
      const nlohmann::json& autoFlag = member(ev, "prompt_auto");
      // Only a boolean true marks an automatic prompt. A missing flag or the string "yes" counts
      // as a person, whose turn ends with a notice.
      byPerson_ = !(autoFlag.is_boolean() && autoFlag.get<bool>());
    }
    // Unknown events wake waiters too, because hooked_ has changed and the derived state may with
    // it.
    bump();
  }
  // The callback is the owner's: it runs once our lock is let go, so it may read the record.
  if (onNotify)
    for (const auto& [kind, text] : notes) onNotify(kind, text);
}

void xdAgent::status(const std::string& model, const std::string& line, double cost) {
  std::lock_guard lk(mu_);
  cost_ = cost;
  modelName_ = model;
  // Escapes go first, so they use up none of the 300 characters, and leave no space behind:
  // "\x1b[1mctx\x1b[0m 40%" becomes "ctx 40%".
  statusLine_ = xdCut(stripEscapes(line, ""), 300);
}

void xdAgent::output(xdTime now) {
  std::lock_guard lk(mu_);
  lastOut_ = now;
}

xdTime xdAgent::lastOutput() const {
  std::lock_guard lk(mu_);
  return lastOut_;
}

void xdAgent::setState(const std::string& s) {
  std::lock_guard lk(mu_);
  // An equal state must not wake waiters, or a caller that sets it repeatedly would keep them
  // spinning.
  if (s == state_) return;
  state_ = s;
  if (s != "ask") ask_.reset();
  bump();
}

void xdAgent::setMoved(const std::string& to) {
  std::lock_guard lk(mu_);
  state_ = "moved";
  to_ = to;
  ask_.reset();
  bump();
}

int64_t xdAgent::submits() const {
  std::lock_guard lk(mu_);
  return nSubmit_;
}

void xdAgent::signSay(const std::string& line) {
  std::lock_guard lk(mu_);
  if (line == signLine_) return;
  signLine_ = line;
  bump();
}

std::string xdAgent::storedState() const {
  std::lock_guard lk(mu_);
  return state_;
}

// Derives the state without storing it. "ask", "exited" and "moved" hold whatever the clock says;
// the time rules below apply to the others.
std::pair<std::string, std::optional<xdAsk>> xdAgent::hookState(xdTime now) const {
  std::lock_guard lk(mu_);
  if (state_ == "ask" || state_ == "exited" || state_ == "moved") return {state_, ask_};
  // Both hooks and output must be quiet for more than 20 s. With the last output at 1 s, 21 s
  // still reads "working" and 22 s reads "idle". The stored state stays "working", so new output
  // brings it back.
  if (state_ == "working" && isSet(hooked_) && now - hooked_ > 20s && now - lastOut_ > 20s) return {"idle", {}};
  if (isSet(hooked_)) return {state_, ask_};
  // Without hooks the output times decide, but before any output the stored state is the best
  // there is.
  if (!isSet(lastOut_)) return {state_, {}};
  if (now - lastOut_ < 2500ms) return {"working", {}};
  return {"idle", {}};
}

bool xdAskGoneOn(std::string_view screen) {
  std::string t = xdNormScreen(screen, 4000);
  long p = lastOfAny(t, {"do you want", "1. yes", "enter to select", "to navigate", "esc to cancel", "would you like"});
  long r = lastOfAny(t, {"for shortcuts", "mode on", "until auto-compact", "bypass permissions", "accept edits on",
                         "shift+tab to cycle"});
  size_t ip = t.rfind("interrupted");
  long i = ip == std::string::npos ? -1 : static_cast<long>(ip);
  // While a prompt mark is in the tail, just a later "interrupted" shows that it closed. A
  // shortcuts hint after the prompt is not enough.
  if (p >= 0) return i > p;
  // With no prompt mark, a mark of the normal input screen is still required; an unknown screen
  // leaves the ask open.
  return r >= 0;
}

bool xdAgent::askGone(xdTime now) const {
  xdTime at;
  {
    // The lock covers just this copy, so the screen callback below runs without it.
    std::lock_guard lk(mu_);
    at = askAt_;
  }
  // In the first 5 s the prompt may not be drawn yet, and the old screen would close an ask that
  // has just opened.
  if (!screen || Provider != "claude" || !isSet(at) || now - at < 5s) return false;
  return xdAskGoneOn(screen());
}

// Not a pure read: an ask that has left the screen is stored as "idle", which wakes waiters. mu_
// must be free on entry, as the calls below take it themselves.
std::pair<std::string, std::optional<xdAsk>> xdAgent::State(xdTime now) {
  auto [s, a] = hookState(now);
  if (s == "ask" && askGone(now)) {
    setState("idle");
    return {"idle", {}};
  }
  // A setup screen overrides the derived states, but not an open ask or a final state.
  if (s != "ask" && s != "exited" && s != "moved") {
    auto [kind, text] = setupScreen();
    if (!kind.empty()) return {"setup", xdAsk{.Tool = "setup:" + kind, .Text = text}};
  }
  return {s, a};
}

bool xdAgent::sessionOK() const {
  if (!screen) return false;
  std::string t = xdNormScreen(screen(), 6000);
  size_t y2 = t.rfind("2. yes");
  if (y2 == std::string::npos) return false;
  size_t y1p = t.rfind("1. yes");
  long y1 = y1p == std::string::npos ? -1 : static_cast<long>(y1p);
  // The last "1. yes" may stand before "2. yes", be absent (-1), or follow by less than 400
  // positions. Further on it belongs to a newer prompt: y1 = 508 with y2 = 0 gives 108 < 0, which
  // is false.
  return y1 - 400 < static_cast<long>(y2);
}

xdAgentInfo xdAgent::Info(xdTime now) {
  xdAgentInfo info;
  // State() and sessionOK() lock for themselves, so both must run before mu_ is taken below.
  auto [s, a] = State(now);
  if (a) {
    info.Ask = *a;
    info.Ask->SessionOK = sessionOK();
  }
  std::lock_guard lk(mu_);
  info.State = s;
  // The name from the status report wins over the model the record was made with.
  info.Model = modelName_.empty() ? Model : modelName_;
  info.Events = Provider == "claude" || Provider == "codex";
  info.Move = Provider == "claude" || Provider == "codex" || Provider == "grok" || Provider == "agy";
  if (!signLine_.empty() && !statusLine_.empty()) info.StatusLine = signLine_ + " · " + statusLine_;
  else info.StatusLine = signLine_.empty() ? statusLine_ : signLine_;
  info.To = to_;
  info.Seq = evSeq_;
  info.CostUSD = cost_;
  info.Tokens = turnTokens_;
  info.Ms = turnMs_;
  return info;
}

// ---- JSON forms

nlohmann::ordered_json xdQuestionJSON(const xdQuestion& q) {
  // The ordered form keeps keys in the order they are added, so the output text is stable. Empty
  // optional fields are left out, while "question" and "options" are written even when empty.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!q.Header.empty()) j["header"] = q.Header;
  j["question"] = q.Question;
  if (q.Multi) j["multiSelect"] = true;
  nlohmann::ordered_json opts = nlohmann::ordered_json::array();
  for (const auto& o : q.Options) {
    nlohmann::ordered_json oj = {{"label", o.Label}};
    if (!o.Description.empty()) oj["description"] = o.Description;
    opts.push_back(std::move(oj));
  }
  j["options"] = std::move(opts);
  return j;
}

nlohmann::ordered_json xdAskJSON(const xdAsk& a) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // IDs count up from 1, so 0 means the ask did not come from a hook, as with a setup screen.
  if (a.ID) j["id"] = a.ID;
  if (!a.Tool.empty()) j["tool"] = a.Tool;
  if (!a.Text.empty()) j["text"] = a.Text;
  if (a.SessionOK) j["session_ok"] = true;
  if (!a.Questions.empty()) {
    nlohmann::ordered_json qs = nlohmann::ordered_json::array();
    for (const auto& q : a.Questions) qs.push_back(xdQuestionJSON(q));
    j["questions"] = std::move(qs);
  }
  return j;
}

nlohmann::ordered_json xdEventJSON(const xdEvent& e) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (e.Seq) j["seq"] = e.Seq;
  j["t"] = e.T;
  if (!e.Text.empty()) j["text"] = e.Text;
  if (!e.Name.empty()) j["name"] = e.Name;
  if (!e.ToolID.empty()) j["tool_id"] = e.ToolID;
  if (e.Error) j["error"] = true;
  if (e.Cut) j["cut"] = true;
  if (!e.State.empty()) j["state"] = e.State;
  if (e.Ask) j["ask"] = xdAskJSON(*e.Ask);
  if (!e.Source.empty()) j["source"] = e.Source;
  if (e.Tokens) j["tokens"] = e.Tokens;
  if (e.CostUSD != 0) j["cost_usd"] = xdNumber(e.CostUSD);
  if (e.Ms) j["ms"] = e.Ms;
  if (e.Before) j["before"] = e.Before;
  return j;
}

nlohmann::json xdNumber(double v) {
  // Whole amounts print without a fraction: 2.0 becomes 2, while 1.25 stays a double. Below 9e15 a
  // double holds every whole number exactly and the cast fits in int64_t.
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9e15) return static_cast<int64_t>(v);
  return v;
}

nlohmann::ordered_json xdAgentInfoJSON(const xdAgentInfo& i) {
  nlohmann::ordered_json j = {{"state", i.State}};
  if (i.Ask) j["ask"] = xdAskJSON(*i.Ask);
  if (!i.To.empty()) j["to"] = i.To;
  // "seq", "events" and "move" are written even when 0 or false; the optional keys around them
  // appear just when they hold something.
  j["seq"] = i.Seq;
  j["events"] = i.Events;
  j["move"] = i.Move;
  if (!i.StatusLine.empty()) j["status_line"] = i.StatusLine;
  if (i.CostUSD != 0) j["cost_usd"] = xdNumber(i.CostUSD);
  if (!i.Model.empty()) j["model"] = i.Model;
  if (i.Tokens) j["tokens"] = i.Tokens;
  if (i.Ms) j["ms"] = i.Ms;
  if (i.Send) j["send"] = true;
  if (i.Stop) j["stop"] = true;
  return j;
}

}  // namespace vxm
