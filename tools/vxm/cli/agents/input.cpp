// Input actions on an agent session's terminal. Every wait here polls the record or the
// screen in short steps with a fixed bound, so a session that never reacts costs a caller
// seconds, never a hang.
#include "agents/input.h"

#include <thread>

#include "agents/screens.h"
#include "agents/stop.h"
#include "base/text.h"
#include "plat/fs.h"

namespace vxm {

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// The key sequence for one step down in a menu. `permit` searches for it at the front of the setup
// keys, so those keys must spell Down with the same bytes.
constexpr std::string_view kDown = "\x1b[B";

void nap(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

// Read once per process, so changing the variable after the first call has no effect. While it is
// on, `xdSubmit` types the text and runs its checks but presses no Enter.
bool noEnter() {
  static const bool off = plat::getEnv("VXM_TEST_XD_NO_ENTER") == "1";
  return off;
}

std::string squeeze(std::string_view s) {
  std::string out;
  for (const auto& w : base::fields(s)) {
    if (!out.empty()) out.push_back(' ');
    out += w;
  }
  return out;
}

// Whether the open prompt differs from the one the caller saw; nothing to compare without one.
bool promptChanged(const std::optional<xdAsk>& a, const std::string& seenText, int64_t seenID) {
  // An empty `seenText` or a `seenID` of 0 means the caller gave none, and that half is skipped.
  // One mismatch is enough to count as changed.
  if (!a) return false;
  return (!seenText.empty() && seenText != a->Text) || (seenID != 0 && seenID != a->ID);
}

// "setup:theme" gives "theme"; 6 is the length of "setup:". A tool without the prefix is returned
// as it is.
std::string setupKind(const xdAsk& a) { return base::hasPrefix(a.Tool, "setup:") ? a.Tool.substr(6) : a.Tool; }

base::Error sendTurn(xdAgent& ag, xdTermWriter& w, const std::string& text) {
  auto [s, a] = ag.State(xdClock::now());
  // Refused before any byte is written, because the Enter that ends a turn would also accept the
  // open prompt.
  if (s == "ask") return base::errorf("busy: a permission prompt is open{}; allow or deny it first", xdAskWhat(a));
  // Screens that a plain Enter passes.
  for (int passed = 0; s == "setup" && a && passed < 4; passed++) {
    std::string kind = setupKind(*a);
    if (kind != "theme" && kind != "notes") break;
    if (base::Error err = w.Write("\r")) return err;
    // Copied because the loop below overwrites `a`, and the old name is what shows that the screen
    // moved on. Each screen gets up to 20 naps of 250 ms, 5 seconds, and at most four screens are
    // passed.
    std::string tool = a->Tool;
    for (int i = 0; i < 20; i++) {
      nap(250ms);
      std::tie(s, a) = ag.State(xdClock::now());
      if (s != "setup" || !a || a->Tool != tool) break;
    }
    std::tie(s, a) = ag.State(xdClock::now());
  }
  auto setupRefusal = [](const xdAsk& a) {
    return base::newError("busy: the session shows a setup screen first: " + a.Text);
  };
  if (s == "setup" && a) return setupRefusal(*a);
  if (squeeze(text).empty()) return base::newError("nothing to send");
  // Gives an idle session up to 10 seconds (40 naps of 250 ms) to show its input box. The wait
  // ends early when the state changes, and after the bound the turn is typed anyway.
  for (int i = 0; i < 40 && s == "idle" && !ag.readyScreen(); i++) {
    nap(250ms);
    std::tie(s, a) = ag.State(xdClock::now());
    if (s == "setup" && a) return setupRefusal(*a);
  }
  std::string b = xdTypeText(text);
  if (w.typesTurns()) return w.typeTurn(b);
  // Without a reader `xdSubmit` cannot look at the input box, so the only errors that come back
  // here are failed writes.
  return xdSubmit(ag, w, b, nullptr).second;
}

base::Error permit(xdAgent& ag, xdTermWriter& w, const std::string& action, const std::string& seenText,
                   int64_t seenID) {
  auto [s, a] = ag.State(xdClock::now());
  // Only a plain allow or deny fits a setup screen; "allow_session" falls through and is refused
  // below as having no open prompt.
  if (s == "setup" && a && (action == "allow" || action == "deny")) {
    std::string kind = setupKind(*a);
    bool allow = action == "allow";
    auto keys = ag.setupKeys(kind, allow);
    if (!keys) return keys.error();
    // A leading Down goes out alone and gets 150 ms to move the selection before the rest follows.
    // The size test makes sure something is left to send after it.
    if (kind != "trust" && base::hasPrefix(*keys, kDown) && keys->size() > kDown.size()) {
      if (base::Error err = w.Write(kDown)) return err;
      nap(150ms);
      keys->erase(0, kDown.size());
    }
    if (kind == "trust") {
      // Moves one row at a time and asks for the keys again after each press, so the last write
      // depends on where the selection really is. The loop ends when no Down is left in front;
      // after eight presses without that it gives up and confirms nothing.
      for (int presses = 0; base::hasPrefix(*keys, kDown); presses++) {
        if (presses == 8) return base::newError("the screen did not take the key; try again");
        if (base::Error err = w.Write(kDown)) return err;
        nap(300ms);
        keys = ag.setupKeys(kind, allow);
        if (!keys) return keys.error();
      }
    }
    base::Error err = w.Write(*keys);
    nap(400ms);
    return err;
  }
  if (s != "ask") return base::newError("no permission prompt is open");
  // Compared before a key is written, so an answer meant for one prompt cannot land on the one
  // that replaced it.
  if (promptChanged(a, seenText, seenID)) return base::newError("changed: the prompt on screen is a different one now");
  if (a && !a->Questions.empty() && action != "deny")
    return base::newError("this is a question: pick an answer (xd-input answer), or deny to dismiss it");
  // Enter takes the selected choice, Escape dismisses, and "2" picks the second entry. That entry
  // means "don't ask again" only on some prompts, hence the `sessionOK` test before the write.
  std::string key = action == "allow" ? "\r" : action == "deny" ? "\x1b" : "2";
  if (action == "allow_session" && !ag.sessionOK())
    return base::newError("this prompt has no \"don't ask again\" choice");
  base::Error err = w.Write(key);
  // Set only after a successful write; a failed one leaves the record still showing the prompt.
  if (!err) ag.setState("working");
  return err;
}

// Looks for a phrase on the screen up to `sleeps` times, `step` apart.
bool waitScreen(const xdAgent& ag, const std::string& phrase, int sleeps, std::chrono::milliseconds step) {
  // The look comes before the nap, so there is one look more than there are naps: 12 sleeps of 250
  // ms make 13 looks over 3 seconds.
  for (int i = 0;; i++) {
    if (xdScreenHas(ag, phrase)) return true;
    if (i == sleeps) return false;
    nap(step);
  }
}

}  // namespace

std::string errNotSubmitted::text() const {
  return "typed, not submitted: the text is in the session's input box (\"" + xdCut(box_, 80) +
         "\") but Enter did not send it, twice; it was left there for the person to send or clear";
}

// The result starts with a space so that it can be put straight behind a word, and is empty when
// there is nothing to tell. Tool "Bash" with text "ls   -la" gives " (Bash: ls -la)"; a text of
// "{}" counts as none.
std::string xdAskWhat(const std::optional<xdAsk>& ask) {
  if (!ask || (ask->Tool.empty() && ask->Text.empty())) return "";
  std::string text = xdCut(squeeze(ask->Text), 120);
  if (text == "{}") text.clear();
  if (ask->Tool.empty()) return text.empty() ? "" : " (" + text + ")";
  if (text.empty()) return " (" + ask->Tool + ")";
  return " (" + ask->Tool + ": " + text + ")";
}

base::Error xdInput(xdAgent& ag, xdTermWriter& w, const std::string& action, const std::string& text,
                    const std::string& seenText, int64_t seenID) {
  // Waits up to 10 seconds for a starting session, whatever the action, and then goes on even if
  // it is still starting.
  for (int i = 0; i < 40 && ag.State(xdClock::now()).first == "starting"; i++) nap(250ms);
  if (action == "keys") {
    if (text.empty()) return base::newError("no keys");
    return w.Write(text);
  }
  if (action == "interrupt") return w.Write(ag.Provider == "codex" || ag.Provider == "claude" ? "\x1b" : "\x03");
  if (action == "send") return sendTurn(ag, w, text);
  if (action == "answer") {
    auto [s, a] = ag.State(xdClock::now());
    if (s != "ask") return base::newError("no question is open");
    if (promptChanged(a, seenText, seenID))
      return base::newError("changed: the question on screen is a different one now");
    return xdAnswerQuestion(ag, w, a, text);
  }
  if (action == "allow" || action == "deny" || action == "allow_session")
    return permit(ag, w, action, seenText, seenID);
  return base::errorf("unknown action {}", base::quote(action));
}

void xdLanded(xdAgent& ag, const xdPromptReader& reader) {
  // Gives the terminal time to react first; otherwise the quiet test below could pass on output
  // older than the typing.
  nap(60ms);
  if (reader) {
    const auto end = steady::now() + 2500ms;
    std::string last;
    int same = 0;
    while (steady::now() < end) {
      auto [text, found] = reader();
      if (!found) break;
      if (!text.empty() && text == last) {
        // The first sight of a text counts as 1, so three equal readings in a row, 80 ms apart,
        // mean it has landed. An empty box sets the count back to 0.
        if (++same == 3) return;
      } else {
        last = text;
        same = text.empty() ? 0 : 1;
      }
      nap(80ms);
    }
    // The box is there but never settled within the limit, so waiting longer for a quiet terminal
    // would add nothing.
    if (reader().second) return;
  }
  // No box to read: the text has landed once the terminal went quiet.
  const auto end = steady::now() + 1s;
  while (steady::now() < end) {
    if (xdClock::now() - ag.lastOutput() > 150ms) return;
    nap(50ms);
  }
}

// The submit count is asked first, so a rise counts even while the box still shows the text. A box
// that cannot be found gives "?", taken but not confirmed, and an empty box means taken. After 3
// seconds the text still in the box is returned with false.
std::pair<bool, std::string> xdTaken(xdAgent& ag, const xdPromptReader& reader, int64_t before) {
  const auto end = steady::now() + 3s;
  std::string box;
  for (;;) {
    if (ag.submits() > before) return {true, ""};
    auto [text, found] = reader();
    if (!found) return {true, "?"};
    if (text.empty()) return {true, ""};
    box = text;
    if (steady::now() >= end) return {false, box};
    nap(100ms);
  }
}

// The bool is true only when the turn was seen to be taken. False without an error means it could
// not be confirmed: no reader, another provider, or a box that disappeared.
std::pair<bool, base::Error> xdSubmit(xdAgent& ag, xdTermWriter& w, std::string_view b, const xdPromptReader& reader) {
  // Counted before the text is written, so a submit reported right after Enter is still seen as a
  // rise.
  int64_t before = ag.submits();
  if (base::Error err = w.Write(b)) return {false, err};
  xdLanded(ag, reader);
  if (!noEnter())
    if (base::Error err = w.Write("\r")) return {false, err};
  if (!reader || ag.Provider != "claude") return {false, {}};
  auto [taken, box] = xdTaken(ag, reader, before);
  if (taken) return {box != "?", {}};
  // The text is still in the box, so Enter is pressed once more; the text itself is not typed
  // again, which would double it.
  if (!noEnter())
    if (base::Error err = w.Write("\r")) return {false, err};
  std::tie(taken, box) = xdTaken(ag, reader, before);
  if (taken) return {box != "?", {}};
  return {false, base::makeError<errNotSubmitted>(box)};
}

base::Error xdAnswerQuestion(xdAgent& ag, xdTermWriter& w, const std::optional<xdAsk>& ask, const std::string& text) {
  if (!ask || ask->Questions.empty())
    return base::newError("this prompt is not a question with choices; use the Terminal");
  // Parsed before any key is sent, so a malformed answer leaves the question untouched.
  auto answers = xdParseAnswers(text, ask->Questions);
  if (!answers) return answers.error();
  if (!waitScreen(ag, "enter to select", 12, 250ms))
    return base::newError("the question is not on that screen now; use the Terminal");
  for (const auto& k : xdAnswerKeys(ask->Questions, *answers)) {
    if (base::Error err = w.Write(k)) return err;
    nap(180ms);
  }
  // More than one question, or one that takes several choices, ends on a review screen that needs
  // its own "1". A single plain question skips this step.
  bool several = ask->Questions.size() > 1;
  for (const auto& q : ask->Questions) several = several || q.Multi;
  if (several) {
    if (!waitScreen(ag, "review your answers", 20, 150ms))
      return base::newError("the question did not take the answer; look at the Terminal");
    if (base::Error err = w.Write("1")) return err;
  }
  for (int look = 0; look < 40; look++) {
    auto [s, a] = ag.State(xdClock::now());
    if (s != "ask" || !a || a->ID != ask->ID) return {};
    // The first four looks, about 600 ms, rely on the record alone. After that a screen with
    // neither phrase also counts as answered, and the state is set here because the record still
    // says "ask".
    if (look > 3 && !xdScreenHas(ag, "enter to select") && !xdScreenHas(ag, "review your answers")) {
      ag.setState("working");
      return {};
    }
    nap(150ms);
  }
  return base::newError("the question did not take the answer; look at the Terminal");
}

}  // namespace vxm
